/* The shell: a short intro drawn through GP0 for a fixed number of
   vblanks, paced by the kernel's vblank event; then it returns to the
   boot code. */
#include "../common/gpu.h"
#include "../common/hw.h"
#include "../common/kcall.h"
#include "../common/layout.h"

#define INTRO_VBLANKS 60
/* TestEvent polls after which a vblank that does not come is given up, so
   that the boot goes on even without vblank interrupts. */
#define VBLANK_POLL_LIMIT 2000000
#define NO_EVENT 0xFFFFFFFFu

static void wait_vblank(u32 ev) {
  for (u32 i = 0; i < VBLANK_POLL_LIMIT; i++)
    if (TestEvent(ev)) return;
}

/* Frame f: a dark backdrop, a shaded band and three shaded triangles that
   slide in from the left and settle in the middle. */
static void draw_frame(u32 f) {
  gpu_fill(0x401008, 0, 0, GPU_WIDTH, GPU_HEIGHT);
  gpu_vertex band[4] = {
      {0, 150, 0x802010}, {GPU_WIDTH, 150, 0x102080}, {0, 170, 0x401008}, {GPU_WIDTH, 170, 0x401008}};
  gpu_shaded_quad(band);
  s32 settle = f < 40 ? (s32)(40 - f) * 6 : 0;
  static const u32 colors[3][3] = {
      {0x0000FF, 0x00FF00, 0xFF0000}, {0x00FFFF, 0xFF00FF, 0xFFFF00}, {0xFFFFFF, 0x0080FF, 0xFF8000}};
  for (s32 i = 0; i < 3; i++) {
    s32 cx = 100 + i * 60 - settle * (3 - i);
    gpu_vertex tri[3] = {
        {cx, 70, colors[i][0]}, {cx - 25, 130, colors[i][1]}, {cx + 25, 130, colors[i][2]}};
    gpu_shaded_triangle(tri);
  }
}

__attribute__((section(".text.entry"))) int shell_main(void) {
  printf("shell: intro\n");
  gpu_display_init();
  u32 ev = OpenEvent(EV_CLASS_RCNT(3), EV_SPEC_INTERRUPT, EV_MODE_READY, 0);
  if (ev != NO_EVENT) {
    EnableEvent(ev);
    I_STAT = ~IRQ_VBLANK;
    I_MASK |= IRQ_VBLANK;
    ExitCriticalSection();
  }
  for (u32 f = 0; f < INTRO_VBLANKS; f++) {
    draw_frame(f);
    if (ev != NO_EVENT) wait_vblank(ev);
  }
  EnterCriticalSection();
  I_MASK &= ~IRQ_VBLANK;
  I_STAT = ~IRQ_VBLANK;
  if (ev != NO_EVENT) {
    DisableEvent(ev);
    CloseEvent(ev);
  }
  printf("shell: done\n");
  return 0;
}
