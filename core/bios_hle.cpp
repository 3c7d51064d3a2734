// BIOS HLE configuration. Least form: see core/bios_hle.h.
#include "core/bios_hle.h"

#include "core/psx_dispatch.h"

void psx_bios_hle_configure(int, int) { g_psx_bios_hle_hook = nullptr; }
