// The host loop's per-vblank callback.
//
// Least form until the callback is built: its frame counter.
#pragma once
#include <cstdint>

// Vblanks seen by the host loop, raised by one at the start of every vblank
// presentation; other subsystems only read it. Its low 32 bits are the frame
// number of the widescreen stamps and the GPU's rings.
extern uint64_t s_frame_count;
