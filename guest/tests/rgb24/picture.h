/* The 24-bit test picture: its size, the border's columns and lines, and
   each pixel's colour. The right border stays left of the last 8 columns,
   which the presenters leave black on a 24-bit display. */
#ifndef KV_RGB24_PICTURE_H
#define KV_RGB24_PICTURE_H

#define RGB24_W 320
#define RGB24_H 240
#define RGB24_LEFT 2
#define RGB24_RIGHT 309
#define RGB24_TOP 2
#define RGB24_BOTTOM 237

/* A backdrop that stays at or below 0x60 in every channel and is never
   black, and the border in red and blue over a green of 0x40. */
static inline void rgb24_pixel(unsigned x, unsigned y, unsigned char rgb[3]) {
  const int on_x = (x == RGB24_LEFT || x == RGB24_RIGHT) && y >= RGB24_TOP && y <= RGB24_BOTTOM;
  const int on_y = (y == RGB24_TOP || y == RGB24_BOTTOM) && x >= RGB24_LEFT && x <= RGB24_RIGHT;
  if (on_x || on_y) {
    rgb[0] = (unsigned char)(0x90 + (x * 0x6F) / (RGB24_W - 1));
    rgb[1] = 0x40;
    rgb[2] = (unsigned char)(0xFF - (x * 0x6F) / (RGB24_W - 1));
    return;
  }
  rgb[0] = (unsigned char)(0x20 + (x & 31));
  rgb[1] = (unsigned char)(0x18 + (y & 31));
  rgb[2] = (unsigned char)(0x30 + ((x + y) & 15));
}

#endif
