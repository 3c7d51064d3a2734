// Recording stand-ins for the devices the scheduler drives: each source has a
// programmable next event (an absolute cycle) and, optionally, a period that
// reschedules it when it fires; every call the scheduler makes is logged
// with the clock it saw.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/psx_devices.h"

namespace kvtest {

// Event sources, in the scheduler's query order.
enum Source { kVblank, kTimers, kCdrom, kDma, kSio, kSpu, kSourceCount };

constexpr uint64_t kNoEvent = ~0ull;

struct DeviceCall {
  std::string who;  // "sio", "cdrom", "dma", "timers", "irq", "spu", "svc"
  uint32_t cycles;  // cycles of the step (0 for "spu" and "svc")
  uint64_t clock;   // psx_cycle_count seen by the call
  bool operator==(const DeviceCall&) const = default;
};

struct FakeDevices {
  static uint64_t event[kSourceCount];
  static uint64_t period[kSourceCount];
  static uint32_t answer_zero[kSourceCount];  // nonzero: the query answers 0 (due) this often
  static std::vector<DeviceCall> calls;
  static int card_protocol_active;
  static int sio_seq;
  static uint32_t spu_ctrl;
  // Called from inside the timers' advance, when set.
  static void (*on_timers_advance)(uint32_t cycles);

  static void reset();
  // The table that routes every service to these stand-ins.
  static PsxDeviceServices services();
  // Only the steps of one device, as (cycles, clock) pairs.
  static std::vector<std::pair<uint32_t, uint64_t>> steps(const std::string& who);
};

// Installs FakeDevices for the test and puts the devices' own services back
// afterwards; the clock and the interrupt controller start from reset.
class FakeDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  PsxDeviceServices saved_{};
};

}  // namespace kvtest
