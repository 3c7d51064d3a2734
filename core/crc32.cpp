#include "core/crc32.h"

#include <cstring>

namespace {

// Slice-by-8 tables; row 0 is the byte-wise table. Built during static
// initialisation, so every thread sees them complete.
struct Crc32Tables {
  uint32_t t[8][256];
  Crc32Tables() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1u) ? 0xEDB88320u : 0u);
      t[0][i] = c;
    }
    for (int k = 1; k < 8; ++k)
      for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  }
};

const Crc32Tables s_tables;

}  // namespace

uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t len) {
  const auto& t = s_tables.t;
  while (len >= 8) {
    crc = t[7][data[0] ^ (crc & 0xFF)] ^ t[6][data[1] ^ ((crc >> 8) & 0xFF)] ^
          t[5][data[2] ^ ((crc >> 16) & 0xFF)] ^ t[4][data[3] ^ (crc >> 24)] ^ t[3][data[4]] ^
          t[2][data[5]] ^ t[1][data[6]] ^ t[0][data[7]];
    data += 8;
    len -= 8;
  }
  while (len--) crc = (crc >> 8) ^ t[0][(crc ^ *data++) & 0xFF];
  return crc;
}

uint32_t crc32_compute(const uint8_t* data, size_t len) {
  return ~crc32_update(0xFFFFFFFFu, data, len);
}
