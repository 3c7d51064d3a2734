// The CD-ROM drive through its registers: command responses and second
// responses with their delays, interrupt presentation and acknowledge, the
// command queue, the lid and the scheduler horizon.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/interrupts.h"
#include "core/psx_cycles.h"
#include "disc/cdrom.h"
#include "disc/iso_reader_c.h"
#include "cdrom_drive_test.h"

namespace {

using namespace cdrom_test;

// Tests drive the registers and set the clock by hand. They take `t0` before a command and check
// one cycle before a deadline and again on it, which pins the delay exactly. Acknowledging matters
// for the order of steps: a flag left set holds back the next response and queues the next
// command.
class Cdrom : public DriveTest {
 protected:
  void SetUp() override { mount(true); }
  void TearDown() override { cdrom_shutdown(); }

  // Drive reset with the two-track disc (data, then audio) or no disc.
  void mount(bool disc) { reset_drive(disc ? KV_DISC_SINGLE_CUE : nullptr); }

  // Moves the clock to `t` and lets the drive catch up.
  static void run_to(uint64_t t) {
    // The clock is already at its new value, so the drive is advanced by 0 and catches up from the
    // global counter. The jump is made in one go; nothing in between is observed.
    psx_cycle_count = t;
    cdrom_advance(0);
  }
  // Bit 2 of the interrupt status is the CD-ROM line. It stays latched after the drive's own flag
  // is acknowledged, so tests that wait for a second edge clear `i_stat` themselves.
  static bool line2() { return (i_stat & 4u) != 0; }
};

// ---------------------------------------------------------------------------
// Every command byte

struct CommandCase {
  // One command and what it must answer. `int1` and `int2` are values of the interrupt flag, and
  // `delay` counts cycles from the command write, not from the acknowledge. With a delay of 0 the
  // last two fields are ignored.
  uint8_t cmd;
  Bytes params;
  uint8_t int1;
  Bytes resp1;
  uint64_t delay;  // 0: no second response
  uint8_t int2;
  Bytes resp2;
};

// Lets a failing row show its command byte in hex; the cast to int keeps the byte from being
// printed as a character.
void PrintTo(const CommandCase& c, std::ostream* os) { *os << "cmd 0x" << std::hex << int(c.cmd); }

// Holds the check that both tables share, so the runs with and without a disc differ in set-up and
// expected values alone.
class CdromCommands : public Cdrom, public ::testing::WithParamInterface<CommandCase> {
 protected:
  // Runs one case through the registers: first response, then the second
  // one exactly at its delay (or none at all).
  void check_command(const CommandCase& c) {
    const uint64_t t0 = psx_cycle_count;
    command(c.cmd, c.params);
    EXPECT_EQ(flag(), c.int1);
    EXPECT_EQ(response(), c.resp1);
    EXPECT_EQ(cdrom_read(kStatus) & 0x08, 0x08u) << "parameters are consumed";
    // The first flag must be cleared here, or the second response would be held past its delay.
    ack();
    if (c.delay == 0) {
      // Runs past the longest delay in the tables, the 30,000,000 cycles of command 0x1E, so a
      // stray second response would have shown up.
      run_to(t0 + 40000000);
      EXPECT_EQ(flag(), 0);
      return;
    }
    // The pair of checks fixes the delay to the cycle: nothing at one cycle before it, the flag
    // exactly on it.
    run_to(t0 + c.delay - 1);
    EXPECT_EQ(flag(), 0);
    run_to(t0 + c.delay);
    EXPECT_EQ(flag(), c.int2);
    EXPECT_EQ(response(), c.resp2);
  }
};

TEST_P(CdromCommands, FirstAndSecondResponse) { check_command(GetParam()); }

// The first response byte is the drive status: 0x02 motor on, 0x20 reading, 0x40 seeking, 0x80
// playing, and 0x01 added for an error. A rejected command thus gives flag 5 with 0x03, and a read
// started with the motor on gives 0x22. Command 0x02 with too few parameters is still answered
// with flag 3.
const CommandCase kWithDisc[] = {
    {0x00, {}, 5, {0x03}, 0, 0, {}},
    {0x01, {}, 3, {0x02}, 0, 0, {}},
    {0x02, {0x00, 0x02, 0x10}, 3, {0x02}, 0, 0, {}},
    {0x02, {0x00, 0x02}, 3, {0x02}, 0, 0, {}},
    {0x03, {}, 3, {0x82}, 0, 0, {}},                // position 0 lies in the data track
    {0x03, {0x02}, 3, {0x82}, 0, 0, {}},            // the audio track
    {0x03, {0x01}, 5, {0x03, 0x10}, 0, 0, {}},      // data track
    {0x03, {0x09}, 5, {0x03, 0x10}, 0, 0, {}},      // no such track
    {0x04, {}, 5, {0x03}, 0, 0, {}},
    {0x05, {}, 5, {0x03}, 0, 0, {}},
    {0x06, {}, 3, {0x22}, 0, 0, {}},
    {0x07, {}, 5, {0x03, 0x20}, 0, 0, {}},          // motor already on
    {0x08, {}, 3, {0x02}, 30000, 2, {0x00}},
    {0x09, {}, 3, {0x02}, 5000, 2, {0x02}},         // neither reading nor playing
    {0x0A, {}, 3, {0x02}, 131072, 2, {0x02}},
    {0x0B, {}, 3, {0x02}, 0, 0, {}},
    {0x0C, {}, 3, {0x02}, 0, 0, {}},
    {0x0D, {0x01, 0x02}, 3, {0x02}, 0, 0, {}},
    {0x0E, {0x80}, 3, {0x02}, 0, 0, {}},
    {0x0F, {}, 3, {0x02, 0x00, 0x00, 0x00, 0x00}, 0, 0, {}},
    {0x10, {}, 3, {0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00}, 0, 0, {}},
    {0x11, {}, 3, {0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 0, 0, {}},
    {0x12, {}, 5, {0x03}, 0, 0, {}},
    {0x13, {}, 3, {0x02, 0x01, 0x02}, 0, 0, {}},
    {0x14, {0x01}, 3, {0x02, 0x00, 0x02}, 0, 0, {}},
    {0x15, {}, 3, {0x42}, 2048, 2, {0x22}},
    {0x16, {}, 3, {0x42}, 2048, 2, {0x22}},
    {0x17, {}, 5, {0x03}, 0, 0, {}},
    {0x18, {}, 5, {0x03}, 0, 0, {}},
    {0x19, {0x20}, 3, {0x94, 0x09, 0x19, 0xC0}, 0, 0, {}},
    {0x19, {0x04}, 3, {0x02}, 0, 0, {}},
    {0x19, {}, 3, {0x02}, 0, 0, {}},
    {0x1A, {}, 3, {0x02}, 33868, 2, {0x02, 0x00, 0x20, 0x00}},
    {0x1B, {}, 3, {0x22}, 0, 0, {}},
    {0x1C, {}, 5, {0x03}, 0, 0, {}},
    {0x1D, {}, 5, {0x03}, 0, 0, {}},
    {0x1E, {}, 3, {0x02}, 30000000, 2, {0x02}},
    {0x1F, {}, 5, {0x03}, 0, 0, {}},
    {0x50, {}, 5, {0x03}, 0, 0, {}},
    {0xFF, {0x01, 0x02}, 5, {0x03}, 0, 0, {}},
};
// Each row runs as its own test with a fresh mount, so the motor stopped by the 0x08 row does not
// affect the rows after it.
INSTANTIATE_TEST_SUITE_P(WithDisc, CdromCommands, ::testing::ValuesIn(kWithDisc));

// Changes the set-up and inherits the check unchanged.
class CdromCommandsNoDisc : public CdromCommands {
 protected:
  void SetUp() override { mount(false); }
};

TEST_P(CdromCommandsNoDisc, FirstAndSecondResponse) { check_command(GetParam()); }

// Without a disc the status carries 0x10 instead of the motor bit, and an error makes it 0x11. Get
// ID still acknowledges with flag 3 and reports the failure in its second response, as flag 5
// after the usual 33,868 cycles.
const CommandCase kNoDisc[] = {
    {0x01, {}, 3, {0x10}, 0, 0, {}},
    {0x03, {0x02}, 5, {0x11}, 0, 0, {}},
    {0x06, {}, 5, {0x11}, 0, 0, {}},
    {0x1B, {}, 5, {0x11}, 0, 0, {}},
    {0x0A, {}, 3, {0x10}, 131072, 2, {0x10}},
    {0x13, {}, 3, {0x10, 0x01, 0x01}, 0, 0, {}},
    {0x14, {0x01}, 5, {0x11, 0x80}, 0, 0, {}},
    {0x15, {}, 5, {0x15}, 0, 0, {}},
    {0x16, {}, 5, {0x15}, 0, 0, {}},
    {0x1A, {}, 3, {0x10}, 33868, 5, {0x18, 0x80}},
};
INSTANTIATE_TEST_SUITE_P(NoDisc, CdromCommandsNoDisc, ::testing::ValuesIn(kNoDisc));

TEST_F(Cdrom, GetIdPresentsBothResponsesAfterThePresentationDelay) {
  const uint64_t t0 = psx_cycle_count;
  command(0x1A);
  EXPECT_EQ(flag(), 3);
  EXPECT_FALSE(line2()) << "INT3 is held for the presentation delay";
  run_to(t0 + 4999);
  EXPECT_FALSE(line2());
  run_to(t0 + 5000);
  EXPECT_TRUE(line2());
  EXPECT_EQ(response(), Bytes({0x02}));
  ack();
  // The acknowledge clears the drive's flag, not the latched line, which would make the next
  // checks pass or fail for the wrong reason.
  i_stat = 0;
  run_to(t0 + 33868);
  EXPECT_EQ(flag(), 2);
  EXPECT_FALSE(line2());
  run_to(t0 + 33868 + 5000);
  EXPECT_TRUE(line2());
  EXPECT_EQ(response(), Bytes({0x02, 0x00, 0x20, 0x00}));
}

TEST_F(Cdrom, GetTrackStartOfTheDiscEnd) {
  void* h = iso_open(KV_DISC_SINGLE_CUE);
  ASSERT_NE(h, nullptr);
  // The expected end is taken from the image itself, with 150 added to turn an LBA into a disc
  // position.
  const int pos = iso_sector_count(h) + 150;
  iso_close(h);
  auto bcd = [](int v) { return uint8_t(((v / 10) << 4) | (v % 10)); };
  // Track 0xAA, no parameter and track 0 must all give the end of the disc. The answer holds
  // minute and second but no sector number.
  for (const Bytes& params : {Bytes{0xAA}, Bytes{}, Bytes{0x00}}) {
    command(0x14, params);
    EXPECT_EQ(response(), Bytes({0x02, bcd(pos / 4500), bcd((pos / 75) % 60)}));
    ack();
  }
}

// ---------------------------------------------------------------------------
// Set location, seek and pause timing

TEST_F(Cdrom, SetLocationDecodesBcdWithoutValidation) {
  // Digits are weighted without a range check: 0x1F counts as 10 + 15 = 25. With two seconds
  // making 150 and 150 taken off, the LBA is 25. One minute is 4,500 - 150 = 4,350.
  const struct {
    Bytes params;
    int lba;
  } cases[] = {{{0x00, 0x02, 0x00}, 0}, {{0x00, 0x02, 0x10}, 10}, {{0x00, 0x02, 0x1F}, 25}, {{0x01, 0x00, 0x00}, 4350}};
  for (const auto& c : cases) {
    command(0x02, c.params);
    EXPECT_EQ(cdrom_get_setloc_lba(), c.lba);
    ack();
  }
  // Answered like a valid command, but the earlier position is kept.
  command(0x02, {0x00, 0x03});  // too few: unchanged
  EXPECT_EQ(flag(), 3);
  EXPECT_EQ(cdrom_get_setloc_lba(), 4350);
}

TEST_F(Cdrom, SeekDelayFollowsDistanceAndSpeed) {
  // `first` is where the distance is counted from and `second` is the target. Up to 16 sectors in
  // either direction costs 2,048 cycles, more costs 1,806,336. The divisor divides that, so 4
  // gives 451,584. Divisor 0 uses the instant rate instead. No result falls below 500: 2,048 / 8
  // would be 256.
  const struct {
    Bytes first, second;
    int divisor, rate;
    uint64_t delay;
  } cases[] = {
      {{0x00, 0x02, 0x00}, {0x00, 0x02, 0x10}, 1, 32, 2048},     // 10 sectors
      {{0x00, 0x02, 0x00}, {0x00, 0x02, 0x16}, 1, 32, 2048},     // exactly 16
      {{0x00, 0x02, 0x00}, {0x00, 0x02, 0x17}, 1, 32, 1806336},  // 17
      {{0x00, 0x02, 0x17}, {0x00, 0x02, 0x00}, 1, 32, 1806336},  // 17 backwards
      {{}, {0x00, 0x02, 0x10}, 1, 32, 1806336},                  // from 0:0:0 (LBA -150)
      {{}, {0x00, 0x02, 0x10}, 4, 32, 451584},
      {{}, {0x00, 0x02, 0x10}, 0, 32, 17640},
      {{}, {0x00, 0x02, 0x10}, 0, 4096, 500},
      {{0x00, 0x02, 0x00}, {0x00, 0x02, 0x01}, 8, 32, 500},
  };
  for (const auto& c : cases) {
    // The reset gives each row the same starting position, so the rows with no `first` really
    // start from LBA -150.
    mount(true);
    cdrom_set_speed(c.divisor);
    cdrom_set_instant_rate(c.rate);
    if (!c.first.empty()) {
      command(0x02, c.first);
      ack();
    }
    command(0x02, c.second);
    ack();
    const uint64_t t0 = psx_cycle_count;
    command(0x15);
    EXPECT_EQ(response(), Bytes({0x42}));
    ack();
    run_to(t0 + c.delay - 1);
    EXPECT_EQ(flag(), 0) << c.delay;
    run_to(t0 + c.delay);
    EXPECT_EQ(flag(), 2) << c.delay;
    EXPECT_EQ(response(), Bytes({0x22}));
    // The far-seek mark must be gone once the seek is complete, or it could colour later timing.
    EXPECT_EQ(cdrom_drive_state().setloc_seek_far, 0);
  }
}

// The base of 30,000 cycles is divided by the speed: 2 gives 15,000, while 100 would give 300 and
// is raised to 500. Divisor 0 takes its delay from the instant rate.
TEST_F(Cdrom, MotorAndStopDelaysFollowSpeed) {
  const struct {
    int divisor, rate;
    uint64_t delay;
  } cases[] = {{1, 32, 30000}, {2, 32, 15000}, {100, 32, 500}, {0, 32, 17640}, {0, 4096, 500}};
  for (const auto& c : cases) {
    mount(true);
    cdrom_set_speed(c.divisor);
    cdrom_set_instant_rate(c.rate);
    uint64_t t0 = psx_cycle_count;
    // The drive is stopped first because starting a motor that already runs is an error, as the
    // 0x07 row of the command table shows.
    command(0x08);
    ack();
    run_to(t0 + c.delay);
    EXPECT_EQ(flag(), 2) << c.delay;
    EXPECT_EQ(response(), Bytes({0x00}));
    ack();
    // Taken again, since the start delay counts from its own command and not from the stop.
    t0 = psx_cycle_count;
    command(0x07);  // motor off now, so it starts
    EXPECT_EQ(response(), Bytes({0x00}));
    ack();
    run_to(t0 + c.delay - 1);
    EXPECT_EQ(flag(), 0);
    run_to(t0 + c.delay);
    EXPECT_EQ(response(), Bytes({0x02}));
  }
}

// Mode 0x80, double speed, halves the pause: 2,249,168 becomes 1,124,584. The read position adds
// to it: 01:02:00 is LBA 4,500 and costs 42,596 cycles more than LBA 0.
TEST_F(Cdrom, PauseDelayFromTheReadPosition) {
  const struct {
    uint8_t mode;
    Bytes setloc;
    uint64_t delay;
  } cases[] = {
      {0x00, {0x00, 0x02, 0x00}, 2249168},
      {0x80, {0x00, 0x02, 0x00}, 1124584},
      {0x80, {0x01, 0x02, 0x00}, 1167180},
      {0x00, {0x00, 0x00, 0x00}, 2249168},  // before LBA 0 counts as 0
  };
  for (const auto& c : cases) {
    mount(true);
    cdrom_set_speed(4);  // the divisor does not shorten a pause
    command(0x0E, {c.mode});
    ack();
    command(0x02, c.setloc);
    ack();
    command(0x06);
    EXPECT_EQ(response(), Bytes({0x22}));
    ack();
    const uint64_t t0 = psx_cycle_count;
    command(0x09);
    EXPECT_EQ(response(), Bytes({0x02}));
    // Reading ends with the command itself, long before the second response arrives.
    EXPECT_EQ(cdrom_drive_state().reading, 0);
    ack();
    run_to(t0 + c.delay - 1);
    EXPECT_EQ(flag(), 0) << c.delay;
    run_to(t0 + c.delay);
    EXPECT_EQ(flag(), 2) << c.delay;
    EXPECT_EQ(response(), Bytes({0x02}));
  }
}

// Get ID would answer again at 33,868 cycles. The acknowledge in between matters, because it lets
// command 0x01 run at once and cancel that answer instead of being queued.
TEST_F(Cdrom, NewCommandCancelsTheScheduledSecondResponse) {
  const uint64_t t0 = psx_cycle_count;
  command(0x1A);
  ack();
  command(0x01);
  ack();
  run_to(t0 + 40000);
  EXPECT_EQ(flag(), 0);
  EXPECT_EQ(cdrom_drive_state().pending_active, 0);
}

TEST_F(Cdrom, GetParametersReportModeAndFilter) {
  command(0x0E, {0xA1});
  ack();
  command(0x0D, {0x05, 0x07});
  ack();
  // One parameter is too few, so the pair 5 and 7 from the command before still appears in the
  // report.
  command(0x0D, {0x09});  // too few: unchanged
  ack();
  command(0x0F);
  EXPECT_EQ(response(), Bytes({0x02, 0xA1, 0x00, 0x05, 0x07}));
  ack();
  command(0x0B);
  EXPECT_EQ(cdrom_drive_state().cd_muted, 1);
  ack();
  command(0x0C);
  EXPECT_EQ(cdrom_drive_state().cd_muted, 0);
}

TEST_F(Cdrom, GetLocationWhileReadingAndPlaying) {
  command(0x02, {0x00, 0x04, 0x05});  // LBA 155
  ack();
  command(0x06);
  ack();
  command(0x11);
  // Track 1, index 1, then the time within the track and the time on the disc. LBA 155 is 2 x 75 +
  // 5, hence 00:02:05, and the 150 added for the disc time makes 00:04:05.
  EXPECT_EQ(response(), Bytes({0x01, 0x01, 0x00, 0x02, 0x05, 0x00, 0x04, 0x05}));
  ack();
  command(0x10);  // no sector delivered: from the read position
  EXPECT_EQ(response(), Bytes({0x00, 0x04, 0x05, 0x02, 0x00, 0x00, 0x00, 0x00}));
  ack();
  void* h = iso_open(KV_DISC_SINGLE_CUE);
  ASSERT_NE(h, nullptr);
  // The start of track 2 is read from the image so that the expected disc time does not depend on
  // fixed numbers.
  const int start = iso_track_start_lba(h, 2);
  iso_close(h);
  command(0x03, {0x02});
  EXPECT_EQ(response(), Bytes({0x82}));
  EXPECT_EQ(cdrom_drive_state().reading, 0) << "play stops data reading";
  ack();
  command(0x11);
  const Bytes r = response();
  ASSERT_EQ(r.size(), 8u);
  EXPECT_EQ(r[0], 0x02);
  // Play has just begun, so the time within the audio track is still zero.
  EXPECT_EQ(Bytes(r.begin() + 2, r.begin() + 5), Bytes({0x00, 0x00, 0x00}));
  const int abs = start + 150;
  EXPECT_EQ(r[5], uint8_t(((abs / 4500 / 10) << 4) | (abs / 4500 % 10)));
}

// ---------------------------------------------------------------------------
// Registers, presentation and acknowledge

TEST_F(Cdrom, RegistersAfterInitialisation) {
  // 0x18 means that the parameter FIFO is empty and has room, with index 0 selected. Register 3
  // returns the interrupt enable at even indexes and the flag at odd ones, where the upper three
  // bits read as ones: 0xE0 is no flag.
  EXPECT_EQ(cdrom_read(kStatus), 0x18u);
  index(0);
  EXPECT_EQ(cdrom_read(kReg3), 0x1Fu);
  index(1);
  EXPECT_EQ(cdrom_read(kReg3), 0xE0u);
  EXPECT_EQ(cdrom_read(kStatus) & 3, 1u);
  index(2);
  EXPECT_EQ(cdrom_read(kReg3), 0x1Fu);
  index(3);
  EXPECT_EQ(cdrom_read(kReg3), 0xE0u);
  EXPECT_EQ(cdrom_read(kReg2), 0u) << "no data";
  EXPECT_EQ(cdrom_read(kReg1), 0u) << "no response";
  // Just the two lowest bits of a write select the index, so 0xFE selects 2.
  cdrom_write(kStatus, 0xFE);
  EXPECT_EQ(cdrom_read(kStatus) & 3, 2u);
}

TEST_F(Cdrom, ParameterAndResponseFifoBounds) {
  index(0);
  // After 15 bytes the FIFO is neither empty nor full. The 16th clears the room bit 0x10, and a
  // 17th is dropped without changing the count.
  for (int i = 0; i < 15; ++i) cdrom_write(kReg2, uint8_t(i));
  EXPECT_EQ(cdrom_read(kStatus) & 0x18, 0x10u);
  cdrom_write(kReg2, 15);
  EXPECT_EQ(cdrom_read(kStatus) & 0x18, 0u) << "full";
  cdrom_write(kReg2, 99);  // dropped
  EXPECT_EQ(cdrom_drive_state().param_count, 16);
  // Written to the register directly, so the command sees the FIFO exactly as filled above, with 0
  // as its first parameter.
  cdrom_write(kReg1, 0x19);  // test with a non-0x20 parameter
  EXPECT_EQ(cdrom_read(kReg1), 0x02u);
  EXPECT_EQ(cdrom_read(kReg1), 0u) << "past the last byte";
  EXPECT_EQ(cdrom_read(kStatus) & 0x20, 0u);
}

TEST_F(Cdrom, AcknowledgeRules) {
  command(0x01);
  index(0);
  cdrom_write(kReg2, 0x11);
  // Bit 6 empties the parameter FIFO and leaves the interrupt alone.
  ack(0x40);  // parameters only
  EXPECT_EQ(flag(), 3);
  EXPECT_EQ(cdrom_drive_state().param_count, 0);
  // Flag 3 is made of bits 0 and 1, so writing bit 2 clears nothing of it; 0x03 clears both.
  ack(0x04);  // other bits: flag stays
  EXPECT_EQ(flag(), 3);
  ack(0x03);
  EXPECT_EQ(flag(), 0);
}

TEST_F(Cdrom, AcknowledgeReleasesADueSecondResponseInTheSameWrite) {
  const uint64_t t0 = psx_cycle_count;
  command(0x1A);
  // Beyond the 33,868 cycles of the second response. It waits behind the unread first one, which
  // must stay intact.
  run_to(t0 + 40000);  // due while INT3 is unacknowledged: held
  EXPECT_EQ(flag(), 3);
  EXPECT_EQ(response(), Bytes({0x02}));
  // Clearing the old flag and presenting the waiting response happen within this one write,
  // without any advance of the clock.
  ack(0x07);
  EXPECT_EQ(flag(), 2);
  EXPECT_EQ(response(), Bytes({0x02, 0x00, 0x20, 0x00}));
}

TEST_F(Cdrom, CommandWrittenWhileFlagSetIsQueued) {
  command(0x01);
  EXPECT_EQ(flag(), 3);
  command(0x19, {0x20});
  // Bit 7 shows that a command is waiting to run.
  EXPECT_EQ(cdrom_read(kStatus) & 0x80, 0x80u);
  EXPECT_EQ(response(), Bytes({0x02})) << "the queued command has not run";
  index(0);
  // The queued command keeps the parameter it was written with. If this byte leaked in, the answer
  // would not be the four bytes that 0x19 gives for 0x20.
  cdrom_write(kReg2, 0x55);  // discarded at the release
  ack();
  EXPECT_EQ(cdrom_read(kStatus) & 0x80, 0u);
  EXPECT_EQ(flag(), 3);
  EXPECT_EQ(response(), Bytes({0x94, 0x09, 0x19, 0xC0}));
  EXPECT_EQ(cdrom_drive_state().param_count, 0);
}

// There is room for one waiting command. Five bytes belong to 0x0F, while the replaced 0x19 would
// have given four.
TEST_F(Cdrom, LaterQueuedCommandReplacesTheEarlier) {
  command(0x01);
  command(0x19, {0x20});
  command(0x0F);
  ack();
  EXPECT_EQ(response().size(), 5u);
}

// Disabling an interrupt hides it from the line but leaves the flag set. Enabling it later raises
// the line at the next advance, although the 5,000-cycle delay passed long before.
TEST_F(Cdrom, PresentationNeedsEnableAndHappensOnce) {
  index(1);
  cdrom_write(kReg2, 0x00);  // all interrupts disabled
  const uint64_t t0 = psx_cycle_count;
  command(0x01);
  run_to(t0 + 10000);
  EXPECT_FALSE(line2());
  EXPECT_EQ(flag(), 3) << "the flag is still set";
  index(1);
  cdrom_write(kReg2, 0x1F);
  run_to(t0 + 10001);
  EXPECT_TRUE(line2());
  const int gen = cdrom_drive_state().intc_latched_generation;
  // With the latch cleared and the flag still unacknowledged, a second rise would be visible here.
  i_stat = 0;
  run_to(t0 + 20000);
  EXPECT_FALSE(line2()) << "raised once per response";
  EXPECT_EQ(cdrom_drive_state().intc_latched_generation, gen);
}

// Volume writes go to a pending set. Register 3 at index 3 copies them to the active set when bit
// 5 is written: 0x1F leaves the old matrix in place, 0x20 replaces it.
TEST_F(Cdrom, VolumeAppliedOnlyByBit5) {
  index(2);
  cdrom_write(kReg2, 0x11);  // left to left
  cdrom_write(kReg3, 0x22);  // left to right
  index(3);
  cdrom_write(kReg2, 0x33);  // right to left
  cdrom_write(kReg1, 0x44);  // right to right
  cdrom_write(kReg3, 0x1F);
  CdromDriveState s = cdrom_drive_state();
  EXPECT_EQ(Bytes(s.cd_pending_vol, s.cd_pending_vol + 4), Bytes({0x11, 0x22, 0x33, 0x44}));
  EXPECT_EQ(Bytes(s.cd_decode_vol, s.cd_decode_vol + 4), Bytes({0x80, 0x00, 0x00, 0x80}));
  cdrom_write(kReg3, 0x20);
  s = cdrom_drive_state();
  EXPECT_EQ(Bytes(s.cd_decode_vol, s.cd_decode_vol + 4), Bytes({0x11, 0x22, 0x33, 0x44}));
  // Restore the start-up matrix for later tests (volumes survive a reset).
  index(2);
  cdrom_write(kReg2, 0x80);
  cdrom_write(kReg3, 0x00);
  index(3);
  cdrom_write(kReg2, 0x00);
  cdrom_write(kReg1, 0x80);
  cdrom_write(kReg3, 0x20);
}

// The request is remembered, but with no sector loaded the status shows no data and the data
// register gives zero.
TEST_F(Cdrom, RequestRegisterWithoutDataReadsZero) {
  index(0);
  cdrom_write(kReg3, 0x80);
  EXPECT_EQ(cdrom_read(kStatus) & 0x40, 0u);
  EXPECT_EQ(cdrom_read(kReg2), 0u);
  EXPECT_EQ(cdrom_drive_state().request_reg, 0x80);
}

TEST_F(Cdrom, InitialisationKeepsOrReplacesTheImage) {
  // A null path keeps the mounted image, while a path that cannot be opened leaves the drive
  // without a disc.
  cdrom_init(nullptr);
  EXPECT_EQ(cdrom_has_disc(), 1);
  command(0x01);
  EXPECT_EQ(response(), Bytes({0x02}));
  cdrom_init("/nonexistent/disc.cue");
  EXPECT_EQ(cdrom_has_disc(), 0);
  command(0x01);
  EXPECT_EQ(response(), Bytes({0x10}));
}

// ---------------------------------------------------------------------------
// The lid

TEST_F(Cdrom, LidOpenCloseSequence) {
  const uint64_t t0 = psx_cycle_count;
  // Opens the lid and lets it close by itself later. With no flag outstanding, the error interrupt
  // appears at once.
  debug_force_cd_reinsert();
  EXPECT_EQ(flag(), 5);
  EXPECT_EQ(response(), Bytes({0x11, 0x08}));
  EXPECT_EQ(cdrom_has_disc(), 0);
  ack();
  command(0x06);  // needs a disc
  EXPECT_EQ(flag(), 5);
  EXPECT_EQ(response(), Bytes({0x11}));
  ack();
  command(0x01);
  EXPECT_EQ(response(), Bytes({0x11}));
  ack();
  // 67,737,600 cycles are two seconds of the 33,868,800 Hz processor clock. The disc is absent
  // until that exact cycle.
  run_to(t0 + 67737600 - 1);
  EXPECT_EQ(cdrom_has_disc(), 0);
  run_to(t0 + 67737600);
  EXPECT_EQ(cdrom_has_disc(), 1);
  command(0x01);
  // 0x12 is motor on plus the shell-open bit. Reading the status clears that bit, so the next
  // answer is 0x02.
  EXPECT_EQ(response(), Bytes({0x12})) << "shell-open reported once";
  ack();
  command(0x01);
  EXPECT_EQ(response(), Bytes({0x02}));
}

// The lid event must not overwrite an answer the guest has not taken. It is marked as pending and
// delivered by the write that clears flag 3.
TEST_F(Cdrom, LidOpenWhileInt3OutstandingIsDeliveredByTheAcknowledge) {
  command(0x01);
  debug_force_cd_reinsert();
  EXPECT_EQ(flag(), 3);
  EXPECT_EQ(cdrom_drive_state().lid_irq_pending, 1);
  ack(0x07);
  EXPECT_EQ(flag(), 5);
  EXPECT_EQ(response(), Bytes({0x11, 0x08}));
  EXPECT_EQ(cdrom_drive_state().lid_irq_pending, 0);
}

// Without an image there is nothing to bring back when the lid closes, so the status keeps 0x10
// and the motor bit stays off.
TEST_F(Cdrom, LidClosesWithoutImageToShellOpen) {
  mount(false);
  const uint64_t t0 = psx_cycle_count;
  debug_force_cd_reinsert();
  ack();
  run_to(t0 + 67737600);
  command(0x01);
  EXPECT_EQ(response(), Bytes({0x10}));
}

// ---------------------------------------------------------------------------
// The scheduler horizon

TEST_F(Cdrom, HorizonIsNeverZero) {
  EXPECT_EQ(cdrom_cycles_to_irq(0xFFFFFFFFu), 0xFFFFFFFFu) << "idle";
  const uint64_t t0 = psx_cycle_count;
  command(0x1A);
  // The nearest event counts: the first response rises after 5,000 cycles, long before the second
  // one is due at 33,868.
  EXPECT_EQ(cdrom_cycles_to_irq(0xFFFFFFFFu), 5000u);
  EXPECT_EQ(cdrom_cycles_to_irq(0u), 0xFFFFFFFFu) << "line 2 masked";
  // The clock passes the deadline without the drive being advanced. An answer of zero would let a
  // scheduler spin without moving time.
  psx_cycle_count = t0 + 6000;
  EXPECT_EQ(cdrom_cycles_to_irq(0xFFFFFFFFu), 1u) << "due: one cycle, not zero";
  cdrom_advance(0);
  ASSERT_TRUE(line2());
  // Raised and unacknowledged, with the second response due but held: the
  // guest may never acknowledge, and nothing moves until it does.
  for (uint64_t t = t0 + 40000; t < t0 + 40000 + 1000; t += 10) {
    psx_cycle_count = t;
    cdrom_advance(0);
    EXPECT_EQ(cdrom_cycles_to_irq(0xFFFFFFFFu), 0xFFFFFFFFu);
  }
  ack();  // releases the second response
  EXPECT_EQ(flag(), 2);
  // The presentation delay of a held response starts at its release, not at the cycle when it
  // first became due.
  EXPECT_EQ(cdrom_cycles_to_irq(0xFFFFFFFFu), 5000u);
}

// If the drive is asked again and again at a due deadline but never advanced, it stops answering
// with one cycle and moves to a longer wait, so a scheduler cannot creep forward cycle by cycle.
// The diagnosis is counted once for all 200 queries.
TEST_F(Cdrom, StuckDueStateIsDiagnosedAndBackedOff) {
  command(0x1A);
  ack();
  const uint64_t before = cdrom_drive_state().stuck_diagnoses;
  // A scheduler that asks but never advances the drive.
  uint32_t last = 0;
  const uint64_t due = psx_cycle_count + 33868;
  for (uint64_t t = due; t < due + 200; ++t) {
    psx_cycle_count = t;
    last = cdrom_cycles_to_irq(0xFFFFFFFFu);
    EXPECT_NE(last, 0u);
  }
  EXPECT_EQ(last, PSX_SERVICE_MAX_AHEAD);
  EXPECT_EQ(cdrom_drive_state().stuck_diagnoses, before + 1) << "diagnosed once";
  cdrom_advance(0);  // the drive moves: the watch starts again
  EXPECT_EQ(flag(), 2);
}

}  // namespace

// Every later interrupt waits for the acknowledge of the one before, so the
// overwrite record stays empty.
TEST_F(Cdrom, AnUnacknowledgedInterruptHoldsTheNextOneSoNoneIsOverwritten) {
  // The acknowledge brings flag 2, the held second half of get ID. The queued 0x01, which would
  // answer with flag 3, has to wait behind it.
  const uint64_t t0 = psx_cycle_count;
  command(0x1A);  // INT3, left unacknowledged
  run_to(t0 + 40000);
  command(0x01);
  EXPECT_EQ(flag(), 3);
  EXPECT_EQ(cdrom_get_int_overwrites().count, 0u);
  ack();
  EXPECT_EQ(flag(), 2);
  EXPECT_EQ(cdrom_get_int_overwrites().count, 0u);
}
