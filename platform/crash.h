// Native fault details and stack capture for the crash and freeze reports.
//
// Everything marked "signal-safe" uses only static storage and system calls
// that may run inside a signal handler (open, read, close, write).
#pragma once

#include <pthread.h>
#include <signal.h>

#include <cstddef>
#include <cstdint>

namespace platform {

struct CrashFault {
  int signo;
  int code;                // si_code
  uint64_t address;        // instruction pointer at the fault
  const char* access;      // "read", "write", "execute" or "?"
  uint64_t fault_addr;     // si_addr for memory faults, else 0
  uint64_t rip, rsp, rax, rcx, rdx, r8, r9;
  unsigned long thread_id;
};

// Fills `out` from a SA_SIGINFO handler's arguments. Signal-safe.
void crash_fault_from_signal(int signo, const siginfo_t* info, const void* ucontext, CrashFault* out);

// Access kind of a page fault from the x86-64 error code bits (bit 1 write,
// bit 4 instruction fetch).
const char* crash_access_from_error_code(uint64_t err);

struct CrashRegion {
  uint64_t lo, hi;
  bool readable, executable;
  uint64_t file_offset;
  char path[256];
};

// Reads /proc/self/maps into a static table; returns the number of regions.
// Signal-safe.
int crash_maps_load();
// The region holding `addr` in the table last loaded; null when none.
const CrashRegion* crash_maps_find(uint64_t addr);

// Module (shared object or executable) holding `addr` through dladdr.
bool crash_module_of(uint64_t addr, const char** path, uint64_t* base);

// Symbol (may be null) and module through dladdr; not signal-safe.
bool crash_symbol_of(uint64_t addr, const char** symbol, uint64_t* symbol_addr, const char** path, uint64_t* base);

// Caches the executable's load base and text range (dl_iterate_phdr) and the
// calling thread's stack bounds (pthread_getattr_np). Call once at start-up,
// from the main thread.
void crash_platform_init();
bool crash_text_range(uint64_t* base, uint64_t* lo, uint64_t* hi);
// Stack bounds of the thread that called crash_platform_init, or, for any
// other thread, of the maps region holding `sp`. Signal-safe once the maps
// table is loaded.
bool crash_stack_bounds(uint64_t sp, uint64_t* lo, uint64_t* hi);

// Main-thread stack capture: the target thread, interrupted by a signal,
// records backtrace() into a preallocated buffer and resumes at once; the
// caller formats afterwards. thread_stack_capture_install picks the signal
// and warms backtrace() up so that the handler never allocates.
bool thread_stack_capture_install();
// Returns the number of frames captured (0 on failure or timeout).
int thread_stack_capture(pthread_t thread, void** frames, int max_frames, int timeout_ms);

}  // namespace platform
