// Takes a state container apart into its sections and puts it back
// together, so tests can drop, resize, reorder or corrupt single sections.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/crc32.h"
#include "state/boot_state.h"

namespace kvtest {

struct EditSection {
  uint32_t type = 0;
  uint32_t encoding = 0;
  std::vector<uint8_t> payload;
};

struct EditContainer {
  uint32_t header[9] = {};
  std::vector<EditSection> sections;
  std::vector<uint8_t> tail;  // bytes after the last counted section

  EditSection* find(uint32_t type) {
    for (auto& s : sections)
      if (s.type == type) return &s;
    return nullptr;
  }
};

inline uint32_t rd32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t rd64(const uint8_t* p) { return uint64_t(rd32(p)) | uint64_t(rd32(p + 4)) << 32; }
inline void wr32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}

// The buffer must be a well-formed container.
inline EditContainer split_container(const uint8_t* b, size_t n) {
  EditContainer c;
  for (int i = 0; i < 9; ++i) c.header[i] = rd32(b + 4 * i);
  size_t pos = BOOT_STATE_HEADER_BYTES;
  for (uint32_t i = 0; i < c.header[7]; ++i) {
    EditSection s;
    s.type = rd32(b + pos);
    s.encoding = rd32(b + pos + 4);
    const uint64_t size = uint64_t(rd32(b + pos + 8)) | uint64_t(rd32(b + pos + 12)) << 32;
    pos += 16;
    s.payload.assign(b + pos, b + pos + size);
    pos += size;
    c.sections.push_back(std::move(s));
  }
  c.tail.assign(b + pos, b + n);
  return c;
}

// The header's section count follows the section list; with `trailer` a
// fresh checksum trailer replaces the old tail.
inline std::vector<uint8_t> join_container(const EditContainer& c, bool trailer) {
  std::vector<uint8_t> out;
  for (int i = 0; i < 9; ++i) wr32(out, i == 7 ? uint32_t(c.sections.size()) : c.header[i]);
  for (const auto& s : c.sections) {
    wr32(out, s.type);
    wr32(out, s.encoding);
    wr32(out, uint32_t(s.payload.size()));
    wr32(out, 0);
    out.insert(out.end(), s.payload.begin(), s.payload.end());
  }
  if (trailer) {
    const uint32_t crc = crc32_compute(out.data(), out.size());
    wr32(out, BOOT_STATE_TRAILER_TAG);
    wr32(out, crc);
  } else {
    out.insert(out.end(), c.tail.begin(), c.tail.end());
  }
  return out;
}

}  // namespace kvtest
