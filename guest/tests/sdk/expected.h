/* Result words of the SDK start-up test (sdk.c), in order, with what each
   means. Shared with the host tests. */
#ifndef KV_SDK_EXPECTED_H
#define KV_SDK_EXPECTED_H

#include "../../lib/types.h"

typedef struct {
  u32 value;
  const char *what;
} sdk_expected_word;

static const sdk_expected_word sdk_expected[] = {
    {0x1235, "a COP0 operation with rs 0x1F changed nothing and the program went on"},
    /* SetCustomExitFromException and an exception the kernel leaves alone */
    {1, "a misaligned load took the custom exit once"},
    {4, "with its exception code (address error on load)"},
    {0, "the interrupted pc is the load's"},
    {1, "the exit was entered with the value 1"},
    {1, "on the stack of its buffer"},
    {0, "with interrupts off"},
    {0xDEAD0001, "the load's destination kept, the load skipped"},
    {0, "a SYSCALL, resolved by the kernel, takes no exit"},
    /* vblank acknowledged by the kernel, then by the program (SDK style) */
    {1, "the kernel's vblank event came"},
    {0, "the kernel acknowledged vblank: no exit taken"},
    {1, "VSync: the program's own vblank count advanced"},
    {1, "the kernel still delivered the vblank event"},
    {1, "the vblanks came through the custom exit"},
    /* the CD-ROM driven through the program's interrupt handler */
    {0, "_96_remove"},
    {3, "Getstat: acknowledge"},
    {3, "Init: acknowledge"},
    {2, "Init: complete"},
    {3, "three drive interrupts in all"},
    {0, "the shell is closed"},
    /* other calls of the start-up */
    {0, "UnDeliverEvent took the delivery back"},
    {1, "the next delivery stands"},
    {0x16, "GetConf: events (SYSTEM.CNF's EVENT = 16, hexadecimal)"},
    {4, "GetConf: threads"},
    {0x801FFF00, "GetConf: stack"},
    {1, "_96_init: the drive answered"},
    {0, "_bu_init"},
    {1, "_card_info (A0:ABh) finished with its event"},
    {'k', "putchar (B0:3Dh)"},
    {1, "SetDefaultExitFromException: vblank event again"},
    {0, "and no exit taken"},
};

#define SDK_EXPECTED_COUNT (sizeof sdk_expected / sizeof sdk_expected[0])

#endif
