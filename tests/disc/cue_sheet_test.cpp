// Cue sheets: FILE lines and their names and types, TRACK and INDEX
// positions, which lines count and which are ignored, the sheet queries,
// resolving FILE names next to the sheet, and the extension test.
#include "disc/cue_sheet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "disc_test_support.h"
#include "support/temp_dir.h"

using namespace KestrovanV4;
namespace fs = std::filesystem;

// The largest single allocation of this program while `s_watch_allocations`
// is set. The sanitizer builds keep their own allocator.
#if defined(__SANITIZE_ADDRESS__)
#define KV_COUNT_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// This test is nested in its own #if because a compiler without __has_feature could not parse the
// call in the same condition as the defined() check.
#define KV_COUNT_ALLOCATIONS 0
#endif
#endif
#ifndef KV_COUNT_ALLOCATIONS
// Reached when neither sanitizer test matched. The macro must end up defined either way, since
// ASmallSheetTakesWhatItHolds also uses it in an ordinary if.
#define KV_COUNT_ALLOCATIONS 1
#endif

namespace {
// Constant-initialised, so operator new below can read it even while other static objects are
// still being built. It is atomic because an allocation may come from any thread.
std::atomic<bool> s_watch_allocations{false};
std::atomic<size_t> s_largest_allocation{0};
}  // namespace

#if KV_COUNT_ALLOCATIONS
// The replacement pair is malloc and free on both sides, which the
// compiler's pairing check does not see through.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  // The flag is checked first, so allocations outside the watched stretch leave the record alone.
  // Only the maximum is kept: sizes 100, 5000 and 300 leave 5000.
  if (s_watch_allocations.load(std::memory_order_relaxed) && n > s_largest_allocation.load())
    s_largest_allocation.store(n);
  // malloc(0) may return null, which would look like a failed allocation here, while operator new
  // must give a non-null pointer even for size 0. So an empty request asks for one byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  // Callers of this form of new do not check for null, so failure has to be an exception.
  throw std::bad_alloc();
}
// Must stay paired with the malloc above. The default array forms of new and delete forward to
// these, so they are covered too; free accepts null, as delete requires.
void operator delete(void* p) noexcept { std::free(p); }
// The compiler may call this sized form instead of the plain one; free needs no size, so it is
// dropped.
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
#endif

namespace {

// Writes the text as disc.cue inside the test's own directory, so FILE names resolve against
// whatever the test put there. A second call with the same directory replaces the sheet.
CueSheet parse_text(const kvtest::TempDir& dir, const std::string& text) {
  kvtest::write_text(dir / "disc.cue", text);
  return parse_cue_sheet(dir / "disc.cue");
}

// One FILE line and what the parser should make of it. With accepted false, the name and binary
// members are not looked at.
struct FileLineCase {
  const char* line;
  bool accepted;
  const char* name;
  bool binary;
};
// GoogleTest finds this by argument-dependent lookup; without it a failing case would be shown as
// a dump of the struct's bytes.
void PrintTo(const FileLineCase& c, std::ostream* os) { *os << c.line; }

class CueFileLine : public ::testing::TestWithParam<FileLineCase> {};

TEST_P(CueFileLine, NameAndType) {
  const FileLineCase& c = GetParam();
  kvtest::TempDir dir;
  // The added newline ends the line, so the case that ends in \r becomes a CRLF line and proves
  // that the \r does not stick to the type.
  CueSheet s = parse_text(dir, std::string(c.line) + "\n");
  // A refused FILE line does not make the sheet unparsed: parsed is true for the refused cases as
  // well.
  ASSERT_TRUE(s.parsed);
  if (!c.accepted) {
    EXPECT_TRUE(s.files.empty());
    return;
  }
  // Asserted, not just expected, because the checks below index files[0].
  ASSERT_EQ(s.files.size(), 1u);
  EXPECT_EQ(s.files[0].name, c.name);
  EXPECT_EQ(s.files[0].binary, c.binary);
  // The directory holds nothing but the sheet, so no name can match a file. The path is then the
  // plain join of directory and name, and found stays false.
  EXPECT_EQ(s.files[0].path, dir.path() / c.name);
  EXPECT_FALSE(s.files[0].found);
  EXPECT_EQ(s.has_non_binary_file(), !c.binary);
}

// Quotes let a name hold spaces, and an unclosed quote refuses the line. The name keeps its
// spelling, while FILE and BINARY match in any case. A missing or different type still gives a
// file, just not a binary one, and BINARYX shows that the whole type word has to match.
INSTANTIATE_TEST_SUITE_P(
    Lines, CueFileLine,
    ::testing::Values(
        FileLineCase{"FILE \"Game (Track 1).bin\" BINARY", true, "Game (Track 1).bin", true},
        FileLineCase{"FILE game.bin binary", true, "game.bin", true},
        FileLineCase{"  file \"Lower.Bin\" Binary", true, "Lower.Bin", true},
        FileLineCase{"FILE\t\"tab.bin\"\tBINARY\r", true, "tab.bin", true},
        FileLineCase{"FILE \"game.wav\" WAVE", true, "game.wav", false},
        FileLineCase{"FILE \"game.bin\"", true, "game.bin", false},
        FileLineCase{"FILE game.bin BINARYX", true, "game.bin", false},
        FileLineCase{"FILE game.bin MOTOROLA", true, "game.bin", false},
        // CDTEXTFILE contains FILE: a FILE line whose type is empty.
        FileLineCase{"CDTEXTFILE \"disc.cdt\"", true, "disc.cdt", false},
        // Any line containing FILE is one, wherever the word stands.
        FileLineCase{"REM PROFILE x.bin BINARY", true, "x.bin", true},
        FileLineCase{"FILE \"\" BINARY", false, "", false},
        FileLineCase{"FILE \"game.bin BINARY", false, "", false},
        FileLineCase{"FILE", false, "", false},
        FileLineCase{"FILE   ", false, "", false}));

// The label becomes the test's name in the instantiation below, so it must be unique and hold only
// letters, digits and underscores.
struct TrackCase {
  const char* label;
  const char* sheet;
  // Filled by position: number, audio, file index, INDEX 01 frame, INDEX 00 frame, has INDEX 00.
  // The INDEX 01 frame comes before the INDEX 00 frame.
  std::vector<CueTrack> tracks;
};
void PrintTo(const TrackCase& c, std::ostream* os) { *os << c.label; }

class CueTracks : public ::testing::TestWithParam<TrackCase> {};

// A track enters the list only when its INDEX 01 is read, so a TRACK line alone, or one with only
// INDEX 00, leaves no entry.
TEST_P(CueTracks, CompleteTracksOnly) {
  const TrackCase& c = GetParam();
  kvtest::TempDir dir;
  CueSheet s = parse_text(dir, c.sheet);
  ASSERT_TRUE(s.parsed);
  // Equal sizes are required before the loop, which indexes both lists, and this also catches a
  // surplus track.
  ASSERT_EQ(s.tracks.size(), c.tracks.size());
  for (size_t i = 0; i < c.tracks.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(s.tracks[i].number, c.tracks[i].number);
    EXPECT_EQ(s.tracks[i].audio, c.tracks[i].audio);
    EXPECT_EQ(s.tracks[i].file_index, c.tracks[i].file_index);
    // Positions are frames from the start of the file at 75 a second: 10:02:00 is (10 * 60 + 2) *
    // 75 = 45150.
    EXPECT_EQ(s.tracks[i].index1_frame, c.tracks[i].index1_frame);
    EXPECT_EQ(s.tracks[i].index0_frame, c.tracks[i].index0_frame);
    // The flag is needed because frame 0 is a valid INDEX 00: TrackWithoutType expects frame 0
    // with the flag set, TwoSeconds frame 0 with it clear.
    EXPECT_EQ(s.tracks[i].has_index0, c.tracks[i].has_index0);
  }
}

// TRACK opens a track, INDEX 00 records its pregap, and INDEX 01 completes and closes it; further
// INDEX lines are ignored until the next TRACK. PREGAP does not shift positions. In
// OversizedPositionSkipped, 999999 minutes is 999999 * 4500 = 4499995500 frames, above the 32-bit
// maximum of 4294967295. That line leaves the track open, as does the next, so the third INDEX 01
// supplies frame 7.
INSTANTIATE_TEST_SUITE_P(
    Sheets, CueTracks,
    ::testing::Values(
        TrackCase{"TwoSeconds", "FILE a.bin BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:02:00\n",
                  {{1, false, 0, 150, 0, false}}},
        TrackCase{"OneMinute", "FILE a.bin BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 01:00:00\n",
                  {{1, false, 0, 4500, 0, false}}},
        // No range check on the frame part.
        TrackCase{"Frame80", "FILE a.bin BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:80\n",
                  {{1, false, 0, 80, 0, false}}},
        TrackCase{"Pregap",
                  "FILE a.bin BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n"
                  "TRACK 02 AUDIO\nINDEX 00 10:00:00\nINDEX 01 10:02:00\n",
                  {{1, false, 0, 0, 0, false}, {2, true, 0, 45150, 45000, true}}},
        TrackCase{"CrLfAndLowerCase",
                  "file a.bin binary\r\ntrack 01 audio\r\nindex 01 00:00:01\r\n",
                  {{1, true, 0, 1, 0, false}}},
        TrackCase{"OtherCommandsIgnored",
                  "REM GENRE Game\r\nCATALOG 0000000000000\nTITLE \"x\"\nPERFORMER \"y\"\n"
                  "FILE a.bin BINARY\nTRACK 01 AUDIO\nFLAGS DCP\nISRC ABCDE1234567\n"
                  "PREGAP 00:02:00\nINDEX 01 00:00:00\nPOSTGAP 00:02:00\n",
                  {{1, true, 0, 0, 0, false}}},
        TrackCase{"IndexBeforeTrack", "FILE a.bin BINARY\nINDEX 01 00:00:00\n", {}},
        TrackCase{"IndexBeforeFile", "TRACK 01 AUDIO\nINDEX 01 00:00:00\n", {}},
        TrackCase{"IndexAfterIndex01Ignored",
                  "FILE a.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nINDEX 01 00:05:00\n"
                  "INDEX 00 00:01:00\n",
                  {{1, true, 0, 0, 0, false}}},
        TrackCase{"TrackWithoutIndex01", "FILE a.bin BINARY\nTRACK 01 AUDIO\nINDEX 00 00:00:00\n",
                  {}},
        TrackCase{"OtherIndexNumbersIgnored",
                  "FILE a.bin BINARY\nTRACK 01 AUDIO\nINDEX 02 00:09:00\nINDEX 01 00:01:00\n",
                  {{1, true, 0, 75, 0, false}}},
        // A TRACK line without a type does not scan: its INDEX lines belong
        // to the open track before it.
        TrackCase{"TrackWithoutType",
                  "FILE a.bin BINARY\nTRACK 01 AUDIO\nINDEX 00 00:00:00\nTRACK 02\n"
                  "INDEX 01 00:02:00\n",
                  {{1, true, 0, 150, 0, true}}},
        TrackCase{"TrackWithoutTypeAfterClosedTrack",
                  "FILE a.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nTRACK 02\n"
                  "INDEX 01 00:02:00\n",
                  {{1, true, 0, 0, 0, false}}},
        // A FILE line ends the open track, accepted or not; a track after a
        // refused FILE line still belongs to the FILE accepted before it.
        TrackCase{"FileEndsOpenTrack",
                  "FILE a.bin BINARY\nTRACK 01 AUDIO\nFILE b.bin BINARY\nINDEX 01 00:00:00\n", {}},
        TrackCase{"TrackAfterRefusedFile",
                  "FILE a.bin BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\nFILE \"\" BINARY\n"
                  "TRACK 02 AUDIO\nINDEX 01 00:00:00\n",
                  {{1, false, 0, 0, 0, false}, {2, true, 0, 0, 0, false}}},
        TrackCase{"TwoFiles",
                  "FILE \"a (Track 1).bin\" BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n"
                  "FILE \"a (Track 2).bin\" BINARY\nTRACK 02 MODE2/2352\nINDEX 00 00:00:00\n"
                  "INDEX 01 00:02:00\n",
                  {{1, true, 0, 0, 0, false}, {2, false, 1, 150, 0, true}}},
        // A position that does not fit in 32 bits is no position; the line
        // is skipped rather than wrapped.
        TrackCase{"OversizedPositionSkipped",
                  "FILE a.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 999999:00:00\n"
                  "INDEX 01 00:00:99999999999\nINDEX 01 00:00:07\n",
                  {{1, true, 0, 7, 0, false}}}),
    [](const ::testing::TestParamInfo<TrackCase>& info) { return info.param.label; });

// usable() is stricter than parsed: it needs at least one FILE, with each one binary and present
// as a file on disk.
TEST(CueSheetQueries, UsableNeedsEveryFileBinaryAndFound) {
  kvtest::TempDir dir;
  kvtest::write_text(dir / "a.bin", "x");
  kvtest::write_text(dir / "b.bin", "x");
  fs::create_directories(dir / "folder.bin");
  struct Case {
    const char* sheet;
    bool usable;
  } cases[] = {
      {"FILE a.bin BINARY\nFILE b.bin BINARY\n", true},
      {"FILE a.bin BINARY\nFILE missing.bin BINARY\n", false},
      {"FILE a.bin BINARY\nFILE b.bin WAVE\n", false},
      {"FILE folder.bin BINARY\n", false},  // a directory is not found
      {"", false},                          // parsed, but no file
      {"REM nothing\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sheet);
    CueSheet s = parse_text(dir, c.sheet);
    EXPECT_TRUE(s.parsed);
    EXPECT_EQ(s.usable(), c.usable);
  }
  // A sheet that does not exist comes back as an object with parsed false, not as an exception,
  // and its queries can still be called.
  CueSheet missing = parse_cue_sheet(dir / "nothing.cue");
  EXPECT_FALSE(missing.parsed);
  EXPECT_FALSE(missing.usable());
}

// data_file_index() picks the file that holds a data track, and falls back to 0 when there is
// none.
TEST(CueSheetQueries, DataFileIndex) {
  kvtest::TempDir dir;
  CueSheet audio_first = parse_text(dir,
                                    "FILE a.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n"
                                    "FILE b.bin BINARY\nTRACK 02 MODE2/2352\nINDEX 01 00:00:00\n");
  EXPECT_EQ(audio_first.data_file_index(), 1u);
  CueSheet no_tracks = parse_text(dir, "FILE a.bin BINARY\nFILE b.bin BINARY\n");
  EXPECT_EQ(no_tracks.data_file_index(), 0u);
  // The only track lies in b.bin, index 1, yet 0 is expected: the fallback is the first file, not
  // the file of the first audio track.
  CueSheet all_audio = parse_text(dir,
                                  "FILE a.bin BINARY\nFILE b.bin BINARY\nTRACK 01 AUDIO\n"
                                  "INDEX 01 00:00:00\n");
  EXPECT_EQ(all_audio.data_file_index(), 0u);
}

// Each FILE takes the type and sector size of the first TRACK inside it.
TEST(CueSheetQueries, EachFileTakesItsFirstTracksSectorSize) {
  kvtest::TempDir dir;
  // The type comes from the TRACK line itself, so TRACK 04, which has no INDEX, still sets c.bin's
  // type. TRACK 02 does not replace what TRACK 01 gave a.bin.
  CueSheet s = parse_text(dir,
                          "TRACK 01 MODE1/2048\n"  // before any FILE: belongs to none
                          "FILE a.bin BINARY\n  TRACK 01 mode2/2352\n  INDEX 01 00:00:00\n"
                          "  TRACK 02 MODE1/2048\n  INDEX 01 00:10:00\n"
                          "FILE b.bin BINARY\n  TRACK 03 AUDIO\n  INDEX 01 00:00:00\n"
                          "FILE c.bin BINARY\n  TRACK 04 CDG\n"
                          "FILE d.bin BINARY\n  TRACK 05 MODE2/x\n"
                          "FILE e.bin BINARY\n");
  // Types are expected in upper case whatever the sheet used. The size is 0 when the type has no
  // readable size, as in MODE2/x, or when the file has no track.
  struct Expect {
    const char* type;
    uint32_t bytes;
  } expect[] = {{"MODE2/2352", 2352}, {"AUDIO", 2352}, {"CDG", 2448}, {"MODE2/X", 0}, {"", 0}};
  ASSERT_EQ(s.files.size(), std::size(expect));
  for (size_t i = 0; i < s.files.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(s.files[i].track_type, expect[i].type);
    EXPECT_EQ(s.files[i].sector_bytes, expect[i].bytes);
  }
}

// The first line the parser could not use is kept, with its number, so a
// sheet that fails can say where; ignorable commands and blank lines are
// not noted.
TEST(CueSheetQueries, NotesTheFirstUnreadableLine) {
  kvtest::TempDir dir;
  struct Case {
    const char* sheet;
    const char* note;
  } cases[] = {
      {"REM x\nTITLE \"t\"\n\nFILE a.bin BINARY\nTRACK 01 MODE2/2352\nFLAGS DCP\nPREGAP 00:02:00\n"
       "INDEX 01 00:00:00\n",
       ""},
      {"FILE a.bin BINARY\nTRACK 01\nINDEX 01 00:00:00\n",
       "line 2: TRACK needs a number and a type, as in TRACK 01 MODE2/2352"},
      {"FILE a.bin BINARY\nTRACK 01 MODE2/2352\n  INDEX 01 0:02\n",
       "line 3: INDEX needs a number and a position mm:ss:ff, as in INDEX 01 00:00:00"},
      {"FILE \"a.bin BINARY\nTRACK 01 MODE2/2352\n",
       "line 1: FILE needs a file name and a type, as in FILE \"game.bin\" BINARY"},
      {"FILE a.bin BINARY\nTRAK 01 MODE2/2352\nINDX 01 00:00:00\n",
       "line 2: \"TRAK\" is not a cue sheet command"},
      {"\x7f\x01\x02 junk\n", "line 1: \"???\" is not a cue sheet command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sheet);
    CueSheet s = parse_text(dir, c.sheet);
    // An unreadable line only leaves a note; the sheet still counts as parsed, unlike one with a
    // track number out of range.
    EXPECT_TRUE(s.parsed);
    EXPECT_EQ(s.note, c.note);
  }
}

TEST(CueSheetQueries, OversizedSheetIsNotRead) {
  kvtest::TempDir dir;
  std::string text = "FILE a.bin BINARY\n";
  // One byte over the limit. The padding is blank lines, so nothing but the size can be the reason
  // for refusal.
  text.resize(size_t(kMaxCueSheetBytes) + 1, '\n');
  kvtest::write_text(dir / "big.cue", text);
  EXPECT_FALSE(parse_cue_sheet(dir / "big.cue").parsed);
  EXPECT_EQ(parse_cue_sheet(dir / "big.cue").error, "is larger than 1024 KiB");
  // Cut to exactly the limit, which is still accepted; the FILE line at the front survives the
  // cut.
  text.resize(size_t(kMaxCueSheetBytes));
  kvtest::write_text(dir / "big.cue", text);
  CueSheet at_limit = parse_cue_sheet(dir / "big.cue");
  EXPECT_TRUE(at_limit.parsed);
  EXPECT_EQ(at_limit.files.size(), 1u);
}

// A small sheet takes memory by its size, not the 1 MiB limit.
TEST(CueSheetQueries, ASmallSheetTakesWhatItHolds) {
  // Without the replaced operator new the record would stay 0 and the check below would pass
  // without testing anything. A plain if keeps the rest compiled in both builds.
  if (!KV_COUNT_ALLOCATIONS) GTEST_SKIP() << "allocations are the sanitizer's here";
  kvtest::TempDir dir;
  kvtest::write_text(dir / "disc.cue", "FILE \"a.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
  // The record is cleared before the flag goes up and the flag drops right after the parse, so the
  // fixture's and the assertions' own allocations are not counted.
  s_largest_allocation = 0;
  s_watch_allocations = true;
  const CueSheet sheet = parse_cue_sheet(dir / "disc.cue");
  s_watch_allocations = false;
  ASSERT_TRUE(sheet.parsed) << sheet.error;
  // 64 KiB is a sixteenth of the limit: room for ordinary stream buffers, but a buffer sized to
  // the 1 MiB limit would fail.
  EXPECT_LT(s_largest_allocation.load(), size_t(64 * 1024));
}

// A disc has tracks 1-99: a sheet numbering another track, or holding more
// tracks or files than that, is refused whole with the reason.
TEST(CueSheetQueries, RefusesTracksAndFilesBeyondADisc) {
  std::string hundred_tracks = "FILE a.bin BINARY\n", hundred_files, ninety_nine = "FILE a.bin BINARY\n";
  for (int t = 1; t <= 100; ++t) {
    // t % 99 + 1 stays within 1-99 (1 gives 2, 98 gives 99, 99 gives 1, 100 gives 2), so the
    // hundredth track can only fail on the count. It also shows that tracks need not be in
    // ascending order.
    const std::string track = "TRACK " + std::to_string(t % 99 + 1) + " AUDIO\nINDEX 01 00:00:00\n";
    hundred_tracks += track;
    if (t <= 99) ninety_nine += track;
    hundred_files += "FILE a.bin BINARY\n";
  }
  const struct {
    std::string text;
    const char* error;  // null: accepted
  } cases[] = {
      {"FILE a.bin BINARY\nTRACK 00 AUDIO\nINDEX 01 00:00:00\n", "numbers a track 0 on line 2 (tracks are numbered 1-99)"},
      {"FILE a.bin BINARY\n TRACK 100 AUDIO\n", "numbers a track 100 on line 2 (tracks are numbered 1-99)"},
      {"FILE a.bin BINARY\nTRACK -1 AUDIO\n", "numbers a track -1 on line 2 (tracks are numbered 1-99)"},
      {hundred_tracks, "has more than 99 tracks (line 201)"},
      {hundred_files, "names more than 99 files (line 100)"},
      {ninety_nine, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    kvtest::TempDir dir;
    const CueSheet s = parse_text(dir, c.text);
    EXPECT_EQ(s.parsed, c.error == nullptr);
    EXPECT_EQ(s.error, c.error ? c.error : "");
    if (c.error) {
      EXPECT_TRUE(s.files.empty());
      EXPECT_TRUE(s.tracks.empty());
    }
  }
  kvtest::TempDir dir;
  EXPECT_EQ(parse_text(dir, ninety_nine).tracks.size(), 99u);
}

// resolve_cue_relative_file() returns a path even when nothing is there: the joined name with
// backslashes turned into slashes.
TEST(CueResolve, FileNames) {
  kvtest::TempDir dir;
  kvtest::write_text(dir / "GAME.BIN", "x");
  kvtest::write_text(dir / "sub" / "Disc.bin", "x");
  kvtest::write_text(dir / "both.bin", "x");
  // Differs from the file above only in case, so the test needs a case-sensitive file system to
  // have two files here.
  kvtest::write_text(dir / "BOTH.BIN", "x");
  const fs::path base = dir.path();
  struct Case {
    std::string name;
    fs::path expected;
  } cases[] = {
      {"GAME.BIN", base / "GAME.BIN"},
      {"game.bin", base / "GAME.BIN"},           // only the upper-case file exists
      {"sub\\disc.bin", base / "sub/Disc.bin"},  // backslashes, then the case fallback
      {"sub/DISC.BIN", base / "sub/Disc.bin"},
      {"SUB/disc.bin", base / "SUB/disc.bin"},   // only the last component is matched
      {"both.bin", base / "both.bin"},           // an exact match wins
      {"missing.bin", base / "missing.bin"},
      {"other\\missing.bin", base / "other/missing.bin"},
      {(base / "GAME.BIN").string(), base / "GAME.BIN"},  // absolute names are kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_cue_relative_file(base, c.name), c.expected);
  }
}

TEST(CueResolve, CaseFallbackMakesTheFileFound) {
  kvtest::TempDir dir;
  kvtest::write_text(dir / "GAME.BIN", "x");
  CueSheet s = parse_text(dir, "FILE \"game.bin\" BINARY\n");
  ASSERT_EQ(s.files.size(), 1u);
  // The name keeps the sheet's spelling, while the path takes the spelling on disk.
  EXPECT_EQ(s.files[0].name, "game.bin");
  EXPECT_EQ(s.files[0].path, dir / "GAME.BIN");
  EXPECT_TRUE(s.files[0].found);
  EXPECT_TRUE(s.usable());
}

// Only the part from the last dot of the last component counts, and a name whose only dot is its
// first character has no extension. So ".cue" does not match, while "..cue" does.
TEST(CuePathExtension, CaseInsensitive) {
  struct Case {
    const char* path;
    const char* ext;
    bool expected;
  } cases[] = {
      {"GAME.CUE", ".cue", true},      {"dir/game.Cue", ".CUE", true},
      {"game.cue.bak", ".cue", false}, {".cue", ".cue", false},
      {"..cue", ".cue", true},         {"game", ".cue", false},
      {".", ".", false},               {"..", ".", false},
      {"game.cu", ".cue", false},      {"dir.cue/game", ".cue", false},
      {"game.", ".", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(path_has_extension_ci(c.path, c.ext), c.expected);
  }
  // A null extension is allowed and matches nothing.
  EXPECT_FALSE(path_has_extension_ci("game.cue", nullptr));
}

}  // namespace
