#include "devices/mdec.h"

int mdec_recently_active(uint32_t) { return 0; }
