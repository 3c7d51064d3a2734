/*
 * Defines the vblank counter, which starts at zero with the program.
 */
#include "host/sdl_vblank.h"

uint64_t s_frame_count = 0;
