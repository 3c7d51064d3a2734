/*
 * Checks how patch text and option values become guest bytes. Hex text is parsed into a byte
 * vector, encoding and operator names are parsed into enum values, and a decimal option value plus
 * an addend is written little-endian into a caller's buffer. Range checks decide whether an
 * option's limits fit an encoding, and the lui/ori check decides whether two MIPS instructions in
 * a guard build one constant. The tests share no state; each makes its own buffers, which also
 * show what a refused call leaves behind.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mods/mod_patch_encoding.h"

namespace {
using namespace KestrovanV4;
using Bytes = std::vector<uint8_t>;

// Whitespace and underscores may stand between digits in either case, and empty text is a valid
// list of no bytes. A 0x prefix fails because x is not a hex digit, and abc fails because its last
// digit has no partner.
TEST(ModHexBytes, ParsesOrRefuses) {
  struct Case {
    const char* text;
    bool ok;
    Bytes bytes;
  };
  const Case cases[] = {
      {"0C 00_24 0b", true, {0x0C, 0x00, 0x24, 0x0B}},
      {"0c00_2408", true, {0x0C, 0x00, 0x24, 0x08}},
      {"\t0a\r\n\v\fFf", true, {0x0A, 0xFF}},
      {"", true, {}},
      {"0x0C", false, {}},
      {"0g", false, {}},
      {"abc", false, {}},
  };
  for (const Case& c : cases) {
    Bytes out;
    EXPECT_EQ(parse_hex_bytes(c.text, out), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(out, c.bytes) << c.text;
    }
  }
}

// The digit count is checked before the output is touched, so 012 leaves the old 9, 9. Digits are
// then converted pair by pair into a cleared vector, so 01zz02 leaves just 0x01. A caller must not
// use the vector after false.
TEST(ModHexBytes, OddCountLeavesOutputAndBadDigitKeepsThePrefix) {
  Bytes out = {9, 9};
  EXPECT_FALSE(parse_hex_bytes("012", out));
  EXPECT_EQ(out, (Bytes{9, 9}));
  EXPECT_FALSE(parse_hex_bytes("01zz02", out));
  EXPECT_EQ(out, (Bytes{0x01}));
}

TEST(ModValueEncoding, NamesAndOperators) {
  EXPECT_EQ(parse_value_encoding("u8"), ModValueEncoding::u8);
  EXPECT_EQ(parse_value_encoding("u16le"), ModValueEncoding::u16le);
  EXPECT_EQ(parse_value_encoding("u32le"), ModValueEncoding::u32le);
  EXPECT_EQ(parse_value_encoding("mips_lui_ori_u32"), ModValueEncoding::mips_lui_ori_u32);
  EXPECT_FALSE(parse_value_encoding("U8"));
  EXPECT_FALSE(parse_value_encoding("u16be"));
  const char* ops[] = {"eq", "ne", "lt", "le", "gt", "ge"};
  // The cast ties the enum's order to this list: eq must be 0 and ge must be 5, so reordering the
  // enum breaks the test.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(parse_integer_predicate_op(ops[i]), static_cast<ModIntegerPredicateOp>(i));
  EXPECT_FALSE(parse_integer_predicate_op("=="));
}

TEST(ModValueEncoding, OptionRangeFits) {
  struct Case {
    int64_t min, max, addend;
    ModValueEncoding enc;
    bool fits;
  };
  constexpr int64_t kMax = INT64_MAX, kMin = INT64_MIN;
  // Both limits must fit after the addend: 1..256 with -1 becomes 0..255 and fits u8, while 0..255
  // with 1 reaches 256 and does not. The last two rows would overflow int64_t when the addend is
  // applied and must be refused, not wrapped.
  const Case cases[] = {
      {0, 255, 0, ModValueEncoding::u8, true},
      {0, 300, 0, ModValueEncoding::u8, false},
      {0, 255, 1, ModValueEncoding::u8, false},
      {1, 256, -1, ModValueEncoding::u8, true},
      {-1, 10, 0, ModValueEncoding::u32le, false},
      {0, 0xFFFF, 0, ModValueEncoding::u16le, true},
      {0, 0xFFFFFFFF, 0, ModValueEncoding::mips_lui_ori_u32, true},
      {0, kMax, 1, ModValueEncoding::u32le, false},
      {kMin, 0, -1, ModValueEncoding::u32le, false},
  };
  for (const Case& c : cases) {
    ModOption o;
    o.type = ModOptionType::integer;
    o.min = c.min;
    o.max = c.max;
    EXPECT_EQ(option_range_fits_encoding(o, c.enc, c.addend), c.fits) << c.min << ".." << c.max << " + " << c.addend;
  }
}

TEST(ModValueEncoding, WritesTheBytesOfEachEncoding) {
  Bytes b(4, 0);
  // 4660 is 0x1234, stored low byte first as 34 12. The caller's pointer already includes the
  // offset, so the first two bytes stay zero.
  ASSERT_TRUE(mod_encode_option_value("4660", 0, ModValueEncoding::u16le, b.data() + 2));
  EXPECT_EQ(b, (Bytes{0, 0, 0x34, 0x12}));
  ASSERT_TRUE(mod_encode_option_value("41", 1, ModValueEncoding::u32le, b.data()));
  EXPECT_EQ(b, (Bytes{42, 0, 0, 0}));
  // The pair keeps its opcode and register halves.
  Bytes pair = {0x00, 0x00, 0x04, 0x3c, 0x00, 0x00, 0x84, 0x34};
  // 305419896 is 0x12345678. The high half 0x1234 goes into the lui immediate at bytes 0-1 and the
  // low half 0x5678 into the ori immediate at bytes 4-5.
  ASSERT_TRUE(mod_encode_option_value("305419896", 0, ModValueEncoding::mips_lui_ori_u32, pair.data()));
  EXPECT_EQ(pair, (Bytes{0x34, 0x12, 0x04, 0x3c, 0x78, 0x56, 0x84, 0x34}));

  // A refused value must leave the destination as it was. The four refusals are 256 above u8, 0 -
  // 1 below zero, a sum past INT64_MAX, and 01, whose leading zero is not accepted.
  Bytes untouched = {7, 7, 7, 7};
  EXPECT_FALSE(mod_encode_option_value("256", 0, ModValueEncoding::u8, untouched.data()));
  EXPECT_FALSE(mod_encode_option_value("0", -1, ModValueEncoding::u8, untouched.data()));
  EXPECT_FALSE(mod_encode_option_value("9223372036854775807", 1, ModValueEncoding::u32le, untouched.data()));
  EXPECT_FALSE(mod_encode_option_value("01", 0, ModValueEncoding::u8, untouched.data()));
  EXPECT_EQ(untouched, (Bytes{7, 7, 7, 7}));
}

// The pair counts as linked when the lui has no rs bits and loads a register other than r0, and
// the ori both reads and writes that same register. Words are little-endian, so 00 00 84 34 is
// 0x34840000. Eight bytes must remain from the offset, which need not be aligned.
TEST(ModValueEncoding, LinkedLuiOriPair) {
  struct Case {
    Bytes guard;
    uint64_t offset;
    bool linked;
  };
  const Case cases[] = {
      {{0x00, 0x00, 0x04, 0x3c, 0x00, 0x00, 0x84, 0x34}, 0, true},   // lui a0 / ori a0, a0
      {{0x00, 0x00, 0x00, 0x3c, 0x00, 0x00, 0x00, 0x34}, 0, false},  // into r0
      {{0x00, 0x00, 0x04, 0x3c, 0x00, 0x00, 0x85, 0x34}, 0, false},  // ori a1, a0
      {{0x00, 0x00, 0x24, 0x3c, 0x00, 0x00, 0x84, 0x34}, 0, false},  // rs bits set in the lui
      {{0x00, 0x00, 0x04, 0x3c, 0x00, 0x00, 0x84, 0x24}, 0, false},  // addiu, not ori
      {{0xFF, 0x00, 0x00, 0x04, 0x3c, 0x00, 0x00, 0x84, 0x34}, 1, true},
      {{0x00, 0x00, 0x04, 0x3c, 0x00, 0x00, 0x84}, 0, false},  // short
  };
  for (const Case& c : cases) EXPECT_EQ(mips_lui_ori_linked(c.guard, c.offset), c.linked);
}

}  // namespace
