// The parity trace's store notes.
//
// Least form until the parity trace is built: it is never armed, so a note
// records nothing.
#pragma once
#include <cstdint>

// A guest store of length bytes at address by the instruction at store_pc.
void parity_trace_note_write(uint32_t address, uint32_t length, uint32_t store_pc);
