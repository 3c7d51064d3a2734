// The kestrovan-mkdisc command line: usage errors, failures that write
// nothing, a complete run, and the discs that add_disc_image packs at build
// time.
#include <gtest/gtest.h>

#include <sstream>

#include "mkdisc_support.h"
#include "support/temp_dir.h"
#include "tools/mkdisc/cli.h"

using mkdisc_test::isoinfo;
using mkdisc_test::pattern;
using mkdisc_test::read_bytes;
using mkdisc_test::write_bytes;
namespace fs = std::filesystem;

namespace {

// What one in-process run returned and wrote to its error stream; run() drops the normal output.
struct RunResult {
  int code;
  std::string err;
};

// Calls the command line's entry point directly, with string streams in place of the terminal.
// `args` starts at the first option, without a program name.
RunResult run(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  int code = mkdisc::run_mkdisc(args, out, err);
  return {code, err.str()};
}

// gtest builds a new fixture for each test, so every test has its own folders. Sources go to `in`
// and results to `out`, kept apart so that an empty `out` proves that a run wrote nothing.
class MkdiscCli : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp / "in");
    // 3000 bytes end inside the second 2048-byte sector (2048 + 952), so reading the file back
    // also checks that its exact length was recorded.
    write_bytes(tmp / "in" / "a.bin", pattern(3000, 1));
    kvtest::write_text(tmp / "in" / "sys.cnf", "BOOT = cdrom:\\PSX.EXE;1\n");
    // Exactly two audio sectors of 2352 bytes, so the finished track can be compared with this
    // file without any padding.
    write_bytes(tmp / "in" / "tone.pcm", pattern(2352 * 2, 2));
    // The length is given because the text holds zero bytes: without it the string would end after
    // "RIFF\x24". At 20 bytes it is a multiple of 4, so only its header can get it refused as PCM.
    kvtest::write_text(tmp / "in" / "song.wav", std::string("RIFF\x24\0\0\0WAVEfmt 1234", 20));
    kvtest::write_text(tmp / "in" / "odd.pcm", "abc");
    fs::create_directories(tmp / "out");
  }
  std::string in(const char* name) { return (tmp / "in" / name).string(); }
  std::string out(const char* name) { return (tmp / "out" / name).string(); }
  kvtest::TempDir tmp;
};

}  // namespace

TEST_F(MkdiscCli, BadUsageAndBadInputsWriteNothing) {
  const std::string iso = out("d.iso"), cue = out("d.cue");
  // A sparse source larger than any disc is refused before it is read.
  {
    // The unnamed stream creates the file and closes it at once; resize_file needs a file that
    // exists.
    std::ofstream(tmp / "in" / "huge.bin");
    fs::resize_file(tmp / "in" / "huge.bin", uint64_t(1) << 30);
  }
  // Code 2 marks a command line that is wrong in itself, code 1 a well-formed one that cannot be
  // carried out. So "4x0:1" gives 2, while "30000:1" parses and gives 1, being above 22050 Hz,
  // half the 44,100 Hz sample rate.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int code;
    std::string message;
  } cases[] = {
      {"no volume", {"--iso", iso, "A=" + in("a.bin")}, 2, "--volume is required"},
      {"no output", {"--volume", "V", "A=" + in("a.bin")}, 2, "nothing to write"},
      {"split without cue", {"--volume", "V", "--iso", iso, "--split"}, 2, "--split needs --cue"},
      {"audio without cue", {"--volume", "V", "--iso", iso, "--tone", "440:1"}, 2, "need --cue"},
      {"missing value", {"--volume", "V", "--iso"}, 2, "--iso needs a value"},
      {"unknown option", {"--volume", "V", "--iso", iso, "--fast"}, 2, "unknown option --fast"},
      {"no equals", {"--volume", "V", "--iso", iso, in("a.bin")}, 2, "give DEST=SOURCE"},
      {"empty source", {"--volume", "V", "--iso", iso, "A.BIN="}, 2, "give DEST=SOURCE"},
      {"bad tone", {"--volume", "V", "--cue", cue, "--tone", "440"}, 2, "bad --tone"},
      {"bad tone number", {"--volume", "V", "--cue", cue, "--tone", "4x0:1"}, 2, "bad --tone"},
      {"bad volume", {"--volume", "my disc", "--iso", iso}, 2, "bad volume identifier"},
      {"bad name", {"--volume", "V", "--iso", iso, "psx.exe=" + in("a.bin")}, 2,
       "bad file name \"psx.exe\""},
      {"missing source", {"--volume", "V", "--iso", iso, "A.BIN=" + in("nope")}, 1,
       "not a regular file"},
      {"directory source", {"--volume", "V", "--iso", iso, "A.BIN=" + (tmp / "in").string()}, 1,
       "not a regular file"},
      {"huge source", {"--volume", "V", "--iso", iso, "A.BIN=" + in("huge.bin")}, 1,
       "too large for a disc"},
      {"twice", {"--volume", "V", "--iso", iso, "A.BIN=" + in("a.bin"), "A.BIN=" + in("a.bin")},
       1, "given twice"},
      {"wave file", {"--volume", "V", "--cue", cue, "--audio", in("song.wav")}, 1, "WAVE"},
      {"odd pcm", {"--volume", "V", "--cue", cue, "--audio", in("odd.pcm")}, 1, "multiple of 4"},
      {"tone too high", {"--volume", "V", "--cue", cue, "--tone", "30000:1"}, 1, "22050"},
  };
  for (const Case& c : cases) {
    RunResult r = run(c.args);
    EXPECT_EQ(r.code, c.code) << c.what << ": " << r.err;
    // Searching backwards from position 0 can match only at the very start, so this checks the
    // prefix of the message.
    EXPECT_EQ(r.err.rfind("kestrovan-mkdisc: ", 0), 0u) << c.what;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
    // The folder is not emptied between cases: a file left by one case fails the later ones too,
    // so the first failure names the culprit.
    EXPECT_TRUE(fs::is_empty(tmp / "out")) << c.what;
  }
}

TEST_F(MkdiscCli, PacksFilesAndTracksInOrder) {
  // The order of --tone and --audio sets the track numbers: the data is track 1, the tone track 2
  // and the PCM file track 3.
  RunResult r = run({"--volume", "CLI_DISC", "--iso", out("d.iso"), "--cue", out("d.cue"), "--split",
               "--tone", "441:0.5", "--audio", in("tone.pcm"), "SYSTEM.CNF=" + in("sys.cnf"),
               "BIN/A.BIN=" + in("a.bin")});
  ASSERT_EQ(r.code, 0) << r.err;
  // isoinfo reads the image back, so the packer is not checked by its own code.
  auto x = isoinfo({"-i", out("d.iso"), "-x", "/BIN/A.BIN;1"});
  ASSERT_EQ(x.exit_code, 0);
  std::vector<uint8_t> a = read_bytes(in("a.bin"));
  EXPECT_EQ(x.output, std::string(a.begin(), a.end()));
  // Track 2 is the tone (half a second: 37.5 sectors, padded), track 3 the PCM file.
  EXPECT_EQ(fs::file_size(out("d (Track 02).bin")), (150u + 38u) * 2352u);
  std::vector<uint8_t> t3 = read_bytes(out("d (Track 03).bin"));
  // 150 sectors (two seconds at 75 a second) come before the two of sound: 152 * 2352 = 357504
  // bytes. This must be an ASSERT, as the iterator below would run past the end of a shorter file.
  ASSERT_EQ(t3.size(), (150u + 2u) * 2352u);
  EXPECT_EQ(std::vector<uint8_t>(t3.begin() + 150 * 2352, t3.end()), read_bytes(in("tone.pcm")));
  // The cue sheet names the track file without its folder, although --cue was given a full path.
  EXPECT_NE(kvtest::read_text(out("d.cue")).find("FILE \"d (Track 03).bin\" BINARY\n  TRACK 03 AUDIO\n"),
            std::string::npos);
}

// Starts the built program, unlike the tests above, to see that the codes and messages get through
// main to the caller.
TEST_F(MkdiscCli, ProgramReportsThroughExitStatus) {
  auto help = platform::run_process_capture({KV_MKDISC, "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.output.find("usage: kestrovan-mkdisc"), std::string::npos);
  auto bad = platform::run_process_capture({KV_MKDISC, "--volume", "V"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_NE(bad.output.find("kestrovan-mkdisc: nothing to write"), std::string::npos);
  auto ok = platform::run_process_capture(
      {KV_MKDISC, "--volume", "V", "--iso", out("p.iso"), "A.BIN=" + in("a.bin")});
  EXPECT_EQ(ok.exit_code, 0) << ok.output;
  EXPECT_TRUE(fs::exists(out("p.iso")));
}

// The discs made by add_disc_image in tests/tools/CMakeLists.txt.
TEST(MkdiscBuild, DiscsPackedAtBuildTime) {
  const fs::path dir = KV_BUILD_DIR "/tests/tools";
  const std::vector<uint8_t> hello = read_bytes(KV_BUILD_DIR "/guest/hello/guest_hello.bin");
  // An empty program would equal the empty output of a failed extraction, and the comparisons
  // below would then prove nothing.
  ASSERT_FALSE(hello.empty());
  const std::string cnf = kvtest::read_text(KV_SOURCE_DIR "/tests/tools/fixtures/SYSTEM.CNF");

  // The same guest program is packed under a different path on each disc. The first keeps all its
  // tracks in one bin, the second has one bin per track.
  struct Disc {
    const char* name;
    const char* exe;
    std::vector<std::string> bins;
    const char* volume;
  } discs[] = {
      {"kv_mkdisc_single", "/PSX.EXE;1", {"kv_mkdisc_single.bin"}, "KV_SINGLE"},
      {"kv_mkdisc_split",
       "/DATA/HELLO.BIN;1",
       {"kv_mkdisc_split (Track 01).bin", "kv_mkdisc_split (Track 02).bin",
        "kv_mkdisc_split (Track 03).bin"},
       "KV_SPLIT"},
  };
  for (const Disc& d : discs) {
    SCOPED_TRACE(d.name);
    const std::string iso = (dir / (std::string(d.name) + ".iso")).string();
    auto info = isoinfo({"-d", "-i", iso});
    EXPECT_NE(info.output.find(std::string("Volume id: ") + d.volume), std::string::npos);
    auto exe = isoinfo({"-i", iso, "-x", d.exe});
    EXPECT_EQ(exe.output, std::string(hello.begin(), hello.end()));
    auto sys = isoinfo({"-i", iso, "-x", "/SYSTEM.CNF;1"});
    EXPECT_EQ(sys.output, cnf);

    const std::string cue = kvtest::read_text(dir / (std::string(d.name) + ".cue"));
    size_t bin_bytes = 0;
    for (const std::string& b : d.bins) {
      EXPECT_NE(cue.find("FILE \"" + b + "\" BINARY\n"), std::string::npos) << cue;
      // Must stop the test here, since file_size throws for a missing file.
      ASSERT_TRUE(fs::exists(dir / b)) << b;
      bin_bytes += fs::file_size(dir / b);
    }
    // The raw images hold the data track plus every audio track.
    const size_t data_sectors = fs::file_size(iso) / 2048;
    // Each audio track has 150 sectors ahead of its sound. The single disc has one track with 38
    // sectors of sound, 188 in all; the split disc has two with 75 each, 450 in all.
    const size_t audio_sectors = d.bins.size() == 1 ? 150 + 38 : 2 * (150 + 75);
    // A data sector takes 2048 bytes in the ISO but 2352 in a raw image, so sectors are compared,
    // not bytes. With an ISO of 200 sectors the single disc's bin would hold (200 + 188) * 2352 =
    // 912576 bytes.
    EXPECT_EQ(bin_bytes, (data_sectors + audio_sectors) * 2352);
  }
}
