/* icache_flush(): invalidates the 4 KiB instruction cache after code was
   written to RAM. It runs uncached (called through its KSEG1 alias) with
   interrupts off: cache control in tag-test mode, the cache isolated
   (stores reach the cache, not RAM), a zero stored to every 16-byte line,
   then the normal settings back. */
    .set noreorder
    .text
    .globl icache_flush
icache_flush:
    la      $t0, 1f
    lui     $t1, 0x2000
    or      $t0, $t0, $t1           /* KSEG0 -> KSEG1 */
    jr      $t0
    nop
1:  mfc0    $t2, $12
    nop
    li      $t1, ~1
    and     $t3, $t2, $t1           /* interrupts off */
    mtc0    $t3, $12
    nop
    li      $t4, 0xFFFE0130
    li      $t5, 0x804
    sw      $t5, 0($t4)
    lui     $t1, 0x0001
    or      $t3, $t3, $t1           /* isolate the cache */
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
    nop
