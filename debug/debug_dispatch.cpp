// Dispatch and function-trace commands, and the records behind them: the
// unknown-dispatch ring (filled in every run; the crash report reads it), the
// dispatch ring, the BIOS call ring and the function entry and exit rings.
//
// Every ring is a fixed array with a 64-bit count of the records ever
// written; record s lives in slot s mod capacity. The hooks write one record
// and probe one small table; they never allocate.
#include "debug/debug_dispatch.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "core/bios_hle.h"
#include "core/cpu_state.h"
#include "core/fntrace.h"
#include "core/interrupts.h"
#include "core/psx_dispatch.h"
#include "debug/debug_reply.h"
#include "debug/debug_server.h"
#include "host/host_loop.h"
#include "platform/resident_memory.h"

namespace {

using namespace debug_reply;

// Capacities of rings and tables alike must be powers of two, since slots are found with & (size -
// 1). Record 65537 of a 65536-entry ring lands in slot 1.
constexpr uint32_t kUnknownRingSize = 65536;
constexpr uint32_t kUnknownUniqueSlots = 1024;
constexpr uint32_t kDispatchRingSize = 65536;
constexpr uint32_t kDispatchUniqueSlots = 4096;
constexpr uint32_t kBioscallRingSize = 65536;
constexpr uint32_t kBioscallUniqueSlots = 2048;
// How many of the latest sequence numbers fn_entry_dump and fn_exit_dump look at when the request
// gives no seq_lo.
constexpr uint64_t kFnDumpDefaultSpan = 1048576;

// Slot of an open-addressed table of missed addresses. Slots are never freed one by one in normal
// use, so a search may stop at the first empty one.
struct UnknownUnique {
  uint32_t phys;
  uint64_t count;  // 0 = empty slot (so a key of 0 can be counted too)
};
// One BIOS call with its arguments, the function running at the time, and whether the guest was
// inside an exception. seq is the record's number since the count began, not its slot.
struct BioscallRecord {
  uint64_t seq;
  uint32_t table, index, func, a0, a1, a2, a3, ra, current_func, frame;
  uint8_t in_exc;
};
// Counter for one pair of table and index; both parts form the key.
struct BioscallUnique {
  uint32_t table, index;
  uint64_t count;  // 0 = empty slot
};

PsxUnknownDispatchRecord s_unknown_ring[kUnknownRingSize];
// Both the number of misses so far and the sequence number the next one will get.
uint64_t s_unknown_seq = 0;
UnknownUnique s_unknown_unique[kUnknownUniqueSlots];
// Used slots of s_unknown_unique. It stops at 1024 when the table is full, even if further new
// addresses turn up.
int32_t s_unknown_unique_count = 0;

uint32_t s_dispatch_ring[kDispatchRingSize];
uint32_t s_dispatch_unique[kDispatchUniqueSlots];

BioscallRecord s_bioscall_ring[kBioscallRingSize];
uint64_t s_bioscall_seq = 0;
BioscallUnique s_bioscall_unique[kBioscallUniqueSlots];
int32_t s_bioscall_unique_count = 0;

// The function rings (about 29 MiB) are allocated on first use; until the
// server starts the commands answer "not initialized".
bool s_fn_ready = false;
DebugFnEntryRecord* s_fn_entry = nullptr;
DebugFnExitRecord* s_fn_exit = nullptr;
// Number of entry records written, and so the number of the next one. Exits are counted
// separately, so entry and exit numbers do not run in step; the records refer to each other
// through exit_seq and entry_seq.
uint64_t s_fn_entry_seq = 0;
uint64_t s_fn_exit_seq = 0;
int32_t s_fn_stack_top = 0;
uint64_t s_fn_unmatched_returns = 0;
uint64_t s_fn_stack_overflows = 0;
uint64_t s_fn_tail_calls = 0;
uint64_t s_fn_direct_seen = 0;
uint64_t s_fn_direct_no_cpu = 0;
uint64_t s_fn_direct_filtered = 0;
// Lower bound, included; the upper bound below is reported with it by fn_stats. The defaults span
// the address range from 0 up.
uint32_t s_fn_trace_filter_lo = 0;
uint32_t s_fn_trace_filter_hi = 0xFFFFFFFFu;
int32_t s_fn_trace_active = 0;

// Records keep the low 32 bits of the frame counter to stay small.
uint32_t frame_now() { return uint32_t(s_frame_count); }

// Number of the oldest record a ring still holds. With a capacity of 65536, a total of 70000 gives
// 4464, and a total of 100 gives 0 because nothing has been overwritten yet.
uint64_t oldest_of(uint64_t total, uint64_t capacity) { return total >= capacity ? total - capacity : 0; }

// Each ring is allocated only if it is still missing. If one allocation fails, the other is kept,
// and a later call tries again for the one that is absent. calloc gives zeroed records.
bool fn_rings_alloc() {
  if (!s_fn_entry) s_fn_entry = static_cast<DebugFnEntryRecord*>(std::calloc(kFnRingSize, sizeof(DebugFnEntryRecord)));
  if (!s_fn_exit) s_fn_exit = static_cast<DebugFnExitRecord*>(std::calloc(kFnRingSize, sizeof(DebugFnExitRecord)));
  return s_fn_entry && s_fn_exit;
}

// Linear probing from a slot derived from the address; the two low bits are dropped because MIPS
// instructions are word aligned. 0x80 starts at slot 32, and 0x1080 as well (1056 mod 1024), so
// the later of the two moves on to slot 33. If all 1024 slots hold other addresses the function
// returns without counting; the ring still has the record.
void unknown_unique_count(uint32_t phys) {
  const uint32_t start = (phys >> 2) & (kUnknownUniqueSlots - 1);
  for (uint32_t i = 0; i < kUnknownUniqueSlots; ++i) {
    UnknownUnique& u = s_unknown_unique[(start + i) & (kUnknownUniqueSlots - 1)];
    // Tested before the key, since an empty slot also holds phys 0 and would otherwise look like a
    // match for address 0.
    if (u.count == 0) {
      u.phys = phys;
      u.count = 1;
      ++s_unknown_unique_count;
      return;
    }
    if (u.phys == phys) {
      ++u.count;
      return;
    }
  }
}


// --- Commands ------------------------------------------------------------------------

void cmd_dispatch_stats(int32_t id, const char*) {
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"static_hits\":%llu,\"miss_total\":%llu,\"miss_unique\":%d}", id,
                        (unsigned long long)g_dispatch_static_hits, (unsigned long long)s_unknown_seq,
                        s_unknown_unique_count);
}

void cmd_dispatch_check(int32_t id, const char* req) {
  uint64_t v = 0;
  get_num(req, "addr", &v);
  const uint32_t addr = uint32_t(v);
  bool found = false;
  const uint32_t start = (addr >> 2) & (kDispatchUniqueSlots - 1);
  for (uint32_t i = 0; i < kDispatchUniqueSlots; ++i) {
    const uint32_t s = s_dispatch_unique[(start + i) & (kDispatchUniqueSlots - 1)];
    if (s == 0) break;
    if (s == addr) {
      found = true;
      break;
    }
  }
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"addr\":\"0x%08X\",\"found\":%s,\"total\":%llu}\n", id, addr,
                        found ? "true" : "false", 0ull);
}

void cmd_dispatch_tail(int32_t id, const char* req) {
  char ignored[32];
  json_get_str(req, "count", ignored, sizeof ignored);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"count\":%d,\"addrs\":[", id, 0ull, 0);
  debug_server_send_line("]}\n");
}

void cmd_unknown_dispatch_log(int32_t id, const char* req) {
  // Selects between two replies. Without a positive tail the client gets the most frequent
  // addresses; with one, the latest single records in the order they happened.
  const int32_t tail = json_get_int(req, "tail", 0);
  ReplyText r(2u << 20);
  if (!r.ok()) return reply_error(id, "oom");
  const uint64_t total = s_unknown_seq;
  if (tail <= 0) {
    r.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"unique\":%d,\"summary\":[", id, (unsigned long long)total,
          s_unknown_unique_count);
    // Selection by repeated search: each round takes the largest count left, up to 200 rounds.
    // Equal counts come out in slot order. The length limit is 128 bytes short of the 2 MiB
    // buffer, which leaves room for one more item and the closing brackets.
    for (int k = 0; k < 200 && r.len() <= 2097024; ++k) {
      int best = -1;
      for (uint32_t i = 0; i < kUnknownUniqueSlots; ++i)
        if (s_unknown_unique[i].count > 0 && (best < 0 || s_unknown_unique[i].count > s_unknown_unique[best].count))
          best = int(i);
      if (best < 0) break;
      r.add("%s{\"phys\":\"0x%08X\",\"count\":%llu}", k ? "," : "", s_unknown_unique[best].phys,
            (unsigned long long)s_unknown_unique[best].count);
      // Takes the address out of the running, so the next round finds the next largest count.
      s_unknown_unique[best].count = 0;
    }
    // The summary consumes the counts; they come back from what the ring
    // still holds.
    std::memset(s_unknown_unique, 0, sizeof s_unknown_unique);
    s_unknown_unique_count = 0;
    // After more than 65536 misses the rebuilt counts cover just the records still in the ring.
    // Asking for the summary can therefore lower the counts and the unique figure that ping and
    // dispatch_stats report.
    for (uint64_t s = oldest_of(total, kUnknownRingSize); s < total; ++s)
      unknown_unique_count(s_unknown_ring[s & (kUnknownRingSize - 1)].phys);
    r.add("]}\n");
  } else {
    uint64_t n = uint64_t(tail);
    // Limited first by the ring, then by what was recorded, so total - n cannot go below 0. A tail
    // of 100000 with a total of 70000 gives 65536 records from number 4464; a tail of 10 with a
    // total of 3 gives all three.
    if (n > kUnknownRingSize) n = kUnknownRingSize;
    if (n > total) n = total;
    r.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"unique\":%d,\"tail\":%d,\"entries\":[", id,
          (unsigned long long)total, s_unknown_unique_count, int(n));
    // Oldest first, so when the text limit is reached the newest records are the ones left out. A
    // record takes over 110 characters, which means that at most some 18,000 fit, while the tail
    // field still gives the number selected.
    for (uint64_t s = total - n; s < total && r.len() < 2096897; ++s) {
      const PsxUnknownDispatchRecord& e = s_unknown_ring[s & (kUnknownRingSize - 1)];
      r.add("%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"phys\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":"
            "\"0x%08X\",\"frame\":%u}",
            s == total - n ? "" : ",", (unsigned long long)e.seq, e.addr, e.phys, e.ra, e.a0, e.a1, e.frame);
    }
    r.add("]}\n");
  }
  r.send();
}

void cmd_fn_stats(int32_t id, const char*) {
  // Needs no ready check: it reads counters and settings only, never the rings.
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"entry_total\":%llu,\"exit_total\":%llu,\"stack_top\":%d,\"unmatched_returns\":%llu,"
      "\"stack_overflows\":%llu,\"tail_calls\":%llu,\"entry_capacity\":%llu,\"exit_capacity\":%llu,\"filter_lo\":"
      "\"0x%08X\",\"filter_hi\":\"0x%08X\",\"active\":%d,\"direct_seen\":%llu,\"direct_no_cpu\":%llu,"
      "\"direct_filtered\":%llu}\n",
      id, (unsigned long long)s_fn_entry_seq, (unsigned long long)s_fn_exit_seq, s_fn_stack_top,
      (unsigned long long)s_fn_unmatched_returns, (unsigned long long)s_fn_stack_overflows,
      (unsigned long long)s_fn_tail_calls, (unsigned long long)kFnRingSize, (unsigned long long)kFnRingSize,
      s_fn_trace_filter_lo, s_fn_trace_filter_hi, s_fn_trace_active, (unsigned long long)s_fn_direct_seen,
      (unsigned long long)s_fn_direct_no_cpu, (unsigned long long)s_fn_direct_filtered);
}

// Resets numbering and statistics but neither the ring contents nor the filter. Readers run up to
// the total, so with a total of 0 they touch no old record.
void fn_counters_zero() {
  s_fn_entry_seq = s_fn_exit_seq = 0;
  s_fn_stack_top = 0;
  s_fn_unmatched_returns = s_fn_stack_overflows = s_fn_tail_calls = 0;
  s_fn_direct_seen = s_fn_direct_no_cpu = s_fn_direct_filtered = 0;
}

void cmd_fn_clear(int32_t id, const char*) {
  fn_counters_zero();
  // Either ring may not exist yet, hence the tests. The filter and the active flag survive a
  // clear.
  if (s_fn_entry) std::memset(s_fn_entry, 0, sizeof(DebugFnEntryRecord) * kFnRingSize);
  if (s_fn_exit) std::memset(s_fn_exit, 0, sizeof(DebugFnExitRecord) * kFnRingSize);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
}

void cmd_fn_disable(int32_t id, const char*) {
  // The filter bounds are kept, so a later fn_filter without lo and hi switches back on with the
  // same range.
  s_fn_trace_active = 0;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"active\":0}\n", id);
}

void cmd_fn_filter(int32_t id, const char* req) {
  // Starts from the current bounds, and a field absent from the request leaves its bound as it
  // was. Sending only hi moves just the upper end. The command also sets the active flag,
  // whichever fields were given.
  uint32_t lo = s_fn_trace_filter_lo, hi = s_fn_trace_filter_hi;
  get_hex(req, "lo", &lo);
  get_hex(req, "hi", &hi);
  s_fn_trace_filter_lo = lo;
  s_fn_trace_filter_hi = hi;
  s_fn_trace_active = 1;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\",\"active\":%d}\n", id,
                        s_fn_trace_filter_lo, s_fn_trace_filter_hi, 1);
}

void cmd_fn_entry_tail(int32_t id, const char* req) {
  if (!s_fn_ready) return reply_error(id, "not initialized");
  const int32_t count = clamp_i(json_get_int(req, "count", 64), 1, 256);
  const uint64_t total = s_fn_entry_seq;
  const uint64_t oldest = oldest_of(total, kFnRingSize);
  // Start stays 0 if the client asks for at least as many records as exist. Otherwise it counts
  // back from the end: 64 out of 1000 starts at 936. It is then raised to the oldest record still
  // held.
  uint64_t start = 0;
  if (uint64_t(count) < total) {
    start = total - uint64_t(count);
    if (start < oldest) start = oldest;
  }
  // The buffer is 512 bytes longer than this limit, so a record begun just below it still fits
  // together with the closing text.
  const size_t limit = size_t(count) * 512 - 256;
  ReplyText r(size_t(count) * 512 + 256);
  if (!r.ok()) return reply_error(id, "oom");
  r.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, (unsigned long long)total);
  int emitted = 0;
  // s_fn_ready tells that the server has started, not that the ring has been allocated, so the
  // pointer is tested as well. Without a ring the reply is an empty list.
  for (uint64_t s = start; s_fn_entry && s < total && r.len() < limit; ++s) {
    const DebugFnEntryRecord& e = s_fn_entry[s & (kFnRingSize - 1)];
    // A slot whose stored number differs from the one looked for holds some other record and is
    // passed over. For that reason the comma and the final figure depend on emitted and not on s.
    if (e.seq != s) continue;
    r.add("%s{\"seq\":%llu,\"func\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":"
          "\"0x%08X\",\"a3\":\"0x%08X\",\"t1\":\"0x%08X\",\"s0\":\"0x%08X\",\"s1\":\"0x%08X\",\"s2\":\"0x%08X\","
          "\"s3\":\"0x%08X\",\"frame\":%u}",
          emitted ? "," : "", (unsigned long long)e.seq, e.func, e.ra, e.a0, e.a1, e.a2, e.a3, e.t1, e.s0, e.s1,
          e.s2, e.s3, e.frame);
    ++emitted;
  }
  r.add("],\"emitted\":%d}", emitted);
  r.send();
}

// A parsed dump request. The sequence window and the address range both include their lower bound
// and exclude the upper one; count limits the records sent, not those examined.
struct FnWindow {
  uint64_t lo, hi, oldest;
  uint32_t addr_lo, addr_hi;
  int32_t count;
};

// Shared by the entry and exit dumps, each passing its own total. Missing fields keep the defaults
// set before the lookups. The result always has lo <= hi <= total, which the callers' loops depend
// on.
FnWindow fn_dump_parse(const char* req, uint64_t total) {
  FnWindow w{};
  w.oldest = oldest_of(total, kFnRingSize);
  uint64_t seq_lo = total >= kFnDumpDefaultSpan ? total - kFnDumpDefaultSpan : 0;
  uint64_t seq_hi = total;
  get_num(req, "seq_lo", &seq_lo);
  get_num(req, "seq_hi", &seq_hi);
  uint64_t a = 0;
  w.addr_lo = get_num(req, "addr_lo", &a) ? uint32_t(a) : 0;
  w.addr_hi = get_num(req, "addr_hi", &a) ? uint32_t(a) : 0xFFFFFFFFu;
  w.count = clamp_i(json_get_int(req, "count", 256), 1, 2048);
  // Cuts the window to what the ring holds. With oldest 500 and total 1000, a request for 100 to
  // 5000 becomes 500 to 1000. A request for 100 to 200 first becomes 500 to 200, and the next
  // check turns it into the empty window 200 to 200.
  w.lo = seq_lo > w.oldest ? seq_lo : w.oldest;
  w.hi = seq_hi < total ? seq_hi : total;
  if (w.lo > w.hi) w.lo = w.hi;
  return w;
}

void cmd_fn_entry_dump(int32_t id, const char* req) {
  if (!s_fn_ready) return reply_error(id, "not initialized");
  const FnWindow w = fn_dump_parse(req, s_fn_entry_seq);
  const size_t cap = size_t(w.count) * 640 + 256;
  ReplyText r(cap);
  if (!r.ok()) return reply_error(id, "oom");
  r.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"oldest\":%llu,\"seq_lo\":%llu,\"seq_hi\":%llu,\"entries\":[", id,
        (unsigned long long)s_fn_entry_seq, (unsigned long long)w.oldest, (unsigned long long)w.lo,
        (unsigned long long)w.hi);
  int emitted = 0;
  // Runs from old to new and ends at the window, the count or the text limit, whichever comes
  // first. A client can fetch the rest by asking again with seq_lo one above the last seq it
  // received.
  for (uint64_t s = w.lo; s_fn_entry && s < w.hi && emitted < w.count && r.len() < cap - 640; ++s) {
    const DebugFnEntryRecord& e = s_fn_entry[s & (kFnRingSize - 1)];
    // Records outside the address range are skipped without using up count, so a narrow range may
    // search the whole window.
    if (e.func < w.addr_lo || e.func >= w.addr_hi) continue;
    // exit_seq is the number to look up with fn_exit_dump for the matching return.
    r.add("%s{\"seq\":%llu,\"func\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":"
          "\"0x%08X\",\"a3\":\"0x%08X\",\"t1\":\"0x%08X\",\"s0\":\"0x%08X\",\"s1\":\"0x%08X\",\"s2\":\"0x%08X\","
          "\"s3\":\"0x%08X\",\"depth\":%u,\"frame\":%u,\"exit_seq\":%llu}",
          emitted ? "," : "", (unsigned long long)e.seq, e.func, e.ra, e.a0, e.a1, e.a2, e.a3, e.t1, e.s0, e.s1,
          e.s2, e.s3, e.depth, e.frame, (unsigned long long)e.exit_seq);
    ++emitted;
  }
  r.add("],\"emitted\":%d}", emitted);
  r.send();
}

void cmd_fn_exit_dump(int32_t id, const char* req) {
  if (!s_fn_ready) return reply_error(id, "not initialized");
  // Here seq_lo and seq_hi number exits. To get from an exit to its call, use the entry_seq of the
  // record with fn_entry_dump.
  const FnWindow w = fn_dump_parse(req, s_fn_exit_seq);
  // Exit records have fewer fields than entry records, so 512 bytes are reserved for each instead
  // of 640. The loop limit below has to use the same figure.
  const size_t cap = size_t(w.count) * 512 + 256;
  ReplyText r(cap);
  if (!r.ok()) return reply_error(id, "oom");
  r.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"oldest\":%llu,\"seq_lo\":%llu,\"seq_hi\":%llu,\"entries\":[", id,
        (unsigned long long)s_fn_exit_seq, (unsigned long long)w.oldest, (unsigned long long)w.lo,
        (unsigned long long)w.hi);
  int emitted = 0;
  for (uint64_t s = w.lo; s_fn_exit && s < w.hi && emitted < w.count && r.len() < cap - 512; ++s) {
    const DebugFnExitRecord& e = s_fn_exit[s & (kFnRingSize - 1)];
    if (e.func < w.addr_lo || e.func >= w.addr_hi) continue;
    r.add("%s{\"seq\":%llu,\"entry_seq\":%llu,\"func\":\"0x%08X\",\"v0\":\"0x%08X\",\"v1\":\"0x%08X\",\"depth\":%u,"
          "\"frame\":%u}",
          emitted ? "," : "", (unsigned long long)e.seq, (unsigned long long)e.entry_seq, e.func, e.v0, e.v1,
          e.depth, e.frame);
    ++emitted;
  }
  r.add("],\"emitted\":%d}", emitted);
  r.send();
}

void cmd_fntrace_arm(int32_t id, const char* req) {
  uint32_t target = 0;
  if (!get_hex(req, "target", &target)) return reply_error(id, "missing target");
  // Target 0 is not armed but clears the whole list, the same as fntrace_arm_clear; this reply has
  // no target or armed field.
  if (target == 0) {
    fntrace_arm_clear();
    debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
    return;
  }
  fntrace_arm(target);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"target\":\"0x%08X\",\"armed\":%u}", id, target, fntrace_arm_count());
}

void cmd_fntrace_arm_clear(int32_t id, const char*) {
  fntrace_arm_clear();
  debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
}

void cmd_fntrace_armed(int32_t id, const char*) {
  ReplyText r(2048);
  if (!r.ok()) return reply_error(id, "oom");
  const uint32_t n = fntrace_arm_count();
  r.add("{\"id\":%d,\"ok\":true,\"count\":%u,\"targets\":[", id, n);
  for (uint32_t i = 0; i < n; ++i) r.add("%s\"0x%08X\"", i ? "," : "", fntrace_arm_get(i));
  r.add("]}");
  r.send();
}

void cmd_fntrace_clear(int32_t id, const char*) {
  fntrace_clear();
  debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
}

void cmd_fntrace_dump(int32_t id, const char* req) {
  uint32_t target_lo = 0, target_hi = 0xFFFFFFFFu;
  get_hex(req, "target_lo", &target_lo);
  get_hex(req, "target_hi", &target_hi);
  uint64_t seq_lo = 0, seq_hi = 0;
  const bool has_lo = get_num(req, "seq_lo", &seq_lo);
  const bool has_hi = get_num(req, "seq_hi", &seq_hi);
  const int32_t count = clamp_i(json_get_int(req, "count", 256), 1, int32_t(PSX_FNTRACE_RING_SIZE));
  const uint64_t total = g_fntrace_seq;
  const uint64_t available = total < PSX_FNTRACE_RING_SIZE ? total : PSX_FNTRACE_RING_SIZE;
  // Either bound selects the window mode, which goes from old to new. With neither, the newest
  // records come first and the reply shows seq_lo and seq_hi as 0.
  const bool forward = has_lo || has_hi;
  uint64_t lo = 0, hi = 0;
  if (forward) {
    // An upper bound of 0 or beyond the total is replaced by the total: with 5000 records, both 0
    // and 9000 end the window at 5000.
    hi = (has_hi && seq_hi >= 1 && seq_hi <= total) ? seq_hi : total;
    lo = has_lo ? seq_lo : 0;
    // Raises the start to the oldest record still held. The subtraction cannot wrap, because
    // available is never larger than total.
    if (lo < total - available) lo = total - available;
    if (lo > hi) lo = hi;
  }
  ReplyText r(4u << 20);
  if (!r.ok()) return reply_error(id, "oom");
  r.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"seq_lo\":%llu,\"seq_hi\":%llu,\"target_lo\":"
        "\"0x%08X\",\"target_hi\":\"0x%08X\",\"armed\":%u,\"entries\":[",
        id, (unsigned long long)total, (unsigned long long)available, (unsigned long long)lo,
        (unsigned long long)hi, target_lo, target_hi, fntrace_arm_count());
  int emitted = 0;
  // Shared by both directions. The ring record has no number of its own in the output, so s is
  // printed, and it is right only for s within the last available records. A target outside the
  // range returns early and does not count towards emitted.
  const auto emit = [&](uint64_t s) {
    const PsxFntraceRecord& e = g_fntrace_ring[s % PSX_FNTRACE_RING_SIZE];
    if (e.target < target_lo || e.target >= target_hi) return;
    r.add("%s{\"seq\":%llu,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":"
          "\"0x%08X\",\"a3\":\"0x%08X\",\"s3\":\"0x%08X\",\"sp\":\"0x%08X\",\"frame\":%u}",
          emitted ? "," : "", (unsigned long long)s, e.target, e.ra, e.a0, e.a1, e.a2, e.a3, e.s3, e.sp, e.frame);
    ++emitted;
  };
  // The ring may not be allocated; the reply is then complete but has no entries.
  if (g_fntrace_ring) {
    if (forward) {
      // The limit is 256 bytes below the 4 MiB buffer, enough for one more record and the tail.
      // The backward loop uses the same figure.
      for (uint64_t s = lo; s < hi && emitted < count && r.len() <= 4194048; ++s) emit(s);
    } else {
      // With a total of 1000 this visits 999, 998, 997 and so on, so a small count gives the
      // latest matches.
      for (uint64_t k = 0; k < available && emitted < count && r.len() <= 4194048; ++k) emit(total - 1 - k);
    }
  }
  r.add("],\"emitted\":%d}\n", emitted);
  r.send();
}

void cmd_disp_ring(int32_t id, const char* req) {
  const int32_t count = clamp_i(json_get_int(req, "count", 64), 1, 128);
  const uint64_t total = g_disp_tail_seq;
  uint64_t n = uint64_t(count);
  // Must not exceed the total, or total - n would wrap to a huge number and the loop would find
  // nothing.
  if (n > total) n = total;
  if (n > PSX_DISP_TAIL_SIZE) n = PSX_DISP_TAIL_SIZE;
  // The longest record, with two 20-digit numbers and three addresses, takes about 116 characters,
  // so 130 for each covers it. New fields need a larger figure here and in the loop condition.
  ReplyText r(size_t(n) * 130 + 256);
  if (!r.ok()) return reply_error(id, "oom");
  r.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, (unsigned long long)total);
  for (uint64_t s = total - n; s < total && r.len() < size_t(n) * 130 + 56; ++s) {
    const PsxDispTailRecord& e = g_disp_tail[s % PSX_DISP_TAIL_SIZE];
    r.add("%s{\"seq\":%llu,\"cycle\":%llu,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\"}",
          s == total - n ? "" : ",", (unsigned long long)s, (unsigned long long)e.cycle, e.target, e.ra, e.sp);
  }
  r.add("]}");
  r.send();
}

void cmd_bioscall_dump(int32_t id, const char* req) {
  const int32_t tail = json_get_int(req, "tail", 0);
  const int32_t index = json_get_int(req, "index", -1);
  uint64_t tv = 0;
  // Remembers whether table was given at all, since 0 is a possible value to filter for. For index
  // a negative value serves as the sign for no filter.
  const bool has_table = get_num(req, "table", &tv);
  const uint32_t table = uint32_t(tv);
  // Both conditions must hold, and a filter that was not given lets everything through. The counts
  // and the record list use the same test.
  const auto passes = [&](uint32_t t, uint32_t i) {
    return (index < 0 || i == uint32_t(index)) && (!has_table || t == table);
  };
  ReplyText r(2u << 20);
  if (!r.ok()) return reply_error(id, "oom");
  const uint64_t total = s_bioscall_seq;
  bool first = true;
  if (tail <= 0) {
    r.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"unique\":%d,\"counts\":[", id, (unsigned long long)total,
          s_bioscall_unique_count);
    // Listed in slot order, not by frequency. These counts cover all calls since the table was
    // last empty, including those the ring has already overwritten.
    for (uint32_t i = 0; i < kBioscallUniqueSlots && r.len() <= 2096896; ++i) {
      const BioscallUnique& u = s_bioscall_unique[i];
      if (u.count == 0 || !passes(u.table, u.index)) continue;
      r.add("%s{\"table\":\"0x%08X\",\"index\":%u,\"count\":%llu}", first ? "" : ",", u.table, u.index,
            (unsigned long long)u.count);
      first = false;
    }
  } else {
    // The tail is cut before the filters apply, so a tail of 100 with a filter gives the matches
    // among the last 100 calls, not the last 100 matches. The tail field in the reply is the size
    // before filtering.
    uint64_t n = uint64_t(tail);
    if (n > kBioscallRingSize) n = kBioscallRingSize;
    if (n > total) n = total;
    r.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"tail\":%d,\"entries\":[", id, (unsigned long long)total, int(n));
    for (uint64_t s = total - n; s < total && r.len() <= 2096640; ++s) {
      const BioscallRecord& e = s_bioscall_ring[s & (kBioscallRingSize - 1)];
      if (!passes(e.table, e.index)) continue;
      r.add("%s{\"seq\":%llu,\"table\":\"0x%08X\",\"index\":%u,\"func\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":"
            "\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"ra\":\"0x%08X\",\"current_func\":\"0x%08X\","
            "\"in_exc\":%u,\"frame\":%u}",
            first ? "" : ",", (unsigned long long)e.seq, e.table, e.index, e.func, e.a0, e.a1, e.a2, e.a3, e.ra,
            e.current_func, unsigned(e.in_exc), e.frame);
      first = false;
    }
  }
  r.add("]}\n");
  r.send();
}

void cmd_hle_dump(int32_t id, const char* req) {
  const int32_t tail = json_get_int(req, "tail", 0);
  const int32_t fn = json_get_int(req, "fn", -1);
  const int32_t route = json_get_int(req, "route", -1);
  const int32_t since = json_get_int(req, "since", -1);
  const uint64_t total = psx_hle_ring_seq();
  // Without a positive tail no records are sent, just the backend state and the total, from which
  // a client can take its starting point for since.
  if (tail <= 0) {
    ReplyText r(256);
    if (!r.ok()) return reply_error(id, "oom");
    r.add("{\"id\":%d,\"ok\":true,\"backend\":\"%s\",\"boot_skip\":%d,\"boot_turbo_active\":%d,\"total\":%llu}\n", id,
          psx_bios_hle_backend_name(), psx_bios_hle_boot_skip_enabled(), psx_bios_hle_boot_turbo_active(),
          (unsigned long long)total);
    r.send();
    return;
  }
  uint64_t start;
  // With since given, tail only has to be positive and its size no longer matters: everything from
  // that number on is sent. Without it, the last tail records are taken.
  if (since < 0) {
    uint64_t n = total < PSX_HLE_RING_SIZE ? total : PSX_HLE_RING_SIZE;
    if (n > uint64_t(tail)) n = uint64_t(tail);
    start = total - n;
  } else {
    start = uint64_t(since);
    // Moves a start that is already overwritten up to the oldest record held. A start at or beyond
    // the total is left alone and gives an empty list.
    if (start + PSX_HLE_RING_SIZE < total) start = total - PSX_HLE_RING_SIZE;
  }
  ReplyText r(8u << 20);
  if (!r.ok()) return reply_error(id, "oom");
  r.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"start\":%llu,\"entries\":[", id, (unsigned long long)total,
        (unsigned long long)start);
  int truncated = 0;
  bool first = true;
  for (uint64_t s = start; s < total; ++s) {
    const PsxHleRingRecord* e = psx_hle_ring_entry(s);
    if (!e) continue;
    if (fn >= 0 && e->function != uint32_t(fn)) continue;
    if (route >= 0 && e->tag != uint32_t(route)) continue;
    // Checked after the filters, so truncated becomes 1 only if a matching record was really left
    // out. The client can then continue with since set one above the last seq it has. 512 bytes
    // stay free for one more record and the tail.
    if (r.len() > 8388096) {
      truncated = 1;
      break;
    }
    r.add("%s{\"seq\":%llu,\"cycle\":%llu,\"cycle_last\":%llu,\"vec\":\"0x%X\",\"fn\":\"0x%02X\",\"a0\":\"0x%08X\","
          "\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"ra\":\"0x%08X\",\"v0\":\"0x%08X\",\"repeat\":%u,"
          "\"tcb\":\"0x%08X\",\"exc\":%u,\"route\":%u}",
          first ? "" : ",", (unsigned long long)e->seq, (unsigned long long)e->first_cycle,
          (unsigned long long)e->last_cycle, e->vector, e->function, e->args[0], e->args[1], e->args[2], e->args[3],
          e->ra, e->result, e->count, e->tcb, unsigned(e->in_handler), unsigned(e->tag));
    first = false;
  }
  r.add("],\"truncated\":%d}\n", truncated);
  r.send();
}

// Two unsigned numbers (automatic base) around one of : ; , - with blanks
// allowed beside the separator; false for anything else.
bool parse_filter_range(const char* text, uint64_t* lo, uint64_t* hi) {
  // strtoull alone would accept leading blanks and a sign, and would turn a negative number into a
  // huge one, so the first character must be a digit. Base 0 reads 0x10 as 16, 010 as 8 and 10 as
  // 10.
  const auto number = [](const char*& p, uint64_t* out) {
    if (*p < '0' || *p > '9') return false;
    char* end = nullptr;
    *out = std::strtoull(p, &end, 0);
    if (end == p) return false;
    p = end;
    return true;
  };
  const auto blanks = [](const char*& p) {
    while (*p == ' ' || *p == '\t') ++p;
  };
  // For 0x1000 - 0x2000 the first number ends at the blank, the blanks are skipped, the minus is
  // taken as the separator, and the second number ends the text.
  const char* p = text;
  if (!number(p, lo)) return false;
  blanks(p);
  if (*p != ':' && *p != ';' && *p != ',' && *p != '-') return false;
  ++p;
  blanks(p);
  if (!number(p, hi)) return false;
  blanks(p);
  // Anything left over, such as a third number, makes the whole text invalid.
  return *p == 0;
}

}  // namespace

// Command names with their handlers, ended by the null pair, which must stay last. New handlers
// become reachable only through an entry here.
const DebugCommand g_debug_dispatch_commands[] = {
    {"fntrace_arm", cmd_fntrace_arm},
    {"fntrace_arm_clear", cmd_fntrace_arm_clear},
    {"fntrace_armed", cmd_fntrace_armed},
    {"fntrace_clear", cmd_fntrace_clear},
    {"fntrace_dump", cmd_fntrace_dump},
    {"unknown_dispatch_log", cmd_unknown_dispatch_log},
    {"bioscall_dump", cmd_bioscall_dump},
    {"hle_dump", cmd_hle_dump},
    {"disp_ring", cmd_disp_ring},
    {"dispatch_stats", cmd_dispatch_stats},
    {"dispatch_check", cmd_dispatch_check},
    {"dispatch_tail", cmd_dispatch_tail},
    {"fn_filter", cmd_fn_filter},
    {"fn_disable", cmd_fn_disable},
    {"fn_clear", cmd_fn_clear},
    {"fn_stats", cmd_fn_stats},
    {"fn_entry_dump", cmd_fn_entry_dump},
    {"fn_entry_tail", cmd_fn_entry_tail},
    {"fn_exit_dump", cmd_fn_exit_dump},
    {nullptr, nullptr},
};

// --- Hooks and getters ------------------------------------------------------------------

void psx_unknown_dispatch_record(uint32_t addr, uint32_t phys, uint32_t ra, uint32_t a0, uint32_t a1) {
  // The record takes the current number and the counter moves afterwards, so a stored seq always
  // equals the number that leads to its slot. Readers depend on this.
  s_unknown_ring[s_unknown_seq & (kUnknownRingSize - 1)] =
      PsxUnknownDispatchRecord{s_unknown_seq, addr, phys, ra, a0, a1, frame_now()};
  ++s_unknown_seq;
  // Counted by phys and not by addr, so guest addresses that share a physical address share one
  // counter.
  unknown_unique_count(phys);
}

// Returns a copy and does not check n. For a number that has been overwritten this is the newer
// record in that slot, which a caller can tell by comparing seq with n.
PsxUnknownDispatchRecord crash_trace_unknown_get(uint64_t n) { return s_unknown_ring[n & (kUnknownRingSize - 1)]; }

uint64_t crash_trace_unknown_seq_get() { return s_unknown_seq; }

int32_t crash_trace_unknown_unique_count() { return s_unknown_unique_count; }

uint64_t crash_trace_dispatch_seq_get() { return 0; }

uint32_t crash_trace_dispatch_ring_get(uint32_t n) { return s_dispatch_ring[n & (kDispatchRingSize - 1)]; }

void debug_server_trace_dispatch(uint32_t) {}

// Keeps the latest entry only; each call replaces the one before.
void debug_server_log_call_entry_fn(uint32_t entry) { g_psx_last_fn_entry = entry; }

void debug_server_log_call_entry_cpu(CPUState*, uint32_t) {}

// Returns the slot of the counter for this pair, or -1 if all 2048 slots belong to other pairs.
// The ring gets its record in either case, as it is written first.
int32_t psx_bioscall_record(uint32_t table, uint32_t index, uint32_t func, uint32_t a0, uint32_t a1, uint32_t a2,
                            uint32_t a3, uint32_t ra) {
  s_bioscall_ring[s_bioscall_seq & (kBioscallRingSize - 1)] =
      BioscallRecord{s_bioscall_seq, table,     index, func, a0, a1, a2, a3, ra, g_debug_current_func_addr,
                     frame_now(),    uint8_t(psx_get_in_exception() ? 1 : 0)};
  ++s_bioscall_seq;
  // The odd multiplier maps the indexes 0 to 2047 of one table to 2048 different start slots, so
  // they do not collide with each other. Index 1 of table 0xA0 gives 0x1B1 ^ 0x28 = 0x199, slot
  // 409.
  const uint32_t start = ((index * 0x9E3779B1u) ^ (table >> 2)) & (kBioscallUniqueSlots - 1);
  for (uint32_t i = 0; i < kBioscallUniqueSlots; ++i) {
    const uint32_t slot = (start + i) & (kBioscallUniqueSlots - 1);
    BioscallUnique& u = s_bioscall_unique[slot];
    if (u.count == 0) {
      u = BioscallUnique{table, index, 1};
      ++s_bioscall_unique_count;
      return int32_t(slot);
    }
    if (u.table == table && u.index == index) {
      ++u.count;
      return int32_t(slot);
    }
  }
  return -1;
}

// Writes the last n entries as a JSON array straight to the stream, so it needs no reply buffer
// and has no text limit. With no ring, no records or n = 0 the result is an empty array. The
// stream stays open and belongs to the caller.
void debug_server_freeze_dump_fn_entry_json(FILE* f, uint32_t n) {
  if (!f) return;
  const uint64_t total = s_fn_entry_seq;
  if (!s_fn_entry || total == 0) {
    std::fputs("[]", f);
    return;
  }
  const uint64_t oldest = oldest_of(total, kFnRingSize);
  // The comparison comes first because total - n would wrap if n were larger than the number of
  // records.
  uint64_t start = total > n ? total - n : 0;
  if (start < oldest) start = oldest;
  std::fputc('[', f);
  bool first = true;
  for (uint64_t s = start; s < total; ++s) {
    const DebugFnEntryRecord& e = s_fn_entry[s & (kFnRingSize - 1)];
    if (e.seq != s) continue;
    std::fprintf(f,
                 "%s{\"seq\":%llu,\"func\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":"
                 "\"0x%08X\",\"a3\":\"0x%08X\",\"t1\":\"0x%08X\",\"frame\":%u}",
                 first ? "" : ",", (unsigned long long)e.seq, e.func, e.ra, e.a0, e.a1, e.a2, e.a3, e.t1, e.frame);
    first = false;
  }
  std::fputc(']', f);
}

// Brings the function trace to its defaults and then applies the environment settings, so it has
// to run before the fn dump commands can answer. The unknown-dispatch and BIOS call records are
// left alone and keep what was gathered before the server started.
void debug_dispatch_on_server_start() {
  s_fn_ready = true;
  fn_counters_zero();
  s_fn_trace_filter_lo = 0;
  s_fn_trace_filter_hi = 0xFFFFFFFFu;
  s_fn_trace_active = 0;
  if (const char* f = std::getenv("PSX_FN_FILTER"); f && *f) {
    uint64_t lo = 0, hi = 0;
    // A text that does not parse, or a range that is empty or reversed, is ignored and the default
    // range stays, with tracing inactive. The value 0x80010000:0x80020000 sets both bounds and the
    // active flag.
    if (parse_filter_range(f, &lo, &hi) && lo < hi) {
      s_fn_trace_filter_lo = uint32_t(lo);
      s_fn_trace_filter_hi = uint32_t(hi);
      s_fn_trace_active = 1;
    }
  }
  fntrace_arm_from_env("PSX_FNTRACE_ARM");
}

const DebugFnEntryRecord* debug_fn_entry_ring() { return s_fn_entry; }

// Reports 0 while there is no ring, so a caller that loops up to this total never follows the null
// pointer that debug_fn_entry_ring then returns.
uint64_t debug_fn_entry_total() { return s_fn_entry ? s_fn_entry_seq : 0; }

bool debug_fn_entry_append_for_test(DebugFnEntryRecord r) {
  if (!fn_rings_alloc()) return false;
  // The caller's seq is overwritten with the next number, which keeps the rule that a record's seq
  // leads to its slot. False is returned, and nothing stored, if either ring cannot be allocated.
  r.seq = s_fn_entry_seq;
  s_fn_entry[s_fn_entry_seq++ & (kFnRingSize - 1)] = r;
  return true;
}

bool debug_fn_exit_append_for_test(DebugFnExitRecord r) {
  if (!fn_rings_alloc()) return false;
  // Numbered from the exit counter; the entry_seq given by the caller is stored unchanged, so a
  // test has to set that link itself.
  r.seq = s_fn_exit_seq;
  s_fn_exit[s_fn_exit_seq++ & (kFnRingSize - 1)] = r;
  return true;
}

void debug_dispatch_reset_for_test() {
  platform::zero_resident(s_unknown_ring, sizeof s_unknown_ring);
  s_unknown_seq = 0;
  std::memset(s_unknown_unique, 0, sizeof s_unknown_unique);
  s_unknown_unique_count = 0;
  platform::zero_resident(s_bioscall_ring, sizeof s_bioscall_ring);
  s_bioscall_seq = 0;
  std::memset(s_bioscall_unique, 0, sizeof s_bioscall_unique);
  s_bioscall_unique_count = 0;
  // Function dump commands answer with an error again until debug_dispatch_on_server_start has
  // run.
  s_fn_ready = false;
  fn_counters_zero();
  // The rings are zeroed but stay allocated, so pointers obtained earlier from debug_fn_entry_ring
  // remain valid.
  if (s_fn_entry) std::memset(s_fn_entry, 0, sizeof(DebugFnEntryRecord) * kFnRingSize);
  if (s_fn_exit) std::memset(s_fn_exit, 0, sizeof(DebugFnExitRecord) * kFnRingSize);
  s_fn_trace_filter_lo = 0;
  s_fn_trace_filter_hi = 0xFFFFFFFFu;
  s_fn_trace_active = 0;
}
