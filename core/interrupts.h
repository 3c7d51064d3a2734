// The interrupt poll point that translated code calls at every transfer of
// control, and the link to the CPU's CAUSE register.
//
// Least form until the interrupt controller is built: no interrupt is ever
// pending, so every poll returns at once.
#pragma once
#include <cstdint>

struct CPUState;

// The poll point.
void psx_check_interrupts(CPUState* ctx);
// The poll point with resume_pc as the address execution continues at.
void psx_check_interrupts_at(CPUState* ctx, uint32_t resume_pc);
// The poll made when translated game code is entered at pc.
void psx_check_interrupts_dispatch_entry(CPUState* ctx, uint32_t pc);
// Where the CPU's CAUSE word lives (the start-up passes its CPUState's).
void psx_irq_set_cause_ptr(uint32_t* cause);
