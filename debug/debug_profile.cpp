// Profiling and trace-control commands (see debug_profile.h). The phase
// tables are written by the sampler thread and read here without locks: a
// count may be one sample off, or a slot reset for a new second while it is
// summed.
#include "debug/debug_profile.h"

#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "debug/debug_reply.h"
#include "host/stack_profile.h"
#include "state/device_trace.h"
#include "state/parity_trace.h"

namespace {

using namespace debug_reply;
using ull = unsigned long long;

// Size of the result arrays in cmd_phase_hot, and also the cap debug_phase_hot_top puts on its top
// argument.
constexpr int32_t kHotMax = 64;
constexpr size_t kHotBuf = 4096;
// The reply stops growing 96 bytes before the end of its buffer, enough for one more entry of
// about 70 characters and the closing brackets.
constexpr size_t kHotStop = 4000;
constexpr size_t kDumpBuf = 12u * 1024 * 1024;
// Both stop marks lie just below the 12 MiB buffer, by 2048 bytes for a long parity record and by
// 256 for a short device event, so the entry begun last and the tail still fit.
constexpr size_t kParityStop = 12580864;
constexpr size_t kDeviceStop = 12582656;
constexpr size_t kCeBuf = 49152;
constexpr size_t kStackBuf = 24576;

// Returns 0 for an empty total, so that an idle window does not print a division by zero as
// invalid JSON.
double share(uint64_t part, uint64_t total) { return total ? double(part) / double(total) : 0.0; }

void cmd_phase_profile(int32_t id, const char* req) {
  const int32_t window = clamp_i(json_get_int(req, "window", 10), 1, 62);
  const DebugPhaseTables& t = debug_server_phase_tables();
  const DebugPhaseWindow w = debug_phase_window_sum(t, SDL_GetTicks64() / 1000, window);
  // The total splits into interp, native, static, gpu and this remainder. Exception samples are
  // not subtracted, so their share overlaps the others and is not part of the sum.
  const uint32_t other = w.total - w.interp - w.native - w.statik - w.gpu;
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"window_s\":%d,\"samples\":%u,\"interp_samples\":%u,\"interp_share\":%.4f,"
      "\"native_samples\":%u,\"native_share\":%.4f,\"static_samples\":%u,\"static_share\":%.4f,"
      "\"gpu_samples\":%u,\"gpu_share\":%.4f,\"other_samples\":%u,\"other_share\":%.4f,\"exc_samples\":%u,"
      "\"exc_share\":%.4f,\"samples_total\":%llu,\"interp_total\":%llu}",
      id, window, w.total, w.interp, share(w.interp, w.total), w.native, share(w.native, w.total), w.statik,
      share(w.statik, w.total), w.gpu, share(w.gpu, w.total), other, share(other, w.total), w.exc,
      share(w.exc, w.total), ull(t.samples_all), ull(t.interp_all));
}

void cmd_phase_hot(int32_t id, const char* req) {
  const int32_t top = clamp_i(json_get_int(req, "top", 20), 1, kHotMax);
  char set[16];
  // Just the first letter counts: a set beginning with s selects the static table, anything else
  // or no set the native one.
  const bool statik = json_get_str(req, "set", set, sizeof set) && set[0] == 's';
  const DebugPhaseTables& t = debug_server_phase_tables();
  const uint32_t* addrs = statik ? t.hots_addr : t.hot_addr;
  const uint64_t* counts = statik ? t.hots_cnt : t.hot_cnt;
  const uint64_t total = statik ? t.hot_static_total : t.hot_native_total;
  const uint64_t drops = statik ? t.hots_drops : t.hot_drops;
  uint32_t top_addr[kHotMax];
  uint64_t top_cnt[kHotMax];
  const int32_t n = debug_phase_hot_top(addrs, counts, top, top_addr, top_cnt);
  ReplyText out(kHotBuf);
  if (!out.ok()) return reply_error(id, "oom");
  out.add("{\"id\":%d,\"ok\":true,\"set\":\"%s\",\"phase_samples_total\":%llu,\"hash_drops\":%llu,\"top\":[", id,
          statik ? "static" : "native", ull(total), ull(drops));
  // Each share is taken of the whole phase total and not of the listed entries, so the shares need
  // not add up to 1.
  for (int32_t i = 0; i < n && out.len() < kHotStop; ++i)
    out.add("%s{\"addr\":\"0x%08X\",\"samples\":%llu,\"share\":%.4f}", i ? "," : "", top_addr[i], ull(top_cnt[i]),
            share(top_cnt[i], total));
  out.add("]}");
  out.send();
}

void cmd_ce_profile(int32_t id, const char*) {
  std::unique_ptr<char[]> buf(new (std::nothrow) char[kCeBuf]);
  if (!buf) return reply_error(id, "oom");
  // The text is placed in the reply unquoted, so the profile function has to produce a complete
  // JSON value.
  ce_profile_json(buf.get(), kCeBuf);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"ce\":%s}", id, buf.get());
}

void cmd_stack_profile(int32_t id, const char*) {
  std::unique_ptr<char[]> buf(new (std::nothrow) char[kStackBuf]);
  if (!buf) return reply_error(id, "oom");
  stack_profile_json(buf.get(), kStackBuf);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"sp\":%s}", id, buf.get());
}

// The reset comes before the arming, so one request can start a fresh trace. An arm value other
// than 0 or 1 changes nothing, and a request with neither argument just reports the state.
void cmd_parity_ctl(int32_t id, const char* req) {
  if (json_get_int(req, "reset", 0) != 0) parity_trace_reset();
  const int32_t arm = json_get_int(req, "arm", -1);
  if (arm == 0 || arm == 1) parity_trace_arm(arm);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed\":%d,\"frozen\":%d,\"total\":%llu}", id,
                        parity_trace_is_armed(), parity_trace_is_frozen(), ull(parity_trace_total()));
}

// Records of one run of dispatches that changed nothing watched are written
// once: same kind, exception PC, state and watched values.
bool same_run(const ParityTraceRecord& a, const ParityTraceRecord& b) {
  return a.kind == 0 && b.kind == 0 && a.epc == b.epc && a.state == b.state &&
         std::memcmp(a.wval, b.wval, sizeof a.wval) == 0;
}

// Writes one record with its six watched slots as parallel lists: index i of w, wwpc, wwcy, wwf
// and wwt belongs to the same slot. The reps value tells how many records this entry stands for.
void parity_record(ReplyText& out, const char* sep, const ParityTraceRecord& r, uint32_t reps) {
  const uint32_t* w = r.wval;
  const uint32_t* p = r.wpc;
  const uint64_t* c = r.wcycle;
  const uint32_t* f = r.wframe;
  const uint32_t* t = r.wtcb;
  out.add("%s{\"seq\":%llu,\"frame\":%u,\"cycle\":%llu,\"reps\":%u,\"kind\":\"%s\",\"cur_tcb\":\"0x%08X\","
          "\"pc\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\",\"epc\":\"0x%08X\",\"state\":\"0x%08X\","
          "\"target\":\"0x%08X\",\"w\":[\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\"],"
          "\"wwpc\":[\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\"],"
          "\"wwcy\":[%llu,%llu,%llu,%llu,%llu,%llu],\"wwf\":[%u,%u,%u,%u,%u,%u],"
          "\"wwt\":[\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\"]}",
          sep, ull(r.seq), r.frame, ull(r.cycle), reps, parity_kind_str(r.kind), r.tcb, r.pc, r.ra, r.sp, r.epc,
          r.state, r.target, w[0], w[1], w[2], w[3], w[4], w[5], p[0], p[1], p[2], p[3], p[4], p[5], ull(c[0]),
          ull(c[1]), ull(c[2]), ull(c[3]), ull(c[4]), ull(c[5]), f[0], f[1], f[2], f[3], f[4], f[5], t[0], t[1],
          t[2], t[3], t[4], t[5]);
}

void cmd_parity_dump(int32_t id, const char* req) {
  const int32_t count = clamp_i(json_get_int(req, "count", int32_t(kParityRingSize)), 1, int32_t(kParityRingSize));
  const bool transitions = json_get_int(req, "transitions", 0) != 0;
  std::unique_ptr<ParityTraceRecord[]> recs(new (std::nothrow) ParityTraceRecord[size_t(count)]);
  if (!recs) return reply_error(id, "oom");
  ReplyText out(kDumpBuf);
  if (!out.ok()) return reply_error(id, "oom");
  const int n = parity_trace_get(recs.get(), count);
  out.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"armed\":%d,\"frozen\":%d,\"count\":%u,\"entries\":[", id,
          ull(parity_trace_total()), parity_trace_is_armed(), parity_trace_is_frozen(), unsigned(n));
  uint32_t emitted = 0;
  // Each pass handles one run, from i to last, and writes its final record. If records 0 to 2
  // match and record 3 differs, record 2 goes out with reps 3 and the next pass starts at 3.
  // Without transitions each run is one record long.
  for (int i = 0; i < n && out.len() <= kParityStop;) {
    int last = i;
    if (transitions)
      while (last + 1 < n && same_run(recs[i], recs[last + 1])) ++last;
    parity_record(out, emitted ? "," : "", recs[last], uint32_t(last - i + 1));
    ++emitted;
    i = last + 1;
  }
  out.add("],\"emitted\":%u}", emitted);
  out.send();
}

void cmd_devtrace_ctl(int32_t id, const char* req) {
  if (json_get_int(req, "reset", 0) != 0) device_trace_reset();
  const int32_t arm = json_get_int(req, "arm", -1);
  if (arm == 0 || arm == 1) device_trace_arm(arm);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed\":%d,\"total\":%llu}", id, device_trace_is_armed(),
                        ull(device_trace_total()));
}

void cmd_devtrace_dump(int32_t id, const char* req) {
  const int32_t count = clamp_i(json_get_int(req, "count", 65536), 1, int32_t(kDeviceRingSize));
  // The cycle window is half open, with cyc_lo included and cyc_hi not. The filters work on the
  // records already fetched, so count limits the search and emitted may be far below it.
  uint64_t cyc_lo = 0, cyc_hi = ~0ull;
  get_num(req, "cyc_lo", &cyc_lo);
  get_num(req, "cyc_hi", &cyc_hi);
  const int32_t src = json_get_int(req, "src", -1);
  std::unique_ptr<DeviceTraceRecord[]> recs(new (std::nothrow) DeviceTraceRecord[size_t(count)]);
  if (!recs) return reply_error(id, "oom");
  ReplyText out(kDumpBuf);
  if (!out.ok()) return reply_error(id, "oom");
  const int n = device_trace_get(recs.get(), count);
  out.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"armed\":%d,\"count\":%u,\"events\":[", id,
          ull(device_trace_total()), device_trace_is_armed(), unsigned(n));
  uint32_t emitted = 0;
  for (int i = 0; i < n && out.len() <= kDeviceStop; ++i) {
    const DeviceTraceRecord& r = recs[i];
    if (r.cycle < cyc_lo || r.cycle >= cyc_hi) continue;
    if (src >= 0 && r.source != uint32_t(src)) continue;
    out.add("%s{\"seq\":%llu,\"cycle\":%llu,\"frame\":%u,\"srcn\":%u,\"src\":\"%s\",\"detail\":%u}",
            emitted ? "," : "", ull(r.seq), ull(r.cycle), r.frame, r.source, device_source_str(r.source), r.value);
    ++emitted;
  }
  out.add("],\"emitted\":%u}", emitted);
  out.send();
}

}  // namespace

// The null pair marks the end of the table, so new commands belong above it.
const DebugCommand g_debug_profile_commands[] = {
    {"phase_profile", cmd_phase_profile},
    {"phase_hot", cmd_phase_hot},
    {"ce_profile", cmd_ce_profile},
    {"stack_profile", cmd_stack_profile},
    {"parity_ctl", cmd_parity_ctl},
    {"parity_dump", cmd_parity_dump},
    {"devtrace_ctl", cmd_devtrace_ctl},
    {"devtrace_dump", cmd_devtrace_dump},
    {nullptr, nullptr},
};

// Writes a fixed object with an empty frame list. Returns the characters stored without the
// terminator; as snprintf reports the length it wanted, a text that was cut short is returned as
// size - 1.
size_t ce_profile_json(char* buf, size_t size) {
  if (!buf || size == 0) return 0;
  const int n = std::snprintf(buf, size,
                              "{\"cur_frame\":%u,\"cur_entries\":%u,\"cur_max_kb\":%u,\"trip\":{\"frame\":%u,\"kb\":%u,"
                              "\"base\":\"0x%llX\",\"dealloc\":\"0x%llX\",\"sp\":\"0x%llX\"},\"frames\":[]}",
                              4294967295u, 0u, 0u, 0u, 0u, 0ull, 0ull, 0ull);
  if (n < 0) return 0;
  return size_t(n) < size ? size_t(n) : size - 1;
}

// Adds up the last complete seconds and leaves out the current one, which is still filling: at
// second 100 a window of 10 covers 99 down to 90.
DebugPhaseWindow debug_phase_window_sum(const DebugPhaseTables& t, uint64_t now_s, int32_t window) {
  DebugPhaseWindow w{};
  for (int32_t k = 1; k <= window; ++k) {
    // Shortly after start there are fewer past seconds than the window asks for, and going on
    // would wrap the unsigned subtraction.
    if (uint64_t(k) > now_s) break;
    const uint64_t sec = now_s - uint64_t(k);
    const uint32_t slot = uint32_t(sec % kPhaseSlots);
    // Slots are reused in a circle, so one may still hold an older second; its stamp must match or
    // stale counts would be added.
    if (t.sec[slot] != sec) continue;
    w.total += t.total[slot];
    w.interp += t.interp[slot];
    w.native += t.native[slot];
    w.statik += t.statik[slot];
    w.gpu += t.gpu[slot];
    w.exc += t.exc[slot];
  }
  return w;
}

// Keeps a list sorted by falling count while scanning the table once. With 9, 5, 3 in a full list
// of three, a count of 7 goes to position 1, the 3 drops out and 9, 7, 5 remain. Equal counts keep
// table order. Both output arrays need room for top entries.
int32_t debug_phase_hot_top(const uint32_t* addrs, const uint64_t* counts, int32_t top, uint32_t* out_addr,
                            uint64_t* out_count) {
  if (top > kHotMax) top = kHotMax;
  int32_t n = 0;
  for (uint32_t s = 0; s < kPhaseHotSlots; ++s) {
    if (addrs[s] == 0) continue;
    // Read once, because the sampler may raise the count meanwhile and the value compared has to
    // be the value stored.
    const uint64_t c = counts[s];
    // A full list takes a larger count than its smallest and nothing else. The n == 0 test covers
    // a top of 0, where there is no last entry to compare with.
    if (n == top && (n == 0 || c <= out_count[n - 1])) continue;
    int32_t pos = 0;
    while (pos < n && out_count[pos] >= c) ++pos;
    // Gives up the last entry, so the shift below stays inside the top entries.
    if (n == top) --n;
    for (int32_t i = n; i > pos; --i) {
      out_addr[i] = out_addr[i - 1];
      out_count[i] = out_count[i - 1];
    }
    out_addr[pos] = addrs[s];
    out_count[pos] = c;
    ++n;
  }
  return n;
}
