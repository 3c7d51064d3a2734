// The function trace run at the start of every dispatch, and the one-way game
// start.
//
// Least form until the function trace is built: nothing is recorded, and the
// game start happens only through fntrace_mark_game_started (without its
// actions).
#pragma once
#include <cstdint>

struct CPUState;

// The per-dispatch step; called by the dispatch loop at the start of each
// iteration.
void fntrace_record(CPUState* ctx, uint32_t addr);
// Sets the game executable's entry point and clears the game start; the
// second argument is ignored.
void fntrace_set_game_range(uint32_t entry_pc, uint32_t unused);
// 1 once the game has started.
int fntrace_is_game_started();
// Marks the game as started unless it has started already.
void fntrace_mark_game_started(CPUState* ctx);
// The game-start test for an address about to run: marks the start when
// addr is the game's entry point (physical), unless it has started already.
void fntrace_maybe_mark_game_started(CPUState* ctx, uint32_t addr);
