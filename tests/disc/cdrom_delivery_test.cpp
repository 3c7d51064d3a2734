// The CD-ROM read stream: start delays and sector intervals at every speed,
// data-ready interrupts and their deferral, the sector ring read through the
// data register and DMA channel 3 in both sector sizes, read bursts and the
// handling of sectors the image cannot give.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "devices/dma.h"
#include "disc/cdrom.h"
#include "disc/iso_reader_c.h"
#include "cdrom_drive_test.h"
#include "disc_test_support.h"
#include "host/host_loop.h"

namespace {

using namespace cdrom_test;

// For 0 to 99: 16 becomes 1 << 4 | 6 = 0x16.
uint8_t bcd(int v) { return uint8_t(((v / 10) << 4) | (v % 10)); }

class CdromRead : public DriveTest {
 protected:
  void SetUp() override { mount(KV_DISC_SINGLE_CUE); }
  void TearDown() override {
    cdrom_shutdown();
    // The speed settings are globals that shutting the drive down does not restore, and the next
    // test's cycle counts assume normal speed.
    cdrom_set_speed(1);
    cdrom_set_instant_rate(32);
    cdrom_set_game_speed(1);
  }

  void mount(const char* path) {
    dma_init();
    reset_drive(path);
  }

  static void ack() {
    DriveTest::ack();
    i_stat = 0;
  }
  static void want_data(bool on) {
    // Register 3 means the request register only under index 0. Bit 0x80 asks for sector data, and
    // clearing it rewinds the read position.
    index(0);
    cdrom_write(kReg3, on ? 0x80 : 0x00);
  }
  static bool line2() { return (i_stat & 4u) != 0; }

  // Steps the drive (and DMA) the way the device scheduler does: chunks
  // that end at the drive's next event, each advance told the elapsed
  // cycles. Stops early when interrupt line 2 goes up.
  static bool step_until_line2(uint64_t limit) {
    // The bit in i_stat must be clear on entry, since a stale one would end the wait after the
    // first chunk.
    while (psx_cycle_count < limit) {
      uint32_t h = cdrom_cycles_to_irq(0xFFFFFFFFu);
      const uint32_t d = dma_cycles_to_internal_event();
      if (d < h) h = d;
      uint64_t n = limit - psx_cycle_count;
      if (h < n) n = h;
      // An event due right now gives a horizon of 0; at least one cycle must pass or the loop
      // would never move on.
      if (n == 0) n = 1;
      psx_cycle_count += n;
      // The drive steps before DMA, so a sector that comes due in a cycle is in place before DMA
      // moves that cycle's word. The handover test counts on this order.
      cdrom_advance(uint32_t(n));
      dma_advance(uint32_t(n));
      if (line2()) return true;
    }
    return false;
  }
  // The cycle at which line 2 next goes up (0 when not before limit).
  static uint64_t next_irq(uint64_t limit) { return step_until_line2(limit) ? psx_cycle_count : 0; }

  // Set-location, set-mode and a read command, answered and acknowledged;
  // returns the cycle of the read command.
  static uint64_t start_read(int lba, uint8_t mode, uint8_t cmd = 0x06) {
    command(0x0E, {mode});
    ack();
    // Absolute disc time leads the LBA by 150 sectors: LBA 16 is 166, which splits into 00:02:16
    // and is sent as BCD.
    const int a = lba + 150;
    command(0x02, {bcd(a / 4500), bcd(a / 75 % 60), bcd(a % 75)});
    ack();
    const uint64_t t0 = psx_cycle_count;
    command(cmd);
    EXPECT_EQ(flag(), 3);
    EXPECT_TRUE(step_until_line2(t0 + 10000));
    EXPECT_EQ(psx_cycle_count, t0 + 5000);
    response();
    ack();
    return t0;
  }
};

// ---------------------------------------------------------------------------
// Timing

struct SpeedCase {
  const char* name;
  uint8_t mode;
  int divisor;
  int instant;
  // Cycles from the read command to the first fetch, and from one fetch to the next.
  uint64_t start, interval;
};

void PrintTo(const SpeedCase& c, std::ostream* os) { *os << c.name; }

class CdromSpeed : public CdromRead, public ::testing::WithParamInterface<SpeedCase> {};

TEST_P(CdromSpeed, FirstDataReadyAfterTheStartDelayThenOnePerInterval) {
  const SpeedCase& c = GetParam();
  cdrom_set_speed(c.divisor);
  cdrom_set_instant_rate(c.instant);
  // A faster-than-normal read also holds its countdown while an interrupt
  // waits: here each response is acknowledged 5,000 cycles after it was
  // made ready.
  const bool held = c.divisor != 1 && !(c.mode & 0x68);
  const uint64_t hold = held ? 5000 : 0;
  const uint64_t t0 = start_read(30, c.mode);
  // This keeps the cycle without any hold, so for an accelerated read the sector arrives 5,000
  // cycles after it.
  EXPECT_EQ(cdrom_drive_state().next_due, t0 + c.start);
  // For divisor 4 this is 5,000 held by the read's INT3, 225,792 of start delay and 5,000 until
  // the line rises: t0 + 235,792.
  uint64_t expect = t0 + hold + c.start + 5000;
  for (int i = 0; i < 4; ++i) {
    // The limit lies ten cycles past the expected one, so a late interrupt fails here instead of
    // being found further on.
    ASSERT_EQ(next_irq(expect + 10), expect) << "sector " << i;
    EXPECT_EQ(flag(), 1);
    ack();
    expect += c.interval + hold;
  }
}

// At normal speed the start delay is two intervals, and divisor 4 divides both. Divisor 0 uses the
// instant rate for both, never below 500 cycles. The last two rows keep the physical values
// despite their divisor; 0x88 includes the double-speed bit and so gets the double-speed ones.
const SpeedCase kSpeeds[] = {
    {"single", 0x00, 1, 32, 903168, 451584},
    {"double", 0x80, 1, 32, 451584, 225792},
    {"divisor4", 0x00, 4, 32, 225792, 112896},
    {"instant32", 0x00, 0, 32, 17640, 17640},
    {"instant4096_floor", 0x00, 0, 4096, 500, 500},
    {"adpcm_mode_keeps_physical_rate", 0x40, 4, 32, 903168, 451584},
    {"filter_mode_keeps_physical_rate", 0x88, 0, 32, 451584, 225792},
};
INSTANTIATE_TEST_SUITE_P(Speeds, CdromSpeed, ::testing::ValuesIn(kSpeeds),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CdromRead, HorizonFollowsTheCountdownAndIgnoresAMaskWithoutTheDriveLine) {
  const uint64_t t0 = start_read(16, 0x80);
  // 0xFFFFFFFB has bit 2, the drive's line, clear, and the answer then is the value for no event
  // at all.
  EXPECT_EQ(cdrom_cycles_to_irq(0xFFFFFFFBu), 0xFFFFFFFFu);
  // Counts to the fetch and leaves out the 5,000 cycles of presentation; as the setup used 5,000
  // already, 446,584 remain.
  EXPECT_EQ(cdrom_cycles_to_irq(0xFFFFFFFFu), uint32_t(t0 + 451584 - psx_cycle_count));
}

TEST_F(CdromRead, DataReadyDeferredBehindAnUnacknowledgedInterruptAndOneLost) {
  const uint64_t t0 = start_read(20, 0x80);
  // First sector: INT1, left unacknowledged; the next two come due behind it.
  ASSERT_EQ(next_irq(t0 + 500000), t0 + 451584 + 5000);
  const CdromDriveState s1 = cdrom_drive_state();
  // The total is also the index of the next record, so total1 will be sector 21 and total1 + 1
  // sector 22.
  const uint64_t total1 = cdrom_timing_total();
  // Clears only the controller's bit. The drive's flag stays set, which is what defers the
  // following sectors.
  i_stat = 0;
  EXPECT_FALSE(step_until_line2(t0 + 451584 + 2 * 225792 + 10)) << "nothing new while INT1 waits";
  CdromDriveState s = cdrom_drive_state();
  EXPECT_EQ(s.pending_dataready, 1);
  EXPECT_EQ(s.int1_pended - s1.int1_pended, 2u);
  // There is room for one deferred data-ready, so sector 22 replaces sector 21's and one notice is
  // lost while both count as pended.
  EXPECT_EQ(s.int1_lost - s1.int1_lost, 1u);
  EXPECT_EQ(s.ring_read, s.ring_write) << "the newest sector is already current";
  EXPECT_EQ(s.last_sector_lba, 22);
  CdTimingRecord older{}, newer{};
  ASSERT_TRUE(cdrom_timing_record(total1, &older));
  ASSERT_TRUE(cdrom_timing_record(total1 + 1, &newer));
  // The superseded record never gains the armed or exposed flag, because the guest was never told
  // of that sector.
  EXPECT_EQ(older.flags, CD_TIMING_RING | CD_TIMING_DEFERRED | CD_TIMING_SUPERSEDED);
  EXPECT_EQ(newer.flags, CD_TIMING_RING | CD_TIMING_DEFERRED);

  // The acknowledge schedules it 500 cycles on; presented 5,000 later.
  ack();
  const uint64_t t_ack = psx_cycle_count;
  EXPECT_EQ(cdrom_drive_state().pending_present_due, t_ack + 500);
  ASSERT_EQ(next_irq(t_ack + 10000), t_ack + 500 + 5000);
  EXPECT_EQ(flag(), 1);
  ASSERT_TRUE(cdrom_timing_record(total1 + 1, &newer));
  EXPECT_EQ(newer.flags, CD_TIMING_RING | CD_TIMING_DEFERRED | CD_TIMING_ARMED | CD_TIMING_EXPOSED);
  EXPECT_EQ(newer.irq_armed, t_ack + 500);
  EXPECT_EQ(newer.intc_exposed, t_ack + 5500);
}

TEST_F(CdromRead, DataReadyDueWhileTheReadAcknowledgeWaitsComesAfterIt) {
  command(0x0E, {0x80});
  ack();
  // BCD 00:02:10, which is LBA 10.
  command(0x02, {0x00, 0x02, 0x10});
  ack();
  const uint64_t t0 = psx_cycle_count;
  command(0x06);
  ASSERT_EQ(next_irq(t0 + 10000), t0 + 5000);
  i_stat = 0;
  EXPECT_FALSE(step_until_line2(t0 + 451584 + 100)) << "the INT3 is left waiting";
  EXPECT_EQ(flag(), 3) << "the read's own acknowledge first";
  EXPECT_EQ(cdrom_drive_state().pending_dataready, 1);
  EXPECT_EQ(cdrom_drive_state().last_sector_lba, 10) << "already in the ring";
  response();
  ack();
  const uint64_t t_ack = psx_cycle_count;
  // The same 500 cycles of delay and 5,000 of presentation apply as after an INT1.
  ASSERT_EQ(next_irq(t_ack + 10000), t_ack + 5500);
  EXPECT_EQ(flag(), 1);
}

TEST_F(CdromRead, FasterReadHoldsBackWhileTheGuestHasNotTakenTheSector) {
  cdrom_set_speed(4);
  const uint64_t t0 = start_read(20, 0x00);
  // The read's INT3 held the countdown for its 5,000 cycles.
  ASSERT_EQ(next_irq(t0 + 300000), t0 + 5000 + 225792 + 5000);
  const uint64_t waits = cdrom_drive_state().accel_consumer_waits;
  // The guest has seen the line but not acknowledged the drive, which is the state that stops the
  // countdown.
  i_stat = 0;
  // Unacknowledged: the countdown stops for up to one normal period.
  EXPECT_FALSE(step_until_line2(t0 + 225792 + 451584));
  const CdromDriveState s = cdrom_drive_state();
  EXPECT_GT(s.accel_consumer_waits, waits);
  // This is the difference from normal speed, where the sector is fetched regardless and its
  // data-ready deferred.
  EXPECT_EQ(s.pending_dataready, 0) << "held back rather than delivered behind the flag";
}

TEST_F(CdromRead, ReadCommandDuringTheStreamContinuesIt) {
  const uint64_t t0 = start_read(40, 0x80);
  ASSERT_TRUE(step_until_line2(t0 + 500000));
  ack();
  const CdromDriveState before = cdrom_drive_state();
  command(0x06);
  EXPECT_EQ(flag(), 3);
  const CdromDriveState after = cdrom_drive_state();
  // No cycle passed between the two snapshots, so an untouched countdown must be exactly equal; a
  // restart would have set it back to the full start delay.
  EXPECT_EQ(after.read_delay, before.read_delay) << "not restarted";
  EXPECT_EQ(after.read_sect, before.read_sect);
  ack();
  // A set-location elsewhere restarts the stream there.
  command(0x02, {0x00, 0x04, 0x00});
  ack();
  command(0x06);
  const CdromDriveState moved = cdrom_drive_state();
  // The full double-speed start delay again, and the position is the new 00:04:00.
  EXPECT_EQ(moved.read_delay, 451584);
  EXPECT_EQ(moved.read_sec, 4);
  EXPECT_EQ(moved.read_sect, 0);
}

TEST_F(CdromRead, PauseStopsTheStream) {
  const uint64_t t0 = start_read(20, 0x80);
  ASSERT_TRUE(step_until_line2(t0 + 500000));
  ack();
  command(0x09);
  ack();
  const CdromDriveState s = cdrom_drive_state();
  EXPECT_EQ(s.reading, 0);
  // Zero means that no fetch is scheduled.
  EXPECT_EQ(s.next_due, 0u);
  const uint64_t fires = s.dataready_fires;
  step_until_line2(psx_cycle_count + 3000000);  // the pause's INT2
  ack();
  // Two million cycles would hold eight double-speed sectors, so a stream that survived the pause
  // could not go unnoticed.
  EXPECT_FALSE(step_until_line2(psx_cycle_count + 2000000));
  EXPECT_EQ(cdrom_drive_state().dataready_fires, fires);
}

TEST_F(CdromRead, GameStartPutsTheGameDivisorInForce) {
  // Setting the game's divisor does not change the one in force; that waits for the game-start
  // notice, and a new initialisation goes back to 1.
  cdrom_set_game_speed(4);
  mount(KV_DISC_SINGLE_CUE);
  EXPECT_EQ(g_disc_speed_divisor, 1) << "the boot reads at normal speed";
  EXPECT_EQ(cdrom_notify_game_started(), 4);
  EXPECT_EQ(g_disc_speed_divisor, 4);
  mount(KV_DISC_SINGLE_CUE);
  EXPECT_EQ(g_disc_speed_divisor, 1);
  EXPECT_EQ(g_game_divisor, 4) << "initialisation keeps the game divisor";
}

// ---------------------------------------------------------------------------
// Sector data

class CdromData : public CdromRead {
 protected:
  // The sector's 2,048 user bytes as the disc reader gives them.
  static Bytes user_data(const char* path, int lba) {
    // A handle of its own, separate from the drive's, so the expected bytes do not pass through
    // the code under test.
    void* h = iso_open(path);
    EXPECT_NE(h, nullptr);
    Bytes b(2048);
    EXPECT_EQ(iso_read_sector(h, lba, b.data()), 1);
    iso_close(h);
    return b;
  }
  static Bytes raw_data(const char* path, int lba) {
    void* h = iso_open(path);
    EXPECT_NE(h, nullptr);
    Bytes b(2352);
    EXPECT_EQ(iso_read_raw_sector(h, lba, b.data(), 2352), 1);
    iso_close(h);
    return b;
  }
  // Waits for the next data-ready and acknowledges it.
  void next_sector() {
    // Long enough for the single-speed start delay of 903,168 cycles as well as for an ordinary
    // interval.
    ASSERT_TRUE(step_until_line2(psx_cycle_count + 2000000));
    ASSERT_EQ(flag(), 1);
    response();
    ack();
  }
  static Bytes read_register(size_t n) {
    Bytes b;
    for (size_t i = 0; i < n; ++i) b.push_back(uint8_t(cdrom_read(kReg2)));
    return b;
  }
  // DMA channel 3 into RAM at addr with the given block control, stepped
  // until the channel is idle; returns the words it moved.
  static uint32_t dma_to(uint32_t addr, uint32_t bcr) {
    // Bit 15 of the control register enables channel 3; the other channels' bits are kept.
    dma_write(0x1F8010F0, dma_get_dpcr() | 0x8000u);
    dma_write(0x1F8010B0, addr);
    // The low half is the words in a block and the high half the number of blocks, so 0x00010000 |
    // 512 is one block of 512 words.
    dma_write(0x1F8010B4, bcr);
    // Start (bit 24) and trigger (bit 28), from device to RAM with rising addresses.
    dma_write(0x1F8010B8, 0x11000000);
    // One cycle at a time, so that a sector due in the middle of a transfer lands at its exact
    // cycle; the bound turns a stuck channel into a failure.
    for (int i = 0; i < 10000 && (dma_read(0x1F8010B8) & 0x01000000u); ++i) {
      psx_cycle_count += 1;
      cdrom_advance(1);
      dma_advance(1);
    }
    EXPECT_EQ(dma_read(0x1F8010B8) & 0x01000000u, 0u) << "transfer finished";
    // Derived from how far the channel's address register has moved, so it counts words written
    // and not words asked for.
    return (dma_read(0x1F8010B0) - addr) / 4;
  }
};

TEST_F(CdromData, DmaMovesOneSectorOfUserDataIntoRam) {
  const Bytes want = user_data(KV_DISC_SINGLE_CUE, 16);
  start_read(16, 0x80);
  next_sector();
  EXPECT_EQ(cdrom_dma_sector_word_count(), 512u);
  want_data(true);
  uint8_t* ram = memory_get_ram_ptr();
  // Four bytes more than a sector are filled, and the extra ones show a word too many.
  std::memset(ram + 0x10000, 0xEE, 2052);
  EXPECT_EQ(dma_to(0x10000, 0x00010000 | 512), 512u);
  EXPECT_EQ(Bytes(ram + 0x10000, ram + 0x10800), want);
  EXPECT_EQ(ram[0x10800], 0xEE) << "nothing beyond the sector";
  EXPECT_EQ(cdrom_dma_ready(), 0);
  EXPECT_EQ(cdrom_dma_read(), 0u) << "past the end reads 0";
  want_data(false);

  // The block size 0 form takes the drive's own sector size.
  next_sector();
  want_data(true);
  EXPECT_EQ(dma_to(0x20000, 0), 512u);
  EXPECT_EQ(Bytes(ram + 0x20000, ram + 0x20800), user_data(KV_DISC_SINGLE_CUE, 17));
}

TEST_F(CdromData, SectorDueDuringATransferIsHandedOverSilently) {
  // Sectors every 500 cycles; the 512-word transfer takes longer than that.
  cdrom_set_speed(0);
  cdrom_set_instant_rate(4096);
  start_read(16, 0x00);
  ASSERT_TRUE(step_until_line2(psx_cycle_count + 20000));
  ASSERT_EQ(flag(), 1);  // left unacknowledged
  const CdromDriveState s0 = cdrom_drive_state();
  const uint64_t total0 = cdrom_timing_total();
  want_data(true);
  // A word moves each cycle, so 512 words outlast the 500-cycle sector interval and sector 17
  // arrives inside the transfer.
  EXPECT_EQ(dma_to(0x30000, 0x00010000 | 512), 512u);
  const CdromDriveState s1 = cdrom_drive_state();
  EXPECT_EQ(s1.pending_dataready, 0) << "no data-ready deferred for a handed-over sector";
  EXPECT_EQ(s1.int1_pended, s0.int1_pended);
  EXPECT_EQ(s1.dataready_fires, s0.dataready_fires);
  ASSERT_GT(cdrom_timing_total(), total0);
  CdTimingRecord r{};
  ASSERT_TRUE(cdrom_timing_record(total0, &r));
  EXPECT_EQ(r.flags, CD_TIMING_RING | CD_TIMING_DURING_DMA);
  // The transfer went on from the new sector's first byte: one word moved
  // per cycle, the drive stepping before DMA within a cycle.
  const uint32_t before = uint32_t(r.delivered - (psx_cycle_count - 512)) - 1;
  // A sector delivered in the nth cycle of the transfer follows n - 1 words of the old one, as the
  // drive steps first. The value must stay below 512, or there would be no words of sector 17 to
  // compare.
  ASSERT_LT(before, 512u);
  const Bytes next = user_data(KV_DISC_SINGLE_CUE, 17);
  const uint8_t* ram = memory_get_ram_ptr() + 0x30000;
  // If the old sector supplied k words, RAM from byte 4k on must hold the first 2,048 - 4k bytes
  // of sector 17.
  EXPECT_EQ(Bytes(ram + 4 * before, ram + 2048), Bytes(next.begin(), next.begin() + (2048 - 4 * before)));
}

TEST_F(CdromData, DataRegisterNeedsTheRequestBitAndRewindsWhenItClears) {
  const Bytes want = user_data(KV_DISC_SINGLE_CUE, 16);
  start_read(16, 0x80);
  next_sector();
  // Status bit 0x40 says that data can be read. It needs both a current sector with bytes left and
  // the request bit.
  EXPECT_EQ(cdrom_read(kStatus) & 0x40, 0u);
  EXPECT_EQ(read_register(4), Bytes(4, 0)) << "request bit clear";
  want_data(true);
  EXPECT_EQ(cdrom_read(kStatus) & 0x40, 0x40u);
  EXPECT_EQ(read_register(10), Bytes(want.begin(), want.begin() + 10));
  // Ten bytes have been read; clearing the request puts the position back to the start, so the
  // whole sector can be read again.
  want_data(false);
  want_data(true);
  Bytes all = read_register(2048);
  EXPECT_EQ(all, want) << "from the first byte again";
  // The request bit is still set here, so the status bit falls because the sector is used up.
  EXPECT_EQ(cdrom_read(kStatus) & 0x40, 0u);
  EXPECT_EQ(cdrom_read(kReg2), 0u);
}

TEST_F(CdromData, WholeSectorModeFromARawImageGivesTheRawBytesFromTheHeader) {
  const Bytes raw = raw_data(KV_DISC_SINGLE_CUE, 16);
  // 0xA0 is double speed (0x80) with whole-sector mode (0x20).
  start_read(16, 0xA0);
  next_sector();
  // A raw sector without its 12 sync bytes is 2,340 bytes, or 585 words.
  EXPECT_EQ(cdrom_dma_sector_word_count(), 585u);
  want_data(true);
  const Bytes got = read_register(2340);
  EXPECT_EQ(got, Bytes(raw.begin() + 12, raw.end()));
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 4), Bytes({0x00, 0x02, 0x16, 0x02})) << "BCD header first";
  EXPECT_EQ(cdrom_drive_state().last_sector_have_raw, 1);
}

TEST_F(CdromData, WholeSectorModeFromACookedImageMakesUpTheHeader) {
  mount(KV_DISC_SINGLE_ISO);
  const Bytes user = user_data(KV_DISC_SINGLE_ISO, 16);
  start_read(16, 0xA0);
  next_sector();
  // The image stores only user data, so the slot is 12 made-up bytes and 2,048 stored ones: 2,060
  // bytes, or 515 words.
  EXPECT_EQ(cdrom_dma_sector_word_count(), 515u);
  want_data(true);
  const Bytes got = read_register(2060);
  // Address 00:02:16 in BCD and mode 2, then both copies of the subheader as zeros.
  Bytes head = {0x00, 0x02, 0x16, 0x02, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 12), head);
  EXPECT_EQ(Bytes(got.begin() + 12, got.end()), user);
  EXPECT_EQ(cdrom_read(kReg2), 0u) << "slot is 2,060 bytes";
  want_data(false);
  // The plain 2,048-byte mode of the same image.
  start_read(16, 0x80);
  next_sector();
  EXPECT_EQ(cdrom_dma_sector_word_count(), 512u);
}

TEST_F(CdromData, EmptySlotSizesFollowTheMode) {
  start_read(16, 0xA0);
  // No sector has arrived yet, so the size comes from the mode alone; DMA with block size 0 still
  // gets a usable count.
  EXPECT_EQ(cdrom_dma_sector_word_count(), 585u);
  EXPECT_EQ(cdrom_dma_ready(), 0);
  start_read(16, 0x80);
  EXPECT_EQ(cdrom_dma_sector_word_count(), 512u);
}

TEST_F(CdromData, UnreadableSectorsArriveAsZerosAndTheStreamGoesOn) {
  void* h = iso_open(KV_DISC_SINGLE_ISO);
  ASSERT_NE(h, nullptr);
  // The sector count is also the first LBA past the end, so both reads below fail.
  const int end = iso_sector_count(h);
  iso_close(h);
  mount(KV_DISC_SINGLE_ISO);
  const uint64_t failures = cdrom_drive_state().read_failures;
  testing::internal::CaptureStderr();
  start_read(end, 0x80);
  next_sector();
  next_sector();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(cdrom_drive_state().read_failures - failures, 2u);
  EXPECT_NE(err.find("could not be read"), std::string::npos) << err;
  // The first and the last match are the same one, so two failures gave a single message.
  EXPECT_EQ(err.find("could not be read"), err.rfind("could not be read")) << "reported once";
  want_data(true);
  EXPECT_EQ(read_register(2048), Bytes(2048, 0));
}

TEST_F(CdromData, FilteredRealTimeAudioSectorsStayAwayFromTheGuest) {
  // A raw image whose sector 5 is a real-time audio sector of file 1.
  std::vector<uint8_t> img = disc_test::stamped_raw(20);
  uint8_t* s5 = img.data() + 5 * 2352;
  // Header mode 2, file 1, channel 0, and a submode with the real-time and audio bits set:
  // together these mark the sector as XA audio.
  s5[15] = 2;
  s5[16] = 1;
  s5[17] = 0;
  s5[18] = 0x64;
  s5[19] = 0;
  kvtest::TempDir dir;
  const auto path = dir.path() / "xa.bin";
  disc_test::write_bytes(path, img);
  mount(path.c_str());
  ASSERT_TRUE(cdrom_has_disc());
  EXPECT_EQ(read_sector_at(0, 2, 4), 1);
  command(0x0E, {0x08});
  ack();
  EXPECT_EQ(read_sector_at(0, 2, 5), 0) << "the audio sector is not handed on";
  // The sector was fetched all the same, so the drive's position moves past it although nothing
  // was delivered.
  EXPECT_EQ(cdrom_drive_state().last_sector_lba, 5);
  EXPECT_EQ(read_sector_at(0, 2, 6), 1);
}

TEST_F(CdromData, SectorsWithin30FramesFormOneBurst) {
  const uint32_t bursts = cdrom_get_burst_total();
  s_frame_count = 100;
  read_sector_at(0, 2, 16);
  s_frame_count = 130;
  read_sector_at(0, 2, 17);
  EXPECT_EQ(cdrom_get_burst_total(), bursts + 1);
  // 161 is 31 frames after the last sector, one more than a burst allows, while 130 was exactly 30
  // after 100 and still joined. The gap is measured from the latest sector and not from the
  // burst's start.
  s_frame_count = 161;
  read_sector_at(0, 2, 18);
  EXPECT_EQ(cdrom_get_burst_total(), bursts + 2);
  CdReadBurst b[2];
  ASSERT_EQ(cdrom_get_bursts(b, 2), 2);
  EXPECT_EQ(b[0].start_frame, 161u) << "newest first";
  EXPECT_EQ(b[0].sectors, 1u);
  EXPECT_EQ(b[0].divisor, 1u);
  EXPECT_EQ(b[1].start_frame, 100u);
  EXPECT_EQ(b[1].end_frame, 130u);
  EXPECT_EQ(b[1].sectors, 2u);
  // The second argument limits the entries written, and the newest is kept when there is room for
  // one.
  ASSERT_EQ(cdrom_get_bursts(b, 1), 1);
  EXPECT_EQ(b[0].start_frame, 161u);
  EXPECT_EQ(cdrom_get_bursts(b, 0), 0);
  s_frame_count = 0;
}

TEST_F(CdromData, RingWrapOntoUnreadSlotsCountsDrops) {
  const uint64_t dropped = cdrom_drive_state().ring_dropped;
  // None of these sectors is read by the guest. The ninth comes round to the first slot, which
  // still holds an unread sector and counts as one drop.
  for (int i = 0; i < 8; ++i) read_sector_at(0, 2, uint32_t(16 + i));
  EXPECT_EQ(cdrom_drive_state().ring_dropped, dropped) << "eight slots hold eight sectors";
  read_sector_at(0, 2, 24);
  EXPECT_EQ(cdrom_drive_state().ring_dropped, dropped + 1);
}

}  // namespace

namespace {

// Words of a byte buffer, little-endian, from word `from` on.
std::vector<uint32_t> words_of(const Bytes& b, size_t from, size_t n) {
  std::vector<uint32_t> w(n);
  std::memcpy(w.data(), b.data() + 4 * from, 4 * n);
  return w;
}

}  // namespace

TEST_F(CdromData, CaptureHistoryHoldsTheEdgesOfEachTransfer) {
  const Bytes want = user_data(KV_DISC_SINGLE_CUE, 16);
  start_read(16, 0x80);
  next_sector();
  want_data(true);
  dma_debug_clear_cdrom_history();
  const uint32_t log0 = cd_dma_log_get_total();
  struct Case {
    // Word offsets within the sector at which the captured first and last words are expected to
    // begin.
    uint32_t words, first_from, last_from;
  };
  // 10 words: both arrays hold the same 10. Then 20 words (sector words 10
  // to 29): the first 16 from word 10, the last 16 from word 14.
  const Case cases[] = {{10, 0, 0}, {20, 10, 14}};
  uint32_t addr = 0x10000;
  for (const Case& c : cases) {
    // The request bit stays set between the two transfers, so the second goes on at word 10 of the
    // same sector.
    ASSERT_EQ(dma_to(addr, 0x00010000u | c.words), c.words);
    const DmaCdromHistoryEntry* ring = nullptr;
    const uint64_t n = dma_debug_get_cdrom_history(&ring);
    ASSERT_GE(n, 1u);
    // The count keeps growing, so the newest entry is found modulo the ring's size.
    const DmaCdromHistoryEntry& e = ring[(n - 1) % kDmaCdromHistoryEntries];
    // Each edge array holds at most 16 words. With 20 moved they overlap: words 10 to 25 are the
    // first and 14 to 29 the last.
    const uint32_t held = std::min<uint32_t>(c.words, 16);
    EXPECT_EQ(e.seq, n - 1);
    EXPECT_EQ(e.completed, 1u);
    EXPECT_EQ(e.requested_words, c.words);
    EXPECT_EQ(e.moved_words, c.words);
    EXPECT_EQ(e.start_addr, addr);
    EXPECT_EQ(e.final_addr, addr + 4 * c.words);
    EXPECT_EQ(e.lba, 16u) << "the sector the drive delivered";
    EXPECT_EQ(e.sector_size, 2048u);
    EXPECT_EQ(e.sector_read_pos_end - e.sector_read_pos_start, 4 * c.words);
    // Only 30 of the sector's 512 words have been used, so data is still available at the end of
    // both transfers.
    EXPECT_EQ(e.sector_available_end, 1u);
    ASSERT_EQ(e.first_count, held);
    ASSERT_EQ(e.last_count, held);
    EXPECT_EQ(std::vector<uint32_t>(e.first_words, e.first_words + held), words_of(want, c.first_from, held));
    EXPECT_EQ(std::vector<uint32_t>(e.last_words, e.last_words + held), words_of(want, c.last_from, held));
    addr += 4 * c.words;
  }
  EXPECT_EQ(dma_debug_get_cdrom_history(nullptr), 2u);
  ASSERT_EQ(cd_dma_log_get_total(), log0 + 2);
  int32_t lba = 0;
  uint32_t dest = 0, size = 0;
  cd_dma_log_get_entry(log0, &lba, &dest, &size);
  EXPECT_EQ(lba, 16);
  EXPECT_EQ(dest, 0x10000u);
  // The size is in bytes: ten words.
  EXPECT_EQ(size, 40u);

  // A cancelled transfer still lands, with completed 0, and adds no log entry.
  dma_write(0x1F8010B0, 0x20000);
  dma_write(0x1F8010B4, 0x00010000u | 8);
  dma_write(0x1F8010B8, 0x11000000);
  // The start bit is cleared before any cycle passes, so the channel stops with all eight words
  // still to move.
  dma_write(0x1F8010B8, 0);
  const DmaCdromHistoryEntry* ring = nullptr;
  ASSERT_EQ(dma_debug_get_cdrom_history(&ring), 3u);
  EXPECT_EQ(ring[2].completed, 0u);
  EXPECT_EQ(ring[2].moved_words, 0u);
  EXPECT_EQ(ring[2].requested_words, 8u);
  EXPECT_EQ(cd_dma_log_get_total(), log0 + 2);
  dma_debug_clear_cdrom_history();
  EXPECT_EQ(dma_debug_get_cdrom_history(nullptr), 0u);
}
