/*
 * Checks how a BIOS file is recognised by size and CRC32, how a launch settles on one image, and
 * what the user is told when none fits. A test registers backends with set_registry, writes files
 * into the fixture's folders, calls the selection code, then compares the returned path,
 * psx_bios_active and the exact message text. Boxes shown and file dialogs opened are collected in
 * boxes and picks, while answers holds the replies the dialogs will get. These lists and switches
 * such as g_headless are shared state, so a test with several steps has to clear or set them again
 * before the step that depends on them.
 */
#include "frontend/bios_selection.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>

#include "first_run_fixture.h"
#include "frontend/runtime_paths.h"

namespace fs = std::filesystem;
using kvtest::bios_bytes;
using kvtest::crc_of;

namespace {

class BiosSelection : public kvtest::FirstRunTest {};

// Builds the expected mismatch message separately from the code under test. A size and CRC of 0
// give "(0 bytes, CRC32 00000000)", because the CRC is padded to eight upper-case hex digits.
std::string mismatch_text(unsigned long long size, uint32_t crc, const std::string& accepted) {
  // Must stay well above 511 characters, so that the cut comes from substr below and not from
  // snprintf. The longest id used here has 600 characters and still fits.
  char buf[2048];
  std::snprintf(buf, sizeof buf,
                "That BIOS (%llu bytes, CRC32 %08X) is not an image this build was compiled from.\n\nThis build "
                "accepts: %s\n\nThe compiled-in code would execute against mismatched data and crash.",
                size, crc, accepted.c_str());
  // A shorter message passes through whole, since substr stops at the end of the string.
  return std::string(buf).substr(0, 511);
}

// Title of the first box, and also the start of the stderr text in headless mode. The name in
// front comes from s_picker_game_name, so a test that changes that name cannot use this constant.
const char kStep1Caption[] = "Kestrovan \u2014 PlayStation BIOS needed";
// The doubled closing parenthesis is intended: the title puts the accepted-images text, which
// already ends in "(512 KB)", inside parentheses of its own.
const char kStep1Title[] = "Kestrovan \u2014 Step 1 of 2: select PlayStation BIOS (SCPH1001 (512 KB))";

}  // namespace

TEST_F(BiosSelection, MismatchReportsSizeAndCrcOfTheFile) {
  // Images made from seeds 1 and 2 have the same length, 524288 bytes, so the first row below is
  // refused on its CRC alone.
  const std::string good = bios_bytes(1);
  set_registry({backend(image("SCPH1001", good, false))});
  const std::string other = bios_bytes(2);
  kvtest::write_text(tree / "other.bin", other);
  kvtest::write_text(tree / "empty.bin", "");
  fs::create_directories(tree / "folder.bin");
  // Opening a pipe that has no writer blocks the reader. Code that tried to read it would hang
  // this test instead of failing it, so the file type has to be checked before opening.
  ASSERT_EQ(::mkfifo((tree / "pipe.bin").c_str(), 0600), 0);
  struct Case {
    const char* name;
    fs::path file;
    unsigned long long size;
    uint32_t crc;
  };
  // Only the first row has readable content. The others must report size 0 and CRC 0 and still
  // produce the same message, not a separate "cannot open" error.
  const Case cases[] = {
      {"unregistered 512 KiB image", tree / "other.bin", 524288, crc_of(other)},
      {"missing file", tree / "missing.bin", 0, 0},
      {"empty file", tree / "empty.bin", 0, 0},
      {"a folder", tree / "folder.bin", 0, 0},
      {"a named pipe is not opened (it would block)", tree / "pipe.bin", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the count of exactly one box would fail from the second row on.
    boxes.clear();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(validate_bios_for_launch(c.file));
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string text = mismatch_text(c.size, c.crc, "SCPH1001 (512 KB)");
    // The message goes out twice, once to stderr with the box title as prefix and once as the box
    // itself, so both copies are compared with the same text.
    EXPECT_EQ(err, "BIOS Mismatch: " + text + "\n");
    // ASSERT rather than EXPECT, because the next lines index boxes[0] and would read past the end
    // of an empty list.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].kind, platform::MessageKind::warning);
    EXPECT_EQ(boxes[0].title, "BIOS Mismatch");
    EXPECT_EQ(boxes[0].text, text);
    // A refused file must not leave a backend active.
    EXPECT_EQ(psx_bios_active, nullptr);
  }
}

TEST_F(BiosSelection, MismatchTextIsCutAt511Characters) {
  const std::string good = bios_bytes(1);
  // The fixed words before the id take roughly a hundred characters, so with 600 more the cut at
  // 511 falls inside the id and the closing sentence is lost.
  const std::string long_id(600, 'L');
  set_registry({backend(image(long_id, good, false))});
  kvtest::write_text(tree / "other.bin", "x");
  // Captured only to keep the long message out of the test output; the text is checked through the
  // box.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(validate_bios_for_launch(tree / "other.bin"));
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text.size(), 511u);
  EXPECT_EQ(boxes[0].text, mismatch_text(1, crc_of("x"), long_id + " (512 KB)"));
}

TEST_F(BiosSelection, IdentificationMatchesSizeAndCrcWhateverTheBundledFlag) {
  const std::string a = bios_bytes(1), b = bios_bytes(2);
  const PsxBiosBackend* ba = backend(image("SHIPPED", a, true));
  const PsxBiosBackend* bb = backend(image("USER", b, false));
  // The null row comes first on purpose: the search has to step over it and still find the two
  // rows behind it.
  set_registry({nullptr, ba, bb});
  kvtest::write_text(tree / "a.bin", a);
  kvtest::write_text(tree / "b.bin", b);
  // One byte more than a registered image, which makes 524289 bytes. Starting with the right bytes
  // is not enough for a match.
  kvtest::write_text(tree / "a_longer.bin", a + "z");
  uint32_t crc = 0;
  uint64_t size = 0;
  EXPECT_EQ(bios_backend_for_file(tree / "a.bin", &crc, &size), ba);
  EXPECT_EQ(crc, crc_of(a));
  EXPECT_EQ(size, 524288u);
  // Both output pointers may be null when the caller wants only the backend.
  EXPECT_EQ(bios_backend_for_file(tree / "b.bin", nullptr, nullptr), bb);
  // No match, yet size and CRC are still filled in, because the file could be read. A null result
  // therefore does not tell whether the outputs were written.
  EXPECT_EQ(bios_backend_for_file(tree / "a_longer.bin", &crc, &size), nullptr);
  EXPECT_EQ(size, 524289u);
  EXPECT_EQ(crc, crc_of(a + "z"));
  // Outputs stay untouched for a file that does not open.
  crc = 7;
  size = 9;
  EXPECT_EQ(bios_backend_for_file(tree / "none.bin", &crc, &size), nullptr);
  EXPECT_EQ(crc, 7u);
  EXPECT_EQ(size, 9u);
  // Validation activates what it identified; identification alone does not.
  EXPECT_EQ(psx_bios_active, nullptr);
  EXPECT_TRUE(validate_bios_for_launch(tree / "b.bin"));
  EXPECT_EQ(psx_bios_active, bb);
  EXPECT_TRUE(boxes.empty());
}

TEST_F(BiosSelection, AcceptedImagesText) {
  // The second image is only 1500 bytes long, and 1500 / 1024 rounds down to the "1 KB" expected
  // below.
  const std::string a = bios_bytes(1), b = bios_bytes(2, 1500), c = bios_bytes(3);
  struct Case {
    const char* name;
    std::vector<const PsxBiosBackend*> rows;
    std::string expected;
  };
  // The last two rows share one text: a registry with only shipped images and an empty one both
  // leave nothing for the user to select.
  const Case cases[] = {
      {"one selectable", {backend(image("SCPH1001", a, false))}, "SCPH1001 (512 KB)"},
      {"shipped rows and null rows are left out, sizes round down",
       {backend(image("OPENBIOS", c, true)), nullptr, backend(image("A", a, false)), backend(image("B", b, false))},
       "A (512 KB), B (1 KB)"},
      {"only shipped images", {backend(image("OPENBIOS", c, true))}, "(this build ships its own BIOS)"},
      {"nothing registered", {}, "(this build ships its own BIOS)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Replaces the whole registry, so no row sees the images of the row before it.
    set_registry(k.rows);
    EXPECT_EQ(bios_accepted_images(), k.expected);
  }
}

TEST_F(BiosSelection, ShippedImageBesideTheExecutable) {
  const std::string shipped = bios_bytes(5);
  // The third argument of image is the bundled flag; true marks an image that comes with the build
  // and is not offered for selection.
  const PsxBiosBackend* b = backend(image("OPENBIOS", shipped, true));
  set_registry({b});
  // With only a shipped image and openbios on, --bios and bios.cfg are not consulted.
  const std::string user = bios_bytes(6);
  kvtest::write_text(tree / "user.bin", user);
  // This names an existing file that matches no registered image. If bios.cfg were consulted, a
  // mismatch box would appear and the check for empty boxes would fail.
  kvtest::write_text(exe_dir / "bios.cfg", (tree / "user.bin").string() + "\n");
  kvtest::write_text(exe_dir / "bios/openbios.bin", shipped);
  const std::string user_path = (tree / "user.bin").string();
  testing::internal::CaptureStdout();
  // The last argument says that the path was given by the user and is not the default text. Even
  // so, the shipped image is returned here.
  EXPECT_EQ(resolve_bios_for_runtime(user_path.c_str(), argv0(), true), exe_dir / "bios/openbios.bin");
  // The ignored option is named, with the reason, in one line.
  EXPECT_NE(testing::internal::GetCapturedStdout().find(
                "kestrovan: --bios " + user_path +
                " not used: the shipped BIOS image is in use (openbios is on and this build has no selectable BIOS)\n"),
            std::string::npos);
  EXPECT_EQ(psx_bios_active, b);
  EXPECT_TRUE(boxes.empty());
  EXPECT_TRUE(picks.empty());
  // Using the shipped image must not overwrite what the user had remembered.
  EXPECT_EQ(kvtest::read_text(exe_dir / "bios.cfg"), (tree / "user.bin").string() + "\n");
  // A name under which nothing is found is said so as well.
  const std::string missing = (tree / "nope.bin").string();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // Two lines are expected now: the missing file is reported on stderr, and the note that the
  // option is not used still goes to stdout.
  EXPECT_EQ(resolve_bios_for_runtime(missing.c_str(), argv0(), true), exe_dir / "bios/openbios.bin");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "kestrovan: --bios " + missing + ": no such file\n");
  EXPECT_NE(testing::internal::GetCapturedStdout().find("kestrovan: --bios " + missing +
                                                        " not used: the shipped BIOS image is in use"),
            std::string::npos);
}

// The first-run text calls the file a dump from a console, usually
// SCPH1001.BIN, only when a console's BIOS (a model token id) is among the images it can
// accept; not for this build's own images.
TEST_F(BiosSelection, FirstRunTextNamesAConsoleDumpOnlyForAConsoleImage) {
  // The file name in this advice is fixed text. The first row registers SCPH5501 and still expects
  // SCPH1001.BIN here. The leading blank joins it to the sentence before.
  const std::string advice =
      " Usually named SCPH1001.BIN and exactly 512 KB. Dump from your own console or otherwise legally obtain it.";
  const struct {
    const char* name;
    std::vector<const PsxBiosBackend*> rows;
    std::string what;  // what the next window asks for, to the end of the paragraph
  } cases[] = {
      {"a console image", {backend(image("SCPH5501", bios_bytes(1), false))},
       "BIOS dump. This build requires the exact image it was compiled from: SCPH5501 (512 KB)." + advice},
      {"only the shipped image", {backend(image("OPENBIOS", bios_bytes(5), true))},
       "BIOS. This build requires the exact image it was compiled from: (this build ships its own BIOS)."},
      {"this build's image under another id",
       {backend(image("OPENBIOS", bios_bytes(5), true)), backend(image("KVVARIANT", bios_bytes(6), false))},
       "BIOS. This build requires the exact image it was compiled from: KVVARIANT (512 KB)."},
  };
  // With openbios on, a build holding only a shipped image would never reach the first-run text,
  // which the second row needs.
  s_openbios_allowed = false;
  // In headless mode the first-run text goes to stderr and no dialog opens, so it can be searched
  // as plain output.
  g_headless = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_registry(c.rows);
    testing::internal::CaptureStderr();
    EXPECT_EQ(resolve_bios_for_runtime(nullptr, argv0(), false), fs::path());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("In the next window, select your PlayStation " + c.what +
                       "\n\n(This is NOT the game disc \u2014 that is asked for next.)\n"),
              std::string::npos)
        << err;
  }
}

TEST_F(BiosSelection, ShippedImageMissingOrWrong) {
  const std::string shipped = bios_bytes(5);
  const PsxBiosBackend* b = backend(image("OPENBIOS", shipped, true));
  set_registry({b});
  const std::string expected =
      "This build ships its own BIOS (OPENBIOS), but the bundled image is missing or does not match.\n\nExpected "
      "next to the executable:\nbios/openbios.bin\n\nReinstall or rebuild.";
  // The cast gives both list elements the type const char*; a bare nullptr beside a string literal
  // would leave the element type of the list undeducible. Null stands for no file at all and must
  // run first, since the second round creates the file.
  for (const char* content : {static_cast<const char*>(nullptr), "not the image"}) {
    SCOPED_TRACE(content ? "wrong bytes" : "missing");
    boxes.clear();
    if (content) kvtest::write_text(exe_dir / "bios/openbios.bin", content);
    testing::internal::CaptureStderr();
    EXPECT_EQ(resolve_bios_for_runtime(nullptr, argv0(), false), fs::path());
    // A missing file and one with wrong bytes lead to the same message, so the text cannot tell
    // the user which of the two happened.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Bundled BIOS Missing: " + expected + "\n");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "Bundled BIOS Missing");
    EXPECT_EQ(boxes[0].text, expected);
    EXPECT_EQ(psx_bios_active, nullptr);
  }
  // An empty relative path is named as the default path.
  boxes.clear();
  s_bundled_bios_rel.clear();
  testing::internal::CaptureStderr();
  EXPECT_EQ(resolve_bios_for_runtime(nullptr, argv0(), false), fs::path());
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NE(boxes[0].text.find("executable:\n(default path)\n\n"), std::string::npos);
}

// The steps build on each other. The check that nothing was remembered needs bios.cfg to be
// absent, so it comes before the first write_cached_path, and the shipped file is written only
// when the fallback is tested.
TEST_F(BiosSelection, CandidateFromTheCommandLineOrBiosCfg) {
  const std::string user = bios_bytes(1), shipped = bios_bytes(5), other = bios_bytes(9);
  const PsxBiosBackend* bu = backend(image("SCPH1001", user, false));
  const PsxBiosBackend* bs = backend(image("OPENBIOS", shipped, true));
  kvtest::write_text(tree / "dumps/scph1001.bin", user);
  kvtest::write_text(tree / "dumps/wrong.bin", other);
  const std::string good = (tree / "dumps/scph1001.bin").string();
  const std::string wrong = (tree / "dumps/wrong.bin").string();

  // An explicit path is validated and not remembered.
  set_registry({bu});
  EXPECT_EQ(resolve_bios_for_runtime(good.c_str(), argv0(), true), fs::path(good));
  EXPECT_EQ(psx_bios_active, bu);
  EXPECT_FALSE(fs::exists(exe_dir / "bios.cfg"));
  // Without the explicit flag the text is the placeholder: bios.cfg is used.
  write_cached_path(argv0(), "bios.cfg", good);
  set_registry({bu});
  EXPECT_EQ(resolve_bios_for_runtime("bios/SCPH1001.BIN", argv0(), false), fs::path(good));
  EXPECT_TRUE(picks.empty());

  // A bios.cfg naming a wrong image: mismatch, then nothing; no dialog.
  write_cached_path(argv0(), "bios.cfg", wrong);
  set_registry({bu});
  testing::internal::CaptureStderr();
  // The remembered file exists but matches nothing, and no shipped image is registered, so the
  // result is an empty path. A dialog is not offered after a mismatch of this kind.
  EXPECT_EQ(resolve_bios_for_runtime(nullptr, argv0(), false), fs::path());
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, "BIOS Mismatch");
  EXPECT_TRUE(picks.empty());

  // The same with a shipped image allowed falls back to it.
  boxes.clear();
  kvtest::write_text(exe_dir / "bios/openbios.bin", shipped);
  set_registry({bu, bs});
  testing::internal::CaptureStderr();
  // The refusal is still shown once before the shipped image takes over, so a wrong --bios is not
  // passed over in silence.
  EXPECT_EQ(resolve_bios_for_runtime(wrong.c_str(), argv0(), true), exe_dir / "bios/openbios.bin");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(psx_bios_active, bs);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, "BIOS Mismatch");

  // With openbios off, a file with the shipped image's bytes is still accepted.
  s_openbios_allowed = false;
  set_registry({bu, bs});
  const std::string shipped_copy = (exe_dir / "bios/openbios.bin").string();
  // Switching openbios off stops the automatic fallback, not recognition: the bytes still match
  // the bundled row, and the path given by the user is returned.
  EXPECT_EQ(resolve_bios_for_runtime(shipped_copy.c_str(), argv0(), true), fs::path(shipped_copy));
  EXPECT_EQ(psx_bios_active, bs);
}

// set_registry is not called, so no backend is there to compare a file with. Asking for a BIOS
// would be pointless, and the user is sent to the rebuild step instead of a dialog.
TEST_F(BiosSelection, NoModuleLinkedShowsTheSetupHostText) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(resolve_bios_for_runtime(nullptr, argv0(), false), fs::path());
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, "Setup host \u2014 finish Generate & rebuild");
  EXPECT_EQ(boxes[0].text,
            "This executable is the first-run setup host (no game/BIOS code linked).\n\nUse Generate & rebuild in the "
            "launcher. After that succeeds, open this same shortcut again \u2014 it starts the game from "
            "build-release/ (where bios/, mods/, and settings live).\n\nOr run build-release/<game>.exe directly.");
  EXPECT_TRUE(picks.empty());
}

TEST_F(BiosSelection, FirstRunDialogReopensOnAWrongPickAndRemembersTheGoodOne) {
  const std::string user = bios_bytes(1);
  const PsxBiosBackend* bu = backend(image("SCPH1001", user, false));
  set_registry({bu});
  kvtest::write_text(tree / "good.bin", user);
  kvtest::write_text(tree / "bad.bin", bios_bytes(2));
  // A missing --bios path is no candidate; the dialog opens without reporting it.
  answers = {(tree / "bad.bin").string(), (tree / "good.bin").string()};
  testing::internal::CaptureStderr();
  EXPECT_EQ(resolve_bios_for_runtime("nowhere/SCPH1001.BIN", argv0(), true), tree / "good.bin");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(psx_bios_active, bu);
  ASSERT_EQ(picks.size(), 2u);
  // Both openings must look alike, so the second dialog keeps the title and filters of the first.
  for (const kvtest::Pick& p : picks) {
    EXPECT_EQ(p.title, kStep1Title);
    ASSERT_EQ(p.filters.size(), 2u);
    EXPECT_EQ(p.filters[0].name, "PlayStation BIOS (*.bin)");
    EXPECT_EQ(p.filters[0].patterns, std::vector<std::string>{"*.bin"});
    EXPECT_EQ(p.filters[1].name, "All Files (*.*)");
    EXPECT_EQ(p.filters[1].patterns, std::vector<std::string>{"*.*"});
  }
  // Two boxes for two dialogs: the introduction is shown once, then the mismatch. Reopening the
  // dialog does not repeat the introduction.
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].kind, platform::MessageKind::info);
  EXPECT_EQ(boxes[0].title, kStep1Caption);
  EXPECT_EQ(boxes[0].text,
            "Kestrovan requires a PlayStation BIOS.\n\nStep 1 of 2 \u2014 PlayStation BIOS\n\nIn the next window, select "
            "your PlayStation BIOS dump. This build requires the exact image it was compiled from: SCPH1001 (512 KB). "
            "Usually named SCPH1001.BIN and exactly 512 KB. Dump from your own console or otherwise legally obtain "
            "it.\n\n(This is NOT the game disc \u2014 that is asked for next.)");
  EXPECT_EQ(boxes[1].title, "BIOS Mismatch");
  // Only the accepted path is written, with a line end. Unlike a path from --bios, a picked one is
  // remembered.
  EXPECT_EQ(kvtest::read_text(exe_dir / "bios.cfg"), (tree / "good.bin").string() + "\n");
}

TEST_F(BiosSelection, CancelReturnsEmptyAndKeepsBiosCfg) {
  set_registry({backend(image("SCPH1001", bios_bytes(1), false))});
  // Replaces the default name at the front of both the box title and the dialog title.
  s_picker_game_name = "Skarn";
  // A remembered path that no longer exists is ignored silently.
  kvtest::write_text(exe_dir / "bios.cfg", "/gone/scph1001.bin\n");
  // An empty reply stands for a cancelled dialog.
  answers = {""};
  EXPECT_EQ(resolve_bios_for_runtime(nullptr, argv0(), false), fs::path());
  ASSERT_EQ(picks.size(), 1u);
  EXPECT_EQ(picks[0].title, "Skarn \u2014 Step 1 of 2: select PlayStation BIOS (SCPH1001 (512 KB))");
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, "Skarn \u2014 PlayStation BIOS needed");
  // The stale entry survives a cancel; the file is rewritten only after a successful pick.
  EXPECT_EQ(kvtest::read_text(exe_dir / "bios.cfg"), "/gone/scph1001.bin\n");
}

TEST_F(BiosSelection, HeadlessNeverOpensTheDialog) {
  set_registry({backend(image("SCPH1001", bios_bytes(1), false))});
  g_headless = 1;
  // Left unused when all goes well. It gives a dialog opened by mistake a reply, and picks would
  // then show the call.
  answers = {(tree / "never.bin").string()};
  testing::internal::CaptureStderr();
  EXPECT_EQ(resolve_bios_for_runtime(nullptr, argv0(), false), fs::path());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(picks.empty());
  EXPECT_TRUE(boxes.empty());
  // rfind with start position 0 can match only at the very beginning, so this tests that stderr
  // starts with the caption.
  EXPECT_EQ(err.rfind(std::string(kStep1Caption) + ": Kestrovan requires a PlayStation BIOS.", 0), 0u) << err;
  // No game.toml key names a BIOS: the line offers the command line alone.
  EXPECT_NE(err.find(std::string("kestrovan: headless \u2014 cannot prompt for '") + kStep1Title +
                     "'.\n  Supply it on the command line:  --bios <path>\n"),
            std::string::npos)
      << err;
  EXPECT_FALSE(fs::exists(exe_dir / "bios.cfg"));
}
