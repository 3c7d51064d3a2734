// Host frame counter. Least form: see host/host_frame.h.
#include "host/host_frame.h"

uint64_t s_frame_count = 0;
