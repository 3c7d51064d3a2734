// Guest thread and restore traces (see debug_thread_trace.h). Commands run on
// the emulation thread; the exporters run on the freeze watchdog's thread
// while the main thread is suspended and read the rings without locks.
#include "debug/debug_thread_trace.h"

#include <cstring>

#include "core/cpu_state.h"
#include "core/interrupts.h"
#include "core/psx_dispatch.h"
#include "core/psx_exception.h"
#include "core/psx_scheduler.h"
#include "host/host_loop.h"
#include "debug/debug_reply.h"
#include "devices/sio.h"
#include "platform/resident_memory.h"

namespace {

using namespace debug_reply;

// The modulus that maps a sequence number to a slot of g_thread_ctx_ring. It has to equal that
// array's length, or the dump would read the wrong slots.
constexpr uint32_t kCtxRing = 256;
// Fixed 4 MiB reply for the window dump, room for 8,192 entries at 512 bytes each.
constexpr size_t kWindowBuf = 4 * 1024 * 1024;

DebugThreadTraceEntry s_thread_trace[kThreadTraceRing];
// Counts the entries appended since the last clear. It is also the next entry's seq, and modulo
// kThreadTraceRing the slot that entry goes to, so count and position cannot drift apart.
uint64_t s_thread_trace_seq = 0;
DebugRestoreTraceEntry s_restore_trace[kThreadTraceRing];
uint64_t s_restore_trace_seq = 0;

// How many of total entries a ring of cap slots still has. With 70,000 appended to 65,536 slots it
// gives 65,536, so the oldest readable seq is 4,464.
uint64_t held(uint64_t total, uint64_t cap) { return total < cap ? total : cap; }

// The entry with sequence seq, or null when its slot holds another one.
const DebugThreadTraceEntry* thread_at(uint64_t seq) {
  // Seq 4,464 and seq 70,000 share slot 4,464, so the stored seq decides which of them is there. A
  // zeroed slot carries seq 0 and would match a request for seq 0 on an empty ring; the callers
  // here only ask for numbers below the total.
  const DebugThreadTraceEntry& e = s_thread_trace[seq % kThreadTraceRing];
  return e.seq == seq ? &e : nullptr;
}
const DebugRestoreTraceEntry* restore_at(uint64_t seq) {
  const DebugRestoreTraceEntry& e = s_restore_trace[seq % kThreadTraceRing];
  return e.seq == seq ? &e : nullptr;
}

using ull = unsigned long long;

// Writes one entry with every field. sep is empty or a comma and goes in front of the object, so
// the caller needs no look-ahead to know which entry is last. The arguments must stay in the order
// of the format string.
void thread_long(ReplyText& out, const char* sep, const DebugThreadTraceEntry& e) {
  out.add("%s{\"seq\":%llu,\"kind\":%u,\"name\":\"%s\",\"current_tcb\":\"0x%08X\",\"target_tcb\":\"0x%08X\","
          "\"current_state\":\"0x%08X\",\"target_state\":\"0x%08X\",\"current_ptr\":\"0x%08X\","
          "\"target_pc\":\"0x%08X\",\"func\":\"0x%08X\",\"store_pc\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\","
          "\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"s0\":\"0x%08X\",\"s1\":\"0x%08X\","
          "\"s2\":\"0x%08X\",\"s3\":\"0x%08X\",\"sr\":\"0x%08X\",\"epc\":\"0x%08X\",\"saved_a0\":\"0x%08X\","
          "\"saved_a1\":\"0x%08X\",\"saved_a2\":\"0x%08X\",\"saved_a3\":\"0x%08X\",\"saved_s0\":\"0x%08X\","
          "\"saved_s1\":\"0x%08X\",\"saved_s2\":\"0x%08X\",\"saved_s3\":\"0x%08X\",\"saved_sp\":\"0x%08X\","
          "\"saved_ra\":\"0x%08X\",\"saved_pc\":\"0x%08X\",\"saved_sr\":\"0x%08X\",\"task_ptr\":\"0x%08X\","
          "\"task_state\":\"0x%08X\",\"task_mode\":\"0x%08X\",\"task_submode\":\"0x%08X\",\"istat\":\"0x%08X\","
          "\"imask\":\"0x%08X\",\"frame\":%u,\"in_exc\":%u}",
          sep, ull(e.seq), e.kind, thread_kind_name(e.kind), e.current_tcb, e.target_tcb, e.current_state,
          e.target_state, e.current_ptr, e.target_pc, e.func, e.store_pc, e.ra, e.sp, e.a0, e.a1, e.a2, e.a3, e.s0,
          e.s1, e.s2, e.s3, e.sr, e.epc, e.saved_a0, e.saved_a1, e.saved_a2, e.saved_a3, e.saved_s0, e.saved_s1,
          e.saved_s2, e.saved_s3, e.saved_sp, e.saved_ra, e.saved_pc, e.saved_sr, e.task_ptr, e.task_state,
          e.task_mode, e.task_submode, e.istat, e.imask, e.frame, unsigned(e.in_exc));
}

// The freeze-dump form leaves out the saved registers, the task fields, current_ptr, a2, a3 and s0
// to s3. The keys it keeps are spelled as in the long form, so one reader can handle both.
void thread_short(FILE* f, const char* sep, const DebugThreadTraceEntry& e) {
  std::fprintf(f,
               "%s{\"seq\":%llu,\"kind\":%u,\"name\":\"%s\",\"current_tcb\":\"0x%08X\",\"target_tcb\":\"0x%08X\","
               "\"current_state\":\"0x%08X\",\"target_state\":\"0x%08X\",\"target_pc\":\"0x%08X\","
               "\"func\":\"0x%08X\",\"store_pc\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\",\"a0\":\"0x%08X\","
               "\"a1\":\"0x%08X\",\"sr\":\"0x%08X\",\"epc\":\"0x%08X\",\"istat\":\"0x%08X\",\"imask\":\"0x%08X\","
               "\"frame\":%u,\"in_exc\":%u}",
               sep, ull(e.seq), e.kind, thread_kind_name(e.kind), e.current_tcb, e.target_tcb, e.current_state,
               e.target_state, e.target_pc, e.func, e.store_pc, e.ra, e.sp, e.a0, e.a1, e.sr, e.epc, e.istat,
               e.imask, e.frame, unsigned(e.in_exc));
}

void restore_long(ReplyText& out, const char* sep, const DebugRestoreTraceEntry& e) {
  out.add("%s{\"seq\":%llu,\"kind\":%u,\"name\":\"%s\",\"jmp\":%u,\"target\":\"0x%08X\",\"cpu_pc\":\"0x%08X\","
          "\"func\":\"0x%08X\",\"store_pc\":\"0x%08X\",\"byte_seq\":%u,\"ra\":\"0x%08X\",\"sp\":\"0x%08X\","
          "\"v0\":\"0x%08X\",\"v1\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\","
          "\"a3\":\"0x%08X\",\"s0\":\"0x%08X\",\"s1\":\"0x%08X\",\"sr\":\"0x%08X\",\"epc\":\"0x%08X\","
          "\"istat\":\"0x%08X\",\"imask\":\"0x%08X\",\"frame\":%u,\"in_exc\":%u}",
          sep, ull(e.seq), e.kind, restore_kind_name(e.kind), e.jmp, e.target, e.cpu_pc, e.func, e.store_pc,
          e.byte_seq, e.ra, e.sp, e.v0, e.v1, e.a0, e.a1, e.a2, e.a3, e.s0, e.s1, e.sr, e.epc, e.istat, e.imask,
          e.frame, unsigned(e.in_exc));
}

// Same keys as restore_long, without v0, v1, a0 to a3, s0 and s1.
void restore_short(FILE* f, const char* sep, const DebugRestoreTraceEntry& e) {
  std::fprintf(f,
               "%s{\"seq\":%llu,\"kind\":%u,\"name\":\"%s\",\"jmp\":%u,\"target\":\"0x%08X\",\"cpu_pc\":\"0x%08X\","
               "\"func\":\"0x%08X\",\"store_pc\":\"0x%08X\",\"byte_seq\":%u,\"ra\":\"0x%08X\",\"sp\":\"0x%08X\","
               "\"sr\":\"0x%08X\",\"epc\":\"0x%08X\",\"istat\":\"0x%08X\",\"imask\":\"0x%08X\",\"frame\":%u,"
               "\"in_exc\":%u}",
               sep, ull(e.seq), e.kind, restore_kind_name(e.kind), e.jmp, e.target, e.cpu_pc, e.func, e.store_pc,
               e.byte_seq, e.ra, e.sp, e.sr, e.epc, e.istat, e.imask, e.frame, unsigned(e.in_exc));
}

// An optional number field with automatic base.
struct OptU32 {
  // Kept apart from the value so that a filter explicitly given as 0 differs from one that was not
  // given.
  bool set = false;
  uint32_t v = 0;
};
OptU32 opt_u32(const char* req, const char* key) {
  OptU32 o;
  uint64_t v = 0;
  if (get_num(req, key, &v)) {
    o.set = true;
    o.v = uint32_t(v);
  }
  return o;
}

// Copies a selection of the thread ring into one reply. Filters decide which entries count, seq_lo
// moves the starting point, newest reverses the direction, and count limits the entries written
// rather than the entries looked at.
void cmd_thread_trace(int32_t id, const char* req) {
  const uint64_t total = s_thread_trace_seq;
  const uint64_t available = held(total, kThreadTraceRing);
  const uint64_t oldest = total - available;
  const int32_t count = clamp_i(json_get_int(req, "count", 200), 0, 2048);
  uint64_t n = available < uint64_t(count) ? available : uint64_t(count);
  const bool newest = json_get_int(req, "newest", 0) != 0;

  const OptU32 frame_lo = opt_u32(req, "frame_lo"), frame_hi = opt_u32(req, "frame_hi");
  const OptU32 kind = opt_u32(req, "kind"), cur = opt_u32(req, "current_tcb"), tgt = opt_u32(req, "target_tcb"),
               tcb = opt_u32(req, "tcb");
  const uint32_t lo_frame = frame_lo.set ? frame_lo.v : 0, hi_frame = frame_hi.set ? frame_hi.v : 0xFFFFFFFFu;
  // A frame range spelled out as 0 to 0xFFFFFFFF excludes nothing and is treated like no frame
  // filter.
  const bool filtering = kind.set || cur.set || tgt.set || tcb.set || lo_frame != 0 || hi_frame != 0xFFFFFFFFu;
  auto passes = [&](const DebugThreadTraceEntry& e) {
    // Both frame bounds are inclusive.
    if (e.frame < lo_frame || e.frame > hi_frame) return false;
    if (kind.set && e.kind != kind.v) return false;
    if (cur.set && e.current_tcb != cur.v) return false;
    if (tgt.set && e.target_tcb != tgt.v) return false;
    // tcb matches a switch from either side, while current_tcb and target_tcb each test one side.
    // Given together, all of them must hold.
    if (tcb.set && e.current_tcb != tcb.v && e.target_tcb != tcb.v) return false;
    return true;
  };

  uint64_t start;
  uint64_t seq_lo = 0;
  if (get_num(req, "seq_lo", &seq_lo)) {
    // A seq_lo that has already been overwritten moves up to the oldest held entry. One past the
    // end, for example a number remembered from before a clear, becomes total and gives an empty
    // list.
    start = seq_lo > oldest ? seq_lo : oldest;
    if (start > total) start = total;
    if (n > total - start) n = total - start;
  } else {
    // With a filter the matches may lie anywhere, so the walk has to begin at the oldest entry.
    // Without one, starting n entries before the end yields the newest n, still printed oldest
    // first.
    start = filtering ? oldest : total - n;
  }

  ReplyText out(size_t(n) * 1152 + 256);
  if (!out.ok()) return reply_error(id, "oom");
  out.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"entries\":[", id, ull(total), ull(available));
  // The buffer is n * 1152 + 256 bytes, so stopping here leaves 1,152 bytes for one more entry and
  // the closing text. The value is signed because n = 0 makes it -896, which would be a huge
  // number if unsigned.
  const int64_t stop_len = int64_t(n) * 1152 - 896;
  uint64_t emitted = 0;
  // Returns false to end the walk and true to go on. An entry that is missing or filtered out also
  // returns true, since a later one may still match.
  auto visit = [&](uint64_t seq) {
    if (emitted >= n || int64_t(out.len()) > stop_len) return false;
    const DebugThreadTraceEntry* e = thread_at(seq);
    if (e && (!filtering || passes(*e))) {
      thread_long(out, emitted ? "," : "", *e);
      ++emitted;
    }
    return true;
  };
  if (newest) {
    const uint64_t floor = start > oldest ? start : oldest;
    // The decrement happens in the call, so the first entry visited is total - 1 and the last is
    // floor. The unsigned counter never has to go below floor, even when that is 0.
    for (uint64_t s = total; s > floor;)
      if (!visit(--s)) break;
  } else {
    for (uint64_t s = start; s < total; ++s)
      if (!visit(s)) break;
  }
  out.add("],\"emitted\":%d,\"oldest_seq\":%llu}", int(emitted), ull(oldest));
  out.send();
}

// Numbering starts again at 0, so sequence numbers a client noted before the clear no longer
// identify the same entries.
void cmd_thread_trace_clear(int32_t id, const char*) {
  platform::zero_resident(s_thread_trace, sizeof s_thread_trace);
  s_thread_trace_seq = 0;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
}

// Dumps the newest records of the core's TCB save/restore ring, oldest first. The sequence number
// printed is the one stored in the record, not the loop's position.
void cmd_thread_ctx_ring(int32_t id, const char* req) {
  const uint64_t total = g_thread_ctx_ring_seq;
  const uint64_t available = held(total, kCtxRing);
  const uint64_t count = uint64_t(clamp_i(json_get_int(req, "count", 64), 0, int32_t(kCtxRing)));
  const uint64_t n = available < count ? available : count;
  // An entry takes at most 170 characters with its comma, so 240 bytes for each one is enough and
  // the loop needs no length check.
  ReplyText out(size_t(n) * 240 + 256);
  if (!out.ok()) return reply_error(id, "oom");
  out.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"entries\":[", id, ull(total), ull(available));
  for (uint64_t s = total - n; s < total; ++s) {
    const PsxThreadCtxRecord& r = g_thread_ctx_ring[s % kCtxRing];
    out.add("%s{\"seq\":%u,\"frame\":%u,\"op\":\"%s\",\"tcb\":\"0x%08X\",\"resume_pc\":\"0x%08X\",\"sp\":\"0x%08X\","
            "\"ra\":\"0x%08X\",\"sr\":\"0x%08X\",\"epc\":\"0x%08X\"}",
            s == total - n ? "" : ",", r.seq, r.frame, r.kind ? "restore" : "save", r.tcb, r.resume_pc, r.sp, r.ra,
            r.sr, r.epc);
  }
  out.add("]}");
  out.send();
}

void cmd_restore_trace(int32_t id, const char* req) {
  const uint64_t total = s_restore_trace_seq;
  const uint64_t available = held(total, kThreadTraceRing);
  const uint64_t count = uint64_t(clamp_i(json_get_int(req, "count", 200), 0, int32_t(kThreadTraceRing)));
  const uint64_t n = available < count ? available : count;
  ReplyText out(size_t(n) * 512 + 256);
  if (!out.ok()) return reply_error(id, "oom");
  out.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"entries\":[", id, ull(total), ull(available));
  // Leaves 512 bytes free before each entry. The longest one restore_long can write is 489
  // characters including its comma, so the entry and the closing brackets still fit.
  const int64_t stop_len = int64_t(n) * 512 - 256;
  // A flag rather than a test on s: if restore_at skips the first position, the next entry written
  // must still go without a comma.
  bool first = true;
  for (uint64_t s = total - n; s < total; ++s) {
    if (int64_t(out.len()) > stop_len) break;
    if (const DebugRestoreTraceEntry* e = restore_at(s)) {
      restore_long(out, first ? "" : ",", *e);
      first = false;
    }
  }
  out.add("]}");
  out.send();
}

// Lists restore events whose byte_seq lies close to a given one. Several events can carry the same
// byte_seq, and it is not an index into the ring, so every held entry is examined.
void cmd_restore_trace_window(int32_t id, const char* req) {
  const int32_t b = json_get_int(req, "byte_seq", -1);
  if (b < 0) return reply_error(id, "missing byte_seq");
  const int32_t before = json_get_int(req, "before", 8), after = json_get_int(req, "after", 16);
  // With byte_seq 100 and the defaults the window is 92 to 116, both ends included. The sums are
  // 64-bit so that a byte_seq near the int32 limit plus after cannot overflow. Negative before or
  // after values count as 0.
  int64_t lo = int64_t(b) - (before > 0 ? before : 0);
  if (lo < 0) lo = 0;
  const int64_t hi = after < 0 ? int64_t(b) : int64_t(b) + after;
  const uint64_t total = s_restore_trace_seq;
  const uint64_t available = held(total, kThreadTraceRing);
  ReplyText out(kWindowBuf);
  if (!out.ok()) return reply_error(id, "oom");
  out.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"byte_seq\":%d,\"entries\":[", id, ull(total),
          ull(available), b);
  int emitted = 0;
  for (uint64_t s = total - available; s < total; ++s) {
    // The number of matches is unknown in advance, so the size is checked as the reply grows,
    // keeping 512 bytes for one more entry and the end.
    if (out.len() > kWindowBuf - 512) break;
    const DebugRestoreTraceEntry* e = restore_at(s);
    if (!e || int64_t(e->byte_seq) < lo || int64_t(e->byte_seq) > hi) continue;
    restore_long(out, emitted ? "," : "", *e);
    ++emitted;
  }
  out.add("],\"emitted\":%d}", emitted);
  out.send();
}

void cmd_restore_trace_clear(int32_t id, const char*) {
  platform::zero_resident(s_restore_trace, sizeof s_restore_trace);
  s_restore_trace_seq = 0;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
}

// The newest min(count, held) entries of one ring, oldest first.
template <typename Entry, typename At, typename Write>
void export_ring(FILE* f, uint64_t total, uint32_t count, At at, Write write) {
  // Both freeze-dump exporters come through here with their own lookup and writer. Text goes
  // straight to the file, so there is no reply buffer to size and no length limit, only count.
  if (!f) return;
  const uint64_t avail = held(total, kThreadTraceRing);
  const uint64_t n = avail < count ? avail : count;
  std::fputc('[', f);
  bool first = true;
  for (uint64_t s = total - n; s < total; ++s) {
    // An entry whose slot carries a different seq is left out instead of being printed under the
    // wrong number.
    if (const Entry* e = at(s)) {
      write(f, first ? "" : ",", *e);
      first = false;
    }
  }
  std::fputc(']', f);
}

}  // namespace

// The null pair ends the table; its extern declaration gives no length, so it must stay last.
const DebugCommand g_debug_thread_trace_commands[] = {
    {"thread_trace", cmd_thread_trace},
    {"thread_trace_clear", cmd_thread_trace_clear},
    {"thread_ctx_ring", cmd_thread_ctx_ring},
    {"restore_trace", cmd_restore_trace},
    {"restore_trace_window", cmd_restore_trace_window},
    {"restore_trace_clear", cmd_restore_trace_clear},
    {nullptr, nullptr},
};

// The names are pasted between quotes in the JSON without escaping, so they must not contain
// quotes or backslashes. Numbers in the gaps, such as 14 or 25, come out as "unknown".
const char* thread_kind_name(uint32_t kind) {
  switch (kind) {
    case 1: return "save";
    case 2: return "restore";
    case 3: return "change_enter";
    case 4: return "invalid";
    case 5: return "same";
    case 6: return "inactive_current";
    case 7: return "target_missing";
    case 8: return "switch_to";
    case 9: return "switch_back";
    case 10: return "fiber_entry";
    case 11: return "fiber_done";
    case 12: return "fiber_return_restore";
    case 13: return "fiber_dispatch_exit";
    case 20: return "syscall3_enter";
    case 24: return "syscall3_enter_in_exc";
    case 26: return "fiber_dispatch_exit_in_exc";
    case 30: return "inexc_switch_escape";
    case 31: return "inexc_switch_defer";
    case 32: return "deferred_switch_escape";
    case 33: return "deferred_switch_stale";
    default: return "unknown";
  }
}

const char* restore_kind_name(uint32_t kind) {
  switch (kind) {
    case 1: return "restore_escape";
    case 2: return "rfe_escape";
    case 3: return "restore_resume";
    case 4: return "rfe_resume";
    default: return "unknown";
  }
}

void debug_server_log_thread_event(int, CPUState*, uint32_t, uint32_t, uint32_t) {}

// Appends one restore event, overwriting the oldest once 65,536 are held. Registers are read from
// ctx as they stand at the call, so the caller has to log before it changes them.
void debug_server_log_restore_event(int kind, CPUState* ctx, uint32_t jmp) {
  DebugRestoreTraceEntry& e = s_restore_trace[s_restore_trace_seq % kThreadTraceRing];
  // Clears the whole slot first, so nothing of the record it replaces shows through, in particular
  // when ctx is null and the register fields are not filled.
  e = DebugRestoreTraceEntry{};
  e.seq = s_restore_trace_seq++;
  e.kind = uint32_t(kind);
  e.jmp = jmp;
  e.func = g_debug_current_func_addr;
  e.store_pc = g_debug_last_store_pc;
  // The serial port's byte count: restore_trace_window selects by it.
  e.byte_seq = uint32_t(sio_get_seq());
  e.istat = i_stat;
  e.imask = i_mask;
  e.frame = uint32_t(s_frame_count);
  e.in_exc = in_exception ? 1 : 0;
  // Without a context the event is still kept, with its registers and both pc fields at 0.
  if (!ctx) return;
  e.target = ctx->pc;
  e.cpu_pc = ctx->pc;
  // MIPS register numbers: 31 is ra, 29 sp, 2 and 3 v0 and v1, 4 to 7 a0 to a3, 16 and 17 s0 and
  // s1.
  const uint32_t* r = ctx->gpr;
  e.ra = r[31];
  e.sp = r[29];
  e.v0 = r[2];
  e.v1 = r[3];
  e.a0 = r[4];
  e.a1 = r[5];
  e.a2 = r[6];
  e.a3 = r[7];
  e.s0 = r[16];
  e.s1 = r[17];
  e.sr = ctx->cop0[PSX_COP0_SR];
  e.epc = ctx->cop0[PSX_COP0_EPC];
}

void debug_server_freeze_dump_thread_trace_json(FILE* f, uint32_t count) {
  export_ring<DebugThreadTraceEntry>(f, s_thread_trace_seq, count, thread_at, thread_short);
}

void debug_server_freeze_dump_restore_trace_json(FILE* f, uint32_t count) {
  export_ring<DebugRestoreTraceEntry>(f, s_restore_trace_seq, count, restore_at, restore_short);
}

void debug_thread_trace_append_for_test(const DebugThreadTraceEntry& e) {
  DebugThreadTraceEntry& slot = s_thread_trace[s_thread_trace_seq % kThreadTraceRing];
  slot = e;
  // Assigned after the copy, because the copy brings the caller's seq along and thread_at would
  // reject the entry if that stayed.
  slot.seq = s_thread_trace_seq++;
}

void debug_restore_trace_append_for_test(const DebugRestoreTraceEntry& e) {
  DebugRestoreTraceEntry& slot = s_restore_trace[s_restore_trace_seq % kThreadTraceRing];
  slot = e;
  slot.seq = s_restore_trace_seq++;
}
