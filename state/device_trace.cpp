/*
 * Keeps raised interrupts in a heap ring indexed by a running sequence number. Arming allocates
 * the ring once; disarming only clears the flag, so the records stay readable and a later arming
 * continues the same sequence.
 */
#include "state/device_trace.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/fntrace.h"
#include "state/trace_ring.h"

namespace {
DeviceTraceRecord* s_ring = nullptr;
uint64_t s_seq = 0;
}  // namespace

void device_trace_note_armed(int source, int value) {
  if (!s_ring) return;
  // The slot is the sequence number modulo the ring size: record 1,048,576 lands in slot 0 and
  // replaces the oldest one.
  s_ring[s_seq % kDeviceRingSize] = DeviceTraceRecord{s_seq, parity_host_cycle(), parity_host_frame(),
                                                      static_cast<uint32_t>(source), static_cast<uint32_t>(value)};
  ++s_seq;
}

void device_trace_arm(int on) {
  if (on && !s_ring) {
    s_ring = static_cast<DeviceTraceRecord*>(std::calloc(kDeviceRingSize, sizeof(DeviceTraceRecord)));
    if (!s_ring) {
      std::fprintf(stderr, "kestrovan: WARNING: device-event trace not armed (no memory for its ring)\n");
      // With the flag cleared, the inline hook stops at its test and never reaches the missing
      // ring.
      g_device_trace_armed = false;
      return;
    }
  }
  g_device_trace_armed = on != 0;
}

void device_trace_reset() {
  // Neither the allocation nor the armed flag changes here, so an armed trace goes on recording
  // from 0.
  s_seq = 0;
  if (s_ring) std::memset(s_ring, 0, kDeviceRingSize * sizeof(DeviceTraceRecord));
}

uint64_t device_trace_total() { return s_seq; }

int device_trace_get(DeviceTraceRecord* out, int max) {
  return trace_ring_copy_newest(s_ring, kDeviceRingSize, s_seq, out, max);
}

const char* device_source_str(uint32_t source) {
  static const char* const kNames[] = {"vblank", "gpu",    "cdrom", "dma",  "timer0", "timer1",
                                       "timer2", "sio0",   "sio1",  "spu",  "pio"};
  return source < 11 ? kNames[source] : "?";
}

size_t device_trace_storage_bytes() { return s_ring ? kDeviceRingSize * sizeof(DeviceTraceRecord) : 0; }
