/* Program entry from the BIOS: sp and gp are set, interrupts are off.
   Clears the BSS, calls main and, should it return, stays in a loop. */
    .set noreorder
    .section .text.start, "ax"
    .globl _start
_start:
    la      $t0, _bss_start
    la      $t1, _bss_end
1:  sltu    $t2, $t0, $t1
    beqz    $t2, 2f
    nop
    sw      $zero, 0($t0)
    b       1b
    addiu   $t0, $t0, 4
2:  jal     main
    nop
3:  b       3b
    nop
