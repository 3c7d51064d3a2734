/*
 * Runs several stacks on one thread by saving and restoring ucontext records. A thread joins in
 * through a thread-local Fiber that stands for its own stack, while created fibers are heap
 * records with a mapped stack, entered through the trampoline on the first switch to them.
 * t_current holds the running fiber of each thread, and fiber_switch keeps it up to date.
 */
#include "platform/fiber.h"

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace platform {

struct Fiber {
  ucontext_t uc;
  void* map = nullptr;  // guard page + stack; null for a converted thread
  size_t map_bytes = 0;
  FiberEntry entry = nullptr;
  void* param = nullptr;
};

namespace {

thread_local Fiber* t_current = nullptr;
thread_local Fiber t_thread_fiber;

size_t page_size() {
  static const size_t p = [] {
    long v = sysconf(_SC_PAGESIZE);
    return v > 0 ? size_t(v) : size_t(4096);
  }();
  return p;
}

// makecontext passes int arguments only: the fiber pointer goes in two
// 32-bit halves.
void trampoline(unsigned lo, unsigned hi) {
  Fiber* f = reinterpret_cast<Fiber*>((uintptr_t(hi) << 32) | uintptr_t(lo));
  f->entry(f->param);
  // uc_link is null, so returning from here would end the whole thread; the process stops with a
  // message instead.
  std::fprintf(stderr, "kestrovan: ERROR: fiber entry returned\n");
  std::abort();
}

}  // namespace

Fiber* fiber_convert_thread() {
  if (!t_current) t_current = &t_thread_fiber;
  return t_current;
}

Fiber* fiber_current() { return t_current; }

Fiber* fiber_create(size_t stack_bytes, FiberEntry entry, void* param) {
  if (!entry) return nullptr;
  const size_t page = page_size();
  // With 4096-byte pages a request of 10000 becomes 12288, and the mapping 16384 with the guard.
  // Zero, or a size so large that the sum wraps, gives 0 and is refused.
  const size_t stack = (stack_bytes + page - 1) / page * page;
  if (stack == 0) return nullptr;
  const size_t total = stack + page;
  void* map = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (map == MAP_FAILED) return nullptr;
  // Stacks grow down: the lowest page is the guard.
  if (mprotect(map, page, PROT_NONE) != 0) {
    munmap(map, total);
    return nullptr;
  }
  Fiber* f = new Fiber;
  f->map = map;
  f->map_bytes = total;
  f->entry = entry;
  f->param = param;
  if (getcontext(&f->uc) != 0) {
    munmap(map, total);
    delete f;
    return nullptr;
  }
  f->uc.uc_stack.ss_sp = static_cast<char*>(map) + page;
  f->uc.uc_stack.ss_size = stack;
  f->uc.uc_link = nullptr;
  const uintptr_t p = reinterpret_cast<uintptr_t>(f);
  makecontext(&f->uc, reinterpret_cast<void (*)()>(trampoline), 2, unsigned(p & 0xFFFFFFFFu), unsigned(p >> 32));
  return f;
}

void fiber_switch(Fiber* to) {
  Fiber* from = fiber_convert_thread();
  if (!to || to == from) return;
  // Set before the swap: the code after swapcontext runs only when another fiber switches back
  // here, and that switch sets t_current itself.
  t_current = to;
  swapcontext(&from->uc, &to->uc);
}

void fiber_destroy(Fiber* f) {
  // The running fiber still needs its stack, and a thread's own Fiber has no map and did not come
  // from new, so neither is freed.
  if (!f || f == t_current || !f->map) return;
  munmap(f->map, f->map_bytes);
  delete f;
}

void fiber_stack_bounds(const Fiber* f, void** lo, void** hi) {
  void* l = nullptr;
  void* h = nullptr;
  if (f && f->map) {
    l = static_cast<char*>(f->map) + page_size();
    h = static_cast<char*>(f->map) + f->map_bytes;
  }
  if (lo) *lo = l;
  if (hi) *hi = h;
}

}  // namespace platform
