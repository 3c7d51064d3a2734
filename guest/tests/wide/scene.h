/* The wide test's scene, shared with the host tests: a 320 x 240 display
   whose primitives reach 53 pixels past both edges (x -53 .. 372), as a
   16:9 picture of a 320-pixel display needs. Colours are the GP0 words'
   0xBBGGRR; the 15-bit VRAM values they give follow. */
#ifndef KV_WIDE_SCENE_H
#define KV_WIDE_SCENE_H

#define WIDE_SCREEN_W 320
#define WIDE_SCREEN_H 240

/* Background: a fill of the displayed framebuffer. */
#define WIDE_C_BG     0x402010u
/* Ground strip: a flat quad over x -53 .. 372, rows 200 .. 239. */
#define WIDE_C_GROUND 0x00A000u
#define WIDE_GROUND_X0 (-53)
#define WIDE_GROUND_X1 373
#define WIDE_GROUND_Y0 200
/* Columns across the screen edges: x -40 .. 11 (a flat quad) and 308 .. 359
   (two flat triangles), rows 40 .. 199. */
#define WIDE_C_LEFT   0x0000E0u
#define WIDE_C_RIGHT  0x00E0E0u
#define WIDE_LEFT_X0  (-40)
#define WIDE_LEFT_X1  12
#define WIDE_RIGHT_X0 308
#define WIDE_RIGHT_X1 360
#define WIDE_COL_Y0   40
#define WIDE_COL_Y1   200
/* HUD marks: 32 x 8 rectangles at (16, 16) in the left third and (272, 16)
   in the right third. */
#define WIDE_C_HUD    0xF8F8F8u
#define WIDE_HUD_LX   16
#define WIDE_HUD_RX   272
#define WIDE_HUD_Y    16
#define WIDE_HUD_W    32
#define WIDE_HUD_H    8

/* A row of 6 x 6 objects at y 30 .. 35, x = -70, -50, .., 390, each
   drawn only when the culling code (cull.S) finds it on the screen. */
#define WIDE_C_OBJ    0xE000E0u
#define WIDE_OBJ_X0   (-70)
#define WIDE_OBJ_DX   20
#define WIDE_OBJ_N    24
#define WIDE_OBJ_Y    30
#define WIDE_OBJ_S    6
/* The sweep: every x in -80 .. 399 tested once per frame. */
#define WIDE_SWEEP_X0 (-80)
#define WIDE_SWEEP_N  480
/* Objects beside the view for the cone test: z = 100, x = 0, 20, .., 140. */
#define WIDE_CONE_N   8
#define WIDE_CONE_Z   100
#define WIDE_CONE_DX  20
/* The width halfword the backdrop code reads (at +0x176). */
#define WIDE_BD_WIDTH 3200

/* The status words after the probes, rewritten every frame. */
#define WIDE_ST_DRAWN   0 /* sweep positions the signed test keeps */
#define WIDE_ST_CULLED  1 /* and culls */
#define WIDE_ST_DRAWN_U 2 /* sweep positions the unsigned test keeps */
#define WIDE_ST_ANGLE   3 /* the half view angle used */
#define WIDE_ST_CONE    4 /* cone objects kept */
#define WIDE_ST_BD_L    5 /* backdrop left edge */
#define WIDE_ST_BD_R    6 /* backdrop right edge */
#define WIDE_ST_ROW     7 /* row objects drawn */
#define WIDE_ST_FRAMES  8 /* frames drawn */
#define WIDE_ST_N       9

/* The 15-bit pixel of a colour word. */
#define WIDE_PIX(c) ((((c) >> 3) & 0x1F) | (((c) >> 11) & 0x1F) << 5 | (((c) >> 19) & 0x1F) << 10)

/* The pixels the program reads back after its first frame, in its order:
   x, y and the colour expected there. */
#define WIDE_PROBES                                  \
  WIDE_PROBE(0, 0, WIDE_C_BG)                        \
  WIDE_PROBE(319, 239, WIDE_C_GROUND)                \
  WIDE_PROBE(160, 120, WIDE_C_BG)                    \
  WIDE_PROBE(0, 100, WIDE_C_LEFT)                    \
  WIDE_PROBE(11, 199, WIDE_C_LEFT)                   \
  WIDE_PROBE(12, 100, WIDE_C_BG)                     \
  WIDE_PROBE(319, 100, WIDE_C_RIGHT)                 \
  WIDE_PROBE(307, 100, WIDE_C_BG)                    \
  WIDE_PROBE(16, 16, WIDE_C_HUD)                     \
  WIDE_PROBE(303, 23, WIDE_C_HUD)                    \
  WIDE_PROBE(304, 23, WIDE_C_BG)

#endif
