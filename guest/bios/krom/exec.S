/* Exec (A0:43h): a0 = the program part of a PS-X EXE header (pc0, gp0,
   t_addr, t_size, d_addr, d_size, b_addr, b_size, s_addr, s_size, then
   room for sp, fp, gp, ra, s0), a1/a2 = the program's a0/a1. Clears the
   BSS, sets the stack when s_addr is given, calls pc0 with gp0 and, when
   the program returns, puts the caller's registers back and returns 1. */
    .set reorder
    .text
    .globl k_exec
k_exec:
    sw      $sp, 40($a0)
    sw      $fp, 44($a0)
    sw      $gp, 48($a0)
    sw      $ra, 52($a0)
    sw      $s0, 56($a0)
    move    $s0, $a0
    lw      $t0, 24($s0)                /* b_addr */
    lw      $t1, 28($s0)                /* b_size */
    beqz    $t1, 2f
    addu    $t1, $t0, $t1
1:  sb      $zero, 0($t0)
    addiu   $t0, $t0, 1
    bne     $t0, $t1, 1b
2:  lw      $t0, 32($s0)                /* s_addr */
    beqz    $t0, 3f
    lw      $t1, 36($s0)
    addu    $sp, $t0, $t1
    move    $fp, $sp
3:  lw      $gp, 4($s0)
    lw      $t0, 0($s0)
    move    $a0, $a1
    move    $a1, $a2
    jalr    $t0
    lw      $sp, 40($s0)
    lw      $fp, 44($s0)
    lw      $gp, 48($s0)
    lw      $ra, 52($s0)
    lw      $s0, 56($s0)
    li      $v0, 1
    jr      $ra
