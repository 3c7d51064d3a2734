// Sector reads per second from a raw (2,352-byte) image file, through the
// reader and through the flat interface the CD-ROM drive uses: sequential
// reads as a game loads a file, and reads that jump across the image as
// seeks do. The image (about 47 MB, 20,000 sectors) is written once to the
// temp folder and removed at exit.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "disc/iso_reader.h"
#include "disc/iso_reader_c.h"

namespace {

constexpr uint32_t kSectors = 20000;

struct BenchImage {
  std::filesystem::path path;
  BenchImage() {
    path = std::filesystem::temp_directory_path() /
           ("kv-disc-bench-" + std::to_string(::getpid()) + ".bin");
    std::ofstream out(path, std::ios::binary);
    std::vector<char> sector(PS1::kRawSectorBytes);
    for (uint32_t s = 0; s < kSectors; ++s) {
      for (size_t i = 0; i < sector.size(); ++i) sector[i] = char(s * 7 + i);
      out.write(sector.data(), std::streamsize(sector.size()));
    }
  }
  ~BenchImage() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

const BenchImage& image() {
  static BenchImage img;
  return img;
}

// Sequential, or striding by a large odd step so every read seeks far.
uint32_t next_lba(uint32_t lba, bool jump) { return (lba + (jump ? 7919 : 1)) % kSectors; }

void BM_ReaderUserData(benchmark::State& st) {
  PS1::ISOReader r;
  if (!r.Open(image().path.string())) {
    st.SkipWithError("cannot open the image");
    return;
  }
  uint8_t buf[PS1::kUserSectorBytes];
  uint32_t lba = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(r.ReadSector(lba, buf));
    lba = next_lba(lba, st.range(0) != 0);
  }
  st.SetItemsProcessed(int64_t(st.iterations()));
  st.SetBytesProcessed(int64_t(st.iterations()) * PS1::kUserSectorBytes);
}
BENCHMARK(BM_ReaderUserData)->ArgName("jump")->Arg(0)->Arg(1);

void BM_ReaderRaw(benchmark::State& st) {
  PS1::ISOReader r;
  if (!r.Open(image().path.string())) {
    st.SkipWithError("cannot open the image");
    return;
  }
  uint8_t buf[PS1::kRawSectorBytes];
  uint32_t lba = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(r.ReadRawSector(lba, buf));
    lba = next_lba(lba, st.range(0) != 0);
  }
  st.SetItemsProcessed(int64_t(st.iterations()));
  st.SetBytesProcessed(int64_t(st.iterations()) * PS1::kRawSectorBytes);
}
BENCHMARK(BM_ReaderRaw)->ArgName("jump")->Arg(0)->Arg(1);

// The drive's path: a raw read through the handle, patch hook included.
void BM_FlatRaw(benchmark::State& st) {
  void* h = iso_open(image().path.string().c_str());
  if (!h) {
    st.SkipWithError("cannot open the image");
    return;
  }
  uint8_t buf[PS1::kRawSectorBytes];
  uint32_t lba = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(iso_read_raw_sector(h, int(lba), buf, int(sizeof buf)));
    lba = next_lba(lba, false);
  }
  st.SetItemsProcessed(int64_t(st.iterations()));
  iso_close(h);
}
BENCHMARK(BM_FlatRaw);

}  // namespace

BENCHMARK_MAIN();
