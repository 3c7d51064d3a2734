// Read, I/O, PC, cycle and register probes: the I/O read-trace range table
// and the two I/O trace dumps, the RAM read watch, the PC probe, the cycle
// watch, the probe and saved-register rings, and the stack-domain and
// interrupt-context rings the core fills.
#include "debug/debug_probe.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/fntrace.h"
#include "core/psx_cycles.h"
#include "core/psx_exception.h"
#include "debug/debug_frames.h"
#include "debug/debug_reply.h"
#include "debug/debug_server.h"
#include "platform/resident_memory.h"


namespace {

using namespace debug_reply;
using ull = unsigned long long;

// One I/O access with the CPU state at that moment. io_ring_dump prints each member under its own
// name, so a new member also needs a place in that format string and argument list.
struct IoTraceRecord {
  uint64_t seq;
  uint32_t addr, val, func, pc, cpu_pc, ra, sp, a0, a1, a2, a3, sr, epc, i_stat, i_mask, frame;
  uint8_t w;
};
// Running totals for one probed PC plus the values from its latest pass. The pc member holds the
// masked address, which is also the key pc_probe_add compares against to refuse repeats.
struct PcProbeSlot {
  uint32_t pc;
  uint64_t count;
  uint32_t t0_zero, t0_nonzero;
  uint32_t last_t0, last_fp, last_v0, last_mode, last_depth, last_ot_base, last_ot_index, last_frame;
};
struct PcProbeSample {
  uint32_t pc, frame, t0, fp, v0, mode, depth, ot_base, ot_index;
};
// The meaning of cycles depends on the watch mode: the absolute cycle count for a watch on one PC,
// or the cycles spent between anchor and end for a region watch.
struct CycleWatchHit {
  uint32_t hit_index, pc;
  uint64_t cycles;
};
struct ProbeTraceRecord {
  uint64_t seq;
  uint32_t pc, func, store_pc, byte_seq, ra, sp, v0, v1, a0, a1, a2, a3, sr, epc, istat, imask, frame;
  uint8_t in_exc;
};

constexpr uint32_t kIoTraceSize = 262144;
constexpr int kRtraceMaxRanges = 8;
constexpr int kPcProbeSlots = 16;
// Bound of the sample array. The n argument of pc_probe_arm is clamped to the same 64, so the two
// must change together.
constexpr uint32_t kPcProbeSamples = 64;
// Equal to the upper clamp of n in cmd_cyc_watch, so every hit up to the limit has its own ring
// slot and the ring does not wrap.
constexpr uint32_t kCycWatchRing = 1024;
constexpr uint32_t kProbeTraceSize = 65536;
// Upper bound for one I/O dump reply: 64 MiB less 4096 bytes, which is 67104768.
constexpr size_t kReplyBudget = (size_t(64) << 20) - 4096;

// PC sets picked by number through pc_probe_add_set. Shorter rows are filled up with 0, which the
// adder skips; the addresses are unmasked here and pc_probe_add masks them.
constexpr uint32_t kQzSets[5][9] = {
    {0x80044580, 0x80044C80, 0x80044CB0, 0x80044CDC, 0x80044D10, 0x80044D18, 0x80044DA4, 0x80044E58, 0x80044EC8},
    {0x80044580, 0x800440A0, 0x80044120, 0x80044154, 0x800441A8, 0x800441C0, 0x80044268, 0x80044DA4, 0},
    {0x8006A52C, 0x8006A564, 0x8006A57C, 0x8006A590, 0x8006A5B4, 0x8006A610, 0x8006A69C, 0x8006A6B8, 0},
    {0x8006A608, 0x80023094, 0x80053E10, 0x800440A0, 0x80044580, 0x800441A8, 0x80052F98, 0x800444EC, 0x80044DA4},
    {0x8006AAF0, 0x8006AB58, 0x8006ACE0, 0x8006A52C, 0x8006A608, 0x8006AE90, 0x8006AD20, 0x80044580, 0},
};

// The I/O rings have no recorder: they stay null.
IoTraceRecord* s_mmio_rtrace = nullptr;
// The sequence counts all records since the last clear, while the head is a slot index. The dump
// needs both: the sequence tells how much of the ring is filled, the head where the oldest record
// lies once it has wrapped.
uint64_t s_mmio_rtrace_seq = 0;
uint32_t s_mmio_rtrace_head = 0;
struct IoRange {
  uint32_t lo, hi;
};
IoRange s_mmio_rtrace_ranges[kRtraceMaxRanges];
int32_t s_mmio_rtrace_range_count = 0;
IoTraceRecord* s_mmio_trace = nullptr;
uint64_t s_mmio_trace_seq = 0;
uint32_t s_mmio_trace_head = 0;

// Slots 0 to s_pc_probe_n - 1 are in use, without gaps and without repeated PCs.
PcProbeSlot s_pc_probe[kPcProbeSlots];
int32_t s_pc_probe_n = 0;
int32_t s_pc_probe_armed = 0;
PcProbeSample s_pc_probe_samples[kPcProbeSamples];
uint32_t s_pc_probe_sample_n = 0;
uint32_t s_pc_probe_sample_max = 32;

int32_t s_cyc_watch_armed = 0;
// The raw addresses are kept just to be echoed in replies; matching uses the physical ones. A
// physical end of 0 means that no end is set and the watch counts single passes of the anchor.
uint32_t s_cyc_watch_anchor_raw = 0, s_cyc_watch_anchor_phys = 0;
uint32_t s_cyc_watch_end_raw = 0, s_cyc_watch_end_phys = 0;
uint32_t s_cyc_watch_max_hits = 16;
uint32_t s_cyc_watch_hits = 0;
// Set between a pass of the anchor and the next pass of the end; s_cyc_watch_region_start is
// meaningful during that time.
int32_t s_cyc_watch_in_region = 0;
uint64_t s_cyc_watch_region_start = 0;
// Last observation, used to drop repeats. A masked PC is at most 0x1FFFFFFF, so 0xFFFFFFFF matches
// no real one and the first observation after arming gets through.
uint32_t s_cyc_watch_last_phys = 0xFFFFFFFFu;
uint64_t s_cyc_watch_last_cycle = ~0ull;
CycleWatchHit s_cyc_watch_ring[kCycWatchRing];

// The record with sequence s sits in slot s % kProbeTraceSize, so the total alone is enough to
// find the newest records.
ProbeTraceRecord s_probe_trace[kProbeTraceSize];
uint64_t s_probe_trace_seq = 0;
uint64_t s_sreg_trace_seq = 0;  // the saved-register ring has no writer
uint8_t s_sreg_last[1280];

// Disarms and forgets PCs, counts and samples together. The sample limit is left alone, so callers
// can set it before or after this call.
void pc_probe_reset() {
  s_pc_probe_armed = 0;
  s_pc_probe_n = 0;
  s_pc_probe_sample_n = 0;
  std::memset(s_pc_probe, 0, sizeof s_pc_probe);
  std::memset(s_pc_probe_samples, 0, sizeof s_pc_probe_samples);
}

// Masking folds the cached and uncached mirrors of an address into one: 0x80044580 and 0xA0044580
// both become 0x00044580 and share a slot. An address that masks to 0, a repeat, or a PC beyond
// the 16th slot is dropped silently, so callers check s_pc_probe_n to see whether anything was
// added.
void pc_probe_add(uint32_t pc) {
  pc &= 0x1FFFFFFFu;
  if (pc == 0 || s_pc_probe_n >= kPcProbeSlots) return;
  for (int i = 0; i < s_pc_probe_n; ++i)
    if (s_pc_probe[i].pc == pc) return;
  s_pc_probe[s_pc_probe_n++].pc = pc;
}

// The set number is 1-based: 2 to 5 select rows 1 to 4, and every other value, such as 1, 7 or -3,
// falls back to row 0.
void pc_probe_add_set(int32_t which) {
  const int set = (which >= 2 && which <= 5) ? which - 1 : 0;
  for (uint32_t pc : kQzSets[set])
    if (pc) pc_probe_add(pc);
}

// --- I/O traces ---------------------------------------------------------------------------------

void cmd_rtrace_arm(int32_t id, const char* req) {
  // Ranges are appended and rtrace_clear does not remove them, so slots run out after eight,
  // counting the two set at server start.
  if (s_mmio_rtrace_range_count >= kRtraceMaxRanges) return reply_error(id, "max ranges reached");
  uint32_t lo = 0, hi = 0;
  if (!get_hex(req, "lo", &lo)) return reply_error(id, "missing lo");
  if (!get_hex(req, "hi", &hi)) return reply_error(id, "missing hi");
  // The slot is taken after both bounds have parsed, so a request that fails uses none up.
  const int slot = s_mmio_rtrace_range_count++;
  s_mmio_rtrace_ranges[slot] = {lo & 0x1FFFFFFFu, hi & 0x1FFFFFFFu};
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"slot\":%d,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", id, slot,
                        s_mmio_rtrace_ranges[slot].lo, s_mmio_rtrace_ranges[slot].hi);
}

void cmd_rtrace_ranges(int32_t id, const char*) {
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"count\":%d,\"ranges\":[", id, s_mmio_rtrace_range_count);
  for (int i = 0; i < s_mmio_rtrace_range_count; ++i) {
    if (i) debug_server_send_line(",");
    debug_server_send_fmt("{\"slot\":%d,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", i, s_mmio_rtrace_ranges[i].lo,
                          s_mmio_rtrace_ranges[i].hi);
  }
  debug_server_send_line("]}");
}

// Sequence numbers start at 0, so the newest is the total less one. With a total of 262145 the
// ring has wrapped by one record and the reply gives oldest 1 and newest 262144; an empty trace
// gives 0 for both.
void cmd_rtrace_stats(int32_t id, const char*) {
  const uint64_t t = s_mmio_rtrace_seq;
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"total\":%llu,\"capacity\":%u,\"oldest_seq\":%llu,\"newest_seq\":%llu,\"ranges\":%d}", id,
      (ull)t, kIoTraceSize, (ull)(t < kIoTraceSize ? 0 : t - kIoTraceSize), (ull)(t ? t - 1 : 0),
      s_mmio_rtrace_range_count);
}

// Empties the trace but keeps the armed ranges.
void cmd_rtrace_clear(int32_t id, const char*) {
  s_mmio_rtrace_seq = s_mmio_rtrace_head = 0;
  if (s_mmio_rtrace) std::memset(s_mmio_rtrace, 0, sizeof(IoTraceRecord) * kIoTraceSize);
  reply_ok(id);
}

// Shared body of both I/O dumps. It walks the ring from the oldest record, or from the newest when
// asked, and applies the address and frame filters on the way. The count limits the entries
// written and not the records looked at, so a narrow filter can reach through the whole ring.
void io_ring_dump(int32_t id, const char* req, const IoTraceRecord* ring, uint64_t seq, uint32_t head,
                  const char* missing) {
  if (!ring) return reply_error(id, missing);
  uint32_t addr = 0;
  const bool by_addr = get_hex(req, "addr", &addr);
  // Frame bounds are inclusive, and -1 leaves that side open.
  const int32_t flo = json_get_int(req, "frame_lo", -1), fhi = json_get_int(req, "frame_hi", -1);
  const int32_t count = clamp_i(json_get_int(req, "count", 65536), 1, int32_t(kIoTraceSize));
  const bool newest = json_get_int(req, "newest", 0) != 0;
  // At most the reply limit, whatever the count.
  const size_t size = std::min(size_t(count) * 512 + 256, kReplyBudget);
  ReplyText t(size);
  if (!t.ok()) return reply_error(id, "oom");
  const uint32_t available = seq < kIoTraceSize ? uint32_t(seq) : kIoTraceSize;
  // Until the ring has wrapped the oldest record is in slot 0; afterwards it is in the slot that
  // is next to be overwritten, the head.
  const uint32_t start = seq < kIoTraceSize ? 0 : head;
  t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%u,\"entries\":[", id, (ull)seq, available);
  uint32_t emitted = 0;
  for (uint32_t k = 0; k < available && emitted < uint32_t(count) && t.len() < size - 256; ++k) {
    // Adding kIoTraceSize before subtracting keeps the unsigned index from going below zero: with
    // head 0 and k 0 the newest record is in slot 262143.
    const IoTraceRecord& r = ring[newest ? (head + kIoTraceSize - 1 - k) % kIoTraceSize : (start + k) % kIoTraceSize];
    if (by_addr && r.addr != addr) continue;
    if ((flo >= 0 && r.frame < uint32_t(flo)) || (fhi >= 0 && r.frame > uint32_t(fhi))) continue;
    t.add("%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"val\":\"0x%08X\",\"func\":\"0x%08X\",\"pc\":\"0x%08X\","
          "\"cpu_pc\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\","
          "\"a3\":\"0x%08X\",\"sr\":\"0x%08X\",\"epc\":\"0x%08X\",\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\",\"frame\":%u,"
          "\"w\":%u}",
          emitted ? "," : "", (ull)r.seq, r.addr, r.val, r.func, r.pc, r.cpu_pc, r.ra, r.sp, r.a0, r.a1, r.a2, r.a3, r.sr,
          r.epc, r.i_stat, r.i_mask, r.frame, r.w);
    ++emitted;
  }
  t.add("],\"emitted\":%u}", emitted);
  t.send();
}

void cmd_rtrace_dump(int32_t id, const char* req) {
  io_ring_dump(id, req, s_mmio_rtrace, s_mmio_rtrace_seq, s_mmio_rtrace_head, "rtrace not initialized");
}
void cmd_mmio_dump(int32_t id, const char* req) {
  io_ring_dump(id, req, s_mmio_trace, s_mmio_trace_seq, s_mmio_trace_head, "mmio trace not initialized");
}
void cmd_mmio_clear(int32_t id, const char*) {
  s_mmio_trace_seq = s_mmio_trace_head = 0;
  if (s_mmio_trace) std::memset(s_mmio_trace, 0, sizeof(IoTraceRecord) * kIoTraceSize);
  reply_ok(id);
}

// --- PC probe -------------------------------------------------------------------------------------

// True when every entry of the list (separated by commas and blanks) is
// wholly a number with automatic base that fits 32 bits.
bool pc_list_is_numbers(const char* text) {
  // strtok_r writes into its input, so the check works on a copy and the caller's list stays whole
  // for pc_probe_parse_list. Both use the same buffer size and separators and therefore see the
  // same entries.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%s", text);
  char* save = nullptr;
  for (char* tok = strtok_r(buf, ", \t\n", &save); tok; tok = strtok_r(nullptr, ", \t\n", &save)) {
    uint64_t v = 0;
    // Larger values are refused because the parser narrows to 32 bits and would otherwise probe a
    // different address.
    if (!debug_parse_u64(tok, &v) || v > 0xFFFFFFFFu) return false;
  }
  return true;
}

void cmd_pc_probe_arm(int32_t id, const char* req) {
  char pcs[512];
  const bool has_pcs = json_get_str(req, "pcs", pcs, sizeof pcs) && pcs[0];
  // Checked before the reset, so a malformed list leaves a running probe as it was.
  if (has_pcs && !pc_list_is_numbers(pcs)) return reply_error(id, "pcs is not a list of numbers");
  pc_probe_reset();
  s_pc_probe_sample_max = uint32_t(clamp_i(json_get_int(req, "n", 32), 1, 64));
  const int32_t qz = json_get_int(req, "qz_intro", 0);
  // A qz_intro of 0 or none at all adds no set. The set goes in before the list, so it has first
  // claim on the 16 slots.
  if (qz) pc_probe_add_set(qz);
  if (has_pcs) pc_probe_parse_list(pcs);
  // Reached when neither argument gave a usable PC, for instance a list holding just 0 or
  // separators. The earlier probe is already gone by then.
  if (s_pc_probe_n == 0) {
    pc_probe_reset();
    return reply_error(id, "pc_probe_arm needs pcs=... and/or qz_intro=1..5");
  }
  s_pc_probe_armed = 1;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed\":1,\"n_pcs\":%d,\"sample_max\":%u,\"qz_intro\":%d}", id,
                        s_pc_probe_n, s_pc_probe_sample_max, qz);
}

void cmd_pc_probe_dump(int32_t id, const char*) {
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed\":%d,\"n_pcs\":%d,\"sample_max\":%u,\"samples_n\":%u,\"slots\":[",
                        id, s_pc_probe_armed ? 1 : 0, s_pc_probe_n, s_pc_probe_sample_max, s_pc_probe_sample_n);
  for (int i = 0; i < s_pc_probe_n; ++i) {
    const PcProbeSlot& p = s_pc_probe[i];
    debug_server_send_fmt(
        "%s{\"pc\":\"0x%08X\",\"count\":%llu,\"t0_zero\":%u,\"t0_nonzero\":%u,\"last_t0\":\"0x%08X\",\"last_fp\":\"0x%08X\","
        "\"last_v0\":\"0x%08X\",\"last_mode\":\"0x%08X\",\"last_depth\":\"0x%08X\",\"last_ot_base\":\"0x%08X\","
        "\"last_ot_index\":\"0x%08X\",\"last_frame\":%u}",
        i ? "," : "", p.pc, (ull)p.count, p.t0_zero, p.t0_nonzero, p.last_t0, p.last_fp, p.last_v0, p.last_mode,
        p.last_depth, p.last_ot_base, p.last_ot_index, p.last_frame);
  }
  debug_server_send_line("],\"samples\":[");
  // Bounded by the array as well as by the counter, so a counter above 64 cannot read past the
  // samples.
  for (uint32_t i = 0; i < s_pc_probe_sample_n && i < kPcProbeSamples; ++i) {
    const PcProbeSample& p = s_pc_probe_samples[i];
    debug_server_send_fmt(
        "%s{\"pc\":\"0x%08X\",\"frame\":%u,\"t0\":\"0x%08X\",\"fp\":\"0x%08X\",\"v0\":\"0x%08X\",\"mode\":\"0x%08X\","
        "\"depth\":\"0x%08X\",\"ot_base\":\"0x%08X\",\"ot_index\":\"0x%08X\"}",
        i ? "," : "", p.pc, p.frame, p.t0, p.fp, p.v0, p.mode, p.depth, p.ot_base, p.ot_index);
  }
  debug_server_send_line("]}");
}

// Drops the PC list and disarms as well as zeroing the counts; probing again takes a new
// pc_probe_arm.
void cmd_pc_probe_clear(int32_t id, const char*) {
  pc_probe_reset();
  reply_ok(id);
}

// --- Cycle watch ------------------------------------------------------------------------------------

void cmd_cyc_watch(int32_t id, const char* req) {
  uint32_t pc = 0, end = 0;
  // The one required argument is read before any state changes, so a request without it leaves the
  // current watch running.
  if (!get_hex(req, "pc", &pc)) return reply_error(id, "cyc_watch requires pc");
  const bool has_end = get_hex(req, "end", &end);
  s_cyc_watch_anchor_raw = pc;
  s_cyc_watch_anchor_phys = pc & 0x1FFFFFFFu;
  s_cyc_watch_max_hits = uint32_t(clamp_i(json_get_int(req, "n", 16), 1, 1024));
  // Without an end, both end values must go back to 0, or the end of an earlier region watch would
  // keep this one in region mode.
  if (has_end) {
    s_cyc_watch_end_raw = end;
    s_cyc_watch_end_phys = end & 0x1FFFFFFFu;
  } else {
    s_cyc_watch_end_raw = s_cyc_watch_end_phys = 0;
  }
  // Hits, region state and the repeat filter start afresh with each arming. A region left open by
  // the last watch would otherwise yield a bogus length at the first pass of the new end.
  s_cyc_watch_hits = 0;
  s_cyc_watch_in_region = 0;
  s_cyc_watch_region_start = 0;
  s_cyc_watch_last_phys = 0xFFFFFFFFu;
  s_cyc_watch_last_cycle = ~0ull;
  std::memset(s_cyc_watch_ring, 0, sizeof s_cyc_watch_ring);
  s_cyc_watch_armed = 1;
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"anchor\":\"0x%08X\",\"anchor_phys\":\"0x%08X\",\"end\":\"0x%08X\",\"end_phys\":\"0x%08X\","
      "\"region\":%d,\"max_hits\":%u}",
      id, s_cyc_watch_anchor_raw, s_cyc_watch_anchor_phys, s_cyc_watch_end_raw, s_cyc_watch_end_phys,
      s_cyc_watch_end_phys ? 1 : 0, s_cyc_watch_max_hits);
}

// Reads without changing anything, so it can be asked during a watch or after it has disarmed
// itself. An armed value of 0 with hits equal to max_hits means that the watch ran to its limit.
void cmd_cyc_watch_dump(int32_t id, const char*) {
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"anchor\":\"0x%08X\",\"anchor_phys\":\"0x%08X\",\"end\":\"0x%08X\",\"end_phys\":\"0x%08X\","
      "\"region\":%d,\"armed\":%d,\"max_hits\":%u,\"hits\":%u,\"entries\":[",
      id, s_cyc_watch_anchor_raw, s_cyc_watch_anchor_phys, s_cyc_watch_end_raw, s_cyc_watch_end_phys,
      s_cyc_watch_end_phys ? 1 : 0, s_cyc_watch_armed ? 1 : 0, s_cyc_watch_max_hits, s_cyc_watch_hits);
  for (uint32_t i = 0; i < s_cyc_watch_hits && i < kCycWatchRing; ++i)
    debug_server_send_fmt("%s{\"hit_index\":%u,\"pc\":\"0x%08X\",\"cycles\":%llu}", i ? "," : "",
                          s_cyc_watch_ring[i].hit_index, s_cyc_watch_ring[i].pc, (ull)s_cyc_watch_ring[i].cycles);
  debug_server_send_line("]}");
}

// Leaves max_hits and the repeat filter as they are, since cmd_cyc_watch sets them again on each
// arming.
void cmd_cyc_watch_clear(int32_t id, const char*) {
  s_cyc_watch_armed = 0;
  s_cyc_watch_hits = 0;
  s_cyc_watch_in_region = 0;
  s_cyc_watch_region_start = 0;
  s_cyc_watch_anchor_raw = s_cyc_watch_anchor_phys = s_cyc_watch_end_raw = s_cyc_watch_end_phys = 0;
  std::memset(s_cyc_watch_ring, 0, sizeof s_cyc_watch_ring);
  reply_ok(id);
}

// --- Probe and saved-register traces -------------------------------------------------------------

void cmd_probe_trace(int32_t id, const char* req) {
  const uint64_t total = s_probe_trace_seq;
  const uint64_t available = std::min<uint64_t>(total, kProbeTraceSize);
  // A count of 0 is allowed and returns the totals with an empty list.
  const uint64_t k = std::min<uint64_t>(available, uint64_t(clamp_i(json_get_int(req, "count", 200), 0, 65536)));
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"entries\":[", id, (ull)total,
                        (ull)available);
  // Goes from older to newer over the last k records. With a total of 70000 and a count of 200 it
  // covers sequences 69800 to 69999, found in slots 4264 to 4463.
  for (uint64_t s = total - k; s < total; ++s) {
    const ProbeTraceRecord& r = s_probe_trace[s % kProbeTraceSize];
    debug_server_send_fmt(
        "%s{\"seq\":%llu,\"pc\":\"0x%08X\",\"func\":\"0x%08X\",\"store_pc\":\"0x%08X\",\"byte_seq\":%u,\"ra\":\"0x%08X\","
        "\"sp\":\"0x%08X\",\"v0\":\"0x%08X\",\"v1\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\","
        "\"a3\":\"0x%08X\",\"sr\":\"0x%08X\",\"epc\":\"0x%08X\",\"istat\":\"0x%08X\",\"imask\":\"0x%08X\",\"frame\":%u,"
        "\"in_exc\":%u}",
        s == total - k ? "" : ",", (ull)r.seq, r.pc, r.func, r.store_pc, r.byte_seq, r.ra, r.sp, r.v0, r.v1, r.a0, r.a1,
        r.a2, r.a3, r.sr, r.epc, r.istat, r.imask, r.frame, r.in_exc);
  }
  debug_server_send_line("]}\n");
}

void cmd_probe_clear(int32_t id, const char*) {
  platform::zero_resident(s_probe_trace, sizeof s_probe_trace);
  s_probe_trace_seq = 0;
  reply_ok(id);
}

// Nothing writes the saved-register ring: the dump and the search always
// answer with empty lists.
void cmd_sreg_trace_dump(int32_t id, const char*) {
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"oldest_seq\":%llu,\"entries\":[],\"emitted\":0}", id,
      (ull)s_sreg_trace_seq, 0ull, 0ull);
}
void cmd_sreg_trace_find(int32_t id, const char*) {
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"found\":false,\"total\":0,\"entries\":[]}", id);
}
void cmd_sreg_trace_stats(int32_t id, const char*) {
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"capacity\":%u}", id,
                        (ull)s_sreg_trace_seq, 0ull, 262144u);
}
void cmd_sreg_trace_clear(int32_t id, const char*) {
  std::memset(s_sreg_last, 0, sizeof s_sreg_last);
  s_sreg_trace_seq = 0;
  reply_ok(id);
}

// --- Core rings -------------------------------------------------------------------------------------

void cmd_sp_ring(int32_t id, const char* req) {
  const uint64_t total = g_spdom_seq;
  // The smallest of records written, ring size and requested count, so the loop below starts no
  // lower than sequence 0 and does not meet a slot twice.
  const uint64_t k = std::min<uint64_t>({total, PSX_SPDOM_RING_SIZE, uint64_t(clamp_i(json_get_int(req, "count", 64), 1, 512))});
  // A record takes at most 181 characters even with its longest numbers, so 200 bytes each, plus
  // 256 for header and tail, hold all k records.
  const size_t limit = size_t(k) * 200;
  ReplyText t(limit + 256);
  if (!t.ok()) return reply_error(id, "oom");
  t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, (ull)total);
  for (uint64_t s = total - k; s < total && t.len() < limit + 0; ++s) {
    const PsxSpdomRecord& r = g_spdom_ring[s % PSX_SPDOM_RING_SIZE];
    t.add("%s{\"seq\":%llu,\"cycle\":%llu,\"frame\":%u,\"prev_sp\":\"0x%08X\",\"new_sp\":\"0x%08X\",\"target\":\"0x%08X\","
          "\"ra\":\"0x%08X\",\"tcb\":\"0x%08X\"}",
          s == total - k ? "" : ",", (ull)r.seq, (ull)r.cycle, r.frame, r.prev_sp, r.new_sp, r.target, r.ra, r.tcb);
  }
  t.add("]}");
  t.send();
}

// The window is cut first and filtered afterwards: count picks the newest records and the frame
// bounds then drop some of them. A search for older frames therefore needs a larger count, unlike
// in io_ring_dump, where count limits the entries written.
void cmd_irqctx_ring(int32_t id, const char* req) {
  const int32_t flo = json_get_int(req, "frame_lo", -1), fhi = json_get_int(req, "frame_hi", -1);
  const uint64_t total = g_irqctx_seq;
  const uint64_t k =
      std::min<uint64_t>({total, PSX_IRQCTX_RING_SIZE, uint64_t(clamp_i(json_get_int(req, "count", 128), 1, 4096))});
  const size_t limit = size_t(k) * 410;
  ReplyText t(limit + 512);
  if (!t.ok()) return reply_error(id, "oom");
  t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, (ull)total);
  int emitted = 0;
  for (uint64_t s = total - k; s < total && t.len() < limit; ++s) {
    const PsxIrqCtxRecord& r = g_irqctx_ring[s % PSX_IRQCTX_RING_SIZE];
    if ((flo >= 0 && r.frame < uint32_t(flo)) || (fhi >= 0 && r.frame > uint32_t(fhi))) continue;
    // Several JSON keys differ from the member behind them: d44 is probe, cdrom_active is cd_dma,
    // take_pc is candidate, real_epc is epc, exit_reason is reason, redirects is restores and
    // entry_sp is sp. Readers of the reply depend on the keys, so keep the argument order when
    // changing the format.
    t.add("%s{\"seq\":%llu,\"cycle\":%llu,\"frame\":%u,\"vblank\":%u,\"d44\":\"0x%08X\",\"cdrom_active\":%u,"
          "\"dma_depth\":%d,\"sr\":\"0x%08X\",\"istat\":\"0x%08X\",\"imask\":\"0x%08X\",\"take_pc\":\"0x%08X\","
          "\"real_epc\":\"0x%08X\",\"exit_pc\":\"0x%08X\",\"exit_reason\":%u,\"same_thread\":%u,\"restored\":%u,"
          "\"v0_exit\":\"0x%08X\",\"v0_saved\":\"0x%08X\",\"v1_exit\":\"0x%08X\",\"v1_saved\":\"0x%08X\","
          "\"ra_exit\":\"0x%08X\",\"ra_saved\":\"0x%08X\",\"redirects\":%u,\"entry_sp\":\"0x%08X\",\"pump_site\":%u}",
          emitted ? "," : "", (ull)r.seq, (ull)r.cycle, r.frame, r.vblank, r.probe, r.cd_dma, int32_t(r.dma_depth), r.sr,
          r.istat, r.imask, r.candidate, r.epc, r.exit_pc, r.reason, r.same_thr, r.restored, r.v0_exit, r.v0_saved,
          r.v1_exit, r.v1_saved, r.ra_exit, r.ra_saved, r.restores, r.sp, r.pump_site);
    ++emitted;
  }
  t.add("],\"emitted\":%d}", emitted);
  t.send();
}

}  // namespace

// --- Hooks -----------------------------------------------------------------------------------------

// The I/O hooks record nothing: no recorder exists for their rings.
void debug_server_trace_mmio_read(uint32_t, uint32_t, uint32_t) {}
void debug_server_trace_mmio_write(uint32_t, uint32_t, uint32_t) {}

void debug_server_trace_ram_read_watch(uint32_t ram_offset, uint32_t value) {
  // The range is half open: lo is watched, hi is not. With both at 0 nothing matches.
  if (ram_offset < s_rwatch_lo || ram_offset >= s_rwatch_hi) return;
  debug_frames_record_access(4, ram_offset, value, 0, 0, psx_get_cycle_count());
}

void debug_server_log_probe() {}
void debug_server_cyc_observe() {}

// Feeds the cycle watch. Without an end it stores the absolute cycle of each anchor pass; with one
// it stores the cycles from anchor to end. Reaching max_hits disarms the watch and keeps the ring
// for the dump.
void debug_server_cyc_observe_pc(uint32_t pc, uint64_t now) {
  if (!s_cyc_watch_armed) return;
  const uint32_t phys = pc & 0x1FFFFFFFu;
  // The same PC at the same cycle is one pass reported twice and must not count as two hits.
  if (phys == s_cyc_watch_last_phys && now == s_cyc_watch_last_cycle) return;
  s_cyc_watch_last_phys = phys;
  s_cyc_watch_last_cycle = now;
  if (s_cyc_watch_end_phys == 0) {
    if (phys != s_cyc_watch_anchor_phys) return;
    if (s_cyc_watch_hits < s_cyc_watch_max_hits) {
      s_cyc_watch_ring[s_cyc_watch_hits] = {s_cyc_watch_hits, phys, now};
      ++s_cyc_watch_hits;
    }
    if (s_cyc_watch_hits >= s_cyc_watch_max_hits) s_cyc_watch_armed = 0;
    return;
  }
  // An anchor passed at cycle 1000 and an end at 1250 store a hit of 250 with the end's PC.
  // Further anchor passes inside an open region are ignored, so the first one sets the start.
  if (s_cyc_watch_in_region && phys == s_cyc_watch_end_phys) {
    if (s_cyc_watch_hits < kCycWatchRing)
      s_cyc_watch_ring[s_cyc_watch_hits] = {s_cyc_watch_hits, phys, now - s_cyc_watch_region_start};
    s_cyc_watch_in_region = 0;
    ++s_cyc_watch_hits;
    if (s_cyc_watch_hits >= s_cyc_watch_max_hits) s_cyc_watch_armed = 0;
  } else if (!s_cyc_watch_in_region && phys == s_cyc_watch_anchor_phys) {
    s_cyc_watch_region_start = now;
    s_cyc_watch_in_region = 1;
  }
}

// Adds to the slots already in use and does no checking of its own. A null list counts as empty,
// text beyond 511 characters is cut off, and a word that is no number becomes 0, which
// pc_probe_add drops.
void pc_probe_parse_list(const char* text) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "%s", text ? text : "");
  char* save = nullptr;
  for (char* tok = strtok_r(buf, ", \t\n", &save); tok; tok = strtok_r(nullptr, ", \t\n", &save))
    pc_probe_add(uint32_t(std::strtoul(tok, nullptr, 0)));
}

void debug_probe_on_server_start() {
  // The bounds are already physical addresses, so the masking done in cmd_rtrace_arm is not
  // needed. These two slots leave six for the command.
  s_mmio_rtrace_ranges[0] = {0x1F801800, 0x1F801804};
  s_mmio_rtrace_ranges[1] = {0x1F801070, 0x1F801078};
  s_mmio_rtrace_range_count = 2;
  if (const char* v = std::getenv("PSX_READ_WATCH"); v && *v) {
    char* end = nullptr;
    const unsigned long lo = std::strtoul(v, &end, 0);
    // Takes lo and hi with a comma, colon or minus between them, so "0x100-0x200" watches offsets
    // 0x100 to 0x1FF. Without a separator the variable has no effect.
    if (end && (*end == ',' || *end == ':' || *end == '-')) {
      s_rwatch_lo = uint32_t(lo);
      s_rwatch_hi = uint32_t(std::strtoul(end + 1, nullptr, 0));
      // An empty or reversed range leaves the read watch off.
      g_ram_read_watch_active = s_rwatch_lo < s_rwatch_hi ? 1 : 0;
    }
  }
  const char* qz = std::getenv("PSX_QZ_INTRO_PROBE");
  const char* pcs = std::getenv("PSX_PC_PROBE");
  if ((qz && *qz) || (pcs && *pcs)) {
    pc_probe_reset();
    s_pc_probe_sample_max = 48;
    // Any non-empty text adds a set here: 0 or a word that is no number selects the first one,
    // whereas the command takes 0 as no set.
    if (qz && *qz) pc_probe_add_set(int32_t(std::strtol(qz, nullptr, 0)));
    if (pcs && *pcs) pc_probe_parse_list(pcs);
    if (s_pc_probe_n > 0) {
      s_pc_probe_armed = 1;
      std::printf("kestrovan: pc_probe armed (%d pcs)\n", s_pc_probe_n);
      std::fflush(stdout);
    }
  }
}

void debug_probe_reset_for_test() {
  pc_probe_reset();
  s_pc_probe_sample_max = 32;
  // Zero ranges, not the two built-in ones, because debug_probe_on_server_start is what installs
  // those.
  s_mmio_rtrace_range_count = 0;
  s_cyc_watch_armed = 0;
  s_cyc_watch_hits = 0;
  s_cyc_watch_in_region = 0;
  s_cyc_watch_max_hits = 16;
  g_ram_read_watch_active = 0;
  s_rwatch_lo = s_rwatch_hi = 0;
}

// The null pair ends the table, so new commands go above it. A const object at namespace scope has
// internal linkage by default; extern makes the table visible to other sources.
extern const DebugCommand g_debug_probe_commands[] = {
    {"rtrace_arm", cmd_rtrace_arm},
    {"rtrace_ranges", cmd_rtrace_ranges},
    {"rtrace_stats", cmd_rtrace_stats},
    {"rtrace_clear", cmd_rtrace_clear},
    {"rtrace_dump", cmd_rtrace_dump},
    {"mmio_dump", cmd_mmio_dump},
    {"mmio_clear", cmd_mmio_clear},
    {"pc_probe_arm", cmd_pc_probe_arm},
    {"pc_probe_dump", cmd_pc_probe_dump},
    {"pc_probe_clear", cmd_pc_probe_clear},
    {"cyc_watch", cmd_cyc_watch},
    {"cyc_watch_dump", cmd_cyc_watch_dump},
    {"cyc_watch_clear", cmd_cyc_watch_clear},
    {"probe_trace", cmd_probe_trace},
    {"probe_clear", cmd_probe_clear},
    {"sreg_trace_dump", cmd_sreg_trace_dump},
    {"sreg_trace_find", cmd_sreg_trace_find},
    {"sreg_trace_stats", cmd_sreg_trace_stats},
    {"sreg_trace_clear", cmd_sreg_trace_clear},
    {"sp_ring", cmd_sp_ring},
    {"irqctx_ring", cmd_irqctx_ring},
    {nullptr, nullptr},
};
