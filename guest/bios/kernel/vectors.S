/* Kernel header, low-memory vector template, call-table dispatchers, the
   exception entry and exit, and the kernel calls that need registers. */
#include "../common/layout.h"

    .set noreorder
    .set noat

/* ---------------------------------------------------------------- header */
    .section .kheader, "a"
    .globl _kernel_header
_kernel_header:
    j       kernel_init                 /* KHDR_ENTRY */
    nop

/* Copied to 0x80..0xCF by kernel_init. The vector's LUI/ADDIU pair names
   the handler in k0; the trampolines use exactly LUI t0 / ADDIU t0,t0 /
   JR t0 / NOP. */
    .globl k_lowvec_template
k_lowvec_template:
    lui     $k0, %hi(exc_entry)         /* 0x80 */
    addiu   $k0, $k0, %lo(exc_entry)
    jr      $k0
    nop
    .word   0, 0, 0, 0                  /* 0x90 */
    lui     $t0, %hi(a0_dispatch)       /* 0xA0 */
    addiu   $t0, $t0, %lo(a0_dispatch)
    jr      $t0
    nop
    lui     $t0, %hi(b0_dispatch)       /* 0xB0 */
    addiu   $t0, $t0, %lo(b0_dispatch)
    jr      $t0
    nop
    lui     $t0, %hi(c0_dispatch)       /* 0xC0 */
    addiu   $t0, $t0, %lo(c0_dispatch)
    jr      $t0
    nop

    .word   k_a0_table, A0_COUNT        /* KHDR_A0_TABLE */
    .word   k_b0_table, B0_COUNT
    .word   k_c0_table, C0_COUNT
    .word   _kernel_image_end           /* KHDR_IMAGE_END */
    .word   _kbss_start, _kbss_end      /* KHDR_BSS */
    .word   LOG_RING                    /* KHDR_LOG_RING */
    .word   TCB_TABLE, TCB_MAX          /* KHDR_TCB */
    .word   EVCB_TABLE, EVCB_MAX        /* KHDR_EVCB */
    .word   k_a0_init                   /* KHDR_A0_INIT */

/* The dispatchers and stubs fill the gap between the header and the C0
   table (kernel.ld). */
    .section .text.klow, "ax"

/* ----------------------------------------------------------- dispatchers */
/* t1 = function number. A number past the table logs and returns 0. The
   function is entered by a plain jump, so ra is the caller's. */
    .globl a0_dispatch
a0_dispatch:
    sltiu   $t2, $t1, A0_COUNT
    beqz    $t2, a0_unimpl
    sll     $t2, $t1, 2
    lui     $t0, %hi(k_a0_table)
    addu    $t0, $t0, $t2
    lw      $t2, %lo(k_a0_table)($t0)
    nop
    jr      $t2
    nop

    .globl b0_dispatch
b0_dispatch:
    sltiu   $t2, $t1, B0_COUNT
    beqz    $t2, b0_unimpl
    sll     $t2, $t1, 2
    lui     $t0, %hi(k_b0_table)
    addu    $t0, $t0, $t2
    lw      $t2, %lo(k_b0_table)($t0)
    nop
    jr      $t2
    nop

    .globl c0_dispatch
c0_dispatch:
    sltiu   $t2, $t1, C0_COUNT
    beqz    $t2, c0_unimpl
    sll     $t2, $t1, 2
    lui     $t0, %hi(k_c0_table)
    addu    $t0, $t0, $t2
    lw      $t2, %lo(k_c0_table)($t0)
    nop
    jr      $t2
    nop

/* Table entries of functions this kernel does not provide. */
    .globl a0_unimpl, b0_unimpl, c0_unimpl
a0_unimpl:
    move    $a1, $t1
    j       k_unimplemented
    li      $a0, 0xA0
b0_unimpl:
    move    $a1, $t1
    j       k_unimplemented
    li      $a0, 0xB0
c0_unimpl:
    move    $a1, $t1
    j       k_unimplemented
    li      $a0, 0xC0

    .text

/* ------------------------------------------------------ exception entry */
/* Saves the interrupted context in the current thread control block
   (register n at TCB + 8 + 4n, then pc, hi, lo, SR, CAUSE), handles the
   exception on the kernel stack and returns through the current block. */
    .globl exc_entry
exc_entry:
    lui     $k0, %hi(k_in_exception)
    lw      $k1, %lo(k_in_exception)($k0)
    nop
    bnez    $k1, exc_nested
    nop
    lw      $k0, SYSTAB_PCB($zero)
    nop
    lw      $k0, 0($k0)
    nop
    addiu   $k0, $k0, 8
    sw      $1, 4($k0)
    sw      $2, 8($k0)
    sw      $3, 12($k0)
    sw      $4, 16($k0)
    sw      $5, 20($k0)
    sw      $6, 24($k0)
    sw      $7, 28($k0)
    sw      $8, 32($k0)
    sw      $9, 36($k0)
    sw      $10, 40($k0)
    sw      $11, 44($k0)
    sw      $12, 48($k0)
    sw      $13, 52($k0)
    sw      $14, 56($k0)
    sw      $15, 60($k0)
    sw      $16, 64($k0)
    sw      $17, 68($k0)
    sw      $18, 72($k0)
    sw      $19, 76($k0)
    sw      $20, 80($k0)
    sw      $21, 84($k0)
    sw      $22, 88($k0)
    sw      $23, 92($k0)
    sw      $24, 96($k0)
    sw      $25, 100($k0)
    sw      $27, 108($k0)
    sw      $28, 112($k0)
    sw      $29, 116($k0)
    sw      $30, 120($k0)
    sw      $31, 124($k0)
    mfhi    $k1
    sw      $k1, 132($k0)               /* hi */
    mflo    $k1
    sw      $k1, 136($k0)               /* lo */
    mfc0    $k1, $12
    nop
    sw      $k1, 140($k0)               /* SR as pushed by the exception */
    mfc0    $k1, $13
    nop
    sw      $k1, 144($k0)               /* CAUSE */
    mfc0    $k1, $14
    nop
    sw      $k1, 128($k0)               /* resume pc = EPC */
    li      $k1, 1
    lui     $at, %hi(k_in_exception)
    sw      $k1, %lo(k_in_exception)($at)
    li      $sp, EXC_STACK_TOP
    jal     k_exception
    move    $fp, $sp
    /* k_exception answers 0 (resolved: the default exit) or the custom
       exit's buffer, entered as RestoreState with the value 1. */
    beqz    $v0, k_return_from_exception
    move    $a0, $v0
    j       k_restore_state
    li      $a1, 1

/* ReturnFromException: resumes the current thread from its control block. */
    .globl k_return_from_exception
k_return_from_exception:
    lui     $at, %hi(k_in_exception)
    sw      $zero, %lo(k_in_exception)($at)
    lw      $k0, SYSTAB_PCB($zero)
    nop
    lw      $k0, 0($k0)
    nop
    addiu   $k0, $k0, 8
    lw      $k1, 132($k0)
    nop
    mthi    $k1
    lw      $k1, 136($k0)
    nop
    mtlo    $k1
    lw      $k1, 140($k0)
    nop
    mtc0    $k1, $12                    /* pushed form: interrupts stay off until RFE */
    lw      $1, 4($k0)
    lw      $2, 8($k0)
    lw      $3, 12($k0)
    lw      $4, 16($k0)
    lw      $5, 20($k0)
    lw      $6, 24($k0)
    lw      $7, 28($k0)
    lw      $8, 32($k0)
    lw      $9, 36($k0)
    lw      $10, 40($k0)
    lw      $11, 44($k0)
    lw      $12, 48($k0)
    lw      $13, 52($k0)
    lw      $14, 56($k0)
    lw      $15, 60($k0)
    lw      $16, 64($k0)
    lw      $17, 68($k0)
    lw      $18, 72($k0)
    lw      $19, 76($k0)
    lw      $20, 80($k0)
    lw      $21, 84($k0)
    lw      $22, 88($k0)
    lw      $23, 92($k0)
    lw      $24, 96($k0)
    lw      $25, 100($k0)
    lw      $27, 108($k0)
    lw      $28, 112($k0)
    lw      $29, 116($k0)
    lw      $30, 120($k0)
    lw      $31, 124($k0)
    lw      $k0, 128($k0)
    nop
    jr      $k0
    rfe

/* An exception raised while the kernel handles one: only a SYSCALL from
   handler code is expected (a callback entering or leaving a critical
   section). Interrupts stay off until the outer exception returns, so both
   calls answer 0 and change nothing; other syscalls return untouched. */
exc_nested:
    mfc0    $k1, $13
    nop
    andi    $k1, $k1, 0x7C
    addiu   $k1, $k1, -0x20
    bnez    $k1, exc_nested_fatal
    addiu   $k1, $a0, -1
    sltiu   $k1, $k1, 2
    beqz    $k1, 1f
    nop
    move    $v0, $zero
1:  mfc0    $k0, $14
    nop
    addiu   $k0, $k0, 4
    jr      $k0
    rfe

exc_nested_fatal:
    mfc0    $a0, $13
    mfc0    $a1, $14
    li      $sp, EXC_STACK_TOP - 0x400
    j       k_fatal_nested
    nop

/* -------------------------------------------------------- kernel calls */
/* These fill the gap between the C0 and the B0 table (kernel.ld). */
    .section .text.kmid, "ax"

/* ChangeThread(handle), B0:10h. k_change_thread_prepare answers 0 (no such
   thread), 1 (nothing left to do) or the target's control block, which
   SYSCALL 3 (ChangeThreadSubFunction) switches to. The caller's thread
   resumes after the SYSCALL with v0 = 1 once it is switched back to. */
    .globl k_change_thread
k_change_thread:
    addiu   $sp, $sp, -24
    sw      $ra, 16($sp)
    jal     k_change_thread_prepare
    nop
    lw      $ra, 16($sp)
    addiu   $sp, $sp, 24
    sltiu   $t0, $v0, 2
    bnez    $t0, 1f
    move    $a1, $v0
    li      $a0, 3
    li      $v0, 1
    syscall
1:  jr      $ra
    nop

/* SaveState (A0:13h, setjmp): ra, sp, fp, s0-s7 and gp into the buffer at
   a0; returns 0. RestoreState (A0:14h, longjmp) puts them back and returns
   a1 from the SaveState call that filled the buffer. */
    .globl k_save_state
k_save_state:
    sw      $ra, 0($a0)
    sw      $sp, 4($a0)
    sw      $fp, 8($a0)
    sw      $s0, 12($a0)
    sw      $s1, 16($a0)
    sw      $s2, 20($a0)
    sw      $s3, 24($a0)
    sw      $s4, 28($a0)
    sw      $s5, 32($a0)
    sw      $s6, 36($a0)
    sw      $s7, 40($a0)
    sw      $gp, 44($a0)
    jr      $ra
    move    $v0, $zero

    .globl k_restore_state
k_restore_state:
    lw      $ra, 0($a0)
    lw      $sp, 4($a0)
    lw      $fp, 8($a0)
    lw      $s0, 12($a0)
    lw      $s1, 16($a0)
    lw      $s2, 20($a0)
    lw      $s3, 24($a0)
    lw      $s4, 28($a0)
    lw      $s5, 32($a0)
    lw      $s6, 36($a0)
    lw      $s7, 40($a0)
    lw      $gp, 44($a0)
    jr      $ra
    move    $v0, $a1

    .text

/* FlushCache (A0:44h): invalidates the instruction cache. It runs uncached
   (through the KSEG1 alias) with interrupts off: cache control in tag-test
   mode, the cache isolated, a zero stored to every 16-byte line, then the
   normal settings back. */
    .globl k_flush_cache
k_flush_cache:
    la      $t0, 1f
    lui     $t1, 0x2000
    or      $t0, $t0, $t1
    jr      $t0
    nop
1:  mfc0    $t2, $12
    nop
    li      $t1, ~1
    and     $t3, $t2, $t1
    mtc0    $t3, $12
    nop
    li      $t4, 0xFFFE0130
    li      $t5, 0x804
    sw      $t5, 0($t4)
    lui     $t1, 0x0001
    or      $t3, $t3, $t1
    mtc0    $t3, $12
    nop
    nop
    li      $t6, 0
    li      $t7, 0x1000
2:  sw      $zero, 0($t6)
    addiu   $t6, $t6, 16
    bne     $t6, $t7, 2b
    nop
    mtc0    $t2, $12
    nop
    nop
    li      $t5, 0x1E988
    sw      $t5, 0($t4)
    jr      $ra
    move    $v0, $zero
