// Interrupt poll point. Least form: see core/interrupts.h.
#include "core/interrupts.h"

namespace {
uint32_t* s_cause_ptr = nullptr;
}

void psx_check_interrupts(CPUState*) {}

void psx_check_interrupts_at(CPUState*, uint32_t) {}

void psx_check_interrupts_dispatch_entry(CPUState*, uint32_t) {}

void psx_irq_set_cause_ptr(uint32_t* cause) { s_cause_ptr = cause; }
