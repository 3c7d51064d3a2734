#include "disc/cd_ecc.h"

#include <array>
#include <cstddef>
#include <cstring>

namespace {

constexpr size_t kHeaderOffset = 12;
constexpr size_t kEccPOffset = 2076;  // 172 bytes of P parity
constexpr size_t kEccQOffset = 2248;  // 104 bytes of Q parity

// GF(2^8) with x^8+x^4+x^3+x^2+1: mul2[i] = i*alpha, div3[i*(alpha+1)] = i.
struct GfTables {
  std::array<uint8_t, 256> mul2{};
  std::array<uint8_t, 256> div3{};
  GfTables() {
    for (uint32_t i = 0; i < 256; ++i) {
      const uint8_t m = uint8_t((i << 1) ^ ((i & 0x80) ? 0x11D : 0));
      mul2[i] = m;
      div3[uint8_t(i ^ m)] = uint8_t(i);
    }
  }
};

const GfTables& gf() {
  static const GfTables t;
  return t;
}

// One parity family over the 2,340 bytes from offset 12 taken as 16-bit words
// split into two byte planes. `majors` vectors (both planes interleaved) of
// `minors` data bytes each; vector v starts at byte (v/2)*major_step + (v&1)
// and advances by minor_step, wrapping around the region. The two parity
// bytes of vector v go to dest[v] and dest[v + majors].
void ecc_family(const uint8_t* region, size_t majors, size_t minors, size_t major_step,
                size_t minor_step, uint8_t* dest) {
  const GfTables& t = gf();
  const size_t size = majors * minors;
  for (size_t v = 0; v < majors; ++v) {
    size_t index = (v >> 1) * major_step + (v & 1);
    uint8_t a = 0, b = 0;
    for (size_t m = 0; m < minors; ++m) {
      const uint8_t x = region[index];
      index += minor_step;
      if (index >= size) index -= size;
      a ^= x;
      b ^= x;
      a = t.mul2[a];
    }
    a = t.div3[uint8_t(t.mul2[a] ^ b)];
    dest[v] = a;
    dest[v + majors] = uint8_t(a ^ b);
  }
}

}  // namespace

void cd_ecc_fill(uint8_t* sector, bool zero_header) {
  uint8_t header[4];
  std::memcpy(header, sector + kHeaderOffset, 4);
  if (zero_header) std::memset(sector + kHeaderOffset, 0, 4);
  ecc_family(sector + kHeaderOffset, 86, 24, 2, 86, sector + kEccPOffset);
  ecc_family(sector + kHeaderOffset, 52, 43, 86, 88, sector + kEccQOffset);
  std::memcpy(sector + kHeaderOffset, header, 4);
}
