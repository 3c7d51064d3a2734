// The guest clock: batching of charges, the device scheduler's chunks and
// service point, the synchronisation before I/O, the slow modes and the
// resets, against recording devices with programmable events.
#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "core/cpu_state.h"
#include "core/lockstep.h"
#include "core/psx_cycles.h"
#include "core/psx_hooks.h"
#include "fake_devices.h"
#include "host/host_loop.h"

using kvtest::DeviceCall;
using kvtest::FakeDevices;
using Steps = std::vector<std::pair<uint32_t, uint64_t>>;

namespace {

// Fixture that arms the counter of scheduler runs around each test. The tests drive the clock in
// two ways: catch_up places it directly and runs the scheduler once, while psx_cyc_charge goes
// through the batch and lets the service point decide when the scheduler runs.
class ClockTest : public kvtest::FakeDeviceTest {
 protected:
  void SetUp() override {
    FakeDeviceTest::SetUp();
    // g_plp_svc_calls only counts while this flag is set, so the tests that compare run counts
    // depend on it.
    g_plp_cycle_diag = 1;
    g_plp_svc_calls = 0;
  }
  void TearDown() override {
    g_plp_cycle_diag = 0;
    FakeDeviceTest::TearDown();
  }
  // Devices synced at 0; the clock is moved to `to` and the scheduler runs.
  static void catch_up(uint64_t to) {
    // Writing the clock directly bypasses the batch, so the whole distance is left to a single
    // scheduler run.
    psx_cycle_count = to;
    psx_devices_service_to_now();
  }
  // Runs the scheduler once at 0 so the service point is set from the
  // devices, then forgets the calls it made.
  static void settle() {
    // After a reset the service point is 0 and the first charge would run the scheduler at once.
    // Running it here, at clock 0, leaves a real service point, so a later charge can stay in the
    // batch.
    psx_devices_service_to_now();
    FakeDevices::calls.clear();
    g_plp_svc_calls = 0;
  }
};

// The service point is the clock plus the smallest distance a device reports, held between 1 and
// 16384. The clock is 0 in each case, so the absolute service point equals the distance.
TEST_F(ClockTest, ServicePointIsTheNearestEventWithinBounds) {
  struct Case {
    const char* name;
    int source;  // -1: every device idle
    uint64_t event;
    bool answers_zero;
    uint64_t expected_ahead;
  } cases[] = {
      {"all idle", -1, 0, false, 16384},
      {"vblank 1 away", kvtest::kVblank, 1, false, 1},
      {"root counter 300 away", kvtest::kTimers, 300, false, 300},
      {"CD-ROM 16384 away", kvtest::kCdrom, 16384, false, 16384},
      {"DMA 16385 away is capped", kvtest::kDma, 16385, false, 16384},
      {"serial port 40 away", kvtest::kSio, 40, false, 40},
      {"SPU 768 away", kvtest::kSpu, 768, false, 768},
      {"a device answering 0 counts as 1", kvtest::kSio, 0, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fakes and the clock are both reset, since an event or a synced position left by the
    // previous case would change the next distance.
    FakeDevices::reset();
    psx_cycles_reset_for_boot();
    if (c.source >= 0) {
      FakeDevices::event[c.source] = c.event;
      FakeDevices::answer_zero[c.source] = c.answers_zero;
    }
    psx_devices_service_to_now();
    EXPECT_EQ(psx_next_service_cycle, c.expected_ahead);
    EXPECT_EQ(psx_in_device_service, 0);
  }
}

// The stop poll (it ends the program once a stop signal came) runs once per
// 65,536 cycles of guest time, the first at the first service, however the
// clock gets there: a guest inside its exception handler reaches no vblank
// but still runs the clock.
TEST_F(ClockTest, TheStopPollRunsOncePerWatchdogPeriodOfGuestTime) {
  // Static storage lets the captureless lambda reach the counter. It is set to 0 separately
  // because a static keeps its value when the test is repeated in one process.
  static int polls;
  polls = 0;
  g_psx_hooks.stop_poll = [] { ++polls; };
  struct Case {
    uint64_t to;
    // The count is cumulative. The first poll comes at clock 1, so the next are due at 65537 and
    // 131073. The jump from there to 400000 spans several periods but adds a single poll: missed
    // periods are not made up.
    int polls;
  } cases[] = {{1, 1}, {65536, 1}, {65537, 2}, {131072, 2}, {131073, 3}, {400000, 4}};
  for (const Case& c : cases) {
    catch_up(c.to);
    EXPECT_EQ(polls, c.polls) << "clock " << c.to;
  }
  // The hook is global, so it is cleared before other tests run the scheduler.
  g_psx_hooks.stop_poll = nullptr;
}

// A chunk that would end on an event stops one cycle short, and the event's cycle becomes a step
// of its own. With the event at 10 and the clock at 10, the devices get 9 cycles and then 1. With
// the event at 11 it lies past the target and nothing is split.
TEST_F(ClockTest, ChunkEndingOnAnEventIsSplitSoTheEventCycleIsSteppedAlone) {
  struct Case {
    const char* name;
    uint64_t event;  // absolute cycle of the serial port's event
    uint64_t catch_up;
    Steps steps;  // (cycles, clock seen by the device during the step)
  } cases[] = {
      {"event exactly 10 ahead: 9 then 1", 10, 10, {{9, 9}, {1, 10}}},
      {"event 11 ahead: one step of 10", 11, 10, {{10, 10}}},
      {"event 1 ahead: 1, then the rest", 1, 10, {{1, 1}, {9, 10}}},
      {"event 2 ahead: 1 and 1, then the rest", 2, 10, {{1, 1}, {1, 2}, {8, 10}}},
      {"catch-up of 1 onto the event", 1, 1, {{1, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDevices::reset();
    psx_cycles_reset_for_boot();
    FakeDevices::event[kvtest::kSio] = c.event;
    catch_up(c.catch_up);
    EXPECT_EQ(FakeDevices::steps("sio"), c.steps);
    EXPECT_EQ(psx_cycle_count, c.catch_up);
    // The devices have to end exactly at the target, however the distance was cut up.
    EXPECT_EQ(psx_devices_synced_cycle(), c.catch_up);
  }
}

// An answer of 0 is taken as a distance of 1. Without that lower bound the chunk length would be 0
// and the catch-up could not progress. Five cycles therefore take five steps, and the next service
// point is 5 + 1 = 6.
TEST_F(ClockTest, DeviceAnsweringZeroForeverStillLetsTheClockAdvance) {
  FakeDevices::answer_zero[kvtest::kCdrom] = 1;
  catch_up(5);
  EXPECT_EQ(FakeDevices::steps("cdrom"), (Steps{{1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}}));
  EXPECT_EQ(psx_next_service_cycle, 6u);
}

// catch_up has already put the clock at 6, yet the devices see 0, 3, 4 and 6: the scheduler sets
// the clock back to where the devices stand and moves it forward with each step. The event at 4
// gives steps of 3, 1 and 2.
TEST_F(ClockTest, EachStepAdvancesTheDevicesInOrderAfterTheClock) {
  FakeDevices::event[kvtest::kDma] = 4;
  catch_up(6);
  // The scheduled events are serviced before the first chunk and after each;
  // within a step the clock already stands at the step's end.
  const std::vector<DeviceCall> expected = {
      {"svc", 0, 0},                                                    //
      {"sio", 3, 3}, {"cdrom", 3, 3}, {"dma", 3, 3}, {"timers", 3, 3},  //
      {"irq", 3, 3}, {"spu", 0, 3},                                     //
      {"sio", 1, 4}, {"cdrom", 1, 4}, {"dma", 1, 4}, {"timers", 1, 4},  //
      {"irq", 1, 4}, {"spu", 0, 4},   {"svc", 0, 4},                    //
      {"sio", 2, 6}, {"cdrom", 2, 6}, {"dma", 2, 6}, {"timers", 2, 6},  //
      {"irq", 2, 6}, {"spu", 0, 6},   {"svc", 0, 6},
  };
  EXPECT_EQ(FakeDevices::calls, expected);
}

TEST_F(ClockTest, ChunksNeverCrossTheNearestEvent) {
  // Several periodic sources over a long catch-up.
  FakeDevices::event[kvtest::kTimers] = 700;
  // A period makes the fake schedule its next event after one is reached; a source with only an
  // event fires once.
  FakeDevices::period[kvtest::kTimers] = 700;
  FakeDevices::event[kvtest::kCdrom] = 1000;
  FakeDevices::period[kvtest::kCdrom] = 2500;
  FakeDevices::event[kvtest::kSpu] = 768;
  FakeDevices::period[kvtest::kSpu] = 768;
  FakeDevices::event[kvtest::kVblank] = 5000;
  const uint64_t end = 20000;
  // The expected events are worked out here independently of the fakes. Two sources may meet on
  // one cycle, as at 3500 = 5 * 700 = 1000 + 2500, which merely checks that cycle twice.
  std::vector<uint64_t> events;
  for (uint64_t e = 700; e <= end; e += 700) events.push_back(e);
  for (uint64_t e = 1000; e <= end; e += 2500) events.push_back(e);
  for (uint64_t e = 768; e <= end; e += 768) events.push_back(e);
  events.push_back(5000);

  catch_up(end);

  // Each step advances all the devices by the same amount, so the log of one device stands for the
  // step sequence.
  const Steps steps = FakeDevices::steps("sio");
  uint64_t at = 0;
  for (const auto& [k, clock] : steps) {
    ASSERT_EQ(clock, at + k) << "steps are contiguous";
    for (uint64_t e : events) {
      // Only events strictly inside the step count as crossed. An event on the step's last cycle
      // is allowed here and has to pass the test for a step of its own below.
      EXPECT_FALSE(e > at && e < clock) << "step (" << at << ", " << clock << "] crosses the event at " << e;
    }
    at = clock;
  }
  EXPECT_EQ(at, end);
  for (uint64_t e : events) {
    bool alone = false;
    for (const auto& [k, clock] : steps) alone |= clock == e && k == 1;
    EXPECT_TRUE(alone) << "the event's cycle " << e << " is a step of its own";
  }
  EXPECT_EQ(g_plp_svc_calls, 1u) << "one scheduler run for the whole catch-up";
}

// With the devices already at the clock there is nothing to step, and not even the scheduled-event
// service is called. The new event still has to move the service point, or it would be noticed too
// late.
TEST_F(ClockTest, DevicesAheadOfTheClockOnlyGetANewServicePoint) {
  catch_up(100);
  FakeDevices::calls.clear();
  FakeDevices::event[kvtest::kTimers] = 150;
  psx_devices_service_to_now();
  EXPECT_TRUE(FakeDevices::calls.empty());
  EXPECT_EQ(psx_next_service_cycle, 150u);
}

// Outside compiled code the first charge opens a batch and fixes its limit. Later charges only add
// to the batch until it reaches that limit, when the sum goes to the clock and the scheduler runs
// if the service point has been reached.
TEST_F(ClockTest, BatchOutsideCompiledCodeStopsAtTheServicePoint) {
  FakeDevices::event[kvtest::kSio] = 40;
  settle();
  ASSERT_EQ(psx_next_service_cycle, 40u);

  psx_cyc_charge(1);
  EXPECT_EQ(g_psx_cyc_batch_limit, 40u) << "the batch opens with the distance to the service point";
  // One charge has been made already, so 38 more leave the batch one short of its limit of 40.
  for (int i = 1; i < 39; ++i) psx_cyc_charge(1);
  EXPECT_EQ(g_psx_cyc_batch, 39u);
  EXPECT_EQ(psx_cycle_count, 0u);
  // Readers have to use this function while a batch is open: it adds the pending cycles, whereas
  // psx_cycle_count alone still says 0.
  EXPECT_EQ(psx_get_cycle_count(), 39u);
  EXPECT_EQ(g_plp_svc_calls, 0u);

  psx_cyc_charge(1);
  EXPECT_EQ(g_psx_cyc_batch, 0u);
  EXPECT_EQ(g_psx_cyc_batch_limit, 0u);
  EXPECT_EQ(psx_cycle_count, 40u);
  EXPECT_EQ(g_plp_svc_calls, 1u) << "the charge that reaches the service point runs the scheduler";
  EXPECT_EQ(FakeDevices::steps("sio"), (Steps{{39, 39}, {1, 40}}));
}

// A full batch and a reached service point are separate conditions. At 64 cycles the batch is
// added to the clock, but with the service point at 16384 no device runs.
TEST_F(ClockTest, BatchLimitIsAtMost64AndOneWhenTheServicePointIsReached) {
  settle();  // all idle: service point 16384
  psx_cyc_charge(1);
  EXPECT_EQ(g_psx_cyc_batch_limit, 64u);
  for (int i = 1; i < 63; ++i) psx_cyc_charge(1);
  EXPECT_EQ(g_psx_cyc_batch, 63u);
  psx_cyc_charge(1);
  EXPECT_EQ(psx_cycle_count, 64u);
  EXPECT_EQ(g_psx_cyc_batch, 0u);
  EXPECT_EQ(g_plp_svc_calls, 0u) << "the service point is not reached yet";

  // With the clock already at the service point the opening charge is added
  // at once.
  psx_next_service_cycle = psx_cycle_count;
  psx_cyc_charge(3);
  EXPECT_EQ(psx_cycle_count, 67u);
  EXPECT_EQ(g_psx_cyc_batch, 0u);
  EXPECT_EQ(g_plp_svc_calls, 1u);
}

// While g_psx_cyc_bb_defer is above 0, charges pile up past the service point at 40. The exit adds
// them all in one go, and the scheduler still cuts the 1000 cycles around the event, into 39, 1
// and 960.
TEST_F(ClockTest, CompiledFunctionsBatchWithoutLimitUntilTheirExit) {
  FakeDevices::event[kvtest::kSio] = 40;
  settle();
  ++g_psx_cyc_bb_defer;
  for (int i = 0; i < 1000; ++i) psx_cyc_charge(1);
  EXPECT_EQ(g_psx_cyc_batch, 1000u);
  EXPECT_EQ(psx_cycle_count, 0u);
  EXPECT_TRUE(FakeDevices::calls.empty()) << "no device runs inside the block";
  psx_cyc_bb_defer_end();
  EXPECT_EQ(g_psx_cyc_bb_defer, 0);
  EXPECT_EQ(g_psx_cyc_batch, 0u);
  EXPECT_EQ(psx_cycle_count, 1000u);
  EXPECT_EQ(FakeDevices::steps("sio"), (Steps{{39, 39}, {1, 40}, {960, 1000}}));
}

// The counter tracks nested activations: 2 drops to 1 and keeps the batch, 1 drops to 0 and
// flushes. A counter of 0 also flushes but is not taken below 0, and a negative one is left alone
// together with the batch.
TEST_F(ClockTest, DeferEndFlushesOnlyWhenTheLastActivationEnds) {
  struct Case {
    int32_t defer;
    int32_t defer_after;
    bool flushes;
  } cases[] = {{2, 1, false}, {1, 0, true}, {0, 0, true}, {-1, -1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.defer);
    psx_cycles_reset_for_boot();
    settle();
    // The charge is made with the counter at 1 so that its 7 cycles stay pending; the value under
    // test is put in only afterwards.
    g_psx_cyc_bb_defer = 1;
    psx_cyc_charge(7);
    g_psx_cyc_bb_defer = c.defer;
    psx_cyc_bb_defer_end();
    EXPECT_EQ(g_psx_cyc_bb_defer, c.defer_after);
    EXPECT_EQ(psx_cycle_count, c.flushes ? 7u : 0u);
    EXPECT_EQ(g_psx_cyc_batch, c.flushes ? 0u : 7u);
  }
  // The last case leaves -1 behind, which would upset later tests.
  g_psx_cyc_bb_defer = 0;
}

// The batch holds 32 bits and the clock 64. 0xFFFFFFF0 + 0x20 would wrap to 0x10 in the batch, so
// the old batch and the new charge reach the clock separately, giving 0x100000010.
TEST_F(ClockTest, BatchThatWouldCarryPast32BitsIsAddedInTwoParts) {
  settle();
  g_psx_cyc_bb_defer = 1;
  g_psx_cyc_batch = 0xFFFFFFF0u;
  psx_cyc_charge(0x20);
  EXPECT_EQ(psx_cycle_count, 0x100000010ull);
  EXPECT_EQ(g_psx_cyc_batch, 0u);
  g_psx_cyc_batch = 0xFFFFFFFFu;
  // A direct advance has to take in the pending batch too: twice 0xFFFFFFFF is 0x1FFFFFFFE, again
  // more than 32 bits hold.
  psx_advance_cycles(0xFFFFFFFFu);
  EXPECT_EQ(psx_cycle_count, 0x100000010ull + 0x1FFFFFFFEull);
  g_psx_cyc_bb_defer = 0;
  EXPECT_EQ(psx_devices_synced_cycle(), psx_cycle_count) << "the devices caught up with both parts";
}

// psx_cyc_charge_ones_in_batch either does what the same number of single charges would do, or
// returns false and touches nothing, leaving the caller to charge singly. It may only accept when
// no flush could fall among the charges. With a limit of 40, 35 + 4 = 39 is accepted and 36 + 4 =
// 40 is refused.
TEST_F(ClockTest, OnesChargedAtOnceMatchTheSingleChargesOrChangeNothing) {
  struct Case {
    const char* name;
    int32_t defer;
    uint32_t batch, limit;
    // For an empty batch this distance becomes the limit, so 5 leaves room for four charges and 4
    // does not. In compiled code it does not matter, as the first case shows with 3.
    uint64_t ahead;  // clock to the service point
    int8_t replay, conservative, in_service;
    bool at_once;
  } cases[] = {
      {"compiled code: no limit", 1, 10, 0, 3, 0, 0, 0, true},
      {"compiled code at the quiet cap", 1, PSX_CYC_QUIET_BATCH_CAP, 0, 100, 0, 0, 0, false},
      {"open batch well short of its limit", 0, 10, 40, 100, 0, 0, 0, true},
      {"open batch one short of reaching its limit", 0, 35, 40, 100, 0, 0, 0, true},
      {"open batch reaching its limit", 0, 36, 40, 100, 0, 0, 0, false},
      {"empty batch, service point far", 0, 0, 0, 1000, 0, 0, 0, true},
      {"empty batch, service point five away", 0, 0, 0, 5, 0, 0, 0, true},
      {"empty batch, service point four away", 0, 0, 0, 4, 0, 0, 0, false},
      {"empty batch at the service point", 0, 0, 0, 0, 0, 0, 0, false},
      {"lockstep replay", 1, 10, 0, 100, 1, 0, 0, false},
      {"conservative stepping", 0, 10, 40, 100, 0, 1, 0, false},
      {"inside device service", 0, 10, 40, 100, 0, 0, 1, false},
  };
  // Everything a charge could disturb, compared member by member. The device call count reveals a
  // scheduler run even if the clock ends up the same.
  struct Clock {
    uint64_t cycle;
    uint32_t batch, limit;
    uint64_t svc;
    size_t device_calls;
    bool operator==(const Clock&) const = default;
  };
  // Builds the same starting state for both runs. The reset and settle come first, while the mode
  // flags are clear, because a replay or a running service would keep the scheduler from setting
  // up the devices.
  const auto prepare = [](const Case& c) {
    psx_cycles_reset_for_boot();
    settle();
    // The devices stay synced at 0 while the clock says 1000, so an unexpected scheduler run would
    // show up as recorded steps.
    psx_cycle_count = 1000;
    psx_next_service_cycle = 1000 + c.ahead;
    g_psx_cyc_bb_defer = c.defer;
    g_psx_cyc_batch = c.batch;
    g_psx_cyc_batch_limit = c.limit;
    g_ls_replay_active = c.replay;
    g_event_step_conservative = c.conservative;
    psx_in_device_service = c.in_service;
  };
  const auto now = [] {
    return Clock{psx_cycle_count, g_psx_cyc_batch, g_psx_cyc_batch_limit, g_plp_svc_calls,
                 FakeDevices::calls.size()};
  };
  // The flags are global and must be cleared after each run, both for the next prepare and for
  // later tests.
  const auto restore = [] {
    g_psx_cyc_bb_defer = 0;
    g_ls_replay_active = 0;
    g_event_step_conservative = 0;
    psx_in_device_service = 0;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prepare(c);
    for (int i = 0; i < 4; ++i) psx_cyc_charge(1);
    // The single charges are the reference. They are taken even for cases that get refused, where
    // the comparison is with the state before the call.
    const Clock singly = now();
    restore();

    prepare(c);
    const Clock before = now();
    const bool made = psx_cyc_charge_ones_in_batch(4);
    const Clock after = now();
    restore();
    EXPECT_EQ(made, c.at_once);
    if (made)
      EXPECT_EQ(after, singly) << "the four charges at once leave what the single charges leave";
    else
      EXPECT_EQ(after, before) << "a refusal changes nothing";
  }
}

// A device may charge cycles or call the scheduler while it is being advanced. The charges then go
// straight to the clock, 5 + 2 = 7, and the nested scheduler call returns at once, so no device is
// stepped from inside another's step.
TEST_F(ClockTest, ChargesInsideDeviceServiceOnlyMoveTheClock) {
  FakeDevices::event[kvtest::kSio] = 1000;
  settle();
  // Static, so that the captureless hook can store what it sees.
  static uint64_t clock_before, clock_after;
  static size_t calls_before, calls_after;
  FakeDevices::on_timers_advance = [](uint32_t) {
    // Acts at the first timers step only; repeating the charges at later steps would overwrite the
    // recorded values.
    if (FakeDevices::steps("timers").size() != 1) return;
    clock_before = psx_cycle_count;
    calls_before = FakeDevices::calls.size();
    psx_cyc_charge(5);
    psx_advance_cycles(2);
    psx_devices_service_to_now();  // nested: returns at once
    clock_after = psx_cycle_count;
    calls_after = FakeDevices::calls.size();
  };
  catch_up(10);
  EXPECT_EQ(clock_after, clock_before + 7);
  EXPECT_EQ(calls_after, calls_before) << "no nested scheduler run";
  EXPECT_EQ(g_psx_cyc_batch, 0u);
}

// In this mode nothing is batched and no distance to an event is used: each cycle is a chunk of
// its own. The service point stays 0, so the next charge runs the scheduler again.
TEST_F(ClockTest, ConservativeSteppingStepsEveryCycleAlone) {
  settle();
  g_event_step_conservative = 1;
  psx_cyc_charge(5);
  EXPECT_EQ(psx_cycle_count, 5u);
  EXPECT_EQ(FakeDevices::steps("sio"), (Steps{{1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}}));
  std::vector<std::string> order;
  for (const DeviceCall& c : FakeDevices::calls)
    if (c.who == "sio" || c.who == "svc") order.push_back(c.who);
  EXPECT_EQ(order,
            (std::vector<std::string>{"svc", "sio", "svc", "sio", "svc", "sio", "svc", "sio", "svc", "sio", "svc"}))
      << "each step is followed by the scheduled-event service";
  EXPECT_EQ(psx_next_service_cycle, 0u);
  EXPECT_EQ(psx_devices_synced_cycle(), 5u);
  EXPECT_EQ(g_psx_cyc_batch, 0u);

  // Compiled code and flushes take the same path.
  FakeDevices::calls.clear();
  // The raised counter would normally hold the charge back until the exit. Here the two cycles are
  // stepped singly all the same.
  ++g_psx_cyc_bb_defer;
  psx_cyc_charge(2);
  psx_cyc_bb_defer_end();
  EXPECT_EQ(FakeDevices::steps("sio"), (Steps{{1, 6}, {1, 7}}));
}

// A replay re-executes instructions whose cycles the live machine has already counted, so charges
// are dropped. A cycle replay lets them move a temporary clock, 5000 + 10 + 7 = 5017, and its end
// returns that value and puts the live clock back.
TEST_F(ClockTest, LockstepReplayFreezesDeviceTimeAndCycleReplayMovesOnlyTheClock) {
  catch_up(100);
  FakeDevices::calls.clear();
  EXPECT_EQ(psx_cycle_replay_begin(5000), 0) << "only during a lockstep replay";

  g_ls_replay_active = 1;
  psx_cyc_charge(10);
  psx_advance_cycles(10);
  EXPECT_EQ(psx_cycle_count, 100u) << "frozen without a cycle replay";

  ASSERT_EQ(psx_cycle_replay_begin(5000), 1);
  EXPECT_EQ(psx_cycle_replay_begin(6000), 0) << "one cycle replay at a time";
  EXPECT_EQ(psx_cycle_count, 5000u);
  psx_cyc_charge(10);
  psx_advance_cycles_slow(7);
  EXPECT_EQ(psx_cycle_count, 5017u);
  EXPECT_EQ(psx_cycle_replay_end(), 5017u);
  EXPECT_EQ(psx_cycle_count, 100u) << "the live clock is back";
  EXPECT_EQ(psx_cycle_replay_end(), 100u) << "ending without a replay only reads the clock";
  EXPECT_TRUE(FakeDevices::calls.empty()) << "no device advanced";
  g_ls_replay_active = 0;
}

// A device register access needs the devices at the present cycle, so the sync flushes the batch
// even inside compiled code. The 30 pending cycles reach the clock and the devices, and the
// service point stays at the event, 40.
TEST_F(ClockTest, MmioSyncBringsDevicesToTheCurrentCycleBatchIncluded) {
  FakeDevices::event[kvtest::kSio] = 40;
  settle();
  ++g_psx_cyc_bb_defer;
  for (int i = 0; i < 30; ++i) psx_cyc_charge(1);
  psx_devices_mmio_sync();
  EXPECT_EQ(psx_cycle_count, 30u);
  EXPECT_EQ(g_psx_cyc_batch, 0u);
  EXPECT_EQ(FakeDevices::steps("sio"), (Steps{{30, 30}}));
  EXPECT_EQ(psx_next_service_cycle, 40u);

  // Already in step: only the service point follows a device's new event.
  FakeDevices::calls.clear();
  // Stands for a register write that brings a device's event forward. Without a new service point
  // the event at 35 would wait until 40.
  FakeDevices::event[kvtest::kSio] = 35;
  psx_devices_mmio_sync();
  EXPECT_TRUE(FakeDevices::calls.empty());
  EXPECT_EQ(psx_next_service_cycle, 35u);
  // Undoes the increment above without a flush; the sync has already emptied the batch.
  --g_psx_cyc_bb_defer;
}

TEST_F(ClockTest, ResyncAfterRestoreRestartsFromTheRestoredClock) {
  catch_up(500);
  CPUState ctx{};
  // All of this state belongs to the old timeline. Each field gets a value that differs from its
  // reset value, so a field the resync skips shows up.
  ctx.delay[3] = 9;
  ctx.slot = 3;
  ctx.prev_slot = 3;
  ctx.pending_load_reg = 5;
  ctx.pending_latency = 4;
  ctx.muldiv_ready_cycle = 7;
  ctx.gte_ready_cycle = 8;
  g_psx_cyc_batch = 12;
  g_psx_cyc_batch_limit = 20;
  g_psx_cyc_bb_defer = 2;
  psx_in_device_service = 1;

  // The restored clock has to be in place before the resync, which derives the synced cycle and
  // both ready cycles from it.
  psx_cycle_count = 90000;  // restored by the save-state code
  psx_cycles_resync_after_restore(&ctx);
  EXPECT_EQ(g_psx_cyc_batch, 0u);
  EXPECT_EQ(g_psx_cyc_batch_limit, 0u);
  EXPECT_EQ(g_psx_cyc_bb_defer, 0);
  EXPECT_EQ(psx_in_device_service, 0);
  EXPECT_EQ(psx_next_service_cycle, 0u);
  EXPECT_EQ(psx_devices_synced_cycle(), 90000u);
  // A ready cycle equal to the clock means no wait is left over from the old timeline.
  EXPECT_EQ(ctx.muldiv_ready_cycle, 90000u);
  EXPECT_EQ(ctx.gte_ready_cycle, 90000u);
  for (uint8_t d : ctx.delay) EXPECT_EQ(d, 0);
  EXPECT_EQ(ctx.slot, 0);
  EXPECT_EQ(ctx.prev_slot, PSX_NO_REG);
  EXPECT_EQ(ctx.pending_load_reg, PSX_NO_REG);
  EXPECT_EQ(ctx.pending_latency, 0);

  // The devices are not stepped over the jump; the next charge only sets the
  // service point from the restored clock.
  FakeDevices::calls.clear();
  // The service point is 0, so this charge is added and serviced at once, and the devices step
  // from 90000 to 90001 only.
  psx_cyc_charge(1);
  EXPECT_EQ(FakeDevices::steps("sio"), (Steps{{1, 90001}}));
  psx_cycles_resync_after_restore(nullptr);  // a null context is allowed
}

// A state taken between two services holds the devices behind the clock:
// put back, the devices catch up over exactly the cycles they had not run,
// at the service point the live machine would have used.
TEST_F(ClockTest, ResyncKeepsTheHorizonARestoredStateCarried) {
  FakeDevices::event[kvtest::kTimers] = 300;
  settle();
  ASSERT_EQ(psx_next_service_cycle, 300u);
  psx_cyc_charge(40);
  // The horizon has no field for pending cycles, so the batch is added to the clock before it is
  // taken.
  psx_cyc_batch_flush();
  const PsxClockHorizon live = psx_cycles_horizon();
  EXPECT_EQ(live.clock, 40u);
  EXPECT_EQ(live.synced, 0u);
  EXPECT_EQ(live.next_service, 300u);
  EXPECT_TRUE(psx_cycles_horizon_valid(live));

  catch_up(5000);  // the machine runs on; then the state comes back
  // Restoring sets the clock and holds the rest until the resync, which then uses the carried
  // synced cycle and service point instead of its defaults.
  psx_cycles_restore_horizon(live);
  EXPECT_EQ(psx_cycle_count, 40u);
  psx_cycles_resync_after_restore(nullptr);
  EXPECT_EQ(psx_devices_synced_cycle(), 0u);
  EXPECT_EQ(psx_next_service_cycle, 300u);
  FakeDevices::calls.clear();
  // 40 + 260 = 300 reaches the restored service point, so the devices run.
  psx_cyc_charge(260);
  psx_cyc_batch_flush();
  // The 300 cycles the devices had not run, not the 260 charged since.
  EXPECT_EQ(FakeDevices::steps("sio"), (Steps{{300, 300}}));

  // A horizon is taken once, and only for the clock it came with.
  psx_cycles_restore_horizon(live);
  // The clock no longer matches the horizon's 40, so the resync ignores it and falls back to
  // devices at the clock and a service point of 0.
  psx_cycle_count = 41;
  psx_cycles_resync_after_restore(nullptr);
  EXPECT_EQ(psx_devices_synced_cycle(), 41u);
  EXPECT_EQ(psx_next_service_cycle, 0u);
}

// The fields are clock, synced cycle and service point. The devices may trail the clock by at most
// PSX_SERVICE_MAX_AHEAD and never lead it. The service point is 0, meaning at the next charge, or
// lies 1 to PSX_SERVICE_MAX_AHEAD cycles after the synced cycle.
TEST(ClockHorizon, StoredHorizonsOutsideWhatTheSchedulerLeavesAreInvalid) {
  const struct {
    const char* name;
    PsxClockHorizon h;
    bool valid;
  } cases[] = {
      {"synced at the clock, service at the next charge", {1000, 1000, 0}, true},
      {"devices a service distance behind", {1000 + PSX_SERVICE_MAX_AHEAD, 1000, 1000 + PSX_SERVICE_MAX_AHEAD}, true},
      {"devices ahead of the clock", {1000, 1001, 2000}, false},
      {"devices further behind than a service", {1001 + PSX_SERVICE_MAX_AHEAD, 1000, 0}, false},
      {"service point at the devices", {1000, 1000, 1000}, false},
      {"service point beyond a service distance", {1000, 1000, 1001 + PSX_SERVICE_MAX_AHEAD}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(psx_cycles_horizon_valid(c.h), c.valid) << c.name;
}

// A service point of 0 is already reached, so the first charge skips batching and lets the devices
// announce their events.
TEST_F(ClockTest, BootResetMakesTheFirstChargeRunTheScheduler) {
  catch_up(1234);
  psx_cycles_reset_for_boot();
  EXPECT_EQ(psx_cycle_count, 0u);
  EXPECT_EQ(psx_next_service_cycle, 0u);
  EXPECT_EQ(psx_devices_synced_cycle(), 0u);
  g_plp_svc_calls = 0;
  psx_cyc_charge(1);
  EXPECT_EQ(g_plp_svc_calls, 1u);
  EXPECT_EQ(psx_cycle_count, 1u);
}

TEST_F(ClockTest, PostLoadProbeCountsSchedulerRunsOnlyWhileArmed) {
  g_plp_cycle_diag = 0;
  catch_up(10);
  EXPECT_EQ(g_plp_svc_calls, 0u);
  g_plp_cycle_diag = 1;
  catch_up(20);
  EXPECT_EQ(g_plp_svc_calls, 1u);
}

// Only the first character counts, so "10" and "1abc" switch the mode on as "1" does. The init
// sets the flag and never clears it, which is why each case clears it first.
TEST(ClockEnvTest, ConservativeSwitchIsSetOnlyByALeadingOne) {
  struct Case {
    const char* value;  // null: unset
    int expected;
  } cases[] = {{nullptr, 0}, {"", 0}, {"0", 0}, {"yes", 0}, {"1", 1}, {"10", 1}, {"1abc", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    g_event_step_conservative = 0;
    if (c.value)
      setenv("PSX_EVENT_STEP_CONSERVATIVE", c.value, 1);
    else
      unsetenv("PSX_EVENT_STEP_CONSERVATIVE");
    psx_event_step_conservative_env_init();
    EXPECT_EQ(g_event_step_conservative, c.expected);
  }
  g_event_step_conservative = 1;
  setenv("PSX_EVENT_STEP_CONSERVATIVE", "0", 1);
  psx_event_step_conservative_env_init();
  EXPECT_EQ(g_event_step_conservative, 1) << "never cleared by the environment";
  unsetenv("PSX_EVENT_STEP_CONSERVATIVE");
  g_event_step_conservative = 0;
}

// The instruction step's load-delay bookkeeping.
TEST_F(ClockTest, InstructionStepConsumesLoadDelayCredit) {
  settle();
  struct Case {
    const char* name;
    uint8_t slot;
    uint8_t credit;
    // Bit n stands for register n, so 1u << 5 says that the instruction names register 5.
    uint32_t regmask;
    uint64_t charged;
    uint8_t credit_after;
  } cases[] = {
      {"no credit: one cycle", 5, 0, 0, 1, 0},
      {"credit absorbs the cycle", 5, 3, 0, 0, 2},
      {"naming the loaded register: free, then no more overlap", 5, 3, 1u << 5, 0, 0},
      {"naming another register keeps the overlap", 5, 3, 1u << 6, 0, 2},
      {"the zero register in the mask is ignored", 0, 3, 1u, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CPUState ctx{};
    // A zeroed context would name register 0 as a pending load, and the step would then change the
    // slot.
    ctx.pending_load_reg = PSX_NO_REG;
    ctx.slot = c.slot;
    ctx.delay[c.slot] = c.credit;
    const uint64_t before = psx_get_cycle_count();
    psx_cyc_step(&ctx, c.regmask);
    EXPECT_EQ(psx_get_cycle_count() - before, c.charged);
    EXPECT_EQ(ctx.delay[c.slot], c.credit_after);
    EXPECT_EQ(ctx.slot, c.slot) << "no pending load: the slot stays";
  }

  CPUState ctx{};
  ctx.slot = 0;
  ctx.pending_load_reg = 7;
  // A pending load becomes the slot during the step that follows it. Naming register 7 in that
  // same step does not cancel the credit, which starts at the low byte of 0x104, 4. The two steps
  // after it use up 2 and charge nothing.
  ctx.pending_latency = 0x104;  // only the low byte is credit
  psx_cyc_step(&ctx, 1u << 7);
  EXPECT_EQ(ctx.slot, 7) << "the load's destination becomes the slot";
  EXPECT_EQ(ctx.delay[7], 4);
  EXPECT_EQ(ctx.prev_slot, 7);
  EXPECT_EQ(ctx.pending_load_reg, PSX_NO_REG);
  const uint64_t before = psx_get_cycle_count();
  psx_cyc_step(&ctx, 0);
  psx_cyc_step(&ctx, 0);
  EXPECT_EQ(psx_get_cycle_count(), before) << "the next instructions overlap the load";
  EXPECT_EQ(ctx.delay[7], 2);
}

}  // namespace
