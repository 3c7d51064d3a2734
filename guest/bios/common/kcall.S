/* Kernel calls for the shell and the boot loader: t1 = function number,
   then through the trampoline at 0xA0, 0xB0 or 0xC0; SYSCALLs for the
   critical sections. */
    .set noreorder
    .text

    .macro KCALL name, vector, number
    .globl \name
\name:
    li      $t2, \vector
    jr      $t2
    li      $t1, \number
    .endm

    KCALL   printf, 0xA0, 0x3F
    KCALL   memcpy, 0xA0, 0x2A
    KCALL   memset, 0xA0, 0x2B
    KCALL   SetConf, 0xA0, 0x9C
    KCALL   OpenEvent, 0xB0, 0x08
    KCALL   CloseEvent, 0xB0, 0x09
    KCALL   TestEvent, 0xB0, 0x0B
    KCALL   EnableEvent, 0xB0, 0x0C
    KCALL   DisableEvent, 0xB0, 0x0D

    .globl EnterCriticalSection, ExitCriticalSection
EnterCriticalSection:
    li      $a0, 1
    syscall
    jr      $ra
    nop
ExitCriticalSection:
    li      $a0, 2
    syscall
    jr      $ra
    nop
