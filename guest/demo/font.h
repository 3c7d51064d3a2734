/* The 8x8 font (font.c). */
#ifndef DEMO_FONT_H
#define DEMO_FONT_H

#include "../lib/types.h"

#define FONT_FIRST 32
#define FONT_GLYPHS 64

extern const u8 font8x8[FONT_GLYPHS][8];

#endif
