// The interpreting stand-in for the translated BIOS and game modules.
//
// No static translation of the BIOS or the game is linked into this program.
// In its place the BIOS backend below runs guest code from the BIOS ROM, the
// kernel area, the shell's RAM window and the game's text through the
// interpreter's instruction semantics, block by block: each block runs from
// an address to the next branch, jump, call or return and is followed by the
// poll translated code makes after a transfer of control. It calls the same
// cycle, load, store and poll entry points that translated code calls and
// leaves the next address in pc as a translated function would. After a
// transfer it goes on at the target itself only where the dispatch loop's
// next iteration would do nothing but call it again there (a cached verdict
// per target, see psx_standin.cpp); otherwise it returns to the dispatch
// loop. Calls do not nest on the host stack. Everything else (trampolines,
// BIOS HLE, mixed dispatch of modified code, unwinding) is the dispatch
// loop's as designed. Its game module has no translated rows; it only
// carries the game's text range.
#pragma once
#include <cstdint>

#include "core/psx_bios_backend.h"
#include "core/psx_dispatch.h"

struct CPUState;

// The bundled image (the BIOS built from source) and the backend that runs it.
extern const PsxBiosImage psx_standin_bios_image;
extern const PsxBiosBackend psx_standin_bios_backend;
// Its dispatch data: an empty table, the image's address model and the runner.
extern const PsxBiosModule psx_standin_bios_module;

// The game module record (no rows): the game's text is physical [lo, hi).
// The start-up sets it from the game configuration (the executable's load
// address and text size); 0, 0 = no game text.
void psx_standin_set_game_text(uint32_t lo, uint32_t hi);
extern PsxGameModule psx_standin_game_module;

// The runner the dispatch loop calls for an address without a row: 1 when
// addr lies in a region the stand-in runs (then pc holds where execution
// continues, 0 = none), 0 otherwise.
int psx_standin_run(CPUState* ctx, uint32_t addr, uint32_t key);

// Tests: empties the cache of chain verdicts; the verdict held for target
// (the stand-in's own module) after the configuration check a chained branch
// makes: 0 the loop runs it, 1 the run goes on, 2 the same after the hook,
// -1 none held.
void psx_standin_chain_forget_for_test();
int psx_standin_chain_verdict_for_test(uint32_t target);
// Tests: false makes every chained transfer take the general test, the
// reference for the shorter one used after a poll that only counted itself
// (read when a run starts).
extern bool g_standin_quiet_chain;

// Straight-line code longer than this many instructions returns to the
// dispatch loop with pc at the next instruction.
constexpr uint32_t PSX_STANDIN_BLOCK_GUARD = 1u << 20;

// Counters: blocks run (one per transfer of control) and instructions
// executed, delay slots included.
extern uint64_t g_standin_blocks_run;
extern uint64_t g_standin_insns_run;
