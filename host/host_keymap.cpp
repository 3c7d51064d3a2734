/*
 * Parses key names into a static table of bindings and answers event, held-key and label queries
 * from it. A load empties the table, reads the file's statements piece by piece, then fills the
 * actions still empty, so a missing or partial file still gives usable hotkeys. Event queries
 * accept a key code or a scan code, while held-key queries go by scan code alone. The table has no
 * lock, so loading must not overlap a query on another thread.
 */
#include "host/host_keymap.h"
#include "platform/directory.h"
#include "state/state_hooks.h"

#include <SDL.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Both codes are kept because SDL may know a name as only one of them; the other is then 0, its
// unknown value.
struct KeyBinding {
  int32_t keycode;
  int32_t scancode;
  int32_t mods;  // whole modifier groups only
};

struct KeyAction {
  KeyBinding bindings[HOST_KEYMAP_MAX_BINDINGS];
  int32_t count;
};

KeyAction s_actions[HOST_KEYMAP_ACTIONS];

constexpr const char* kActionNames[HOST_KEYMAP_ACTIONS] = {
    "Fullscreen", "Turbo", "VolumeUp", "VolumeDown",
    "DisplayPerf", "Rewind", "SaveStateMenu", "Scanlines",
};

constexpr int32_t kAllGroups = HOST_KEYMAP_MOD_SHIFT | HOST_KEYMAP_MOD_CTRL | HOST_KEYMAP_MOD_ALT;

bool valid_action(int action) { return action >= 0 && action < HOST_KEYMAP_ACTIONS; }

// The modifier groups of which at least one key is held.
int32_t held_groups(int32_t mods) {
  // Either key of a pair yields the whole group: left Shift (0x0001) becomes 0x0003. Bits outside
  // the three groups, such as Num Lock, drop out and cannot spoil a match.
  int32_t held = 0;
  for (int32_t group : {HOST_KEYMAP_MOD_SHIFT, HOST_KEYMAP_MOD_CTRL, HOST_KEYMAP_MOD_ALT})
    if (mods & group) held |= group;
  return held;
}

bool mods_match(const KeyBinding& b, int32_t mods) { return held_groups(mods) == b.mods; }

void add_binding(int action, int32_t keycode, int32_t scancode, int32_t mods) {
  KeyAction& a = s_actions[action];
  // A fifth binding is dropped without a message, which keeps the array in bounds.
  if (a.count >= HOST_KEYMAP_MAX_BINDINGS) return;
  a.bindings[a.count++] = {keycode, scancode, mods & kAllGroups};
}

void install_defaults(int action) {
  switch (action) {
    case HOST_ACTION_FULLSCREEN:
      add_binding(action, SDLK_RETURN, SDL_SCANCODE_RETURN, HOST_KEYMAP_MOD_ALT);
      add_binding(action, SDLK_f, SDL_SCANCODE_F, HOST_KEYMAP_MOD_CTRL);
      break;
    case HOST_ACTION_TURBO: add_binding(action, SDLK_TAB, SDL_SCANCODE_TAB, 0); break;
    case HOST_ACTION_VOLUME_UP: add_binding(action, SDLK_KP_PLUS, SDL_SCANCODE_KP_PLUS, 0); break;
    case HOST_ACTION_VOLUME_DOWN:
      add_binding(action, SDLK_KP_MINUS, SDL_SCANCODE_KP_MINUS, 0);
      break;
    case HOST_ACTION_DISPLAY_PERF: add_binding(action, SDLK_f, SDL_SCANCODE_F, 0); break;
    // Rewind has no default key, so it stays unbound unless the file names one.
    case HOST_ACTION_REWIND: break;
    case HOST_ACTION_SAVE_STATE_MENU: add_binding(action, SDLK_F7, SDL_SCANCODE_F7, 0); break;
    case HOST_ACTION_SCANLINES: add_binding(action, SDLK_F6, SDL_SCANCODE_F6, 0); break;
    default: break;
  }
}

std::string trim(const std::string& s, const char* ws = " \t\r\n") {
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// One piece of a binding list: "Ctrl+Shift+F", "None", "Keypad +".
void parse_piece(int action, const std::string& piece) {
  // These words add nothing and print nothing. An action given only "None" therefore still has a
  // count of 0 and receives its defaults at the end of the load.
  if (piece.empty() || strcasecmp(piece.c_str(), "(unbound)") == 0 ||
      strcasecmp(piece.c_str(), "None") == 0)
    return;
  static const struct {
    const char* prefix;
    int32_t group;
  } kPrefixes[] = {{"Shift+", HOST_KEYMAP_MOD_SHIFT},
                   {"Ctrl+", HOST_KEYMAP_MOD_CTRL},
                   {"Alt+", HOST_KEYMAP_MOD_ALT}};
  const char* rest = piece.c_str();
  int32_t mods = 0;
  // Strips prefixes in whatever order they come. "Ctrl+Shift+F" loses "Ctrl+" in the first pass
  // and "Shift+" in the second; the third finds nothing and leaves "F". The plus in "Keypad +"
  // survives because no prefix starts there.
  for (bool found = true; found;) {
    found = false;
    for (const auto& p : kPrefixes) {
      size_t n = std::strlen(p.prefix);
      if (strncasecmp(rest, p.prefix, n) == 0) {
        mods |= p.group;
        rest += n;
        found = true;
      }
    }
  }
  std::string name = trim(rest);
  if (name.empty()) return;
  SDL_Keycode key = SDL_GetKeyFromName(name.c_str());
  SDL_Scancode sc = SDL_GetScancodeFromName(name.c_str());
  // One known code is enough for a binding; the piece is rejected only when SDL knows neither.
  if (key == SDLK_UNKNOWN && sc == SDL_SCANCODE_UNKNOWN) {
    std::fprintf(stderr, "host_keymap: unknown key '%s'\n", name.c_str());
    return;
  }
  add_binding(action, key, sc, mods);
}

void parse_statement(const std::string& line) {
  size_t eq = line.find('=');
  if (eq == std::string::npos) return;
  std::string name = trim(line.substr(0, eq));
  std::string value = trim(line.substr(eq + 1));
  if (value.size() > 255) value.resize(255);
  for (int action = 0; action < HOST_KEYMAP_ACTIONS; ++action) {
    if (strcasecmp(name.c_str(), kActionNames[action]) != 0) continue;
    // A later statement for the same action replaces the earlier bindings instead of adding to
    // them.
    s_actions[action].count = 0;
    size_t start = 0;
    for (;;) {
      size_t comma = value.find(',', start);
      // Without a further comma the length is huge and substr stops at the end of the text. A
      // trailing comma leaves start equal to the size, which is still valid and gives an empty
      // piece that is ignored.
      parse_piece(action, trim(value.substr(start, comma - start)));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    return;
  }
}

void read_file(std::FILE* f) {
  char buf[512];  // a longer line reads as several lines
  bool in_keymap = false;
  while (std::fgets(buf, sizeof buf, f)) {
    const char* p = buf;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == '\0' || *p == '\r' || *p == '\n' || *p == '#' || *p == ';') continue;
    std::string line(p);
    if (line[0] == '[') {
      size_t close = line.find(']');
      // A header without its closing bracket takes the rest of the line as the section name.
      std::string section =
          close == std::string::npos ? trim(line.substr(1), "\r\n") : line.substr(1, close - 1);
      in_keymap = strcasecmp(section.c_str(), "KeyMap") == 0;
      continue;
    }
    if (in_keymap) parse_statement(line);
  }
}

// The two characters of a US-layout key share one word, such as '[' and '{', except that '=' and
// '+' stay apart. Null means the character has no word and is kept.
const char* punctuation_word(char c) {
  switch (c) {
    case '\'': case '"': return "APOS";
    case '+': return "PLUS";
    case ',': case '<': return "COMMA";
    case '-': case '_': return "MINUS";
    case '.': case '>': return "DOT";
    case '/': case '?': return "SLASH";
    case ':': case ';': return "SEMI";
    case '=': return "EQUAL";
    case '[': case '{': return "LBRK";
    case '\\': case '|': return "BSLH";
    case ']': case '}': return "RBRK";
    case '`': case '~': return "GRAVE";
    default: return nullptr;
  }
}

}  // namespace

void host_keymap_reset_for_test() {
  for (KeyAction& a : s_actions) a.count = 0;
}

void host_keymap_load(const char* path) {
  for (KeyAction& a : s_actions) a.count = 0;
  if (path && *path) {
    if (std::FILE* f = platform::open_regular_file(path)) {
      read_file(f);
      std::fclose(f);
    } else {
      std::fprintf(stderr, "kestrovan: WARNING: cannot read %s: %s; the default hotkeys are used\n", path,
                   platform::open_error_text(errno).c_str());
    }
  }
  // Decided per action: a file that binds only Turbo leaves the other actions with their defaults.
  for (int action = 0; action < HOST_KEYMAP_ACTIONS; ++action)
    if (s_actions[action].count == 0) install_defaults(action);
}

int host_keymap_match_event(int action, int32_t keycode, int32_t scancode, int32_t mods) {
  if (!valid_action(action)) return 0;
  const KeyAction& a = s_actions[action];
  for (int i = 0; i < a.count; ++i) {
    const KeyBinding& b = a.bindings[i];
    if (!mods_match(b, mods)) continue;
    // The scan code must be positive, otherwise an unknown 0 in the event would match a binding
    // whose own scan code is unknown.
    if (b.keycode == keycode || (scancode > 0 && b.scancode == scancode)) return 1;
  }
  return 0;
}

int host_keymap_match(int action, int32_t keycode, int32_t mods) {
  return host_keymap_match_event(action, keycode, 0, mods);
}

int host_keymap_down(int action, const uint8_t* keys, int32_t mods) {
  if (!valid_action(action) || !keys) return 0;
  const KeyAction& a = s_actions[action];
  for (int i = 0; i < a.count; ++i) {
    const KeyBinding& b = a.bindings[i];
    // The range keeps the index inside the 512-entry key array and skips the unknown code 0.
    if (b.scancode >= 1 && b.scancode <= 511 && keys[b.scancode] && mods_match(b, mods)) return 1;
  }
  return 0;
}

const char* host_keymap_label(int action, char* buf, size_t size) {
  if (!buf || size == 0) return "";
  buf[0] = '\0';
  if (!valid_action(action)) return buf;
  std::string label;
  const KeyAction& a = s_actions[action];
  if (a.count == 0) {
    if (action == HOST_ACTION_SAVE_STATE_MENU) label = "F7";
  } else {
    const KeyBinding& b = a.bindings[0];
    if (b.mods & HOST_KEYMAP_MOD_CTRL) label += "Ctrl+";
    if (b.mods & HOST_KEYMAP_MOD_ALT) label += "Alt+";
    if (b.mods & HOST_KEYMAP_MOD_SHIFT) label += "Shift+";
    std::string name = SDL_GetKeyName(b.keycode);
    if (name.empty()) name = "?";
    if (name.size() == 1)
      if (const char* word = punctuation_word(name[0])) name = word;
    for (char c : name) {
      unsigned char u = static_cast<unsigned char>(c);
      if (u >= 'a' && u <= 'z')
        label += static_cast<char>(u - 'a' + 'A');
      else
        label += (u >= 32 && u <= 90) ? c : '?';
    }
  }
  // One byte is reserved for the terminator: "Ctrl+F" in a buffer of 4 becomes "Ctr".
  size_t n = std::min(label.size(), size - 1);
  std::memcpy(buf, label.data(), n);
  buf[n] = '\0';
  return buf;
}

void host_keymap_install_state_hooks() { g_state_hooks.keymap_label = host_keymap_label; }
