/* Pads test: the older one-word interface (B0:15h/16h) and the two
   buffers of InitPad/StartPad/StopPad, read by the kernel at every vblank.
   The host changes pad 1 after each mark word; pad 2 is not connected.
   expected.h lists the words. */
#include "../../lib/kcall.h"
#include "../../lib/result.h"
#include "expected.h"

#define POLLS 3000000u
#define PAD_BUF 34

static volatile u32 s_word;
static volatile u8 s_buf1[PAD_BUF], s_buf2[PAD_BUF];
static u32 s_vblank;
static u32 s_vblanks_ok = 1;

static u32 bytes4(const volatile u8 *b) { return b[0] | b[1] << 8 | b[2] << 16 | (u32)b[3] << 24; }

static void wait_vblanks(u32 n) {
  while (n--) {
    u32 i = 0;
    while (i < POLLS && !TestEvent(s_vblank)) i++;
    if (i == POLLS) s_vblanks_ok = 0;
  }
}

int main(void) {
  res_begin(RESULT_ID('P', 'A', 'D', 'S'));
  printf("test pads: start\n");
  s_vblank = OpenEvent(EV_CLASS_VBLANK, EV_SPEC_INTERRUPT, EV_MODE_READY, 0);
  EnableEvent(s_vblank);

  res_put(PadInitOld(0x20000001, &s_word, 0, 0));
  u32 i = 0;
  while (i < POLLS && s_word == 0) i++;
  res_put(s_word);
  res_put(PadGetButtonsOld());
  res_put(PADS_MARK_PRESS);
  for (i = 0; i < POLLS && (s_word & 0xFFFF) == 0xFFFF; i++) {
  }
  res_put(s_word);

  res_put(InitPad((u8 *)s_buf1, PAD_BUF, (u8 *)s_buf2, PAD_BUF));
  res_put(s_buf1[0] | s_buf1[1] << 8 | s_buf2[0] << 16 | (u32)s_buf2[1] << 24);
  StartPad();
  wait_vblanks(2);
  res_put(bytes4(s_buf1));
  res_put(bytes4(s_buf2));
  res_put(PADS_MARK_ANALOG);
  for (i = 0; i < POLLS && s_buf1[1] != 0x73; i++) {
  }
  res_put(bytes4(s_buf1));
  res_put(bytes4(s_buf1 + 4));

  StopPad();
  res_put(PADS_MARK_STOPPED);
  wait_vblanks(4);
  res_put(bytes4(s_buf1));
  res_put(s_vblanks_ok);
  res_put(UnimplementedB0_5F());

  printf("test pads: done, %u words\n", (unsigned)RESULTS->count);
  res_done();
  for (;;) {
  }
}
