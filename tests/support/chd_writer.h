// A small writer of CHD version 5 images for tests: hunks stored as they
// are (or given pre-compressed by the test), with either the plain map of
// hunk numbers or the compressed map (every kind coded in 4 bits), and a
// chain of metadata entries. Tests then damage the bytes to make bad files.
#pragma once
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kvtest {

inline constexpr uint32_t kChdFrame = 2448;

struct ChdMeta {
  uint32_t tag = 0;  // e.g. 'CHT2'
  std::string text;  // written with its terminating zero
};

// A hunk as the compressed map records it.
struct ChdHunk {
  enum Kind : uint8_t { kCodec0 = 0, kNone = 4, kSelf = 5, kParent = 6 } kind = kNone;
  std::vector<uint8_t> payload;  // kCodec0: the compressed bytes
  uint32_t self = 0;             // kSelf: the earlier hunk
  bool bad_crc = false;          // record a CRC that does not match
};

struct ChdSpec {
  uint32_t hunk_bytes = 8 * kChdFrame;
  uint32_t unit_bytes = kChdFrame;
  std::vector<uint8_t> data;  // the logical bytes, padded to whole hunks
  std::vector<ChdMeta> meta;
  bool compressed_map = false;
  uint32_t codec0 = 0x7A6C6962;  // 'zlib'; only with compressed_map
  // With compressed_map: per-hunk overrides (empty: every hunk kNone).
  std::vector<ChdHunk> hunks;
};

inline uint32_t chd_tag(const char* t) {
  return uint32_t(uint8_t(t[0])) << 24 | uint32_t(uint8_t(t[1])) << 16 |
         uint32_t(uint8_t(t[2])) << 8 | uint32_t(uint8_t(t[3]));
}

inline void chd_put_be(std::vector<uint8_t>& b, size_t at, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * (bytes - 1 - i)));
}

// Bitwise CRC-16/CCITT-FALSE (the reader uses a table).
inline uint16_t chd_test_crc16(const uint8_t* p, size_t n) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < n; ++i) {
    crc ^= uint16_t(p[i] << 8);
    for (int k = 0; k < 8; ++k) crc = uint16_t(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

struct ChdBits {
  std::vector<uint8_t> bytes;
  size_t bits = 0;
  void put(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
      if (bits % 8 == 0) bytes.push_back(0);
      if ((v >> i) & 1) bytes.back() |= uint8_t(0x80 >> (bits % 8));
      ++bits;
    }
  }
};

// The offsets of the pieces, for tests that damage them.
struct ChdLayout {
  size_t map_offset = 0;
  size_t meta_offset = 0;
  size_t first_hunk_offset = 0;
};

inline std::vector<uint8_t> chd_build(const ChdSpec& spec, ChdLayout* layout = nullptr) {
  const uint32_t hb = spec.hunk_bytes ? spec.hunk_bytes : 1;
  const size_t hunk_count = (spec.data.size() + hb - 1) / hb;
  std::vector<uint8_t> data = spec.data;
  data.resize(hunk_count * hb, 0);
  std::vector<uint8_t> out(124, 0);
  std::memcpy(out.data(), "MComprHD", 8);
  chd_put_be(out, 8, 124, 4);
  chd_put_be(out, 12, 5, 4);
  if (spec.compressed_map) chd_put_be(out, 16, spec.codec0, 4);
  chd_put_be(out, 32, spec.data.size(), 8);
  chd_put_be(out, 56, spec.hunk_bytes, 4);
  chd_put_be(out, 60, spec.unit_bytes, 4);
  ChdLayout lay;

  // Hunks first, then the map, then the metadata.
  lay.first_hunk_offset = out.size();
  std::vector<uint64_t> offsets(hunk_count, 0);
  std::vector<ChdHunk> hunks = spec.hunks;
  hunks.resize(hunk_count);
  for (size_t h = 0; h < hunk_count; ++h) {
    if (spec.compressed_map && hunks[h].kind == ChdHunk::kCodec0) {
      offsets[h] = out.size();
      out.insert(out.end(), hunks[h].payload.begin(), hunks[h].payload.end());
    } else if (!spec.compressed_map || hunks[h].kind == ChdHunk::kNone) {
      // The plain map counts in hunks, so align the hunk.
      if (!spec.compressed_map) out.resize((out.size() + hb - 1) / hb * hb, 0);
      offsets[h] = out.size();
      out.insert(out.end(), data.begin() + long(h * hb), data.begin() + long((h + 1) * hb));
    }
  }

  lay.map_offset = out.size();
  chd_put_be(out, 40, lay.map_offset, 8);
  if (!spec.compressed_map) {
    for (size_t h = 0; h < hunk_count; ++h) {
      out.resize(out.size() + 4, 0);
      chd_put_be(out, out.size() - 4, offsets[h] / hb, 4);
    }
  } else {
    ChdBits bits;
    for (int s = 0; s < 16; ++s) bits.put(4, 4);  // every kind a 4-bit code
    for (size_t h = 0; h < hunk_count; ++h) bits.put(hunks[h].kind, 4);
    std::vector<uint8_t> records(hunk_count * 12, 0);
    const uint64_t first = lay.first_hunk_offset;
    for (size_t h = 0; h < hunk_count; ++h) {
      const ChdHunk& k = hunks[h];
      uint16_t crc = chd_test_crc16(data.data() + h * hb, hb);
      if (k.bad_crc) crc ^= 0x5A5A;
      uint32_t length = 0;
      uint64_t offset = offsets[h];
      if (k.kind == ChdHunk::kCodec0) {
        length = uint32_t(k.payload.size());
        bits.put(length, 24);
        bits.put(crc, 16);
      } else if (k.kind == ChdHunk::kNone) {
        length = hb;
        bits.put(crc, 16);
      } else {
        offset = k.kind == ChdHunk::kSelf ? k.self : 0;
        bits.put(offset, 24);
        crc = 0;
      }
      uint8_t* r = &records[h * 12];
      r[0] = k.kind;
      for (int i = 0; i < 3; ++i) r[1 + i] = uint8_t(length >> (16 - 8 * i));
      for (int i = 0; i < 6; ++i) r[4 + i] = uint8_t(offset >> (40 - 8 * i));
      r[10] = uint8_t(crc >> 8);
      r[11] = uint8_t(crc);
    }
    // Stored hunks must follow each other from the first one.
    std::vector<uint8_t> head(16, 0);
    chd_put_be(head, 0, bits.bytes.size(), 4);
    chd_put_be(head, 4, first, 6);
    chd_put_be(head, 10, chd_test_crc16(records.data(), records.size()), 2);
    head[12] = 24;
    head[13] = 24;
    head[14] = 24;
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), bits.bytes.begin(), bits.bytes.end());
  }

  lay.meta_offset = spec.meta.empty() ? 0 : out.size();
  chd_put_be(out, 48, lay.meta_offset, 8);
  for (size_t i = 0; i < spec.meta.size(); ++i) {
    const ChdMeta& m = spec.meta[i];
    const size_t at = out.size();
    const size_t len = m.text.size() + 1;
    out.resize(at + 16 + len, 0);
    chd_put_be(out, at, m.tag, 4);
    out[at + 4] = 0x01;
    chd_put_be(out, at + 5, len, 3);
    const uint64_t next = i + 1 < spec.meta.size() ? at + 16 + len : 0;
    chd_put_be(out, at + 8, next, 8);
    std::memcpy(out.data() + at + 16, m.text.data(), m.text.size());
  }
  if (layout) *layout = lay;
  return out;
}

inline void chd_write_file(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// "TRACK:n TYPE:t SUBTYPE:NONE FRAMES:f PREGAP:p PGTYPE:g PGSUB:NONE POSTGAP:0".
inline ChdMeta chd_track2(int track, const std::string& type, int frames, int pregap = 0,
                          const std::string& pgtype = "MODE1") {
  return {chd_tag("CHT2"), "TRACK:" + std::to_string(track) + " TYPE:" + type +
                               " SUBTYPE:NONE FRAMES:" + std::to_string(frames) +
                               " PREGAP:" + std::to_string(pregap) + " PGTYPE:" + pgtype +
                               " PGSUB:NONE POSTGAP:0"};
}

}  // namespace kvtest
