// The guest toolchain produces a raw R3000 image whose entry sets up the stack.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <vector>

TEST(GuestToolchain, HelloImageStartsWithStackSetup) {
  std::ifstream in(KV_BUILD_DIR "/guest/hello/guest_hello.bin", std::ios::binary);
  ASSERT_TRUE(in) << "guest_hello.bin was not built";
  std::vector<uint8_t> img((std::istreambuf_iterator<char>(in)), {});
  ASSERT_GE(img.size(), 16u);
  auto word = [&](size_t i) {
    return uint32_t(img[i]) | uint32_t(img[i + 1]) << 8 | uint32_t(img[i + 2]) << 16 |
           uint32_t(img[i + 3]) << 24;
  };
  // lui $sp, 0x801f ; ori $sp, $sp, 0xfff0  (la $sp, 0x801ffff0)
  EXPECT_EQ(word(0), 0x3C1D801Fu);
  EXPECT_EQ(word(4), 0x37BDFFF0u);
  // No instruction beyond the MIPS I set: the image holds no 64-bit or
  // MIPS32 opcodes such as sync, movn/movz or mul.
  for (size_t i = 0; i + 4 <= img.size(); i += 4) {
    uint32_t w = word(i);
    uint32_t op = w >> 26, fn = w & 63;
    EXPECT_FALSE(op == 0 && (fn == 0x0A || fn == 0x0B || fn == 0x0F)) << std::hex << w;
    EXPECT_NE(op, 0x1Cu) << std::hex << w;  // SPECIAL2 (mul, madd)
  }
}
