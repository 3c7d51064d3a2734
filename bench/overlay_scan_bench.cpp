// The overlay cache scan: a cache of 4,096 module files with 16 functions
// each, listed, checked against the cache root, indexed, and every manifest
// read into the lazy index (65,536 functions, its capacity). The first case
// is the loader's start on a fresh index, the second a rescan of the same
// cache (every file already indexed, the lazy index rebuilt).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "generated/codegen_fingerprint.h"
#include "overlay/overlay_loader.h"
#include "overlay/overlay_loader_internal.h"
#include "overlay/overlay_module.h"

namespace {

constexpr int kModules = 4096;
constexpr int kFuncs = 16;
constexpr uint32_t kHash = 0x1234ABCDu;

struct Cache {
  std::string root;
  Cache() {
    char tmpl[] = "/tmp/kv-overlay-bench-XXXXXX";
    root = std::string(mkdtemp(tmpl)) + "/cache";
    const std::string dir = overlay_cache_module_dir(root, "BENCH", OVERLAY_DIR_GCC, PSX_CODEGEN_FINGERPRINT, kHash);
    std::filesystem::create_directories(dir);
    // The modules passed the preflight: the scan never opens them.
    { std::ofstream marker(overlay_abi_marker_path(dir)); }
    char name[1024], line[64];
    for (int m = 0; m < kModules; ++m) {
      std::snprintf(name, sizeof name, "%s/%08x_%08x", dir.c_str(), m * kFuncs * 16, m);
      std::ofstream(std::string(name) + ".so") << "module";
      std::string man = "# kestrovan overlay provenance hosted-v1\n";
      for (int f = 0; f < kFuncs; ++f) {
        const uint32_t a = 0x80000000u + uint32_t(m * kFuncs + f) * 16;
        std::snprintf(line, sizeof line, "F %08X %08X\nR %08X 10\n", a, 0xDEADBEEFu ^ a, a);
        man += line;
      }
      std::ofstream(std::string(name) + ".ranges") << man;
    }
  }
  ~Cache() {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(root).parent_path(), ec);
  }
};

Cache& cache() {
  static Cache c;
  return c;
}

void BM_LoaderStartScan(benchmark::State& state) {
  const std::string& root = cache().root;
  for (auto _ : state) {
    overlay_loader_reset_for_test();
    overlay_loader_init(root.c_str(), "BENCH", kHash);
    benchmark::DoNotOptimize(overlay_lazy_count());
  }
  if (overlay_cache_entry_count() != kModules || overlay_lazy_count() != kModules * kFuncs || overlay_lazy_overflow())
    state.SkipWithError("the cache was not indexed whole");
  state.SetItemsProcessed(state.iterations() * kModules * kFuncs);
  state.counters["modules"] = overlay_cache_entry_count();
}
BENCHMARK(BM_LoaderStartScan)->Unit(benchmark::kMillisecond);

void BM_LoaderRescan(benchmark::State& state) {
  const std::string& root = cache().root;
  overlay_loader_reset_for_test();
  overlay_loader_init(root.c_str(), "BENCH", kHash);
  for (auto _ : state) {
    overlay_loader_rescan();
    benchmark::DoNotOptimize(overlay_lazy_count());
  }
  if (overlay_lazy_count() != kModules * kFuncs) state.SkipWithError("the cache was not indexed whole");
  state.SetItemsProcessed(state.iterations() * kModules * kFuncs);
}
BENCHMARK(BM_LoaderRescan)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
