/* The demo's 8x8 font: 64 glyphs for ASCII 32-95, eight rows each, bit 7
   the leftmost pixel. A glyph is 5x7 in the top-left of its cell, leaving
   a column and a row of spacing. Lower-case letters draw as upper case;
   other codes draw blank (gfx.c). */
#include "font.h"

const u8 font8x8[FONT_GLYPHS][8] = {
#include "../lib/font8x8_upper.inc"
};
