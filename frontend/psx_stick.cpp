/*
 * Scales both axes by one common factor, computed from the vector's length, and packs each result
 * into a byte.
 */
#include "frontend/psx_stick.h"

#include <algorithm>
#include <cmath>

void psx_stick_to_dualshock(int16_t x, int16_t y, int deadzone, int min_outer, uint8_t* out_x, uint8_t* out_y) {
  uint8_t bx = 0x80, by = 0x80;
  const double m = std::sqrt(double(x) * x + double(y) * y);
  const int d = std::max(deadzone, 0);
  if (deadzone <= 32766 && m > d) {
    const double t = std::clamp((std::min(m, 32767.0) - d) / (32767.0 - d), 0.0, 1.0);
    const int a = std::clamp(min_outer, 0, 32767);
    // With min_outer 0 and deadzone 8000, x = 20000, y = 0 gives t = 0.4845, a scaled value of
    // 15876 and byte 0xBE.
    const double scale = (a + (32767.0 - a) * t) / m;
    auto to_byte = [scale](int16_t v) {
      const long s = std::clamp(std::lround(v * scale), -32768L, 32767L);
      return uint8_t((s + 32768) >> 8);
    };
    bx = to_byte(x);
    by = to_byte(y);
  }
  if (out_x) *out_x = bx;
  if (out_y) *out_y = by;
}
