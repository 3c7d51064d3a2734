// Forgetting a test's own guest CPU context. Making one
// (psx_cpu_context_init, or the start-up's startup_init_cpu_context) hands
// its SR and CAUSE words to the memory bus and the interrupt controller and
// the context itself to the diagnostics, which keep them once it is gone: a
// dead SR word that happens to isolate the cache drops every later store of
// the process's other tests.
#pragma once
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_hooks.h"

namespace kvtest {

inline void forget_cpu_context() {
  memory_set_sr_ptr(nullptr);
  psx_irq_set_cause_ptr(nullptr);
  debug_cpu_ptr = nullptr;
}

}  // namespace kvtest
