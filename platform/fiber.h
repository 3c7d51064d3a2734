// User-level fibers: cooperative execution contexts on one host thread,
// built on ucontext with mmap'd stacks that end in an inaccessible guard
// page, so an overflow faults instead of corrupting memory.
#pragma once
#include <cstddef>

namespace platform {

struct Fiber;
using FiberEntry = void (*)(void* param);

// Makes the calling thread a fiber (its own stack); returns it. A thread
// that already is one gets its current fiber back. Never null on success.
Fiber* fiber_convert_thread();
// The fiber running on this thread; null before fiber_convert_thread.
Fiber* fiber_current();
// A new fiber that runs entry(param) on a stack of stack_bytes (rounded up
// to whole pages, plus the guard page). The entry must never return; null
// when the stack cannot be mapped.
Fiber* fiber_create(size_t stack_bytes, FiberEntry entry, void* param);
// Suspends the running fiber and resumes to.
void fiber_switch(Fiber* to);
// Frees a fiber created by fiber_create (never the running one). Null is
// ignored.
void fiber_destroy(Fiber* f);
// The fiber's usable stack: [lo, hi). Both null for a converted thread.
void fiber_stack_bounds(const Fiber* f, void** lo, void** hi);

}  // namespace platform
