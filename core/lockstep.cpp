// Lockstep verifier and execution probes. See core/lockstep.h.
#include "core/lockstep.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/cpu_state.h"
#include "core/dirty_ram_interp.h"
#include "core/interpreter.h"
#include "core/interrupts.h"
#include "core/psx_cycles.h"
#include "core/psx_dispatch.h"
#include "core/psx_hooks.h"
#include "core/frame_counter.h"
#include "platform/thread_stack.h"

int32_t g_ls_suppress_record = 0;

uint32_t g_callret_lo = 0;
uint32_t g_callret_hi = 0;
PsxCallretEntry g_callret_ring[PSX_CALLRET_RING_SIZE];
uint64_t g_callret_seq = 0;

uint64_t g_blocks_checked = 0;

const char* const PSX_XPROBE_TRIP_MESSAGE =
    "xprobe: interp<->compiled boundary onset trip (per-frame crossings/host-stack over armed threshold \xE2\x80\x94 "
    "see xprobe rings)";

namespace {

// --- Memory trace --------------------------------------------------------------

LsTraceEntry s_ls_trace[LS_TRACE_SIZE];
// One trace buffer serves the block verifier, the function verifier and the shadow interface, so
// at most one of them may use it at a time. Each checks the others' flags before it starts
// recording. s_ls_trace_n counts the recorded entries and s_ls_trace_idx is the next one a replay
// expects.
int32_t s_ls_trace_n = 0;
int32_t s_ls_trace_idx = 0;
int32_t s_ls_overflow = 0;
int32_t s_ls_replay_done = 0;
int32_t s_ls_mismatch = 0;
uint32_t s_ls_m_kind = 0;
uint32_t s_ls_m_pc = 0;
uint32_t s_ls_m_addr = 0;
uint32_t s_ls_m_exp = 0;
uint32_t s_ls_m_act = 0;
uint32_t s_ls_cur_pc = 0;

int32_t s_ls_shadow_owner = 0;  // 0 none, 1 shadow record, 2 shadow replay
int32_t s_ls_shadow_saw_exception = 0;

// Keeps one mismatch for the report. Expected is what the replay produced and actual is what the
// trace holds, the same sense as interp_expected and compiled_actual in the JSON. The hooks call
// this only while s_ls_mismatch is clear, so the first difference wins over the ones it causes.
void mismatch(uint32_t kind, uint32_t addr, uint32_t expected, uint32_t actual) {
  s_ls_mismatch = 1;
  s_ls_m_kind = kind;
  s_ls_m_pc = s_ls_cur_pc;
  s_ls_m_addr = addr;
  s_ls_m_exp = expected;
  s_ls_m_act = actual;
}

void append(uint8_t kind, uint32_t addr, uint32_t size, uint32_t value) {
  // A full buffer drops further entries and raises the flag instead of wrapping, because a replay
  // must consume the trace from its very first access.
  if (s_ls_trace_n >= LS_TRACE_SIZE) {
    s_ls_overflow = 1;
    return;
  }
  s_ls_trace[s_ls_trace_n++] = {kind, uint8_t(size), addr, value};
}

// Count, index, overflow and mismatch cleared.
void trace_clear() {
  s_ls_trace_n = 0;
  s_ls_trace_idx = 0;
  s_ls_overflow = 0;
  s_ls_mismatch = 0;
  s_ls_m_kind = 0;
}

// Index and mismatch cleared for a replay; the entries stay.
void replay_reset() {
  // s_ls_overflow is left alone here: it describes the recording, and ls_shadow_replay_begin still
  // refuses a trace that was cut short.
  s_ls_trace_idx = 0;
  s_ls_mismatch = 0;
  s_ls_m_kind = 0;
  s_ls_replay_done = 0;
}

uint32_t frame_now() { return uint32_t(s_frame_count); }

// --- Verifier state --------------------------------------------------------------

constexpr uint32_t kDivTraceMax = 48;
// Step limits that end a replay which never reaches its stopping address, for example one caught
// in a loop.
constexpr uint32_t kBlockReplayMax = 512;
constexpr uint32_t kFuncReplayMax = 250000;

struct BlockDivergence {
  uint32_t found, kind, frame, block, pc, addr, expected, actual;
  int32_t reg;
};

struct FuncDivergence {
  uint32_t found, kind, frame, entry, pc, addr, expected, actual;
  int32_t reg;
  uint64_t checked, skipped_irq, skipped_overflow, skipped_unhandled, skipped_conflict, skipped_disabled;
  uint32_t steps, trace_ops, replay_ops;
};

constexpr const char* kBlockKinds[] = {"none",           "reg",        "hi",           "lo",
                                       "write-val",      "read-addr",  "write-addr",   "trace-exhausted",
                                       "compiled-extra-ops", "path-cap"};
// These values index kBlockKinds, so the two must change together: 5 prints as "read-addr".
enum : uint32_t { B_READ_ADDR = 5, B_WRITE_ADDR = 6, B_WRITE_VAL = 4 };

constexpr const char* kFuncKinds[] = {"none",      "gpr",        "hi",         "lo",
                                      "pc",        "write-val",  "read-addr",  "write-addr",
                                      "trace-exhausted", "trace-leftover", "path-cap", "unsupported"};
// These values index kFuncKinds in the same way: 9 prints as "trace-leftover". Index 4, "pc", has
// no constant here.
enum : uint32_t {
  F_GPR = 1, F_HI = 2, F_LO = 3, F_WRITE_VAL = 5, F_READ_ADDR = 6, F_WRITE_ADDR = 7,
  F_TRACE_EXHAUSTED = 8, F_TRACE_LEFTOVER = 9, F_PATH_CAP = 10, F_UNSUPPORTED = 11,
};

uint32_t s_ls_frame_lo = 0, s_ls_frame_hi = 0;
int32_t s_ls_record_only = 0;
// Set while a block is being recorded: s_ls_block is its leader and s_ls_R0 holds the registers as
// they were there. The next call of ls_at_leader closes it.
int32_t s_ls_prev_valid = 0;
uint32_t s_ls_block = 0;
CPUState s_ls_R0;
BlockDivergence s_ls_div;
int32_t s_ls_div_idx = 0;
LsTraceEntry s_ls_div_trace[kDivTraceMax];
uint32_t s_ls_div_trace_n = 0;

uint32_t s_lsf_frame_lo = 0, s_lsf_frame_hi = 0;
int32_t s_lsf_record_only = 0;
// Active spans the time from ls_func_enter to ls_func_exit. Recording starts later, at the first
// leader reached in between, so a segment can be active without any trace.
int32_t s_lsf_active = 0;
int32_t s_lsf_recording = 0;
int32_t s_lsf_saw_irq = 0;
uint32_t s_lsf_dispatch_entry = 0;
uint32_t s_lsf_entry = 0;
uint32_t s_lsf_frame = 0;
CPUState s_lsf_R0;
FuncDivergence s_lsf_div;
int32_t s_lsf_div_idx = 0;
LsTraceEntry s_lsf_div_trace[kDivTraceMax];
uint32_t s_lsf_div_trace_n = 0;

uint32_t map_block_kind(uint32_t m) {
  return m == LS_MISMATCH_READ_ADDR ? B_READ_ADDR : m == LS_MISMATCH_WRITE_ADDR ? B_WRITE_ADDR : B_WRITE_VAL;
}
uint32_t map_func_kind(uint32_t m) {
  return m == LS_MISMATCH_READ_ADDR ? F_READ_ADDR : m == LS_MISMATCH_WRITE_ADDR ? F_WRITE_ADDR : F_WRITE_VAL;
}

// Only the first 48 entries are kept for the report. The reported div_idx can lie beyond them, in
// which case the entry that differed is not in the printed trace.
uint32_t copy_trace(LsTraceEntry* out) {
  const uint32_t n = uint32_t(s_ls_trace_n) < kDivTraceMax ? uint32_t(s_ls_trace_n) : kDivTraceMax;
  std::memcpy(out, s_ls_trace, n * sizeof(LsTraceEntry));
  return n;
}

// One mask tests two things: bits 0 and 1 must be clear (word alignment) and bits 21 to 28 must be
// clear (below 2 MB). The top three bits are ignored, so 0x80010000 passes, while 0xBFC00000
// leaves 0x1FC00000 and fails.
bool in_ram_code(uint32_t pc) { return (pc & 0x1FE00003u) == 0; }

// What a replay must not disturb: the unsupported-instruction record and the
// last store pc.
struct ReplaySaved {
  int32_t seen;
  uint32_t pc, insn;
  const char* reason;
  uint64_t aborts;
  uint32_t last_store_pc;
};

ReplaySaved replay_enter() {
  // The old values are copied before g_unsupported_seen is cleared, since the replay loops test
  // that flag to notice an instruction the interpreter gave up on. Every replay_enter needs its
  // replay_leave, or the hooks stay in replay mode.
  ReplaySaved s{g_unsupported_seen, g_unsupported_pc, g_unsupported_insn, g_unsupported_reason, g_dirty_ram_aborts,
                g_debug_last_store_pc};
  g_unsupported_seen = 0;
  replay_reset();
  g_ls_replay_active = 1;
  g_ls_mode = 2;
  return s;
}

void replay_leave(const ReplaySaved& s) {
  // The trace index and the s_ls_m_ fields are not touched, so callers may still read the mismatch
  // afterwards. g_unsupported_seen goes back to its old value, so it has to be tested before this
  // call.
  g_ls_mode = 0;
  g_ls_replay_active = 0;
  g_unsupported_seen = s.seen;
  g_unsupported_pc = s.pc;
  g_unsupported_insn = s.insn;
  g_unsupported_reason = s.reason;
  g_dirty_ram_aborts = s.aborts;
  g_debug_last_store_pc = s.last_store_pc;
}

// One replayed instruction at pc on c: 0 carry on at *next, 1 the block
// ended (c->pc holds where it continues), -1 the instruction cannot be
// replayed (SYSCALL and BREAK would deliver an exception and run guest
// handlers).
int replay_one(CPUState* c, uint32_t pc, uint32_t* next) {
  const uint32_t insn = fetch_word(pc & 0x1FFFFCu);
  // Opcode 0 with function code 0x0C is SYSCALL and 0x0D is BREAK. They are refused before
  // anything runs, so c is unchanged when -1 is returned from here.
  if ((insn >> 26) == 0 && ((insn & 63u) == 0x0C || (insn & 63u) == 0x0D)) return -1;
  // mismatch() copies this address into the report, so it must be set before the instruction makes
  // its first memory access.
  s_ls_cur_pc = pc;
  c->pc = 0;
  return exec_one_fetched(c, pc, insn, next);
}

int json_put(size_t cap, size_t& len, int n) {
  if (n > 0) len += size_t(n);
  // snprintf returns the length it wanted, not what it wrote. With cap 100 and len 90, a 20-byte
  // piece gives 110, which is pulled back to 99, the place of the terminating zero. So cap - len
  // stays at least 1 for the next call; cap must not be 0.
  if (len >= cap) len = cap - 1;
  return int(len);
}

void put_trace(char* buf, size_t cap, size_t& len, const LsTraceEntry* t, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    // An entry with a one-digit size takes at most 23 characters, so stopping below 48 free bytes
    // drops entries whole and keeps room for the closing brackets.
    if (cap - len < 48) break;
    json_put(cap, len,
             std::snprintf(buf + len, cap - len, "%s\"%c%d:%08X=%08X\"", i ? "," : "", t[i].kind ? 'W' : 'R',
                           int(t[i].size), t[i].addr, t[i].value));
  }
  json_put(cap, len, std::snprintf(buf + len, cap - len, "]}"));
}

// --- Execution probe ---------------------------------------------------------------

constexpr uint32_t kWatchMax = 32;
// Both ring sizes must be powers of two, because a slot is found by masking the running sequence
// number with size - 1.
constexpr uint32_t kSumSize = 512;
constexpr uint32_t kDetSize = 16384;
constexpr uint32_t kSite954 = 0x0001A954u;

struct XSum {
  uint32_t frame, crossings, a954, depth_max, stk_max_kb;
  uint64_t cycles;
};
struct XDet {
  uint32_t frame;
  uint64_t cycle;
  uint32_t ret, target, data, sp, ra, stk_kb, istat, imask;
  uint16_t depth;
  uint8_t op, site;
};

uint32_t s_xprobe_watch[kWatchMax];
int s_xprobe_watch_n = 0;
int s_xprobe_watch_env_done = 0;
int g_xprobe_frame_trip = 0;
int g_xprobe_stk_kb = 0;
int g_xprobe_warmup = 0;
int g_xprobe_env_done = 0;
int s_xprobe_tripped = 0;

// 0xFFFFFFFF stands for "no watched call seen yet" and keeps an empty summary from being pushed.
// The s_xf_ values below it gather the current frame, apart from the two first_depth ones, which
// are set once and then kept.
uint32_t s_xf_frame = 0xFFFFFFFFu;
uint32_t s_xf_crossings = 0;
uint32_t s_xf_a954 = 0;
uint32_t s_xf_depth_max = 0;
uint32_t s_xf_stk_max_kb = 0;
uint64_t s_xf_cyc_start = 0;
uint32_t s_xf_first_depth_frame = 0xFFFFFFFFu;
uint64_t s_xf_first_depth_cycle = 0;

XSum g_xsum[kSumSize];
uint64_t g_xsum_seq = 0;
XDet g_xdet[kDetSize];
uint64_t g_xdet_seq = 0;

constexpr const char* kOpNames[] = {"JAL", "JALR", "JR", "J", "DD", "BR", "RES"};

bool watched(uint32_t target) {
  // Segment bits are dropped on both sides, the list being stored already masked, so 0x8001A954
  // and 0x0001A954 match the same entry.
  const uint32_t p = target & 0x1FFFFFFFu;
  for (int i = 0; i < s_xprobe_watch_n; ++i)
    if (s_xprobe_watch[i] == p) return true;
  return false;
}

void watch_parse(const char* list) {
  const char* p = list;
  while (s_xprobe_watch_n < int(kWatchMax)) {
    while (*p == '\t' || *p == ' ' || *p == ',' || *p == ';') ++p;
    if (!*p) break;
    // A token that does not begin with a digit ends the parse, and so does one with trailing
    // characters; entries read before it stay. Base 0 in strtoul accepts 0x for hexadecimal and
    // reads a leading 0 as octal. The list "0x80010000, 16" yields 0x00010000 and 0x10.
    if (*p < '0' || *p > '9') break;
    char* end = nullptr;
    const unsigned long v = std::strtoul(p, &end, 0);
    if (*end && *end != '\t' && *end != ' ' && *end != ',' && *end != ';') break;
    s_xprobe_watch[s_xprobe_watch_n++] = uint32_t(v) & 0x1FFFFFFFu;
    p = end;
  }
}

void env_int(const char* name, int* out) {
  const char* v = std::getenv(name);
  // An unset or empty variable leaves *out as it was, so a value set earlier through
  // dirty_ram_xprobe_arm survives.
  if (v && *v) *out = std::atoi(v);
}

void push_summary() {
  XSum& s = g_xsum[g_xsum_seq++ & (kSumSize - 1)];
  // The cycle count runs from the frame's first watched call to this moment. When a new frame
  // triggers the push, that is the first watched call of the new frame, not the end of the old
  // one.
  s = {s_xf_frame, s_xf_crossings, s_xf_a954, s_xf_depth_max, s_xf_stk_max_kb, psx_cycle_count - s_xf_cyc_start};
}

void note_depth() {
  const int32_t d = g_mixed_depth;
  if (d > 0 && uint32_t(d) > s_xf_depth_max) s_xf_depth_max = uint32_t(d);
  // Records the first time a watched call is seen at a depth above 0. It relies on s_xf_frame
  // already being the current frame, so dirty_ram_xprobe_call_note rolls the frame over before
  // calling this.
  if (d > 0 && s_xf_first_depth_frame == 0xFFFFFFFFu) {
    s_xf_first_depth_frame = s_xf_frame;
    s_xf_first_depth_cycle = psx_cycle_count;
  }
}

// Ops above last print as "?". Callers pass 5 or 6, which also keeps the index inside the seven
// names.
const char* op_name(uint32_t op, uint32_t last) { return op <= last ? kOpNames[op] : "?"; }

}  // namespace

// --- Trace hooks ----------------------------------------------------------------------

uint32_t ls_read_hook(uint32_t addr, uint32_t size, uint32_t value) {
  if (g_ls_mode == 2) {
    // The replay made more accesses than were recorded. This is flagged apart from a mismatch, and
    // the 0 returned is only a filler, as the replay loops here stop after the current
    // instruction.
    if (s_ls_trace_idx >= s_ls_trace_n) {
      s_ls_replay_done = 1;
      return 0;
    }
    const LsTraceEntry& e = s_ls_trace[s_ls_trace_idx];
    // Kind, size and address must all agree with the next entry, and the recorded value is then
    // fed to the replay, so it sees what the recorded run saw even if memory has changed since. A
    // wrong kind or size is also reported as a read-address mismatch, and then both reported
    // addresses may be equal.
    if (e.kind == 0 && e.size == size && e.addr == addr) {
      ++s_ls_trace_idx;
      return e.value;
    }
    if (!s_ls_mismatch) mismatch(LS_MISMATCH_READ_ADDR, addr, addr, e.addr);
    return 0;
  }
  if (g_ls_mode == 1) append(0, addr, size, value);
  return value;
}

void ls_write_hook(uint32_t addr, uint32_t size, uint32_t value) {
  if (g_ls_mode == 2) {
    if (s_ls_trace_idx >= s_ls_trace_n) {
      s_ls_replay_done = 1;
      return;
    }
    const LsTraceEntry& e = s_ls_trace[s_ls_trace_idx];
    if (e.kind == 1 && e.size == size && e.addr == addr) {
      // The index moves on before the value is compared, so after a value mismatch it points one
      // past the differing entry, while after an address mismatch it points at the entry itself.
      ++s_ls_trace_idx;
      if (e.value != value && !s_ls_mismatch) mismatch(LS_MISMATCH_WRITE_VAL, addr, value, e.value);
      return;
    }
    if (!s_ls_mismatch) mismatch(LS_MISMATCH_WRITE_ADDR, addr, addr, e.addr);
    return;
  }
  if (g_ls_mode == 1) append(1, addr, size, value);
}

// --- Shadow interface ---------------------------------------------------------------------

int ls_shadow_record_begin() {
  // Refuses with 0 while a replay, another recording or an active function segment could use the
  // buffer. s_lsf_active is tested on its own because a segment that has not reached its first
  // leader still has g_ls_mode at 0.
  if (s_ls_shadow_owner || g_ls_replay_active || g_ls_mode || s_lsf_active || s_ls_prev_valid) return 0;
  trace_clear();
  s_ls_replay_done = 0;
  s_ls_shadow_saw_exception = 0;
  s_ls_shadow_owner = 1;
  g_ls_mode = 1;
  return 1;
}

int ls_shadow_record_end(int32_t* out_count, int32_t* out_saw_exception) {
  if (s_ls_shadow_owner != 1) return 0;
  g_ls_mode = 0;
  s_ls_shadow_owner = 0;
  // The outputs are filled even when the result is 0 for overflow; the count is then the buffer
  // size, LS_TRACE_SIZE.
  if (out_count) *out_count = s_ls_trace_n;
  if (out_saw_exception) *out_saw_exception = s_ls_shadow_saw_exception;
  return s_ls_overflow ? 0 : 1;
}

int ls_shadow_replay_begin() {
  if (s_ls_shadow_owner || g_ls_mode || g_ls_replay_active || s_ls_overflow) return 0;
  replay_reset();
  s_ls_shadow_owner = 2;
  g_ls_replay_active = 1;
  g_ls_mode = 2;
  return 1;
}

int ls_shadow_replay_end(int32_t* out_consumed, uint32_t* out_kind, uint32_t* out_pc, uint32_t* out_addr,
                         uint32_t* out_expected, uint32_t* out_actual) {
  if (s_ls_shadow_owner != 2) return 0;
  // Success needs an exact fit. With 5 recorded accesses, a replay making 4 leaves the index at 4
  // and fails, and one making 6 raises s_ls_replay_done and fails.
  const int ok = !s_ls_mismatch && !s_ls_replay_done && s_ls_trace_idx == s_ls_trace_n;
  g_ls_mode = 0;
  g_ls_replay_active = 0;
  s_ls_shadow_owner = 0;
  if (out_consumed) *out_consumed = s_ls_trace_idx;
  if (out_kind) *out_kind = s_ls_m_kind;
  // replay_reset clears the kind but not the other mismatch fields, so the address and value
  // outputs mean something only when a mismatch was noted; otherwise they are left from an earlier
  // one.
  if (out_pc) *out_pc = s_ls_m_pc;
  if (out_addr) *out_addr = s_ls_m_addr;
  if (out_expected) *out_expected = s_ls_m_exp;
  if (out_actual) *out_actual = s_ls_m_act;
  return ok;
}

void ls_shadow_abort() {
  // Drops a recording or a replay from any state without a result. No owner is checked, so only
  // the current user of the trace should call it.
  g_ls_mode = 0;
  g_ls_replay_active = 0;
  s_ls_shadow_owner = 0;
  s_ls_shadow_saw_exception = 0;
}

void ls_note_exception_entry() {
  // An exception puts its handler's accesses into the trace, and a replay of the interrupted code
  // alone would not repeat them. ls_func_exit therefore skips such a segment, while a shadow
  // caller gets the flag from ls_shadow_record_end.
  if (s_lsf_active) s_lsf_saw_irq = 1;
  if (s_ls_shadow_owner == 1) s_ls_shadow_saw_exception = 1;
}

void ls_suppress_begin() { ++g_ls_suppress_record; }

void ls_suppress_end() {
  // Suppression nests as a depth count. The test keeps an extra end from driving it below zero,
  // which would swallow the next begin.
  if (g_ls_suppress_record > 0) --g_ls_suppress_record;
}

// The range is empty when both bounds are equal, so the initial 0 and 0 mean disarmed.
int callret_armed() { return g_callret_lo < g_callret_hi ? 1 : 0; }

// --- Verifiers ---------------------------------------------------------------------------

void ls_set_window(uint32_t lo, uint32_t hi) {
  // A block being recorded under the old window is dropped, so disarming
  // leaves no recording running.
  if (s_ls_prev_valid) {
    s_ls_prev_valid = 0;
    g_ls_mode = 0;
  }
  // An upper bound of 0 disarms the verifier. Both bounds are inclusive, so 100 and 100 check
  // frame 100 alone. A divergence already found is not cleared by a new window, and ls_at_leader
  // starts nothing more once there is one.
  s_ls_frame_lo = lo;
  s_ls_frame_hi = hi;
}
void ls_set_record_only(int flag) { s_ls_record_only = flag ? 1 : 0; }
void ls_func_set_window(uint32_t lo, uint32_t hi) {
  // A segment already active is left to finish: ls_func_exit looks at s_lsf_active, not at the
  // window.
  s_lsf_frame_lo = lo;
  s_lsf_frame_hi = hi;
}
void ls_func_set_record_only(int flag) { s_lsf_record_only = flag ? 1 : 0; }

CPUState* ls_at_leader(uint32_t pc, CPUState* ctx) {
  if (s_lsf_active) {
    // The first leader inside the segment supplies the start registers and address. Later leaders
    // find s_lsf_recording set and change nothing, so one trace covers all blocks up to the exit.
    // Returning here also keeps the block verifier off the shared buffer.
    if (ctx && !s_lsf_recording && !s_lsf_div.found && g_ls_mode == 0) {
      s_lsf_R0 = *ctx;
      trace_clear();
      s_lsf_entry = pc | 0x80000000u;
      s_lsf_recording = 1;
      g_ls_mode = 1;
    }
    return ctx;
  }
  if (s_ls_frame_hi == 0 || s_ls_div.found || !ctx || g_ls_replay_active || s_ls_shadow_owner) return ctx;
  const uint32_t frame = frame_now();
  if (frame < s_ls_frame_lo || frame > s_ls_frame_hi) {
    if (s_ls_prev_valid) {
      s_ls_prev_valid = 0;
      g_ls_mode = 0;
    }
    return ctx;
  }
  // Arriving at a leader ends the previous block. Recording is switched off first, because
  // replay_enter changes g_ls_mode to replay and replay_leave sets it to 0.
  if (s_ls_prev_valid) {
    s_ls_prev_valid = 0;
    g_ls_mode = 0;
    if (s_ls_record_only)
      ++g_blocks_checked;
    else
      ls_replay_and_compare(frame, pc);
    if (s_ls_div.found) return ctx;
  }
  const uint32_t p = pc & 0x1FFFFFFFu;
  // Only main RAM from 64 KB up is recorded; the part below belongs to the BIOS kernel.
  if (p >= 0x10000u && p <= 0x1FFFFFu) {
    s_ls_R0 = *ctx;
    trace_clear();
    s_ls_block = pc;
    s_ls_prev_valid = 1;
    g_ls_mode = 1;
  }
  return ctx;
}

void ls_replay_and_compare(uint32_t frame, uint32_t next_pc) {
  // The replay works on a copy of the start registers, so the running guest's state in ctx is not
  // involved. Only memory accesses are compared for a block, not the registers at its end.
  CPUState c = s_ls_R0;
  const ReplaySaved saved = replay_enter();
  uint32_t pc = s_ls_block | 0x80000000u;
  for (uint32_t n = 0; n < kBlockReplayMax; ++n) {
    if (!in_ram_code(pc)) break;
    uint32_t next = pc + 4;
    const int r = replay_one(&c, pc, &next);
    // Besides errors, any instruction that ends the block stops the replay; the branch is not
    // followed. Code that runs straight into the next leader is stopped by the address test below,
    // which ignores the segment bits.
    if (r != 0 || s_ls_mismatch || s_ls_replay_done || g_unsupported_seen) break;
    pc = next;
    if (((pc ^ next_pc) & 0x1FFFFFFFu) == 0) break;
  }
  // Counts blocks whose replay ended early too, so the total is blocks attempted, not blocks
  // compared to their last access.
  ++g_blocks_checked;
  const bool found = s_ls_mismatch != 0;
  const int32_t idx = s_ls_trace_idx;
  replay_leave(saved);
  if (!found) return;
  s_ls_div_trace_n = copy_trace(s_ls_div_trace);
  s_ls_div_idx = idx;
  if (!s_ls_div.found)
    s_ls_div = {1, map_block_kind(s_ls_m_kind), frame, s_ls_block, s_ls_m_pc, s_ls_m_addr, s_ls_m_exp, s_ls_m_act, 0};
}

void ls_func_enter(uint32_t target, CPUState* ctx) {
  if (s_lsf_frame_hi == 0 || s_lsf_div.found || !ctx) return;
  // Covers a nested call as well: while one segment is active, entering another function only
  // counts as a conflict.
  if (g_ls_mode || g_ls_replay_active || s_lsf_active || s_ls_shadow_owner) {
    ++s_lsf_div.skipped_conflict;
    return;
  }
  if (psx_get_in_exception()) {
    ++s_lsf_div.skipped_irq;
    return;
  }
  const uint32_t frame = frame_now();
  if (frame < s_lsf_frame_lo || frame > s_lsf_frame_hi) {
    ++s_lsf_div.skipped_disabled;
    return;
  }
  const uint32_t p = target & 0x1FFFFFFFu;
  if (p < 0x10000u || p > 0x1FFFFFu) return;
  s_lsf_active = 1;
  s_lsf_dispatch_entry = target;
  s_lsf_frame = frame;
  s_lsf_saw_irq = 0;
  s_lsf_recording = 0;
}

void ls_func_exit(uint32_t target, CPUState* ctx, int handled) {
  if (!s_lsf_active) return;
  // Recording stops before anything else, whatever the outcome, so the skipped cases cannot leave
  // the hooks appending.
  if (s_lsf_recording) g_ls_mode = 0;
  s_lsf_active = 0;
  const int32_t recorded = s_lsf_recording;
  s_lsf_recording = 0;
  // The exit of a different function, such as a nested one, has already ended the segment at this
  // point, and it is counted as a conflict instead of being compared.
  if (target != s_lsf_dispatch_entry)
    ++s_lsf_div.skipped_conflict;
  else if (!recorded || !handled || !ctx)
    ++s_lsf_div.skipped_unhandled;
  else if (s_lsf_saw_irq)
    ++s_lsf_div.skipped_irq;
  else if (s_ls_overflow)
    ++s_lsf_div.skipped_overflow;
  else if (s_lsf_record_only)
    ++s_lsf_div.checked;
  else
    lsf_replay_and_compare(ctx, s_lsf_frame, s_lsf_entry);
}

void lsf_replay_and_compare(CPUState* ctx, uint32_t frame, uint32_t entry) {
  CPUState c = s_lsf_R0;
  const uint32_t exit_pc = ctx->pc;
  const ReplaySaved saved = replay_enter();
  uint32_t pc = entry;
  uint32_t steps = 0;
  uint32_t kind = 0;
  bool reached = false;
  for (;;) {
    // The steps test lets a segment whose entry equals its exit address run at least once. Unlike
    // the block replay, this one follows branches through c.pc until it arrives where the recorded
    // run left off.
    if (steps > 0 && ((pc ^ exit_pc) & 0x1FFFFFFFu) == 0) {
      reached = true;
      break;
    }
    if (steps >= kFuncReplayMax) {
      kind = F_PATH_CAP;
      break;
    }
    if (!in_ram_code(pc)) {
      // Only main RAM holds instruction words to replay.
      s_ls_cur_pc = pc;
      kind = F_UNSUPPORTED;
      break;
    }
    uint32_t next = pc + 4;
    const int r = replay_one(&c, pc, &next);
    ++steps;
    // A mismatch is tested before exhaustion and unsupported code, so if one instruction raises
    // several, the most specific cause is reported.
    if (s_ls_mismatch) {
      kind = map_func_kind(s_ls_m_kind);
      break;
    }
    if (s_ls_replay_done) {
      kind = F_TRACE_EXHAUSTED;
      break;
    }
    if (r < 0 || g_unsupported_seen) {
      kind = F_UNSUPPORTED;
      break;
    }
    pc = r ? c.pc : next;
  }
  // The replay came to the exit address but consumed fewer accesses than were recorded, so the
  // recorded run did something extra.
  if (reached && s_ls_trace_idx != s_ls_trace_n) kind = F_TRACE_LEFTOVER;
  const int32_t idx = s_ls_trace_idx;
  const uint32_t m_pc = s_ls_m_pc, m_addr = s_ls_m_addr, m_exp = s_ls_m_exp, m_act = s_ls_m_act;
  const uint32_t cur_pc = s_ls_cur_pc;
  replay_leave(saved);
  ++s_lsf_div.checked;

  uint32_t d_pc = pc, d_addr = 0, d_exp = 0, d_act = 0;
  int32_t reg = 0;
  switch (kind) {
    case F_READ_ADDR:
    case F_WRITE_ADDR:
    case F_WRITE_VAL:
      d_pc = m_pc;
      d_addr = m_addr;
      d_exp = m_exp;
      d_act = m_act;
      break;
    case F_TRACE_EXHAUSTED: d_pc = cur_pc; break;
    case F_UNSUPPORTED:
      d_pc = cur_pc;
      d_exp = exit_pc;
      d_act = cur_pc;
      break;
    case F_PATH_CAP:
    case F_TRACE_LEFTOVER:
      d_exp = exit_pc;
      d_act = pc;
      break;
    default:
      // Registers are compared only when the path and all memory accesses agreed. The first
      // difference is reported, in the order general registers 0 to 31, then hi, then lo; d_pc is
      // then the exit address.
      for (int i = 0; i < 32 && !kind; ++i)
        if (c.gpr[i] != ctx->gpr[i]) {
          kind = F_GPR;
          reg = i;
          d_exp = c.gpr[i];
          d_act = ctx->gpr[i];
        }
      if (!kind && c.hi != ctx->hi) {
        kind = F_HI;
        d_exp = c.hi;
        d_act = ctx->hi;
      }
      if (!kind && c.lo != ctx->lo) {
        kind = F_LO;
        d_exp = c.lo;
        d_act = ctx->lo;
      }
      break;
  }
  if (!kind || s_lsf_div.found) return;
  s_lsf_div.found = 1;
  s_lsf_div.kind = kind;
  s_lsf_div.frame = frame;
  s_lsf_div.entry = entry;
  s_lsf_div.pc = d_pc;
  s_lsf_div.addr = d_addr;
  s_lsf_div.expected = d_exp;
  s_lsf_div.actual = d_act;
  s_lsf_div.reg = reg;
  s_lsf_div.steps = steps;
  s_lsf_div.trace_ops = uint32_t(s_ls_trace_n);
  s_lsf_div.replay_ops = uint32_t(idx);
  s_lsf_div_idx = idx;
  s_lsf_div_trace_n = copy_trace(s_lsf_div_trace);
}

int ls_get_diverge_json(char* buf, int size) {
  if (!buf || size <= 0) return 0;
  const size_t cap = size_t(size);
  size_t len = 0;
  const BlockDivergence& d = s_ls_div;
  const char* kind = d.kind < sizeof kBlockKinds / sizeof kBlockKinds[0] ? kBlockKinds[d.kind] : "none";
  json_put(cap, len,
           std::snprintf(buf, cap,
                         "{\"found\":%d,\"kind\":\"%s\",\"frame\":%u,\"block\":\"0x%08X\",\"pc\":\"0x%08X\",\"addr\":"
                         "\"0x%08X\",\"interp_expected\":\"0x%08X\",\"compiled_actual\":\"0x%08X\",\"reg\":%d,"
                         "\"blocks_checked\":%llu,\"window\":[%u,%u],\"div_idx\":%d,\"trace\":[",
                         int(d.found), kind, d.frame, d.block, d.pc, d.addr, d.expected, d.actual, d.reg,
                         static_cast<unsigned long long>(g_blocks_checked), s_ls_frame_lo, s_ls_frame_hi,
                         s_ls_div_idx));
  put_trace(buf, cap, len, s_ls_div_trace, s_ls_div_trace_n);
  return int(len);
}

int ls_get_func_json(char* buf, int size) {
  if (!buf || size <= 0) return 0;
  const size_t cap = size_t(size);
  size_t len = 0;
  const FuncDivergence& d = s_lsf_div;
  using ull = unsigned long long;
  const char* kind = d.kind < sizeof kFuncKinds / sizeof kFuncKinds[0] ? kFuncKinds[d.kind] : "none";
  json_put(cap, len,
           std::snprintf(buf, cap,
                         "{\"found\":%d,\"kind\":\"%s\",\"frame\":%u,\"entry\":\"0x%08X\",\"pc\":\"0x%08X\",\"addr\":"
                         "\"0x%08X\",\"interp_expected\":\"0x%08X\",\"compiled_actual\":\"0x%08X\",\"reg\":%d,"
                         "\"segments_checked\":%llu,\"skipped_irq\":%llu,\"skipped_overflow\":%llu,"
                         "\"skipped_unhandled\":%llu,\"skipped_conflict\":%llu,\"skipped_disabled\":%llu,\"window\":["
                         "%u,%u],\"trace_ops\":%u,\"replay_ops\":%u,\"steps\":%u,\"div_idx\":%d,\"trace\":[",
                         int(d.found), kind, d.frame, d.entry, d.pc, d.addr, d.expected, d.actual, d.reg,
                         ull(d.checked), ull(d.skipped_irq), ull(d.skipped_overflow), ull(d.skipped_unhandled),
                         ull(d.skipped_conflict), ull(d.skipped_disabled), s_lsf_frame_lo, s_lsf_frame_hi,
                         d.trace_ops, d.replay_ops, d.steps, s_lsf_div_idx));
  put_trace(buf, cap, len, s_lsf_div_trace, s_lsf_div_trace_n);
  return int(len);
}

// --- Execution probe ------------------------------------------------------------------------

void dirty_ram_xprobe_arm(int frame_trip, int stk_kb, int warmup) {
  s_xprobe_tripped = 0;
  g_xprobe_frame_trip = frame_trip;
  g_xprobe_stk_kb = stk_kb;
  g_xprobe_warmup = warmup;
}

void dirty_ram_xprobe_watch_set(const char* list) {
  // Marks the environment list as handled, so PSX_XPROBE_WATCH cannot later add to a list set
  // here. A null list just empties it.
  s_xprobe_watch_env_done = 1;
  s_xprobe_watch_n = 0;
  if (list) watch_parse(list);
}

int dirty_ram_xprobe_watch_get(int i, uint32_t* out_pc) {
  if (i < 0 || i >= s_xprobe_watch_n) return 0;
  if (out_pc) *out_pc = s_xprobe_watch[i];
  return 1;
}

int dirty_ram_xprobe_watch_count() { return s_xprobe_watch_n; }

void dirty_ram_xprobe_call_note(CPUState* ctx, uint32_t target, uint32_t return_pc, int kind) {
  if (!s_xprobe_watch_env_done) {
    s_xprobe_watch_env_done = 1;
    if (const char* v = std::getenv("PSX_XPROBE_WATCH")) watch_parse(v);
  }
  if (!watched(target)) return;

  const uint32_t f = frame_now();
  const bool is954 = (target & 0x1FFFFFFFu) == kSite954;
  if (f == s_xf_frame) {
    ++s_xf_crossings;
    if (is954) ++s_xf_a954;
  } else {
    if (s_xf_frame != 0xFFFFFFFFu) push_summary();
    s_xf_frame = f;
    s_xf_cyc_start = psx_cycle_count;
    s_xf_depth_max = 0;
    s_xf_stk_max_kb = 0;
    s_xf_crossings = 1;
    s_xf_a954 = is954 ? 1 : 0;
  }
  note_depth();

  // Host stack in use: from the base of the stack this code runs on down to
  // here.
  const uintptr_t base = platform::current_stack_base();
  const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  // The stack grows down, so the base lies above this frame. The comparison avoids a huge unsigned
  // result if it does not; 5000 bytes in use count as 4 KB.
  const uint32_t stk_kb = here < base ? uint32_t((base - here) / 1024u) : 0u;
  if (stk_kb > s_xf_stk_max_kb) s_xf_stk_max_kb = stk_kb;

  XDet& d = g_xdet[g_xdet_seq++ & (kDetSize - 1)];
  const uint32_t* r = ctx ? ctx->gpr : nullptr;
  const int32_t depth = g_mixed_depth;
  d = {f,
       psx_cycle_count,
       return_pc,
       target,
       r ? (kind == 0 ? r[PSX_REG_A0] : r[PSX_REG_V0]) : 0u,
       r ? r[PSX_REG_SP] : 0u,
       r ? r[PSX_REG_RA] : 0u,
       stk_kb,
       i_stat,
       i_mask,
       uint16_t(depth < 0 ? 0 : depth > 0xFFFF ? 0xFFFF : depth),
       6,
       uint8_t(kind == 0 ? 20 : 21)};

  if (!g_xprobe_env_done) {
    g_xprobe_env_done = 1;
    env_int("PSX_XPROBE_FRAME_TRIP", &g_xprobe_frame_trip);
    env_int("PSX_XPROBE_STK_KB", &g_xprobe_stk_kb);
    env_int("PSX_XPROBE_WARMUP", &g_xprobe_warmup);
  }
  // The comparison is done in 64 bits, so a negative warm-up delays nothing. Calls in earlier
  // frames are still logged; only the trip is held back.
  if (s_xprobe_tripped || int64_t(f) < int64_t(g_xprobe_warmup)) return;
  // A threshold of 0 or less switches its test off, and the value must be exceeded: with a frame
  // trip of 100, the 101st watched call in a frame trips.
  if ((g_xprobe_frame_trip > 0 && s_xf_crossings > uint32_t(g_xprobe_frame_trip)) ||
      (g_xprobe_stk_kb > 0 && stk_kb > uint32_t(g_xprobe_stk_kb))) {
    // Set before the halt hook so that, if the hook returns, later calls do not trip again until
    // dirty_ram_xprobe_arm clears it.
    s_xprobe_tripped = 1;
    psx_hook_fatal_halt(PSX_XPROBE_TRIP_MESSAGE);
  }
}

int dirty_ram_xprobe_json(char* buf, int size) {
  if (!buf || size <= 0) return 0;
  // Pushes the unfinished current frame so that the summary list includes it. The frame goes on
  // counting, so it can appear in more than one row.
  if (s_xf_frame != 0xFFFFFFFFu) push_summary();
  const size_t cap = size_t(size);
  size_t len = 0;
  using ull = unsigned long long;
  auto fmt_det = [&](const char* sep, const XDet& d, bool with_irq, uint32_t last_op) {
    if (with_irq)
      return std::snprintf(buf + len, cap - len,
                           "%s{\"f\":%u,\"cyc\":%llu,\"op\":\"%s\",\"site\":%u,\"src\":\"0x%08X\",\"tgt\":\"0x%08X\","
                           "\"ds\":\"0x%08X\",\"sp\":\"0x%08X\",\"ra\":\"0x%08X\",\"d\":%u,\"stk\":%u,\"ist\":\"0x%X\","
                           "\"imk\":\"0x%X\"}",
                           sep, d.frame, ull(d.cycle), op_name(d.op, last_op), unsigned(d.site), d.ret, d.target,
                           d.data, d.sp, d.ra, unsigned(d.depth), d.stk_kb, d.istat, d.imask);
    return std::snprintf(buf + len, cap - len,
                         "%s{\"f\":%u,\"cyc\":%llu,\"op\":\"%s\",\"site\":%u,\"src\":\"0x%08X\",\"tgt\":\"0x%08X\","
                         "\"ds\":\"0x%08X\",\"sp\":\"0x%08X\",\"ra\":\"0x%08X\",\"d\":%u,\"stk\":%u}",
                         sep, d.frame, ull(d.cycle), op_name(d.op, last_op), unsigned(d.site), d.ret, d.target, d.data,
                         d.sp, d.ra, unsigned(d.depth), d.stk_kb);
  };

  json_put(cap, len,
           std::snprintf(buf, cap,
                         "{\n    \"tripped\": %d, \"trip_frame\": %u, \"mixed_depth_now\": %d,\n    "
                         "\"first_depth_frame\": %u, \"first_depth_cycle\": %llu,\n    \"frame_trip\": %d, "
                         "\"stk_kb_trip\": %d, \"warmup\": %d,\n",
                         s_xprobe_tripped, s_xf_frame, g_mixed_depth, s_xf_first_depth_frame,
                         ull(s_xf_first_depth_cycle), g_xprobe_frame_trip, g_xprobe_stk_kb, g_xprobe_warmup));

  const uint64_t kept = g_xdet_seq < kDetSize ? g_xdet_seq : kDetSize;
  // Sequence numbers run on while slots repeat. After 20000 entries, 16384 are kept, so the oldest
  // is number 3616, whose slot was not yet overwritten.
  const uint64_t first = g_xdet_seq - kept;
  json_put(cap, len, std::snprintf(buf + len, cap - len, "    \"watched\": ["));
  bool any = false;
  for (uint64_t s = first; s < g_xdet_seq; ++s) {
    // An entry needs fewer than 240 bytes even with its longest numbers, so the list ends after a
    // whole entry instead of inside one.
    if (cap - len < 240) break;
    const XDet& d = g_xdet[s & (kDetSize - 1)];
    if (d.op != 6 && !watched(d.target)) continue;
    json_put(cap, len, fmt_det(any ? "," : "", d, false, 6));
    any = true;
  }
  json_put(cap, len, std::snprintf(buf + len, cap - len, "],\n"));

  json_put(cap, len, std::snprintf(buf + len, cap - len, "    \"summary\": ["));
  const uint64_t sums = g_xsum_seq < kSumSize ? g_xsum_seq : kSumSize;
  for (uint64_t s = g_xsum_seq - sums; s < g_xsum_seq; ++s) {
    if (cap - len < 160) break;
    const XSum& x = g_xsum[s & (kSumSize - 1)];
    json_put(cap, len,
             std::snprintf(buf + len, cap - len, "%s{\"f\":%u,\"cr\":%u,\"a954\":%u,\"dmax\":%d,\"stk\":%u,\"cyc\":%llu}",
                           s != g_xsum_seq - sums ? "," : "", x.frame, x.crossings, x.a954, int(x.depth_max),
                           x.stk_max_kb, ull(x.cycles)));
  }
  json_put(cap, len, std::snprintf(buf + len, cap - len, "],\n"));

  // From 24 entries before the current frame's first entry to the newest.
  uint64_t cur_first = g_xdet_seq;
  while (cur_first > first && g_xdet[(cur_first - 1) & (kDetSize - 1)].frame == s_xf_frame) --cur_first;
  uint64_t from = cur_first == g_xdet_seq ? g_xdet_seq : cur_first;
  // Subtracting first before the test keeps the result from falling below the oldest kept entry or
  // wrapping below zero when fewer than 24 earlier entries exist.
  from = from - first > 24 ? from - 24 : first;
  json_put(cap, len, std::snprintf(buf + len, cap - len, "    \"detail\": ["));
  for (uint64_t s = from; s < g_xdet_seq; ++s) {
    if (cap - len < 240) break;
    json_put(cap, len, fmt_det(s != from ? "," : "", g_xdet[s & (kDetSize - 1)], true, 5));
  }
  json_put(cap, len, std::snprintf(buf + len, cap - len, "]\n  }"));
  return int(len);
}

int dirty_ram_re954_json(char* buf, int size) {
  if (!buf || size <= 0) return 0;
  size_t len = 0;
  const size_t cap = size_t(size);
  json_put(cap, len, site_json(buf, cap, "reentry_interp_8001A954", &g_site_interp));
  // Each report is written where the last one ended, into the space still left, with json_put
  // holding len inside the buffer.
  json_put(cap, len, site_json(buf + len, cap - len, "dispatch_8001A954", &g_site_dd954));
  json_put(cap, len, site_json(buf + len, cap - len, "dispatch_80046264", &g_site_dd264));
  return int(len);
}
