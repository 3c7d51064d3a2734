// Root counters: register decoding, clock sources, target/wrap splitting,
// interrupt forms, horizons and the snapshot section.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/interrupts.h"
#include "core/timers.h"

namespace {

// Each counter owns 16 bytes of the register block: count at offset 0, mode at 4, target at 8, and
// nothing at 0xC. So reg(2, 8) is 0x1F801128.
constexpr uint32_t kBase = 0x1F801100u;
uint32_t reg(int counter, uint32_t off) { return kBase + 16u * uint32_t(counter) + off; }

// The device state is global (timers, timer_frac, g_timer_irq_fired, i_stat), so whatever one case
// leaves behind would leak into the next one without a reset.
class TimersTest : public ::testing::Test {
 protected:
  // Table-driven tests also call this by hand before each row, because gtest runs it just once per
  // test.
  void SetUp() override {
    interrupts_init();
    timers_init();
    for (auto& f : g_timer_irq_fired) f = 0;
    i_stat = 0;
  }
  // Mode write on counter i; also clears any pending line it left.
  void mode(int i, uint32_t m) { timers_write(reg(i, 4), m); }
  void target(int i, uint32_t t) { timers_write(reg(i, 8), t); }
  uint16_t count(int i) { return uint16_t(timers_read(reg(i, 0))); }
  // Counters 0, 1 and 2 use I_STAT bits 4, 5 and 6, which is why the horizon masks below are 0x10,
  // 0x20 and 0x40. The bit stays set until it is cleared, so a test that looks for a second
  // interrupt must zero i_stat first.
  bool line(int i) { return (i_stat >> (4 + i)) & 1u; }
};

TEST_F(TimersTest, RegisterDecoding) {
  // Both values are wider than 16 bits; the registers keep the low half, so 0x12345 reads back as
  // 0x2345.
  timers_write(reg(2, 0), 0x12345u);
  timers_write(reg(2, 8), 0xABCDEu);
  EXPECT_EQ(timers_read(reg(2, 0)), 0x2345u);
  EXPECT_EQ(timers_read(reg(2, 8)), 0xBCDEu);
  // Unused registers and addresses outside the block read 0 and ignore writes.
  timers_write(reg(1, 0xC), 0x55u);
  EXPECT_EQ(timers_read(reg(1, 0xC)), 0u);
  // 0x1F801130 is the first address after counter 2's block and would decode as a counter index of
  // 3; 0x1F8010FC is the word just below the block.
  EXPECT_EQ(timers_read(0x1F801130u), 0u);
  EXPECT_EQ(timers_read(0x1F8010FCu), 0u);
  timers_write(0x1F801130u, 7);
  EXPECT_EQ(count(0), 0u);
  EXPECT_EQ(count(1), 0u);
}

TEST_F(TimersTest, ModeWriteRestartsAndReadClearsReachedFlags) {
  // A nonzero count is needed here, or the zero read after the mode write would prove nothing.
  timers_write(reg(0, 0), 0x1234u);
  target(0, 0x10);
  mode(0, 0xFFFFu);
  EXPECT_EQ(count(0), 0u);
  // Bits above 9 are not writable; the interrupt line returns to inactive.
  const uint32_t m = timers_read(reg(0, 4));
  EXPECT_EQ(m, 0x3FFu | PSX_TIMER_MODE_IRQ_LINE);

  mode(0, 0);
  // The mode is 0, so the count runs freely: it passes 3, then wraps to 0 after 0x10000 steps,
  // which sets both reached flags in a single advance.
  target(0, 3);
  timers_advance(0x10000u);  // reaches target and wraps
  const uint32_t first = timers_read(reg(0, 4));
  EXPECT_TRUE(first & PSX_TIMER_MODE_REACHED_TARGET);
  EXPECT_TRUE(first & PSX_TIMER_MODE_REACHED_WRAP);
  // Reading the mode register has a side effect: the first read returned the reached flags and
  // cleared them. Tests that must not disturb them look at timers[i].mode directly.
  const uint32_t second = timers_read(reg(0, 4));
  EXPECT_FALSE(second & (PSX_TIMER_MODE_REACHED_TARGET | PSX_TIMER_MODE_REACHED_WRAP));
}

struct SourceCase {
  int counter;
  uint32_t mode;
  uint32_t cycles_per_step;
};

TEST_F(TimersTest, ClockSourcesStepAtTheirRate) {
  // The same source bit means different things per counter. SOURCE0 selects the slow clock on
  // counters 0 and 1, while on counter 2 it changes nothing and SOURCE1 selects the divided clock.
  const SourceCase cases[] = {
      {0, 0, 1},
      {0, PSX_TIMER_MODE_SOURCE0, PSX_TIMER_DOTCLOCK_CYCLES},
      {0, PSX_TIMER_MODE_SOURCE1, 1},
      {1, 0, 1},
      {1, PSX_TIMER_MODE_SOURCE0, PSX_TIMER_HBLANK_CYCLES},
      {2, 0, 1},
      {2, PSX_TIMER_MODE_SOURCE0, 1},
      {2, PSX_TIMER_MODE_SOURCE1, PSX_TIMER_SYSCLK8_CYCLES},
      {2, PSX_TIMER_MODE_SOURCE0 | PSX_TIMER_MODE_SOURCE1, PSX_TIMER_SYSCLK8_CYCLES},
  };
  for (const SourceCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "counter " << c.counter << " mode " << c.mode);
    SetUp();
    mode(c.counter, c.mode);
    // A prescaled source must hold still until the last cycle of its step, so the step is
    // approached in two parts. At one cycle per step there is no such gap to test.
    if (c.cycles_per_step > 1) {
      timers_advance(c.cycles_per_step - 1);
      EXPECT_EQ(count(c.counter), 0u);
      timers_advance(1);
      EXPECT_EQ(count(c.counter), 1u);
    } else {
      timers_advance(1);
      EXPECT_EQ(count(c.counter), 1u);
    }
    // Fractions carry across calls: many small advances equal one large one.
    for (int k = 0; k < 10; ++k) timers_advance(c.cycles_per_step * 3 - 1);
    // These ten cycles make up for the one cycle each of the ten advances fell short, so the total
    // is exactly 30 steps. For the dot clock that is 10 * 14 + 10 = 150 cycles, 30 steps of 5, and
    // the count goes from 1 to 31.
    timers_advance(10);
    EXPECT_EQ(count(c.counter), uint16_t(1 + (10 * (c.cycles_per_step * 3 - 1) + 10) / c.cycles_per_step));
  }
}

TEST_F(TimersTest, DotClockFourCyclesNoStepFifthSteps) {
  mode(0, PSX_TIMER_MODE_SOURCE0);
  timers_advance(4);
  EXPECT_EQ(count(0), 0u);
  // Cycles that do not complete a step wait in timer_frac; the fifth cycle turns them into one
  // step and leaves 0.
  EXPECT_EQ(timer_frac[0], 4u);
  timers_advance(1);
  EXPECT_EQ(count(0), 1u);
  EXPECT_EQ(timer_frac[0], 0u);
}

TEST_F(TimersTest, HblankEvery2146Cycles) {
  mode(1, PSX_TIMER_MODE_SOURCE0);
  // Five rounds show that the step does not drift: a cycle lost or gained at a step boundary would
  // move the next step away from cycle 2146.
  for (int line = 1; line <= 5; ++line) {
    timers_advance(2145);
    EXPECT_EQ(count(1), uint16_t(line - 1));
    timers_advance(1);
    EXPECT_EQ(count(1), uint16_t(line));
  }
}

TEST_F(TimersTest, WrapRaisesOnceAndSplitsLargeAdvances) {
  mode(2, PSX_TIMER_MODE_IRQ_ON_WRAP | PSX_TIMER_MODE_REPEAT);
  // 0xFFFF is still a normal count. The wrap event belongs to the step that takes it to 0.
  timers_advance(0xFFFFu);
  EXPECT_EQ(count(2), 0xFFFFu);
  EXPECT_EQ(g_timer_irq_fired[2], 0u);
  timers_advance(1);
  EXPECT_EQ(count(2), 0u);
  EXPECT_EQ(g_timer_irq_fired[2], 1u);
  EXPECT_TRUE(line(2));
  // One advance over three wraps gives three events.
  timers_advance(3 * 0x10000u + 5);
  EXPECT_EQ(g_timer_irq_fired[2], 4u);
  EXPECT_EQ(count(2), 5u);
}

TEST_F(TimersTest, TargetResetAndFreeRunning) {
  // Reset on target: the count cycles 0..target.
  target(0, 100);
  mode(0, PSX_TIMER_MODE_RESET_ON_TARGET | PSX_TIMER_MODE_IRQ_ON_TARGET | PSX_TIMER_MODE_REPEAT);
  // The step that reaches the target also puts the count back to 0, so the period is 100 steps and
  // not 101: 250 = 100 + 100 + 50, two events with 50 left over.
  timers_advance(250);
  EXPECT_EQ(count(0), 50u);
  EXPECT_EQ(g_timer_irq_fired[0], 2u);
  // Without reset it runs past the target to the wrap.
  target(1, 100);
  mode(1, PSX_TIMER_MODE_IRQ_ON_TARGET | PSX_TIMER_MODE_REPEAT);
  // Passing 100 fires once; the next target event would come only after a full turn of 0x10000
  // steps.
  timers_advance(250);
  EXPECT_EQ(count(1), 250u);
  EXPECT_EQ(g_timer_irq_fired[1], 1u);
}

TEST_F(TimersTest, TargetZeroFiresTargetAndWrapInTheSameStep) {
  target(0, 0);
  mode(0, PSX_TIMER_MODE_RESET_ON_TARGET | PSX_TIMER_MODE_IRQ_ON_TARGET | PSX_TIMER_MODE_IRQ_ON_WRAP |
              PSX_TIMER_MODE_REPEAT);
  // From 0 the count can only get back to a target of 0 by wrapping, so the full 0x10000 steps are
  // needed. That last step counts as a wrap and as a target hit, hence two fires.
  timers_advance(0x10000u);
  EXPECT_EQ(count(0), 0u);
  EXPECT_EQ(g_timer_irq_fired[0], 2u);
}

TEST_F(TimersTest, PulseOneShotRaisesExactlyOnceUntilModeRewritten) {
  target(1, 10);
  mode(1, PSX_TIMER_MODE_RESET_ON_TARGET | PSX_TIMER_MODE_IRQ_ON_TARGET);
  timers_advance(10);
  EXPECT_TRUE(line(1));
  EXPECT_EQ(g_timer_irq_fired[1], 1u);
  // Pulse: the line in the mode is back to inactive after the event.
  EXPECT_TRUE(timers[1].mode & PSX_TIMER_MODE_IRQ_LINE);
  // A one-shot disarms itself by dropping its enable bit from the mode. The count goes on
  // resetting at 10, but without the bit those hits raise nothing.
  EXPECT_FALSE(timers[1].mode & PSX_TIMER_MODE_IRQ_ON_TARGET);
  i_stat = 0;
  timers_advance(1000);
  EXPECT_FALSE(line(1));
  EXPECT_EQ(g_timer_irq_fired[1], 1u);
  // The mask 0x7F0 covers the bits of all three counters, and 0xFFFFFFFF is the answer when no
  // enabled interrupt lies ahead.
  EXPECT_EQ(timers_cycles_to_irq(0x7F0u), 0xFFFFFFFFu);
  // Rewriting the mode arms it again.
  mode(1, PSX_TIMER_MODE_RESET_ON_TARGET | PSX_TIMER_MODE_IRQ_ON_TARGET);
  timers_advance(10);
  EXPECT_TRUE(line(1));
  EXPECT_EQ(g_timer_irq_fired[1], 2u);
}

TEST_F(TimersTest, PulseRepeatRaisesEveryEvent) {
  target(0, 10);
  mode(0, PSX_TIMER_MODE_RESET_ON_TARGET | PSX_TIMER_MODE_IRQ_ON_TARGET | PSX_TIMER_MODE_REPEAT);
  for (int k = 1; k <= 4; ++k) {
    i_stat = 0;
    timers_advance(10);
    EXPECT_TRUE(line(0)) << k;
    EXPECT_EQ(g_timer_irq_fired[0], uint64_t(k));
  }
}

TEST_F(TimersTest, ToggleRepeatRaisesOnEverySecondEvent) {
  target(2, 4);
  mode(2, PSX_TIMER_MODE_RESET_ON_TARGET | PSX_TIMER_MODE_IRQ_ON_TARGET | PSX_TIMER_MODE_REPEAT |
              PSX_TIMER_MODE_TOGGLE);
  // In toggle form each event flips the line, and I_STAT is raised only when the line goes low.
  // The mode write leaves it inactive (bit set), so events 1 and 3 raise and events 2 and 4 just
  // release it.
  std::vector<bool> raised, line_low;
  for (int k = 0; k < 4; ++k) {
    i_stat = 0;
    timers_advance(4);
    raised.push_back(line(2));
    line_low.push_back(!(timers[2].mode & PSX_TIMER_MODE_IRQ_LINE));
  }
  EXPECT_EQ(raised, (std::vector<bool>{true, false, true, false}));
  EXPECT_EQ(line_low, (std::vector<bool>{true, false, true, false}));
  // The fire counter counts events, not I_STAT raises, so it reads 4 although only two of them
  // raised the bit.
  EXPECT_EQ(g_timer_irq_fired[2], 4u);
  // A mode write resets the toggle state.
  mode(2, PSX_TIMER_MODE_RESET_ON_TARGET | PSX_TIMER_MODE_IRQ_ON_TARGET | PSX_TIMER_MODE_TOGGLE);
  EXPECT_EQ(timers[2].toggle, 0u);
}

// One row of device state and the distance in cycles expected for it. The mask selects counters by
// I_STAT bit, so a mask of 0x30 hides counter 2.
struct HorizonCase {
  const char* name;
  int counter;
  uint32_t mode;
  uint16_t count;
  uint16_t target;
  uint32_t frac;
  uint32_t mask;
  uint32_t expected;
};

TEST_F(TimersTest, CyclesToIrq) {
  constexpr uint32_t T = PSX_TIMER_MODE_IRQ_ON_TARGET, W = PSX_TIMER_MODE_IRQ_ON_WRAP;
  // The distance is steps to the event times the divider, less the cycles already collected: dot
  // clock, 3 steps to go with 2 collected, gives 3 * 5 - 2 = 13. A count already on its target has
  // to go all the way round, 0x10000 steps, because only arriving there is an event.
  const HorizonCase cases[] = {
      {"target ahead", 0, T, 10, 100, 0, 0x10, 90},
      {"count equals target: full period", 0, T, 50, 50, 0, 0x10, 0x10000},
      {"target behind count wraps round", 0, T, 100, 10, 0, 0x10, 0x10000 - 90},
      {"wrap only", 1, W, 0xFFF0, 0, 0, 0x20, 0x10},
      {"wrap nearer than target", 1, T | W, 0xFFF0, 0x10, 0, 0x20, 0x10},
      {"target nearer than wrap", 1, T | W, 0x10, 0x20, 0, 0x20, 0x10},
      {"no interrupt bits", 2, 0, 0, 5, 0, 0x40, 0xFFFFFFFF},
      {"masked off", 2, T, 0, 5, 0, 0x30, 0xFFFFFFFF},
      {"dot clock with accumulator", 0, T | PSX_TIMER_MODE_SOURCE0, 0, 3, 2, 0x10, 3 * 5 - 2},
      {"hblank", 1, T | PSX_TIMER_MODE_SOURCE0, 0, 2, 0, 0x20, 2 * 2146},
      {"system clock / 8", 2, T | PSX_TIMER_MODE_SOURCE1, 0, 4, 7, 0x40, 4 * 8 - 7},
  };
  for (const HorizonCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    target(c.counter, c.target);
    mode(c.counter, c.mode);
    // Count and leftover are set after the mode write, which restarts the count and would undo
    // them.
    timers[c.counter].count = c.count;
    timer_frac[c.counter] = c.frac;
    EXPECT_EQ(timers_cycles_to_irq(c.mask), c.expected);
  }
}

TEST_F(TimersTest, HorizonIsExactAndMinimumOverCounters) {
  target(0, 300);
  mode(0, PSX_TIMER_MODE_IRQ_ON_TARGET | PSX_TIMER_MODE_SOURCE0);  // 1500 cycles
  target(2, 100);
  mode(2, PSX_TIMER_MODE_IRQ_ON_TARGET | PSX_TIMER_MODE_SOURCE1);  // 800 cycles
  // Counter 0 needs 300 * 5 cycles and counter 2 needs 100 * 8; the nearer one wins unless the
  // mask leaves it out.
  EXPECT_EQ(timers_cycles_to_irq(0x7F0u), 800u);
  EXPECT_EQ(timers_cycles_to_irq(0x10u), 1500u);
  // Advancing one cycle short of the horizon raises nothing; the next does.
  timers_advance(799);
  EXPECT_EQ(i_stat, 0u);
  EXPECT_EQ(timers_cycles_to_irq(0x40u), 1u);
  timers_advance(1);
  EXPECT_TRUE(line(2));
  // Counter 0 moved along with counter 2 for 800 cycles, so 1500 - 800 remain.
  EXPECT_EQ(timers_cycles_to_irq(0x10u), 700u);
}

TEST_F(TimersTest, TickVariant) {
  // Counter 1 in blank mode takes a frame of lines per tick; others n steps.
  mode(1, PSX_TIMER_MODE_SOURCE0);
  mode(2, PSX_TIMER_MODE_SOURCE1);
  // Counter 0 takes all 20 steps, counter 1 a fixed 263 whatever the argument, and counter 2 takes
  // 20 / 8 = 2.
  timers_tick(20);
  EXPECT_EQ(count(0), 20u);
  EXPECT_EQ(count(1), 263u);
  EXPECT_EQ(count(2), 2u);
  // Unlike timers_advance, the tick carries no remainder between calls: 20 left 4 over, and 4 + 7
  // would have made another step.
  timers_tick(7);  // below 8: the divided counter does not move
  EXPECT_EQ(count(2), 2u);
  // Dot-clock mode does not move in the tick.
  mode(0, PSX_TIMER_MODE_SOURCE0);
  timers_tick(5);
  EXPECT_EQ(count(0), 0u);
  // Target event with reset fires through single steps.
  target(2, 3);
  mode(2, PSX_TIMER_MODE_RESET_ON_TARGET | PSX_TIMER_MODE_IRQ_ON_TARGET | PSX_TIMER_MODE_REPEAT);
  // Seven steps with target 3 hit it at steps 3 and 6, and one step remains.
  timers_tick(7);
  EXPECT_EQ(g_timer_irq_fired[2], 2u);
  EXPECT_EQ(count(2), 1u);
}

TEST_F(TimersTest, DebugAccessor) {
  target(1, 77);
  mode(1, PSX_TIMER_MODE_IRQ_ON_TARGET | PSX_TIMER_MODE_REPEAT);
  timers_advance(80);
  uint16_t c = 0, t = 0;
  uint32_t m = 0;
  uint64_t f = 0;
  timers_get_debug(1, &c, &t, &m, &f);
  EXPECT_EQ(c, 80u);
  EXPECT_EQ(t, 77u);
  EXPECT_TRUE(m & PSX_TIMER_MODE_REACHED_TARGET);
  EXPECT_EQ(f, 1u);
  // Each output pointer may be null, and the caller then simply gets no value for it.
  timers_get_debug(1, nullptr, nullptr, nullptr, nullptr);
  // A counter index past 2 must leave the outputs alone; the marker value shows whether anything
  // was written.
  c = 0xAAAA;
  timers_get_debug(3, &c, nullptr, nullptr, nullptr);
  EXPECT_EQ(c, 0xAAAAu);
}

TEST_F(TimersTest, SnapshotLayoutAndRoundTrip) {
  const uint16_t counts[3] = {0x0102, 0x0304, 0x0506};
  // The largest values each counter reaches: mode bits 0-12, a toggle bit,
  // and leftover cycles one below the divider the mode selects.
  const uint32_t modes[3] = {0x1B14, 0x0524, 0x1234};
  const uint16_t targets[3] = {0x4142, 0x4344, 0x4546};
  const uint32_t toggles[3] = {1, 0, 1};
  const uint32_t fracs[3] = {PSX_TIMER_DOTCLOCK_CYCLES - 1, PSX_TIMER_HBLANK_CYCLES - 1, PSX_TIMER_SYSCLK8_CYCLES - 1};
  timers_set_snapshot(counts, modes, targets, toggles, fracs);

  // Four spare bytes filled with 0xEE sit behind the section, so a write past its end shows at
  // buf[48].
  uint8_t buf[PSX_TIMERS_SNAPSHOT_BYTES + 4];
  std::fill(std::begin(buf), std::end(buf), 0xEE);
  ASSERT_EQ(timers_snapshot_write(buf, PSX_TIMERS_SNAPSHOT_BYTES), 1);
  // Values are put together byte by byte, low byte first, so the check pins the stored byte order
  // whatever the host's own order is.
  auto u16 = [&](int off) { return uint32_t(buf[off] | buf[off + 1] << 8); };
  auto u32 = [&](int off) { return u16(off) | u16(off + 2) << 16; };
  // The section groups by field, not by counter: counts at 0, modes at 6, targets at 18, toggles
  // at 24, leftovers at 36, which ends at byte 48.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(u16(0 + 2 * i), counts[i]);
    EXPECT_EQ(u32(6 + 4 * i), modes[i]);
    EXPECT_EQ(u16(18 + 2 * i), targets[i]);
    EXPECT_EQ(u32(24 + 4 * i), toggles[i]);
    EXPECT_EQ(u32(36 + 4 * i), fracs[i]);
  }
  EXPECT_EQ(buf[48], 0xEE);
  // A null buffer of size 0 is accepted, while 47 bytes, one too few, is refused.
  EXPECT_EQ(timers_snapshot_write(nullptr, 0), 1);
  EXPECT_EQ(timers_snapshot_write(buf, 47), 0);

  // Wiping the state first means the values checked below can only have come from the buffer.
  timers_init();
  ASSERT_EQ(timers_snapshot_read(buf, PSX_TIMERS_SNAPSHOT_BYTES), 1);
  uint16_t c[3], t[3];
  uint32_t m[3], g[3], f[3];
  timers_get_snapshot(c, m, t, g, f);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(c[i], counts[i]);
    EXPECT_EQ(m[i], modes[i]);
    EXPECT_EQ(t[i], targets[i]);
    EXPECT_EQ(g[i], toggles[i]);
    EXPECT_EQ(f[i], fracs[i]);
  }
}

TEST_F(TimersTest, SnapshotOfWrongSizeIsRefusedAndChangesNothing) {
  target(0, 42);
  // The target bytes in here are zero, so a reader that took any of these sizes would turn the 42
  // into 0. Sizes 47 and 49 sit right beside the valid 48.
  uint8_t buf[64] = {0xFF};
  for (uint32_t size : {0u, 8u, 47u, 49u, 64u}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(timers_snapshot_read(buf, size), 0);
    EXPECT_EQ(timers_read(reg(0, 8)), 42u);
  }
  EXPECT_EQ(timers_snapshot_read(nullptr, PSX_TIMERS_SNAPSHOT_BYTES), 0);
  EXPECT_EQ(timers_read(reg(0, 8)), 42u);
}

// Counters the device cannot reach are refused whole, changing nothing: a
// leftover of 2^31 cycles made one advance step for half a minute.
TEST_F(TimersTest, SnapshotOutOfRangeIsRefusedAndChangesNothing) {
  const struct {
    const char* name;
    int timer;
    uint32_t mode, toggle, frac;
  } cases[] = {
      {"leftover far beyond the divider", 2, PSX_TIMER_MODE_SOURCE1, 0, 0x80000000u},
      {"leftover equal to the divider", 0, PSX_TIMER_MODE_SOURCE0, 0, PSX_TIMER_DOTCLOCK_CYCLES},
      {"leftover without a prescaler", 1, 0, 0, 1},
      {"mode bit 13", 0, 0x2000u, 0, 0},
      {"toggle of 2", 1, 0, 2, 0},
  };
  // Every row starts from a section the device wrote itself and then breaks one rule, so the
  // refusal can be pinned on that field: leftover below the divider (0 without a prescaler), mode
  // within bits 0-12, toggle 0 or 1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    timers_init();
    target(0, 42);
    uint8_t buf[PSX_TIMERS_SNAPSHOT_BYTES];
    ASSERT_EQ(timers_snapshot_write(buf, sizeof buf), 1);
    auto put = [&](int off, uint32_t v) {
      for (int b = 0; b < 4; ++b) buf[off + b] = uint8_t(v >> (8 * b));
    };
    put(6 + 4 * c.timer, c.mode);
    put(24 + 4 * c.timer, c.toggle);
    put(36 + 4 * c.timer, c.frac);
    // This change is valid by itself. It would show up as 7 if the reader stored fields before it
    // had checked them all.
    buf[18] = 7;  // timer 0's target, which must stay 42
    EXPECT_EQ(timers_snapshot_read(buf, sizeof buf), 0);
    EXPECT_EQ(timers_read(reg(0, 8)), 42u);
  }
}

// Each counter driven through its registers to the ends of what the reader
// bounds loads back as it was: every mode bit it keeps (both reached flags,
// the toggle at 1 after target, wrap and target again) and the prescaler's
// leftover one cycle short of a step.
TEST_F(TimersTest, ItsOwnSnapshotAtTheExtremesLoadsAgain) {
  const struct {
    int timer;
    uint32_t divider;
  } cases[] = {{0, PSX_TIMER_DOTCLOCK_CYCLES}, {1, PSX_TIMER_HBLANK_CYCLES}, {2, PSX_TIMER_SYSCLK8_CYCLES}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timer);
    timers_init();
    target(c.timer, 0x8000);
    mode(c.timer, 0x3F0);  // interrupts on target and wrap, repeated, toggled, prescaled
    // That is 0x18000 whole steps: target at 0x8000, wrap at 0x10000, target again at 0x18000.
    // Three events leave the toggle at 1, and the extra divider - 1 cycles fill the leftover to
    // its limit.
    timers_advance(0x18000 * c.divider + c.divider - 1);
    uint8_t at[PSX_TIMERS_SNAPSHOT_BYTES], again[PSX_TIMERS_SNAPSHOT_BYTES];
    ASSERT_EQ(timers_snapshot_write(at, sizeof at), 1);
    const auto u32 = [&at](int off) {
      // Each byte is widened before the shift, since a plain byte promotes to int and a shift by
      // 24 could run into the sign bit.
      return uint32_t(at[off]) | uint32_t(at[off + 1]) << 8 | uint32_t(at[off + 2]) << 16 | uint32_t(at[off + 3]) << 24;
    };
    // 0x3F0 as written plus 0x1800 for the two reached flags; bit 10, the line, is clear because
    // it is low. The snapshot is used because a register read would clear the flags.
    EXPECT_EQ(u32(6 + 4 * c.timer), 0x1BF0u) << "both reached flags, the line low";
    EXPECT_EQ(u32(24 + 4 * c.timer), 1u);
    EXPECT_EQ(u32(36 + 4 * c.timer), c.divider - 1);
    timers_init();
    ASSERT_EQ(timers_snapshot_read(at, sizeof at), 1);
    ASSERT_EQ(timers_snapshot_write(again, sizeof again), 1);
    EXPECT_EQ(std::memcmp(at, again, sizeof at), 0);
  }
}

TEST_F(TimersTest, SnapshotResumesMidStep) {
  // A restored accumulator continues the prescaled step exactly.
  mode(1, PSX_TIMER_MODE_SOURCE0);
  timers_advance(2000);
  uint8_t buf[PSX_TIMERS_SNAPSHOT_BYTES];
  ASSERT_EQ(timers_snapshot_write(buf, sizeof buf), 1);
  timers_init();
  ASSERT_EQ(timers_snapshot_read(buf, sizeof buf), 1);
  // 2000 + 145 is 2145, one cycle short of a line; had the leftover been lost, the next cycle
  // would not step.
  timers_advance(145);
  EXPECT_EQ(count(1), 0u);
  timers_advance(1);
  EXPECT_EQ(count(1), 1u);
}

// Advancing in chunks gives exactly what advancing one cycle at a time gives:
// counts, accumulators, flags, toggle states and interrupts, for every clock
// source and interrupt form, with chunks that stop short of, land on and
// cross the target and the wrap.
TEST_F(TimersTest, ChunkedAdvanceMatchesCycleByCycle) {
  constexpr uint32_t T = PSX_TIMER_MODE_IRQ_ON_TARGET, W = PSX_TIMER_MODE_IRQ_ON_WRAP;
  constexpr uint32_t R = PSX_TIMER_MODE_RESET_ON_TARGET, P = PSX_TIMER_MODE_REPEAT;
  struct Case {
    const char* name;
    int counter;
    uint32_t mode;
    uint16_t target, count;
    uint32_t chunk, chunks;
  };
  // For example, target 0xFFFF from 0xFFF8 puts the target at step 7 and the wrap at step 8, both
  // inside the second chunk of 5. The long chunk of 0x10001 steps with period 100 holds 655 events
  // and leaves 37.
  const Case cases[] = {
      {"free running across the wrap", 0, 0, 0, 0xFFF0, 7, 5},
      {"one-shot target", 0, T, 20, 10, 3, 8},
      {"repeating target with reset", 0, T | R | P, 9, 0, 4, 12},
      {"chunk landing on the target", 0, T | R | P, 16, 0, 8, 6},
      {"wrap interrupt, repeat and toggle", 1, W | P | PSX_TIMER_MODE_TOGGLE, 0, 0xFFFA, 3, 9},
      {"target and wrap together", 2, T | W | P, 0xFFFF, 0xFFF8, 5, 6},
      {"dot clock", 0, T | R | P | PSX_TIMER_MODE_SOURCE0, 3, 0, 7, 10},
      {"hblank", 1, T | R | P | PSX_TIMER_MODE_SOURCE0, 2, 0, 3000, 4},
      {"system clock / 8", 2, T | R | P | PSX_TIMER_MODE_SOURCE1, 5, 0, 13, 10},
      {"long chunk over several periods", 2, T | R | P, 100, 0, 0x10001, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = [&] {
      SetUp();
      target(c.counter, c.target);
      mode(c.counter, c.mode);
      // The count goes last because the mode write before it restarts the count at 0.
      timers_write(reg(c.counter, 0), c.count);
    };
    std::vector<uint8_t> chunked, stepped;
    std::vector<uint64_t> chunked_fired, stepped_fired;
    std::vector<uint32_t> chunked_istat, stepped_istat;
    uint8_t buf[PSX_TIMERS_SNAPSHOT_BYTES];
    start();
    for (uint32_t k = 0; k < c.chunks; ++k) {
      timers_advance(c.chunk);
      // State is logged after every chunk, not just at the end, so a difference that later evens
      // out still fails.
      ASSERT_EQ(timers_snapshot_write(buf, sizeof buf), 1);
      chunked.insert(chunked.end(), buf, buf + sizeof buf);
      chunked_fired.push_back(g_timer_irq_fired[c.counter]);
      chunked_istat.push_back(i_stat);
    }
    start();
    for (uint32_t k = 0; k < c.chunks; ++k) {
      for (uint32_t s = 0; s < c.chunk; ++s) timers_advance(1);
      ASSERT_EQ(timers_snapshot_write(buf, sizeof buf), 1);
      stepped.insert(stepped.end(), buf, buf + sizeof buf);
      stepped_fired.push_back(g_timer_irq_fired[c.counter]);
      stepped_istat.push_back(i_stat);
    }
    EXPECT_EQ(chunked, stepped);
    EXPECT_EQ(chunked_fired, stepped_fired);
    EXPECT_EQ(chunked_istat, stepped_istat);
    // Two runs in which nothing happens would also match, so a case with an interrupt enabled must
    // reach one.
    if (c.mode & (T | W)) {
      EXPECT_GT(stepped_fired.back(), 0u) << "the case reaches an interrupt";
    }
  }
}

// The scheduler's held advance gives what the immediate advance gives, seen
// through every reader: interrupt distances (the full mask answered from the
// held cycles, a partial one after applying them), register reads, the
// debug view and the snapshot (both read without applying), fire counts and
// I_STAT, with writes in between that move the window.
TEST_F(TimersTest, HeldAdvanceMatchesTheImmediateOne) {
  constexpr uint32_t T = PSX_TIMER_MODE_IRQ_ON_TARGET, W = PSX_TIMER_MODE_IRQ_ON_WRAP;
  constexpr uint32_t R = PSX_TIMER_MODE_RESET_ON_TARGET, P = PSX_TIMER_MODE_REPEAT;
  struct Case {
    const char* name;
    uint32_t mode[3];
    uint16_t target[3];
    uint32_t chunks[5];
    int rewrite_every;  // a target write every n chunks (0: never)
  };
  const Case cases[] = {
      {"no interrupt enabled", {0, R, 0}, {0, 40, 0}, {1, 7, 13, 100, 3000}, 0},
      {"counter 2 / 8 to a repeating target", {0, 0, T | R | P | PSX_TIMER_MODE_SOURCE1}, {0, 0, 0x40}, {1, 12, 5, 7, 60}, 0},
      {"every source, target and wrap", {T | R | P | PSX_TIMER_MODE_SOURCE0, W | P | PSX_TIMER_MODE_SOURCE0, T | W | P},
       {9, 0, 0x2000}, {3, 11, 40, 2146, 777}, 0},
      {"reset on target, interrupt on wrap only", {W | R | P, 0, 0}, {20, 0, 0}, {1, 5, 9, 3, 17}, 0},
      {"one-shot and toggle", {T, 0, W | P | PSX_TIMER_MODE_TOGGLE}, {30, 0, 0}, {2, 19, 1, 33, 4000}, 0},
      {"targets rewritten between chunks", {T | R | P, 0, T | R | P | PSX_TIMER_MODE_SOURCE1}, {50, 0, 9}, {4, 9, 14, 2, 31}, 3},
  };
  // What one chunk left visible. Readings not taken on a given chunk stay zero in both runs, so
  // whole entries can be compared.
  struct Seen {
    uint32_t all, partial, count_reg;
    uint16_t debug_count;
    uint64_t fired[3];
    uint32_t istat;
    std::vector<uint8_t> snapshot;
    bool operator==(const Seen&) const = default;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both runs share this code, so they make the same reads and writes at the same chunks. It
    // returns a value, which rules out gtest's ASSERT macros inside it, as those need a void
    // function.
    auto run = [&](bool held) {
      SetUp();
      for (int i = 0; i < 3; ++i) {
        target(i, c.target[i]);
        mode(i, c.mode[i]);
      }
      const uint64_t fired0[3] = {g_timer_irq_fired[0], g_timer_irq_fired[1], g_timer_irq_fired[2]};
      std::vector<Seen> log;
      for (int k = 0; k < 400; ++k) {
        const uint32_t n = c.chunks[k % 5];
        if (held)
          timers_advance_held(n);
        else
          timers_advance(n);
        Seen s{};
        // The full-mask query has to come before the partial one, which applies the held cycles
        // and would leave nothing held to answer from.
        s.all = timers_cycles_to_irq(0xFFFFFFFFu);
        // The reads that apply cycles come at intervals of 7 and 5 chunks, so held stretches of
        // different lengths build up between them.
        if (k % 7 == 0) s.partial = timers_cycles_to_irq(0x40u);
        if (k % 5 == 0) s.count_reg = timers_read(reg(k % 3, 0));
        timers_get_debug(uint32_t(k % 3), &s.debug_count, nullptr, nullptr, nullptr);
        // Fire counts and I_STAT are read straight from the globals, with no accessor to bring
        // them up to date, so an event that is due has to be in them already.
        for (int i = 0; i < 3; ++i) s.fired[i] = g_timer_irq_fired[i] - fired0[i];
        s.istat = i_stat;
        if (k % 11 == 0) {
          uint8_t buf[PSX_TIMERS_SNAPSHOT_BYTES];
          timers_snapshot_write(buf, sizeof buf);
          s.snapshot.assign(buf, buf + sizeof buf);
        }
        // The write follows the logging, so cycles before it must still run against the old
        // target. With an interval of 3, k % 3 is 0 at each write, so counter 0 is the one
        // changed: 50 becomes 53 at k = 3 and 52 at k = 6.
        if (c.rewrite_every && k % c.rewrite_every == 0) target(k % 3, uint16_t(c.target[k % 3] + k % 4));
        log.push_back(s);
      }
      // A last snapshot covers what the final chunks left held, since the one in the loop is taken
      // only every 11th chunk.
      uint8_t buf[PSX_TIMERS_SNAPSHOT_BYTES];
      timers_snapshot_write(buf, sizeof buf);
      log.push_back(Seen{0, 0, 0, 0, {0, 0, 0}, 0, std::vector<uint8_t>(buf, buf + sizeof buf)});
      return log;
    };
    const std::vector<Seen> immediate = run(false);
    const std::vector<Seen> held = run(true);
    ASSERT_EQ(immediate.size(), held.size());
    // The loop stops at the first entry that differs, which names the chunk where the runs part;
    // later differences would mostly follow from it.
    for (size_t k = 0; k < immediate.size(); ++k)
      ASSERT_TRUE(immediate[k] == held[k]) << "after chunk " << k << ": distance " << immediate[k].all << " / "
                                           << held[k].all;
  }
}

}  // namespace
