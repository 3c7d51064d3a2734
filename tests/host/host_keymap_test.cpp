/*
 * Drive the host's key bindings through their whole life: the empty table before a load, the
 * built-in defaults, and the bindings read from a config file's [KeyMap] section. The table is
 * process-wide, so each test begins by resetting or loading it, and a load starts again from the
 * defaults instead of adding to the last one. The checks then query it by key event, by held-key
 * array and by label. Rewind has no default, so it shows what an action without bindings answers.
 */
#include "host/host_keymap.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"

using kvtest::TempDir;
using kvtest::write_text;

namespace {

std::string label(int action) {
  char buf[64];
  return host_keymap_label(action, buf, sizeof buf);
}

// Fixture for tests that load their own file; the directory lasts for one test, and each load()
// overwrites the same config.ini.
class HostKeymap : public ::testing::Test {
 protected:
  // Loads `text` as config.ini; returns what went to stderr.
  std::string load(const std::string& text) {
    write_text(dir / "config.ini", text);
    testing::internal::CaptureStderr();
    host_keymap_load((dir / "config.ini").c_str());
    return testing::internal::GetCapturedStderr();
  }
  TempDir dir;
};

}  // namespace

// The table as before the first load (the process's earlier tests loaded it).
TEST(HostKeymapUnloaded, AnswersNothingAndLabelsF7) {
  host_keymap_reset_for_test();
  uint8_t keys[512] = {};
  keys[SDL_SCANCODE_TAB] = 1;
  for (int a = 0; a < HOST_KEYMAP_ACTIONS; ++a) {
    EXPECT_EQ(host_keymap_match_event(a, SDLK_TAB, SDL_SCANCODE_TAB, 0), 0);
    EXPECT_EQ(host_keymap_down(a, keys, 0), 0);
  }
  // The menu's label falls back to F7 even though no key matches yet, while Fullscreen gives an
  // empty string.
  EXPECT_EQ(label(HOST_ACTION_SAVE_STATE_MENU), "F7");
  EXPECT_EQ(label(HOST_ACTION_FULLSCREEN), "");
}

TEST(HostKeymapDefaults, EventsMatchWithExactModifierGroups) {
  host_keymap_load(nullptr);
  // Either side of a modifier group satisfies a binding, Num and Caps Lock are ignored, and an
  // extra group refuses it: right Alt with Num Lock on still matches Alt+Return, Alt with Ctrl
  // does not. Action numbers outside the table, 8 and -1, answer 0.
  const struct {
    int action;
    SDL_Keycode key;
    SDL_Scancode sc;
    int mods;
    int expect;
  } cases[] = {
      {HOST_ACTION_FULLSCREEN, SDLK_RETURN, SDL_SCANCODE_RETURN, KMOD_LALT, 1},
      {HOST_ACTION_FULLSCREEN, SDLK_RETURN, SDL_SCANCODE_RETURN, KMOD_RALT | KMOD_NUM, 1},
      {HOST_ACTION_FULLSCREEN, SDLK_RETURN, SDL_SCANCODE_RETURN, KMOD_LALT | KMOD_LCTRL, 0},
      {HOST_ACTION_FULLSCREEN, SDLK_RETURN, SDL_SCANCODE_RETURN, 0, 0},
      {HOST_ACTION_FULLSCREEN, SDLK_f, SDL_SCANCODE_F, KMOD_RCTRL, 1},
      {HOST_ACTION_FULLSCREEN, SDLK_f, SDL_SCANCODE_F, 0, 0},
      {HOST_ACTION_DISPLAY_PERF, SDLK_f, SDL_SCANCODE_F, KMOD_CAPS, 1},
      {HOST_ACTION_DISPLAY_PERF, SDLK_f, SDL_SCANCODE_F, KMOD_LCTRL, 0},
      {HOST_ACTION_TURBO, SDLK_TAB, SDL_SCANCODE_TAB, 0, 1},
      {HOST_ACTION_VOLUME_UP, SDLK_KP_PLUS, SDL_SCANCODE_KP_PLUS, 0, 1},
      {HOST_ACTION_VOLUME_DOWN, SDLK_KP_MINUS, SDL_SCANCODE_KP_MINUS, 0, 1},
      {HOST_ACTION_SAVE_STATE_MENU, SDLK_F7, SDL_SCANCODE_F7, 0, 1},
      {HOST_ACTION_SCANLINES, SDLK_F6, SDL_SCANCODE_F6, 0, 1},
      {HOST_ACTION_SCANLINES, SDLK_F7, SDL_SCANCODE_F7, 0, 0},
      // Another layout: the scan code alone matches, a missing one compares key codes only.
      {HOST_ACTION_TURBO, SDLK_q, SDL_SCANCODE_TAB, 0, 1},
      {HOST_ACTION_TURBO, SDLK_TAB, SDL_SCANCODE_UNKNOWN, 0, 1},
      {HOST_ACTION_TURBO, SDLK_q, SDL_SCANCODE_UNKNOWN, 0, 0},
      {HOST_ACTION_REWIND, SDLK_BACKSPACE, SDL_SCANCODE_BACKSPACE, 0, 0},
      {8, SDLK_TAB, SDL_SCANCODE_TAB, 0, 0},
      {-1, SDLK_TAB, SDL_SCANCODE_TAB, 0, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(host_keymap_match_event(c.action, c.key, c.sc, c.mods), c.expect)
        << "action " << c.action << " key " << c.key << " mods " << c.mods;
  EXPECT_EQ(host_keymap_match(HOST_ACTION_TURBO, SDLK_TAB, 0), 1);
  // Without a scan code only the key code counts, so Q fails here although it matches above with
  // Tab's scan code.
  EXPECT_EQ(host_keymap_match(HOST_ACTION_TURBO, SDLK_q, 0), 0);

  uint8_t keys[512] = {};
  EXPECT_EQ(host_keymap_down(HOST_ACTION_TURBO, keys, 0), 0);
  keys[SDL_SCANCODE_TAB] = 1;
  EXPECT_EQ(host_keymap_down(HOST_ACTION_TURBO, keys, 0), 1);
  EXPECT_EQ(host_keymap_down(HOST_ACTION_TURBO, keys, KMOD_LSHIFT), 0);
  EXPECT_EQ(host_keymap_down(HOST_ACTION_TURBO, nullptr, 0), 0);
  EXPECT_EQ(host_keymap_down(9, keys, 0), 0);

  // A label names the first binding only, here Alt+Return and not Ctrl+F.
  EXPECT_EQ(label(HOST_ACTION_FULLSCREEN), "Alt+RETURN");
  EXPECT_EQ(label(HOST_ACTION_VOLUME_UP), "KEYPAD +");
  EXPECT_EQ(label(HOST_ACTION_REWIND), "");
  EXPECT_EQ(label(8), "");
}

TEST_F(HostKeymap, ConfigFileBindings) {
  // Section and action names match without regard to case: [keymap] and fullscreen both count.
  std::string err = load(
      "Turbo = Backspace\n"  // before any section: ignored
      "[General]\n"
      "Scanlines = F1\n"
      "[keymap]\n"
      "  # comment\n"
      "; comment\n"
      "fullscreen = Ctrl+Shift+F, F11\n"
      "Turbo = None\n"
      "VolumeUp = (unbound), Foo, shift+alt+Up\n"
      "Rewind = Backspace\n"
      "SaveStateMenu = A, B, C, D, E\n"
      "DisplayPerf = \\\n"
      "Scanlines = Ctrl+\n"
      "Unknown = F2\n"
      "no equals sign\n"
      "[KeyMapX]\n"
      "VolumeDown = F3\n");
  // The whole of stderr is compared, so Foo is the one complaint: the unknown action, the empty
  // key after Ctrl+ and the line without an equals sign pass silently.
  EXPECT_EQ(err, "host_keymap: unknown key 'Foo'\n");

  EXPECT_EQ(label(HOST_ACTION_FULLSCREEN), "Ctrl+Shift+F");
  EXPECT_EQ(host_keymap_match_event(0, SDLK_f, SDL_SCANCODE_F, KMOD_LCTRL | KMOD_RSHIFT), 1);
  EXPECT_EQ(host_keymap_match_event(0, SDLK_f, SDL_SCANCODE_F, KMOD_LCTRL), 0);
  EXPECT_EQ(host_keymap_match_event(0, SDLK_F11, SDL_SCANCODE_F11, 0), 1);
  // A binding from the file replaces the defaults of its action, so Alt+Return no longer matches.
  EXPECT_EQ(host_keymap_match_event(0, SDLK_RETURN, SDL_SCANCODE_RETURN, KMOD_LALT), 0);
  // "None" leaves Turbo without bindings, so it keeps its default.
  EXPECT_EQ(label(HOST_ACTION_TURBO), "TAB");
  EXPECT_EQ(host_keymap_match_event(1, SDLK_BACKSPACE, SDL_SCANCODE_BACKSPACE, 0), 0);
  // Unusable list entries are skipped and the rest still bind. The label puts Alt before Shift,
  // though the file has them the other way round.
  EXPECT_EQ(label(HOST_ACTION_VOLUME_UP), "Alt+Shift+UP");
  EXPECT_EQ(host_keymap_match_event(2, SDLK_UP, SDL_SCANCODE_UP, KMOD_LSHIFT | KMOD_RALT), 1);
  EXPECT_EQ(host_keymap_match_event(5, SDLK_BACKSPACE, SDL_SCANCODE_BACKSPACE, 0), 1);
  // Four bindings at most.
  EXPECT_EQ(host_keymap_match_event(6, SDLK_d, SDL_SCANCODE_D, 0), 1);
  EXPECT_EQ(host_keymap_match_event(6, SDLK_e, SDL_SCANCODE_E, 0), 0);
  EXPECT_EQ(host_keymap_match_event(6, SDLK_F7, SDL_SCANCODE_F7, 0), 0);
  EXPECT_EQ(label(HOST_ACTION_DISPLAY_PERF), "BSLH");
  // "Ctrl+" names no key, and the [General] line never counted: default F6.
  EXPECT_EQ(label(HOST_ACTION_SCANLINES), "F6");
  // Only the exact section name counts.
  EXPECT_EQ(label(HOST_ACTION_VOLUME_DOWN), "KEYPAD -");
}

TEST_F(HostKeymap, ShiftGroupAndHeldQuery) {
  // The CRLF endings must be stripped, or the section and key names would not match.
  load("[KeyMap]\r\nRewind = Shift+F1\r\n");
  EXPECT_EQ(host_keymap_match_event(5, SDLK_F1, SDL_SCANCODE_F1, KMOD_RSHIFT), 1);
  EXPECT_EQ(host_keymap_match_event(5, SDLK_F1, SDL_SCANCODE_F1, KMOD_LSHIFT | KMOD_RSHIFT), 1);
  EXPECT_EQ(host_keymap_match_event(5, SDLK_F1, SDL_SCANCODE_F1, KMOD_RSHIFT | KMOD_LALT), 0);
  EXPECT_EQ(host_keymap_match_event(5, SDLK_F1, SDL_SCANCODE_F1, 0), 0);
  uint8_t keys[512] = {};
  keys[SDL_SCANCODE_F1] = 1;
  // The GUI key belongs to no group that is compared, while Ctrl does.
  EXPECT_EQ(host_keymap_down(5, keys, KMOD_RSHIFT | KMOD_GUI), 1);
  EXPECT_EQ(host_keymap_down(5, keys, KMOD_RSHIFT | KMOD_RCTRL), 0);
}

TEST_F(HostKeymap, LabelsOfPunctuationAndSmallBuffers) {
  const struct {
    const char* key;
    const char* label;
  } cases[] = {
      {"'", "APOS"}, {"<", "COMMA"}, {"-", "MINUS"}, {".", "DOT"},   {"/", "SLASH"},
      {";", "SEMI"}, {"=", "EQUAL"}, {"[", "LBRK"},  {"]", "RBRK"}, {"`", "GRAVE"},
      {"Space", "SPACE"}, {"Keypad *", "KEYPAD *"}, {"x", "X"},
  };
  for (const auto& c : cases) {
    load(std::string("[KeyMap]\nTurbo = ") + c.key + "\n");
    EXPECT_EQ(label(HOST_ACTION_TURBO), c.label) << c.key;
  }
  load("[KeyMap]\nFullscreen = Ctrl+Alt+Shift+Keypad 7\n");
  // Room for five characters and the terminator, so the label is cut after Ctrl+.
  char small[6];
  EXPECT_STREQ(host_keymap_label(0, small, sizeof small), "Ctrl+");
  char one[1] = {'x'};
  EXPECT_STREQ(host_keymap_label(0, one, 1), "");
  // A null buffer or a zero size still yields a valid empty string, and with size 0 the caller's
  // bytes stay as they were.
  EXPECT_STREQ(host_keymap_label(0, nullptr, 10), "");
  char untouched[4] = {'a', 'b', 'c', 0};
  EXPECT_STREQ(host_keymap_label(0, untouched, 0), "");
  EXPECT_STREQ(untouched, "abc");
}

TEST_F(HostKeymap, MissingBinaryAndLongInput) {
  host_keymap_load((dir / "missing.ini").c_str());
  EXPECT_EQ(label(HOST_ACTION_TURBO), "TAB");
  host_keymap_load("");
  EXPECT_EQ(label(HOST_ACTION_SAVE_STATE_MENU), "F7");

  std::string junk(8000, '\0');
  // 97 is odd, so the pattern runs through all 256 byte values, zero and newline included.
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 97 + 1) & 0xFF);
  // A 600-character line reads as two lines; the second is a statement of its own.
  std::string long_line = "[KeyMap]\nScanlines = F2" + std::string(600 - 23, ' ');
  // The first read ends within the 577 padding spaces, so the second starts with blanks that must
  // be skipped before Turbo.
  long_line += "Turbo = F3\n";
  load(junk + "\n" + long_line + "Rewind = " + std::string(400, 'Q') + "\n");
  EXPECT_EQ(label(HOST_ACTION_SCANLINES), "F2");
  EXPECT_EQ(label(HOST_ACTION_TURBO), "F3");
  EXPECT_EQ(label(HOST_ACTION_REWIND), "");
  for (int a = 0; a < HOST_KEYMAP_ACTIONS; ++a) label(a);
}
