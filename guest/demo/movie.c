#include "movie.h"

#include "../lib/hw.h"
#include "disc.h"
#include "gfx.h"
#include "status.h"

#define STATUS ((volatile demo_status *)DEMO_STATUS_ADDR)
#define CLIP_MAX (160 * 1024)
#define WAIT_POLLS 2000000u
#define CLIP_MAGIC 0x564D564Bu /* "KVMV" */
#define CLIP_HEADER 24

static u32 s_clip[CLIP_MAX / 4];
static u32 s_pixels[MOVIE_MAX_W * MOVIE_MAX_H / 2];
static u32 s_w, s_h, s_frames;

static void wait_dma(u32 ch) {
  u32 i = 0;
  while (i < WAIT_POLLS && (DMA_CHCR(ch) & CHCR_BUSY)) i++;
  if (i == WAIT_POLLS) STATUS->dma_timeouts++;
}

/* A span of words inside the file. */
static int span_ok(u32 off, u32 words, u32 size) {
  return off % 4 == 0 && off <= size && words > 0 && words <= 0xFFFF && words <= (size - off) / 4;
}

static int clip_ok(u32 size) {
  if (size < CLIP_HEADER || s_clip[0] != CLIP_MAGIC || s_clip[1] != 1) return 0;
  u32 w = s_clip[2] & 0xFFFF, h = s_clip[2] >> 16, n = s_clip[3];
  if (!w || !h || w % 16 || h % 16 || w > MOVIE_MAX_W || h > MOVIE_MAX_H) return 0;
  if (!n || n > MOVIE_MAX_FRAMES || CLIP_HEADER + 8 * n > size) return 0;
  if (!span_ok(s_clip[4], s_clip[5], size)) return 0;
  for (u32 f = 0; f < n; f++)
    if (!span_ok(s_clip[6 + 2 * f], s_clip[7 + 2 * f], size)) return 0;
  s_w = w;
  s_h = h;
  s_frames = n;
  return 1;
}

/* Words to the MDEC through DMA channel 0, one block. */
static void send(u32 off, u32 words) {
  DMA_MADR(DMA_MDEC_IN) = (u32)s_clip + off;
  DMA_BCR(DMA_MDEC_IN) = 1u << 16 | words;
  DMA_CHCR(DMA_MDEC_IN) = 0x01000201; /* from RAM, blocks on request */
  wait_dma(DMA_MDEC_IN);
  STATUS->movie_dma_in += words;
}

u32 movie_load(void) {
  u32 size = disc_read_file(DEMO_MOVIE_PATH, (u8 *)s_clip, sizeof s_clip);
  if (!size || !clip_ok(size)) return 0;
  gfx_fill(0, 0, 0, SCREEN_W, 2 * SCREEN_H);
  DMA_DPCR |= 0x8u << (4 * DMA_MDEC_IN) | 0x8u << (4 * DMA_MDEC_OUT);
  MDEC_CTRL = MDEC_CTRL_RESET;
  MDEC_CTRL = MDEC_CTRL_DMA_IN | MDEC_CTRL_DMA_OUT;
  send(s_clip[4], s_clip[5]);
  send(s_clip[6], s_clip[7]); /* frame 0 waits in the decoder */
  return s_frames;
}

void movie_end(void) { MDEC_CTRL = MDEC_CTRL_RESET; }

void movie_frame(u32 n) {
  if (n >= s_frames) return;
  u32 out = s_w * s_h / 2; /* 15-bit pixels, two to a word */
  DMA_MADR(DMA_MDEC_OUT) = (u32)s_pixels;
  DMA_BCR(DMA_MDEC_OUT) = 32 | (out / 32) << 16;
  DMA_CHCR(DMA_MDEC_OUT) = 0x01000200; /* to RAM, blocks on request */
  wait_dma(DMA_MDEC_OUT);
  STATUS->movie_dma_out += out;
  /* Macroblocks come column by column: each column is a 16-pixel strip. */
  u32 x0 = (SCREEN_W - s_w) / 2, y0 = gfx_draw_y() + (SCREEN_H - s_h) / 2;
  for (u32 c = 0; c < s_w / 16; c++) gfx_upload_dma(x0 + 16 * c, y0, 16, s_h, s_pixels + c * 8 * s_h);
  /* The next frame decodes while this one waits for the vblank. */
  if (n + 1 < s_frames) send(s_clip[6 + 2 * (n + 1)], s_clip[7 + 2 * (n + 1)]);
}
