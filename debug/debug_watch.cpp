// Memory watches and write traces: the byte watchpoints, the write-trace
// range table, the main, boot, all-writes and transition rings and the
// call-focus ring with their dumps, statistics and resets, the d44 ring the
// memory bus fills, the boot-log summary and the freeze-dump exporters.
//
// The store hook records nothing, so the five rings are never allocated and
// their dumps answer their not-initialized errors; a reset of a ring that
// exists hands its pages back instead of writing zeros over them.
#include "debug/debug_watch.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/memory.h"
#include "debug/debug_reply.h"
#include "debug/debug_server.h"
#include "host/host_loop.h"

namespace {

using namespace debug_reply;
using ull = unsigned long long;

// One store in the all-writes ring. It takes 32 bytes with padding, so the full ring of 4,194,304
// records needs 128 MiB.
struct WriteAllRecord {
  uint64_t seq;
  uint32_t addr, new_value, pc, ra, frame;
  uint8_t w;
};
struct WriteTransitionRecord {
  uint64_t seq;
  uint32_t addr, old, new_value, pc, func, ra, sp, s0, s1, s2, s3, stk20, stk40, frame;
  uint8_t w;
};
// All values sit in one array so that the dump can print them in a loop with kCallFocusKeys. f[0]
// (func) and f[3] (frame) are also read by position in the dump's filter.
struct CallFocusRecord {
  uint64_t seq;
  uint32_t f[50];  // func ... objea, in the dump's order
};

// Ring capacities in records. The main and all-writes rings keep a separate head index, while the
// transition and call-focus rings find a slot as seq modulo the size.
constexpr uint32_t kWtraceSize = 262144;
constexpr uint32_t kWtraceAllSize = 4194304;
constexpr uint32_t kWtraceTransSize = 1048576;
constexpr uint32_t kCallFocusSize = 1048576;
// Dump buffers stay below the reply limit whatever the count.
constexpr size_t kReplyBudget = (size_t(64) << 20) - 4096;

// The ranges armed at server start. The start routine copies them into the front of
// s_wtrace_ranges and sets the count to a literal 22, so a change in length has to be made there
// as well.
constexpr WriteTraceRange kBuiltinRanges[22] = {
    {0x79EB0, 0x79EC0},   {0x79DF0, 0x79E04},   {0xE044, 0xE054},     {0x66940, 0x66954},   {0x1B6810, 0x1B6830},
    {0x7514, 0x7518},     {0x7528, 0x7530},     {0x755A, 0x755C},     {0x7520, 0x7524},     {0x74A4, 0x74A8},
    {0x75C0, 0x75C8},     {0x74B8, 0x74C0},     {0x72F0, 0x72F4},     {0xB9D0, 0xB9F0},     {0x66BC0, 0x66BD0},
    {0x97420, 0x97430},   {0xB4E2C, 0xB4E40},   {0xB4E50, 0xB4E68},   {0xB4ECC, 0xB4ED4},   {0xE3880, 0xE3888},
    {0x13AF50, 0x13AF60}, {0x7260, 0x7270},
};

WatchpointSlot s_watchpoints[kWatchpointSlots];
WriteTraceRange s_wtrace_ranges[kWtraceMaxRanges];
// Ranges in use. They fill the front of the table without gaps, and entries at or past this count
// are leftovers that nothing here reads.
int32_t s_wtrace_range_count = 0;
// This count and the transition one are only set and reported by the statistics commands here; the
// commands that edit the range table leave them alone.
int32_t s_wtrace_boot_range_count = 0;
int32_t s_wtrace_trans_range_count = 0;

WriteTraceRecord* s_wtrace = nullptr;
// Total of records ever written, which keeps growing after the ring wraps. s_wtrace_head is the
// slot to be written next, which in a full ring is also the oldest record.
uint64_t s_wtrace_seq = 0;
uint32_t s_wtrace_head = 0;
WriteTraceRecord* s_wtrace_boot = nullptr;
// The boot log keeps the first writes instead of the latest. Once s_wtrace_boot_count reaches
// capacity nothing more is stored, but this total goes on counting.
uint64_t s_wtrace_boot_total = 0;
uint32_t s_wtrace_boot_count = 0;
WriteAllRecord* s_wtrace_all = nullptr;
uint64_t s_wtrace_all_seq = 0;
uint32_t s_wtrace_all_head = 0;
WriteTransitionRecord* s_wtrace_trans = nullptr;
uint64_t s_wtrace_trans_seq = 0;
CallFocusRecord* s_call_focus = nullptr;
uint64_t s_call_focus_seq = 0;

// Frees and reallocates a ring zero-filled.
template <typename T>
void fresh_ring(T** ring, size_t n) {
  // free accepts null. If the allocation then fails the pointer is null, and the dumps treat the
  // ring as one that does not exist.
  std::free(*ring);
  *ring = static_cast<T*>(std::calloc(n, sizeof(T)));
}

// With 300,000 records written to a ring of 262,144, the oldest one left is 37,856.
uint64_t oldest_seq(uint64_t total, uint64_t cap) { return total < cap ? 0 : total - cap; }
// Gives 0 both for an empty ring and for one holding only record 0; the total printed beside it
// tells them apart.
uint64_t newest_seq(uint64_t total) { return total ? total - 1 : 0; }

// addr_lo / addr_hi (masked when given): [lo, hi).
void addr_filter(const char* req, uint32_t* lo, uint32_t* hi) {
  *lo = 0;
  *hi = 0xFFFFFFFFu;
  // Dropping the top three bits makes the cached and uncached mirrors of an address equal:
  // 0x80007514 and 0xA0007514 both become 0x7514.
  if (get_hex(req, "addr_lo", lo)) *lo &= 0x1FFFFFFFu;
  if (get_hex(req, "addr_hi", hi)) *hi &= 0x1FFFFFFFu;
}

// --- Watchpoints --------------------------------------------------------------------------

void cmd_watch(int32_t id, const char* req) {
  // Takes the first free slot and reads the byte at once, so the first check reports only changes
  // made after this command. Watching an address twice uses two slots.
  uint32_t addr = 0;
  if (!get_hex(req, "addr", &addr)) return reply_error(id, "missing addr");
  for (int i = 0; i < kWatchpointSlots; ++i) {
    if (s_watchpoints[i].active) continue;
    s_watchpoints[i] = {addr, uint8_t(psx_read_byte(addr)), 1};
    return debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"slot\":%d,\"addr\":\"0x%08X\"}", id, i, addr);
  }
  reply_error(id, "all watchpoint slots full (max 8)");
}

void cmd_unwatch(int32_t id, const char* req) {
  uint32_t addr = 0;
  if (!get_hex(req, "addr", &addr)) return reply_error(id, "missing addr");
  // The address is compared exactly as it was given to watch, without masking, so 0x7514 does not
  // remove a watch set on 0x80007514. One call frees one slot, even if the address is watched
  // twice.
  for (WatchpointSlot& w : s_watchpoints)
    if (w.active && w.addr == addr) {
      w = {};
      return debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
    }
  reply_error(id, "watchpoint not found");
}

// --- Range table -----------------------------------------------------------------------------

bool lo_hi(int32_t id, const char* req, uint32_t* lo, uint32_t* hi) {
  // On failure the error reply has already been sent, so a caller must return without answering
  // again.
  if (!get_hex(req, "lo", lo)) return reply_error(id, "missing lo"), false;
  if (!get_hex(req, "hi", hi)) return reply_error(id, "missing hi"), false;
  *lo &= 0x1FFFFFFFu;
  *hi &= 0x1FFFFFFFu;
  return true;
}

void cmd_wtrace_arm(int32_t id, const char* req) {
  if (s_wtrace_range_count >= kWtraceMaxRanges) return reply_error(id, "max ranges reached (64)");
  uint32_t lo = 0, hi = 0;
  if (!lo_hi(id, req, &lo, &hi)) return;
  // The slot is claimed only after both bounds were read, so a bad request leaves the table as it
  // was. The number returned is a position, not a lasting handle: it shifts down when a lower slot
  // is disarmed.
  const int slot = s_wtrace_range_count++;
  s_wtrace_ranges[slot] = {lo, hi};
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"slot\":%d,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", id, slot, lo, hi);
}

void cmd_wtrace_disarm(int32_t id, const char* req) {
  const int32_t slot = json_get_int(req, "slot", -1);
  if (slot < 0 || slot >= s_wtrace_range_count) return reply_error(id, "invalid slot");
  // Closes the gap so that the used ranges stay contiguous. Removing slot 2 of 5 moves two ranges,
  // 3 and 4, down to 2 and 3. Source and destination overlap, which memmove allows.
  std::memmove(&s_wtrace_ranges[slot], &s_wtrace_ranges[slot + 1],
               sizeof(WriteTraceRange) * size_t(s_wtrace_range_count - slot - 1));
  --s_wtrace_range_count;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
}

void cmd_wtrace_disarm_all(int32_t id, const char*) {
  // Setting the count to 0 is enough; the old bounds stay in the array but are out of use.
  s_wtrace_range_count = 0;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
}

// Replaces the whole table with one range, dropping the built-in ones too. Equal bounds, compared
// after masking, leave no range armed.
void cmd_wtrace_range(int32_t id, const char* req) {
  uint32_t lo = 0, hi = 0;
  if (!lo_hi(id, req, &lo, &hi)) return;
  s_wtrace_ranges[0] = {lo, hi};
  s_wtrace_range_count = lo != hi ? 1 : 0;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", id, lo, hi);
}

void cmd_wtrace_ranges(int32_t id, const char*) {
  // An entry takes at most 48 characters with its comma, so 64 bytes for each of the slots cover a
  // full table.
  ReplyText t(size_t(kWtraceMaxRanges) * 64 + 128);
  if (!t.ok()) return reply_error(id, "oom");
  t.add("{\"id\":%d,\"ok\":true,\"count\":%d,\"ranges\":[", id, s_wtrace_range_count);
  for (int i = 0; i < s_wtrace_range_count; ++i)
    t.add("%s{\"slot\":%d,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", i ? "," : "", i, s_wtrace_ranges[i].lo,
          s_wtrace_ranges[i].hi);
  t.add("]}");
  t.send();
}

// --- Ring dumps ---------------------------------------------------------------------------

void add_wtrace_entry(ReplyText& t, bool first, const WriteTraceRecord& r, bool full) {
  // Leaves the JSON object open, because the two branches below end it differently. The full form
  // adds s0 to s5 and dma_ch for the main dump; the boot dump uses the shorter one.
  t.add("%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"old\":\"0x%08X\",\"new\":\"0x%08X\",\"ra\":\"0x%08X\",\"func\":\"0x%08X\","
        "\"pc\":\"0x%08X\",\"cpu_pc\":\"0x%08X\",\"sp\":\"0x%08X\",\"v0\":\"0x%08X\",\"v1\":\"0x%08X\",\"a0\":\"0x%08X\","
        "\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"t0\":\"0x%08X\",\"t1\":\"0x%08X\"",
        first ? "" : ",", (ull)r.seq, r.addr, r.old, r.new_value, r.ra, r.func, r.pc, r.cpu_pc, r.sp, r.v0, r.v1, r.a0,
        r.a1, r.a2, r.a3, r.t0, r.t1);
  if (full)
    t.add(",\"s0\":\"0x%08X\",\"s1\":\"0x%08X\",\"s2\":\"0x%08X\",\"s3\":\"0x%08X\",\"s4\":\"0x%08X\",\"s5\":\"0x%08X\","
          "\"frame\":%u,\"w\":%u,\"dma_ch\":%d}",
          r.s0, r.s1, r.s2, r.s3, r.s4, r.s5, r.frame, r.w, r.dma_ch);
  else
    t.add(",\"frame\":%u,\"w\":%u}", r.frame, r.w);
}

void add_all_entry(ReplyText& t, bool first, const WriteAllRecord& r) {
  t.add("%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"new\":\"0x%08X\",\"pc\":\"0x%08X\",\"ra\":\"0x%08X\",\"frame\":%u,\"w\":%u}",
        first ? "" : ",", (ull)r.seq, r.addr, r.new_value, r.pc, r.ra, r.frame, r.w);
}

// The head-ring walk shared by the main and all-writes dumps.
template <typename Rec, typename Emit>
void head_ring_dump(int32_t id, const char* req, const Rec* ring, uint64_t seq, uint32_t head, uint32_t cap,
                    size_t budget, bool frame_filter, const char* missing, Emit emit) {
  // Walks a ring that has a head index and passes the records that match to emit. count limits the
  // matches, so a narrow filter can scan the whole ring before the reply is complete. A null ring
  // is answered with the error text the caller supplies.
  if (!ring) return reply_error(id, missing);
  uint32_t lo = 0, hi = 0;
  addr_filter(req, &lo, &hi);
  // -1 stands for no bound. The all-writes dump passes false for frame_filter, so frame bounds in
  // its request are ignored.
  const int32_t flo = frame_filter ? json_get_int(req, "frame_lo", -1) : -1;
  const int32_t fhi = frame_filter ? json_get_int(req, "frame_hi", -1) : -1;
  const int32_t count = clamp_i(json_get_int(req, "count", 256), 1, 2048);
  const bool newest = json_get_int(req, "newest", 0) != 0;
  const size_t limit = std::min(size_t(count) * budget, kReplyBudget);
  ReplyText t(limit + 256);
  if (!t.ok()) return reply_error(id, "oom");
  const uint32_t available = seq < cap ? uint32_t(seq) : cap;
  // Until the ring has filled, the oldest record is in slot 0. After that it is at head, the slot
  // due to be overwritten next.
  const uint32_t start = seq < cap ? 0 : head;
  t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%u,\"entries\":[", id, (ull)seq, available);
  uint32_t emitted = 0;
  for (uint32_t k = 0; k < available && emitted < uint32_t(count) && t.len() < limit; ++k) {
    // Adding cap before subtracting keeps the unsigned value from going below zero. With head 0
    // and k 0 the newest record is in slot cap - 1.
    const Rec& r = ring[newest ? (head + cap - 1 - k) % cap : (start + k) % cap];
    // The address range excludes its upper end, while both frame bounds on the next line are
    // inclusive.
    if (r.addr < lo || r.addr >= hi) continue;
    if ((flo >= 0 && r.frame < uint32_t(flo)) || (fhi >= 0 && r.frame > uint32_t(fhi))) continue;
    emit(t, emitted == 0, r);
    ++emitted;
  }
  t.add("],\"emitted\":%u}", emitted);
  t.send();
}

void cmd_wtrace_dump(int32_t id, const char* req) {
  // 512 is the reply space planned for each entry. The all-writes records have far fewer fields
  // and are given 200.
  head_ring_dump(id, req, s_wtrace, s_wtrace_seq, s_wtrace_head, kWtraceSize, 512, true, "trace not initialized",
                 [](ReplyText& t, bool first, const WriteTraceRecord& r) { add_wtrace_entry(t, first, r, true); });
}

void cmd_wtrace_all_dump(int32_t id, const char* req) {
  head_ring_dump(id, req, s_wtrace_all, s_wtrace_all_seq, s_wtrace_all_head, kWtraceAllSize, 200, false,
                 "wtrace_all not initialized", add_all_entry);
}

void stats_reply(int32_t id, uint64_t total, uint32_t cap, int ranges) {
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"total\":%llu,\"capacity\":%u,\"oldest_seq\":%llu,\"newest_seq\":%llu,\"ranges\":%d}", id,
      (ull)total, cap, (ull)oldest_seq(total, cap), (ull)newest_seq(total), ranges);
}

void stats_reply_no_ranges(int32_t id, uint64_t total, uint32_t cap) {
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"capacity\":%u,\"oldest_seq\":%llu,\"newest_seq\":%llu}",
                        id, (ull)total, cap, (ull)oldest_seq(total, cap), (ull)newest_seq(total));
}

void cmd_wtrace_stats(int32_t id, const char*) { stats_reply(id, s_wtrace_seq, kWtraceSize, s_wtrace_range_count); }
void cmd_wtrace_reset(int32_t id, const char*) {
  // Restarts the numbering and leaves the armed ranges in place. A ring that was never allocated
  // stays null, so its dump still answers with the error after a reset.
  s_wtrace_seq = s_wtrace_head = 0;
  if (s_wtrace) fresh_ring(&s_wtrace, kWtraceSize);
  reply_ok(id);
}

void cmd_wtrace_boot_dump(int32_t id, const char* req) {
  if (!s_wtrace_boot) return reply_error(id, "boot trace not initialized");
  uint32_t lo = 0, hi = 0;
  addr_filter(req, &lo, &hi);
  const int32_t count = clamp_i(json_get_int(req, "count", 256), 1, 1024);
  const bool newest = json_get_int(req, "newest", 0) != 0;
  const size_t limit = size_t(count) * 512;
  ReplyText t(limit + 256);
  if (!t.ok()) return reply_error(id, "oom");
  t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"stored\":%u,\"entries\":[", id, (ull)s_wtrace_boot_total,
        s_wtrace_boot_count);
  uint32_t emitted = 0;
  for (uint32_t k = 0; k < s_wtrace_boot_count && emitted < uint32_t(count) && t.len() < limit; ++k) {
    // The boot log never wraps, so a position is a plain index: with 10 records stored, newest
    // starts at 9 and counts down. No modulo is needed.
    const WriteTraceRecord& r = s_wtrace_boot[newest ? s_wtrace_boot_count - 1 - k : k];
    if (r.addr < lo || r.addr >= hi) continue;
    add_wtrace_entry(t, emitted == 0, r, false);
    ++emitted;
  }
  t.add("],\"emitted\":%u}", emitted);
  t.send();
}

// Running totals for one address in the boot log. Records start zero-filled, and first_* is set
// once while last_* follows each write. transitions holds at most the first eight distinct steps
// in value, but transition_count goes on past eight.
struct BootWriteSummary {
  int32_t used;
  uint32_t addr;
  uint64_t writes, first_seq, last_seq;
  uint32_t first_new, last_new, first_pc, last_pc, first_ra, last_ra, first_func, last_func, first_frame, last_frame,
      first_w, last_w;
  uint32_t nonzero_writes;
  uint32_t min_new, max_new, or_new;
  int32_t has_ff, has_ffff;
  uint64_t first_nonzero_seq;
  uint32_t first_nonzero_new, first_nonzero_pc, first_nonzero_frame;
  uint32_t transition_count;
  uint32_t transitions[8];
};

// Groups the boot log by address in one pass, in order of first appearance. Each record is looked
// up by a linear search over the addresses found so far, so the work grows with stored records
// times distinct addresses; max_addrs, at most 1,024, limits it.
void cmd_wtrace_boot_summary(int32_t id, const char* req) {
  if (!s_wtrace_boot) return reply_error(id, "boot trace not initialized");
  uint32_t lo = 0, hi = 0;
  addr_filter(req, &lo, &hi);
  const int32_t max_addrs = clamp_i(json_get_int(req, "max_addrs", 256), 1, 1024);
  BootWriteSummary* sums = static_cast<BootWriteSummary*>(std::calloc(size_t(max_addrs), sizeof(BootWriteSummary)));
  if (!sums) return reply_error(id, "oom");
  int distinct = 0;
  bool overflow = false;
  for (uint32_t k = 0; k < s_wtrace_boot_count; ++k) {
    const WriteTraceRecord& r = s_wtrace_boot[k];
    if (r.addr < lo || r.addr >= hi) continue;
    BootWriteSummary* s = nullptr;
    for (int i = 0; i < distinct && !s; ++i)
      if (sums[i].addr == r.addr) s = &sums[i];
    if (!s) {
      if (distinct >= max_addrs) {
        overflow = true;
        // Goes on instead of stopping: later records for addresses already in the table still have
        // to be counted. Only new addresses are dropped, and overflow tells the client so.
        continue;
      }
      s = &sums[distinct++];
      s->used = 1;
      s->addr = r.addr;
      s->first_seq = r.seq;
      s->first_new = r.new_value;
      s->first_pc = r.pc;
      s->first_ra = r.ra;
      s->first_func = r.func;
      s->first_frame = r.frame;
      s->first_w = r.w;
      // min_new has to start from a real value, since the zero from calloc would win every
      // comparison.
      s->min_new = s->max_new = s->or_new = r.new_value;
      s->transitions[0] = r.new_value;
      s->transition_count = 1;
    } else if (r.new_value != s->last_new) {
      // last_new still holds the previous write here, as it is updated further down. Writing 0, 0,
      // 5, 5, 0 gives the transitions 0, 5, 0 and a count of 3.
      if (s->transition_count < 8) s->transitions[s->transition_count] = r.new_value;
      ++s->transition_count;
    }
    ++s->writes;
    s->last_seq = r.seq;
    s->last_new = r.new_value;
    s->last_pc = r.pc;
    s->last_ra = r.ra;
    s->last_func = r.func;
    s->last_frame = r.frame;
    s->last_w = r.w;
    s->min_new = std::min(s->min_new, r.new_value);
    s->max_new = std::max(s->max_new, r.new_value);
    s->or_new |= r.new_value;
    // Looks for exactly this value, so a write of 0x1FF does not set the flag.
    if (r.new_value == 0xFF) s->has_ff = 1;
    if (r.new_value == 0xFFFF) s->has_ffff = 1;
    if (r.new_value != 0) {
      // The counter is raised only after this test, so it is 0 just once for each address, at its
      // first nonzero write.
      if (s->nonzero_writes == 0) {
        s->first_nonzero_seq = r.seq;
        s->first_nonzero_new = r.new_value;
        s->first_nonzero_pc = r.pc;
        s->first_nonzero_frame = r.frame;
      }
      ++s->nonzero_writes;
    }
  }
  ReplyText t(size_t(distinct) * 768 + 512);
  if (!t.ok()) {
    // sums belongs to this function, so each return after its allocation has to free it.
    std::free(sums);
    return reply_error(id, "oom");
  }
  t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"stored\":%u,\"distinct\":%d,\"overflow\":%s,\"entries\":[", id,
        (ull)s_wtrace_boot_total, s_wtrace_boot_count, distinct, overflow ? "true" : "false");
  for (int i = 0; i < distinct; ++i) {
    const BootWriteSummary& s = sums[i];
    t.add("%s{\"addr\":\"0x%08X\",\"writes\":%llu,\"first_seq\":%llu,\"last_seq\":%llu,\"first_new\":\"0x%08X\","
          "\"last_new\":\"0x%08X\",\"first_pc\":\"0x%08X\",\"last_pc\":\"0x%08X\",\"first_ra\":\"0x%08X\","
          "\"last_ra\":\"0x%08X\",\"first_func\":\"0x%08X\",\"last_func\":\"0x%08X\",\"first_frame\":%u,"
          "\"last_frame\":%u,\"first_w\":%u,\"last_w\":%u,\"nonzero_writes\":%u,\"min_new\":\"0x%08X\","
          "\"max_new\":\"0x%08X\",\"or_new\":\"0x%08X\",\"has_ff\":%s,\"has_ffff\":%s",
          i ? "," : "", s.addr, (ull)s.writes, (ull)s.first_seq, (ull)s.last_seq, s.first_new, s.last_new, s.first_pc,
          s.last_pc, s.first_ra, s.last_ra, s.first_func, s.last_func, s.first_frame, s.last_frame, s.first_w, s.last_w,
          s.nonzero_writes, s.min_new, s.max_new, s.or_new, s.has_ff ? "true" : "false", s.has_ffff ? "true" : "false");
    // An address that only received zeros gets no first_nonzero fields, because a seq of 0 there
    // could be taken for the log's first record.
    if (s.nonzero_writes)
      t.add(",\"first_nonzero_seq\":%llu,\"first_nonzero_new\":\"0x%08X\",\"first_nonzero_pc\":\"0x%08X\","
            "\"first_nonzero_frame\":%u",
            (ull)s.first_nonzero_seq, s.first_nonzero_new, s.first_nonzero_pc, s.first_nonzero_frame);
    t.add(",\"transitions\":[");
    // The count can exceed the eight stored values, so the loop is capped at the array's size.
    for (uint32_t k = 0; k < std::min(s.transition_count, 8u); ++k) t.add("%s\"0x%08X\"", k ? "," : "", s.transitions[k]);
    t.add("],\"transition_count\":%u}", s.transition_count);
  }
  t.add("]}");
  t.send();
  std::free(sums);
}

void cmd_wtrace_boot_stats(int32_t id, const char*) {
  // newest_seq follows the total, not the stored records. After 262,145 writes it reports 262,144,
  // while the last record kept is 262,143.
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"total\":%llu,\"stored\":%u,\"capacity\":%u,\"newest_seq\":%llu,\"ranges\":%d,"
      "\"full\":%s}",
      id, (ull)s_wtrace_boot_total, s_wtrace_boot_count, kWtraceSize, (ull)newest_seq(s_wtrace_boot_total),
      s_wtrace_boot_range_count, s_wtrace_boot_count >= kWtraceSize ? "true" : "false");
}

void cmd_wtrace_boot_reset(int32_t id, const char*) {
  // Clearing the stored count also opens a full log again, so the next writes appended become its
  // new beginning.
  s_wtrace_boot_total = 0;
  s_wtrace_boot_count = 0;
  if (s_wtrace_boot) fresh_ring(&s_wtrace_boot, kWtraceSize);
  reply_ok(id);
}

void cmd_wtrace_all_stats(int32_t id, const char*) { stats_reply_no_ranges(id, s_wtrace_all_seq, kWtraceAllSize); }
void cmd_wtrace_all_reset(int32_t id, const char*) {
  s_wtrace_all_seq = s_wtrace_all_head = 0;
  if (s_wtrace_all) fresh_ring(&s_wtrace_all, kWtraceAllSize);
  reply_ok(id);
}

void cmd_wtrace_trans_dump(int32_t id, const char* req) {
  if (!s_wtrace_trans) return reply_error(id, "wtrace_trans not initialized");
  uint32_t lo = 0, hi = 0;
  addr_filter(req, &lo, &hi);
  const uint64_t total = s_wtrace_trans_seq;
  const uint64_t available = std::min<uint64_t>(total, kWtraceTransSize);
  const uint64_t oldest = total - available;
  const int32_t count = clamp_i(json_get_int(req, "count", 256), 1, 2048);
  const bool newest = json_get_int(req, "newest", 0) != 0;
  uint64_t start = oldest, seq_lo = 0;
  // Clamped to the records still held: too old a number moves up to oldest, and one past the end
  // gives an empty list.
  if (get_num(req, "seq_lo", &seq_lo)) start = std::min(total, std::max(oldest, seq_lo));
  // The buffer has 448 bytes more than this limit, kept for one last entry and the closing text.
  // count is at least 1, so the subtraction cannot wrap.
  const size_t limit = size_t(count) * 448 - 192;
  ReplyText t(size_t(count) * 448 + 256);
  if (!t.ok()) return reply_error(id, "oom");
  t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"entries\":[", id, (ull)total, (ull)available);
  int emitted = 0;
  // newest walks back from the latest record and ignores seq_lo.
  const uint64_t from = newest ? oldest : start;
  for (uint64_t k = 0; k < total - from && emitted < count && t.len() < limit; ++k) {
    const uint64_t s = newest ? total - 1 - k : from + k;
    const WriteTransitionRecord& r = s_wtrace_trans[s % kWtraceTransSize];
    if (r.addr < lo || r.addr >= hi) continue;
    t.add("%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"old\":\"0x%08X\",\"new\":\"0x%08X\",\"pc\":\"0x%08X\","
          "\"func\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\",\"s0\":\"0x%08X\",\"s1\":\"0x%08X\",\"s2\":\"0x%08X\","
          "\"s3\":\"0x%08X\",\"stk20\":\"0x%08X\",\"stk40\":\"0x%08X\",\"frame\":%u,\"w\":%u}",
          emitted ? "," : "", (ull)r.seq, r.addr, r.old, r.new_value, r.pc, r.func, r.ra, r.sp, r.s0, r.s1, r.s2, r.s3,
          r.stk20, r.stk40, r.frame, r.w);
    ++emitted;
  }
  t.add("],\"emitted\":%d}", emitted);
  t.send();
}

void cmd_wtrace_trans_stats(int32_t id, const char*) {
  stats_reply(id, s_wtrace_trans_seq, kWtraceTransSize, s_wtrace_trans_range_count);
}
void cmd_wtrace_trans_reset(int32_t id, const char*) {
  s_wtrace_trans_seq = 0;
  if (s_wtrace_trans) fresh_ring(&s_wtrace_trans, kWtraceTransSize);
  reply_ok(id);
}

// Order must match CallFocusRecord::f. The decimal test goes by index: 3 is frame, 27 to 33 are
// obj30_0 to obj38, and 36 onward starts at obj44. Inserting a key shifts all of these.
const char* const kCallFocusKeys[50] = {
    "func",  "ra",    "pc",    "frame", "sp",     "v0",     "v1",    "a0",    "a1",    "a2",    "a3",    "t0",    "t1",
    "s0",    "s1",    "s2",    "s3",    "stk10",  "stk14",  "stk18", "stk20", "stk40", "obj",   "obj10", "obj14", "obj18",
    "obj30", "obj30_0", "obj30_1", "obj34", "obj35", "obj36", "obj37", "obj38", "obj3c", "obj40", "obj44", "obj45",
    "obj46", "obj49", "obj4a", "obj50", "obje0", "obje3", "obje4", "obje5", "obje6", "obje8", "obje9", "objea",
};

// Fields printed as decimal numbers; the others as "0x%08X".
bool call_focus_decimal(int i) { return i == 3 || (i >= 27 && i <= 33) || i >= 36; }

void cmd_call_focus_dump(int32_t id, const char* req) {
  if (!s_call_focus) return reply_error(id, "call_focus not initialized");
  const uint64_t total = s_call_focus_seq;
  const uint64_t available = std::min<uint64_t>(total, kCallFocusSize);
  const uint64_t oldest = total - available;
  uint64_t seq_lo = oldest, seq_hi = total;
  get_num(req, "seq_lo", &seq_lo);
  get_num(req, "seq_hi", &seq_hi);
  // Both bounds are moved into the held part of the ring, and the clamped values are echoed in the
  // reply, so the client sees which records were searched. seq_hi is exclusive.
  seq_lo = std::clamp(seq_lo, oldest, total);
  seq_hi = std::clamp(seq_hi, oldest, total);
  uint32_t func_lo = 0, func_hi = 0xFFFFFFFFu, func = 0;
  if (get_hex(req, "func", &func)) {
    // A single func becomes the range [func, func + 1) and takes precedence over func_lo and
    // func_hi, which are then not read.
    func_lo = func;
    func_hi = func + 1;
  } else {
    get_hex(req, "func_lo", &func_lo);
    get_hex(req, "func_hi", &func_hi);
  }
  uint64_t frame_lo = 0, frame_hi = 0xFFFFFFFFu;
  get_num(req, "frame_lo", &frame_lo);
  get_num(req, "frame_hi", &frame_hi);
  const int32_t count = clamp_i(json_get_int(req, "count", 128), 1, 512);
  const bool newest = json_get_int(req, "newest", 0) != 0;
  const size_t limit = size_t(count) * 1280 - 1024;
  ReplyText t(size_t(count) * 1280 + 256);
  if (!t.ok()) return reply_error(id, "oom");
  t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"oldest\":%llu,\"seq_lo\":%llu,\"seq_hi\":%llu,"
        "\"entries\":[",
        id, (ull)total, (ull)available, (ull)oldest, (ull)seq_lo, (ull)seq_hi);
  int emitted = 0;
  // seq_lo < seq_hi is tested first because the unsigned difference after it would wrap to a huge
  // number for reversed bounds.
  for (uint64_t k = 0; seq_lo < seq_hi && k < seq_hi - seq_lo && emitted < count && t.len() < limit; ++k) {
    const uint64_t s = newest ? seq_hi - 1 - k : seq_lo + k;
    const CallFocusRecord& r = s_call_focus[s % kCallFocusSize];
    // A slot whose stored seq differs from the one asked for holds another record and is skipped.
    // Unlike the main dump, the upper frame bound is exclusive here.
    if (r.seq != s || r.f[0] < func_lo || r.f[0] >= func_hi || r.f[3] < frame_lo || r.f[3] >= frame_hi) continue;
    t.add("%s{\"seq\":%llu", emitted ? "," : "", (ull)r.seq);
    for (int i = 0; i < 50; ++i)
      t.add(call_focus_decimal(i) ? ",\"%s\":%u" : ",\"%s\":\"0x%08X\"", kCallFocusKeys[i], r.f[i]);
    t.add("}");
    ++emitted;
  }
  t.add("],\"emitted\":%d}", emitted);
  t.send();
}

void cmd_call_focus_stats(int32_t id, const char*) { stats_reply_no_ranges(id, s_call_focus_seq, kCallFocusSize); }
void cmd_call_focus_reset(int32_t id, const char*) {
  s_call_focus_seq = 0;
  if (s_call_focus) fresh_ring(&s_call_focus, kCallFocusSize);
  reply_ok(id);
}

void cmd_d44_ring(int32_t id, const char*) {
  const uint64_t total = g_d44_seq;
  const uint64_t k = std::min<uint64_t>(total, PSX_D44_RING_SIZE);
  // A fixed 8 KiB reply. No further entry is begun once 7,936 bytes are used, which keeps 256 for
  // the one in progress and the end.
  ReplyText t(8192);
  if (!t.ok()) return reply_error(id, "oom");
  t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, (ull)total);
  for (uint64_t s = total - k; s < total && t.len() < 7936; ++s) {
    const PsxD44Record& r = g_d44_ring[s % PSX_D44_RING_SIZE];
    t.add("%s{\"seq\":%llu,\"frame\":%u,\"old\":\"0x%08X\",\"new\":\"0x%08X\",\"store_pc\":\"0x%08X\",\"dma_depth\":%d,"
          "\"dma_ch\":%d,\"dma_madr\":\"0x%08X\",\"dma_bcr\":\"0x%08X\"}",
          s == total - k ? "" : ",", (ull)r.seq, r.frame, r.old, r.value, r.store_pc, int32_t(r.dma_exec_depth),
          int32_t(r.dma_ch), r.dma_madr, r.dma_bcr);
  }
  t.add("]}");
  t.send();
}

// --- Exporters -------------------------------------------------------------------------------

template <typename Rec, typename Emit>
void export_ring(FILE* f, uint32_t n, const Rec* ring, uint64_t seq, uint32_t head, uint32_t cap, Emit emit) {
  if (!f) return;
  const uint32_t available = seq < cap ? uint32_t(seq) : cap;
  // A missing or empty ring gives an empty array, not an error, so whatever JSON surrounds this
  // section stays valid.
  if (!ring || available == 0 || n == 0) {
    std::fputs("[]", f);
    return;
  }
  const uint32_t k = std::min(available, n);
  // Steps back k records from the end, so the output is oldest first. In a full ring of 262,144
  // with head 10 and k 64 it starts at slot 262,090 and wraps round to end at 9. With only 100
  // records it starts at 36 and ends at 99.
  const uint32_t first = seq >= cap ? (head + cap - k) % cap : available - k;
  std::fputc('[', f);
  for (uint32_t i = 0; i < k; ++i) emit(f, i == 0, ring[(first + i) % cap]);
  std::fputc(']', f);
}

}  // namespace

// Writes the fields of the main dump except s0 to s5 and dma_ch, straight to the file.
void debug_server_freeze_dump_wtrace_json(FILE* f, uint32_t n) {
  export_ring(f, n, s_wtrace, s_wtrace_seq, s_wtrace_head, kWtraceSize, [](FILE* o, bool first, const WriteTraceRecord& r) {
    std::fprintf(o,
                 "%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"old\":\"0x%08X\",\"new\":\"0x%08X\",\"ra\":\"0x%08X\","
                 "\"func\":\"0x%08X\",\"pc\":\"0x%08X\",\"cpu_pc\":\"0x%08X\",\"sp\":\"0x%08X\",\"v0\":\"0x%08X\","
                 "\"v1\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\","
                 "\"t0\":\"0x%08X\",\"t1\":\"0x%08X\",\"frame\":%u,\"w\":%u}",
                 first ? "" : ",", (ull)r.seq, r.addr, r.old, r.new_value, r.ra, r.func, r.pc, r.cpu_pc, r.sp, r.v0, r.v1,
                 r.a0, r.a1, r.a2, r.a3, r.t0, r.t1, r.frame, r.w);
  });
}

void debug_server_freeze_dump_wtrace_all_json(FILE* f, uint32_t n) {
  export_ring(f, n, s_wtrace_all, s_wtrace_all_seq, s_wtrace_all_head, kWtraceAllSize,
              [](FILE* o, bool first, const WriteAllRecord& r) {
                std::fprintf(o,
                             "%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"new\":\"0x%08X\",\"pc\":\"0x%08X\",\"ra\":\"0x%08X\","
                             "\"frame\":%u,\"w\":%u}",
                             first ? "" : ",", (ull)r.seq, r.addr, r.new_value, r.pc, r.ra, r.frame, r.w);
              });
}

// Before every RAM and scratchpad store: records nothing.
void debug_server_trace_write_check(uint32_t, uint32_t, uint32_t, uint32_t) {}

// Works by polling: each watched byte is compared with the value last seen, so one that changes
// and changes back between two calls goes unnoticed. An early return leaves the old values in
// place, and a later check compares against those.
void debug_server_check_watchpoints() {
  // Reports go to a connected client; no connection outlives its request,
  // so there is never one to tell.
  if (debug_server_fmv_quiet() || !debug_server_is_connected()) return;
  for (WatchpointSlot& w : s_watchpoints) {
    if (!w.active) continue;
    const uint8_t now = uint8_t(psx_read_byte(w.addr));
    if (now == w.last) continue;
    debug_server_send_fmt("{\"event\":\"watchpoint\",\"addr\":\"0x%08X\",\"old\":\"0x%02X\",\"new\":\"0x%02X\",\"frame\":%llu}",
                          w.addr, w.last, now, (ull)s_frame_count);
    // Updated only after the report, which needs the old value; from then on the same change is
    // not reported again.
    w.last = now;
  }
}

// Resets counters, ranges and watchpoints but does not touch the ring pointers, so a ring that
// already exists stays allocated and simply counts as empty.
void debug_watch_on_server_start() {
  // The store hook records nothing, so the five write rings are never
  // allocated: their dumps answer "... not initialized".
  s_wtrace_seq = s_wtrace_all_seq = s_wtrace_trans_seq = s_call_focus_seq = s_wtrace_boot_total = 0;
  s_wtrace_head = s_wtrace_all_head = s_wtrace_boot_count = 0;
  // Fills only the first 22 slots; the rest of the table remains free for wtrace_arm.
  std::memcpy(s_wtrace_ranges, kBuiltinRanges, sizeof kBuiltinRanges);
  s_wtrace_range_count = 22;
  s_wtrace_boot_range_count = s_wtrace_trans_range_count = 1;
  std::memset(s_watchpoints, 0, sizeof s_watchpoints);
}

void debug_watch_boot_append_for_test(const WriteTraceRecord& r) {
  // Creates the boot log on first use. If this fails, the total is still raised but nothing is
  // stored, and the dumps go on answering that the log does not exist.
  if (!s_wtrace_boot) s_wtrace_boot = static_cast<WriteTraceRecord*>(std::calloc(kWtraceSize, sizeof(WriteTraceRecord)));
  ++s_wtrace_boot_total;
  if (!s_wtrace_boot || s_wtrace_boot_count >= kWtraceSize) return;
  s_wtrace_boot[s_wtrace_boot_count] = r;
  // The record's own seq is replaced by its index, so in this log seq and position are the same
  // number.
  s_wtrace_boot[s_wtrace_boot_count].seq = s_wtrace_boot_count;
  ++s_wtrace_boot_count;
}

// Returns to the state before server start, with no rings and no ranges, whereas starting the
// server arms the built-in ranges. The pointers are set to null after the frees so that a second
// call does no harm.
void debug_watch_reset_for_test() {
  std::free(s_wtrace);
  std::free(s_wtrace_boot);
  std::free(s_wtrace_all);
  std::free(s_wtrace_trans);
  std::free(s_call_focus);
  s_wtrace = s_wtrace_boot = nullptr;
  s_wtrace_all = nullptr;
  s_wtrace_trans = nullptr;
  s_call_focus = nullptr;
  s_wtrace_seq = s_wtrace_all_seq = s_wtrace_trans_seq = s_call_focus_seq = s_wtrace_boot_total = 0;
  s_wtrace_head = s_wtrace_all_head = s_wtrace_boot_count = 0;
  s_wtrace_range_count = s_wtrace_boot_range_count = s_wtrace_trans_range_count = 0;
  std::memset(s_watchpoints, 0, sizeof s_watchpoints);
}

// wtrace_add, wtrace_del and wtrace_clear are second names for the arm, disarm and reset handlers.
// extern gives the const array external linkage, and the null pair marks its end.
extern const DebugCommand g_debug_watch_commands[] = {
    {"watch", cmd_watch},
    {"unwatch", cmd_unwatch},
    {"wtrace_arm", cmd_wtrace_arm},
    {"wtrace_add", cmd_wtrace_arm},
    {"wtrace_disarm", cmd_wtrace_disarm},
    {"wtrace_del", cmd_wtrace_disarm},
    {"wtrace_disarm_all", cmd_wtrace_disarm_all},
    {"wtrace_range", cmd_wtrace_range},
    {"wtrace_ranges", cmd_wtrace_ranges},
    {"wtrace_dump", cmd_wtrace_dump},
    {"wtrace_stats", cmd_wtrace_stats},
    {"wtrace_reset", cmd_wtrace_reset},
    {"wtrace_clear", cmd_wtrace_reset},
    {"wtrace_boot_dump", cmd_wtrace_boot_dump},
    {"wtrace_boot_summary", cmd_wtrace_boot_summary},
    {"wtrace_boot_stats", cmd_wtrace_boot_stats},
    {"wtrace_boot_reset", cmd_wtrace_boot_reset},
    {"wtrace_all_dump", cmd_wtrace_all_dump},
    {"wtrace_all_stats", cmd_wtrace_all_stats},
    {"wtrace_all_reset", cmd_wtrace_all_reset},
    {"wtrace_trans_dump", cmd_wtrace_trans_dump},
    {"wtrace_trans_stats", cmd_wtrace_trans_stats},
    {"wtrace_trans_reset", cmd_wtrace_trans_reset},
    {"call_focus_dump", cmd_call_focus_dump},
    {"call_focus_stats", cmd_call_focus_stats},
    {"call_focus_reset", cmd_call_focus_reset},
    {"d44_ring", cmd_d44_ring},
    {nullptr, nullptr},
};
