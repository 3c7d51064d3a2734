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

// --- Interrupt registers as the memory bus sees them ---------------------
// Least form until the interrupt controller is built: plain registers, the
// IP2 refresh, and no exception handler ever running.

// Pending interrupt lines; guest writes acknowledge (the memory bus).
extern uint32_t i_stat;
// Enabled interrupt lines, bits 0-10.
extern uint32_t i_mask;
// Sets CAUSE bit 10 when (i_stat AND i_mask AND 0x7FF) is non-zero and clears
// it otherwise; other CAUSE bits stay. Does nothing before the CAUSE word is
// known.
void psx_irq_refresh_cause_ip2();
// 1 while a guest interrupt handler runs.
int psx_get_in_exception();
// Raises interrupt irq (sets its i_stat bit and refreshes CAUSE bit 10);
// source identifies the raiser for device tracing.
void psx_irq_raise(int irq, int source);
// Guest PC of the last interrupt poll point and the resume PC of a
// compiled-code interrupt; 0 when none (least form: always 0).
uint32_t psx_last_irq_check_pc();
uint32_t psx_compiled_irq_resume_pc();
