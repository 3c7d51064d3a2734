// settings.toml: the lenient reader, the writer and the round trip between
// them, and the text edit of game.toml's [controller] table.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <filesystem>
#include <sstream>

#include "config/config_loader.h"
#include "support/temp_dir.h"

using KestrovanV4::load_user_settings;
using KestrovanV4::save_user_settings;
using KestrovanV4::upsert_game_toml_controller_bool;
using KestrovanV4::UserSettings;
namespace fs = std::filesystem;

namespace {

// Puts the text through a real file and the real loader, so every reader case covers opening as
// well as parsing. The record comes back by value and can be inspected after dir has gone out of
// scope.
UserSettings read_settings(const std::string& text) {
  kvtest::TempDir dir;
  kvtest::write_text(dir / "settings.toml", text);
  return load_user_settings(dir / "settings.toml");
}

// Every presence flag of the record, by name.
std::vector<std::pair<std::string, bool>> flags(const UserSettings& s) {
  // The labels on the left are what KeyRules lists in its flagged column, so renaming one means
  // changing those cases too. A has_ field left out of this table is invisible to set_flags and to
  // the round trip comparison: a new setting needs a row here and its value in values().
  std::vector<std::pair<std::string, bool>> f = {
      {"renderer", s.has_renderer},
      {"supersampling", s.has_supersampling},
      {"window_width", s.has_window_width},
      {"antialiasing", s.has_antialiasing},
      {"texture_filtering", s.has_texture_filtering},
      {"fmv_filter", s.has_fmv_filter},
      {"geometry_correction", s.has_geometry_correction},
      {"perspective_texturing", s.has_perspective_texturing},
      {"crt_filter", s.has_crt_filter},
      {"scanlines", s.has_scanlines},
      {"scanline_strength", s.has_scanline_strength},
      {"auto_skip_fmv", s.has_auto_skip_fmv},
      {"turbo_loads", s.has_turbo_loads},
      {"fast_boot", s.has_fast_boot},
      {"bios_hle", s.has_bios_hle},
      {"fullscreen", s.has_fullscreen},
      {"low_latency_input", s.has_low_latency_input},
      {"vsync", s.has_vsync},
      {"frame_interpolation", s.has_frame_interpolation},
      {"frame_interpolation_fps", s.has_frame_interpolation_fps},
      {"skip_launcher", s.has_skip_launcher},
      {"player_name", s.has_player_name},
      {"lobby_url", s.has_lobby_url},
      {"aspect_ratio", s.has_aspect_ratio},
      {"adaptive_view", s.has_adaptive_view},
      {"rewind", s.has_rewind},
      {"rewind_depth", s.has_rewind_depth},
      {"rewind_interval", s.has_rewind_interval},
      {"rewind_pad", s.has_rewind_pad},
      {"save_state_menu_pad", s.has_save_state_menu_pad},
      {"spu_hq", s.has_spu_hq},
      {"frequency", s.has_frequency},
      {"bios_path", s.has_bios_path},
      {"disc_path", s.has_disc_path},
      {"disc_selected", s.has_disc_selected},
      {"memcard_dir", s.has_memcard_dir},
      {"memcard_card1", s.has_memcard_card1},
      {"memcard_card2", s.has_memcard_card2},
      {"memcard_enable1", s.has_memcard_enable1},
      {"memcard_enable2", s.has_memcard_enable2},
      {"deadzone", s.has_deadzone},
      {"multitap", s.has_multitap},
      {"multitap_analog", s.has_multitap_analog},
      {"language", s.has_language},
      {"tumblet_mode", s.has_tumblet_mode},
      {"tumblet_extra_early", s.has_tumblet_extra_early},
      {"tumblet_extra_late", s.has_tumblet_extra_late},
  };
  // The record counts players from 0 and the file counts them from 1, so index 1 is reported as
  // p2_device, p2_mode and p2_deadzone.
  for (int p = 0; p < 5; ++p) {
    const std::string n = "p" + std::to_string(p + 1);
    f.push_back({n + "_device", s.has_pad_device[p]});
    f.push_back({n + "_mode", s.has_pad_mode[p]});
    f.push_back({n + "_deadzone", s.has_pad_deadzone[p]});
  }
  return f;
}

// The result keeps the order of flags(), not the order of the keys in the file. Callers that
// compare it with a hand-written list sort both sides first.
std::vector<std::string> set_flags(const UserSettings& s) {
  std::vector<std::string> out;
  for (const auto& [name, on] : flags(s))
    if (on) out.push_back(name);
  return out;
}

// Every value of the record, printed, for whole-record comparisons.
std::string values(const UserSettings& s) {
  // turbo_loads, unusable and unknown_keys are not printed, so tests that care about them check
  // them directly. Paths are printed in generic form to keep the text the same whatever separator
  // the platform prefers.
  std::ostringstream o;
  // Booleans and small codes run together, while wide numbers and strings get separators so that
  // two different records do not print alike: 1 then 12 gives "1,12", 11 then 2 gives "11,2".
  // Doubles print with the stream's default of six significant digits, so differences beyond that
  // do not show up in a comparison.
  o << s.parse_error << s.renderer << ',' << s.supersampling << ',' << s.window_width << ',' << s.antialiasing
    << s.texture_filtering << s.fmv_filter << s.geometry_correction << s.perspective_texturing << s.crt_filter
    << s.scanlines << ',' << s.scanline_strength << ',' << s.auto_skip_fmv << s.fast_boot << s.bios_hle
    << s.fullscreen << s.low_latency_input << s.vsync << s.frame_interpolation << ',' << s.frame_interpolation_fps
    << ',' << s.skip_launcher << '|' << s.player_name << '|' << s.lobby_url << '|' << s.aspect_ratio_w << ':'
    << s.aspect_ratio_h << ',' << s.adaptive_view << s.rewind << ',' << s.rewind_depth << ',' << s.rewind_interval
    << ',' << s.rewind_pad << ',' << s.save_state_menu_pad << ',' << s.spu_hq << s.frequency << '|'
    << s.bios_path.generic_string() << '|' << s.disc_path.generic_string() << '|' << s.disc_selected << '|'
    << s.memcard_dir.generic_string() << '|' << s.memcard_card1.generic_string() << '|'
    << s.memcard_card2.generic_string() << '|' << s.memcard_enable1 << s.memcard_enable2 << '|';
  for (int p = 0; p < 5; ++p) o << s.pad_device[p] << '/' << s.pad_mode[p] << '/' << s.pad_deadzone[p] << ';';
  o << s.deadzone << ',' << s.multitap << s.multitap_analog << '|' << s.language << '|' << s.tumblet_mode << ','
    << s.tumblet_extra_early << ',' << s.tumblet_extra_late;
  return o.str();
}

// Three outcomes are kept apart. An empty path, a missing file and an empty file are silent; text
// that is not valid TOML sets parse_error; a path that cannot be used as a settings file fills
// unusable and leaves parse_error false. In all three the record must hold plain defaults with no
// presence flag set.
TEST(UserSettingsRead, MissingEmptyAndBrokenFiles) {
  kvtest::TempDir dir;
  struct Case {
    const char* name;
    // A callable rather than a ready path, so the file is made while its own case is running and a
    // failing mkfifo is reported under that case's name. The lambdas capture dir by reference,
    // which is why dir is declared before the table.
    std::function<fs::path()> make;
    bool parse_error;
    std::string unusable = {};  // what the reader says is wrong with the file
  };
  const Case cases[] = {
      {"empty path", [] { return fs::path(); }, false},
      {"missing file", [&] { return dir / "none.toml"; }, false},
      {"empty file",
       [&] {
         kvtest::write_text(dir / "empty.toml", "");
         return dir / "empty.toml";
       },
       false},
      {"unterminated header",
       [&] {
         kvtest::write_text(dir / "broken.toml", "[video\nrenderer = \"software\"\n");
         return dir / "broken.toml";
       },
       true},
      {"broken after good keys",
       [&] {
         // The renderer line is fine and the error comes later. The case expects no flags at all,
         // so keys read before the error must not leak into the record.
         kvtest::write_text(dir / "late.toml", "[video]\nrenderer = \"software\"\n[audio\n");
         return dir / "late.toml";
       },
       true},
      {"a byte that is not UTF-8 in a string",
       [&] {
         // 0xE9 opens a three-byte sequence in UTF-8, but the closing quote follows it directly,
         // so the string is not valid UTF-8 and the whole file counts as a parse error.
         kvtest::write_text(dir / "utf8.toml", "[video]\nrenderer = 'software\xe9'\n");
         return dir / "utf8.toml";
       },
       true},
      // What is not a file that parses is never opened as one, and reported
      // as what it is.
      {"a directory",
       [&] {
         fs::create_directories(dir / "adir.toml");
         return dir / "adir.toml";
       },
       false, "is a folder, not a regular file"},
      {"a named pipe nobody writes to",
       [&] {
         // Opening a FIFO for reading blocks until somebody opens it for writing. The reader
         // therefore has to look at the file type before it opens the path, or this case would
         // hang instead of failing.
         EXPECT_EQ(::mkfifo((dir / "fifo.toml").c_str(), 0600), 0);
         return dir / "fifo.toml";
       },
       false, "is a named pipe (FIFO), not a regular file"},
      {"a link to a device",
       [&] {
         // /dev/zero never reaches an end of file, so reading it to the end would not finish. The
         // type that counts is that of the link's target, while the message names both the link
         // and where it points.
         fs::create_symlink("/dev/zero", dir / "dev.toml");
         return dir / "dev.toml";
       },
       false, "is a symbolic link to /dev/zero, a character device, not a regular file"},
      {"a link that leads nowhere",
       [&] {
         // A plain missing file is silent, but a link whose target is missing is reported. The
         // reader has to look at the link itself to tell the two apart, since following it finds
         // nothing in either case.
         fs::create_symlink("gone.toml", dir / "dangling.toml");
         return dir / "dangling.toml";
       },
       false, "is a symbolic link to gone.toml, which does not exist"},
      // A regular file whose read fails, whoever runs the test.
      {"a file that cannot be read",
       [&] {
         // /proc/self/mem looks like a regular file, but reading it from offset 0 fails because
         // nothing is mapped at that address. Removing read permission would not do here, since
         // root ignores permission bits.
         fs::create_symlink("/proc/self/mem", dir / "eio.toml");
         return dir / "eio.toml";
       },
       false, "cannot be read (Input/output error)"},
      {"larger than any settings file",
       [&] {
         kvtest::write_text(dir / "huge.toml", "");
         // 16u << 20 is 16777216, so the file is one byte over the limit quoted in the message.
         // resize_file extends it without the test having to build 16 MiB of text.
         fs::resize_file(dir / "huge.toml", (16u << 20) + 1);
         return dir / "huge.toml";
       },
       false, "is too large (16777217 bytes, at most 16777216 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UserSettings s = load_user_settings(c.make());
    EXPECT_EQ(s.parse_error, c.parse_error);
    // Compared by itself because values() does not print it.
    EXPECT_EQ(s.unusable, c.unusable);
    EXPECT_TRUE(set_flags(s).empty());
    // A default record with just parse_error copied in, because values() prints that field first.
    // Equality then shows that no other printed value moved away from its default.
    UserSettings expected;
    expected.parse_error = c.parse_error;
    EXPECT_EQ(values(s), values(expected));
  }
}

// Shows how the reader treats one bad value without giving up on the file. Some values are
// refused: window_width = 3841 leaves the flag off and the width at 1280. Some are clamped and
// still count as set: scanline_strength = 1.5 becomes 1.0. Others fall back to a fixed choice and
// also count as set: fullscreen = 7 becomes 0.
TEST(UserSettingsRead, KeyRules) {
  struct Case {
    const char* toml;
    std::vector<std::string> flagged;  // exactly the flags set
    // Receives the whole record, so a case can also check the value that stays behind when a key
    // is refused, or several fields at once.
    std::function<bool(const UserSettings&)> check;
  };
  // Types are strict: scanline_strength = 1 is refused because it is an integer, and antialiasing
  // = 0 because it is not a boolean. Empty strings count as absent for player_name, language, the
  // disc path and p1_device. Letter case matters for vsync = "On", which is refused, but tumblet
  // mode "Permissive" is taken and stored in lower case. p2_analog = false alone yields mode 2
  // under the p2_mode flag, and p2_mode wins when both are given.
  const Case cases[] = {
      {"[video]\nrenderer = \"vulkan\"", {"renderer"}, [](auto& s) { return s.renderer == 2; }},
      {"[video]\nrenderer = \"software\"", {"renderer"}, [](auto& s) { return s.renderer == 0; }},
      {"[video]\nrenderer = \"OpenGL\"", {}, [](auto& s) { return s.renderer == 1; }},
      {"[video]\nrenderer = 2", {}, [](auto& s) { return s.renderer == 1; }},
      {"[video]\nsupersampling = 4", {"supersampling"}, [](auto& s) { return s.supersampling == 4; }},
      {"[video]\nsupersampling = 0", {}, [](auto& s) { return s.supersampling == 1; }},
      {"[video]\nwindow_width = 3840", {"window_width"}, [](auto& s) { return s.window_width == 3840; }},
      {"[video]\nwindow_width = 3841", {}, [](auto& s) { return s.window_width == 1280; }},
      {"[video]\nwindow_width = 639", {}, [](auto& s) { return s.window_width == 1280; }},
      {"[video]\nwindow_width = -640", {}, [](auto& s) { return s.window_width == 1280; }},
      {"[video]\nantialiasing = false", {"antialiasing"}, [](auto& s) { return !s.antialiasing; }},
      {"[video]\nantialiasing = 0", {}, [](auto& s) { return s.antialiasing; }},
      {"[video]\ntexture_filtering = \"bilinear\"", {"texture_filtering"},
       [](auto& s) { return s.texture_filtering == 1; }},
      {"[video]\nfmv_filter = \"bicubic\"", {"fmv_filter"}, [](auto& s) { return s.fmv_filter == 3u; }},
      {"[video]\nfmv_filter = \"lanczos\"", {}, [](auto& s) { return s.fmv_filter == 0u; }},
      {"[video]\ncrt_filter = \"trinitron\"", {"crt_filter"}, [](auto& s) { return s.crt_filter == 3; }},
      {"[video]\nscanline_strength = 1.5", {"scanline_strength"},
       [](auto& s) { return s.scanline_strength == 1.0; }},
      {"[video]\nscanline_strength = -0.5", {"scanline_strength"},
       [](auto& s) { return s.scanline_strength == 0.0; }},
      {"[video]\nscanline_strength = 1", {}, [](auto& s) { return s.scanline_strength == 0.5; }},
      {"[video]\nscanline_strength = nan", {}, [](auto& s) { return s.scanline_strength == 0.5; }},
      {"[video]\nturbo_loads = true", {"turbo_loads"}, [](auto& s) { return s.turbo_loads; }},
      {"[video]\nfullscreen = true", {"fullscreen"}, [](auto& s) { return s.fullscreen == 1u; }},
      {"[video]\nfullscreen = 2", {"fullscreen"}, [](auto& s) { return s.fullscreen == 2u; }},
      {"[video]\nfullscreen = 7", {"fullscreen"}, [](auto& s) { return s.fullscreen == 0u; }},
      {"[video]\nfullscreen = -1", {"fullscreen"}, [](auto& s) { return s.fullscreen == 0u; }},
      {"[video]\nfullscreen = \"yes\"", {}, [](auto& s) { return s.fullscreen == 0u; }},
      {"[video]\nvsync = \"vsync\"", {"vsync"}, [](auto& s) { return s.vsync == 1; }},
      {"[video]\nvsync = \"immediate\"", {"vsync"}, [](auto& s) { return s.vsync == 0; }},
      {"[video]\nvsync = \"adaptive\"", {"vsync"}, [](auto& s) { return s.vsync == -1; }},
      {"[video]\nvsync = \"On\"", {}, [](auto& s) { return s.vsync == 1; }},
      {"[video]\nframe_interpolation_fps = 60", {}, [](auto& s) { return s.frame_interpolation_fps == 60; }},
      {"[video]\nframe_interpolation_fps = 120", {"frame_interpolation_fps"},
       [](auto& s) { return s.frame_interpolation_fps == 120; }},
      {"[video]\nframe_interpolation_fps = 0", {"frame_interpolation_fps"},
       [](auto& s) { return s.frame_interpolation_fps == 0; }},
      {"[video]\naspect_ratio = \"16:9\"", {"aspect_ratio"},
       [](auto& s) { return s.aspect_ratio_w == 16 && s.aspect_ratio_h == 9; }},
      {"[video]\naspect_ratio = \"5:4\"", {}, [](auto& s) { return s.aspect_ratio_w == 4 && s.aspect_ratio_h == 3; }},
      {"[audio]\nfrequency = 48000", {"frequency"}, [](auto& s) { return s.frequency == 48000u; }},
      {"[audio]\nfrequency = 22050", {}, [](auto& s) { return s.frequency == 44100u; }},
      {"[hotkeys]\nrewind_pad = 0x2003E7", {"rewind_pad"}, [](auto& s) { return s.rewind_pad == 0x2003E7u; }},
      {"[hotkeys]\nrewind_pad = 0x2003E8", {}, [](auto& s) { return s.rewind_pad == 0x4F8u; }},
      {"[hotkeys]\nsave_state_menu_pad = -1", {}, [](auto& s) { return s.save_state_menu_pad == 0x7F8u; }},
      {"[netplay]\nplayer_name = \"\"\nlobby_url = \"ws://x\"", {"lobby_url"},
       [](auto& s) { return s.player_name.empty() && s.lobby_url == "ws://x"; }},
      {"[bios]\npath = \"dumps/scph1001.bin\"", {"bios_path"},
       [](auto& s) { return s.bios_path == fs::path("dumps/scph1001.bin"); }},
      {"[disc]\npath = \"\"\nselected = 0", {"disc_selected"}, [](auto& s) { return s.disc_selected == 1; }},
      {"[disc]\nselected = -3", {"disc_selected"}, [](auto& s) { return s.disc_selected == 1; }},
      {"[disc]\nselected = 3", {"disc_selected"}, [](auto& s) { return s.disc_selected == 3; }},
      {"[memcard]\ncard1 = \"a.mcd\"\nenable2 = false", {"memcard_card1", "memcard_enable2"},
       [](auto& s) { return s.memcard_card1 == fs::path("a.mcd") && !s.memcard_enable2; }},
      {"[localization]\nlanguage = \"\"", {}, [](auto& s) { return s.language == "en"; }},
      {"[tumblet_timing]\nmode = \"Permissive\"", {"tumblet_mode"},
       [](auto& s) { return s.tumblet_mode == "permissive"; }},
      {"[tumblet_timing]\nmode = \"hard\"\nextra_late = 61\nextra_early = 60", {"tumblet_extra_early"},
       [](auto& s) { return s.tumblet_mode == "stock" && s.tumblet_extra_early == 60u; }},
      {"[controller]\np2_analog = false\np2_mode = \"analog\"", {"p2_mode"},
       [](auto& s) { return s.pad_mode[1] == 1; }},
      {"[controller]\np2_analog = false", {"p2_mode"}, [](auto& s) { return s.pad_mode[1] == 2; }},
      {"[controller]\np3_mode = \"hybrid\"\np4_mode = \"digital\"\np5_mode = \"odd\"", {"p3_mode", "p4_mode", "p5_mode"},
       [](auto& s) { return s.pad_mode[2] == 1 && s.pad_mode[3] == 2 && s.pad_mode[4] == 1; }},
      {"[controller]\np1_device = \"\"\np2_device = \"gamepad0\"", {"p2_device"},
       [](auto& s) { return s.pad_device[0] == "keyboard" && s.pad_device[1] == "gamepad0"; }},
      {"[controller]\np1_deadzone = 5000\ndeadzone = 2000",
       {"deadzone", "p1_deadzone", "p2_deadzone", "p3_deadzone", "p4_deadzone", "p5_deadzone"},
       [](auto& s) {
         // The shared dead zone fills in players that have none of their own, and sets their flags
         // as well. Player 1 keeps 5000 although deadzone = 2000 comes later in the file, while
         // players 2 to 5 get 2000. That is why the case expects six flags from two keys.
         return s.deadzone == 2000u && s.pad_deadzone[0] == 5000u && s.pad_deadzone[1] == 2000u &&
                s.pad_deadzone[4] == 2000u;
       }},
      {"[controller]\ndeadzone = 40000\np2_deadzone = 40000", {},
       [](auto& s) { return s.deadzone == 3277u && s.pad_deadzone[1] == 3277u; }},
      {"[controller]\nmultitap = false", {"multitap"}, [](auto& s) { return !s.multitap; }},
      // A table that is not a table, and keys outside the known tables.
      {"video = 3\n[other]\nrenderer = \"software\"", {}, [](auto& s) { return s.renderer == 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toml);
    const UserSettings s = read_settings(c.toml);
    // A refused value or a key in the wrong place is not a syntax error, so parse_error stays
    // false for every row, including the one where video is a number.
    EXPECT_FALSE(s.parse_error);
    std::vector<std::string> want = c.flagged;
    std::vector<std::string> got = set_flags(s);
    // Both lists are sorted so that a case may name its flags in any order. A flag too many fails
    // just as a missing one does.
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    EXPECT_TRUE(c.check(s));
  }
}

// The form of a name depends on where the key stands. A stray top-level key is given bare as
// "volume", an unknown table is given once as "[sound]" without its keys, and an unknown key in a
// known table is given as "[audio] reverb".
TEST(UserSettingsRead, UnknownKeysAreNamedOnce) {
  struct Case {
    const char* text;
    std::vector<std::string> unknown;
  };
  // turbo_loads counts as known although the writer no longer saves it. The controller table knows
  // players 1 to 5, so p6_device is reported.
  const Case cases[] = {
      {"[video]\nrenderer = \"software\"\nscanlines = true\n", {}},
      {"[controller]\np1_device = \"keyboard\"\np5_deadzone = 1\nmultitap = true\n", {}},
      {"[video]\nrendrer = \"software\"\nturbo_loads = true\n", {"[video] rendrer"}},
      {"volume = 3\n[sound]\nx = 1\n[audio]\nfrequency = 48000\nreverb = false\n",
       {"volume", "[sound]", "[audio] reverb"}},
      {"[memcard]\ndir = \"cards\"\ncard3 = \"x\"\n[controller]\np6_device = \"pad\"\n",
       {"[memcard] card3", "[controller] p6_device"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got = read_settings(c.text).unknown_keys;
    std::vector<std::string> want = c.unknown;
    // Sorting removes the order but keeps duplicates, so a key reported twice still makes the
    // vectors differ.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.text;
  }
  // A key that is known but refused (wrong type) is not reported as unknown.
  EXPECT_TRUE(read_settings("[video]\nscanlines = 3\n").unknown_keys.empty());
}

TEST(UserSettingsRead, RewindSnapsToTheNearestChoiceTiesLow) {
  struct Case {
    // 64 bits wide because the last row does not fit in 32. The low half of 0x100000032 is 0x32,
    // which is 50, and the row expects the same results as a plain 50 would give.
    int64_t given;
    int32_t depth;
    int32_t interval;
  };
  // Each number is used for both keys. The expected depths are 50, 100, 150 and 200: 75 lies
  // midway between 50 and 100 and goes down to 50, while 76 goes up to 100. The expected intervals
  // are 1, 4, 8, 12 and 15: 6 ties between 4 and 8 and gives 4, 10 ties between 8 and 12 and gives
  // 8, and 14 is nearer to 15. Values beyond either end take the end choice, as -5 and 999 show.
  const Case cases[] = {{-5, 50, 1},    {0, 50, 1},     {3, 50, 4},     {6, 50, 4},     {10, 50, 8},
                        {13, 50, 12},   {14, 50, 15},   {16, 50, 15},   {75, 50, 15},   {76, 100, 15},
                        {125, 100, 15}, {175, 150, 15}, {999, 200, 15}, {0x100000032, 50, 15}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    const std::string n = std::to_string(c.given);
    const UserSettings s = read_settings("[video]\nrewind_depth = " + n + "\nrewind_interval = " + n + "\n");
    // A value that is not one of the choices still counts as set, because it is snapped and not
    // refused. This differs from keys such as supersampling, where 0 leaves the flag off.
    EXPECT_TRUE(s.has_rewind_depth && s.has_rewind_interval);
    EXPECT_EQ(s.rewind_depth, c.depth);
    EXPECT_EQ(s.rewind_interval, c.interval);
  }
}

// Must match the writer's text byte for byte, including the blank line at the end, because Layout
// compares whole files. A change of wording in the writer has to be repeated here.
const char kHeader[] =
    "# kestrovan user settings - written by the launcher. Safe to hand-edit.\n"
    "# Overrides the bundled game.toml; the command line overrides this file.\n"
    "\n";

std::string saved_text(const UserSettings& s) {
  kvtest::TempDir dir;
  // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot be used in
  // a function that returns a string.
  EXPECT_TRUE(save_user_settings(dir / "settings.toml", s));
  return kvtest::read_text(dir / "settings.toml");
}

TEST(UserSettingsWrite, Layout) {
  UserSettings none;
  // The [video] and [audio] headers are written even when nothing is set, whereas the other
  // sections show up only when they have a key to hold.
  EXPECT_EQ(saved_text(none), std::string(kHeader) + "[video]\n\n[audio]\n");

  UserSettings s;
  s.has_scanline_strength = true;
  // Has to come out as 1.0 and not 1, because the reader refuses an integer for this key and the
  // setting would be lost on the next load.
  s.scanline_strength = 1.0;
  s.has_vsync = true;
  s.vsync = -1;
  // Set here but absent from the expected text below, since the writer leaves this key out.
  s.has_turbo_loads = true;
  s.turbo_loads = true;
  s.has_frequency = true;
  s.frequency = 32040;
  s.has_player_name = true;  // flagged but empty: no [netplay]
  s.has_bios_path = true;
  // Joined with the platform's own separator, while the expected line has a forward slash: paths
  // are saved in generic form.
  s.bios_path = fs::path("dumps") / "scph1001.bin";
  s.has_pad_mode[1] = true;
  s.pad_mode[1] = 2;
  s.has_pad_deadzone[0] = true;
  s.pad_deadzone[0] = 5000;
  s.has_deadzone = true;
  s.deadzone = 2000;
  s.has_language = true;
  s.language = "fr";
  // The order of the sections and keys is the writer's, not the order of the assignments above.
  // Names are padded so that the equals signs line up, to 17 columns in [video] and 9 in
  // [controller]; a longer name such as p1_deadzone simply runs past the column. The shared
  // deadzone follows the players' own keys.
  EXPECT_EQ(saved_text(s), std::string(kHeader) +
                               "[video]\n"
                               "scanline_strength = 1.0\n"
                               "vsync             = \"adaptive\"\n"
                               "\n[audio]\n"
                               "frequency = 32040\n"
                               "\n[bios]\n"
                               "path = \"dumps/scph1001.bin\"\n"
                               "\n[controller]\n"
                               "p1_deadzone = 5000\n"
                               "p2_mode   = \"digital\"\n"
                               "deadzone  = 2000\n"
                               "\n[localization]\n"
                               "language = \"fr\"\n");

  // The shared dead zone is written only when it was set: player 1's own is
  // not copied into it.
  s.has_deadzone = false;
  // The two spaces before the equals sign matter. The shared key is padded to "deadzone  =", while
  // the line "p1_deadzone = 5000" that is still in the file has a single space and so does not
  // match.
  EXPECT_EQ(saved_text(s).find("deadzone  ="), std::string::npos);
}

TEST(UserSettingsWrite, ValueForms) {
  struct Case {
    std::function<void(UserSettings&)> set;
    const char* line;
  };
  const Case cases[] = {
      {[](auto& s) { s.has_scanline_strength = true, s.scanline_strength = 0.0; }, "scanline_strength = 0.0\n"},
      {[](auto& s) { s.has_scanline_strength = true, s.scanline_strength = 0.25; }, "scanline_strength = 0.25\n"},
      {[](auto& s) { s.has_scanline_strength = true, s.scanline_strength = 1.0 / 3; },
       "scanline_strength = 0.333333\n"},
      {[](auto& s) { s.has_vsync = true, s.vsync = 0; }, "vsync             = \"immediate\"\n"},
      {[](auto& s) { s.has_vsync = true, s.vsync = 5; }, "vsync             = \"on\"\n"},
      {[](auto& s) { s.has_renderer = true, s.renderer = 7; }, "renderer          = \"software\"\n"},
      {[](auto& s) { s.has_fmv_filter = true, s.fmv_filter = 9; }, "fmv_filter        = \"bicubic\"\n"},
      {[](auto& s) { s.has_crt_filter = true, s.crt_filter = 2; }, "crt_filter        = \"composite\"\n"},
      {[](auto& s) { s.has_aspect_ratio = true, s.aspect_ratio_w = 21, s.aspect_ratio_h = 9; },
       "aspect_ratio      = \"21:9\"\n"},
      {[](auto& s) { s.has_player_name = true, s.player_name = "a\"b\\c\td\x01"; },
       "player_name = \"a\\\"b\\\\c\\td\\u0001\"\n"},
      {[](auto& s) { s.has_pad_device[4] = true, s.pad_device[4] = "pad 2"; }, "p5_device = \"pad 2\"\n"},
      {[](auto& s) { s.has_memcard_enable1 = true, s.memcard_enable1 = false; }, "enable1 = false\n"},
      {[](auto& s) { s.has_tumblet_extra_late = true, s.tumblet_extra_late = 12; }, "extra_late = 12\n"},
  };
  for (const Case& c : cases) {
    UserSettings s;
    c.set(s);
    SCOPED_TRACE(c.line);
    // Each expected line ends in a newline, so a value with extra characters after it, such as
    // 0.250001 for 0.25, would not pass as a match.
    EXPECT_NE(saved_text(s).find(c.line), std::string::npos) << saved_text(s);
  }
}

// Loads a text, saves the record, loads the result and compares the two records. The texts
// themselves are not compared, because the writer has its own layout and spelling: p3_analog =
// false, for instance, comes back as p3_mode.
TEST(UserSettingsWrite, RoundTripKeepsEveryFlagAndValue) {
  // None of these texts may contain turbo_loads: the writer drops it, so its flag would be set in
  // the first record and missing from the second. In the third text, a writer that saved player
  // 1's dead zone as the shared one would give players 2 to 5 flags they did not have before.
  const char* files[] = {
      // Every key, each with a non-default value.
      "[video]\nrenderer = \"vulkan\"\nsupersampling = 3\nwindow_width = 1920\nantialiasing = false\n"
      "texture_filtering = \"bilinear\"\nfmv_filter = \"sharp\"\ngeometry_correction = true\n"
      "perspective_texturing = true\ncrt_filter = \"crt\"\nscanlines = true\nscanline_strength = 0.75\n"
      "auto_skip_fmv = true\nfast_boot = true\nbios_hle = true\nfullscreen = 2\nlow_latency_input = false\n"
      "vsync = \"off\"\nframe_interpolation = true\nframe_interpolation_fps = 144\naspect_ratio = \"21:9\"\n"
      "adaptive_view = true\nrewind = true\nrewind_depth = 150\nrewind_interval = 8\n"
      "[audio]\nfrequency = 48000\nspu_hq = true\n"
      "[hotkeys]\nrewind_pad = 1\nsave_state_menu_pad = 0x2003E7\n"
      "[launcher]\nskip_launcher = true\n"
      "[netplay]\nplayer_name = 'Ann \"the\" \\ Player'\nlobby_url = \"wss://lobby.example/x?y=1\"\n"
      "[bios]\npath = \"C:/dumps/SCPH1001.BIN\"\n"
      "[disc]\npath = \"discs/game.cue\"\nselected = 2\n"
      "[memcard]\ndir = \"cards\"\ncard1 = \"cards/1.mcd\"\ncard2 = \"cards/2.mcd\"\nenable1 = false\n"
      "enable2 = false\n"
      "[localization]\nlanguage = \"de\"\n"
      "[tumblet_timing]\nmode = \"custom\"\nextra_early = 5\nextra_late = 60\n"
      "[controller]\np1_device = \"gamepad0\"\np1_mode = \"digital\"\np1_deadzone = 100\np2_device = \"none\"\n"
      "p3_analog = false\np4_deadzone = 32767\ndeadzone = 100\np5_mode = \"analog\"\nmultitap = false\nmultitap_analog = false\n",
      // Only a few keys; the global deadzone fills players 2-5.
      "[video]\nscanline_strength = 1.0\nvsync = \"adaptive\"\n[controller]\ndeadzone = 100\np1_deadzone = 100\n",
      // Player 1's own dead zone stays player 1's: players 2-5 get none.
      "[controller]\np1_deadzone = 5000\n",
      "",
  };
  for (const char* text : files) {
    SCOPED_TRACE(text);
    const UserSettings first = read_settings(text);
    // Stops the test here because a text that fails to parse loads as plain defaults. Those would
    // survive the round trip unchanged and the comparison would prove nothing.
    ASSERT_FALSE(first.parse_error);
    kvtest::TempDir dir;
    // Also fatal: a file that was not written loads as silent defaults, and the last entry, the
    // empty text, would then pass without anything having been saved.
    ASSERT_TRUE(save_user_settings(dir / "settings.toml", first));
    const UserSettings second = load_user_settings(dir / "settings.toml");
    EXPECT_FALSE(second.parse_error) << kvtest::read_text(dir / "settings.toml");
    // Flags are compared as well as values, since a key given its default value and a key not
    // given at all look the same in values().
    EXPECT_EQ(flags(second), flags(first));
    EXPECT_EQ(values(second), values(first));
  }
}

TEST(UserSettingsWrite, TurboLoadsIsDropped) {
  const UserSettings s = read_settings("[video]\nturbo_loads = true\nfast_boot = true\n");
  // The reader must still accept the key; otherwise its absence from the saved text would say
  // nothing about the writer.
  ASSERT_TRUE(s.has_turbo_loads);
  const std::string text = saved_text(s);
  EXPECT_EQ(text.find("turbo_loads"), std::string::npos);
  // The control: another [video] key from the same record is saved, so the missing turbo_loads
  // line is not due to an empty section.
  EXPECT_NE(text.find("fast_boot         = true\n"), std::string::npos);
}

TEST(UserSettingsWrite, ReplacesTheFileAtomically) {
  kvtest::TempDir dir;
  UserSettings s;
  s.has_language = true;
  s.language = "it";
  // Missing parent directories are created; no temporary file stays behind.
  const fs::path nested = dir / "a" / "b" / "settings.toml";
  // Neither a nor b exists yet, so a first save into a fresh location has to build the whole chain
  // of directories.
  ASSERT_TRUE(save_user_settings(nested, s));
  EXPECT_TRUE(load_user_settings(nested).has_language);
  EXPECT_FALSE(fs::exists(nested.string() + ".tmp"));

  // A write that cannot complete leaves the old file as it was.
  kvtest::write_text(dir / "settings.toml", "old");
  // The writer goes through a sibling file with .tmp added to the name. A directory of that name
  // cannot be opened as a file, and the blocker inside keeps a plain remove from clearing it away.
  // This makes the write fail for root too, which permission bits would not.
  fs::create_directories(dir / "settings.toml.tmp" / "blocker");
  EXPECT_FALSE(save_user_settings(dir / "settings.toml", s));
  EXPECT_EQ(kvtest::read_text(dir / "settings.toml"), "old");

  // A parent that is a file cannot be created.
  kvtest::write_text(dir / "file", "x");
  // One component of the path is a regular file, so creating the parent directory fails. The save
  // has to report this by returning false, not by throwing.
  EXPECT_FALSE(save_user_settings(dir / "file" / "settings.toml", s));
}

// ---- game.toml [controller] edit ---------------------------------------------

std::string upsert(const std::string& before, const std::string& key, bool value, bool expect_ok = true) {
  // The file is read back whether or not the edit succeeds, so callers that expect a refusal can
  // compare the result with the text they passed in.
  kvtest::TempDir dir;
  kvtest::write_text(dir / "game.toml", before);
  EXPECT_EQ(upsert_game_toml_controller_bool(dir / "game.toml", key, value), expect_ok);
  return kvtest::read_text(dir / "game.toml");
}

// The edit works on lines of text instead of parsing and rewriting the file, so comments, order
// and spacing elsewhere survive. Each case compares the whole file to catch changes outside the
// one line. The exception is line endings: CR LF becomes LF throughout.
TEST(ControllerEdit, Cases) {
  struct Case {
    const char* name;
    const char* before;
    const char* key;
    bool value;
    const char* after;
  };
  // A matching line is replaced whole, so its indentation and trailing comment go. If the key is
  // missing, the new line goes after the section's last line that is not blank: below "# note" and
  // above the two blank lines before [video]. If the section is missing, a blank line and a new
  // [controller] are appended, even to an empty file. Lines inside multi-line strings look like
  // headers or keys but must not match.
  const Case cases[] = {
      {"no section, no final newline", "[game]\nname = \"x\"", "p1_analog", true,
       "[game]\nname = \"x\"\n\n[controller]\np1_analog = true\n"},
      {"no section, final newline", "[game]\n", "p1_analog", false, "[game]\n\n[controller]\np1_analog = false\n"},
      {"empty file", "", "p1_analog", true, "\n[controller]\np1_analog = true\n"},
      {"replaces an indented line with a comment", "[controller]\n  p1_analog=false # pad\nother = 1\n", "p1_analog",
       true, "[controller]\np1_analog = true\nother = 1\n"},
      {"spaces before the equals sign", "[controller]\np1_analog    \t= false\n", "p1_analog", true,
       "[controller]\np1_analog = true\n"},
      {"a longer key is another key", "[controller]\np1_analog = false\n", "p1", true,
       "[controller]\np1_analog = false\np1 = true\n"},
      {"inserted after the last key line, before blank lines",
       "[controller]\na = 1\n# note\n\n\n[video]\nx = 1\n", "p2_analog", true,
       "[controller]\na = 1\n# note\np2_analog = true\n\n\n[video]\nx = 1\n"},
      {"empty section", "[controller]\n\n[video]\n", "k", false, "[controller]\nk = false\n\n[video]\n"},
      {"header at the end without newline", "[game]\n[controller]", "k", true, "[game]\n[controller]\nk = true"},
      {"commented key is not the key", "[controller]\n# p1_analog = false\n", "p1_analog", true,
       "[controller]\n# p1_analog = false\np1_analog = true\n"},
      {"key in another table is left alone", "[video]\np1_analog = false\n[controller]\n", "p1_analog", true,
       "[video]\np1_analog = false\n[controller]\np1_analog = true\n"},
      {"[controller.x] is not the header, [ controller ] is", "[controller.x]\nk = 1\n[ controller ]\nk = 1\n", "k",
       true, "[controller.x]\nk = 1\n[ controller ]\nk = true\n"},
      {"a quoted header", "[\"controller\"]\nk = false\n", "k", true, "[\"controller\"]\nk = true\n"},
      {"a header inside a multi-line string is text",
       "[game]\nnote = \"\"\"\n[controller]\nk = false\n\"\"\"\n", "k", true,
       "[game]\nnote = \"\"\"\n[controller]\nk = false\n\"\"\"\n\n[controller]\nk = true\n"},
      {"a key line inside a literal multi-line string is text",
       "[controller]\nnote = \'\'\'\nk = false\n\'\'\'\n", "k", true,
       "[controller]\nnote = \'\'\'\nk = false\n\'\'\'\nk = true\n"},
      {"indented header with a comment", "  [controller] # pads\nk = false\n", "k", true,
       "  [controller] # pads\nk = true\n"},
      {"CR LF becomes LF", "[game]\r\nname = 1\r\n[controller]\r\nk = false\r\nj = 2\r\n", "k", true,
       "[game]\nname = 1\n[controller]\nk = true\nj = 2\n"},
      {"CR LF without section", "[game]\r\nname = 1\r\n", "k", true, "[game]\nname = 1\n\n[controller]\nk = true\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // upsert also checks that the call returned true, through the default of expect_ok.
    EXPECT_EQ(upsert(c.before, c.key, c.value), c.after);
  }
}

TEST(ControllerEdit, RefusesWithoutTouchingTheFile) {
  const std::string before = "[controller]\np1_analog = false\n";
  // The key goes into the file as it stands, so anything but a simple name is refused. "p1_analog
  // = true\n[x" would add a second line, "a.b" would address a nested table, and the # in "k#"
  // would start a comment.
  for (const char* key : {"", "p1 analog", "p1_analog = true\n[x", "a.b", "\"quoted\"", "k#"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(upsert(before, key, true, false), before);
  }

  // Files where "controller" is not a table that a header line opens, or
  // that are not TOML at all, are left as they are.
  for (const char* text : {"controller = 1578\n", "controller = {a=1}\n", "[[controller]]\nk = 1\n",
                           "controller.k = false\n", "[controller]\nk = [\n  1,\n]\n",
                           "[controller]\n\"k\" = false\n", "[controller\n", "'\xff'",
                           "[controller]\nk = false\nk = false\n"}) {
    // In these files changing one line would do damage. With k = [ spread over several lines,
    // replacing the first would leave "1," and "]" behind. Where the key is written as "k" in
    // quotes, adding a bare k would define the same key twice. The file that already has k twice
    // is not valid TOML to begin with.
    SCOPED_TRACE(text);
    EXPECT_EQ(upsert(text, "k", true, false), text);
  }

  // Set up by hand because upsert() always writes a regular game.toml first, and the cases below
  // need a directory, an oversized file and paths that do not exist.
  kvtest::TempDir dir;
  // A path that exists but cannot be read as a file.
  fs::create_directories(dir / "game.toml");
  EXPECT_FALSE(upsert_game_toml_controller_bool(dir / "game.toml", "k", true));
  EXPECT_TRUE(fs::is_directory(dir / "game.toml"));
  // Larger than any game.toml: left as it is.
  kvtest::write_text(dir / "big.toml", "[controller]\n");
  // One byte over the same 16 MiB limit that the settings reader has. Comparing the size
  // afterwards is enough to show that the file was not replaced by a shorter one.
  fs::resize_file(dir / "big.toml", (16u << 20) + 1);
  EXPECT_FALSE(upsert_game_toml_controller_bool(dir / "big.toml", "k", true));
  EXPECT_EQ(fs::file_size(dir / "big.toml"), (16u << 20) + 1);

  // A missing file is created; a missing directory is not.
  EXPECT_TRUE(upsert_game_toml_controller_bool(dir / "new.toml", "k", true));
  // The same text as the empty file case above: a file that does not exist is treated as one
  // without content.
  EXPECT_EQ(kvtest::read_text(dir / "new.toml"), "\n[controller]\nk = true\n");
  // Unlike save_user_settings, which creates missing parent directories, this edit fails if the
  // folder is not there.
  EXPECT_FALSE(upsert_game_toml_controller_bool(dir / "no" / "game.toml", "k", true));
  EXPECT_FALSE(fs::exists(dir / "new.toml.tmp"));
}

}  // namespace
