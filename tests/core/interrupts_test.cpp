// The interrupt controller: IP2, vblank timing and its memory-card hold, SPU
// sample events, the snapshot section; and the poll point: its fast exits,
// the gate's verdicts, delivery at the next transfer of control, the check
// latch, the deferred thread switch and the save-state safety test.
#include "core/interrupts.h"

#include <gtest/gtest.h>

#include <csetjmp>
#include <functional>
#include <cstring>
#include <string>
#include <vector>

#include "core/cpu_state.h"
#include "core/dirty_ram_interp.h"
#include "core/lockstep.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "core/psx_devices.h"
#include "core/psx_dispatch.h"
#include "core/psx_exception.h"
#include "core/psx_scheduler.h"
#include "dispatch_fixture.h"
#include "fake_devices.h"
#include "gpu/gpu.h"

using kvtest::FakeDevices;

namespace {

// One bit per register, the form in which psx_cyc_step is told which registers an instruction
// uses.
constexpr uint32_t R(uint32_t r) { return 1u << r; }
constexpr uint32_t t1 = 9;

// The fake devices, with the interrupt controller's own vblank and SPU
// sample events in place.
PsxDeviceServices controller_with_fake_devices() {
  // Starts from the fakes and puts back the five entries that belong to the controller, so its
  // real timing runs while the other devices stay under the test's control.
  PsxDeviceServices d = FakeDevices::services();
  const PsxDeviceServices own = psx_devices_default();
  d.cycles_to_vblank = own.cycles_to_vblank;
  d.spu_sample_event_cycles_to_next = own.spu_sample_event_cycles_to_next;
  d.interrupts_advance_cycles = own.interrupts_advance_cycles;
  d.spu_sample_event_service = own.spu_sample_event_service;
  d.service_scheduled_events = own.service_scheduled_events;
  return d;
}

// What the vblank callback and the audio pump saw, in order.
struct FrameEvent {
  std::string what;  // "tick" or "pump"
  uint64_t cycle;
  bool line0;  // i_stat bit 0 was set
};
std::vector<FrameEvent> g_frames;

// Records before acknowledging, so line0 shows whether the interrupt was raised ahead of the
// callback. Clearing the bit afterwards means the next tick can see it set only if it has been
// raised again.
void vblank_hook() {
  g_frames.push_back({"tick", psx_get_cycle_count(), (i_stat & 1u) != 0});
  i_stat &= ~1u;  // the guest acknowledges
}
void audio_pump() { g_frames.push_back({"pump", psx_get_cycle_count(), (i_stat & 1u) != 0}); }

// The base SetUp runs first because the device table is replaced on top of it. No audio pump is
// registered by default, so tests that want pump events in g_frames set one themselves.
class ControllerTest : public kvtest::FakeDeviceTest {
 protected:
  void SetUp() override {
    FakeDeviceTest::SetUp();
    g_psx_devices = controller_with_fake_devices();
    interrupts_init();
    vblank_cycles = PSX_VBLANK_CYCLES_NTSC;
    g_frames.clear();
    gpu_set_vblank_callback(vblank_hook);
    psx_set_midframe_audio_pump(nullptr);
  }
  void TearDown() override {
    gpu_set_vblank_callback(nullptr);
    psx_set_midframe_audio_pump(nullptr);
    vblank_cycles = PSX_VBLANK_CYCLES_NTSC;
    // A test here raises this flag; clearing it in TearDown keeps it from leaking if that test
    // stops early.
    in_exception = 0;
    FakeDeviceTest::TearDown();
  }
  // Drops the pump entries, which share g_frames with the ticks, and keeps the cycle of each
  // vblank callback.
  std::vector<uint64_t> ticks() const {
    std::vector<uint64_t> out;
    for (const FrameEvent& f : g_frames)
      if (f.what == "tick") out.push_back(f.cycle);
    return out;
  }
};

TEST_F(ControllerTest, Ip2FollowsPendingEnabledLinesOnly) {
  struct Case {
    uint32_t stat, mask;
    bool ip2;
  } cases[] = {
      {0, 0, false},         {1, 0, false},        {0, 1, false},
      {1, 1, true},          {0x400, 0x400, true}, {0x800, 0x800, false},  // bit 11 is not a line
      {0x084, 0x008, false}, {0x084, 0x080, true},
  };
  // One CAUSE word is carried through all rows, so IP2 has to be cleared as well as set: the 0x400
  // row raises it and the 0x800 row after it must take it down again. The filler bits around it
  // show whether anything else is touched.
  uint32_t cause = 0xA5A50300u;
  psx_irq_set_cause_ptr(&cause);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.stat << "/" << c.mask);
    i_stat = c.stat;
    i_mask = c.mask;
    psx_irq_refresh_cause_ip2();
    EXPECT_EQ((cause & 0x400u) != 0, c.ip2);
    EXPECT_EQ(cause & ~0x400u, 0xA5A50300u & ~0x400u) << "other CAUSE bits are left alone";
  }
  // The controller keeps the address of a local variable, so it must be detached before the test
  // returns.
  psx_irq_set_cause_ptr(nullptr);
  i_stat = i_mask = 1;
  psx_irq_refresh_cause_ip2();  // without a pointer: nothing to do
}

TEST_F(ControllerTest, RaiseSetsTheLineModulo32AndRefreshesIp2) {
  uint32_t cause = 0;
  i_mask = 0x8;
  psx_irq_set_cause_ptr(&cause);
  // 35 modulo 32 is 3, which is bit 0x8, the enabled line, so IP2 rises too.
  psx_irq_raise(35, 1);
  EXPECT_EQ(i_stat, 0x8u);
  EXPECT_EQ(cause, 0x400u);
  psx_irq_raise(2, 0);
  EXPECT_EQ(i_stat, 0xCu);
  psx_irq_set_cause_ptr(nullptr);

  // The line is already pending and enabled before a CAUSE word is attached, and no raise follows,
  // so the bit seen in late must come from attaching it.
  i_stat = 1;
  i_mask = 1;
  uint32_t late = 0;
  psx_irq_set_cause_ptr(&late);
  EXPECT_EQ(late, 0x400u) << "setting the pointer refreshes IP2";
  psx_irq_set_cause_ptr(nullptr);
}

TEST_F(ControllerTest, VblankEveryFrameAtExactSpacing) {
  struct Case {
    const char* name;
    uint32_t period;
    uint32_t charge;  // cycles per charge
    bool compiled;    // charges inside a compiled function, flushed per block
  } cases[] = {
      {"NTSC, one cycle per instruction", PSX_VBLANK_CYCLES_NTSC, 1, false},
      {"NTSC, compiled blocks of 37 cycles", PSX_VBLANK_CYCLES_NTSC, 37, true},
      {"NTSC, large advances", PSX_VBLANK_CYCLES_NTSC, 100000, false},
      {"PAL, one cycle per instruction", PSX_VBLANK_CYCLES_PAL, 1, false},
      {"PAL, large advances", PSX_VBLANK_CYCLES_PAL, 99991, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    psx_cycles_reset_for_boot();
    interrupts_init();
    g_frames.clear();
    vblank_cycles = c.period;
    psx_set_midframe_audio_pump(audio_pump);
    const uint64_t end = 3ull * c.period;
    while (psx_get_cycle_count() < end) {
      // The last charge is cut to what is left, so the clock stops exactly on the third period and
      // not somewhere beyond it.
      const uint32_t n = uint32_t(std::min<uint64_t>(c.charge, end - psx_get_cycle_count()));
      if (c.compiled) {
        // Imitates one translated block: while the deferral count is up the charge is held back,
        // and ending the deferral lets the devices catch up. With blocks of 37 cycles the tick
        // must still carry the exact cycle of the period.
        ++g_psx_cyc_bb_defer;
        psx_cyc_charge(n);
        psx_cyc_bb_defer_end();
      } else if (n == 1) {
        psx_cyc_charge(1);
      } else {
        psx_advance_cycles(n);
      }
    }
    // Single-cycle charges may still be waiting in the batch; without the flush the last vblank
    // could be missing.
    psx_cyc_batch_flush();
    EXPECT_EQ(ticks(), (std::vector<uint64_t>{c.period, 2ull * c.period, 3ull * c.period}));
    EXPECT_EQ(g_vblank_raise_count, 3u);
    // Three ticks and three pumps, which the loop below checks as pairs.
    ASSERT_EQ(g_frames.size(), 6u);
    for (size_t i = 0; i < g_frames.size(); i += 2) {
      EXPECT_EQ(g_frames[i].what, "tick");
      EXPECT_TRUE(g_frames[i].line0) << "interrupt 0 is raised before the tick";
      EXPECT_EQ(g_frames[i + 1].what, "pump") << "the audio pump follows every tick";
    }
    EXPECT_EQ(interrupts_get_cycles_since_vblank(), 0u);
  }
}

TEST_F(ControllerTest, SeveralElapsedPeriodsRaiseOneVblankEachInOnePass) {
  // The vblank is overdue by more than two whole periods, so the distance reads 0 instead of
  // wrapping below it. One pass takes off a period per vblank, and the 5 cycles left shorten the
  // next wait to one period less 5.
  interrupts_set_cycles_since_vblank(3 * PSX_VBLANK_CYCLES_NTSC + 5);
  EXPECT_EQ(interrupts_cycles_to_vblank(), 0u);
  interrupts_service_scheduled_events();
  EXPECT_EQ(ticks().size(), 3u);
  EXPECT_EQ(interrupts_get_cycles_since_vblank(), 5u);
  EXPECT_EQ(interrupts_cycles_to_vblank(), PSX_VBLANK_CYCLES_NTSC - 5);
}

TEST_F(ControllerTest, VblankIsHeldWhileACardTransactionProgresses) {
  vblank_cycles = 1000;
  // Moves the clock before telling the controller, because the hold is judged by the clock reading
  // at which the port last progressed.
  auto advance_to = [](uint64_t clock) {
    const uint32_t n = uint32_t(clock - psx_cycle_count);
    psx_cycle_count = clock;
    interrupts_advance_cycles(n);
  };
  FakeDevices::card_protocol_active = 1;
  advance_to(1000);
  EXPECT_TRUE(ticks().empty()) << "held: the port progressed within ten frames";
  EXPECT_EQ(interrupts_cycles_to_vblank(), 0u);
  advance_to(3000);
  FakeDevices::sio_seq = 1;  // the port makes progress at 3000
  // Lets the controller notice the new sequence number while the clock still reads 3000. The hold
  // then lasts ten periods of 1000 from there, so it covers 12999 and ends at 13000.
  interrupts_service_scheduled_events();
  advance_to(12999);
  EXPECT_TRUE(ticks().empty()) << "still within ten frames of the last progress";
  advance_to(13000);
  EXPECT_EQ(ticks(), std::vector<uint64_t>(13, 13000)) << "a stalled transaction no longer holds: every elapsed "
                                                          "period raises its own vblank, back to back";
  EXPECT_EQ(interrupts_get_cycles_since_vblank(), 0u);

  // Without a card transaction there is no hold.
  g_frames.clear();
  FakeDevices::card_protocol_active = 0;
  // The sequence number changes again, yet with the protocol inactive that does not hold the
  // vblank, and one period later it arrives on time.
  FakeDevices::sio_seq = 2;
  advance_to(14000);
  EXPECT_EQ(ticks(), std::vector<uint64_t>{14000});
}

// A card exchange progressing every five frames holds the vblank for as
// long as it runs: the count towards the vblank passes any fixed number of
// periods, and the controller's own snapshot of that moment loads again,
// raising the held vblanks once the hold ends.
TEST_F(ControllerTest, ItsOwnSnapshotOfALongCardHoldLoadsAgain) {
  FakeDevices::card_protocol_active = 1;
  for (int frame = 1; frame <= 40; ++frame) {
    psx_cycle_count += PSX_VBLANK_CYCLES_PAL;
    interrupts_advance_cycles(PSX_VBLANK_CYCLES_PAL);
    // Progress every fifth frame stays inside the ten-frame limit, so the hold is renewed each
    // time and the count grows through all 40 frames.
    if (frame % 5 == 0) ++FakeDevices::sio_seq;
  }
  ASSERT_TRUE(ticks().empty());
  const uint32_t held = interrupts_get_cycles_since_vblank();
  ASSERT_EQ(held, 40 * PSX_VBLANK_CYCLES_PAL);
  i_stat = 0x7FF;
  i_mask = 0x7FF;
  uint8_t at[PSX_INTERRUPTS_SNAPSHOT_BYTES], again[PSX_INTERRUPTS_SNAPSHOT_BYTES];
  ASSERT_EQ(interrupts_snapshot_write(at, sizeof at), 1);
  // Wipes the registers and the count, so the second snapshot can match the first only if the read
  // restored them.
  interrupts_init();
  ASSERT_EQ(interrupts_snapshot_read(at, sizeof at), 1);
  ASSERT_EQ(interrupts_snapshot_write(again, sizeof again), 1);
  EXPECT_EQ(std::memcmp(at, again, sizeof at), 0);
  FakeDevices::card_protocol_active = 0;
  interrupts_service_scheduled_events();
  // SetUp left vblank_cycles at the NTSC period while the count grew in PAL steps, so the number
  // of vblanks is the quotient and need not be 40.
  EXPECT_EQ(ticks().size(), size_t(held / vblank_cycles));
}

TEST_F(ControllerTest, VblankDueInsideAHandlerWaitsUntilItEnds) {
  in_exception = 1;
  interrupts_advance_cycles(PSX_VBLANK_CYCLES_NTSC + 10);
  interrupts_service_scheduled_events();
  EXPECT_TRUE(ticks().empty());
  // The count goes on growing while the handler runs, so the delay loses no time: once the handler
  // ends, one vblank is raised and the 10 cycles over remain.
  EXPECT_EQ(interrupts_get_cycles_since_vblank(), PSX_VBLANK_CYCLES_NTSC + 10);
  in_exception = 0;
  interrupts_service_scheduled_events();
  EXPECT_EQ(ticks().size(), 1u);
  EXPECT_EQ(interrupts_get_cycles_since_vblank(), 10u);
}

TEST_F(ControllerTest, SpuSampleEventDistance) {
  psx_set_midframe_audio_pump(audio_pump);
  // 0x40 is the SPU interrupt enable in the control word; without it no sample event is scheduled.
  FakeDevices::spu_ctrl = 0x40;
  struct Case {
    uint64_t clock;
    uint32_t batch;
    uint32_t distance;
  } cases[] = {
      {0, 0, 768},   {1, 0, 767},    {767, 0, 1},
      {768, 0, 768}, {1636, 0, 668}, {700, 68, 768},  // the batch counts: the full time is on a boundary
      {700, 60, 8},
  };
  // The distance is 768 less the full time modulo 768. For 1636 the remainder is 100 and the
  // answer 668; for 700 + 60 it is 8. On a boundary the answer is a whole period and not 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clock + c.batch);
    psx_cycle_count = c.clock;
    g_psx_cyc_batch = c.batch;
    EXPECT_EQ(psx_spu_sample_event_cycles_to_next(), c.distance);
  }
  g_psx_cyc_batch = 0;

  // The counters are cumulative, so the checks compare differences. Each of the two refusals below
  // has just one cause: first the enable is clear with a pump present, then the pump is gone with
  // the enable set.
  const PsxSpuSampleEventStats before = psx_spu_sample_event_stats();
  FakeDevices::spu_ctrl = 0;
  EXPECT_EQ(psx_spu_sample_event_cycles_to_next(), 0xFFFFFFFFu) << "SPU interrupt enable clear";
  psx_set_midframe_audio_pump(nullptr);
  FakeDevices::spu_ctrl = 0x40;
  EXPECT_EQ(psx_spu_sample_event_cycles_to_next(), 0xFFFFFFFFu) << "no pump registered";
  const PsxSpuSampleEventStats after = psx_spu_sample_event_stats();
  EXPECT_EQ(after.rejected_ctrl, before.rejected_ctrl + 1);
  EXPECT_EQ(after.rejected_no_pump, before.rejected_no_pump + 1);
}

// Exactly the one-character string "0" turns the events off. Unset, empty and longer strings such
// as "00" leave them on.
TEST(SpuSampleEventSwitch, ParseRule) {
  struct Case {
    const char* value;
    int on;
  } cases[] = {{nullptr, 1}, {"", 1}, {"0", 0}, {"00", 1}, {"01", 1}, {"1", 1}, {"off", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EXPECT_EQ(psx_spu_sample_events_parse(c.value), c.on);
  }
}

TEST_F(ControllerTest, SpuPumpRunsOnFullSampleBoundariesOnly) {
  psx_set_midframe_audio_pump(audio_pump);
  FakeDevices::spu_ctrl = 0x40;
  const PsxSpuSampleEventStats s0 = psx_spu_sample_event_stats();
  // The clock word alone is on a boundary, but with the batch the time is 773. The service counts
  // a raw boundary and a deferred mismatch and does not pump; at 768 with an empty batch it does.
  psx_cycle_count = 768;
  g_psx_cyc_batch = 5;
  psx_spu_sample_event_service();
  EXPECT_TRUE(g_frames.empty()) << "the clock word is on a boundary, the time with the batch is not";
  g_psx_cyc_batch = 0;
  psx_spu_sample_event_service();
  ASSERT_EQ(g_frames.size(), 1u);
  const PsxSpuSampleEventStats s1 = psx_spu_sample_event_stats();
  // Both calls found the clock word on a boundary, so this rises by 2 while the mismatch and the
  // pump each account for one.
  EXPECT_EQ(s1.raw_boundaries, s0.raw_boundaries + 2);
  EXPECT_EQ(s1.deferred_mismatches, s0.deferred_mismatches + 1);
  EXPECT_EQ(s1.pumps, s0.pumps + 1);

  FakeDevices::spu_ctrl = 0;
  psx_spu_sample_event_service();
  EXPECT_EQ(g_frames.size(), 1u) << "never with the SPU interrupt enable clear";
}

TEST_F(ControllerTest, SchedulerRunsTheSpuPumpEvery768Cycles) {
  if (!psx_spu_sample_events_enabled()) GTEST_SKIP() << "PSX_SPU_SAMPLE_EVENTS=0 in the environment";
  psx_set_midframe_audio_pump(audio_pump);
  FakeDevices::spu_ctrl = 0x40;
  for (int i = 0; i < 4 * 768; ++i) psx_cyc_charge(1);
  psx_cyc_batch_flush();
  std::vector<uint64_t> pumps;
  // Takes ticks and pumps alike, so a vblank within these 3072 cycles would show up as an extra
  // entry.
  for (const FrameEvent& f : g_frames) pumps.push_back(f.cycle);
  EXPECT_EQ(pumps, (std::vector<uint64_t>{768, 1536, 2304, 3072}));
}

TEST_F(ControllerTest, NextObservableEventUsesTheMask) {
  FakeDevices::event[kvtest::kCdrom] = 900000;
  i_mask = 0;
  EXPECT_EQ(cycles_to_next_event(), 900000u) << "the vblank counts only when line 0 is enabled";
  i_mask = 1;
  EXPECT_EQ(cycles_to_next_event(), PSX_VBLANK_CYCLES_NTSC);
  // The nearest event wins: the DMA at 50 comes before both the vblank and the CD-ROM.
  FakeDevices::event[kvtest::kDma] = 50;
  EXPECT_EQ(cycles_to_next_event(), 50u);
}

TEST_F(ControllerTest, SnapshotSectionRoundTrips) {
  EXPECT_EQ(interrupts_snapshot_bytes(), PSX_INTERRUPTS_SNAPSHOT_BYTES);
  i_stat = 0x485;
  i_mask = 0x0D;
  interrupts_set_cycles_since_vblank(0x00030201);
  uint8_t buf[12];
  ASSERT_EQ(interrupts_snapshot_write(buf, sizeof buf), 1);
  // Three 32-bit words, low byte first: 0x485 is stored as 85 04 00 00, the mask 0x0D follows at
  // byte 4 and the count 0x00030201 at byte 8.
  const uint8_t expected[12] = {0x85, 0x04, 0, 0, 0x0D, 0, 0, 0, 0x01, 0x02, 0x03, 0};
  EXPECT_EQ(std::memcmp(buf, expected, sizeof buf), 0) << "little-endian i_stat, i_mask, cycles since vblank";
  uint8_t small[11];
  EXPECT_EQ(interrupts_snapshot_write(small, sizeof small), 0) << "a buffer too small is refused";

  uint32_t cause = 0;
  psx_irq_set_cause_ptr(&cause);
  // Clears the live registers, so the values checked next can only have come from the buffer.
  interrupts_init();
  ASSERT_EQ(interrupts_snapshot_read(buf, sizeof buf), 1);
  EXPECT_EQ(i_stat, 0x485u);
  EXPECT_EQ(i_mask, 0x0Du);
  EXPECT_EQ(interrupts_get_cycles_since_vblank(), 0x00030201u);
  // 0x485 and 0x0D share the bits 0x005, so a line is pending and enabled as soon as both
  // registers are loaded.
  EXPECT_EQ(cause, 0x400u) << "IP2 follows the loaded registers";
  psx_irq_set_cause_ptr(nullptr);

  // The short form without the vblank counter.
  ASSERT_EQ(interrupts_snapshot_read(buf, 8), 1);
  // The count was 0x00030201 from the load before, so the 8-byte form resets it and does not
  // merely leave it alone.
  EXPECT_EQ(interrupts_get_cycles_since_vblank(), 0u);
}

TEST_F(ControllerTest, SnapshotSectionOfAnotherSizeIsRefusedAndChangesNothing) {
  // The leading bytes would give register values unlike the 1 and 2 set below, so a read that
  // stored something before refusing the size would be noticed.
  const uint8_t bytes[16] = {0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 0, 0, 9, 9, 9, 9, 9, 9, 9, 9};
  // Accepted sizes are 8 and 12. These lie below, between and above them, and 0 and 4 would leave
  // out a register.
  for (uint32_t size : {0u, 4u, 7u, 11u, 13u, 16u}) {
    SCOPED_TRACE(size);
    i_stat = 1;
    i_mask = 2;
    interrupts_set_cycles_since_vblank(3);
    EXPECT_EQ(interrupts_snapshot_read(bytes, size), 0);
    EXPECT_EQ(i_stat, 1u);
    EXPECT_EQ(i_mask, 2u);
    EXPECT_EQ(interrupts_get_cycles_since_vblank(), 3u);
  }
  EXPECT_EQ(interrupts_snapshot_read(nullptr, 12), 0);
}

// Lines beyond the eleven are refused. A card exchange that keeps
// progressing holds the vblank without end, so every count of cycles towards
// it is taken (each period over raises one vblank after the load).
TEST_F(ControllerTest, SnapshotSectionOutOfRangeIsRefusedAndChangesNothing) {
  const uint32_t most = 16 * PSX_VBLANK_CYCLES_PAL;
  struct Case {
    const char* what;
    uint32_t stat, mask, since;
    int accepted;
  } const cases[] = {
      {"every line", 0x7FF, 0x7FF, 0, 1},
      {"i_stat bit 11", 0x800, 0, 0, 0},
      {"i_stat top bit", 0x80000000u, 0, 0, 0},
      {"i_mask bit 11", 0, 0xFFF, 0, 0},
      {"the vblank held for 16 frames", 1, 1, most, 1},
      {"one cycle longer", 1, 1, most + 1, 1},
      {"the counter's top", 1, 1, 0xFFFFFFFFu, 1},
      {"the counter's top with a line beyond", 0x801, 1, 0xFFFFFFFFu, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t buf[12];
    for (int i = 0; i < 4; ++i) {
      // Builds the section byte by byte in little-endian order, so the buffer does not depend on
      // the host.
      buf[i] = uint8_t(c.stat >> (8 * i));
      buf[4 + i] = uint8_t(c.mask >> (8 * i));
      buf[8 + i] = uint8_t(c.since >> (8 * i));
    }
    // Values that differ from the refused rows, so a partial load shows up in at least one of the
    // three checks.
    i_stat = 1;
    i_mask = 2;
    interrupts_set_cycles_since_vblank(3);
    EXPECT_EQ(interrupts_snapshot_read(buf, sizeof buf), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(i_stat, c.stat);
      EXPECT_EQ(interrupts_get_cycles_since_vblank(), c.since);
    } else {
      // The registers must be checked before the first one is stored. With a good i_stat and a bad
      // i_mask, as in the 0xFFF row, storing as it goes would already have changed i_stat.
      EXPECT_EQ(i_stat, 1u);
      EXPECT_EQ(i_mask, 2u);
      EXPECT_EQ(interrupts_get_cycles_since_vblank(), 3u);
      EXPECT_EQ(interrupts_snapshot_read(buf, 8), 0) << "the older layout checks the registers";
    }
  }
}

TEST_F(ControllerTest, ResyncAfterRestoreKeepsTheRegistersAndClearsTheRest) {
  // The first three values belong to the guest and must survive. Those set after them describe
  // host-side progress through a handler, a resume point or a thread switch, which no longer
  // applies once a state has been loaded.
  i_stat = 5;
  i_mask = 7;
  interrupts_set_cycles_since_vblank(1234);
  in_exception = 1;
  exception_nest_depth = 2;
  post_exception_cooldown_until = 99;
  g_exc_escape_reason = 2;
  g_rfe_escape_pending = 1;
  g_ls_suppress_record = 3;
  g_dirty_safe_resume_pc = 0x80010000;
  psx_irq_arm_compiled_resume_pc(0x80020000);
  psx_irq_defer_thread_switch(1, 2);
  g_psx_dispatch_depth = 1;

  interrupts_resync_after_restore();
  EXPECT_EQ(i_stat, 5u);
  EXPECT_EQ(i_mask, 7u);
  EXPECT_EQ(interrupts_get_cycles_since_vblank(), 1234u);
  EXPECT_EQ(g_psx_dispatch_depth, 1) << "left alone";
  EXPECT_EQ(in_exception, 0);
  EXPECT_EQ(exception_nest_depth, 0);
  EXPECT_EQ(post_exception_cooldown_until, 0u);
  EXPECT_EQ(g_exc_escape_reason, 0);
  EXPECT_EQ(g_rfe_escape_pending, 0);
  EXPECT_EQ(g_ls_suppress_record, 0);
  EXPECT_EQ(g_dirty_safe_resume_pc, 0u);
  EXPECT_EQ(psx_compiled_irq_resume_pc(), 0u);
  EXPECT_EQ(psx_last_irq_check_pc(), 0u);
  // All ones, together with pc 0, marks the check latch as empty, so the first check after a
  // restore is not mistaken for a repeat.
  EXPECT_EQ(psx_last_irq_check_cycle(), ~0ull);
  EXPECT_EQ(psx_irq_defer_switch_pending(), 0);
  // The resync does not touch the dispatch depth, so the test puts it back itself.
  g_psx_dispatch_depth = 0;
}

// ---------------------------------------------------------------------------
// The poll point, with a BIOS backend whose exception handler is a probe.

constexpr uint32_t kHandlerKey = 0x1000;  // LUI k0, 0x8000 / ADDIU k0, k0, 0x1000
constexpr uint32_t kResumePc = 0x80010000;

// The state the handler finds on entry, copied at once because the probe then acknowledges, pops
// SR and leaves.
struct HandlerEntry {
  uint32_t epc;
  uint32_t sr;
  uint32_t t1;
  uint64_t cycle;
  int32_t nest_depth;
};
std::vector<HandlerEntry> g_handler_entries;
// When false, the probe returns with the line still pending, which is the condition for the
// cooldown.
bool g_handler_acknowledges = true;

class PollTest : public kvtest::DispatchTest {
 protected:
  void SetUp() override {
    DispatchTest::SetUp();
    interrupts_init();
    g_handler_entries.clear();
    g_handler_acknowledges = true;
    // The two words at the exception vector load k0 with 0x80001000, the handler's address. Its
    // physical form 0x1000 is the key under which the probe is registered.
    ctx.write32(0x80000080, 0x3C1A8000u);  // lui k0, 0x8000
    ctx.write32(0x80000084, 0x275A1000u);  // addiu k0, k0, 0x1000
    add_probes({kHandlerKey});
    actions[kHandlerKey] = [](CPUState* c) {
      // A reference, so the later change to sr is the handler's RFE acting on the real SR. It
      // moves bits 2 to 5 down to 0 to 3: 0x401 became 0x404 on entry and is 0x401 again
      // afterwards.
      uint32_t& sr = c->cop0[PSX_COP0_SR];
      g_handler_entries.push_back({c->cop0[PSX_COP0_EPC], sr, c->gpr[t1], psx_get_cycle_count(), exception_nest_depth});
      if (g_handler_acknowledges) {
        // Clears the lines and both software interrupt bits and then brings IP2 into step.
        // Otherwise the cause would still be pending when the handler returns.
        i_stat = 0;
        c->cop0[PSX_COP0_CAUSE] &= ~0x300u;
        psx_irq_refresh_cause_ip2();
      }
      // rfe; jr k0
      sr = (sr & ~0x3Fu) | ((sr >> 2) & 0x0Fu);
      // Tells the poll that the handler has done its RFE; the jump back then goes through pc,
      // which is set to the saved EPC.
      psx_rfe_mark_escape();
      c->pc = c->cop0[PSX_COP0_EPC];
    };
  }
  void TearDown() override {
    interrupts_init();
    g_ls_suppress_record = 0;
    DispatchTest::TearDown();
  }
};

TEST_F(PollTest, GateVerdicts) {
  // The ways a poll can end: left early because SR masks the pending line, left early because
  // nothing is pending, left at once inside a handler, evaluated and refused with a verdict, or
  // delivered.
  enum Outcome { kFastSr, kFastNone, kLeftInHandler, kVerdict, kDelivered };
  struct Case {
    const char* name;
    uint32_t stat, mask, sr, cause;
    int32_t in_exc, depth, rfe_pending, reason;
    // Added to the clock, so 100 is a cooldown still running and -1 one that ended a cycle ago.
    int64_t cooldown_ahead;  // 0: none
    Outcome outcome;
    uint16_t verdict;
    // The diagnostic counter that must rise by one for this refusal. It tells apart three reasons
    // that share the IN_EXCEPTION verdict.
    uint64_t* blocked_by;
  } cases[] = {
      {"nothing pending", 0, 0, 0x401, 0, 0, 0, 0, 0, 0, kFastNone, 0, nullptr},
      {"line pending, not enabled", 4, 0, 0x401, 0, 0, 0, 0, 0, 0, kFastNone, 0, nullptr},
      {"pending, IEc clear", 4, 4, 0x400, 0, 0, 0, 0, 0, 0, kFastSr, 0, nullptr},
      {"pending, SR bit 10 clear", 4, 4, 0x001, 0, 0, 0, 0, 0, 0, kFastSr, 0, nullptr},
      {"pending, SR bit 10 clear, software interrupt pending too", 4, 4, 0x101, 0x100, 0, 0, 0, 0, 0, kFastSr, 0,
       nullptr},
      {"pending and enabled", 4, 4, 0x401, 0, 0, 0, 0, 0, 0, kDelivered, 0, nullptr},
      {"software interrupt 0 only, SR bit 10 clear", 0, 0, 0x101, 0x100, 0, 0, 0, 0, 0, kDelivered, 0, nullptr},
      {"software interrupt 1 only", 0, 0, 0x201, 0x200, 0, 0, 0, 0, 0, kDelivered, 0, nullptr},
      {"software interrupt not enabled in SR", 0, 0, 0x001, 0x100, 0, 0, 0, 0, 0, kFastNone, 0, nullptr},
      {"software interrupt with IEc clear", 0, 0, 0x100, 0x100, 0, 0, 0, 0, 0, kVerdict, PSX_IRQ_VERDICT_DISABLED,
       nullptr},
      {"cooldown running", 4, 4, 0x401, 0, 0, 0, 0, 0, 100, kVerdict, PSX_IRQ_VERDICT_COOLDOWN, nullptr},
      {"cooldown over", 4, 4, 0x401, 0, 0, 0, 0, 0, -1, kDelivered, 0, nullptr},
      {"in a handler with IEc clear", 4, 4, 0x400, 0, 1, 1, 0, 0, 0, kLeftInHandler, 0, nullptr},
      {"in a handler with IEc set: nested once", 4, 4, 0x401, 0, 1, 1, 0, 0, 0, kDelivered, 0, nullptr},
      {"in a nested handler", 4, 4, 0x401, 0, 1, 2, 0, 0, 0, kVerdict, PSX_IRQ_VERDICT_IN_EXCEPTION, &g_nestgate_depth},
      {"in a handler after its RFE", 4, 4, 0x401, 0, 1, 1, 1, 1, 0, kVerdict, PSX_IRQ_VERDICT_IN_EXCEPTION,
       &g_nestgate_rfepend},
      {"in a handler being escaped", 4, 4, 0x401, 0, 1, 1, 0, 2, 0, kVerdict, PSX_IRQ_VERDICT_IN_EXCEPTION,
       &g_nestgate_escreason},
      {"in a handler, line masked by SR bit 10", 4, 4, 0x001, 0, 1, 1, 0, 0, 0, kVerdict, PSX_IRQ_VERDICT_MASKED,
       nullptr},
      {"in a handler, nothing pending", 0, 0, 0x401, 0, 1, 1, 0, 0, 0, kVerdict, PSX_IRQ_VERDICT_NONE, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the cooldown, latch and handler state of the previous row before this row's state is
    // set.
    interrupts_init();
    g_handler_entries.clear();
    i_stat = c.stat;
    i_mask = c.mask;
    ctx.cop0[PSX_COP0_SR] = c.sr;
    ctx.cop0[PSX_COP0_CAUSE] = c.cause;
    in_exception = c.in_exc;
    exception_nest_depth = c.depth;
    g_rfe_escape_pending = c.rfe_pending;
    g_exc_escape_reason = c.reason;
    // Above zero, so that the row with an offset of -1 gives the cooldown end 999 and does not
    // wrap.
    psx_cycle_count = 1000;
    const uint64_t now = psx_get_cycle_count();
    if (c.cooldown_ahead) post_exception_cooldown_until = uint64_t(int64_t(now) + c.cooldown_ahead);
    const uint64_t blocked0 = c.blocked_by ? *c.blocked_by : 0;
    uint64_t entry0, fast_sr0, fast_none0, checks0, eval0, delivered0;
    // These counters are not compared with fixed numbers; each row looks at how far they moved
    // across its own poll.
    psx_interrupt_check_path_diag(&entry0, &fast_sr0, &fast_none0, &checks0, &eval0, &delivered0);

    psx_check_interrupts_at(&ctx, kResumePc);

    uint64_t entry, fast_sr, fast_none, checks, eval, delivered;
    psx_interrupt_check_path_diag(&entry, &fast_sr, &fast_none, &checks, &eval, &delivered);
    // At least one entry: on a delivery, running the handler may pass through further polls.
    EXPECT_GE(entry, entry0 + 1);
    switch (c.outcome) {
      case kFastSr:
        EXPECT_EQ(fast_sr, fast_sr0 + 1);
        EXPECT_EQ(checks, checks0);
        break;
      case kFastNone:
        EXPECT_EQ(fast_none, fast_none0 + 1);
        EXPECT_EQ(checks, checks0);
        break;
      case kLeftInHandler:
        // Neither count moves: with IEc clear inside a handler the poll returns before the gate is
        // evaluated, so no verdict is written either.
        EXPECT_EQ(eval, eval0);
        EXPECT_EQ(checks, checks0);
        break;
      case kVerdict:
        EXPECT_EQ(eval, eval0 + 1);
        EXPECT_EQ(psx_irq_gate_verdict(), c.verdict);
        break;
      case kDelivered:
        EXPECT_EQ(delivered, delivered0 + 1);
        ASSERT_EQ(g_handler_entries.size(), 1u) << "the handler ran once, inside the poll";
        EXPECT_EQ(g_handler_entries[0].epc, kResumePc);
        // Entry pushes the enable bits up by two: SR 0x401 has low bits 000001, and the handler
        // sees 000100, with IEc clear.
        EXPECT_EQ(g_handler_entries[0].sr & 0x3Fu, (c.sr << 2) & 0x3Cu) << "interrupts off, previous state pushed";
        EXPECT_EQ(g_handler_entries[0].nest_depth, c.depth + 1);
        EXPECT_EQ(in_exception, c.in_exc) << "the previous state is back after the handler";
        EXPECT_EQ(exception_nest_depth, c.depth);
        break;
    }
    if (c.outcome != kDelivered) {
      EXPECT_TRUE(g_handler_entries.empty());
    }
    if (c.blocked_by) {
      EXPECT_EQ(*c.blocked_by, blocked0 + 1);
    }
    EXPECT_EQ(g_ls_suppress_record, 0) << "every return lowers the suppression it raised";
  }
}

// The nothing-pending exit is one inline that the poll starts with and hot
// paths test before calling the poll. Taken, it counts the poll exactly as a
// poll call does; declined, it changes nothing, and the poll, which flushes
// the batch first, then leaves by the path the state asks for.
TEST_F(PollTest, NothingPendingExitIsSharedByTheInlineTestAndThePoll) {
  // kExit and kFastNone both count as nothing-pending exits. They differ in that kExit is the one
  // shared with the inline test and is also checked for its maintenance and suppression counts.
  enum Path { kExit, kFastNone, kFastSr, kEvaluated, kInHandler };
  struct Case {
    const char* name;
    std::function<void(CPUState&)> set;
    bool inline_exit;
    Path poll;  // how the poll itself leaves
  };
  const Case cases[] = {
      {"nothing pending", [](CPUState&) {}, true, kExit},
      {"a line pending but masked off by SR", [](CPUState& c) { i_stat = i_mask = 1; c.cop0[PSX_COP0_SR] = 0; }, false,
       kFastSr},
      {"a software line", [](CPUState& c) { c.cop0[PSX_COP0_SR] = 0x101; c.cop0[PSX_COP0_CAUSE] = 0x100; }, false,
       kEvaluated},
      {"cycles in the batch", [](CPUState&) { g_psx_cyc_batch = 3; }, false, kExit},
      {"in a handler", [](CPUState&) { in_exception = 1; }, false, kInHandler},
      {"a deferred switch", [](CPUState&) { psx_irq_defer_thread_switch(1, 2); }, false, kEvaluated},
      {"idle skipping on", [](CPUState&) { g_idle_skip_enabled = 1; }, false, kFastNone},
      {"idle skipping undecided", [](CPUState&) { g_idle_skip_enabled = -1; }, false, kFastNone},
      {"periodic polls due", [](CPUState&) { g_irq_fast_maintenance = 0x3FFF; }, false, kFastNone},
  };
  // The cases overwrite this process-wide setting, so it is kept here and put back after the loop.
  const int idle0 = g_idle_skip_enabled;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same state twice: once through the inline test, once through the
    // poll.
    uint64_t d_inline[3] = {}, d_poll[3] = {};
    uint64_t poll_sr = 0, poll_eval_or_checks = 0;
    for (int pass = 0; pass < 2; ++pass) {
      interrupts_init();
      i_stat = i_mask = 0;
      ctx.cop0[PSX_COP0_SR] = 0x401;
      ctx.cop0[PSX_COP0_CAUSE] = 0;
      in_exception = 0;
      g_idle_skip_enabled = 0;
      g_psx_cyc_batch = 0;
      // Starting at 2 leaves room to see it lowered once, to 1, and to notice a second lowering.
      g_ls_suppress_record = 2;
      c.set(ctx);
      // With IEc cleared the poll still evaluates or leaves as the case expects, but cannot enter
      // the handler, whose own activity would add to the counters.
      if (c.poll == kEvaluated || c.poll == kInHandler) ctx.cop0[PSX_COP0_SR] &= ~1u;  // nothing is delivered
      uint64_t e0, sr0, none0, chk0, ev0, del0;
      psx_interrupt_check_path_diag(&e0, &sr0, &none0, &chk0, &ev0, &del0);
      // Read after the case has set its state, because one case changes this very counter.
      const int32_t m0 = g_irq_fast_maintenance;
      if (pass == 0)
        EXPECT_EQ(psx_poll_nothing_due(&ctx), c.inline_exit);
      else
        psx_check_interrupts_at(&ctx, kResumePc);
      uint64_t e, srx, none, chk, ev, del;
      psx_interrupt_check_path_diag(&e, &srx, &none, &chk, &ev, &del);
      uint64_t* d = pass == 0 ? d_inline : d_poll;
      d[0] = e - e0;
      d[1] = none - none0;
      // Packs two changes into one number: the maintenance count in the low part and the lowered
      // suppression times 100. One of each gives 101, and an untouched state gives 0.
      d[2] = uint64_t(g_irq_fast_maintenance - m0) + uint64_t(2 - g_ls_suppress_record) * 100;
      if (pass == 1) {
        poll_sr = srx - sr0;
        poll_eval_or_checks = (ev - ev0) + (chk - chk0);
        // This is why the case with 3 cycles in the batch is declined by the inline test but still
        // ends as kExit in the poll: once the batch is flushed, nothing stands in the way.
        EXPECT_EQ(g_psx_cyc_batch, 0u) << "the poll flushed the batch";
      }
    }
    if (c.inline_exit) {
      EXPECT_EQ(d_inline[0], 1u);
      EXPECT_EQ(d_inline[1], 1u);
      EXPECT_EQ(d_inline[2], 101u) << "one maintenance count, the suppression lowered once";
    } else {
      EXPECT_EQ(d_inline[0] + d_inline[1] + d_inline[2], 0u) << "a declined exit changes nothing";
    }
    EXPECT_EQ(d_poll[0], 1u) << "the poll counts its entry once on every path";
    EXPECT_EQ(d_poll[1], c.poll == kExit || c.poll == kFastNone ? 1u : 0u) << "nothing-pending exits";
    EXPECT_EQ(poll_sr, c.poll == kFastSr ? 1u : 0u) << "exits with the lines masked off by SR";
    EXPECT_EQ(poll_eval_or_checks > 0, c.poll == kEvaluated) << "evaluated checks";
    if (c.poll == kExit) {
      EXPECT_EQ(d_poll[2], 101u) << "counted as the inline exit counts";
    }
  }
  g_idle_skip_enabled = idle0;
  g_psx_cyc_batch = 0;
  in_exception = 0;
  interrupts_init();
}

TEST_F(PollTest, HandlerThatAcknowledgesNothingStartsACooldown) {
  g_handler_acknowledges = false;
  i_stat = i_mask = 4;
  ctx.cop0[PSX_COP0_SR] = 0x401;
  psx_check_interrupts_at(&ctx, kResumePc);
  ASSERT_EQ(g_handler_entries.size(), 1u);
  // The line is still pending after the handler returns, so without a pause the next poll would
  // enter it again at once. The pause is 8192 cycles, and the second poll below comes at the same
  // clock and is refused.
  EXPECT_EQ(post_exception_cooldown_until, psx_get_cycle_count() + 8192);
  psx_check_interrupts_at(&ctx, kResumePc);
  EXPECT_EQ(g_handler_entries.size(), 1u);
  EXPECT_EQ(psx_irq_gate_verdict(), PSX_IRQ_VERDICT_COOLDOWN);
}

TEST_F(PollTest, UnusableResumePcDeliversToTheSentinel) {
  // A nonzero word, so the 0 checked at the end must have been written by the delivery.
  ctx.write32(PSX_EXCEPTION_SENTINEL, 0x12345678);
  i_stat = i_mask = 1;
  ctx.cop0[PSX_COP0_SR] = 0x401;
  psx_check_interrupts_at(&ctx, 0x80200000);  // beyond the first 2 MiB
  ASSERT_EQ(g_handler_entries.size(), 1u);
  EXPECT_EQ(g_handler_entries[0].epc, PSX_EXCEPTION_SENTINEL);
  EXPECT_EQ(ctx.read32(PSX_EXCEPTION_SENTINEL), 0u) << "the sentinel word is a NOP";
}

// A translated function of six instructions and a jump:
//   0xBFC01000: addiu t1, t1, 1 (six times) / j 0xBFC01100 / nop
// run inside a compiled-function activation or, for the interpreter-like
// case, without one.
bool g_block_compiled = true;
std::vector<bool> g_line4_after_step;
constexpr uint32_t kBlock = 0xBFC01000;
constexpr uint32_t kBlockNext = 0xBFC01100;

// Plays the translated block: charge a step, then do its work, eight cycles in all with the jump
// and its delay slot. The batch is flushed before the poll so that the devices have reached cycle
// 8 when the gate looks at the lines.
void block_fn(CPUState* c) {
  if (g_block_compiled) ++g_psx_cyc_bb_defer;
  if (c->pc) c->pc = 0;
  for (int i = 0; i < 6; ++i) {
    psx_cyc_step(c, R(t1));
    c->gpr[t1] += 1;
    g_line4_after_step.push_back((i_stat & 0x10u) != 0);
  }
  psx_cyc_step(c, 0);
  psx_cyc_step(c, 0);
  psx_cyc_batch_flush();
  psx_check_interrupts_at(c, kBlockNext);
  // Set after the poll, because a delivered handler returns through pc and leaves its EPC there.
  c->pc = kBlockNext;
  if (g_block_compiled) psx_cyc_bb_defer_end();
}

// Root counter 0 stand-in: interrupt 4 at cycle 3.
uint64_t g_timer_irq_at = 3;
// Answers 0 once the time has passed, and the largest value when the event is spent, so the
// scheduler has nothing more to wait for.
uint32_t timer_distance(uint32_t) {
  if (g_timer_irq_at == kvtest::kNoEvent) return 0xFFFFFFFFu;
  return g_timer_irq_at > psx_cycle_count ? uint32_t(g_timer_irq_at - psx_cycle_count) : 0;
}
// Raises the line once and then disarms itself. Otherwise it would be pending again right after
// the handler acknowledged it.
void timer_advance(uint32_t) {
  if (g_timer_irq_at != kvtest::kNoEvent && psx_cycle_count >= g_timer_irq_at) {
    psx_irq_raise(4, 0);
    g_timer_irq_at = kvtest::kNoEvent;
  }
}

TEST_F(PollTest, PendingInterruptIsDeliveredAtTheNextTransferOfControl) {
  const PsxDeviceServices saved = g_psx_devices;
  g_psx_devices.timers_cycles_to_irq = timer_distance;
  g_psx_devices.timers_advance = timer_advance;
  // Probes are registered by physical address, so the segment bits of the 0xBFC addresses are
  // masked off.
  add_probes({kBlock & 0x1FFFFFFF, kBlockNext & 0x1FFFFFFF});
  actions[kBlock & 0x1FFFFFFF] = block_fn;
  actions[kBlockNext & 0x1FFFFFFF] = [](CPUState* c) { c->pc = kvtest::kRet; };

  struct Case {
    const char* name;
    bool compiled;
    std::vector<bool> line4_after_step;
  } cases[] = {
      {"compiled: the devices catch up at the block's flush", true, {false, false, false, false, false, false}},
      {"outside compiled code: raised at cycle 3, taken at the poll", false, {false, false, true, true, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    psx_cycles_reset_for_boot();
    interrupts_init();
    g_handler_entries.clear();
    g_line4_after_step.clear();
    g_timer_irq_at = 3;
    g_block_compiled = c.compiled;
    i_mask = 0x10;
    ctx.cop0[PSX_COP0_SR] = 0x401;
    ctx.gpr[t1] = 0;
    ctx.gpr[31] = kvtest::kRet;
    psx_dispatch_call(&ctx, kBlock, kvtest::kRet);

    EXPECT_EQ(g_line4_after_step, c.line4_after_step);
    ASSERT_EQ(g_handler_entries.size(), 1u);
    // Both cases must agree here although the line rises at different moments: after the third
    // step outside compiled code, at the flush inside it. Either way delivery waits for the poll
    // at the block's end, at cycle 8.
    EXPECT_EQ(g_handler_entries[0].t1, 6u) << "not before the block's last instruction";
    EXPECT_EQ(g_handler_entries[0].cycle, 8u);
    EXPECT_EQ(g_handler_entries[0].epc, kBlockNext) << "the handler returns where the block continues";
    EXPECT_EQ(ctx.cop0[PSX_COP0_SR], 0x401u) << "the handler's RFE restored SR";
    EXPECT_EQ(g_psx_cyc_bb_defer, 0);
  }
  // The timer functions were put into the global device table, so the saved table is restored for
  // later tests.
  g_psx_devices = saved;
  g_block_compiled = true;
}

TEST_F(PollTest, DispatchEntryEvaluatesOncePerCycleAndPc) {
  in_exception = 1;  // every check with IEc set takes the evaluated path
  // IEc is set but no line is enabled, so checks are evaluated and counted without a handler being
  // entered.
  ctx.cop0[PSX_COP0_SR] = 0x1;
  struct Step {
    uint32_t pc;
    uint32_t advance;
    bool evaluates;
  } steps[] = {
      {0x80012000, 0, true}, {0x80012000, 0, false}, {0xA0012000, 0, false},  // the KSEG1 alias is the same pc
      {0x80012004, 0, true}, {0x80012004, 1, true},                           // the same pc a cycle later
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << std::hex << s.pc << " +" << s.advance);
    psx_cycle_count += s.advance;
    const uint64_t before = psx_interrupt_total_checks();
    psx_check_interrupts_dispatch_entry(&ctx, s.pc);
    // A check is skipped when both the cycle and the physical pc equal those of the last one.
    // 0xA0012000 follows 0x80012000 in the same cycle and is skipped; 0x80012004 is evaluated
    // again once the clock moves by 1.
    EXPECT_EQ(psx_interrupt_total_checks() - before, s.evaluates ? 1u : 0u);
  }
  EXPECT_EQ(psx_last_irq_check_pc(), 0x80012004u);
  EXPECT_EQ(psx_last_irq_check_cycle(), psx_get_cycle_count());
  EXPECT_EQ(psx_compiled_irq_resume_pc(), 0u) << "the compiled latch is restored after each call";
}

TEST_F(PollTest, InterpreterResumePcTakesPrecedenceInTheLatch) {
  in_exception = 1;
  ctx.cop0[PSX_COP0_SR] = 0x1;
  // Set while the poll is called with another pc. The latch must then hold this one, the address
  // where the interpreter can really resume.
  g_dirty_safe_resume_pc = 0x80015550;
  psx_check_interrupts_at(&ctx, kResumePc);
  EXPECT_EQ(psx_last_irq_check_pc(), 0x80015550u);
  g_dirty_safe_resume_pc = 0;
}

// Kernel word 0x108 points at the process control block, whose first word is
// the current thread's control block.
constexpr uint32_t kPcb = 0x80000200;
// The two thread control blocks: the one the deferred switch leaves and the one it goes to.
constexpr uint32_t kFromTcb = 0x80001100;
constexpr uint32_t kTargetTcb = 0x800011C0;

TEST_F(PollTest, DeferredSwitchCompletesWhenItsThreadIsStillCurrent) {
  ctx.write32(0x80000108, kPcb);
  ctx.write32(kPcb, kFromTcb);
  psx_irq_defer_thread_switch(kFromTcb, kTargetTcb);
  g_sched_escape = {0, 0, 0};
  // Static, because an ordinary local changed after setjmp has no dependable value once a long
  // jump returns here.
  static int s_jumped;
  s_jumped = 0;
  // The first pass returns 0 and runs the poll. If the poll makes the switch it jumps back here
  // with a nonzero value; if it returns normally s_jumped stays 0 and the test fails.
  if (setjmp(g_scheduler_jmpbuf) == 0) {
    psx_check_interrupts_at(&ctx, kResumePc);
  } else {
    s_jumped = 1;
  }
  EXPECT_EQ(s_jumped, 1) << "the switch leaves the poll by a long jump to the scheduler";
  EXPECT_EQ(g_sched_escape.code, 1u);
  EXPECT_EQ(g_sched_escape.tcb, kTargetTcb);
  EXPECT_EQ(ctx.read32(kPcb), kTargetTcb) << "the target is the current thread";
  EXPECT_EQ(psx_irq_defer_switch_pending(), 0);
  EXPECT_EQ(psx_compiled_irq_resume_pc(), 0u);
}

TEST_F(PollTest, DeferredSwitchWaitsOrIsDropped) {
  struct Case {
    const char* name;
    uint32_t current;
    uint32_t resume_pc;
    // A switch is dropped when the thread it was meant to leave is not the current one, because it
    // no longer fits. It is kept when just the resume pc is unusable, since a later poll may
    // supply a good one.
    bool stays_pending;
  } cases[] = {
      {"another thread is current: dropped", kTargetTcb, kResumePc, false},
      {"no current thread: dropped", 0, kResumePc, false},
      {"resume pc is the sentinel: waits", kFromTcb, PSX_EXCEPTION_SENTINEL, true},
      {"resume pc not word-aligned: waits", kFromTcb, kResumePc + 2, true},
      {"no resume pc: waits", kFromTcb, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    interrupts_init();
    ctx.write32(0x80000108, kPcb);
    ctx.write32(kPcb, c.current);
    psx_irq_defer_thread_switch(kFromTcb, kTargetTcb);
    psx_check_interrupts_at(&ctx, c.resume_pc);  // returns: no switch is made
    EXPECT_EQ(psx_irq_defer_switch_pending(), c.stays_pending ? 1 : 0);
    // Neither outcome may touch the current-thread pointer; that is done solely when the switch is
    // completed.
    EXPECT_EQ(ctx.read32(kPcb), c.current);
  }
}

TEST_F(PollTest, DeliveryPredicate) {
  struct Case {
    const char* name;
    bool deferred;
    uint32_t stat, mask, sr;
    int32_t in_exc, depth, rfe_pending;
    bool cooldown;
    int expected;
  } cases[] = {
      {"deferred switch pending", true, 0, 0, 0, 0, 0, 0, false, 1},
      {"nothing pending", false, 0, 0, 0x401, 0, 0, 0, false, 0},
      {"software interrupts do not count", false, 0, 0, 0x301, 0, 0, 0, false, 0},
      {"IEc clear", false, 4, 4, 0x400, 0, 0, 0, false, 0},
      {"SR bit 10 clear", false, 4, 4, 0x001, 0, 0, 0, false, 0},
      {"cooldown", false, 4, 4, 0x401, 0, 0, 0, true, 0},
      {"nested handler", false, 4, 4, 0x401, 1, 2, 0, false, 0},
      {"handler after RFE", false, 4, 4, 0x401, 1, 1, 1, false, 0},
      {"handler with interrupts on", false, 4, 4, 0x401, 1, 1, 0, false, 1},
      {"needed", false, 4, 4, 0x401, 0, 0, 0, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    interrupts_init();
    if (c.deferred) psx_irq_defer_thread_switch(kFromTcb, kTargetTcb);
    i_stat = c.stat;
    i_mask = c.mask;
    ctx.cop0[PSX_COP0_SR] = c.sr;
    // Both software interrupt bits are set in all rows, so the row with SR 0x301 shows that they
    // do not count here, although the poll itself does deliver them.
    ctx.cop0[PSX_COP0_CAUSE] = 0x300;
    in_exception = c.in_exc;
    exception_nest_depth = c.depth;
    g_rfe_escape_pending = c.rfe_pending;
    if (c.cooldown) post_exception_cooldown_until = psx_get_cycle_count() + 10;
    EXPECT_EQ(psx_interrupt_delivery_needed(&ctx), c.expected);
    if (c.cooldown) {
      // A query must leave the state as it was: if it ended the cooldown, the next real poll would
      // deliver too early.
      EXPECT_NE(post_exception_cooldown_until, 0u) << "the predicate does not clear the cooldown";
    }
  }
}

TEST_F(PollTest, SaveStateSafety) {
  struct Case {
    const char* name;
    // The pump site being run, the interpreter's resume pc and the pc asked about. Within a pump
    // site the state is safe only if the two pcs name the same word and no handler, nested
    // dispatch or call unit is open.
    uint32_t site, safe_pc, pc;
    int32_t in_exc, dispatch_depth, call_units;
    int expected;
  } cases[] = {
      {"no pump site", 0, 0, 0, 1, 3, 1, 1},
      {"pump site 1 at the interpreter's resume pc", 1, 0x80010000, 0x80010000, 0, 0, 0, 1},
      {"the KSEG1 alias matches", 4, 0x80010000, 0xA0010000, 0, 1, 0, 1},
      {"pump site 6", 6, 0x80010000, 0x80010000, 0, 0, 0, 1},
      {"pump site 5", 5, 0x80010000, 0x80010000, 0, 0, 0, 0},
      {"pump site 7", 7, 0x80010000, 0x80010000, 0, 0, 0, 0},
      {"another pc", 1, 0x80010000, 0x80010004, 0, 0, 0, 0},
      {"pc 0", 1, 0x80010000, 0, 0, 0, 0, 0},
      {"pc not word-aligned", 1, 0x80010002, 0x80010002, 0, 0, 0, 0},
      {"no interpreter resume pc", 1, 0, 0x80010000, 0, 0, 0, 0},
      {"inside a handler", 1, 0x80010000, 0x80010000, 1, 0, 0, 0},
      {"nested dispatch", 1, 0x80010000, 0x80010000, 0, 2, 0, 0},
      {"inside a call unit", 1, 0x80010000, 0x80010000, 0, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_cosim_dirty_pump_site = c.site;
    g_dirty_safe_resume_pc = c.safe_pc;
    in_exception = c.in_exc;
    g_psx_dispatch_depth = c.dispatch_depth;
    g_call_unit_depth = c.call_units;
    // The first row is accepted in spite of an open handler, a dispatch depth of 3 and a call
    // unit, so with no pump site those conditions are not applied. The rows after it break one
    // condition at a time.
    EXPECT_EQ(psx_irq_resume_context_snapshot_safe_at(c.pc), c.expected);
  }
  // These globals are set directly by the rows, so they are cleared here for the tests that
  // follow.
  g_cosim_dirty_pump_site = 0;
  g_dirty_safe_resume_pc = 0;
  in_exception = 0;
  g_psx_dispatch_depth = 0;
  g_call_unit_depth = 0;
}

}  // namespace
