// The MDEC's arithmetic: run-length decoding and dequantisation of 8x8
// blocks, the inverse DCT against the guest's scale table, colour
// conversion, and the 4/8/15/24-bit packing of a decode command's output.
// Results are defined to the bit by the scalar forms; the SSE2 paths must
// match them, which the self-test checks at every start.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devices/mdec.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#define KV_MDEC_SSE2 1
#else
#define KV_MDEC_SSE2 0
#endif

// Turns a decode command's halfwords into pixels in mdec.output. execute_decode walks the stream
// block by block: decode_rle_block expands and dequantises one block and transforms it through
// idct_dispatch, and the emit functions pack the finished blocks at the current depth. The caller
// must have set mdec.available and cleared output_length, since output is appended there. Tables,
// depth and sign are read straight from the mdec record, so they must not change during a decode.
// s_fast selects between the SSE2 and scalar forms, and mdec_self_test compares the two.
const uint8_t zigzag_to_linear[64] = {
    0,  8,  1,  2,  9,  16, 24, 17, 10, 3,  4,  11, 18, 25, 32, 40, 33, 26, 19, 12, 5,  6,
    13, 20, 27, 34, 41, 48, 56, 49, 42, 35, 28, 21, 14, 7,  15, 22, 29, 36, 43, 50, 57, 58,
    51, 44, 37, 30, 23, 31, 38, 45, 52, 59, 60, 53, 46, 39, 47, 54, 61, 62, 55, 63};

namespace {

int s_fast = KV_MDEC_SSE2;

// Moves bit 9 up to the sign bit and back, so higher bits need no masking: 0x3FF gives -1 and
// 0x200 gives -512.
inline int32_t sext10(uint32_t v) { return int32_t(v << 22) >> 22; }
// Wraps where a clamp would saturate: 300 becomes -212, which a later clamp to -128..127 turns
// into -128 and not 127.
inline int32_t sext9(int32_t v) { return int32_t(uint32_t(v) << 23) >> 23; }
inline int32_t clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }
// Signed overflow is undefined in C++; going through unsigned wraps the sum just as the 32-bit
// SSE2 lanes do.
inline int32_t wrap_add(int32_t a, int32_t b) { return int32_t(uint32_t(a) + uint32_t(b)); }

// Dequantised coefficient with the rounding term towards zero.
inline int16_t dequant(int32_t scaled, int32_t sign_of) {
  int32_t v = scaled;
  // The sign comes from the coefficient, and a zero coefficient gets no correction: 96 from a
  // coefficient of 3 becomes 88, and -96 from -3 becomes -88.
  if (sign_of > 0) v -= 8;
  else if (sign_of < 0) v += 8;
  return int16_t(clamp(v, -16384, 16383));
}

// One colour component, reduced to 9 bits and clamped, as the signed value.
inline int32_t component(int32_t y, int32_t term) { return clamp(sext9(y + term), -128, 127); }

// The factors are in 1/256 units, so 359 is about 1.402, and adding 128 rounds. cr = 100 gives
// 36028 >> 8 = 140.
inline int32_t term_r(int32_t cr) { return (cr * 359 + 128) >> 8; }
// Each product loses its low bits before the sum, so the two masks cannot be merged or moved after
// it. With cb = cr = 1, -88 becomes -96 and -183 becomes -184, and (-280 + 128) >> 8 is -1.
inline int32_t term_g(int32_t cb, int32_t cr) { return (((cb * -88) & ~0x1F) + ((cr * -183) & ~0x7) + 128) >> 8; }
inline int32_t term_b(int32_t cb) { return (cb * 454 + 128) >> 8; }

void idct_dispatch(int16_t* block) {
  bool ac = false;
  // With no AC coefficient the full transform reduces to its DC terms, because the rounding
  // constant alone shifts down to 0. The short form therefore gives the same pixels with far less
  // work.
  for (int i = 1; i < 64; ++i) ac |= block[i] != 0;
  if (!ac) idct_block_dc_only(block);
  else if (s_fast) idct_block_sse2(block);
  else idct_block_scalar(block);
}

// Makes room for n more output bytes; false when the buffer cannot grow.
bool output_reserve(uint32_t n) {
  // The 64-bit sum cannot wrap. On failure the existing output and its capacity stay as they were,
  // and the caller leaves out the pixels it had no room for.
  const uint64_t need = uint64_t(mdec.output_length) + n;
  if (need <= mdec.output_capacity) return true;
  uint64_t cap = mdec.output_capacity ? mdec.output_capacity : 4096;
  while (cap < need) cap *= 2;
  if (cap > 0xFFFFFFFFu) return false;
  void* p = std::realloc(mdec.output, size_t(cap));
  if (!p) return false;
  mdec.output = static_cast<uint8_t*>(p);
  mdec.output_capacity = uint32_t(cap);
  return true;
}

// 8 Y values (one row of a Y block), 4 Cb and 4 Cr (one row of the chroma
// blocks, half of it) into eight pixels at the current depth.
void emit_row8(uint8_t* out, const int16_t* y, const int16_t* cb, const int16_t* cr) {
  // Only the 24-bit format has a vector form; 15-bit rows always go pixel by pixel.
  if (mdec.depth == 2 && s_fast) {
    mdec_encode_row24_sse2(y, cb, cr, mdec.is_signed ? 0x80 : 0x00, out);
    return;
  }
  for (int p = 0; p < 8; ++p) out = emit_rgb_pixel(out, y[p], cr[p >> 1], cb[p >> 1]);
}

void emit_mono(uint8_t* out, const int16_t* block) {
  // Flipping the top bit moves -128..127 to 0..255: -128 becomes 0 and 127 becomes 255. Signed
  // output keeps the byte as it is.
  const uint8_t x = mdec.is_signed ? 0x00 : 0x80;
#if KV_MDEC_SSE2
  if (s_fast) {
    const __m128i vx = _mm_set1_epi8(char(x));
    for (int i = 0; i < 64; i += 16) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + i));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + i + 8));
      // The saturating pack never clips, because the transform has already clamped to -128..127,
      // so it equals the scalar cast below.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_xor_si128(_mm_packs_epi16(a, b), vx));
    }
    return;
  }
#endif
  for (int i = 0; i < 64; ++i) out[i] = uint8_t(block[i]) ^ x;
}

// Depth 0: two pixels a byte, the first in the low nibble (32 bytes a
// block). Each nibble is the unsigned 8-bit value u rounded to 4 bits,
// min(15, (u + 8) >> 4); signed output flips the nibble's top bit, as the
// 8-bit and 15-bit forms flip theirs, so a signed value s gives
// clamp((s + 8) >> 4, -8, 7).
inline uint8_t nibble4(int16_t v) {
  const uint32_t n = ((uint32_t(uint8_t(v)) ^ 0x80u) + 8u) >> 4;
  // Only the top of the range needs the cap: 127 becomes 255, and (255 + 8) >> 4 is 16.
  return uint8_t(n > 15u ? 15u : n);
}
void emit_mono4(uint8_t* out, const int16_t* block) {
  // Flips the top bit of both nibbles in one step.
  const uint8_t x = mdec.is_signed ? 0x88 : 0x00;
  for (int i = 0; i < 32; ++i)
    out[i] = uint8_t((nibble4(block[2 * i]) | nibble4(block[2 * i + 1]) << 4) ^ x);
}

}  // namespace

// Without SSE2 in the build the flag stays 0 whatever is asked.
void mdec_set_fast_paths(int on) { s_fast = on && KV_MDEC_SSE2; }
int mdec_fast_paths_built() { return KV_MDEC_SSE2; }

void decode_rle_block(int16_t* block, const uint8_t* table, const uint16_t* stream, uint32_t* pos,
                      uint32_t avail) {
  ++mdec.blocks;
  // Skips end markers left before the block, such as the one after a block that already reached
  // position 63. The skip stops at the last halfword, which is then taken as a DC even if it is
  // 0xFE00. A call with data left therefore always advances *pos, and the loops in execute_decode
  // rely on that to finish.
  uint32_t p = *pos;
  while (p + 1 < avail && stream[p] == 0xFE00) ++p;
  if (p < avail) {
    const uint16_t dc = stream[p++];
    const int32_t c = sext10(dc);
    // The upper 6 bits of the DC halfword scale the block's AC coefficients; the DC itself uses
    // only its table entry.
    const int32_t q_scale = dc >> 10;
    const int32_t q0 = table[0];
    // c = 10 with a table entry of 2 gives 320, then 312 after rounding. A zero entry bypasses the
    // table and gives 10 * 32 = 320, unrounded.
    block[0] = q0 ? dequant(c * q0 * 16, c) : int16_t(clamp(c * 32, -16384, 16383));
    uint32_t k = 0;
    // Position 63 ends the block without a marker.
    while (p < avail && k != 63) {
      const uint16_t w = stream[p++];
      if (w == 0xFE00) break;
      // The upper 6 bits count the zero coefficients to skip: 0x0805 is a run of 2 and a level of
      // 5, so from position 0 it lands on 3. A run past 63 ends the block with its halfword
      // consumed.
      k += (w >> 10) + 1;
      if (k > 63) break;
      // The quantisation table is indexed by zig-zag position, while the block takes the linear
      // index. Level 5 with entry 16 and scale 2 has d = 32, and 160 >> 3 = 20 gives 320, then
      // 312.
      const int32_t d = table[k] * q_scale;
      const int32_t e = sext10(w);
      block[zigzag_to_linear[k]] = d ? dequant(((e * d) >> 3) * 16, e) : int16_t(clamp(e * 32, -16384, 16383));
    }
  }
  *pos = p;
  idct_dispatch(block);
}

void idct_block_scalar(int16_t* block) {
  const int16_t* m = mdec.scale_table;
  int16_t t[64];
  for (int q = 0; q < 8; ++q)
    for (int j = 0; j < 8; ++j) {
      int32_t s = 0;
      // One product can reach 2^30, so eight of them can overflow 32 bits; the wrap is part of the
      // defined result.
      for (int i = 0; i < 8; ++i) s = wrap_add(s, int32_t(block[j * 8 + i]) * m[q * 8 + i]);
      // Writing row j's results into column j lets the second pass work along rows again. The cast
      // keeps the low 16 bits and does not saturate, which pack_low16 has to reproduce.
      t[q * 8 + j] = int16_t(wrap_add(s, 0x4000) >> 15);
    }
  for (int q = 0; q < 8; ++q)
    for (int k = 0; k < 8; ++k) {
      int32_t s = 0;
      for (int j = 0; j < 8; ++j) s = wrap_add(s, int32_t(t[q * 8 + j]) * m[k * 8 + j]);
      // The wrap to 9 bits comes before the clamp; swapping them changes the result for any sum
      // outside -256..255.
      block[q * 8 + k] = int16_t(clamp(sext9(wrap_add(s, 0x4000) >> 15), -128, 127));
    }
}

void idct_block_dc_only(int16_t* block) {
  const int16_t* m = mdec.scale_table;
  const int32_t x = block[0];
  for (int q = 0; q < 8; ++q) {
    // Only the first entry of each matrix row takes part. With x = 1024 and those entries at 4096,
    // t is 128 and each pixel is 16.
    const int32_t t = int16_t(wrap_add(x * m[q * 8], 0x4000) >> 15);
    for (int k = 0; k < 8; ++k) block[q * 8 + k] = int16_t(clamp(sext9(wrap_add(t * m[k * 8], 0x4000) >> 15), -128, 127));
  }
}

#if KV_MDEC_SSE2
namespace {

// Sums of the four 32-bit lanes of each of a..d, in lanes 0..3.
inline __m128i hsum4(__m128i a, __m128i b, __m128i c, __m128i d) {
  // Interleaving first lets three rounds of plain additions do the sums. They wrap, so the order
  // of adding does not matter and the result equals the scalar loop's.
  const __m128i ab = _mm_add_epi32(_mm_unpacklo_epi32(a, b), _mm_unpackhi_epi32(a, b));
  const __m128i cd = _mm_add_epi32(_mm_unpacklo_epi32(c, d), _mm_unpackhi_epi32(c, d));
  return _mm_add_epi32(_mm_unpacklo_epi64(ab, cd), _mm_unpackhi_epi64(ab, cd));
}

// The eight dot products of row r with the matrix rows m[0..7], plus the
// rounding term, shifted right by 15: lanes 0-3 and 4-7.
inline void dot8(__m128i r, const __m128i* m, __m128i* lo, __m128i* hi) {
  // _mm_madd_epi16 multiplies eight 16-bit pairs and adds neighbours, leaving four partial sums
  // per matrix row for hsum4 to join.
  const __m128i round = _mm_set1_epi32(0x4000);
  *lo = _mm_srai_epi32(_mm_add_epi32(hsum4(_mm_madd_epi16(r, m[0]), _mm_madd_epi16(r, m[1]),
                                           _mm_madd_epi16(r, m[2]), _mm_madd_epi16(r, m[3])),
                                     round),
                       15);
  *hi = _mm_srai_epi32(_mm_add_epi32(hsum4(_mm_madd_epi16(r, m[4]), _mm_madd_epi16(r, m[5]),
                                           _mm_madd_epi16(r, m[6]), _mm_madd_epi16(r, m[7])),
                                     round),
                       15);
}

// Low 16 bits of each 32-bit lane, packed without saturation.
inline __m128i pack_low16(__m128i lo, __m128i hi) {
  // Sign-extending the low half first keeps _mm_packs_epi32 from saturating: 40000 becomes -25536,
  // just as the int16_t cast in idct_block_scalar makes it.
  return _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(lo, 16), 16), _mm_srai_epi32(_mm_slli_epi32(hi, 16), 16));
}

// Interleaves by 16, 32 and then 64 bits, after which r[i] holds what was column i.
inline void transpose8x8(__m128i* r) {
  const __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpackhi_epi16(r[0], r[1]);
  const __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]), a3 = _mm_unpackhi_epi16(r[2], r[3]);
  const __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]), a5 = _mm_unpackhi_epi16(r[4], r[5]);
  const __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]), a7 = _mm_unpackhi_epi16(r[6], r[7]);
  const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
  const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
  const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
  const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
  r[0] = _mm_unpacklo_epi64(b0, b4);
  r[1] = _mm_unpackhi_epi64(b0, b4);
  r[2] = _mm_unpacklo_epi64(b1, b5);
  r[3] = _mm_unpackhi_epi64(b1, b5);
  r[4] = _mm_unpacklo_epi64(b2, b6);
  r[5] = _mm_unpackhi_epi64(b2, b6);
  r[6] = _mm_unpacklo_epi64(b3, b7);
  r[7] = _mm_unpackhi_epi64(b3, b7);
}

inline bool is_zero(__m128i v) { return _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())) == 0xFFFF; }

}  // namespace

void idct_block_sse2(int16_t* block) {
  __m128i m[8], r[8];
  for (int i = 0; i < 8; ++i) {
    m[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mdec.scale_table + i * 8));
    // The whole block is loaded before anything is stored, so working in place is fine, and the
    // unaligned loads ask nothing of the caller.
    r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + i * 8));
  }
  // Pass 1: row j of the block against every matrix row gives column j of
  // T; an all-zero row gives a zero column.
  __m128i lo, hi;
  for (int j = 0; j < 8; ++j) {
    // Skipping is exact, not an approximation: for a zero row only the rounding term remains, and
    // 0x4000 >> 15 is 0.
    if (is_zero(r[j])) continue;
    dot8(r[j], m, &lo, &hi);
    r[j] = pack_low16(lo, hi);
  }
  // The first pass left columns of T in r; the second needs its rows.
  transpose8x8(r);
  // Pass 2: row q of T against every matrix row gives output row q.
  const __m128i max = _mm_set1_epi16(127), min = _mm_set1_epi16(-128);
  for (int q = 0; q < 8; ++q) {
    __m128i out = _mm_setzero_si128();
    if (!is_zero(r[q])) {
      dot8(r[q], m, &lo, &hi);
      // Wraps each lane to 9 bits like sext9. This has to precede the pack, after which the values
      // fit 16 bits and only the clamp is left.
      lo = _mm_srai_epi32(_mm_slli_epi32(lo, 23), 23);
      hi = _mm_srai_epi32(_mm_slli_epi32(hi, 23), 23);
      out = _mm_max_epi16(_mm_min_epi16(_mm_packs_epi32(lo, hi), max), min);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(block + q * 8), out);
  }
}

void mdec_encode_row24_sse2(const int16_t* y, const int16_t* cb, const int16_t* cr, uint8_t xor_byte,
                            uint8_t* out) {
  const __m128i vy = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y));
  // Chroma p >> 1 for pixels 0..7.
  const __m128i vcb = _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cb)),
                                         _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cb)));
  // Loads just four chroma values. emit_row8 also gets pointers to the right half of a row, where
  // an eight-value load would run past the row and, on the last one, past the block.
  const __m128i vcr = _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cr)),
                                         _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cr)));
  const __m128i one = _mm_set1_epi16(1);
  // The high half multiplies the constant 1 paired with each chroma value, so one madd yields both
  // the product and the rounding 128.
  const __m128i kr = _mm_set1_epi32(128 << 16 | 359);
  const __m128i kb = _mm_set1_epi32(128 << 16 | 454);
  const __m128i kgb = _mm_set1_epi32(0xFFFF & -88);
  const __m128i kgr = _mm_set1_epi32(0xFFFF & -183);
  const __m128i mgb = _mm_set1_epi32(~0x1F), mgr = _mm_set1_epi32(~0x7), r128 = _mm_set1_epi32(128);
  const __m128i zero = _mm_setzero_si128();
  // 32-bit lanes: (c, 1) pairs times (k, 128) give c * k + 128; (c, 0)
  // pairs times (k, 0) give c * k.
  const __m128i cr1_lo = _mm_unpacklo_epi16(vcr, one), cr1_hi = _mm_unpackhi_epi16(vcr, one);
  const __m128i cb1_lo = _mm_unpacklo_epi16(vcb, one), cb1_hi = _mm_unpackhi_epi16(vcb, one);
  const __m128i cr0_lo = _mm_unpacklo_epi16(vcr, zero), cr0_hi = _mm_unpackhi_epi16(vcr, zero);
  const __m128i cb0_lo = _mm_unpacklo_epi16(vcb, zero), cb0_hi = _mm_unpackhi_epi16(vcb, zero);
  const __m128i tr = _mm_packs_epi32(_mm_srai_epi32(_mm_madd_epi16(cr1_lo, kr), 8),
                                     _mm_srai_epi32(_mm_madd_epi16(cr1_hi, kr), 8));
  const __m128i tb = _mm_packs_epi32(_mm_srai_epi32(_mm_madd_epi16(cb1_lo, kb), 8),
                                     _mm_srai_epi32(_mm_madd_epi16(cb1_hi, kb), 8));
  // The masks are applied to each product before the sum, as in term_g.
  const __m128i g_lo = _mm_add_epi32(_mm_add_epi32(_mm_and_si128(_mm_madd_epi16(cb0_lo, kgb), mgb),
                                                   _mm_and_si128(_mm_madd_epi16(cr0_lo, kgr), mgr)),
                                     r128);
  const __m128i g_hi = _mm_add_epi32(_mm_add_epi32(_mm_and_si128(_mm_madd_epi16(cb0_hi, kgb), mgb),
                                                   _mm_and_si128(_mm_madd_epi16(cr0_hi, kgr), mgr)),
                                     r128);
  const __m128i tg = _mm_packs_epi32(_mm_srai_epi32(g_lo, 8), _mm_srai_epi32(g_hi, 8));
  // Terms lie within -256..255 and Y within -128..127: 16-bit sums are exact.
  const __m128i max = _mm_set1_epi16(127), min = _mm_set1_epi16(-128);
  auto finish = [&](__m128i t) {
    const __m128i s = _mm_add_epi16(vy, t);
    // Shifting up and back by 7 sign-extends bit 8, the 16-bit form of sext9, and must come before
    // the clamp.
    const __m128i w = _mm_srai_epi16(_mm_slli_epi16(s, 7), 7);
    return _mm_max_epi16(_mm_min_epi16(w, max), min);
  };
  // Joins the flip to unsigned with the one for signed output; for signed output they cancel to 0.
  const __m128i x = _mm_set1_epi8(char(0x80 ^ xor_byte));
  const __m128i rb = _mm_xor_si128(_mm_packs_epi16(finish(tr), finish(tb)), x);  // r0..7, b0..7
  // Green fills only the low eight bytes; the upper half is filler that the loop below does not
  // read.
  const __m128i gg = _mm_xor_si128(_mm_packs_epi16(finish(tg), zero), x);
  alignas(16) uint8_t c[32];
  _mm_store_si128(reinterpret_cast<__m128i*>(c), rb);
  _mm_store_si128(reinterpret_cast<__m128i*>(c + 16), gg);
  // The components were computed as separate runs, so they are interleaved here into R, G, B byte
  // triples.
  for (int p = 0; p < 8; ++p) {
    out[p * 3 + 0] = c[p];
    out[p * 3 + 1] = c[16 + p];
    out[p * 3 + 2] = c[8 + p];
  }
}
#else
// Scalar-only build: the fast paths are the scalar definitions.
void idct_block_sse2(int16_t* block) { idct_block_scalar(block); }

// Same bytes as emit_rgb_pixel at depth 2, but the sign comes from xor_byte and mdec.depth is not
// consulted.
void mdec_encode_row24_sse2(const int16_t* y, const int16_t* cb, const int16_t* cr, uint8_t xor_byte,
                            uint8_t* out) {
  for (int p = 0; p < 8; ++p) {
    const int32_t c = cr[p >> 1], b = cb[p >> 1];
    out[p * 3 + 0] = uint8_t(component(y[p], term_r(c)) ^ 0x80 ^ xor_byte);
    out[p * 3 + 1] = uint8_t(component(y[p], term_g(b, c)) ^ 0x80 ^ xor_byte);
    out[p * 3 + 2] = uint8_t(component(y[p], term_b(b)) ^ 0x80 ^ xor_byte);
  }
}
#endif

uint8_t* emit_rgb_pixel(uint8_t* out, int y, int cr, int cb) {
  const uint32_t r = uint32_t(component(y, term_r(cr)) ^ 0x80) & 0xFF;
  const uint32_t g = uint32_t(component(y, term_g(cb, cr)) ^ 0x80) & 0xFF;
  const uint32_t b = uint32_t(component(y, term_b(cb)) ^ 0x80) & 0xFF;
  if (mdec.depth == 2) {
    const uint8_t x = mdec.is_signed ? 0x80 : 0x00;
    out[0] = uint8_t(r ^ x);
    out[1] = uint8_t(g ^ x);
    out[2] = uint8_t(b ^ x);
    return out + 3;
  }
  // Rounds 8 bits to 5: 100 gives 13, while 255 gives 32 and is capped at 31 so that it cannot
  // spill into the next field.
  auto five = [](uint32_t c) { return (c + 4) >> 3 > 31 ? 31u : (c + 4) >> 3; };
  // Red goes in the low five bits, then green, then blue, so bit 15 is still clear when set_bit15
  // flips it.
  uint32_t h = five(b) << 10 | five(g) << 5 | five(r);
  if (mdec.set_bit15) h ^= 0x8000;
  // 0x4210 is bits 14, 9 and 4, the top bit of each field.
  if (mdec.is_signed) h ^= 0x4210;
  out[0] = uint8_t(h);
  out[1] = uint8_t(h >> 8);
  return out + 2;
}

void execute_decode() {
  const uint16_t* stream = reinterpret_cast<const uint16_t*>(mdec.params);
  const uint32_t avail = mdec.available;
  uint32_t pos = 0;
  mdec.end_reason = 1;
  alignas(16) int16_t blk[6][64];
  if (mdec.depth < 2) {
    // There is no block count in the stream; decoding goes on until every halfword is used.
    while (pos < avail) {
      std::memset(blk[0], 0, sizeof blk[0]);
      decode_rle_block(blk[0], mdec.luma_table, stream, &pos, avail);
      ++mdec.macroblocks;
      const uint32_t bytes = mdec.depth == 0 ? 32 : 64;
      // Without room the block's pixels are left out, but pos has already moved on, so the loop
      // still ends.
      if (!output_reserve(bytes)) continue;
      if (mdec.depth == 0)
        emit_mono4(mdec.output + mdec.output_length, blk[0]);
      else
        emit_mono(mdec.output + mdec.output_length, blk[0]);
      mdec.output_length += bytes;
    }
  } else {
    const uint32_t px = mdec.depth == 2 ? 3 : 2;
    while (pos < avail) {
      // Cr, Cb, then Y1..Y4; the data may run out before any block but the first.
      int b = 0;
      for (; b < 6; ++b) {
        // The outer loop guarantees data for the first block only.
        if (b && pos >= avail) break;
        std::memset(blk[b], 0, sizeof blk[b]);
        decode_rle_block(blk[b], b < 2 ? mdec.chroma_table : mdec.luma_table, stream, &pos, avail);
      }
      if (b < 6) {
        // b is the number of blocks decoded, 1 to 5, giving 3 to 7. The unfinished macroblock
        // yields no pixels. Trailing 0xFE00 padding ends here too: it decodes as one block and
        // leaves nothing for the second, so the reason is 3.
        mdec.end_reason = uint32_t(b + 2);
        break;
      }
      ++mdec.macroblocks;
      if (!output_reserve(256 * px)) continue;
      uint8_t* out = mdec.output + mdec.output_length;
      // Each chroma row serves two pixel rows. Row 10 takes chroma row 5 and row 2 of the lower
      // luma blocks, 4 and 5.
      for (int y = 0; y < 16; ++y) {
        const int16_t* cr = blk[0] + (y >> 1) * 8;
        const int16_t* cb = blk[1] + (y >> 1) * 8;
        const int16_t* yl = blk[y < 8 ? 2 : 4] + (y & 7) * 8;
        const int16_t* yr = blk[y < 8 ? 3 : 5] + (y & 7) * 8;
        emit_row8(out, yl, cb, cr);
        // The right half uses chroma columns 4 to 7. A full row is 48 bytes at 24 bits or 32 at 15
        // bits.
        emit_row8(out + 8 * px, yr, cb + 4, cr + 4);
        out += 16 * px;
      }
      mdec.output_length += 256 * px;
    }
  }
  mdec.consumed = pos;
}

// ---- Self-test ------------------------------------------------------------------

namespace {

struct Lcg {
  uint32_t s;
  // Wraps modulo 2^32. The seeds are fixed, so a reported case number means the same input on
  // every run.
  uint32_t next() { return s = s * 1664525u + 1013904223u; }
};

[[noreturn]] void self_test_failed(const char* kernel, int index) {
  std::fprintf(stderr, "kestrovan: ERROR: MDEC self-test: %s differs from its scalar form (case %d)\n", kernel,
               index);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void mdec_self_test(int corrupt) {
  const int fast = s_fast;
  // Entries run from -1024 to 1024 in a cycle of nine, so each of the eight matrix rows starts at
  // a different point and no two are equal.
  for (int k = 0; k < 64; ++k) mdec.scale_table[k] = int16_t(((k % 9) - 4) * 256);
  std::memset(mdec.luma_table, 1, 64);
  std::memset(mdec.chroma_table, 1, 64);
  Lcg g{0xC0FFEE};
  for (int n = 0; n < 512; ++n) {
    int16_t a[64] = {}, b[64];
    for (int i = 0; i < 64; ++i) {
      const uint32_t d = g.next();
      // Coefficients span the full 16-bit range, far beyond what dequant produces, so wrapping
      // sums are compared as well.
      if (n >= 8) a[i] = int16_t(int32_t(d >> 16) - 32768);
    }
    if (n < 8) a[0] = int16_t(100 * n);
    std::memcpy(b, a, sizeof a);
    bool ac = false;
    for (int i = 1; i < 64; ++i) ac |= a[i] != 0;
    if (ac) {
      idct_block_scalar(a);
      idct_block_sse2(b);
    } else {
      idct_block_dc_only(a);
      idct_block_dc_only(b);
    }
    if (corrupt == 1 && n == 100) b[17] ^= 1;
    if (std::memcmp(a, b, sizeof a) != 0) self_test_failed("idct_block_sse2", n);
  }
  std::memset(mdec.scale_table, 0, sizeof mdec.scale_table);
  // emit_rgb_pixel reads the depth from the record; at any other depth it would write two bytes a
  // pixel and the rows could not be compared.
  mdec.depth = 2;
  Lcg h{0xBADC0DEE};
  for (int n = 0; n < 256 + 64; ++n) {
    // Cases 0 to 255 check unsigned output and 256 to 319 signed.
    mdec.is_signed = n >= 256;
    int16_t y[8], cb[4], cr[4];
    for (auto& v : y) v = int16_t(int32_t(h.next() % 255) - 128);
    for (auto& v : cb) v = int16_t(int32_t(h.next() % 255) - 128);
    for (auto& v : cr) v = int16_t(int32_t(h.next() % 255) - 128);
    uint8_t want[24], got[24];
    uint8_t* o = want;
    for (int p = 0; p < 8; ++p) o = emit_rgb_pixel(o, y[p], cr[p >> 1], cb[p >> 1]);
    mdec_encode_row24_sse2(y, cb, cr, mdec.is_signed ? 0x80 : 0x00, got);
    if (corrupt == 2 && n == 300) got[5] ^= 0x10;
    if (std::memcmp(want, got, 24) != 0) self_test_failed("mdec_encode_row24_sse2", n);
  }
  // Sign and depth return to the values mdec_init sets; the tables were already left at ones and
  // zeros above.
  mdec.is_signed = 0;
  mdec.depth = 3;
  s_fast = fast;
}
