// Instruction-log freeze (the mixed dispatcher counts dispatches of the
// freeze address), the capture settings that are stored and reported only,
// the call/return watch the interpreter records into, the one-shot
// dirty-code break and capture_freeze.
#include "debug/debug_freeze.h"

#include <algorithm>

#include "core/cpu_state.h"
#include "core/dirty_ram_interp.h"
#include "core/lockstep.h"
#include "debug/debug_probe.h"
#include "debug/debug_reply.h"
#include "debug/debug_server.h"
#include "host/host_loop.h"
#include "core/psx_cycles.h"

// Zero means no freeze frame is set, so frame 0 itself cannot be chosen. The value is compared
// with the low 32 bits of s_frame_count.
uint32_t g_capture_freeze_frame = 0;

namespace {

using namespace debug_reply;
using ull = unsigned long long;

// Capture settings: stored and reported; no recorder fills the snapshots.
uint32_t s_insn_freeze_on_target = 0;
// Starts at 0 and is only ever set back to 0 here, so a client must read it before the registers:
// with valid 0 the zeros are not captured values.
int32_t s_freeze_snap_valid = 0;
uint32_t s_freeze_snap_pc = 0, s_freeze_snap_insn = 0, s_freeze_snap_tcb = 0;
uint32_t s_freeze_snap_gpr[32] = {};
// Stored as given, with no check that lo lies below hi.
uint32_t s_insn_gate_lo = 0, s_insn_gate_hi = 0;
uint32_t s_ra_load_watch = 0;
int32_t s_ra_load_snap_valid = 0;
uint32_t s_ra_load_snap_pc = 0, s_ra_load_snap_insn = 0, s_ra_load_snap_before_ra = 0, s_ra_load_snap_srcaddr = 0;
uint32_t s_ra_load_snap_gpr[32] = {};
// The reply calls this window armed only while lo is below hi, so the initial 0 and 0 read as not
// armed.
uint32_t s_s3_smear_lo = 0, s_s3_smear_hi = 0, s_s3_smear_excl = 0;
int32_t s_s3_smear_valid = 0;
uint32_t s_s3_smear_pc = 0, s_s3_smear_insn = 0, s_s3_smear_old = 0, s_s3_smear_new = 0, s_s3_smear_tgt = 0,
         s_s3_smear_frame = 0;

// One-shot flag: cmd_dirty_break_range sets it, and the first pc inside the range clears it again.
int32_t s_dirty_break_active = 0;
// Half-open range: lo is inside, hi is the first address outside.
uint32_t s_dirty_break_lo = 0, s_dirty_break_hi = 0;
// Counts triggers across successive breaks; arming and clearing leave it alone, and only the test
// reset zeroes it.
uint64_t s_dirty_break_hits = 0;
// Captured when the break triggers and kept after it disarms, so the state can be asked for later.
// Arming again zeroes them.
uint32_t s_dirty_break_target = 0, s_dirty_break_ra = 0, s_dirty_break_a0 = 0, s_dirty_break_a1 = 0,
         s_dirty_break_a2 = 0, s_dirty_break_a3 = 0, s_dirty_break_sp = 0, s_dirty_break_frame = 0;

// The conventional MIPS names in register-number order, so the index is also the index into a gpr
// array (29 is sp, 31 is ra).
const char* const kRegNames[32] = {"zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2",
                                   "t3",   "t4", "t5", "t6", "t7", "s0", "s1", "s2", "s3", "s4", "s5",
                                   "s6",   "s7", "t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra"};

// Writes the register members and then closes both the "regs" object and the whole reply. The
// caller must have left "regs":{ open and may add nothing afterwards.
void add_regs(ReplyText& t, const uint32_t* gpr) {
  for (int i = 0; i < 32; ++i) t.add("%s\"%s\":\"0x%08X\"", i ? "," : "", kRegNames[i], gpr[i]);
  t.add("}}\n");
}

// Arms the freeze on the nth dispatch of an address. Without addr the earlier address stays, but
// the count still restarts, so the same freeze can be armed again with an empty request.
void cmd_insn_freeze(int32_t id, const char* req) {
  uint32_t addr = 0;
  // Drops the segment bits, so 0x80012340 and 0xA0012340 both become 0x00012340.
  if (get_hex(req, "addr", &addr)) g_insn_freeze_addr = addr & 0x1FFFFFFFu;
  // An absent nth goes back to 1; it does not keep the previous value.
  g_insn_freeze_nth = uint32_t(json_get_int(req, "nth", 1));
  // Count and frozen flag are cleared together: a log still frozen by an earlier hit would
  // otherwise stay frozen under the new setting.
  g_insn_freeze_count = 0;
  g_insn_log_frozen = 0;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"freeze_addr\":\"0x%08X\",\"nth\":%u}\n", id, g_insn_freeze_addr,
                        g_insn_freeze_nth);
}

void cmd_insn_freeze_status(int32_t id, const char*) {
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"freeze_addr\":\"0x%08X\",\"nth\":%u,\"count\":%u,\"frozen\":%d,\"insn_log_seq\":%llu}\n",
      id, g_insn_freeze_addr, g_insn_freeze_nth, g_insn_freeze_count, int(g_insn_log_frozen),
      (ull)g_dirty_ram_insn_log_seq);
}

// Unlike cmd_insn_freeze, this keeps the target's segment bits. The log is unfrozen and the
// snapshot marked invalid even when no target is given.
void cmd_insn_freeze_target(int32_t id, const char* req) {
  uint32_t t = 0;
  if (get_hex(req, "target", &t)) s_insn_freeze_on_target = t;
  g_insn_log_frozen = 0;
  s_freeze_snap_valid = 0;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"freeze_on_target\":\"0x%08X\"}\n", id, s_insn_freeze_on_target);
}

void cmd_insn_freeze_snapshot(int32_t id, const char*) {
  // A register member takes at most 20 characters, so all 32 need no more than 640 and fit beside
  // the header.
  ReplyText t(2048);
  t.add("{\"id\":%d,\"ok\":true,\"valid\":%d,\"pc\":\"0x%08X\",\"insn\":\"0x%08X\",\"tcb\":\"0x%08X\","
        "\"target\":\"0x%08X\",\"regs\":{",
        id, s_freeze_snap_valid, s_freeze_snap_pc, s_freeze_snap_insn, s_freeze_snap_tcb, s_insn_freeze_on_target);
  add_regs(t, s_freeze_snap_gpr);
  t.send();
}

void cmd_dirty_insn_gate(int32_t id, const char* req) {
  // The locals start at the present bounds, so a request with only one field changes that bound
  // and keeps the other, provided get_hex leaves its target alone when the field is absent.
  uint32_t lo = s_insn_gate_lo, hi = s_insn_gate_hi;
  get_hex(req, "lo", &lo);
  get_hex(req, "hi", &hi);
  s_insn_gate_lo = lo;
  s_insn_gate_hi = hi;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"gate_lo\":\"0x%08X\",\"gate_hi\":\"0x%08X\"}\n", id, s_insn_gate_lo,
                        s_insn_gate_hi);
}

// With a value it sets the watch and invalidates the snapshot; without one it is a plain query.
void cmd_ra_load_watch(int32_t id, const char* req) {
  uint32_t v = 0;
  if (get_hex(req, "value", &v)) {
    s_ra_load_watch = v;
    s_ra_load_snap_valid = 0;
  }
  ReplyText t(2048);
  t.add("{\"id\":%d,\"ok\":true,\"watch\":\"0x%08X\",\"valid\":%d,\"load_pc\":\"0x%08X\",\"insn\":\"0x%08X\","
        "\"before_ra\":\"0x%08X\",\"src_addr\":\"0x%08X\",\"regs\":{",
        id, s_ra_load_watch, s_ra_load_snap_valid, s_ra_load_snap_pc, s_ra_load_snap_insn, s_ra_load_snap_before_ra,
        s_ra_load_snap_srcaddr);
  add_regs(t, s_ra_load_snap_gpr);
  t.send();
}

void cmd_s3_smear_watch(int32_t id, const char* req) {
  uint32_t lo = 0, hi = 0, excl = 0;
  // lo decides whether anything is stored: hi or excl alone change nothing. lo alone stores hi and
  // excl as 0, which gives an empty window and "armed":false.
  if (get_hex(req, "lo", &lo)) {
    get_hex(req, "hi", &hi);
    get_hex(req, "excl", &excl);
    s_s3_smear_lo = lo;
    s_s3_smear_hi = hi;
    s_s3_smear_excl = excl;
    s_s3_smear_valid = 0;
  }
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"armed\":%s,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\",\"excl\":\"0x%08X\",\"valid\":%d,"
      "\"pc\":\"0x%08X\",\"insn\":\"0x%08X\",\"s3_old\":\"0x%08X\",\"s3_new\":\"0x%08X\",\"call_target\":\"0x%08X\","
      "\"frame\":%u}\n",
      id, s_s3_smear_lo < s_s3_smear_hi ? "true" : "false", s_s3_smear_lo, s_s3_smear_hi, s_s3_smear_excl,
      s_s3_smear_valid, s_s3_smear_pc, s_s3_smear_insn, s_s3_smear_old, s_s3_smear_new, s_s3_smear_tgt,
      s_s3_smear_frame);
}

// The forms are tried in order: disarm, then lo with hi, then lo alone, and without lo the
// recorded entries are dumped. A request with only hi therefore also dumps.
void cmd_callret_watch(int32_t id, const char* req) {
  if (json_get_int(req, "disarm", 0) != 0) {
    // Equal bounds make the window empty; resetting the sequence also makes a later dump come back
    // without entries.
    g_callret_lo = g_callret_hi = 0;
    g_callret_seq = 0;
    return debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed\":false,\"lo\":\"0x00000000\",\"hi\":\"0x00000000\"}\n",
                                 id);
  }
  uint32_t lo = 0, hi = 0;
  if (get_hex(req, "lo", &lo)) {
    if (get_hex(req, "hi", &hi)) {
      // An empty window is stored too and replaces the old one. The reply is still ok, but says
      // armed false and adds the note.
      g_callret_lo = lo;
      g_callret_hi = hi;
      g_callret_seq = 0;
      return debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\",\"armed\":%s%s}\n", id, lo,
                                   hi, lo < hi ? "true" : "false",
                                   lo < hi ? "" : ",\"note\":\"empty window (hi <= lo) - NOT recording\"");
    }
    // Refused before any global is written, so a recording in progress keeps its window and its
    // entries.
    if (lo != 0)
      return debug_server_send_fmt(
          "{\"id\":%d,\"ok\":false,\"error\":\"lo without hi\",\"armed\":%s,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\","
          "\"note\":\"pass BOTH lo and hi (hi > lo) to arm, or disarm=true to stop; window left unchanged\"}\n",
          id, callret_armed() ? "true" : "false", g_callret_lo, g_callret_hi);
    g_callret_lo = g_callret_hi = 0;
    g_callret_seq = 0;
    return debug_server_send_fmt(
        "{\"id\":%d,\"ok\":true,\"armed\":false,\"lo\":\"0x00000000\",\"hi\":\"0x00000000\","
        "\"note\":\"disarmed (legacy lo=0 spelling; prefer disarm=true)\"}\n",
        id);
  }
  const uint64_t total = g_callret_seq;
  // The sequence keeps growing while the ring holds only its size. With a ring of 1000 and a total
  // of 2500, k is 1000 and the loop covers entries 1500 to 2499.
  const uint64_t k = std::min<uint64_t>(total, PSX_CALLRET_RING_SIZE);
  // 512 bytes for each entry, plus one more share for the header and the closing brackets.
  const size_t size = size_t(k + 1) * 512;
  ReplyText t(size);
  if (!t.ok()) return reply_error(id, "oom");
  t.add("{\"id\":%d,\"ok\":true,\"armed\":%s,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\",\"total\":%llu,\"entries\":[", id,
        callret_armed() ? "true" : "false", g_callret_lo, g_callret_hi, (ull)total);
  // Runs from oldest to newest and stops once 600 bytes or fewer remain, which keeps room for the
  // closing text. After an early stop the newest entries are the ones left out.
  for (uint64_t s = total - k; s < total && t.len() + 600 < size; ++s) {
    const PsxCallretEntry& e = g_callret_ring[s % PSX_CALLRET_RING_SIZE];
    // The first entry is recognised by its sequence number, since s does not start at 0 once the
    // ring has wrapped.
    t.add("%s{\"cyc\":%llu,\"f\":%u,\"pc\":\"0x%08X\",\"tgt\":\"0x%08X\",\"path\":%u,\"sp_b\":\"0x%08X\","
          "\"ra_b\":\"0x%08X\",\"s0_b\":\"0x%08X\",\"s3_b\":\"0x%08X\",\"pc_a\":\"0x%08X\",\"ra_a\":\"0x%08X\","
          "\"sp_a\":\"0x%08X\",\"s0_a\":\"0x%08X\",\"s3_a\":\"0x%08X\",\"v0_a\":\"0x%08X\",\"bail\":%u,\"rfe\":%u,"
          "\"esc\":%u,\"in_exc\":%u,\"dstatic\":%u,\"dblocks\":%u,\"dexc\":%u,\"last_func\":\"0x%08X\"}",
          s == total - k ? "" : ",", (ull)e.cycle, e.frame, e.call_pc, e.target, e.outcome, e.sp, e.ra, e.s0, e.s3,
          e.pc_after, e.ra_after, e.sp_after, e.s0_after, e.s3_after, e.v0_after, e.bail, e.rfe_escape_pending,
          e.escape_reason, e.in_exception, e.static_dispatches, e.interp_blocks, e.exception_entries, e.func);
  }
  t.add("]}");
  t.send();
}

// All checks come before the first write, so a refused request leaves an armed break as it was.
void cmd_dirty_break_range(int32_t id, const char* req) {
  uint32_t lo = 0, hi = 0;
  if (!get_hex(req, "lo", &lo)) return reply_error(id, "missing lo");
  if (!get_hex(req, "hi", &hi)) return reply_error(id, "missing hi");
  if (lo >= hi) return reply_error(id, "invalid range");
  s_dirty_break_lo = lo;
  s_dirty_break_hi = hi;
  // Clears the last capture, so zeros in the state reply are not mistaken for this break's values.
  s_dirty_break_target = s_dirty_break_ra = s_dirty_break_a0 = s_dirty_break_a1 = s_dirty_break_a2 =
      s_dirty_break_a3 = s_dirty_break_sp = s_dirty_break_frame = 0;
  s_dirty_break_active = 1;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"active\":true,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", id, lo, hi);
}

// Only disarms: range, hit count and last capture can still be read through dirty_break_state.
void cmd_dirty_break_clear(int32_t id, const char*) {
  s_dirty_break_active = 0;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
}

void cmd_dirty_break_state(int32_t id, const char*) {
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"active\":%s,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\",\"hits\":%llu,\"target\":\"0x%08X\","
      "\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"sp\":\"0x%08X\","
      "\"frame\":%u,\"paused\":false}",
      id, s_dirty_break_active ? "true" : "false", s_dirty_break_lo, s_dirty_break_hi, (ull)s_dirty_break_hits,
      s_dirty_break_target, s_dirty_break_ra, s_dirty_break_a0, s_dirty_break_a1, s_dirty_break_a2, s_dirty_break_a3,
      s_dirty_break_sp, s_dirty_break_frame);
}

// A negative or absent frame only queries; 0 removes the freeze frame. With freeze frame 100 the
// reply says frozen 0 at frame 99 and 1 from frame 100 on.
void cmd_capture_freeze(int32_t id, const char* req) {
  const int32_t f = json_get_int(req, "frame", -1);
  if (f >= 0) g_capture_freeze_frame = uint32_t(f);
  const uint32_t cur = uint32_t(s_frame_count);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"freeze_frame\":%u,\"cur_frame\":%u,\"frozen\":%d}", id,
                        g_capture_freeze_frame, cur, g_capture_freeze_frame != 0 && g_capture_freeze_frame <= cur);
}

}  // namespace

int32_t debug_server_dirty_break_maybe_pause(uint32_t pc, CPUState* ctx) {
  // Must stay above the early return: the cycle watch needs each pc, whether or not a break is
  // armed.
  debug_server_cyc_observe_pc(pc, psx_get_cycle_count());
  // pc is compared with its segment bits, so a range given at 0x80010000 does not match pc
  // 0x00010000.
  if (!s_dirty_break_active || pc < s_dirty_break_lo || pc >= s_dirty_break_hi) return 0;
  ++s_dirty_break_hits;
  // Disarming on the first hit keeps later pcs in the range from overwriting the capture.
  s_dirty_break_active = 0;
  s_dirty_break_target = pc;
  s_dirty_break_ra = ctx ? ctx->gpr[31] : 0;
  s_dirty_break_a0 = ctx ? ctx->gpr[4] : 0;
  s_dirty_break_a1 = ctx ? ctx->gpr[5] : 0;
  s_dirty_break_a2 = ctx ? ctx->gpr[6] : 0;
  s_dirty_break_a3 = ctx ? ctx->gpr[7] : 0;
  s_dirty_break_sp = ctx ? ctx->gpr[29] : 0;
  s_dirty_break_frame = uint32_t(s_frame_count);
  return 1;
}

void debug_freeze_reset_for_test() {
  s_dirty_break_active = 0;
  s_dirty_break_lo = s_dirty_break_hi = 0;
  s_dirty_break_hits = 0;
  g_capture_freeze_frame = 0;
}

// A const array at namespace scope has internal linkage by default; extern makes it visible to
// other units. The null pair ends the table, so new commands go above it.
extern const DebugCommand g_debug_freeze_commands[] = {
    {"insn_freeze", cmd_insn_freeze},
    {"insn_freeze_status", cmd_insn_freeze_status},
    {"insn_freeze_target", cmd_insn_freeze_target},
    {"insn_freeze_snapshot", cmd_insn_freeze_snapshot},
    {"dirty_insn_gate", cmd_dirty_insn_gate},
    {"ra_load_watch", cmd_ra_load_watch},
    {"s3_smear_watch", cmd_s3_smear_watch},
    {"callret_watch", cmd_callret_watch},
    {"dirty_break_range", cmd_dirty_break_range},
    {"dirty_break_clear", cmd_dirty_break_clear},
    {"dirty_break_state", cmd_dirty_break_state},
    {"capture_freeze", cmd_capture_freeze},
    {nullptr, nullptr},
};
