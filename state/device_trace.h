// The device trace.
//
// Least form until the traces are built: the trace is never armed, so
// nothing is recorded.
#pragma once

// Appends a record of a raised interrupt when the trace is armed.
void device_trace_note(int irq, int source);

// Arms (1) or disarms the device-event trace. Least form: nothing is kept.
void device_trace_arm(int on);
