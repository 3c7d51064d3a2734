// Software rasteriser: triangles, rectangles and lines.
//
// Every drawing operation draws its primitive into VRAM, into the
// internal-resolution copy when it exists and into the current wide surface
// when one is selected. The raster routines walk one target each; coverage
// is decided in integer fixed point, attributes are interpolated in single
// precision exactly as written (this file is compiled without contraction
// or fast-math), and every pixel goes through the per-pixel write rules.
//
// One file of about 1,200 lines on purpose: the pixel groups, edge walks and
// span loops are inline helpers of the raster routines on the rasteriser's
// hot path, inlined into them only while they share this translation unit.
#include <cstdint>
#include <cstring>

#include "gpu/gpu.h"
#include "render/gpu_sw_renderer.h"

int g_ws_bd_stretch_on = 1;
int g_ws_bd_stretch_pct = 0;
int g_sw_one_pixel_spans = 0;

namespace {

// ---- Per-pixel stores for span loops -----------------------------------------
//
// The span loops clip first, so these take a pixel known to be inside the
// target and its clip rectangle. The drawing state is read once per
// primitive into a PixelRules.

struct PixelRules {
  uint16_t check;  // 0x8000 when masked pixels are kept, else 0
  uint16_t set;    // 0x8000 when written pixels get the mask bit, else 0
  int semi;
  int mode;
};

PixelRules pixel_rules() {
  return {static_cast<uint16_t>(g_mask_check_bit ? 0x8000 : 0), static_cast<uint16_t>(g_mask_set_bit ? 0x8000 : 0),
          g_semi_trans_enabled, g_semi_trans_mode};
}

// Untextured: blended when semi-transparency is on; unblended keeps the
// colour's own bit 15.
inline bool put_color(uint16_t* p, uint16_t color, const PixelRules& r) {
  const uint16_t dst = *p;
  if (dst & r.check) return false;
  const uint16_t v = r.semi ? sw_blend(dst, color, r.mode) : color;
  *p = v | r.set;
  return true;
}

// Textured: 0x0000 is transparent; blended only when the texel's bit 15 is
// set; the texel's bit 15 becomes the pixel's mask bit.
inline bool put_texel(uint16_t* p, uint16_t texel, int mr, int mg, int mb, int raw, const PixelRules& r) {
  if (texel == 0) return false;
  const uint16_t dst = *p;
  if (dst & r.check) return false;
  uint16_t v = raw ? static_cast<uint16_t>(texel & 0x7FFF) : sw_modulate(texel, mr, mg, mb);
  if (r.semi && (texel & 0x8000)) v = sw_blend(dst, v, r.mode);
  *p = v | (texel & 0x8000) | r.set;
  return true;
}

// ---- Pixel groups ---------------------------------------------------------------
//
// The span loops handle eight pixels at a time with the compiler's portable
// vector types. A lane makes the same single-precision operations in the same
// order as the one-pixel code (int to float, divide, multiply, add, truncate),
// each correctly rounded, so every lane's value is the one-pixel value; the
// integer lanes apply the same pixel rules with masks instead of branches.
// The last group of a span (fewer than eight pixels) has its values computed
// the same way and goes through put_color / put_texel pixel by pixel.

typedef float F4 __attribute__((vector_size(16)));
typedef int32_t I4 __attribute__((vector_size(16)));
typedef uint16_t P8 __attribute__((vector_size(16)));  // eight pixels
typedef int16_t S8 __attribute__((vector_size(16)));
typedef uint64_t Q2 __attribute__((vector_size(16)));
constexpr int kGroup = 8;

inline P8 load8(const uint16_t* p) {
  P8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store8(uint16_t* p, P8 v) { std::memcpy(p, &v, sizeof v); }
inline P8 splat8(uint16_t v) { return P8{} + v; }
inline F4 splat4(float v) { return F4{} + v; }
// a where the lane's mask is all ones, else b.
inline P8 pick(P8 mask, P8 a, P8 b) { return (a & mask) | (b & ~mask); }
inline bool any8(P8 v) {
  const Q2 q = reinterpret_cast<Q2>(v);
  return (q[0] | q[1]) != 0;
}
// Lanes of lo (lanes 0-3) and hi (lanes 4-7) as 16 bits, saturated to
// -32768..32767; a lane already in that range is kept as it is.
inline P8 pack8(I4 lo, I4 hi) {
#if defined(__SSE2__)
  return reinterpret_cast<P8>(__builtin_ia32_packssdw128(lo, hi));
#else
  const auto sat = [](I4 v) {
    I4 m = v < -32768;
    v = (v & ~m) | (-32768 & m);
    m = v > 32767;
    return (v & ~m) | (32767 & m);
  };
  return reinterpret_cast<P8>(
      __builtin_shufflevector(reinterpret_cast<S8>(sat(lo)), reinterpret_cast<S8>(sat(hi)), 0, 2, 4, 6, 8, 10, 12, 14));
#endif
}
// Signed lanes limited to 0..31. Limiting the saturated 16-bit lanes gives
// the limit of the 32-bit values they came from.
inline P8 clamp31_8(P8 v) {
  S8 s = reinterpret_cast<S8>(v);
  s = s < 0 ? S8{} : s;
  s = s > 31 ? S8{} + 31 : s;
  return reinterpret_cast<P8>(s);
}
// Lanes below 64: the 5-bit sums and products of the blend and modulation.
inline P8 min31_8(P8 v) {
  const S8 s = reinterpret_cast<S8>(v);
  return reinterpret_cast<P8>(s > 31 ? S8{} + 31 : s);
}

// sw_blend on eight lanes (out of line: only blended spans need it).
[[gnu::noinline]] P8 blend8(P8 b, P8 f, int mode) {
  return sw_blend_rule<P8>(b, f, mode, min31_8, [](P8 a, P8 c) {
    return pick(reinterpret_cast<P8>(reinterpret_cast<S8>(a) < reinterpret_cast<S8>(c)), P8{}, a - c);
  });
}

// Lanes 0 .. n - 1 set (0 <= n <= 8): the pixels a span's last group
// draws. The others keep what they hold.
inline P8 first_lanes(int n) {
  const S8 lanes = {0, 1, 2, 3, 4, 5, 6, 7};
  return reinterpret_cast<P8>(lanes < static_cast<int16_t>(n));
}

// put_color on eight pixels at p, those of the live lanes.
[[gnu::always_inline]] inline bool put_color8(uint16_t* p, P8 color, const PixelRules& r, P8 live = ~P8{}) {
  if (!r.check && !r.semi && !any8(~live)) {
    store8(p, color | r.set);
    return true;
  }
  const P8 dst = load8(p);
  P8 v = r.semi ? blend8(dst, color, r.mode) : color;
  v |= r.set;
  const P8 keep = reinterpret_cast<P8>(reinterpret_cast<S8>(dst & r.check) != 0) | ~live;
  store8(p, pick(keep, dst, v));
  return any8(~keep);
}

// sw_modulate on eight lanes, the factors per lane.
[[gnu::always_inline]] inline P8 modulate8(P8 texel, P8 mr, P8 mg, P8 mb) {
  const P8 c31 = splat8(31);
  const P8 r = min31_8(((texel & c31) * mr) >> 4);
  const P8 g = min31_8((((texel >> 5) & c31) * mg) >> 4);
  const P8 b = min31_8((((texel >> 10) & c31) * mb) >> 4);
  return r | g << 5 | b << 10;
}

// put_texel on eight pixels at p, those of the live lanes.
[[gnu::always_inline]] inline bool put_texel8(uint16_t* p, P8 texel, P8 mr, P8 mg, P8 mb, int raw,
                                              const PixelRules& r, P8 live = ~P8{}) {
  const P8 dst = load8(p);
  const P8 bit15 = texel & 0x8000;
  P8 v = raw ? texel & 0x7FFF : modulate8(texel, mr, mg, mb);
  if (r.semi) v = pick(reinterpret_cast<P8>(reinterpret_cast<S8>(bit15) != 0), blend8(dst, v, r.mode), v);
  v |= bit15 | r.set;
  const P8 keep = reinterpret_cast<P8>(reinterpret_cast<S8>(texel) == 0) |
                  reinterpret_cast<P8>(reinterpret_cast<S8>(dst & r.check) != 0) | ~live;
  store8(p, pick(keep, dst, v));
  return any8(~keep);
}

// Pixels xb .. xe - 1 of a row set to one colour.
inline bool color_run(uint16_t* row, int xb, int xe, uint16_t color, const PixelRules& r) {
  bool stored = false;
  int x = xb;
  if (!g_sw_one_pixel_spans) {
    if (!r.check && !r.semi) {
      sw_fill_pixels(row + xb, xe - xb, color | r.set);
      return true;
    }
    for (const P8 c = splat8(color); x + kGroup <= xe; x += kGroup) stored |= put_color8(row + x, c, r);
  }
  for (; x < xe; ++x) stored |= put_color(row + x, color, r);
  return stored;
}

inline int max3(int a, int b, int c) { return a > b ? (a > c ? a : c) : (b > c ? b : c); }
inline int min3(int a, int b, int c) { return a < b ? (a < c ? a : c) : (b < c ? b : c); }
inline int clamp31(int v) { return v < 0 ? 0 : (v > 31 ? 31 : v); }

inline uint16_t* row_of(const SwRasterTarget* t, int y) {
  return t->pixels + static_cast<size_t>(y) * static_cast<size_t>(t->width);
}

// Rows a primitive may touch on t, and columns likewise: the clip rectangle
// limited to the target.
inline int rows_begin(const SwRasterTarget* t, int y) { return max3(y, t->clip_y1, 0); }
inline int rows_end(const SwRasterTarget* t, int y_end) { return min3(y_end, t->clip_y2 + 1, t->height); }
inline int cols_begin(const SwRasterTarget* t, int x) { return max3(x, t->clip_x1, 0); }
inline int cols_end(const SwRasterTarget* t, int x_end) { return min3(x_end, t->clip_x2 + 1, t->width); }

// a + n for n > 0, saturated.
inline int end_of(int a, int n) { return int64_t(a) + n < INT32_MAX ? a + n : INT32_MAX; }

inline void mark_row(const SwRasterTarget* t, int y, bool stored) {
  if (stored && g_psx_vram_dirty_tracking && t->pixels == g_vram)
    gpu_vram_dirty_mark_row_impl(static_cast<uint32_t>(y));
}

// Texel offset of the bilinear fetch: half a target pixel in texels, less a
// sixty-fourth.
inline float filter_offset(const SwRasterTarget* t) {
  return 0.5f / static_cast<float>(t->scale > 1 ? t->scale : 1) - 0.015625f;
}

// ---- Triangle edges ----------------------------------------------------------

constexpr int64_t kOne = int64_t(1) << 32;
// Added before the floor so that a position rounds up unless its fraction is
// below 2048 / 2^32 (0xFFFFF800 taken as an unsigned 32-bit value).
constexpr int64_t kEdgeRound = 4294965248;

// 32.32 slope for dy > 0, the quotient rounded away from zero.
inline int64_t edge_slope(int dx, int dy) {
  const int64_t bias = dx > 0 ? dy - 1 : (dx < 0 ? -(dy - 1) : 0);
  return (int64_t(dx) * kOne + bias) / dy;
}

inline int edge_x(int xa, int ya, int64_t slope, int y) {
  return static_cast<int>((int64_t(xa) * kOne + slope * (y - ya) + kEdgeRound) >> 32);
}

template <int N>
struct TriVertex {
  int x, y;
  float a[N > 0 ? N : 1];
};

// Walks the rows of a triangle on t and calls span(row, y, xl, xr, xb, xe,
// aL, aR) for each non-empty clipped span: xl, xr the unclipped edge
// positions, xb .. xe - 1 the pixels to draw, aL, aR the N attributes at the
// left and right edge. With kTruncEdges the edge attributes are truncated to
// integers. span returns whether it stored a pixel (for the dirty rows).
template <int N, bool kTruncEdges, class Span>
void walk_triangle(const SwRasterTarget* t, const TriVertex<N>& p0, const TriVertex<N>& p1, const TriVertex<N>& p2,
                   Span&& span) {
  const TriVertex<N>* v0 = &p0;
  const TriVertex<N>* v1 = &p1;
  const TriVertex<N>* v2 = &p2;
  const TriVertex<N>* tmp;
  if (v1->y < v0->y) tmp = v0, v0 = v1, v1 = tmp;
  if (v2->y < v1->y) tmp = v1, v1 = v2, v2 = tmp;
  if (v1->y < v0->y) tmp = v0, v0 = v1, v1 = tmp;
  const TriVertex<N>& top = *v0;
  const TriVertex<N>& mid = *v1;
  const TriVertex<N>& bot = *v2;
  if (top.y == bot.y) return;

  const int y_begin = rows_begin(t, top.y), y_end = rows_end(t, bot.y);
  const int x_lo = cols_begin(t, INT32_MIN), x_hi = cols_end(t, INT32_MAX);
  if (y_begin >= y_end || x_lo >= x_hi) return;

  const int dy_long = bot.y - top.y, dy_upper = mid.y - top.y, dy_lower = bot.y - mid.y;
  const int64_t s_long = edge_slope(bot.x - top.x, dy_long);
  const int64_t s_upper = dy_upper > 0 ? edge_slope(mid.x - top.x, dy_upper) : 0;
  const int64_t s_lower = dy_lower > 0 ? edge_slope(bot.x - mid.x, dy_lower) : 0;
  float d_long[N > 0 ? N : 1], d_upper[N > 0 ? N : 1], d_lower[N > 0 ? N : 1];
  for (int i = 0; i < N; ++i) {
    d_long[i] = bot.a[i] - top.a[i];
    d_upper[i] = mid.a[i] - top.a[i];
    d_lower[i] = bot.a[i] - mid.a[i];
  }

  float a_long[N > 0 ? N : 1], a_short[N > 0 ? N : 1];
  for (int y = y_begin; y < y_end; ++y) {
    const int x_long = edge_x(top.x, top.y, s_long, y);
    int x_short;
    if (y < mid.y)
      x_short = edge_x(top.x, top.y, s_upper, y);
    else
      x_short = edge_x(mid.x, mid.y, s_lower, y);
    if (x_long == x_short) continue;
    const int xl = x_long < x_short ? x_long : x_short;
    const int xr = x_long < x_short ? x_short : x_long;
    const int xb = xl > x_lo ? xl : x_lo;
    const int xe = xr < x_hi ? xr : x_hi;
    if (xb >= xe) continue;

    if constexpr (N > 0) {
      const float f = static_cast<float>(y - top.y) / static_cast<float>(dy_long);
      for (int i = 0; i < N; ++i) a_long[i] = top.a[i] + d_long[i] * f;
      if (y < mid.y) {
        const float g = static_cast<float>(y - top.y) / static_cast<float>(dy_upper);
        for (int i = 0; i < N; ++i) a_short[i] = top.a[i] + d_upper[i] * g;
      } else {
        const float g = static_cast<float>(y - mid.y) / static_cast<float>(dy_lower);
        for (int i = 0; i < N; ++i) a_short[i] = mid.a[i] + d_lower[i] * g;
      }
      if constexpr (kTruncEdges) {
        for (int i = 0; i < N; ++i) {
          a_long[i] = static_cast<float>(static_cast<int>(a_long[i]));
          a_short[i] = static_cast<float>(static_cast<int>(a_short[i]));
        }
      }
    }
    const float* a_left = x_long < x_short ? a_long : a_short;
    const float* a_right = x_long < x_short ? a_short : a_long;
    mark_row(t, y, span(row_of(t, y), y, xl, xr, xb, xe, a_left, a_right));
  }
}

// Span fraction of pixel x between the unclipped edges (xr - xl >= 1).
inline float span_t(int x, int xl, float width) { return static_cast<float>(x - xl) / width; }

// ---- Gouraud spans ------------------------------------------------------------

// A colour channel of four lanes: the edge value a plus its difference d
// times the lanes' span fractions f, truncated.
inline I4 shade4(F4 a, F4 d, F4 f) { return __builtin_convertvector(a + d * f, I4); }

// The channel of eight lanes (fractions f0, f1), limited to 0..31. kLimit
// false leaves out the limit where it cannot apply (see needs_limit).
template <bool kLimit>
inline P8 shade8(F4 a, F4 d, F4 f0, F4 f1) {
  const P8 v = pack8(shade4(a, d, f0), shade4(a, d, f1));
  return kLimit ? clamp31_8(v) : v;
}

// Whether channels c0 .. c0 + n - 1 of a span need the 0..31 limit. They do
// not when both edge values lie in 0..31 and the span is narrower than 2^24
// pixels: k and the width are then exact, k / width lies in 0..1, and as
// every operation rounds monotonically, a + d * f stays within a rounding
// of aL .. aR, so it truncates to 0..31.
//
// edges_in_range says the edge values are known to lie in 0..31: true when
// every vertex value does. An edge value is a + d * f with a and a + d
// vertex values (d exact) and f in 0..1, and monotonic rounding keeps it
// between the two (truncation too).
inline bool needs_limit(const float* aL, const float* aR, int c0, int n, int xl, int xr, int xb,
                        bool edges_in_range) {
  if (xb < xl || int64_t(xr) - xl >= (int64_t(1) << 24)) return true;
  if (edges_in_range) return false;
  for (int c = c0; c < c0 + n; ++c)
    if (!(aL[c] >= 0.0f && aL[c] <= 31.0f && aR[c] >= 0.0f && aR[c] <= 31.0f)) return true;
  return false;
}

// The colours of pixels k .. k + 7 from the left edge.
struct GouraudGroup {
  F4 width, a[3], d[3];
  template <bool kLimit>
  P8 at(int k) const {
    const I4 lanes = {0, 1, 2, 3};
    const I4 k0 = k + lanes, k1 = k0 + 4;
    const F4 f0 = __builtin_convertvector(k0, F4) / width, f1 = __builtin_convertvector(k1, F4) / width;
    if constexpr (kLimit) {
      return shade8<true>(a[0], d[0], f0, f1) | shade8<true>(a[1], d[1], f0, f1) << 5 |
             shade8<true>(a[2], d[2], f0, f1) << 10;
    } else {
      // Channels of 0..31 make words below 2^15, which the pack keeps.
      const I4 c0 = shade4(a[0], d[0], f0) | shade4(a[1], d[1], f0) << 5 | shade4(a[2], d[2], f0) << 10;
      const I4 c1 = shade4(a[0], d[0], f1) | shade4(a[1], d[1], f1) << 5 | shade4(a[2], d[2], f1) << 10;
      return pack8(c0, c1);
    }
  }
};

template <bool kLimit>
bool gouraud_groups(uint16_t* row, int row_width, int xl, int xb, int xe, const GouraudGroup& group,
                    const PixelRules& pixel) {
  // Copies the row's stores cannot reach, so that their fields stay loaded.
  const GouraudGroup g = group;
  const PixelRules rules = pixel;
  bool stored = false;
  int x = xb;
  for (; x + kGroup <= xe; x += kGroup) stored |= put_color8(row + x, g.at<kLimit>(x - xl), rules);
  if (x < xe && x + kGroup <= row_width) {
    // The last pixels eight at a time while the row has room for the group.
    stored |= put_color8(row + x, g.at<kLimit>(x - xl), rules, first_lanes(xe - x));
  } else if (x < xe) {
    uint16_t c[kGroup];
    store8(c, g.at<kLimit>(x - xl));
    for (int j = 0; x + j < xe; ++j) stored |= put_color(row + x + j, c[j], rules);
  }
  return stored;
}

bool gouraud_span(uint16_t* row, int row_width, int xl, int xr, int xb, int xe, const float* aL, const float* aR,
                  const PixelRules& rules) {
  const float width = static_cast<float>(xr - xl);
  const float d[3] = {aR[0] - aL[0], aR[1] - aL[1], aR[2] - aL[2]};
  if (!g_sw_one_pixel_spans) {
    const GouraudGroup g{splat4(width),
                         {splat4(aL[0]), splat4(aL[1]), splat4(aL[2])},
                         {splat4(d[0]), splat4(d[1]), splat4(d[2])}};
    // The vertices' 5-bit channels lie in 0..31.
    if (needs_limit(aL, aR, 0, 3, xl, xr, xb, true)) return gouraud_groups<true>(row, row_width, xl, xb, xe, g, rules);
    // Equal edge colours: a + 0 * f is a for every fraction in 0..1.
    if (d[0] == 0.0f && d[1] == 0.0f && d[2] == 0.0f)
      return color_run(row, xb, xe, static_cast<uint16_t>(static_cast<int>(aL[0]) | static_cast<int>(aL[1]) << 5 |
                                                           static_cast<int>(aL[2]) << 10),
                       rules);
    return gouraud_groups<false>(row, row_width, xl, xb, xe, g, rules);
  }
  bool stored = false;
  for (int x = xb; x < xe; ++x) {
    const float f = span_t(x, xl, width);
    const int r = clamp31(static_cast<int>(aL[0] + d[0] * f));
    const int g = clamp31(static_cast<int>(aL[1] + d[1] * f));
    const int b = clamp31(static_cast<int>(aL[2] + d[2] * f));
    stored |= put_color(row + x, static_cast<uint16_t>(r | g << 5 | b << 10), rules);
  }
  return stored;
}

// ---- Texture sampling -----------------------------------------------------------

// texel_fetch with the page, CLUT and texture window decoded once per
// primitive; specialised on the colour depth. kFiltered stands for the
// bilinear fetch, which keeps its own decoding.
enum { kDepth4, kDepth8, kDepth15, kFiltered };

struct TexSampler {
  uint16_t texpage;
  int clut_x;
  uint16_t clut_y;
  int depth;   // kDepth4, kDepth8 or kDepth15
  int px, py;  // page origin: column, and line offset 0 or 256
  const uint16_t* clut;
  // Texture window as masks; the identity when the window is off.
  int and_u, or_u, and_v, or_v;
  int page_cols, clut_cols;  // VRAM columns the page and the CLUT span (0: no CLUT)
  // A 4-bit page's sixteen CLUT entries as VRAM holds them, for the
  // eight-pixel spans. Those never write where their texels come from (see
  // reads), so only a one-pixel span can change them: refresh after one.
  uint16_t lut[16];

  void refresh_lut() {
    if (depth == kDepth4)
      for (int i = 0; i < 16; ++i) lut[i] = clut[(clut_x + i) & 1023];
  }

  // Whether a texel can come from VRAM line y, columns xb .. xe - 1
  // (0 <= xb < xe <= 1024). Spans that draw there read what they write, so
  // they go pixel by pixel.
  bool reads(int y, int xb, int xe) const {
    if (y >= py && y < py + 256 && cols_meet(px, page_cols, xb, xe)) return true;
    return clut_cols != 0 && y == (clut_y & 511) && cols_meet(clut_x & 1023, clut_cols, xb, xe);
  }
  // Columns start .. start + n - 1, modulo 1024, against xb .. xe - 1.
  static bool cols_meet(int start, int n, int xb, int xe) {
    const int end = start + n;
    return end <= 1024 ? start < xe && xb < end : start < xe || xb < end - 1024;
  }
};

TexSampler make_sampler(uint16_t texpage, int clut_x, uint16_t clut_y) {
  TexSampler s;
  s.texpage = texpage;
  s.clut_x = clut_x;
  s.clut_y = clut_y;
  const int d = (texpage >> 7) & 3;
  s.depth = d == 0 ? kDepth4 : (d == 1 ? kDepth8 : kDepth15);
  s.px = (texpage & 15) * 64;
  s.py = ((texpage >> 4) & 1) * 256;
  s.clut = g_vram + static_cast<size_t>(clut_y & 511) * 1024;
  // Coordinates are 8-bit: the masks keep only those bits, so a caller may
  // pass wider values.
  s.and_u = ~(g_tw_mask_x * 8) & 255;
  s.or_u = (g_tw_mask_x & g_tw_off_x) * 8;
  s.and_v = ~(g_tw_mask_y * 8) & 255;
  s.or_v = (g_tw_mask_y & g_tw_off_y) * 8;
  s.page_cols = s.depth == kDepth4 ? 64 : (s.depth == kDepth8 ? 128 : 256);
  s.clut_cols = s.depth == kDepth4 ? 16 : (s.depth == kDepth8 ? 256 : 0);
  s.refresh_lut();
  return s;
}

template <int kDepth>
inline uint16_t sample(const TexSampler& s, int u, int v) {
  u = (u & s.and_u) | s.or_u;
  v = (v & s.and_v) | s.or_v;
  const uint16_t* row = g_vram + static_cast<size_t>((v + s.py) & 511) * 1024;
  if constexpr (kDepth == kDepth4) {
    const int index = (row[(s.px + u / 4) & 1023] >> ((u & 3) * 4)) & 15;
    return s.clut[(s.clut_x + index) & 1023];
  } else if constexpr (kDepth == kDepth8) {
    const int index = (row[(s.px + u / 2) & 1023] >> ((u & 1) * 8)) & 255;
    return s.clut[(s.clut_x + index) & 1023];
  } else {
    return row[(s.px + u) & 1023];
  }
}

// sample for lanes (u[h], v[h]) (their low 8 bits), h = 0, 1: the addresses
// are worked out on the vector lanes, the VRAM words read one by one.
template <int kDepth>
[[gnu::always_inline]] inline P8 sample8(const TexSampler& s, const I4 (&u_in)[2], const I4 (&v_in)[2]) {
  uint32_t at[kGroup], shift[kGroup];
  I4 mul[2];
  #pragma GCC unroll 8
  for (int h = 0; h < 2; ++h) {
    // The coordinates are 0..255, so u / 4 is u >> 2.
    const I4 u = (u_in[h] & s.and_u) | s.or_u;
    const I4 v = (v_in[h] & s.and_v) | s.or_v;
    // v is 0..255 and the page starts at line 0 or 256: no wrap.
    const I4 line = (v + s.py) << 10;
    I4 a, sh{};
    if constexpr (kDepth == kDepth4) {
      // A 4-bit page's 64 columns end at 1023 at the latest: no wrap.
      a = line + (s.px + (u >> 2));
      // 2^(12 - 4 (u & 3)), made as the float of that exponent.
      const I4 e = (139 - ((u & 3) << 2)) << 23;
      mul[h] = __builtin_convertvector(reinterpret_cast<F4>(e), I4);
    } else if constexpr (kDepth == kDepth8) {
      a = line + ((s.px + (u >> 1)) & 1023);
      sh = (u & 1) << 3;
    } else {
      a = line + ((s.px + u) & 1023);
    }
    std::memcpy(at + 4 * h, &a, sizeof a);
    if constexpr (kDepth == kDepth8) std::memcpy(shift + 4 * h, &sh, sizeof sh);
  }
  P8 out;
  if constexpr (kDepth == kDepth4) {
    // Nibble n = u & 3 of each word: a multiply by 2^(12 - 4n) drops the
    // bits above it and puts it at the top of the lane, the shift brings it
    // down.
    P8 words;
    #pragma GCC unroll 8
    for (int j = 0; j < kGroup; ++j) words[j] = g_vram[at[j]];
    const P8 index = (words * pack8(mul[0], mul[1])) >> 12;
    #pragma GCC unroll 8
    for (int j = 0; j < kGroup; ++j) out[j] = s.lut[index[j]];
  } else {
    #pragma GCC unroll 8
    for (int j = 0; j < kGroup; ++j) {
      if constexpr (kDepth == kDepth8)
        out[j] = s.clut[(s.clut_x + ((g_vram[at[j]] >> shift[j]) & 255)) & 1023];
      else
        out[j] = g_vram[at[j]];
    }
  }
  return out;
}

// Nearest texel at integer coordinates, or the bilinear one at (fu, fv).
template <int kMode>
inline uint16_t texel_at(const TexSampler& s, int u, int v, float fu, float fv) {
  if constexpr (kMode == kFiltered)
    return texel_fetch_bilinear(fu, fv, s.texpage, s.clut_x, s.clut_y);
  else
    return sample<kMode>(s, u, v);
}

// Neutral modulation leaves the texel as raw does.
inline int unmodulated(int raw, int mr, int mg, int mb) { return raw || (mr == 16 && mg == 16 && mb == 16); }

// ---- Textured spans ------------------------------------------------------------

// Attribute slots of textured triangles.
enum { kU, kV, kR, kG, kB, kQ, kUQ, kVQ, kTexAttrs };

struct TexParams {
  TexSampler sampler;
  int mr, mg, mb, raw;
  float o;  // offset of the bilinear sample
  PixelRules rules;
  int row_width;        // pixels in a row of the target
  bool shade_in_range;  // every vertex's R, G and B lie in 0..31 (see needs_limit)
};

// A selection of float lanes: a where mask (all ones), else b.
inline F4 pick4(I4 mask, F4 a, F4 b) {
  return reinterpret_cast<F4>((reinterpret_cast<I4>(a) & mask) | (reinterpret_cast<I4>(b) & ~mask));
}

// textured_span for nearest texels, eight pixels at a time: each lane's
// texture coordinates and modulation are the one-pixel values, the texels
// fetched one by one.
template <int kDepth, bool kPersp, bool kShaded, bool kLimit>
bool textured_groups(uint16_t* row, int xl, int xr, int xb, int xe, const float* aL, const float* aR,
                     const TexParams& params) {
  // A copy the row's stores cannot reach, so that its fields stay loaded.
  const TexParams p = params;
  const F4 width = splat4(static_cast<float>(xr - xl));
  const F4 a_u = splat4(aL[kU]), d_u = splat4(aR[kU] - aL[kU]);
  const F4 a_v = splat4(aL[kV]), d_v = splat4(aR[kV] - aL[kV]);
  const F4 a_q = splat4(aL[kQ]), d_q = splat4(aR[kQ] - aL[kQ]);
  const F4 a_uq = splat4(aL[kUQ]), d_uq = splat4(aR[kUQ] - aL[kUQ]);
  const F4 a_vq = splat4(aL[kVQ]), d_vq = splat4(aR[kVQ] - aL[kVQ]);
  const F4 a_r = splat4(aL[kR]), d_r = splat4(aR[kR] - aL[kR]);
  const F4 a_g = splat4(aL[kG]), d_g = splat4(aR[kG] - aL[kG]);
  const F4 a_b = splat4(aL[kB]), d_b = splat4(aR[kB] - aL[kB]);
  const I4 lanes = {0, 1, 2, 3};
  P8 mr = splat8(static_cast<uint16_t>(p.mr)), mg = splat8(static_cast<uint16_t>(p.mg)),
     mb = splat8(static_cast<uint16_t>(p.mb));
  bool stored = false;
  for (int x = xb; x < xe; x += kGroup) {
    I4 tu[2], tv[2];
    F4 f[2];
    #pragma GCC unroll 8
    for (int h = 0; h < 2; ++h) {
      const F4 t = __builtin_convertvector((x - xl + 4 * h) + lanes, F4) / width;
      F4 u = a_u + d_u * t;
      F4 v = a_v + d_v * t;
      if constexpr (kPersp) {
        const F4 q = a_q + d_q * t;
        const I4 valid = q > splat4(1e-12f);
        u = pick4(valid, (a_uq + d_uq * t) / q, u);
        v = pick4(valid, (a_vq + d_vq * t) / q, v);
      }
      // sample8's masks take the low 8 bits.
      tu[h] = __builtin_convertvector(u, I4);
      tv[h] = __builtin_convertvector(v, I4);
      f[h] = t;
    }
    if constexpr (kShaded) {
      mr = shade8<kLimit>(a_r, d_r, f[0], f[1]);
      mg = shade8<kLimit>(a_g, d_g, f[0], f[1]);
      mb = shade8<kLimit>(a_b, d_b, f[0], f[1]);
    }
    const P8 texel8 = sample8<kDepth>(p.sampler, tu, tv);
    if (x + kGroup <= xe) {
      stored |= put_texel8(row + x, texel8, mr, mg, mb, p.raw, p.rules);
      continue;
    }
    if (x + kGroup <= p.row_width) {
      // The last pixels eight at a time while the row has room for the group.
      stored |= put_texel8(row + x, texel8, mr, mg, mb, p.raw, p.rules, first_lanes(xe - x));
      continue;
    }
    uint16_t texels[kGroup], r[kGroup], g[kGroup], b[kGroup];
    store8(texels, texel8);
    store8(r, mr);
    store8(g, mg);
    store8(b, mb);
    for (int j = 0; x + j < xe; ++j) stored |= put_texel(row + x + j, texels[j], r[j], g[j], b[j], p.raw, p.rules);
  }
  return stored;
}

template <int kDepth, bool kPersp, bool kShaded>
bool textured_span_groups(uint16_t* row, int xl, int xr, int xb, int xe, const float* aL, const float* aR,
                          const TexParams& p) {
  if (kShaded && needs_limit(aL, aR, kR, 3, xl, xr, xb, p.shade_in_range))
    return textured_groups<kDepth, kPersp, kShaded, true>(row, xl, xr, xb, xe, aL, aR, p);
  return textured_groups<kDepth, kPersp, kShaded, false>(row, xl, xr, xb, xe, aL, aR, p);
}

template <int kMode, bool kPersp, bool kShaded>
bool textured_span(uint16_t* row, int xl, int xr, int xb, int xe, const float* aL, const float* aR,
                   const TexParams& p) {
  const float width = static_cast<float>(xr - xl);
  const float du = aR[kU] - aL[kU], dv = aR[kV] - aL[kV];
  const float dr = aR[kR] - aL[kR], dg = aR[kG] - aL[kG], db = aR[kB] - aL[kB];
  const float dq = aR[kQ] - aL[kQ], duq = aR[kUQ] - aL[kUQ], dvq = aR[kVQ] - aL[kVQ];
  int mr = p.mr, mg = p.mg, mb = p.mb;
  bool stored = false;
  for (int x = xb; x < xe; ++x) {
    const float t = span_t(x, xl, width);
    float u = aL[kU] + du * t;
    float v = aL[kV] + dv * t;
    if constexpr (kPersp) {
      const float q = aL[kQ] + dq * t;
      if (q > 1e-12f) {
        u = (aL[kUQ] + duq * t) / q;
        v = (aL[kVQ] + dvq * t) / q;
      }
    }
    uint16_t texel;
    if constexpr (kMode == kFiltered)
      texel = texel_at<kMode>(p.sampler, 0, 0, u + p.o, v + p.o);
    else
      texel = texel_at<kMode>(p.sampler, static_cast<int>(u) & 255, static_cast<int>(v) & 255, 0.0f, 0.0f);
    if constexpr (kShaded) {
      mr = clamp31(static_cast<int>(aL[kR] + dr * t));
      mg = clamp31(static_cast<int>(aL[kG] + dg * t));
      mb = clamp31(static_cast<int>(aL[kB] + db * t));
    }
    stored |= put_texel(row + x, texel, mr, mg, mb, p.raw, p.rules);
  }
  return stored;
}

using TexSpanFn = bool (*)(uint16_t*, int, int, int, int, const float*, const float*, const TexParams&);

template <bool kPersp, bool kShaded, bool kGroups>
TexSpanFn pick_span(int mode) {
  switch (mode) {
    case kDepth4:
      return kGroups ? textured_span_groups<kDepth4, kPersp, kShaded> : textured_span<kDepth4, kPersp, kShaded>;
    case kDepth8:
      return kGroups ? textured_span_groups<kDepth8, kPersp, kShaded> : textured_span<kDepth8, kPersp, kShaded>;
    case kDepth15:
      return kGroups ? textured_span_groups<kDepth15, kPersp, kShaded> : textured_span<kDepth15, kPersp, kShaded>;
    default:
      return textured_span<kFiltered, kPersp, kShaded>;
  }
}

template <bool kGroups>
TexSpanFn pick_span(bool persp, bool shaded, int mode) {
  return shaded ? (persp ? pick_span<true, true, kGroups>(mode) : pick_span<false, true, kGroups>(mode))
                : (persp ? pick_span<true, false, kGroups>(mode) : pick_span<false, false, kGroups>(mode));
}

void textured_triangle(const SwRasterTarget* t, const TriVertex<kTexAttrs> v[3], uint16_t texpage, int clut_x,
                       uint16_t clut_y, bool shaded, int raw, bool persp) {
  TexParams p;
  p.sampler = make_sampler(texpage, clut_x, clut_y);
  p.mr = g_mod_r;
  p.mg = g_mod_g;
  p.mb = g_mod_b;
  p.raw = shaded ? raw : unmodulated(raw, p.mr, p.mg, p.mb);
  p.o = filter_offset(t);
  p.rules = pixel_rules();
  p.row_width = t->width;
  p.shade_in_range = true;
  for (int i = 0; i < 3; ++i)
    for (int c = kR; c <= kB; ++c)
      if (!(v[i].a[c] >= 0.0f && v[i].a[c] <= 31.0f)) p.shade_in_range = false;
  const int mode = g_texture_filter ? kFiltered : p.sampler.depth;
  const TexSpanFn one = pick_span<false>(persp, shaded, mode);
  const TexSpanFn fn = g_sw_one_pixel_spans ? one : pick_span<true>(persp, shaded, mode);
  const bool in_vram = t->pixels == g_vram;
  walk_triangle<kTexAttrs, false>(
      t, v[0], v[1], v[2], [&](uint16_t* row, int y, int xl, int xr, int xb, int xe, const float* aL, const float* aR) {
        if (fn == one || !(in_vram && p.sampler.reads(y, xb, xe))) return fn(row, xl, xr, xb, xe, aL, aR, p);
        const bool stored = one(row, xl, xr, xb, xe, aL, aR, p);
        p.sampler.refresh_lut();
        return stored;
      });
}

// Whether a rectangle row goes eight pixels at a time: not when its texels
// can come from the pixels it writes.
inline bool rect_groups(const SwRasterTarget* t, const TexParams& p, int y, int x_begin, int x_end) {
  return !g_sw_one_pixel_spans && !(t->pixels == g_vram && p.sampler.reads(y, x_begin, x_end));
}

// Texels (lane j of u, tv) written at p[j] for j < n <= 8, the flat
// modulation.
template <int kDepth>
[[gnu::always_inline]] inline bool texel_group(uint16_t* p, const I4 (&u)[2], int tv, int n, const TexParams& tp) {
  const I4 v[2] = {I4{} + tv, I4{} + tv};
  const P8 texel8 = sample8<kDepth>(tp.sampler, u, v);
  if (n == kGroup)
    return put_texel8(p, texel8, splat8(static_cast<uint16_t>(tp.mr)), splat8(static_cast<uint16_t>(tp.mg)),
                      splat8(static_cast<uint16_t>(tp.mb)), tp.raw, tp.rules);
  uint16_t texels[kGroup];
  store8(texels, texel8);
  bool stored = false;
  for (int j = 0; j < n; ++j) stored |= put_texel(p + j, texels[j], tp.mr, tp.mg, tp.mb, tp.raw, tp.rules);
  return stored;
}

// Rows of a 1:1 textured rectangle: texel (u + k / s, v + i / s). p is the
// rows' own copy, which the row's stores cannot reach.
template <int kMode>
void textured_rect_rows(const SwRasterTarget* t, int x, int y, int u, int v, int x_begin, int x_end, int y_begin,
                        int y_end, TexParams p) {
  const int s = t->scale > 1 ? t->scale : 1;
  for (int yy = y_begin; yy < y_end; ++yy) {
    uint16_t* row = row_of(t, yy);
    const int i = yy - y;
    const int tv = (v + i / s) & 255;
    const float fv = static_cast<float>(i) / static_cast<float>(s) + static_cast<float>(v) + p.o;
    bool stored = false;
    if constexpr (kMode == kFiltered) {
      for (int xx = x_begin; xx < x_end; ++xx) {
        const float fu = static_cast<float>(xx - x) / static_cast<float>(s) + static_cast<float>(u) + p.o;
        stored |= put_texel(row + xx, texel_at<kMode>(p.sampler, 0, 0, fu, fv), p.mr, p.mg, p.mb, p.raw, p.rules);
      }
    } else {
      // u + k / s, stepped: the quotient rises every s pixels.
      int q = (x_begin - x) / s, r = (x_begin - x) % s;
      if (rect_groups(t, p, yy, x_begin, x_end)) {
        const I4 lanes = {0, 1, 2, 3};
        for (int xx = x_begin; xx < x_end; xx += kGroup) {
          const int n = x_end - xx < kGroup ? x_end - xx : kGroup;
          I4 tu[2];
          if (s == 1) {
            tu[0] = (u + q + lanes) & 255;
            tu[1] = (u + q + 4 + lanes) & 255;
            q += kGroup;
          } else {
            int c[kGroup] = {};
            for (int j = 0; j < n; ++j) {
              c[j] = (u + q) & 255;
              if (++r == s) r = 0, ++q;
            }
            std::memcpy(tu, c, sizeof tu);
          }
          stored |= texel_group<kMode>(row + xx, tu, tv, n, p);
        }
      } else {
        for (int xx = x_begin; xx < x_end; ++xx) {
          stored |= put_texel(row + xx, texel_at<kMode>(p.sampler, (u + q) & 255, tv, 0.0f, 0.0f), p.mr, p.mg, p.mb,
                              p.raw, p.rules);
          if (++r == s) r = 0, ++q;
        }
        p.sampler.refresh_lut();
      }
    }
    mark_row(t, yy, stored);
  }
}

// Rows of a scaled textured rectangle: u0 .. u1 over w pixels, v0 .. v1 over h
// (p as for textured_rect_rows).
template <int kMode>
void scaled_rect_rows(const SwRasterTarget* t, int x, int y, int w, int h, int u0, int v0, int u1, int v1, int x_begin,
                      int x_end, int y_begin, int y_end, TexParams p) {
  for (int yy = y_begin; yy < y_end; ++yy) {
    uint16_t* row = row_of(t, yy);
    const int i = yy - y;
    const int tv = static_cast<int>((v0 + int64_t(i) * (v1 - v0) / h) & 255);
    const float fv =
        static_cast<float>(v1 - v0) * static_cast<float>(i) / static_cast<float>(h) + static_cast<float>(v0) + p.o;
    bool stored = false;
    if constexpr (kMode == kFiltered) {
      for (int xx = x_begin; xx < x_end; ++xx) {
        const float fu = static_cast<float>(u1 - u0) * static_cast<float>(xx - x) / static_cast<float>(w) +
                         static_cast<float>(u0) + p.o;
        stored |= put_texel(row + xx, texel_at<kMode>(p.sampler, 0, 0, fu, fv), p.mr, p.mg, p.mb, p.raw, p.rules);
      }
    } else {
      // u0 + j * du / w truncated toward zero, stepped as quotient and
      // remainder of j * |du| by w.
      const int64_t du = u1 - u0, adu = du < 0 ? -du : du;
      const int64_t step_q = adu / w, step_r = adu % w;
      const int64_t a = int64_t(x_begin - x) * adu;
      int64_t q = a / w, r = a % w;
      if (rect_groups(t, p, yy, x_begin, x_end)) {
        for (int xx = x_begin; xx < x_end; xx += kGroup) {
          int c[kGroup] = {};
          const int n = x_end - xx < kGroup ? x_end - xx : kGroup;
          for (int j = 0; j < n; ++j) {
            c[j] = static_cast<int>((u0 + (du < 0 ? -q : q)) & 255);
            q += step_q;
            r += step_r;
            if (r >= w) r -= w, ++q;
          }
          I4 tu[2];
          std::memcpy(tu, c, sizeof tu);
          stored |= texel_group<kMode>(row + xx, tu, tv, n, p);
        }
      } else {
        for (int xx = x_begin; xx < x_end; ++xx) {
          const int tu = static_cast<int>((u0 + (du < 0 ? -q : q)) & 255);
          stored |= put_texel(row + xx, texel_at<kMode>(p.sampler, tu, tv, 0.0f, 0.0f), p.mr, p.mg, p.mb, p.raw,
                              p.rules);
          q += step_q;
          r += step_r;
          if (r >= w) r -= w, ++q;
        }
        p.sampler.refresh_lut();
      }
    }
    mark_row(t, yy, stored);
  }
}

// The drawing state of a flat-textured primitive on t.
TexParams rect_params(const SwRasterTarget* t, uint16_t texpage, int clut_x, uint16_t clut_y) {
  TexParams p;
  p.sampler = make_sampler(texpage, clut_x, clut_y);
  p.mr = g_mod_r;
  p.mg = g_mod_g;
  p.mb = g_mod_b;
  p.raw = unmodulated(g_raw_texture, p.mr, p.mg, p.mb);
  p.o = filter_offset(t);
  p.rules = pixel_rules();
  p.row_width = t->width;
  p.shade_in_range = false;
  return p;
}

void tex_vertex(TriVertex<kTexAttrs>& tv, int x, int y, int u, int v, int r, int g, int b, float q) {
  tv.x = x;
  tv.y = y;
  tv.a[kU] = static_cast<float>(u);
  tv.a[kV] = static_cast<float>(v);
  tv.a[kR] = static_cast<float>(r);
  tv.a[kG] = static_cast<float>(g);
  tv.a[kB] = static_cast<float>(b);
  tv.a[kQ] = q;
  tv.a[kUQ] = tv.a[kU] * q;
  tv.a[kVQ] = tv.a[kV] * q;
}

}  // namespace

// ---- Raster routines -----------------------------------------------------------

void raster_flat_triangle(const SwRasterTarget* t, int x0, int y0, int x1, int y1, int x2, int y2, uint16_t color) {
  const PixelRules rules = pixel_rules();
  const TriVertex<0> v0{x0, y0, {}}, v1{x1, y1, {}}, v2{x2, y2, {}};
  walk_triangle<0, false>(t, v0, v1, v2, [&](uint16_t* row, int, int, int, int xb, int xe, const float*, const float*) {
    return color_run(row, xb, xe, color, rules);
  });
}

void raster_gouraud_triangle(const SwRasterTarget* t, int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2,
                             int y2, uint16_t c2) {
  const PixelRules rules = pixel_rules();
  auto vertex = [](int x, int y, uint16_t c) {
    return TriVertex<3>{x, y, {float(c & 31), float((c >> 5) & 31), float((c >> 10) & 31)}};
  };
  const TriVertex<3> v0 = vertex(x0, y0, c0), v1 = vertex(x1, y1, c1), v2 = vertex(x2, y2, c2);
  walk_triangle<3, true>(t, v0, v1, v2,
                         [&](uint16_t* row, int, int xl, int xr, int xb, int xe, const float* aL, const float* aR) {
                           return gouraud_span(row, t->width, xl, xr, xb, xe, aL, aR, rules);
                         });
}

void raster_textured_triangle(const SwRasterTarget* t, int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1,
                              int x2, int y2, int u2, int v2, int clut_x, uint16_t clut_y, uint16_t texpage,
                              int perspective, float q0, float q1, float q2) {
  TriVertex<kTexAttrs> v[3];
  tex_vertex(v[0], x0, y0, u0, v0, 0, 0, 0, q0);
  tex_vertex(v[1], x1, y1, u1, v1, 0, 0, 0, q1);
  tex_vertex(v[2], x2, y2, u2, v2, 0, 0, 0, q2);
  textured_triangle(t, v, texpage, clut_x, clut_y, false, g_raw_texture, perspective != 0);
}

void raster_shaded_textured_triangle(const SwRasterTarget* t, int x0, int y0, int u0, int v0, int r0, int g0, int b0,
                                     int x1, int y1, int u1, int v1, int r1, int g1, int b1, int x2, int y2, int u2,
                                     int v2, int r2, int g2, int b2, int clut_x, uint16_t clut_y, uint16_t texpage,
                                     int raw_texture, int perspective, float q0, float q1, float q2) {
  TriVertex<kTexAttrs> v[3];
  tex_vertex(v[0], x0, y0, u0, v0, r0, g0, b0, q0);
  tex_vertex(v[1], x1, y1, u1, v1, r1, g1, b1, q1);
  tex_vertex(v[2], x2, y2, u2, v2, r2, g2, b2, q2);
  textured_triangle(t, v, texpage, clut_x, clut_y, true, raw_texture, perspective != 0);
}

void raster_flat_rect(const SwRasterTarget* t, int x, int y, int w, int h, uint16_t color) {
  if (w <= 0 || h <= 0) return;
  const PixelRules rules = pixel_rules();
  const int y_begin = rows_begin(t, y), y_end = rows_end(t, end_of(y, h));
  const int x_begin = cols_begin(t, x), x_end = cols_end(t, end_of(x, w));
  if (x_begin >= x_end) return;
  for (int yy = y_begin; yy < y_end; ++yy) {
    uint16_t* row = row_of(t, yy);
    mark_row(t, yy, color_run(row, x_begin, x_end, color, rules));
  }
}

void raster_textured_rect(const SwRasterTarget* t, int x, int y, int w, int h, int u, int v, int clut_x,
                          uint16_t clut_y, uint16_t texpage) {
  if (w <= 0 || h <= 0) return;
  const int y_begin = rows_begin(t, y), y_end = rows_end(t, end_of(y, h));
  const int x_begin = cols_begin(t, x), x_end = cols_end(t, end_of(x, w));
  if (x_begin >= x_end || y_begin >= y_end) return;
  const TexParams p = rect_params(t, texpage, clut_x, clut_y);
  switch (g_texture_filter ? kFiltered : p.sampler.depth) {
    case kDepth4:
      return textured_rect_rows<kDepth4>(t, x, y, u, v, x_begin, x_end, y_begin, y_end, p);
    case kDepth8:
      return textured_rect_rows<kDepth8>(t, x, y, u, v, x_begin, x_end, y_begin, y_end, p);
    case kDepth15:
      return textured_rect_rows<kDepth15>(t, x, y, u, v, x_begin, x_end, y_begin, y_end, p);
    default:
      return textured_rect_rows<kFiltered>(t, x, y, u, v, x_begin, x_end, y_begin, y_end, p);
  }
}

void raster_textured_rect_scaled(const SwRasterTarget* t, int x, int y, int w, int h, int u0, int v0, int u1, int v1,
                                 int clut_x, uint16_t clut_y, uint16_t texpage) {
  if (w < 1 || h < 1) return;
  const int y_begin = rows_begin(t, y), y_end = rows_end(t, end_of(y, h));
  const int x_begin = cols_begin(t, x), x_end = cols_end(t, end_of(x, w));
  if (x_begin >= x_end || y_begin >= y_end) return;
  const TexParams p = rect_params(t, texpage, clut_x, clut_y);
  switch (g_texture_filter ? kFiltered : p.sampler.depth) {
    case kDepth4:
      return scaled_rect_rows<kDepth4>(t, x, y, w, h, u0, v0, u1, v1, x_begin, x_end, y_begin, y_end, p);
    case kDepth8:
      return scaled_rect_rows<kDepth8>(t, x, y, w, h, u0, v0, u1, v1, x_begin, x_end, y_begin, y_end, p);
    case kDepth15:
      return scaled_rect_rows<kDepth15>(t, x, y, w, h, u0, v0, u1, v1, x_begin, x_end, y_begin, y_end, p);
    default:
      return scaled_rect_rows<kFiltered>(t, x, y, w, h, u0, v0, u1, v1, x_begin, x_end, y_begin, y_end, p);
  }
}

int sw_bd_stretch_x(int x, float k, float c) {
  const float xs = (static_cast<float>(x) - c) * k + c;
  return static_cast<int>(xs < 0.0f ? xs - 0.5f : xs + 0.5f);
}

// ---- Drawing operations --------------------------------------------------------

namespace {

// 16.16 times the scale, rounded half away from zero.
int precise_scaled(int v16, int s) {
  const int64_t p = int64_t(v16) * s;
  return p >= 0 ? static_cast<int>((p + 0x8000) >> 16) : -static_cast<int>((0x8000 - p) >> 16);
}

// How VRAM x maps onto the current wide surface: x_wide = S * (x' + d), x'
// being x, or x stretched about the framebuffer centre for backdrop
// primitives.
struct WideMap {
  int s;
  int d;
  bool stretch;
  float k, c;
  int x(int vx) const { return s * ((stretch ? sw_bd_stretch_x(vx, k, c) : vx) + d); }
};

// may_stretch: whether this kind of primitive is stretched when it belongs
// to the backdrop. Asks the widescreen engine only when a stretch could apply.
WideMap wide_map(bool may_stretch) {
  WideMap m{g_scale, g_wide_off - g_wide_cur_base, false, 1.0f, 0.0f};
  const int inner = g_wide_w - 2 * g_wide_off;
  if (may_stretch && g_ws_bd_stretch_on && g_wide_w > 0 && inner > 0 && psx_ws_prim_in_backdrop() != 0) {
    m.stretch = true;
    m.k = g_ws_bd_stretch_pct > 0 ? static_cast<float>(g_ws_bd_stretch_pct) / 100.0f
                                  : static_cast<float>(g_wide_w) / static_cast<float>(inner);
    m.c = static_cast<float>(g_wide_cur_base) + static_cast<float>(inner) * 0.5f;
  }
  return m;
}

// The one-shot vertex data describes only the next triangle.
void end_triangle() {
  g_precise_valid = 0;
  g_perspective_valid = 0;
}

// Calls draw(target, X, Y) for VRAM, the copy and the current wide surface,
// with the triangle's vertices in each target's pixels.
template <class Draw>
void for_triangle_targets(const int x[3], const int y[3], Draw&& draw) {
  const SwRasterTarget vt = sw_target_vram();
  draw(&vt, x, y);
  const int s = g_scale;
  int X[3], Y[3];
  if (g_hr) {
    const SwRasterTarget ht = sw_target_hr();
    for (int i = 0; i < 3; ++i) {
      X[i] = g_precise_valid ? precise_scaled(g_precise_x16[i], s) : s * x[i];
      Y[i] = g_precise_valid ? precise_scaled(g_precise_y16[i], s) : s * y[i];
    }
    draw(&ht, X, Y);
  }
  if (g_wide_cur) {
    const SwRasterTarget wt = sw_target_wide(g_wide_cur, g_wide_w);
    const WideMap m = wide_map(!g_precise_valid);
    for (int i = 0; i < 3; ++i) {
      X[i] = g_precise_valid ? precise_scaled(g_precise_x16[i], s) + s * m.d : m.x(x[i]);
      Y[i] = g_precise_valid ? precise_scaled(g_precise_y16[i], s) : s * y[i];
    }
    draw(&wt, X, Y);
  }
}

// A rectangle's targets: draw(target, x, y, w, h, stretched), coordinates and
// sizes in target pixels; stretched when the wide copy was stretched.
template <class Draw>
void for_rect_targets(int x, int y, int w, int h, Draw&& draw) {
  const SwRasterTarget vt = sw_target_vram();
  draw(&vt, x, y, w, h, false);
  const int s = g_scale;
  if (g_hr) {
    const SwRasterTarget ht = sw_target_hr();
    draw(&ht, s * x, s * y, s * w, s * h, false);
  }
  if (g_wide_cur) {
    const SwRasterTarget wt = sw_target_wide(g_wide_cur, g_wide_w);
    const WideMap m = wide_map(true);
    const int x0 = m.x(x), x1 = m.x(x + w);
    draw(&wt, x0, s * y, x1 - x0, s * h, m.stretch);
  }
}

// The targets of a line, taken once per line: the drawing state does not
// change while a line is drawn. point() plots one point in every target: a
// pixel in VRAM, an S x S block in the copy and the wide surface.
struct LineTargets {
  SwRasterTarget vt = sw_target_vram(), ht = sw_target_hr(), wt = sw_target_wide(g_wide_cur, g_wide_w);
  int s = g_scale, wide_d = g_wide_off - g_wide_cur_base;

  void point(int x, int y, uint16_t color) const {
    sw_write_pixel(&vt, x, y, color);
    if (ht.pixels) block(ht, s * x, s * y, color);
    if (wt.pixels) block(wt, s * (x + wide_d), s * y, color);
  }
  // The S x S block at (bx, by) of t.
  void block(const SwRasterTarget& t, int bx, int by, uint16_t color) const {
    for (int k = 0; k < s; ++k)
      for (int j = 0; j < s; ++j) sw_write_pixel(&t, bx + j, by + k, color);
  }
};

bool no_area(int x0, int y0, int x1, int y1, int x2, int y2) {
  return int64_t(x1 - x0) * (y2 - y0) == int64_t(x2 - x0) * (y1 - y0);
}

}  // namespace

void sw_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t color) {
  const int x[3] = {x0, x1, x2}, y[3] = {y0, y1, y2};
  for_triangle_targets(x, y, [&](const SwRasterTarget* t, const int* X, const int* Y) {
    raster_flat_triangle(t, X[0], Y[0], X[1], Y[1], X[2], Y[2], color);
  });
  end_triangle();
}

void sw_draw_gouraud_triangle(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2, int y2, uint16_t c2) {
  const int x[3] = {x0, x1, x2}, y[3] = {y0, y1, y2};
  for_triangle_targets(x, y, [&](const SwRasterTarget* t, const int* X, const int* Y) {
    raster_gouraud_triangle(t, X[0], Y[0], c0, X[1], Y[1], c1, X[2], Y[2], c2);
  });
  end_triangle();
}

void sw_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2, int u2,
                               int v2, uint16_t clut_x, uint16_t clut_y, uint16_t texpage) {
  if (!no_area(x0, y0, x1, y1, x2, y2)) {
    if (g_texture_filter) sw_uv_limits_triangle(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2);
    const int x[3] = {x0, x1, x2}, y[3] = {y0, y1, y2};
    const int persp = g_perspective_valid;
    const float* q = g_perspective_q;
    for_triangle_targets(x, y, [&](const SwRasterTarget* t, const int* X, const int* Y) {
      raster_textured_triangle(t, X[0], Y[0], u0, v0, X[1], Y[1], u1, v1, X[2], Y[2], u2, v2, clut_x, clut_y, texpage,
                               persp, q[0], q[1], q[2]);
    });
  }
  end_triangle();
}

void sw_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, int c0, int x1, int y1, int u1, int v1, int c1,
                                      int x2, int y2, int u2, int v2, int c2, uint16_t clut_x, uint16_t clut_y,
                                      uint16_t texpage, int raw_texture) {
  if (!no_area(x0, y0, x1, y1, x2, y2)) {
    if (g_texture_filter) sw_uv_limits_triangle(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2);
    const int x[3] = {x0, x1, x2}, y[3] = {y0, y1, y2};
    const int c[3] = {c0, c1, c2};
    int r[3], g[3], b[3];
    for (int i = 0; i < 3; ++i) {
      r[i] = (c[i] >> 3) & 31;
      g[i] = (c[i] >> 11) & 31;
      b[i] = (c[i] >> 19) & 31;
    }
    const int persp = g_perspective_valid;
    const float* q = g_perspective_q;
    for_triangle_targets(x, y, [&](const SwRasterTarget* t, const int* X, const int* Y) {
      raster_shaded_textured_triangle(t, X[0], Y[0], u0, v0, r[0], g[0], b[0], X[1], Y[1], u1, v1, r[1], g[1], b[1],
                                      X[2], Y[2], u2, v2, r[2], g[2], b[2], clut_x, clut_y, texpage, raw_texture, persp,
                                      q[0], q[1], q[2]);
    });
  }
  end_triangle();
}

void sw_draw_flat_rect(int x, int y, int w, int h, uint16_t color) {
  const SwRasterTarget vt = sw_target_vram();
  raster_flat_rect(&vt, x, y, w, h, color);
  const int s = g_scale;
  if (g_hr) {
    const SwRasterTarget ht = sw_target_hr();
    raster_flat_rect(&ht, s * x, s * y, s * w, s * h, color);
  }
  if (g_wide_cur) {
    const SwRasterTarget wt = sw_target_wide(g_wide_cur, g_wide_w);
    const int inner = g_wide_w - 2 * g_wide_off;
    if (x <= g_wide_cur_base && inner > 0 && (x + w) - g_wide_cur_base >= inner) {
      // Covers the whole 4:3 framebuffer: fill the margins too.
      raster_flat_rect(&wt, 0, s * y, s * g_wide_w, s * h, color);
    } else {
      const WideMap m = wide_map(true);
      const int x0 = m.x(x), x1 = m.x(x + w);
      raster_flat_rect(&wt, x0, s * y, x1 - x0, s * h, color);
    }
  }
}

void sw_draw_textured_rect(int x, int y, int w, int h, int u, int v, uint16_t clut_x, uint16_t clut_y,
                           uint16_t texpage) {
  if (g_texture_filter) sw_uv_limits_rect(u, v, w, h);
  for_rect_targets(x, y, w, h, [&](const SwRasterTarget* t, int X, int Y, int W, int H, bool stretched) {
    // Texture coordinates are never stretched: a stretched copy spreads the
    // same texels over its new width.
    if (stretched)
      raster_textured_rect_scaled(t, X, Y, W, H, u, v, u + w, v + h, clut_x, clut_y, texpage);
    else
      raster_textured_rect(t, X, Y, W, H, u, v, clut_x, clut_y, texpage);
  });
}

void sw_draw_textured_rect_scaled(int x, int y, int w, int h, int u0, int v0, int u1, int v1, uint16_t clut_x,
                                  uint16_t clut_y, uint16_t texpage) {
  if (w < 1 || h < 1) return;
  if (g_texture_filter) sw_uv_limits_rect_scaled(u0, v0, u1, v1);
  for_rect_targets(x, y, w, h, [&](const SwRasterTarget* t, int X, int Y, int W, int H, bool) {
    raster_textured_rect_scaled(t, X, Y, W, H, u0, v0, u1, v1, clut_x, clut_y, texpage);
  });
}

void sw_draw_line(int x0, int y0, int x1, int y1, uint16_t color) {
  const LineTargets lt;
  sw_walk_line(x0, y0, x1, y1, [&](int x, int y, int) { lt.point(x, y, color); });
}

void sw_draw_shaded_line(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1) {
  const SwLineShade shade(x0, y0, c0, x1, y1, c1);
  const LineTargets lt;
  sw_walk_line(x0, y0, x1, y1, [&](int x, int y, int k) { lt.point(x, y, shade.at(k)); });
}
