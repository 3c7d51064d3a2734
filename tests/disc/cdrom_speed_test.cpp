// Warm routes, load queries and the post-load boost of the CD-ROM drive.
#include "disc/cdrom_speed.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cdrom_drive_test.h"
#include "core/interrupts.h"
#include "core/psx_cycles.h"
#include "devices/dma.h"
#include "disc/cdrom.h"
#include "disc/cdrom_internal.h"
#include "disc/spu.h"
#include "host/host_loop.h"

namespace {

using namespace cdrom_test;

// Packs a number from 0 to 99 as two decimal digits in one byte, tens in the high half: 59 becomes
// 0x59. From 100 up the high half no longer holds a decimal digit.
uint8_t bcd(int v) { return uint8_t(((v / 10) << 4) | (v % 10)); }

// Speed, rate, frame counter and boost are global state set through free functions, so this
// fixture puts them back after each test instead of relying on a new object.
class CdromWarm : public DriveTest {
 protected:
  void SetUp() override {
    interrupts_init();
    spu_init();
    dma_init();
    reset_drive(KV_DISC_SINGLE_CUE);
    s_frame_count = 0;
  }
  // Divisor 1 and rate 32 are the values restored for whatever runs next. The loop ticks the boost
  // down to zero, so a test that armed it and stopped early hands no remainder on.
  void TearDown() override {
    cdrom_shutdown();
    cdrom_set_speed(1);
    cdrom_set_instant_rate(32);
    s_frame_count = 0;
    while (cdrom_savestate_boost_vblanks_remaining() > 0) cdrom_savestate_boost_vblank();
  }
  static void ack() {
    DriveTest::ack();
    i_stat = 0;
  }
  // Turns an LBA into the BCD minute, second and sector that command 0x02 takes. The 150 added is
  // the two-second offset at 75 sectors a second: LBA 23 gives 173, sent as 00:02:23.
  static void setloc(int lba) {
    const int a = lba + 150;
    command(0x02, {bcd(a / 4500), bcd(a / 75 % 60), bcd(a % 75)});
    response();
    ack();
  }
  // LBA 23 arms the route, the three entries must then follow in order, and 64 is the read rate
  // while it is active.
  static void route_23() {
    const int entries[] = {24, 300, 301};
    cdrom_register_warm_route(23, entries, 3, 64);
  }
  // Read command at the set location; its acknowledge taken. Returns its cycle.
  static uint64_t read_here(uint8_t mode) {
    command(0x0E, {mode});
    ack();
    // Sampled after the mode command is finished, so the returned cycle belongs to the read
    // command and not to the set-up before it.
    const uint64_t t0 = psx_cycle_count;
    command(0x06);
    EXPECT_TRUE(step_until_line2(t0 + 10000));
    response();
    ack();
    return t0;
  }
};

struct MatchCase {
  const char* name;
  std::vector<int> setlocs;
  // `next` is the index of the entry expected next, so 3 on this three-entry route means that all
  // entries have been seen.
  int active, next;
  uint64_t matches, mismatches;
};

// Found by GoogleTest through argument lookup, so a failing case prints its name instead of a byte
// dump.
void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.name; }

class CdromWarmMatch : public CdromWarm, public ::testing::WithParamInterface<MatchCase> {};

TEST_P(CdromWarmMatch, SetLocationsMoveTheMatcher) {
  route_23();
  const MatchCase& c = GetParam();
  for (int lba : c.setlocs) setloc(lba);
  const CdWarmRouteStats s = cdrom_warm_route_stats();
  EXPECT_EQ(s.active, c.active);
  EXPECT_EQ(s.next, c.next);
  EXPECT_EQ(s.matches, c.matches);
  EXPECT_EQ(s.mismatches, c.mismatches);
}

// A match counts when the first entry follows the arming location, not when the route ends: {23,
// 24, 23} already gives one. Repeating the current entry is harmless, and arming again is no
// mismatch. In {23, 24, 301} entry 300 was due, so the route drops with one match and one
// mismatch.
const MatchCase kMatches[] = {
    {"whole_route_with_a_repeat", {23, 24, 300, 300, 301}, 1, 3, 1, 0},
    {"broken_after_the_route", {23, 24, 300, 300, 301, 500}, 0, 0, 1, 1},
    {"entry_without_arm_does_nothing", {24}, 0, 0, 0, 0},
    {"arm_then_wrong_first_entry", {23, 25}, 0, 0, 0, 1},
    {"arm_rearms_mid_route", {23, 24, 23}, 0, 0, 1, 0},
    {"skipped_entry_breaks_it", {23, 24, 301}, 0, 0, 1, 1},
};
// The names become part of the test names, so they must be unique and use letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Routes, CdromWarmMatch, ::testing::ValuesIn(kMatches),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CdromWarm, RefusedRegistrationsAndSwitchingOff) {
  // Has 65 elements so that the refused count of 65 still describes real storage.
  const int e[65] = {1};
  cdrom_register_warm_route(23, e, 0, 64);
  cdrom_register_warm_route(23, e, 65, 64);
  cdrom_register_warm_route(23, nullptr, 1, 64);
  cdrom_register_warm_route(-1, e, 1, 64);
  EXPECT_EQ(cdrom_warm_route_stats().routes, 0);
  EXPECT_EQ(cdrom_warm_route_stats().configured, 0);
  // Seventeen different arming locations, of which sixteen are kept. The rate of 0 is no reason
  // for refusal.
  for (int i = 0; i < 17; ++i) cdrom_register_warm_route(i, e, 1, 0);
  EXPECT_EQ(cdrom_warm_route_stats().routes, 16);

  // Empties the full table, which would otherwise have no room for the route registered next.
  cdrom_init(nullptr);
  route_23();
  setloc(23);
  setloc(24);
  EXPECT_EQ(cdrom_warm_route_stats().active, 1);
  // Switching off drops the active match at once but keeps the registered route, as the count of 1
  // after switching on again shows.
  EXPECT_EQ(cdrom_warm_route_set_enabled(0), 0);
  EXPECT_EQ(cdrom_warm_route_stats().active, 0);
  setloc(23);
  EXPECT_EQ(cdrom_warm_route_stats().armed, 0) << "matching is off";
  EXPECT_EQ(cdrom_warm_route_set_enabled(1), 1);
  EXPECT_EQ(cdrom_warm_route_stats().routes, 1);
  cdrom_init(nullptr);
  EXPECT_EQ(cdrom_warm_route_stats().routes, 0) << "initialisation removes the routes";
}

TEST_F(CdromWarm, InstantRateIsClamped) {
  const struct {
    int asked, got;
  } cases[] = {{0, 1}, {-3, 1}, {1, 1}, {4096, 4096}, {10000, 4096}};
  for (const auto& c : cases) {
    cdrom_set_instant_rate(c.asked);
    EXPECT_EQ(cdrom_get_instant_rate(), c.got) << c.asked;
  }
}

TEST_F(CdromWarm, ActiveRouteReadsAtItsRateAndWaitsForTheGuest) {
  route_23();
  setloc(23);
  setloc(24);
  const uint64_t t0 = read_here(0x00);
  // Rate 64 halves the 17,640 cycles that the seek and motor tests expect at rate 32.
  EXPECT_EQ(cdrom_drive_state().next_due, t0 + 8820);
  // The countdown stands still while any flag waits for its acknowledge, so
  // each sector comes 8,820 cycles after the previous acknowledge and its
  // data-ready 5,000 cycles after that.
  uint64_t acked = psx_cycle_count;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(step_until_line2(acked + 30000)) << i;
    EXPECT_EQ(flag(), 1);
    EXPECT_EQ(psx_cycle_count, acked + 8820 + 5000) << i;
    EXPECT_EQ(cdrom_cycles_to_irq(0xFFFFFFFFu), 0xFFFFFFFFu) << "nothing until the acknowledge";
    // The guest dawdles for 1,000 cycles with the flag set. The next sector is then measured from
    // the late acknowledge, so the delay shifts the whole schedule.
    psx_cycle_count += 1000;
    cdrom_advance(1000);
    ack();
    acked = psx_cycle_count;
  }
  const CdWarmRouteStats s = cdrom_warm_route_stats();
  EXPECT_EQ(s.sectors, 3u);
  EXPECT_GE(s.consumer_waits, 3u);
  CdReadBurst b;
  ASSERT_EQ(cdrom_get_bursts(&b, 1), 1);
  EXPECT_EQ(b.rate, 64u);
  EXPECT_EQ(b.divisor, 0u);
}

TEST_F(CdromWarm, LoadInProgressWhileReadingAndThirtyFramesAfter) {
  setloc(20);
  s_frame_count = 1000;
  read_here(0x00);
  EXPECT_EQ(cdrom_load_in_progress(), 1);
  EXPECT_EQ(cdrom_data_read_active(), 1);
  EXPECT_EQ(cdrom_fmv_stream_pending(), 0);
  // Lets one sector arrive first, so that the pause ends a read that has delivered data.
  ASSERT_TRUE(step_until_line2(psx_cycle_count + 2000000));
  ack();
  command(0x09);  // pause
  ack();
  ASSERT_TRUE(step_until_line2(psx_cycle_count + 4000000));
  ack();
  EXPECT_EQ(cdrom_data_read_active(), 0);
  // The frame counter stood at 1000 when reading stopped, so 1030 is the last frame still counted
  // as loading.
  s_frame_count = 1030;
  EXPECT_EQ(cdrom_load_in_progress(), 1);
  s_frame_count = 1031;
  EXPECT_EQ(cdrom_load_in_progress(), 0);
}

TEST_F(CdromWarm, XaStreamIsNoLoadEvenDuringARead) {
  setloc(20);
  read_here(0x48);
  EXPECT_EQ(cdrom_fmv_stream_pending(), 1) << "movie mode bits";
  std::vector<uint8_t> raw(2352, 0);
  // Builds the parts of an XA sector that matter here: mode 2 at byte 15, then the subheader at 16
  // to 19 and its copy at 20 to 23. File 1, channel 0 agrees with the filter set below, and `hdr`
  // repeats the same values.
  raw[15] = 2;
  raw[16] = raw[20] = 1;
  raw[18] = raw[22] = 0x64;
  raw[19] = raw[23] = 0x01;
  command(0x0D, {1, 0});
  ack();
  const uint8_t hdr[5] = {2, 1, 0, 0x64, 0x01};
  ASSERT_EQ(cdrom_detail::maybe_deliver_xa_audio(raw.data(), 20, hdr), 1);
  ASSERT_EQ(cdrom_xa_stream_active(), 1);
  EXPECT_EQ(cdrom_load_in_progress(), 0);
  EXPECT_EQ(cdrom_data_read_active(), 0);
  const int before = cdrom_drive_state().read_delay;
  // Guards the check below: a delay already within 4,096 would stay unchanged even if the cap were
  // applied.
  ASSERT_GT(before, 4096);
  cdrom_accelerate_after_savestate();
  EXPECT_EQ(cdrom_drive_state().read_delay, before) << "an XA stream keeps its timing";
  EXPECT_EQ(cdrom_savestate_cd_wait_active(), 0);
}

TEST_F(CdromWarm, BoostPullsDeadlinesInForThreeSeconds) {
  command(0x1A);  // get ID: second response 33,868 cycles on
  const uint64_t due = cdrom_drive_state().pending_due;
  // Moves the clock without advancing the drive, so just the remaining time changes. 3,000 cycles
  // are below the cap of 4,096 and the deadline stays.
  psx_cycle_count = due - 3000;
  cdrom_accelerate_after_savestate();
  EXPECT_EQ(cdrom_drive_state().pending_due, due) << "3,000 away stays";
  // Sets the clock back so that 10,000 cycles remain. The deadline then becomes the current cycle
  // plus 4,096.
  psx_cycle_count = due - 10000;
  setenv("PSX_POST_LOAD_PROBE", "1", 1);
  ::testing::internal::CaptureStderr();
  cdrom_accelerate_after_savestate();
  const std::string err = ::testing::internal::GetCapturedStderr();
  unsetenv("PSX_POST_LOAD_PROBE");
  EXPECT_EQ(cdrom_drive_state().pending_due, psx_cycle_count + 4096);
  EXPECT_NE(err.find("cdrom: savestate clamped pending cmd=0x1A delay 10000 -> 4096\n"), std::string::npos) << err;
  EXPECT_NE(err.find("cdrom: savestate boost armed for 180 vblanks (delay cap 4096)\n"), std::string::npos);
  EXPECT_EQ(cdrom_savestate_boost_vblanks_remaining(), 180);
  EXPECT_EQ(cdrom_savestate_cd_wait_active(), 1);
  cdrom_savestate_boost_vblank();
  EXPECT_EQ(cdrom_savestate_boost_vblanks_remaining(), 179);
  // More ticks than the 179 left, to show that the counter stops at zero.
  for (int i = 0; i < 200; ++i) cdrom_savestate_boost_vblank();
  EXPECT_EQ(cdrom_savestate_boost_vblanks_remaining(), 0);
  EXPECT_EQ(cdrom_savestate_cd_wait_active(), 0);
}

TEST_F(CdromWarm, BoostCapsADataRead) {
  setloc(20);
  read_here(0x00);
  ASSERT_GT(cdrom_drive_state().read_delay, 4096);
  cdrom_accelerate_after_savestate();
  EXPECT_EQ(cdrom_drive_state().read_delay, 4096);
  // Capping the delay must move the due cycle with it, or the read would still arrive at the old
  // time.
  EXPECT_EQ(cdrom_drive_state().next_due, psx_cycle_count + 4096);
  EXPECT_EQ(cdrom_savestate_cd_wait_active(), 1);
}

}  // namespace
