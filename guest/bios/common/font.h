/* The BIOS's 8x8 font (font.c) and the text drawing of the no-disc screen. */
#ifndef BIOS_FONT_H
#define BIOS_FONT_H

#include "types.h"

#define BIOS_FONT_FIRST 32
#define BIOS_FONT_GLYPHS 95

extern const u8 bios_font[BIOS_FONT_GLYPHS][8];

#endif
