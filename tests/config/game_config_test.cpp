/*
 * Checks how a game.toml becomes a GameConfig: which values come from the file, which from the
 * PS-X EXE header and which from defaults, and what error text a bad file gives. A typical test
 * writes an executable and a game.toml into a temporary project, loads it with load_game_config,
 * then compares fields or the exception text. Tables of cases drive most of the larger tests, with
 * SCOPED_TRACE naming the failing row. The project marker must exist before a load, because
 * relative paths in the file are expected under the project root. The last test starts the real
 * program and looks at its exit code and output.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "config/config_loader.h"
#include "config/exe_fixture.h"
#include "config/ps1_exe_parser.h"
#include "platform/process.h"
#include "support/program_copy.h"
#include "support/temp_dir.h"

using KestrovanV4::GameConfig;
using KestrovanV4::load_game_config;
using KestrovanV4::RuntimeConfig;
namespace fs = std::filesystem;

namespace {

// Gives no addresses, so loading it needs a readable MAIN.EXE whose header supplies load_address
// and text_size.
const char kMinimal[] = "[game]\nname = \"Test\"\nexe = \"MAIN.EXE\"\n[recompiler]\nseeds = \"seeds.toml\"\n";
// These four keys make the executable unnecessary. They belong to [game], so they must be inserted
// before the next table header.
const char kAddresses[] =
    "load_address = \"0x80010000\"\nentry_pc = \"0x80010000\"\ntext_size = \"0x1000\"\nstack_base = \"0x801FFF00\"\n";

// A project directory with a marker file, so that the project root is known.
struct Project {
  kvtest::TempDir dir;
  // Without the marker the upward search would look past the temporary directory, and its result
  // would depend on the machine.
  Project() { kvtest::write_text(dir / "CMakeLists.txt", ""); }
  fs::path root() const { return dir.path(); }
  // Several tests call this repeatedly with the default name and count on game.toml holding just
  // the latest text. A nested rel puts the file below the root, which separates the file's
  // directory from the project root.
  fs::path write(const std::string& text, const std::string& rel = "game.toml") const {
    kvtest::write_text(dir / rel, text);
    return dir / rel;
  }
};

// Turns a load into a string that can be compared. A load that unexpectedly succeeds gives "<no
// error>", so the comparison fails with a readable value instead of passing unnoticed.
std::string error_of(const fs::path& p) {
  try {
    load_game_config(p);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// game.toml with [game] holding `game_keys` (after name and exe) and the rest of the document after [recompiler].
std::string doc(const std::string& game_keys, const std::string& rest = "", const std::string& recompiler_keys = "") {
  // The text is not in parameter order: recompiler_keys, the third argument, comes before rest,
  // the second. The rest must open its own table, since a bare key at its start would still belong
  // to [recompiler].
  return "[game]\nname = \"Test\"\nexe = \"MAIN.EXE\"\n" + game_keys + "\n[recompiler]\nseeds = \"seeds.toml\"\n" +
         recompiler_keys + "\n" + rest + "\n";
}

TEST(GameConfig, MissingFileNamesTheAbsolutePath) {
  kvtest::TempDir dir;
  kvtest::ScopedCwd cwd(dir.path());
  EXPECT_EQ(error_of("sub/game.toml"), "game config not found: " + (fs::current_path() / "sub/game.toml").string());
}

TEST(GameConfig, MinimalFileGivesEveryRuntimeDefault) {
  Project p;
  kvtest::ExeImage{}.write(p.root() / "MAIN.EXE");
  const GameConfig g = load_game_config(p.write(kMinimal));
  const RuntimeConfig& r = g.runtime;
  // The conditions are evaluated while the table is built, and the loop below uses EXPECT, so one
  // run reports all wrong defaults by member name instead of stopping at the first.
  struct Default {
    const char* member;
    bool ok;
  };
  // Where a has_ flag exists, the row checks it as well as the value, because the flag is what
  // separates an absent key from one set to the default. A new RuntimeConfig member needs its own
  // row here; nothing detects a missing one.
  const Default defaults[] = {
      {"has_debug_port", !r.has_debug_port},
      {"debug_port", r.debug_port == 0},
      {"language", r.language == "en"},
      {"languages", r.languages.empty()},
      {"has_window_title", !r.has_window_title && r.window_title.empty()},
      {"has_controller", !r.has_controller && r.controller.empty()},
      {"has_memcard_dir", !r.has_memcard_dir && r.memcard_dir.empty()},
      {"has_disc_speed", !r.has_disc_speed && r.disc_speed.empty()},
      {"has_instant_max_per_frame", !r.has_instant_max_per_frame && r.instant_max_per_frame == 0},
      {"warm_cd_routes", r.warm_cd_routes.empty()},
      {"fast_boot", !r.fast_boot},
      {"openbios", r.openbios},
      {"bios_hle", r.bios_hle},
      {"bios_hle_keep_intro", !r.bios_hle_keep_intro},
      {"hle_scheduler", r.hle_scheduler},
      {"overlay_cache", !r.overlay_cache},
      {"overlay_capture_history", !r.overlay_capture_history},
      {"overlay_capture_persist_dir", r.overlay_capture_persist_dir.empty()},
      {"turbo_loads", !r.turbo_loads.has_value()},
      {"offer_turbo_loads", !r.offer_turbo_loads.has_value()},
      {"turbo_audio_sink", !r.turbo_audio_sink},
      {"idle_skip", !r.idle_skip},
      {"has_overlay_autocompile_cmd", !r.has_overlay_autocompile_cmd && r.overlay_autocompile_cmd.empty()},
      {"has_overlay_autocompile_cmd_tcc", !r.has_overlay_autocompile_cmd_tcc && r.overlay_autocompile_cmd_tcc.empty()},
      {"overlay_backend", r.overlay_backend.empty()},
      {"has_overlay_region_floor", !r.has_overlay_region_floor && r.overlay_region_floor == 0},
      {"overlay_native_block", r.overlay_native_block.empty()},
      {"has_tumblet_timing", !r.has_tumblet_timing},
      {"tumblet_mode", r.tumblet_mode == "stock"},
      {"tumblet_extra_early", r.tumblet_extra_early == 0},
      {"tumblet_extra_late", r.tumblet_extra_late == 0},
      {"supersampling", r.supersampling == 1},
      {"window_width", r.window_width == 0},
      {"antialiasing", r.antialiasing},
      {"texture_filtering", r.texture_filtering == 0},
      {"fmv_filter", r.fmv_filter == 0},
      {"renderer", r.renderer == 1},
      {"geometry_correction", !r.geometry_correction},
      {"perspective_texturing", !r.perspective_texturing},
      {"pgxp_cpu_mode", !r.pgxp_cpu_mode},
      {"pgxp_tolerance", r.pgxp_tolerance == 0.5},
      {"offer_vulkan", !r.offer_vulkan},
      {"low_latency_input", r.low_latency_input},
      {"vsync", r.vsync == 1},
      {"frame_interpolation", !r.frame_interpolation},
      {"frame_interpolation_fps", r.frame_interpolation_fps == 0},
      {"offer_frame_interpolation", r.offer_frame_interpolation},
      {"crt_filter", r.crt_filter == 0},
      {"scanlines", !r.scanlines},
      {"scanline_strength", r.scanline_strength == 0.5},
      {"auto_skip_fmv", !r.auto_skip_fmv},
      {"offer_skip_fmv", r.offer_skip_fmv},
      {"fmv_skip_total_table", r.fmv_skip_total_table == 0},
      {"fmv_skip_movie_id", r.fmv_skip_movie_id == 0},
      {"fmv_skip_end_total", r.fmv_skip_end_total == 0},
      {"fmv_skip_no_xa", !r.fmv_skip_no_xa},
      {"fmv_skip_no_xa_hold", r.fmv_skip_no_xa_hold == 4},
      {"aspect_ratio", r.aspect_ratio_w == 4 && r.aspect_ratio_h == 3},
      {"buffer_ms", r.buffer_ms == 180},
      {"spu_hq", !r.spu_hq},
      {"has_pad_modes", !r.has_pad_modes},
      {"p1_mode", r.p1_mode == 1},
      {"p2_mode", r.p2_mode == 1},
      {"has_p1_device", !r.has_p1_device && r.p1_device.empty()},
      {"has_p2_device", !r.has_p2_device && r.p2_device.empty()},
      {"lock_mode", !r.lock_mode},
      {"lock_device", !r.lock_device},
      {"has_deadzone", !r.has_deadzone && r.deadzone == 0},
      {"has_multitap_port", !r.has_multitap_port && r.multitap_port == 1},
      {"has_multitap_analog", !r.has_multitap_analog && r.multitap_analog},
      {"legacy_pad_config", !r.legacy_pad_config},
      {"has_anti_deadzone", !r.has_anti_deadzone && r.anti_deadzone == 0},
  };
  for (const auto& d : defaults) EXPECT_TRUE(d.ok) << d.member;

  // The record's own defaults.
  EXPECT_EQ(g.config_path, p.root() / "game.toml");
  EXPECT_EQ(g.project_root, p.root());
  EXPECT_EQ(g.name, "Test");
  EXPECT_TRUE(g.id.empty());
  EXPECT_EQ(g.players, 1);
  EXPECT_EQ(g.exe, p.root() / "MAIN.EXE");
  EXPECT_EQ(g.seeds, p.root() / "seeds.toml");
  // With no out_dir key, output goes to "generated" under the project root, not under the working
  // directory.
  EXPECT_EQ(g.out_dir, p.root() / "generated");
  EXPECT_TRUE(g.bios_thunks.empty());
  EXPECT_TRUE(g.strict);
  EXPECT_EQ(g.discovery, "whole-image");
  // Taken from the file name of exe, MAIN.EXE, without its extension.
  EXPECT_EQ(g.out_stem, "MAIN");
  EXPECT_TRUE(g.discs.empty());
  EXPECT_FALSE(g.has_disc_crc);
  EXPECT_FALSE(g.has_required_leadout_lba);
  EXPECT_FALSE(g.offer_vulkan);
  EXPECT_TRUE(g.patches.empty());
  EXPECT_EQ(g.vsync_query_func, 0u);
}

// The order of precedence is key, then header, then fallback. The load address and text size have
// no fallback and must come from one of the first two, while the entry point falls back to the
// load address and the stack to 0x801FFFF0.
TEST(GameConfig, ExecutableDefaultsFillWhatTheFileLeavesOut) {
  struct Case {
    const char* name;
    std::string game_keys;
    std::function<void(kvtest::ExeImage&)> exe;  // null: no executable file
    uint32_t load_address, entry_pc, text_size, stack_base;
  };
  const Case cases[] = {
      {"all from the header, text rounded up to a page",
       "",
       [](kvtest::ExeImage& e) {
         e.t_addr = 0x80010000;
         e.pc0 = 0x80010040;
         // Not a multiple of the 0x1000 page, so it is rounded up: 0x1F800 + 0xFFF = 0x207FF, and
         // clearing the low 12 bits gives 0x20000.
         e.t_size = 0x1F800;
         e.s_addr = 0x801FFF00;
       },
       0x80010000, 0x80010040, 0x20000, 0x801FFF00},
      {"physical header addresses come back in KSEG0", "",
       [](kvtest::ExeImage& e) {
         // A physical address is moved to KSEG0 by setting the top bit: 0x00010000 becomes
         // 0x80010000. The entry point below gets the same treatment.
         e.t_addr = 0x00010000;
         e.pc0 = 0x00010000;
         e.t_size = 0x20000;
         // Zero in the header means that no stack was given, so the expected value is the fallback
         // 0x801FFFF0 and not 0x80000000.
         e.s_addr = 0;
       },
       0x80010000, 0x80010000, 0x20000, 0x801FFFF0},
      {"keys win over the header", "load_address = \"80018000\"\nstack_base = \"0x801F0000\"",
       [](kvtest::ExeImage& e) { e.t_size = 0x800; }, 0x80018000, 0x80010000, 0x1000, 0x801F0000},
      {"no executable needed when all four are given", kAddresses, nullptr, 0x80010000, 0x80010000, 0x1000,
       0x801FFF00},
      {"unreadable executable: entry from load address, default stack",
       "load_address = \"0x80020000\"\ntext_size = \"0x4000\"", nullptr, 0x80020000, 0x80020000, 0x4000, 0x801FFFF0},
      {"a bad executable counts as unreadable", "load_address = \"0x80020000\"\ntext_size = \"0x4000\"",
       [](kvtest::ExeImage& e) { e.magic = "CPE\x01"; }, 0x80020000, 0x80020000, 0x4000, 0x801FFFF0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Project p;
    // An empty std::function must not be called, as that throws. Skipping the block also leaves
    // MAIN.EXE absent, which is what those rows need.
    if (c.exe) {
      kvtest::ExeImage e;
      c.exe(e);
      e.write(p.root() / "MAIN.EXE");
    }
    const GameConfig g = load_game_config(p.write(doc(c.game_keys)));
    EXPECT_EQ(g.load_address, c.load_address);
    EXPECT_EQ(g.entry_pc, c.entry_pc);
    EXPECT_EQ(g.text_size, c.text_size);
    EXPECT_EQ(g.stack_base, c.stack_base);
  }
}

// A named pipe as the executable is never opened (the open would wait for a
// writer): it counts as unreadable. Nobody ever writes to the pipe here, so
// a load that opens it blocks for good; after a generous hang guard the
// test opens the write end itself to free the load, and fails.
TEST(GameConfig, NamedPipeExecutableIsNotOpened) {
  Project p;
  const fs::path pipe = p.root() / "MAIN.EXE";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // Both values without a fallback are given here, so the load can succeed although the header is
  // unavailable.
  const fs::path config = p.write(doc("load_address = \"0x80020000\"\ntext_size = \"0x4000\""));
  GameConfig g;
  // Starts as true so that the check at the end passes only if the parser really ran and returned
  // nothing.
  bool parsed = true;
  std::string error;
  // std::thread::join has no timeout, so the future is what lets the test notice a load that
  // hangs.
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread load([&] {
    g = load_game_config(config);
    // The load treats an unreadable executable as absent and does not report why, so the parser is
    // also called directly to check its refusal and its message.
    parsed = Kestrovan::PS1ExeParser::parse_file(pipe, error).has_value();
    done.set_value();
  });
  bool blocked = false;
  // This loops because the load and the direct parser call could each block in their own open, and
  // freeing one does not free the other. In the passing case the wait ends as soon as the thread
  // is done.
  while (finished.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    blocked = true;
    // A reader blocked in open() returns once a writer comes; closing the
    // write end at once gives it end-of-file.
    const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
    // With O_NONBLOCK, opening the write end fails at once when no reader is waiting, so the test
    // cannot hang here itself; there is then no descriptor to close.
    if (fd >= 0) ::close(fd);
  }
  // The thread writes g, parsed and error, so they may be read only after this join.
  load.join();
  EXPECT_FALSE(blocked) << "the load opened the pipe and waited for a writer";
  // Equal to load_address, which shows that the entry point came from the fallback and not from a
  // header.
  EXPECT_EQ(g.entry_pc, 0x80020000u);
  EXPECT_FALSE(parsed);
  EXPECT_EQ(error, "Not a regular file: " + pipe.string());
}

// Messages are compared whole, so any change of wording, quoting or number format in the loader
// has to be made here too.
TEST(GameConfig, EveryRuleViolationHasItsMessage) {
  struct Case {
    std::string toml;
    std::string message;  // "@" stands for the absolute path of game.toml
    // False in the rows where detection from the header must fail. Otherwise the default image
    // would supply the addresses and the load would succeed.
    bool with_exe = true;
  };
  const std::string vq = "[load_accel.vsync_query]\n";
  // Some rows hold two faults to fix the order of checks. A second patch that repeats id 'a' at
  // 0x80010002 must be reported as misaligned, so alignment is tested before duplicate ids.
  // Duplicate sites are compared by physical address: 0x80010000 and 0xA0010000 both reduce to
  // 0x00010000. Reordering checks in the loader can therefore break rows whose individual rules
  // still hold.
  const Case cases[] = {
      {"[other]\nx = 1", "@: missing [game] (or [program]) block"},
      {"[game]\nname = \"T\"\n[recompiler]\nseeds = \"s\"", "@: [game] missing 'exe' or 'rom' field"},
      {doc("load_address = \"zz\""), "config field 'game.load_address': expected hex string, got 'zz' (stoul)"},
      {doc(""), "game.toml: missing 'load_address' in [game] and could not auto-detect from EXE header", false},
      {doc("entry_pc = \"0x80010000\""),
       "game.toml: missing 'load_address' in [game] and could not auto-detect from EXE header", false},
      {doc("load_address = \"0x80010000\""),
       "game.toml: missing 'text_size' in [game] and could not auto-detect from EXE header", false},
      {doc("disc_crc = \"\""), "config field 'game.disc_crc': expected hex string, got '' (stoul)"},
      {doc("", "[netplay]\nlocal_viewport = \"horizontal_split\""),
       "[netplay] local_viewport must be \"vertical_split\", got 'horizontal_split'"},
      {doc("", "[netplay]\nlocal_viewport = \"vertical_split\"\nlocal_viewport_aspect = \"32:9\""),
       "[netplay] local_viewport_aspect must be \"16:9\", \"21:9\", or \"adaptive\", got '32:9'"},
      {doc("", "[netplay]\nlocal_viewport = \"\"\nlocal_viewport_aspect = \"16:9\""),
       "[netplay] local_viewport_aspect requires local_viewport"},
      {"[game]\nname = \"T\"\nexe = \"MAIN.EXE\"", "@: missing [recompiler] block"},
      {"[game]\nname = \"T\"\nexe = \"MAIN.EXE\"\n[recompiler]\nstrict = true", "@: [recompiler] missing 'seeds' field"},
      {doc("", "", "discovery = \"Reachable\""), "@: [recompiler].discovery must be 'whole-image' or 'reachable'"},
      {doc("", "[[recompiler.patch]]\nid = \"\"\naddress = \"0x80010002\"\nexpected = \"0\"\nreplacement = \"0\""),
       "recompiler.patch.id must not be empty"},
      {doc("", "[[recompiler.patch]]\nid = \"a\"\naddress = \"0x80010002\"\nexpected = \"0\"\nreplacement = \"0\""),
       "@: recompiler patch 'a' address 0x80010002 is not instruction-aligned"},
      {doc("", "[[recompiler.patch]]\nid = \"a\"\naddress = \"0x80010000\"\nexpected = \"0\"\nreplacement = \"0\"\n"
               "[[recompiler.patch]]\nid = \"a\"\naddress = \"0x80010002\"\nexpected = \"0\"\nreplacement = \"0\""),
       "@: recompiler patch 'a' address 0x80010002 is not instruction-aligned"},
      {doc("", "[[recompiler.patch]]\nid = \"a\"\naddress = \"0x80010000\"\nexpected = \"0\"\nreplacement = \"0\"\n"
               "[[recompiler.patch]]\nid = \"a\"\naddress = \"0x80010000\"\nexpected = \"0\"\nreplacement = \"0\""),
       "@: duplicate [[recompiler.patch]] id 'a'"},
      {doc("", "[[recompiler.patch]]\nid = \"a\"\naddress = \"0x80010000\"\nexpected = \"0\"\nreplacement = \"0\"\n"
               "[[recompiler.patch]]\nid = \"b\"\naddress = \"0xA0010000\"\nexpected = \"0\"\nreplacement = \"0\""),
       "@: duplicate [[recompiler.patch]] physical address 0x00010000 (KUSEG/KSEG aliases are one site)"},
      {doc("", "[[recompiler.patch]]\nid = \"a\"\naddress = \"0x80010000\"\nexpected = \"x\"\nreplacement = \"0\""),
       "config field 'recompiler.patch.expected': expected hex string, got 'x' (stoul)"},
      {doc("", "[data_shards]\nfuncs = [\"0x80012000\", \"q\"]"),
       "config field 'data_shards.funcs': expected hex string, got 'q' (stoul)"},
      {doc("", "", "hot_funcs = [\"\"]"), "config field 'recompiler.hot_funcs': expected hex string, got '' (stoul)"},
      {doc("", vq + "func = \"0x80020000\"\ncounter_addr = \"0x80030000\""),
       "@: [load_accel.vsync_query] func, counter_addr, gpustat_ptr_addr, timer1_ptr_addr, and timer1_cache_addr "
       "must be set together"},
      {doc("", vq + "func = \"1\"\ncounter_addr = \"2\"\ngpustat_ptr_addr = \"3\"\ntimer1_ptr_addr = \"4\"\n"
                    "timer1_cache_addr = \"!\""),
       "config field 'load_accel.vsync_query.timer1_cache_addr': expected hex string, got '!' (stoul)"},
      // The runtime block comes last.
      {doc("", "[audio]\nbuffer_ms = 5"), "[audio] buffer_ms out of range (30..500): 5"},
      {doc("", "[audio]\nbuffer_ms = 5", "discovery = \"none\""),
       "@: [recompiler].discovery must be 'whole-image' or 'reachable'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    Project p;
    // The default image supplies the address values, so the fault in the row is the first thing
    // the loader can complain about.
    if (c.with_exe) kvtest::ExeImage{}.write(p.root() / "MAIN.EXE");
    const fs::path file = p.write(c.toml);
    std::string expected = c.message;
    // Only a leading "@" is replaced, as rfind with position 0 matches nowhere but at the start.
    // "@: missing [recompiler] block" becomes the file's path followed by ": missing [recompiler]
    // block".
    if (expected.rfind("@", 0) == 0) expected = file.string() + expected.substr(1);
    EXPECT_EQ(error_of(file), expected);
  }
}

TEST(GameConfig, GameIdMustBeAPlainFileName) {
  const char* bad[] = {"../save", "a/b", "a\\\\b", "..", "a..b", "x\\u0000y", "tab\\there", "del\\u007F"};
  for (const char* id : bad) {
    SCOPED_TRACE(id);
    Project p;
    kvtest::ExeImage{}.write(p.root() / "MAIN.EXE");
    const fs::path file = p.write(doc(std::string("id = \"") + id + "\""));
    const std::string error = error_of(file);
    // Only the start of the message is fixed, up to the opening quote, so this test does not
    // prescribe how the id itself is shown.
    EXPECT_EQ(error.rfind(file.string() + ": [game] id '", 0), 0u) << error;
    // what() is read as a C string, so a raw NUL copied from the id would cut the message off
    // before this phrase.
    EXPECT_NE(error.find("is not usable as a file name"), std::string::npos) << error;
    EXPECT_EQ(error.find('\0'), std::string::npos);
    // The tab in "tab\there" must not reach the message as a raw control character.
    EXPECT_EQ(error.find('\t'), std::string::npos);
  }
  // Single dots are accepted, even a leading one, and so are spaces; of dots, it is two in a row
  // that make an id unusable, as in "a..b" above.
  const char* good[] = {"SLUS-00001", "demo.game", "kestrovan_demo", ".hidden", "name with spaces"};
  for (const char* id : good) {
    SCOPED_TRACE(id);
    Project p;
    kvtest::ExeImage{}.write(p.root() / "MAIN.EXE");
    EXPECT_EQ(load_game_config(p.write(doc(std::string("id = \"") + id + "\""))).id, id);
  }
}

TEST(GameConfig, WrongTypesAndMissingRequiredKeysAreTheLibrarysErrors) {
  // These inputs are valid TOML, but a required key is absent or a value has the wrong type, and
  // the loader lets the library's exception through. The bare key netplay = 5 stands before doc()
  // because after a table header it would become a member of that table.
  const std::string cases[] = {
      "[game]\nexe = \"MAIN.EXE\"\n[recompiler]\nseeds = \"s\"",  // no name
      doc("players = \"two\""),
      "netplay = 5\n" + doc(""),
      doc("", "[[recompiler.patch]]\nid = \"a\"\nexpected = \"0\"\nreplacement = \"0\""),  // no address
      doc("", "", "strict = \"yes\""),
      "game = 1\n[recompiler]\nseeds = \"s\"",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    Project p;
    kvtest::ExeImage{}.write(p.root() / "MAIN.EXE");
    const fs::path file = p.write(text);
    // The file is loaded twice: here to see that it throws at all, then through error_of to get
    // the text.
    EXPECT_ANY_THROW(load_game_config(file));
    const std::string error = error_of(file);
    EXPECT_EQ(error.rfind("[error] ", 0), 0u) << error;  // toml11's own text, unchanged
  }
}

TEST(GameConfig, SyntaxErrorNamesFileAndLine) {
  Project p;
  // The value is missing on the third line, which is the line number expected in the excerpt
  // below.
  const fs::path file = p.write("[game]\nname = \"Test\"\nexe = \n");
  const std::string error = error_of(file);
  EXPECT_EQ(error.rfind("TOML syntax error in " + file.string() + ": ", 0), 0u) << error;
  // This and the next check match the source excerpt that toml11 adds to its message, so they
  // depend on the library's layout as well as on the loader passing it the full path.
  EXPECT_NE(error.find("--> " + file.string()), std::string::npos) << error;
  EXPECT_NE(error.find(" 3 | exe ="), std::string::npos) << error;
}

TEST(GameConfig, NonRegularFileIsRefused) {
  Project p;
  // A directory with the expected name exists, so the load gets past the "not found" check and has
  // to fail on the file type.
  fs::create_directories(p.root() / "game.toml");
  const fs::path file = p.root() / "game.toml";
  EXPECT_EQ(error_of(file), file.string() + ": not a regular file");
}

// Bytes that are not UTF-8 never reach the TOML library (which reads past
// its buffer on some of them): the file is refused with the first bad offset.
TEST(GameConfig, InvalidUtf8IsRefusedWithItsOffset) {
  // Offsets count bytes from zero and point at the first byte of the bad sequence. In the second
  // row "[game]\n" takes bytes 0 to 6, "name = " 7 to 13, the three quotes 14 to 16 and "ok" 17
  // and 18, so \xe9 is at 19. The last row has a valid two-byte character at 8, which must be
  // passed over before the fault at 14.
  const struct {
    std::string text;
    size_t offset;
  } cases[] = {
      {"'\xff'", 1},
      {"[game]\nname = \"\"\"ok\xe9\"\"\"\n", 19},
      {"x = 'caf\xc3'", 8},                  // a lead byte without its continuation
      {"x = '\xed\xa0\x80'", 5},             // a surrogate
      {"x = '\xc0\xaf'", 5},                 // an overlong form
      {"x = 'ok \xc3\xa9' # \xf5\x80", 14},   // past U+10FFFF, in a comment
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Project p;
    const fs::path file = p.write(c.text);
    EXPECT_EQ(error_of(file), file.string() + ": not valid UTF-8 (first bad byte at offset " +
                                  std::to_string(c.offset) + ")");
  }
}

TEST(GameConfig, GameOrProgramTable) {
  Project p;
  kvtest::ExeImage{}.write(p.root() / "MAIN.EXE");
  // This table names the executable with 'rom' where the [game] text uses 'exe'.
  const std::string program = "[program]\nname = \"Prog\"\nrom = \"MAIN.EXE\"\n";
  const std::string rec = "[recompiler]\nseeds = \"s\"\n";
  EXPECT_EQ(load_game_config(p.write(program + rec)).name, "Prog");
  // With both tables present [game] wins, so the name is "Test" and not "Prog".
  const GameConfig both = load_game_config(p.write(std::string(kMinimal) + program));
  EXPECT_EQ(both.name, "Test");
}

TEST(GameConfig, PathsDiscsAndIdentity) {
  Project p;
  kvtest::ExeImage{}.write(p.root() / "MAIN.EXE");
  struct Case {
    std::string game_keys;
    std::function<void(const GameConfig&, const fs::path&)> check;
  };
  // A discs list takes precedence over disc as soon as the key is present, so even an empty list
  // hides "one.cue".
  const Case cases[] = {
      {"discs = []\ndisc = \"one.cue\"", [](const GameConfig& g, const fs::path&) { EXPECT_TRUE(g.discs.empty()); }},
      {"disc = \"disc/one.cue\"",
       [](const GameConfig& g, const fs::path& root) {
         EXPECT_EQ(g.discs, (std::vector<fs::path>{root / "disc/one.cue"}));
       }},
      {"discs = [\"d1.cue\", \"/media/d2.cue\"]\ndisc_serials = [\"SLUS-00001\", \"slus-00002\"]",
       [](const GameConfig& g, const fs::path& root) {
         // A relative path is joined to the project root, while an absolute one is kept as
         // written.
         EXPECT_EQ(g.discs, (std::vector<fs::path>{root / "d1.cue", "/media/d2.cue"}));
         // Serials keep their letter case, unlike disc_sha1, which is lowercased.
         EXPECT_EQ(g.disc_serials, (std::vector<std::string>{"SLUS-00001", "slus-00002"}));
       }},
      {"disc_crc = \"0\"\ndisc_sha1 = \"ABCdef01\"\nplayers = 4294967298\nregion = \"NTSC-U\"",
       [](const GameConfig& g, const fs::path&) {
         // Zero is a legal checksum, so the flag and not the value tells whether the key was
         // given.
         EXPECT_TRUE(g.has_disc_crc);
         EXPECT_EQ(g.disc_crc, 0u);
         EXPECT_EQ(g.disc_sha1, "abcdef01");
         // 4294967298 is 0x100000002, which leaves 2 once the upper half is dropped.
         EXPECT_EQ(g.players, 2);  // low 32 bits
         EXPECT_EQ(g.region, "NTSC-U");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.game_keys);
    c.check(load_game_config(p.write(doc(c.game_keys))), p.root());
  }
}

TEST(GameConfig, NetplayRecompilerAndFunctionLists) {
  Project p;
  kvtest::ExeImage{}.write(p.root() / "MAIN.EXE");
  struct Case {
    std::string rest;
    std::string recompiler_keys;
    std::function<void(const GameConfig&)> check;
  };
  const Case cases[] = {
      {"[netplay]\nrequired_leadout_lba = 0", "",
       [](const GameConfig& g) {
         // As with the checksum, an explicit 0 must stay distinguishable from an absent key.
         EXPECT_TRUE(g.has_required_leadout_lba);
         EXPECT_EQ(g.required_leadout_lba, 0);
       }},
      {"[netplay]\nrequire_cue = true\nrequired_tracks = 2\nrequired_disc_fp = \"AB\"\nrequired_disc_fps = [\"CD\", \"ef\"]\n"
       "local_viewport = \"Vertical_Split\"\nlocal_viewport_aspect = \"Adaptive\"",
       "",
       [](const GameConfig& g) {
         EXPECT_TRUE(g.require_cue);
         EXPECT_EQ(g.required_tracks, 2);
         // Fingerprints are lowercased on loading, both the single one and those in the list, so
         // later comparisons need not care about case.
         EXPECT_EQ(g.required_disc_fp, "ab");
         EXPECT_EQ(g.required_disc_fps, (std::vector<std::string>{"cd", "ef"}));
         // The viewport keywords are accepted in any letter case and stored in lower case.
         // Discovery is stricter: "Reachable" is refused in the table of rule violations.
         EXPECT_EQ(g.local_viewport, "vertical_split");
         EXPECT_EQ(g.local_viewport_aspect, "adaptive");
       }},
      {"[netplay]\nlocal_viewport = \"\"\nlocal_viewport_aspect = \"\"", "",
       [](const GameConfig& g) { EXPECT_TRUE(g.local_viewport.empty()); }},
      {"", "strict = false\ndiscovery = \"reachable\"\nout_dir = \"/out\"\nout_stem = \"custom\"\nbios_config = \"bios/p.toml\"",
       [](const GameConfig& g) {
         EXPECT_FALSE(g.strict);
         EXPECT_EQ(g.discovery, "reachable");
         EXPECT_EQ(g.out_dir, "/out");
         EXPECT_EQ(g.out_stem, "custom");
         EXPECT_EQ(g.bios_config, g.project_root / "bios/p.toml");
       }},
      {"[[recompiler.patch]]\nid = \"skip-check\"\naddress = \"0x80010000\"\nexpected = \"0x14400003\"\n"
       "replacement = \"0\"\nnote = \"nop the branch\"\n"
       "[[recompiler.patch]]\nid = \"b\"\naddress = \"0x00010004\"\nexpected = \"1\"\nreplacement = \"2\"",
       "",
       [](const GameConfig& g) {
         ASSERT_EQ(g.patches.size(), 2u);
         EXPECT_EQ(g.patches[0].id, "skip-check");
         // Hex strings may be written with or without the 0x prefix; the other patch uses plain
         // "1" and "2".
         EXPECT_EQ(g.patches[0].expected, 0x14400003u);
         EXPECT_EQ(g.patches[0].note, "nop the branch");
         // The address is stored as written and not moved to KSEG0, although the duplicate check
         // compares physical addresses.
         EXPECT_EQ(g.patches[1].address, 0x00010004u);
         EXPECT_TRUE(g.patches[1].note.empty());
       }},
      {"[video]\noffer_vulkan = true\n[data_shards]\nfuncs = [\"0x80012000\", \"0x80012000\"]",
       "hot_funcs = [\"0x80011000\", \"0x80011100\"]\nload_charge_batch = true\nmod_function_entry_funcs = [\"1\"]",
       [](const GameConfig& g) {
         EXPECT_TRUE(g.offer_vulkan);
         // One [video] key sets two fields, the record's own and the runtime's, and they must
         // agree.
         EXPECT_TRUE(g.runtime.offer_vulkan);
         // Repeated entries are kept, in file order; the list is not treated as a set.
         EXPECT_EQ(g.data_shard_funcs, (std::vector<uint32_t>{0x80012000, 0x80012000}));
         EXPECT_EQ(g.mod_function_entry_funcs, (std::vector<uint32_t>{1}));
         // With load_charge_batch on and no list of its own, the batch list is a copy of
         // hot_funcs. The next rows show that an empty list falls back in the same way, a filled
         // list replaces hot_funcs, and switching the option off leaves the batch list empty.
         EXPECT_EQ(g.load_charge_batch_funcs, g.hot_funcs);
       }},
      {"", "hot_funcs = [\"0x80011000\"]\nload_charge_batch = true\nload_charge_batch_funcs = []",
       [](const GameConfig& g) { EXPECT_EQ(g.load_charge_batch_funcs, (std::vector<uint32_t>{0x80011000})); }},
      {"", "hot_funcs = [\"0x80011000\"]\nload_charge_batch = true\nload_charge_batch_funcs = [\"0x80013000\"]",
       [](const GameConfig& g) { EXPECT_EQ(g.load_charge_batch_funcs, (std::vector<uint32_t>{0x80013000})); }},
      {"", "hot_funcs = [\"0x80011000\"]\nload_charge_batch = false",
       [](const GameConfig& g) { EXPECT_TRUE(g.load_charge_batch_funcs.empty()); }},
      {"[load_accel.vsync_query]\nevent_horizon_sites = [\"0x80020000\"]", "",
       [](const GameConfig& g) {
         // Without func and its four companion addresses the query is off, and the sites given in
         // the file are dropped instead of being stored or refused.
         EXPECT_EQ(g.vsync_query_func, 0u);
         EXPECT_TRUE(g.vsync_query_event_horizon_sites.empty());
       }},
      {"[load_accel.vsync_query]\nfunc = \"0x80020000\"\ncounter_addr = \"0x80030000\"\ngpustat_ptr_addr = \"0x80030004\"\n"
       "timer1_ptr_addr = \"0x80030008\"\ntimer1_cache_addr = \"0x8003000C\"\nevent_horizon_sites = [\"0x80020100\"]\n"
       "event_horizon_extra_sites = [\"0x80020200\", \"0x80020300\"]\nevent_horizon_any = true",
       "",
       [](const GameConfig& g) {
         EXPECT_EQ(g.vsync_query_func, 0x80020000u);
         EXPECT_EQ(g.vsync_query_counter_addr, 0x80030000u);
         EXPECT_EQ(g.vsync_query_gpustat_ptr_addr, 0x80030004u);
         EXPECT_EQ(g.vsync_query_timer1_ptr_addr, 0x80030008u);
         EXPECT_EQ(g.vsync_query_timer1_cache_addr, 0x8003000Cu);
         EXPECT_EQ(g.vsync_query_event_horizon_sites, (std::vector<uint32_t>{0x80020100}));
         EXPECT_EQ(g.vsync_query_event_horizon_extra_sites.size(), 2u);
         EXPECT_TRUE(g.vsync_query_event_horizon_any);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rest + c.recompiler_keys);
    c.check(load_game_config(p.write(doc("", c.rest, c.recompiler_keys))));
  }
}

TEST(GameConfig, OutStemFromTheExecutableName) {
  struct Case {
    const char* exe;
    const char* stem;
  };
  // Just one final .exe or .bin is removed, in any letter case, so "a.exe.bin" keeps "a.exe" and
  // .elf stays. The name is taken after the last slash, which leaves nothing for "disc/", and
  // ".exe" consists of the suffix alone.
  const Case cases[] = {{"disc/MAIN.EXE", "MAIN"}, {"prog.Bin", "prog"}, {"prog.elf", "prog.elf"},
                        {".exe", ""},              {"disc/", ""},       {"a.exe.bin", "a.exe"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe);
    Project p;
    // The address keys let the load succeed although none of these executables exists on disk.
    const std::string text = std::string("[game]\nname = \"T\"\nexe = \"") + c.exe + "\"\n" + kAddresses +
                             "[recompiler]\nseeds = \"s\"\n";
    EXPECT_EQ(load_game_config(p.write(text)).out_stem, c.stem);
  }
  // There is no dot, so "bin" is the name itself and not a suffix to remove.
  EXPECT_EQ(KestrovanV4::derive_out_stem("bin"), "bin");
  EXPECT_EQ(KestrovanV4::derive_out_stem("x.EXE"), "x");
}

TEST(GameConfig, ProjectRoot) {
  struct Case {
    const char* name;
    const char* marker;  // relative to the temp dir; null: none
    const char* file;
    const char* root;
  };
  // The file's own directory counts as the first one examined. For 1/2/3/4/5/6/7/game.toml the
  // temporary directory is the eighth and its marker is found; one level deeper it is the ninth
  // and is not reached. The last row uses the same depth on purpose: the eight directories
  // examined all lie inside the temporary one, so a marker above it cannot change the result.
  const Case cases[] = {
      {"marker beside the file", "CMakeLists.txt", "game.toml", ""},
      {".gitignore two levels up", ".gitignore", "a/b/game.toml", ""},
      {".git directory", ".git/HEAD", "a/game.toml", ""},
      {"nearest marker wins", "a/CMakeLists.txt", "a/b/game.toml", "a"},
      {"eighth directory is still examined", "CMakeLists.txt", "1/2/3/4/5/6/7/game.toml", ""},
      {"ninth is not", "CMakeLists.txt", "1/2/3/4/5/6/7/8/game.toml", "1/2/3/4/5/6/7/8"},
      {"no marker: the file's directory", nullptr, "1/2/3/4/5/6/7/8/game.toml", "1/2/3/4/5/6/7/8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::TempDir dir;
    if (c.marker) kvtest::write_text(dir / c.marker, "");
    kvtest::write_text(dir / c.file, kMinimal);
    // An empty root stands for the temporary directory itself. Joining an empty path would add a
    // trailing separator, and the paths would then compare unequal.
    const fs::path want = std::string(c.root).empty() ? dir.path() : dir / c.root;
    EXPECT_EQ(KestrovanV4::find_project_root(dir / c.file), want);
  }
  kvtest::TempDir dir;
  kvtest::write_text(dir / "CMakeLists.txt", "");
  kvtest::write_text(dir / "a/b/game.toml", "");
  kvtest::ScopedCwd cwd(dir / "a/b");
  // A bare file name has no parent path to climb, so it must first be resolved against the working
  // directory, a/b, two levels below the marker.
  EXPECT_EQ(KestrovanV4::find_project_root("game.toml"), dir.path());
  // The result must equal the plain root path, with no ".." left over from the argument.
  EXPECT_EQ(KestrovanV4::find_project_root("../b/game.toml"), dir.path());
}

// A game.toml the way a game ships it: executable values from its header,
// runtime choices in the file.
TEST(GameConfig, ShippedDemoConfigurationLoads) {
  Project p;
  kvtest::ExeImage exe;
  exe.t_addr = 0x80010000;
  exe.pc0 = 0x80010000;
  exe.t_size = 0x6800;
  exe.s_addr = 0x801FFF00;
  exe.write(p.root() / "guest/demo/DEMO.EXE");
  // The file lies in game/, one level below the marker, so the path checks further down would fail
  // if relative paths were resolved against the file's directory.
  const fs::path file = p.write(R"(# Kestrovan demo: exercises every device the runtime emulates.
[game]
name = "Kestrovan Demo"
id = "kestrovan-demo"
region = "NTSC-U"
players = 2
exe = "guest/demo/DEMO.EXE"
disc = "build/demo/demo.cue"
disc_serials = ["KSTV-00001"]

[recompiler]
seeds = "guest/demo/seeds.toml"
out_dir = "generated/demo"
discovery = "reachable"

[localization]
default = "en"
languages = [
  { code = "en", label = "English" },
  { code = "de", label = "Deutsch" },
]

[runtime]
window_title = "Kestrovan Demo"
controller = "dualshock"
memcard_dir = "memcards"
fast_boot = true
bios_hle = true
overlay_cache = true
overlay_autocompile_cmd = "python3 tools/overlay_compile.py --module {module}"

[video]
renderer = "opengl"
supersampling = 2
texture_filtering = "bilinear"
aspect_ratio = "4:3"
vsync = "on"

[audio]
buffer_ms = 120

[controller]
default_mode = "analog"
p2_mode = "digital"
deadzone = 4000
)",
                                "game/game.toml");
  const GameConfig g = load_game_config(file);
  EXPECT_EQ(g.project_root, p.root());
  EXPECT_EQ(g.name, "Kestrovan Demo");
  EXPECT_EQ(g.id, "kestrovan-demo");
  EXPECT_EQ(g.players, 2);
  EXPECT_EQ(g.exe, p.root() / "guest/demo/DEMO.EXE");
  EXPECT_EQ(g.load_address, 0x80010000u);
  EXPECT_EQ(g.entry_pc, 0x80010000u);
  // 0x6800 from the header, rounded up to the next multiple of 0x1000.
  EXPECT_EQ(g.text_size, 0x7000u);
  EXPECT_EQ(g.stack_base, 0x801FFF00u);
  EXPECT_EQ(g.discs, (std::vector<fs::path>{p.root() / "build/demo/demo.cue"}));
  EXPECT_EQ(g.out_dir, p.root() / "generated/demo");
  EXPECT_EQ(g.out_stem, "DEMO");
  EXPECT_EQ(g.runtime.languages.size(), 2u);
  EXPECT_EQ(g.runtime.controller, "dualshock");
  EXPECT_EQ(g.runtime.memcard_dir, p.root() / "memcards");
  EXPECT_TRUE(g.runtime.fast_boot);
  EXPECT_TRUE(g.runtime.has_overlay_autocompile_cmd);
  // The {module} placeholder must come through unexpanded; loading only stores the command.
  EXPECT_EQ(g.runtime.overlay_autocompile_cmd, "python3 tools/overlay_compile.py --module {module}");
  EXPECT_EQ(g.runtime.supersampling, 2u);
  // The names in the file are stored as numbers: "bilinear" is 1, where the default is 0.
  EXPECT_EQ(g.runtime.texture_filtering, 1);
  EXPECT_EQ(g.runtime.buffer_ms, 120u);
  // default_mode applies to a port without its own key, so port 1 is analog (1), while p2_mode
  // overrides it for port 2 with digital (2).
  EXPECT_EQ(g.runtime.p1_mode, 1);
  EXPECT_EQ(g.runtime.p2_mode, 2);
  EXPECT_EQ(g.runtime.deadzone, 4000u);
}

// The program stops with exit code 1 when game.toml cannot be loaded.
TEST(GameConfigStartup, BadGameTomlStopsTheProgram) {
  Project p;
  struct Case {
    const char* name;
    std::string text;
    std::string expect_in_output;
  };
  // The second row passes the four addresses because the project has no executable; without them
  // the load would stop at load_address and never reach the [audio] rule.
  const Case cases[] = {
      {"syntax error", "[game]\nname = \"Test\"\nexe = \n", "TOML syntax error in "},
      {"rule violation", doc(kAddresses, "[audio]\nbuffer_ms = 1"), "[audio] buffer_ms out of range (30..500): 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = p.write(c.text);
    platform::SpawnOptions opts;
    opts.working_dir = file.parent_path().string();  // the run's report files go there
    const auto r = platform::run_process_capture({kvtest::shared_program(), "--game", file.string()}, opts);
    // ASSERT, because the exit code and output mean nothing if the process never started.
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_EQ(r.exit_code, 1);
    // The program's prefix with the path and the loader's reason are looked up separately, so
    // other output around them does not matter.
    EXPECT_NE(r.output.find("kestrovan: failed to load --game " + file.string() + ": "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(c.expect_in_output), std::string::npos) << r.output;
  }
}

}  // namespace
