// Creation of the guest CPU context.
#include "frontend/startup_cpu.h"

#include "core/cpu_context.h"
#include "frontend/startup_hooks.h"

void startup_init_cpu_context(CPUState* ctx) {
  psx_cpu_context_init(ctx);
  // Every machine built this way (the program, its tests and benchmarks)
  // runs with the services connected.
  startup_install_core_hooks();
  startup_install_host_hooks();
}
