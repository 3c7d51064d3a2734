/*
 * Exercises the start-up steps around running a guest disc: the exit trace, the watch list, the
 * hotkey file, the region timing, the texts for failed or replaced disc mounts, the save-slot
 * variables and the netplay disc check. Most tests feed a table of inputs to one function and
 * compare its text or numbers exactly, so a changed message has to be changed here too. Disc cases
 * build small images and cue sheets in temporary directories. Tests that alter global timing or
 * trace pointers save them first and put them back.
 */
#include "frontend/startup_guest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/cpu_state.h"
#include "core/fntrace.h"
#include "core/interrupts.h"
#include "disc/cue_sheet.h"
#include "host/frame_pacer.h"
#include "frontend/startup_devices.h"
#include "frontend/startup_statics.h"
#include "tests/support/temp_dir.h"

using namespace kvtest;

namespace {

// Derives the value from the address, so each dumped word proves where it was read: 0x801FFEC0
// gives 0x7FE0FEC0.
uint32_t fake_read_word(uint32_t addr) { return addr ^ 0xFFFF0000u; }

// A context whose dispatch returned after ten traced calls.
struct ExitTraceFixture : testing::Test {
  TempDir dir;
  CPUState ctx{};
  // The fixture owns this storage while the global ring pointer may refer to it; TearDown puts the
  // earlier pointer back before the vector is freed.
  std::vector<PsxFntraceRecord> ring;
  PsxFntraceRecord* saved_ring = nullptr;
  uint64_t saved_seq = 0;
  void SetUp() override {
    saved_ring = g_fntrace_ring;
    saved_seq = g_fntrace_seq;
    ctx.pc = 0x80012340u;
    ctx.gpr[31] = 0x80010000u;
    ctx.gpr[29] = 0x801FFF02u;  // not a multiple of 4
    ctx.read32 = fake_read_word;
    ring.resize(16);
    // The record keeps sp last, while the trace prints sp before a0. The distinct values 1, 2, 3
    // and 4 for ra, a0, a1 and sp reveal a swapped field.
    for (uint32_t i = 0; i < 16; ++i) ring[i] = PsxFntraceRecord{i, 0x80020000u + i, 1, 2, 3, 0, 0, 0, 4};
  }
  void TearDown() override {
    g_fntrace_ring = saved_ring;
    g_fntrace_seq = saved_seq;
  }
  // Points the globals at the given ring and call count, writes the trace and returns the file's
  // text. The count is one past the newest record, so seq 10 means that records 0 to 9 exist.
  std::string write(uint64_t seq, PsxFntraceRecord* r) {
    g_fntrace_ring = r;
    g_fntrace_seq = seq;
    const auto p = dir / "psx_cps_exit_trace.json";
    EXPECT_TRUE(startup_write_exit_trace(&ctx, p.c_str()));
    return read_text(p);
  }
};

// Ten calls are below the tail limit of 128, so all of them are listed and the six unused ring
// entries are not. The last entry of each list must have no comma after it, or the file would not
// be valid JSON.
TEST_F(ExitTraceFixture, TailAndStackInTheFixedLayout) {
  const std::string t = write(10, ring.data());
  EXPECT_EQ(t.rfind("{\n  \"final_pc\": \"0x80012340\",\n  \"final_ra\": \"0x80010000\",\n"
                    "  \"final_sp\": \"0x801FFF02\",\n  \"fntrace_seq\": 10,\n  \"tail\": [\n",
                    0),
            0u);
  EXPECT_NE(t.find("    {\"seq\":0,\"frame\":0,\"target\":\"0x80020000\",\"ra\":\"0x00000001\",\"sp\":\"0x00000004\","
                   "\"a0\":\"0x00000002\",\"a1\":\"0x00000003\"},\n"),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("{\"seq\":9,\"frame\":9,\"target\":\"0x80020009\",\"ra\":\"0x00000001\",\"sp\":\"0x00000004\","
                   "\"a0\":\"0x00000002\",\"a1\":\"0x00000003\"}\n  ],\n  \"stack\": [\n"),
            std::string::npos)
      << t;
  const auto count = [&](const std::string& needle) {
    int n = 0;
    for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("{\"seq\":"), 10);
  // From sp 0x801FFF02, taking off 64 gives 0x801FFEC2, which rounds down to 0x801FFEC0; 40 words
  // of 4 bytes from there end with the one at 0x801FFF5C.
  EXPECT_EQ(count("{\"addr\":"), 40);
  // (sp - 64) rounded down to a word, up to that start + 156.
  EXPECT_NE(t.find("    {\"addr\":\"0x801FFEC0\",\"val\":\"0x7FE0FEC0\"},\n"), std::string::npos);
  EXPECT_NE(t.find("    {\"addr\":\"0x801FFF5C\",\"val\":\"0x7FE0FF5C\"}\n  ]\n}\n"), std::string::npos);
  EXPECT_EQ(t.substr(t.size() - 8), "}\n  ]\n}\n");
}

TEST_F(ExitTraceFixture, TailKeepsTheLast128InSequenceOrder) {
  // seq 1000 and up map to ring indices 1000 & 0x3FFFFF = themselves.
  std::vector<PsxFntraceRecord> full(1200);
  // The frame equals the index, so a listed entry shows which ring slot it came from.
  for (uint32_t i = 0; i < 1200; ++i) full[i].frame = i;
  // 1100 calls less the 128 kept makes 972 the oldest entry listed and 1099 the newest. The
  // sequence number indexes the vector directly, so it has to hold at least 1100 records.
  const std::string t = write(1100, full.data());
  EXPECT_EQ(t.find("\"seq\":971,"), std::string::npos);
  EXPECT_NE(t.find("{\"seq\":972,\"frame\":972,"), std::string::npos);
  EXPECT_NE(t.find("{\"seq\":1099,\"frame\":1099,"), std::string::npos);
  // Without a ring nothing is listed.
  const std::string empty = write(5, nullptr);
  EXPECT_NE(empty.find("  \"tail\": [\n  ],\n"), std::string::npos);
}

TEST(ExitTrace, UnopenablePathIsSilentlySkipped) {
  CPUState ctx{};
  EXPECT_FALSE(startup_write_exit_trace(&ctx, "/nonexistent-dir/psx_cps_exit_trace.json"));
}

// Empty pieces are skipped without using up a place, and values after the sixth are dropped
// because out has six places. The return value is the count, so only the first n elements are
// compared.
TEST(ParityWatch, CommaListWithEmptyPiecesAndAtMostSix) {
  const struct {
    const char* text;
    std::vector<uint32_t> want;
  } cases[] = {
      {"0x1,,0x2", {1, 2}},
      {"1,2,3,4,5,6,7,8", {1, 2, 3, 4, 5, 6}},
      {",0x80000010,", {0x80000010u}},
      {"010", {8}},  // base 0: octal
      {"", {}},
  };
  for (const auto& c : cases) {
    uint32_t out[6] = {};
    const int n = startup_parse_parity_watch(c.text, out);
    EXPECT_EQ(std::vector<uint32_t>(out, out + n), c.want) << c.text;
  }
}

TEST(HostHotkeys, ConfigIniBesideTheExecutableElseTheCurrentDirectory) {
  TempDir exe_dir;
  TempDir cwd;
  ScopedCwd in(cwd.path());
  const std::string argv0 = (exe_dir / "kestrovan").string();
  // Neither directory holds a config.ini yet, so no path is reported. Once the current directory
  // has one, it is found under its bare relative name.
  EXPECT_STREQ(startup_load_hotkeys(argv0.c_str()), "");
  write_text(cwd / "config.ini", "");
  EXPECT_STREQ(startup_load_hotkeys(argv0.c_str()), "config.ini");
}

TEST(DiscRegion, PalSwitchesBothPeriodsAndTheVblankInterval) {
  const double guest = g_guest_frame_period_ms, host = g_frame_period_ms;
  const uint32_t cycles = vblank_cycles;
  // The match is exact: lower-case pal leaves the timing alone, just like an empty region.
  for (const char* region : {"NTSC-U", "NTSC-J", "", "pal"}) {
    startup_apply_disc_region(region);
    EXPECT_EQ(g_guest_frame_period_ms, guest) << region;
    EXPECT_EQ(g_frame_period_ms, host) << region;
    EXPECT_EQ(vblank_cycles, cycles) << region;
  }
  startup_apply_disc_region("PAL");
  // 20 ms a frame is 50 frames a second, and 50 intervals of 677376 cycles add up to 33868800, the
  // console's CPU clock in hertz.
  EXPECT_EQ(g_guest_frame_period_ms, 20.0);
  EXPECT_EQ(g_frame_period_ms, 20.0);
  EXPECT_EQ(vblank_cycles, 677376u);
  g_guest_frame_period_ms = guest;
  g_frame_period_ms = host;
  vblank_cycles = cycles;
}

// The box says the image was found and verified only when it was read
// whole (every file there and of whole sectors, the sheet whole), names the
// path the user chose, and closes with the advice that fits the reason:
// checking the FILE lines when the chosen sheet names a missing file, and
// selecting the .bin when a .bin of it mounts and the sheet describes no
// audio track that the .bin alone would lose.
struct MountTextCase {
  const char* label;
  std::vector<std::pair<const char*, std::string>> files;  // name, content
  const char* mounted;   // what the drive was given
  const char* selected;  // what the user chose ("" = the same)
  bool found_and_verified;
  const char* mounted_as;  // the "Mounted as:" line's file, or null
  const char* reason;      // a paragraph the text holds
  const char* advice;      // the closing paragraph, "" for none
};

TEST(DiscMount, FailureTextHoldsOnlyWhatIsTrue) {
  // One raw CD sector is 2352 bytes. The good image has 20 of them, 47040 bytes; the cut one ends
  // at 46040, which is a multiple of neither 2352 nor 2048.
  const std::string sector(2352, '\0');
  std::string good;
  for (int i = 0; i < 20; ++i) good += sector;
  const std::string cut = good.substr(0, good.size() - 1000);
  const std::string one_track = "FILE \"game.bin\" BINARY\n TRACK 01 MODE2/2352\n INDEX 01 00:00:00\n";
  const std::string two_tracks = one_track + " TRACK 02 AUDIO\n INDEX 01 00:02:00\n";
  // FLIE is not a command, so the sheet names no file at all even when game.bin lies next to it.
  const std::string misspelt = "FLIE \"game.bin\" BINARY\n TRACK 01 MODE2/2352\n INDEX 01 00:00:00\n";
  // Both hints are named strings because the table stores only their c_str() pointers, which must
  // stay valid until the loop ends.
  const std::string check_files = "If this is a .cue, check that every FILE line it names exists next to it.";
  const std::string take_bin = "If this is a .cue, selecting the .bin directly also works.";
  const MountTextCase cases[] = {
      {"MissingBin", {}, "game.bin", "", false, nullptr, "The drive reported: disc image game.bin does not exist.", ""},
      {"EmptyBinOfATwoTrackCue",
       {{"game.bin", ""}, {"game.cue", two_tracks}},
       "game.bin", "", false, "game.cue",
       "Mounting \"game.cue\" instead of \"game.bin\" so the disc's 2 tracks (including CD audio) are "
       "available.\n\nThe disc image file is empty (0 bytes).",
       ""},
      {"CutBinOfTheChosenCue",
       {{"game.bin", cut}, {"game.cue", one_track}},
       "game.bin", "game.cue", false, nullptr, "is cut short or damaged", ""},
      {"LoneBinCutTo500000Bytes",
       {{"game.bin", std::string(500000, '\0')}},
       "game.bin", "", false, nullptr,
       "The drive reported: image file game.bin is 500000 bytes, not a whole number of 2352- or 2048-byte sectors: "
       "the file is cut short or damaged.",
       ""},
      // Whole 2336-byte sectors, as the sheet says, which the drive cannot read.
      {"WholeImageOfASectorSizeTheDriveCannotRead",
       {{"game.bin", std::string(2336 * 4, '\0')},
        {"game.cue", "FILE \"game.bin\" BINARY\n TRACK 01 MODE2/2336\n INDEX 01 00:00:00\n"}},
       "game.cue", "", true, nullptr, "holds a MODE2/2336 track of 2336-byte sectors", ""},
      {"CueNamingAMissingBin",
       {{"game.cue", "FILE \"gone.bin\" BINARY\n TRACK 01 MODE2/2352\n INDEX 01 00:00:00\n"}},
       "game.cue", "", false, nullptr,
       "The cue sheet \"game.cue\" references files that are not next to it: \"gone.bin\".", check_files.c_str()},
      {"MisspeltCueBesideAGoodBin",
       {{"game.bin", good}, {"game.cue", misspelt}},
       "game.cue", "", false, nullptr,
       "The drive reported: cue sheet game.cue names no FILE (line 1: \"FLIE\" is not a cue sheet command).",
       take_bin.c_str()},
      // The .bin alone mounts, but without the audio track the sheet names.
      {"MisspeltCueWithAnAudioTrack",
       {{"game.bin", good}, {"game.cue", misspelt + " TRACK 02 AUDIO\n INDEX 01 00:00:10\n"}},
       "game.cue", "", false, nullptr, "names no FILE", ""},
      {"RefusedCueWithAnAudioTrack",
       {{"game.bin", good}, {"game.cue", one_track + " TRACK 00 AUDIO\n INDEX 01 00:00:10\n"}},
       "game.cue", "", false, nullptr, "numbers a track 0 on line 4", ""},
  };
  for (const MountTextCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Each row gets its own directory, since rows reuse the names game.bin and game.cue and a
    // leftover sheet could change how the next .bin is mounted.
    kvtest::TempDir dir;
    for (const auto& [name, bytes] : c.files) kvtest::write_text(dir / name, bytes);
    const std::string mounted = (dir / c.mounted).string();
    // Kept empty instead of turning into the directory's own path, because an empty selection
    // means that the mounted path is also the one the user chose.
    const std::string selected = *c.selected ? (dir / c.selected).string() : std::string();
    const std::string text = startup_mount_failure_text(mounted, selected);
    const std::string opening =
        c.found_and_verified
            ? "The disc image was found and verified, but the CD-ROM drive could not mount it, so the game would "
              "boot with an empty drive.\n\n"
            : "The CD-ROM drive could not mount the disc image, so the game would boot with an empty drive.\n\n";
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // check.
    EXPECT_EQ(text.rfind(opening, 0), 0u) << text;
    const std::string shown = selected.empty() ? mounted : selected;
    // Without a mounted_as file the path must be followed directly by a blank line, which also
    // proves that no "Mounted as:" line was written.
    const std::string next = c.mounted_as ? "\nMounted as:\n" + (dir / c.mounted_as).string() + "\n\n" : "\n\n";
    EXPECT_NE(text.find("Selected:\n" + shown + next), std::string::npos) << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    // The last paragraph: the advice, else the drive's reason.
    const std::string last = text.substr(text.rfind("\n\n") + 2);
    // Both hints begin with the same words, so a row without advice can rule out either one with a
    // single search.
    if (*c.advice)
      EXPECT_EQ(last, c.advice) << text;
    else
      EXPECT_EQ(last.find("If this is a .cue"), std::string::npos) << text;
  }
}

// A sheet the reader refuses says why, not only that the mount failed.
TEST(DiscMount, FailureTextGivesTheCueSheetsReason) {
  kvtest::TempDir dir;
  std::string text = "FILE \"game.bin\" BINARY\n";
  // Padding takes the sheet one byte past the limit. The game.bin it names does not exist here
  // either, yet the size must be the reason given.
  text.resize(size_t(KestrovanV4::kMaxCueSheetBytes) + 1, '\n');
  kvtest::write_text(dir / "game.cue", text);
  const std::string box = startup_mount_failure_text((dir / "game.cue").string());
  const std::string reason = "\n\nThe drive reported: cue sheet game.cue is larger than 1024 KiB.";
  // Taking the smaller size keeps the subtraction from wrapping when the text is shorter than the
  // reason, so a wrong text fails the comparison instead of making substr throw.
  EXPECT_EQ(box.substr(box.size() - std::min(box.size(), reason.size())), reason) << box;
}

// A disc mounted as a data file in place of the chosen cue sheet is said,
// with the tracks lost when the sheet has any; a sheet that is used, and a
// drive given another image (a mod's derived disc), are not.
TEST(DiscMount, FallbackToTheDataFileIsSaid) {
  kvtest::TempDir dir;
  // The sheet names game.bni, which does not exist, while game.bin shares the sheet's base name
  // and can be mounted in its place.
  const std::string data = "FILE \"game.bni\" BINARY\n TRACK 01 MODE2/2352\n INDEX 01 00:00:00\n";
  kvtest::write_text(dir / "game.bin", std::string(2352 * 4, '\0'));
  kvtest::write_text(dir / "other.bin", std::string(2352 * 4, '\0'));
  kvtest::write_text(dir / "game.cue", data + " TRACK 02 AUDIO\n INDEX 01 00:00:02\n");
  // The same sheet without an audio track sits in its own directory, since it needs the same file
  // names; its message must leave out the sentence about CD audio.
  kvtest::write_text(dir / "solo/game.cue", data);
  kvtest::write_text(dir / "solo/game.bin", std::string(2352 * 4, '\0'));
  kvtest::write_text(dir / "good.cue", "FILE \"other.bin\" BINARY\n TRACK 01 MODE2/2352\n INDEX 01 00:00:00\n");
  const std::string bin = (dir / "game.bin").string(), cue = (dir / "game.cue").string();
  EXPECT_EQ(startup_disc_fallback_text(bin, cue),
            "The cue sheet \"game.cue\" does not resolve to a usable BINARY payload; falling back to \"game.bin\". "
            "CD audio tracks described by the cue will not be available.");
  // Given the sheet alone, the function has to find the data file itself and arrive at the same
  // text.
  EXPECT_EQ(startup_disc_fallback_text(cue), startup_disc_fallback_text(bin, cue));
  EXPECT_EQ(startup_disc_fallback_text((dir / "solo/game.cue").string()),
            "The cue sheet \"game.cue\" does not resolve to a usable BINARY payload; falling back to \"game.bin\".");
  // These three say nothing: good.cue resolves to its own file, game.bin was chosen directly, and
  // other.bin is not the file that game.cue falls back to.
  EXPECT_EQ(startup_disc_fallback_text((dir / "good.cue").string()), "");
  EXPECT_EQ(startup_disc_fallback_text(bin), "");
  EXPECT_EQ(startup_disc_fallback_text((dir / "other.bin").string(), cue), "");
}

}  // namespace

namespace {

// The whole text must be a decimal number: a trailing letter or a 0x prefix gives -1, as do null,
// empty text and numbers outside 0 to 11.
TEST(LoadSlot, DecimalZeroToElevenElseIgnored) {
  const struct {
    const char* text;
    int want;
  } cases[] = {{"0", 0}, {"11", 11}, {"12", -1}, {"-1", -1}, {"", -1}, {nullptr, -1}, {"3x", -1}, {"0x3", -1}};
  for (const auto& c : cases) EXPECT_EQ(startup_load_slot(c.text), c.want) << (c.text ? c.text : "(null)");
}

// A value that is not used is named with what it must be; a usable, empty or
// absent one says nothing.
TEST(SlotVariables, AValueNotUsedIsNamedWithTheRange) {
  const std::string range = " is not a save-state slot (the slots are 0 to 11)";
  const std::string form =
      " ignored: the value must be <frame>:<slot>, a frame number, a colon and a save-state slot from 0 to 11";
  // When the frame part is good, only the slot part is quoted, so "300:" ends in an empty pair of
  // quotes. Text without a colon or with a frame that is not a number gets the message about the
  // form, and a frame that overflows has its own. A newline in the value is shown as ? to keep the
  // warning on one line.
  const struct {
    const char* name;
    const char* text;
    std::string said;
  } cases[] = {
      {"PSX_LOAD_SLOT", "3", ""},
      {"PSX_LOAD_SLOT", "", ""},
      {"PSX_LOAD_SLOT", nullptr, ""},
      {"PSX_LOAD_SLOT", "12", "kestrovan: WARNING: PSX_LOAD_SLOT=12 ignored: \"12\"" + range},
      {"PSX_LOAD_SLOT", "-1", "kestrovan: WARNING: PSX_LOAD_SLOT=-1 ignored: \"-1\"" + range},
      {"PSX_LOAD_SLOT", "slot3", "kestrovan: WARNING: PSX_LOAD_SLOT=slot3 ignored: \"slot3\"" + range},
      {"PSX_LOAD_SLOT", "3\n", "kestrovan: WARNING: PSX_LOAD_SLOT=3? ignored: \"3?\"" + range},
      {"PSX_SAVE_SLOT_AT", "300:3", ""},
      {"PSX_SAVE_SLOT_AT", "300:12", "kestrovan: WARNING: PSX_SAVE_SLOT_AT=300:12 ignored: \"12\"" + range},
      {"PSX_SAVE_SLOT_AT", "300:", "kestrovan: WARNING: PSX_SAVE_SLOT_AT=300: ignored: \"\"" + range},
      {"PSX_SAVE_SLOT_AT", "300", "kestrovan: WARNING: PSX_SAVE_SLOT_AT=300" + form},
      {"PSX_SAVE_SLOT_AT", "abc:3", "kestrovan: WARNING: PSX_SAVE_SLOT_AT=abc:3" + form},
      {"PSX_SAVE_SLOT_AT", "99999999999999999999:3",
       "kestrovan: WARNING: PSX_SAVE_SLOT_AT=99999999999999999999:3 ignored: the frame number is too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + (c.text ? c.text : "(absent)"));
    EXPECT_EQ(startup_slot_env_warning(c.name, c.text), c.said);
  }
}

TEST(SaveSlotAt, FrameColonSlotElseIgnored) {
  // The frame needs 64 bits, as 9000000000 does not fit in 32, and twenty nines are too many even
  // for 64. The slot is read as decimal with leading zeros allowed, so 011 is 11 and not octal 9.
  const struct {
    const char* text;
    int ok;
    uint64_t frame;
    int slot;
  } cases[] = {{"300:3", 1, 300, 3},  {"0:0", 1, 0, 0},   {"9000000000:11", 1, 9000000000ull, 11},
               {"300:12", 0, 0, -1},  {"300", 0, 0, -1},  {":3", 0, 0, -1},
               {"30x:3", 0, 0, -1},   {"-1:3", 0, 0, -1}, {"300:", 0, 0, -1},
               {"", 0, 0, -1},        {nullptr, 0, 0, -1}, {"99999999999999999999:1", 0, 0, -1},
               {"300:011", 1, 300, 11}};
  for (const auto& c : cases) {
    // A refused text must leave both outputs at these values, even when one half is good: 300:12
    // still ends with frame 0.
    uint64_t frame = 0;
    int slot = -1;
    const char* name = c.text ? c.text : "(null)";
    EXPECT_EQ(startup_save_slot_at(c.text, &frame, &slot), c.ok) << name;
    EXPECT_EQ(frame, c.frame) << name;
    EXPECT_EQ(slot, c.slot) << name;
  }
}

}  // namespace

namespace {

TEST(ExitHalt, MessageNamesTheRealPc) {
  // The dash in the message takes three bytes in UTF-8, so the byte length is larger than the
  // number of characters shown.
  char msg[128];
  startup_exit_halt_message(0x80030ABCu, msg, sizeof msg);
  EXPECT_STREQ(msg, "top-level dispatch returned PC=0x80030ABC (abnormal boot exit — inspect live)");
}

}  // namespace

namespace {

TEST(NetplayDiscCheck, RefusedWithoutADiscOrWithAnUnreadableOne) {
  TempDir dir;
  // The second row holds only the start of its line, since a reason follows the bracket; the
  // output is therefore compared as a prefix.
  const struct {
    std::string disc;
    std::string line;
  } cases[] = {
      {"", "kestrovan: netplay refused — no verified disc TOC fingerprint (mount the supported .cue dump)\n"},
      {(dir / "missing.cue").string(), "kestrovan: netplay refused — disc mount not valid for online ("},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    // A result of 1 means refused, and the session flag must then be false as well.
    EXPECT_EQ(startup_netplay_disc_check(c.disc, "SLUS-00001"), 1) << c.disc;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind(c.line, 0), 0u) << out;
    EXPECT_FALSE(g_session_netplay_disc_ok);
  }
}

}  // namespace
