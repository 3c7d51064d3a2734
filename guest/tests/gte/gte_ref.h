/* A reference model of the GTE for the host: the register file with its
   read and write rules and the 22 commands with their fixed-point
   arithmetic, saturation and FLAG bits. It computes the expected results
   of the GTE test program and of the demo's GTE checksum from the same
   inputs the guest uses. Plain C99 (C++ includes it too); never built for
   the guest. */
#ifndef KV_GTE_REF_H
#define KV_GTE_REF_H

#include <stdint.h>

/* Complete state of the model. Registers that are only views of others, such as 15, 28, 29 and 31,
   have no field and are derived on access. Zero the structure before first use, as gte_expected
   does, since neither the writers nor the commands set xnum and xden. */
typedef struct {
  int16_t v[3][3]; /* V0-V2: x, y, z */
  uint32_t rgbc;
  uint16_t otz;
  /* IR0 is the depth-cue factor; IR1-IR3 are the working vector that chained steps hand to each
     other. */
  int16_t ir[4];
  uint32_t sxy[3]; /* SXY0-SXY2 (SXYP = SXY2) */
  /* A queue with the newest depth in sz[3]. */
  uint16_t sz[4];
  /* A queue with the newest colour in rgb[2]. */
  uint32_t rgb[3];
  int32_t mac[4];
  int32_t lzcs;
  /* Matrices by rows, with 0x1000 as 1.0. Two elements share a control word, so rows straddle
     words: word 1 holds the last element of row 0 and the first of row 1. */
  int16_t rt[9], l[9], lr[9];
  /* Whole units without the 12 fraction bits of the matrices, hence the factor 4096 wherever they
     are added to matrix products. */
  int32_t tr[3], bk[3], fc[3];
  /* Screen offsets with 16 fraction bits, matching the quotient in the projection; 160 << 16 means
     160 pixels. */
  int32_t ofx, ofy;
  uint16_t h;
  int16_t dqa, zsf3, zsf4;
  int32_t dqb;
  /* Describes the last command only, because gte_ref_execute clears it first. */
  uint32_t flag;
  /* Screen-X compression of the perspective transform, xnum / xden applied
     to IR1 * q truncating towards zero (as for a wider display); 0 or equal
     values: none. */
  int32_t xnum, xden;
} gte_ref;

/* ---------------------------------------------------------------- registers */

static inline uint32_t gte_ref_pack(int16_t a, int16_t b) { return (uint16_t)a | (uint32_t)(uint16_t)b << 16; }

/* Builds the 5-bit-per-channel colour from IR1-IR3 on each read, so it can't go stale when IR
   changes. */
static inline uint32_t gte_ref_color15(const gte_ref *g) {
  uint32_t c = 0;
  for (int i = 0; i < 3; i++) {
    int32_t v = g->ir[1 + i];
    /* Limits to 0-31 without touching FLAG: 0x0F80 gives 31, and so does 0x1000, whose shifted
       value is 32. */
    uint32_t f = v <= 0 ? 0 : (v >> 7 > 31 ? 31 : (uint32_t)(v >> 7));
    c |= f << (5 * i);
  }
  return c;
}

/* Counts the leading bits equal to the sign bit, the sign bit included, so the result is 1-32: 1
   gives 31 and 0x40000000 gives 1. For 0 and -1 only the bound on i ends the loop, at 32. */
static inline uint32_t gte_ref_lzcr(int32_t v) {
  uint32_t x = (uint32_t)v, top = x >> 31, n = 0;
  for (int i = 31; i >= 0 && ((x >> i) & 1) == top; i--) n++;
  return n;
}

static inline uint32_t gte_ref_read_data(const gte_ref *g, int r) {
  switch (r) {
    case 0: case 2: case 4: return gte_ref_pack(g->v[r / 2][0], g->v[r / 2][1]);
    case 1: case 3: case 5: return (uint16_t)g->v[r / 2][2];
    case 6: return g->rgbc;
    case 7: return g->otz;
    case 8: case 9: case 10: case 11: return (uint32_t)(int32_t)g->ir[r - 8];
    case 12: case 13: case 14: return g->sxy[r - 12];
    /* Register 15 reads the newest point without moving the queue; only a write to it shifts. */
    case 15: return g->sxy[2];
    case 16: case 17: case 18: case 19: return g->sz[r - 16];
    case 20: case 21: case 22: return g->rgb[r - 20];
    case 24: case 25: case 26: case 27: return (uint32_t)g->mac[r - 24];
    case 28: case 29: return gte_ref_color15(g);
    case 30: return (uint32_t)g->lzcs;
    case 31: return gte_ref_lzcr(g->lzcs);
  }
  return 0;
}

static inline void gte_ref_write_data(gte_ref *g, int r, uint32_t v) {
  switch (r) {
    case 0: case 2: case 4: g->v[r / 2][0] = (int16_t)v; g->v[r / 2][1] = (int16_t)(v >> 16); break;
    case 1: case 3: case 5: g->v[r / 2][2] = (int16_t)v; break;
    case 6: g->rgbc = v; break;
    case 7: g->otz = (uint16_t)v; break;
    case 8: case 9: case 10: case 11: g->ir[r - 8] = (int16_t)v; break;
    case 12: case 13: case 14: g->sxy[r - 12] = v; break;
    /* Shifts from the oldest entry on, so nothing is overwritten before it has been copied. */
    case 15: g->sxy[0] = g->sxy[1]; g->sxy[1] = g->sxy[2]; g->sxy[2] = v; break;
    case 16: case 17: case 18: case 19: g->sz[r - 16] = (uint16_t)v; break;
    case 20: case 21: case 22: g->rgb[r - 20] = v; break;
    case 24: case 25: case 26: case 27: g->mac[r - 24] = (int32_t)v; break;
    /* Spreads a 15-bit colour over IR1-IR3, the inverse of gte_ref_color15: 0x7FFF sets each to
       0x0F80. IR0 keeps its value. */
    case 28:
      g->ir[1] = (int16_t)((v & 0x1F) << 7);
      g->ir[2] = (int16_t)(((v >> 5) & 0x1F) << 7);
      g->ir[3] = (int16_t)(((v >> 10) & 0x1F) << 7);
      break;
    case 30: g->lzcs = (int32_t)v; break;
    default: break; /* 23, 29, 31 */
  }
}

static inline void gte_ref_write_ctrl(gte_ref *g, int r, uint32_t v) {
  int16_t lo = (int16_t)v, hi = (int16_t)(v >> 16);
  switch (r) {
    /* Low half first, so register 1 fills rt[2] and rt[3]. The light matrices below use the same
       layout. */
    case 0: case 1: case 2: case 3: g->rt[2 * r] = lo; g->rt[2 * r + 1] = hi; break;
    case 4: g->rt[8] = lo; break;
    case 5: case 6: case 7: g->tr[r - 5] = (int32_t)v; break;
    case 8: case 9: case 10: case 11: g->l[2 * (r - 8)] = lo; g->l[2 * (r - 8) + 1] = hi; break;
    case 12: g->l[8] = lo; break;
    case 13: case 14: case 15: g->bk[r - 13] = (int32_t)v; break;
    case 16: case 17: case 18: case 19: g->lr[2 * (r - 16)] = lo; g->lr[2 * (r - 16) + 1] = hi; break;
    case 20: g->lr[8] = lo; break;
    case 21: case 22: case 23: g->fc[r - 21] = (int32_t)v; break;
    case 24: g->ofx = (int32_t)v; break;
    case 25: g->ofy = (int32_t)v; break;
    case 26: g->h = (uint16_t)v; break;
    case 27: g->dqa = lo; break;
    case 28: g->dqb = (int32_t)v; break;
    case 29: g->zsf3 = lo; break;
    case 30: g->zsf4 = lo; break;
    case 31: g->flag = v & 0x7FFFF000u; break;
  }
}

static inline uint32_t gte_ref_read_ctrl(const gte_ref *g, int r) {
  switch (r) {
    case 0: case 1: case 2: case 3: return gte_ref_pack(g->rt[2 * r], g->rt[2 * r + 1]);
    case 4: return (uint16_t)g->rt[8];
    case 5: case 6: case 7: return (uint32_t)g->tr[r - 5];
    case 8: case 9: case 10: case 11: return gte_ref_pack(g->l[2 * (r - 8)], g->l[2 * (r - 8) + 1]);
    case 12: return (uint16_t)g->l[8];
    case 13: case 14: case 15: return (uint32_t)g->bk[r - 13];
    case 16: case 17: case 18: case 19: return gte_ref_pack(g->lr[2 * (r - 16)], g->lr[2 * (r - 16) + 1]);
    case 20: return (uint16_t)g->lr[8];
    case 21: case 22: case 23: return (uint32_t)g->fc[r - 21];
    case 24: return (uint32_t)g->ofx;
    case 25: return (uint32_t)g->ofy;
    case 26: return g->h;
    case 27: return (uint32_t)(int32_t)g->dqa;
    case 28: return (uint32_t)g->dqb;
    case 29: return (uint32_t)(int32_t)g->zsf3;
    case 30: return (uint32_t)(int32_t)g->zsf4;
    case 31: return g->flag;
  }
  return 0;
}

/* ----------------------------------------------------------------- commands */

#define GTE_FN(cmd) ((cmd) & 0x3F)
/* Chooses whether results are shifted right by 12, dropping the matrix fraction, or kept whole. */
#define GTE_SF(cmd) (((cmd) >> 19) & 1)
/* Raises the lower limit of IR1-IR3 from -0x8000 to 0. */
#define GTE_LM(cmd) (((cmd) >> 10) & 1)
#define GTE_MX(cmd) (((cmd) >> 17) & 3)
#define GTE_VV(cmd) (((cmd) >> 15) & 3)
#define GTE_CV(cmd) (((cmd) >> 13) & 3)

/* Arithmetic right shift of a 64-bit value (towards minus infinity). */
static inline int64_t gte_ref_sar(int64_t v, int s) { return v >= 0 ? v >> s : ~(~v >> s); }

/* Saturates to 16 bits and records it in FLAG bit 25 - n, which is bit 24 for IR1, 23 for IR2 and
   22 for IR3. n is therefore 1-3; IR0 has its own limit and flag in gte_ref_rtp_one. */
static inline int16_t gte_ref_ir_limit(gte_ref *g, int n, int32_t mac, int lm) {
  int32_t lo = lm ? 0 : -0x8000;
  if (mac < lo) { g->flag |= 1u << (25 - n); return (int16_t)lo; }
  if (mac > 0x7FFF) { g->flag |= 1u << (25 - n); return 0x7FFF; }
  return (int16_t)mac;
}

/* MAC keeps the low 32 bits, and IR is limited from that truncated value rather than from the
   64-bit one. A value beyond 32 bits can therefore give an IR of the opposite sign. Since this
   overwrites IRn, callers that still need the old vector must copy it first. */
static inline void gte_ref_set_mac_ir(gte_ref *g, int n, int64_t value, int lm) {
  g->mac[n] = (int32_t)(uint32_t)(uint64_t)value;
  g->ir[n] = gte_ref_ir_limit(g, n, g->mac[n], lm);
}

static inline void gte_ref_push_color(gte_ref *g) {
  uint32_t c[3];
  for (int n = 0; n < 3; n++) {
    /* MAC colours carry 4 fraction bits: 0x540 becomes 0x54, while 0x1000 becomes 256, is cut to
       255 and sets the channel's flag, bits 21 to 19 for red to blue. */
    int32_t v = g->mac[1 + n] >> 4;
    if (v < 0) { v = 0; g->flag |= 1u << (21 - n); }
    if (v > 255) { v = 255; g->flag |= 1u << (21 - n); }
    c[n] = (uint32_t)v;
  }
  g->rgb[0] = g->rgb[1];
  g->rgb[1] = g->rgb[2];
  /* The code byte comes from RGBC even when the colour came from the queue, as in DPCT. */
  g->rgb[2] = c[0] | c[1] << 8 | c[2] << 16 | (g->rgbc & 0xFF000000u);
}

/* Rule 5: MACn = (Xn + IR0 * Tn) >> s with Tn the clamped (FCn*4096 - Xn) >> s. */
static inline void gte_ref_interpolate(gte_ref *g, const int64_t x[3], int sf, int lm) {
  /* Worked example with sf set: colour byte 0x30 gives Xn = 0x300000. With FCn = 0x900 the
     difference 0x600000 shifts to Tn = 0x600, and IR0 = 0x600 adds 0x240000. The sum 0x540000
     shifts to MACn = 0x540. */
  int s = sf ? 12 : 0;
  for (int n = 0; n < 3; n++) {
    int64_t t = gte_ref_sar((int64_t)g->fc[n] * 4096 - x[n], s);
    /* The difference uses the full signed range whatever lm says; lm applies just to the final
       result. Both limits share the same FLAG bit, so it may come from either. */
    if (t < -0x8000) { t = -0x8000; g->flag |= 1u << (24 - n); }
    if (t > 0x7FFF) { t = 0x7FFF; g->flag |= 1u << (24 - n); }
    gte_ref_set_mac_ir(g, 1 + n, gte_ref_sar(x[n] + (int64_t)g->ir[0] * t, s), lm);
  }
}

/* Multiplies a vector by the light matrix; the result stays in IR1-IR3, where gte_ref_light_color
   picks it up. The vector must not alias g->ir, which changes inside the loop. */
static inline void gte_ref_light_transform(gte_ref *g, const int16_t *v, int lm) {
  for (int n = 0; n < 3; n++) {
    int64_t s = (int64_t)g->l[3 * n] * v[0] + (int64_t)g->l[3 * n + 1] * v[1] + (int64_t)g->l[3 * n + 2] * v[2];
    gte_ref_set_mac_ir(g, 1 + n, gte_ref_sar(s, 12), lm);
  }
}

static inline void gte_ref_light_color(gte_ref *g, int lm) {
  /* A copy is needed because the first pass already overwrites IR1, which the other two rows still
     read. */
  int64_t ir[3] = {g->ir[1], g->ir[2], g->ir[3]};
  for (int n = 0; n < 3; n++) {
    int64_t s = (int64_t)g->bk[n] * 4096 + g->lr[3 * n] * ir[0] + g->lr[3 * n + 1] * ir[1] + g->lr[3 * n + 2] * ir[2];
    gte_ref_set_mac_ir(g, 1 + n, gte_ref_sar(s, 12), lm);
  }
}

static inline void gte_ref_depth_cue_from_ir(gte_ref *g, int sf, int lm) {
  int64_t x[3] = {(int64_t)g->ir[1] * 4096, (int64_t)g->ir[2] * 4096, (int64_t)g->ir[3] * 4096};
  gte_ref_interpolate(g, x, sf, lm);
}

/* Scales the light in IR1-IR3 by the RGBC channels and pushes the colour. A byte times a factor
   with 12 fraction bits, shifted by 8, leaves the 4 fraction bits the push expects: 0x80 * 0x1000
   >> 8 is 0x800, pushed as 0x80. */
static inline void gte_ref_color_output(gte_ref *g, int lm) {
  uint32_t c = g->rgbc;
  for (int n = 0; n < 3; n++) {
    int64_t p = (int64_t)((c >> (8 * n)) & 0xFF) * g->ir[1 + n];
    gte_ref_set_mac_ir(g, 1 + n, gte_ref_sar(p, 8), lm);
  }
  gte_ref_push_color(g);
}

/* The console's unsigned Newton-Raphson division. */
static inline uint32_t gte_ref_divide(uint16_t h, uint16_t sz3) {
  /* Normalizes the divisor so that bit 15 is set, which puts the table index i below in the range
     0-256. sz3 must not be 0; the caller ensures this, since h < 2 * sz3 can't hold for 0. */
  int z = 0;
  while (z < 15 && !((sz3 << z) & 0x8000)) z++;
  uint64_t n = (uint64_t)h << z, d = (uint64_t)sz3 << z;
  uint32_t i = (uint32_t)((d - 0x7FC0) >> 7);
  /* Computes the reciprocal estimate that a lookup table would hold, 255 at i = 0 down to 0 at i =
     256. The integer divisions must keep this order, as their truncation is part of the result. */
  int32_t e = i >= 256 ? 0 : (int32_t)((0x40000 / (i + 0x100) + 1) / 2) - 0x101;
  uint64_t u = (uint64_t)(e < 0 ? 0 : e) + 0x101;
  /* Two refinement steps with the rounding constants 0x80 and 0x8000. For h = sz3 = 300: z = 7, d
     = 38400, i = 44, u = 437, then d becomes 65522 and 111848, and q is 65536, which is 1.0 with
     16 fraction bits. */
  d = ((uint64_t)0x2000080 - d * u) >> 8;
  d = (0x80 + d * u) >> 8;
  uint64_t q = (n * d + 0x8000) >> 16;
  return q > 0x1FFFF ? 0x1FFFF : (uint32_t)q;
}

/* Transforms one vertex, projects it and pushes its depth and screen point. RTPT calls it three
   times with last set only on the third, so the depth cue comes from the third vertex. */
static inline void gte_ref_rtp_one(gte_ref *g, const int16_t *v, int sf, int lm, int last) {
  int s = sf ? 12 : 0;
  int64_t S[3];
  for (int n = 0; n < 3; n++)
    S[n] = (int64_t)g->tr[n] * 4096 + (int64_t)g->rt[3 * n] * v[0] + (int64_t)g->rt[3 * n + 1] * v[1] +
           (int64_t)g->rt[3 * n + 2] * v[2];
  /* All three sums are ready before MAC and IR are written, and S[2] is kept at full width because
     the depth needs it again. */
  for (int n = 0; n < 3; n++) g->mac[1 + n] = (int32_t)(uint32_t)(uint64_t)gte_ref_sar(S[n], s);
  g->ir[1] = gte_ref_ir_limit(g, 1, g->mac[1], lm);
  g->ir[2] = gte_ref_ir_limit(g, 2, g->mac[2], lm);
  {
    /* IR3 is limited from MAC3, which depends on sf, but its flag is tested on the sum shifted by
       12, whatever sf and lm are. With sf clear, IR3 can thus saturate without setting bit 22, so
       gte_ref_ir_limit can't be used here. */
    int32_t lo = lm ? 0 : -0x8000, m = g->mac[3];
    g->ir[3] = (int16_t)(m < lo ? lo : (m > 0x7FFF ? 0x7FFF : m));
    int64_t z = gte_ref_sar(S[2], 12);
    if (z < -0x8000 || z > 0x7FFF) g->flag |= 1u << 22;
  }
  /* Always shifted by 12, so the pushed depth is the same for both values of sf. */
  int64_t z = gte_ref_sar(S[2], 12);
  g->sz[0] = g->sz[1];
  g->sz[1] = g->sz[2];
  g->sz[2] = g->sz[3];
  /* A vertex behind the camera gets depth 0, which also sends it to the overflow branch below. */
  if (z < 0) { z = 0; g->flag |= 1u << 18; }
  if (z > 0xFFFF) { z = 0xFFFF; g->flag |= 1u << 18; }
  g->sz[3] = (uint16_t)z;
  uint32_t q;
  /* Keeps the quotient under 2.0 and the divisor nonzero. Otherwise q takes its largest value,
     0x1FFFF, and the vertex is still projected with it. */
  if ((uint32_t)g->h < 2u * g->sz[3]) {
    q = gte_ref_divide(g->h, g->sz[3]);
  } else {
    q = 0x1FFFF;
    g->flag |= 1u << 17;
  }
  int64_t x = (int64_t)g->ir[1] * q, y = (int64_t)g->ir[2] * q + g->ofy;
  /* Applied before the offset is added, so the picture narrows around the screen centre and the
     centre stays put. Depth, y and the depth cue are unaffected. */
  if (g->xnum > 0 && g->xden > 0 && g->xnum != g->xden) x = x * g->xnum / g->xden;
  x += g->ofx;
  int64_t sx = gte_ref_sar(x, 16), sy = gte_ref_sar(y, 16);
  /* Screen coordinates are limited to -1024..1023, each axis with its own flag. */
  if (sx < -0x400) { sx = -0x400; g->flag |= 1u << 14; }
  if (sx > 0x3FF) { sx = 0x3FF; g->flag |= 1u << 14; }
  if (sy < -0x400) { sy = -0x400; g->flag |= 1u << 13; }
  if (sy > 0x3FF) { sy = 0x3FF; g->flag |= 1u << 13; }
  g->sxy[0] = g->sxy[1];
  g->sxy[1] = g->sxy[2];
  g->sxy[2] = gte_ref_pack((int16_t)sx, (int16_t)sy);
  if (last) {
    /* The depth cue falls or rises linearly with q. With DQA = -0x200 and DQB = 0x01000000, q =
       0x4000 gives 0x800000 and IR0 = 0x800, one half; q = 0x10000 gives a negative sum, so IR0 is
       0 and bit 12 is set. */
    int64_t d = (int64_t)q * g->dqa + g->dqb;
    /* Beyond 32 bits MAC0 keeps the low bits, whose sign may be wrong, so IR0 is chosen from the
       direction of the overflow instead. */
    if (d >= ((int64_t)1 << 31)) {
      g->mac[0] = (int32_t)(uint32_t)(uint64_t)d;
      g->flag |= 1u << 16 | 1u << 12;
      g->ir[0] = 0x1000;
    } else if (d < -((int64_t)1 << 31)) {
      g->mac[0] = (int32_t)(uint32_t)(uint64_t)d;
      g->flag |= 1u << 15 | 1u << 12;
      g->ir[0] = 0;
    } else {
      g->mac[0] = (int32_t)d;
      int64_t i0 = gte_ref_sar(d, 12);
      if (i0 < 0) { i0 = 0; g->flag |= 1u << 12; }
      if (i0 > 0x1000) { i0 = 0x1000; g->flag |= 1u << 12; }
      g->ir[0] = (int16_t)i0;
    }
  }
}

/* Flags a result outside 32 bits, bit 16 above and bit 15 below, and stores the low 32 bits
   without saturating. */
static inline void gte_ref_mac0(gte_ref *g, int64_t v) {
  if (v > 0x7FFFFFFFLL) g->flag |= 1u << 16;
  if (v < -0x80000000LL) g->flag |= 1u << 15;
  g->mac[0] = (int32_t)(uint32_t)(uint64_t)v;
}

/* Stores the scaled depth sum in MAC0 and its value shifted by 12 in OTZ, limited to 0-0xFFFF.
   With ZSF3 = 0x555 and depths 200, 300 and 400, the sum is 1365 * 900 = 1228500 and OTZ is 299.
   The 32-bit overflow cases come first because they set an extra flag. */
static inline void gte_ref_otz(gte_ref *g, int64_t a) {
  g->mac[0] = (int32_t)(uint32_t)(uint64_t)a;
  if (a >= ((int64_t)1 << 31)) { g->otz = 0xFFFF; g->flag |= 1u << 16 | 1u << 18; }
  else if (a < -((int64_t)1 << 31)) { g->otz = 0; g->flag |= 1u << 15 | 1u << 18; }
  else if (a < 0) { g->otz = 0; g->flag |= 1u << 18; }
  else if ((a >> 12) > 0xFFFF) { g->otz = 0xFFFF; g->flag |= 1u << 18; }
  else g->otz = (uint16_t)(a >> 12);
}

/* The narrowing cast restores the sign of a packed coordinate. */
static inline int16_t gte_ref_sx(uint32_t sxy) { return (int16_t)sxy; }
static inline int16_t gte_ref_sy(uint32_t sxy) { return (int16_t)(sxy >> 16); }

/* Runs one command (the low 25 bits of the COP2 instruction). Returns 0
   for a function number that is not a command. */
static inline int gte_ref_execute(gte_ref *g, uint32_t cmd) {
  int sf = GTE_SF(cmd), lm = GTE_LM(cmd), s = sf ? 12 : 0;
  /* Cleared even for an unknown function number, so a return of 0 still leaves FLAG changed. */
  g->flag = 0;
  switch (GTE_FN(cmd)) {
    case 0x01: gte_ref_rtp_one(g, g->v[0], sf, lm, 1); break;
    case 0x30:
      gte_ref_rtp_one(g, g->v[0], sf, lm, 0);
      gte_ref_rtp_one(g, g->v[1], sf, lm, 0);
      gte_ref_rtp_one(g, g->v[2], sf, lm, 1);
      break;
    case 0x06: {
      /* Widened to 64 bits because the products of 16-bit coordinates can sum past 32 bits, which
         gte_ref_mac0 must be able to detect. The sum is twice the signed area, so swapping two
         points flips its sign. */
      int64_t x0 = gte_ref_sx(g->sxy[0]), y0 = gte_ref_sy(g->sxy[0]);
      int64_t x1 = gte_ref_sx(g->sxy[1]), y1 = gte_ref_sy(g->sxy[1]);
      int64_t x2 = gte_ref_sx(g->sxy[2]), y2 = gte_ref_sy(g->sxy[2]);
      gte_ref_mac0(g, x0 * y1 + x1 * y2 + x2 * y0 - x0 * y2 - x1 * y0 - x2 * y1);
      break;
    }
    case 0x0C: {
      /* Copies the vector first, as each result replaces an IR that later lines need. The diagonal
         of the rotation matrix serves as the other operand of the cross product. */
      int64_t i1 = g->ir[1], i2 = g->ir[2], i3 = g->ir[3];
      int64_t r11 = g->rt[0], r22 = g->rt[4], r33 = g->rt[8];
      gte_ref_set_mac_ir(g, 1, gte_ref_sar(i3 * r22 - i2 * r33, s), lm);
      gte_ref_set_mac_ir(g, 2, gte_ref_sar(i1 * r33 - i3 * r11, s), lm);
      gte_ref_set_mac_ir(g, 3, gte_ref_sar(i2 * r11 - i1 * r22, s), lm);
      break;
    }
    case 0x10: case 0x2A: {
      int passes = GTE_FN(cmd) == 0x10 ? 1 : 3;
      for (int p = 0; p < passes; p++) {
        /* Reading rgb[0] on each pass is enough, because the push at the end of the pass moves the
           next old colour there. After three passes the queue holds only new colours. */
        uint32_t c = passes == 1 ? g->rgbc : g->rgb[0];
        int64_t x[3] = {(int64_t)(c & 0xFF) << 16, (int64_t)((c >> 8) & 0xFF) << 16, (int64_t)((c >> 16) & 0xFF) << 16};
        gte_ref_interpolate(g, x, sf, lm);
        gte_ref_push_color(g);
      }
      break;
    }
    case 0x11: {
      /* IR values are scaled by 4096 to the fixed-point form gte_ref_interpolate expects, in a
         copy that its writes to IR can't disturb. */
      int64_t x[3] = {(int64_t)g->ir[1] * 4096, (int64_t)g->ir[2] * 4096, (int64_t)g->ir[3] * 4096};
      gte_ref_interpolate(g, x, sf, lm);
      gte_ref_push_color(g);
      break;
    }
    case 0x29: {
      int64_t x[3];
      for (int n = 0; n < 3; n++) {
        int32_t p = (int32_t)((g->rgbc >> (8 * n)) & 0xFF) * g->ir[1 + n];
        if (lm && p < 0) { p = 0; g->flag |= 1u << (24 - n); }
        x[n] = (int64_t)(p >> 8) * 4096;
      }
      gte_ref_interpolate(g, x, sf, lm);
      gte_ref_push_color(g);
      break;
    }
    case 0x12: {
      static const int16_t zero[9] = {0};
      const int16_t *m = GTE_MX(cmd) == 0 ? g->rt : GTE_MX(cmd) == 1 ? g->l : GTE_MX(cmd) == 2 ? g->lr : zero;
      int64_t v[3];
      /* Copied so that using IR1-IR3 as the vector works while the loop replaces them. */
      if (GTE_VV(cmd) == 3) { v[0] = g->ir[1]; v[1] = g->ir[2]; v[2] = g->ir[3]; }
      else { for (int i = 0; i < 3; i++) v[i] = g->v[GTE_VV(cmd)][i]; }
      const int32_t *t = GTE_CV(cmd) == 0 ? g->tr : GTE_CV(cmd) == 1 ? g->bk : GTE_CV(cmd) == 2 ? g->fc : 0;
      for (int n = 0; n < 3; n++) {
        int64_t S = (t ? (int64_t)t[n] * 4096 : 0) + m[3 * n] * v[0] + m[3 * n + 1] * v[1] + m[3 * n + 2] * v[2];
        if (sf) {
          gte_ref_set_mac_ir(g, 1 + n, gte_ref_sar(S, 12), lm);
        } else {
          if (S >= ((int64_t)1 << 35)) g->flag |= 1u << (30 - n);
          if (S < -((int64_t)1 << 35)) g->flag |= 1u << (27 - n);
          gte_ref_set_mac_ir(g, 1 + n, S, lm);
        }
      }
      break;
    }
    case 0x13: case 0x16: {
      int count = GTE_FN(cmd) == 0x13 ? 1 : 3;
      for (int k = 0; k < count; k++) {
        gte_ref_light_transform(g, g->v[k], lm);
        gte_ref_light_color(g, lm);
        gte_ref_depth_cue_from_ir(g, sf, lm);
        gte_ref_color_output(g, lm);
      }
      break;
    }
    case 0x14:
      gte_ref_light_color(g, lm);
      gte_ref_depth_cue_from_ir(g, sf, lm);
      gte_ref_color_output(g, lm);
      break;
    case 0x1B: case 0x3F: {
      int count = GTE_FN(cmd) == 0x1B ? 1 : 3;
      /* Each pass starts from its own vertex normal and overwrites MAC and IR, so these end with
         the values of the last one, while the colour queue keeps one result per normal. */
      for (int k = 0; k < count; k++) {
        gte_ref_light_transform(g, g->v[k], lm);
        gte_ref_light_color(g, lm);
        gte_ref_color_output(g, lm);
      }
      break;
    }
    /* Skips the light matrix: IR1-IR3 must already hold the light intensities. */
    case 0x1C:
      gte_ref_light_color(g, lm);
      gte_ref_color_output(g, lm);
      break;
    case 0x1E: case 0x20: {
      int count = GTE_FN(cmd) == 0x1E ? 1 : 3;
      for (int k = 0; k < count; k++) {
        gte_ref_light_transform(g, g->v[k], lm);
        gte_ref_light_color(g, lm);
        /* Pushes the light colour directly, so from RGBC only the code byte matters here. */
        gte_ref_push_color(g);
      }
      break;
    }
    case 0x28:
      for (int n = 1; n <= 3; n++) gte_ref_set_mac_ir(g, n, gte_ref_sar((int64_t)g->ir[n] * g->ir[n], s), lm);
      break;
    /* Uses the three newest depths, those an RTPT has just pushed; the four-point form below adds
       the oldest. */
    case 0x2D: gte_ref_otz(g, (int64_t)g->zsf3 * ((int64_t)g->sz[1] + g->sz[2] + g->sz[3])); break;
    case 0x2E: gte_ref_otz(g, (int64_t)g->zsf4 * ((int64_t)g->sz[0] + g->sz[1] + g->sz[2] + g->sz[3])); break;
    case 0x3D:
      for (int n = 1; n <= 3; n++) {
        /* IR0 isn't changed by the loop, so the three channels are scaled by the same factor. */
        int32_t p = (int32_t)((uint32_t)(int32_t)g->ir[0] * (uint32_t)(int32_t)g->ir[n]);
        gte_ref_set_mac_ir(g, n, sf ? p >> 12 : p, lm);
      }
      gte_ref_push_color(g);
      break;
    case 0x3E:
      for (int n = 1; n <= 3; n++) {
        int32_t p = (int32_t)((uint32_t)(int32_t)g->ir[0] * (uint32_t)(int32_t)g->ir[n]);
        /* Adds to the old MACn, which must be read before gte_ref_set_mac_ir replaces it. With IR0
           = 0x800, IR1 = 0x1000 and MAC1 = 0x200, the product shifts to 0x800 and MAC1 becomes
           0xA00. */
        uint32_t sum = (uint32_t)g->mac[n] + (uint32_t)(sf ? p >> 12 : p);
        gte_ref_set_mac_ir(g, n, (int32_t)sum, lm);
      }
      gte_ref_push_color(g);
      break;
    default:
      return 0;
  }
  /* Bit 31 sums up bits 30-23 and 18-13. Saturation of IR3, the colours or IR0 (bits 22, 21-19 and
     12) doesn't raise it. This must come after the command, when its flags are complete. */
  if (g->flag & 0x7F87E000u) g->flag |= 0x80000000u;
  return 1;
}

#endif
