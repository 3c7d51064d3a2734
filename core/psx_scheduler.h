// The top-level guest entry, the guest-thread scheduler and the guest system
// calls made by translated code.
//
// psx_scheduler_run is where the start-up hands over the CPU context, and
// the landing place of every long jump to g_scheduler_jmpbuf (a thread
// switch, a save-state resume, an exit). Guest threads are the kernel's own:
// their control blocks (TCBs) live in guest RAM. Two back ends switch them:
// the deterministic one unwinds to the scheduler and resumes the target from
// its block; the host-fiber one gives every guest thread a fiber of its own.
//
// Long-jump rule: no C++ object with a destructor may live in any frame
// between the arming of g_scheduler_jmpbuf in psx_scheduler_run and a jump
// to it (dispatch loop, translated code, interpreter, exception delivery).
#pragma once
#include <csetjmp>
#include <cstdint>

struct CPUState;

// TCB layout (192 bytes) and states.
constexpr uint32_t PSX_TCB_SIZE = 192;
constexpr uint32_t PSX_TCB_STATUS_IN_USE = 0x4000;
constexpr uint32_t PSX_TCB_STATUS_FREE = 0x1000;
constexpr uint32_t PSX_TCB_OFF_PC = 136;
constexpr uint32_t PSX_TCB_OFF_HI = 140;
constexpr uint32_t PSX_TCB_OFF_LO = 144;
constexpr uint32_t PSX_TCB_OFF_SR = 148;
constexpr uint32_t PSX_TCB_OFF_CAUSE = 152;
// Offset of general register n (1-31; 26 is never written nor read by the
// save and restore).
constexpr uint32_t psx_tcb_reg_offset(uint32_t n) { return n <= 25 ? 12 + 4 * (n - 1) : 116 + 4 * (n - 27); }

// The scheduler's escape record. Codes: 0 start or continue with the
// current thread; 1 thread switch (tcb names the target); 2 resume at pc;
// 3 leave, the top-level dispatch returned; 4 leave, return to the lobby;
// 5 fatal stop.
struct PsxSchedEscape {
  uint32_t code;
  uint32_t tcb;
  uint32_t pc;
};
extern PsxSchedEscape g_sched_escape;
extern std::jmp_buf g_scheduler_jmpbuf;
extern int32_t g_in_scheduler_run;
extern int32_t g_sched_top_level_resume;
// The TCB that switched to the running thread; it gets the CPU back when
// that thread's top-level code returns.
extern uint32_t g_sched_return_tcb;
extern int32_t g_return_to_lobby_req;
// Why the CPU pc was last set to 0 here: 0 thread fiber started, 1 switch to
// the running thread (fibers), 2 ChangeThread returned (fibers), 3 critical
// section call, 4 unknown dispatch survived.
extern int32_t g_pc0_reason;

struct PsxSchedEscapeRecord {
  uint32_t seq, frame, kind, from_tcb, to_tcb, zero, pc, ra, sp;
};
extern PsxSchedEscapeRecord g_sched_escape_ring[256];
extern uint64_t g_sched_escape_seq;
struct PsxThreadCtxRecord {
  uint32_t seq, frame;
  uint8_t kind;  // 0 save, 1 restore
  uint32_t tcb, resume_pc, sp, ra, sr, epc;
};
extern PsxThreadCtxRecord g_thread_ctx_ring[256];
extern uint64_t g_thread_ctx_ring_seq;

// Top-level guest entry; returns 3 (the top-level dispatch ended) or 4
// (return to the lobby requested).
int psx_scheduler_run(CPUState* ctx);
// Save-state resume at pc (long-jumps to the scheduler; fatal for a pc that
// cannot be dispatched).
[[noreturn]] void psx_scheduler_resume_at(uint32_t pc);
int psx_scheduler_top_level_resume_active();
void psx_scheduler_top_level_resume_clear();

// Back-end choice: nonzero = deterministic. PSX_HLE_SCHEDULER (non-empty:
// first character "0" selects host fibers) wins over the default.
void psx_hle_scheduler_set_default(int deterministic);
int psx_hle_scheduler_enabled();
// The choice from an environment value and a default (uncached).
int psx_hle_scheduler_parse(const char* value, int default_deterministic);
// Fiber stack size in bytes from a PSX_FIBER_STACK_KB value: unset or empty
// 1024 KiB, below 256 KiB counts as 256 KiB.
uint64_t psx_fiber_stack_bytes_parse(const char* value);
uint64_t psx_fiber_stack_bytes();

// The current TCB (0 when none): the first word of the process control
// block whose address kernel word 0x108 holds.
uint32_t psx_sched_current_tcb(CPUState* ctx);
// Makes tcb current (nothing when kernel word 0x108 is 0).
void psx_sched_set_current_tcb(CPUState* ctx, uint32_t tcb);
// 1 when tcb lies in the kernel's TCB table on a block boundary.
int psx_sched_tcb_valid(CPUState* ctx, uint32_t tcb);
void psx_sched_save_context(CPUState* ctx, uint32_t tcb, uint32_t resume_pc);
void psx_save_context_to_tcb(CPUState* ctx, uint32_t tcb, uint32_t resume_pc);
// Loads the context from tcb; returns its resume pc (also put in k0).
uint32_t psx_restore_context_from_tcb(CPUState* ctx, uint32_t tcb);

// SYSCALL (translated code sets pc to the SYSCALL's address first). v0 is
// not used. 0: continue after the instruction; 1: the calling translated
// function must return to the dispatcher.
int psx_syscall(CPUState* ctx, uint32_t v0);

// 1 unless pc is 0 or the exception sentinel 0x80000048.
int psx_is_dispatchable(uint32_t pc);

void psx_request_return_to_lobby();
int psx_return_to_lobby_requested();
void psx_clear_return_to_lobby();

// Writes msg and a newline to "psx_crash.txt" in the working directory, then
// stops through the fatal halt.
[[noreturn]] void trap_crash(const char* msg);
// The context's read32 of addr (a memory reader for the parity trace).
uint32_t traps_parity_rw(CPUState* ctx, uint32_t addr);

// Entry of every guest-thread fiber; param is the slot.
void psx_thread_fiber_entry(void* slot);

// The host-fiber operations (platform/fiber.h).
namespace platform {
struct Fiber;
}
platform::Fiber* psx_fiber_convert_thread();
platform::Fiber* psx_fiber_current();
platform::Fiber* psx_fiber_create(uint64_t stack_bytes, void (*entry)(void*), void* param);
void psx_fiber_switch(platform::Fiber* to);
void psx_fiber_destroy(platform::Fiber* f);
// Stack bounds of the running fiber ([lo, hi); null for the start-up
// thread): stack depth is measured from these while a guest-thread fiber
// runs.
void psx_fiber_current_stack(void** lo, void** hi);
// Forgets every host-fiber slot (fibers not running are freed).
void psx_scheduler_reset_fibers();
