// The mod runtime's record: initialisation, the start-up commit with its
// overlay proofs and sector indexes, derived disc images built by the real
// xdelta3 decoder, and clearing for netplay.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "core/dirty_ram.h"
#include "core/psx_hooks.h"
#include "disc/cdrom.h"
#include "mods/mod_disc_image.h"
#include "mods/mod_file_utils.h"
#include "mods/mod_runtime.h"
#include "mods/mod_runtime_state.h"
#include "platform/process.h"
#include "mod_test_bytes.h"
#include "support/temp_dir.h"

namespace {
using namespace KestrovanV4;
namespace fs = std::filesystem;
using kvtest::byte_pattern;
using kvtest::sha_of;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Goes through uint8_t so that a byte such as 0xFF reaches hex_bytes as 255 and not as a negative
// char. The tests use it to quote stock bytes in a manifest's expected field.
std::string hex_of(const std::string& bytes) { return hex_bytes(std::vector<uint8_t>(bytes.begin(), bytes.end())); }

// Gives a test its own mods folder path and a ten-sector stock image. The runtime's record is
// shared by the whole process, so a test must start it with init() and rely on TearDown of the
// previous test to have dropped the old one.
class ModRuntime : public ::testing::Test {
 protected:
  // Declared first because members are initialised in declaration order: mods_ and cue_ are built
  // from dir_, and disc_sha_ further down from raw_. Reordering them would read a member before it
  // exists.
  kvtest::TempDir dir_;
  fs::path mods_ = dir_ / "mods";
  // 10 x 2352 = 23,520 bytes of pattern data, not zeros, so bytes taken from a neighbouring offset
  // can give a different digest.
  std::string raw_ = byte_pattern(10 * 2352, 5);
  fs::path cue_ = dir_ / "disc/stock.cue";
  std::string disc_sha_ = sha_of(raw_);

  void SetUp() override {
    kvtest::write_text(dir_ / "disc/stock.bin", raw_);
    kvtest::write_text(cue_, "FILE \"stock.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
  }
  // The table header in state.toml lacks its second closing bracket, so the initialisation fails
  // and leaves the record uninitialised. Its result and error text are ignored here because
  // failure is what is wanted.
  void TearDown() override {
    unsetenv("KESTROVAN_XDELTA3");
    // Leave the process-wide record uninitialised for the next test.
    kvtest::write_text(dir_ / "broken/state.toml", "[[package]\n");
    std::string error;
    mod_runtime_initialize(dir_ / "broken", "", 0, "", error);
  }
  // Appends body straight after the top-level keys, so body has to open with a table header or its
  // keys would join that top table. Calling it again with the same id replaces the manifest, and a
  // new init() is needed before the runtime works from it.
  void add_package(const std::string& id, const std::string& body) {
    kvtest::write_text(mods_ / ("packages/" + id + "/1.0.0/manifest.toml"),
                       "format_version = 5\nid = \"" + id + "\"\nversion = \"1.0.0\"\nname = \"N\"\n" + body);
  }
  // Ends inside the [[feature]] table, so text added after it must start a table of its own. The
  // feature is on by default, which lets a test commit it without writing a state.toml first.
  std::string feature_package_head() const {
    return "[[target]]\ngame_id = \"G\"\ndisc_sha256 = \"" + disc_sha_ +
           "\"\n[[feature]]\nid = \"main\"\nname = \"Main\"\ndefault_enabled = true\n";
  }
  // The ASSERT returns from this helper alone: after a failed initialisation the calling test
  // still runs on, with the failure recorded.
  void init() {
    std::string error;
    ASSERT_TRUE(mod_runtime_initialize(mods_, "G", 0x80010000, "", error)) << error;
  }
  // "" when the commit succeeds, else its error text.
  std::string commit(const fs::path& disc) {
    // A failure that left no text comes back as "<empty>", so it cannot be mistaken for the ""
    // that means success.
    std::string error;
    return mod_runtime_commit(disc, error) ? "" : (error.empty() ? "<empty>" : error);
  }
};

// The first half needs an uninitialised record, and the second half takes the same record through
// initialise, commit and clear in that order.
TEST_F(ModRuntime, NoModsFolderCommitsAnEmptyPlanAndWritesTheState) {
  EXPECT_EQ(mod_runtime_fingerprint(), "");
  EXPECT_EQ(mod_runtime_effective_disc_path(), fs::path());
  // Not initialised: the commit does nothing and netplay clearing says nothing.
  EXPECT_EQ(commit(cue_), "");
  EXPECT_FALSE(fs::exists(mods_));
  CaptureStdout();
  // Preloaded with text so that the later check proves a successful call empties the string.
  std::string error = "x";
  EXPECT_TRUE(mod_runtime_clear_for_netplay(error));
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(error, "");

  init();
  EXPECT_TRUE(state().manager.installed().empty());
  EXPECT_TRUE(state().initialized);
  // The entry 0x80010000 is kept without its segment bits, as 0x00010000, so one stored value can
  // stand for the aliases of that address.
  EXPECT_EQ(state().entry_pc, 0x00010000u);
  EXPECT_EQ(commit(""), "");
  EXPECT_TRUE(state().plan.ok);
  EXPECT_TRUE(state().plan.writes.empty());
  EXPECT_EQ(state().disc_sha256, "");
  // The mods folder did not exist before this commit, so the commit creates it along with the
  // file, even for an empty plan.
  EXPECT_TRUE(fs::exists(mods_ / "state.toml"));
  EXPECT_EQ(mod_runtime_effective_disc_path(), fs::path());

  CaptureStdout();
  EXPECT_TRUE(mod_runtime_clear_for_netplay(error));
  EXPECT_EQ(GetCapturedStdout(), "kestrovan: mods cleared for netplay (vanilla session)\n");
  EXPECT_TRUE(state().initialized);
  // Clearing drops the plan but not the initialisation: initialized stays true while plan.ok goes
  // false and the fingerprint becomes empty.
  EXPECT_FALSE(state().plan.ok);
  EXPECT_EQ(mod_runtime_fingerprint(), "");
}

// The stock disc is read whole for its digest only once some package has a
// feature on; a later commit that needs it reads it then, once.
TEST_F(ModRuntime, TheDiscIsReadForItsDigestOnlyWhenAPackageIsOn) {
  // No default_enabled key here, and no state.toml, so the package is installed with its feature
  // off.
  add_package("p", "[[target]]\ngame_id = \"G\"\n[[feature]]\nid = \"main\"\nname = \"Main\"\n");
  init();
  // The read counter belongs to the process and may already be above zero, so the test compares it
  // with this starting value.
  const uint64_t before = sha256_file_reads();
  EXPECT_EQ(commit(cue_), "");
  EXPECT_EQ(sha256_file_reads(), before);
  EXPECT_EQ(state().disc_sha256, "");
  std::string error;
  // Switches the feature on in the live manager without a new init(), so the next commit has to
  // notice that the digest is now needed.
  ASSERT_TRUE(state().manager.set_feature_enabled("p", "main", true, &error)) << error;
  // The first pass reads the disc and raises the counter by one. The second finds the digest
  // already in the record, so the count stays at before + 1.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(commit(cue_), "");
    EXPECT_EQ(sha256_file_reads(), before + 1);
    EXPECT_EQ(state().disc_sha256, disc_sha_);
  }
}

// A selection for a package that is not installed is named when the runtime
// starts, and kept.
TEST_F(ModRuntime, SelectionsOfPackagesNotInstalledAreNamed) {
  kvtest::write_text(mods_ / "state.toml",
                     "format_version = 2\n[[package]]\nid = \"old\"\nversion = \"1.0.0\"\n[[feature]]\n"
                     "package_id = \"gone\"\nid = \"x\"\nenabled = true\n");
  CaptureStderr();
  init();
  const std::string said = GetCapturedStderr();
  // The warnings quote full paths, so the expected text is built from this test's folder. The
  // feature line comes before the package line, although the file lists the package first.
  const std::string file = (mods_ / "state.toml").string(), packages = (mods_ / "packages").string();
  EXPECT_EQ(said, "kestrovan: WARNING: " + file + ": [[feature]] \"gone/x\" is not used: no package \"gone\" is "
                  "installed in " + packages + " (the entry stays in the file)\n"
                  "kestrovan: WARNING: " + file + ": [[package]] \"old\" is not used: no package \"old\" is "
                  "installed in " + packages + " (the entry stays in the file)\n");
  // The commit must succeed in spite of the unused entries. The file is read after it, because a
  // commit writes state.toml and could lose them there.
  EXPECT_EQ(commit(cue_), "");
  const std::string kept = kvtest::read_text(mods_ / "state.toml");
  EXPECT_NE(kept.find("package_id = \"gone\""), std::string::npos) << kept;
  EXPECT_NE(kept.find("id = \"old\""), std::string::npos) << kept;
}

// The function-entry watch (initialised, entry pc, main applied) feeds the
// stand-in's cached chain verdicts: each step that changes it makes them stale.
TEST_F(ModRuntime, EveryChangeOfTheEntryWatchRaisesTheDispatchInputGeneration) {
  struct Step {
    const char* name;
    std::function<bool()> run;
  };
  // The order matters: commit and clear act on the record that the first step initialised. On an
  // uninitialised record a commit does nothing and would have no change to report.
  const Step steps[] = {
      {"initialise", [this] {
         std::string error;
         return mod_runtime_initialize(mods_, "G", 0x80010000, "", error);
       }},
      {"commit", [this] { return commit("") == ""; }},
      {"clear for netplay", [] {
         std::string error;
         return mod_runtime_clear_for_netplay(error);
       }},
  };
  for (const Step& s : steps) {
    // Taken afresh for each step, so a rise caused by one step cannot hide a later step that fails
    // to raise it. How far it rises is left open.
    const uint64_t before = g_dispatch_inputs_gen;
    ASSERT_TRUE(s.run()) << s.name;
    EXPECT_NE(g_dispatch_inputs_gen, before) << s.name;
  }
}

TEST_F(ModRuntime, InitialisationFingerprintsTheExecutableAndReportsABrokenStore) {
  kvtest::write_text(dir_ / "game.exe", "PS-X EXE");
  std::string error;
  // The entry is given through the 0xA0000000 alias and must be stored as 0x00012345, the same
  // form that an 0x80012345 entry would take.
  ASSERT_TRUE(mod_runtime_initialize(mods_, "G", 0xA0012345, dir_ / "game.exe", error)) << error;
  EXPECT_EQ(state().exe_sha256, sha_of("PS-X EXE"));
  EXPECT_EQ(state().entry_pc, 0x00012345u);
  // A missing executable is no error: its fingerprint stays empty.
  ASSERT_TRUE(mod_runtime_initialize(mods_, "G", 0, dir_ / "none.exe", error)) << error;
  EXPECT_EQ(state().exe_sha256, "");
  EXPECT_EQ(state().error, "");

  // The same broken header as in TearDown, now in the real mods folder, so that the error text can
  // be checked for the file it names.
  kvtest::write_text(mods_ / "state.toml", "[[package]\n");
  EXPECT_FALSE(mod_runtime_initialize(mods_, "G", 0, "", error));
  EXPECT_NE(error.find((mods_ / "state.toml").string()), std::string::npos) << error;
  EXPECT_FALSE(state().initialized);
  // A failed start waits for no entry (a watch of 0 would match address 0).
  EXPECT_EQ(g_psx_mod_dispatch_watch, 0xFFFFFFFFu);
  // The commit reports success because an uninitialised record has nothing to commit. Callers
  // therefore cannot take "" as proof that a plan exists, which is why plan.ok is checked as well.
  EXPECT_EQ(commit(cue_), "");
  EXPECT_FALSE(state().plan.ok);
}

TEST_F(ModRuntime, CommitIndexesDiscWritesAndOverlaysBySector) {
  const std::string payload = "zz";
  kvtest::write_text(mods_ / "packages/p/1.0.0/o.bin", payload);
  // The offsets sit on sector borders. Raw byte 2351 is the last of sector 0 and raw byte 2352 the
  // first of sector 1. The two-byte overlay at user offset 2047 covers the last user byte of
  // sector 0 and the first of sector 1. User data starts 24 bytes into a raw sector, so its stock
  // proof hashes raw bytes 24 + 2047 = 2071 and 2352 + 24 = 2376, which do not touch in the image.
  add_package("p", feature_package_head() +
                       "[[patch]]\nfeature = \"main\"\ntarget = \"disc_raw\"\noffset = 2351\nexpected = \"" +
                       hex_of(raw_.substr(2351, 1)) + "\"\nreplace = \"00\"\n"
                       "[[patch]]\nfeature = \"main\"\ntarget = \"disc_raw\"\noffset = 2352\nexpected = \"" +
                       hex_of(raw_.substr(2352, 2)) + "\"\nreplace = \"0000\"\n"
                       "[[patch]]\nfeature = \"main\"\ntarget = \"main_exe\"\naddress = 2147549184\n"
                       "expected = \"01\"\nreplace = \"02\"\n"
                       "[[overlay]]\nfeature = \"main\"\ntarget = \"disc_user\"\noffset = 2047\nfile = \"o.bin\"\n"
                       "sha256 = \"" + sha_of(payload) + "\"\nexpected_sha256 = \"" +
                       sha_of(raw_.substr(24 + 2047, 1) + raw_.substr(2352 + 24, 1)) + "\"\n");
  init();
  ASSERT_EQ(commit(cue_), "");
  const RuntimeMods& rt = state();
  EXPECT_EQ(rt.disc_sha256, disc_sha_);
  EXPECT_EQ(rt.stock_disc_path, cue_);
  // Two raw disc writes and one main_exe write. The latter has no sector, so it appears in none of
  // the indexes below.
  EXPECT_EQ(rt.plan.writes.size(), 3u);
  EXPECT_EQ(mod_runtime_fingerprint(), rt.plan.fingerprint);
  EXPECT_EQ(rt.plan.fingerprint.size(), 64u);
  // Maps a sector to the numbers of the entries that touch it: write 0 falls in sector 0 and write
  // 1 in sector 1.
  const ModSectorIndex raw_writes = {{0, {0}}, {1, {1}}};
  // Overlay 0 is listed under both sectors because its two bytes straddle the border; a read of
  // either sector has to find it.
  const ModSectorIndex user_overlays = {{0, {0}}, {1, {0}}};
  EXPECT_EQ(rt.raw_writes_by_lba, raw_writes);
  EXPECT_TRUE(rt.user_writes_by_lba.empty());
  EXPECT_TRUE(rt.raw_overlays_by_lba.empty());
  EXPECT_EQ(rt.user_overlays_by_lba, user_overlays);
  // The commit only prepares the main_exe write; nothing has reached memory yet.
  EXPECT_FALSE(rt.main_applied);
}

TEST_F(ModRuntime, SecondOverlayFailingItsProofInstallsNothing) {
  kvtest::write_text(mods_ / "packages/p/1.0.0/a.bin", "aaaa");
  kvtest::write_text(mods_ / "packages/p/1.0.0/b.bin", "bbbb");
  // The payload digest is worked out from the file name: a.bin holds four times "a" and b.bin four
  // times "b", so a new file must follow that pattern.
  auto overlay = [](const char* file, uint64_t offset, const std::string& expected) {
    return std::string("[[overlay]]\nfeature = \"main\"\ntarget = \"disc_raw\"\noffset = ") +
           std::to_string(offset) + "\nfile = \"" + file + "\"\nsha256 = \"" + sha_of(std::string(4, file[0])) +
           "\"\nexpected_sha256 = \"" + expected + "\"\n";
  };
  // The first overlay's proof is right. The second covers stock bytes 5000 to 5003 but gives the
  // digest of 5001 to 5004, so it fails after the first has passed.
  add_package("p", feature_package_head() + overlay("a.bin", 100, sha_of(raw_.substr(100, 4))) +
                       overlay("b.bin", 5000, sha_of(raw_.substr(5001, 4))));
  init();
  EXPECT_EQ(commit(cue_), "p/main: stock overlay range checksum failed");
  EXPECT_FALSE(state().plan.ok);
  // The overlay that passed must leave no index entry either: proofs come before installation. A
  // refused commit also writes no state.toml.
  EXPECT_TRUE(state().raw_overlays_by_lba.empty());
  EXPECT_FALSE(fs::exists(mods_ / "state.toml"));

  // A range beyond the image gives the reader's own text.
  add_package("p", feature_package_head() + overlay("a.bin", raw_.size() - 2, sha_of(raw_.substr(0, 4))));
  init();
  // The overlay starts at 23,520 - 2 = 23,518 and is four bytes long, so it would end two bytes
  // past the image.
  EXPECT_EQ(commit(cue_), "overlay expected range exceeds stock image");
}

TEST_F(ModRuntime, ResolverErrorsAreJoinedByLines) {
  add_package("a", "[[target]]\ngame_id = \"G\"\n[[dependency]]\nid = \"x\"\n");
  add_package("b", "[[target]]\ngame_id = \"G\"\n[[dependency]]\nid = \"y\"\n");
  kvtest::write_text(mods_ / "state.toml",
                     "format_version = 2\n[[package]]\nid = \"a\"\nenabled = true\n[[package]]\nid = \"b\"\n"
                     "enabled = true\n");
  init();
  // Both packages are reported, not just the first to fail, joined by a single newline with none
  // at the end.
  EXPECT_EQ(commit(""), "a requires enabled package x\nb requires enabled package y");
}

// A legacy package whose derived disc is `target` made from the stock image
// by `xdelta3 -e -s`; the decoder actually run is a wrapper script that leaves
// a marker and then runs xdelta3 (or exits with `exit_code`).
class ModDerivedDisc : public ModRuntime {
 protected:
  std::string target_;
  // Exists once the wrapper has run, so its presence or absence tells a fresh build from a cache
  // hit.
  fs::path marker_ = dir_ / "ran";

  void SetUp() override {
    ModRuntime::SetUp();
    target_ = raw_;
    // Puts 14 bytes of text at the start of the user data of sector 3, raw offset 3 x 2352 + 24 =
    // 7080.
    for (size_t i = 3 * 2352 + 24; i < 3 * 2352 + 24 + 14; ++i) target_[i] = "KESTROVAN MODS"[i - (3 * 2352 + 24)];
    // An eleventh sector makes the target 25,872 bytes against the stock 23,520, so the stock
    // image cannot pass for the derived one by size.
    target_ += byte_pattern(2352, 9);
    kvtest::write_text(dir_ / "target.bin", target_);
    const fs::path patch = mods_ / "packages/d/1.0.0/disc.vcdiff";
    // xdelta3 writes the patch itself, so the folder has to exist before it runs.
    fs::create_directories(patch.parent_path());
    const platform::ProcessResult r = platform::run_process_capture(
        {"xdelta3", "-e", "-f", "-s", (dir_ / "disc/stock.bin").string(), (dir_ / "target.bin").string(),
         patch.string()});
    ASSERT_EQ(r.exit_code, 0) << r.error << r.output;
    // This package has no feature to switch on; the entry in state.toml is what enables it.
    kvtest::write_text(mods_ / "state.toml", "format_version = 2\n[[package]]\nid = \"d\"\nenabled = true\n");
    wrapper(0);
  }
  // output_size and patch_sha can be given wrong values to provoke a failure, while output_sha256
  // is taken from the true target. An empty patch_sha means the digest of the real patch file.
  void manifest(uint64_t output_size, const std::string& patch_sha = "") {
    std::string patch_digest = patch_sha, error;
    if (patch_digest.empty()) {
      ASSERT_TRUE(sha256_file(mods_ / "packages/d/1.0.0/disc.vcdiff", patch_digest, error));
    }
    kvtest::write_text(mods_ / "packages/d/1.0.0/manifest.toml",
                       "format_version = 1\nid = \"d\"\nversion = \"1.0.0\"\nname = \"D\"\n"
                       "[[target]]\ngame_id = \"G\"\n[[derived_disc]]\npatch = \"disc.vcdiff\"\npatch_sha256 = \"" +
                           patch_digest + "\"\noutput_size = " + std::to_string(output_size) +
                           "\noutput_sha256 = \"" + sha_of(target_) + "\"\n");
  }
  void wrapper(int exit_code) {
    const fs::path script = dir_ / "decoder.sh";
    // With exec, the script's exit code is that of xdelta3, and "$@" passes paths with spaces
    // through unchanged.
    kvtest::write_text(script, "#!/bin/sh\ntouch '" + marker_.string() + "'\n" +
                                   (exit_code ? "exit " + std::to_string(exit_code) + "\n" : "exec xdelta3 \"$@\"\n"));
    fs::permissions(script, fs::perms::owner_all);
    setenv("KESTROVAN_XDELTA3", script.c_str(), 1);
  }
  std::vector<std::string> cache_files() const {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code form yields no entries when the cache folder does not exist, where the other
    // form would throw. Entries come in no fixed order, so a caller that compares the list sorts
    // it first.
    for (const auto& e : fs::directory_iterator(mods_ / "cache", ec)) names.push_back(e.path().filename().string());
    return names;
  }
};

TEST_F(ModDerivedDisc, BuiltOnceThenTakenFromTheCache) {
  manifest(target_.size());
  init();
  CaptureStdout();
  // The result is kept and the capture closed before the ASSERT, which would otherwise leave the
  // test with stdout still captured.
  const std::string first = commit(cue_);
  const std::string out = GetCapturedStdout();
  ASSERT_EQ(first, "");
  const fs::path cached = mods_ / "cache" / (mod_runtime_fingerprint() + ".bin");
  EXPECT_EQ(out, "kestrovan: building derived disc for d...\nkestrovan: cached derived disc " + cached.string() +
                     "\n");
  EXPECT_EQ(mod_runtime_effective_disc_path(), cached);
  EXPECT_EQ(kvtest::read_text(cached), target_);
  EXPECT_TRUE(fs::exists(marker_));
  // The stock disc mounts through its cue sheet: the image gets one beside
  // it, which the drive mounts for it.
  fs::path cached_cue = cached;
  cached_cue.replace_extension(".cue");
  std::vector<std::string> files = cache_files();
  std::sort(files.begin(), files.end());
  // Comparing the whole list also shows that the build left no temporary file behind.
  EXPECT_EQ(files, (std::vector<std::string>{cached.filename().string(), cached_cue.filename().string()}));
  EXPECT_EQ(kvtest::read_text(cached_cue),
            "FILE \"" + cached.filename().string() + "\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
  EXPECT_EQ(cdrom_mount_path(cached.c_str()), cached_cue.string());

  // With the marker gone, its absence after the next commit proves the decoder was not run again.
  fs::remove(marker_);
  init();
  CaptureStdout();
  EXPECT_EQ(commit(cue_), "");
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_FALSE(fs::exists(marker_));
  EXPECT_EQ(mod_runtime_effective_disc_path(), cached);

  // A cached image of another size is rebuilt and replaced.
  kvtest::write_text(cached, "short");
  init();
  CaptureStdout();
  EXPECT_EQ(commit(cue_), "");
  GetCapturedStdout();
  // The marker was still absent at the end of the cached run, so this one comes from the rebuild.
  EXPECT_TRUE(fs::exists(marker_));
  EXPECT_EQ(kvtest::read_text(cached), target_);
}

// A stock dump with one file per track: the derived image stands for the
// first file and the cue sheet beside it names the other tracks' files
// where they are. A stock disc without a cue sheet leaves none there.
TEST_F(ModDerivedDisc, CueSheetBesideTheImageKeepsTheStockTracks) {
  const std::string audio = byte_pattern(4 * 2352, 3);
  kvtest::write_text(dir_ / "disc/stock (Track 2).bin", audio);
  // The sheet is written with CRLF line ends, and the sheet made from it is expected with plain
  // LF.
  kvtest::write_text(cue_, "REM two tracks\r\nFILE \"stock.bin\" BINARY\r\n  TRACK 01 MODE2/2352\r\n    INDEX 01 00:00:00\r\n"
                           "FILE \"stock (Track 2).bin\" BINARY\r\n  TRACK 02 AUDIO\r\n    INDEX 00 00:00:00\r\n"
                           "    INDEX 01 00:00:02\r\n");
  manifest(target_.size());
  init();
  CaptureStdout();
  ASSERT_EQ(commit(cue_), "");
  GetCapturedStdout();
  const fs::path cached = mod_runtime_effective_disc_path();
  fs::path cached_cue = cached;
  cached_cue.replace_extension(".cue");
  // The first FILE becomes the bare name of the image, which lies in the same folder as the new
  // sheet. The second becomes a full path, because a relative name would be looked up in the cache
  // folder.
  EXPECT_EQ(kvtest::read_text(cached_cue),
            "REM two tracks\nFILE \"" + cached.filename().string() +
                "\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\nFILE \"" +
                (dir_ / "disc/stock (Track 2).bin").string() +
                "\" BINARY\n  TRACK 02 AUDIO\n    INDEX 00 00:00:00\n    INDEX 01 00:00:02\n");
  EXPECT_EQ(cdrom_mount_path(cached.c_str()), cached_cue.string());
  // Opening the drive on the image checks that the sheet is usable as well as textually right. The
  // shutdown after it matters because the drive is process-wide.
  ASSERT_EQ(cdrom_init(cached.c_str()), 1);
  cdrom_shutdown();

  // The same plan over a stock image without a cue sheet: the cached image
  // is reused and the sheet from before is gone.
  fs::create_directories(dir_ / "plain");
  // Same bytes under another name and folder: the fingerprint does not change with the path, so
  // the cached image still applies.
  fs::copy_file(dir_ / "disc/stock.bin", dir_ / "plain/stock.img");
  init();
  ASSERT_EQ(commit(dir_ / "plain/stock.img"), "");
  EXPECT_EQ(mod_runtime_effective_disc_path(), cached);
  EXPECT_FALSE(fs::exists(cached_cue));
}

// KESTROVAN_XDELTA3 given as a bare name is the file of that name in the
// working folder: that file is the one run, not an xdelta3 on the PATH.
TEST_F(ModDerivedDisc, BareDecoderNameRunsTheFileThatWasChecked) {
  const std::string real = platform::find_on_path("xdelta3");
  ASSERT_FALSE(real.empty());
  const fs::path here = dir_ / "work", on_path = dir_ / "path";
  for (const fs::path& d : {here, on_path}) {
    fs::create_directories(d);
    kvtest::write_text(d / "xdelta3", "#!/bin/sh\ntouch '" + (d / "ran").string() + "'\nexec '" + real + "' \"$@\"\n");
    fs::permissions(d / "xdelta3", fs::perms::owner_all);
  }
  // Copied into a string at once, since the pointer from getenv may not survive the setenv that
  // follows.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (on_path.string() + ":" + old_path).c_str(), 1);
  setenv("KESTROVAN_XDELTA3", "xdelta3", 1);
  manifest(target_.size());
  init();
  std::string result;
  {
    // The working folder is changed for the commit alone, because the bare name is resolved
    // against it.
    kvtest::ScopedCwd in(here);
    CaptureStdout();
    result = commit(cue_);
    GetCapturedStdout();
  }
  // Put back before the checks, since TearDown restores KESTROVAN_XDELTA3 but not PATH.
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(result, "");
  EXPECT_TRUE(fs::exists(here / "ran"));
  EXPECT_FALSE(fs::exists(on_path / "ran"));
}

TEST_F(ModDerivedDisc, FailuresLeaveNoPlanAndNoTemporaryFile) {
  struct Case {
    const char* name;
    // Added to the size in the manifest: with 1 the manifest asks for 25,873 bytes while the
    // decoder makes 25,872.
    uint64_t size_delta;
    int exit_code;
    const char* env;  // KESTROVAN_XDELTA3 override, or null
    bool bad_patch_sha;
    const char* disc;  // "" for no stock disc
    std::string expected;
  } cases[] = {
      {"exit 3", 0, 3, nullptr, false, "cue", "trusted xdelta3 decoder failed with exit code 3"},
      {"wrong size", 1, 0, nullptr, false, "cue", "d: derived disc has the wrong output size"},
      {"patch checksum", 0, 0, nullptr, true, "cue", "d: derived-disc patch checksum failed"},
      {"no decoder", 0, 0, "/nonexistent/xdelta3", false, "cue",
       "this mod needs the trusted xdelta3 decoder, but it is missing: /nonexistent/xdelta3"},
      {"no stock disc", 0, 0, nullptr, false, "",
       "d: derived disc needs the stock disc image, but no disc was given"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets the environment variable for each case, so the missing path set by "no decoder" does
    // not carry over into the next one. The override below must come after it.
    wrapper(c.exit_code);
    if (c.env) setenv("KESTROVAN_XDELTA3", c.env, 1);
    manifest(target_.size() + c.size_delta, c.bad_patch_sha ? sha_of("other") : "");
    init();
    CaptureStdout();
    // Looks at the first character only: a non-empty disc stands for cue_, whatever its text.
    EXPECT_EQ(commit(*c.disc ? cue_ : fs::path()), c.expected);
    GetCapturedStdout();
    EXPECT_FALSE(state().plan.ok);
    // After a failure the effective path is empty; it does not fall back to the stock disc.
    EXPECT_EQ(mod_runtime_effective_disc_path(), fs::path());
    for (const std::string& name : cache_files()) EXPECT_EQ(name.find(".tmp."), std::string::npos) << name;
  }
  // KESTROVAN_XDELTA3 set but empty counts as unset: xdelta3 is then found on
  // the PATH.
  setenv("KESTROVAN_XDELTA3", "", 1);
  manifest(target_.size());
  init();
  CaptureStdout();
  EXPECT_EQ(commit(cue_), "");
  GetCapturedStdout();
}

}  // namespace
