// MDEC colour decoding: macroblocks per second at 15 and 24 bits, through
// the fast paths and through the scalar forms, from a stream of realistic
// run-length blocks (DC plus a handful of AC terms). Output is drained after
// each decode as the DMA would. No allocation may happen after the warm-up
// decode has grown the buffers.
#include <benchmark/benchmark.h>

#include "bench/alloc_counter.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "devices/mdec.h"

namespace {

constexpr uint32_t kMacroblocks = 300;  // a 320x240 picture

std::vector<uint32_t> make_stream(uint32_t depth_bits) {
  std::vector<uint16_t> h;
  uint32_t s = 0x1234567;
  auto rnd = [&] { return s = s * 1664525u + 1013904223u; };
  for (uint32_t mb = 0; mb < kMacroblocks; ++mb)
    for (int b = 0; b < 6; ++b) {
      h.push_back(uint16_t(0x0800 | ((rnd() >> 20) & 0x3FF)));  // q_scale 2
      const int terms = int((rnd() >> 28) & 7);
      for (int k = 0; k < terms; ++k) h.push_back(uint16_t(((rnd() >> 29) & 3) << 10 | ((rnd() >> 24) & 0x3F)));
      h.push_back(0xFE00);
    }
  if (h.size() & 1) h.push_back(0xFE00);
  std::vector<uint32_t> w;
  w.push_back(0x20000000u | depth_bits << 27 | uint32_t(h.size() / 2));
  for (size_t i = 0; i < h.size(); i += 2) w.push_back(h[i] | uint32_t(h[i + 1]) << 16);
  return w;
}

void setup_tables() {
  mdec_init();
  // A cosine-like scale table (entries of an 8-point DCT basis, divided by 8 on upload).
  static const int16_t basis[8] = {5793, 8035, 7568, 6811, 5793, 4551, 3135, 1598};
  mdec_write(0x1F801820, 0x60000000);
  for (int i = 0; i < 64; i += 2) {
    const int16_t a = int16_t(basis[i & 7] * ((i >> 3) & 1 ? -1 : 1));
    const int16_t b = int16_t(basis[(i + 1) & 7] * ((i >> 3) & 1 ? -1 : 1));
    mdec_write(0x1F801820, uint16_t(a) | uint32_t(uint16_t(b)) << 16);
  }
  mdec_write(0x1F801820, 0x40000001);
  for (int i = 0; i < 32; ++i) mdec_write(0x1F801820, 0x10101010u);
}

void run(benchmark::State& st, uint32_t depth_bits, int fast) {
  if (fast && !mdec_fast_paths_built()) {
    st.SkipWithError("no fast paths in this build");
    return;
  }
  setup_tables();
  mdec_set_fast_paths(fast);
  const std::vector<uint32_t> stream = make_stream(depth_bits);
  std::vector<uint32_t> sink(kMacroblocks * 768 / 4 + 4);
  auto once = [&] {
    mdec_dma_write_words(stream.data(), uint32_t(stream.size()));
    mdec_dma_read_words(sink.data(), uint32_t(sink.size()));
  };
  once();  // warm-up: the buffers grow here
  const uint32_t cap_in = mdec.param_capacity, cap_out = mdec.output_capacity;
  const uint64_t allocs0 = g_allocs.load();
  uint64_t mbs = 0;
  for (auto _ : st) {
    once();
    mbs += mdec.macroblocks;
    benchmark::DoNotOptimize(sink.data());
  }
  const bool grew = mdec.param_capacity != cap_in || mdec.output_capacity != cap_out;
  const uint64_t allocs = g_allocs.load() - allocs0;
  st.SetItemsProcessed(int64_t(mbs));
  st.counters["macroblocks_per_s"] = benchmark::Counter(double(mbs), benchmark::Counter::kIsRate);
  st.counters["allocs"] = double(allocs + (grew ? 1 : 0));
  if (allocs || grew) st.SkipWithError("a decode allocated after the warm-up");
  mdec_set_fast_paths(1);
}

void BM_Mdec15Fast(benchmark::State& st) { run(st, 3, 1); }
void BM_Mdec15Scalar(benchmark::State& st) { run(st, 3, 0); }
void BM_Mdec24Fast(benchmark::State& st) { run(st, 2, 1); }
void BM_Mdec24Scalar(benchmark::State& st) { run(st, 2, 0); }
BENCHMARK(BM_Mdec15Fast);
BENCHMARK(BM_Mdec15Scalar);
BENCHMARK(BM_Mdec24Fast);
BENCHMARK(BM_Mdec24Scalar);

}  // namespace

BENCHMARK_MAIN();
