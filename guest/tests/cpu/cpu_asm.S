/* Branches, links and the load delay, written out instruction by
   instruction (no assembler reordering). */
    .set noreorder
    .set noat
    .text

/* Branch results: one word each, in this order. */
#define BRANCH_RESULTS 13

    .globl cpu_branch_result_count
cpu_branch_result_count:
    jr      $ra
    li      $v0, BRANCH_RESULTS

/* Sets bit \bit of $t8 when "\op \reg, target" is taken. */
    .macro TAKEN op, reg, bit
    \op     \reg, 9f
    nop
    b       8f
    nop
9:  ori     $t8, $t8, (1 << \bit)
8:
    .endm

/* cpu_branch_tests(u32 *out) */
    .globl cpu_branch_tests
cpu_branch_tests:
    move    $t9, $ra

    /* 0: a taken BEQ runs its delay slot and skips the next instruction: 1 */
    li      $t0, 0
    beq     $zero, $zero, 1f
    addiu   $t0, $t0, 1
    addiu   $t0, $t0, 0x10
1:  sw      $t0, 0($a0)

    /* 1: a BNE not taken runs its delay slot and falls through: 0x11 */
    li      $t0, 0
    bne     $zero, $zero, 1f
    addiu   $t0, $t0, 1
    addiu   $t0, $t0, 0x10
1:  sw      $t0, 4($a0)

    /* 2-5: BLEZ, BGTZ, BLTZ, BGEZ with -1 (bit 0), 0 (bit 1) and 1 (bit 2):
       3, 4, 1, 6 */
    li      $t1, -1
    li      $t2, 1
    li      $t8, 0
    TAKEN   blez, $t1, 0
    TAKEN   blez, $zero, 1
    TAKEN   blez, $t2, 2
    sw      $t8, 8($a0)
    li      $t8, 0
    TAKEN   bgtz, $t1, 0
    TAKEN   bgtz, $zero, 1
    TAKEN   bgtz, $t2, 2
    sw      $t8, 12($a0)
    li      $t8, 0
    TAKEN   bltz, $t1, 0
    TAKEN   bltz, $zero, 1
    TAKEN   bltz, $t2, 2
    sw      $t8, 16($a0)
    li      $t8, 0
    TAKEN   bgez, $t1, 0
    TAKEN   bgez, $zero, 1
    TAKEN   bgez, $t2, 2
    sw      $t8, 20($a0)

    /* 6: BLTZAL not taken still links: ra - the branch = 8 */
    li      $ra, 0
1:  bltzal  $t2, 2f
    nop
2:  la      $t0, 1b
    subu    $t0, $ra, $t0
    sw      $t0, 24($a0)

    /* 7: BGEZAL taken links and lands at the target: ra - the branch = 8,
       plus 0x100 when the target was reached */
    li      $ra, 0
    li      $t3, 0
1:  bgezal  $zero, 2f
    nop
    b       3f
    nop
2:  li      $t3, 0x100
3:  la      $t0, 1b
    subu    $t0, $ra, $t0
    addu    $t0, $t0, $t3
    sw      $t0, 28($a0)

    /* 8: JAL links pc + 8 and the callee's value comes back: 0x12345678 + 8 */
1:  jal     branch_callee
    nop
    la      $t0, 1b
    subu    $t0, $ra, $t0
    addu    $t0, $t0, $v0
    sw      $t0, 32($a0)

    /* 9: JALR with rd = t3 links into t3, not ra: (t3 - jalr) = 8, ra kept
       at 0x55 -> 0x0055_0008 */
    li      $ra, 0x55
    la      $t4, branch_leaf
1:  jalr    $t3, $t4
    nop
    la      $t0, 1b
    subu    $t0, $t3, $t0
    sll     $t1, $ra, 16
    or      $t0, $t0, $t1
    sw      $t0, 36($a0)

    /* 10: register 0 stays 0 after writes: 0 */
    addiu   $zero, $zero, 5
    lui     $zero, 0x1234
    sw      $zero, 40($a0)

    /* 11: MTHI then MFHI: 0x12345678; 12: MTLO then MFLO: 0x9ABCDEF0 */
    li      $t0, 0x12345678
    li      $t1, 0x9ABCDEF0
    mthi    $t0
    mtlo    $t1
    mfhi    $t2
    mflo    $t3
    sw      $t2, 44($a0)
    sw      $t3, 48($a0)

    move    $ra, $t9
    jr      $ra
    nop

branch_callee:
    li      $v0, 0x12345678
    jr      $ra
    nop

/* Returns through t3, the link register its caller chose. */
branch_leaf:
    jr      $t3
    nop

/* cpu_delay_routine(const u32 *data, u32 *out), copied into the kernel
   area and run from there: position-independent, no calls. data holds
   0x11111111, 0x33221100, 0x77665544. out receives six words. */
    .globl cpu_delay_routine, cpu_delay_routine_end
    .balign 4
cpu_delay_routine:
    /* out[0]: the instruction after a load sees the old value: 0x22222222
       out[1]: the one after that sees the loaded value: 0x11111111 */
    lui     $t0, 0x2222
    ori     $t0, $t0, 0x2222
    lw      $t0, 0($a0)
    move    $t1, $t0
    move    $t2, $t0
    sw      $t1, 0($a1)
    sw      $t2, 4($a1)
    /* out[2]: a write to the loaded register in the delay slot is replaced
       by the loaded value: 0x11111111 */
    lw      $t3, 0($a0)
    ori     $t3, $zero, 5
    nop
    sw      $t3, 8($a1)
    /* out[3], out[4]: LWL then LWR of the unaligned word at data + 5. The
       instruction after the LWR sees the LWL merge (0x44BBCCDD); the next
       sees the whole word (0x44332211). */
    lui     $t4, 0xAABB
    ori     $t4, $t4, 0xCCDD
    lwl     $t4, 8($a0)
    lwr     $t4, 5($a0)
    move    $t5, $t4
    move    $t6, $t4
    sw      $t5, 12($a1)
    sw      $t6, 16($a1)
    /* out[5]: a store in the delay slot stores the old value: 0x5A5A5A5A */
    lui     $t7, 0x5A5A
    ori     $t7, $t7, 0x5A5A
    lw      $t7, 0($a0)
    sw      $t7, 20($a1)
    jr      $ra
    nop
cpu_delay_routine_end:
