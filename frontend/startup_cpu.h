// Creation of the one guest CPU context the start-up owns for the whole run.
#pragma once

struct CPUState;

// The console's own set-up of ctx (psx_cpu_context_init: zeros, the memory
// callbacks, the instruction cache, the SR and CAUSE words, the diagnostics'
// context), then the services' hooks installed into the console and the
// start-up's into the host (startup_install_core_hooks,
// startup_install_host_hooks). The start-up then sets pc to the BIOS reset
// vector and hands the context to the guest-thread scheduler.
void startup_init_cpu_context(CPUState* ctx);
