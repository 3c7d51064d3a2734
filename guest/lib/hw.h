/* The console's I/O registers for programs run from a disc, reached
   through KSEG1 (uncached), and the COP0 accessors. Guest code only. */
#ifndef KV_HW_H
#define KV_HW_H

#include "types.h"

#define IO8(a)  (*(volatile u8 *)(a))
#define IO16(a) (*(volatile u16 *)(a))
#define IO32(a) (*(volatile u32 *)(a))

/* Interrupt controller. A write acknowledges: bits written as 0 clear. */
#define I_STAT      IO32(0xBF801070)
#define I_MASK      IO32(0xBF801074)
#define IRQ_VBLANK  0x001
#define IRQ_CDROM   0x004
#define IRQ_DMA     0x008
#define IRQ_RCNT0   0x010
#define IRQ_RCNT1   0x020
#define IRQ_RCNT2   0x040
#define IRQ_SIO     0x080
#define IRQ_SPU     0x200

/* DMA: channel n = 0 MDEC in, 1 MDEC out, 2 GPU, 3 CD-ROM, 4 SPU, 6 OT clear. */
#define DMA_MADR(n) IO32(0xBF801080 + 16 * (n))
#define DMA_BCR(n)  IO32(0xBF801084 + 16 * (n))
#define DMA_CHCR(n) IO32(0xBF801088 + 16 * (n))
#define DMA_DPCR    IO32(0xBF8010F0)
#define DMA_DICR    IO32(0xBF8010F4)
#define DMA_MDEC_IN  0
#define DMA_MDEC_OUT 1

/* MDEC: command/parameters in and output out; control in and status out. */
#define MDEC_DATA   IO32(0xBF801820)
#define MDEC_CTRL   IO32(0xBF801824)
#define MDEC_CTRL_RESET    0x80000000u
#define MDEC_CTRL_DMA_IN   0x40000000u
#define MDEC_CTRL_DMA_OUT  0x20000000u
#define DMA_GPU     2
#define DMA_CDROM   3
#define DMA_SPU     4
#define DMA_OTC     6
#define CHCR_BUSY   0x01000000u
#define CHCR_TRIGGER 0x10000000u

/* Root counters 0-2: count, mode, target. */
#define RCNT_COUNT(n)  IO32(0xBF801100 + 16 * (n))
#define RCNT_MODE(n)   IO32(0xBF801104 + 16 * (n))
#define RCNT_TARGET(n) IO32(0xBF801108 + 16 * (n))
#define RCNT_RESET_AT_TARGET 0x0008
#define RCNT_IRQ_AT_TARGET   0x0010
#define RCNT_IRQ_AT_WRAP     0x0020
#define RCNT_IRQ_REPEAT      0x0040
#define RCNT_SOURCE_ALT      0x0100 /* counter 0 dot clock, counter 1 hblank */
#define RCNT2_SYSCLK_DIV8    0x0200
#define RCNT_REACHED_TARGET  0x0800

/* Serial port 0: pads and memory cards. */
#define SIO_DATA    IO8(0xBF801040)
#define SIO_STAT    IO16(0xBF801044)
#define SIO_MODE    IO16(0xBF801048)
#define SIO_CTRL    IO16(0xBF80104A)
#define SIO_BAUD    IO16(0xBF80104E)
#define SIO_STAT_TX_READY 0x0001
#define SIO_STAT_RX_READY 0x0002
#define SIO_STAT_TX_IDLE  0x0004
#define SIO_STAT_ACK      0x0080
#define SIO_CTRL_TX_EN    0x0001
#define SIO_CTRL_SELECT   0x0002
#define SIO_CTRL_ACK      0x0010
#define SIO_CTRL_RESET    0x0040
#define SIO_CTRL_ACK_IRQ  0x1000
#define SIO_CTRL_PORT2    0x2000

/* CD-ROM drive: four byte registers, banked by the index in register 0. */
#define CD_REG(n)   IO8(0xBF801800 + (n))

/* GPU. */
#define GPU_GP0     IO32(0xBF801810)
#define GPU_GP1     IO32(0xBF801814)
#define GPU_READ    IO32(0xBF801810)
#define GPU_STAT    IO32(0xBF801814)
#define GPUSTAT_CMD_READY  (1u << 26)
#define GPUSTAT_READ_READY (1u << 27)
#define GPUSTAT_DMA_READY  (1u << 28)

/* SPU: 24 voices of 16 bytes, then the global registers. */
#define SPU_VOICE_VOL_L(v)  IO16(0xBF801C00 + 16 * (v))
#define SPU_VOICE_VOL_R(v)  IO16(0xBF801C02 + 16 * (v))
#define SPU_VOICE_PITCH(v)  IO16(0xBF801C04 + 16 * (v))
#define SPU_VOICE_START(v)  IO16(0xBF801C06 + 16 * (v))
#define SPU_VOICE_ADSR_LO(v) IO16(0xBF801C08 + 16 * (v))
#define SPU_VOICE_ADSR_HI(v) IO16(0xBF801C0A + 16 * (v))
#define SPU_VOICE_LEVEL(v)  IO16(0xBF801C0C + 16 * (v))
#define SPU_VOICE_REPEAT(v) IO16(0xBF801C0E + 16 * (v))
#define SPU_MAIN_VOL_L      IO16(0xBF801D80)
#define SPU_MAIN_VOL_R      IO16(0xBF801D82)
#define SPU_REVERB_VOL_L    IO16(0xBF801D84)
#define SPU_REVERB_VOL_R    IO16(0xBF801D86)
#define SPU_KEY_ON_LO       IO16(0xBF801D88)
#define SPU_KEY_ON_HI       IO16(0xBF801D8A)
#define SPU_KEY_OFF_LO      IO16(0xBF801D8C)
#define SPU_KEY_OFF_HI      IO16(0xBF801D8E)
#define SPU_PITCH_MOD_LO    IO16(0xBF801D90)
#define SPU_PITCH_MOD_HI    IO16(0xBF801D92)
#define SPU_NOISE_LO        IO16(0xBF801D94)
#define SPU_NOISE_HI        IO16(0xBF801D96)
#define SPU_REVERB_ON_LO    IO16(0xBF801D98)
#define SPU_REVERB_ON_HI    IO16(0xBF801D9A)
#define SPU_ENDX_LO         IO16(0xBF801D9C)
#define SPU_ENDX_HI         IO16(0xBF801D9E)
#define SPU_IRQ_ADDR        IO16(0xBF801DA4)
#define SPU_XFER_ADDR       IO16(0xBF801DA6)
#define SPU_XFER_DATA       IO16(0xBF801DA8)
#define SPU_CTRL            IO16(0xBF801DAA)
#define SPU_XFER_CTRL       IO16(0xBF801DAC)
#define SPU_STAT            IO16(0xBF801DAE)
#define SPU_CD_VOL_L        IO16(0xBF801DB0)
#define SPU_CD_VOL_R        IO16(0xBF801DB2)
#define SPU_EXT_VOL_L       IO16(0xBF801DB4)
#define SPU_EXT_VOL_R       IO16(0xBF801DB6)
#define SPUCNT_ENABLE       0x8000
#define SPUCNT_UNMUTE       0x4000
#define SPUCNT_XFER_MASK    0x0030
#define SPUCNT_XFER_MANUAL  0x0010
#define SPUCNT_XFER_DMA_WR  0x0020
#define SPUCNT_REVERB       0x0080 /* the reverb unit writes its work area */
#define SPUCNT_CD_AUDIO     0x0001 /* CD audio into the mix */
#define SPU_REVERB_BASE     IO16(0xBF801DA2)
/* The 32 reverb parameters from dAPF1 (0x1DC0) to vRIN (0x1DFE). */
#define SPU_REVERB_PARAM(i) IO16(0xBF801DC0 + 2 * (i))

/* The kernel's low-memory words. */
#define KERNEL_WORD(off)    IO32(0x80000000 + (off))

static inline u32 cop0_get_sr(void) {
  u32 v;
  __asm__ volatile("mfc0 %0, $12\n\tnop" : "=r"(v));
  return v;
}
static inline void cop0_set_sr(u32 v) { __asm__ volatile("mtc0 %0, $12\n\tnop\n\tnop" ::"r"(v)); }
static inline u32 cop0_get_cause(void) {
  u32 v;
  __asm__ volatile("mfc0 %0, $13\n\tnop" : "=r"(v));
  return v;
}

#endif
