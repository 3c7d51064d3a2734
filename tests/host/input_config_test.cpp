/*
 * Checks how input.ini is turned into controller button maps. The fixture puts an empty executable
 * file into a fresh folder; load_input_config then reads input.ini from beside it, or writes the
 * default text there when it is missing, and goes on to the keybinds. Results land in globals: the
 * deadzone, the shared controller_map and the per-device copies in controller_maps_by_guid, whose
 * entries the tests look up by name. The source parser and single-entry edits are tested directly,
 * without a file.
 */
#include "host/input_config.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "host/keybinds.h"
#include "host/pad_sampling.h"
#include "platform/exe_path.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using kvtest::read_text;
using kvtest::TempDir;
using kvtest::write_text;

namespace {

constexpr InputSource btn(int i) { return {INPUT_SOURCE_BUTTON, i}; }
constexpr InputSource pos(int i) { return {INPUT_SOURCE_AXIS_POS, i}; }
constexpr InputSource neg(int i) { return {INPUT_SOURCE_AXIS_NEG, i}; }
using Sources = std::vector<InputSource>;

const PsxButtonMap& entry(const PsxControllerMap& m, const char* name) {
  for (const PsxButtonMap& e : m)
    if (std::string(e.name) == name) return e;
  static PsxButtonMap none{};
  // ADD_FAILURE marks the test as failed but lets it run on, so a valid reference is still needed;
  // the static entry outlives the call and has no sources.
  ADD_FAILURE() << "no entry " << name;
  return none;
}

// The executable sits in a fresh folder; input.ini and keybinds.ini go beside it.
class InputConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    exe = dir / "kestrovan";
    write_text(exe, "");
    platform::set_executable_path_for_test(exe);
    controller_deadzone = 3277;
  }
  void TearDown() override { platform::reset_executable_path(); }

  // Loads `text` as input.ini; returns what went to stderr.
  std::string load(const std::string& text) {
    write_text(dir / "input.ini", text);
    write_text(dir / "keybinds.ini", "");
    // Keybind loading reports on stdout; it is captured and dropped so that only the warnings on
    // stderr are returned.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    load_input_config(exe.c_str());
    testing::internal::GetCapturedStdout();
    return testing::internal::GetCapturedStderr();
  }

  TempDir dir;
  fs::path exe;
};

}  // namespace

TEST_F(InputConfig, EmptyFolderGetsBothDefaultFiles) {
  testing::internal::CaptureStdout();
  load_input_config(exe.c_str());
  std::string out = testing::internal::GetCapturedStdout();

  std::string ini = read_text(dir / "input.ini");
  EXPECT_EQ(ini.size(), 872u);
  EXPECT_EQ(ini, input_config_default_text());
  std::vector<std::string> lines;
  std::istringstream in(ini);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 37u);
  EXPECT_EQ(lines[4],
            "; Axis capture may append +/\xE2\x88\x92; both forms are accepted. PSX slots are "
            "digital.");
  EXPECT_EQ(lines[6], "");
  EXPECT_EQ(lines[13], "up = dpup");
  EXPECT_EQ(lines[36], "rs_right = rightx+");

  // keybinds.ini beside the executable, although its name has no '.'.
  EXPECT_EQ(out, "[Keybinds] Wrote " + (dir / "keybinds.ini").string() + "\n");
  std::string kb = read_text(dir / "keybinds.ini");
  size_t header_end = 0;
  for (int i = 0; i < 17; ++i) header_end = kb.find('\n', header_end) + 1;
  EXPECT_EQ(header_end, 934u);

  // Defaults, and the written file reads back as exactly the same maps.
  EXPECT_EQ(entry(controller_map, "cross").sources, Sources{btn(0)});
  EXPECT_EQ(entry(controller_map, "l2").sources, Sources{pos(4)});
  EXPECT_EQ(entry(controller_map, "ls_up").sources, Sources{neg(1)});
  EXPECT_EQ(entry(controller_map, "ls_up").dpad_mask, 0x0010);
  EXPECT_EQ(entry(controller_map, "select").button_mask, 0x0001);
  // Copied because the next load rebuilds controller_map. That load reads the file just written,
  // so equal sources show that the default text and the built-in table agree.
  PsxControllerMap defaults = controller_map;
  testing::internal::CaptureStdout();
  load_input_config(exe.c_str());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(read_text(dir / "input.ini"), input_config_default_text());
  for (int i = 0; i < PSX_MAP_INPUTS; ++i)
    EXPECT_EQ(controller_map[i].sources, defaults[i].sources) << controller_map[i].name;
  EXPECT_TRUE(controller_maps_by_guid.empty());
}

// Names are matched without regard to case and empty items between commas are dropped. Repeats are
// kept, so "a, a" gives two equal sources, and an unknown name is skipped without ending the list:
// "bogus, b" gives button 1.
TEST(InputSources, ParseSourceList) {
  // Triggers without a sign mean the positive half, but a stick axis such as lefty must say which
  // half, or it adds nothing. Names like lsup already contain the direction.
  const struct {
    const char* value;
    Sources expect;
  } cases[] = {
      {"a, b", {btn(0), btn(1)}},
      {" A ,,B ", {btn(0), btn(1)}},
      {"a, a", {btn(0), btn(0)}},
      {"a+", {btn(0)}},
      {"none", {}},
      {"", {}},
      {"disabled, x", {btn(2)}},
      {"view, menu, guide", {btn(4), btn(6), btn(5)}},
      {"lb, rb, l1, r1", {btn(9), btn(10), btn(9), btn(10)}},
      {"dpadup, dpdown, dpadleft, dpright", {btn(11), btn(12), btn(13), btn(14)}},
      {"lefttrigger", {pos(4)}},
      {"lefttrigger-", {neg(4)}},
      {"rt+, r2", {pos(5), pos(5)}},
      {"lefty", {}},
      {"lefty-, LEFTX+", {neg(1), pos(0)}},
      {"lsup", {neg(1)}},
      {"lsright, rsleft, rsdown", {pos(0), neg(2), pos(3)}},
      {"leftx--", {}},           // the sign follows no word character
      {"-", {}},
      {"misc1", {btn(SDL_CONTROLLER_BUTTON_MISC1)}},  // SDL's own names
      {"paddle1", {btn(SDL_CONTROLLER_BUTTON_PADDLE1)}},
      {"bogus, b", {btn(1)}},
      {"a\xE2\x88\x92", {}},      // only ASCII signs select a half
  };
  for (const auto& c : cases) EXPECT_EQ(parse_source_list(c.value), c.expect) << c.value;
}

TEST(InputSources, ApplySourcesToMap) {
  // Applying replaces the whole list instead of adding to it. An unknown or null name changes
  // nothing, while a null value empties the entry.
  apply_sources_to_map("cross", "b, y");
  EXPECT_EQ(entry(controller_map, "cross").sources, (Sources{btn(1), btn(3)}));
  apply_sources_to_map("nosuchkey", "a");
  apply_sources_to_map(nullptr, "a");
  apply_sources_to_map("cross", nullptr);
  EXPECT_TRUE(entry(controller_map, "cross").sources.empty());
}

TEST_F(InputConfig, MappingSectionsAndPerDeviceCopies) {
  load(
      "[mapping.EARLY]\n"             // before [mapping]: built-in defaults
      "circle = x\n"
      "[Mapping]\n"
      "cross = a, b ;comment\n"
      "square = y#comment\n"
      "TRIANGLE = none\n"
      "l1 =\n"
      "unknown = a\n"
      "[mapping.Late]\n"              // after: the edited defaults
      "r1 = a\n"
      "[mapping.]\n"                  // no GUID: selects nothing
      "r2 = a\n"
      "[other]\n"
      "start = a\n"
      "[mapping.early]\n"             // the same GUID again continues it
      "select = y\n");
  // Both ; and # start a comment; the # in the square line does so without a space in front.
  EXPECT_EQ(entry(controller_map, "cross").sources, (Sources{btn(0), btn(1)}));
  EXPECT_EQ(entry(controller_map, "square").sources, Sources{btn(3)});
  EXPECT_TRUE(entry(controller_map, "triangle").sources.empty());
  EXPECT_TRUE(entry(controller_map, "l1").sources.empty());
  // Lines under [mapping.] and [other] are dropped and do not fall back to the shared map, so r2
  // and start keep their defaults.
  EXPECT_EQ(entry(controller_map, "r2").sources, Sources{pos(5)});
  EXPECT_EQ(entry(controller_map, "start").sources, Sources{btn(6)});

  ASSERT_EQ(controller_maps_by_guid.size(), 2u);
  ASSERT_TRUE(controller_maps_by_guid.count("early"));
  ASSERT_TRUE(controller_maps_by_guid.count("late"));
  // A device map is copied from the shared map when its header is first met, and later changes to
  // the shared map do not reach it: early still has cross on button 0. Section names are stored in
  // lower case.
  const PsxControllerMap& early = controller_maps_by_guid.at("early");
  EXPECT_EQ(entry(early, "cross").sources, Sources{btn(0)});
  EXPECT_EQ(entry(early, "circle").sources, Sources{btn(2)});
  EXPECT_EQ(entry(early, "select").sources, Sources{btn(3)});
  const PsxControllerMap& late = controller_maps_by_guid.at("late");
  EXPECT_EQ(entry(late, "cross").sources, (Sources{btn(0), btn(1)}));
  EXPECT_EQ(entry(late, "r1").sources, Sources{btn(0)});
  EXPECT_EQ(entry(late, "r2").sources, Sources{pos(5)});
  EXPECT_EQ(entry(late, "start").sources, Sources{btn(6)});

  // Per-device lookup is by exact GUID string.
  PlayerInput p;
  EXPECT_EQ(&controller_map_for(p), &controller_map);
  std::strcpy(p.guid, "late");
  EXPECT_EQ(&controller_map_for(p), &late);
  // The lookup does not fold case, so a GUID must arrive in lower case to find its map.
  std::strcpy(p.guid, "LATE");
  EXPECT_EQ(&controller_map_for(p), &controller_map);
}

TEST_F(InputConfig, ControllerSection) {
  const struct {
    const char* line;
    int32_t deadzone;
  } cases[] = {
      {"deadzone = 40000", 32767}, {"deadzone = -5", 0},       {"deadzone = abc", 0},
      {"DeadZone = 1200 ; c", 1200}, {"deadzone = 99999999999999999999", 32767},
      {"device = 3", 3277},
  };
  for (const auto& c : cases) {
    // Reset before each case, because an ignored key such as device leaves the old value standing.
    // Numbers are clamped to 0..32767 and text without digits reads as 0.
    controller_deadzone = 3277;
    load(std::string("[controller]\n") + c.line + "\n");
    EXPECT_EQ(controller_deadzone, c.deadzone) << c.line;
  }
}

TEST_F(InputConfig, EnabledSwitch) {
  const struct {
    const char* value;
    bool mapped;
  } cases[] = {
      {"off", false}, {"0", false}, {"No", false}, {"FALSE", false},
      {"on", true},   {"yes", true}, {"maybe", true}, {"", true},
  };
  for (const auto& c : cases) {
    // The switch stands before both mapping sections, yet off still empties what they set, so it
    // is applied after the whole file has been read.
    load(std::string("[controller]\nenabled = ") + c.value +
         "\n[mapping.abc]\ncross = b\n[mapping]\ncircle = a\n");
    bool any = false;
    for (const PsxButtonMap& e : controller_map) any = any || !e.sources.empty();
    for (const PsxButtonMap& e : controller_maps_by_guid.at("abc")) any = any || !e.sources.empty();
    EXPECT_EQ(any, c.mapped) << c.value;
  }
  // A later switch word wins; the last one counts at end of file.
  load("[controller]\nenabled = off\nenabled = true\n");
  EXPECT_FALSE(entry(controller_map, "cross").sources.empty());
}

TEST_F(InputConfig, ExistingFileIsReadNotRewritten) {
  const std::string text = "[mapping]\r\ncross = b\r\n";
  // The carriage return has to be stripped; otherwise neither [mapping] nor b would be recognised.
  load(text);
  EXPECT_EQ(read_text(dir / "input.ini"), text);
  EXPECT_EQ(entry(controller_map, "cross").sources, Sources{btn(1)});
  // A later load starts again from the defaults.
  load("");
  EXPECT_EQ(entry(controller_map, "cross").sources, Sources{btn(0)});
}

TEST_F(InputConfig, MalformedInputIsSkipped) {
  std::string junk(20000, '\0');
  // 151 is odd, so each run of 256 bytes contains every byte value once, zeros, newlines and
  // brackets included, and the junk is the same on every run.
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 151 + 3) & 0xFF);
  std::string err = load("[mapping]\ncross = " + std::string(5000, 'a') + "\n" + junk +
                         "\n[mapping]\ncircle = x\nno equals\n[broken\nsquare = a\n");
  EXPECT_NE(err.find("kestrovan: input.ini line 2 is longer than 4096 characters; skipped"),
            std::string::npos)
      << err;
  // The overlong line is dropped whole: had its value been cut and parsed, cross would have lost
  // its default source.
  EXPECT_EQ(entry(controller_map, "cross").sources, Sources{btn(0)});
  EXPECT_EQ(entry(controller_map, "circle").sources, Sources{btn(2)});
  // "[broken" is no header: the statement after it still counts in [mapping].
  EXPECT_EQ(entry(controller_map, "square").sources, Sources{btn(0)});
}

// Each device section holds a whole button map, so only the first 64 are
// kept (memory stays bounded by them); the rest are skipped with one line.
TEST_F(InputConfig, DeviceSectionsAreBounded) {
  std::string text;
  for (int i = 0; i < 66; ++i) text += "[mapping.guid" + std::to_string(i) + "]\ncross = x\n";
  text += "[mapping.guid3]\ncircle = b\n";  // a section kept before may still be added to
  const std::string err = load(text);
  EXPECT_EQ(controller_maps_by_guid.size(), 64u);
  EXPECT_EQ(controller_maps_by_guid.count("guid64"), 0u);
  EXPECT_EQ(entry(controller_maps_by_guid.at("guid63"), "cross").sources, Sources{btn(2)});
  EXPECT_EQ(entry(controller_maps_by_guid.at("guid3"), "circle").sources, Sources{btn(1)});
  const std::string line =
      "kestrovan: WARNING: input.ini line 129: more than 64 [mapping.<guid>] sections; this one and the rest are "
      "skipped\n";
  EXPECT_EQ(err, line);
}

TEST_F(InputConfig, UnreadableFileKeepsDefaults) {
  // A directory with this name exists but cannot be read as a file, so the loader must neither
  // treat it as missing nor replace it.
  fs::create_directory(dir / "input.ini");
  testing::internal::CaptureStdout();
  load_input_config(exe.c_str());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(fs::is_directory(dir / "input.ini"));
  EXPECT_EQ(entry(controller_map, "cross").sources, Sources{btn(0)});
  EXPECT_NE(out.find("[Keybinds] "), std::string::npos);  // keybinds load on every path
}
