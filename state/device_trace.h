// The device trace.
//
// Least form until the traces are built: the trace is never armed, so
// nothing is recorded.
#pragma once

// Appends a record of a raised interrupt when the trace is armed.
void device_trace_note(int irq, int source);
