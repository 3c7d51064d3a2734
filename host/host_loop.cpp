#include "host/host_loop.h"

uint64_t s_frame_count = 0;
