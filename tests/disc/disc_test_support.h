// Fixtures for the disc reader's tests: whole discs packed by the disc image
// builder at test time, and small cooked images laid out byte by byte where
// a test needs a particular (often malformed) volume descriptor or
// directory record.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "tools/mkdisc/disc_image.h"

namespace disc_test {

namespace fs = std::filesystem;

inline std::vector<uint8_t> read_bytes(const fs::path& p) {
  // The whole file in one read (empty when it cannot be read).
  const std::string text = kvtest::read_text(p);
  return std::vector<uint8_t>(text.begin(), text.end());
}

inline void write_bytes(const fs::path& p, const std::vector<uint8_t>& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

inline std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// Filler whose bytes differ with the seed and the position.
inline std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 0x9E3779B9u;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v[i] = uint8_t(x >> 7);
  }
  return v;
}

// A raw image file of `sectors` 2,352-byte sectors; every byte of sector s
// is (s * 7 + i) & 0xFF, so the sector a read came from can be told.
inline std::vector<uint8_t> stamped_raw(uint32_t sectors, uint32_t first = 0) {
  std::vector<uint8_t> v(size_t(sectors) * 2352);
  for (uint32_t s = 0; s < sectors; ++s)
    for (size_t i = 0; i < 2352; ++i) v[size_t(s) * 2352 + i] = uint8_t((s + first) * 7 + i);
  return v;
}

// A disc packed by the image builder: the data track with the given files
// and one audio tone track per entry of `tones` (seconds each).
struct BuiltDisc {
  fs::path iso, cue, bin;
  mkdisc::Disc disc;
  uint32_t data_sectors = 0;
};

inline BuiltDisc build_disc(const fs::path& dir, const std::vector<mkdisc::IsoFile>& files,
                            const std::vector<double>& tones = {}, bool split = false,
                            const std::string& stem = "game") {
  BuiltDisc b;
  std::string error;
  EXPECT_TRUE(mkdisc::build_iso("KV_TEST", files, &b.disc.data, &error)) << error;
  for (double seconds : tones) {
    mkdisc::AudioTrack t;
    EXPECT_TRUE(mkdisc::make_tone_track(441, seconds, &t, &error)) << error;
    b.disc.audio.push_back(std::move(t));
  }
  b.iso = dir / (stem + ".iso");
  b.cue = dir / (stem + ".cue");
  b.bin = dir / (stem + ".bin");
  EXPECT_TRUE(mkdisc::write_disc(b.disc, {b.iso, b.cue, split}, &error)) << error;
  b.data_sectors = b.disc.data.sectors();
  return b;
}

// --- hand-laid cooked images --------------------------------------------------

inline void put733(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    p[i] = uint8_t(v >> (8 * i));
    p[7 - i] = uint8_t(v >> (8 * i));
  }
}

// A cooked image of 2,048-byte sectors (never a multiple of 147 of them, so
// it is not taken for a raw one).
struct CookedImage {
  std::vector<uint8_t> bytes;
  explicit CookedImage(uint32_t sectors) : bytes(size_t(sectors) * 2048, 0) {}
  uint8_t* sector(uint32_t lba) { return bytes.data() + size_t(lba) * 2048; }

  // A primary volume descriptor at sector 16. `volume_id` is written as is
  // into the 32-byte field (the rest stays blank).
  void pvd(const std::string& volume_id, uint32_t root_lba, uint32_t root_size,
           uint8_t version = 1) {
    uint8_t* s = sector(16);
    s[0] = 1;
    std::memcpy(s + 1, "CD001", 5);
    s[6] = version;
    std::memset(s + 40, ' ', 32);
    std::memcpy(s + 40, volume_id.data(), std::min<size_t>(volume_id.size(), 32));
    uint8_t* root = s + 156;
    root[0] = 34;
    put733(root + 2, root_lba);
    put733(root + 10, root_size);
    root[25] = 0x02;
    root[32] = 1;
  }

  // A directory record at byte `offset` of sector `lba` with the identifier
  // bytes `id`; its length is 33 + id, rounded up to even, unless `length`
  // is given. Returns the offset just after it.
  size_t record(uint32_t lba, size_t offset, const std::string& id, uint32_t extent,
                uint32_t size, bool directory, int length = -1, int id_length = -1) {
    uint8_t* r = sector(lba) + offset;
    size_t len = length >= 0 ? size_t(length) : (33 + id.size() + 1) / 2 * 2;
    r[0] = uint8_t(len);
    put733(r + 2, extent);
    put733(r + 10, size);
    r[25] = directory ? 0x02 : 0x00;
    r[32] = uint8_t(id_length >= 0 ? id_length : int(id.size()));
    std::memcpy(r + 33, id.data(), id.size());
    return offset + len;
  }

  // The "." and ".." records a directory starts with; returns the offset after them.
  size_t dots(uint32_t lba, uint32_t self, uint32_t self_size, uint32_t parent) {
    size_t off = record(lba, 0, std::string(1, '\0'), self, self_size, true);
    return record(lba, off, std::string(1, '\1'), parent, 2048, true);
  }

  fs::path save(const fs::path& p) const {
    write_bytes(p, bytes);
    return p;
  }
};

}  // namespace disc_test
