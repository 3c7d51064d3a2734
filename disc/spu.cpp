// SPU. Least form: see disc/spu.h.
#include "disc/spu.h"

uint32_t spu_ctrl_read() { return 0; }
