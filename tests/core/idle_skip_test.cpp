// Idle-loop skipping: loop recognition (stores, I/O, counting register,
// quantum), the skip's bounds, its gates, the event horizon, forgetting the
// candidate after a state restore, and a skipped poll loop observing a real
// root-counter interrupt at the same cycle and with the same register values
// as the loop run iteration by iteration.
#include "core/idle_skip.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "core/cpu_state.h"
#include "core/dirty_ram_interp.h"
#include "core/interrupts.h"
#include "core/lockstep.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "core/psx_devices.h"
#include "core/psx_dispatch.h"
#include "core/psx_exception.h"
#include "core/timers.h"
#include "fake_devices.h"

using kvtest::FakeDevices;

namespace {

constexpr uint32_t kLoopPc = 0x80010040u;
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t t0 = 8, t1 = 9, t2 = 10;

// One poll loop as the poll point sees it: every iteration costs quantum
// cycles and may change registers, store, or touch an I/O register.
struct Loop {
  uint32_t pc = kLoopPc;
  uint32_t quantum = 20;
  uint32_t quantum_alt = 0;  // nonzero: every second iteration costs this
  uint32_t count_reg = 0;    // nonzero: this register changes by count_step
  int32_t count_step = -1;
  uint32_t second_reg = 0;  // nonzero: this register counts down as well
  bool stores = false;
  bool mmio = false;
  bool lo_changes = false;
};

class IdleSkipTest : public kvtest::FakeDeviceTest {
 protected:
  void SetUp() override {
    FakeDeviceTest::SetUp();
    saved_enabled_ = g_idle_skip_enabled;
    g_idle_skip_enabled = 1;
    g_idle_note_suppress = 0;
    g_idle_skip_cycles = 0;
    g_idle_skip_count = 0;
    g_idle_skip_last_pc = 0;
    g_idle_skip_last_quantum = 0;
    psx_idle_skip_forget_candidate(psx_cycle_count);
    i_stat = 0;
    i_mask = 0;
    iteration_ = 0;
  }
  void TearDown() override {
    g_idle_skip_enabled = saved_enabled_;
    g_idle_note_suppress = 0;
    in_exception = 0;
    g_precise_mode = 0;
    g_psx_call_bail = 0;
    g_ls_mode = 0;
    g_ls_replay_active = 0;
    i_stat = 0;
    i_mask = 0;
    psx_idle_skip_forget_candidate(0);
    FakeDeviceTest::TearDown();
  }

  // Runs one iteration and the check at its end; true when it skipped.
  bool iterate(const Loop& l) {
    const bool alt = l.quantum_alt && (iteration_ & 1u);
    ++iteration_;
    psx_advance_cycles(alt ? l.quantum_alt : l.quantum);
    if (l.count_reg) ctx.gpr[l.count_reg] += uint32_t(l.count_step);
    if (l.second_reg) --ctx.gpr[l.second_reg];
    if (l.stores) ++g_guest_store_count;
    if (l.mmio) ++g_mmio_access_count;
    if (l.lo_changes) ++ctx.lo;
    const uint64_t before = g_idle_skip_count;
    psx_idle_note_check(&ctx, l.pc);
    return g_idle_skip_count != before;
  }
  // The 1-based checks among the next n that skipped.
  std::vector<int> skips_in(const Loop& l, int n) {
    std::vector<int> out;
    for (int i = 1; i <= n; ++i)
      if (iterate(l)) out.push_back(i);
    return out;
  }

  CPUState ctx{};
  int saved_enabled_ = -1;
  uint32_t iteration_ = 0;
};

TEST_F(IdleSkipTest, SixthCheckSkipsWholeIterationsUpToTheEvent) {
  // Quantum 20; at the sixth check the next event is 10,000 cycles away.
  FakeDevices::event[kvtest::kTimers] = 6 * 20 + 10000;
  FakeDevices::period[kvtest::kTimers] = 10000;
  const Loop l;
  for (int i = 1; i <= 5; ++i) EXPECT_FALSE(iterate(l)) << i;
  EXPECT_TRUE(iterate(l));
  EXPECT_EQ(g_idle_skip_cycles, 10000u);
  EXPECT_EQ(psx_cycle_count, 6u * 20 + 10000);
  EXPECT_EQ(g_idle_skip_count, 1u);
  EXPECT_EQ(g_idle_skip_last_pc, kLoopPc);
  EXPECT_EQ(g_idle_skip_last_quantum, 20u);
  // The scheduler handled the event at its own cycle inside the skip.
  const auto timers = FakeDevices::steps("timers");
  ASSERT_FALSE(timers.empty());
  EXPECT_EQ(timers.back().second, 6u * 20 + 10000);
  // After a skip the loop pattern holds on: the next skip comes four checks
  // later, again ending on the event.
  EXPECT_EQ(skips_in(l, 9), (std::vector<int>{4, 8}));
  EXPECT_EQ(psx_cycle_count, 6u * 20 + 3 * 10000 + 20);
  EXPECT_EQ(g_idle_skip_cycles, 10000u + 2 * (10000 - 4 * 20));
}

TEST_F(IdleSkipTest, OnlyLoopsWithoutSideEffectsAndAtMostOneCountdownAreSkipped) {
  struct Case {
    const char* name;
    std::function<void(Loop&)> shape;
    bool skipped;
  };
  const Case cases[] = {
      {"no register changes", [](Loop&) {}, true},
      {"one register counts down by 1", [](Loop& l) { l.count_reg = t0; }, true},
      {"a store every iteration", [](Loop& l) { l.stores = true; }, false},
      {"an I/O access every iteration", [](Loop& l) { l.mmio = true; }, false},
      {"counting down by 2", [](Loop& l) { l.count_reg = t0, l.count_step = -2; }, false},
      {"counting up by 1", [](Loop& l) { l.count_reg = t0, l.count_step = 1; }, false},
      {"two registers count down", [](Loop& l) { l.count_reg = t0, l.second_reg = t1; }, false},
      {"lo changes", [](Loop& l) { l.lo_changes = true; }, false},
      {"quantum 32,768", [](Loop& l) { l.quantum = 32768; }, true},
      {"quantum 32,769", [](Loop& l) { l.quantum = 32769; }, false},
      {"quantum alternates", [](Loop& l) { l.quantum_alt = 24; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ctx.gpr[t0] = 1000000;
    ctx.gpr[t1] = 1000000;
    FakeDevices::event[kvtest::kCdrom] = 1000000;
    Loop l;
    c.shape(l);
    const std::vector<int> skips = skips_in(l, 40);
    if (c.skipped) {
      ASSERT_FALSE(skips.empty());
      EXPECT_EQ(skips.front(), 6);
    } else {
      EXPECT_TRUE(skips.empty()) << "first skip at check " << skips.front();
      EXPECT_EQ(g_idle_skip_cycles, 0u);
    }
  }
}

TEST_F(IdleSkipTest, SkipBounds) {
  struct Case {
    const char* name;
    uint64_t distance;  // of the next event at the sixth check (kNoEvent: none)
    bool due_now;       // the device answers 0
    uint64_t skipped;   // cycles
  };
  const Case cases[] = {
      {"exactly the cap", 1200000, false, 1200000},
      {"rounded up past the cap", 1200001, false, 0},
      {"no event at all", kvtest::kNoEvent, false, 0},
      {"event within one iteration", 20, false, 0},
      {"one cycle more than an iteration", 21, false, 40},
      {"due now counts as 1", 0, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const Loop l;
    for (int i = 0; i < 5; ++i) iterate(l);
    FakeDevices::event[kvtest::kSio] = c.distance == kvtest::kNoEvent ? c.distance : psx_cycle_count + 20 + c.distance;
    FakeDevices::answer_zero[kvtest::kSio] = c.due_now;
    iterate(l);
    EXPECT_EQ(g_idle_skip_cycles, c.skipped);
  }
}

TEST_F(IdleSkipTest, CountingRegisterIsNeverTakenBelowOne) {
  struct Case {
    uint32_t value_at_skip;  // the register as the sixth check finds it
    uint64_t skipped;
    uint32_t after;
  };
  // Quantum 20, event 10,000 away: 500 iterations unless the counter ends
  // sooner.
  const Case cases[] = {
      {100000, 10000, 100000 - 500},
      {501, 10000, 1},
      {50, 49 * 20, 1},
      {2, 20, 1},
      {1, 0, 1},
      {0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value_at_skip);
    TearDown();
    SetUp();
    Loop l;
    l.count_reg = t2;
    ctx.gpr[t2] = c.value_at_skip + 6;
    FakeDevices::event[kvtest::kTimers] = 6 * 20 + 10000;
    for (int i = 0; i < 6; ++i) iterate(l);
    EXPECT_EQ(g_idle_skip_cycles, c.skipped);
    EXPECT_EQ(ctx.gpr[t2], c.after);
    EXPECT_EQ(psx_cycle_count, 6 * 20 + c.skipped);
  }
}

TEST_F(IdleSkipTest, GatesStopDetection) {
  struct Case {
    const char* name;
    std::function<void(bool)> gate;
    int first_skip_after;  // checks after the gate is lifted (0: not checked)
  };
  const Case cases[] = {
      // These leave the candidate alone.
      {"switch off", [](bool on) { g_idle_skip_enabled = on ? 0 : 1; }, 0},
      {"overlay poll wrapper", [](bool on) { g_idle_note_suppress = on; }, 0},
      {"lockstep replay", [](bool on) { g_ls_replay_active = on; }, 0},
      // These forget it: a new streak must build up.
      {"exception handler", [](bool on) { in_exception = on; }, 6},
      {"precise execution", [](bool on) { g_precise_mode = on; }, 6},
      {"unwinding", [](bool on) { g_psx_call_bail = on; }, 6},
      {"lockstep mode", [](bool on) { g_ls_mode = on ? 1 : 0; }, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    FakeDevices::event[kvtest::kCdrom] = 50000;
    FakeDevices::period[kvtest::kCdrom] = 50000;
    const Loop l;
    for (int i = 0; i < 5; ++i) iterate(l);
    c.gate(true);
    EXPECT_TRUE(skips_in(l, 30).empty());
    c.gate(false);
    const std::vector<int> skips = skips_in(l, 10);
    ASSERT_FALSE(skips.empty()) << "skipping resumes";
    if (c.first_skip_after) {
      EXPECT_EQ(skips.front(), c.first_skip_after);
    }
  }
  // A poll at pc 0 never skips.
  TearDown();
  SetUp();
  FakeDevices::event[kvtest::kCdrom] = 50000;
  Loop at_zero;
  at_zero.pc = 0;
  EXPECT_TRUE(skips_in(at_zero, 30).empty());
}

TEST_F(IdleSkipTest, StateRestoreForgetsTheCandidate) {
  FakeDevices::event[kvtest::kTimers] = 100000;
  const Loop l;
  for (int i = 0; i < 5; ++i) iterate(l);
  psx_cycles_resync_after_restore(nullptr);
  const std::vector<int> skips = skips_in(l, 10);
  ASSERT_FALSE(skips.empty());
  EXPECT_EQ(skips.front(), 6);
}

// Distances the test sets per query, and the masks the queries received.
struct HorizonFake {
  static uint32_t answer[kvtest::kSourceCount];
  static uint32_t plain_dma;
  static uint32_t mask_seen[kvtest::kSourceCount];
  template <int S>
  static uint32_t plain() {
    return answer[S];
  }
  template <int S>
  static uint32_t masked(uint32_t m) {
    mask_seen[S] = m;
    return answer[S];
  }
  static uint32_t dma_any(uint32_t) { return plain_dma; }
};
uint32_t HorizonFake::answer[kvtest::kSourceCount];
uint32_t HorizonFake::plain_dma;
uint32_t HorizonFake::mask_seen[kvtest::kSourceCount];

TEST_F(IdleSkipTest, EventHorizonIsTheMinimumOverTheDevicesUnderTheMask) {
  using namespace kvtest;
  PsxDeviceServices d = FakeDevices::services();
  d.cycles_to_vblank = HorizonFake::plain<kVblank>;
  d.timers_cycles_to_irq = HorizonFake::masked<kTimers>;
  d.cdrom_cycles_to_irq = HorizonFake::masked<kCdrom>;
  d.dma_cycles_to_deliverable_irq = HorizonFake::masked<kDma>;
  d.dma_cycles_to_irq = HorizonFake::dma_any;
  d.sio_cycles_to_irq = HorizonFake::masked<kSio>;
  d.spu_sample_event_cycles_to_next = HorizonFake::plain<kSpu>;
  g_psx_devices = d;

  struct Case {
    const char* name;
    uint32_t mask;
    int source;  // the one source that answers distance; -1: none
    uint32_t distance;
    uint32_t expected;
  };
  const Case cases[] = {
      {"nothing pending", 0x7FF, -1, 0, kNone},
      {"vblank, whatever the mask", 0, kVblank, 300, 300},
      {"root counters", 0x70, kTimers, 301, 301},
      {"CD-ROM drive", 0x04, kCdrom, 302, 302},
      {"deliverable DMA completion", 0x08, kDma, 303, 303},
      {"serial port", 0x80, kSio, 304, 304},
      {"SPU with line 9 enabled", 0x200, kSpu, 305, 305},
      {"SPU with line 9 masked", 0x1FF, kSpu, 305, kNone},
      {"due now counts as 1", 0x7FF, kTimers, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int s = 0; s < kSourceCount; ++s) {
      HorizonFake::answer[s] = s == c.source ? c.distance : kNone;
      HorizonFake::mask_seen[s] = 0xDEADBEEF;
    }
    // A DMA event that raises no interrupt does not bound the skip.
    HorizonFake::plain_dma = 7;
    i_mask = c.mask;
    EXPECT_EQ(psx_idle_cycles_to_next_observable_event(), c.expected);
    for (int s : {kTimers, kCdrom, kDma, kSio}) EXPECT_EQ(HorizonFake::mask_seen[s], c.mask) << s;
  }
  // The minimum over several.
  i_mask = 0x7FF;
  const uint32_t several[kSourceCount] = {9000, 700, 800, 650, 900, 600};
  for (int s = 0; s < kSourceCount; ++s) HorizonFake::answer[s] = several[s];
  EXPECT_EQ(psx_idle_cycles_to_next_observable_event(), 600u);
  i_mask = 0x1FF;
  EXPECT_EQ(psx_idle_cycles_to_next_observable_event(), 650u);
}

TEST_F(IdleSkipTest, SwitchIsReadFromTheEnvironmentOnce) {
  struct Case {
    const char* value;  // null: unset
    int enabled;
  };
  const Case cases[] = {{"1", 1}, {"10", 1}, {"0", 0}, {"true", 0}, {"", 0}, {nullptr, 0}};
  const char* old = std::getenv("PSX_IDLE_SKIP");
  const std::string saved = old ? old : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value)
      setenv("PSX_IDLE_SKIP", c.value, 1);
    else
      unsetenv("PSX_IDLE_SKIP");
    g_idle_skip_enabled = -1;
    EXPECT_EQ(psx_idle_skip_is_enabled(), c.enabled);
    EXPECT_EQ(g_idle_skip_enabled, c.enabled);
    // Decided once: the variable is not read again.
    setenv("PSX_IDLE_SKIP", c.enabled ? "0" : "1", 1);
    EXPECT_EQ(psx_idle_skip_is_enabled(), c.enabled);
  }
  // The check decides an undecided switch itself; unset means off.
  unsetenv("PSX_IDLE_SKIP");
  g_idle_skip_enabled = -1;
  FakeDevices::event[kvtest::kTimers] = 10000;
  EXPECT_TRUE(skips_in(Loop{}, 20).empty());
  EXPECT_EQ(g_idle_skip_enabled, 0);
  if (old)
    setenv("PSX_IDLE_SKIP", saved.c_str(), 1);
  else
    unsetenv("PSX_IDLE_SKIP");
}

TEST_F(IdleSkipTest, PollPointHandsItsResumePcToTheCheck) {
  FakeDevices::event[kvtest::kTimers] = 50000;
  ctx.cop0[PSX_COP0_SR] = 0x401;  // IEc and the hardware line enabled
  int first = 0;
  for (int i = 1; i <= 10 && !first; ++i) {
    psx_advance_cycles(20);
    psx_check_interrupts_at(&ctx, kLoopPc);
    if (g_idle_skip_count) first = i;
  }
  EXPECT_EQ(first, 6);
  EXPECT_EQ(g_idle_skip_last_pc, kLoopPc);
  EXPECT_EQ(psx_cycle_count, 50000u);
}

// A guest that waits for interrupts (a root counter and the vblank) in a poll
// loop, optionally counting a register down: what it observes (the cycle of
// every interrupt check that finds a line pending, the lines and the register
// then, and the moment the counter runs out) must not depend on whether
// iterations are skipped.
struct Seen {
  uint64_t cycle;
  uint32_t lines;
  uint32_t reg;
  bool operator==(const Seen&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{" << s.cycle << ", lines " << s.lines << ", reg " << s.reg << "}";
}

struct Observation {
  std::vector<Seen> interrupts;
  uint64_t counter_done = 0;
  uint64_t skips = 0;
  uint64_t fired = 0;
};

class IdleSkipRealTimerTest : public IdleSkipTest {
 protected:
  void SetUp() override {
    IdleSkipTest::SetUp();
    const PsxDeviceServices own = psx_devices_default();
    g_psx_devices.timers_cycles_to_irq = own.timers_cycles_to_irq;
    g_psx_devices.timers_advance = own.timers_advance;
    g_psx_devices.cycles_to_vblank = own.cycles_to_vblank;
    g_psx_devices.interrupts_advance_cycles = own.interrupts_advance_cycles;
    g_psx_devices.service_scheduled_events = own.service_scheduled_events;
    timers_init();
    interrupts_init();
    for (auto& f : g_timer_irq_fired) f = 0;
  }
  void TearDown() override {
    timers_init();
    IdleSkipTest::TearDown();
  }

  Observation run(int skip_on, uint32_t counter, uint32_t quantum, bool counts) {
    TearDown();
    SetUp();
    g_idle_skip_enabled = skip_on;
    // Counter 2 at system clock / 8, interrupt on every 0x2000 steps.
    timers_write(0x1F801128u, 0x2000);
    timers_write(0x1F801124u, PSX_TIMER_MODE_RESET_ON_TARGET | PSX_TIMER_MODE_IRQ_ON_TARGET |
                                  PSX_TIMER_MODE_REPEAT | PSX_TIMER_MODE_SOURCE1);
    i_mask = 0x41;
    ctx.gpr[t0] = counter;
    Observation o;
    // Long enough for a vblank among the counter's interrupts.
    while (o.interrupts.size() < 12 && o.counter_done == 0) {
      psx_advance_cycles(quantum);
      if (counts && --ctx.gpr[t0] == 0) o.counter_done = psx_cycle_count;
      if (!(i_stat & i_mask)) psx_idle_note_check(&ctx, kLoopPc);
      if (i_stat & i_mask) {
        o.interrupts.push_back({psx_cycle_count, i_stat & i_mask, ctx.gpr[t0]});
        // The handler acknowledges the lines and stores.
        i_stat = 0;
        ++g_guest_store_count;
      }
    }
    o.skips = g_idle_skip_count;
    o.fired = g_timer_irq_fired[2];
    return o;
  }
};

TEST_F(IdleSkipRealTimerTest, SkippedLoopObservesTheSameAsTheLoopRunInFull) {
  struct Case {
    uint32_t counter;
    uint32_t quantum;
    bool counts;
  };
  // Counters that outlast the run and one that runs out between two
  // interrupts, a loop that changes no register, and quanta that do and do
  // not divide the interrupt period.
  const Case cases[] = {
      {1000000, 37, true}, {1000000, 64, true}, {4000, 41, true}, {2000000, 4099, true}, {0, 53, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "counter " << c.counter << " quantum " << c.quantum);
    const Observation full = run(0, c.counter, c.quantum, c.counts);
    const Observation skipped = run(1, c.counter, c.quantum, c.counts);
    EXPECT_EQ(full.skips, 0u);
    EXPECT_GT(skipped.skips, 0u);
    EXPECT_EQ(skipped.interrupts, full.interrupts);
    EXPECT_EQ(skipped.counter_done, full.counter_done);
    EXPECT_EQ(skipped.fired, full.fired);
    if (!c.counts) {
      bool vblank = false;
      for (const Seen& s : full.interrupts) vblank |= (s.lines & 1u) != 0;
      EXPECT_TRUE(vblank) << "the run includes a vblank";
    }
  }
}

}  // namespace
