/* Result words of the kernel call table test (ktab.c), in order, with
   what each means. Shared with the host tests. */
#ifndef KV_KTAB_EXPECTED_H
#define KV_KTAB_EXPECTED_H

#include "../../lib/types.h"

typedef struct {
  u32 value;
  const char *what;
} ktab_expected_word;

static const ktab_expected_word ktab_expected[] = {
    /* where the tables are */
    {0x80000874, "GetB0Table answers the B0 table's address"},
    {0x80000674, "GetC0Table answers the C0 table's address"},
    {1, "A0 entry 40h holds a kernel function before the program patches it"},
    /* the program's handler in A0 entry 40h */
    {1, "a misaligned load called the program's handler once"},
    {4, "with its exception code (address error on load)"},
    {0, "the interrupted pc is the load's"},
    {2, "BadVaddr is the misaligned address (the word's + 2)"},
    {0, "the handler ran with interrupts off"},
    {0xDEAD0002, "the load was skipped: its destination kept"},
    {2, "a misaligned store called the handler again"},
    {5, "with its exception code (address error on store)"},
    {0, "the interrupted pc is the store's"},
    {0x11223344, "the store was skipped: the word unchanged"},
    /* the handler before a custom exit */
    {3, "with a custom exit set, a misaligned load still called the handler"},
    {1, "then the custom exit was entered once"},
    {3, "after the handler had run"},
    {1, "the exit was entered with the value 1"},
    {0xDEAD0002, "the load was skipped once, by the handler's move of the pc"},
    {3, "the default exit again: the handler count unchanged by a SYSCALL"},
    /* the program's own functions in A0, B0 and C0 entries */
    {0xA0001B07, "A0 entry 1Bh patched: the program's function answered"},
    {0xB0003F07, "B0 entry 3Fh patched: the program's function answered"},
    {0xC0001C07, "C0 entry 1Ch patched: the program's function answered"},
    {3, "each was called once, with its arguments"},
    {4, "A0 entry 1Bh restored: strlen again"},
    {0, "C0 entry 1Ch restored: the kernel's AdjustA0Table again"},
};

#define KTAB_EXPECTED_COUNT (sizeof ktab_expected / sizeof ktab_expected[0])

#endif
