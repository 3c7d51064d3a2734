// The host loop's state that the rest of the runtime reads.
#pragma once
#include <cstdint>

// Vblanks seen by the host loop, raised at the start of every vblank
// presentation; its low 32 bits are the frame number in every ring.
// Least form until the host loop is built: it stays 0.
extern uint64_t s_frame_count;
