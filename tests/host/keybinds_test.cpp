/*
 * Checks the keyboard-to-pad binding tables, the keybinds.ini file that stores them, and the pad
 * words and stick bytes worked out from them. The tables are global to the process, so the fixture
 * resets the player slots and installs a fake mouse before a test body runs. File tests use
 * load(), which writes text to a temporary folder and runs psx_keybinds_init on it, and then read
 * the tables back by player and button index. word_with() goes the other way, from held keys to a
 * pad word.
 */
#include "host/keybinds.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace fs = std::filesystem;
using kvtest::read_text;
using kvtest::TempDir;
using kvtest::write_text;

namespace {

const char* const kHeader[17] = {
    "# Kestrovan Keyboard Keybinds (keyboard -> DualShock).",
    "# Edit values and restart, or rebind live in the launcher's Controls page.",
    "# Use SDL key names. Common: A B C ... Z, 0-9, F1-F12, Up Down Left Right,",
    "# Return, Tab, Space, Left Shift, Right Shift, Left Ctrl, Right Ctrl,",
    "# Backspace, Escape, Backslash. Use \"None\" to leave an input unbound.",
    "# Mouse buttons also bind: Mouse1 (left), Mouse2 (middle), Mouse3 (right),",
    "# Mouse4/Mouse5 (side); aliases LMB, MMB, RMB.",
    "# Each input accepts an optional SECOND binding after a comma - both",
    "# assert the input:  cross = X, Mouse1",
    "#",
    "# Buttons: up/down/left/right, cross/circle/square/triangle, l1/r1/l2/r2,",
    "# l3/r3 (stick clicks), start/select. ls_* / rs_* are the left/right",
    "# analog-stick DIRECTIONS driven from the keyboard (analog pad modes).",
    "#",
    "# Every player slot defaults to the same keyboard map. Rebind per slot",
    "# for simultaneous multi-keyboard play (route a port to \"Keyboard\").",
    "",
};

// The position in this list is the button index used throughout: 0 is up, 4 is cross, 15 is
// select, 16 to 19 are the left-stick directions and 20 to 23 the right-stick ones. The padding is
// part of the expected text.
const char* const kDefaultBlock[24] = {
    "up        = Up",       "down      = Down",  "left      = Left",  "right     = Right",
    "cross     = X",        "circle    = S",     "square    = Z",     "triangle  = A",
    "l1        = Q",        "r1        = W",     "l2        = E",     "r2        = R",
    "l3        = T",        "r3        = Y",     "start     = Return", "select    = Right Shift",
    "ls_up     = Up",       "ls_down   = Down",  "ls_left   = Left",  "ls_right  = Right",
    "rs_up     = None",     "rs_down   = None",  "rs_left   = None",  "rs_right  = None",
};

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Held mouse buttons as an SDL button mask. It is a file-level variable because the hook is a
// plain function pointer and carries no state of its own.
uint32_t s_mouse_mask = 0;
uint32_t fake_mouse() { return s_mouse_mask; }

class Keybinds : public ::testing::Test {
 protected:
  void SetUp() override {
    // Bindings left by an earlier test would otherwise carry over, second bindings included, since
    // a reset clears both.
    for (int p = 1; p <= PSX_KEYBINDS_PLAYERS; ++p) psx_keybinds_reset_player(p);
    s_mouse_mask = 0;
    psx_keybinds_set_mouse_buttons_source_for_test(fake_mouse);
  }
  void TearDown() override { psx_keybinds_set_mouse_buttons_source_for_test(nullptr); }

  // Loads `text` as dir/keybinds.ini; returns what was printed.
  std::string load(const std::string& text) {
    write_text(dir / "keybinds.ini", text);
    testing::internal::CaptureStdout();
    // The trailing slash makes the whole path count as a folder. Without it, a dot in the folder's
    // own name would make the last part look like a file name and be replaced.
    psx_keybinds_init((dir.path().string() + "/").c_str());
    return testing::internal::GetCapturedStdout();
  }

  int word_with(std::initializer_list<int> scancodes, int player = 1) {
    uint8_t keys[512] = {};
    for (int sc : scancodes) keys[sc] = 1;
    return psx_keybinds_pad_word(keys, player);
  }

  TempDir dir;
};

}  // namespace

TEST_F(Keybinds, MissingFileIsWrittenWithTheDefaults) {
  testing::internal::CaptureStdout();
  psx_keybinds_init((dir.path().string() + "/").c_str());
  std::string out = testing::internal::GetCapturedStdout();
  const fs::path path = dir / "keybinds.ini";
  EXPECT_EQ(out, "[Keybinds] Wrote " + path.string() + "\n");

  std::string text = read_text(path);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  std::vector<std::string> lines = split_lines(text);
  // 17 header lines, then five sections of 26 (name, 24 bindings, blank line), 147 in total.
  // ASSERT stops here because the loops below index up to the last line.
  ASSERT_EQ(lines.size(), 17u + 5u * 26u);
  size_t header_chars = 0;
  for (int i = 0; i < 17; ++i) {
    EXPECT_EQ(lines[i], kHeader[i]) << "header line " << i + 1;
    header_chars += lines[i].size() + 1;
  }
  EXPECT_EQ(header_chars, 934u);
  for (int p = 0; p < 5; ++p) {
    // Zero-based: for player 3, p is 2 and the section name sits at 17 + 52 = 69.
    size_t base = 17 + p * 26;
    EXPECT_EQ(lines[base], "[player" + std::to_string(p + 1) + "]");
    for (int i = 0; i < 24; ++i) EXPECT_EQ(lines[base + 1 + i], kDefaultBlock[i]);
    EXPECT_EQ(lines[base + 25], "");
  }

  // The written file reads back as the same tables.
  testing::internal::CaptureStdout();
  psx_keybinds_init((dir.path().string() + "/").c_str());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Keybinds] Loaded " + path.string() + "\n");
  EXPECT_EQ(psx_keybinds_get_button(3, 0), SDL_SCANCODE_UP);
  EXPECT_EQ(psx_keybinds_get_button(3, 15), SDL_SCANCODE_RSHIFT);
  EXPECT_EQ(psx_keybinds_get_button(3, 20), 0);
}

TEST_F(Keybinds, DefaultBindingsDriveButtonsSticksAndDpad) {
  // The pad word is active low: a held button clears its bit, so 0xFFFF means nothing is pressed.
  EXPECT_EQ(word_with({}), 0xFFFF);
  EXPECT_EQ(word_with({SDL_SCANCODE_X}), 0xFFFF & ~0x4000);
  // Start is 0x0008 and select 0x0001; both held gives 0xFFF6.
  EXPECT_EQ(word_with({SDL_SCANCODE_RETURN, SDL_SCANCODE_RSHIFT}), 0xFFFF & ~0x0009);
  EXPECT_EQ(word_with({SDL_SCANCODE_UP}, 5), 0xFFFF & ~0x0010);

  uint8_t keys[512] = {};
  EXPECT_EQ(psx_keybinds_dpad_active(keys, 1), 0);
  keys[SDL_SCANCODE_LEFT] = 1;
  keys[SDL_SCANCODE_RIGHT] = 1;
  keys[SDL_SCANCODE_UP] = 1;
  EXPECT_EQ(psx_keybinds_dpad_active(keys, 1), 1);
  // 0x80 is the centre. The last two bytes hold odd values so that a write to the unbound right
  // stick would show.
  uint8_t sticks[4] = {0x80, 0x80, 0x11, 0x22};
  psx_keybinds_sticks(keys, 1, sticks);
  // Right wins over left; released directions keep their bytes.
  EXPECT_EQ(sticks[0], 0xFF);
  EXPECT_EQ(sticks[1], 0x00);
  EXPECT_EQ(sticks[2], 0x11);
  EXPECT_EQ(sticks[3], 0x22);
}

TEST_F(Keybinds, BadArgumentsAnswerNeutrally) {
  uint8_t keys[512] = {};
  keys[SDL_SCANCODE_X] = 1;
  EXPECT_EQ(psx_keybinds_pad_word(nullptr, 1), 0xFFFF);
  EXPECT_EQ(psx_keybinds_pad_word(keys, 0), 0xFFFF);
  EXPECT_EQ(psx_keybinds_pad_word(keys, 6), 0xFFFF);
  EXPECT_EQ(psx_keybinds_dpad_active(nullptr, 1), 0);
  uint8_t sticks[4] = {1, 2, 3, 4};
  psx_keybinds_sticks(keys, 9, sticks);
  psx_keybinds_sticks(keys, 1, nullptr);
  EXPECT_EQ(sticks[0], 1);

  EXPECT_EQ(psx_keybinds_button_count(), 24);
  EXPECT_STREQ(psx_keybinds_button_name(4), "cross");
  EXPECT_STREQ(psx_keybinds_button_label(5), "Circle (O)");
  EXPECT_STREQ(psx_keybinds_button_name(24), "?");
  EXPECT_STREQ(psx_keybinds_button_label(-1), "?");
  EXPECT_EQ(psx_keybinds_get_button(0, 0), 0);
  EXPECT_EQ(psx_keybinds_get_button(1, 24), 0);
  psx_keybinds_set_button(6, 0, 5);
  psx_keybinds_set_button(1, 99, 5);
  EXPECT_EQ(psx_keybinds_get_button(1, 0), SDL_SCANCODE_UP);
  // Second bindings: an out-of-range player addresses player 1.
  psx_keybinds_set_button_alt(0, 4, SDL_SCANCODE_K);
  EXPECT_EQ(psx_keybinds_get_button_alt(1, 4), SDL_SCANCODE_K);
  EXPECT_EQ(psx_keybinds_get_button_alt(7, 4), SDL_SCANCODE_K);
  // With X released, the cross bit can only be cleared through the second binding.
  keys[SDL_SCANCODE_X] = 0;
  keys[SDL_SCANCODE_K] = 1;
  EXPECT_EQ(psx_keybinds_pad_word(keys, 1), 0xFFFF & ~0x4000);
  psx_keybinds_reset_player(1);
  EXPECT_EQ(psx_keybinds_get_button_alt(1, 4), 0);
  // Values outside the scan-code and mouse ranges are never held.
  psx_keybinds_set_button(1, 4, 512);
  psx_keybinds_set_button_alt(1, 4, 100000);
  // Everything is held, so a lookup of either value would read cross as pressed. The mask below is
  // needed because other buttons really are.
  s_mouse_mask = 0xFFFFFFFF;
  std::memset(keys, 1, sizeof keys);
  EXPECT_EQ(psx_keybinds_pad_word(keys, 1) & 0x4000, 0x4000);
}

TEST_F(Keybinds, SecondBindingAndMouseButtons) {
  load("[player1]\ncross = X, Mouse1\ncircle = rmb\nsquare = Mouse5 , Tab\n");
  EXPECT_EQ(word_with({SDL_SCANCODE_X}) & 0x4000, 0);
  EXPECT_EQ(word_with({}) & 0x4000, 0x4000);
  s_mouse_mask = SDL_BUTTON_LMASK;
  EXPECT_EQ(word_with({}), 0xFFFF & ~0x4000);
  s_mouse_mask = SDL_BUTTON_RMASK;
  EXPECT_EQ(word_with({}), 0xFFFF & ~0x2000);
  s_mouse_mask = SDL_BUTTON_X2MASK;
  EXPECT_EQ(word_with({}), 0xFFFF & ~0x8000);
  s_mouse_mask = 0;
  EXPECT_EQ(word_with({SDL_SCANCODE_TAB}), 0xFFFF & ~0x8000);
  // Mouse codes are 512 plus the SDL button number, so Mouse5 is 517.
  EXPECT_EQ(psx_keybinds_get_button(1, 6), 517);
  EXPECT_EQ(psx_keybinds_get_button_alt(1, 6), SDL_SCANCODE_TAB);
}

TEST_F(Keybinds, FileStatementsAndSections) {
  // The player9 and other sections hold a cross = K that must reach no slot. They come after
  // player1, so a parser that kept the previous section active would change player 1's cross.
  std::string out = load(
      "cross = K\n"              // before any header: ignored
      "  ; comment\n"
      "[player1]\n"
      "ls_up = None\n"           // only the stick direction is unbound
      "CIRCLE = J\n"             // names are case-insensitive
      "bogus = K\n"
      "no equals sign\n"
      "triangle =\n"             // empty value unbinds
      "[player9]\n"
      "cross = K\n"
      "[other]\n"
      "cross = K\n"
      "[player3]\r\n"
      "cross = Nonsense key, F\r\n");  // unknown name unbinds; CRLF accepted
  EXPECT_NE(out.find("[Keybinds] Loaded "), std::string::npos);
  EXPECT_EQ(psx_keybinds_get_button(1, 4), SDL_SCANCODE_X);
  EXPECT_EQ(psx_keybinds_get_button(1, 16), 0);
  EXPECT_EQ(psx_keybinds_get_button(1, 0), SDL_SCANCODE_UP);
  EXPECT_EQ(psx_keybinds_get_button(1, 5), SDL_SCANCODE_J);
  EXPECT_EQ(psx_keybinds_get_button(1, 7), 0);
  for (int p : {2, 4, 5}) EXPECT_EQ(psx_keybinds_get_button(p, 4), SDL_SCANCODE_X) << p;
  // The unknown first name clears the primary but does not stop the part after the comma from
  // being read.
  EXPECT_EQ(psx_keybinds_get_button(3, 4), 0);
  EXPECT_EQ(psx_keybinds_get_button_alt(3, 4), SDL_SCANCODE_F);
  // The arrow key still presses up, and no longer moves the stick up.
  uint8_t keys[512] = {};
  keys[SDL_SCANCODE_UP] = 1;
  EXPECT_EQ(psx_keybinds_pad_word(keys, 1), 0xFFFF & ~0x0010);
  uint8_t sticks[4] = {0x80, 0x80, 0x80, 0x80};
  psx_keybinds_sticks(keys, 1, sticks);
  EXPECT_EQ(sticks[1], 0x80);
}

TEST_F(Keybinds, SlotLeftWithoutBindingsGetsTheDefaults) {
  std::string all_none = "[player2]\n";
  for (int i = 0; i < 24; ++i) all_none += std::string(psx_keybinds_button_name(i)) + " = None\n";
  // substr(10) cuts off the section line, nine characters and a newline, to reuse the list under
  // player4. The later start line replaces the earlier start = None and adds F.
  load(all_none + "[player4]\n" + all_none.substr(10) + "start = None, F\n");
  for (int i = 0; i < 24; ++i) EXPECT_EQ(psx_keybinds_get_button(2, i), psx_keybinds_get_button(1, i));
  // Player 4's primaries are all gone: reset too, its second row stays as read.
  EXPECT_EQ(psx_keybinds_get_button(4, 14), SDL_SCANCODE_RETURN);
  EXPECT_EQ(psx_keybinds_get_button_alt(4, 14), SDL_SCANCODE_F);

  // 23 of 24 unbound is a choice and stays.
  std::string almost = "[player2]\n";
  // Names 0 to 22 are unbound; index 23, rs_right, gets K and so keeps the slot from being reset.
  for (int i = 0; i < 23; ++i) almost += std::string(psx_keybinds_button_name(i)) + " = None\n";
  almost += "rs_right = K\n";
  load(almost);
  EXPECT_EQ(psx_keybinds_get_button(2, 0), 0);
  EXPECT_EQ(psx_keybinds_get_button(2, 23), SDL_SCANCODE_K);
}

TEST_F(Keybinds, LongAndBinaryLinesDoNotCrash) {
  std::string junk(5000, '\0');
  // 131 is odd, so the bytes run through all 256 values before repeating. Newlines and NULs are
  // therefore among them and break the junk into several lines.
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  load("[player1]\ncross = " + std::string(300, 'A') + "\n" + junk + "\ncircle = J\n");
  EXPECT_EQ(psx_keybinds_get_button(1, 5), SDL_SCANCODE_J);
  EXPECT_EQ(psx_keybinds_get_button(1, 4), 0);
}

TEST_F(Keybinds, SaveWritesSecondBindingsAndReadsBack) {
  testing::internal::CaptureStdout();
  psx_keybinds_init((dir.path().string() + "/").c_str());
  testing::internal::GetCapturedStdout();
  psx_keybinds_set_button(2, 4, 514);
  psx_keybinds_set_button_alt(2, 4, SDL_SCANCODE_SPACE);
  psx_keybinds_set_button(2, 23, SDL_SCANCODE_KP_6);
  psx_keybinds_set_button(2, 5, SDL_SCANCODE_COMMA);  // written as its name ","
  // SDL names this key "Keypad ,", so its comma must not be taken as the separator when the file
  // is read back.
  psx_keybinds_set_button(2, 6, SDL_SCANCODE_KP_COMMA);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(psx_keybinds_save());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[Keybinds] Wrote " + (dir / "keybinds.ini").string() + "\n");
  std::string text = read_text(dir / "keybinds.ini");
  EXPECT_NE(text.find("[player2]\nup        = Up\n"), std::string::npos);
  EXPECT_NE(text.find("cross     = Mouse2, Space\n"), std::string::npos);
  EXPECT_NE(text.find("rs_right  = Keypad 6\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "keybinds.ini.tmp"));

  // Clears the slot first, so the values checked below can only come from the file.
  psx_keybinds_reset_player(2);
  load(text);
  EXPECT_EQ(psx_keybinds_get_button(2, 4), 514);
  EXPECT_EQ(psx_keybinds_get_button_alt(2, 4), SDL_SCANCODE_SPACE);
  EXPECT_EQ(psx_keybinds_get_button(2, 23), SDL_SCANCODE_KP_6);
  EXPECT_EQ(psx_keybinds_get_button(2, 5), SDL_SCANCODE_COMMA);
  EXPECT_EQ(psx_keybinds_get_button(2, 6), SDL_SCANCODE_KP_COMMA);
}

TEST_F(Keybinds, FailedWritesReportNothing) {
  // The derived folder does not exist: nothing is written or printed.
  const std::string missing = (dir / "no" / "such" / "dir").string() + "/";
  testing::internal::CaptureStdout();
  psx_keybinds_init(missing.c_str());
  EXPECT_FALSE(psx_keybinds_save());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(KeybindsPath, DeriveIniPath) {
  // The last part of the path decides. With a dot it is a file name and is replaced; without one
  // it is a folder and gets "/keybinds.ini" appended, even after backslashes. A trailing separator
  // leaves the last part empty, so just the file name is added.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {nullptr, "keybinds.ini"},
      {"", "keybinds.ini"},
      {"dir\\game.exe", "dir\\keybinds.ini"},
      {"/opt/k/kestrovan.bin", "/opt/k/keybinds.ini"},
      {"dir", "dir/keybinds.ini"},
      {"a.b\\dir", "a.b\\dir/keybinds.ini"},  // the last part decides
      {"/opt/k/", "/opt/k/keybinds.ini"},
      {"c:\\games\\", "c:\\games\\keybinds.ini"},
      {"game.exe", "keybinds.ini"},
  };
  for (const auto& c : cases) EXPECT_EQ(derive_ini_path(c.in), c.out) << (c.in ? c.in : "null");
  // No dot, so 2000 characters plus the 13 of "/keybinds.ini" would make 2013; the result is cut
  // to 1023.
  std::string long_dir(2000, 'd');
  EXPECT_EQ(derive_ini_path(long_dir.c_str()).size(), 1023u);
}

TEST(KeybindsPath, NameToScancode) {
  // Names match without regard to case, and SDL names, short aliases and mouse names share one
  // lookup. None, an empty string, an unknown name and nullptr give 0, so a misspelt key ends up
  // unbound.
  const struct {
    const char* in;
    int out;
  } cases[] = {
      {"X", SDL_SCANCODE_X},       {"right shift", SDL_SCANCODE_RSHIFT},
      {"Return", 40},              {"Enter", 40},
      {"LShift", 225},             {"rctrl", 228},
      {"ralt", 230},               {"Esc", 41},
      {"Backslash", 49},           {"\\", 49},
      {"None", 0},                 {"", 0},
      {"Mouse1", 513},             {"MOUSE5", 517},
      {"LMB", 513},                {"Mouse Middle", 514},
      {"rmb", 515},                {"mouse x2", 517},
      {"Mouse6", 0},               {"nonsense", 0},
      {nullptr, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(name_to_scancode(c.in), c.out) << (c.in ? c.in : "null");
}
