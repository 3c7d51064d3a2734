// Creation of the one guest CPU context the start-up owns for the whole run.
#pragma once

struct CPUState;

// Fills ctx with zeros, marks no pending load, points its six memory
// callbacks at the memory bus, resets the instruction cache, hands the SR and
// CAUSE words to the memory bus and the interrupt controller and registers the
// context with the debug server, and installs the services' hooks into the
// console and the start-up's into the host (startup_install_core_hooks,
// startup_install_host_hooks). The start-up then sets pc to the BIOS reset
// vector and hands the context to the guest-thread scheduler.
void startup_init_cpu_context(CPUState* ctx);
