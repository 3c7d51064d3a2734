/* The exceptions test's result words, in order. Plain C99, read by the
   host tests. */
#ifndef KV_EXCEPTIONS_EXPECTED_H
#define KV_EXCEPTIONS_EXPECTED_H

#include "../../lib/types.h"

/* Pairs each word the guest program stores through res_put with the value it must hold and a label
   for it. Rows are matched by position alone: the groups follow main, which runs syscall_tests,
   handler_tests, interrupt_tests and thread_tests in that order. A res_put added, dropped or moved
   in the guest therefore needs the same change at the same place here, or the rows after it no
   longer line up. */
typedef struct {
  /* Holds what the guest stores after its own masking or subtraction. EPC and BadVaddr rows are
     distances from a site or buffer, so they don't depend on where the program is linked. */
  u32 value;
  /* Labels repeat ("CloseEvent", "SR & 0x401 after it"), so they can't serve as keys. */
  const char *what;
} exc_expected_word;

/* Worked values: the handler sees 0x10 because the exception shifts SR's 0x04 left by two; RFE
   copies bits 2-5 down to 0-3 and leaves 4-5, giving 0x14. The counter mode 0xA58 is 0x800 + 0x200
   + 0x40 + 0x10 + 0x08, read through a mask that drops bit 10. */
static const exc_expected_word exc_expected[] = {
    /* critical sections (the program starts with interrupts off) */
    {0, "EnterCriticalSection with interrupts off returns 0"},
    {0x400, "SR & 0x401 after it"},
    {0x401, "SR & 0x401 after ExitCriticalSection"},
    {1, "EnterCriticalSection with interrupts on returns 1"},
    {0x400, "SR & 0x401 after it"},
    {1, "SYSCALL a0 = 0x40 through the kernel returns to the next instruction"},
    {1, "s0-s7 and fp survive it"},
    {0x1234, "v0 survives it"},
    /* address errors and a syscall caught by the test's own handler;
       each case: count, code, EPC - site, branch-delay bit, SR & 0x3F */
    {1, "LW at +1: one exception"},
    {4, "LW at +1: code 4 (address error on load)"},
    {0, "LW at +1: EPC is the LW"},
    {0, "LW at +1: not in a delay slot"},
    {0x10, "LW at +1: SR pushed (IEp 1 -> IEo 1)"},
    {1, "LW at +1: BadVaddr = the address"},
    {0xDEAD0001, "LW at +1: destination not written"},
    {0x14, "SR & 0x3F after RFE: bits 0-3 popped, 4-5 kept"},
    {1, "LH at +1: one exception"},
    {4, "LH at +1: code 4"},
    {0, "LH at +1: EPC is the LH"},
    {0, "LH at +1: not in a delay slot"},
    {0x10, "LH at +1: SR pushed"},
    {1, "LH at +1: BadVaddr = the address"},
    {0xDEAD0002, "LH at +1: destination not written"},
    {1, "SW at +2: one exception"},
    {5, "SW at +2: code 5 (address error on store)"},
    {0, "SW at +2: EPC is the SW"},
    {0, "SW at +2: not in a delay slot"},
    {0x10, "SW at +2: SR pushed"},
    {2, "SW at +2: BadVaddr = the address"},
    {0xA5A5A5A5, "SW at +2: memory not written"},
    {1, "SH at +3: one exception"},
    {5, "SH at +3: code 5"},
    {0, "SH at +3: EPC is the SH"},
    {0, "SH at +3: not in a delay slot"},
    {0x10, "SH at +3: SR pushed"},
    {3, "SH at +3: BadVaddr = the address"},
    {0xA5A5A5A5, "SH at +3: memory not written"},
    {1, "SYSCALL a0 = 0x77: one exception"},
    {8, "SYSCALL: code 8"},
    {0, "SYSCALL: EPC is the SYSCALL"},
    {0, "SYSCALL: not in a delay slot"},
    {0x10, "SYSCALL: SR pushed"},
    /* interrupts through the kernel */
    {3, "three vblank events seen"},
    {1, "CloseEvent of the vblank event"},
    {1, "root counter 2 called the event handler four times"},
    {0xA58, "root counter 2 mode: sysclock/8, repeat, IRQ and reset at target, target reached"},
    {0xF100, "software event handle 0xF100xxxx"},
    {0, "TestEvent before delivery"},
    {1, "TestEvent after DeliverEvent"},
    {0, "TestEvent again: consumed"},
    {1, "CloseEvent"},
    {1, "SysEnqIntRP(0, element)"},
    {1, "the element served one DMA interrupt"},
    {0x40, "DICR flags at the interrupt: channel 6"},
    {1, "SysDeqIntRP(0, element)"},
    {0x00FFFFFF, "ordering table: the last entry ends the list"},
    {1, "ordering table: the first entry links to the one before it"},
    {0, "channel 6 no longer busy"},
    /* threads */
    {0xFF, "OpenThread handle 0xFFxxxxxx"},
    {1, "ChangeThread to the thread returns 1 once switched back"},
    {1, "the thread ran up to its ChangeThread"},
    {1, "the second ChangeThread returns 1"},
    {3, "the thread resumed after its ChangeThread"},
    {1, "ChangeThread in the thread returned 1"},
    {1, "CloseThread"},
    {0, "ChangeThread to a closed thread returns 0"},
};

/* Follows the table by itself, 66 rows now. */
#define EXC_EXPECTED_COUNT (sizeof exc_expected / sizeof exc_expected[0])

#endif
