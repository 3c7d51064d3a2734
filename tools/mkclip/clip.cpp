// The demo clip encoder: synthetic RGB pictures converted to Y, Cb and Cr,
// 4:2:0 macroblocks, a floating-point forward DCT, quantisation against the
// clip's tables and run-length coding in the motion decoder's format.
// Frame 0 is made of flat macroblocks whose DC values are given directly.
#include "tools/mkclip/clip.h"

#include <algorithm>
#include <cmath>

namespace mkclip {
namespace {

constexpr double kPi = 3.14159265358979323846;
// Ends a block. It equals a run of 63 with the value -512, which no coefficient can produce: at
// most 62 zeros can come before the last one.
constexpr uint16_t kEnd = 0xFE00;
constexpr int kAcScale = 4;  // quantiser scale of every block

// Zig-zag position -> (horizontal frequency u, vertical frequency v).
void zigzag(int k, int* u, int* v) {
  static int order[64][2];
  static bool made = false;
  if (!made) {
    int n = 0;
    for (int s = 0; s < 15; ++s)
      for (int i = 0; i <= s; ++i) {
        // Odd diagonals run downwards and even ones upwards, so position 1 is (u 1, v 0) and
        // position 2 is (0, 1). Diagonals past the seventh also pass cells outside the block,
        // which the next line skips.
        const int row = s % 2 ? i : s - i, col = s - row;
        if (row < 8 && col < 8) order[n][0] = col, order[n][1] = row, ++n;
      }
    made = true;
  }
  *u = order[k][0];
  *v = order[k][1];
}

// Indexed by zig-zag position, not by row: the DC step is 2, then 9 up to 71 for luma.
uint8_t luma_q(int k) { return uint8_t(k ? 8 + k : 2); }
uint8_t chroma_q(int k) { return uint8_t(k ? 12 + k : 2); }

// The mask keeps a negative value as ten-bit two's complement: -1 becomes 0x3FF.
uint16_t word10(int scale, int value) { return uint16_t(scale << 10 | (value & 0x3FF)); }

// Codes one 8x8 block of samples (centred on 0) against a table.
void code_block(const double* f, uint8_t (*q)(int), std::vector<uint16_t>* out) {
  double coef[8][8];
  for (int u = 0; u < 8; ++u)
    for (int v = 0; v < 8; ++v) {
      double s = 0;
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
          s += f[y * 8 + x] * std::cos((2 * x + 1) * u * kPi / 16) * std::cos((2 * y + 1) * v * kPi / 16);
      coef[u][v] = 0.25 * (u ? 1 : M_SQRT1_2) * (v ? 1 : M_SQRT1_2) * s;
    }
  // The DC value is divided by its table entry alone, without the scale. A flat block of 100 has
  // the coefficient 800 and is coded as 400.
  const int dc = std::clamp(int(std::lround(coef[0][0] / q(0))), -512, 511);
  out->push_back(word10(kAcScale, dc));
  int run = 0;
  for (int k = 1; k < 64; ++k) {
    int u, v;
    zigzag(k, &u, &v);
    // AC values also take the scale: a coefficient of 90 at position 1 gives 90 * 8 / (9 * 4) =
    // 20.
    const int e = std::clamp(int(std::lround(coef[u][v] * 8 / (q(k) * kAcScale))), -512, 511);
    if (!e) {
      ++run;
      continue;
    }
    // Each word carries the number of zeros skipped before its value. Zeros after the last value
    // are never written, as the end code covers them.
    out->push_back(word10(run, e));
    run = 0;
  }
  out->push_back(kEnd);
}

struct Rgb {
  double r, g, b;
};

// The waves stay between 28 and 228, so no clamping is needed. The width must be at least 48,
// because w - 48 is unsigned.
Rgb picture(uint32_t w, uint32_t h, uint32_t f, uint32_t frames, int x, int y) {
  const double t = double(f) / frames;
  Rgb c{128 + 100 * std::sin(2 * kPi * (double(x) / w + t)), 128 + 100 * std::cos(2 * kPi * double(y) / h),
        128 + 80 * std::sin(2 * kPi * (double(x + y) / (w + h)) + 3 * t)};
  const double cx = 24 + double(f) * (w - 48) / frames, cy = h / 2.0 + 30 * std::sin(f * 0.7);
  const double dx = x - cx, dy = y - cy;
  if (dx * dx + dy * dy < 18 * 18) c = {240, 220, 40};
  return c;
}

std::vector<uint16_t> code_frame(uint32_t w, uint32_t h, uint32_t f, uint32_t frames) {
  std::vector<uint16_t> out;
  // Macroblocks go column by column, each from top to bottom. Pixels beyond the last whole 16 are
  // left out.
  for (uint32_t mx = 0; mx < w / 16; ++mx)
    for (uint32_t my = 0; my < h / 16; ++my) {
      if (f == 0) {
        const FlatColour& c = kFlatColours[mx & 1];
        // Cr, Cb, then four Y blocks, the same order as in the coded frames. Each block is a DC
        // word and an end code.
        for (int v : {c.cr, c.cb, c.y, c.y, c.y, c.y}) out.insert(out.end(), {word10(0, v), kEnd});
        continue;
      }
      double yy[16][16], cb[8][8] = {}, cr[8][8] = {};
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
          const Rgb p = picture(w, h, f, frames, int(mx * 16) + x, int(my * 16) + y);
          const double l = 0.299 * p.r + 0.587 * p.g + 0.114 * p.b;
          yy[y][x] = l - 128;
          // Each chroma sample is the mean of a 2x2 square of pixels, hence the division by 4.
          cb[y / 2][x / 2] += (p.b - l) / 1.772 / 4;
          cr[y / 2][x / 2] += (p.r - l) / 1.402 / 4;
        }
      code_block(&cr[0][0], chroma_q, &out);
      code_block(&cb[0][0], chroma_q, &out);
      for (int b = 0; b < 4; ++b) {
        double blk[64];
        // Blocks 0 to 3 are top left, top right, bottom left and bottom right.
        for (int y = 0; y < 8; ++y)
          for (int x = 0; x < 8; ++x) blk[y * 8 + x] = yy[(b / 2) * 8 + y][(b % 2) * 8 + x];
        code_block(blk, luma_q, &out);
      }
    }
  // An even count of halfwords: the last end code may go (the data's end
  // ends the block as well).
  if (out.size() % 2) out.pop_back();
  return out;
}

void put32(std::vector<uint8_t>* b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b->push_back(uint8_t(v >> (8 * i)));
}

}  // namespace

std::vector<uint8_t> encode_demo_clip(uint32_t width, uint32_t height, uint32_t frames) {
  std::vector<uint32_t> tables;
  tables.push_back(0x40000001u);
  for (int i = 0; i < 128; i += 4) {
    uint32_t w = 0;
    for (int j = 0; j < 4; ++j) {
      const int k = (i + j) % 64;
      w |= uint32_t(i + j < 64 ? luma_q(k) : chroma_q(k)) << (8 * j);
    }
    tables.push_back(w);
  }
  tables.push_back(0x60000000u);
  for (int i = 0; i < 64; i += 2) {
    uint32_t w = 0;
    for (int j = 0; j < 2; ++j) {
      const int u = (i + j) / 8, x = (i + j) % 8;
      const double c = (u ? 1.0 : M_SQRT1_2) * std::cos((2 * x + 1) * u * kPi / 16);
      // The cast through 16 bits keeps a negative value's sign bits out of the neighbouring half.
      w |= uint32_t(uint16_t(int16_t(std::lround(32767.0 * c)))) << (16 * j);
    }
    tables.push_back(w);
  }
  std::vector<std::vector<uint32_t>> fw;
  for (uint32_t f = 0; f < frames; ++f) {
    const std::vector<uint16_t> h = code_frame(width, height, f, frames);
    // The low bits hold the number of 32-bit words that follow. The pairing below relies on
    // code_frame returning an even count.
    std::vector<uint32_t> w{0x38000000u | uint32_t(h.size() / 2)};  // decode, 15-bit
    for (size_t i = 0; i < h.size(); i += 2) w.push_back(h[i] | uint32_t(h[i + 1]) << 16);
    fw.push_back(std::move(w));
  }
  std::vector<uint8_t> b;
  put32(&b, kMagic);
  put32(&b, kVersion);
  put32(&b, width | height << 16);
  put32(&b, frames);
  // The tables start after the fixed header and 8 bytes (offset and size) for each frame.
  // kHeaderBytes must match the six words written before the frame entries.
  uint32_t off = kHeaderBytes + 8 * frames;
  put32(&b, off);
  put32(&b, uint32_t(tables.size()));
  off += uint32_t(tables.size() * 4);
  for (const auto& w : fw) {
    put32(&b, off);
    put32(&b, uint32_t(w.size()));
    off += uint32_t(w.size() * 4);
  }
  // The data must follow in the order in which the offsets were added up: tables first, then the
  // frames.
  for (uint32_t w : tables) put32(&b, w);
  for (const auto& f : fw)
    for (uint32_t w : f) put32(&b, w);
  return b;
}

}  // namespace mkclip
