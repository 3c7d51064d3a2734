/*
 * Exercises how a disc image is picked before launch: turning a cue sheet into its data file,
 * working out which serial to expect, checking the image, and choosing between the command line,
 * the configured path, disc.cfg and the file dialog. Most tests build small images in temporary
 * directories, call the selection functions in-process and compare the returned path with the
 * recorded message boxes, dialog requests and captured stderr. Queued answers stand in for the
 * user, so they must be set before the call that opens the dialog. The last test runs the whole
 * program instead and looks at its exit code and output.
 */
#include "frontend/disc_selection.h"

#include <gtest/gtest.h>

#include "disc/cdrom.h"
#include "disc/disc_test_support.h"
#include "first_run_fixture.h"
#include "frontend/runtime_paths.h"
#include "platform/process.h"
#include "support/program_copy.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Titles the message box shown before the dialog; in headless mode the same words start the text
// on stderr.
const char kStep2Caption[] = "Kestrovan \u2014 game disc image needed";
// Title of the file dialog itself, which the headless message quotes as the prompt it cannot show.
const char kStep2Title[] =
    "Kestrovan \u2014 Step 2 of 2: select Kestrovan disc image (.cue / .bin / .img / .iso / .car / .chd)";
// Ends every warning that still lets the launch go on; the not-found report, which refuses the
// image, does without it.
const char kWarningTail[] = "\n\nThis may be the wrong game or a corrupt image. The runtime will try to run it anyway.";

// A cooked image whose SYSTEM.CNF names the boot file of `serial` (empty: PSX.EXE).
fs::path disc_image(const fs::path& p, const std::string& serial) {
  // The 24 sectors matter to the truncation case in ValidationReports, which expects the number in
  // its message.
  disc_test::CookedImage im(24);
  im.pvd("KV", 18, 2048);
  std::string boot = "BOOT = cdrom:\\PSX.EXE;1";
  // The character at index 4 is dropped and a dot goes in before index 8: "SLUS-00001" gives
  // "SLUS" + "_" + "000" + "." + "01", so the line reads BOOT = cdrom:\SLUS_000.01;1. A non-empty
  // serial shorter than 8 characters would make substr throw.
  if (!serial.empty()) boot = "BOOT = cdrom:\\" + serial.substr(0, 4) + "_" + serial.substr(5, 3) + "." + serial.substr(8) + ";1";
  std::memcpy(im.sector(20), boot.data(), boot.size());
  return im.save(p);
}

// Adds two things to the shared first-run fixture: clean-up of the global serial table, and a
// resolve() that keeps what was printed.
class DiscSelection : public kvtest::FirstRunTest {
 protected:
  void TearDown() override {
    // The table is global, so entries left by ExpectedSerial would outlive that test and give
    // unlisted disc names an empty expected serial in later ones.
    g_disc_serials.clear();
    FirstRunTest::TearDown();
  }
  // Resolution with stderr captured into `err`.
  fs::path resolve(const fs::path& configured, const char* disc, const std::string& id) {
    // Googletest allows one stderr capture at a time, so the capture is opened and closed around
    // this single call.
    testing::internal::CaptureStderr();
    fs::path r = resolve_disc_for_runtime(configured, disc, id, argv0());
    err = testing::internal::GetCapturedStderr();
    return r;
  }
  // Holds the output of the latest resolve() call; each call overwrites it.
  std::string err;
};

}  // namespace

// The files are all empty here, so a blank cue sheet gives way to a .bin of the same stem. The
// upper-case row expects the name as it is spelled on disk, game.BIN, not one built by swapping
// the extension.
TEST_F(DiscSelection, NormalisationTurnsACueIntoItsBin) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::string given;
    std::string expected;
  };
  const Case cases[] = {
      {"cue with a .bin beside it", {"game.cue", "game.bin"}, "game.cue", "game.bin"},
      {"any case of .cue", {"game.Cue", "game.bin"}, "game.Cue", "game.bin"},
      {"an upper-case .BIN", {"game.CUE", "game.BIN"}, "game.CUE", "game.BIN"},
      {"a cue without its .bin stays", {"game.cue", "game (Track 1).bin"}, "game.cue", "game.cue"},
      {"other extensions are kept", {"game.iso", "game.bin"}, "game.iso", "game.iso"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a new directory, so a game.bin from an earlier row cannot satisfy a later one.
    kvtest::TempDir d;
    for (const std::string& f : c.files) kvtest::write_text(d / f, "");
    // The given names are relative and resolve against this directory. Being declared after d,
    // this object is destroyed before it, so the working directory is released before the
    // directory goes away.
    kvtest::ScopedCwd in(d.path());
    EXPECT_EQ(normalize_disc_path_for_launch(c.given), d / c.expected);  // made absolute
  }
}

// The data file stands for its cue sheet only when the drive mounts that
// cue sheet for it: a cue sheet that lists other files stays, so the disc
// keeps the tracks it describes.
TEST_F(DiscSelection, NormalisationKeepsTheTracksTheDriveMounts) {
  // Both tracks share one file: index 00:00:10 is frame 10, so the audio track starts at sector 10
  // of the 20 that the data file holds.
  const std::string two_tracks = "FILE \"game.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
                                 "  TRACK 02 AUDIO\n    INDEX 01 00:00:10\n";
  const std::string per_track = "FILE \"game (Track 1).bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
                                "FILE \"game (Track 2).bin\" BINARY\n  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n";
  // 20 raw sectors of 2352 bytes, 47040 bytes in all, a whole number of sectors as the cue sheets'
  // MODE2/2352 type needs.
  const std::string sectors(20 * 2352, '\0');
  {
    SCOPED_TRACE("a cue sheet listing its same-named .bin");
    kvtest::TempDir d;
    kvtest::write_text(d / "game.cue", two_tracks);
    kvtest::write_text(d / "game.bin", sectors);
    EXPECT_EQ(normalize_disc_path_for_launch(d / "game.cue"), d / "game.bin");
    // The way back: mounting the .bin finds the cue sheet again, which is why handing out the .bin
    // loses no track.
    EXPECT_EQ(cdrom_mount_path((d / "game.bin").c_str()), (d / "game.cue").string());
  }
  {
    SCOPED_TRACE("a per-track cue sheet beside an unrelated .bin");
    kvtest::TempDir d;
    kvtest::write_text(d / "game.cue", per_track);
    kvtest::write_text(d / "game (Track 1).bin", sectors);
    kvtest::write_text(d / "game (Track 2).bin", sectors);
    // Shares the cue sheet's stem but is not listed in it. Choosing it by name would replace a
    // two-track disc with an unrelated file.
    kvtest::write_text(d / "game.bin", sectors);
    EXPECT_EQ(normalize_disc_path_for_launch(d / "game.cue"), d / "game.cue");
  }
  {
    SCOPED_TRACE("a cue sheet that does not parse beside its same-named .bin");
    kvtest::TempDir d;
    // The misspelt keyword is deliberate: a matching .bin name is not enough when the sheet's text
    // cannot be read.
    kvtest::write_text(d / "game.cue", "FLIE \"game.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
    kvtest::write_text(d / "game.bin", sectors);
    EXPECT_EQ(normalize_disc_path_for_launch(d / "game.cue"), d / "game.cue");
  }
}

// Besides the image to mount, the resolution hands back the path as it was
// named: the cue sheet, where the image is its .bin.
TEST_F(DiscSelection, TheChosenPathIsThePathAsNamed) {
  // MODE1/2048 has to agree with the cooked 2048-byte sectors that disc_image writes.
  kvtest::write_text(tree / "game.cue", "FILE \"game.bin\" BINARY\n  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n");
  disc_image(tree / "game.bin", "SLUS-00001");
  const std::string cue = (tree / "game.cue").string();
  // A non-empty start value shows that the call really writes the output path.
  fs::path chosen = "stale";
  EXPECT_EQ(resolve_disc_for_runtime({}, cue.c_str(), "SLUS-00001", argv0(), &chosen), tree / "game.bin");
  EXPECT_EQ(chosen, tree / "game.cue");
  // With no configured path and no disc option, the second call takes its path from the dialog,
  // and must report it the same way.
  answers = {cue};
  EXPECT_EQ(resolve_disc_for_runtime({}, nullptr, "SLUS-00001", argv0(), &chosen), tree / "game.bin");
  EXPECT_EQ(chosen, tree / "game.cue");
  // A failed resolution clears the output path too, so a caller does not keep the previous choice.
  const std::string missing = (tree / "missing.cue").string();
  EXPECT_EQ(resolve_disc_for_runtime({}, missing.c_str(), "SLUS-00001", argv0(), &chosen), fs::path());
  EXPECT_EQ(chosen, fs::path());
}

// With an empty table the given id is returned unchanged, even when it is empty.
TEST_F(DiscSelection, ExpectedSerial) {
  EXPECT_EQ(expected_serial_for_disc("/d/game.bin", "SLUS-00001"), "SLUS-00001");
  EXPECT_EQ(expected_serial_for_disc("/d/game.bin", ""), "");
  // Once the table has entries, it decides alone: the file's stem is looked up without regard to
  // case, so Disc2 finds DISC2, and a stem that is not listed yields an empty serial instead of
  // falling back to the given id.
  g_disc_serials = {{"DISC1", "SLUS-00001"}, {"DISC2", "SLUS-00002"}};
  EXPECT_EQ(expected_serial_for_disc("/d/Disc2.bin", "SLUS-00001"), "SLUS-00002");
  EXPECT_EQ(expected_serial_for_disc("/d/disc1.cue.bin", "SLUS-00001"), "");  // stem "disc1.cue"
  EXPECT_EQ(expected_serial_for_disc("/d/other.iso", "SLUS-00001"), "");
}

TEST_F(DiscSelection, ValidationReports) {
  const fs::path good = disc_image(tree / "good.iso", "SLUS-00001");
  const fs::path other = disc_image(tree / "other.iso", "SCES-12345");
  // 20 whole cooked sectors, so the size is acceptable and the absent header is what gets
  // reported. The 10 bytes of partial.bin below fail earlier, on size.
  kvtest::write_text(tree / "noheader.bin", std::string(20 * 2048, 'x'));
  kvtest::write_text(tree / "partial.bin", "not a disc");
  kvtest::write_text(tree / "empty.bin", "");
  // A copy cut off after 20 of the 24 sectors its volume descriptor counts:
  // its SYSTEM.CNF (sector 20) is gone, so the serial cannot be found either.
  {
    std::string cut = kvtest::read_text(disc_image(tree / "cut.iso", "SLUS-00001"));
    // Byte 80 of sector 16 is the low byte of the volume's sector count, at file offset 32848.
    // Setting it to 24 while 20 sectors remain produces the "holds 20, needs 24" message.
    cut[16 * 2048 + 80] = 24;
    cut.resize(20 * 2048);
    kvtest::write_text(tree / "cut.iso", cut);
  }
  struct Case {
    const char* name;
    fs::path path;
    std::string id;
    // True also for images that draw a warning; false is expected just for the file that does not
    // exist.
    bool result;
    std::string caption;  // empty: no report
    std::string text;
  };
  // The lower-case ids check that serials compare without regard to case and that the report
  // prints them in upper case. The truncated row expects the truncation alone, although its serial
  // is gone as well.
  const Case cases[] = {
      {"matching serial", good, "slus-00001", true, "", ""},
      {"no expectation", other, "", true, "", ""},
      {"another game's serial", other, "slus-00001", true, "Disc Image Warning",
       std::string("The disc header is readable, but it does not contain the expected game ID SLUS-00001 in the "
                   "early disc metadata.") +
           kWarningTail},
      {"no ISO header", tree / "noheader.bin", "SLUS-00001", true, "Disc Image Warning",
       std::string("No ISO9660 CD001 header was found at the standard PS1 disc locations.") + kWarningTail},
      // Images the drive cannot mount are accepted without a warning: the
      // mount that follows reports them once, with the reader's reason.
      {"empty image", tree / "empty.bin", "SLUS-00001", true, "", ""},
      {"not a whole number of sectors", tree / "partial.bin", "SLUS-00001", true, "", ""},
      {"truncated image", tree / "cut.iso", "SLUS-00001", true, "Disc Image Warning",
       std::string("The disc image is truncated: it holds 20 sectors, but the disc needs 24.") + kWarningTail},
      {"missing image", tree / "missing.bin", "SLUS-00001", false, "Disc Image Not Found",
       "Could not open the disc image or its CUE-referenced BIN file.\n\nSelected path:\n" +
           (tree / "missing.bin").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reports pile up across rows, so the count of one below holds only after clearing.
    boxes.clear();
    testing::internal::CaptureStderr();
    EXPECT_EQ(validate_disc_for_launch(c.path, c.id), c.result);
    const std::string e = testing::internal::GetCapturedStderr();
    if (c.caption.empty()) {
      EXPECT_TRUE(boxes.empty());
      EXPECT_EQ(e, "");
    } else {
      // Stops the test before boxes[0] is read from an empty list.
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_EQ(boxes[0].kind, platform::MessageKind::warning);
      EXPECT_EQ(boxes[0].title, c.caption);
      EXPECT_EQ(boxes[0].text, c.text);
      // The same report must reach both the box and stderr, as caption, colon, text and newline,
      // with nothing else printed.
      EXPECT_EQ(e, c.caption + ": " + c.text + "\n");
    }
  }
}

// The configured path, disc.cfg and the queued answer all name a good image, so any fallback from
// the missing disc option would return a path instead of an empty one.
TEST_F(DiscSelection, DiscOptionAloneIsTried) {
  disc_image(tree / "remembered.iso", "SLUS-00001");
  const fs::path configured = disc_image(tree / "configured.iso", "SLUS-00001");
  write_cached_path(argv0(), "disc.cfg", tree / "remembered.iso");
  answers = {(tree / "remembered.iso").string()};
  const std::string missing = (tree / "missing.bin").string();
  EXPECT_EQ(resolve(configured, missing.c_str(), "SLUS-00001"), fs::path());
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, "Disc Image Not Found");
  EXPECT_TRUE(picks.empty());
  // A relative --disc is taken from the current directory and is not remembered.
  boxes.clear();
  kvtest::ScopedCwd in(tree.path());
  EXPECT_EQ(resolve(configured, "configured.iso", "SLUS-00001"), configured);
  EXPECT_TRUE(boxes.empty());
  EXPECT_EQ(read_cached_path(argv0(), "disc.cfg"), tree / "remembered.iso");
}

// Checks the order of sources when no disc option is given. The working directory is an unrelated
// one, so game.iso can be found only beside the executable.
TEST_F(DiscSelection, ConfiguredPathThenDiscCfgThenDialog) {
  const fs::path beside_exe = disc_image(exe_dir / "game.iso", "SLUS-00001");
  const fs::path remembered = disc_image(tree / "remembered.iso", "SLUS-00001");
  kvtest::TempDir elsewhere;
  kvtest::ScopedCwd in(elsewhere.path());
  // A relative configured path is searched beside the executable.
  EXPECT_EQ(resolve("game.iso", nullptr, "SLUS-00001"), beside_exe);
  // A configured path that does not exist is skipped silently for disc.cfg.
  write_cached_path(argv0(), "disc.cfg", remembered);
  EXPECT_EQ(resolve(tree / "gone.iso", nullptr, "SLUS-00001"), remembered);
  EXPECT_TRUE(boxes.empty());
  EXPECT_TRUE(picks.empty());
  // disc.cfg naming a vanished file leads to the dialog, without a report.
  write_cached_path(argv0(), "disc.cfg", tree / "vanished.iso");
  // An empty answer is the user cancelling the dialog.
  answers = {""};
  EXPECT_EQ(resolve({}, nullptr, "SLUS-00001"), fs::path());
  ASSERT_EQ(picks.size(), 1u);
  ASSERT_EQ(boxes.size(), 1u);
  // The single box is the introduction to the dialog, which shows that the vanished file raised no
  // report of its own.
  EXPECT_EQ(boxes[0].title, kStep2Caption);
  // Cancel leaves disc.cfg as it was.
  EXPECT_EQ(read_cached_path(argv0(), "disc.cfg"), tree / "vanished.iso");
}

TEST_F(DiscSelection, DialogPicksAreNormalisedValidatedAndRemembered) {
  kvtest::write_text(tree / "game.cue", "FILE \"game.bin\" BINARY\n  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n");
  disc_image(tree / "game.bin", "SCES-12345");  // cooked sectors, as the cue's type says
  // The first pick fails and the dialog opens again; the second is a cue sheet whose disc carries
  // a serial other than the expected one.
  answers = {(tree / "missing.cue").string(), (tree / "game.cue").string()};
  EXPECT_EQ(resolve({}, nullptr, "SLUS-00001"), tree / "game.bin");
  ASSERT_EQ(picks.size(), 2u);
  for (const kvtest::Pick& p : picks) {
    EXPECT_EQ(p.title, "Kestrovan \u2014 Step 2 of 2: select Kestrovan disc image (.cue / .bin / .img / .iso / .car / .chd)");
    ASSERT_EQ(p.filters.size(), 2u);
    EXPECT_EQ(p.filters[0].name, "PS1 Disc Images (*.cue;*.bin;*.img;*.iso;*.car;*.chd)");
    EXPECT_EQ(p.filters[0].patterns, (std::vector<std::string>{"*.cue", "*.bin", "*.img", "*.iso", "*.car", "*.chd"}));
    EXPECT_EQ(p.filters[1].name, "All Files (*.*)");
  }
  // The Step 2 text, the not-found report of the first pick, then the
  // warning for the other game's disc, which is still taken and remembered.
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[0].kind, platform::MessageKind::info);
  EXPECT_EQ(boxes[0].title, kStep2Caption);
  EXPECT_EQ(boxes[0].text,
            "Step 2 of 2 \u2014 game disc image\n\nIn the next window, select your Kestrovan (SLUS-00001) disc image "
            "ripped from your own disc.\n\nAccepted formats: .cue (preferred, with its .bin next to it), .bin, .img, "
            ".iso, .car (Steam), or .chd.\n\n(This is NOT the BIOS \u2014 the BIOS was already chosen.)");
  EXPECT_EQ(boxes[1].title, "Disc Image Not Found");
  EXPECT_EQ(boxes[2].title, "Disc Image Warning");
  // disc.cfg receives the normalised .bin path, not the cue sheet that was picked, followed by a
  // newline.
  EXPECT_EQ(kvtest::read_text(exe_dir / "disc.cfg"), (tree / "game.bin").string() + "\n");
}

TEST_F(DiscSelection, HeadlessNeverOpensTheDialog) {
  g_headless = 1;
  // Queued so that a dialog opened by mistake would have something to return; picks would then
  // record it.
  answers = {(tree / "never.iso").string()};
  EXPECT_EQ(resolve({}, nullptr, ""), fs::path());
  EXPECT_TRUE(picks.empty());
  EXPECT_TRUE(boxes.empty());
  // rfind with position 0 tests for a prefix. With an empty id the text has no serial in brackets
  // after the game's name, and it goes to stderr in place of a box.
  EXPECT_EQ(err.rfind(std::string(kStep2Caption) + ": Step 2 of 2 \u2014 game disc image\n\nIn the next window, "
                                                   "select your Kestrovan disc image ripped",
                      0),
            0u)
      << err;
  EXPECT_NE(err.find(std::string("kestrovan: headless \u2014 cannot prompt for '") + kStep2Title +
                     "'.\n  Supply it on the command line:  --disc <path>   (or set it in game.toml).\n"),
            std::string::npos)
      << err;
  // A run that chose nothing must not leave a remembered path behind.
  EXPECT_FALSE(fs::exists(exe_dir / "disc.cfg"));
}

// The program resolves the BIOS and the disc before anything else starts; a
// --disc that names no file ends it with the not-found report, which gives
// the path resolution's explanation.
TEST(DiscSelectionStartup, MissingDiscOptionStopsTheProgram) {
  kvtest::TempDir dir;
  const std::string missing = (dir / "missing.cue").string();
  platform::SpawnOptions opts;
  opts.working_dir = dir.path().string();  // the run's report files go there
  const auto r = platform::run_process_capture({kvtest::shared_program(), "--headless", "--game",
                                                std::string(KV_BUILD_DIR) + "/guest/demo/game.toml", "--disc", missing},
                                               opts);
  // The exit code and output mean nothing unless the process started, so the test ends here with
  // the launch error.
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.exit_code, 1);
  // The explanation names just the file, and the full path follows under "Selected path"; for a
  // missing .bin, ValidationReports expects a general sentence there instead.
  EXPECT_NE(r.output.find("Disc Image Not Found: The cue sheet \"missing.cue\" could not be read.\n\n"
                          "Selected path:\n" + missing + "\n"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("kestrovan: no disc image selected; exiting.\n"), std::string::npos) << r.output;
}
