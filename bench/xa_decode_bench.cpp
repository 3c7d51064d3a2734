// XA-ADPCM sector decoding: maybe_deliver_xa_audio on sectors of varied
// sound groups in each of the four formats, each decoded, resampled to
// 44,100 Hz and pushed into the SPU's CD ring (emptied as it fills).
// Reports sectors per second and fails when a decode allocates.
#include <benchmark/benchmark.h>

#include "bench/alloc_counter.h"

#include <cstdint>
#include <vector>

#include "core/interrupts.h"
#include "disc/audio_trace.h"
#include "disc/cdrom.h"
#include "disc/cdrom_internal.h"
#include "disc/spu.h"

namespace {

std::vector<uint8_t> sector(uint8_t coding, uint32_t seed) {
  std::vector<uint8_t> raw(2352, 0);
  raw[15] = 2;
  raw[16] = 1;
  raw[18] = 0x64;
  raw[19] = coding;
  uint32_t x = seed;
  for (int g = 0; g < 18; ++g) {
    uint8_t* grp = raw.data() + 24 + 128 * g;
    for (int u = 0; u < 8; ++u) grp[4 + u] = uint8_t(((g + u) % 4) << 4 | (2 + (g * 3 + u) % 9));
    for (int j = 16; j < 128; ++j) {
      x = x * 1664525u + 1013904223u;
      grp[j] = uint8_t(x >> 24);
    }
  }
  return raw;
}

void run(benchmark::State& st, uint8_t coding) {
  interrupts_init();
  spu_init();
  audio_trace_init();
  cdrom_init(nullptr);
  cdrom_write(0x1F801800, 0);
  cdrom_write(0x1F801802, 0x40);
  cdrom_write(0x1F801801, 0x0E);  // set mode: ADPCM on
  std::vector<std::vector<uint8_t>> secs;
  for (uint32_t i = 0; i < 8; ++i) secs.push_back(sector(coding, i * 7919u + 1));
  const uint8_t hdr[5] = {2, 1, 0, 0x64, coding};
  uint64_t n = 0;
  const uint64_t allocs0 = g_allocs.load();
  for (auto _ : st) {
    if (!cdrom_detail::maybe_deliver_xa_audio(secs[n & 7].data(), int(n), hdr)) {
      st.SkipWithError("sector not taken");
      break;
    }
    ++n;
    if (spu_cd_audio_stats().fill > 300000) spu_cd_audio_reset();
  }
  const uint64_t allocs = g_allocs.load() - allocs0;
  st.counters["sectors/s"] = benchmark::Counter(double(n), benchmark::Counter::kIsRate);
  if (allocs) st.SkipWithError("the decode allocated");
}

void BM_XaStereo37800(benchmark::State& st) { run(st, 0x01); }
void BM_XaMono37800(benchmark::State& st) { run(st, 0x00); }
void BM_XaStereo18900(benchmark::State& st) { run(st, 0x05); }
void BM_XaMono18900(benchmark::State& st) { run(st, 0x04); }

}  // namespace

BENCHMARK(BM_XaStereo37800);
BENCHMARK(BM_XaMono37800);
BENCHMARK(BM_XaStereo18900);
BENCHMARK(BM_XaMono18900);

BENCHMARK_MAIN();
