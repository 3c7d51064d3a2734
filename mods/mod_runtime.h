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

// --- Dispatch hooks ------------------------------------------------------------
// Least form until mod plans can be committed: no plan holds executable
// writes or function-entry hooks, so the hooks change nothing.

struct CPUState;

// Per-dispatch hook: applies the plan's writes to the main executable when
// addr is the plan's entry address. Returns 1 when writes were applied (never
// here); callers do not use the result.
int mod_runtime_on_dispatch(uint32_t addr);
// Calls every registered function-entry hook whose address equals pc.
void psx_mod_function_entry(CPUState* ctx, uint32_t pc);
// The mod interface's view of fntrace_is_game_started().
int psx_mod_game_started();
