// BIOS HLE: the optional shortcuts the dispatch loop consults through
// g_psx_bios_hle_hook before it dispatches an address.
//
// Least form until BIOS HLE is built: no shortcut is available, so every
// configuration leaves both off and no hook installed.
#pragma once

// Switches the kernel-call tier and the boot skip.
void psx_bios_hle_configure(int call_tier, int boot_skip);
