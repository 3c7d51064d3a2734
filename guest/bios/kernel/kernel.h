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
void kernel_init(void);
u32 k_set_conf(u32 num_evcb, u32 num_tcb, u32 stack_top);
u32 k_deliver_event(u32 ev_class, u32 spec);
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
u32 k_enq_int_rp(u32 priority, u32 entry);
u32 k_deq_int_rp(u32 priority, u32 entry);
u32 k_unimplemented(u32 vector, u32 function);
void k_exception(void);
void k_fatal_nested(u32 cause, u32 epc) __attribute__((noreturn));

/* Assembly (vectors.S). */
void a0_unimpl(void);
void b0_unimpl(void);
void c0_unimpl(void);
u32 k_change_thread(u32 handle);
void k_return_from_exception(void) __attribute__((noreturn));
extern const u32 k_lowvec_template[LOWVEC_SIZE / 4];
extern volatile u32 k_in_exception;

/* Plain error screen (common/gpu.c). */
void gpu_error_screen(void);

#endif
