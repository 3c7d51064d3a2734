/*
 * Stamps four points of each host frame into a fixed ring and turns the newest records into JSON.
 * latency_ring_frame_begin opens a record and advances s_head; until its next call, marks and
 * input restamps go to the record at s_head - 1, so it has to come first in a frame. Both JSON
 * functions choose their window with first_of_last and look records up by sequence; the summary
 * passes its durations through the shared s_values array. Present counting is a separate tally fed
 * by mark 3.
 */
#include "host/latency_ring.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "host/host_time.h"
#include "platform/resident_memory.h"

namespace {

struct LatencyRecord {
  uint64_t stamp[4];  // input, paced, swap begin, swap end; 0 = never reached
  // Tells laps of the ring apart: sequences 5 and 4101 share slot 5, and only the later one still
  // matches.
  uint64_t seq;
};

LatencyRecord s_ring[kLatencyRingSize];
// Sequence the next record will get; the newest record is s_head - 1, and 0 means an empty ring.
uint64_t s_head = 0;
char s_backend[16] = "software";
int s_present_mode = 0;
// Scratch for one statistic at a time: collect fills it, statistic sorts it in place.
double s_values[kLatencyRingSize];

// Present counting (main thread).
bool s_count_presents = false;
uint64_t s_presents = 0;      // since the last take
uint64_t s_longest_gap = 0;   // ticks, since the last take
uint64_t s_last_present = 0;  // swap end of the previous present; 0: none yet

void note_present(uint64_t now) {
  ++s_presents;
  // Presents at ticks 100, 250 and 300 leave 150 here; the first present has no predecessor and
  // only sets the starting point.
  if (s_last_present != 0 && now > s_last_present && now - s_last_present > s_longest_gap)
    s_longest_gap = now - s_last_present;
  s_last_present = now;
}

// Appends to a bounded buffer, keeping the count of characters written.
struct Out {
  char* buf;
  size_t size;
  size_t len;
  void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (size == 0 || len + 1 >= size) return;
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf + len, size - len, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    // vsnprintf returns the length it wanted, not what fitted, so the sum is clamped: size 16, len
    // 10 and n 20 give 15. Later calls then return at the top.
    len = std::min(len + static_cast<size_t>(n), size - 1);
  }
  size_t room() const { return size > len ? size - len : 0; }
};

double us_per_tick() {
  const uint64_t f = psx_host_perf_frequency();
  // A 10 MHz counter gives 0.1; a frequency of 0 would divide by zero, so ticks then pass through
  // unscaled.
  return f == 0 ? 1.0 : 1000000.0 / static_cast<double>(f);
}

// The record of sequence `seq` when it still holds that sequence.
const LatencyRecord* record(uint64_t seq) {
  const LatencyRecord& r = s_ring[seq % kLatencyRingSize];
  return r.seq == seq ? &r : nullptr;
}

uint64_t first_of_last(int frames, int fallback) {
  uint64_t n = frames > 0 ? static_cast<uint64_t>(frames) : static_cast<uint64_t>(fallback);
  // With 100 records and 240 requested the window starts at 0; with 10000 records and 5000
  // requested it starts at 5904, the oldest still in the ring.
  n = std::min<uint64_t>({n, s_head, kLatencyRingSize});
  return s_head - n;
}

struct Stat {
  double mean, min, max, p50, p95;
  int n;
};

Stat statistic(int n) {
  Stat s{0, 0, 0, 0, 0, n};
  if (n <= 0) return s;
  std::sort(s_values, s_values + n);
  double sum = 0;
  for (int i = 0; i < n; ++i) sum += s_values[i];
  s.mean = sum / n;
  s.min = s_values[0];
  s.max = s_values[n - 1];
  // The index is truncated and stays below n: for n = 10, p50 is element 5 and p95 element 9, here
  // also the maximum.
  s.p50 = s_values[static_cast<int>(0.5 * n)];
  s.p95 = s_values[static_cast<int>(0.95 * n)];
  return s;
}

// kind 0: frame period; else the pair of marks (from, to).
int collect(uint64_t first, int from, int to) {
  const double k = us_per_tick();
  int n = 0;
  // s_head is read again on each pass and may grow meanwhile; the bound on n keeps writes inside
  // s_values.
  for (uint64_t seq = first; seq < s_head && n < static_cast<int>(kLatencyRingSize); ++seq) {
    const LatencyRecord* r = record(seq);
    if (!r) continue;
    // A negative `from` selects the frame period, the distance between the inputs of neighbouring
    // records.
    if (from < 0) {
      const LatencyRecord* p = seq > 0 ? record(seq - 1) : nullptr;
      // The first record's predecessor lies outside the window, so N records give at most N - 1
      // periods.
      if (seq == first || !p || p->stamp[0] == 0 || p->stamp[0] > r->stamp[0]) continue;
      s_values[n++] = static_cast<double>(r->stamp[0] - p->stamp[0]) * k;
    } else {
      const uint64_t a = r->stamp[from];
      const uint64_t b = r->stamp[to];
      // Unreached marks and reversed pairs are left out; the unsigned difference of a reversed
      // pair would wrap to a huge value.
      if (a == 0 || b == 0 || b < a) continue;
      s_values[n++] = static_cast<double>(b - a) * k;
    }
  }
  return n;
}

}  // namespace

uint64_t latency_ring_frame_begin() {
  LatencyRecord& r = s_ring[s_head % kLatencyRingSize];
  // The slot may hold a frame from 4096 records ago; without clearing, marks this frame never
  // reaches would show that frame's stamps.
  r.stamp[1] = r.stamp[2] = r.stamp[3] = 0;
  r.seq = s_head;
  const uint64_t now = psx_host_perf_counter();
  r.stamp[0] = now;
  ++s_head;
  return now;
}

void latency_ring_mark(int mark) {
  if (mark < 1 || mark > 3 || s_head == 0) return;
  const uint64_t now = psx_host_perf_counter();
  s_ring[(s_head - 1) % kLatencyRingSize].stamp[mark] = now;
  if (s_count_presents && mark == 3) note_present(now);
}

void latency_ring_count_presents(bool on) {
  s_count_presents = on;
  // Forgetting the last present keeps the time spent switched off from counting as a gap.
  s_presents = s_longest_gap = s_last_present = 0;
}

void latency_ring_take_presents(uint64_t now, uint64_t* presents, uint64_t* longest_gap) {
  uint64_t gap = s_longest_gap;
  if (s_last_present != 0 && now > s_last_present && now - s_last_present > gap) gap = now - s_last_present;
  if (presents) *presents = s_presents;
  if (longest_gap) *longest_gap = gap;
  // s_last_present survives the take, so an interval crossing two windows is measured whole: last
  // present at 1000, takes at 1500 and 1800 report 500, then 800.
  s_presents = s_longest_gap = 0;
}

void latency_ring_restamp_input() {
  if (s_head == 0) return;
  s_ring[(s_head - 1) % kLatencyRingSize].stamp[0] = psx_host_perf_counter();
}

void latency_ring_set_backend(const char* name) {
  if (!name) return;
  std::snprintf(s_backend, sizeof s_backend, "%s", name);
}

void latency_ring_set_present_mode(int mode) { s_present_mode = mode; }

size_t latency_ring_summary_json(char* buf, size_t size, int frames) {
  Out o{buf, size, 0};
  if (size > 0) buf[0] = '\0';
  const uint64_t first = first_of_last(frames, 240);
  o.add("{\"backend\":\"%s\",\"present_mode\":%d,\"frames\":%llu,", s_backend, s_present_mode,
        static_cast<unsigned long long>(s_head));
  static const char* const kNames[4] = {"frame_period", "input_to_swap", "swap_block", "input_to_paced"};
  static const int kFrom[4] = {-1, 0, 2, 0};
  static const int kTo[4] = {-1, 2, 3, 1};
  for (int i = 0; i < 4; ++i) {
    const Stat s = statistic(collect(first, kFrom[i], kTo[i]));
    o.add("%s\"%s\":{\"mean_us\":%.1f,\"min_us\":%.1f,\"max_us\":%.1f,\"p50_us\":%.1f,\"p95_us\":%.1f,\"n\":%d}",
          i ? "," : "", kNames[i], s.mean, s.min, s.max, s.p50, s.p95, s.n);
  }
  o.add("}");
  return o.len;
}

size_t latency_ring_dump_json(char* buf, size_t size, int frames) {
  Out o{buf, size, 0};
  if (size > 0) buf[0] = '\0';
  const double k = us_per_tick();
  o.add("[");
  bool any = false;
  uint64_t base = 0;
  for (uint64_t seq = first_of_last(frames, 120); seq < s_head; ++seq) {
    const LatencyRecord* r = record(seq);
    if (!r) continue;
    // All times are relative to the input of the first record written, which itself shows 0.0.
    if (!any) base = r->stamp[0];
    auto rel = [&](uint64_t t) { return t == 0 ? -1.0 : (static_cast<double>(t) - static_cast<double>(base)) * k; };
    o.add("%s{\"f\":%llu,\"input\":%.1f,\"paced\":%.1f,\"swap_begin\":%.1f,\"swap_end\":%.1f}", any ? "," : "",
          static_cast<unsigned long long>(r->seq), (static_cast<double>(r->stamp[0]) - static_cast<double>(base)) * k,
          rel(r->stamp[1]), rel(r->stamp[2]), rel(r->stamp[3]));
    any = true;
    // Records go out oldest first, so a small buffer loses the newest ones; stopping early leaves
    // space for the closing bracket.
    if (o.room() < 128) break;
  }
  o.add("]");
  return o.len;
}

void latency_ring_reset() {
  platform::zero_resident(s_ring, sizeof s_ring);
  // Zeroed slots would all claim sequence 0; ~0 marks them as holding no record.
  for (uint32_t i = 0; i < kLatencyRingSize; ++i) s_ring[i].seq = ~0ull;
  s_head = 0;
  std::snprintf(s_backend, sizeof s_backend, "software");
  s_present_mode = 0;
  latency_ring_count_presents(false);
}
