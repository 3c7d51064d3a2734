/*
 * Turns a 15-bit pixel into display bytes through a table built once and then only read. For kinds
 * 1 to 3, creation picks a screen model, joins its primaries and the monitor's into one matrix by
 * way of XYZ, and sends each of the 32,768 pixels through gamma, gain, matrix, clamp, black lift
 * and sRGB encoding. Other kinds get plain bit replication, so a lookup costs one indexed read
 * whichever way the table was filled.
 */
#include "gpu/color_lut.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

const ColorPrimaries kSrgb = {0.64, 0.33, 0.3, 0.6, 0.15, 0.06, 0.3127, 0.329};
const ColorPrimaries kDisplayP3 = {0.68, 0.32, 0.265, 0.69, 0.15, 0.06, 0.3127, 0.329};

namespace {

constexpr double kD65x = 0.3127, kD65y = 0.329;

// A television model: phosphor primaries, gamma, gain (dimmer white) and
// black lift (raised black).
struct ScreenModel {
  ColorPrimaries src;
  double gamma, gain, lift;
};

// A negative strength selects the kind's default, 0 for kind 1 and 0.25 for kind 2, which gives
// kind 2 a gamma of 2.4 + 0.4 * 0.25 = 2.5. Strength above 1 counts as 1, so gamma stops at 2.8.
// The default case ignores strength.
ScreenModel screen_model(int32_t kind, double s) {
  const ColorPrimaries ntsc = {0.63, 0.34, 0.31, 0.595, 0.155, 0.07, kD65x, kD65y};
  switch (kind) {
    case 1:
      if (s < 0) s = 0;
      return {ntsc, 2.4 + 0.4 * std::min(s, 1.0), 0.92, 0.004};
    case 2:
      if (s < 0) s = 0.25;
      return {ntsc, 2.4 + 0.4 * std::min(s, 1.0), 0.9, 0.012};
    default:
      return {{0.625, 0.34, 0.28, 0.595, 0.155, 0.07, kD65x, kD65y}, 2.35, 0.95, 0.002};
  }
}

void mat_mul(double out[3][3], const double a[3][3], const double b[3][3]) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      double s = 0;
      for (int k = 0; k < 3; ++k) s += a[i][k] * b[k][j];
      out[i][j] = s;
    }
}

double srgb_encode(double v) {
  return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
}

uint8_t to_byte(double v) {
  if (v < 0) return 0;
  return static_cast<uint8_t>(static_cast<int>(std::min(v, 1.0) * 255.0 + 0.5));
}

}  // namespace

bool screen_kind_from_name(const char* name, int32_t* kind) {
  if (!name || !kind) return false;
  // The position in this array is the kind number, so its order must match the cases of
  // screen_model.
  static const char* const names[] = {"raw", "crt", "composite", "trinitron"};
  for (int32_t i = 0; i < 4; ++i)
    if (std::strcmp(name, names[i]) == 0) {
      *kind = i;
      return true;
    }
  return false;
}

void mat_inverse(double out[3][3], const double m[3][3]) {
  const double c00 = m[1][1] * m[2][2] - m[1][2] * m[2][1];
  const double c01 = m[1][2] * m[2][0] - m[1][0] * m[2][2];
  const double c02 = m[1][0] * m[2][1] - m[1][1] * m[2][0];
  const double det = m[0][0] * c00 + m[0][1] * c01 + m[0][2] * c02;
  out[0][0] = c00 / det;
  out[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det;
  out[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
  out[1][0] = c01 / det;
  out[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det;
  out[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det;
  out[2][0] = c02 / det;
  out[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det;
  out[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det;
}

void rgb_to_xyz(double out[3][3], const ColorPrimaries& p) {
  const double xs[3] = {p.rx, p.gx, p.bx};
  const double ys[3] = {p.ry, p.gy, p.by};
  double P[3][3];
  for (int j = 0; j < 3; ++j) {
    P[0][j] = xs[j] / ys[j];
    P[1][j] = 1.0;
    P[2][j] = (1.0 - xs[j] - ys[j]) / ys[j];
  }
  const double W[3] = {p.wx / p.wy, 1.0, (1.0 - p.wx - p.wy) / p.wy};
  double Pi[3][3];
  mat_inverse(Pi, P);
  double S[3];
  // Solves P * S = W, scaling each primary so that RGB (1, 1, 1) lands exactly on the white point
  // with Y = 1. Every y coordinate must be nonzero, since the columns of P are divided by it.
  for (int i = 0; i < 3; ++i) S[i] = Pi[i][0] * W[0] + Pi[i][1] * W[1] + Pi[i][2] * W[2];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) out[i][j] = P[i][j] * S[j];
}

ColorLut* color_lut_create(const ColorLutParams* params) {
  auto* lut = static_cast<ColorLut*>(std::calloc(1, sizeof(ColorLut)));
  if (!lut) return nullptr;

  if (!params || params->kind < 1 || params->kind > 3) {
    lut->passthrough = 1;
    for (uint32_t i = 0; i < 32768; ++i) {
      const uint32_t c[3] = {i & 31u, (i >> 5) & 31u, i >> 10};
      // The top bits refill the low ones so the range ends at full white: 31 becomes 248 | 7 = 255
      // and 16 becomes 128 | 4 = 132.
      for (int k = 0; k < 3; ++k) lut->rgb[i][k] = static_cast<uint8_t>((c[k] << 3) | (c[k] >> 2));
    }
    return lut;
  }

  const ScreenModel sm = screen_model(params->kind, params->strength);
  const ColorPrimaries& target = params->wide_gamut == 1 ? kDisplayP3 : kSrgb;
  double src_xyz[3][3], dst_xyz[3][3], dst_inv[3][3], M[3][3];
  rgb_to_xyz(src_xyz, sm.src);
  rgb_to_xyz(dst_xyz, target);
  mat_inverse(dst_inv, dst_xyz);
  mat_mul(M, dst_inv, src_xyz);

  // Each channel's 32 linear values, computed once.
  double linear_of[32];
  for (int v = 0; v < 32; ++v) linear_of[v] = std::min(1.0, std::pow(v / 31.0, sm.gamma) * sm.gain);

  for (uint32_t i = 0; i < 32768; ++i) {
    const double lin[3] = {linear_of[i & 31u], linear_of[(i >> 5) & 31u], linear_of[i >> 10]};
    for (int k = 0; k < 3; ++k) {
      const double out = M[k][0] * lin[0] + M[k][1] * lin[1] + M[k][2] * lin[2];
      // Colours outside the target gamut leave the matrix below 0 or above 1 and are clipped per
      // channel. The lift then squeezes 0..1 into lift..1: pixel 0 with kind 2 becomes 0.012,
      // which encodes to byte 29, while 1 stays 1.
      const double v = std::clamp(out, 0.0, 1.0) * (1.0 - sm.lift) + sm.lift;
      lut->rgb[i][k] = to_byte(srgb_encode(v));
    }
  }
  return lut;
}

void color_lut_destroy(ColorLut* lut) { std::free(lut); }

int color_lut_is_passthrough(const ColorLut* lut) { return lut ? lut->passthrough : 0; }

// Bit 15 of the pixel is masked off and does not affect the colour. Unlike the passthrough query,
// this needs a non-null table.
void color_lut_map555(const ColorLut* lut, uint32_t pixel, uint8_t* r, uint8_t* g, uint8_t* b) {
  const uint8_t* e = lut->rgb[pixel & 0x7FFFu];
  *r = e[0];
  *g = e[1];
  *b = e[2];
}
