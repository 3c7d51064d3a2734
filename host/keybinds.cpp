/*
 * Turns held keys and mouse buttons into pad words and stick bytes through two tables of binding
 * values, with one primary and one second row per player. psx_keybinds_init derives the file's
 * path and fills the tables from it, or writes them out when the file is missing; the setters
 * change the tables at once, and psx_keybinds_save writes them to disk. The pad queries take the
 * keyboard state from the caller but ask for the mouse buttons themselves. Players count from 1,
 * rows from 0.
 */
#include "host/keybinds.h"

#include <SDL.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/atomic_file.h"
#include "platform/directory.h"

namespace {

struct KeybindButton {
  const char* name;
  const char* label;
  uint16_t bit;  // pad-word bit; 0 for the stick directions
};

// The position is the index used by the binding tables and the accessors. The 16 buttons with a
// pad bit come first, with up, down, left and right at 0..3 as psx_keybinds_dpad_active expects,
// then the stick directions from 16 in the order of the enum below; moving a row also means moving
// its column in the default binds.
constexpr KeybindButton s_buttons[PSX_KEYBINDS_BUTTONS] = {
    {"up", "Up", 0x0010},
    {"down", "Down", 0x0040},
    {"left", "Left", 0x0080},
    {"right", "Right", 0x0020},
    {"cross", "Cross (X)", 0x4000},
    {"circle", "Circle (O)", 0x2000},
    {"square", "Square", 0x8000},
    {"triangle", "Triangle", 0x1000},
    {"l1", "L1", 0x0400},
    {"r1", "R1", 0x0800},
    {"l2", "L2", 0x0100},
    {"r2", "R2", 0x0200},
    {"l3", "L3 (stick)", 0x0002},
    {"r3", "R3 (stick)", 0x0004},
    {"start", "Start", 0x0008},
    {"select", "Select", 0x0001},
    {"ls_up", "L-Stick Up", 0},
    {"ls_down", "L-Stick Down", 0},
    {"ls_left", "L-Stick Left", 0},
    {"ls_right", "L-Stick Right", 0},
    {"rs_up", "R-Stick Up", 0},
    {"rs_down", "R-Stick Down", 0},
    {"rs_left", "R-Stick Left", 0},
    {"rs_right", "R-Stick Right", 0},
};

enum : int {
  kLsUp = 16, kLsDown, kLsLeft, kLsRight, kRsUp, kRsDown, kRsLeft, kRsRight,
};

// Arrows, X/S/Z/A, Q/W/E/R, T/Y, Return, Right Shift; arrows also on the left stick.
constexpr PsxKeybindRow s_default_binds = {82, 81, 80, 79, 27, 22, 29, 4,  20, 26, 8, 21,
                                           23, 28, 40, 229, 82, 81, 80, 79, 0,  0,  0, 0};

// Filled before any file is read, so the keys work even when keybinds.ini cannot be opened, and
// these are the values written when it is missing. A change of the defaults belongs both here and
// in s_default_binds, which restores a row.
PsxKeybindRow s_binds[PSX_KEYBINDS_PLAYERS] = {
    {82, 81, 80, 79, 27, 22, 29, 4, 20, 26, 8, 21, 23, 28, 40, 229, 82, 81, 80, 79, 0, 0, 0, 0},
    {82, 81, 80, 79, 27, 22, 29, 4, 20, 26, 8, 21, 23, 28, 40, 229, 82, 81, 80, 79, 0, 0, 0, 0},
    {82, 81, 80, 79, 27, 22, 29, 4, 20, 26, 8, 21, 23, 28, 40, 229, 82, 81, 80, 79, 0, 0, 0, 0},
    {82, 81, 80, 79, 27, 22, 29, 4, 20, 26, 8, 21, 23, 28, 40, 229, 82, 81, 80, 79, 0, 0, 0, 0},
    {82, 81, 80, 79, 27, 22, 29, 4, 20, 26, 8, 21, 23, 28, 40, 229, 82, 81, 80, 79, 0, 0, 0, 0},
};
PsxKeybindRow s_alt_binds[PSX_KEYBINDS_PLAYERS] = {};

constexpr size_t kMaxPath = 1023;
std::string s_ini_path;

uint32_t (*s_mouse_source)() = nullptr;

constexpr const char* kHeader =
    "# Kestrovan Keyboard Keybinds (keyboard -> DualShock).\n"
    "# Edit values and restart, or rebind live in the launcher's Controls page.\n"
    "# Use SDL key names. Common: A B C ... Z, 0-9, F1-F12, Up Down Left Right,\n"
    "# Return, Tab, Space, Left Shift, Right Shift, Left Ctrl, Right Ctrl,\n"
    "# Backspace, Escape, Backslash. Use \"None\" to leave an input unbound.\n"
    "# Mouse buttons also bind: Mouse1 (left), Mouse2 (middle), Mouse3 (right),\n"
    "# Mouse4/Mouse5 (side); aliases LMB, MMB, RMB.\n"
    "# Each input accepts an optional SECOND binding after a comma - both\n"
    "# assert the input:  cross = X, Mouse1\n"
    "#\n"
    "# Buttons: up/down/left/right, cross/circle/square/triangle, l1/r1/l2/r2,\n"
    "# l3/r3 (stick clicks), start/select. ls_* / rs_* are the left/right\n"
    "# analog-stick DIRECTIONS driven from the keyboard (analog pad modes).\n"
    "#\n"
    "# Every player slot defaults to the same keyboard map. Rebind per slot\n"
    "# for simultaneous multi-keyboard play (route a port to \"Keyboard\").\n"
    "\n";

bool valid_player(int player) { return player >= 1 && player <= PSX_KEYBINDS_PLAYERS; }
bool valid_index(int index) { return index >= 0 && index < PSX_KEYBINDS_BUTTONS; }

uint32_t mouse_buttons() {
  if (s_mouse_source) return s_mouse_source();
  return SDL_GetMouseState(nullptr, nullptr);
}

// keys needs an entry for each scan code up to 511. Value 515 tests mouse button 3, mask 1 << 2;
// 0, 512 and anything else outside the two ranges is never held. mouse and mouse_read are the
// caller's cache, filled at the first mouse binding met.
bool binding_held(const uint8_t* keys, int32_t value, uint32_t& mouse, bool& mouse_read) {
  if (value >= 1 && value <= 511) return keys[value] != 0;
  if (value >= PSX_KEYBINDS_MOUSE_BASE + 1 && value <= PSX_KEYBINDS_MOUSE_BASE + 5) {
    if (!mouse_read) {
      mouse = mouse_buttons();
      mouse_read = true;
    }
    return (mouse & SDL_BUTTON(value - PSX_KEYBINDS_MOUSE_BASE)) != 0;
  }
  return false;
}

// Evaluates one player's inputs; the mouse is queried at most once per call.
class HeldTest {
 public:
  HeldTest(const uint8_t* keys, int player) : keys_(keys), row_(player - 1) {}
  bool operator()(int index) {
    return binding_held(keys_, s_binds[row_][index], mouse_, mouse_read_) ||
           binding_held(keys_, s_alt_binds[row_][index], mouse_, mouse_read_);
  }

 private:
  const uint8_t* keys_;
  int row_;
  uint32_t mouse_ = 0;
  bool mouse_read_ = false;
};

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

int button_index(const std::string& name) {
  for (int i = 0; i < PSX_KEYBINDS_BUTTONS; ++i)
    if (name == s_buttons[i].name) return i;
  return -1;
}

// Gives the text that name_to_scancode reads back: 514 becomes "Mouse2". A value with no name,
// such as 512, becomes an empty string, which reads back as unbound.
std::string binding_name(int32_t value) {
  if (value == 0) return "None";
  if (value > PSX_KEYBINDS_MOUSE_BASE && value <= PSX_KEYBINDS_MOUSE_BASE + 5)
    return "Mouse" + std::to_string(value - PSX_KEYBINDS_MOUSE_BASE);
  if (value < 0 || value >= SDL_NUM_SCANCODES) return "";
  return SDL_GetScancodeName(static_cast<SDL_Scancode>(value));
}

std::string render_file() {
  std::string out = kHeader;
  char line[256];
  for (int p = 0; p < PSX_KEYBINDS_PLAYERS; ++p) {
    std::snprintf(line, sizeof line, "[player%d]\n", p + 1);
    out += line;
    for (int i = 0; i < PSX_KEYBINDS_BUTTONS; ++i) {
      std::string primary = binding_name(s_binds[p][i]);
      if (s_alt_binds[p][i] != 0)
        std::snprintf(line, sizeof line, "%-9s = %s, %s\n", s_buttons[i].name, primary.c_str(),
                      binding_name(s_alt_binds[p][i]).c_str());
      else
        std::snprintf(line, sizeof line, "%-9s = %s\n", s_buttons[i].name, primary.c_str());
      out += line;
    }
    out += "\n";
  }
  return out;
}

bool write_file(const std::string& path) {
  std::string text = render_file();
  std::string why;
  if (!platform::write_file_atomic(path, text, &why)) {
    std::fprintf(stderr, "kestrovan: WARNING: %s not written: %s\n", path.c_str(), why.c_str());
    return false;
  }
  std::printf("[Keybinds] Wrote %s\n", path.c_str());
  std::fflush(stdout);
  return true;
}

// "[playerN]" with N in 1..5 selects row N-1; anything else selects none.
int section_row(const std::string& line) {
  size_t close = line.find(']');
  // Without a closing bracket the rest of the line is the name. "[player3]" gives 3 and so row 2;
  // "[player]" gives 0 and so no row.
  std::string name = line.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  if (name.compare(0, 6, "player") != 0) return -1;
  int n = std::atoi(name.c_str() + 6);
  return valid_player(n) ? n - 1 : -1;
}

// Updates the tables in place: inputs the file does not mention keep the values they had. Section
// headers choose the row, and lines under no valid header are dropped.
void read_file(std::FILE* f) {
  char buf[256];  // lines up to 255 characters; a longer one reads as several
  int row = -1;
  while (std::fgets(buf, sizeof buf, f)) {
    std::string line = trim(std::string(buf, std::strlen(buf)));
    // Comments count only at the start of a line, since ";" and "#" are also SDL key names and may
    // be values.
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      row = section_row(line);
      continue;
    }
    if (row < 0) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    int index = button_index(lower(trim(line.substr(0, eq))));
    if (index < 0) continue;
    std::string value = trim(line.substr(eq + 1));
    // The comma key is written as its name ","; a value that is one key name
    // as a whole is that key, before the comma separates two bindings.
    if (int whole = name_to_scancode(value.c_str()); whole != 0) {
      s_binds[row][index] = whole;
      // A line with one key removes any earlier second binding.
      s_alt_binds[row][index] = 0;
      continue;
    }
    // "X, Mouse1" stores 27 as primary and 513 as second. An unknown name gives 0, so a misspelt
    // key unbinds the input rather than keeping its default.
    size_t comma = value.find(',');
    std::string first = trim(value.substr(0, comma));
    std::string second = comma == std::string::npos ? std::string() : trim(value.substr(comma + 1));
    s_binds[row][index] = name_to_scancode(first.c_str());
    s_alt_binds[row][index] = second.empty() ? 0 : name_to_scancode(second.c_str());
  }
  // A slot the file left without any primary binding would be unplayable.
  for (int p = 0; p < PSX_KEYBINDS_PLAYERS; ++p) {
    bool any = false;
    for (int i = 0; i < PSX_KEYBINDS_BUTTONS; ++i) any = any || s_binds[p][i] != 0;
    if (!any) std::memcpy(s_binds[p], s_default_binds, sizeof s_default_binds);
  }
}

}  // namespace

std::string derive_ini_path(const char* program_path) {
  static const std::string kFile = "keybinds.ini";
  if (!program_path || !*program_path) return kFile;
  std::string p = program_path;
  std::string prefix;
  // What follows the last separator decides. "/opt/game.exe" gives "/opt/keybinds.ini" and
  // "game.exe" plain "keybinds.ini". "/opt/v1.2/game" is taken as a directory, as the search for a
  // '.' starts after the separator.
  size_t sep = p.find_last_of("/\\");
  if (p.back() == '/' || p.back() == '\\') {
    prefix = p;
  } else if (p.find('.', sep == std::string::npos ? 0 : sep + 1) == std::string::npos) {
    prefix = p + "/";
  } else if (sep != std::string::npos) {
    prefix = p.substr(0, std::min(sep + 1, kMaxPath));
  }
  std::string path = prefix + kFile;
  if (path.size() > kMaxPath) path.resize(kMaxPath);
  return path;
}

int name_to_scancode(const char* text) {
  if (!text) return 0;
  // SDL compares without regard to case and has first say; the aliases serve only what it does not
  // know. 0 stands for unbound and for unknown alike, so callers cannot tell a misspelling from
  // "None".
  SDL_Scancode sc = SDL_GetScancodeFromName(text);
  if (sc != SDL_SCANCODE_UNKNOWN) return sc;
  // 31 characters are enough: the aliases are far shorter, so a longer text cut here still matches
  // none of them.
  std::string t(text, strnlen(text, 31));
  t = lower(t);
  // Key values are SDL scan codes; mouse values are PSX_KEYBINDS_MOUSE_BASE plus SDL's button
  // number, where middle is 2 and right is 3.
  static const struct {
    const char* name;
    int value;
  } kAliases[] = {
      {"enter", 40},       {"return", 40},      {"tab", 43},          {"space", 44},
      {"lshift", 225},     {"rshift", 229},     {"lctrl", 224},       {"rctrl", 228},
      {"lalt", 226},       {"ralt", 230},       {"backslash", 49},    {"escape", 41},
      {"esc", 41},         {"backspace", 42},   {"none", 0},          {"", 0},
      {"mouse1", 513},     {"mouse2", 514},     {"mouse3", 515},      {"mouse4", 516},
      {"mouse5", 517},     {"lmb", 513},        {"mouse left", 513},  {"mmb", 514},
      {"mouse middle", 514}, {"rmb", 515},      {"mouse right", 515}, {"mouse x1", 516},
      {"mouse x2", 517},
  };
  for (const auto& a : kAliases)
    if (t == a.name) return a.value;
  return 0;
}

void psx_keybinds_init(const char* program_path) {
  s_ini_path = derive_ini_path(program_path);
  std::FILE* f = platform::open_regular_file(s_ini_path);
  if (!f) {
    // Only a missing file is replaced by the defaults: one that exists but
    // cannot be read is the user's and stays as it is.
    const int why = errno;
    // errno was copied first because the status query may change it. symlink_status does not
    // follow links, so a link whose target is gone counts as existing and is not written over.
    std::error_code ec;
    if (std::filesystem::symlink_status(s_ini_path, ec).type() == std::filesystem::file_type::not_found)
      write_file(s_ini_path);
    else
      std::fprintf(stderr, "kestrovan: WARNING: cannot read %s: %s; the default keys are used\n",
                   s_ini_path.c_str(), platform::open_error_text(why).c_str());
    return;
  }
  read_file(f);
  std::fclose(f);
  std::printf("[Keybinds] Loaded %s\n", s_ini_path.c_str());
  std::fflush(stdout);
}

int psx_keybinds_pad_word(const uint8_t* keys, int player) {
  int word = 0xFFFF;
  if (!keys || !valid_player(player)) return word;
  HeldTest held(keys, player);
  // Only the 16 buttons are walked; a held cross alone turns 0xFFFF into 0xBFFF by clearing
  // 0x4000.
  for (int i = 0; i < 16; ++i)
    if (held(i)) word &= ~s_buttons[i].bit;
  return word;
}

void psx_keybinds_sticks(const uint8_t* keys, int player, uint8_t sticks[4]) {
  if (!keys || !sticks || !valid_player(player)) return;
  HeldTest held(keys, player);
  // The order settles opposites: with left and right both held, 0x00 is written first and then
  // 0xFF. The caller fills in the rest values beforehand, as nothing here centres a stick.
  if (held(kLsLeft)) sticks[0] = 0x00;
  if (held(kLsRight)) sticks[0] = 0xFF;
  if (held(kLsUp)) sticks[1] = 0x00;
  if (held(kLsDown)) sticks[1] = 0xFF;
  if (held(kRsLeft)) sticks[2] = 0x00;
  if (held(kRsRight)) sticks[2] = 0xFF;
  if (held(kRsUp)) sticks[3] = 0x00;
  if (held(kRsDown)) sticks[3] = 0xFF;
}

int psx_keybinds_dpad_active(const uint8_t* keys, int player) {
  if (!keys || !valid_player(player)) return 0;
  HeldTest held(keys, player);
  // Indexes 0..3 are the D-pad rows of s_buttons. The left stick's directions are not asked,
  // although their default keys are the same arrows.
  return held(0) || held(1) || held(2) || held(3) ? 1 : 0;
}

const PsxKeybindRow* psx_keybinds_get() { return s_binds; }

int psx_keybinds_button_count() { return PSX_KEYBINDS_BUTTONS; }

const char* psx_keybinds_button_name(int index) {
  return valid_index(index) ? s_buttons[index].name : "?";
}

const char* psx_keybinds_button_label(int index) {
  return valid_index(index) ? s_buttons[index].label : "?";
}

int psx_keybinds_get_button(int player, int index) {
  if (!valid_player(player) || !valid_index(index)) return 0;
  return s_binds[player - 1][index];
}

void psx_keybinds_set_button(int player, int index, int value) {
  if (!valid_player(player) || !valid_index(index)) return;
  // The value is stored unchecked; one outside the known ranges is simply never held. It takes
  // effect at the next query.
  s_binds[player - 1][index] = value;
}

int psx_keybinds_get_button_alt(int player, int index) {
  if (!valid_index(index)) return 0;
  if (!valid_player(player)) player = 1;
  return s_alt_binds[player - 1][index];
}

void psx_keybinds_set_button_alt(int player, int index, int value) {
  if (!valid_index(index)) return;
  if (!valid_player(player)) player = 1;
  s_alt_binds[player - 1][index] = value;
}

// Works on the tables only; the file keeps the old keys until psx_keybinds_save runs.
void psx_keybinds_reset_player(int player) {
  if (!valid_player(player)) return;
  std::memcpy(s_binds[player - 1], s_default_binds, sizeof s_default_binds);
  std::memset(s_alt_binds[player - 1], 0, sizeof s_alt_binds[player - 1]);
}

bool psx_keybinds_save() {
  return write_file(s_ini_path.empty() ? std::string("keybinds.ini") : s_ini_path);
}

void psx_keybinds_set_mouse_buttons_source_for_test(uint32_t (*source)()) {
  s_mouse_source = source;
}
