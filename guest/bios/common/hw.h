/* The console's I/O registers, reached through KSEG1 (uncached). */
#ifndef BIOS_HW_H
#define BIOS_HW_H

#include "types.h"

#define IO8(a)  (*(volatile u8 *)(a))
#define IO32(a) (*(volatile u32 *)(a))

#define I_STAT      IO32(0xBF801070)
#define I_MASK      IO32(0xBF801074)
#define IRQ_VBLANK  0x001
#define IRQ_CDROM   0x004
#define IRQ_RCNT0   0x010
#define IRQ_RCNT1   0x020
#define IRQ_RCNT2   0x040

#define DMA_MADR(n) IO32(0xBF801080 + 16 * (n))
#define DMA_BCR(n)  IO32(0xBF801084 + 16 * (n))
#define DMA_CHCR(n) IO32(0xBF801088 + 16 * (n))
#define DMA_DPCR    IO32(0xBF8010F0)
#define DMA_DICR    IO32(0xBF8010F4)

#define GPU_GP0     IO32(0xBF801810)
#define GPU_GP1     IO32(0xBF801814)
#define GPU_STAT    IO32(0xBF801814)

#define CD_REG(n)   IO8(0xBF801800 + (n))

/* Word n of the kernel's system table at 0x100. */
#define SYSTAB(off) IO32(0x80000000 + (off))

static inline u32 cop0_sr(void) {
  u32 v;
  __asm__ volatile("mfc0 %0, $12\n\tnop" : "=r"(v));
  return v;
}

#endif
