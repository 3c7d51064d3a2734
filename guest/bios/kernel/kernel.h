/* Kernel-internal declarations. */
#ifndef BIOS_KERNEL_H
#define BIOS_KERNEL_H

#include "../common/hw.h"
#include "../common/layout.h"
#include "events.h"

/* A0 library calls (klib.c). */
void *k_memcpy(void *dst, const void *src, s32 n);
void *k_memset(void *dst, s32 c, s32 n);
s32 k_strlen(const char *s);
s32 k_strcmp(const char *a, const char *b);
s32 k_putchar(s32 c);
s32 k_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void k_log_init(void);

/* Kernel calls (kernel.c). */
u32 k_enq_timer_irqs(u32 priority);
u32 k_enq_syscall_handler(u32 priority);
u32 k_init_def_int(u32 priority);
u32 k_install_devices(u32 tty);
u32 k_adjust_a0_table(void);
u32 k_install_exception_handlers(void);
u32 k_set_irq_auto_ack(u32 irq, u32 on);
u32 k_get_c0_table(void);
u32 k_get_b0_table(void);
void kernel_init(void);
u32 k_set_conf(u32 num_evcb, u32 num_tcb, u32 stack_top);
u32 k_deliver_event(u32 ev_class, u32 spec);
u32 k_undeliver_event(u32 ev_class, u32 spec);
void k_get_conf(u32 *num_evcb, u32 *num_tcb, u32 *stack_top);
u32 k_open_event(u32 ev_class, u32 spec, u32 mode, u32 handler);
u32 k_close_event(u32 handle);
u32 k_wait_event(u32 handle);
u32 k_test_event(u32 handle);
u32 k_enable_event(u32 handle);
u32 k_disable_event(u32 handle);
u32 k_open_thread(u32 pc, u32 sp, u32 gp);
u32 k_close_thread(u32 handle);
u32 k_change_thread_prepare(u32 handle);
u32 k_set_default_exit(void);
u32 k_set_custom_exit(u32 *buf);
u32 k_enq_int_rp(u32 priority, u32 entry);
u32 k_deq_int_rp(u32 priority, u32 entry);
u32 k_unimplemented(u32 vector, u32 function);
u32 k_exception(void);
void k_fatal_nested(u32 cause, u32 epc) __attribute__((noreturn));

/* Pads (pads.c) and the serial port exchange the cards share. */
void k_pad_init_vars(void);
void k_pad_vblank(void);
void k_pad_after_chains(u32 pending_at_entry);
u32 k_init_pad(u8 *buf1, u32 size1, u8 *buf2, u32 size2);
u32 k_start_pad(void);
u32 k_stop_pad(void);
u32 k_pad_init_old(u32 type, u32 *dest, u32 unused1, u32 unused2);
u32 k_pad_get_buttons_old(void);
u32 k_change_clear_pad(u32 on);
void k_sio_setup(void);
void k_sio_select(u32 port);
void k_sio_deselect(void);
u8 k_sio_exchange(u8 out, int want_ack, int *acked);

/* Root counters (rcnt.c). */
void k_rcnt_init_vars(void);
u32 k_set_rcnt(u32 spec, u32 target, u32 flags);
u32 k_get_rcnt(u32 spec);
u32 k_start_rcnt(u32 spec);
u32 k_stop_rcnt(u32 spec);
u32 k_reset_rcnt(u32 spec);
u32 k_change_clear_rcnt(u32 t, u32 on);
u32 k_rcnt_pending(void);
void k_rcnt_deliver(u32 bits);

/* Assembly (vectors.S). */
void a0_unimpl(void);
void b0_unimpl(void);
void c0_unimpl(void);
u32 k_change_thread(u32 handle);
void k_return_from_exception(void) __attribute__((noreturn));
u32 k_save_state(u32 *buf);
void k_restore_state(u32 *buf, u32 value) __attribute__((noreturn));
u32 k_flush_cache(void);

/* The call tables: A0 in low memory (A0_TABLE, from the kernel.ld symbol)
   filled from k_a0_init at start-up; B0 and C0 at fixed places in the
   image. */
extern void *k_a0_table[A0_COUNT];
extern void *const k_a0_init[A0_COUNT];
extern void *k_b0_table[B0_COUNT];
extern void *k_c0_table[C0_COUNT];
void k_unresolved_exception(void);

/* The kernel's part in ROM (krom/): its functions join the call tables at
   start-up, from the list at the head of its image. */
void k_krom_attach(void);
extern const u32 k_lowvec_template[LOWVEC_SIZE / 4];
extern volatile u32 k_in_exception;

/* Plain error screen (common/gpu.c). */
void gpu_error_screen(void);

#endif
