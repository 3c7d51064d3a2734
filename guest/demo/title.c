/*
 * Draws the title screen's text and badge as GPU packets. Text comes from a byte record or from
 * the label's fixed RAM address, and both go through one routine that turns codes into font
 * characters or outlined boxes. The label and the badge must be stored by their set-up calls
 * before they are drawn.
 */
#include "title.h"

#include "gfx.h"
#include "status.h"

#define MAX_CHARS 32

/* "スタート" (su, ta, the long-vowel mark, to), after a 00 byte. */
const u8 title_sjis_block[] = {0x00, 0x83, 0x58, 0x83, 0x5E, 0x81, 0x5B, 0x83, 0x67, 0x00};

/* A lone FF does not end the record, only two in a row within max. No byte at or past max is read,
   so an unterminated record gives max. */
u32 title_sjis_length(const u8 *rec, u32 max) {
  u32 n = 0;
  while (n < max && rec[n] && !(rec[n] == 0xFF && n + 1 < max && rec[n + 1] == 0xFF)) n++;
  return n;
}

static int is_lead(u8 b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }

/* The font character of a double-byte code, 0 for none. */
static char ascii_of(u8 hi, u8 lo) {
  if (hi == 0x81 && lo == 0x40) return ' ';
  if (hi != 0x82) return 0;
  if (lo >= 0x4F && lo <= 0x58) return (char)('0' + lo - 0x4F);
  if (lo >= 0x60 && lo <= 0x79) return (char)('A' + lo - 0x60);
  /* Small letters are drawn as capitals: 82 82 gives 'B', just as 82 61 does. */
  if (lo >= 0x81 && lo <= 0x9A) return (char)('A' + lo - 0x81);
  return 0;
}

static void box(s32 x, s32 y, u32 color) {
  u32 *p = gfx_packet(0, 7);
  if (!p) return;
  p[0] = 0x48000000 | color; /* flat polyline */
  p[1] = XY(x, y);
  p[2] = XY(x + 5, y);
  p[3] = XY(x + 5, y + 6);
  p[4] = XY(x, y + 6);
  p[5] = XY(x, y);
  /* A polyline has no fixed length: without this end mark the GPU would take the words that follow
     as more corners. */
  p[6] = 0x55555555;
}

/* Draws n bytes of Shift-JIS text; returns the characters drawn. */
static u32 draw_sjis(const u8 *rec, u32 n, s32 x, s32 y, u32 color) {
  char line[MAX_CHARS + 1];
  s32 boxes[MAX_CHARS];
  u32 chars = 0, nboxes = 0;
  for (u32 i = 0; i < n && chars < MAX_CHARS; chars++) {
    char c = 0;
    /* A lead byte that is the last of the text has no partner to read; it falls to the single-byte
       branch and becomes a box. */
    if (is_lead(rec[i]) && i + 1 < n) {
      c = ascii_of(rec[i], rec[i + 1]);
      i += 2;
    } else {
      if (rec[i] >= 0x20 && rec[i] < 0x7F) c = (char)rec[i];
      i += 1;
    }
    if (!c) {
      /* The box takes the character's own cell, and a space holds its place in the line: the third
         character sits at x + 16. */
      boxes[nboxes++] = x + 8 * (s32)chars;
      c = ' ';
    }
    line[chars] = c;
  }
  line[chars] = 0;
  gfx_text(0, x, y, line, color, 1);
  for (u32 b = 0; b < nboxes; b++) box(boxes[b], y, color);
  return chars;
}

u32 title_sjis_draw(const u8 *rec, s32 x, s32 y, u32 color) {
  u32 n = title_sjis_length(rec, 512);
  volatile u8 *copy = (volatile u8 *)DEMO_TITLE_COPY_ADDR;
  /* Zeros after the end clear what a longer title drawn earlier left here. */
  for (u32 i = 0; i < DEMO_TITLE_COPY_LEN; i++) copy[i] = i < n ? rec[i] : 0;
  return draw_sjis(rec, n, x, y, color);
}

/* "スコア" and three full-width spaces. */
static const u16 s_label[DEMO_LABEL_LEN / 2] = {0x8358, 0x8352, 0x8341, 0x8140, 0x8140, 0x8140};

void title_label_init(void) {
  volatile u8 *p = (volatile u8 *)DEMO_LABEL_ADDR;
  for (u32 i = 0; i < DEMO_LABEL_LEN / 2; i++) {
    p[2 * i] = (u8)s_label[i];
    p[2 * i + 1] = (u8)(s_label[i] >> 8);
  }
}

void title_label_draw(s32 x, s32 y, u32 color) {
  const volatile u8 *p = (const volatile u8 *)DEMO_LABEL_ADDR;
  u8 bytes[DEMO_LABEL_LEN];
  /* Swaps each stored pair back to lead byte first, as draw_sjis expects: 58 83 in RAM becomes 83
     58. The length is fixed, so a zero code does not end the label but shows as boxes. */
  for (u32 i = 0; i < DEMO_LABEL_LEN; i += 2) {
    bytes[i] = p[i + 1];
    bytes[i + 1] = p[i];
  }
  draw_sjis(bytes, DEMO_LABEL_LEN, x, y, color);
}

void title_badge_upload(void) {
  static u16 px[BADGE_W * BADGE_H];
  for (u32 y = 0; y < BADGE_H; y++)
    for (u32 x = 0; x < BADGE_W; x++) px[y * BADGE_W + x] = title_badge_pixel(x, y);
  gfx_upload(BADGE_X, BADGE_Y, BADGE_W, BADGE_H, px);
}

void title_badge_draw(u32 z, s32 x, s32 y) {
  u32 *p = gfx_packet(z, 9);
  if (!p) return;
  const u32 page = TPAGE(BADGE_X, BADGE_Y, 2, 0);
  const u32 u = BADGE_X % 64, v = BADGE_Y % 256; /* 15-bit: one texel per halfword */
  p[0] = 0x2D808080; /* textured quad, raw */
  p[1] = XY(x, y);
  p[2] = v << 8 | u;
  p[3] = XY(x + BADGE_W, y);
  /* The second corner's word carries the texture page in its upper half. */
  p[4] = page << 16 | v << 8 | (u + BADGE_W);
  p[5] = XY(x, y + BADGE_H);
  p[6] = (v + BADGE_H) << 8 | u;
  p[7] = XY(x + BADGE_W, y + BADGE_H);
  p[8] = (v + BADGE_H) << 8 | (u + BADGE_W);
}
