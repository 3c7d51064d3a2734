// The mod runtime's disc side: the per-sector patch hook that the disc
// reader's flat interface calls after every successful read.
//
// Until mod plans can be committed this is the hook's least form: no plan
// holds disc patches, so every sector is delivered exactly as read.
#pragma once
#include <cstdint>

// Applies the committed plan's disc patches in place to a sector just read:
// raw 1 with the 2,352-byte raw sector (length 2,352), raw 0 with the 2,048
// bytes of user data (length 2,048). Never fails the read.
void mod_runtime_patch_disc_sector(uint32_t lba, int raw, uint8_t* buffer, int length);

// Tests: a function that the hook calls with its arguments on every call
// (null removes it), so that callers of the hook can be checked.
using ModDiscPatchObserver = void (*)(uint32_t lba, int raw, uint8_t* buffer, int length);
void mod_runtime_set_disc_patch_observer_for_test(ModDiscPatchObserver observer);

// Calls the vblank callback of every plugin of the committed plan. Least
// form: no plan can be committed yet, so nothing runs.
void mod_runtime_on_vblank();

struct CPUState;
// Calls every registered function-entry plugin hook whose address is pc
// (once per interpreted entry). Least form: no plugin can register one yet,
// so nothing runs.
void psx_mod_function_entry(CPUState* ctx, uint32_t pc);
