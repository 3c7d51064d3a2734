/* The console's I/O registers, reached through KSEG1 (uncached). */
#ifndef BIOS_HW_H
#define BIOS_HW_H

#include "types.h"

/* volatile makes every read and write reach the device, in program order; the macro chosen sets
   the access width. */
#define IO8(a)  (*(volatile u8 *)(a))
#define IO16(a) (*(volatile u16 *)(a))
#define IO32(a) (*(volatile u32 *)(a))

/* Writing acknowledges interrupts: bits written as 0 are cleared and bits written as 1 are left
   alone. */
#define I_STAT      IO32(0xBF801070)
/* LOG_DRAIN_PORT comes from layout.h, which a user of this macro must include as well. */
#define LOG_DRAIN   IO32(LOG_DRAIN_PORT)
#define I_MASK      IO32(0xBF801074)
#define IRQ_VBLANK  0x001
#define IRQ_CDROM   0x004
#define IRQ_RCNT0   0x010
#define IRQ_RCNT1   0x020
#define IRQ_RCNT2   0x040
#define IRQ_SIO     0x080

/* Root counters 0-2: count, mode, target. */
#define RCNT_COUNT(n)  IO32(0xBF801100 + 16 * (n))
#define RCNT_MODE(n)   IO32(0xBF801104 + 16 * (n))
#define RCNT_TARGET(n) IO32(0xBF801108 + 16 * (n))

/* Serial port 0: pads and memory cards. */
#define SIO_DATA    IO8(0xBF801040)
#define SIO_STAT    IO16(0xBF801044)
#define SIO_MODE    IO16(0xBF801048)
#define SIO_CTRL    IO16(0xBF80104A)
#define SIO_BAUD    IO16(0xBF80104E)
#define SIO_STAT_RX_READY 0x0002
#define SIO_CTRL_TX_EN    0x0001
#define SIO_CTRL_SELECT   0x0002
#define SIO_CTRL_ACK      0x0010
#define SIO_CTRL_RESET    0x0040
#define SIO_CTRL_ACK_IRQ  0x1000
#define SIO_CTRL_PORT2    0x2000

/* Channels lie 16 bytes apart, so channel 2 has its address register at 0xBF8010A0. */
#define DMA_MADR(n) IO32(0xBF801080 + 16 * (n))
#define DMA_BCR(n)  IO32(0xBF801084 + 16 * (n))
#define DMA_CHCR(n) IO32(0xBF801088 + 16 * (n))
#define DMA_DPCR    IO32(0xBF8010F0)
#define DMA_DICR    IO32(0xBF8010F4)

#define GPU_GP0     IO32(0xBF801810)
#define GPU_GP1     IO32(0xBF801814)
/* Shares its address with GPU_GP1: a write sends a command, a read returns the status. */
#define GPU_STAT    IO32(0xBF801814)

#define CD_REG(n)   IO8(0xBF801800 + (n))

/* Word n of the kernel's system table at 0x100. */
#define SYSTAB(off) IO32(0x80000000 + (off))

static inline u32 cop0_sr(void) {
  u32 v;
  /* The nop fills the delay before the value read from the coprocessor can be used. */
  __asm__ volatile("mfc0 %0, $12\n\tnop" : "=r"(v));
  return v;
}
static inline void cop0_set_sr(u32 v) { __asm__ volatile("mtc0 %0, $12\n\tnop\n\tnop" : : "r"(v)); }

#endif
