/* Text on the display, in the BIOS font (font.c), and the no-disc screen. */
#ifndef BIOS_TEXT_H
#define BIOS_TEXT_H

#include "types.h"

/* Draws `s` with its top-left at (x, y), each font pixel `scale` x `scale`
   screen pixels, colour 0xBBGGRR. Codes outside 32-126 draw blank. */
void gpu_text(const char *s, s32 x, s32 y, u32 scale, u32 color);
/* The width in pixels of `s` drawn at `scale`. */
u32 gpu_text_width(const char *s, u32 scale);
/* The error screen with a short note that no disc is inserted and how a
   run with a disc is started. */
void gpu_no_disc_screen(void);

#endif
