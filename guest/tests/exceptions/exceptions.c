/* Exceptions test: the critical-section syscalls and a plain syscall
   through the kernel, address errors and syscalls caught by a handler of
   the test's own, interrupts turned into kernel events (vblank, root
   counter 2, a software event), an interrupt chain element serving the DMA
   interrupt, and a switch to a second thread and back. expected.h lists
   the result words in order. */
#include "../../lib/hw.h"
#include "../../lib/kcall.h"
#include "../../lib/result.h"

/* exc_asm.S */
extern u32 exc_record[5]; /* count, CAUSE, EPC, BadVaddr, SR */
void exc_handler(void);
u32 exc_lw(const u32 *aligned);
u32 exc_lh(const u32 *aligned);
void exc_sw(u32 *aligned);
void exc_sh(u32 *aligned);
void exc_syscall(u32 code);
u32 exc_syscall_kernel(u32 *saved);
extern const u32 exc_lw_site[], exc_lh_site[], exc_sw_site[], exc_sh_site[], exc_syscall_site[];

u32 exc_record[5];

/* Polls of an event before it counts as never coming. */
#define POLLS 3000000u

/* --- critical sections and the kernel's syscall handler ------------------ */

static void syscall_tests(void) {
  res_put(EnterCriticalSection()); /* already off: 0 */
  res_put(cop0_get_sr() & 0x401);
  ExitCriticalSection();
  res_put(cop0_get_sr() & 0x401);
  res_put(EnterCriticalSection()); /* was on: 1 */
  res_put(cop0_get_sr() & 0x401);

  u32 saved[10];
  res_put(exc_syscall_kernel(saved));
  static const u32 want[9] = {0x50505050, 0x51515151, 0x52525252, 0x53535353, 0x54545454,
                              0x55555555, 0x56565656, 0x57575757, 0x1E1E1E1E};
  u32 kept = 1;
  for (u32 i = 0; i < 9; i++)
    if (saved[i] != want[i]) kept = 0;
  res_put(kept);
  res_put(saved[9]); /* v0 as it was */
}

/* --- the test's own handler ----------------------------------------------- */

static u32 s_vector_saved[4];

/* Points the exception vector at exc_handler (or back). The old vector
   instructions may sit in the instruction cache, hence the flush. */
static void exc_install(int on) {
  volatile u32 *vec = (volatile u32 *)0x80000080;
  if (on) {
    u32 h = (u32)exc_handler;
    for (int i = 0; i < 4; i++) s_vector_saved[i] = vec[i];
    vec[0] = 0x3C1A0000 | ((h + 0x8000) >> 16);  /* lui k0, %hi */
    vec[1] = 0x275A0000 | (h & 0xFFFF);          /* addiu k0, k0, %lo */
    vec[2] = 0x03400008;                         /* jr k0 */
    vec[3] = 0x00000000;                         /* nop */
  } else {
    for (int i = 0; i < 4; i++) vec[i] = s_vector_saved[i];
  }
  icache_flush();
}

/* One case: the count of exceptions it took, the code, EPC relative to
   the faulting instruction, the branch-delay bit and SR's low six bits in
   the handler. */
static void put_record(u32 before, const u32 *site) {
  res_put(exc_record[0] - before);
  res_put((exc_record[1] >> 2) & 0x1F);
  res_put(exc_record[2] - (u32)site);
  res_put(exc_record[1] >> 31);
  res_put(exc_record[4] & 0x3F);
}

static u32 s_word[2] __attribute__((aligned(4)));

static void handler_tests(void) {
  exc_record[0] = 0;
  exc_install(1);
  /* IEp set, IEc clear: the push leaves 0x10 in the handler, the return
     0x14 (RFE restores bits 0-3 and keeps bits 4-5). */
  u32 sr = cop0_get_sr();
  cop0_set_sr((sr & ~0x3Fu) | 0x04);

  u32 n = exc_record[0];
  u32 v = exc_lw(s_word);
  u32 sr_after = cop0_get_sr() & 0x3F;
  put_record(n, exc_lw_site);
  res_put(exc_record[3] - (u32)s_word); /* BadVaddr: 1 */
  res_put(v);                           /* not loaded */
  res_put(sr_after);

  cop0_set_sr((sr & ~0x3Fu) | 0x04);
  n = exc_record[0];
  v = exc_lh(s_word);
  put_record(n, exc_lh_site);
  res_put(exc_record[3] - (u32)s_word);
  res_put(v);

  cop0_set_sr((sr & ~0x3Fu) | 0x04);
  s_word[0] = 0xA5A5A5A5;
  s_word[1] = 0x5A5A5A5A;
  n = exc_record[0];
  exc_sw(s_word);
  put_record(n, exc_sw_site);
  res_put(exc_record[3] - (u32)s_word); /* 2 */
  res_put(s_word[0]);                   /* not stored */

  cop0_set_sr((sr & ~0x3Fu) | 0x04);
  n = exc_record[0];
  exc_sh(s_word);
  put_record(n, exc_sh_site);
  res_put(exc_record[3] - (u32)s_word); /* 3 */
  res_put(s_word[0]);

  cop0_set_sr((sr & ~0x3Fu) | 0x04);
  n = exc_record[0];
  exc_syscall(0x77);
  put_record(n, exc_syscall_site);

  cop0_set_sr(sr);
  exc_install(0);
}

/* --- interrupts through the kernel ---------------------------------------- */

static volatile u32 s_rcnt_calls;
static void rcnt_handler(void) { s_rcnt_calls++; }

static volatile u32 s_dma_calls, s_dma_flags;
static u32 dma_first(void) {
  if (!(I_STAT & I_MASK & IRQ_DMA)) return 0;
  return 0x80 | ((DMA_DICR >> 24) & 0x7F);
}
static void dma_second(u32 pending) {
  s_dma_flags = pending & 0x7F;
  DMA_DICR = (DMA_DICR & 0x00FF0000u) | (pending & 0x7F) << 24; /* a 1 clears a flag */
  I_STAT = ~IRQ_DMA;
  s_dma_calls++;
}
static int_rp s_dma_rp = {0, dma_second, dma_first, 0};

static void interrupt_tests(void) {
  /* Three vblanks, each marking its event ready. */
  u32 ev = OpenEvent(EV_CLASS_VBLANK, EV_SPEC_INTERRUPT, EV_MODE_READY, 0);
  EnableEvent(ev);
  I_STAT = ~IRQ_VBLANK;
  I_MASK = IRQ_VBLANK;
  ExitCriticalSection();
  u32 seen = 0;
  for (u32 i = 0; i < POLLS && seen < 3; i++) seen += TestEvent(ev);
  EnterCriticalSection();
  I_MASK = 0;
  res_put(seen);
  res_put(CloseEvent(ev));

  /* Root counter 2 at a target, repeating: the event calls its handler. */
  ev = OpenEvent(EV_CLASS_RCNT(2), EV_SPEC_INTERRUPT, EV_MODE_CALL, rcnt_handler);
  EnableEvent(ev);
  RCNT_TARGET(2) = 0x2000;
  RCNT_MODE(2) = RCNT2_SYSCLK_DIV8 | RCNT_IRQ_REPEAT | RCNT_IRQ_AT_TARGET | RCNT_RESET_AT_TARGET;
  I_STAT = ~IRQ_RCNT2;
  I_MASK = IRQ_RCNT2;
  ExitCriticalSection();
  for (u32 i = 0; i < POLLS && s_rcnt_calls < 4; i++) {
  }
  EnterCriticalSection();
  I_MASK = 0;
  res_put(s_rcnt_calls >= 4);
  res_put(RCNT_MODE(2) & 0xBFF); /* written bits, target reached */
  RCNT_MODE(2) = 0;
  CloseEvent(ev);

  /* A software event. */
  ev = OpenEvent(0xF0000011u, 0x0004, EV_MODE_READY, 0);
  res_put(ev >> 16);
  EnableEvent(ev);
  res_put(TestEvent(ev));
  DeliverEvent(0xF0000011u, 0x0004);
  res_put(TestEvent(ev));
  res_put(TestEvent(ev));
  res_put(CloseEvent(ev));

  /* The DMA interrupt of an ordering-table clear, served by a chain
     element of priority 0. */
  static u32 ot[8];
  res_put(SysEnqIntRP(0, &s_dma_rp));
  DMA_DPCR |= 0x8u << (4 * DMA_OTC);
  DMA_DICR = 0x00800000u | 0x00010000u << DMA_OTC;
  I_STAT = ~IRQ_DMA;
  I_MASK = IRQ_DMA;
  ExitCriticalSection();
  DMA_MADR(DMA_OTC) = (u32)&ot[7];
  DMA_BCR(DMA_OTC) = 8;
  DMA_CHCR(DMA_OTC) = 0x11000002;
  for (u32 i = 0; i < POLLS && !s_dma_calls; i++) {
  }
  EnterCriticalSection();
  I_MASK = 0;
  DMA_DICR = 0;
  res_put(s_dma_calls);
  res_put(s_dma_flags);
  res_put(SysDeqIntRP(0, &s_dma_rp));
  res_put(ot[0]);
  res_put(ot[7] == ((u32)&ot[6] & 0xFFFFFF));
  res_put(DMA_CHCR(DMA_OTC) & CHCR_BUSY);
}

/* --- threads -------------------------------------------------------------- */

static volatile u32 s_marker, s_thread_ret;
static u32 s_thread_stack[256] __attribute__((aligned(8)));

static void thread_main(void) {
  s_marker |= 1;
  s_thread_ret = ChangeThread(TH_HANDLE(0));
  s_marker |= 2;
  ChangeThread(TH_HANDLE(0));
  for (;;) {
  }
}

static void thread_tests(void) {
  u32 h = OpenThread((u32)thread_main, (u32)&s_thread_stack[252], 0);
  res_put(h >> 24);
  u32 r = ChangeThread(h);
  res_put(r);
  res_put(s_marker);
  r = ChangeThread(h);
  res_put(r);
  res_put(s_marker);
  res_put(s_thread_ret);
  res_put(CloseThread(h));
  res_put(ChangeThread(h)); /* closed: 0 */
}

int main(void) {
  res_begin(RESULT_ID('E', 'X', 'C', ' '));
  printf("test exceptions: start\n");
  I_MASK = 0;
  syscall_tests();
  handler_tests();
  interrupt_tests();
  thread_tests();
  printf("test exceptions: done, %u words\n", (unsigned)RESULTS->count);
  res_done();
  for (;;) {
  }
}
