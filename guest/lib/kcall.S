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
    KCALL   todigit, 0xA0, 0x0A
    KCALL   strtoul, 0xA0, 0x0C
    KCALL   strtol, 0xA0, 0x0D
    KCALL   abs, 0xA0, 0x0E
    KCALL   labs, 0xA0, 0x0F
    KCALL   atoi, 0xA0, 0x10
    KCALL   atol, 0xA0, 0x11
    KCALL   atob, 0xA0, 0x12
    KCALL   strcat, 0xA0, 0x15
    KCALL   strncat, 0xA0, 0x16
    KCALL   strncmp, 0xA0, 0x18
    KCALL   strcpy, 0xA0, 0x19
    KCALL   strncpy, 0xA0, 0x1A
    KCALL   index, 0xA0, 0x1C
    KCALL   rindex, 0xA0, 0x1D
    KCALL   strchr, 0xA0, 0x1E
    KCALL   strrchr, 0xA0, 0x1F
    KCALL   strpbrk, 0xA0, 0x20
    KCALL   strspn, 0xA0, 0x21
    KCALL   strcspn, 0xA0, 0x22
    KCALL   strtok, 0xA0, 0x23
    KCALL   strstr, 0xA0, 0x24
    KCALL   toupper, 0xA0, 0x25
    KCALL   tolower, 0xA0, 0x26
    KCALL   bcopy, 0xA0, 0x27
    KCALL   bzero, 0xA0, 0x28
    KCALL   bcmp, 0xA0, 0x29
    KCALL   memmove, 0xA0, 0x2C
    KCALL   memcmp, 0xA0, 0x2D
    KCALL   memchr, 0xA0, 0x2E
    KCALL   rand, 0xA0, 0x2F
    KCALL   srand, 0xA0, 0x30
    KCALL   qsort, 0xA0, 0x31
    KCALL   lsearch, 0xA0, 0x35
    KCALL   bsearch, 0xA0, 0x36
    KCALL   getchar, 0xA0, 0x3B
    KCALL   gets, 0xA0, 0x3D
    KCALL   puts, 0xA0, 0x3E
    KCALL   FlushCache, 0xA0, 0x44
    KCALL   malloc, 0xA0, 0x33
    KCALL   free, 0xA0, 0x34
    KCALL   calloc, 0xA0, 0x37
    KCALL   realloc, 0xA0, 0x38
    KCALL   InitHeap, 0xA0, 0x39
    KCALL   SetConf, 0xA0, 0x9C

    KCALL   alloc_kernel_memory, 0xB0, 0x00
    KCALL   free_kernel_memory, 0xB0, 0x01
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
