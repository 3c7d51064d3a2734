// Idle-loop skipping: at the poll point, a guest loop that runs the same code
// again and again without storing anything, without touching an I/O register
// and with at most one register counting down by 1 per iteration is
// recognised, and the guest clock is moved forward over the whole iterations
// that would run before the next event the guest could observe.
//
// Off unless PSX_IDLE_SKIP or the runtime block's idle_skip switches it on;
// never acts with netplay, with the determinism self-check, inside an
// exception handler, or during lockstep, precise execution or an unwind.
// Main thread only, inside the poll point.
#pragma once
#include <cstdint>

struct CPUState;

// -1 not yet decided, 0 off, 1 on. The start-up may write it directly.
extern int g_idle_skip_enabled;
// Set by the native-overlay poll wrapper while it runs; suppresses detection.
extern int g_idle_note_suppress;

// Statistics (read as plain words by the debug server and the post-load
// probe).
extern uint64_t g_idle_skip_cycles;        // cycles skipped in total
extern uint64_t g_idle_skip_count;         // skips made
extern uint32_t g_idle_skip_last_pc;       // poll pc of the last skip
extern uint32_t g_idle_skip_last_quantum;  // cycles per iteration of the last skip

// A skip never moves the clock by more than this many cycles.
constexpr uint64_t PSX_IDLE_SKIP_MAX_CYCLES = 1200000;
// A loop whose iteration takes longer than this is never skipped.
constexpr uint32_t PSX_IDLE_MAX_QUANTUM = 32768;

// 0 while netplay is active or the self-check is enabled; otherwise the
// switch, read first from PSX_IDLE_SKIP ("1" as first character: on) while
// still undecided.
int psx_idle_skip_is_enabled();
// Detection and skip at a poll point whose resume pc is pc; called when no
// enabled interrupt is pending.
void psx_idle_note_check(CPUState* ctx, uint32_t pc);
// Cycles to the nearest event the guest could observe under the current
// i_mask: vblank, the root counters, the CD-ROM drive, a DMA completion that
// raises its interrupt, the serial port and, when i_mask enables it, the SPU
// sample event. 1 when one is due now; 0xFFFFFFFF when there is none. The
// devices are first brought up to the clock, so the distance counts from
// psx_cycle_count.
uint32_t psx_idle_cycles_to_next_observable_event();
// Forgets the candidate loop; now is the clock value its timing restarts
// from (used after a save-state load).
void psx_idle_skip_forget_candidate(uint64_t now);
