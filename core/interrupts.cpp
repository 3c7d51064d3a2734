// Interrupt poll point. Least form: see core/interrupts.h.
#include "core/interrupts.h"

namespace {
uint32_t* s_cause_ptr = nullptr;
}

void psx_check_interrupts(CPUState*) {}

void psx_check_interrupts_at(CPUState*, uint32_t) {}

void psx_check_interrupts_dispatch_entry(CPUState*, uint32_t) {}

void psx_irq_set_cause_ptr(uint32_t* cause) { s_cause_ptr = cause; }

// --- Interrupt registers as the memory bus sees them ---------------------

uint32_t i_stat = 0;
uint32_t i_mask = 0;

void psx_irq_refresh_cause_ip2() {
  if (!s_cause_ptr) return;
  if (i_stat & i_mask & 0x7FFu)
    *s_cause_ptr |= 0x400u;
  else
    *s_cause_ptr &= ~0x400u;
}

int psx_get_in_exception() { return 0; }

void psx_irq_raise(int irq, int) {
  if (irq >= 0 && irq < 32) i_stat |= 1u << irq;
  psx_irq_refresh_cause_ip2();
}

uint32_t psx_last_irq_check_pc() { return 0; }

uint32_t psx_compiled_irq_resume_pc() { return 0; }
