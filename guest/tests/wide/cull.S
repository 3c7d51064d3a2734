/* The wide test's culling code, written out instruction by instruction so
   that the compares the widescreen configuration lists sit at known labels
   (CMake reads their addresses from the ELF's symbols). */
    .set noreorder
    .set noat
    .text

/* v0 = 1 when (a0, a1) is on the 320 x 224 screen: a left-edge BLTZ with
   the width compare in its delay slot, a listed right-edge SLTI, and a
   height compare. */
    .globl wide_visible
wide_visible:
    .globl wide_site_bltz
wide_site_bltz:
    bltz    $a0, 1f
    sltiu   $v1, $a0, 320
    .globl wide_site_slti
wide_site_slti:
    slti    $v0, $a0, 320
    beq     $v0, $zero, 1f
    nop
    jr      $ra
    sltiu   $v0, $a1, 224
1:  jr      $ra
    move    $v0, $zero

/* v0 = 1 when 0 <= a0 < 320, as one unsigned compare. */
    .globl wide_visible_u
wide_visible_u:
    .globl wide_site_sltiu
wide_site_sltiu:
    jr      $ra
    sltiu   $v0, $a0, 320

/* The terrain's half view angle, a Q12 constant. */
    .globl wide_half_angle
wide_half_angle:
    .globl wide_site_angle
wide_site_angle:
    addiu   $v0, $zero, 512
    jr      $ra
    nop

/* View-cone test of the object at a0, at x = a1, z = a2, y = a3 from the
   camera: v0 = 1 (reject) when z < |x|, a 45-degree half-angle. */
    .globl wide_cone_reject
wide_cone_reject:
    move    $t0, $a2
    bgez    $a1, 1f
    move    $t1, $a1
    subu    $t1, $zero, $a1
1:
    .globl wide_site_cone
wide_site_cone:
    slt     $v0, $t0, $t1
    jr      $ra
    nop

/* The backdrop edges: a tenth of the width halfword at a0 + 0x176, shifted
   down by 5, moved to v0 (the left edge) and 16 added for v1 (the right);
   both stored at a1. */
    .globl wide_backdrop
wide_backdrop:
    lui     $t0, 0x6666
    ori     $t0, $t0, 0x6667
    lh      $t1, 0x176($a0)
    nop
    mult    $t1, $t0
    mfhi    $t2
    sra     $t3, $t2, 5
    addu    $v0, $t3, $zero
    addiu   $v1, $v0, 16
    sw      $v0, 0($a1)
    jr      $ra
    sw      $v1, 4($a1)
