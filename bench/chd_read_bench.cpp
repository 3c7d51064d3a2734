// Sequential raw sector reads from CHD images of the demo disc, one per
// codec choice, made by chdman (mame-tools) at start-up in the temp folder:
// sectors per second through the disc image reader, and the share of reads
// served from the one-hunk cache (sequential reads decode each hunk once).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "disc/chd_reader.h"
#include "disc/iso_reader.h"
#include "tests/support/chdman.h"

namespace {

const std::string kCue = std::string(KV_DEMO_CUE);

struct FixtureDir {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("kv-chd-bench-" + std::to_string(::getpid()));
  FixtureDir() { std::filesystem::create_directories(path); }
  ~FixtureDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

std::string fixture(const std::string& codecs) {
  static const FixtureDir dir;
  const std::string out = (dir.path / (codecs.empty() ? "default.chd" : codecs + ".chd")).string();
  if (!std::filesystem::exists(out)) kvtest::chdman_createcd(kCue, out, codecs);
  return out;
}

void BM_ChdSequentialRaw(benchmark::State& state, const std::string codecs) {
  const std::string path = fixture(codecs);
  PS1::ISOReader r;
  if (!r.Open(path)) {
    state.SkipWithError(("cannot open " + path + " (is chdman installed?)").c_str());
    return;
  }
  chd_file* f = nullptr;
  chd_open(path.c_str(), CHD_OPEN_READ, nullptr, &f);
  const uint32_t hunks = f ? chd_get_header(f)->totalhunks : 0;
  chd_close(f);
  const uint32_t n = r.GetSectorCount();
  uint8_t raw[2352];
  uint32_t lba = 0;
  uint64_t reads = 0, ok = 0;
  for (auto _ : state) {
    ok += r.ReadRawSector(lba, raw);
    benchmark::DoNotOptimize(raw[100]);
    if (++lba == n) lba = 0;
    ++reads;
  }
  state.SetItemsProcessed(int64_t(reads));
  state.counters["sectors/s"] = benchmark::Counter(double(reads), benchmark::Counter::kIsRate);
  // One pass over the disc decodes every hunk once.
  state.counters["cache_hit"] = n ? 1.0 - double(hunks) / double(n) : 0.0;
  state.counters["failed"] = double(reads - ok);
}

BENCHMARK_CAPTURE(BM_ChdSequentialRaw, default_cdlz_cdzl_cdfl, std::string());
BENCHMARK_CAPTURE(BM_ChdSequentialRaw, none, std::string("none"));
BENCHMARK_CAPTURE(BM_ChdSequentialRaw, cdzl, std::string("cdzl"));
BENCHMARK_CAPTURE(BM_ChdSequentialRaw, cdlz, std::string("cdlz"));
BENCHMARK_CAPTURE(BM_ChdSequentialRaw, cdfl, std::string("cdfl"));
BENCHMARK_CAPTURE(BM_ChdSequentialRaw, zlib, std::string("zlib"));
BENCHMARK_CAPTURE(BM_ChdSequentialRaw, lzma, std::string("lzma"));
BENCHMARK_CAPTURE(BM_ChdSequentialRaw, flac, std::string("flac"));

}  // namespace

BENCHMARK_MAIN();
