#include "state/device_trace.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/fntrace.h"

bool g_device_trace_armed = false;

namespace {
DeviceTraceRecord* s_ring = nullptr;
uint64_t s_seq = 0;
}  // namespace

void device_trace_note_armed(int source, int value) {
  if (!s_ring) return;
  s_ring[s_seq % kDeviceRingSize] = DeviceTraceRecord{s_seq, parity_host_cycle(), parity_host_frame(),
                                                      static_cast<uint32_t>(source), static_cast<uint32_t>(value)};
  ++s_seq;
}

void device_trace_arm(int on) {
  if (on && !s_ring) {
    s_ring = static_cast<DeviceTraceRecord*>(std::calloc(kDeviceRingSize, sizeof(DeviceTraceRecord)));
    if (!s_ring) {
      std::fprintf(stderr, "kestrovan: WARNING: device-event trace not armed (no memory for its ring)\n");
      g_device_trace_armed = false;
      return;
    }
  }
  g_device_trace_armed = on != 0;
}

void device_trace_reset() {
  s_seq = 0;
  if (s_ring) std::memset(s_ring, 0, kDeviceRingSize * sizeof(DeviceTraceRecord));
}

uint64_t device_trace_total() { return s_seq; }

int device_trace_get(DeviceTraceRecord* out, int max) {
  if (!out || max <= 0 || !s_ring) return 0;
  uint64_t n = s_seq < kDeviceRingSize ? s_seq : kDeviceRingSize;
  if (n > static_cast<uint64_t>(max)) n = static_cast<uint64_t>(max);
  const uint64_t first = s_seq - n;
  for (uint64_t i = 0; i < n; ++i) out[i] = s_ring[(first + i) % kDeviceRingSize];
  return static_cast<int>(n);
}

const char* device_source_str(uint32_t source) {
  static const char* const kNames[] = {"vblank", "gpu",    "cdrom", "dma",  "timer0", "timer1",
                                       "timer2", "sio0",   "sio1",  "spu",  "pio"};
  return source < 11 ? kNames[source] : "?";
}

size_t device_trace_storage_bytes() { return s_ring ? kDeviceRingSize * sizeof(DeviceTraceRecord) : 0; }
