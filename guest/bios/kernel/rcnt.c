/* Root counters 0-2 through the kernel: set-up, start and stop (their
   interrupt mask bits), and the events the kernel's own interrupt chain
   element turns their interrupts (and vblank, "counter" 3) into. */
#include "kernel.h"

#define RCNT_RESET_AT_TARGET 0x0008
#define RCNT_IRQ_AT_TARGET   0x0010
#define RCNT_IRQ_REPEAT      0x0040
#define RCNT_SOURCE_ALT      0x0100 /* counters 0 and 1: dot clock, hblank */
#define RCNT2_SYSCLK_DIV8    0x0200

/* SetRCnt's flags. */
#define RCNT_MD_SYSCLK 0x0001 /* the system clock (else the counter's other source) */
#define RCNT_MD_GATE   0x0010 /* synchronisation on */
#define RCNT_MD_INTR   0x1000 /* interrupt at the target */

static const u32 s_irq[4] = {IRQ_RCNT0, IRQ_RCNT1, IRQ_RCNT2, IRQ_VBLANK};
static u32 s_clear[4]; /* ChangeClearRCnt: acknowledge the interrupt */

void k_rcnt_init_vars(void) {
  for (u32 n = 0; n < 4; n++) s_clear[n] = 1;
}

/* 0-2 for a counter's class, 3 for vblank, else -1. */
static int index_of(u32 spec, u32 last) {
  u32 n = spec - EV_CLASS_RCNT(0);
  return n <= last ? (int)n : -1;
}

/* SetRCnt (B0:02h): stops the counter's interrupt, then counts up to
   target and back to 0, with an interrupt there when asked. */
u32 k_set_rcnt(u32 spec, u32 target, u32 flags) {
  int n = index_of(spec, 2);
  if (n < 0) return 0;
  I_MASK &= ~s_irq[n];
  RCNT_MODE(n) = 0;
  RCNT_TARGET(n) = target & 0xFFFF;
  u32 mode = RCNT_RESET_AT_TARGET | RCNT_IRQ_REPEAT;
  if (flags & RCNT_MD_INTR) mode |= RCNT_IRQ_AT_TARGET;
  if (flags & RCNT_MD_GATE) mode |= 1;
  if (!(flags & RCNT_MD_SYSCLK)) mode |= n == 2 ? RCNT2_SYSCLK_DIV8 : RCNT_SOURCE_ALT;
  RCNT_MODE(n) = mode;
  return 1;
}

/* GetRCnt (B0:03h): the current count. */
u32 k_get_rcnt(u32 spec) {
  int n = index_of(spec, 2);
  return n < 0 ? 0 : RCNT_COUNT(n) & 0xFFFF;
}

/* StartRCnt / StopRCnt (B0:04h / 05h): the interrupt's mask bit. */
u32 k_start_rcnt(u32 spec) {
  int n = index_of(spec, 3);
  if (n < 0) return 0;
  I_MASK |= s_irq[n];
  return 1;
}
u32 k_stop_rcnt(u32 spec) {
  int n = index_of(spec, 3);
  if (n < 0) return 0;
  I_MASK &= ~s_irq[n];
  return 1;
}

/* ResetRCnt (B0:06h): the count back to 0. */
u32 k_reset_rcnt(u32 spec) {
  int n = index_of(spec, 2);
  if (n < 0) return 0;
  RCNT_COUNT(n) = 0;
  return 1;
}

/* ChangeClearRCnt (C0:0Ah): whether the kernel acknowledges counter t's
   interrupt (3: vblank) itself; returns the old setting. */
u32 k_change_clear_rcnt(u32 t, u32 on) {
  if (t > 3) return 0;
  u32 old = s_clear[t];
  s_clear[t] = on != 0;
  return old;
}

/* The kernel's own chain element: vblank and root counters 0-2 become the
   events 0xF2000003 / 0xF2000000-2 with spec EvSpINT. */
u32 k_rcnt_pending(void) {
  return I_STAT & I_MASK & (IRQ_VBLANK | IRQ_RCNT0 | IRQ_RCNT1 | IRQ_RCNT2);
}

void k_rcnt_deliver(u32 bits) {
  for (u32 n = 0; n < 4; n++) {
    if (!(bits & s_irq[n])) continue;
    if (s_clear[n]) I_STAT = ~s_irq[n];
    k_deliver_event(EV_CLASS_RCNT(n), EV_SPEC_INTERRUPT);
  }
}
