// The memory-card protocol through the serial port: read, write and identify
// byte by byte with their acknowledges and timing, checksums, the FLAG byte,
// the end statuses, cut-off transactions, a host write that fails, and a
// save and load in the demo's way that survives a restart.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/interrupts.h"
#include "core/psx_sha256.h"
#include "devices/memcard.h"
#include "devices/sio.h"
#include "devices/sio_mc.h"
#include "sio_port_driver.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kData = 0x1F801040, kCtrl = 0x1F80104A;
constexpr uint16_t kSelectCtrl = SIO_CTRL_TX_ENABLE | SIO_CTRL_SELECT | SIO_CTRL_ACK_IRQ;

std::array<uint8_t, 32> file_sha(const fs::path& p) {
  const std::string s = kvtest::read_text(p);
  std::array<uint8_t, 32> h{};
  psx_sha256_compute(s.data(), s.size(), h.data());
  return h;
}

Bytes blank_card() {
  Bytes b(MEMCARD_SIZE);
  memcard_format(b.data());
  return b;
}

using Reply = kvtest::SioReply;

class SioCard : public ::testing::Test {
 protected:
  void SetUp() override {
    interrupts_init();
    sio_init();
    i_mask = 0x80;
    memcard_init(dir().c_str());
    ASSERT_EQ(memcard_is_present(0), 1);
  }
  void TearDown() override { memcard_init_slots(nullptr, nullptr); }

  std::string dir() const { return tmp.path().string(); }
  fs::path card_file(int slot) const { return tmp / ("card" + std::to_string(slot + 1) + ".mcd"); }

  Reply send(uint8_t b) { return kvtest::sio_send_byte(b); }

  // One selection; `deselect` false leaves the line asserted.
  std::vector<Reply> exchange(const Bytes& tx, int slot = 0, bool deselect = true) {
    sio_write(kCtrl, kSelectCtrl | (slot ? SIO_CTRL_PORT2 : 0));
    std::vector<Reply> out;
    for (uint8_t b : tx) out.push_back(send(b));
    if (deselect) sio_write(kCtrl, 0);
    return out;
  }

  static Bytes rx_of(const std::vector<Reply>& r) {
    Bytes v;
    for (const Reply& x : r) v.push_back(x.rx);
    return v;
  }
  // Index of the first byte whose acknowledge differs from "all but the last".
  static int ack_fault(const std::vector<Reply>& r) {
    for (size_t i = 0; i < r.size(); ++i)
      if (r[i].irq != (i + 1 < r.size())) return int(i);
    return -1;
  }

  static Bytes read_cmd(uint16_t sector) {
    Bytes tx(140, 0);
    tx[0] = 0x81, tx[1] = 'R', tx[4] = uint8_t(sector >> 8), tx[5] = uint8_t(sector);
    return tx;
  }
  static uint8_t checksum(uint16_t sector, const Bytes& data) {
    uint8_t x = uint8_t((sector >> 8) ^ (sector & 0xFF));
    for (uint8_t b : data) x ^= b;
    return x;
  }
  static Bytes write_cmd(uint16_t sector, const Bytes& data, int checksum_delta = 0) {
    Bytes tx(138, 0);
    tx[0] = 0x81, tx[1] = 'W', tx[4] = uint8_t(sector >> 8), tx[5] = uint8_t(sector);
    std::copy(data.begin(), data.end(), tx.begin() + 6);
    tx[134] = uint8_t(checksum(sector, data) + checksum_delta);
    return tx;
  }
  static Bytes pattern(uint8_t seed) {
    Bytes d(128);
    for (size_t i = 0; i < d.size(); ++i) d[i] = uint8_t(seed + i * 3);
    return d;
  }

  kvtest::TempDir tmp;
};

TEST_F(SioCard, ReadReplyAndTiming) {
  const auto r = exchange(read_cmd(0));
  ASSERT_EQ(r.size(), 140u);
  const Bytes rx = rx_of(r);
  EXPECT_EQ(Bytes(rx.begin(), rx.begin() + 10), (Bytes{0xFF, 0x08, 0x5A, 0x5D, 0x00, 0x00, 0x5C, 0x5D, 0x00, 0x00}));
  const Bytes card = blank_card();
  EXPECT_EQ(Bytes(rx.begin() + 10, rx.begin() + 138), Bytes(card.begin(), card.begin() + 128));
  EXPECT_EQ(rx[138], checksum(0, Bytes(card.begin(), card.begin() + 128)));
  EXPECT_EQ(rx[139], 'G');
  EXPECT_EQ(ack_fault(r), -1) << "every byte but the last is acknowledged";
  for (size_t i = 0; i + 1 < r.size(); ++i)
    ASSERT_EQ(r[i].irq_at, uint32_t(SIO_SHIFT_CYCLES + SIO_ACK_DELAY_CYCLES)) << i;
  EXPECT_EQ(sio_card_protocol_active(), 0);
}

TEST_F(SioCard, SectorAboveTheCard) {
  const auto r = exchange(read_cmd(0x0400));
  const Bytes rx = rx_of(r);
  EXPECT_EQ(rx[8], 0x04);
  EXPECT_EQ(rx[9], 0x00);
  EXPECT_EQ(Bytes(rx.begin() + 10, rx.begin() + 138), Bytes(128, 0xFF));
  EXPECT_EQ(rx[138], 0x04);
  EXPECT_EQ(rx[139], 0xFF);
  EXPECT_EQ(ack_fault(r), -1);

  const auto before = file_sha(card_file(0));
  const auto w = exchange(write_cmd(0x0400, pattern(1)));
  EXPECT_EQ(w.back().rx, MC_STATUS_BAD_SECTOR);
  EXPECT_EQ(file_sha(card_file(0)), before);
}

TEST_F(SioCard, IdentifyAndUnansweredBytes) {
  const auto id = exchange({0x81, 'S', 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(rx_of(id), (Bytes{0xFF, 0x08, 0x5A, 0x5D, 0x04, 0x00, 0x00, 0x80}));
  EXPECT_EQ(ack_fault(id), -1);
  EXPECT_EQ(sio_mc_max_state, 22);

  struct Case {
    const char* name;
    Bytes tx;
    Bytes rx;
    std::vector<bool> irq;
  };
  const Case cases[] = {
      {"unknown command", {0x81, 'X', 0x00}, {0xFF, 0xFF, 0xFF}, {true, false, false}},
      {"command byte without select", {'R', 0x00}, {0xFF, 0xFF}, {false, false}},
  };
  for (const Case& c : cases) {
    const auto r = exchange(c.tx);
    EXPECT_EQ(rx_of(r), c.rx) << c.name;
    std::vector<bool> irq;
    for (const Reply& x : r) irq.push_back(x.irq);
    EXPECT_EQ(irq, c.irq) << c.name;
    EXPECT_EQ(sio_card_protocol_active(), 0) << c.name;
  }
}

TEST_F(SioCard, EmptySlotIsNotAnswered) {
  const MemcardSlotConfig only_second[2] = {{nullptr, 0}, {nullptr, 1}};
  memcard_init_slots(dir().c_str(), only_second);
  const auto r = exchange(read_cmd(0), 0);
  EXPECT_EQ(r[0].rx, 0xFF);
  EXPECT_FALSE(r[0].irq);
  EXPECT_EQ(rx_of(r), Bytes(140, 0xFF));
  EXPECT_EQ(rx_of(exchange(read_cmd(0), 1))[1], 0x08) << "slot 2 answers";
}

TEST_F(SioCard, WriteWithGoodAndBadChecksums) {
  constexpr uint16_t kSector = 0x164;
  const Bytes data = pattern(0x10);
  const auto sha0 = file_sha(card_file(0));

  // Bad checksum: 'N', nothing stored, nothing written.
  auto r = exchange(write_cmd(kSector, data, 1));
  EXPECT_EQ(r.back().rx, MC_STATUS_BAD_CHECKSUM);
  EXPECT_EQ(file_sha(card_file(0)), sha0);
  Bytes sector(128);
  memcard_read_sector(0, kSector, sector.data());
  EXPECT_EQ(sector, Bytes(128, 0xFF));

  // Good checksum: 'G', the file changes and holds the sector.
  sio_init();
  r = exchange(write_cmd(kSector, data));
  ASSERT_EQ(r.size(), 138u);
  // FF FLAG 5A 5D 00 MSB LSB, 00 for the rest of the data and the checksum,
  // 5C 5D, status.
  Bytes expect(138, 0x00);
  expect[0] = 0xFF, expect[1] = 0x08, expect[2] = 0x5A, expect[3] = 0x5D, expect[5] = 0x01, expect[6] = 0x64;
  expect[135] = 0x5C, expect[136] = 0x5D, expect[137] = MC_STATUS_GOOD;

  EXPECT_EQ(rx_of(r), expect);
  EXPECT_EQ(ack_fault(r), -1);
  EXPECT_NE(file_sha(card_file(0)), sha0);
  const std::string file = kvtest::read_text(card_file(0));
  ASSERT_EQ(file.size(), MEMCARD_SIZE);
  EXPECT_EQ(Bytes(file.begin() + kSector * 128, file.begin() + (kSector + 1) * 128), data);

  // Read back through the port.
  const Bytes rx = rx_of(exchange(read_cmd(kSector)));
  EXPECT_EQ(Bytes(rx.begin() + 10, rx.begin() + 138), data);
  EXPECT_EQ(rx[138], checksum(kSector, data));
}

TEST_F(SioCard, FlagClearsAfterTheFirstWritePerSlot) {
  auto flag = [&](int slot) { return rx_of(exchange({0x81, 'S', 0, 0, 0, 0, 0, 0}, slot))[1]; };
  EXPECT_EQ(flag(0), 0x08);
  EXPECT_EQ(flag(0), 0x08) << "reads do not clear it";
  exchange(read_cmd(3));
  EXPECT_EQ(flag(0), 0x08);
  exchange(write_cmd(3, pattern(2)));
  EXPECT_EQ(flag(0), 0x00);
  EXPECT_EQ(flag(1), 0x08) << "the other slot's card is still new";
  // It stays cleared when the pad is talked to in between, without a deselect.
  exchange({0x01, 0x42, 0x00, 0x00, 0x00, 0x81, 'S', 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(flag(0), 0x00);
  sio_init();
  EXPECT_EQ(flag(0), 0x08) << "a port reset makes the card new again";
}

TEST_F(SioCard, CutOffWrites) {
  const Bytes data = pattern(3);
  const Bytes tx = write_cmd(200, data);
  struct Case {
    const char* name;
    size_t bytes;  // sent before the cut
    bool reset;    // a port reset, else a deselect
    bool stored;   // the sector reached the store (its checksum had arrived)
  };
  const Case cases[] = {{"deselect in the data", 70, false, false},
                        {"deselect before the checksum", 134, false, false},
                        {"port reset in the data", 100, true, false},
                        {"deselect before the end status", 137, false, true}};
  for (const Case& c : cases) {
    sio_init();
    memcard_init(dir().c_str());
    const auto sha0 = file_sha(card_file(0));
    exchange(Bytes(tx.begin(), tx.begin() + long(c.bytes)), 0, false);
    if (c.reset) sio_write(kCtrl, SIO_CTRL_RESET);
    sio_write(kCtrl, 0);
    EXPECT_EQ(sio_card_protocol_active(), 0) << c.name;
    EXPECT_EQ(file_sha(card_file(0)) != sha0, c.stored) << c.name;
    Bytes sector(128);
    memcard_read_sector(0, 200, sector.data());
    EXPECT_EQ(sector, c.stored ? data : Bytes(128, 0xFF)) << c.name;
    if (c.stored) fs::remove(card_file(0));  // the next case starts from a blank card
  }
}

TEST_F(SioCard, HostWriteFailureIsNotReportedAsSuccess) {
  const auto sha0 = file_sha(card_file(0));
  fs::create_directory(tmp / "card1.mcd.tmp");  // the card file cannot be replaced
  testing::internal::CaptureStderr();
  const auto r = exchange(write_cmd(20, pattern(4)));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.back().rx, MC_STATUS_BAD_CHECKSUM);
  EXPECT_NE(err.find("kestrovan: ERROR: memory card 1:"), std::string::npos) << err;
  EXPECT_EQ(file_sha(card_file(0)), sha0);

  // Once the host can write again, the next good write saves both sectors.
  fs::remove(tmp / "card1.mcd.tmp");
  EXPECT_EQ(exchange(write_cmd(21, pattern(5))).back().rx, MC_STATUS_GOOD);
  const std::string file = kvtest::read_text(card_file(0));
  EXPECT_EQ(Bytes(file.begin() + 20 * 128, file.begin() + 21 * 128), pattern(4));
  EXPECT_EQ(Bytes(file.begin() + 21 * 128, file.begin() + 22 * 128), pattern(5));
}

TEST_F(SioCard, Counters) {
  const uint32_t acks = sio_mc_ack_count, cmds = sio_mc_cmd_count, reads = sio_mc_read_count,
                 done = sio_mc_read_done;
  exchange(read_cmd(1));
  const Bytes read2 = read_cmd(2);
  exchange(Bytes(read2.begin(), read2.begin() + 20));  // cut off: not completed
  exchange({0x81, 'S', 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(sio_mc_ack_count - acks, 3u);
  EXPECT_EQ(sio_mc_cmd_count - cmds, 3u);
  EXPECT_EQ(sio_mc_read_count - reads, 2u);
  EXPECT_EQ(sio_mc_read_done - done, 1u);
}

// --- The demo's save and load, through the port ---------------------------------

// The demo's save, with its card routines: one command per selection, the
// reply checked as the demo checks it.
class SioCardDemo : public SioCard {
 protected:
  // The save in the demo's way: the directory searched for its entry (else
  // the first free one), the save counter + 1 written to the data frame
  // after the title and icon frames, then the directory frame; everything
  // read back and compared. Returns the counter written, 0 on failure.
  uint32_t save() {
    Bytes f;
    if (!read_frame(0, f) || f[0] != 'M' || f[1] != 'C') return 0;
    uint32_t block = 0, free_block = 0;
    for (uint32_t b = 1; b < 16 && !block; ++b) {
      if (!read_frame(uint16_t(b), f)) return 0;
      if (f[0] == 0x51 && std::memcmp(&f[10], "BAKV-00001DEMO", 15) == 0) block = b;
      else if (!free_block && f[0] == 0xA0) free_block = b;
    }
    uint32_t counter = 1;
    if (block) {
      if (!read_frame(uint16_t(block * 64 + 2), f)) return 0;
      if (std::memcmp(f.data(), "KVDS", 4) == 0) counter = uint32_t(f[4] | f[5] << 8) + 1;
    } else {
      block = free_block;
    }
    Bytes title(128, 0), icon(128, 0x23), data(128, 0), dir(128, 0);
    title[0] = 'S', title[1] = 'C', title[2] = 0x11, title[3] = 1;
    std::memcpy(data.data(), "KVDS", 4);
    data[4] = uint8_t(counter), data[5] = uint8_t(counter >> 8);
    dir[0] = 0x51, dir[5] = 0x20, dir[8] = dir[9] = 0xFF;
    std::memcpy(&dir[10], "BAKV-00001DEMO", 14);
    for (size_t i = 0; i < 127; ++i) dir[127] ^= dir[i];
    const std::pair<uint16_t, const Bytes*> writes[] = {{uint16_t(block * 64), &title},
                                                        {uint16_t(block * 64 + 1), &icon},
                                                        {uint16_t(block * 64 + 2), &data},
                                                        {uint16_t(block), &dir}};
    for (const auto& [frame, bytes] : writes) {
      if (!write_frame(frame, *bytes) || !read_frame(frame, f) || f != *bytes) return 0;
    }
    return counter;
  }

  bool read_frame(uint16_t frame, Bytes& out) {
    const Bytes rx = rx_of(exchange(read_cmd(frame)));
    if (rx[2] != 0x5A || rx[3] != 0x5D || rx[6] != 0x5C || rx[7] != 0x5D || rx[139] != 'G') return false;
    out.assign(rx.begin() + 10, rx.begin() + 138);
    return rx[138] == checksum(frame, out);
  }
  bool write_frame(uint16_t frame, const Bytes& data) { return rx_of(exchange(write_cmd(frame, data))).back() == 'G'; }

  // A fresh start of the program on the same card directory.
  void restart() {
    memcard_init_slots(nullptr, nullptr);
    interrupts_init();
    sio_init();
    i_mask = 0x80;
    memcard_init(dir().c_str());
  }
};

TEST_F(SioCardDemo, SaveSurvivesRestarts) {
  // The first run ends abruptly right after its save: no exit flush.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(save() == 1 ? 0 : 1);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  restart();
  EXPECT_EQ(save(), 2u) << "the second run finds the first run's save";
  memcard_flush_all();
  restart();
  EXPECT_EQ(save(), 3u);
  restart();
  Bytes f;
  ASSERT_TRUE(read_frame(1, f));
  EXPECT_EQ(f[0], 0x51) << "the save is in block 1";
  ASSERT_TRUE(read_frame(2, f));
  EXPECT_EQ(f[0], 0xA0) << "the other blocks stay free";
  ASSERT_TRUE(read_frame(64 + 2, f));
  EXPECT_EQ(f[4], 3);
}

}  // namespace
