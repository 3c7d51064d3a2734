// The image reader's containers and sectors: single files of raw or cooked
// sectors told apart by size, cue sheets with one or several image files,
// the table of contents from INDEX 00 / INDEX 01, and the ways an open
// fails (always leaving the reader closed).
#include "disc/iso_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "disc_test_support.h"
#include "support/temp_dir.h"

using namespace disc_test;
using PS1::ISOReader;

namespace {

struct SizeCase {
  size_t bytes;
  const char* descriptor;  // where sector 16 holds "CD001": "", "raw", "cooked" or "both"
  bool raw;
  uint32_t sectors;
};

TEST(IsoReaderSingleFile, SectorSizeFromFileSize) {
  // A size that fits both layouts is raw unless only the cooked layout finds
  // the volume descriptor at sector 16.
  const SizeCase cases[] = {
      {301056, "", true, 128},
      {301056, "raw", true, 128},
      {301056, "cooked", false, 147},
      {301056, "both", true, 128},
      {2 * 301056, "cooked", false, 294},
      {2352, "", true, 1},
      {2352 * 20, "cooked", true, 20},  // no multiple of 2,048: the size decides
      {4096, "", false, 2},
  };
  kvtest::TempDir dir;
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " " + c.descriptor);
    std::vector<uint8_t> image = pattern(c.bytes, 1);
    const std::string where = c.descriptor;
    if (where == "raw" || where == "both") std::memcpy(&image[16 * 2352 + 24], "\x01" "CD001", 6);
    if (where == "cooked" || where == "both") std::memcpy(&image[16 * 2048], "\x01" "CD001", 6);
    write_bytes(dir / "disc.img", image);
    ISOReader r;
    ASSERT_TRUE(r.Open((dir / "disc.img").string()));
    EXPECT_EQ(r.GetSectorCount(), c.sectors);
    if (c.sectors) {
      ASSERT_NE(r.SegmentForLBA(0), nullptr);
      EXPECT_EQ(r.SegmentForLBA(0)->raw, c.raw);
    } else {
      EXPECT_EQ(r.SegmentForLBA(0), nullptr);
    }
    uint8_t raw[2352], user[2048];
    EXPECT_EQ(r.ReadRawSector(0, raw), c.raw && c.sectors > 0);
    EXPECT_EQ(r.ReadSector(0, user), c.sectors > 0);
    EXPECT_FALSE(r.ReadSector(c.sectors, user));
    // One track, data, at LBA 0, whatever the file.
    EXPECT_EQ(r.TrackCount(), 1);
    EXPECT_EQ(r.TrackStartLBA(1), 0u);
    EXPECT_FALSE(r.TrackIsAudio(1));
    EXPECT_EQ(r.GetBinPath(), (dir / "disc.img").string());
  }
}

// A file that is not a whole number of sectors was cut short: the open
// fails and names the file and its size, instead of reading the bytes
// with the wrong sector size.
TEST(IsoReaderSingleFile, APartialSectorIsRefusedWithTheFileAndItsSize) {
  kvtest::TempDir dir;
  for (size_t bytes : {size_t(2049), size_t(2047), size_t(2352 * 3 + 1)}) {
    SCOPED_TRACE(bytes);
    write_bytes(dir / "disc.img", pattern(bytes, 1));
    ISOReader r;
    EXPECT_FALSE(r.Open((dir / "disc.img").string()));
    EXPECT_FALSE(r.IsOpen());
    EXPECT_EQ(r.LastError(), "image file disc.img is " + std::to_string(bytes) +
                                 " bytes, not a whole number of 2352- or 2048-byte sectors: the "
                                 "file is cut short or damaged");
  }
}

TEST(IsoReaderSingleFile, UserDataAndRawBytes) {
  kvtest::TempDir dir;
  const std::vector<uint8_t> raw_img = stamped_raw(40);
  write_bytes(dir / "raw.bin", raw_img);
  std::vector<uint8_t> cooked_img = pattern(2048 * 40, 2);
  write_bytes(dir / "cooked.iso", cooked_img);

  ISOReader raw, cooked;
  ASSERT_TRUE(raw.Open((dir / "raw.bin").string()));
  ASSERT_TRUE(cooked.Open((dir / "cooked.iso").string()));
  uint8_t sector[2352], user[2048];
  for (uint32_t lba : {0u, 17u, 39u}) {
    SCOPED_TRACE(lba);
    // Raw: user data at offset 24 whatever the sector's mode byte says.
    ASSERT_TRUE(raw.ReadSector(lba, user));
    EXPECT_EQ(std::memcmp(user, raw_img.data() + lba * 2352 + 24, 2048), 0);
    ASSERT_TRUE(raw.ReadRawSector(lba, sector));
    EXPECT_EQ(std::memcmp(sector, raw_img.data() + lba * 2352, 2352), 0);
    // Cooked: the whole sector is user data, and there is no raw form.
    ASSERT_TRUE(cooked.ReadSector(lba, user));
    EXPECT_EQ(std::memcmp(user, cooked_img.data() + lba * 2048, 2048), 0);
    EXPECT_FALSE(cooked.ReadRawSector(lba, sector));
  }
  EXPECT_FALSE(raw.ReadSector(40, user));
  EXPECT_FALSE(raw.ReadRawSector(0xFFFFFFFFu, sector));
  EXPECT_FALSE(raw.ReadSector(0, nullptr));
  EXPECT_FALSE(raw.ReadRawSector(0, nullptr));
}

TEST(IsoReaderSingleFile, FileShrunkAfterOpenReadsFail) {
  kvtest::TempDir dir;
  write_bytes(dir / "raw.bin", stamped_raw(20));
  ISOReader r;
  ASSERT_TRUE(r.Open((dir / "raw.bin").string()));
  std::filesystem::resize_file(dir / "raw.bin", 2352 * 10 + 100);
  uint8_t sector[2352];
  EXPECT_TRUE(r.ReadRawSector(9, sector));
  EXPECT_FALSE(r.ReadRawSector(10, sector));  // short read
  EXPECT_FALSE(r.ReadSector(12, sector));     // past the end
  EXPECT_TRUE(r.ReadSector(3, sector));       // the stream recovers
}

TEST(IsoReaderCue, TwoFilesFollowEachOther) {
  kvtest::TempDir dir;
  write_bytes(dir / "one.bin", stamped_raw(1000, 0));
  write_bytes(dir / "two.bin", stamped_raw(1000, 1000));
  kvtest::write_text(dir / "disc.cue",
                     "FILE \"one.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
                     "FILE \"two.bin\" BINARY\n  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n"
                     "  TRACK 03 AUDIO\n    INDEX 00 00:04:00\n    INDEX 01 00:06:00\n");
  ISOReader r;
  ASSERT_TRUE(r.Open((dir / "disc.cue").string()));
  EXPECT_EQ(r.GetSectorCount(), 2000u);
  EXPECT_EQ(r.GetBinPath(), (dir / "one.bin").string());
  ASSERT_NE(r.SegmentForLBA(1000), nullptr);
  EXPECT_EQ(r.SegmentForLBA(1000)->first_lba, 1000u);
  EXPECT_EQ(r.SegmentForLBA(999)->first_lba, 0u);
  EXPECT_EQ(r.SegmentForLBA(2000), nullptr);

  uint8_t sector[2352];
  const std::vector<uint8_t> second = stamped_raw(1, 1000);
  ASSERT_TRUE(r.ReadRawSector(1000, sector));
  EXPECT_EQ(std::memcmp(sector, second.data(), 2352), 0);

  ASSERT_EQ(r.TrackCount(), 3);
  struct Expect {
    int track;
    bool audio;
    uint32_t start, pregap;
  } expect[] = {{1, false, 0, 0}, {2, true, 1000, 1000}, {3, true, 1450, 1300}};
  for (const Expect& e : expect) {
    SCOPED_TRACE(e.track);
    EXPECT_EQ(r.TrackIsAudio(e.track), e.audio);
    EXPECT_EQ(r.TrackStartLBA(e.track), e.start);
    EXPECT_EQ(r.TrackPregapLBA(e.track), e.pregap);
  }
  // Tracks that are not on the disc.
  EXPECT_EQ(r.TrackStartLBA(5), 0u);
  EXPECT_EQ(r.TrackPregapLBA(0), 0u);
  EXPECT_FALSE(r.TrackIsAudio(-1));
}

// The sector size of a cue sheet's file is its first track's type, not a
// guess from the file's size.
struct CueModeCase {
  const char* label;
  const char* type;   // the TRACK type
  size_t bytes;       // the size of a.bin
  bool opens;
  bool raw;
  uint32_t sectors;
  const char* error;  // the whole LastError when the open fails
};
void PrintTo(const CueModeCase& c, std::ostream* os) { *os << c.label; }

class IsoReaderCueMode : public ::testing::TestWithParam<CueModeCase> {};

TEST_P(IsoReaderCueMode, SectorSizeFromTheTrackType) {
  const CueModeCase& c = GetParam();
  kvtest::TempDir dir;
  write_bytes(dir / "a.bin", pattern(c.bytes, 4));
  kvtest::write_text(dir / "disc.cue", std::string("FILE \"a.bin\" BINARY\n  TRACK 01 ") + c.type +
                                           "\n    INDEX 01 00:00:00\n");
  ISOReader r;
  ASSERT_EQ(r.Open((dir / "disc.cue").string()), c.opens) << r.LastError();
  if (!c.opens) {
    EXPECT_EQ(r.LastError(), c.error);
    EXPECT_FALSE(r.IsOpen());
    return;
  }
  EXPECT_EQ(r.GetSectorCount(), c.sectors);
  ASSERT_NE(r.SegmentForLBA(0), nullptr);
  EXPECT_EQ(r.SegmentForLBA(0)->raw, c.raw);
}

INSTANTIATE_TEST_SUITE_P(
    Types, IsoReaderCueMode,
    ::testing::Values(
        // 301,056 bytes are 128 raw or 147 cooked sectors: the type decides.
        CueModeCase{"Mode1Cooked", "MODE1/2048", 301056, true, false, 147, ""},
        CueModeCase{"Mode2Raw", "MODE2/2352", 301056, true, true, 128, ""},
        CueModeCase{"Mode1Raw", "mode1/2352", 2352 * 4, true, true, 4, ""},
        CueModeCase{"Audio", "AUDIO", 2352 * 4, true, true, 4, ""},
        // Cut in the middle of a sector: refused, with the file, its size and
        // the sector size its track needs.
        CueModeCase{"Mode2Cut", "MODE2/2352", 2352 * 20 + 1000, false, false, 0,
                    "cue sheet disc.cue: image file a.bin is 48040 bytes, not a whole number of "
                    "2352-byte sectors as its MODE2/2352 track needs (20 whole sectors and 1000 "
                    "bytes over): the file is cut short or damaged"},
        // A cut that leaves a whole number of the other size is no help.
        CueModeCase{"Mode2CutToCookedSize", "MODE2/2352", 2048 * 3, false, false, 0,
                    "cue sheet disc.cue: image file a.bin is 6144 bytes, not a whole number of "
                    "2352-byte sectors as its MODE2/2352 track needs (2 whole sectors and 1440 "
                    "bytes over): the file is cut short or damaged"},
        CueModeCase{"Mode1CookedCut", "MODE1/2048", 2048 * 3 + 5, false, false, 0,
                    "cue sheet disc.cue: image file a.bin is 6149 bytes, not a whole number of "
                    "2048-byte sectors as its MODE1/2048 track needs (3 whole sectors and 5 "
                    "bytes over): the file is cut short or damaged"},
        CueModeCase{"Mode2Form2336", "MODE2/2336", 2336 * 4, false, false, 0,
                    "cue sheet disc.cue: image file a.bin holds a MODE2/2336 track of 2336-byte "
                    "sectors; only 2048- and 2352-byte sectors can be read"},
        // A type without a size leaves the size to decide.
        CueModeCase{"UnsizedType", "DATA", 2048 * 5, true, false, 5, ""}),
    [](const ::testing::TestParamInfo<CueModeCase>& info) { return info.param.label; });

TEST(IsoReaderCue, TheFirstSkippedLineIsNamedWhenTheSheetFails) {
  kvtest::TempDir dir;
  kvtest::write_text(dir / "disc.cue", "FLIE \"a.bin\" BINARY\nTRACK 01 MODE2/2352\n");
  ISOReader r;
  EXPECT_FALSE(r.Open((dir / "disc.cue").string()));
  EXPECT_EQ(r.LastError(), "cue sheet disc.cue names no FILE (line 1: \"FLIE\" is not a cue sheet command)");
}

TEST(IsoReaderCue, NoCompleteTrackGivesDefaultTrack) {
  kvtest::TempDir dir;
  write_bytes(dir / "a.bin", stamped_raw(30));
  kvtest::write_text(dir / "disc.cue", "FILE a.bin BINARY\nTRACK 01 MODE2/2352\nTRACK 02 AUDIO\n");
  ISOReader r;
  ASSERT_TRUE(r.Open((dir / "disc.cue").string()));
  ASSERT_EQ(r.TrackCount(), 1);
  EXPECT_EQ(r.TrackStartLBA(1), 0u);
  EXPECT_EQ(r.TrackPregapLBA(1), 0u);
  EXPECT_FALSE(r.TrackIsAudio(1));
}

TEST(IsoReaderCue, BuiltDiscWithAudioInOneFile) {
  kvtest::TempDir dir;
  BuiltDisc b = build_disc(dir.path(), {{"SYSTEM.CNF", bytes_of("BOOT = cdrom:\\PSX.EXE;1\n")}},
                           {0.5, 0.25});
  ISOReader r;
  ASSERT_TRUE(r.Open(b.cue.string()));
  EXPECT_EQ(r.GetVolumeID(), "KV_TEST");
  const std::vector<mkdisc::TrackInfo> tracks = mkdisc::disc_tracks(b.disc);
  ASSERT_EQ(r.TrackCount(), 3);
  EXPECT_EQ(r.GetSectorCount(), mkdisc::disc_sectors(b.disc));
  for (const mkdisc::TrackInfo& t : tracks) {
    SCOPED_TRACE(t.number);
    EXPECT_EQ(r.TrackIsAudio(t.number), t.audio);
    EXPECT_EQ(r.TrackStartLBA(t.number), t.start_lba);
    EXPECT_EQ(r.TrackPregapLBA(t.number), t.audio ? t.first_lba : t.start_lba);
  }
  // Every sector reads back as the builder made it.
  uint8_t got[2352], want[2352];
  for (uint32_t lba : {0u, 16u, b.data_sectors - 1, tracks[1].start_lba, r.GetSectorCount() - 1}) {
    SCOPED_TRACE(lba);
    mkdisc::raw_sector(b.disc, lba, want);
    ASSERT_TRUE(r.ReadRawSector(lba, got));
    EXPECT_EQ(std::memcmp(got, want, 2352), 0);
  }
}

// Also for a cooked image padded to a size that is a whole number of raw
// sectors too (a multiple of 301,056 bytes).
TEST(IsoReaderCue, CookedAndRawFormsAgree) {
  kvtest::TempDir dir;
  BuiltDisc b = build_disc(dir.path(), {{"SYSTEM.CNF", bytes_of("BOOT = cdrom:\\X.EXE;1\n")},
                                        {"DATA/A.BIN", pattern(9000, 3)}});
  std::vector<uint8_t> padded = read_bytes(b.iso);
  ASSERT_LT(padded.size(), size_t(301056));
  padded.resize(301056, 0);
  write_bytes(dir / "padded.iso", padded);
  ISOReader iso, cue, pad;
  ASSERT_TRUE(iso.Open(b.iso.string()));
  ASSERT_TRUE(cue.Open(b.cue.string()));
  ASSERT_TRUE(pad.Open((dir / "padded.iso").string()));
  ASSERT_EQ(iso.GetSectorCount(), b.data_sectors);
  ASSERT_EQ(cue.GetSectorCount(), b.data_sectors);
  EXPECT_EQ(pad.GetSectorCount(), 147u);
  EXPECT_EQ(pad.GetVolumeID(), cue.GetVolumeID());
  uint8_t a[2048], c[2048], p[2048];
  for (uint32_t lba = 0; lba < b.data_sectors; ++lba) {
    ASSERT_TRUE(iso.ReadSector(lba, a));
    ASSERT_TRUE(cue.ReadSector(lba, c));
    ASSERT_TRUE(pad.ReadSector(lba, p));
    ASSERT_EQ(std::memcmp(a, c, 2048), 0) << lba;
    ASSERT_EQ(std::memcmp(p, c, 2048), 0) << lba;
  }
}

struct OpenFailCase {
  const char* label;
  const char* cue;       // written as disc.cue when set
  const char* open;      // the path to open, relative to the directory
  const char* message;   // a part of LastError
};
void PrintTo(const OpenFailCase& c, std::ostream* os) { *os << c.label; }

class IsoReaderOpenFails : public ::testing::TestWithParam<OpenFailCase> {};

TEST_P(IsoReaderOpenFails, LeavesReaderClosed) {
  const OpenFailCase& c = GetParam();
  kvtest::TempDir dir;
  write_bytes(dir / "good.bin", stamped_raw(20));
  write_bytes(dir / "empty.bin", {});
  std::filesystem::create_directories(dir / "folder.bin");
  std::filesystem::create_directories(dir / "folder.cue");
  write_bytes(dir / "disc.chd", pattern(4096, 5));
  if (c.cue) kvtest::write_text(dir / "disc.cue", c.cue);

  ISOReader r;
  ASSERT_TRUE(r.Open((dir / "good.bin").string()));  // a failed open also drops this one
  EXPECT_FALSE(r.Open((dir / c.open).string()));
  EXPECT_FALSE(r.IsOpen());
  EXPECT_EQ(r.GetSectorCount(), 0u);
  EXPECT_EQ(r.TrackCount(), 0);
  EXPECT_EQ(r.GetBinPath(), "");
  EXPECT_EQ(r.SegmentForLBA(0), nullptr);
  uint8_t sector[2352];
  EXPECT_FALSE(r.ReadSector(0, sector));
  EXPECT_FALSE(r.ReadRawSector(0, sector));
  EXPECT_NE(r.LastError().find(c.message), std::string::npos) << r.LastError();
}

INSTANTIATE_TEST_SUITE_P(
    Images, IsoReaderOpenFails,
    ::testing::Values(
        OpenFailCase{"Missing", nullptr, "nothing.bin", "does not exist"},
        OpenFailCase{"Directory", nullptr, "folder.bin", "is a directory"},
        OpenFailCase{"EmptyFile", nullptr, "empty.bin", "empty"},
        OpenFailCase{"Chd", nullptr, "disc.chd", "CHD"},
        OpenFailCase{"CueMissingFile", "FILE good.bin BINARY\nFILE gone.bin BINARY\n", "disc.cue",
                     "gone.bin cannot be opened"},
        OpenFailCase{"CueNonBinary", "FILE good.bin BINARY\nFILE track2.wav WAVE\n", "disc.cue",
                     "not a BINARY"},
        OpenFailCase{"CueCdText", "FILE good.bin BINARY\nCDTEXTFILE \"disc.cdt\"\n", "disc.cue",
                     "disc.cdt"},
        OpenFailCase{"CueNoFile", "REM only a comment\nTRACK 01 AUDIO\n", "disc.cue",
                     "names no FILE"},
        OpenFailCase{"CueEmptyFile", "FILE empty.bin BINARY\n", "disc.cue", "empty"},
        OpenFailCase{"CueDirectory", "FILE folder.bin BINARY\n", "disc.cue", "is a directory"},
        OpenFailCase{"CueIsDirectory", nullptr, "folder.cue", "cue sheet folder.cue"}),
    [](const ::testing::TestParamInfo<OpenFailCase>& info) { return info.param.label; });

TEST(IsoReaderLifecycle, CloseAndReopen) {
  kvtest::TempDir dir;
  BuiltDisc b = build_disc(dir.path(), {{"SYSTEM.CNF", bytes_of("BOOT\n")}});
  write_bytes(dir / "plain.bin", stamped_raw(5));
  ISOReader r;
  EXPECT_FALSE(r.IsOpen());
  EXPECT_EQ(r.TrackCount(), 0);
  EXPECT_EQ(r.GetSectorCount(), 0u);

  ASSERT_TRUE(r.Open(b.iso.string()));
  EXPECT_EQ(r.GetVolumeID(), "KV_TEST");
  uint32_t lba = 0, size = 0;
  r.GetRootDirectory(&lba, &size);
  EXPECT_EQ(lba, b.disc.data.root_lba);
  EXPECT_EQ(size, b.disc.data.root_size);

  // A second image replaces the first, volume descriptor included.
  ASSERT_TRUE(r.Open((dir / "plain.bin").string()));
  EXPECT_EQ(r.GetVolumeID(), "");
  r.GetRootDirectory(&lba, &size);
  EXPECT_EQ(lba, 0u);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(r.GetSectorCount(), 5u);

  r.Close();
  EXPECT_FALSE(r.IsOpen());
  EXPECT_EQ(r.TrackCount(), 0);
  EXPECT_EQ(r.GetBinPath(), "");
  uint8_t sector[2048];
  EXPECT_FALSE(r.ReadSector(0, sector));
  r.Close();  // closing twice is harmless
}

}  // namespace
