// Guest system calls. Least form: see core/psx_scheduler.h.
#include "core/psx_scheduler.h"

int psx_syscall(CPUState*, uint32_t) { return 0; }
