/* Exception triggers and the test's own exception handler. Each trigger
   has a global label on the instruction that faults, so the C side can
   compare EPC with it. */
    .set noreorder
    .set noat
    .text

/* The handler the vector jumps to while exc_install is in effect: records
   the count, CAUSE, EPC, BadVaddr and SR in exc_record and resumes after
   the faulting instruction. Uses k0 and k1 only. */
    .globl exc_handler
exc_handler:
    la      $k0, exc_record
    lw      $k1, 0($k0)
    nop
    addiu   $k1, $k1, 1
    sw      $k1, 0($k0)
    mfc0    $k1, $13
    nop
    sw      $k1, 4($k0)
    mfc0    $k1, $14
    nop
    sw      $k1, 8($k0)
    mfc0    $k1, $8
    nop
    sw      $k1, 12($k0)
    mfc0    $k1, $12
    nop
    sw      $k1, 16($k0)
    mfc0    $k0, $14
    nop
    addiu   $k0, $k0, 4
    jr      $k0
    rfe

/* u32 exc_lw(const u32 *aligned): LW from aligned + 1; returns the
   destination, preset to 0xDEAD0001. */
    .globl exc_lw, exc_lw_site
exc_lw:
    li      $v0, 0xDEAD0001
exc_lw_site:
    lw      $v0, 1($a0)
    nop
    jr      $ra
    nop

/* u32 exc_lh(const u32 *aligned): LH from aligned + 1. */
    .globl exc_lh, exc_lh_site
exc_lh:
    li      $v0, 0xDEAD0002
exc_lh_site:
    lh      $v0, 1($a0)
    nop
    jr      $ra
    nop

/* void exc_sw(u32 *aligned): SW of 0x12345678 to aligned + 2. */
    .globl exc_sw, exc_sw_site
exc_sw:
    li      $t0, 0x12345678
exc_sw_site:
    sw      $t0, 2($a0)
    jr      $ra
    nop

/* void exc_sh(u32 *aligned): SH of 0x5678 to aligned + 3. */
    .globl exc_sh, exc_sh_site
exc_sh:
    li      $t0, 0x5678
exc_sh_site:
    sh      $t0, 3($a0)
    jr      $ra
    nop

/* void exc_syscall(u32 code): SYSCALL with a0 = code. */
    .globl exc_syscall, exc_syscall_site
exc_syscall:
exc_syscall_site:
    syscall
    jr      $ra
    nop

/* u32 exc_syscall_kernel(u32 *saved): SYSCALL with a0 = 0x40 through the
   kernel's handler, which returns to the next instruction with every
   register as it was. s0-s7, fp and v0 are set to known values first and
   stored to saved[0..9] afterwards; returns 1. */
    .globl exc_syscall_kernel
exc_syscall_kernel:
    addiu   $sp, $sp, -48
    sw      $s0, 0($sp)
    sw      $s1, 4($sp)
    sw      $s2, 8($sp)
    sw      $s3, 12($sp)
    sw      $s4, 16($sp)
    sw      $s5, 20($sp)
    sw      $s6, 24($sp)
    sw      $s7, 28($sp)
    sw      $fp, 32($sp)
    sw      $ra, 36($sp)
    sw      $a0, 40($sp)
    li      $s0, 0x50505050
    li      $s1, 0x51515151
    li      $s2, 0x52525252
    li      $s3, 0x53535353
    li      $s4, 0x54545454
    li      $s5, 0x55555555
    li      $s6, 0x56565656
    li      $s7, 0x57575757
    li      $fp, 0x1E1E1E1E
    li      $v0, 0x00001234
    li      $a0, 0x40
    syscall
    lw      $a0, 40($sp)
    nop
    sw      $s0, 0($a0)
    sw      $s1, 4($a0)
    sw      $s2, 8($a0)
    sw      $s3, 12($a0)
    sw      $s4, 16($a0)
    sw      $s5, 20($a0)
    sw      $s6, 24($a0)
    sw      $s7, 28($a0)
    sw      $fp, 32($a0)
    sw      $v0, 36($a0)
    lw      $s0, 0($sp)
    lw      $s1, 4($sp)
    lw      $s2, 8($sp)
    lw      $s3, 12($sp)
    lw      $s4, 16($sp)
    lw      $s5, 20($sp)
    lw      $s6, 24($sp)
    lw      $s7, 28($sp)
    lw      $fp, 32($sp)
    lw      $ra, 36($sp)
    li      $v0, 1
    jr      $ra
    addiu   $sp, $sp, 48
