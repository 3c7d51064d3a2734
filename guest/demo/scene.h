/* The demo's two screens, as packets in the frame's ordering table. */
#ifndef DEMO_SCENE_H
#define DEMO_SCENE_H

#include "../lib/types.h"

/* Title: the name in large letters, what the start-up found, a prompt. */
void scene_title(u32 frame, const char *data_line);
/* The scene: backdrop, ground, the lit textured cube through the GTE,
   sprites, a semi-transparent panel, lines, a VRAM copy and the HUD.
   Returns the frame's GTE checksum. */
u32 scene_draw(u32 frame, s32 sprite_x, s32 sprite_y);

/* Text helpers: n in decimal or as eight hex digits into buf. */
char *fmt_dec(char *buf, u32 n);
char *fmt_hex(char *buf, u32 n);

#endif
