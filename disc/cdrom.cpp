// CD-ROM registers. Least form: see disc/cdrom.h.
#include "disc/cdrom.h"

uint32_t cdrom_read(uint32_t) { return 0; }

void cdrom_write(uint32_t, uint32_t) {}
