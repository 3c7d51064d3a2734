// Disc-path resolution: what is mounted for each kind of path the user can
// name, which file holds the data track, and the message explaining it.
#include "disc/disc_path.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

using namespace KestrovanV4;
namespace fs = std::filesystem;

namespace {

// Both tracks share one payload file, and the audio track's pregap lies inside it, from INDEX 00
// at 2 seconds to INDEX 01 at 4. The cases pair this sheet with a one-byte game.bin and still
// expect it to be usable, so resolution must not reject a payload for being shorter than its index
// times.
const char* kTwoTrackCue =
    "FILE \"game.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
    "  TRACK 02 AUDIO\n    INDEX 00 00:02:00\n    INDEX 01 00:04:00\n";
// With no audio track in the sheet, mounting it in place of its .bin is expected to leave the
// message empty, whereas the two-track sheet gets a notice.
const char* kOneTrackCue = "FILE \"game.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n";
// One payload per track lets a case leave out either file: without Track 2 the data file is
// mounted alone, and without both the message lists them in sheet order.
const char* kSplitCue =
    "FILE \"game (Track 1).bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
    "FILE \"game (Track 2).bin\" BINARY\n  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n";

// Rows are filled by position, and neighbouring fields share a type, so two swapped paths or flags
// would still compile and merely change what is expected.
struct ResolveCase {
  const char* label;
  // Images hold just "x", since what counts for them is that they exist; the text matters for the
  // cue sheets. An empty list leaves the folder empty, which is how a missing cue is tested.
  std::vector<std::pair<const char*, const char*>> files;  // name, content
  const char* given;       // relative to the folder; "" for an empty path
  // When nothing can be mounted, this is the given path again, and the message carries the reason.
  const char* mount;       // expected mount path, relative
  // This can differ from both other paths: given "game (Track 2).bin", the mount is game.cue and
  // the data is in "game (Track 1).bin".
  const char* data;        // expected data path, relative
  // In the table, an owning cue is found only together with a used cue, and a fallback excludes
  // both. All three are false when the given path is kept without a working sheet.
  bool used_cue, found_owning_cue, fell_back;
  // Compared in full, so any change of wording in the resolver has to be repeated here; empty
  // means there is nothing to tell the user.
  const char* message;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ResolveCase; otherwise a failure would show the parameter as raw bytes instead of its label.
void PrintTo(const ResolveCase& c, std::ostream* os) { *os << c.label; }

class ResolveDiscPath : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveDiscPath, MountDataFlagsAndMessage) {
  const ResolveCase& c = GetParam();
  // A new folder for each case keeps its files apart, because most rows reuse names such as
  // game.cue and a leftover sheet could claim another row's image.
  kvtest::TempDir dir;
  for (const auto& [name, text] : c.files) kvtest::write_text(dir / name, text);
  // The resolver returns absolute paths and the checks below compare path text, so the expected
  // side has to start from an absolute folder too.
  const fs::path base = fs::absolute(dir.path());
  // The empty path needs its own branch: joining "" to the folder gives the folder with a trailing
  // separator, not an empty path.
  const bool empty = *c.given == '\0';
  const DiscPathResolution r = resolve_disc_path(empty ? fs::path() : base / c.given);
  EXPECT_EQ(r.requested_path, empty ? fs::path() : base / c.given);
  EXPECT_EQ(r.mount_path, empty ? fs::path() : base / c.mount);
  EXPECT_EQ(r.data_path, empty ? fs::path() : base / c.data);
  EXPECT_EQ(r.used_cue, c.used_cue);
  EXPECT_EQ(r.found_owning_cue, c.found_owning_cue);
  EXPECT_EQ(r.fell_back_to_data, c.fell_back);
  EXPECT_EQ(r.message, c.message);
}

// No name generator is passed, so the tests are numbered by position and a row inserted in the
// middle renumbers those after it. Several rows differ in one detail to pin down a rule: an
// unknown TRAK line stops the fallback that a well-formed WAVE sheet gets, and the warning about
// lost CD audio goes away when the sheet lists only a data track.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveDiscPath,
    ::testing::Values(
        ResolveCase{"Empty", {}, "", "", "", false, false, false, ""},
        ResolveCase{"ChdUnchanged", {{"GAME.CHD", "x"}, {"GAME.cue", kOneTrackCue}, {"game.bin", "x"}},
                    "GAME.CHD", "GAME.CHD", "GAME.CHD", false, false, false, ""},
        ResolveCase{"UsableCue", {{"game.cue", kTwoTrackCue}, {"game.bin", "x"}}, "game.cue", "game.cue",
                    "game.bin", true, false, false, ""},
        ResolveCase{"AllAudioCueReadsFirstFile",
                    {{"music.cue", "FILE \"a.bin\" BINARY\n TRACK 01 AUDIO\n INDEX 01 00:00:00\n"
                                   "FILE \"b.bin\" BINARY\n TRACK 02 AUDIO\n INDEX 01 00:00:00\n"},
                     {"a.bin", "x"},
                     {"b.bin", "x"}},
                    "music.cue", "music.cue", "a.bin", true, false, false, ""},
        ResolveCase{"BinBesideTwoTrackCue", {{"game.cue", kTwoTrackCue}, {"game.bin", "x"}}, "game.bin",
                    "game.cue", "game.bin", true, true, false,
                    "Mounting \"game.cue\" instead of \"game.bin\" so the disc's 2 tracks (including CD audio) are "
                    "available."},
        ResolveCase{"BinBesideOneTrackCueIsSilent", {{"game.cue", kOneTrackCue}, {"game.bin", "x"}}, "game.bin",
                    "game.cue", "game.bin", true, true, false, ""},
        ResolveCase{"SplitDumpTrack2",
                    {{"game.cue", kSplitCue}, {"game (Track 1).bin", "x"}, {"game (Track 2).bin", "x"}},
                    "game (Track 2).bin", "game.cue", "game (Track 1).bin", true, true, false,
                    "Mounting \"game.cue\" instead of \"game (Track 2).bin\" so the disc's 2 tracks (including CD "
                    "audio) are available."},
        ResolveCase{"SameStemCueNotReferencingIsSkipped",
                    {{"game.cue", "FILE \"other.bin\" BINARY\n TRACK 01 MODE2/2352\n INDEX 01 00:00:00\n"},
                     {"other.bin", "x"},
                     {"owner.cue", kOneTrackCue},
                     {"game.bin", "x"}},
                    "game.bin", "owner.cue", "game.bin", true, true, false, ""},
        ResolveCase{"IsoWithoutCueUnchanged", {{"game.iso", "x"}}, "game.iso", "game.iso", "game.iso", false,
                    false, false, ""},
        ResolveCase{"OtherExtensionUnchanged", {{"game.cue", kOneTrackCue}, {"game.bin", "x"}, {"game.exe", "x"}},
                    "game.exe", "game.exe", "game.exe", false, false, false, ""},
        ResolveCase{"WaveCueFallsBackToSibling",
                    {{"game.cue", "FILE \"game.wav\" WAVE\n TRACK 01 AUDIO\n INDEX 01 00:00:00\n"},
                     {"game.wav", "x"},
                     {"game.bin", "x"}},
                    "game.cue", "game.bin", "game.bin", false, false, true,
                    "The cue sheet \"game.cue\" does not resolve to a usable BINARY payload; falling back to "
                    "\"game.bin\". CD audio tracks described by the cue will not be available."},
        ResolveCase{"MissingAudioBinFallsBackToDataBin",
                    {{"game.cue", kSplitCue}, {"game (Track 1).bin", "x"}}, "game.cue", "game (Track 1).bin",
                    "game (Track 1).bin", false, false, true,
                    "The cue sheet \"game.cue\" does not resolve to a usable BINARY payload; falling back to "
                    "\"game (Track 1).bin\". CD audio tracks described by the cue will not be available."},
        // The sheet names no audio track: nothing is lost but the sheet.
        ResolveCase{"MistypedFileOfADataOnlyCueFallsBackToSibling",
                    {{"game.cue", "FILE \"game.bni\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"},
                     {"game.bin", "x"}},
                    "game.cue", "game.bin", "game.bin", false, false, true,
                    "The cue sheet \"game.cue\" does not resolve to a usable BINARY payload; falling back to "
                    "\"game.bin\"."},
        ResolveCase{"TwoMissingBins", {{"game.cue", kSplitCue}}, "game.cue", "game.cue", "game.cue", false, false,
                    false,
                    "The cue sheet \"game.cue\" references files that are not next to it: \"game (Track 1).bin\", "
                    "\"game (Track 2).bin\"."},
        ResolveCase{"WaveCueAlone", {{"game.cue", "FILE \"game.wav\" WAVE\n TRACK 01 AUDIO\n"}, {"game.wav", "x"}},
                    "game.cue", "game.cue", "game.cue", false, false, false,
                    "The cue sheet \"game.cue\" references a non-BINARY track payload (WAVE/MP3), which has no "
                    "fixed sector geometry and cannot be mounted."},
        // A sheet that does not parse keeps the image beside it out, so
        // that its mount fails and names the line instead of dropping the
        // tracks it describes without a word.
        ResolveCase{"MisspeltFileLineBesideSameNamedBin",
                    {{"game.cue", "FLIE \"game.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"},
                     {"game.bin", "x"}},
                    "game.cue", "game.cue", "game.cue", false, false, false,
                    "The cue sheet \"game.cue\" names no FILE."},
        ResolveCase{"RefusedSheetBesideSameNamedBin",
                    {{"game.cue", "FILE \"game.bin\" BINARY\n  TRACK 00 MODE2/2352\n    INDEX 01 00:00:00\n"},
                     {"game.bin", "x"}},
                    "game.cue", "game.cue", "game.cue", false, false, false,
                    "The cue sheet \"game.cue\" could not be read."},
        ResolveCase{"SkippedLineInAWaveSheetBesideABin",
                    {{"game.cue", "FILE \"game.wav\" WAVE\n TRAK 01 AUDIO\n"}, {"game.wav", "x"}, {"game.bin", "x"}},
                    "game.cue", "game.cue", "game.cue", false, false, false,
                    "The cue sheet \"game.cue\" references a non-BINARY track payload (WAVE/MP3), which has no "
                    "fixed sector geometry and cannot be mounted."},
        ResolveCase{"NoFile", {{"game.cue", "REM nothing\n"}}, "game.cue", "game.cue", "game.cue", false, false,
                    false, "The cue sheet \"game.cue\" names no FILE."},
        ResolveCase{"UnreadableCue", {}, "gone.cue", "gone.cue", "gone.cue", false, false, false,
                    "The cue sheet \"gone.cue\" could not be read."}));

TEST(ResolveDiscPathTest, RelativePathIsMadeAbsolute) {
  kvtest::TempDir dir;
  kvtest::write_text(dir / "game.iso", "x");
  DiscPathResolution r;
  {
    // The working directory is changed only for this block, so the checks after it run from
    // elsewhere and would fail on a path that still depended on it.
    kvtest::ScopedCwd cwd(dir.path());
    r = resolve_disc_path("game.iso");
  }
  EXPECT_TRUE(r.requested_path.is_absolute());
  // File identity is compared, not text, because the current directory may be reported under
  // another spelling than the temporary folder's, for instance through a symbolic link.
  EXPECT_TRUE(fs::equivalent(r.mount_path, dir / "game.iso"));
}

TEST(ResolveDiscPathTest, SiblingImageFoundByStemScan) {
  // No same-stem candidate for the first extensions; the scan finds GAME.Img.
  kvtest::TempDir dir;
  // A WAVE payload cannot be mounted, which is what sends the resolver looking for an image beside
  // the sheet.
  kvtest::write_text(dir / "game.cue", "FILE \"game.wav\" WAVE\n TRACK 01 AUDIO\n");
  kvtest::write_text(dir / "game.IMG", "x");
  kvtest::write_text(dir / "Game.bin", "x");  // different stem case: not a sibling
  const DiscPathResolution r = resolve_disc_path(dir / "game.cue");
  EXPECT_TRUE(r.fell_back_to_data);
  // The name must come back as it is spelt on disk, with its upper-case extension.
  EXPECT_EQ(r.mount_path.filename(), "game.IMG");
}

TEST(ResolveDiscPathTest, NonUtf8NameDoesNotThrow) {
  kvtest::TempDir dir;
  // The bytes FF and FE never occur in valid UTF-8, so a strict conversion of this name could
  // throw.
  const fs::path cue = dir / std::string("bad\xff\xfe.cue");
  // A sheet without a FILE line forces a message that quotes the file name, which takes the odd
  // bytes through the text formatting.
  kvtest::write_text(cue, "REM nothing\n");
  DiscPathResolution r;
  EXPECT_NO_THROW(r = resolve_disc_path(cue));
  // Only the end of the message is checked, leaving open how the undecodable bytes are shown.
  EXPECT_NE(r.message.find("names no FILE."), std::string::npos);
}

}  // namespace
