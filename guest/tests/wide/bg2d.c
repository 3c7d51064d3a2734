/* Wide 2D background test: a tile layer kept as a ring of 16-pixel columns
   in RAM, refilled from its tile map as the layer scrolls right by two
   pixels a frame, and drawn from the ring, one 16 x 16 quad per cell. The
   program streams the 21 columns its 320-pixel screen shows; the layer
   record's first halfword says how many more columns to draw beyond each
   edge (0 on the console; the host sets it where a game's background engine
   asks the widescreen hooks), and those columns come from the ring as the
   widescreen refill left them. */
#include "../../lib/hw.h"
#include "../../lib/kcall.h"
#include "../../lib/result.h"
#include "bg2d.h"

#define POLLS 100000u

/* A layer record of 84 bytes, the fields at the offsets the widescreen
   refill reads. */
typedef struct {
  short extra_cols; /* +0: columns drawn beyond each edge */
  short pad0[4];
  short scroll_x; /* +10 */
  short pad1;
  short scroll_y; /* +14 */
  unsigned char pad2[61];
  unsigned char first_block; /* +77 */
  unsigned char last_block;  /* +78 */
  unsigned char pad3[3];
  unsigned char parent; /* +82: bit 7 set = none */
  unsigned char pad4;
} layer_t;

layer_t bg_layers[3];
unsigned short bg_ring[32 * BG_RING_COLS];
unsigned char bg_map[BG_BLOCKS];
unsigned char bg_map_w = BG_MAP_W;
unsigned short bg_layer_stride = 0;
unsigned short bg_tiles[BG_BLOCKS * 256];

static const u32 s_colours[7] = {0x000000, 0x2040C0, 0x20A040, 0xC08020, 0x8020A0, 0x20A0A0, 0xC0C0C0};

static volatile u32 *status;

static void wait_cmd(void) {
  for (u32 i = 0; i < POLLS && !(GPU_STAT & GPUSTAT_CMD_READY); i++) {
  }
}
static void gp0(u32 w) { GPU_GP0 = w; }
static u32 xy(int x, int y) { return ((u32)y & 0xFFFF) << 16 | ((u32)x & 0xFFFF); }

static void quad(u32 c, int x, int y) {
  wait_cmd();
  gp0(0x28000000 | c);
  gp0(xy(x, y));
  gp0(xy(x + 16, y));
  gp0(xy(x, y + 16));
  gp0(xy(x + 16, y + 16));
}

/* The engine's own streaming: the native columns from the map. */
static void stream(const layer_t *l) {
  for (int j = 0; j < BG_NATIVE_COLS; j++) {
    const int x = l->scroll_x + 16 * j;
    const int rc = (x % (16 * BG_RING_COLS)) / 16, bc = x >> 8;
    for (int k = 0; k < BG_ROWS; k++) {
      const int map_y = l->scroll_y - 16 + 16 * k;
      const int block = bg_map[(map_y >> 8) * BG_MAP_W + bc];
      bg_ring[(k & 31) * BG_RING_COLS + (rc & (BG_RING_COLS - 1))] =
          bg_tiles[block * 256 + ((map_y >> 4) & 15) * 16 + (rc & 15)];
    }
  }
}

static void draw(const layer_t *l) {
  wait_cmd();
  gp0(0xE3000000);
  gp0(0xE4000000 | 239 << 10 | 319);
  gp0(0xE5000000);
  const int extra = l->extra_cols;
  u32 drawn = 0;
  for (int j = -extra; j < BG_NATIVE_COLS + extra; j++) {
    const int x = l->scroll_x + 16 * j;
    const int rc = ((x < 0 ? x - 15 : x) / 16) & (BG_RING_COLS - 1);
    const int sx = 16 * j - (l->scroll_x & 15);
    for (int k = 1; k < BG_ROWS - 2; k++) {
      const unsigned t = bg_ring[(k & 31) * BG_RING_COLS + rc];
      quad(s_colours[t < 7 ? t : 0], sx, 16 * k - l->scroll_y);
    }
    drawn++;
  }
  status[BG_ST_DRAWN] = drawn;
}

int main(void) {
  res_begin(RESULT_ID('W', 'B', 'G', '2'));
  printf("test wide_bg2d: start\n");
  I_MASK = 0;
  u32 ev_vblank = OpenEvent(EV_CLASS_VBLANK, EV_SPEC_INTERRUPT, EV_MODE_READY, 0);
  EnableEvent(ev_vblank);
  I_STAT = ~IRQ_VBLANK;
  I_MASK = IRQ_VBLANK;
  ExitCriticalSection();

  GPU_GP1 = 0x00000000; /* reset */
  GPU_GP1 = 0x08000001; /* 320x240, NTSC, 15-bit */
  GPU_GP1 = 0x06C60260; /* horizontal range */
  GPU_GP1 = 0x07040010; /* vertical range 16..256 */
  GPU_GP1 = 0x05000000; /* display start (0, 0) */

  for (int b = 0; b < BG_BLOCKS; b++) {
    bg_map[b] = (unsigned char)b;
    for (int r = 0; r < 16; r++)
      for (int c = 0; c < 16; c++) bg_tiles[b * 256 + r * 16 + c] = (unsigned short)BG_TILE(b, r, c);
  }
  *(volatile u32 *)0x1F800004 = (u32)bg_map;
  *(volatile u32 *)0x1F800008 = (u32)bg_tiles;
  layer_t *l = &bg_layers[0];
  l->scroll_x = BG_SCROLL_X0;
  l->scroll_y = BG_SCROLL_Y;
  l->first_block = 0;
  l->last_block = BG_MAP_W - 1;
  l->parent = 0x80;
  bg_layers[1].parent = bg_layers[2].parent = 0x80;

  for (int i = 0; i < BG_ST_N; i++) res_put(0);
  status = &RESULTS->words[0];
  stream(l);
  draw(l);
  GPU_GP1 = 0x03000000; /* display on */
  printf("test wide_bg2d: done\n");
  res_done();

  /* Each frame: scroll and stream before the vblank, draw after it, so the
     host sees the new scroll and the streamed ring at the vblank. */
  int dx = BG_SCROLL_DX;
  for (;;) {
    if (l->scroll_x + dx > BG_SCROLL_X1 || l->scroll_x + dx < BG_SCROLL_X0) dx = -dx;
    l->scroll_x = (short)(l->scroll_x + dx);
    stream(l);
    for (u32 i = 0; i < 10 * POLLS && !TestEvent(ev_vblank); i++) {
    }
    draw(l);
    status[BG_ST_FRAMES]++;
    status[BG_ST_SCROLL_X] = (u32)l->scroll_x;
  }
  return 0;
}
