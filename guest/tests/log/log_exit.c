/* The log test's end: the kernel's exit (B0:38h). */
#include "../../lib/kcall.h"

void log_end(void) { exit(0); }
