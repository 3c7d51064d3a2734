// The quiet path's switches: see core/quiet_switches.h.
#include "core/quiet_switches.h"

PsxQuietSwitches g_psx_quiet = {0, 0, 0, 0, 0, 0, 0, 0, -1, -1, true, 0};
