// Guest system calls made by translated code.
//
// Least form until the guest-thread scheduler and syscalls are built: every
// SYSCALL continues after the instruction.
#pragma once
#include <cstdint>

struct CPUState;

// SYSCALL. 0: continue after the instruction; 1: the calling translated
// function must return to the dispatcher (the exception has been taken).
int psx_syscall(CPUState* ctx, uint32_t v0);
