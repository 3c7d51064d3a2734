/* Lit textured faces on screen: shaded textured quads (GP0 0x3C) as a lit
   model draws them, the top corners in a colour c and the lower two in
   0.75 c, over a 15-bit texture of one value, and a shaded textured
   triangle whose corners span the colour range. The program puts no result
   words; it marks itself done once the picture is shown and leaves it
   there, changing only its bottom line from then on. */
#include "../../lib/hw.h"
#include "../../lib/kcall.h"
#include "../../lib/result.h"

#define POLLS 100000u

static void wait_cmd(void) {
  for (u32 i = 0; i < POLLS && !(GPU_STAT & GPUSTAT_CMD_READY); i++) {
  }
}
#define XY(x, y) ((u32)(y) << 16 | (u32)(x))
static u32 xy(u32 x, u32 y) { return XY(x, y); }
static u32 rgb(u32 r, u32 g, u32 b) { return b << 16 | g << 8 | r; }

/* The texture: 64 x 64 texels of one value at VRAM (448, 0); page 7, 15-bit. */
#define TPAGE (7u | 2u << 7)
#define TEXEL 0x5A4Cu

/* A face: corners top-left, top-right, bottom-left, bottom-right. */
static void face(u32 c, const u32 corner[4]) {
  const u32 lower = rgb((c & 255) * 3 / 4, ((c >> 8) & 255) * 3 / 4, ((c >> 16) & 255) * 3 / 4);
  const u32 uv[4] = {0u, TPAGE << 16 | 63u, 63u << 8, 63u << 8 | 63u};
  wait_cmd();
  for (u32 i = 0; i < 4; i++) {
    GPU_GP0 = i == 0 ? 0x3C000000u | c : (i < 2 ? c : lower);
    GPU_GP0 = corner[i];
    GPU_GP0 = uv[i];
  }
}

int main(void) {
  res_begin(RESULT_ID('S', 'H', 'D', ' '));
  printf("test shade: start\n");
  GPU_GP1 = 0x00000000; /* reset */
  GPU_GP1 = 0x08000001; /* 320x240, NTSC, 15-bit */
  GPU_GP1 = 0x06C60260; /* horizontal range: 320 pixels */
  GPU_GP1 = 0x07040010; /* vertical range 16..256: 240 lines */
  GPU_GP1 = 0x05000000; /* display start (0, 0) */
  wait_cmd();
  GPU_GP0 = 0xE1000400; /* no dither, drawing to the display allowed */
  GPU_GP0 = 0xE2000000;
  GPU_GP0 = 0xE3000000;
  GPU_GP0 = 0xE4000000 | 239u << 10 | 319u;
  GPU_GP0 = 0xE5000000;
  GPU_GP0 = 0xE6000000;
  GPU_GP0 = 0x02000000 | rgb(16, 24, 40); /* the backdrop */
  GPU_GP0 = xy(0, 0);
  GPU_GP0 = xy(320, 240);
  wait_cmd();
  GPU_GP0 = 0xA0000000;
  GPU_GP0 = xy(448, 0);
  GPU_GP0 = xy(64, 64);
  for (u32 i = 0; i < 64 * 64 / 2; i++) GPU_GP0 = TEXEL << 16 | TEXEL;

  static const u32 top[4] = {XY(30, 20), XY(160, 30), XY(42, 100), XY(150, 110)};
  static const u32 front[4] = {XY(180, 20), XY(310, 40), XY(170, 160), XY(315, 140)};
  static const u32 side[4] = {XY(30, 130), XY(160, 140), XY(40, 230), XY(150, 220)};
  face(rgb(230, 172, 184), top);
  face(rgb(20, 40, 60), front);
  face(rgb(120, 250, 90), side);
  wait_cmd();
  GPU_GP0 = 0x34000000 | rgb(255, 0, 30); /* a triangle over the whole range */
  GPU_GP0 = xy(180, 170);
  GPU_GP0 = 0u;
  GPU_GP0 = rgb(0, 255, 128);
  GPU_GP0 = xy(310, 175);
  GPU_GP0 = TPAGE << 16 | 63u;
  GPU_GP0 = rgb(60, 30, 255);
  GPU_GP0 = xy(240, 235);
  GPU_GP0 = 63u << 8;

  GPU_GP1 = 0x03000000; /* display on */
  printf("test shade: done, %u words\n", (unsigned)RESULTS->count);
  res_done();
  /* The bottom line keeps changing (a presenter may skip a picture that
     does not change); the faces stay as they are. */
  for (u32 n = 0;; n++) {
    for (u32 i = 0; i < 20000; i++) {
    }
    wait_cmd();
    GPU_GP0 = 0x02000000 | (n & 1 ? rgb(16, 24, 40) : rgb(40, 24, 16));
    GPU_GP0 = xy(0, 239);
    GPU_GP0 = xy(320, 1);
  }
}
