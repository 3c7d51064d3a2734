/*
 * Tests how TOML text becomes a RuntimeConfig: which values are refused and with which message,
 * which are accepted, and what they turn into. Text goes through runtime_from() into
 * parse_runtime_block(), and runtime_error_of() turns an exception into a string that can be
 * compared. The prefix "toml11: " separates type errors raised by the TOML library from rule
 * violations raised by the loader, and the first two tests depend on that split. The last part
 * calls the value readers for hex numbers, aspect ratios and pad modes directly, including the
 * words and number forms they tolerate.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "config/config_loader.h"
#include "config/config_toml.h"

using KestrovanV4::RuntimeConfig;

namespace {

// Stands for the project directory against which relative paths are resolved. It is only joined
// with other paths here, so it need not exist.
const std::filesystem::path kRoot = "/projects/demo";

// Parses from memory; "game.toml" is just the name the library uses in its messages. Exceptions
// pass through to the caller.
RuntimeConfig runtime_from(const std::string& text) {
  std::istringstream in(text);
  return KestrovanV4::parse_runtime_block(toml::parse(in, "game.toml"), kRoot);
}

// Returns the message of the exception that the text causes. Exceptions outside these two
// families, such as std::out_of_range, are not caught and fail the test that called.
std::string runtime_error_of(const std::string& text) {
  try {
    runtime_from(text);
  } catch (const toml::exception& e) {
    // The prefix marks the origin, so a loader message cannot be mistaken for a library one with
    // similar wording.
    return std::string("toml11: ") + e.what();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  // Returned when the text is accepted. It equals none of the expected messages, so a rule that
  // stops being enforced shows up as a mismatch.
  return "<no error>";
}

// Writes count route tables with consecutive arm LBAs and the same single LBA. routes(2) gives
// arms 100 and 101. The arms differ because a route is identified by its arm and first LBA
// together, and equal pairs are refused as duplicates.
std::string routes(int count, int first_arm = 100) {
  std::string s;
  for (int i = 0; i < count; ++i)
    s += "[[runtime.warm_cd_routes]]\narm_lba = " + std::to_string(first_arm + i) + "\nlbas = [1]\n";
  return s;
}

// Builds a TOML array of the numbers from 0 up: lba_list(3) is "[0, 1, 2]". It is used at lengths
// 64 and 65, on either side of the limit.
std::string lba_list(int count) {
  std::string s = "[";
  // The parentheses are needed: without them the addition would bind to the empty string alone and
  // the separator branch would lose its number.
  for (int i = 0; i < count; ++i) s += (i ? ", " : "") + std::to_string(i);
  return s + "]";
}

// Common start of the floor messages; the offending value follows. Values that fit in 32 bits
// appear as eight hex digits, so 0xFFFF is shown as 0x0000FFFF, while -1 and 4294967296 appear in
// decimal.
const std::string kFloorRange =
    "[runtime] overlay_region_floor out of range (0x10000..0x1FFFFF physical, KSEG0/KSEG1 prefix allowed): ";

// Full messages are compared because they are what the user sees, and because they tell which rule
// fired when a text could break more than one.
TEST(RuntimeBlock, EveryRuleViolationHasItsMessage) {
  struct Case {
    std::string toml;
    std::string message;
  };
  const Case cases[] = {
      {"[runtime]\ndebug_port = 65536", "[runtime] debug_port out of range (0..65535): 65536"},
      {"[runtime]\ndebug_port = -1", "[runtime] debug_port out of range (0..65535): -1"},
      {"[runtime]\ncontroller = \"Analog\"", "[runtime] controller must be 'digital' or 'dualshock', got 'analog'"},
      {"[runtime]\ninstant_max_per_frame = 0", "[runtime] instant_max_per_frame out of range (1..4096): 0"},
      {"[runtime]\ninstant_max_per_frame = 4097", "[runtime] instant_max_per_frame out of range (1..4096): 4097"},
      {"[runtime]\nwarm_cd_routes = []", "[[runtime.warm_cd_routes]] must contain 1..16 routes"},
      {"[runtime]\nwarm_cd_routes = \"x\"", "[[runtime.warm_cd_routes]] must contain 1..16 routes"},
      {routes(17), "[[runtime.warm_cd_routes]] must contain 1..16 routes"},
      {"[runtime]\nwarm_cd_routes = [{ arm_lba = 1, lbas = [2] }, 5]",
       "[[runtime.warm_cd_routes]] entries must be tables"},
      {"[[runtime.warm_cd_routes]]\narm_lba = 1",
       "[[runtime.warm_cd_routes]] entry 0 arm_lba and lbas are required"},
      {"[runtime.warm_cd_route]\nlbas = [1]", "[runtime.warm_cd_route] arm_lba and lbas are required"},
      {routes(1) + "[[runtime.warm_cd_routes]]\narm_lba = -1\nlbas = [1]",
       "[[runtime.warm_cd_routes]] entry 1 arm_lba out of range: -1"},
      {"[[runtime.warm_cd_routes]]\narm_lba = 2147483648\nlbas = [1]",
       "[[runtime.warm_cd_routes]] entry 0 arm_lba out of range: 2147483648"},
      {"[[runtime.warm_cd_routes]]\narm_lba = 1\nlbas = []",
       "[[runtime.warm_cd_routes]] entry 0 lbas must contain 1..64 entries"},
      {"[[runtime.warm_cd_routes]]\narm_lba = 1\nlbas = " + lba_list(65),
       "[[runtime.warm_cd_routes]] entry 0 lbas must contain 1..64 entries"},
      {"[[runtime.warm_cd_routes]]\narm_lba = 1\nlbas = [5, -2]",
       "[[runtime.warm_cd_routes]] entry 0 LBA out of range: -2"},
      {"[[runtime.warm_cd_routes]]\narm_lba = 1\nlbas = [5]\ninstant_max_per_frame = 0",
       "[[runtime.warm_cd_routes]] entry 0 instant_max_per_frame out of range (1..4096): 0"},
      {"[[runtime.warm_cd_routes]]\narm_lba = 1\nlbas = [5]\ninstant_max_per_frame = 4097",
       "[[runtime.warm_cd_routes]] entry 0 instant_max_per_frame out of range (1..4096): 4097"},
      {"[runtime.warm_cd_route]\narm_lba = 10\nlbas = [20, 30]\n"
       "[[runtime.warm_cd_routes]]\narm_lba = 10\nlbas = [20]",
       "[[runtime.warm_cd_routes]] entry 0 duplicates route arm 10 / first LBA 20"},
      {routes(1, 7) + "[[runtime.warm_cd_routes]]\narm_lba = 7\nlbas = [1, 9]",
       "[[runtime.warm_cd_routes]] entry 1 duplicates route arm 7 / first LBA 1"},
      {"[runtime]\noverlay_capture_persist_dir = \"a\\u0000b\"",
       "runtime.overlay_capture_persist_dir must not contain a NUL byte"},
      {"[runtime]\noverlay_capture_persist_dir = \"C:x\"", "runtime.overlay_capture_persist_dir must be project-relative"},
      {"[runtime]\noverlay_capture_persist_dir = \"/tmp\"", "runtime.overlay_capture_persist_dir must be project-relative"},
      {"[runtime]\noverlay_capture_persist_dir = '\\captures'",
       "runtime.overlay_capture_persist_dir must be project-relative"},
      {"[runtime]\noverlay_capture_persist_dir = \"a/../b\"",
       "runtime.overlay_capture_persist_dir must stay inside the project"},
      {"[runtime]\noverlay_capture_persist_dir = '..\\x'",
       "runtime.overlay_capture_persist_dir must stay inside the project"},
      {"[runtime]\noverlay_region_floor = \"0xA0200000\"", kFloorRange + "0xA0200000"},
      {"[runtime]\noverlay_region_floor = \"0xFFFF\"", kFloorRange + "0x0000FFFF"},
      {"[runtime]\noverlay_region_floor = -1", kFloorRange + "-1"},
      {"[runtime]\noverlay_region_floor = 4294967296", kFloorRange + "4294967296"},
      {"[runtime]\noverlay_region_floor = 0x200000", kFloorRange + "0x00200000"},
      {"[runtime]\noverlay_region_floor = \"zz\"",
       "config field 'runtime.overlay_region_floor': expected hex string, got 'zz' (stoul)"},
      {"[runtime]\noverlay_native_block = [\"0x80010000\", \"\"]",
       "config field 'runtime.overlay_native_block': expected hex string, got '' (stoul)"},
      {"[tumblet_timing]\nextra_early = 61", "[tumblet_timing] extra_early out of range (0..60): 61"},
      {"[tumblet_timing]\nextra_late = -1", "[tumblet_timing] extra_late out of range (0..60): -1"},
      {"[video]\nsupersampling = 0", "[video] supersampling out of range (1..4): 0"},
      {"[video]\nsupersampling = 5", "[video] supersampling out of range (1..4): 5"},
      {"[video]\nwindow_width = 639", "[video] window_width out of range (640..7680): 639"},
      {"[video]\nwindow_width = 7681", "[video] window_width out of range (640..7680): 7681"},
      {"[video]\ntexture_filtering = \"Bilinear\"", "[video] texture_filtering must be \"nearest\" or \"bilinear\": Bilinear"},
      {"[video]\nfmv_filter = \"smooth\"",
       "[video] fmv_filter must be \"nearest\", \"bilinear\", \"sharp\" or \"bicubic\": smooth"},
      {"[video]\nrenderer = \"d3d11\"", "[video] renderer must be \"software\", \"opengl\" or \"vulkan\": d3d11"},
      {"[video]\ncrt_filter = \"lcd\"", "[video] crt_filter must be \"raw\"|\"crt\"|\"composite\"|\"trinitron\": lcd"},
      {"[video]\nfmv_skip_no_xa_hold = 3", "[video] fmv_skip_no_xa_hold must be between 4 and 3600 vblanks"},
      {"[video]\nfmv_skip_no_xa_hold = 3601", "[video] fmv_skip_no_xa_hold must be between 4 and 3600 vblanks"},
      {"[video]\nvsync = \"On\"", "[video] vsync must be \"on\"|\"off\"|\"immediate\"|\"adaptive\": On"},
      {"[video]\nframe_interpolation_fps = 60", "[video] frame_interpolation_fps must be 0 (display) or >= 90"},
      {"[video]\nframe_interpolation_fps = -1", "[video] frame_interpolation_fps must be 0 (display) or >= 90"},
      {"[video]\naspect_ratio = \"5:4\"",
       "[video] aspect_ratio must be \"W:H\", no narrower than 4:3 and no wider than 32:9 (e.g. \"4:3\", \"16:9\"): 5:4"},
      {"[audio]\nbuffer_ms = 29", "[audio] buffer_ms out of range (30..500): 29"},
      {"[audio]\nbuffer_ms = 501", "[audio] buffer_ms out of range (30..500): 501"},
      {"[controller]\ndeadzone = 32768", "[controller] deadzone out of range (0..32767): 32768"},
      {"[controller]\ndeadzone = -1", "[controller] deadzone out of range (0..32767): -1"},
      {"[controller]\nmultitap_port = 3", "[controller] multitap_port must be 1 or 2, got 3"},
      {"[controller]\nmultitap_port = 0", "[controller] multitap_port must be 1 or 2, got 0"},
      {"[controller]\nanti_deadzone = 32768", "[controller] anti_deadzone out of range (0..32767): 32768"},
      {"[controller]\np2_mode = \"Hybrid\"",
       "[controller] pad mode \"hybrid\" is not selectable. Hybrid is a game-owned mod policy, not a game.toml "
       "value. Use \"analog\" or \"digital\" here."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    EXPECT_EQ(runtime_error_of(c.toml), c.message);
  }
}

// Wrong types are left to toml11 and not turned into loader messages. An integer does not pass for
// a float, so scanline_strength = 1 is an error where 1.0 would not be a type error.
TEST(RuntimeBlock, WrongTomlTypesAreTheLibrarysErrors) {
  const char* cases[] = {
      "[video]\nscanline_strength = 1",           // integer where a float is expected
      "[video]\npgxp_tolerance = \"0.5\"",        //
      "[runtime]\ndebug_port = \"4370\"",         //
      "[runtime]\nfast_boot = 1",                 //
      "[runtime]\noverlay_region_floor = true",   // neither integer nor string
      "[[runtime.warm_cd_routes]]\narm_lba = 1\nlbas = [\"1\"]",
      "[localization]\nlanguages = [\"en\"]",     // elements must be tables
      "runtime = 3",                              // a table given as something else
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    // rfind with position 0 matches only at the start of the string. The rest is the library's own
    // wording and is not compared, so a different phrasing there does not break the test.
    EXPECT_EQ(runtime_error_of(text).rfind("toml11: ", 0), 0u) << runtime_error_of(text);
  }
}

// Checks both the values and the has_ flags, which record whether a key was given at all and so
// keep an explicit value apart from a default.
TEST(RuntimeBlock, AcceptedValues) {
  struct Case {
    std::string toml;
    std::function<void(const RuntimeConfig&)> check;
  };
  const Case cases[] = {
      {"[localization]\nlanguage = \"fr\"\ndefault = \"de\"", [](const RuntimeConfig& r) { EXPECT_EQ(r.language, "de"); }},
      {"[localization]\nlanguage = \"fr\"\ndefault = \"de\"\n[runtime]\nlanguage = \"it\"",
       [](const RuntimeConfig& r) { EXPECT_EQ(r.language, "it"); }},
      {"[localization]\nlanguages = [{ code = \"ja\" }, { label = \"x\" }, { code = \"\", label = \"none\" },"
       " { code = \"de\", label = \"Deutsch\" }]",
       [](const RuntimeConfig& r) {
         // Of the four entries, the one without a code and the one with an empty code are dropped.
         // An entry that has a code but no label uses the code as its label.
         ASSERT_EQ(r.languages.size(), 2u);
         EXPECT_EQ(r.languages[0].code, "ja");
         EXPECT_EQ(r.languages[0].label, "ja");
         EXPECT_EQ(r.languages[1].label, "Deutsch");
       }},
      {"[localization]\nlanguages = \"en\"", [](const RuntimeConfig& r) { EXPECT_TRUE(r.languages.empty()); }},
      {"[runtime]\ndebug_port = 65535\ncontroller = \"DualShock\"\nwindow_title = \"\"",
       [](const RuntimeConfig& r) {
         // The controller word is lowered before it is stored. An empty window title still counts
         // as given, unlike the empty autocompile command further down.
         EXPECT_TRUE(r.has_debug_port);
         EXPECT_EQ(r.debug_port, 65535);
         EXPECT_TRUE(r.has_controller);
         EXPECT_EQ(r.controller, "dualshock");
         EXPECT_TRUE(r.has_window_title);
       }},
      {"[runtime]\nmemcard_dir = \"cards\"",
       [](const RuntimeConfig& r) {
         // A relative directory is joined to the project root; the next case shows that an
         // absolute one is kept as written.
         EXPECT_TRUE(r.has_memcard_dir);
         EXPECT_EQ(r.memcard_dir, kRoot / "cards");
       }},
      {"[runtime]\nmemcard_dir = \"/var/cards\"", [](const RuntimeConfig& r) { EXPECT_EQ(r.memcard_dir, "/var/cards"); }},
      {"[runtime.warm_cd_route]\narm_lba = 5\nlbas = [1]\n" + routes(16),
       [](const RuntimeConfig& r) {
         // The limit of 16 applies to the array alone, so one single-table route brings the total
         // to 17. That route comes first whatever the file order, and the last array entry has arm
         // 100 + 15 = 115.
         ASSERT_EQ(r.warm_cd_routes.size(), 17u);
         EXPECT_EQ(r.warm_cd_routes[0].arm_lba, 5);
         EXPECT_EQ(r.warm_cd_routes[16].arm_lba, 115);
       }},
      {"[[runtime.warm_cd_routes]]\narm_lba = 2147483647\nlbas = " + lba_list(64),
       [](const RuntimeConfig& r) {
         // Upper limits that are still valid: the largest signed 32-bit arm LBA and 64 entries.
         // The per-frame limit was not given, so it falls back to 32.
         ASSERT_EQ(r.warm_cd_routes.size(), 1u);
         EXPECT_EQ(r.warm_cd_routes[0].lbas.size(), 64u);
         EXPECT_EQ(r.warm_cd_routes[0].instant_max_per_frame, 32);
       }},
      // The same arm LBA with a different first LBA is another route.
      {routes(1, 7) + "[[runtime.warm_cd_routes]]\narm_lba = 7\nlbas = [2]\ninstant_max_per_frame = 4096",
       [](const RuntimeConfig& r) {
         ASSERT_EQ(r.warm_cd_routes.size(), 2u);
         EXPECT_EQ(r.warm_cd_routes[1].instant_max_per_frame, 4096);
       }},
      {"[runtime]\noverlay_capture_persist_dir = \"captures/run1\"",
       [](const RuntimeConfig& r) { EXPECT_EQ(r.overlay_capture_persist_dir, "captures/run1"); }},
      {"[runtime]\noverlay_capture_persist_dir = \"a//b\"",
       [](const RuntimeConfig& r) { EXPECT_EQ(r.overlay_capture_persist_dir, "a//b"); }},
      {"[runtime]\noverlay_capture_persist_dir = \"..a/b.\"",
       [](const RuntimeConfig& r) { EXPECT_EQ(r.overlay_capture_persist_dir, "..a/b."); }},
      {"[runtime]\noverlay_region_floor = \"0x80010000\"",
       [](const RuntimeConfig& r) {
         // The range check looks at the physical part, 0x10000 here, but the value is stored with
         // its segment prefix. The following cases show that an integer and a KSEG1 address are
         // treated the same way.
         EXPECT_TRUE(r.has_overlay_region_floor);
         EXPECT_EQ(r.overlay_region_floor, 0x80010000u);
       }},
      {"[runtime]\noverlay_region_floor = 0x80010000",
       [](const RuntimeConfig& r) { EXPECT_EQ(r.overlay_region_floor, 0x80010000u); }},
      {"[runtime]\noverlay_region_floor = \"0xA01FFFFF\"",
       [](const RuntimeConfig& r) { EXPECT_EQ(r.overlay_region_floor, 0xA01FFFFFu); }},
      {"[runtime]\noverlay_native_block = [\"80012000\", \"0x80012000\", \"1f zz\"]",
       [](const RuntimeConfig& r) {
         // Order and repeats are preserved. The entry "1f zz" is read up to the first character
         // that is not a hex digit, giving 0x1F.
         EXPECT_EQ(r.overlay_native_block, (std::vector<uint32_t>{0x80012000, 0x80012000, 0x1F}));
       }},
      {"[runtime]\noverlay_autocompile_cmd = \"\"\noverlay_autocompile_cmd_tcc = \"tools/build.py --tcc\"",
       [](const RuntimeConfig& r) {
         // An empty command counts as not given, so its flag stays false and does not affect the
         // tcc variant beside it.
         EXPECT_FALSE(r.has_overlay_autocompile_cmd);
         EXPECT_TRUE(r.has_overlay_autocompile_cmd_tcc);
         EXPECT_EQ(r.overlay_autocompile_cmd_tcc, "tools/build.py --tcc");
       }},
      {"[runtime]\nturbo_loads = false",
       [](const RuntimeConfig& r) {
         // An optional distinguishes an explicit false from an absent key. Here the first is set
         // to false and the second is absent.
         ASSERT_TRUE(r.turbo_loads.has_value());
         EXPECT_FALSE(*r.turbo_loads);
         EXPECT_FALSE(r.offer_turbo_loads.has_value());
       }},
      {"[tumblet_timing]\nmode = \"Late\"\nextra_early = 0\nextra_late = 60",
       [](const RuntimeConfig& r) {
         EXPECT_TRUE(r.has_tumblet_timing);
         EXPECT_EQ(r.tumblet_mode, "late");
         EXPECT_EQ(r.tumblet_extra_late, 60);
       }},
      {"[tumblet_timing]", [](const RuntimeConfig& r) { EXPECT_TRUE(r.has_tumblet_timing); }},
      {"[video]\nscanline_strength = 2.5\npgxp_tolerance = -3.0",
       [](const RuntimeConfig& r) {
         // scanline_strength is clamped to 0.0..1.0 instead of being refused, so 2.5 becomes 1.0.
         // pgxp_tolerance is stored as given, even when negative.
         EXPECT_EQ(r.scanline_strength, 1.0);
         EXPECT_EQ(r.pgxp_tolerance, -3.0);
       }},
      {"[video]\nscanline_strength = -0.5", [](const RuntimeConfig& r) { EXPECT_EQ(r.scanline_strength, 0.0); }},
      {"[video]\nframe_interpolation_fps = 0", [](const RuntimeConfig& r) { EXPECT_EQ(r.frame_interpolation_fps, 0); }},
      {"[video]\nframe_interpolation_fps = 90", [](const RuntimeConfig& r) { EXPECT_EQ(r.frame_interpolation_fps, 90); }},
      {"[video]\nvsync = \"vsync\"", [](const RuntimeConfig& r) { EXPECT_EQ(r.vsync, 1); }},
      {"[video]\nvsync = \"immediate\"", [](const RuntimeConfig& r) { EXPECT_EQ(r.vsync, 0); }},
      {"[video]\nvsync = \"adaptive\"", [](const RuntimeConfig& r) { EXPECT_EQ(r.vsync, -1); }},
      {"[video]\nrenderer = \"software\"\ntexture_filtering = \"bilinear\"\nfmv_filter = \"bicubic\"\n"
       "crt_filter = \"trinitron\"\naspect_ratio = \"16:9\"",
       [](const RuntimeConfig& r) {
         // The words are stored as small numbers. Changing one of these numbers affects every
         // reader of the field, not just the parser.
         EXPECT_EQ(r.renderer, 0);
         EXPECT_EQ(r.texture_filtering, 1);
         EXPECT_EQ(r.fmv_filter, 3);
         EXPECT_EQ(r.crt_filter, 3);
         EXPECT_EQ(r.aspect_ratio_w, 16);
         EXPECT_EQ(r.aspect_ratio_h, 9);
       }},
      {"[video]\nfmv_skip_total_table = 4294967297\nfmv_skip_no_xa_hold = 3600",
       [](const RuntimeConfig& r) {
         // 4294967297 is 2^32 + 1, which leaves 1.
         EXPECT_EQ(r.fmv_skip_total_table, 1u);  // low 32 bits
         EXPECT_EQ(r.fmv_skip_no_xa_hold, 3600u);
       }},
      {"[audio]\nbuffer_ms = 30\nspu_hq = true",
       [](const RuntimeConfig& r) {
         EXPECT_EQ(r.buffer_ms, 30u);
         EXPECT_TRUE(r.spu_hq);
       }},
      {"[controller]\ndefault_analog = false\np1_mode = \"analog\"",
       [](const RuntimeConfig& r) {
         // The general flag default_analog = false gives both players mode 2, digital; the word
         // for player 1 then replaces that with 1, analog.
         EXPECT_TRUE(r.has_pad_modes);
         EXPECT_EQ(r.p1_mode, 1);
         EXPECT_EQ(r.p2_mode, 2);
       }},
      // Word keys win over flags and per-player keys over defaults, whatever the file order.
      {"[controller]\np2_mode = \"analog\"\ndefault_mode = \"Digital\"\np2_analog = false",
       [](const RuntimeConfig& r) {
         // Player 1 has no key of its own and takes default_mode, which is digital. Player 2 has
         // both a word and a flag, and the word analog wins over p2_analog = false.
         EXPECT_EQ(r.p1_mode, 2);
         EXPECT_EQ(r.p2_mode, 1);
       }},
      {"[controller]\np1_mode = \"rumble\"", [](const RuntimeConfig& r) { EXPECT_EQ(r.p1_mode, 1); }},
      {"[controller]\np1_device = \"\"\np2_device = \"keyboard\"\nmultitap_port = 2\nmultitap_analog = false\n"
       "deadzone = 32767\nanti_deadzone = 0",
       [](const RuntimeConfig& r) {
         // An empty device name counts as not given. multitap_analog = false does set its flag,
         // since the key is present.
         EXPECT_FALSE(r.has_p1_device);
         EXPECT_TRUE(r.has_p2_device);
         EXPECT_EQ(r.multitap_port, 2);
         EXPECT_TRUE(r.has_multitap_analog);
         EXPECT_FALSE(r.multitap_analog);
         EXPECT_EQ(r.deadzone, 32767u);
         EXPECT_TRUE(r.has_anti_deadzone);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    // Declared outside the assertion because the macro runs its statement in a block of its own,
    // and the check below still needs the result.
    RuntimeConfig r;
    // The streamed message is evaluated only on failure, so the text is parsed a second time just
    // to show the reason. A fatal assertion keeps the check from running on a default
    // configuration.
    ASSERT_NO_THROW(r = runtime_from(c.toml)) << runtime_error_of(c.toml);
    c.check(r);
  }
}

// The old single table must keep working: it produces a route and one warning line, and does not
// throw.
TEST(RuntimeBlock, DeprecatedSingleRouteIsReportedOnStderr) {
  // Capturing has to start before the parse and end with GetCapturedStderr(), which also restores
  // the stream. The exact comparison would catch a second line or a repeated warning.
  testing::internal::CaptureStderr();
  const RuntimeConfig r = runtime_from("[runtime.warm_cd_route]\narm_lba = 1\nlbas = [2]");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "kestrovan: warning: [runtime.warm_cd_route] is deprecated; use [[runtime.warm_cd_routes]]\n");
  EXPECT_EQ(r.warm_cd_routes.size(), 1u);
}

// Fixes the tolerant reading inherited from std::stoul in base 16: leading spaces, a sign and an
// optional 0x are accepted, and reading stops at the first character that does not fit.
TEST(ValueReaders, ParseHex) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t value;
  };
  // "0x" and "0xg" yield 0 because the leading zero is itself a valid number, while "x10" has no
  // digit to start from. Negative input wraps, so "-1" gives 0xFFFFFFFF, yet "100000000" is
  // refused for needing more than 32 bits. Where unsigned long has 64 bits, a plain upper limit on
  // the stoul result would refuse "-1" as well. The case with many leading zeros shows that the
  // value counts and not the length.
  const Case cases[] = {
      {"0x80010000", true, 0x80010000}, {"80010000", true, 0x80010000}, {"0XfFfF", true, 0xFFFF},
      {"  1f", true, 0x1F},             {"1f zz", true, 0x1F},          {"0x8001 0000", true, 0x8001},
      {"-1", true, 0xFFFFFFFF},         {"-0x10", true, 0xFFFFFFF0},    {"+10", true, 0x10},
      {"0x", true, 0},                  {"0xg", true, 0},               {"FFFFFFFF", true, 0xFFFFFFFF},
      {"00000000000080010000", true, 0x80010000},
      {"", false, 0},                   {"zz", false, 0},               {"-", false, 0},
      {"100000000", false, 0},          {"0x1FFFFFFFF0", false, 0},     {"x10", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.ok) {
      EXPECT_EQ(KestrovanV4::parse_hex(c.text, "game.load_address"), c.value);
    } else {
      try {
        KestrovanV4::parse_hex(c.text, "game.load_address");
        // Reached only if parse_hex() returns; without it a missing exception would pass
        // unnoticed.
        ADD_FAILURE() << "no error";
      } catch (const std::runtime_error& e) {
        // The field name comes from the second argument and the text is quoted unchanged. Overflow
        // and missing digits share this message.
        EXPECT_EQ(std::string(e.what()),
                  std::string("config field 'game.load_address': expected hex string, got '") + c.text + "' (stoul)");
      }
    }
  }
}

// Both limits are inclusive: 4:3 and 32:9 pass, while 5:4 is too narrow and 33:9 too wide.
TEST(ValueReaders, ParseAspectRatio) {
  struct Case {
    const char* text;
    bool ok;
  };
  // A space or plus sign before the first number is tolerated, but a space before the colon or
  // characters after the second number are not. The height must not be 0, and a width too large
  // for 32 bits is refused instead of being wrapped.
  const Case cases[] = {{"16:9", true},  {"4:3", true},   {"32:9", true},  {"21:9", true},  {" 16:9", true},
                        {"+16:9", true}, {"5:4", false},  {"33:9", false}, {"16:0", false}, {"100:1", false},
                        {":9", false},   {"16:", false},  {"16:9x", false}, {"16:9:1", false}, {"16 :9", false},
                        {"169", false},  {"a:b", false},  {"-16:9", false}, {"99999999999:9", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A value no valid ratio can produce. On failure both outputs must still hold it, so a caller
    // can keep its defaults in the variables it passes.
    int32_t w = -7, h = -7;
    EXPECT_EQ(KestrovanV4::parse_aspect_ratio(c.text, w, h), c.ok);
    if (!c.ok) {
      EXPECT_EQ(w, -7);
      EXPECT_EQ(h, -7);
    }
  }
  // The table checks only acceptance, so this reads the numbers back and makes sure that width and
  // height are not swapped.
  int32_t w = 0, h = 0;
  ASSERT_TRUE(KestrovanV4::parse_aspect_ratio("32:9", w, h));
  EXPECT_EQ(w, 32);
  EXPECT_EQ(h, 9);
}

// The two readers differ only on "hybrid" here: the settings reader maps it to 1, analog, while
// the game.toml reader throws. Both ignore letter case.
TEST(ValueReaders, PadModeWords) {
  struct Case {
    const char* text;
    int game;      // -1: game.toml refuses it
    int settings;
  };
  const Case cases[] = {{"analog", 1, 1},  {"ANALOG", 1, 1}, {"digital", 2, 2}, {"Digital", 2, 2},
                        {"hybrid", -1, 1}, {"HyBrid", -1, 1}, {"rumble", 7, 7}, {"", 7, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The second argument is the fallback for unknown or empty words. 7 is not a result of any
    // recognised word in the table, so seeing it proves that the fallback was used.
    EXPECT_EQ(KestrovanV4::pad_mode_from_settings_string(c.text, 7), c.settings);
    if (c.game < 0) {
      EXPECT_THROW(KestrovanV4::pad_mode_from_string(c.text, 7), std::runtime_error);
    } else {
      EXPECT_EQ(KestrovanV4::pad_mode_from_string(c.text, 7), c.game);
    }
  }
  EXPECT_STREQ(KestrovanV4::pad_mode_to_string(2), "digital");
  EXPECT_STREQ(KestrovanV4::pad_mode_to_string(1), "analog");
  // 0 is not what either word parses to, and it is printed as analog. Writing a mode out and
  // reading it back therefore turns 0 into 1.
  EXPECT_STREQ(KestrovanV4::pad_mode_to_string(0), "analog");
}

}  // namespace
