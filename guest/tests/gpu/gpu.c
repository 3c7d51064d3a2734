/* GPU test: fills, rectangles of every size, the draw offset and area,
   the four semi-transparency modes, mask bits, CPU-to-VRAM and
   VRAM-to-VRAM transfers, sprites with 4- and 8-bit CLUTs and 15-bit
   texels, modulation, triangles, quads, lines and the GPU info words. Every
   result is a VRAM pixel read back through GPUREAD (or a register); the
   picture is left on screen. expected.h lists the result words. */
#include "../../lib/hw.h"
#include "../../lib/kcall.h"
#include "../../lib/result.h"
#include "cases.h"

#define POLLS 100000u

static void wait_cmd(void) {
  for (u32 i = 0; i < POLLS && !(GPU_STAT & GPUSTAT_CMD_READY); i++) {
  }
}
static void gp0(u32 w) { GPU_GP0 = w; }
static u32 xy(u32 x, u32 y) { return (y & 0xFFFF) << 16 | (x & 0xFFFF); }

static void fill(u32 c, u32 x, u32 y, u32 w, u32 h) {
  wait_cmd();
  gp0(0x02000000 | c);
  gp0(xy(x, y));
  gp0(xy(w, h));
}

static void rect(u32 cmd, u32 c, u32 x, u32 y, u32 w, u32 h) {
  wait_cmd();
  gp0(cmd << 24 | c);
  gp0(xy(x, y));
  if ((cmd & 0x18) == 0) gp0(xy(w, h)); /* variable size */
}

static void upload(u32 x, u32 y, u32 w, u32 h, const u16 *pix) {
  wait_cmd();
  gp0(0xA0000000);
  gp0(xy(x, y));
  gp0(xy(w, h));
  u32 n = w * h;
  for (u32 i = 0; i < n; i += 2) gp0(pix[i] | (i + 1 < n ? (u32)pix[i + 1] << 16 : 0xDEAD0000u));
}

/* Reads a rectangle back and puts one result word per pixel. */
static void readback(u32 x, u32 y, u32 w, u32 h) {
  wait_cmd();
  gp0(0xC0000000);
  gp0(xy(x, y));
  gp0(xy(w, h));
  for (u32 i = 0; i < POLLS && !(GPU_STAT & GPUSTAT_READ_READY); i++) {
  }
  u32 n = w * h;
  for (u32 i = 0; i < n; i += 2) {
    u32 word = GPU_READ;
    res_put(word & 0xFFFF);
    if (i + 1 < n) res_put(word >> 16);
  }
}
static void pixel(u32 x, u32 y) { readback(x, y, 1, 1); }

static u32 gpu_info(u32 index) {
  GPU_GP1 = 0x10000000 | index;
  return GPU_READ;
}

static void display_setup(void) {
  GPU_GP1 = 0x00000000; /* reset */
  GPU_GP1 = 0x08000001; /* 320x240, NTSC, 15-bit */
  GPU_GP1 = 0x06C60260; /* horizontal range */
  GPU_GP1 = 0x07040010; /* vertical range 16..256 */
  GPU_GP1 = 0x05000000; /* display start (0, 0) */
  wait_cmd();
  gp0(0xE1000400); /* no dither, drawing to the display allowed */
  gp0(0xE2000000);
  gp0(0xE3000000);
  gp0(0xE4000000 | 511 << 10 | 1023);
  gp0(0xE5000000);
  gp0(0xE6000000);
}

static u16 s_pix[256];

int main(void) {
  res_begin(RESULT_ID('G', 'P', 'U', ' '));
  printf("test gpu: start\n");
  display_setup();

  /* Fills: the backdrop; x rounded down and the width up to 16. */
  fill(GPU_BG, 0, 0, 320, 240);
  pixel(0, 0);
  pixel(319, 239);
  fill(GPU_FILL2, 0x3E0, 500, 16, 2);
  fill(GPU_FILL1, 0x3F5, 500, 1, 2);
  pixel(0x3EF, 500);
  pixel(0x3F0, 500);
  pixel(0x3FF, 501);

  /* Rectangles: variable, 1x1, 8x8 and 16x16, each with the pixel past its end. */
  rect(0x60, GPU_C_RECT, 10, 10, 20, 10);
  pixel(10, 10);
  pixel(29, 19);
  pixel(30, 10);
  pixel(10, 20);
  rect(0x68, GPU_C_SMALL, 40, 10, 1, 1);
  pixel(40, 10);
  pixel(41, 10);
  rect(0x70, GPU_C_SMALL, 50, 10, 8, 8);
  pixel(57, 17);
  pixel(58, 17);
  rect(0x78, GPU_C_SMALL, 70, 10, 16, 16);
  pixel(85, 25);
  pixel(86, 25);

  /* Draw offset (100, 50). */
  gp0(0xE5000000 | 50 << 11 | 100);
  rect(0x68, GPU_C_OFFSET, 5, 5, 1, 1);
  gp0(0xE5000000);
  pixel(105, 55);
  pixel(5, 5);

  /* Draw area (200, 0)-(209, 9) clips a wider rectangle. */
  gp0(0xE3000000 | 0 << 10 | 200);
  gp0(0xE4000000 | 9 << 10 | 209);
  rect(0x60, GPU_C_AREA, 195, 2, 20, 3);
  gp0(0xE3000000);
  gp0(0xE4000000 | 511 << 10 | 1023);
  pixel(199, 2);
  pixel(200, 2);
  pixel(209, 4);
  pixel(210, 2);

  /* Semi-transparency modes 0-3 over a backdrop of 16 per channel. */
  fill(GPU_SEMI_BACK, 0, 100, 64, 8);
  for (u32 m = 0; m < 4; m++) {
    gp0(0xE1000400 | m << 5);
    rect(0x62, GPU_SEMI_FRONT, m * 16, 100, 8, 8);
    pixel(m * 16 + 4, 104);
  }
  gp0(0xE1000400);

  /* Mask bits: set, then checked. */
  gp0(0xE6000001);
  rect(0x60, GPU_C_MASK1, 100, 100, 4, 4);
  gp0(0xE6000002);
  rect(0x60, GPU_C_MASK2, 100, 100, 8, 4);
  gp0(0xE6000000);
  pixel(100, 100);
  pixel(105, 100);

  /* CPU-to-VRAM of an odd size, then a VRAM-to-VRAM copy of it. */
  fill(GPU_C_UPLOAD_FILL, 512, 0, 16, 1);
  upload(512, 0, 3, 1, gpu_upload);
  readback(512, 0, 4, 1);
  wait_cmd();
  gp0(0x80000000);
  gp0(xy(512, 0));
  gp0(xy(600, 10));
  gp0(xy(4, 1));
  readback(600, 10, 4, 1);

  /* Textures and CLUTs. */
  for (u32 i = 0; i < 16; i++) s_pix[i] = gpu_clut4(i);
  upload(GPU_CLUT4_X, GPU_CLUT4_Y, 16, 1, s_pix);
  static const u16 tex4[4] = {0x3210, 0x7654, 0xBA98, 0xFEDC};
  upload(GPU_TEX4_X, GPU_TEX4_Y, 2, 2, tex4);
  for (u32 i = 0; i < 256; i++) s_pix[i] = gpu_clut8(i);
  upload(GPU_CLUT8_X, GPU_CLUT8_Y, 256, 1, s_pix);
  u16 tex8[2] = {(u16)(gpu_tex8[0] | gpu_tex8[1] << 8), (u16)(gpu_tex8[2] | gpu_tex8[3] << 8)};
  upload(GPU_TEX8_X, GPU_TEX4_Y, 2, 1, tex8);
  upload(GPU_TEX15_X, GPU_TEX4_Y, 2, 1, gpu_tex15);

  u32 clut4 = (GPU_CLUT4_X / 16 | GPU_CLUT4_Y << 6) << 16;
  u32 clut8 = (GPU_CLUT8_X / 16 | GPU_CLUT8_Y << 6) << 16;
  gp0(0xE1000400 | 10 | 1 << 4 | 0 << 7); /* 4-bit page (640, 256) */
  wait_cmd();
  gp0(0x65808080);
  gp0(xy(20, 150));
  gp0(clut4);
  gp0(xy(8, 2));
  readback(20, 150, 8, 2);

  gp0(0xE1000400 | 11 | 1 << 4 | 1 << 7); /* 8-bit page (704, 256) */
  wait_cmd();
  gp0(0x65808080);
  gp0(xy(40, 150));
  gp0(clut8);
  gp0(xy(4, 1));
  readback(40, 150, 4, 1);

  gp0(0xE1000400 | 13 | 1 << 4 | 2 << 7); /* 15-bit page (832, 256) */
  wait_cmd();
  gp0(0x65808080);
  gp0(xy(60, 150));
  gp0(0);
  gp0(xy(2, 1));
  readback(60, 150, 2, 1);
  wait_cmd();
  gp0(0x64404040); /* modulated by 0x40 per channel */
  gp0(xy(70, 150));
  gp0(0);
  gp0(xy(2, 1));
  readback(70, 150, 2, 1);
  gp0(0xE1000400);

  /* Polygons: a pixel inside each, and one outside the triangle. */
  wait_cmd();
  gp0(0x20000000 | GPU_C_TRI);
  gp0(xy(100, 150));
  gp0(xy(160, 150));
  gp0(xy(100, 210));
  pixel(110, 160);
  pixel(155, 205);
  wait_cmd();
  gp0(0x30000000 | GPU_C_GOURAUD);
  gp0(xy(170, 150));
  gp0(GPU_C_GOURAUD);
  gp0(xy(230, 150));
  gp0(GPU_C_GOURAUD);
  gp0(xy(170, 210));
  pixel(180, 160);
  wait_cmd();
  gp0(0x28000000 | GPU_C_QUAD);
  gp0(xy(240, 150));
  gp0(xy(300, 150));
  gp0(xy(240, 200));
  gp0(xy(300, 200));
  pixel(270, 175);
  wait_cmd();
  gp0(0x38000000 | GPU_C_SHADED_QUAD);
  gp0(xy(240, 205));
  gp0(GPU_C_SHADED_QUAD);
  gp0(xy(300, 205));
  gp0(GPU_C_SHADED_QUAD);
  gp0(xy(240, 235));
  gp0(GPU_C_SHADED_QUAD);
  gp0(xy(300, 235));
  pixel(270, 220);
  /* A raw textured triangle over 16x16 texels filled with one colour. */
  fill(GPU_C_TEXFILL, GPU_TEX15_X, 300, 16, 16);
  wait_cmd();
  gp0(0x25808080);
  gp0(xy(100, 215));
  gp0(44 << 8 | 0);
  gp0(xy(130, 215));
  gp0((u32)(13 | 1 << 4 | 2 << 7) << 16 | 44 << 8 | 15);
  gp0(xy(100, 235));
  gp0(59 << 8 | 0);
  pixel(105, 220);
  gp0(0xE1000400);

  /* Lines: a pixel in the middle of each segment. */
  wait_cmd();
  gp0(0x40000000 | GPU_C_LINE);
  gp0(xy(10, 230));
  gp0(xy(60, 230));
  pixel(35, 230);
  wait_cmd();
  gp0(0x48000000 | GPU_C_POLY);
  gp0(xy(10, 235));
  gp0(xy(30, 235));
  gp0(xy(30, 225));
  gp0(0x55555555);
  pixel(20, 235);
  pixel(30, 230);
  wait_cmd();
  gp0(0x50000000 | GPU_C_SLINE);
  gp0(xy(70, 230));
  gp0(GPU_C_SLINE);
  gp0(xy(90, 230));
  pixel(80, 230);

  /* Status and the GPU info words. */
  gp0(0xE1000400 | 10 | 1 << 4);
  res_put(GPU_STAT & 0x7FF);
  res_put(GPU_STAT & 0x14000000);
  gp0(0xE1000400);
  gp0(0xE20000A5);
  res_put(gpu_info(2));
  gp0(0xE2000000);
  gp0(0xE3000000 | 6 << 10 | 5);
  res_put(gpu_info(3));
  gp0(0xE3000000);
  res_put(gpu_info(4));
  gp0(0xE5000000 | 7 << 11 | ((u32)-3 & 0x7FF));
  res_put(gpu_info(5));
  gp0(0xE5000000);
  res_put(gpu_info(7));

  GPU_GP1 = 0x03000000; /* display on: the scene stays */
  printf("test gpu: done, %u words\n", (unsigned)RESULTS->count);
  res_done();
  for (;;) {
  }
}
