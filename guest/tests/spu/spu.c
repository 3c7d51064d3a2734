/* The SPU at its widest, for the save-state test: the reverb work area
   (0x7F000-0x7FFFF) saturated at -0x8000 and kept so by its combs, with the
   output volume at 0x8000, so the reverb's output is +0x8000 on both sides;
   24 voices play the most negative ADPCM sample at volume 0x4000 (-0x8000)
   into the reverb. Then it says so and waits on vblanks for good. */
#include "../../lib/hw.h"
#include "../../lib/kcall.h"
#include "../../lib/result.h"

/* Halfwords into sound RAM from addr on, through the transfer port. */
static void spu_fill(u32 addr, const u16 *values, u32 count, u32 repeat) {
  SPU_XFER_ADDR = (u16)(addr / 8);
  for (u32 r = 0; r < repeat; r++)
    for (u32 i = 0; i < count; i++) SPU_XFER_DATA = values[i];
}

/* One block that loops on itself: shift 0, filter 0, flags loop start, end
   and repeat; 28 nibbles of -8. */
static const u16 s_block[8] = {0x0700, 0x8888, 0x8888, 0x8888, 0x8888, 0x8888, 0x8888, 0x8888};
static const u16 s_saturated = 0x8000;

int main(void) {
  res_begin(RESULT_ID('S', 'P', 'U', 'X'));
  printf("test spu: start\n");
  u32 vblank = OpenEvent(EV_CLASS_VBLANK, EV_SPEC_INTERRUPT, EV_MODE_READY, 0);
  EnableEvent(vblank);

  SPU_CTRL = SPUCNT_ENABLE;
  spu_fill(0x1000, s_block, 8, 1);
  spu_fill(0x7F000, &s_saturated, 1, 0x800);
  for (u32 v = 0; v < 24; v++) {
    SPU_VOICE_VOL_L(v) = 0x4000;
    SPU_VOICE_VOL_R(v) = 0x4000;
    SPU_VOICE_PITCH(v) = 0x1000;
    SPU_VOICE_START(v) = 0x1000 / 8;
    SPU_VOICE_ADSR_LO(v) = 0x000F; /* attack rate 0, decay rate 0, sustain level 15 */
    SPU_VOICE_ADSR_HI(v) = 0x0000; /* sustain rate 0 increasing: held at the top */
  }
  SPU_REVERB_BASE = 0x7F000 / 8;
  for (u32 i = 0; i < 32; i++) SPU_REVERB_PARAM(i) = (i >= 3 && i <= 6) ? 0x7FFF : 0; /* vCOMB1-4 only */
  SPU_REVERB_VOL_L = 0x8000;
  SPU_REVERB_VOL_R = 0x8000;
  SPU_REVERB_ON_LO = 0xFFFF;
  SPU_REVERB_ON_HI = 0x00FF;
  SPU_MAIN_VOL_L = 0x3FFF;
  SPU_MAIN_VOL_R = 0x3FFF;
  SPU_CTRL = SPUCNT_ENABLE | SPUCNT_UNMUTE | SPUCNT_REVERB;
  SPU_KEY_ON_LO = 0xFFFF;
  SPU_KEY_ON_HI = 0x00FF;
  ExitCriticalSection();

  printf("test spu: at the extremes\n");
  res_done();
  for (;;) {
    while (!TestEvent(vblank)) {
    }
  }
}
