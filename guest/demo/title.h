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

#endif
