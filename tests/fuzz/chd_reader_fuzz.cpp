// Fuzz target for the CHD reader: the input is written to a file ending in
// ".chd" and opened through the disc image reader (header, map, metadata
// chain, track walk, volume descriptor), then every hunk and sector is read.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "disc/chd_reader.h"
#include "disc/iso_reader.h"
#include "fuzz_files.h"

namespace {

const std::string& scratch_path() {
  static const std::string path = (fuzz::dir() / "input.chd").string();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = scratch_path();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);

  chd_file* chd = nullptr;
  if (chd_open(path.c_str(), CHD_OPEN_READ, nullptr, &chd) == CHDERR_NONE) {
    const chd_header* h = chd_get_header(chd);
    std::vector<uint8_t> hunk(h->hunkbytes);
    for (uint32_t i = 0; i < h->totalhunks && i < 4096; ++i) chd_read(chd, i, hunk.data());
    char text[256] = {};
    chd_get_metadata(chd, 0, 0, text, 255, nullptr, nullptr, nullptr);
    chd_close(chd);
  }

  PS1::ISOReader r;
  if (r.Open(path)) {
    uint8_t raw[2352], user[2048];
    const uint32_t n = r.GetSectorCount();
    for (uint32_t lba = 0; lba < n && lba < 8192; ++lba) {
      r.ReadRawSector(lba, raw);
      r.ReadSector(lba, user);
    }
    r.ListFiles("");
  }
  return 0;
}
