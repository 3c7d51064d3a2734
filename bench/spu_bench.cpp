// SPU mixer throughput: spu_render with all 24 voices playing looped ADPCM
// at assorted pitches (and with every voice on a working reverb), in chunks of one video frame (735 frames) as the host
// audio pump asks for them. Reports output frames and voice-samples mixed
// per second, and fails when a render call allocates. A case with two voices
// playing and the rest silent stands for a game's usual mix. The shadow cases run
// the same mix with the float shadow on: re-mixed and judged but not yet
// confirmed (inactive), and confirmed, replacing the output (active).
#include <benchmark/benchmark.h>

#include "bench/alloc_counter.h"

#include <cstdint>

#include "core/interrupts.h"
#include "disc/audio_trace.h"
#include "disc/spu.h"
#include "disc/spu_shadow.h"

namespace {

constexpr int kChunk = 735;

void w(uint32_t off, uint32_t v) { spu_write(0x1F801C00 + off, v); }

// 24 voices, each looping over its own four blocks with a loop-start head
// and an end+repeat tail; some in sweep mode, a few on reverb send.
// A hall-like reverb over the top 64 KiB of sound RAM: every register set,
// so each step touches all of its buffer slots.
void setup_reverb() {
  static const uint16_t regs[32] = {0x00E0, 0x00A0, 0x5C00, 0x5000, 0xB400, 0x4800, 0xBC00, 0x6000,
                                    0x5400, 0xAC00, 0x0A00, 0x0900, 0x0780, 0x0700, 0x0600, 0x0580,
                                    0x07F0, 0x06F0, 0x0500, 0x0480, 0x0400, 0x0380, 0x0300, 0x0280,
                                    0x04F0, 0x03F0, 0x0200, 0x01C0, 0x0100, 0x00C0, 0x7FFF, 0x7FFF};
  for (int i = 0; i < 32; ++i) w(0x1C0 + 2u * uint32_t(i), regs[i]);
  w(0x184, 0x3000);
  w(0x186, 0x3000);
  w(0x1A2, 0xE000);
  w(0x198, 0xFFFF);
  w(0x19A, 0x00FF);
}

void setup(bool noise, uint32_t keyed) {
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
  w(0x188, keyed & 0xFFFFu);
  w(0x18A, keyed >> 16);
}

constexpr uint32_t kAllVoices = (1u << kSpuVoices) - 1u;

enum class Shadow { off, inactive, active };

void run(benchmark::State& st, bool noise, bool reverb = false, Shadow shadow = Shadow::off,
         uint32_t keyed = kAllVoices) {
  spu_shadow_set_enabled(shadow != Shadow::off);
  setup(noise, keyed);
  if (reverb) setup_reverb();
  if (shadow == Shadow::active) {
    // Steady voices (fixed volumes, sustained at the top) keep the mix loud
    // enough for the verifier to confirm the shadow.
    for (uint32_t v = 0; v < kSpuVoices; ++v) {
      w(16 * v + 0x0, 0x0800 + 0x40 * v);
      w(16 * v + 0x2, 0x0800 + 0x30 * v);
      w(16 * v + 0x8, 0x000F);
      w(16 * v + 0xA, 0x1FC0);
    }
    w(0x188, 0xFFFF);
    w(0x18A, 0x00FF);
  }
  static int16_t out[2 * kChunk];
  if (shadow == Shadow::active) {
    // Long enough for the verifier to calibrate and confirm the shadow.
    SpuShadowInfo info{};
    for (int i = 0; i < 2000 && !info.active; ++i) {
      spu_render(out, kChunk);
      spu_shadow_get_info(&info);
    }
    if (!info.active) st.SkipWithError("the shadow was not confirmed");
  }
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
  st.counters["voice_samples/s"] = benchmark::Counter(double(frames) * __builtin_popcount(keyed), benchmark::Counter::kIsRate);
  st.counters["realtime_x"] = benchmark::Counter(double(frames) / 44100.0, benchmark::Counter::kIsRate);
  st.counters["active_voices"] = double(__builtin_popcount(d.active_mask));
  st.counters["allocs_per_call"] = double(allocs) / double(st.iterations() ? st.iterations() : 1);
  if (allocs) st.SkipWithError("spu_render allocated");
  if (d.active_mask != keyed) st.SkipWithError("not every voice keyed on stayed active");
  if (shadow != Shadow::off) {
    SpuShadowInfo info{};
    spu_shadow_get_info(&info);
    st.counters["shadow_active"] = double(info.active);
    if ((shadow == Shadow::active) != (info.active != 0)) st.SkipWithError("the shadow changed state while timed");
  }
  spu_shadow_set_enabled(false);
}

void BM_SpuRender24Voices(benchmark::State& st) { run(st, false); }
void BM_SpuRender24VoicesWithNoise(benchmark::State& st) { run(st, true); }
void BM_SpuRender24VoicesReverbOn(benchmark::State& st) { run(st, false, true); }
void BM_SpuRenderTwoVoicesReverbOn(benchmark::State& st) { run(st, false, true, Shadow::off, 0x3u); }
void BM_SpuRender24VoicesShadowInactive(benchmark::State& st) { run(st, false, false, Shadow::inactive); }
void BM_SpuRender24VoicesShadowActive(benchmark::State& st) { run(st, false, false, Shadow::active); }

}  // namespace

BENCHMARK(BM_SpuRender24Voices);
BENCHMARK(BM_SpuRender24VoicesWithNoise);
BENCHMARK(BM_SpuRender24VoicesReverbOn);
BENCHMARK(BM_SpuRenderTwoVoicesReverbOn);
BENCHMARK(BM_SpuRender24VoicesShadowInactive);
BENCHMARK(BM_SpuRender24VoicesShadowActive);

BENCHMARK_MAIN();
