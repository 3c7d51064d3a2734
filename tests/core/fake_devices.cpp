/*
 * Fakes the device side of the scheduler from static arrays, so a test can plan events and read
 * back the calls made. The distance queries compare a source's event with psx_cycle_count. An
 * advance logs itself first and then fires the event if it is due. All state is static because the
 * service table holds plain function pointers, so reset() must run before each use.
 */
#include "fake_devices.h"

#include "core/interrupts.h"
#include "core/lockstep.h"
#include "core/psx_cycles.h"
#include "core/psx_exception.h"

namespace kvtest {

uint64_t FakeDevices::event[kSourceCount];
uint64_t FakeDevices::period[kSourceCount];
uint32_t FakeDevices::answer_zero[kSourceCount];
std::vector<DeviceCall> FakeDevices::calls;
int FakeDevices::card_protocol_active = 0;
int FakeDevices::sio_seq = 0;
uint32_t FakeDevices::spu_ctrl = 0;
void (*FakeDevices::on_timers_advance)(uint32_t) = nullptr;

namespace {

template <int S>
uint32_t distance() {
  // Wins over the event time, even over kNoEvent.
  if (FakeDevices::answer_zero[S]) return 0;
  const uint64_t e = FakeDevices::event[S];
  if (e == kNoEvent) return 0xFFFFFFFFu;
  // An event at 1500 with the clock at 1200 answers 300; one at or behind the clock answers 0.
  return e > psx_cycle_count ? uint32_t(e - psx_cycle_count) : 0;
}

template <int S>
uint32_t distance_masked(uint32_t) {
  return distance<S>();
}

// A source whose event time has come fires and is rescheduled.
template <int S>
void fire_if_due() {
  uint64_t& e = FakeDevices::event[S];
  if (e == kNoEvent || psx_cycle_count < e) return;
  // Counts from the event, not from the clock: event 1000 with period 500, fired at 1100, moves to
  // 1500. One call adds a single period.
  e = FakeDevices::period[S] ? e + FakeDevices::period[S] : kNoEvent;
}

template <int S>
void advance(uint32_t k) {
  static const char* const names[kSourceCount] = {"irq", "timers", "cdrom", "dma", "sio", "spu"};
  FakeDevices::calls.push_back({names[S], k, psx_cycle_count});
  // Runs before the firing check, so a hook that moves the event or the clock changes whether this
  // call fires it.
  if (S == kTimers && FakeDevices::on_timers_advance) FakeDevices::on_timers_advance(k);
  fire_if_due<S>();
}

void spu_service() {
  FakeDevices::calls.push_back({"spu", 0, psx_cycle_count});
  fire_if_due<kSpu>();
}

void service_events() { FakeDevices::calls.push_back({"svc", 0, psx_cycle_count}); }

int fake_sio_seq() { return FakeDevices::sio_seq; }
int fake_card_active() { return FakeDevices::card_protocol_active; }
uint32_t fake_spu_ctrl() { return FakeDevices::spu_ctrl; }

}  // namespace

void FakeDevices::reset() {
  for (int i = 0; i < kSourceCount; ++i) {
    // Zeroed statics would mean an event due at cycle 0, hence the explicit kNoEvent.
    event[i] = kNoEvent;
    period[i] = 0;
    answer_zero[i] = 0;
  }
  calls.clear();
  card_protocol_active = 0;
  sio_seq = 0;
  spu_ctrl = 0;
  on_timers_advance = nullptr;
}

PsxDeviceServices FakeDevices::services() {
  // Filled by position: the order must follow the fields of PsxDeviceServices.
  return PsxDeviceServices{
      distance<kVblank>,
      distance_masked<kTimers>,
      distance_masked<kCdrom>,
      distance<kDma>,
      distance_masked<kSio>,
      distance<kSpu>,
      advance<kSio>,
      advance<kCdrom>,
      advance<kDma>,
      advance<kTimers>,
      advance<kVblank>,
      spu_service,
      service_events,
      distance_masked<kDma>,
      fake_sio_seq,
      fake_card_active,
      fake_spu_ctrl,
      distance_masked<kDma>,
  };
}

std::vector<std::pair<uint32_t, uint64_t>> FakeDevices::steps(const std::string& who) {
  std::vector<std::pair<uint32_t, uint64_t>> out;
  for (const DeviceCall& c : calls)
    if (c.who == who) out.emplace_back(c.cycles, c.clock);
  return out;
}

void FakeDeviceTest::SetUp() {
  // Must come before the table is replaced, or TearDown would put the fakes back.
  saved_ = g_psx_devices;
  FakeDevices::reset();
  g_psx_devices = FakeDevices::services();
  g_event_step_conservative = 0;
  g_ls_replay_active = 0;
  psx_cycles_reset_for_boot();
  interrupts_init();
  psx_irq_set_cause_ptr(nullptr);
}

void FakeDeviceTest::TearDown() {
  g_psx_devices = saved_;
  g_event_step_conservative = 0;
  g_ls_replay_active = 0;
  psx_cycle_replay_end();
  psx_cycles_reset_for_boot();
  interrupts_init();
}

}  // namespace kvtest
