// Display colour model: a table mapping every 15-bit pixel to the 24-bit
// colour a chosen kind of television would show on an sRGB or Display P3
// monitor.
//
// Screen kinds: 0 "raw" (bit replication, a passthrough table), 1 "crt",
// 2 "composite", 3 "trinitron".
#pragma once
#include <cstdint>

// Chromaticities of a colour space: red, green, blue and white (x, y).
struct ColorPrimaries {
  double rx, ry, gx, gy, bx, by, wx, wy;
};

extern const ColorPrimaries kSrgb;
extern const ColorPrimaries kDisplayP3;

struct ColorLutParams {
  int32_t kind;       // 0..3
  double strength;    // negative selects the kind's default
  int32_t wide_gamut; // exactly 1 targets Display P3, anything else sRGB
};

// 32,768 entries of R, G, B indexed by the 15-bit pixel (red in bits 0-4),
// then the passthrough flag: one 98,305-byte block.
struct ColorLut {
  uint8_t rgb[32768][3];
  uint8_t passthrough;
};
static_assert(sizeof(ColorLut) == 98305, "ColorLut is one packed block");

// Accepts exactly "raw", "crt", "composite", "trinitron"; leaves *kind alone
// otherwise.
bool screen_kind_from_name(const char* name, int32_t* kind);

// Builds the table; null params give the passthrough table. Null when the
// allocation fails. Free with color_lut_destroy.
ColorLut* color_lut_create(const ColorLutParams* params);
void color_lut_destroy(ColorLut* lut);
int color_lut_is_passthrough(const ColorLut* lut);
// Entry of pixel & 0x7FFF.
void color_lut_map555(const ColorLut* lut, uint32_t pixel, uint8_t* r, uint8_t* g, uint8_t* b);

// RGB-to-XYZ matrix of a set of primaries.
void rgb_to_xyz(double out[3][3], const ColorPrimaries& p);
// Inverse by cofactors over the determinant (no check for a singular matrix).
void mat_inverse(double out[3][3], const double in[3][3]);
