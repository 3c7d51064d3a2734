/* The kernel calls the programs use (kcall.S). Numbers and behaviour are
   those of the BIOS built in guest/bios (see its README). */
#ifndef KV_KCALL_H
#define KV_KCALL_H

#include "types.h"

int strcmp(const char *a, const char *b);
size_t strlen(const char *s);
void *memcpy(void *dst, const void *src, size_t n);
void *memset(void *dst, int c, size_t n);
int putchar(int c);
int printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
u32 SetConf(u32 num_evcb, u32 num_tcb, u32 stack_top);

u32 SetRCnt(u32 spec, u32 target, u32 flags);
u32 GetRCnt(u32 spec);
u32 StartRCnt(u32 spec);
u32 StopRCnt(u32 spec);
u32 ResetRCnt(u32 spec);
u32 ChangeClearRCnt(u32 t, u32 on);
#define RCNT_MD_SYSCLK 0x0001
#define RCNT_MD_INTR   0x1000

u32 InitPad(u8 *buf1, u32 size1, u8 *buf2, u32 size2);
u32 StartPad(void);
u32 StopPad(void);
/* B0:15h and 16h: one button word, pad 1 low half, pad 2 high half. */
u32 PadInitOld(u32 type, volatile u32 *dest, u32 unused1, u32 unused2);
u32 PadGetButtonsOld(void);
u32 ChangeClearPad(u32 on);
/* B0:5Fh, an entry the kernel does not provide. */
u32 UnimplementedB0_5F(void);

u32 DeliverEvent(u32 ev_class, u32 spec);
u32 OpenEvent(u32 ev_class, u32 spec, u32 mode, void (*handler)(void));
u32 CloseEvent(u32 handle);
u32 WaitEvent(u32 handle);
u32 TestEvent(u32 handle);
u32 EnableEvent(u32 handle);
u32 DisableEvent(u32 handle);
u32 OpenThread(u32 pc, u32 sp, u32 gp);
u32 CloseThread(u32 handle);
u32 ChangeThread(u32 handle);
void ReturnFromException(void);
u32 SetDefaultExitFromException(void);

/* An element of an interrupt chain: when first() returns nonzero, second()
   is called with that value. */
typedef struct int_rp {
  struct int_rp *next;
  void (*second)(u32 pending);
  u32 (*first)(void);
  u32 unused;
} int_rp;
u32 SysEnqIntRP(u32 priority, int_rp *element);
u32 SysDeqIntRP(u32 priority, int_rp *element);

/* cache.S: invalidates the instruction cache after code was written. */
void icache_flush(void);

/* SYSCALL 1 and 2: EnterCriticalSection returns 1 when interrupts were on. */
u32 EnterCriticalSection(void);
void ExitCriticalSection(void);

#define EV_INVALID          0xFFFFFFFFu
#define EV_CLASS_RCNT(n)    (0xF2000000u + (n)) /* n = 3: vblank */
#define EV_CLASS_VBLANK     0xF2000003u
#define EV_SPEC_INTERRUPT   0x0002
#define EV_MODE_CALL        0x1000
#define EV_MODE_READY       0x2000
#define TH_HANDLE(n)        (0xFF000000u + (n))

#endif
