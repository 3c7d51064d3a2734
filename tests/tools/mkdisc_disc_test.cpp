// Whole discs: the raw .bin (data track sectors with headers, EDC and ECC,
// audio tracks with pregaps), the cue sheets of the single- and multi-file
// forms, CD-DA track sources and the output rules.
#include <gtest/gtest.h>

#include <cmath>

#include "mkdisc_support.h"
#include "support/temp_dir.h"
#include "tools/mkdisc/disc_image.h"

using namespace mkdisc;
using mkdisc_test::bad_ecc_codewords;
using mkdisc_test::pattern;
using mkdisc_test::read_bytes;
using mkdisc_test::reference_edc;
using mkdisc_test::stored_edc;
namespace fs = std::filesystem;

namespace {

// Builds one small disc and checks the files that write_disc makes of it, byte by byte. The
// fixture packs three files into a data track and adds a PCM track and a tone track; the tests
// then read back the .iso, .bin and .cue and compare them with the in-memory image and with the
// reference EDC and ECC checks. Further tests call the track makers and check_disc directly at
// their limits. The last ones make write_disc fail and check what is left in the directory.
uint8_t bcd(uint32_t v) { return uint8_t(v / 10 * 16 + v % 10); }

// gtest builds a new fixture for each test, so a test may change the disc, as
// DataOnlyDiscHasOneTrack does, without affecting the others. A failed ASSERT in SetUp keeps the
// test body from running on a half-built disc.
class MkdiscDisc : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    std::vector<IsoFile> files{{"SYSTEM.CNF", {'B', 'O', 'O', 'T', '\n'}},
                               {"PSX.EXE", pattern(5000, 1)},
                               {"DATA/LEVEL.BIN", pattern(7000, 2)}};
    ASSERT_TRUE(build_iso("DISC", files, &disc.data, &error)) << error;
    pcm = pattern(3000, 3);  // not a whole sector: padded
    AudioTrack a, b;
    ASSERT_TRUE(make_pcm_track(pcm, &a, &error)) << error;
    ASSERT_TRUE(make_tone_track(441, 0.1, &b, &error)) << error;  // 4,410 frames
    // The order sets the track numbers: the PCM becomes track 2 and the tone track 3, after the
    // data track.
    disc.audio = {a, b};
    data_sectors = disc.data.sectors();
  }
  kvtest::TempDir tmp;
  Disc disc;
  std::vector<uint8_t> pcm;
  uint32_t data_sectors = 0;
};

}  // namespace

TEST_F(MkdiscDisc, SingleFileBinHoldsEveryTrack) {
  std::string error;
  ASSERT_TRUE(write_disc(disc, {tmp / "g.iso", tmp / "g.cue", false}, &error)) << error;
  std::vector<uint8_t> iso = read_bytes(tmp / "g.iso");
  std::vector<uint8_t> bin = read_bytes(tmp / "g.bin");
  ASSERT_EQ(iso.size(), size_t(data_sectors) * 2048);
  // Each audio track has a pregap of 150 sectors. The 3,000 PCM bytes round up to 2 sectors of
  // 2,352, and the tone's 4,410 frames of 4 bytes are 17,640 bytes, or 7.5 sectors, rounded up to
  // 8.
  const uint32_t total = data_sectors + 150 + 2 + 150 + 8;
  ASSERT_EQ(bin.size(), size_t(total) * 2352);

  const uint8_t sync[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
  for (uint32_t lba = 0; lba < data_sectors; ++lba) {
    SCOPED_TRACE(lba);
    const uint8_t* s = bin.data() + size_t(lba) * 2352;
    ASSERT_EQ(std::memcmp(s, sync, 12), 0);
    // Header addresses start at two seconds, 150 sectors of 1/75 s, and a minute is 4,500 sectors.
    // LBA 16 gives 166, which is 00:02:16, stored as BCD 00 02 16.
    uint32_t abs = lba + 150;
    ASSERT_EQ(s[12], bcd(abs / 4500));
    ASSERT_EQ(s[13], bcd(abs / 75 % 60));
    ASSERT_EQ(s[14], bcd(abs % 75));
    ASSERT_EQ(s[15], 2);
    // The four subheader bytes are stored twice, at 16 and at 20, and both copies must agree.
    ASSERT_EQ(std::memcmp(s + 16, s + 20, 4), 0);
    ASSERT_EQ(s[18], disc.data.submode[lba]);
    ASSERT_EQ(s[18] & kSubmodeForm2, 0);
    ASSERT_EQ(std::memcmp(s + 24, iso.data() + size_t(lba) * 2048, 2048), 0);
    // The EDC covers the 8 subheader bytes and the 2,048 user bytes, 2,056 in all, but not the
    // sync or the header.
    ASSERT_EQ(stored_edc(s), reference_edc(s + 16, 2056));
    ASSERT_EQ(bad_ecc_codewords(s), 0);
  }
  // The first sectors: 00:02:00, 00:02:01, ... and the descriptor at 00:02:16.
  EXPECT_EQ(bin[12], 0x00);
  EXPECT_EQ(bin[13], 0x02);
  EXPECT_EQ(bin[14], 0x00);
  EXPECT_EQ(bin[2352 + 14], 0x01);
  EXPECT_EQ(bin[16 * 2352 + 14], 0x16);
  EXPECT_EQ(bin[16 * 2352 + 24], 1);  // descriptor type
  EXPECT_EQ(bin[16 * 2352 + 18], 0x09);
  EXPECT_EQ(bin[17 * 2352 + 18], 0x89);

  // Track 2: a silent pregap, then the PCM from INDEX 01, padded to a sector.
  const size_t t2_pregap = size_t(data_sectors) * 2352;
  // The pregap is really stored in the .bin, so the audio starts 150 sectors after the end of the
  // data track.
  const size_t t2_start = t2_pregap + 150 * 2352;
  EXPECT_EQ(std::vector<uint8_t>(bin.begin() + t2_pregap, bin.begin() + t2_start),
            std::vector<uint8_t>(150 * 2352, 0));
  EXPECT_EQ(std::vector<uint8_t>(bin.begin() + t2_start, bin.begin() + t2_start + 3000), pcm);
  // Two sectors are 4,704 bytes; the 1,704 left after the PCM must be zero, which is silence.
  EXPECT_EQ(std::vector<uint8_t>(bin.begin() + t2_start + 3000, bin.begin() + t2_start + 4704),
            std::vector<uint8_t>(1704, 0));

  // Track 3 begins with its own pregap, right after track 2's 150 + 2 sectors.
  const uint32_t t2 = data_sectors, t3 = data_sectors + 152;
  char p0[9], p1[9], p2[9], p3[9];
  frames_to_msf_text(t2, p0);
  frames_to_msf_text(t2 + 150, p1);
  frames_to_msf_text(t3, p2);
  frames_to_msf_text(t3 + 150, p3);
  // Cue times are positions in the .bin, without the 150 sectors that the sector headers add. That
  // is why track 1 has INDEX 01 at 00:00:00 although its first header reads 00:02:00.
  EXPECT_EQ(kvtest::read_text(tmp / "g.cue"),
            std::string("FILE \"g.bin\" BINARY\n"
                        "  TRACK 01 MODE2/2352\n"
                        "    INDEX 01 00:00:00\n"
                        "  TRACK 02 AUDIO\n"
                        "    INDEX 00 ") + p0 + "\n    INDEX 01 " + p1 +
                "\n  TRACK 03 AUDIO\n    INDEX 00 " + p2 + "\n    INDEX 01 " + p3 + "\n");
  // The data track is shorter than a second here, so track 2 starts at 00:02:NN.
  ASSERT_LT(data_sectors, 75u);
  char want[9];
  std::snprintf(want, sizeof want, "00:02:%02u", data_sectors);
  EXPECT_STREQ(p1, want);
}

TEST_F(MkdiscDisc, SplitFilesHoldOneTrackEach) {
  std::string error;
  ASSERT_TRUE(write_disc(disc, {{}, tmp / "one.cue", false}, &error)) << error;
  // write_disc does not create directories (see the "missing directory" case below), so the test
  // has to.
  fs::create_directories(tmp / "split");
  ASSERT_TRUE(write_disc(disc, {{}, tmp / "split" / "game.cue", true}, &error)) << error;
  std::vector<uint8_t> whole = read_bytes(tmp / "one.bin");
  std::vector<uint8_t> joined;
  // The pregap goes into the file of the track it precedes: 150 + 2 sectors for track 2 and 150 +
  // 8 for track 3.
  const size_t sizes[] = {size_t(data_sectors) * 2352, 152 * 2352, 158 * 2352};
  for (int t = 1; t <= 3; ++t) {
    fs::path p = tmp / "split" / ("game (Track 0" + std::to_string(t) + ").bin");
    std::vector<uint8_t> part = read_bytes(p);
    EXPECT_EQ(part.size(), sizes[t - 1]) << p;
    joined.insert(joined.end(), part.begin(), part.end());
  }
  EXPECT_EQ(joined, whole);
  EXPECT_FALSE(fs::exists(tmp / "split" / "game.bin"));
  // Times restart in each file, so both audio tracks show the same two indexes wherever they lie
  // on the disc.
  EXPECT_EQ(kvtest::read_text(tmp / "split" / "game.cue"),
            "FILE \"game (Track 01).bin\" BINARY\n"
            "  TRACK 01 MODE2/2352\n"
            "    INDEX 01 00:00:00\n"
            "FILE \"game (Track 02).bin\" BINARY\n"
            "  TRACK 02 AUDIO\n"
            "    INDEX 00 00:00:00\n"
            "    INDEX 01 00:02:00\n"
            "FILE \"game (Track 03).bin\" BINARY\n"
            "  TRACK 03 AUDIO\n"
            "    INDEX 00 00:00:00\n"
            "    INDEX 01 00:02:00\n");
}

// With splitting asked for, even a lone track gets the numbered file name.
TEST_F(MkdiscDisc, DataOnlyDiscHasOneTrack) {
  disc.audio.clear();
  std::string error;
  ASSERT_TRUE(write_disc(disc, {{}, tmp / "d.cue", true}, &error)) << error;
  EXPECT_EQ(kvtest::read_text(tmp / "d.cue"),
            "FILE \"d (Track 01).bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
  EXPECT_EQ(fs::file_size(tmp / "d (Track 01).bin"), size_t(data_sectors) * 2352);
}

TEST(MkdiscAudio, ToneIsASineOnBothChannels) {
  AudioTrack t;
  std::string error;
  ASSERT_TRUE(make_tone_track(441, 1.0, &t, &error)) << error;
  ASSERT_EQ(t.pcm.size(), 44100u * 4);  // exactly 75 sectors
  // A frame is 4 bytes, left then right, each little-endian. The cast to int16_t restores the
  // sign: 0xC000 becomes -16384.
  auto sample = [&](size_t n, int ch) {
    return int16_t(t.pcm[n * 4 + ch * 2] | t.pcm[n * 4 + ch * 2 + 1] << 8);
  };
  // 441 Hz is 100 samples a period.
  const struct {
    size_t n;
    int value;
  } points[] = {{0, 0}, {25, 16384}, {50, 0}, {75, -16384}, {44075, -16384}};
  // Frame 44,075 is 440 whole periods plus 75 frames, so it must equal frame 75; a phase that
  // drifts over the second would show here.
  for (auto p : points) {
    EXPECT_EQ(sample(p.n, 0), p.value) << p.n;
    EXPECT_EQ(sample(p.n, 1), p.value) << p.n;
  }
  // 37 shares no factor with the 100-frame period, so the steps reach every phase of the wave.
  for (size_t n = 0; n < 44100; n += 37) {
    int want = int(std::lround(16384 * std::sin(2 * 3.14159265358979323846 * 441 * n / 44100.0)));
    ASSERT_EQ(sample(n, 0), want) << n;
  }
}

TEST(MkdiscAudio, TrackSourcesAreChecked) {
  // A frame is 4 bytes, so 3 and 6 are refused as broken frames and 0 as empty. 2,356 bytes are
  // one sector and one frame, padded to two sectors.
  struct PcmCase {
    size_t bytes;
    bool ok;
    size_t padded;
  } pcm_cases[] = {{0, false, 0}, {3, false, 0}, {6, false, 0}, {4, true, 2352},
                   {2352, true, 2352}, {2356, true, 4704}};
  for (const PcmCase& c : pcm_cases) {
    AudioTrack t;
    std::string error;
    EXPECT_EQ(make_pcm_track(pattern(c.bytes, 9), &t, &error), c.ok) << c.bytes;
    if (c.ok) {
      EXPECT_EQ(t.pcm.size(), c.padded);
    } else {
      EXPECT_FALSE(error.empty());
    }
  }
  // 22,050 Hz is half the sample rate and the highest tone accepted. 6,000 s would be 450,000
  // sectors, more than kMaxDiscSectors. NAN is tried in both arguments because it makes ordinary
  // range comparisons false.
  struct ToneCase {
    double hz, seconds;
    bool ok;
  } tone_cases[] = {{440, 2.5, true},         {22050, 0.01, true},  {0, 1, false},
                    {-5, 1, false},           {22051, 1, false},    {NAN, 1, false},
                    {440, 0, false},          {440, -1, false},     {440, NAN, false},
                    {440, 6000, false}};
  for (const ToneCase& c : tone_cases) {
    AudioTrack t;
    std::string error;
    EXPECT_EQ(make_tone_track(c.hz, c.seconds, &t, &error), c.ok) << c.hz << " " << c.seconds;
  }
}

TEST(MkdiscLimits, TrackCountAndLength) {
  Disc disc;
  disc.data.submode.assign(100, kSubmodeData);
  // 98 audio tracks and the data track make exactly 99; the one added below is the hundredth.
  disc.audio.resize(98);
  for (AudioTrack& a : disc.audio) a.pcm.assign(2352, 0);
  std::string error;
  EXPECT_TRUE(check_disc(disc, &error)) << error;
  disc.audio.emplace_back();
  disc.audio.back().pcm.assign(2352, 0);
  EXPECT_FALSE(check_disc(disc, &error));
  EXPECT_NE(error.find("99 tracks"), std::string::npos);

  Disc longest;
  // The length is taken from submode, one byte per sector, so the longest disc can be tested
  // without its user data.
  longest.data.submode.assign(kMaxDiscSectors, kSubmodeData);
  EXPECT_TRUE(check_disc(longest, &error)) << error;
  longest.audio.resize(1);
  longest.audio[0].pcm.assign(2352, 0);
  EXPECT_FALSE(check_disc(longest, &error));
  EXPECT_NE(error.find("too long"), std::string::npos);
}

// A volume of a multiple of 147 sectors is as long as a whole number of raw
// sectors; the builder adds a sector so that a cooked image stays cooked.
TEST(MkdiscLimits, CookedImageNeverLooksRaw) {
  IsoImage image;
  std::string error;
  // An empty disc takes 23 sectors; 124 sectors of file bring it to 147.
  ASSERT_TRUE(build_iso("V", {{"F.BIN", pattern(124 * 2048, 1)}}, &image, &error)) << error;
  // 147 * 2048 is 301,056, exactly 128 * 2352, so the size alone could not tell the two kinds of
  // image apart. The 148th sector leaves a remainder of 2,048.
  EXPECT_EQ(image.sectors(), 148u);
  EXPECT_NE(size_t(image.sectors()) * 2048 % 2352, 0u);
  ASSERT_TRUE(build_iso("V", {{"F.BIN", pattern(123 * 2048, 1)}}, &image, &error)) << error;
  // One file sector fewer gives 146, which needs no extra sector.
  EXPECT_EQ(image.sectors(), 146u);
}

TEST_F(MkdiscDisc, FailedWriteLeavesOutputsAlone) {
  kvtest::write_text(tmp / "g.iso", "old iso");
  // The .bin cannot be staged: a directory stands where its temporary goes.
  fs::create_directories(tmp / "g.bin.tmp");
  std::string error;
  EXPECT_FALSE(write_disc(disc, {tmp / "g.iso", tmp / "g.cue", false}, &error));
  // The message has to name the path that was blocked.
  EXPECT_NE(error.find("g.bin.tmp"), std::string::npos) << error;
  EXPECT_EQ(kvtest::read_text(tmp / "g.iso"), "old iso");
  EXPECT_FALSE(fs::exists(tmp / "g.cue"));
  // The temporaries of the other outputs must be gone too, not just the final names untouched.
  EXPECT_FALSE(fs::exists(tmp / "g.iso.tmp"));
  EXPECT_FALSE(fs::exists(tmp / "g.cue.tmp"));
}

TEST_F(MkdiscDisc, OutputNamesAreChecked) {
  // The .bin takes its name from the cue, so x.cue also claims x.bin. The cue puts that name
  // between quotes on its FILE line, where a quote inside the name would end it early.
  struct Case {
    const char* what;
    OutputPaths paths;
    std::string message;
  } cases[] = {
      {"iso where the bin goes", {tmp / "x.bin", tmp / "x.cue", false}, "named twice"},
      {"quote in the cue name", {{}, tmp / "a\"b.cue", false}, "quote"},
      {"missing directory", {tmp / "no" / "x.iso", {}, false}, "cannot write"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(write_disc(disc, c.paths, &error)) << c.what;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
  }
  // Each case is refused before anything, even a temporary, is left behind.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}
