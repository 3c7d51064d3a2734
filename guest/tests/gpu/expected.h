/* The GPU test's result words, computed on the host from cases.h. Each
   pixel result is a 15-bit VRAM value (bit 15 the mask bit). Plain C99. */
#ifndef KV_GPU_EXPECTED_H
#define KV_GPU_EXPECTED_H

#include "cases.h"

/* Fills out[] with the expected sequence and returns its length (at most
   cap words are written). `what` (optional) receives a short label per
   word. */
static inline u32 gpu_expected(u32 *out, const char **what, u32 cap) {
  /* Counts words beyond cap as well, so a result above cap tells the caller that out[] was too
     small. */
  u32 n = 0;
#define GPU_PUT(v, label)        \
  do {                           \
    if (n < cap) {               \
      out[n] = (v);              \
      if (what) what[n] = label; \
    }                            \
    n++;                         \
  } while (0)
  /* 0x40, 0x80, 0xC0 become the channels 8, 16, 24, which pack to 0x6208 with the mask bit clear. */
  const u32 bg = GPU_TO15(GPU_BG);
  GPU_PUT(bg, "backdrop fill (0, 0)");
  GPU_PUT(bg, "backdrop fill (319, 239)");
  /* The second fill runs after this one, so this colour surviving at 0x3EF shows that its rounding
     stopped at 0x3F0. */
  GPU_PUT(GPU_TO15(GPU_FILL2), "fill at 0x3E0 ends at 0x3EF");
  GPU_PUT(GPU_TO15(GPU_FILL1), "fill x 0x3F5 starts at 0x3F0");
  GPU_PUT(GPU_TO15(GPU_FILL1), "fill width 1 covers 16 columns");
  GPU_PUT(GPU_TO15(GPU_C_RECT), "rectangle top-left");
  GPU_PUT(GPU_TO15(GPU_C_RECT), "rectangle bottom-right");
  GPU_PUT(bg, "right of the rectangle");
  GPU_PUT(bg, "below the rectangle");
  GPU_PUT(GPU_TO15(GPU_C_SMALL), "1x1");
  GPU_PUT(bg, "right of 1x1");
  GPU_PUT(GPU_TO15(GPU_C_SMALL), "8x8 last pixel");
  GPU_PUT(bg, "right of 8x8");
  GPU_PUT(GPU_TO15(GPU_C_SMALL), "16x16 last pixel");
  GPU_PUT(bg, "right of 16x16");
  GPU_PUT(GPU_TO15(GPU_C_OFFSET), "1x1 moved by the draw offset");
  GPU_PUT(bg, "nothing at the unmoved position");
  GPU_PUT(bg, "left of the draw area");
  GPU_PUT(GPU_TO15(GPU_C_AREA), "draw area left edge");
  GPU_PUT(GPU_TO15(GPU_C_AREA), "draw area bottom-right");
  GPU_PUT(bg, "right of the draw area");
  /* With B = 16 and F = 8 the four modes give 12, 24, 8 and 18; none reaches the clamp at 0 or 31. */
  GPU_PUT(GPU_PIX(12, 12, 12), "semi-transparency 0: (B + F) / 2");
  GPU_PUT(GPU_PIX(24, 24, 24), "semi-transparency 1: B + F");
  GPU_PUT(GPU_PIX(8, 8, 8), "semi-transparency 2: B - F");
  GPU_PUT(GPU_PIX(18, 18, 18), "semi-transparency 3: B + F / 4");
  /* An 8x4 rectangle is later drawn over this 4x4 one with mask checking on; bit 15 protects this
     pixel, while x = 105 lies outside the first rectangle and takes the new colour. */
  GPU_PUT(0x8000 | GPU_TO15(GPU_C_MASK1), "drawn with the mask bit set");
  GPU_PUT(GPU_TO15(GPU_C_MASK2), "checked mask: unmasked pixel drawn");
  /* Pass 0 is the upload at (512, 0), pass 1 its copy at (600, 10). */
  for (int pass = 0; pass < 2; pass++) {
    GPU_PUT(gpu_upload[0], "CPU-to-VRAM / copy pixel 0");
    GPU_PUT(gpu_upload[1], "CPU-to-VRAM / copy pixel 1");
    GPU_PUT(gpu_upload[2], "CPU-to-VRAM / copy pixel 2");
    GPU_PUT(GPU_TO15(GPU_C_UPLOAD_FILL), "past the 3x1 upload: the fill");
  }
  /* The low nibble is the leftmost texel, so indices 0-7 fill the first row and 8-15 the second,
     the order of the readback. */
  for (u32 i = 0; i < 16; i++) GPU_PUT(i ? gpu_clut4(i) : bg, "4-bit CLUT sprite (index 0 transparent)");
  /* The CLUT is looked up by the texel's value, not by i: texel 2 is 0x80 and gives channels 0,
     16, 31. */
  for (u32 i = 0; i < 4; i++)
    GPU_PUT(gpu_tex8[i] ? gpu_clut8(gpu_tex8[i]) : bg, "8-bit CLUT sprite (index 0 transparent)");
  GPU_PUT(gpu_tex15[0], "15-bit sprite texel 0");
  GPU_PUT(gpu_tex15[1], "15-bit sprite texel 1");
  /* 31 * 0x40 >> 7 = 15, so 0x7C1F becomes 0x3C0F. */
  GPU_PUT(gpu_modulate(gpu_tex15[0], 0x40), "modulated texel 0");
  GPU_PUT(gpu_modulate(gpu_tex15[1], 0x40), "modulated texel 1");
  GPU_PUT(GPU_TO15(GPU_C_TRI), "flat triangle inside");
  /* The long edge is x + y = 310; the pixel (155, 205) sums to 360. */
  GPU_PUT(bg, "beyond the triangle's long edge");
  GPU_PUT(GPU_TO15(GPU_C_GOURAUD), "Gouraud triangle of one colour");
  GPU_PUT(GPU_TO15(GPU_C_QUAD), "flat quad inside");
  GPU_PUT(GPU_TO15(GPU_C_SHADED_QUAD), "shaded quad of one colour");
  GPU_PUT(GPU_TO15(GPU_C_TEXFILL), "raw textured triangle");
  GPU_PUT(GPU_TO15(GPU_C_LINE), "line middle");
  GPU_PUT(GPU_TO15(GPU_C_POLY), "polyline first segment");
  GPU_PUT(GPU_TO15(GPU_C_POLY), "polyline second segment");
  GPU_PUT(GPU_TO15(GPU_C_SLINE), "shaded line of one colour");
  /* 0x400 | 1 << 4 | 10: the status register mirrors the low bits of the draw mode command. */
  GPU_PUT(0x41A, "GPUSTAT bits 0-10 after E1 0x41A");
  /* Bits 28 and 26. */
  GPU_PUT(0x14000000, "GPUSTAT ready for commands and DMA blocks");
  GPU_PUT(0xA5, "GPU info 2: texture window");
  GPU_PUT(6 << 10 | 5, "GPU info 3: draw area top-left");
  GPU_PUT(511 << 10 | 1023, "GPU info 4: draw area bottom-right");
  /* -3 in 11 bits is 0x7FD, and 7 << 11 is 0x3800, so the word is 0x3FFD. */
  GPU_PUT((7 << 11) | (0x7FF & (u32)-3), "GPU info 5: draw offset (-3, 7)");
  GPU_PUT(2, "GPU info 7: version");
#undef GPU_PUT
  /* 76 words, in the order of the guest's readbacks. */
  return n;
}

#endif
