/* Kernel calls used by the shell and the boot loader (kcall.S). */
#ifndef BIOS_KCALL_H
#define BIOS_KCALL_H

#include "types.h"

int printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void *memcpy(void *dst, const void *src, size_t n);
void *memset(void *dst, int c, size_t n);
u32 SetConf(u32 num_evcb, u32 num_tcb, u32 stack_top);
u32 OpenEvent(u32 ev_class, u32 spec, u32 mode, u32 handler);
u32 CloseEvent(u32 handle);
u32 TestEvent(u32 handle);
u32 EnableEvent(u32 handle);
u32 DisableEvent(u32 handle);
u32 EnterCriticalSection(void);
void ExitCriticalSection(void);

#endif
