/*
 * Pins the lookup table that turns 15-bit pixels into 8-bit RGB for a chosen screen model. The
 * tests build a table through make, which ties it to its destroy function, and read single pixels
 * back through map. Expected colours are exact integers, so a small change to a model's curve
 * shows up here. The last test leaves the tables aside and checks the primaries matrices
 * underneath against known sRGB figures, the white point and an inverse.
 */
#include <gtest/gtest.h>

#include <array>
#include <memory>

#include "gpu/color_lut.h"

namespace {

using LutPtr = std::unique_ptr<ColorLut, decltype(&color_lut_destroy)>;

// A negative strength asks for the kind's own default, and a wide value of 1 selects Display P3
// output.
LutPtr make(int32_t kind, double strength = -1, int32_t wide = 0) {
  const ColorLutParams p{kind, strength, wide};
  return LutPtr(color_lut_create(&p), &color_lut_destroy);
}

// Red sits in the low five bits of the pixel: 0x001F gives {255, 0, 0} on the raw screen.
std::array<int, 3> map(const ColorLut* lut, uint32_t pixel) {
  uint8_t r = 0, g = 0, b = 0;
  color_lut_map555(lut, pixel, &r, &g, &b);
  return {r, g, b};
}

struct LutCase {
  const char* what;
  int32_t kind;
  double strength;
  int32_t wide;
  uint32_t pixel;
  std::array<int, 3> rgb;
};

TEST(ColorLut, ScreenModels) {
  // Raw widens five bits to eight by repeating the top bits: level 1 becomes 1 << 3 | 1 >> 2 = 8,
  // and level 31 becomes 248 | 7 = 255.
  const LutCase cases[] = {
      {"raw white", 0, -1, 0, 0x7FFF, {255, 255, 255}},
      {"raw replicates bits", 0, -1, 0, 0x0421, {8, 8, 8}},
      {"raw red only", 0, -1, 0, 0x001F, {255, 0, 0}},
      {"crt black is lifted", 1, -1, 0, 0x0000, {13, 13, 13}},
      {"crt white is dimmed", 1, -1, 0, 0x7FFF, {246, 246, 246}},
      {"crt mid grey", 1, -1, 0, 0x4210, {121, 121, 121}},
      {"composite black", 2, -1, 0, 0x0000, {29, 29, 29}},
      {"composite white", 2, -1, 0, 0x7FFF, {244, 244, 244}},
      {"trinitron black", 3, -1, 0, 0x0000, {7, 7, 7}},
      {"trinitron white", 3, -1, 0, 0x7FFF, {249, 249, 249}},
      {"crt red on Display P3", 1, -1, 1, 0x001F, {220, 62, 37}},
      {"wide_gamut other than 1 is sRGB", 1, -1, 2, 0x7FFF, {246, 246, 246}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto lut = make(c.kind, c.strength, c.wide);
    ASSERT_NE(lut, nullptr);
    EXPECT_EQ(map(lut.get(), c.pixel), c.rgb);
    EXPECT_EQ(color_lut_is_passthrough(lut.get()), c.kind == 0 ? 1 : 0);
  }
}

TEST(ColorLut, StrengthChangesTheGamma) {
  // crt: gamma 2.4 at the default strength, 2.8 at strength 1 and above; a
  // higher gamma darkens mid tones but leaves black and white.
  auto base = make(1, -1), zero = make(1, 0), full = make(1, 1), over = make(1, 5);
  // 0x4210 is level 16 in all three channels, a mid grey where a change of gamma shows.
  EXPECT_EQ(map(zero.get(), 0x4210), map(base.get(), 0x4210));
  EXPECT_LT(map(full.get(), 0x4210)[0], map(base.get(), 0x4210)[0]);
  // Strength 5 gives the same result as 1, so the upper end is clamped.
  EXPECT_EQ(map(over.get(), 0x4210), map(full.get(), 0x4210));
  EXPECT_EQ(map(full.get(), 0x7FFF), map(base.get(), 0x7FFF));
  // composite's default strength is 0.25, not 0.
  EXPECT_NE(map(make(2, -1).get(), 0x4210), map(make(2, 0).get(), 0x4210));
  EXPECT_EQ(map(make(2, -1).get(), 0x4210), map(make(2, 0.25).get(), 0x4210));
}

TEST(ColorLut, NullParamsAndLookups) {
  // Null parameters give a raw table, not a failure.
  LutPtr raw(color_lut_create(nullptr), &color_lut_destroy);
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(color_lut_is_passthrough(raw.get()), 1);
  EXPECT_EQ(color_lut_is_passthrough(nullptr), 0);
  color_lut_destroy(nullptr);
  auto crt = make(1);
  EXPECT_EQ(map(crt.get(), 0x8000 | 0x4210), map(crt.get(), 0x4210));  // bit 15 ignored
  // Bits 16 to 31 are ignored as well, so a wider word finds the same entry.
  EXPECT_EQ(map(crt.get(), 0xFFFF7FFF), map(crt.get(), 0x7FFF));
}

TEST(ColorLut, ScreenKindNames) {
  const struct {
    const char* name;
    bool ok;
    int32_t kind;
  } cases[] = {{"raw", true, 0},   {"crt", true, 1},  {"composite", true, 2}, {"trinitron", true, 3},
               {"CRT", false, -7}, {"", false, -7}, {"crt ", false, -7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // -7 is no screen kind, so finding it afterwards proves that a failed lookup leaves the output
    // alone.
    int32_t kind = -7;
    EXPECT_EQ(screen_kind_from_name(c.name, &kind), c.ok);
    EXPECT_EQ(kind, c.kind);
  }
  int32_t kind = -7;
  EXPECT_FALSE(screen_kind_from_name(nullptr, &kind));
  EXPECT_FALSE(screen_kind_from_name("crt", nullptr));
}

TEST(ColorLut, PrimariesMatrices) {
  double m[3][3];
  rgb_to_xyz(m, kSrgb);
  const double srgb[3][3] = {{0.4124, 0.3576, 0.1805}, {0.2126, 0.7152, 0.0722}, {0.0193, 0.1192, 0.9505}};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(m[i][j], srgb[i][j], 1e-3) << i << "," << j;

  // White (1, 1, 1) maps to the white point with Y = 1.
  rgb_to_xyz(m, kDisplayP3);
  EXPECT_NEAR(m[1][0] + m[1][1] + m[1][2], 1.0, 1e-12);
  // For white, X / Y equals x / y of the white point, whatever the overall scale.
  EXPECT_NEAR((m[0][0] + m[0][1] + m[0][2]) / (m[1][0] + m[1][1] + m[1][2]), 0.3127 / 0.329, 1e-12);

  double inv[3][3];
  mat_inverse(inv, m);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      double s = 0;
      // The product of the matrix and its inverse must be the identity.
      for (int k = 0; k < 3; ++k) s += m[i][k] * inv[k][j];
      EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-12);
    }
}

}  // namespace
