/* Text drawing: each horizontal run of lit pixels in a glyph row is one
   monochrome rectangle (GP0 0x60), so a glyph costs a few commands and no
   texture or VRAM upload. */
#include "text.h"

#include "../rom/cdrom.h"
#include "font.h"
#include "gpu.h"
#include "hw.h"

#define STAT_SHELL_OPEN 0x10

/* Code and data of the no-disc screen sit in sections of their own, which
   the ROM's linker script places after all else, so that adding them moves
   nothing a boot from a disc runs or reads. */
#define NODISC_CODE __attribute__((section(".nodisc")))
#define NODISC_DATA __attribute__((section(".nodisc_rodata")))

/* The plain error screen of gpu.c; the loader's calls come to
   __wrap_gpu_error_screen below (linked with --wrap). */
void __real_gpu_error_screen(void);
void __wrap_gpu_error_screen(void);

#define GPUSTAT_CMD_READY (1u << 26)

NODISC_CODE static void wait_cmd_ready(void) {
  for (u32 i = 0; i < 100000 && !(GPU_STAT & GPUSTAT_CMD_READY); i++) {
  }
}

NODISC_CODE static void rect(u32 color, s32 x, s32 y, u32 w, u32 h) {
  wait_cmd_ready();
  GPU_GP0 = 0x60000000 | (color & 0xFFFFFF);
  GPU_GP0 = ((u32)y & 0xFFFF) << 16 | ((u32)x & 0xFFFF);
  GPU_GP0 = (h & 0xFFFF) << 16 | (w & 0xFFFF);
}

NODISC_CODE u32 gpu_text_width(const char *s, u32 scale) {
  u32 n = 0;
  while (s[n]) n++;
  return n * 8 * scale;
}

NODISC_CODE void gpu_text(const char *s, s32 x, s32 y, u32 scale, u32 color) {
  for (; *s; s++, x += (s32)(8 * scale)) {
    const u32 c = (u8)*s;
    if (c < BIOS_FONT_FIRST || c >= BIOS_FONT_FIRST + BIOS_FONT_GLYPHS) continue;
    const u8 *g = bios_font[c - BIOS_FONT_FIRST];
    for (u32 row = 0; row < 8; row++) {
      u32 bits = g[row];
      s32 col = 0;
      while (bits & 0xFF) {
        while (!(bits & 0x80)) {
          bits <<= 1;
          col++;
        }
        s32 run = 0;
        while (bits & 0x80) {
          bits <<= 1;
          run++;
        }
        rect(color, x + col * (s32)scale, y + (s32)(row * scale), (u32)run * scale, scale);
        col += run;
      }
    }
  }
}

NODISC_CODE static void centred(const char *s, s32 y, u32 scale, u32 color) {
  gpu_text(s, (s32)(GPU_WIDTH - gpu_text_width(s, scale)) / 2, y, scale, color);
}

static const char k_heading[] NODISC_DATA = "No disc inserted";
static const char k_make_run[] NODISC_DATA = "Start with:  make run";
static const char k_disc[] NODISC_DATA = "or:  kestrovan --disc <file.cue>";

NODISC_CODE void gpu_no_disc_screen(void) {
  __real_gpu_error_screen();
  centred(k_heading, 80, 2, 0xFFFFFF);
  centred(k_make_run, 128, 1, 0xFFFFFF);
  centred(k_disc, 144, 1, 0xFFFFFF);
}

/* Every failure of the loader ends here. When the drive reports its shell
   open (no disc) the screen also says how to start one. */
NODISC_CODE void __wrap_gpu_error_screen(void) {
  u8 stat = 0;
  if (cd_get_status(&stat) == CD_OK && (stat & STAT_SHELL_OPEN)) {
    gpu_no_disc_screen();
    return;
  }
  __real_gpu_error_screen();
}
