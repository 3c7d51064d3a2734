// End to end: the demo's save on the memory card in slot 1, through the
// serial port's card protocol into the card image file. A restart (the
// devices powered on again, the card read back from its file) loads the
// save and writes the counter plus one in the same block; a card the demo
// cannot use is reported and left as it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "devices/memcard.h"
#include "devices/sio.h"
#include "support/demo_machine.h"
#include "support/temp_dir.h"

extern "C" {
#include "guest/demo/save.h"
}

namespace {

using namespace kvtest;
namespace fs = std::filesystem;

constexpr size_t kFrame = MEMCARD_SECTOR_SIZE;

// Boots the demo and runs it until the title shows (the save is done by
// then), or into the scene when `scene` is set.
demo_status run_demo(const fs::path& card_dir, bool scene) {
  DemoMachine m;
  DemoOptions o;
  o.card_dir = card_dir.empty() ? std::string() : card_dir.string();
  m.start(o);
  if (::testing::Test::HasFatalFailure()) return demo_status{};
  const std::string why = m.run(
      [scene](DemoMachine& d) {
        if (!scene) return d.status().phase >= DEMO_PHASE_TITLE;
        return d.skip_title([](bool on) { sio_set_pad_state(on ? uint16_t(~kPadStart) : kPadNone); }, 2);
      },
      20 * kVblanksPerSecond);
  EXPECT_EQ(why, "stopped") << DemoMachine::log_text();
  if (scene) m.expect_scene_values();
  return m.status();
}

uint32_t le32(const std::vector<uint8_t>& b, size_t off) { return le32_at(b, off); }

TEST(DemoCardE2e, SaveSurvivesRestartsAndCountsUp) {
  TempDir dir;
  const fs::path card = dir / "card1.mcd";
  for (uint32_t run = 1; run <= 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const demo_status s = run_demo(dir.path(), run == 1);
    ASSERT_EQ(s.card_result, uint32_t(DEMO_CARD_OK));
    EXPECT_EQ(s.card_counter, run) << "the counter loaded from the file, plus one";
    EXPECT_EQ(s.card_block, 1u) << "the first free block, then the save's own";

    // The file on disk holds the save, written whole (no ".tmp" left).
    const std::vector<uint8_t> img = read_binary(card.string());
    ASSERT_EQ(img.size(), MEMCARD_SIZE);
    EXPECT_FALSE(fs::exists(card.string() + ".tmp"));
    EXPECT_EQ(img[0], 'M');
    EXPECT_EQ(img[1], 'C');
    const size_t dir_entry = 1 * kFrame;
    EXPECT_EQ(img[dir_entry], 0x51);
    EXPECT_EQ(le32(img, dir_entry + 4), 0x2000u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&img[dir_entry + 10])), SAVE_NAME);
    uint8_t x = 0;
    for (size_t i = 0; i < 127; ++i) x ^= img[dir_entry + i];
    EXPECT_EQ(img[dir_entry + 127], x) << "directory frame checksum";
    const size_t block = 1 * 64 * kFrame;
    EXPECT_EQ(img[block], 'S');
    EXPECT_EQ(img[block + 1], 'C');
    EXPECT_EQ(le32(img, block + 2 * kFrame), SAVE_MAGIC);
    EXPECT_EQ(le32(img, block + 2 * kFrame + 4), run);
    // Only block 1 is in use: the other directory frames stay free.
    for (size_t b = 2; b < 16; ++b) EXPECT_EQ(img[b * kFrame], 0xA0) << "block " << b;
  }
}

// The card recorders over the demo's save (first run) and its read-back
// (second run): every read and write is a completed transaction, the read
// summary holds the frames read, the written frames are those in the file,
// and the card unstick neither pulses nor holds.
TEST(DemoCardE2e, RecordsEveryCardCommandAndTheUnstickStaysInert) {
  TempDir dir;
  const fs::path card = dir / "card1.mcd";
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    std::vector<uint8_t> before(MEMCARD_SIZE);
    if (run == 1)
      memcard_format(before.data());
    else
      before = read_binary(card.string());
    card_read_summary_reset();
    const uint32_t t0 = sio_get_card_txns(nullptr, nullptr, nullptr);
    const uint32_t reads0 = sio_get_mc_read_count(), done0 = sio_get_mc_read_done(), cmds0 = sio_get_mc_cmd_count();
    SioOrlStats o0{}, o1{};
    sio_get_orl_stats(&o0);

    const demo_status s = run_demo(dir.path(), false);
    ASSERT_EQ(s.card_result, uint32_t(DEMO_CARD_OK));

    const SioCardTxn* ring = nullptr;
    uint32_t w = 0;
    const uint32_t t1 = sio_get_card_txns(&ring, &w, nullptr);
    ASSERT_NE(ring, nullptr);
    ASSERT_LT(t1 - t0, kSioTxnEntries);
    std::vector<uint16_t> read_sectors;
    std::map<uint16_t, const SioCardTxn*> last_write;
    uint32_t with_cmd = 0;
    for (uint32_t n = t0; n < t1; ++n) {
      const SioCardTxn& t = ring[(w + kSioTxnEntries - (t1 - n)) % kSioTxnEntries];
      ASSERT_EQ(t.txn_seq, n);
      if (t.bytes >= 2) ++with_cmd;
      if (t.cmd != 'R' && t.cmd != 'W') continue;
      EXPECT_EQ(t.end_reason, SIO_TXN_DONE) << "txn " << n << " cmd " << t.cmd << " state " << int(t.terminal_state);
      EXPECT_EQ(t.bytes, t.cmd == 'R' ? 140 : 138);
      if (t.cmd == 'R')
        read_sectors.push_back(t.sector);
      else
        last_write[t.sector] = &t;
    }
    EXPECT_FALSE(read_sectors.empty());
    EXPECT_FALSE(last_write.empty()) << "both runs save";
    EXPECT_EQ(sio_get_mc_read_count() - reads0, read_sectors.size());
    EXPECT_EQ(sio_get_mc_read_done() - done0, read_sectors.size());
    EXPECT_EQ(sio_get_mc_cmd_count() - cmds0, with_cmd);

    const CardReadSummaryRecord* sum = nullptr;
    const uint32_t held = card_read_summary_get(&sum);
    ASSERT_EQ(held, std::min<size_t>(read_sectors.size(), kCardReadSummaryCap));
    for (uint32_t i = 0; i < held; ++i) {
      EXPECT_EQ(sum[i].sector, read_sectors[i]) << i;
      EXPECT_EQ(sum[i].slot, 0);
    }

    // The frames written are the frames the file holds; nothing else changed.
    const std::vector<uint8_t> after = read_binary(card.string());
    ASSERT_EQ(after.size(), MEMCARD_SIZE);
    for (const auto& [sector, t] : last_write) {
      ASSERT_LT(sector, MEMCARD_SECTORS);
      EXPECT_EQ(std::memcmp(&after[sector * kFrame], t->tx + 6, kFrame), 0) << "frame " << sector;
    }
    for (size_t f = 0; f < MEMCARD_SECTORS; ++f) {
      if (std::memcmp(&after[f * kFrame], &before[f * kFrame], kFrame) != 0) {
        EXPECT_TRUE(last_write.count(uint16_t(f))) << "frame " << f << " changed without a write";
      }
    }

    sio_get_orl_stats(&o1);
    EXPECT_EQ(o1.pulses_total, o0.pulses_total);
    EXPECT_EQ(o1.holds_total, o0.holds_total);
    EXPECT_EQ(o1.torn_irqs_total, o0.torn_irqs_total);
  }
}

// Cards the demo cannot save on: what it reports, and the file untouched.
struct BadCard {
  const char* name;
  uint32_t result;
  void (*make)(std::vector<uint8_t>& img);  // null: no card file, no card
};

void PrintTo(const BadCard& c, std::ostream* os) { *os << c.name; }

const BadCard kBadCards[] = {
    {"no_card", DEMO_CARD_NO_CARD, nullptr},
    {"unformatted", DEMO_CARD_UNFORMATTED, [](std::vector<uint8_t>& img) { img.assign(MEMCARD_SIZE, 0); }},
    {"full",
     DEMO_CARD_FULL,
     [](std::vector<uint8_t>& img) {
       img.resize(MEMCARD_SIZE);
       memcard_format(img.data());
       for (size_t b = 1; b < 16; ++b) {
         uint8_t* f = &img[b * kFrame];
         std::memset(f, 0, kFrame);
         f[0] = 0x51;
         std::memcpy(f + 10, "BAKV-00002OTHR", 14);
         f[8] = f[9] = 0xFF;
         uint8_t x = 0;
         for (size_t i = 0; i < 127; ++i) x ^= f[i];
         f[127] = x;
       }
     }},
};

class DemoBadCardE2e : public ::testing::TestWithParam<BadCard> {};

TEST_P(DemoBadCardE2e, ReportedAndLeftAsItWas) {
  TempDir dir;
  const fs::path card = dir / "card1.mcd";
  std::vector<uint8_t> img;
  fs::path card_dir;
  if (GetParam().make) {
    GetParam().make(img);
    std::ofstream(card, std::ios::binary).write(reinterpret_cast<const char*>(img.data()), std::streamsize(img.size()));
    card_dir = dir.path();
  }
  const demo_status s = run_demo(card_dir, false);
  EXPECT_EQ(s.card_result, GetParam().result);
  EXPECT_EQ(s.card_counter, 0u);
  if (GetParam().make) {
    EXPECT_EQ(read_binary(card.string()), img);
  }
}

INSTANTIATE_TEST_SUITE_P(Cards, DemoBadCardE2e, ::testing::ValuesIn(kBadCards),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
