// Raw sector encoding: BCD addresses, the Mode 2 Form 1 layout, and EDC/ECC
// checked against the independent computation in mkdisc_support.h.
#include <gtest/gtest.h>

#include <array>

#include "mkdisc_support.h"
#include "tools/mkdisc/cd_sector.h"

using namespace mkdisc;
using mkdisc_test::bad_ecc_codewords;
using mkdisc_test::pattern;
using mkdisc_test::reference_edc;
using mkdisc_test::stored_edc;

// Checks the sector encoder alone, without a disc or any file. It starts with the address
// conversions and the EDC, then encodes whole Mode 2 Form 1 sectors and passes them to the
// reference checks, which share no code with the encoder. The last test also damages sectors on
// purpose to prove that the ECC checker can fail.
TEST(MkdiscSector, BcdAddressOfLba) {
  struct Case {
    uint32_t lba;
    std::array<uint8_t, 3> msf;
  } cases[] = {
      {0, {0x00, 0x02, 0x00}},       {1, {0x00, 0x02, 0x01}},
      {16, {0x00, 0x02, 0x16}},      {74, {0x00, 0x02, 0x74}},
      {75, {0x00, 0x03, 0x00}},      {4350, {0x01, 0x00, 0x00}},
      {4349, {0x00, 0x59, 0x74}},    {44850, {0x10, 0x00, 0x00}},
      {kMaxDiscSectors - 1, {0x99, 0x59, 0x74}},
  };
  for (const Case& c : cases) {
    uint8_t msf[3];
    // LBA 4349 is 4,499 sectors from the start of the address count, or 59 * 75 + 74, hence
    // 00:59:74; the next one rolls over to 01:00:00.
    lba_to_bcd_msf(c.lba, msf);
    EXPECT_EQ(msf[0], c.msf[0]) << c.lba;
    EXPECT_EQ(msf[1], c.msf[1]) << c.lba;
    EXPECT_EQ(msf[2], c.msf[2]) << c.lba;
  }
}

// Unlike the header address, the cue text adds no two-second offset: 150 gives 00:02:00 and 0
// gives 00:00:00.
TEST(MkdiscSector, CuePositionText) {
  struct Case {
    uint32_t frames;
    const char* text;
  } cases[] = {{0, "00:00:00"}, {74, "00:00:74"}, {150, "00:02:00"}, {4500, "01:00:00"},
               {4500 * 72 + 75 * 59 + 74, "72:59:74"}};
  for (const Case& c : cases) {
    char text[9];
    frames_to_msf_text(c.frames, text);
    EXPECT_STREQ(text, c.text);
  }
}

TEST(MkdiscSector, EdcMatchesPublishedGenerator) {
  // The reference itself is pinned to the known polynomial before it is used to judge edc_compute.
  EXPECT_EQ(mkdisc_test::edc_generator(), 0x8001801Bu);
  for (size_t n : {size_t(0), size_t(1), size_t(7), size_t(2056), size_t(2332)}) {
    std::vector<uint8_t> data = pattern(n, uint32_t(n) + 1);
    EXPECT_EQ(edc_compute(data.data(), n), reference_edc(data.data(), n)) << n;
  }
}

TEST(MkdiscSector, Mode2Form1Layout) {
  std::vector<uint8_t> user = pattern(kUserBytes, 3);
  uint8_t raw[kRawSectorBytes];
  // 4350 + 16 + 150 is 4,516 sectors, one minute and 16 sectors, so the header reads 01 00 16.
  encode_mode2_form1(4350 + 16, user.data(), 0x89, raw);
  const uint8_t sync[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
  EXPECT_EQ(std::memcmp(raw, sync, 12), 0);
  EXPECT_EQ(raw[12], 0x01);
  EXPECT_EQ(raw[13], 0x00);
  EXPECT_EQ(raw[14], 0x16);
  EXPECT_EQ(raw[15], 2);
  const uint8_t sub[8] = {0, 0, 0x89, 0, 0, 0, 0x89, 0};
  EXPECT_EQ(std::memcmp(raw + 16, sub, 8), 0);
  EXPECT_EQ(std::memcmp(raw + 24, user.data(), kUserBytes), 0);
  EXPECT_EQ(stored_edc(raw), reference_edc(raw + 16, 2056));
}

// Every P and Q codeword of sectors with varied contents, addresses and
// submodes satisfies the parity checks, and the header is left out of them.
TEST(MkdiscSector, EccSatisfiesParityChecks) {
  struct Case {
    const char* what;
    uint32_t lba;
    uint8_t submode;
    std::vector<uint8_t> user;
  } cases[] = {
      {"zero data at LBA 0", 0, 0x08, std::vector<uint8_t>(kUserBytes, 0)},
      {"all ones", 1234, 0x89, std::vector<uint8_t>(kUserBytes, 0xFF)},
      {"pattern", 16, 0x09, pattern(kUserBytes, 7)},
      {"pattern at the last address", kMaxDiscSectors - 1, 0x08, pattern(kUserBytes, 8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t raw[kRawSectorBytes];
    encode_mode2_form1(c.lba, c.user.data(), c.submode, raw);
    EXPECT_EQ(bad_ecc_codewords(raw), 0);
    EXPECT_EQ(stored_edc(raw), reference_edc(raw + 16, 2056));

    // The same data at another address has the same parity.
    uint8_t moved[kRawSectorBytes];
    // The modulo keeps the moved address valid: the last LBA wraps round to 776.
    encode_mode2_form1((c.lba + 777) % kMaxDiscSectors, c.user.data(), c.submode, moved);
    // 276 bytes are 172 of P and 104 of Q parity. They match only because the header counts as
    // zero in the ECC.
    EXPECT_EQ(std::memcmp(raw + kEccPOffset, moved + kEccPOffset, 276), 0);

    // The checker is not blind: one changed byte of data, subheader or
    // parity breaks codewords.
    for (size_t at : {size_t(18), size_t(24 + 1000), size_t(2072), size_t(2300)}) {
      uint8_t bad[kRawSectorBytes];
      std::memcpy(bad, raw, sizeof bad);
      bad[at] ^= 0x40;
      EXPECT_GT(bad_ecc_codewords(bad), 0) << at;
    }
  }
}
