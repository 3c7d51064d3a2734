/* Wide test: a 320 x 240 scene drawn every frame whose primitives reach past
   both screen edges (scene.h). On the console the parts outside 0 .. 319
   are clipped away; widened to 16:9 they fill the picture's side margins.
   After the first frame the program reads a few pixels back through GPUREAD
   as its results, then goes on drawing one frame per vblank. */
#include "../../lib/hw.h"
#include "../../lib/kcall.h"
#include "../../lib/result.h"
#include "scene.h"

#define POLLS 100000u

static void wait_cmd(void) {
  for (u32 i = 0; i < POLLS && !(GPU_STAT & GPUSTAT_CMD_READY); i++) {
  }
}
static void gp0(u32 w) { GPU_GP0 = w; }
static u32 xy(int x, int y) { return ((u32)y & 0xFFFF) << 16 | ((u32)x & 0xFFFF); }

static void flat_quad(u32 c, int x0, int y0, int x1, int y1) {
  wait_cmd();
  gp0(0x28000000 | c);
  gp0(xy(x0, y0));
  gp0(xy(x1, y0));
  gp0(xy(x0, y1));
  gp0(xy(x1, y1));
}

static void flat_triangle(u32 c, int x0, int y0, int x1, int y1, int x2, int y2) {
  wait_cmd();
  gp0(0x20000000 | c);
  gp0(xy(x0, y0));
  gp0(xy(x1, y1));
  gp0(xy(x2, y2));
}

static void rect(u32 c, int x, int y, int w, int h) {
  wait_cmd();
  gp0(0x60000000 | c);
  gp0(xy(x, y));
  gp0(xy(w, h));
}

/* cull.S */
extern int wide_visible(int x, int y);
extern int wide_visible_u(int x);
extern int wide_half_angle(void);
extern int wide_cone_reject(const void *object, int x, int z, int y);
extern void wide_backdrop(const void *base, int edges[2]);

/* The camera's forward vector (Q12) and the object queues' fill counts the
   cone configuration points at; one type byte per cone object. */
volatile short wide_forward[3] = {0, 4096, 0};
volatile unsigned short wide_queue_counts[3] = {0, 0, 0};
static unsigned char wide_objects[WIDE_CONE_N][8];
static unsigned short wide_bd_block[0x180 / 2];

static volatile u32 *status;

static void cull_and_report(void) {
  u32 drawn = 0, drawn_u = 0;
  for (int i = 0; i < WIDE_SWEEP_N; i++) {
    drawn += (u32)wide_visible(WIDE_SWEEP_X0 + i, 100);
    drawn_u += (u32)wide_visible_u(WIDE_SWEEP_X0 + i);
  }
  u32 cone = 0;
  for (int i = 0; i < WIDE_CONE_N; i++)
    cone += wide_cone_reject(wide_objects[i], i * WIDE_CONE_DX, WIDE_CONE_Z, 0) ? 0u : 1u;
  status[WIDE_ST_DRAWN] = drawn;
  status[WIDE_ST_CULLED] = WIDE_SWEEP_N - drawn;
  status[WIDE_ST_DRAWN_U] = drawn_u;
  status[WIDE_ST_ANGLE] = (u32)wide_half_angle();
  status[WIDE_ST_CONE] = cone;
  int edges[2];
  wide_backdrop(wide_bd_block, edges);
  status[WIDE_ST_BD_L] = (u32)edges[0];
  status[WIDE_ST_BD_R] = (u32)edges[1];
}

static void draw_row(void) {
  u32 n = 0;
  for (int i = 0; i < WIDE_OBJ_N; i++) {
    const int x = WIDE_OBJ_X0 + i * WIDE_OBJ_DX;
    if (!wide_visible(x, WIDE_OBJ_Y)) continue;
    flat_quad(WIDE_C_OBJ, x, WIDE_OBJ_Y, x + WIDE_OBJ_S, WIDE_OBJ_Y + WIDE_OBJ_S);
    n++;
  }
  status[WIDE_ST_ROW] = n;
}

static void draw_scene(void) {
  wait_cmd();
  gp0(0xE1000400);
  gp0(0xE3000000);
  gp0(0xE4000000 | (WIDE_SCREEN_H - 1) << 10 | (WIDE_SCREEN_W - 1));
  gp0(0xE5000000);
  gp0(0xE6000000);
  gp0(0x02000000 | WIDE_C_BG);
  gp0(xy(0, 0));
  gp0(xy(WIDE_SCREEN_W, WIDE_SCREEN_H));

  flat_quad(WIDE_C_GROUND, WIDE_GROUND_X0, WIDE_GROUND_Y0, WIDE_GROUND_X1, WIDE_SCREEN_H);
  flat_quad(WIDE_C_LEFT, WIDE_LEFT_X0, WIDE_COL_Y0, WIDE_LEFT_X1, WIDE_COL_Y1);
  flat_triangle(WIDE_C_RIGHT, WIDE_RIGHT_X0, WIDE_COL_Y0, WIDE_RIGHT_X1, WIDE_COL_Y0, WIDE_RIGHT_X0, WIDE_COL_Y1);
  flat_triangle(WIDE_C_RIGHT, WIDE_RIGHT_X1, WIDE_COL_Y0, WIDE_RIGHT_X0, WIDE_COL_Y1, WIDE_RIGHT_X1, WIDE_COL_Y1);
  rect(WIDE_C_HUD, WIDE_HUD_LX, WIDE_HUD_Y, WIDE_HUD_W, WIDE_HUD_H);
  rect(WIDE_C_HUD, WIDE_HUD_RX, WIDE_HUD_Y, WIDE_HUD_W, WIDE_HUD_H);
  draw_row();
}

static void pixel(u32 x, u32 y) {
  wait_cmd();
  gp0(0xC0000000);
  gp0(xy((int)x, (int)y));
  gp0(xy(1, 1));
  for (u32 i = 0; i < POLLS && !(GPU_STAT & GPUSTAT_READ_READY); i++) {
  }
  res_put(GPU_READ & 0xFFFF);
}

int main(void) {
  res_begin(RESULT_ID('W', 'I', 'D', 'E'));
  printf("test wide: start\n");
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

  for (int i = 0; i < WIDE_CONE_N; i++) wide_objects[i][0] = 1;
  wide_bd_block[0x176 / 2] = WIDE_BD_WIDTH;
  /* The status words come first; the probes follow them. */
  for (int i = 0; i < WIDE_ST_N; i++) res_put(0);
  status = &RESULTS->words[0];
  cull_and_report();
  draw_scene();
#define WIDE_PROBE(x, y, c) pixel(x, y);
  WIDE_PROBES
#undef WIDE_PROBE
  GPU_GP1 = 0x03000000; /* display on */
  printf("test wide: done, %u words\n", RESULTS->count);
  res_done();

  for (;;) {
    for (u32 i = 0; i < 10 * POLLS && !TestEvent(ev_vblank); i++) {
    }
    cull_and_report();
    draw_scene();
    status[WIDE_ST_FRAMES]++;
  }
  return 0;
}
