// Exception escapes. Least form: see core/psx_exception.h.
#include "core/psx_exception.h"

void psx_rfe_escape_check(CPUState*) {}

int psx_rfe_mark_escape() { return 0; }

int psx_restore_state_escape() { return 0; }
