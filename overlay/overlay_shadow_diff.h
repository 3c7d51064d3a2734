// The shadow comparison of native overlay code against the interpreter.
//
// A shadow run executes the guest code at a candidate's entry twice on the
// same input: interpreted on the real CPU context with every memory access
// recorded, then natively on a copy of the input with the recorded accesses
// replayed (reads answer from the trace, stores are only compared), under a
// cycle replay, an instruction-cache shadow and a GTE sandbox. Everything the
// CPU context holds is then compared. A candidate that differs never runs
// natively again; one that agrees 32 times runs natively from then on. The
// real context always keeps the interpreted result.
//
// Main thread only. Shadow runs do not nest.
#pragma once
#include <cstddef>
#include <cstdint>

struct CPUState;
struct OverlayCandidate;

// What differed, in the order the comparison checks it.
enum OverlayShadowKind : int32_t {
  OVERLAY_SHADOW_PC = 1,
  OVERLAY_SHADOW_GPR = 2,
  OVERLAY_SHADOW_HI = 3,
  OVERLAY_SHADOW_LO = 4,
  OVERLAY_SHADOW_COP0 = 5,
  OVERLAY_SHADOW_GTE_DATA = 6,
  OVERLAY_SHADOW_GTE_CTRL = 7,
  OVERLAY_SHADOW_MULDIV_READY = 8,
  OVERLAY_SHADOW_GTE_READY = 9,
  OVERLAY_SHADOW_DELAY = 10,
  OVERLAY_SHADOW_SLOT = 11,
  OVERLAY_SHADOW_PREV_SLOT = 12,
  OVERLAY_SHADOW_PENDING_REG = 13,
  OVERLAY_SHADOW_PENDING_LATENCY = 14,
  OVERLAY_SHADOW_CYCLES = 15,
  OVERLAY_SHADOW_NO_REPLAY = 16,
  OVERLAY_SHADOW_SCHEDULER_BAIL = 18,
};

// Clean comparisons after which a candidate runs natively.
inline constexpr uint32_t kOverlayShadowGraduation = 32;
// Divergence records kept for the process, and at most per function address.
inline constexpr int kOverlayShadowRecordCap = 512;
inline constexpr int kOverlayShadowPerAddrCap = 16;
// Dispatch steps the native part may take before it is cut off.
inline constexpr int kOverlayShadowMaxSteps = 8192;

struct OverlayShadowDivergence {
  uint64_t seq;  // shadow call number
  uint32_t addr;
  int32_t kind;
  int32_t index;  // register or element index for kinds 2, 5, 6, 7, 10; else -1
  int32_t reg;    // the register for kind 2, else -1
  uint32_t reg_native, reg_interp;
  int32_t hi, lo;
  int64_t ram_off;  // always -1: RAM is compared through the store trace
  uint32_t ram_native, ram_interp;
  uint64_t cycle_native;  // 0 when the native part did not run
  uint64_t cycle_interp;
  uint32_t trace_ops;   // memory operations recorded by the interpreted run
  uint32_t replay_ops;  // of those, consumed by the native replay
  int32_t trace_kind;   // the first replay mismatch
  uint32_t trace_pc, trace_addr, trace_expected, trace_actual;
};

// 1 when the candidate takes part in the diff: every candidate without a
// diff address (PSX_OVERLAY_DIFF_ADDR); with one, a candidate whose entry or
// range holds it, or whose ranges overlap those of a registered candidate
// that begins there.
int cand_selected_for_diff(const OverlayCandidate* candidate);
// The dispatcher's exact-run gate: diff mode on, candidate selected, pc above
// 0xFFFF, no shadow run in progress, and a diff address set or fewer than 32
// clean passes.
int overlay_shadow_wants(const OverlayCandidate* candidate, uint32_t pc);

// Runs the code at pc (candidate ci's entry) as a shadow comparison; the real
// context holds the interpreted result afterwards.
void run_shadow_diff(CPUState* ctx, int ci, uint32_t pc);

// 1 while a shadow run is in progress.
int overlay_shadow_in_progress();
// The candidate whose native part runs now, -1 outside that part.
int overlay_shadow_running_candidate();
// The exception epoch stored at the start of the run in progress.
uint64_t overlay_shadow_start_epoch();

// A long jump leaves the shadow run in progress: the candidate running
// natively is retired, every recording and sandbox is ended and the saved
// switches come back.
void shadow_escape_cleanup();

// Every out-pointer optional; the address is 0 before the first divergence.
void overlay_loader_get_shadow_summary(uint64_t* shadow_calls, uint64_t* divergences, uint32_t* first_addr);
// The divergence records, read-only.
int overlay_shadow_record_count();
const OverlayShadowDivergence* overlay_shadow_record(int i);

// JSON texts into the caller's buffer, always closed when size > 0; the
// length written.
size_t overlay_loader_dump_shadow(char* buf, size_t size);
size_t overlay_loader_dump_shadow_detail(char* buf, size_t size);

// Tests: forgets every record, counter and switch.
void overlay_shadow_reset_for_test();
