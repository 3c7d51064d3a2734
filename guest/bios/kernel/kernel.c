/* Kernel: initialisation, system table, exception handling, interrupt
   handler chains, events, threads and the call tables. */
#include "kernel.h"

/* An element of an interrupt handler chain (SysEnqIntRP): when the first
   function returns nonzero, the second is called with that value. */
typedef struct {
  u32 next;
  u32 second;
  u32 first;
  u32 unused;
} int_rp_t;

#define INT_CHAINS 4
#define INT_CHAIN_LIMIT 64 /* elements walked per chain, against corrupted lists */

volatile u32 k_in_exception;
static volatile u32 s_pcb; /* the process control block: the current thread's TCB */
static volatile u32 s_chains[INT_CHAINS * 2]; /* chain heads, 8 bytes each */
static int_rp_t s_rcnt_rp;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Woverride-init"
void *k_a0_table[A0_COUNT] = {
    [0 ... A0_COUNT - 1] = a0_unimpl,
    [0x17] = k_strcmp,
    [0x1B] = k_strlen,
    [0x2A] = k_memcpy,
    [0x2B] = k_memset,
    [0x3C] = k_putchar,
    [0x3F] = k_printf,
    [0x9C] = k_set_conf,
};
void *k_b0_table[B0_COUNT] = {
    [0 ... B0_COUNT - 1] = b0_unimpl,
    [0x07] = k_deliver_event,
    [0x08] = k_open_event,
    [0x09] = k_close_event,
    [0x0A] = k_wait_event,
    [0x0B] = k_test_event,
    [0x0C] = k_enable_event,
    [0x0D] = k_disable_event,
    [0x0E] = k_open_thread,
    [0x0F] = k_close_thread,
    [0x10] = k_change_thread,
    [0x17] = k_return_from_exception,
    [0x18] = k_set_default_exit,
};
void *k_c0_table[C0_COUNT] = {
    [0 ... C0_COUNT - 1] = c0_unimpl,
    [0x02] = k_enq_int_rp,
    [0x03] = k_deq_int_rp,
};
#pragma GCC diagnostic pop

extern u32 _kbss_start[], _kbss_end[];
u32 k_rcnt_pending(void);
void k_rcnt_deliver(u32 bits);

static vevcb_t *ev_table(void) { return (vevcb_t *)SYSTAB(SYSTAB_EVCB); }
static u32 ev_count(void) {
  u32 n = SYSTAB(SYSTAB_EVCB + 4) / EVCB_SIZE;
  return n > 4096 ? 4096 : n;
}
static vtcb_t *tcb_table(void) { return (vtcb_t *)SYSTAB(SYSTAB_TCB); }
static u32 tcb_count(void) { return SYSTAB(SYSTAB_TCB + 4) / TCB_SIZE; }
static vtcb_t *current_tcb(void) { return (vtcb_t *)*(volatile u32 *)SYSTAB(SYSTAB_PCB); }
static void set_current_tcb(u32 tcb) { *(volatile u32 *)SYSTAB(SYSTAB_PCB) = tcb; }

static void zero_words(u32 start, u32 end) {
  for (volatile u32 *p = (volatile u32 *)start; p < (volatile u32 *)end; p++) *p = 0;
}

static void set_sr(u32 v) { __asm__ volatile("mtc0 %0, $12\n\tnop" : : "r"(v)); }

/* Called once by the reset code, with interrupts off and the boot
   exception vector (BEV) still in force. */
void kernel_init(void) {
  zero_words((u32)_kbss_start, (u32)_kbss_end);
  zero_words(0x80000000, KERNEL_RAM);
  zero_words(TCB_TABLE, LOG_RING);
  volatile u32 *lowvec = (volatile u32 *)LOWVEC_RAM;
  for (u32 i = 0; i < LOWVEC_SIZE / 4; i++) lowvec[i] = k_lowvec_template[i];
  k_log_init();

  SYSTAB(SYSTAB_INTCHAIN) = (u32)s_chains;
  SYSTAB(SYSTAB_INTCHAIN + 4) = sizeof s_chains;
  SYSTAB(SYSTAB_PCB) = (u32)&s_pcb;
  SYSTAB(SYSTAB_PCB + 4) = sizeof s_pcb;
  k_set_conf(DEFAULT_EVCB, DEFAULT_TCB, DEFAULT_STACK);

  I_MASK = 0;
  I_STAT = 0;
  s_rcnt_rp.first = (u32)k_rcnt_pending;
  s_rcnt_rp.second = (u32)k_rcnt_deliver;
  k_enq_int_rp(INT_CHAINS - 1, (u32)&s_rcnt_rp);
  set_sr(0); /* exceptions now go to the RAM vector at 0x80000080 */
}

/* SetConf (A0:9Ch): sizes the event and thread tables (clamped to the
   space reserved for them) and frees every block; thread 0, the caller,
   stays in use and current. The stack top is not kept. */
u32 k_set_conf(u32 num_evcb, u32 num_tcb, u32 stack_top) {
  (void)stack_top;
  if (num_evcb < 1) num_evcb = 1;
  if (num_evcb > EVCB_MAX) num_evcb = EVCB_MAX;
  if (num_tcb < 1) num_tcb = 1;
  if (num_tcb > TCB_MAX) num_tcb = TCB_MAX;
  SYSTAB(SYSTAB_EVCB) = EVCB_TABLE;
  SYSTAB(SYSTAB_EVCB + 4) = num_evcb * EVCB_SIZE;
  SYSTAB(SYSTAB_TCB) = TCB_TABLE;
  SYSTAB(SYSTAB_TCB + 4) = num_tcb * TCB_SIZE;
  ev_reset(ev_table(), num_evcb);
  th_reset(tcb_table(), num_tcb);
  set_current_tcb(TCB_TABLE);
  return 0;
}

/* ------------------------------------------------------------- events */

static void call_event_handler(void *ctx, u32 handler) {
  (void)ctx;
  ((void (*)(void))handler)();
}

u32 k_deliver_event(u32 ev_class, u32 spec) {
  ev_deliver(ev_table(), ev_count(), ev_class, spec, call_event_handler, 0);
  return 0;
}
u32 k_open_event(u32 ev_class, u32 spec, u32 mode, u32 handler) {
  return ev_open(ev_table(), ev_count(), ev_class, spec, mode, handler);
}
u32 k_close_event(u32 h) { return ev_close(ev_table(), ev_count(), h); }
u32 k_test_event(u32 h) { return ev_test(ev_table(), ev_count(), h); }
u32 k_enable_event(u32 h) { return ev_enable(ev_table(), ev_count(), h); }
u32 k_disable_event(u32 h) { return ev_disable(ev_table(), ev_count(), h); }

/* WaitEvent (B0:0Ah): waits until the event is delivered (interrupts must
   be enabled for that); 0 at once for a free or disabled event. */
u32 k_wait_event(u32 h) {
  for (;;) {
    int r = ev_wait_step(ev_table(), ev_count(), h);
    if (r >= 0) return (u32)r;
  }
}

/* ------------------------------------------------------------ threads */

/* OpenThread (B0:0Eh): the new thread starts at pc with interrupts
   enabled (its SR is kept in the pushed form an exception leaves). */
u32 k_open_thread(u32 pc, u32 sp, u32 gp) {
  u32 sr = (cop0_sr() & ~0x3Fu) | 0x404;
  return th_open(tcb_table(), tcb_count(), pc, sp, gp, sr);
}
u32 k_close_thread(u32 h) { return th_close(tcb_table(), tcb_count(), h); }

/* ChangeThread's first half: 0 for no such thread, 1 when nothing more is
   to be done (the target runs already, or an interrupt handler asked: the
   target then runs when the handler returns), else the target's block for
   SYSCALL 3. */
u32 k_change_thread_prepare(u32 h) {
  vtcb_t *target = th_lookup(tcb_table(), tcb_count(), h);
  if (!target) return 0;
  if (target == current_tcb()) return 1;
  if (k_in_exception) {
    set_current_tcb((u32)target);
    return 1;
  }
  return (u32)target;
}

/* SetDefaultExitFromException (B0:18h): the default exit, a return through
   the current thread's block, is the only one this kernel has. */
u32 k_set_default_exit(void) { return 0; }

/* --------------------------------------------------- interrupt chains */

static volatile u32 *chain_head(u32 priority) { return &s_chains[priority * 2]; }

static int chain_unlink(u32 priority, u32 entry) {
  volatile u32 *link = chain_head(priority);
  for (int i = 0; *link && i < INT_CHAIN_LIMIT; i++) {
    if (*link == entry) {
      *link = ((int_rp_t *)entry)->next;
      return 1;
    }
    link = &((int_rp_t *)*link)->next;
  }
  return 0;
}

/* SysEnqIntRP (C0:02h): puts entry at the head of chain priority (0
   first). An entry already in a chain is moved, never linked twice. */
u32 k_enq_int_rp(u32 priority, u32 entry) {
  if (priority >= INT_CHAINS || !entry) return 0;
  for (u32 p = 0; p < INT_CHAINS; p++) chain_unlink(p, entry);
  ((int_rp_t *)entry)->next = *chain_head(priority);
  *chain_head(priority) = entry;
  return 1;
}

/* SysDeqIntRP (C0:03h): 1 when entry was in chain priority. */
u32 k_deq_int_rp(u32 priority, u32 entry) {
  if (priority >= INT_CHAINS || !entry) return 0;
  return (u32)chain_unlink(priority, entry);
}

static void run_interrupt_chains(void) {
  for (u32 p = 0; p < INT_CHAINS; p++) {
    u32 e = *chain_head(p);
    for (int i = 0; e && i < INT_CHAIN_LIMIT; i++) {
      int_rp_t *rp = (int_rp_t *)e;
      u32 next = rp->next;
      if (rp->first) {
        u32 r = ((u32(*)(void))rp->first)();
        if (r && rp->second) ((void (*)(u32))rp->second)(r);
      }
      e = next;
    }
  }
}

/* The kernel's own chain element: vblank and root counters 0-2 become the
   events (0xF2000003 / 0xF2000000-2, EvSpINT), each acknowledged. */
u32 k_rcnt_pending(void) {
  return I_STAT & I_MASK & (IRQ_VBLANK | IRQ_RCNT0 | IRQ_RCNT1 | IRQ_RCNT2);
}

void k_rcnt_deliver(u32 bits) {
  static const u32 irq[4] = {IRQ_RCNT0, IRQ_RCNT1, IRQ_RCNT2, IRQ_VBLANK};
  for (u32 n = 0; n < 4; n++) {
    if (!(bits & irq[n])) continue;
    I_STAT = ~irq[n];
    k_deliver_event(EV_CLASS_RCNT(n), EV_SPEC_INTERRUPT);
  }
}

/* ---------------------------------------------------------- exceptions */

#define EXC_INTERRUPT 0
#define EXC_SYSCALL 8

static void __attribute__((noreturn)) fatal_loop(void) {
  gpu_error_screen();
  for (;;) {
  }
}

/* Called by the exception entry with the context saved in the current
   thread's block; returning resumes the (possibly new) current thread. */
void k_exception(void) {
  vtcb_t *t = current_tcb();
  u32 code = (t->cause >> 2) & 0x1F;
  if (code == EXC_INTERRUPT) {
    run_interrupt_chains();
    return;
  }
  if (code != EXC_SYSCALL) {
    k_printf("kernel: unexpected exception %u at %08X (cause %08X)\n", code, t->pc, t->cause);
    fatal_loop();
  }
  t->pc += 4;
  switch (t->reg[4]) {
    case 1: /* EnterCriticalSection: 1 when interrupts were enabled */
      t->reg[2] = (t->sr >> 2) & 1;
      t->sr &= ~0x4u;
      break;
    case 2: /* ExitCriticalSection */
      t->sr |= 0x404;
      t->reg[2] = 0;
      break;
    case 3: { /* ChangeThreadSubFunction(a1 = target block) */
      u32 target = t->reg[5];
      if (th_valid_address(SYSTAB(SYSTAB_TCB), tcb_count(), target) &&
          ((vtcb_t *)target)->status == TH_STATUS_USED)
        set_current_tcb(target);
      break;
    }
    default:
      break;
  }
}

void k_fatal_nested(u32 cause, u32 epc) {
  k_printf("kernel: exception %u inside the exception handler at %08X\n", (cause >> 2) & 0x1F,
           epc);
  fatal_loop();
}

u32 k_unimplemented(u32 vector, u32 function) {
  k_printf("kernel: unimplemented call %X:%02X\n", vector, function);
  return 0;
}
