/*
 * Turns text into lists of controller buttons and axis halves, kept in one default map and in one
 * map per device GUID. load_input_config puts the built-in table into controller_map and empties
 * the device maps, lets parse_file change them from input.ini, and last loads the keyboard
 * bindings from the same directory. Mapping values go through parse_source_list, which hands its
 * pieces to add_piece. The maps are plain globals: until the load their entries have names and
 * masks but no sources.
 */
#include "host/input_config.h"

#include <SDL.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "host/exe_dir.h"
#include "host/keybinds.h"
#include "host/pad_sampling.h"
#include "host/text_trim.h"
#include "platform/atomic_file.h"
#include "platform/directory.h"

namespace fs = std::filesystem;

namespace {

struct DefaultInput {
  uint16_t button_mask;
  const char* name;
  const char* sources;
  uint16_t dpad_mask;
};

// The row order is that of the entries in a PsxControllerMap. Left-stick directions repeat the
// D-pad bits in the last column, so ls_up carries 0x0010 as up does. SDL's Y axes grow downwards,
// hence "lefty-" for up.
constexpr DefaultInput kInputs[PSX_MAP_INPUTS] = {
    {0x0010, "up", "dpup", 0},
    {0x0040, "down", "dpdown", 0},
    {0x0080, "left", "dpleft", 0},
    {0x0020, "right", "dpright", 0},
    {0x4000, "cross", "a", 0},
    {0x2000, "circle", "b", 0},
    {0x8000, "square", "x", 0},
    {0x1000, "triangle", "y", 0},
    {0x0400, "l1", "leftshoulder", 0},
    {0x0800, "r1", "rightshoulder", 0},
    {0x0100, "l2", "lefttrigger", 0},
    {0x0200, "r2", "righttrigger", 0},
    {0x0002, "l3", "leftstick", 0},
    {0x0004, "r3", "rightstick", 0},
    {0x0008, "start", "start", 0},
    {0x0001, "select", "back", 0},
    {0, "ls_up", "lefty-", 0x0010},
    {0, "ls_down", "lefty+", 0x0040},
    {0, "ls_left", "leftx-", 0x0080},
    {0, "ls_right", "leftx+", 0x0020},
    {0, "rs_up", "righty-", 0},
    {0, "rs_down", "righty+", 0},
    {0, "rs_left", "rightx-", 0},
    {0, "rs_right", "rightx+", 0},
};

PsxControllerMap make_empty_map() {
  PsxControllerMap m;
  for (int i = 0; i < PSX_MAP_INPUTS; ++i)
    m[i] = PsxButtonMap{kInputs[i].button_mask, kInputs[i].name, {}, kInputs[i].dpad_mask};
  return m;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

PsxButtonMap* find_entry(PsxControllerMap& map, const std::string& key) {
  for (PsxButtonMap& e : map)
    if (key == e.name) return &e;
  return nullptr;
}

// How a named piece selects its source.
enum class Form { Button, Trigger, SignedAxis, PosAxis, NegAxis };

struct Alias {
  const char* name;
  Form form;
  int32_t index;
};

// Searched before SDL's own names, so an entry here decides what its word means: "l1" is button 9,
// "l2" is axis 4. Names must be lower case, as add_piece compares exactly.
constexpr Alias kAliases[] = {
    {"a", Form::Button, 0},
    {"b", Form::Button, 1},
    {"x", Form::Button, 2},
    {"y", Form::Button, 3},
    {"back", Form::Button, 4},
    {"view", Form::Button, 4},
    {"select", Form::Button, 4},
    {"start", Form::Button, 6},
    {"menu", Form::Button, 6},
    {"guide", Form::Button, 5},
    {"leftstick", Form::Button, 7},
    {"rightstick", Form::Button, 8},
    {"leftshoulder", Form::Button, 9},
    {"lb", Form::Button, 9},
    {"l1", Form::Button, 9},
    {"rightshoulder", Form::Button, 10},
    {"rb", Form::Button, 10},
    {"r1", Form::Button, 10},
    {"dpup", Form::Button, 11},
    {"dpadup", Form::Button, 11},
    {"dpdown", Form::Button, 12},
    {"dpaddown", Form::Button, 12},
    {"dpleft", Form::Button, 13},
    {"dpadleft", Form::Button, 13},
    {"dpright", Form::Button, 14},
    {"dpadright", Form::Button, 14},
    {"lefttrigger", Form::Trigger, 4},
    {"lt", Form::Trigger, 4},
    {"l2", Form::Trigger, 4},
    {"righttrigger", Form::Trigger, 5},
    {"rt", Form::Trigger, 5},
    {"r2", Form::Trigger, 5},
    {"leftx", Form::SignedAxis, 0},
    {"lefty", Form::SignedAxis, 1},
    {"rightx", Form::SignedAxis, 2},
    {"righty", Form::SignedAxis, 3},
    {"lsright", Form::PosAxis, 0},
    {"lsleft", Form::NegAxis, 0},
    {"lsdown", Form::PosAxis, 1},
    {"lsup", Form::NegAxis, 1},
    {"rsright", Form::PosAxis, 2},
    {"rsleft", Form::NegAxis, 2},
    {"rsdown", Form::PosAxis, 3},
    {"rsup", Form::NegAxis, 3},
};

bool is_word_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Appends the source `piece` names (already trimmed and lower-cased).
void add_piece(std::string piece, std::vector<InputSource>& out) {
  // A list holding just "none" ends up empty, which leaves the input without any source.
  if (piece.empty() || piece == "none" || piece == "disabled") return;
  char sign = 0;
  // A trailing sign counts only after a letter, digit or underscore: "lefty-" becomes "lefty" with
  // sign '-', while a lone "-" stays whole and matches no alias.
  if (piece.size() >= 2 && (piece.back() == '+' || piece.back() == '-') &&
      is_word_char(piece[piece.size() - 2])) {
    sign = piece.back();
    piece.pop_back();
  }
  // Without a sign the positive half is taken, so "lefttrigger" and "lefttrigger+" give the same
  // source.
  const int32_t half = sign == '-' ? INPUT_SOURCE_AXIS_NEG : INPUT_SOURCE_AXIS_POS;
  for (const Alias& a : kAliases) {
    if (piece != a.name) continue;
    switch (a.form) {
      case Form::Button: out.push_back({INPUT_SOURCE_BUTTON, a.index}); break;
      case Form::Trigger: out.push_back({half, a.index}); break;
      case Form::SignedAxis:
        if (sign) out.push_back({half, a.index});
        break;
      case Form::PosAxis: out.push_back({INPUT_SOURCE_AXIS_POS, a.index}); break;
      case Form::NegAxis: out.push_back({INPUT_SOURCE_AXIS_NEG, a.index}); break;
    }
    // Leaving here even when nothing was added matters: SDL also knows "leftx", and the lookup
    // below would turn the bare name, which has no direction, into the positive half.
    return;
  }
  SDL_GameControllerButton b = SDL_GameControllerGetButtonFromString(piece.c_str());
  if (b != SDL_CONTROLLER_BUTTON_INVALID) {
    out.push_back({INPUT_SOURCE_BUTTON, static_cast<int32_t>(b)});
    return;
  }
  SDL_GameControllerAxis ax = SDL_GameControllerGetAxisFromString(piece.c_str());
  if (ax != SDL_CONTROLLER_AXIS_INVALID) out.push_back({half, static_cast<int32_t>(ax)});
}

// "1/true/yes/on" and "0/false/no/off"; anything else leaves `value` as it is.
void apply_switch(const std::string& text, bool& value) {
  std::string t = lower(text);
  if (t == "1" || t == "true" || t == "yes" || t == "on") value = true;
  if (t == "0" || t == "false" || t == "no" || t == "off") value = false;
}

// Leading integer of `text` (0 when there is none), clamped to lo..hi.
int32_t clamped_int(const std::string& text, int32_t lo, int32_t hi) {
  // strtoll saturates on overflow, so a number with twenty digits still ends at lo or hi. The wide
  // type keeps such a value from wrapping before the comparison.
  long long v = std::strtoll(text.c_str(), nullptr, 10);
  if (v < lo) return lo;
  if (v > hi) return hi;
  return static_cast<int32_t>(v);
}

// Longest line read; a longer one is reported and skipped.
constexpr size_t kMaxLine = 4096;
// Device sections kept: each holds a whole button map, and a player has far
// fewer controllers than this.
constexpr size_t kMaxDeviceMaps = 64;

// Reads one line (LF-terminated, or the last one) into `line`, keeping at
// most kMaxLine characters. False at end of file.
bool read_line(std::FILE* f, std::string& line, bool& too_long) {
  line.clear();
  too_long = false;
  int c;
  bool any = false;
  while ((c = std::getc(f)) != EOF) {
    any = true;
    if (c == '\n') break;
    // Characters past the limit are still consumed, so the next call starts at the next line and
    // the caller's line count stays right.
    if (line.size() < kMaxLine)
      line.push_back(static_cast<char>(c));
    else
      too_long = true;
  }
  return any;
}

void parse_file(std::FILE* f) {
  bool enabled = true;
  std::string section;
  // Points into an unordered_map element; adding further sections may rehash but does not move
  // elements, so it stays valid.
  PsxControllerMap* device_map = nullptr;
  std::string line;
  bool too_long = false;
  bool skipped_maps = false;
  for (int line_no = 1; read_line(f, line, too_long); ++line_no) {
    if (too_long) {
      std::fprintf(stderr,
                   "kestrovan: input.ini line %d is longer than %zu characters; skipped\n",
                   line_no, kMaxLine);
      continue;
    }
    size_t cut = line.find_first_of(";#");
    if (cut != std::string::npos) line.resize(cut);
    line = trim_copy(line);
    if (line.empty()) continue;
    if (line.front() == '[' && line.back() == ']') {
      section = lower(trim_copy(line.substr(1, line.size() - 2)));
      // Cleared for each header, so keys under an unrelated or skipped section cannot reach the
      // previous device's map.
      device_map = nullptr;
      // The prefix is 8 characters long; "[mapping.]" has no GUID after it and gets no map, so its
      // keys are ignored.
      if (section.compare(0, 8, "mapping.") == 0 && section.size() > 8) {
        std::string guid = section.substr(8);
        auto it = controller_maps_by_guid.find(guid);
        if (it == controller_maps_by_guid.end()) {
          if (controller_maps_by_guid.size() >= kMaxDeviceMaps) {
            if (!skipped_maps)
              std::fprintf(stderr,
                           "kestrovan: WARNING: input.ini line %d: more than %zu [mapping.<guid>] sections; "
                           "this one and the rest are skipped\n",
                           line_no, kMaxDeviceMaps);
            skipped_maps = true;
            continue;
          }
          // A new device map starts as a copy of controller_map as it stands at this line. With
          // "cross = b" in a [mapping] section above, the device inherits b; with that section
          // below, it keeps the default a.
          it = controller_maps_by_guid.emplace(guid, controller_map).first;
        }
        device_map = &it->second;
      }
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = lower(trim_copy(line.substr(0, eq)));
    std::string value = trim_copy(line.substr(eq + 1));
    if (section == "controller") {
      if (key == "enabled") apply_switch(value, enabled);
      else if (key == "deadzone") controller_deadzone = clamped_int(value, 0, 32767);
      // "device" is read by older front ends only; it selects nothing here.
    } else if (section == "mapping") {
      // The new list replaces the old one whole: "cross = b" drops the default a, an empty value
      // unbinds the input, and the last of repeated lines wins.
      if (PsxButtonMap* e = find_entry(controller_map, key)) e->sources = parse_source_list(value);
    } else if (device_map) {
      if (PsxButtonMap* e = find_entry(*device_map, key)) e->sources = parse_source_list(value);
    }
  }
  // Done last so that no mapping line, wherever "enabled" stands, can bring sources back. The
  // device maps are cleared too, because controller_map_for prefers them to controller_map.
  if (!enabled) {
    for (PsxButtonMap& e : controller_map) e.sources.clear();
    for (auto& [guid, map] : controller_maps_by_guid)
      for (PsxButtonMap& e : map) e.sources.clear();
  }
}

// The mapping lines come from kInputs, the table load_input_config applies, so the two cannot
// drift apart; the deadzone is written out here and must be kept equal to the initial
// controller_deadzone.
std::string build_default_text() {
  std::string t =
      "; Kestrovan input mapping. PSX buttons are active when any listed source is pressed.\n"
      "; Sources use SDL/Xbox names: a,b,x,y,back,start,leftshoulder,rightshoulder,\n"
      "; lefttrigger[/+],righttrigger[/+],leftstick,rightstick (stick clicks -> L3/R3),\n"
      "; dpup,dpdown,dpleft,dpright,leftx-/leftx+/lefty-/lefty+.\n"
      "; Axis capture may append +/\xE2\x88\x92; both forms are accepted. PSX slots are digital.\n"
      "; Optional per-device overrides: [mapping.<sdl-guid>].\n"
      "\n"
      "[controller]\n"
      "enabled = true\n"
      "device = 0\n"
      "deadzone = 3277\n"
      "\n"
      "[mapping]\n";
  for (const DefaultInput& in : kInputs) {
    t += in.name;
    t += " = ";
    t += in.sources;
    t += '\n';
  }
  return t;
}

void load_keybinds_beside(const fs::path& dir) {
  // A directory with a trailing separator: keybinds.ini goes inside it
  // whatever the executable's name looks like.
  std::string d = dir.string();
  // derive_ini_path takes a last part with a '.' for a file name: "/opt/game.v2" would give
  // "/opt/keybinds.ini", while "/opt/game.v2/" gives "/opt/game.v2/keybinds.ini".
  if (d.empty() || (d.back() != '/' && d.back() != '\\')) d += '/';
  psx_keybinds_init(d.c_str());
}

}  // namespace

PsxControllerMap controller_map = make_empty_map();
std::unordered_map<std::string, PsxControllerMap> controller_maps_by_guid;
int32_t controller_deadzone = 3277;
int32_t controller_anti_deadzone = 0;

const std::string& input_config_default_text() {
  static const std::string text = build_default_text();
  return text;
}

std::vector<InputSource> parse_source_list(const std::string& value) {
  std::vector<InputSource> out;
  size_t start = 0;
  for (;;) {
    size_t comma = value.find(',', start);
    // At the last piece comma is npos and the count is a huge unsigned number, which substr cuts
    // to the rest of the text. "a, b" gives buttons 0 and 1; add_piece drops the empty piece after
    // a trailing comma.
    add_piece(lower(trim_copy(value.substr(start, comma - start))), out);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

void apply_sources_to_map(const char* key, const char* sources) {
  if (!key) return;
  if (PsxButtonMap* e = find_entry(controller_map, key))
    e->sources = parse_source_list(sources ? sources : "");
}

// The reference is into the global maps; load_input_config empties the device maps, so a reference
// taken before a reload must not be used after it.
const PsxControllerMap& controller_map_for(const PlayerInput& player) {
  // The array may be full without a terminator, hence the bounded length. Stored keys are lower
  // case, so a GUID with capitals falls back to controller_map.
  std::string guid(player.guid, strnlen(player.guid, sizeof player.guid));
  auto it = controller_maps_by_guid.find(guid);
  return it == controller_maps_by_guid.end() ? controller_map : it->second;
}

void load_input_config(const char* argv0) {
  for (PsxButtonMap& e : controller_map) e.sources.clear();
  for (const DefaultInput& in : kInputs) apply_sources_to_map(in.name, in.sources);
  controller_maps_by_guid.clear();

  const fs::path dir = exe_dir_from_argv(argv0);
  const fs::path path = dir / "input.ini";
  std::error_code ec;
  const fs::file_type type = fs::status(path, ec).type();
  if (type == fs::file_type::not_found) {
    // The built-in defaults equal this text, so nothing else changes.
    std::string why;
    if (!platform::write_file_atomic(path, input_config_default_text(), &why))
      std::fprintf(stderr, "kestrovan: WARNING: %s not written: %s\n", path.c_str(), why.c_str());
  } else if (type != fs::file_type::none) {
    if (std::FILE* f = platform::open_regular_file(path.string())) {
      parse_file(f);
      std::fclose(f);
    } else {
      std::fprintf(stderr, "kestrovan: WARNING: cannot read %s: %s; the default controls are used\n", path.c_str(),
                   platform::open_error_text(errno).c_str());
    }
  } else {
    // A status that cannot be read: the file may exist, so it is neither
    // read nor replaced, and the defaults stay.
    std::fprintf(stderr, "kestrovan: WARNING: cannot read %s: %s; the default controls are used\n", path.c_str(),
                 ec.message().c_str());
  }
  // Runs on every path above, so trouble with input.ini does not cost the keyboard its bindings.
  load_keybinds_beside(dir);
}
