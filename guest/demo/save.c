/*
 * Saves one block to the card and checks each written frame by reading it back. save_run copies
 * the title into s_title, save_do finds the block, builds the frames and writes them, and its
 * result code goes to the status block. s_frame holds directory and data frames in turn, while
 * s_check takes the read-back so that the source stays intact to compare. The first failure ends
 * the save.
 */
#include "save.h"

#include "../lib/kcall.h"
#include "sio.h"
#include "status.h"
#include "title.h"

#define STATUS ((volatile demo_status *)DEMO_STATUS_ADDR)
#define DIR_IN_USE_FIRST 0x51
#define DIR_FREE 0xA0
#define BLOCK_FRAMES 64

#define TITLE_FIELD 64 /* Shift-JIS title at bytes 4-0x43 of the header frame */

static u8 s_frame[CARD_FRAME], s_check[CARD_FRAME];
static u8 s_title[TITLE_FIELD];

static u8 xor_127(const u8 *f) {
  u8 x = 0;
  for (u32 i = 0; i < 127; i++) x ^= f[i];
  return x;
}

static int is_our_entry(const u8 *f) {
  if (f[0] != DIR_IN_USE_FIRST) return 0;
  const char *n = SAVE_NAME;
  for (u32 i = 0; n[i]; i++)
    if (f[10 + i] != (u8)n[i]) return 0;
  /* The zero after the name must match too, or a longer name with the same start would pass. */
  return f[10 + strlen(SAVE_NAME)] == 0;
}

static void put32(u8 *p, u32 v) {
  for (int i = 0; i < 4; i++) p[i] = (u8)(v >> (8 * i));
}
static u32 get32(const u8 *p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }

static void make_dir_entry(u8 *f) {
  memset(f, 0, CARD_FRAME);
  f[0] = DIR_IN_USE_FIRST;
  put32(f + 4, BLOCK_FRAMES * CARD_FRAME);
  f[8] = f[9] = 0xFF; /* no next block */
  const char *n = SAVE_NAME;
  for (u32 i = 0; n[i]; i++) f[10 + i] = (u8)n[i];
  /* Last, since it covers every byte set above. */
  f[127] = xor_127(f);
}

static void make_title(u8 *f) {
  memset(f, 0, CARD_FRAME);
  f[0] = 'S';
  f[1] = 'C';
  f[2] = 0x11; /* one icon frame */
  f[3] = 1;    /* one block */
  for (u32 i = 0; i < TITLE_FIELD; i++) f[4 + i] = s_title[i];
  static const u16 clut[16] = {0x0000, 0x7FFF, 0x03FF, 0x001F};
  for (u32 i = 0; i < 16; i++) {
    f[0x60 + 2 * i] = (u8)clut[i];
    f[0x61 + 2 * i] = (u8)(clut[i] >> 8);
  }
}

static void make_icon(u8 *f) {
  for (u32 y = 0; y < 16; y++)
    for (u32 x = 0; x < 16; x += 2) {
      u32 a = (x / 4 + y / 4) & 1 ? 2 : 3, b = a;
      /* A byte holds two pixels, the left one in the low half, so the left edge comes out two
         pixels wide. */
      if (x == 0 || y == 0 || y == 15) a = b = 1;
      f[y * 8 + x / 2] = (u8)(a | b << 4);
    }
}

static void make_data(u8 *f, u32 counter) {
  memset(f, 0, CARD_FRAME);
  put32(f, SAVE_MAGIC);
  put32(f + 4, counter);
  put32(f + 8, STATUS->frames);
  put32(f + 12, STATUS->gte_probe);
  u32 x = 0;
  for (u32 i = 0; i < 124; i += 4) x ^= get32(f + i);
  put32(f + 124, x);
}

static int data_valid(const u8 *f) {
  u32 x = 0;
  for (u32 i = 0; i < 124; i += 4) x ^= get32(f + i);
  return get32(f) == SAVE_MAGIC && x == get32(f + 124);
}

/* Returns 1 when the read-back matches, 0 when a transfer fails and -1 when the bytes differ;
   save_do tells the last two apart by sign. */
static int write_checked(u32 frame, const u8 *data) {
  if (card_write(frame, data) != CARD_OK) return 0;
  if (card_read(frame, s_check) != CARD_OK) return 0;
  for (u32 i = 0; i < CARD_FRAME; i++)
    if (s_check[i] != data[i]) return -1;
  return 1;
}

static u32 save_do(void) {
  int r = card_read(0, s_frame);
  if (r == CARD_ERR_NO_CARD) return (DEMO_CARD_NO_CARD);
  if (r != CARD_OK) return (DEMO_CARD_IO_ERROR);
  if (s_frame[0] != 'M' || s_frame[1] != 'C') return (DEMO_CARD_UNFORMATTED);

  /* The directory: our entry, else the first free one. */
  u32 block = 0, free_block = 0;
  for (u32 b = 1; b < 16 && !block; b++) {
    if (card_read(b, s_frame) != CARD_OK) return (DEMO_CARD_IO_ERROR);
    if (is_our_entry(s_frame)) block = b;
    else if (!free_block && s_frame[0] == DIR_FREE) free_block = b;
  }
  u32 counter = 1;
  if (block) {
    /* The data frame is the block's third: block 3 has it at frame 194. */
    if (card_read(block * BLOCK_FRAMES + 2, s_frame) != CARD_OK) return (DEMO_CARD_IO_ERROR);
    /* Bad data restarts the counter at 1 but keeps the block; a stored 7 gives 8. */
    if (data_valid(s_frame)) counter = get32(s_frame + 4) + 1;
  } else if (free_block) {
    block = free_block;
  } else {
    return (DEMO_CARD_FULL);
  }
  STATUS->card_block = block;
  STATUS->card_counter = counter;

  /* The block first, then its directory entry. */
  static u8 frames[3][CARD_FRAME];
  make_title(frames[0]);
  make_icon(frames[1]);
  make_data(frames[2], counter);
  for (u32 k = 0; k < 3; k++) {
    int w = write_checked(block * BLOCK_FRAMES + k, frames[k]);
    if (w <= 0) return (w < 0 ? DEMO_CARD_MISMATCH : DEMO_CARD_IO_ERROR);
  }
  /* Reached only once all three frames have verified, so a failed block write leaves a free entry
     free. */
  make_dir_entry(s_frame);
  int w = write_checked(block, s_frame);
  if (w <= 0) return (w < 0 ? DEMO_CARD_MISMATCH : DEMO_CARD_IO_ERROR);
  printf("demo: saved counter %u in block %u\n", (unsigned)counter, (unsigned)block);
  return DEMO_CARD_OK;
}

void save_run(const u8 *title) {
  /* Copied at once: a translated title may live in scratch below the stack. */
  u32 n = title_sjis_length(title, TITLE_FIELD - 2) & ~1u;
  /* The length was rounded down to even so as not to split a two-byte character: 7 becomes 6, and
     the rest of the field is zero. */
  for (u32 i = 0; i < TITLE_FIELD; i++) s_title[i] = i < n ? title[i] : 0;
  STATUS->card_result = save_do();
}
