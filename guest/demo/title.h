/* The demo's Japanese title: a Shift-JIS record (kana) that the title screen
   draws with the 8x8 font and the save writes as the card's title. It is
   always handed over as the first argument of a call, so that the runtime's
   text translation can replace it with a translated copy. */
#ifndef DEMO_TITLE_H
#define DEMO_TITLE_H

#include "../lib/types.h"

/* The record starts at TITLE_SJIS_RECORD: the 00 byte before it marks its
   start, a 00 ends it. */
extern const u8 title_sjis_block[];
#define TITLE_SJIS_RECORD (title_sjis_block + 1)

/* Draws a Shift-JIS record at (x, y) in 8x8 cells: full-width letters,
   digits and the full-width space as the font's glyphs, printable ASCII as
   itself, every other code as a box. Copies the first 32 bytes drawn into
   the status area DEMO_TITLE_COPY_ADDR. Returns the characters drawn. */
u32 title_sjis_draw(const u8 *rec, s32 x, s32 y, u32 color) __attribute__((noinline));

/* Bytes of a record before its terminator (00 or FF FF), at most `max`. */
u32 title_sjis_length(const u8 *rec, u32 max);

/* The label: DEMO_LABEL_LEN / 2 full-width codes, each a halfword stored low
   byte first, at the fixed address DEMO_LABEL_ADDR (status.h). Written once
   at start-up ("スコア" and three full-width spaces) and drawn from RAM on
   every title frame, so a rewrite in place shows at once. */
void title_label_init(void);
void title_label_draw(s32 x, s32 y, u32 color);

/* The badge: a 16x8 15-bit picture uploaded once to VRAM at (BADGE_X,
   BADGE_Y) and drawn on every title frame as a raw textured quad. */
#define BADGE_X 896
#define BADGE_Y 0
#define BADGE_W 16
#define BADGE_H 8
static inline u16 title_badge_pixel(u32 x, u32 y) {
  if (x == 0 || y == 0 || x == BADGE_W - 1 || y == BADGE_H - 1) return 0x7FFF;
  return ((x + y) & 4) ? 0x001F : 0x0010;
}
void title_badge_upload(void);
void title_badge_draw(u32 z, s32 x, s32 y);

#endif
