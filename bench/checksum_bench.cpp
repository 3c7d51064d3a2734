// CRC-32 and SHA-256 throughput over buffers of disc-image-like sizes.
#include <benchmark/benchmark.h>

#include <vector>

#include "core/crc32.h"
#include "core/psx_sha256.h"

// Each benchmark fills its buffer once, outside the timed loop, then hashes all of it per
// iteration, so throughput is iterations times buffer size.
static void BM_Crc32(benchmark::State& st) {
  std::vector<uint8_t> buf(static_cast<size_t>(st.range(0)), 0x5A);
  for (auto _ : st) benchmark::DoNotOptimize(crc32_compute(buf.data(), buf.size()));
  st.SetBytesProcessed(int64_t(st.iterations()) * st.range(0));
}
BENCHMARK(BM_Crc32)->Arg(2352)->Arg(512 * 1024)->Arg(16 << 20);

static void BM_Sha256(benchmark::State& st) {
  std::vector<uint8_t> buf(static_cast<size_t>(st.range(0)), 0x5A);
  uint8_t out[32];
  for (auto _ : st) {
    psx_sha256_compute(buf.data(), buf.size(), out);
    // The digest arrives through a pointer, so the array itself is kept observable.
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * st.range(0));
}
// From one raw sector (2,352 bytes) up to 16 MiB.
BENCHMARK(BM_Sha256)->Arg(2352)->Arg(512 * 1024)->Arg(16 << 20);

BENCHMARK_MAIN();
