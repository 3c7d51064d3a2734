// The host frame counter: vblanks seen by the host loop, raised first thing
// in every vblank body call; its low 32 bits are the frame number in every
// ring. Defined on the console side so that the console's diagnostics can
// stamp their records without reaching into the host.
#pragma once
#include <cstdint>

extern uint64_t s_frame_count;
