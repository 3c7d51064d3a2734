/* What the demo's widescreen configuration names by label (CMake writes
   their addresses into game.toml from the ELF's symbols): the screen-edge
   test of the beacons beside the scene and the HUD's packet pool. */
    .set noreorder
    .set noat
    .text

/* v0 = 1 when the screen x in a0 is on the 320-pixel screen: a left-edge
   SLTI against 0, then a right-edge SLTI against the width. */
    .globl demo_beacon_visible
demo_beacon_visible:
    .globl demo_site_left
demo_site_left:
    slti    $v0, $a0, 0
    bne     $v0, $zero, 1f
    nop
    .globl demo_site_right
demo_site_right:
    slti    $v0, $a0, 320
    jr      $ra
    nop
1:  jr      $ra
    move    $v0, $zero

/* The HUD's packets, two frames' worth: the game.toml names the range. */
    .bss
    .balign 4
    .globl demo_hud_pool
demo_hud_pool:
    .space  2 * 1024 * 4
    .globl demo_hud_pool_end
demo_hud_pool_end:
