/* The custom exit's entry and the instructions the C side cannot write.
   Each trigger has a global label on the instruction that faults. */
    .set noreorder
    .set noat
    .text

/* Entered by the kernel as RestoreState(buffer, 1): ra, sp, fp, s0-s7
   and gp come from the buffer, v0 is 1. The C side handles what the
   kernel left unresolved, then ReturnFromException (B0:17h) resumes the
   interrupted code from its thread's block. */
    .globl sdk_exit_entry
sdk_exit_entry:
    move    $a0, $v0
    jal     sdk_exit
    move    $a1, $sp
    li      $t2, 0xB0
    jr      $t2
    li      $t1, 0x17

/* u32 sdk_bad_load(const u32 *aligned): LW from aligned + 1; returns the
   destination, preset to 0xDEAD0001. */
    .globl sdk_bad_load, sdk_bad_load_site
sdk_bad_load:
    li      $v0, 0xDEAD0001
sdk_bad_load_site:
    lw      $v0, 1($a0)
    nop
    jr      $ra
    nop

/* u32 sdk_cop0_odd(void): a COP0 operation with rs = 0x1F (rt = v0,
   rd = SR) between two additions; 0x1235 when it changed nothing. */
    .globl sdk_cop0_odd
sdk_cop0_odd:
    li      $v0, 0x1234
    .word   0x43E26000
    addiu   $v0, $v0, 1
    jr      $ra
    nop

/* u32 sdk_get_sr(void) */
    .globl sdk_get_sr
sdk_get_sr:
    mfc0    $v0, $12
    nop
    jr      $ra
    nop
