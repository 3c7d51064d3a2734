// SPU mixer throughput: spu_render with all 24 voices playing looped ADPCM
// at assorted pitches, in chunks of one video frame (735 frames) as the host
// audio pump asks for them. Reports output frames and voice-samples mixed
// per second, and fails when a render call allocates.
#include <benchmark/benchmark.h>

#include "bench/alloc_counter.h"

#include <cstdint>

#include "core/interrupts.h"
#include "disc/audio_trace.h"
#include "disc/spu.h"

namespace {

constexpr int kChunk = 735;

void w(uint32_t off, uint32_t v) { spu_write(0x1F801C00 + off, v); }

// 24 voices, each looping over its own four blocks with a loop-start head
// and an end+repeat tail; some in sweep mode, a few on reverb send.
void setup(bool noise) {
  interrupts_init();
  spu_init();
  audio_trace_init();
  for (int v = 0; v < kSpuVoices; ++v) {
    const uint32_t base = 0x1000 + uint32_t(v) * 64;
    w(0x1A6, base / 8);
    for (int b = 0; b < 4; ++b) {
      const uint8_t flags = b == 0 ? 0x04 : (b == 3 ? 0x03 : 0x00);
      const uint8_t header = uint8_t(((v + b) % 5) << 4 | ((v * 3 + b) % 10));
      w(0x1A8, uint32_t(header) | uint32_t(flags) << 8);
      for (int i = 0; i < 7; ++i) w(0x1A8, uint32_t((v * 37 + b * 11 + i * 5) & 0xFFFF) * 0x9E37u & 0xFFFFu);
    }
    const uint32_t o = 16u * uint32_t(v);
    w(o + 0x0, v % 4 == 0 ? 0x8000u | uint32_t(v) : 0x1800u + uint32_t(v) * 16);
    w(o + 0x2, v % 4 == 1 ? 0xC000u | uint32_t(v) : 0x1400u + uint32_t(v) * 8);
    w(o + 0x4, 0x0400u + uint32_t(v) * 0x1A5);
    w(o + 0x6, base / 8);
    w(o + 0x8, 0x00FF);
    w(o + 0xA, 0x1FC0);
  }
  w(0x180, 0x3FFF);
  w(0x182, 0x3FFF);
  w(0x198, 0x0F0F);
  if (noise) w(0x194, 0x0101);
  w(0x1AA, 0xC080 | 0x0001);
  w(0x188, 0xFFFF);
  w(0x18A, 0x00FF);
}

void run(benchmark::State& st, bool noise) {
  setup(noise);
  static int16_t out[2 * kChunk];
  const uint64_t allocs0 = g_allocs.load();
  uint64_t frames = 0;
  for (auto _ : st) {
    spu_render(out, kChunk);
    benchmark::DoNotOptimize(out[0]);
    frames += kChunk;
  }
  const uint64_t allocs = g_allocs.load() - allocs0;
  SpuDebugInfo d;
  spu_debug_info(&d);
  st.SetItemsProcessed(int64_t(frames));
  st.counters["frames/s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
  st.counters["voice_samples/s"] = benchmark::Counter(double(frames) * kSpuVoices, benchmark::Counter::kIsRate);
  st.counters["realtime_x"] = benchmark::Counter(double(frames) / 44100.0, benchmark::Counter::kIsRate);
  st.counters["active_voices"] = double(__builtin_popcount(d.active_mask));
  st.counters["allocs_per_call"] = double(allocs) / double(st.iterations() ? st.iterations() : 1);
  if (allocs) st.SkipWithError("spu_render allocated");
  if (d.active_mask != 0xFFFFFFu) st.SkipWithError("not all 24 voices stayed active");
}

void BM_SpuRender24Voices(benchmark::State& st) { run(st, false); }
void BM_SpuRender24VoicesWithNoise(benchmark::State& st) { run(st, true); }

}  // namespace

BENCHMARK(BM_SpuRender24Voices);
BENCHMARK(BM_SpuRender24VoicesWithNoise);

BENCHMARK_MAIN();
