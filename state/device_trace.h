// The device-event trace: every interrupt request with the guest clock and
// the host frame, in a ring of 1,048,576 records allocated when the trace is
// first armed. Disarmed, the hook is one flag test. Main thread only.
#pragma once
#include <cstddef>
#include <cstdint>

struct DeviceTraceRecord {
  uint64_t seq;
  uint64_t cycle;
  uint32_t frame;
  uint32_t source;  // the interrupt number
  uint32_t value;   // the raising device's own argument
};

constexpr uint32_t kDeviceRingSize = 1048576;

// Set while the trace is armed; defined by the console, which tests it
// where it raises an interrupt.
extern bool g_device_trace_armed;

void device_trace_note_armed(int source, int value);
// Appends a record of a raised interrupt while the trace is armed.
inline void device_trace_note(int source, int value) {
  if (g_device_trace_armed) [[unlikely]]
    device_trace_note_armed(source, value);
}

// Arms (1) or disarms the trace; arming allocates the ring on first use and
// leaves the trace disarmed with a warning when that fails.
void device_trace_arm(int on);
inline int device_trace_is_armed() { return g_device_trace_armed ? 1 : 0; }
// Total 0, ring zeroed.
void device_trace_reset();
uint64_t device_trace_total();
// The newest min(total, ring size, max) records, oldest first.
int device_trace_get(DeviceTraceRecord* out, int max);
// "vblank", "gpu", "cdrom", "dma", "timer0", "timer1", "timer2", "sio0",
// "sio1", "spu", "pio" for 0..10, else "?".
const char* device_source_str(uint32_t source);
// Bytes held by the ring (0 until first armed).
size_t device_trace_storage_bytes();
