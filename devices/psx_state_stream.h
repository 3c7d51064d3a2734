// The cursor stream every device section of a snapshot is written and read
// through: fixed-order little-endian fields, no padding. A writer with a null
// cursor only counts the bytes it would produce, which is how a section's
// size is measured.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

struct PstStream {
  uint8_t* cur;        // next byte; null for a measuring pass
  const uint8_t* end;  // one past the buffer's last byte
  uint64_t count;      // bytes produced or consumed so far
};

// A stream that writes into (or reads from) [buf, buf + size); a null buf
// gives a measuring stream.
inline PstStream pst_stream(uint8_t* buf, size_t size) { return PstStream{buf, buf ? buf + size : nullptr, 0}; }
inline PstStream pst_reader(const uint8_t* buf, size_t size) {
  return PstStream{const_cast<uint8_t*>(buf), buf ? buf + size : nullptr, 0};
}

inline size_t pst_left(const PstStream* s) { return s->cur && s->end > s->cur ? size_t(s->end - s->cur) : 0; }

// Each returns 1 on success, 0 on failure (nothing written or read).
inline int pst_w_bytes(PstStream* s, const void* src, size_t len) {
  if (!s->cur) {
    s->count += len;
    return 1;
  }
  if (!s->end || pst_left(s) < len) return 0;
  if (len) std::memcpy(s->cur, src, len);
  s->cur += len;
  s->count += len;
  return 1;
}

inline int pst_w_u32(PstStream* s, uint32_t v) {
  const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  return pst_w_bytes(s, b, 4);
}

inline int pst_w_u16(PstStream* s, uint16_t v) {
  const uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
  return pst_w_bytes(s, b, 2);
}

inline int pst_w_u64(PstStream* s, uint64_t v) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = uint8_t(v >> (8 * i));
  return pst_w_bytes(s, b, 8);
}

inline int pst_r_bytes(PstStream* s, void* dst, size_t len) {
  if (!s->cur || pst_left(s) < len) return 0;
  if (len) std::memcpy(dst, s->cur, len);
  s->cur += len;
  s->count += len;
  return 1;
}

inline int pst_r_u32(PstStream* s, uint32_t* out) {
  uint8_t b[4];
  if (!pst_r_bytes(s, b, 4)) return 0;
  *out = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  return 1;
}

inline int pst_r_u16(PstStream* s, uint16_t* out) {
  uint8_t b[2];
  if (!pst_r_bytes(s, b, 2)) return 0;
  *out = uint16_t(b[0] | b[1] << 8);
  return 1;
}

inline int pst_r_u64(PstStream* s, uint64_t* out) {
  uint8_t b[8];
  if (!pst_r_bytes(s, b, 8)) return 0;
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t(b[i]) << (8 * i);
  *out = v;
  return 1;
}
