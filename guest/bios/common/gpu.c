/* GPU helpers shared by the shell, the boot loader and the kernel. */
#include "gpu.h"
#include "hw.h"

#define GPUSTAT_CMD_READY (1u << 26)

/* Waits (bounded) until the GPU takes a new command. */
static void wait_cmd_ready(void) {
  for (u32 i = 0; i < 100000 && !(GPU_STAT & GPUSTAT_CMD_READY); i++) {
  }
}

static u32 pos(s32 x, s32 y) { return ((u32)y & 0xFFFF) << 16 | ((u32)x & 0xFFFF); }

void gpu_display_init(void) {
  GPU_GP1 = 0x00000000; /* reset */
  GPU_GP1 = 0x08000001; /* 320 wide, 240 lines, NTSC, 15-bit */
  GPU_GP1 = 0x06C60260; /* horizontal range 0x260..0xC60 */
  GPU_GP1 = 0x07040010; /* vertical range 16..256 */
  GPU_GP1 = 0x05000000; /* display start (0, 0) */
  wait_cmd_ready();
  GPU_GP0 = 0xE1000600; /* draw mode: dither, drawing to the display allowed */
  GPU_GP0 = 0xE3000000; /* drawing area from (0, 0) */
  GPU_GP0 = 0xE4000000 | (GPU_HEIGHT - 1) << 10 | (GPU_WIDTH - 1);
  GPU_GP0 = 0xE5000000; /* drawing offset (0, 0) */
  GPU_GP0 = 0xE6000000; /* no mask bit */
  GPU_GP1 = 0x03000000; /* display on */
}

void gpu_fill(u32 color, u32 x, u32 y, u32 w, u32 h) {
  wait_cmd_ready();
  GPU_GP0 = 0x02000000 | (color & 0xFFFFFF);
  GPU_GP0 = pos((s32)x, (s32)y);
  GPU_GP0 = pos((s32)w, (s32)h);
}

static void shaded(u32 cmd, const gpu_vertex *v, int n) {
  wait_cmd_ready();
  for (int i = 0; i < n; i++) {
    GPU_GP0 = (i == 0 ? cmd : 0) | (v[i].color & 0xFFFFFF);
    GPU_GP0 = pos(v[i].x, v[i].y);
  }
}

void gpu_shaded_triangle(const gpu_vertex v[3]) { shaded(0x30000000, v, 3); }
void gpu_shaded_quad(const gpu_vertex v[4]) { shaded(0x38000000, v, 4); }

void gpu_error_screen(void) {
  gpu_display_init();
  gpu_fill(0x000090, 0, 0, GPU_WIDTH, GPU_HEIGHT);
}
