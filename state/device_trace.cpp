// Device trace. Least form: see state/device_trace.h.
#include "state/device_trace.h"

void device_trace_note(int, int) {}

void device_trace_arm(int) {}
