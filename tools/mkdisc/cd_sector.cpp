/*
 * Builds raw 2352-byte sectors around payload bytes that the caller supplies. Both encoders fill
 * the output from front to back: sync, address, doubled subheader, payload, then the EDC. The
 * order matters, because the EDC is computed from the bytes already placed in the output, and in
 * Form 1 the parity is filled last.
 */
#include "tools/mkdisc/cd_sector.h"

#include "disc/cd_ecc.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace mkdisc {
namespace {

// The EDC generator 0x8001801B with its bits reversed, for LSB-first shifting.
constexpr uint32_t kEdcPolyReflected = 0xD8018001u;

struct Tables {
  std::array<uint32_t, 256> edc{};
  Tables() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // Each pass shifts out one low bit and folds in the polynomial if that bit was set, so eight
      // passes give the effect of a whole byte.
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1) ? kEdcPolyReflected : 0);
      edc[i] = c;
    }
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

}  // namespace

void lba_to_bcd_msf(uint32_t lba, uint8_t msf[3]) {
  // LBA 0 becomes frame 150, which is stored as 00 02 00.
  uint32_t abs = lba + kLeadFrames;
  msf[0] = to_bcd(abs / (60 * kFramesPerSecond));
  msf[1] = to_bcd(abs / kFramesPerSecond % 60);
  msf[2] = to_bcd(abs % kFramesPerSecond);
}

void frames_to_msf_text(uint32_t frames, char out[9]) {
  // The modulo keeps the minutes to two digits, so the text and its terminator fill the 9 bytes
  // exactly.
  std::snprintf(out, 9, "%02u:%02u:%02u", unsigned(frames / 4500 % 100),
                unsigned(frames / kFramesPerSecond % 60), unsigned(frames % kFramesPerSecond));
}

uint32_t edc_compute(const uint8_t* data, size_t size) {
  const Tables& t = tables();
  uint32_t crc = 0;
  for (size_t i = 0; i < size; ++i) crc = (crc >> 8) ^ t.edc[(crc ^ data[i]) & 0xFF];
  return crc;
}

void ecc_fill(uint8_t sector[kRawSectorBytes]) { cd_ecc_fill(sector, true); }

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
  // Covers bytes 16 to 2071, both subheader copies and the user data; sync and header stay
  // outside.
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
  // Covers bytes 16 to 2347, so the longer payload is included whole.
  const uint32_t edc = edc_compute(out + kSubheaderOffset, kForm2EdcOffset - kSubheaderOffset);
  for (int i = 0; i < 4; ++i) out[kForm2EdcOffset + i] = uint8_t(edc >> (8 * i));
}

}  // namespace mkdisc
