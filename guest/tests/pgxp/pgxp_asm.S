/* Projects the triangle with RTPT and moves its three screen words into a
   GPU packet along the ways game code moves them: SXY0 stored straight by
   SWC2, SXY1 read into a register and passed through RAM by SW and LW, SXY2
   stored by SWC2, loaded back and copied between registers. Written out
   instruction by instruction so every move is the one named here. */
    .set noreorder
    .set noat
    .text

/* pgxp_project(u32 *vertices, u32 *tmp): vertices[0..2] get SXY0..SXY2;
   tmp is two words of RAM. */
    .globl pgxp_project
pgxp_project:
    nop
    nop
    .word   0x4A280030          /* RTPT, sf = 1 */
    nop
    nop
    swc2    $12, 0($a0)
    mfc2    $t0, $13
    nop
    sw      $t0, 0($a1)
    lw      $t1, 0($a1)
    nop
    sw      $t1, 4($a0)
    swc2    $14, 4($a1)
    lw      $t2, 4($a1)
    nop
    move    $t3, $t2
    jr      $ra
    sw      $t3, 8($a0)
