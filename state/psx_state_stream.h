// The cursor stream through which every device writes and reads its section
// of a save state, boot state or determinism digest.
//
// Sections are fixed-order little-endian byte runs. A writer with a null
// `cur` only counts the bytes it would produce (a measuring pass), so a
// section's size comes from the same code that writes it. Every helper
// returns 1 on success and 0 when the field does not fit (or, reading, when
// there is no buffer); a failed call changes nothing.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

struct PstStream {
  uint8_t* cur;    // next byte; null for a measuring pass
  uint8_t* end;    // one past the buffer's last byte
  uint64_t count;  // bytes produced or consumed so far
};

// A stream over size bytes at buf (writing), or a measuring stream (null).
inline PstStream pst_writer(void* buf, size_t size) {
  uint8_t* p = static_cast<uint8_t*>(buf);
  return PstStream{p, p ? p + size : nullptr, 0};
}

// A stream that reads size bytes at buf. Readers never write through cur.
inline PstStream pst_reader(const void* buf, size_t size) {
  uint8_t* p = static_cast<uint8_t*>(const_cast<void*>(buf));
  return PstStream{p, p ? p + size : nullptr, 0};
}

inline int pst_w_bytes(PstStream* s, const void* src, size_t n) {
  if (!s->cur) {
    s->count += n;
    return 1;
  }
  if (!s->end || static_cast<size_t>(s->end - s->cur) < n) return 0;
  std::memcpy(s->cur, src, n);
  s->cur += n;
  s->count += n;
  return 1;
}

inline int pst_w_u32(PstStream* s, uint32_t v) {
  const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                        static_cast<uint8_t>(v >> 24)};
  return pst_w_bytes(s, b, 4);
}

inline int pst_w_u16(PstStream* s, uint16_t v) {
  const uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
  return pst_w_bytes(s, b, 2);
}

inline int pst_r_bytes(PstStream* s, void* dst, size_t n) {
  if (!s->cur || !s->end || static_cast<size_t>(s->end - s->cur) < n) return 0;
  std::memcpy(dst, s->cur, n);
  s->cur += n;
  s->count += n;
  return 1;
}

inline int pst_r_u32(PstStream* s, uint32_t* out) {
  uint8_t b[4];
  if (!pst_r_bytes(s, b, 4)) return 0;
  *out = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
  return 1;
}

inline int pst_r_u16(PstStream* s, uint16_t* out) {
  uint8_t b[2];
  if (!pst_r_bytes(s, b, 2)) return 0;
  *out = static_cast<uint16_t>(b[0] | b[1] << 8);
  return 1;
}
