// Draws the program's window icon and writes it as a PNG file:
// kestrovan-mkicon <out.png>. The picture is a kestrel's head in profile on a
// rounded dark-blue tile, 64 x 64 RGBA; the PNG holds it uncompressed (stored
// deflate blocks), which every decoder reads.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int kSize = 64;

struct Rgba {
  uint8_t r, g, b, a;
};

// Coverage of a pixel by a shape given as a predicate on points, from a 4 x 4
// grid of samples, so the edges are smooth.
template <class Inside>
double coverage(int x, int y, Inside inside) {
  int n = 0;
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i)
      if (inside(x + (i + 0.5) / 4.0, y + (j + 0.5) / 4.0)) ++n;
  return n / 16.0;
}

// Source-over compositing on colours that are not premultiplied by alpha, so the weighted sum is
// divided by the resulting alpha. Half coverage of an opaque colour with red 24 over a transparent
// pixel keeps red at 24 and sets alpha to 128.
void blend(Rgba& p, Rgba c, double cov) {
  if (cov <= 0) return;
  const double a = cov * c.a / 255.0;
  const double pa = p.a / 255.0;
  const double out_a = a + pa * (1 - a);
  auto mix = [&](uint8_t dst, uint8_t src) {
    return out_a > 0 ? uint8_t(std::lround((src * a + dst * pa * (1 - a)) / out_a)) : uint8_t(0);
  };
  p = {mix(p.r, c.r), mix(p.g, c.g), mix(p.b, c.b), uint8_t(std::lround(out_a * 255))};
}

// Clamps the point to the inner square from 14 to 50 and measures its distance to that nearest
// point. At (2, 32) the distance is exactly 12, so it is inside; at the corner (2, 2) the squared
// distance is 288, above 144, so it is outside.
bool in_rounded_tile(double x, double y) {
  const double r = 12, lo = 2, hi = kSize - 2;
  const double cx = x < lo + r ? lo + r : (x > hi - r ? hi - r : x);
  const double cy = y < lo + r ? lo + r : (y > hi - r ? hi - r : y);
  return x >= lo && x <= hi && y >= lo && y <= hi && (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
}

bool in_ellipse(double x, double y, double cx, double cy, double rx, double ry) {
  const double dx = (x - cx) / rx, dy = (y - cy) / ry;
  return dx * dx + dy * dy <= 1;
}

// Point in the triangle (a, b, c).
bool in_triangle(double x, double y, double ax, double ay, double bx, double by, double cx, double cy) {
  auto side = [&](double px, double py, double qx, double qy) { return (qx - px) * (y - py) - (qy - py) * (x - px); };
  const double d1 = side(ax, ay, bx, by), d2 = side(bx, by, cx, cy), d3 = side(cx, cy, ax, ay);
  // Each `side` value tells which side of an edge the point is on. Mixed signs mean outside, so
  // either winding of the corners works and points on an edge count as inside.
  return !((d1 < 0 || d2 < 0 || d3 < 0) && (d1 > 0 || d2 > 0 || d3 > 0));
}

std::vector<Rgba> draw() {
  std::vector<Rgba> px(kSize * kSize, Rgba{0, 0, 0, 0});
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < kSize; ++x) {
      Rgba& p = px[size_t(y) * kSize + size_t(x)];
      // Later shapes cover earlier ones, so the order of these calls is the stacking order. Pixels
      // outside the tile and the shapes stay fully transparent.
      blend(p, {24, 40, 84, 255}, coverage(x, y, in_rounded_tile));
      // The head: rufous, with a pale cheek, the dark "moustache" stripe,
      // the eye and the hooked grey beak.
      blend(p, {196, 104, 44, 255}, coverage(x, y, [](double u, double v) { return in_ellipse(u, v, 30, 34, 17, 19); }));
      blend(p, {238, 222, 196, 255},
            coverage(x, y, [](double u, double v) { return in_ellipse(u, v, 36, 42, 9, 10) && u > 30; }));
      blend(p, {40, 30, 30, 255}, coverage(x, y, [](double u, double v) {
              return in_triangle(u, v, 33, 33, 38, 33, 33, 50);
            }));
      blend(p, {250, 250, 250, 255}, coverage(x, y, [](double u, double v) { return in_ellipse(u, v, 38, 28, 4.5, 4.5); }));
      blend(p, {20, 20, 24, 255}, coverage(x, y, [](double u, double v) { return in_ellipse(u, v, 38.5, 28, 2.6, 2.6); }));
      // The small ellipse reaches down to y = 39.5, below the triangle's lowest corner at 36,
      // which forms the hook.
      blend(p, {150, 156, 170, 255}, coverage(x, y, [](double u, double v) {
              return in_triangle(u, v, 44, 26, 56, 34, 44, 36) || in_ellipse(u, v, 53, 36, 3, 3.5);
            }));
    }
  return px;
}

// The CRC-32 that PNG uses, one bit at a time; the subtraction makes an all-ones mask when the low
// bit is set. Inverting on entry and exit lets a previous result be passed as `crc` to continue
// over more data.
uint32_t crc32(const uint8_t* p, size_t n, uint32_t crc = 0) {
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Most significant byte first, as PNG integers and the zlib checksum require: 64 becomes 00 00 00
// 40.
void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}

// The length counts the data alone, but the CRC also covers the four type bytes, so both are
// joined in `body` first.
void chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
  put32(out, uint32_t(data.size()));
  std::vector<uint8_t> body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  out.insert(out.end(), body.begin(), body.end());
  put32(out, crc32(body.data(), body.size()));
}

// A zlib stream of stored blocks (at most 65,535 bytes each).
std::vector<uint8_t> zlib_stored(const std::vector<uint8_t>& raw) {
  std::vector<uint8_t> z = {0x78, 0x01};
  size_t at = 0;
  // Running the body at least once gives empty input its required final block. 70,000 bytes would
  // make a block of 65,535 with flag 0 and one of 4,465 with flag 1.
  do {
    const size_t n = raw.size() - at < 65535 ? raw.size() - at : 65535;
    z.push_back(at + n == raw.size() ? 1 : 0);
    // The length and its complement go low byte first, unlike the checksum. This icon has 64 x 257
    // = 16,448 bytes, 0x4040, stored as 40 40 BF BF.
    z.push_back(uint8_t(n));
    z.push_back(uint8_t(n >> 8));
    z.push_back(uint8_t(~n));
    z.push_back(uint8_t(~n >> 8));
    z.insert(z.end(), raw.begin() + long(at), raw.begin() + long(at + n));
    at += n;
  } while (at < raw.size());
  // Adler-32 of the uncompressed bytes; `a` starts at 1, and reducing at each step keeps both sums
  // far from overflow.
  uint32_t a = 1, b = 0;
  for (uint8_t c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  put32(z, (b << 16) | a);
  return z;
}

std::vector<uint8_t> png(const std::vector<Rgba>& px) {
  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> ihdr;
  put32(ihdr, kSize);
  put32(ihdr, kSize);
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA, no interlace
  chunk(out, "IHDR", ihdr);
  std::vector<uint8_t> raw;
  for (int y = 0; y < kSize; ++y) {
    // Each row starts with its own filter byte, which makes it 257 bytes long.
    raw.push_back(0);  // filter: none
    for (int x = 0; x < kSize; ++x) {
      const Rgba& p = px[size_t(y) * kSize + size_t(x)];
      raw.insert(raw.end(), {p.r, p.g, p.b, p.a});
    }
  }
  chunk(out, "IDAT", zlib_stored(raw));
  chunk(out, "IEND", {});
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kestrovan-mkicon <out.png>\n");
    return 2;
  }
  const std::vector<uint8_t> data = png(draw());
  // Writing beside the target and renaming at the end keeps a failed write from leaving a partial
  // PNG under the requested name.
  const std::string tmp = std::string(argv[1]) + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  bool ok = f != nullptr;
  if (ok) ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  // Buffered bytes may reach the disk as late as fclose, so its result counts as part of the
  // write.
  if (f && std::fclose(f) != 0) ok = false;
  if (!ok) {
    std::fprintf(stderr, "kestrovan-mkicon: cannot write %s\n", tmp.c_str());
    std::remove(tmp.c_str());
    return 1;
  }
  if (std::rename(tmp.c_str(), argv[1]) != 0) {
    std::fprintf(stderr, "kestrovan-mkicon: cannot rename %s\n", tmp.c_str());
    return 1;
  }
  return 0;
}
