/* What programs built with a public SDK do at start, on this kernel: a
   custom exit from exceptions (B0:19h) that receives what the kernel's
   handlers leave unresolved, a VSync wait counting vblanks in that exit, a
   CD-ROM initialisation driven through it, the other calls such start-ups
   make, and a COP0 operation the CPU ignores. expected.h lists the
   result words in order. */
#include "../../lib/hw.h"
#include "../../lib/kcall.h"
#include "../../lib/result.h"

/* sdk_asm.S */
void sdk_exit_entry(void);
u32 sdk_bad_load(const u32 *aligned);
u32 sdk_cop0_odd(void);
u32 sdk_get_sr(void);
extern const u32 sdk_bad_load_site[];

/* Polls of something before it counts as never coming. */
#define POLLS 3000000u

static u32 s_exit_buf[12];
static u32 s_exit_stack[512] __attribute__((aligned(8)));

/* What the custom exit saw. */
static volatile struct {
  u32 faults, code, epc, value, sp_ok, sr;
  u32 irqs, vblanks;
} s_exit;

/* Drive interrupts taken by the exit: their types and the first status. */
static volatile struct {
  u32 n;
  u8 types[8];
  u8 stat;
} s_cd;

static volatile u32 *current_tcb(void) {
  return (volatile u32 *)*(volatile u32 *)*(volatile u32 *)0x80000108;
}

static void cd_interrupt(void) {
  CD_REG(0) = 1;
  u32 type = CD_REG(3) & 7;
  u8 stat = 0;
  for (u32 i = 0; i < 16 && (CD_REG(0) & 0x20); i++) {
    u8 b = CD_REG(1);
    if (i == 0) stat = b;
  }
  CD_REG(3) = 0x1F;
  I_STAT = ~IRQ_CDROM;
  if (s_cd.n == 0) s_cd.stat = stat;
  if (s_cd.n < sizeof s_cd.types) s_cd.types[s_cd.n] = (u8)type;
  s_cd.n++;
}

/* Called by sdk_exit_entry inside the exception. */
void sdk_exit(u32 value, u32 sp) {
  volatile u32 *tcb = current_tcb();
  u32 code = (tcb[38] >> 2) & 0x1F; /* CAUSE at +152 */
  s_exit.value = value;
  s_exit.sp_ok = sp > (u32)s_exit_stack && sp <= (u32)(s_exit_stack + 512);
  s_exit.sr = sdk_get_sr();
  if (code != 0) {
    s_exit.faults++;
    s_exit.code = code;
    s_exit.epc = tcb[34]; /* pc at +136 */
    tcb[34] += 4;         /* go on after the faulting instruction */
    return;
  }
  u32 pending = I_STAT & I_MASK;
  if (pending & IRQ_VBLANK) {
    s_exit.vblanks++;
    I_STAT = ~IRQ_VBLANK;
  }
  if (pending & IRQ_CDROM) cd_interrupt();
  s_exit.irqs++;
}

static u32 wait_event(u32 ev) {
  for (u32 i = 0; i < POLLS; i++)
    if (TestEvent(ev)) return 1;
  return 0;
}

static void cd_send(u32 cmd) {
  CD_REG(0) = 0;
  CD_REG(1) = (u8)cmd;
}

static u32 wait_cd(u32 n) {
  for (u32 i = 0; i < POLLS && s_cd.n < n; i++) {
  }
  return s_cd.n >= n;
}

int main(void) {
  res_begin(RESULT_ID('S', 'D', 'K', ' '));
  printf("test sdk: start\n");
  res_put(sdk_cop0_odd());

  /* The buffer an SDK fills with setjmp: ra, sp, fp, s0-s7, gp. */
  s_exit_buf[0] = (u32)sdk_exit_entry;
  s_exit_buf[1] = (u32)(s_exit_stack + 512);
  s_exit_buf[2] = s_exit_buf[1];
  EnterCriticalSection();
  SetCustomExitFromException(s_exit_buf);

  static u32 word[2] __attribute__((aligned(4)));
  u32 v = sdk_bad_load(word);
  res_put(s_exit.faults);
  res_put(s_exit.code);
  res_put(s_exit.epc - (u32)sdk_bad_load_site);
  res_put(s_exit.value);
  res_put(s_exit.sp_ok);
  res_put(s_exit.sr & 1);
  res_put(v);
  u32 faults = s_exit.faults, irqs = s_exit.irqs;
  EnterCriticalSection();
  res_put(s_exit.faults - faults + s_exit.irqs - irqs);

  /* The kernel acknowledges vblank (its default): resolved, no exit. */
  u32 ev = OpenEvent(EV_CLASS_VBLANK, EV_SPEC_INTERRUPT, EV_MODE_READY, 0);
  EnableEvent(ev);
  I_STAT = ~IRQ_VBLANK;
  I_MASK = IRQ_VBLANK;
  ExitCriticalSection();
  res_put(wait_event(ev));
  res_put(s_exit.irqs - irqs);

  /* SDK style: the program acknowledges vblank in its exit and counts. */
  EnterCriticalSection();
  ChangeClearRCnt(3, 0);
  ChangeClearPad(0);
  ExitCriticalSection();
  u32 vb = s_exit.vblanks, i = 0;
  while (i < POLLS && s_exit.vblanks == vb) i++;
  res_put(s_exit.vblanks != vb);
  res_put(wait_event(ev));
  res_put(s_exit.irqs - irqs >= 1);

  /* The CD-ROM through the program's own interrupt handling. */
  EnterCriticalSection();
  res_put(_96_remove());
  s_cd.n = 0;
  I_MASK |= IRQ_CDROM;
  ExitCriticalSection();
  cd_send(0x01); /* Getstat */
  wait_cd(1);
  cd_send(0x0A); /* Init */
  wait_cd(3);
  res_put(s_cd.types[0]);
  res_put(s_cd.types[1]);
  res_put(s_cd.types[2]);
  res_put(s_cd.n);
  res_put(s_cd.stat & 0x10);
  EnterCriticalSection();
  I_MASK &= ~IRQ_CDROM;
  ExitCriticalSection();

  /* The rest of a start-up's calls. */
  u32 sw = OpenEvent(0xF4000002u, 0x0001, EV_MODE_READY, 0);
  EnableEvent(sw);
  DeliverEvent(0xF4000002u, 0x0001);
  UnDeliverEvent(0xF4000002u, 0x0001);
  res_put(TestEvent(sw));
  DeliverEvent(0xF4000002u, 0x0001);
  res_put(TestEvent(sw));
  CloseEvent(sw);
  u32 n_ev = 0, n_tcb = 0, stack = 0;
  GetConf(&n_ev, &n_tcb, &stack);
  res_put(n_ev);
  res_put(n_tcb);
  res_put(stack);
  res_put(_96_init());
  res_put(_bu_init());
  u32 done = OpenEvent(EV_CLASS_SW_CARD, EV_SPEC_IOE, EV_MODE_READY, 0);
  u32 none = OpenEvent(EV_CLASS_SW_CARD, EV_SPEC_TIMEOUT, EV_MODE_READY, 0);
  EnableEvent(done);
  EnableEvent(none);
  _card_info_a0(0x00);
  res_put(TestEvent(done) | TestEvent(none));
  CloseEvent(done);
  CloseEvent(none);
  res_put((u32)putchar_b0('k'));
  putchar_b0('\n');
  puts_b0("test sdk: puts through B0");

  /* The default exit again: the kernel acknowledges vblank once more. */
  EnterCriticalSection();
  SetDefaultExitFromException();
  ChangeClearRCnt(3, 1);
  irqs = s_exit.irqs;
  TestEvent(ev);
  ExitCriticalSection();
  res_put(wait_event(ev));
  res_put(s_exit.irqs - irqs);

  printf("test sdk: done, %u words\n", (unsigned)RESULTS->count);
  res_done();
  for (;;) {
  }
}
