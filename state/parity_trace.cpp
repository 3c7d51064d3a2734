// Parity trace. Least form: see state/parity_trace.h.
#include "state/parity_trace.h"

void parity_trace_note_write(uint32_t, uint32_t, uint32_t) {}

int parity_trace_is_armed() { return 0; }

void parity_trace_record(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, ParityWordReader, void*) {}

void parity_trace_config(uint32_t, uint32_t, uint32_t, uint32_t, const uint32_t*, int) {}
void parity_trace_arm(int) {}
