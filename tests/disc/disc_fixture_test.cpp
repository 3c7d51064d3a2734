// The discs packed at build time, read the way the drive and the start-up
// read them: the volume descriptor in a raw image, SYSTEM.CNF in a cooked
// one, and the table of contents of a dump with one file per track.
#include <gtest/gtest.h>

#include "disc/cdrom.h"
#include "disc/cdrom_internal.h"
#include "disc/iso_reader.h"
#include "disc/iso_reader_c.h"
#include "disc_test_support.h"

using PS1::ISOReader;

namespace {

const uint8_t kDescriptorStart[6] = {0x01, 0x43, 0x44, 0x30, 0x30, 0x31};  // 1 "CD001"

uint32_t data_track_sectors() {
  return uint32_t(std::filesystem::file_size(KV_DISC_SINGLE_ISO) / 2048);
}

TEST(DiscFixtures, RawImageHoldsVolumeDescriptorAtSector16) {
  for (const char* path : {KV_DISC_SINGLE_BIN, KV_DISC_SINGLE_CUE, KV_DISC_SPLIT_CUE}) {
    SCOPED_TRACE(path);
    void* h = iso_open(path);
    ASSERT_NE(h, nullptr);
    uint8_t user[2048], raw[2352];
    ASSERT_EQ(iso_read_sector(h, 16, user), 1);
    EXPECT_EQ(std::memcmp(user, kDescriptorStart, 6), 0);
    ASSERT_EQ(iso_read_raw_sector(h, 16, raw, 2352), 1);
    EXPECT_EQ(std::memcmp(raw + 24, kDescriptorStart, 6), 0);
    EXPECT_EQ(raw[15], 2);  // a Mode 2 sector
    iso_close(h);
  }
}

TEST(DiscFixtures, CookedImageFindsAndReadsSystemCnf) {
  ISOReader r;
  ASSERT_TRUE(r.Open(KV_DISC_SINGLE_ISO));
  EXPECT_EQ(r.GetVolumeID(), "KV_DISC_TEST");
  const std::vector<uint8_t> want =
      disc_test::read_bytes(std::string(KV_DISC_FIXTURES) + "/SYSTEM.CNF");
  PS1::ISOFileEntry e;
  ASSERT_TRUE(r.FindFile("SYSTEM.CNF", e));
  EXPECT_EQ(e.size, want.size());
  std::vector<uint8_t> got(2047);
  ASSERT_EQ(r.ReadFile("SYSTEM.CNF", got.data(), got.size()), want.size());
  got.resize(want.size());
  EXPECT_EQ(got, want);
  EXPECT_EQ(r.GetFileSize("DATA\\NOTES.TXT"),
            std::filesystem::file_size(std::string(KV_DISC_FIXTURES) + "/NOTES.TXT"));
}

TEST(DiscFixtures, TrackTwoOfEachDump) {
  // One .bin holding both tracks, and one .bin per track: the audio track
  // follows the data track after its 2-second pregap either way.
  const uint32_t data = data_track_sectors();
  for (const char* cue : {KV_DISC_SINGLE_CUE, KV_DISC_SPLIT_CUE}) {
    SCOPED_TRACE(cue);
    ISOReader r;
    ASSERT_TRUE(r.Open(cue));
    ASSERT_EQ(r.TrackCount(), 2);
    EXPECT_FALSE(r.TrackIsAudio(1));
    EXPECT_EQ(r.TrackStartLBA(1), 0u);
    EXPECT_TRUE(r.TrackIsAudio(2));
    EXPECT_EQ(r.TrackPregapLBA(2), data);
    EXPECT_EQ(r.TrackStartLBA(2), data + 150);
    EXPECT_EQ(r.GetSectorCount(), data + 150 + 75);  // one second of tone
    EXPECT_EQ(r.GetVolumeID(), "KV_DISC_TEST");
  }
  ISOReader split;
  ASSERT_TRUE(split.Open(KV_DISC_SPLIT_CUE));
  ASSERT_NE(split.SegmentForLBA(data), nullptr);
  EXPECT_EQ(split.SegmentForLBA(data)->first_lba, data);
  EXPECT_NE(split.SegmentForLBA(data)->path.find("(Track 02).bin"), std::string::npos);
  // The pregap reads as silence; the tone starts at INDEX 01.
  uint8_t raw[2352];
  ASSERT_TRUE(split.ReadRawSector(data, raw));
  EXPECT_EQ(std::count(raw, raw + 2352, 0), 2352);
  ASSERT_TRUE(split.ReadRawSector(data + 151, raw));
  EXPECT_LT(std::count(raw, raw + 2352, 0), 2352);
}

// The drive mounts what a path resolves to: a track file of a dump is
// replaced by the cue sheet that lists it, so the disc keeps its audio
// track; a cue sheet, and an image no cue sheet lists, are mounted as given.
TEST(DiscFixtures, DriveMountsTheCueSheetOfATrackFile) {
  namespace fs = std::filesystem;
  const fs::path split_cue = KV_DISC_SPLIT_CUE;
  const fs::path split_track2 = split_cue.parent_path() / (split_cue.stem().string() + " (Track 02).bin");
  ASSERT_TRUE(fs::exists(split_track2));
  const struct {
    fs::path given, mounted;
    int tracks;
  } cases[] = {
      {KV_DISC_SINGLE_BIN, KV_DISC_SINGLE_CUE, 2},
      {KV_DISC_SINGLE_CUE, KV_DISC_SINGLE_CUE, 2},
      {split_track2, split_cue, 2},
      {KV_DISC_SINGLE_ISO, KV_DISC_SINGLE_ISO, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(cdrom_mount_path(c.given.c_str()), c.mounted.string());
    ASSERT_EQ(cdrom_init(c.given.c_str()), 1);
    EXPECT_EQ(iso_track_count(cdrom_detail::iso_handle), c.tracks);
    cdrom_shutdown();
  }
  EXPECT_EQ(cdrom_mount_path(""), "");
  EXPECT_EQ(cdrom_mount_path(nullptr), "");
}

}  // namespace
