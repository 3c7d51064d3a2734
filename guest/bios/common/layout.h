/* Addresses and sizes shared by the ROM boot code, the kernel and the shell.
   Also usable from assembly (no C declarations outside __ASSEMBLER__).
   Addresses are KSEG0 unless named otherwise; README.md has the full map. */
#ifndef BIOS_LAYOUT_H
#define BIOS_LAYOUT_H

/* ROM: reset vector, ROM header, boot exception vector, images. */
#define ROM_BASE            0xBFC00000
#define ROM_SIZE            0x00080000
#define ROM_HEADER_OFFSET   0x00000100
#define ROM_BEV_OFFSET      0x00000180
#define ROM_CODE_OFFSET     0x00000200
#define ROM_SHELL_OFFSET    0x0000A500
#define ROM_SHELL_MAX       0x00013D44
#define ROM_KERNEL_OFFSET   0x0001E4D4
#define ROM_KERNEL_MAX      0x000046A0
#define ROM_KROM_OFFSET     0x00024000   /* the kernel's part that runs from ROM */
#define ROM_KROM_MAX        0x00020000
#define KROM_BASE           0x9FC24000   /* its address (KSEG0) */

/* Kernel image, copied from ROM to RAM, and the shell's RAM copy. */
#define KERNEL_RAM          0x80000500
#define KERNEL_RAM_END      0x80004BA0   /* end of the copy window */
#define SHELL_RAM           0x80030000

/* Low memory: vectors and the kernel's system table. */
#define LOWVEC_RAM          0x80000080   /* exception vector, then the trampolines */
#define LOWVEC_SIZE         0x50         /* 0x80..0xCF */
#define SYSTAB_INTCHAIN     0x100        /* interrupt chain heads: address, size */
#define SYSTAB_PCB          0x108        /* process control block: address, size */
#define SYSTAB_TCB          0x110        /* thread control blocks: address, size */
#define SYSTAB_EVCB         0x120        /* event control blocks: address, size */

/* Kernel RAM areas outside the image. */
#define KERNEL_BSS          0x80004BA0   /* kernel variables, up to KERNEL_BSS_END */
#define KERNEL_BSS_END      0x80006000
#define TCB_TABLE           0x80006000
#define TCB_SIZE            192
#define TCB_MAX             32
#define EVCB_TABLE          0x80007800
#define EVCB_SIZE           28
#define EVCB_MAX            128
#define LOG_RING            0x80009000   /* header (16 bytes), then the data */
#define LOG_RING_DATA       0x80009010
#define LOG_RING_SIZE       4096
#define LOG_RING_MAGIC      0x474F4C4B   /* "KLOG" */
#define LOG_DRAIN_PORT      0xBF802080   /* a store asks a reader to take the ring now */
#define KERNEL_HEAP         0x80008600   /* the kernel's allocation area (B0:00h) */
#define KERNEL_HEAP_END     0x80009000
#define KROM_BSS            0x8000A100   /* variables of the kernel's ROM part */
#define KROM_BSS_END        0x8000B000
#define EXC_STACK_TOP       0x8000C000   /* exception handler stack, 4 KiB */
#define BOOT_STACK_TOP      0x8000E000   /* reset code, shell and boot loader */
#define BOOT_BSS            0x8000E000   /* boot loader variables, 8 KiB */
#define BOOT_BSS_END        0x80010000
#define PROGRAM_RAM         0x80010000   /* lowest address a PS-X EXE may use */
#define RAM_END             0x80200000

/* Boot defaults (SYSTEM.CNF values when absent). */
#define DEFAULT_TCB         4
#define DEFAULT_EVCB        16
#define DEFAULT_STACK       0x801FFF00

/* The call tables, where the console keeps them: A0 in low memory below
   the kernel image (filled from a template at start-up), C0 and B0 at fixed
   places inside the image. Programs patch entries there. */
#define A0_TABLE            0x80000200
#define C0_TABLE            0x80000674
#define B0_TABLE            0x80000874
#define A0_COUNT            0xC0
#define B0_COUNT            0x60
#define C0_COUNT            0x20
#define A0_UNRESOLVED_EXC   0x40   /* SystemErrorUnresolvedException */

/* Offsets in the kernel header at KERNEL_RAM. */
#define KHDR_ENTRY          0x00   /* j kernel_init; nop */
#define KHDR_LOWVEC         0x08   /* LOWVEC_SIZE bytes copied to LOWVEC_RAM */
#define KHDR_A0_TABLE       0x58   /* address, count */
#define KHDR_B0_TABLE       0x60
#define KHDR_C0_TABLE       0x68
#define KHDR_IMAGE_END      0x70   /* end of the copied image */
#define KHDR_BSS            0x74   /* start, end of the kernel variables */
#define KHDR_LOG_RING       0x7C
#define KHDR_TCB            0x80   /* table address, maximum count */
#define KHDR_EVCB           0x88
#define KHDR_A0_INIT        0x90   /* the template kernel_init copies to A0_TABLE */
#define KHDR_SIZE           0x94

/* Event and thread constants. */
#define EV_STATUS_FREE      0x0000
#define EV_STATUS_DISABLED  0x1000
#define EV_STATUS_ENABLED   0x2000
#define EV_STATUS_READY     0x4000
#define EV_MODE_CALL        0x1000
#define EV_MODE_READY       0x2000
#define EV_HANDLE_BASE      0xF1000000
#define TH_STATUS_FREE      0x1000
#define TH_STATUS_USED      0x4000
#define TH_HANDLE_BASE      0xFF000000
#define EV_CLASS_RCNT(n)    (0xF2000000 + (n))   /* n = 3: vblank */
#define EV_SPEC_INTERRUPT   0x0002

#endif
