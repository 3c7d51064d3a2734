#include "tools/mkdisc/cd_sector.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace mkdisc {
namespace {

// The EDC generator 0x8001801B with its bits reversed, for LSB-first shifting.
constexpr uint32_t kEdcPolyReflected = 0xD8018001u;

struct Tables {
  std::array<uint32_t, 256> edc{};
  // GF(2^8) with x^8+x^4+x^3+x^2+1: mul2[i] = i*alpha, div3[i*(alpha+1)] = i.
  std::array<uint8_t, 256> mul2{};
  std::array<uint8_t, 256> div3{};
  Tables() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1) ? kEdcPolyReflected : 0);
      edc[i] = c;
      uint8_t m = uint8_t((i << 1) ^ ((i & 0x80) ? 0x11D : 0));
      mul2[i] = m;
      div3[uint8_t(i ^ m)] = uint8_t(i);
    }
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

// One parity family over the 2,340 bytes from offset 12 taken as 16-bit words
// split into two byte planes. `majors` vectors (both planes interleaved) of
// `minors` data bytes each; vector v starts at byte (v/2)*major_step + (v&1)
// and advances by minor_step, wrapping around the region. The two parity
// bytes of vector v go to dest[v] and dest[v + majors].
void ecc_family(const uint8_t* region, size_t majors, size_t minors, size_t major_step,
                size_t minor_step, uint8_t* dest) {
  const Tables& t = tables();
  const size_t size = majors * minors;
  for (size_t v = 0; v < majors; ++v) {
    size_t index = (v >> 1) * major_step + (v & 1);
    uint8_t a = 0, b = 0;
    for (size_t m = 0; m < minors; ++m) {
      uint8_t x = region[index];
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

void lba_to_bcd_msf(uint32_t lba, uint8_t msf[3]) {
  uint32_t abs = lba + kLeadFrames;
  msf[0] = to_bcd(abs / (60 * kFramesPerSecond));
  msf[1] = to_bcd(abs / kFramesPerSecond % 60);
  msf[2] = to_bcd(abs % kFramesPerSecond);
}

void frames_to_msf_text(uint32_t frames, char out[9]) {
  std::snprintf(out, 9, "%02u:%02u:%02u", unsigned(frames / 4500 % 100),
                unsigned(frames / kFramesPerSecond % 60), unsigned(frames % kFramesPerSecond));
}

uint32_t edc_compute(const uint8_t* data, size_t size) {
  const Tables& t = tables();
  uint32_t crc = 0;
  for (size_t i = 0; i < size; ++i) crc = (crc >> 8) ^ t.edc[(crc ^ data[i]) & 0xFF];
  return crc;
}

void ecc_fill(uint8_t sector[kRawSectorBytes]) {
  uint8_t header[4];
  std::memcpy(header, sector + kHeaderOffset, 4);
  std::memset(sector + kHeaderOffset, 0, 4);
  ecc_family(sector + kHeaderOffset, 86, 24, 2, 86, sector + kEccPOffset);
  ecc_family(sector + kHeaderOffset, 52, 43, 86, 88, sector + kEccQOffset);
  std::memcpy(sector + kHeaderOffset, header, 4);
}

void encode_mode2_form1(uint32_t lba, const uint8_t user[kUserBytes], uint8_t submode,
                        uint8_t out[kRawSectorBytes]) {
  out[0] = 0x00;
  std::memset(out + 1, 0xFF, 10);
  out[11] = 0x00;
  lba_to_bcd_msf(lba, out + kHeaderOffset);
  out[15] = 2;
  const uint8_t sub[4] = {0, 0, submode, 0};
  std::memcpy(out + kSubheaderOffset, sub, 4);
  std::memcpy(out + kSubheaderOffset + 4, sub, 4);
  std::memcpy(out + kUserOffset, user, kUserBytes);
  uint32_t edc = edc_compute(out + kSubheaderOffset, kEdcOffset - kSubheaderOffset);
  for (int i = 0; i < 4; ++i) out[kEdcOffset + i] = uint8_t(edc >> (8 * i));
  ecc_fill(out);
}

void encode_mode2_form2(uint32_t lba, const uint8_t data[kForm2Bytes], const uint8_t subheader[4],
                        uint8_t out[kRawSectorBytes]) {
  out[0] = 0x00;
  std::memset(out + 1, 0xFF, 10);
  out[11] = 0x00;
  lba_to_bcd_msf(lba, out + kHeaderOffset);
  out[15] = 2;
  std::memcpy(out + kSubheaderOffset, subheader, 4);
  std::memcpy(out + kSubheaderOffset + 4, subheader, 4);
  std::memcpy(out + kUserOffset, data, kForm2Bytes);
  const uint32_t edc = edc_compute(out + kSubheaderOffset, kForm2EdcOffset - kSubheaderOffset);
  for (int i = 0; i < 4; ++i) out[kForm2EdcOffset + i] = uint8_t(edc >> (8 * i));
}

}  // namespace mkdisc
