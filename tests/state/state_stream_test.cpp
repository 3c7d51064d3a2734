// The snapshot cursor stream: measuring passes, bounds on writes and reads,
// little-endian layout.
#include <gtest/gtest.h>

#include <cstring>

#include "core/psx_state_stream.h"

// A null buffer of size 0 makes each write succeed and only advance the count: 4 + 5 + 4 = 13
// bytes, the size a real buffer would need.
TEST(StateStream, MeasuringPassCountsWithoutWriting) {
  PstStream s = pst_stream(nullptr, 0);
  const uint8_t run[5] = {1, 2, 3, 4, 5};
  EXPECT_EQ(pst_w_u32(&s, 7), 1);
  EXPECT_EQ(pst_w_bytes(&s, run, sizeof run), 1);
  EXPECT_EQ(pst_w_u32(&s, 9), 1);
  EXPECT_EQ(s.count, 13u);
}

TEST(StateStream, WritesAreLittleEndianAndBounded) {
  uint8_t buf[6];
  std::memset(buf, 0xEE, sizeof buf);
  PstStream s = pst_stream(buf, sizeof buf);
  EXPECT_EQ(pst_w_u32(&s, 0x11223344u), 1);
  // The refused write must also leave the count at 4, or the 2-byte write further down would not
  // fit in the last 2 bytes.
  EXPECT_EQ(pst_w_u32(&s, 0x55667788u), 0) << "only 2 bytes remain";
  const uint8_t expected[6] = {0x44, 0x33, 0x22, 0x11, 0xEE, 0xEE};
  EXPECT_EQ(std::memcmp(buf, expected, sizeof buf), 0) << "a failed write writes nothing";
  EXPECT_EQ(s.count, 4u);
  const uint8_t two[2] = {0xAB, 0xCD};
  EXPECT_EQ(pst_w_bytes(&s, two, 2), 1);
  EXPECT_EQ(pst_w_bytes(&s, two, 1), 0) << "the buffer is full";
  EXPECT_EQ(s.count, 6u);
}

TEST(StateStream, ReadsFailWhenTooFewBytesRemain) {
  const uint8_t buf[7] = {0x78, 0x56, 0x34, 0x12, 0xCD, 0xAB, 0x99};
  PstStream s = pst_reader(buf, sizeof buf);
  uint32_t v = 0;
  uint16_t h = 0;
  EXPECT_EQ(pst_r_u32(&s, &v), 1);
  EXPECT_EQ(v, 0x12345678u);
  // Three bytes remain, too few for this read but enough for the 2-byte one after it, which
  // continues from the same place: 0xCD, 0xAB gives 0xABCD.
  EXPECT_EQ(pst_r_u32(&s, &v), 0);
  EXPECT_EQ(v, 0x12345678u) << "a failed read leaves the output alone";
  EXPECT_EQ(pst_r_u16(&s, &h), 1);
  EXPECT_EQ(h, 0xABCDu);
  EXPECT_EQ(pst_r_u16(&s, &h), 0);
  EXPECT_EQ(s.count, 6u);

  // Null works differently here than for a writer: the read fails even though a length of 4 is
  // claimed.
  PstStream none = pst_reader(nullptr, 4);
  EXPECT_EQ(pst_r_u32(&none, &v), 0) << "nothing to read from";
}

TEST(StateStream, SixteenAndSixtyFourBitFieldsRoundTrip) {
  uint8_t buf[10];
  PstStream w = pst_stream(buf, sizeof buf);
  EXPECT_EQ(pst_w_u16(&w, 0xBEEF), 1);
  EXPECT_EQ(pst_w_u64(&w, 0x0102030405060708ull), 1);
  EXPECT_EQ(pst_w_u16(&w, 1), 0) << "the buffer is full";
  // The 64-bit field starts at byte 2, unaligned and low byte first, and ends at byte 9.
  EXPECT_EQ(buf[0], 0xEF);
  EXPECT_EQ(buf[2], 0x08);
  EXPECT_EQ(buf[9], 0x01);
  PstStream r = pst_reader(buf, sizeof buf);
  uint16_t h = 0;
  uint64_t q = 0;
  EXPECT_EQ(pst_r_u16(&r, &h), 1);
  EXPECT_EQ(pst_r_u64(&r, &q), 1);
  EXPECT_EQ(h, 0xBEEF);
  EXPECT_EQ(q, 0x0102030405060708ull);
  EXPECT_EQ(pst_r_u64(&r, &q), 0);
  PstStream m = pst_stream(nullptr, 0);
  pst_w_u16(&m, 1);
  pst_w_u64(&m, 1);
  EXPECT_EQ(m.count, 10u) << "a measuring pass counts both";
}
