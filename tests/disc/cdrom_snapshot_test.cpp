// The CD-ROM drive's snapshot section: its layout (the first layout's
// fields, then layout 2's), restores at another guest time (deadlines kept
// as distances), a restored drive going on as the saved one (the deferred
// data-ready, a waiting set-location, the ring), the repair of out-of-range
// values, the lid after a restore, the first layout still read, and the
// refusal of a section of another size or layout number.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cdrom_drive_test.h"
#include "core/interrupts.h"
#include "core/psx_cycles.h"
#include "devices/dma.h"
#include "disc/cdrom.h"
#include "disc/cdrom_speed.h"
#include "disc/spu.h"

namespace {

using namespace cdrom_test;

uint8_t bcd(int v) { return uint8_t(((v / 10) << 4) | (v % 10)); }

uint32_t get_u32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
void put_u32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// Offsets of the fields the tests touch.
constexpr size_t kOffSlotPos = 2405;
constexpr size_t kOffSlotSize = 2413;
constexpr size_t kOffResponseCount = 61;
constexpr size_t kOffInstantRate = 4871;
constexpr size_t kOffIrqGeneration = 9;
constexpr size_t kFirstLayoutBytes = 4915;
// Layout 2's fields after the first layout's.
constexpr size_t kOffLayout = 4915;
constexpr size_t kOffSetlocPending = 4919;
constexpr size_t kOffPendingVol = 4923;
constexpr size_t kOffDecodeVol = 4927;
constexpr size_t kOffWarm = 4938;  // armed, armed LBA, active, index, next, last LBA
constexpr size_t kOffRing = 4962;  // per slot: size, read position, 2,340 bytes
constexpr size_t kRingSlotBytes = 8 + 2340;
constexpr size_t kOffRingRead = kOffRing + 8 * kRingSlotBytes;
constexpr size_t kOffRingWrite = kOffRingRead + 4;
constexpr size_t kOffPendingSlot = kOffRingRead + 8;
constexpr size_t kOffPendingPresent = kOffRingRead + 12;
constexpr size_t kSectionBytes = kOffRingRead + 20;

class CdromSnapshot : public DriveTest {
 protected:
  void SetUp() override {
    interrupts_init();
    spu_init();
    dma_init();
    reset_drive(KV_DISC_SINGLE_CUE);
  }
  void TearDown() override {
    cdrom_shutdown();
    cdrom_set_speed(1);
    cdrom_set_instant_rate(32);
    cdrom_set_game_speed(1);
  }

  static Bytes section() {
    Bytes b(cdrom_snapshot_bytes(), 0xCC);
    cdrom_snapshot_write(b.data());
    return b;
  }
  // The section as the first layout wrote it: its first 4,915 bytes.
  static Bytes first_layout(const Bytes& b) { return Bytes(b.begin(), b.begin() + kFirstLayoutBytes); }
  static int restore(const Bytes& b) { return cdrom_snapshot_read(b.data(), uint32_t(b.size())); }
  static void ack() {
    DriveTest::ack();
    i_stat = 0;
  }
  static void want_data(bool on) {
    index(0);
    cdrom_write(kReg3, on ? 0x80 : 0x00);
  }
  static Bytes read_data(size_t n) {
    Bytes b;
    for (size_t i = 0; i < n; ++i) b.push_back(uint8_t(cdrom_read(kReg2)));
    return b;
  }
  static void step_to(uint64_t t) {
    while (psx_cycle_count < t) {
      const uint64_t n = std::min<uint64_t>(t - psx_cycle_count, 16384);
      psx_cycle_count += n;
      cdrom_advance(uint32_t(n));
    }
  }
  // Set-location, double speed and a read, with its acknowledge taken.
  static void start_read(int lba) {
    command(0x0E, {0x80});
    ack();
    const int a = lba + 150;
    command(0x02, {bcd(a / 4500), bcd(a / 75 % 60), bcd(a % 75)});
    ack();
    command(0x06);
    ASSERT_TRUE(step_until_line2(psx_cycle_count + 10000));
    response();
    ack();
  }
  // Waits for the next data-ready, acknowledges it; returns its cycle.
  static uint64_t next_sector() {
    EXPECT_TRUE(step_until_line2(psx_cycle_count + 2000000));
    EXPECT_EQ(flag(), 1);
    const uint64_t at = psx_cycle_count;
    response();
    ack();
    return at;
  }
  // A fresh drive with the same image, the clock moved to t.
  static void fresh_drive_at(uint64_t t) {
    cdrom_init(KV_DISC_SINGLE_CUE);
    psx_cycle_count = t;
    i_stat = 0;
  }
};

TEST_F(CdromSnapshot, SectionHoldsTheFirstLayoutsFieldsThenLayoutTwos) {
  EXPECT_EQ(cdrom_snapshot_bytes(), kSectionBytes);
  command(0x0E, {0xA0});
  ack();
  command(0x0D, {0x01, 0x02});
  ack();
  const int a = 16 + 150;
  command(0x02, {bcd(a / 4500), bcd(a / 75 % 60), bcd(a % 75)});
  cdrom_set_game_speed(3);
  cdrom_set_instant_rate(77);
  const Bytes b = section();
  ASSERT_EQ(b.size(), kSectionBytes);
  struct Field {
    size_t offset, size;
    uint32_t value;
  };
  const Field fields[] = {
      {1, 1, 0x02},         // stat_reg (motor on, nothing else)
      {4, 1, 3},            // irq_flag: the set-location's acknowledge
      {17, 4, 5000},        // its presentation is 5,000 cycles away
      {37, 4, 0},           // parameters consumed
      {61, 4, 1},           // one response byte
      {4757, 4, 0xFFFFFFFF},  // no sector read yet
      {4776, 1, 0},         // seek minute
      {4777, 1, 2},         // seek second
      {4778, 1, 16},        // seek sector
      {4779, 4, 16},        // the set-location's LBA
      {4783, 4, 1},         // far from position 0
      {4803, 1, 0xA0},      // mode
      {4809, 1, 0x01},      // filter file
      {4810, 1, 0x02},      // filter channel
      {4857, 1, 0xFF},      // XA stream channel (none)
      {4863, 4, 1},         // divisor in force
      {4867, 4, 3},         // game divisor
      {4871, 4, 77},        // instant rate
      {kOffLayout, 4, 2},   // layout number
      {kOffSetlocPending, 4, 1},  // the set-location waits for a read
      {kOffPendingVol, 1, 0x80},  // volumes at unity
      {kOffDecodeVol + 1, 1, 0x00},
      {kOffWarm + 4, 4, 0xFFFFFFFF},  // no route armed
      {kOffRingRead, 4, 0},
      {kOffPendingPresent, 4, 0xFFFFFFFF},  // no deferred data-ready scheduled
  };
  for (const Field& f : fields) {
    const uint32_t got = f.size == 1 ? b[f.offset] : get_u32(b, f.offset);
    EXPECT_EQ(got, f.value) << "offset " << f.offset;
  }
}

TEST_F(CdromSnapshot, SectionOfAnotherSizeOrLayoutOrNoBufferChangesNothing) {
  const Bytes before = section();
  Bytes other(before.size() + 1, 0x5A);
  EXPECT_EQ(cdrom_snapshot_read(other.data(), uint32_t(other.size())), 0);
  EXPECT_EQ(cdrom_snapshot_read(other.data(), uint32_t(before.size() - 1)), 0);
  EXPECT_EQ(cdrom_snapshot_read(other.data(), uint32_t(kFirstLayoutBytes + 1)), 0);
  EXPECT_EQ(cdrom_snapshot_read(other.data(), uint32_t(kFirstLayoutBytes - 1)), 0);
  EXPECT_EQ(cdrom_snapshot_read(nullptr, uint32_t(before.size())), 0);
  Bytes unknown = before;
  unknown[kOffIrqGeneration] ^= 0x55;
  put_u32(unknown, kOffLayout, 3);
  EXPECT_EQ(restore(unknown), 0);
  EXPECT_EQ(section(), before);
}

TEST_F(CdromSnapshot, MidReadRestoreAtAnotherTimeDeliversTheNextSectorAfterTheStoredDelay) {
  start_read(16);
  next_sector();
  want_data(true);
  read_data(16);  // part of sector 16 taken
  step_to(psx_cycle_count + 100000);
  const Bytes saved = section();
  const int delay = cdrom_drive_state().read_delay;
  ASSERT_GT(delay, 0);

  // The original drive: the rest of the current slot, the next sector and
  // its first bytes.
  const uint64_t t_saved = psx_cycle_count;
  const Bytes rest = read_data(16);
  const uint64_t due = next_sector();
  EXPECT_EQ(due, t_saved + uint64_t(delay) + 5000) << "sector due, INT1 presented 5,000 later";
  const Bytes next_bytes = read_data(64);

  // A fresh drive restored far later in guest time.
  const uint64_t t = t_saved + 50000000;
  fresh_drive_at(t);
  ASSERT_EQ(cdrom_snapshot_read(saved.data(), uint32_t(saved.size())), 1);
  EXPECT_EQ(section(), saved) << "written again at the restore time, the section is the same";
  EXPECT_EQ(cdrom_drive_state().next_due, t + uint64_t(delay));
  // The stored slot is current again, read position kept.
  EXPECT_EQ(read_data(16), rest);
  EXPECT_EQ(next_sector(), t + uint64_t(delay) + 5000);
  EXPECT_EQ(read_data(64), next_bytes);
}

TEST_F(CdromSnapshot, SecondResponseKeepsItsDistanceFromDue) {
  command(0x1A);  // get ID: second response after 33,868 cycles
  ASSERT_TRUE(step_until_line2(psx_cycle_count + 10000));
  response();
  ack();
  const uint64_t due = cdrom_drive_state().pending_due;
  ASSERT_GT(due, psx_cycle_count + 10000);
  step_to(due - 10000);
  const Bytes saved = section();
  EXPECT_EQ(get_u32(saved, 4880), 10000u);

  const uint64_t t = psx_cycle_count + 7777777;
  fresh_drive_at(t);
  ASSERT_EQ(cdrom_snapshot_read(saved.data(), uint32_t(saved.size())), 1);
  const CdromDriveState s = cdrom_drive_state();
  EXPECT_EQ(s.pending_active, 1);
  EXPECT_EQ(s.pending_cmd, 0x1A);
  EXPECT_EQ(s.pending_due, t + 10000);
  ASSERT_TRUE(step_until_line2(t + 20000));
  EXPECT_EQ(psx_cycle_count, t + 10000 + 5000);
  EXPECT_EQ(flag(), 2);
  EXPECT_EQ(response(), (Bytes{0x02, 0x00, 0x20, 0x00}));
}

TEST_F(CdromSnapshot, OpenLidOfTheFirstLayoutClosesTwoSecondsAfterTheRestore) {
  debug_force_cd_reinsert();
  ack();
  EXPECT_EQ(cdrom_drive_state().stat_reg, 0x11);
  const Bytes saved = first_layout(section());

  const uint64_t t = psx_cycle_count + 123456;
  fresh_drive_at(t);
  ASSERT_EQ(cdrom_has_disc(), 1);
  ASSERT_EQ(cdrom_snapshot_read(saved.data(), uint32_t(saved.size())), 1);
  CdromDriveState s = cdrom_drive_state();
  EXPECT_EQ(s.lid_closing, 1);
  EXPECT_EQ(s.lid_shell_open_latch, 1);
  EXPECT_EQ(s.lid_close_due, t + 67737600);
  EXPECT_EQ(s.lid_irq_pending, 0);
  EXPECT_EQ(cdrom_has_disc(), 0);
  step_to(t + 67737600 - 1);
  EXPECT_EQ(cdrom_has_disc(), 0);
  step_to(t + 67737600);
  EXPECT_EQ(cdrom_has_disc(), 1);
  EXPECT_EQ(cdrom_drive_state().stat_reg & 0x12, 0x12);

  // Re-basing clears the lid's timer.
  ASSERT_EQ(cdrom_snapshot_read(saved.data(), uint32_t(saved.size())), 1);
  EXPECT_EQ(cdrom_resync_deadlines_after_restore(), 0);
  s = cdrom_drive_state();
  EXPECT_EQ(s.lid_closing, 0);
  EXPECT_EQ(s.lid_close_due, 0u);
  EXPECT_EQ(s.lid_shell_open_latch, 0);
}

TEST_F(CdromSnapshot, OpenLidKeepsItsRemainingTimeAndItsInterrupt) {
  // Opened while an interrupt is unacknowledged: the lid's interrupt waits.
  command(0x01);
  ASSERT_TRUE(step_until_line2(psx_cycle_count + 10000));
  debug_force_cd_reinsert();
  step_to(psx_cycle_count + 1000000);
  const CdromDriveState live = cdrom_drive_state();
  ASSERT_EQ(live.lid_irq_pending, 1);
  const uint64_t left = live.lid_close_due - psx_cycle_count;
  const Bytes saved = section();

  const uint64_t t = psx_cycle_count + 5555;
  fresh_drive_at(t);
  ASSERT_EQ(restore(saved), 1);
  const CdromDriveState s = cdrom_drive_state();
  EXPECT_EQ(s.lid_closing, 1);
  EXPECT_EQ(s.lid_shell_open_latch, 1);
  EXPECT_EQ(s.lid_close_due, t + left);
  EXPECT_EQ(s.lid_irq_pending, 1);
  ack();
  EXPECT_EQ(response(), (Bytes{0x11, 0x08})) << "the lid's response follows the acknowledge";
}

// A restored drive goes on as the saved one: the same sectors, bytes and
// interrupt times from the same section.
class CdromSnapshotResume : public CdromSnapshot {
 protected:
  struct Step {
    uint64_t at;  // distance of the interrupt from the section
    uint8_t flag;
    int lba;
    Bytes head;
    bool operator==(const Step&) const = default;
  };
  // Acknowledges what is pending (after `hold` cycles when given), then
  // records the next `n` interrupts with the sector they announce.
  static std::vector<Step> follow(uint64_t t0, int n, uint64_t hold = 0) {
    std::vector<Step> out;
    if (hold) step_to(psx_cycle_count + hold);
    ack();
    for (int i = 0; i < n; ++i) {
      if (!step_until_line2(psx_cycle_count + 4000000)) break;
      Step st{psx_cycle_count - t0, flag(), cdrom_drive_state().last_sector_lba, {}};
      response();
      st.head = read_data(8);
      out.push_back(st);
      ack();
    }
    return out;
  }
};

TEST_F(CdromSnapshotResume, DeferredDataReadyKeepsItsPresentationTime) {
  start_read(16);
  next_sector();
  want_data(true);
  // Sector 17 arrives with sector 16's INT1 unacknowledged: deferred.
  ASSERT_TRUE(step_until_line2(psx_cycle_count + 2000000));
  const int fires = int(cdrom_drive_state().dataready_fires);
  step_to(cdrom_drive_state().next_due + 10);
  ASSERT_EQ(cdrom_drive_state().pending_dataready, 1);
  response();
  ack();  // the deferred data-ready gets its presentation time, 500 on
  ASSERT_NE(cdrom_drive_state().pending_present_due, 0u);
  step_to(psx_cycle_count + 200);
  const Bytes saved = section();
  const uint64_t t_saved = psx_cycle_count;
  const std::vector<Step> live = follow(t_saved, 3);
  ASSERT_EQ(live.size(), 3u);
  EXPECT_GT(int(cdrom_drive_state().dataready_fires), fires);

  const uint64_t t = t_saved + 3333333;
  fresh_drive_at(t);
  ASSERT_EQ(restore(saved), 1);
  EXPECT_EQ(section(), saved);
  EXPECT_EQ(follow(t, 3), live);
}

TEST_F(CdromSnapshotResume, WaitingSetLocationRestartsTheReadAsItWouldHave) {
  start_read(16);
  next_sector();
  want_data(true);
  const int a = 100 + 150;
  command(0x02, {bcd(a / 4500), bcd(a / 75 % 60), bcd(a % 75)});
  ASSERT_TRUE(step_until_line2(psx_cycle_count + 10000));
  response();
  ack();
  ASSERT_EQ(cdrom_drive_state().setloc_pending, 1);
  const Bytes saved = section();
  const uint64_t t_saved = psx_cycle_count;
  command(0x06);
  const std::vector<Step> live = follow(t_saved, 3, 1);
  ASSERT_EQ(live.size(), 3u);
  EXPECT_EQ(live.front().lba, 100) << "the read starts again at the set location";

  const uint64_t t = t_saved + 4444;
  fresh_drive_at(t);
  ASSERT_EQ(restore(saved), 1);
  command(0x06);
  EXPECT_EQ(follow(t, 3, 1), live);
}

struct RepairCase {
  const char* name;
  size_t offset;
  uint32_t value;
  int slot_size, slot_pos;  // the current slot after the restore
};

void PrintTo(const RepairCase& c, std::ostream* os) { *os << c.name; }

class CdromSnapshotRepair : public CdromSnapshot, public ::testing::WithParamInterface<RepairCase> {};

TEST_P(CdromSnapshotRepair, OutOfRangeSlotValuesAreRepaired) {
  start_read(16);
  next_sector();
  want_data(true);
  read_data(100);
  Bytes saved = section();
  ASSERT_EQ(get_u32(saved, kOffSlotSize), 2048u);
  ASSERT_EQ(get_u32(saved, kOffSlotPos), 100u);
  // The first layout: the stored slot becomes slot 0, the rest empty.
  saved = first_layout(saved);
  put_u32(saved, GetParam().offset, GetParam().value);
  fresh_drive_at(psx_cycle_count);
  ASSERT_EQ(restore(saved), 1);
  const CdromDriveState s = cdrom_drive_state();
  EXPECT_EQ(s.ring_read, 0);
  EXPECT_EQ(s.ring_write, 0);
  EXPECT_EQ(s.slot_size[0], GetParam().slot_size);
  EXPECT_EQ(s.slot_pos[0], GetParam().slot_pos);
  for (int i = 1; i < 8; ++i) EXPECT_EQ(s.slot_size[i], 0) << "slot " << i;
}

// Layout 2's ring: its values out of range are repaired the same way.
struct RingRepairCase {
  const char* name;
  int field;  // 0 ring read index, 1 ring write index, 2 the current slot's size, 3 its read position
  uint32_t value;
  int ring_read, ring_write, slot_size, slot_pos;  // after the restore (the current slot's)
};

void PrintTo(const RingRepairCase& c, std::ostream* os) { *os << c.name; }

class CdromSnapshotRingRepair : public CdromSnapshot, public ::testing::WithParamInterface<RingRepairCase> {};

TEST_P(CdromSnapshotRingRepair, OutOfRangeRingValuesAreRepaired) {
  start_read(16);
  next_sector();
  want_data(true);
  read_data(100);
  Bytes saved = section();
  const CdromDriveState before = cdrom_drive_state();
  ASSERT_EQ(before.ring_read, 1);
  ASSERT_EQ(before.ring_write, 1);
  const RingRepairCase& c = GetParam();
  const size_t slot = kOffRing + kRingSlotBytes * size_t(c.ring_read);
  const size_t at[] = {kOffRingRead, kOffRingWrite, slot, slot + 4};
  put_u32(saved, at[c.field], c.value);
  fresh_drive_at(psx_cycle_count);
  ASSERT_EQ(restore(saved), 1);
  const CdromDriveState s = cdrom_drive_state();
  EXPECT_EQ(s.ring_read, c.ring_read);
  EXPECT_EQ(s.ring_write, c.ring_write);
  EXPECT_EQ(s.slot_size[c.ring_read], c.slot_size);
  EXPECT_EQ(s.slot_pos[c.ring_read], c.slot_pos);
}

const RingRepairCase kRingRepairs[] = {
    {"kept", 3, 100, 1, 1, 2048, 100},
    {"read_index_8_gives_0", 0, 8, 0, 1, 0, 0},
    {"negative_write_index_gives_0", 1, uint32_t(-1), 1, 0, 2048, 100},
    {"size_3000_empties_the_slot", 2, 3000, 1, 1, 0, 0},
    {"position_beyond_the_size_gives_0", 3, 2049, 1, 1, 2048, 0},
};
INSTANTIATE_TEST_SUITE_P(Ring, CdromSnapshotRingRepair, ::testing::ValuesIn(kRingRepairs),
                         [](const auto& info) { return std::string(info.param.name); });

const RepairCase kRepairs[] = {
    {"kept", kOffSlotPos, 100, 2048, 100},
    {"size_3000_empties_the_slot", kOffSlotSize, 3000, 0, 0},
    {"negative_size_empties_the_slot", kOffSlotSize, uint32_t(-1), 0, 0},
    {"position_minus_5_gives_0", kOffSlotPos, uint32_t(-5), 2048, 0},
    {"position_beyond_the_size_gives_0", kOffSlotPos, 2049, 2048, 0},
    {"position_at_the_size_is_kept", kOffSlotPos, 2048, 2048, 2048},
};
INSTANTIATE_TEST_SUITE_P(Slots, CdromSnapshotRepair, ::testing::ValuesIn(kRepairs),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CdromSnapshot, CountsAndRatesTheDriveNeverMakesAreBounded) {
  Bytes saved = section();
  put_u32(saved, kOffResponseCount, 200);
  put_u32(saved, kOffInstantRate, 0);
  put_u32(saved, 37, uint32_t(-3));  // parameter count
  ASSERT_EQ(cdrom_snapshot_read(saved.data(), uint32_t(saved.size())), 1);
  const CdromDriveState s = cdrom_drive_state();
  EXPECT_EQ(s.response_count, 16);
  EXPECT_EQ(s.param_count, 0);
  EXPECT_EQ(cdrom_get_instant_rate(), 1);
}

// Positions at the ends of what the drive makes load back unchanged: Setloc
// takes any byte as BCD (up to 165 per field, the read starting there), and
// 00:00:00 is LBA -150, which a read there leaves as its last sector.
TEST_F(CdromSnapshot, PositionsAtTheirExtremesLoadBackUnchanged) {
  const struct {
    const char* what;
    Bytes setloc;
    bool first_sector;
    int CdromDriveState::*field;
    int value;
  } cases[] = {
      {"set location above any disc", {0xFF, 0xFF, 0xFF}, false, &CdromDriveState::setloc_lba, 754890},
      {"read second from the set location", {0xFF, 0xFF, 0xFF}, false, &CdromDriveState::read_sec, 165},
      {"read sector from the set location", {0xFF, 0xFF, 0xFF}, false, &CdromDriveState::read_sect, 165},
      {"set location at 00:00:00", {0x00, 0x00, 0x00}, false, &CdromDriveState::setloc_lba, -150},
      {"last sector at 00:00:00", {0x00, 0x00, 0x00}, true, &CdromDriveState::last_sector_lba, -150},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset_drive(KV_DISC_SINGLE_CUE);
    command(0x0E, {0x80});
    ack();
    command(0x02, c.setloc);
    ack();
    command(0x06);
    ASSERT_TRUE(step_until_line2(psx_cycle_count + 10000));
    response();
    ack();
    if (c.first_sector) next_sector();
    ASSERT_EQ(cdrom_drive_state().*c.field, c.value);
    const Bytes saved = section();
    ASSERT_EQ(restore(saved), 1);
    EXPECT_EQ(cdrom_drive_state().*c.field, c.value);
    EXPECT_EQ(section(), saved);
  }
}

TEST_F(CdromSnapshot, InterruptCountAtItsTopWrapsOnTheNextInterrupt) {
  Bytes saved = section();
  put_u32(saved, kOffIrqGeneration, 0x7FFFFFFFu);
  ASSERT_EQ(cdrom_snapshot_read(saved.data(), uint32_t(saved.size())), 1);
  command(0x01);
  ASSERT_TRUE(step_until_line2(psx_cycle_count + 10000));
  EXPECT_EQ(uint32_t(cdrom_drive_state().irq_generation), 0x80000000u);
  EXPECT_EQ(cdrom_drive_state().intc_latched_generation, cdrom_drive_state().irq_generation);
}

TEST_F(CdromSnapshot, LayoutTwoRestoresTheVolumesAWaitingSetLocationAndTheRouteMatcher) {
  const int e[] = {30};
  cdrom_register_warm_route(20, e, 1, 8);
  index(2);
  cdrom_write(kReg2, 0x40);  // left to left 0x40
  index(3);
  cdrom_write(kReg3, 0x20);  // applied
  index(3);
  cdrom_write(kReg2, 0x11);  // right to left pending, not applied
  const int a = 20 + 150;
  command(0x02, {bcd(a / 4500), bcd(a / 75 % 60), bcd(a % 75)});
  ack();
  const Bytes saved = section();
  // The session moves on: unity applied, the route broken.
  index(2);
  cdrom_write(kReg2, 0x80);
  index(3);
  cdrom_write(kReg2, 0x00);
  index(3);
  cdrom_write(kReg3, 0x20);
  const int b = 25 + 150;
  command(0x02, {bcd(b / 4500), bcd(b / 75 % 60), bcd(b % 75)});
  ack();
  ASSERT_EQ(cdrom_warm_route_stats().armed, 0);

  ASSERT_EQ(restore(saved), 1);
  const CdromDriveState s = cdrom_drive_state();
  EXPECT_EQ(s.cd_decode_vol[0], 0x40);
  EXPECT_EQ(s.cd_decode_vol[2], 0x00);
  EXPECT_EQ(s.cd_pending_vol[2], 0x11);
  EXPECT_EQ(s.setloc_pending, 1);
  EXPECT_EQ(cdrom_warm_route_stats().armed, 1);
  EXPECT_EQ(cdrom_warm_route_stats().armed_lba, 20);
  // Unity again for the tests after this one (initialisation keeps volumes).
  index(3);
  cdrom_write(kReg2, 0x00);
  index(2);
  cdrom_write(kReg2, 0x80);
  index(3);
  cdrom_write(kReg3, 0x20);
}

TEST_F(CdromSnapshot, ARouteMatcherNamingNoRegisteredRouteIsReset) {
  Bytes saved = section();
  put_u32(saved, kOffWarm + 8, 1);   // active
  put_u32(saved, kOffWarm + 12, 3);  // route 3 of none
  ASSERT_EQ(restore(saved), 1);
  EXPECT_EQ(cdrom_warm_route_stats().active, 0);
  EXPECT_EQ(cdrom_warm_route_stats().active_index, -1);
}

TEST_F(CdromSnapshot, FirstLayoutKeepsTheSessionsVolumesAndRoutesAndForgetsAWaitingSetLocation) {
  const Bytes saved = first_layout(section());
  // Volumes set after the section was taken: left to left 0x40, applied.
  index(2);
  cdrom_write(kReg2, 0x40);
  index(3);
  cdrom_write(kReg3, 0x20);
  const int e[] = {30};
  cdrom_register_warm_route(20, e, 1, 8);
  const int a = 20 + 150;
  command(0x02, {bcd(a / 4500), bcd(a / 75 % 60), bcd(a % 75)});
  ack();
  ASSERT_EQ(cdrom_drive_state().setloc_pending, 1);
  ASSERT_EQ(cdrom_warm_route_stats().armed, 1);

  ASSERT_EQ(cdrom_snapshot_read(saved.data(), uint32_t(saved.size())), 1);
  const CdromDriveState s = cdrom_drive_state();
  EXPECT_EQ(s.cd_decode_vol[0], 0x40);
  EXPECT_EQ(s.setloc_pending, 0);
  EXPECT_EQ(cdrom_warm_route_stats().routes, 1);
  EXPECT_EQ(cdrom_warm_route_stats().armed, 1);
  // Unity again for the tests after this one (initialisation keeps volumes).
  index(2);
  cdrom_write(kReg2, 0x80);
  index(3);
  cdrom_write(kReg3, 0x20);
}

}  // namespace
