/* Kernel calls: t1 = function number, then a jump to the table's
   trampoline at 0xA0, 0xB0 or 0xC0 (the kernel returns to our ra); the
   critical sections are SYSCALLs. */
    .set noreorder
    .text

    .macro KCALL name, vector, number
    .globl \name
    .type \name, @function
\name:
    li      $t2, \vector
    jr      $t2
    li      $t1, \number
    .endm

    KCALL   strcmp, 0xA0, 0x17
    KCALL   strlen, 0xA0, 0x1B
    KCALL   memcpy, 0xA0, 0x2A
    KCALL   memset, 0xA0, 0x2B
    KCALL   putchar, 0xA0, 0x3C
    KCALL   printf, 0xA0, 0x3F
    KCALL   SetConf, 0xA0, 0x9C

    KCALL   SetRCnt, 0xB0, 0x02
    KCALL   GetRCnt, 0xB0, 0x03
    KCALL   StartRCnt, 0xB0, 0x04
    KCALL   StopRCnt, 0xB0, 0x05
    KCALL   ResetRCnt, 0xB0, 0x06
    KCALL   DeliverEvent, 0xB0, 0x07
    KCALL   OpenEvent, 0xB0, 0x08
    KCALL   CloseEvent, 0xB0, 0x09
    KCALL   WaitEvent, 0xB0, 0x0A
    KCALL   TestEvent, 0xB0, 0x0B
    KCALL   EnableEvent, 0xB0, 0x0C
    KCALL   DisableEvent, 0xB0, 0x0D
    KCALL   OpenThread, 0xB0, 0x0E
    KCALL   CloseThread, 0xB0, 0x0F
    KCALL   ChangeThread, 0xB0, 0x10
    KCALL   InitPad, 0xB0, 0x12
    KCALL   StartPad, 0xB0, 0x13
    KCALL   StopPad, 0xB0, 0x14
    KCALL   PadInitOld, 0xB0, 0x15
    KCALL   PadGetButtonsOld, 0xB0, 0x16
    KCALL   ReturnFromException, 0xB0, 0x17
    KCALL   SetDefaultExitFromException, 0xB0, 0x18
    KCALL   ChangeClearPad, 0xB0, 0x5B
    KCALL   UnimplementedB0_5F, 0xB0, 0x5F

    KCALL   SysEnqIntRP, 0xC0, 0x02
    KCALL   SysDeqIntRP, 0xC0, 0x03
    KCALL   ChangeClearRCnt, 0xC0, 0x0A

    .globl EnterCriticalSection, ExitCriticalSection
    .type EnterCriticalSection, @function
EnterCriticalSection:
    li      $a0, 1
    syscall
    jr      $ra
    nop
    .type ExitCriticalSection, @function
ExitCriticalSection:
    li      $a0, 2
    syscall
    jr      $ra
    nop
