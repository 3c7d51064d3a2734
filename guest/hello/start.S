# Entry: set up a stack, call main, store its result and spin.
    .set noreorder
    .section .text.start
    .globl _start
_start:
    la    $sp, 0x801ffff0
    jal   main
    nop
    la    $t0, hello_result
    sw    $v0, 0($t0)
1:  j     1b
    nop
