/* A program's own entries in the kernel's call tables, as programs built
   with a public SDK set them: a handler for the exceptions the kernel
   leaves unresolved in entry 40h of the A0 table (RAM 0x200 + 4 x 40h),
   alone and ahead of a custom exit, and its own functions in A0, B0 and C0
   entries, reached through the call trampolines. expected.h lists the
   result words in order; the log lines show the handler ran. */
#include "../../lib/hw.h"
#include "../../lib/kcall.h"
#include "../../lib/result.h"

/* ktab_asm.S */
u32 ktab_bad_load(const u32 *aligned);
void ktab_bad_store(u32 *aligned, u32 value);
u32 ktab_kcall(u32 vector, u32 number, u32 arg0, u32 arg1);
u32 ktab_get_badvaddr(void);
u32 ktab_get_sr(void);
void ktab_exit_entry(void);
extern const u32 ktab_bad_load_site[], ktab_bad_store_site[];

#define A0_TABLE ((volatile u32 *)0x80000200)
#define A0_UNRESOLVED 0x40

/* What the program's unresolved-exception handler saw. */
static volatile struct {
  u32 calls, code, epc, badvaddr, sr;
} s_unres;

/* What the custom exit saw. */
static volatile struct {
  u32 calls, unres_calls, value;
} s_exit;

static u32 s_exit_buf[12];
static u32 s_exit_stack[256] __attribute__((aligned(8)));
static volatile u32 s_word[2] __attribute__((aligned(4)));
static volatile u32 s_own_calls;

static volatile u32 *current_tcb(void) {
  return (volatile u32 *)*(volatile u32 *)*(volatile u32 *)0x80000108;
}

/* A0 entry 40h: notes the exception and moves the interrupted pc past the
   faulting instruction, so that the kernel's exit goes on after it. */
static void unresolved_handler(void) {
  volatile u32 *tcb = current_tcb();
  s_unres.calls++;
  s_unres.code = (tcb[38] >> 2) & 0x1F; /* CAUSE at +152 */
  s_unres.epc = tcb[34];                /* pc at +136 */
  s_unres.badvaddr = ktab_get_badvaddr();
  s_unres.sr = ktab_get_sr();
  tcb[34] += 4;
  printf("test ktab: handler ran: exception %u\n", (unsigned)s_unres.code);
}

/* Called by ktab_exit_entry inside the exception. */
void ktab_exit(u32 value) {
  s_exit.calls++;
  s_exit.unres_calls = s_unres.calls;
  s_exit.value = value;
}

/* The program's own table entries: each answers its vector and number
   over the sum of its two arguments. */
static u32 own_a0(u32 a, u32 b) {
  if (a == 3 && b == 4) s_own_calls++;
  return 0xA0001B00 + a + b;
}
static u32 own_b0(u32 a, u32 b) {
  if (a == 3 && b == 4) s_own_calls++;
  return 0xB0003F00 + a + b;
}
static u32 own_c0(u32 a, u32 b) {
  if (a == 3 && b == 4) s_own_calls++;
  return 0xC0001C00 + a + b;
}

static void unresolved_cases(void) {
  const u32 kernel_entry = A0_TABLE[A0_UNRESOLVED];
  res_put(kernel_entry >= 0x80000500 && kernel_entry < 0x80010000);
  A0_TABLE[A0_UNRESOLVED] = (u32)unresolved_handler;

  u32 v = ktab_bad_load((const u32 *)s_word);
  printf("test ktab: went on after the load\n");
  res_put(s_unres.calls);
  res_put(s_unres.code);
  res_put(s_unres.epc - (u32)ktab_bad_load_site);
  res_put(s_unres.badvaddr - (u32)s_word);
  res_put(s_unres.sr & 1);
  res_put(v);

  s_word[0] = 0x11223344;
  ktab_bad_store((u32 *)s_word, 0xAAAA);
  printf("test ktab: went on after the store\n");
  res_put(s_unres.calls);
  res_put(s_unres.code);
  res_put(s_unres.epc - (u32)ktab_bad_store_site);
  res_put(s_word[0]);

  /* The buffer an SDK fills with setjmp: ra, sp, fp, s0-s7, gp. */
  s_exit_buf[0] = (u32)ktab_exit_entry;
  s_exit_buf[1] = (u32)(s_exit_stack + 256);
  s_exit_buf[2] = s_exit_buf[1];
  SetCustomExitFromException(s_exit_buf);
  v = ktab_bad_load((const u32 *)s_word);
  res_put(s_unres.calls);
  res_put(s_exit.calls);
  res_put(s_exit.unres_calls);
  res_put(s_exit.value);
  res_put(v);
  SetDefaultExitFromException();
  EnterCriticalSection();
  res_put(s_unres.calls);

  A0_TABLE[A0_UNRESOLVED] = kernel_entry;
}

static void patched_entry_cases(void) {
  volatile u32 *b0 = (volatile u32 *)GetB0Table();
  volatile u32 *c0 = (volatile u32 *)GetC0Table();
  const u32 a0_old = A0_TABLE[0x1B], b0_old = b0[0x3F], c0_old = c0[0x1C];
  A0_TABLE[0x1B] = (u32)own_a0;
  b0[0x3F] = (u32)own_b0;
  c0[0x1C] = (u32)own_c0;
  res_put(ktab_kcall(0xA0, 0x1B, 3, 4));
  res_put(ktab_kcall(0xB0, 0x3F, 3, 4));
  res_put(ktab_kcall(0xC0, 0x1C, 3, 4));
  res_put(s_own_calls);
  A0_TABLE[0x1B] = a0_old;
  b0[0x3F] = b0_old;
  c0[0x1C] = c0_old;
  res_put(ktab_kcall(0xA0, 0x1B, (u32) "abcd", 0));
  ktab_kcall(0xB0, 0x3F, (u32) "test ktab: puts through B0 again", 0);
  res_put(ktab_kcall(0xC0, 0x1C, 0, 0));
}

int main(void) {
  res_begin(RESULT_ID('K', 'T', 'A', 'B'));
  printf("test ktab: start\n");
  res_put((u32)GetB0Table());
  res_put((u32)GetC0Table());
  unresolved_cases();
  patched_entry_cases();
  printf("test ktab: done, %u words\n", (unsigned)RESULTS->count);
  res_done();
  for (;;) {
  }
}
