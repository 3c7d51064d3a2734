// The flat reader interface: neutral answers without a disc, buffer-length
// and LBA checks, and the mod runtime's sector patch applied on every
// successful read (and only there).
#include "disc/iso_reader_c.h"

#include <gtest/gtest.h>

#include "disc/disc_hooks.h"
#include "disc/iso_reader.h"
#include "disc_test_support.h"
#include "mods/mod_runtime.h"
#include "support/temp_dir.h"

using namespace disc_test;

namespace {

// Exercises the iso_* calls on two 20-sector images, one of raw 2352-byte and one of cooked
// 2048-byte sectors, and compares each sector read with the copy kept in memory. The fixture
// writes both images and installs the mod runtime's hooks before each test, and takes the hooks
// and any observer out afterwards. One test sets flip_first_byte as the observer, which logs its
// calls in the file-level g_patch_calls, so the log must be cleared before each test.
struct PatchCall {
  uint32_t lba;
  int raw;
  int length;
};
std::vector<PatchCall> g_patch_calls;

// Flips the first byte of every patched buffer, so a patch that were stored
// or applied twice would show.
void flip_first_byte(uint32_t lba, int raw, uint8_t* buffer, int length) {
  g_patch_calls.push_back({lba, raw, length});
  // XOR with 0xFF undoes itself, so a second pass over the same buffer gives the stock byte back
  // and fails the comparison.
  buffer[0] ^= 0xFF;
}

class IsoFlat : public ::testing::Test {
 protected:
  void SetUp() override {
    g_patch_calls.clear();
    mod_runtime_install_console_hooks();
    raw_img = stamped_raw(20);
    write_bytes(dir / "raw.bin", raw_img);
    // 40,960 bytes are 20 cooked sectors but no multiple of 2352, so the size alone marks this
    // image as cooked. The raw image's 47,040 bytes fit only 2352.
    cooked_img = pattern(2048 * 20, 4);
    write_bytes(dir / "cooked.iso", cooked_img);
  }
  void TearDown() override {
    mod_runtime_set_disc_patch_observer_for_test(nullptr);
    // The hooks are global, so they would stay active for later tests in the same program.
    g_disc_hooks = DiscHooks{};
  }
  kvtest::TempDir dir;
  std::vector<uint8_t> raw_img, cooked_img;
};

TEST_F(IsoFlat, NullHandleIsNoDisc) {
  uint8_t buf[2352];
  EXPECT_EQ(iso_read_sector(nullptr, 0, buf), 0);
  EXPECT_EQ(iso_read_raw_sector(nullptr, 0, buf, 2352), 0);
  EXPECT_EQ(iso_sector_count(nullptr), 0);
  // The track count is the one query here whose answer without a disc is not zero.
  EXPECT_EQ(iso_track_count(nullptr), 1);
  EXPECT_EQ(iso_track_start_lba(nullptr, 1), 0);
  EXPECT_EQ(iso_track_pregap_lba(nullptr, 1), 0);
  EXPECT_EQ(iso_track_is_audio(nullptr, 1), 0);
  iso_close(nullptr);
  EXPECT_EQ(iso_open(nullptr), nullptr);
  EXPECT_EQ(iso_open((dir / "missing.bin").string().c_str()), nullptr);
  EXPECT_EQ(iso_open(dir.path().string().c_str()), nullptr);
}

TEST_F(IsoFlat, RawReadNeedsWholeSectorBuffer) {
  void* h = iso_open((dir / "raw.bin").string().c_str());
  ASSERT_NE(h, nullptr);
  struct Case {
    int length;
    int result;
  } cases[] = {{2351, 0}, {0, 0}, {-1, 0}, {2352, 1}, {4000, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    // The buffer is as long as the largest length tried, so the fill value shows both an overrun
    // past byte 2351 and a write by a refused read.
    std::vector<uint8_t> buf(4000, 0xA5);
    EXPECT_EQ(iso_read_raw_sector(h, 3, buf.data(), c.length), c.result);
    if (c.result) {
      EXPECT_EQ(std::memcmp(buf.data(), raw_img.data() + 3 * 2352, 2352), 0);
      EXPECT_EQ(buf[2352], 0xA5);  // exactly one sector written
    } else {
      EXPECT_EQ(buf[0], 0xA5);  // nothing read
    }
  }
  iso_close(h);
}

TEST_F(IsoFlat, SectorsAndLbas) {
  void* raw = iso_open((dir / "raw.bin").string().c_str());
  void* cooked = iso_open((dir / "cooked.iso").string().c_str());
  ASSERT_NE(raw, nullptr);
  ASSERT_NE(cooked, nullptr);
  EXPECT_EQ(iso_sector_count(raw), 20);
  EXPECT_EQ(iso_sector_count(cooked), 20);
  uint8_t buf[2352];
  for (int lba : {0, 7, 19}) {
    SCOPED_TRACE(lba);
    ASSERT_EQ(iso_read_sector(raw, lba, buf), 1);
    // User data starts 24 bytes into a raw sector: for LBA 7 that is 7 * 2352 + 24 = 16,488.
    EXPECT_EQ(std::memcmp(buf, raw_img.data() + size_t(lba) * 2352 + 24, 2048), 0);
    ASSERT_EQ(iso_read_sector(cooked, lba, buf), 1);
    EXPECT_EQ(std::memcmp(buf, cooked_img.data() + size_t(lba) * 2048, 2048), 0);
    EXPECT_EQ(iso_read_raw_sector(cooked, lba, buf, 2352), 0);  // no raw form
  }
  // 20 is the first LBA past the end. The parameter is signed, so negative values must fail too
  // and not wrap round to some sector.
  for (int lba : {20, -1, -150, INT32_MIN}) {
    SCOPED_TRACE(lba);
    EXPECT_EQ(iso_read_sector(raw, lba, buf), 0);
    EXPECT_EQ(iso_read_raw_sector(raw, lba, buf, 2352), 0);
  }
  iso_close(raw);
  iso_close(cooked);
}

TEST_F(IsoFlat, TrackQueriesForward) {
  BuiltDisc b = build_disc(dir.path(), {{"SYSTEM.CNF", bytes_of("BOOT\n")}}, {0.2});
  void* h = iso_open(b.cue.string().c_str());
  ASSERT_NE(h, nullptr);
  const std::vector<mkdisc::TrackInfo> t = mkdisc::disc_tracks(b.disc);
  EXPECT_EQ(iso_track_count(h), 2);
  EXPECT_EQ(iso_track_is_audio(h, 1), 0);
  EXPECT_EQ(iso_track_is_audio(h, 2), 1);
  // Track numbers start at 1 and the vector at 0, so t[1] describes track 2.
  EXPECT_EQ(iso_track_start_lba(h, 2), int(t[1].start_lba));
  EXPECT_EQ(iso_track_pregap_lba(h, 2), int(t[1].first_lba));
  EXPECT_EQ(iso_track_start_lba(h, 3), 0);
  EXPECT_EQ(iso_sector_count(h), int(mkdisc::disc_sectors(b.disc)));
  iso_close(h);
}

TEST_F(IsoFlat, EveryReadIsPatchedOnce) {
  mod_runtime_set_disc_patch_observer_for_test(flip_first_byte);
  void* h = iso_open((dir / "raw.bin").string().c_str());
  ASSERT_NE(h, nullptr);
  uint8_t buf[2352];
  const uint8_t stock_user = raw_img[5 * 2352 + 24];
  const uint8_t stock_raw = raw_img[5 * 2352];
  // Later rounds would see a flipped-back byte if a patched sector were kept and patched again.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(iso_read_sector(h, 5, buf), 1);
    EXPECT_EQ(buf[0], uint8_t(stock_user ^ 0xFF));
    ASSERT_EQ(iso_read_raw_sector(h, 5, buf, 2400), 1);
    EXPECT_EQ(buf[0], uint8_t(stock_raw ^ 0xFF));
  }
  // Failed reads are not patched.
  EXPECT_EQ(iso_read_sector(h, 20, buf), 0);
  EXPECT_EQ(iso_read_raw_sector(h, 5, buf, 2351), 0);
  EXPECT_EQ(iso_read_raw_sector(h, -1, buf, 2352), 0);
  // Three rounds of two good reads make six calls; the three failed reads add none.
  ASSERT_EQ(g_patch_calls.size(), 6u);
  for (size_t i = 0; i < g_patch_calls.size(); ++i) {
    SCOPED_TRACE(i);
    const bool raw = i % 2 == 1;
    EXPECT_EQ(g_patch_calls[i].lba, 5u);
    EXPECT_EQ(g_patch_calls[i].raw, raw ? 1 : 0);
    // The hook is given the size of the sector, not the caller's length: the raw reads pass 2400
    // and 2352 is reported.
    EXPECT_EQ(g_patch_calls[i].length, raw ? 2352 : 2048);
  }
  iso_close(h);

  // The reader itself delivers the stock bytes.
  PS1::ISOReader r;
  ASSERT_TRUE(r.Open((dir / "raw.bin").string()));
  ASSERT_TRUE(r.ReadSector(5, buf));
  EXPECT_EQ(buf[0], stock_user);
  // Still six: reading through ISOReader directly does not reach the observer, which is still set.
  EXPECT_EQ(g_patch_calls.size(), 6u);
}

// SetUp has installed the hooks but no observer is set, so the read must return all 2352 bytes
// unchanged.
TEST_F(IsoFlat, PatchHookWithoutPlanLeavesSectorsAlone) {
  void* h = iso_open((dir / "raw.bin").string().c_str());
  ASSERT_NE(h, nullptr);
  uint8_t buf[2352];
  ASSERT_EQ(iso_read_raw_sector(h, 2, buf, 2352), 1);
  EXPECT_EQ(std::memcmp(buf, raw_img.data() + 2 * 2352, 2352), 0);
  iso_close(h);
}

}  // namespace
