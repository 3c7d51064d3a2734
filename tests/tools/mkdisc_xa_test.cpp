// XA files in the disc image: their place in the file system (directory
// record size, Form 2 interleaved attributes, file numbers), their raw
// Form 2 sectors in the .bin next to the Form 1 data, and the command line
// that makes them from tones and PCM files.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "mkdisc_support.h"
#include "support/temp_dir.h"
#include "tools/mkdisc/cli.h"
#include "tools/mkdisc/disc_image.h"
#include "tools/mkdisc/iso9660.h"

using mkdisc_test::read_bytes;
using mkdisc_test::reference_edc;
using mkdisc_test::write_bytes;
namespace fs = std::filesystem;

namespace {

struct Record {
  uint32_t lba = 0, size = 0;
  uint16_t attr = 0;
  uint8_t file_number = 0;
};

// The top byte is made unsigned before its shift, because a byte of 0x80 or more shifted by 24 as
// an int would run into the sign bit.
uint32_t le32(const uint8_t* p) { return uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24); }

// The directory record named `id` (with its ";1"), found in the image's
// directory sectors.
bool find_record(const mkdisc::IsoImage& img, const std::string& id, Record* out) {
  const std::string& needle = id;
  // The bound keeps every comparison inside the image, so the search can walk it byte by byte
  // without knowing where the directory sectors are.
  for (size_t pos = 0; pos + needle.size() < img.user.size(); ++pos) {
    if (std::memcmp(img.user.data() + pos, needle.data(), needle.size()) != 0) continue;
    // In an ISO 9660 directory record the name starts at byte 33 and its length stands in byte 32.
    // Stepping back 33 bytes gives the record's start, and the length check drops chance hits such
    // as the same letters inside a longer name.
    const uint8_t* r = img.user.data() + pos - 33;
    if (r[32] != needle.size()) continue;
    // The system use area follows the name at an even offset, so a name of even length has a
    // padding byte after it: "A.BIN;1" (7 characters) gives x = 40, "MUSIC.XA;1" (10) gives 33 +
    // 10 + 1 = 44.
    const size_t x = 33 + needle.size() + ((needle.size() & 1) ? 0 : 1);
    out->lba = le32(r + 2);
    out->size = le32(r + 10);
    // The XA attributes are stored big-endian, unlike the little-endian halves of the position and
    // size read above.
    out->attr = uint16_t(r[x + 4] << 8 | r[x + 5]);
    out->file_number = r[x + 8];
    return true;
  }
  return false;
}

mkdisc::XaChannel tone_channel(double hz, double seconds, bool stereo) {
  mkdisc::XaChannel c;
  // The coding byte, the tone's sample rate and the encoder's stereo flag must agree, so all three
  // are chosen from the same argument.
  c.coding = stereo ? mkdisc::kXaCodingStereo37800 : mkdisc::kXaCodingMono18900;
  std::string error;
  EXPECT_TRUE(mkdisc::xa_encode_channel(mkdisc::xa_tone(hz, stereo ? 37800 : 18900, seconds, stereo), stereo,
                                        &c.sectors, &error))
      << error;
  return c;
}

}  // namespace

TEST(MkdiscXaFile, LaidOutAsInterleavedForm2WithNumberedFiles) {
  std::vector<mkdisc::IsoFile> files(4);
  files[0].dest = "DATA/A.BIN";
  files[0].data = mkdisc_test::pattern(5000, 3);
  files[1].dest = "DATA/MUSIC.XA";
  // A stereo sector holds 2,016 frames and a mono one 4,032 samples: 0.2 s is 7,560 frames, so 4
  // sectors, against 3,780 samples, so 1 sector.
  files[1].xa = {tone_channel(630, 0.2, true), tone_channel(882, 0.2, false)};  // 4 + 1 sectors
  files[2].dest = "DATA/Z.BIN";
  files[2].data = mkdisc_test::pattern(100, 4);
  files[3].dest = "VOICE.XA";
  files[3].xa = {tone_channel(441, 0.05, false)};
  mkdisc::IsoImage img;
  std::string error;
  ASSERT_TRUE(mkdisc::build_iso("XA_TEST", files, &img, &error)) << error;

  Record a, music, z, voice;
  ASSERT_TRUE(find_record(img, "A.BIN;1", &a));
  ASSERT_TRUE(find_record(img, "MUSIC.XA;1", &music));
  ASSERT_TRUE(find_record(img, "Z.BIN;1", &z));
  ASSERT_TRUE(find_record(img, "VOICE.XA;1", &voice));
  // 0x0D55 is the Form 1 bit 0x0800 with the permissions 0x0555. The XA file below has the bits
  // 0x1000 (Form 2) and 0x2000 (interleaved) in its place.
  EXPECT_EQ(a.attr, 0x0D55u);
  EXPECT_EQ(a.file_number, 0u);
  EXPECT_EQ(music.attr, 0x3555u) << "Form 2, interleaved";
  // The record counts 2,048 bytes for each sector, though a Form 2 sector carries 2,324, so that a
  // reader dividing by 2,048 gets the true number of sectors.
  EXPECT_EQ(music.size, 8u * 2048u) << "two channels of 4 sectors (the shorter padded)";
  EXPECT_EQ(z.lba, music.lba + 8) << "the data after it keeps its place";
  // Numbered in disc order: the root's VOICE.XA lies before DATA's files.
  EXPECT_EQ(voice.file_number, 1u);
  EXPECT_EQ(music.file_number, 2u);
  EXPECT_LT(voice.lba, music.lba);

  // Two raw entries, matching the two XA files; the Form 1 files add none.
  ASSERT_EQ(img.raw.size(), 2u);
  for (uint32_t k = 0; k < 8; ++k) {
    SCOPED_TRACE(k);
    const uint8_t* raw = img.raw_at(music.lba + k);
    // Fatal on purpose: the checks below read through this pointer.
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw[16], 2) << "file";
    EXPECT_EQ(raw[17], k % 2) << "channel";
    // 0x64 is real-time, Form 2 and audio. The file's last sector adds end of file (0x80) and end
    // of record (0x01), which makes 0xE5. Here that is a padding sector of channel 1, whose only
    // sound is at k = 1.
    EXPECT_EQ(raw[18], k == 7 ? 0xE5 : 0x64);
    EXPECT_EQ(img.submode[music.lba + k], raw[18]);
    EXPECT_EQ(std::memcmp(img.user.data() + size_t(music.lba + k) * 2048, raw + 24, 2048), 0)
        << "the cooked sector holds the data after the subheader";
    // The checksum covers the 8 subheader bytes and the 2,324 data bytes, 2,332 in all from byte
    // 16, and is stored right after them.
    EXPECT_EQ(le32(raw + 2348), reference_edc(raw + 16, 2332));
  }
  EXPECT_EQ(img.raw_at(z.lba), nullptr);
  EXPECT_EQ(img.raw_at(music.lba + 8), nullptr);

  // The raw image stores the Form 2 sectors as they are, the rest as Form 1.
  mkdisc::Disc disc;
  disc.data = img;
  uint8_t sector[2352];
  mkdisc::raw_sector(disc, music.lba + 3, sector);
  EXPECT_EQ(std::memcmp(sector, img.raw_at(music.lba + 3), 2352), 0);
  mkdisc::raw_sector(disc, z.lba, sector);
  // 0x89 is data with end of record and end of file: Z.BIN's 100 bytes fit in one sector, which is
  // therefore its last.
  EXPECT_EQ(sector[18], 0x89);
  EXPECT_EQ(std::memcmp(sector + 24, files[2].data.data(), 100), 0);
}

TEST(MkdiscXaFile, RefusesFilesWithoutSoundOrWithTooManyChannels) {
  struct Case {
    const char* what;
    std::vector<mkdisc::XaChannel> channels;
    const char* message;
  };
  mkdisc::XaChannel empty;
  mkdisc::XaChannel short_sector = tone_channel(630, 0.01, true);
  // Only the first sector is cut, so the refusal has to come from checking sector lengths and not
  // from the channel or sector counts.
  short_sector.sectors[0].resize(100);
  const Case cases[] = {
      {"no sectors", {empty}, "holds no sound"},
      {"33 channels", std::vector<mkdisc::XaChannel>(33, tone_channel(630, 0.01, true)), "at most 32"},
      {"short sector", {short_sector}, "not 2324 bytes"},
  };
  for (const Case& c : cases) {
    std::vector<mkdisc::IsoFile> files(1);
    files[0].dest = "S.XA";
    files[0].xa = c.channels;
    mkdisc::IsoImage img;
    std::string error;
    EXPECT_FALSE(mkdisc::build_iso("V", files, &img, &error)) << c.what;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
  }
}

namespace {

// Each test gets its own temporary folder. Inputs and outputs lie in separate subfolders, so a
// test can check that nothing was written by finding "out" empty.
class MkdiscXaCli : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp / "in");
    fs::create_directories(tmp / "out");
    // 0.1 s of 37,800 Hz stereo and three odd bytes.
    std::vector<uint8_t> pcm(3780 * 4);
    // Only the low byte of each 16-bit sample is set, so the samples run 0, 2, ... 254 and start
    // again.
    for (size_t i = 0; i < pcm.size(); i += 2) pcm[i] = uint8_t(i);
    write_bytes(in("s.pcm"), pcm);
    write_bytes(in("odd.pcm"), {1, 2, 3});
    write_bytes(in("six.pcm"), {1, 2, 3, 4, 5, 6});
  }
  std::string in(const char* n) { return (tmp / "in" / n).string(); }
  std::string out(const char* n) { return (tmp / "out" / n).string(); }
  // Calls the tool's entry point in this process. The normal output is dropped; only the exit code
  // and the error text are handed back.
  int run(std::vector<std::string> args, std::string* err) {
    std::ostringstream o, e;
    const int code = mkdisc::run_mkdisc(args, o, e);
    *err = e.str();
    return code;
  }
  kvtest::TempDir tmp;
};

}  // namespace

// Exit code 2 stands for a malformed command line, 1 for options that read well but whose files or
// paths can't be used. The 9,500 Hz tone is refused because mono runs at 18,900 Hz, which carries
// nothing above 9,450 Hz.
TEST_F(MkdiscXaCli, BadXaOptionsWriteNothing) {
  const std::string cue = out("d.cue");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int code;
    const char* message;
  } cases[] = {
      {"channel before file", {"--xa-tone", "stereo:630:1"}, 2, "needs an --xa file before it"},
      {"no channels", {"--xa", "S.XA"}, 2, "has no channels"},
      {"bad name", {"--xa", "s.xa", "--xa-tone", "stereo:630:1"}, 2, "bad file name"},
      {"bad format", {"--xa", "S.XA", "--xa-tone", "quad:630:1"}, 2, "begin with stereo: or mono:"},
      {"bad tone", {"--xa", "S.XA", "--xa-tone", "mono:630"}, 2, "bad --xa-tone"},
      {"tone too high", {"--xa", "S.XA", "--xa-tone", "mono:9500:1"}, 2, "bad --xa-tone"},
      {"no length", {"--xa", "S.XA", "--xa-tone", "stereo:630:0"}, 2, "bad --xa-tone"},
      {"missing pcm", {"--xa", "S.XA", "--xa-pcm", "mono:" + in("nope.pcm")}, 1, "not a regular file"},
      {"odd mono pcm", {"--xa", "S.XA", "--xa-pcm", "mono:" + in("odd.pcm")}, 1, "16-bit samples"},
      {"half stereo frame", {"--xa", "S.XA", "--xa-pcm", "stereo:" + in("six.pcm")}, 1, "stereo frames"},
      {"same path twice", {"--xa", "S.XA", "--xa-tone", "mono:630:1", "S.XA=" + in("s.pcm")}, 1, "given twice"},
  };
  for (Case& c : cases) {
    // Every case starts with the same valid options, so the refusal can come only from the
    // arguments added after them.
    std::vector<std::string> args{"--volume", "V", "--cue", cue};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string err;
    EXPECT_EQ(run(args, &err), c.code) << c.what << ": " << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
    EXPECT_TRUE(fs::is_empty(tmp / "out")) << c.what;
  }
  // One channel more than the limit of 32. The command line refuses it as a usage error, with code
  // 2.
  std::vector<std::string> many{"--volume", "V", "--cue", cue, "--xa", "S.XA"};
  for (int i = 0; i < 33; ++i) {
    many.push_back("--xa-tone");
    many.push_back("mono:100:0.1");
  }
  std::string err;
  EXPECT_EQ(run(many, &err), 2);
  EXPECT_NE(err.find("at most 32 channels"), std::string::npos) << err;
}

TEST_F(MkdiscXaCli, ChannelsFromTonesAndPcmInTheRawImage) {
  std::string err;
  ASSERT_EQ(run({"--volume", "XA_CLI", "--cue", out("d.cue"), "--iso", out("d.iso"), "--xa", "DATA/S.XA",
                 "--xa-pcm", "stereo:" + in("s.pcm"), "--xa-tone", "mono:882:0.5", "A.BIN=" + in("s.pcm")},
                &err),
            0)
      << err;
  // The XA file is the last: channel 0 has 2 sectors (3,780 frames), channel
  // 1 has 3 (9,450 samples), so 6 sectors in all.
  const std::vector<uint8_t> bin = read_bytes(out("d.bin"));
  const std::vector<uint8_t> iso = read_bytes(out("d.iso"));
  ASSERT_EQ(bin.size() % 2352, 0u);
  ASSERT_EQ(bin.size() / 2352, iso.size() / 2048);
  size_t first = 0, count = 0;
  for (size_t s = 0; s < bin.size() / 2352; ++s) {
    const uint8_t* raw = bin.data() + s * 2352;
    // The last sector's 0xE5 also passes this mask, while a Form 1 data sector such as 0x89 has
    // none of its bits.
    if ((raw[18] & 0x64) != 0x64) continue;
    if (!count) first = s;
    // The count is still that of the sectors seen before this one, so a gap in the run shows up
    // here.
    EXPECT_EQ(s, first + count) << "one run of sectors";
    EXPECT_EQ(raw[15], 2);
    EXPECT_EQ(raw[16], 1) << "the only XA file is number 1";
    EXPECT_EQ(raw[17], count % 2);
    // Coding 0x01 is stereo at 37,800 Hz, 0x04 mono at 18,900 Hz.
    EXPECT_EQ(raw[19], count % 2 ? 0x04 : 0x01);
    // The four subheader bytes are stored twice in a row.
    EXPECT_EQ(std::memcmp(raw + 16, raw + 20, 4), 0);
    EXPECT_EQ(le32(raw + 2348), reference_edc(raw + 16, 2332));
    ++count;
  }
  EXPECT_EQ(count, 6u);
  EXPECT_EQ(bin[(first + 5) * 2352 + 18], 0xE5);
}
