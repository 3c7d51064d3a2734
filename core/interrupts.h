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

// ---- Interrupt lines -------------------------------------------------------
// Least form until the interrupt controller is built: raising sets the bit
// in i_stat and nothing else; no exception is ever in progress and the poll
// latches stay 0.

// Pending interrupt bits (bit n = interrupt n).
extern uint32_t i_stat;
// Raises interrupt irq; source identifies the raiser for device tracing.
void psx_irq_raise(int irq, int source);
// Non-zero while the guest is inside exception handling.
int psx_get_in_exception();
// Guest PC of the last interrupt poll point and the resume PC of a
// compiled-code interrupt; 0 when none.
uint32_t psx_last_irq_check_pc();
uint32_t psx_compiled_irq_resume_pc();
