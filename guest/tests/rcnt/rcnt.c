/* Root counter test: counter 2 set up and started through the kernel
   (SetRCnt, StartRCnt) delivers its event at its rate over 60 vblanks,
   GetRCnt and ResetRCnt read and clear it, StopRCnt ends the events.
   expected.h lists the words. */
#include "../../lib/hw.h"
#include "../../lib/kcall.h"
#include "../../lib/result.h"
#include "expected.h"

#define POLLS 3000000u
#define SPEC_RCNT2 EV_CLASS_RCNT(2)

static volatile u32 s_events;
static u32 s_vblank;
static u32 s_vblanks_ok = 1;

static void on_rcnt2(void) { s_events++; }

static void wait_vblanks(u32 n) {
  while (n--) {
    u32 i = 0;
    while (i < POLLS && !TestEvent(s_vblank)) i++;
    if (i == POLLS) s_vblanks_ok = 0;
  }
}

int main(void) {
  res_begin(RESULT_ID('R', 'C', 'N', 'T'));
  printf("test rcnt: start\n");
  s_vblank = OpenEvent(EV_CLASS_VBLANK, EV_SPEC_INTERRUPT, EV_MODE_READY, 0);
  EnableEvent(s_vblank);
  u32 ev = OpenEvent(SPEC_RCNT2, EV_SPEC_INTERRUPT, EV_MODE_CALL, on_rcnt2);
  EnableEvent(ev);

  res_put(SetRCnt(SPEC_RCNT2, RCNT_TEST_TARGET, RCNT_MD_INTR));
  res_put(SetRCnt(EV_CLASS_VBLANK, 100, RCNT_MD_INTR));
  u32 a = GetRCnt(SPEC_RCNT2);
  for (volatile u32 i = 0; i < 500; i++) {
  }
  u32 b = GetRCnt(SPEC_RCNT2);
  res_put(a != b && a <= RCNT_TEST_TARGET && b <= RCNT_TEST_TARGET);
  ResetRCnt(SPEC_RCNT2);
  res_put(GetRCnt(SPEC_RCNT2) < 100);

  StartRCnt(EV_CLASS_VBLANK);
  res_put(StartRCnt(SPEC_RCNT2));
  res_put(I_MASK & (IRQ_VBLANK | IRQ_RCNT2));
  ExitCriticalSection();
  wait_vblanks(1);
  s_events = 0;
  wait_vblanks(RCNT_TEST_VBLANKS);
  u32 n = s_events;
  res_put(n);
  res_put(StopRCnt(SPEC_RCNT2));
  res_put(I_MASK & IRQ_RCNT2);
  s_events = 0;
  wait_vblanks(4);
  res_put(s_events);
  res_put(ChangeClearRCnt(2, 1));
  res_put(s_vblanks_ok);

  printf("test rcnt: done, %u words\n", (unsigned)RESULTS->count);
  res_done();
  for (;;) {
  }
}
