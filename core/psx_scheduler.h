// Guest system calls made by translated code, and the points where the
// interrupt poll point meets the guest-thread scheduler.
//
// Least form until the guest-thread scheduler and syscalls are built: every
// SYSCALL continues after the instruction; the deterministic back end is the
// one chosen; the current thread is read and set through the kernel's
// process control block, but a thread's context is not stored; nothing arms
// the scheduler's jump buffer yet.
#pragma once
#include <csetjmp>
#include <cstdint>

struct CPUState;

// SYSCALL. 0: continue after the instruction; 1: the calling translated
// function must return to the dispatcher (the exception has been taken).
int psx_syscall(CPUState* ctx, uint32_t v0);

// The scheduler's escape record, read after a long jump to
// g_scheduler_jmpbuf: code 1 is a thread switch (tcb names the target).
struct PsxSchedEscape {
  uint32_t code;
  uint32_t tcb;
  uint32_t pc;
};
extern PsxSchedEscape g_sched_escape;
// The scheduler loop's jump buffer. No C++ object with a destructor may live
// between its arming and a long jump to it.
extern std::jmp_buf g_scheduler_jmpbuf;

// Nonzero when the deterministic (same-thread) back end runs the threads.
int psx_hle_scheduler_enabled();
// Nonzero while a save-state resume at top level is in progress.
int psx_scheduler_top_level_resume_active();
// The current thread control block (0 when none): the first word of the
// process control block whose address kernel word 0x108 holds.
uint32_t psx_sched_current_tcb(CPUState* ctx);
// Makes tcb current (nothing when kernel word 0x108 is 0).
void psx_sched_set_current_tcb(CPUState* ctx, uint32_t tcb);
// Stores the context into tcb with resume_pc as its resume address.
void psx_sched_save_context(CPUState* ctx, uint32_t tcb, uint32_t resume_pc);
// 1 unless pc is 0 or the exception sentinel 0x80000048.
int psx_is_dispatchable(uint32_t pc);
