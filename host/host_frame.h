// The host loop's frame counter.
//
// Least form until the per-vblank host callback is built: the counter
// exists and nothing advances it yet.
#pragma once
#include <cstdint>

// Vblanks seen by the host loop; its low 32 bits are the frame number that
// the GPU's rings and stamps record. Only the host loop writes it.
extern uint64_t s_frame_count;
