/* A 24-bit picture on screen: a 320 x 240 display in 24-bit mode showing an
   image uploaded as RGB bytes, a dark backdrop with a bright one-pixel
   border at columns RGB24_LEFT and RGB24_RIGHT and lines RGB24_TOP and
   RGB24_BOTTOM. The program puts no result words; it marks itself done
   once the picture is shown and leaves it there. */
#include "../../lib/hw.h"
#include "../../lib/kcall.h"
#include "../../lib/result.h"
#include "picture.h"

#define POLLS 100000u

static void wait_cmd(void) {
  for (u32 i = 0; i < POLLS && !(GPU_STAT & GPUSTAT_CMD_READY); i++) {
  }
}

/* The picture's three bytes of one pixel, as picture.h gives them. */
static u8 byte_at(u32 x, u32 y, u32 c) {
  u8 rgb[3];
  rgb24_pixel(x, y, rgb);
  return rgb[c];
}

int main(void) {
  res_begin(RESULT_ID('R', 'G', 'B', '3'));
  printf("test rgb24: start\n");
  GPU_GP1 = 0x00000000; /* reset */
  wait_cmd();
  GPU_GP0 = 0xE1000400; /* drawing to the display allowed */
  /* The image: 480 halfwords a line (three bytes a pixel) at (0, 0). */
  wait_cmd();
  GPU_GP0 = 0xA0000000;
  GPU_GP0 = 0;
  GPU_GP0 = (u32)RGB24_H << 16 | RGB24_W * 3 / 2;
  for (u32 y = 0; y < RGB24_H; y++) {
    for (u32 b = 0; b < RGB24_W * 3; b += 4) {
      u32 w = 0;
      for (u32 k = 0; k < 4; k++) {
        const u32 i = b + k;
        w |= (u32)byte_at(i / 3, y, i % 3) << (8 * k);
      }
      GPU_GP0 = w;
    }
  }
  GPU_GP1 = 0x08000011; /* 320 wide, 240 lines, NTSC, 24-bit */
  GPU_GP1 = 0x06C60260; /* horizontal range: 320 pixels */
  GPU_GP1 = 0x07040010; /* vertical range 16..256: 240 lines */
  GPU_GP1 = 0x05000000; /* display start (0, 0) */
  GPU_GP1 = 0x03000000; /* display on */
  printf("test rgb24: done, %u words\n", (unsigned)RESULTS->count);
  res_done();
  for (;;) {
  }
}
