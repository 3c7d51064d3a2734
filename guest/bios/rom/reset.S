/* ROM: reset vector, ROM header, boot exception vector, the cache flush,
   the jump into a loaded program, and the kernel and shell images. */
#include "../common/layout.h"

    .set noreorder
    .set noat

/* Reset at 0xBFC00000: SR (boot exception vector, interrupts off), CAUSE,
   the memory control and RAM size registers, then the rest from ROM. */
    .section .reset, "ax"
    .globl _reset
_reset:
    lui     $t0, 0x0040
    mtc0    $t0, $12
    nop
    mtc0    $zero, $13
    lui     $t0, 0x1F80
    lui     $t1, 0x1F00
    sw      $t1, 0x1000($t0)            /* expansion 1 base */
    lui     $t1, 0x1F80
    ori     $t1, $t1, 0x2000
    sw      $t1, 0x1004($t0)            /* expansion 2 base */
    lui     $t1, 0x0013
    ori     $t1, $t1, 0x243F
    sw      $t1, 0x1008($t0)            /* expansion 1 delay/size */
    ori     $t1, $zero, 0x3022
    sw      $t1, 0x100C($t0)            /* expansion 3 delay/size */
    lui     $t1, 0x0013
    ori     $t1, $t1, 0x243F
    sw      $t1, 0x1010($t0)            /* BIOS ROM delay/size */
    lui     $t1, 0x2009
    ori     $t1, $t1, 0x31E1
    sw      $t1, 0x1014($t0)            /* SPU delay/size */
    lui     $t1, 0x0002
    ori     $t1, $t1, 0x0843
    sw      $t1, 0x1018($t0)            /* CD-ROM delay/size */
    lui     $t1, 0x0007
    ori     $t1, $t1, 0x0777
    sw      $t1, 0x101C($t0)            /* expansion 2 delay/size */
    lui     $t1, 0x0003
    ori     $t1, $t1, 0x1125
    sw      $t1, 0x1020($t0)            /* common delay */
    ori     $t1, $zero, 0x0B88
    sw      $t1, 0x1060($t0)            /* RAM size: 2 MiB */
    j       reset_continue
    nop

/* ROM header: where the kernel and the shell images lie and go, then the
   image's name (a build can give another to make a second, distinct image). */
#ifndef BIOS_ROM_TAG
#define BIOS_ROM_TAG "kestrovan guest BIOS"
#endif
    .section .romhdr, "a"
    .word   ROM_KERNEL_OFFSET, _kernel_size, KERNEL_RAM
    .word   ROM_SHELL_OFFSET, _shell_size, SHELL_RAM
    .asciz  BIOS_ROM_TAG

/* Boot exception vector: an exception before the kernel is up stops here. */
    .section .bev, "ax"
    .globl _bev
_bev:
1:  b       1b
    nop

    .text
reset_continue:
    jal     cache_flush
    nop
    li      $sp, BOOT_STACK_TOP
    jal     boot_main
    move    $fp, $sp
1:  b       1b
    nop

/* Invalidates the instruction cache: tag-test mode, cache isolated, a zero
   stored at each 16-byte line of the 4 KiB cache, then normal operation.
   Runs uncached from ROM with interrupts off. */
    .globl cache_flush
cache_flush:
    mfc0    $t3, $12
    lui     $t0, 0xFFFE
    ori     $t1, $zero, 0x0804
    sw      $t1, 0x0130($t0)
    li      $t1, ~1
    and     $t1, $t3, $t1
    lui     $t2, 0x0001
    or      $t1, $t1, $t2
    mtc0    $t1, $12                    /* isolate the cache, interrupts off */
    nop
    move    $t2, $zero
    ori     $t4, $zero, 0x1000
1:  sw      $zero, 0($t2)
    addiu   $t2, $t2, 16
    bne     $t2, $t4, 1b
    nop
    mtc0    $t3, $12
    nop
    lui     $t1, 0x0001
    ori     $t1, $t1, 0xE988
    sw      $t1, 0x0130($t0)
    jr      $ra
    nop

/* Starts a loaded program: boot_exec(pc, gp, sp) with fp = sp, a0 = 1,
   a1 = 0, SR = COP2 usable with interrupts off, and a return address that
   ends on the error screen. */
    .globl boot_exec
boot_exec:
    move    $t0, $a0
    move    $gp, $a1
    move    $sp, $a2
    move    $fp, $a2
    lui     $t1, 0x4000
    ori     $t1, $t1, 0x0400
    mtc0    $t1, $12
    nop
    la      $ra, boot_returned
    li      $a0, 1
    jr      $t0
    move    $a1, $zero

boot_returned:
    li      $sp, BOOT_STACK_TOP
    j       boot_program_returned
    move    $fp, $sp

    .section .shellimg, "a"
    .incbin SHELL_BIN

    .section .kernelimg, "a"
    .incbin KERNEL_BIN

    .section .kromimg, "a"
    .incbin KROM_BIN
