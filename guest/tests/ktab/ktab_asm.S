/* The instructions the C side cannot write: the faulting accesses (a
   global label on each), a kernel call by vector and number, and the
   custom exit's entry. */
    .set noreorder
    .set noat
    .text

/* u32 ktab_bad_load(const u32 *aligned): LW from aligned + 2; returns the
   destination, preset to 0xDEAD0002. */
    .globl ktab_bad_load, ktab_bad_load_site
ktab_bad_load:
    li      $v0, 0xDEAD0002
ktab_bad_load_site:
    lw      $v0, 2($a0)
    nop
    jr      $ra
    nop

/* void ktab_bad_store(u32 *aligned, u32 value): SH to aligned + 1. */
    .globl ktab_bad_store, ktab_bad_store_site
ktab_bad_store:
ktab_bad_store_site:
    sh      $a1, 1($a0)
    jr      $ra
    nop

/* u32 ktab_kcall(u32 vector, u32 number, u32 arg0, u32 arg1): the call
   through the trampoline at vector (0xA0, 0xB0, 0xC0) with t1 = number;
   the kernel returns to our caller. */
    .globl ktab_kcall
ktab_kcall:
    move    $t2, $a0
    move    $t1, $a1
    move    $a0, $a2
    jr      $t2
    move    $a1, $a3

/* Entered by the kernel as RestoreState(buffer, 1) when the program's A0
   entry 40h returned with a custom exit set: the C side notes it, then
   ReturnFromException (B0:17h) resumes the interrupted code. */
    .globl ktab_exit_entry
ktab_exit_entry:
    jal     ktab_exit
    move    $a0, $v0
    li      $t2, 0xB0
    jr      $t2
    li      $t1, 0x17

/* u32 ktab_get_badvaddr(void), u32 ktab_get_sr(void) */
    .globl ktab_get_badvaddr
ktab_get_badvaddr:
    mfc0    $v0, $8
    nop
    jr      $ra
    nop

    .globl ktab_get_sr
ktab_get_sr:
    mfc0    $v0, $12
    nop
    jr      $ra
    nop
