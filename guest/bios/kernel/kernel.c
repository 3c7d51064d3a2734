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
static u32 s_auto_ack; /* SetIrqAutoAck: interrupts acknowledged after the chains */

/* The A0 table lives in low memory (A0_TABLE, below the image): kernel_init
   copies this template there. C0 and B0 sit at their fixed places in the
   image (kernel.ld). */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Woverride-init"
void *const k_a0_init[A0_COUNT] = {
    [0 ... A0_COUNT - 1] = a0_unimpl,
    [0x13] = k_save_state,
    [0x14] = k_restore_state,
    [0x17] = k_strcmp,
    [0x1B] = k_strlen,
    [0x2A] = k_memcpy,
    [0x2B] = k_memset,
    [0x3C] = k_putchar,
    [0x3F] = k_printf,
    [A0_UNRESOLVED_EXC] = k_unresolved_exception,
    [0x44] = k_flush_cache,
    [0x9C] = k_set_conf,
    [0x9D] = k_get_conf,
};
void *k_b0_table[B0_COUNT] __attribute__((section(".b0table"))) = {
    [0 ... B0_COUNT - 1] = b0_unimpl,
    [0x02] = k_set_rcnt,
    [0x03] = k_get_rcnt,
    [0x04] = k_start_rcnt,
    [0x05] = k_stop_rcnt,
    [0x06] = k_reset_rcnt,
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
    [0x12] = k_init_pad,
    [0x13] = k_start_pad,
    [0x14] = k_stop_pad,
    [0x15] = k_pad_init_old,
    [0x16] = k_pad_get_buttons_old,
    [0x17] = k_return_from_exception,
    [0x18] = k_set_default_exit,
    [0x19] = k_set_custom_exit,
    [0x20] = k_undeliver_event,
    [0x3D] = k_putchar,
    [0x56] = k_get_c0_table,
    [0x57] = k_get_b0_table,
    [0x5B] = k_change_clear_pad,
};
void *k_c0_table[C0_COUNT] __attribute__((section(".c0table"))) = {
    [0 ... C0_COUNT - 1] = c0_unimpl,
    [0x00] = k_enq_timer_irqs,
    [0x01] = k_enq_syscall_handler,
    [0x02] = k_enq_int_rp,
    [0x03] = k_deq_int_rp,
    [0x07] = k_install_exception_handlers,
    [0x0A] = k_change_clear_rcnt,
    [0x0C] = k_init_def_int,
    [0x0D] = k_set_irq_auto_ack,
    [0x12] = k_install_devices,
    [0x1C] = k_adjust_a0_table,
};
#pragma GCC diagnostic pop

extern u32 _kbss_start[], _kbss_end[];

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
  for (u32 i = 0; i < A0_COUNT; i++) k_a0_table[i] = k_a0_init[i];
  volatile u32 *lowvec = (volatile u32 *)LOWVEC_RAM;
  for (u32 i = 0; i < LOWVEC_SIZE / 4; i++) lowvec[i] = k_lowvec_template[i];
  k_log_init();
  k_pad_init_vars();
  k_rcnt_init_vars();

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
  k_krom_attach();
  set_sr(0); /* exceptions now go to the RAM vector at 0x80000080 */
}

/* Enters the ROM part's functions into the call tables (a ROM without
   that part leaves them unimplemented). */
void k_krom_attach(void) {
  const volatile u32 *h = (const volatile u32 *)KROM_BASE;
  if (h[0] != 0x4D4F524B) return; /* "KROM" */
  zero_words(KROM_BSS, KROM_BSS_END);
  ((void (*)(void))h[1])();
  const volatile u32 *e = (const volatile u32 *)h[3];
  for (u32 i = 0; i < h[2] && i < 512; i++, e += 2) {
    u32 vec = e[0] >> 16, n = e[0] & 0xFFFF;
    if (vec == 0xA0 && n < A0_COUNT) k_a0_table[n] = (void *)e[1];
    if (vec == 0xB0 && n < B0_COUNT) k_b0_table[n] = (void *)e[1];
    if (vec == 0xC0 && n < C0_COUNT) k_c0_table[n] = (void *)e[1];
  }
}

static u32 s_stack_top; /* SetConf's, for GetConf */

/* SetConf (A0:9Ch): sizes the event and thread tables (clamped to the
   space reserved for them) and frees every block; thread 0, the caller,
   stays in use and current. The stack top is kept for GetConf. */
u32 k_set_conf(u32 num_evcb, u32 num_tcb, u32 stack_top) {
  s_stack_top = stack_top;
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

/* GetConf (A0:9Dh): the table sizes and the stack top of SetConf; a null
   pointer is skipped. */
void k_get_conf(u32 *num_evcb, u32 *num_tcb, u32 *stack_top) {
  if (num_evcb) *num_evcb = ev_count();
  if (num_tcb) *num_tcb = tcb_count();
  if (stack_top) *stack_top = s_stack_top;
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
/* UnDeliverEvent (B0:20h). */
u32 k_undeliver_event(u32 ev_class, u32 spec) {
  ev_undeliver(ev_table(), ev_count(), ev_class, spec);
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

/* The custom exit (SetCustomExitFromException): a SaveState buffer (ra,
   sp, fp, s0-s7, gp) entered when an exception is not resolved by the
   kernel's handlers, or 0 for the default exit, a return through the
   current thread's block. */
static u32 s_custom_exit;

/* SetDefaultExitFromException (B0:18h). */
u32 k_set_default_exit(void) {
  s_custom_exit = 0;
  return 0;
}

/* SetCustomExitFromException (B0:19h). */
u32 k_set_custom_exit(u32 *buf) {
  s_custom_exit = (u32)buf;
  return 0;
}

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

/* EnqueueTimerAndVblankIrqs (C0:00h): the kernel's own element (vblank
   and root counter events) into chain priority. */
u32 k_enq_timer_irqs(u32 priority) { return k_enq_int_rp(priority, (u32)&s_rcnt_rp); }

/* EnqueueSyscallHandler (C0:01h), InitDefInt (C0:0Ch), InstallDevices
   (C0:12h), AdjustA0Table (C0:1Ch): the syscall handler, the default
   interrupt handling, the devices and the A0 file entries are built into
   this kernel; each answers 0. */
u32 k_enq_syscall_handler(u32 priority) {
  (void)priority;
  return 0;
}
u32 k_init_def_int(u32 priority) {
  (void)priority;
  return 0;
}
u32 k_install_devices(u32 tty) {
  (void)tty;
  return 0;
}
u32 k_adjust_a0_table(void) { return 0; }

/* InstallExceptionHandlers (C0:07h): the exception vector and the three
   call trampolines written again. */
u32 k_install_exception_handlers(void) {
  volatile u32 *lowvec = (volatile u32 *)LOWVEC_RAM;
  for (u32 i = 0; i < LOWVEC_SIZE / 4; i++) lowvec[i] = k_lowvec_template[i];
  return 0;
}

/* SetIrqAutoAck (C0:0Dh): whether the kernel acknowledges interrupt irq
   (0-10) after the chains ran; returns the old setting. */
u32 k_set_irq_auto_ack(u32 irq, u32 on) {
  if (irq > 10) return 0;
  u32 old = (s_auto_ack >> irq) & 1;
  if (on)
    s_auto_ack |= 1u << irq;
  else
    s_auto_ack &= ~(1u << irq);
  return old;
}

/* GetC0Table / GetB0Table (B0:56h / 57h). */
u32 k_get_c0_table(void) { return (u32)k_c0_table; }
u32 k_get_b0_table(void) { return (u32)k_b0_table; }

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

/* ---------------------------------------------------------- exceptions */

#define EXC_INTERRUPT 0
#define EXC_SYSCALL 8

static void __attribute__((noreturn)) fatal_loop(void) {
  gpu_error_screen();
  for (;;) {
  }
}

/* SystemErrorUnresolvedException (A0:40h), the kernel's own entry: with a
   custom exit set it returns and the exit takes over; else the exception
   is fatal. */
void k_unresolved_exception(void) {
  if (s_custom_exit) return;
  vtcb_t *t = current_tcb();
  k_printf("kernel: unexpected exception %u at %08X (cause %08X)\n", (t->cause >> 2) & 0x1F, t->pc,
           t->cause);
  fatal_loop();
}

/* Called by the exception entry with the context saved in the current
   thread's block. Returns 0 when the exception is resolved (the exit
   resumes the possibly new current thread), else the custom exit's
   buffer: an interrupt still pending and enabled after the chains while a
   custom exit is set, or any exception other than a SYSCALL once entry 40h
   of the A0 table returned while one is set. That entry is called through
   the table in RAM, so a program's own handler there runs (on the
   exception stack, interrupts off); when it returns, the exception counts
   as handled and the exit resumes the block's pc, which it may have
   moved. */
u32 k_exception(void) {
  vtcb_t *t = current_tcb();
  u32 code = (t->cause >> 2) & 0x1F;
  if (code == EXC_INTERRUPT) {
    u32 pending = I_STAT & I_MASK;
    if (pending & IRQ_VBLANK) k_pad_vblank();
    run_interrupt_chains();
    k_pad_after_chains(pending);
    if (pending & s_auto_ack) I_STAT = ~(pending & s_auto_ack);
    return (I_STAT & I_MASK) ? s_custom_exit : 0;
  }
  if (code != EXC_SYSCALL) {
    ((void (*)(void))k_a0_table[A0_UNRESOLVED_EXC])();
    return s_custom_exit;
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
  return 0;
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
