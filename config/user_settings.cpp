// The configuration loader's settings.toml reader and writer, and the text
// edit of game.toml's [controller] table (declared in config_loader.h).
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <locale>
#include <utility>
#include <sstream>
#include <system_error>

#include "config/config_loader.h"
#include "config/config_toml.h"
#include "platform/atomic_file.h"
#include "platform/directory.h"
#include "platform/utf8_text.h"

namespace KestrovanV4 {
namespace fs = std::filesystem;
using toml::value;
using detail::lookup_lenient;

namespace {

// ---- reading ----------------------------------------------------------------
// Every reader below leaves value and flag alone unless the key holds a value
// of the right type that passes its rule.

const value* key_of(const value* table, const char* key) { return table ? lookup_lenient(*table, key) : nullptr; }

// Only a real TOML boolean counts: `antialiasing = 1` or `"true"` leaves both field and flag as
// they were. A missing table arrives here as a null `t`, which key_of() turns into a missing key.
void read_bool(const value* t, const char* key, bool& has, bool& member) {
  const value* v = key_of(t, key);
  if (!v || !v->is_boolean()) return;
  member = v->as_boolean();
  has = true;
}

// An integer within [lo, hi], compared before it is narrowed.
template <typename T>
void read_ranged(const value* t, const char* key, int64_t lo, int64_t hi, bool& has, T& member) {
  // The comparison runs on the full 64-bit value, so a number too large for T is refused instead
  // of wrapping into the range. With 1 to 4 for supersampling, 4 is stored, while 5 and 4294967298
  // are both ignored rather than clamped.
  const value* v = key_of(t, key);
  if (!v || !v->is_integer()) return;
  const int64_t n = v->as_integer();
  if (n < lo || n > hi) return;
  member = static_cast<T>(n);
  has = true;
}

// The returned pointer refers to the string inside the parsed document, so it is valid only while
// that document lives. The readers use it at once and copy what they keep.
const std::string* string_of(const value* t, const char* key) {
  const value* v = key_of(t, key);
  return v && v->is_string() ? &v->as_string().str : nullptr;
}

// An empty string is treated like a missing key, so `player_name = ""` does not raise the flag.
// settings_text() skips empty names for the same reason.
void read_nonempty_string(const value* t, const char* key, bool& has, std::string& member) {
  const std::string* s = string_of(t, key);
  if (!s || s->empty()) return;
  member = *s;
  has = true;
}

// Same rule as for strings: an empty path does not count as set. Whether the path exists is not
// checked here.
void read_nonempty_path(const value* t, const char* key, bool& has, fs::path& member) {
  const std::string* s = string_of(t, key);
  if (!s || s->empty()) return;
  member = fs::path(*s);
  has = true;
}

// A word from `words`, stored as its index.
template <typename T, size_t N>
void read_word(const value* t, const char* key, const char* const (&words)[N], bool& has, T& member) {
  // The comparison is exact, including case, so "Vulkan" is ignored where "vulkan" is accepted. On
  // no match the loop simply runs out and nothing changes.
  const std::string* s = string_of(t, key);
  if (!s) return;
  for (size_t i = 0; i < N; ++i) {
    if (*s == words[i]) {
      // The position in the array becomes the stored code, so the order of each word list is part
      // of its meaning.
      member = static_cast<T>(i);
      has = true;
      return;
    }
  }
}

// The TOML integer read as a signed 32-bit value (its low 32 bits).
bool int32_of(const value* t, const char* key, int32_t& out) {
  const value* v = key_of(t, key);
  if (!v || !v->is_integer()) return false;
  // Going through uint32_t keeps the low 32 bits before the sign is applied: 4294967297 becomes 1
  // and -1 stays -1. Callers that need a range must check or snap the result themselves.
  out = static_cast<int32_t>(static_cast<uint32_t>(v->as_integer()));
  return true;
}

// The nearest of `choices` (ascending); a tie goes to the smaller one.
template <size_t N>
int32_t snap(int32_t v, const int32_t (&choices)[N]) {
  // The strict comparison below keeps the earlier choice on a tie: 125 lies 25 from both 100 and
  // 150 and yields 100. Distances are taken in 64 bits because subtracting a positive choice from
  // the smallest int32_t would overflow. Values beyond either end land on the end, so 1000 gives
  // 200 for the rewind depth.
  int32_t best = choices[0];
  for (int32_t c : choices)
    if (std::llabs(int64_t(v) - c) < std::llabs(int64_t(v) - best)) best = c;
  return best;
}

// Works through the [video] table key by key; a bad value costs only its own setting. Out-of-range
// input is treated in three ways: ranged integers are ignored, the scanline strength and rewind
// values are pulled to a permitted value, and an unknown fullscreen mode becomes 0.
void read_video(const value* t, UserSettings& s) {
  // These lists are indexed by the stored codes, and renderer_word(), fmv_word() and crt_word()
  // turn the codes back into words. Adding or moving a word therefore means changing the matching
  // constant and writer too, or a saved file reads back as a different choice.
  static const char* const kRenderers[] = {"software", "opengl", "vulkan"};
  static const char* const kTextureFilters[] = {"nearest", "bilinear"};
  static const char* const kFmvFilters[] = {"nearest", "bilinear", "sharp", "bicubic"};
  static const char* const kCrtFilters[] = {"raw", "crt", "composite", "trinitron"};
  read_word(t, "renderer", kRenderers, s.has_renderer, s.renderer);
  read_ranged(t, "supersampling", 1, 4, s.has_supersampling, s.supersampling);
  read_ranged(t, "window_width", 640, 3840, s.has_window_width, s.window_width);
  read_bool(t, "antialiasing", s.has_antialiasing, s.antialiasing);
  read_word(t, "texture_filtering", kTextureFilters, s.has_texture_filtering, s.texture_filtering);
  read_word(t, "fmv_filter", kFmvFilters, s.has_fmv_filter, s.fmv_filter);
  read_bool(t, "geometry_correction", s.has_geometry_correction, s.geometry_correction);
  read_bool(t, "perspective_texturing", s.has_perspective_texturing, s.perspective_texturing);
  read_word(t, "crt_filter", kCrtFilters, s.has_crt_filter, s.crt_filter);
  read_bool(t, "scanlines", s.has_scanlines, s.scanlines);
  // Only a TOML float is accepted, so `scanline_strength = 1` is ignored while `1.0` is taken;
  // float_text() adds the ".0" for this reason. NaN is refused first because it would pass through
  // both clamp comparisons unchanged. Other values are clamped: 1.7 and inf give 1.0, and -0.5
  // gives 0.0.
  if (const value* v = key_of(t, "scanline_strength"); v && v->is_floating() && !std::isnan(v->as_floating())) {
    const double x = v->as_floating();
    s.scanline_strength = x < 0.0 ? 0.0 : (x > 1.0 ? 1.0 : x);
    s.has_scanline_strength = true;
  }
  read_bool(t, "auto_skip_fmv", s.has_auto_skip_fmv, s.auto_skip_fmv);
  read_bool(t, "turbo_loads", s.has_turbo_loads, s.turbo_loads);
  read_bool(t, "fast_boot", s.has_fast_boot, s.fast_boot);
  read_bool(t, "bios_hle", s.has_bios_hle, s.bios_hle);
  // Accepts a number or a boolean, with true meaning mode 1. The writer always stores the number.
  if (const value* v = key_of(t, "fullscreen")) {
    bool known = true;
    uint32_t mode = 0;
    if (v->is_integer()) {
      mode = static_cast<uint32_t>(v->as_integer());
    } else if (v->is_boolean()) {
      mode = v->as_boolean() ? 1 : 0;
    } else {
      known = false;
    }
    if (known) {
      // The mode is unsigned, so -1 becomes a huge value and falls to 0 just as 3 does. The flag
      // is raised even then, so an unknown number overrides with 0 instead of being ignored.
      s.fullscreen = mode > 2 ? 0 : mode;
      s.has_fullscreen = true;
    }
  }
  read_bool(t, "low_latency_input", s.has_low_latency_input, s.low_latency_input);
  // Two spellings are accepted for on and for off. vsync_word() writes just one of each, so
  // "vsync" and "off" in a hand-edited file are not the words a later save produces.
  if (const std::string* w = string_of(t, "vsync")) {
    int32_t code = 0;
    bool known = true;
    if (*w == "on" || *w == "vsync") {
      code = kVsyncOn;
    } else if (*w == "off" || *w == "immediate") {
      code = kVsyncOff;
    } else if (*w == "adaptive") {
      code = kVsyncAdaptive;
    } else {
      known = false;
    }
    if (known) {
      s.vsync = code;
      s.has_vsync = true;
    }
  }
  read_bool(t, "frame_interpolation", s.has_frame_interpolation, s.frame_interpolation);
  // The initial value is only a placeholder; int32_of() fills it before the body runs, and the
  // body is skipped when the key is absent or not an integer.
  if (int32_t fps = 0; int32_of(t, "frame_interpolation_fps", fps)) {
    // The value is kept even when it is refused; only the flag tells.
    s.frame_interpolation_fps = fps;
    // Zero and rates from 90 up are accepted. With 60 the field holds 60 but the flag stays down,
    // so code using the field must test the flag first; settings_text() likewise writes no line
    // for it.
    if (fps == 0 || fps >= 90) s.has_frame_interpolation_fps = true;
  }
  if (const std::string* w = string_of(t, "aspect_ratio"))
    if (parse_aspect_ratio(*w, s.aspect_ratio_w, s.aspect_ratio_h)) s.has_aspect_ratio = true;
  read_bool(t, "adaptive_view", s.has_adaptive_view, s.adaptive_view);
  read_bool(t, "rewind", s.has_rewind, s.rewind);
  // Any integer is accepted and moved to the nearest listed depth, so 170 becomes 150 and -5
  // becomes 50. A later save writes the snapped number, not the one the user typed.
  if (int32_t n = 0; int32_of(t, "rewind_depth", n)) {
    static const int32_t kDepths[] = {50, 100, 150, 200};
    s.rewind_depth = snap(n, kDepths);
    s.has_rewind_depth = true;
  }
  // Ties go down here as well: 6 is equally far from 4 and 8 and becomes 4, and 10 becomes 8.
  if (int32_t n = 0; int32_of(t, "rewind_interval", n)) {
    static const int32_t kIntervals[] = {1, 4, 8, 12, 15};
    s.rewind_interval = snap(n, kIntervals);
    s.has_rewind_interval = true;
  }
}

// Unlike the rewind values, the frequency is not snapped: it must equal one of the four listed
// rates, so 22050 leaves the field and its flag untouched.
void read_audio(const value* t, UserSettings& s) {
  if (const value* v = key_of(t, "frequency"); v && v->is_integer()) {
    const auto hz = static_cast<uint32_t>(v->as_integer());
    if (hz == 32000 || hz == 32040 || hz == 44100 || hz == 48000) {
      s.frequency = hz;
      s.has_frequency = true;
    }
  }
  read_bool(t, "spu_hq", s.has_spu_hq, s.spu_hq);
}

// Players are read first and the shared dead zone last, because the shared value may only fill the
// players that gave none of their own.
void read_controller(const value* t, UserSettings& s) {
  for (size_t p = 0; p < 5; ++p) {
    if (const std::string* dev = string_of(t, kDevKeys[p]); dev && !dev->empty()) {
      s.pad_device[p] = *dev;
      s.has_pad_device[p] = true;
    }
    // The boolean key is a second way to set the same pad_mode field. It is read before the mode
    // word, so a file holding both ends up with the word's mode; settings_text() writes only the
    // word form.
    if (const value* v = key_of(t, kAnalogKeys[p]); v && v->is_boolean()) {
      s.pad_mode[p] = v->as_boolean() ? kPadModeAnalog : kPadModeDigital;
      s.has_pad_mode[p] = true;
    }
    if (const std::string* mode = string_of(t, kModeKeys[p])) {
      s.pad_mode[p] = pad_mode_from_settings_string(*mode, kPadModeAnalog);
      s.has_pad_mode[p] = true;
    }
    // A local flag collects the result, and the stored one is only ever raised from it, never
    // lowered.
    bool has = false;
    read_ranged(t, kDzKeys[p], 0, 32767, has, s.pad_deadzone[p]);
    if (has) s.has_pad_deadzone[p] = true;
  }
  read_bool(t, "multitap", s.has_multitap, s.multitap);
  read_bool(t, "multitap_analog", s.has_multitap_analog, s.multitap_analog);
  // This has to follow the loop above, which settles the players' own flags. With `deadzone =
  // 8000` and one player's own key at 4000, that player keeps 4000 and the other four get 8000.
  bool got_deadzone = false;
  read_ranged(t, "deadzone", 0, 32767, got_deadzone, s.deadzone);
  if (got_deadzone) {
    s.has_deadzone = true;
    for (size_t p = 0; p < 5; ++p) {
      if (s.has_pad_deadzone[p]) continue;
      s.pad_deadzone[p] = s.deadzone;
      // Raising the flag makes the inherited value count as the player's own, so the next save
      // writes a dead zone line for each of the five players beside the shared one.
      s.has_pad_deadzone[p] = true;
    }
  }
}

// Fetches each table once and hands it to the readers. A missing table is a null pointer, which
// they treat as a table with none of its keys, so no presence check is needed here. A new key read
// here must also be added to known_tables(), or it is applied and reported as unknown at the same
// time.
void read_document(const value& doc, UserSettings& s) {
  auto table = [&](const char* name) { return lookup_lenient(doc, name); };
  read_video(table("video"), s);
  read_audio(table("audio"), s);
  const value* hotkeys = table("hotkeys");
  // Both bounds are inclusive, and 0x2003E7 is 2098151 in decimal. A value outside leaves the
  // binding unset instead of clamping it.
  read_ranged(hotkeys, "rewind_pad", 0, 0x2003E7, s.has_rewind_pad, s.rewind_pad);
  read_ranged(hotkeys, "save_state_menu_pad", 0, 0x2003E7, s.has_save_state_menu_pad, s.save_state_menu_pad);
  read_bool(table("launcher"), "skip_launcher", s.has_skip_launcher, s.skip_launcher);
  const value* netplay = table("netplay");
  read_nonempty_string(netplay, "player_name", s.has_player_name, s.player_name);
  read_nonempty_string(netplay, "lobby_url", s.has_lobby_url, s.lobby_url);
  read_nonempty_path(table("bios"), "path", s.has_bios_path, s.bios_path);
  const value* disc = table("disc");
  read_nonempty_path(disc, "path", s.has_disc_path, s.disc_path);
  if (int32_t n = 0; int32_of(disc, "selected", n)) {
    // The smallest selection is 1: 0 and -3 both become 1, and the flag is raised with the
    // corrected value. There is no upper limit here, since the number of discs is not known at
    // this point.
    s.disc_selected = n < 1 ? 1 : n;
    s.has_disc_selected = true;
  }
  const value* memcard = table("memcard");
  read_nonempty_path(memcard, "dir", s.has_memcard_dir, s.memcard_dir);
  read_nonempty_path(memcard, "card1", s.has_memcard_card1, s.memcard_card1);
  read_nonempty_path(memcard, "card2", s.has_memcard_card2, s.memcard_card2);
  read_bool(memcard, "enable1", s.has_memcard_enable1, s.memcard_enable1);
  read_bool(memcard, "enable2", s.has_memcard_enable2, s.memcard_enable2);
  read_nonempty_string(table("localization"), "language", s.has_language, s.language);
  const value* tumblet = table("tumblet_timing");
  if (const std::string* w = string_of(tumblet, "mode")) {
    static const char* const kModes[] = {"stock", "off", "medium", "permissive", "easy", "custom"};
    // The word is lowered before the comparison and the lowered form is stored, so "Easy" matches
    // and is saved as "easy". Unlike the settings that keep a code, this one keeps the word
    // itself.
    const std::string mode = detail::lower(*w);
    for (const char* m : kModes) {
      if (mode == m) {
        s.tumblet_mode = mode;
        s.has_tumblet_mode = true;
      }
    }
  }
  read_ranged(tumblet, "extra_early", 0, 60, s.has_tumblet_extra_early, s.tumblet_extra_early);
  read_ranged(tumblet, "extra_late", 0, 60, s.has_tumblet_extra_late, s.tumblet_extra_late);
  read_controller(table("controller"), s);
}

// The tables of the file and the keys each may hold; anything else is
// reported.
using KeyList = std::vector<const char*>;
// Built once, on the first call, and shared afterwards. The list decides only what
// collect_unknown_keys() reports; it has no influence on which keys the readers apply.
const std::vector<std::pair<std::string, KeyList>>& known_tables() {
  static const std::vector<std::pair<std::string, KeyList>> kTables = [] {
    std::vector<std::pair<std::string, KeyList>> t = {
        {"video",
         {"renderer", "supersampling", "window_width", "antialiasing", "texture_filtering", "fmv_filter",
          "geometry_correction", "perspective_texturing", "crt_filter", "scanlines", "scanline_strength",
          "auto_skip_fmv", "turbo_loads", "fast_boot", "bios_hle", "fullscreen", "low_latency_input", "vsync",
          "frame_interpolation", "frame_interpolation_fps", "aspect_ratio", "adaptive_view", "rewind",
          "rewind_depth", "rewind_interval"}},
        {"audio", {"frequency", "spu_hq"}},
        {"hotkeys", {"rewind_pad", "save_state_menu_pad"}},
        {"launcher", {"skip_launcher"}},
        {"netplay", {"player_name", "lobby_url"}},
        {"bios", {"path"}},
        {"disc", {"path", "selected"}},
        {"memcard", {"dir", "card1", "card2", "enable1", "enable2"}},
        {"localization", {"language"}},
        {"tumblet_timing", {"mode", "extra_early", "extra_late"}},
        {"controller", {"multitap", "multitap_analog", "deadzone"}},
    };
    // The per-player keys are appended to the last entry, so "controller" must stay at the end of
    // the list above. A table added after it would receive the pad keys, and the real ones would
    // be reported as unknown.
    KeyList& pads = t.back().second;
    for (const auto* keys : {&kDevKeys, &kAnalogKeys, &kModeKeys, &kDzKeys}) pads.insert(pads.end(), keys->begin(), keys->end());
    return t;
  }();
  return kTables;
}

// Reports in three shapes: an unlisted table as "[name]", a top-level value as "name", and an
// unlisted key in a listed table as "[video] name". Only the names are gathered; nothing is
// rejected.
void collect_unknown_keys(const value& doc, UserSettings& s) {
  if (!doc.is_table()) return;
  for (const auto& [name, v] : doc.as_table()) {
    const KeyList* keys = nullptr;
    for (const auto& [table, list] : known_tables())
      if (table == name) keys = &list;
    // A listed name that does not hold a table, such as `video = 3`, is reported too, since none
    // of its keys can be read.
    if (!keys || !v.is_table()) {
      s.unknown_keys.push_back(v.is_table() ? "[" + name + "]" : name);
      continue;
    }
    for (const auto& [key, unused] : v.as_table()) {
      bool known = false;
      for (const char* k : *keys) known = known || key == k;
      if (!known) s.unknown_keys.push_back("[" + name + "] " + key);
    }
  }
}

// ---- writing ----------------------------------------------------------------

// A TOML basic string: quotes, backslashes and control characters escaped.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    // The unsigned copy matters for bytes from 0x80 up. Where char is signed they are negative and
    // would pass the `< 0x20` test, so UTF-8 text would be torn into escapes; as unsigned values
    // they go out unchanged.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (u < 0x20 || u == 0x7F) {
          static const char kHex[] = "0123456789ABCDEF";
          // Control characters without a short form get a four-digit escape. The first two digits
          // are always 00 and the byte supplies the rest: 0x1B ends in 1B and 0x7F in 7F.
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 15];
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// The generic form uses forward slashes, so a Windows path is written without a doubled backslash
// at every separator.
std::string quoted(const fs::path& p) { return quoted(p.generic_string()); }
const char* boolean_text(bool b) { return b ? "true" : "false"; }

// The stream's default float form; a plain integer gets ".0" so that it reads
// back as a float (inf and nan are TOML floats as written).
std::string float_text(double x) {
  std::ostringstream os;
  // The classic locale fixes the decimal point as '.'. Under a global locale with a decimal comma
  // the text would otherwise not be valid TOML.
  os.imbue(std::locale::classic());
  os << x;
  std::string s = os.str();
  // Text made only of digits and signs would read back as an integer: 1 becomes "1.0", while "0.5"
  // and "1e-05" already contain another character and stay as they are.
  if (s.find_first_not_of("+-0123456789") == std::string::npos) s += ".0";
  return s;
}

// One table under construction: its lines, written only when there is one
// (or when the table is always written).
class Table {
 public:
  // Only the pointer is kept, so the header must outlive the object; the callers pass string
  // literals.
  explicit Table(const char* header) : header_(header) {}
  template <typename V>
  void line(bool when, const char* prefix, const V& value_text) {
    // A setting whose flag is down leaves no line, so it stays unset when the file is read again.
    // The arguments are already evaluated by then, which means the value must be printable even
    // when it is not set.
    if (!when) return;
    lines_ += prefix;
    lines_ += value_text;
    lines_ += '\n';
  }
  void line(bool when, const std::string& prefix, const std::string& value_text) {
    // Passing c_str() selects the template above. Passing the std::string itself would select this
    // same overload again and never end.
    line(when, prefix.c_str(), value_text);
  }
  void emit(std::string& out, bool always, bool first) const {
    // With `always` the bare header is written even when no line was added. Otherwise an empty
    // table disappears, including its separating blank line.
    if (!always && lines_.empty()) return;
    if (!first) out += '\n';
    out += header_;
    out += '\n';
    out += lines_;
  }

 private:
  const char* header_;
  std::string lines_;
};

// Codes that match no constant are written as "software", so the file always holds a word that
// read_video() accepts. The two functions below do the same with "bicubic" and "raw".
std::string renderer_word(int32_t code) {
  return code == kRendererVulkan ? "vulkan" : code == kRendererOpenGL ? "opengl" : "software";
}
std::string fmv_word(uint32_t code) {
  return code == kFmvNearest ? "nearest" : code == kFmvBilinear ? "bilinear" : code == kFmvSharp ? "sharp" : "bicubic";
}
std::string crt_word(int32_t code) {
  return code == kCrtCrt ? "crt" : code == kCrtComposite ? "composite" : code == kCrtTrinitron ? "trinitron" : "raw";
}
// Goes by the sign of the code rather than by exact values, so any positive number is "on" and any
// negative one "adaptive".
std::string vsync_word(int32_t code) { return code == 0 ? "immediate" : code > 0 ? "on" : "adaptive"; }

// Builds the whole file from the struct alone, so a save drops the user's own comments and the
// entries listed in unknown_keys. The has_ flags decide which lines appear, which keeps values the
// user never set out of the file.
std::string settings_text(const UserSettings& s) {
  using std::to_string;
  std::string out =
      "# kestrovan user settings - written by the launcher. Safe to hand-edit.\n"
      "# Overrides the bundled game.toml; the command line overrides this file.\n"
      "\n";

  Table video("[video]");
  video.line(s.has_renderer, "renderer          = ", quoted(renderer_word(s.renderer)));
  video.line(s.has_supersampling, "supersampling     = ", to_string(s.supersampling));
  video.line(s.has_window_width, "window_width      = ", to_string(s.window_width));
  video.line(s.has_antialiasing, "antialiasing      = ", boolean_text(s.antialiasing));
  video.line(s.has_texture_filtering, "texture_filtering = ",
             quoted(std::string(s.texture_filtering == kTextureNearest ? "nearest" : "bilinear")));
  video.line(s.has_fmv_filter, "fmv_filter        = ", quoted(fmv_word(s.fmv_filter)));
  video.line(s.has_geometry_correction, "geometry_correction   = ", boolean_text(s.geometry_correction));
  video.line(s.has_perspective_texturing, "perspective_texturing = ", boolean_text(s.perspective_texturing));
  video.line(s.has_crt_filter, "crt_filter        = ", quoted(crt_word(s.crt_filter)));
  video.line(s.has_scanlines, "scanlines         = ", boolean_text(s.scanlines));
  video.line(s.has_scanline_strength, "scanline_strength = ", float_text(s.scanline_strength));
  video.line(s.has_auto_skip_fmv, "auto_skip_fmv     = ", boolean_text(s.auto_skip_fmv));
  video.line(s.has_fast_boot, "fast_boot         = ", boolean_text(s.fast_boot));
  video.line(s.has_bios_hle, "bios_hle          = ", boolean_text(s.bios_hle));
  video.line(s.has_fullscreen, "fullscreen        = ", to_string(s.fullscreen));
  video.line(s.has_low_latency_input, "low_latency_input = ", boolean_text(s.low_latency_input));
  video.line(s.has_vsync, "vsync             = ", quoted(vsync_word(s.vsync)));
  video.line(s.has_frame_interpolation, "frame_interpolation = ", boolean_text(s.frame_interpolation));
  video.line(s.has_frame_interpolation_fps, "frame_interpolation_fps = ", to_string(s.frame_interpolation_fps));
  video.line(s.has_aspect_ratio, "aspect_ratio      = ",
             quoted(to_string(s.aspect_ratio_w) + ":" + to_string(s.aspect_ratio_h)));
  video.line(s.has_adaptive_view, "adaptive_view     = ", boolean_text(s.adaptive_view));
  video.line(s.has_rewind, "rewind            = ", boolean_text(s.rewind));
  video.line(s.has_rewind_depth, "rewind_depth      = ", to_string(s.rewind_depth));
  video.line(s.has_rewind_interval, "rewind_interval   = ", to_string(s.rewind_interval));
  // The [video] header is always written, and as the first table it takes no blank line before it
  // because the heading comment already ends in one. [audio] is also always written; the later
  // tables appear only when they have a line.
  video.emit(out, true, true);

  Table audio("[audio]");
  audio.line(s.has_frequency, "frequency = ", to_string(s.frequency));
  audio.line(s.has_spu_hq, "spu_hq = ", boolean_text(s.spu_hq));
  audio.emit(out, true, false);

  Table hotkeys("[hotkeys]");
  hotkeys.line(s.has_rewind_pad, "rewind_pad = ", to_string(s.rewind_pad));
  hotkeys.line(s.has_save_state_menu_pad, "save_state_menu_pad = ", to_string(s.save_state_menu_pad));
  hotkeys.emit(out, false, false);

  Table launcher("[launcher]");
  launcher.line(s.has_skip_launcher, "skip_launcher = ", boolean_text(s.skip_launcher));
  launcher.emit(out, false, false);

  Table netplay("[netplay]");
  // The extra test matches read_nonempty_string(), which would ignore an empty name when reading
  // it back.
  netplay.line(s.has_player_name && !s.player_name.empty(), "player_name = ", quoted(s.player_name));
  netplay.line(s.has_lobby_url && !s.lobby_url.empty(), "lobby_url = ", quoted(s.lobby_url));
  netplay.emit(out, false, false);

  Table bios("[bios]");
  bios.line(s.has_bios_path, "path = ", quoted(s.bios_path));
  bios.emit(out, false, false);

  Table disc("[disc]");
  disc.line(s.has_disc_path, "path = ", quoted(s.disc_path));
  disc.line(s.has_disc_selected, "selected = ", to_string(s.disc_selected));
  disc.emit(out, false, false);

  Table memcard("[memcard]");
  memcard.line(s.has_memcard_dir, "dir     = ", quoted(s.memcard_dir));
  memcard.line(s.has_memcard_card1, "card1   = ", quoted(s.memcard_card1));
  memcard.line(s.has_memcard_card2, "card2   = ", quoted(s.memcard_card2));
  memcard.line(s.has_memcard_enable1, "enable1 = ", boolean_text(s.memcard_enable1));
  memcard.line(s.has_memcard_enable2, "enable2 = ", boolean_text(s.memcard_enable2));
  memcard.emit(out, false, false);

  Table controller("[controller]");
  // Key names come from the same arrays read_controller() uses, so reading and writing agree on
  // each player's keys.
  for (size_t p = 0; p < 5; ++p) {
    controller.line(s.has_pad_device[p], std::string(kDevKeys[p]) + " = ", quoted(s.pad_device[p]));
    controller.line(s.has_pad_mode[p], std::string(kModeKeys[p]) + "   = ",
                    quoted(std::string(pad_mode_to_string(s.pad_mode[p]))));
    controller.line(s.has_pad_deadzone[p], std::string(kDzKeys[p]) + " = ", to_string(s.pad_deadzone[p]));
  }
  controller.line(s.has_multitap, "multitap  = ", boolean_text(s.multitap));
  controller.line(s.has_multitap_analog, "multitap_analog = ", boolean_text(s.multitap_analog));
  // The shared dead zone is written only when the file had one: read back,
  // it fills every player without one of their own.
  controller.line(s.has_deadzone, "deadzone  = ", to_string(s.deadzone));
  controller.emit(out, false, false);

  Table localization("[localization]");
  localization.line(s.has_language, "language = ", quoted(s.language));
  localization.emit(out, false, false);

  Table tumblet("[tumblet_timing]");
  tumblet.line(s.has_tumblet_mode, "mode = ", quoted(s.tumblet_mode));
  tumblet.line(s.has_tumblet_extra_early, "extra_early = ", to_string(s.tumblet_extra_early));
  tumblet.line(s.has_tumblet_extra_late, "extra_late = ", to_string(s.tumblet_extra_late));
  tumblet.emit(out, false, false);
  return out;
}

// ---- game.toml [controller] edit ----------------------------------------------

bool is_bare_key(const std::string& key) {
  // The key is later pasted into the file without quotes, so it must be a TOML bare key. A dot
  // would create a nested key, and a blank, a quote or a line end would change the structure of
  // the line.
  if (key.empty()) return false;
  for (char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

size_t first_non_blank(const std::string& line) { return line.find_first_not_of(" \t"); }

bool is_table_header(const std::string& line) {
  // Matches both `[name]` and `[[name]]`, since either one ends the table before it. A line inside
  // a multi-line string can look the same, so callers must first check lines_outside_strings().
  const size_t i = first_non_blank(line);
  return i != std::string::npos && line[i] == '[';
}

// A table header `[key]` (not `[[key]]`) whose key is the single name
// "controller", bare or quoted, with blanks allowed around it as TOML allows.
bool is_controller_header(const std::string& line) {
  size_t i = first_non_blank(line);
  if (i == std::string::npos || line[i] != '[' || line.compare(i, 2, "[[") == 0) return false;
  i = line.find_first_not_of(" \t", i + 1);
  if (i == std::string::npos) return false;
  size_t after = 0;
  if (line[i] == '"' || line[i] == '\'') {
    const char q = line[i];
    // Twelve characters are the ten letters plus the two quotes, and both quotes must be of the
    // same kind.
    if (line.compare(i, 12, std::string(1, q) + "controller" + q) != 0) return false;
    after = i + 12;
  } else {
    if (line.compare(i, 10, "controller") != 0) return false;
    after = i + 10;
  }
  // Whatever follows the name must be the closing bracket, which rules out `[controllers]` and the
  // sub-table `[controller.pad]`. Text after the bracket, such as a comment, does not matter.
  after = line.find_first_not_of(" \t", after);
  return after != std::string::npos && line[after] == ']';
}

// For each line of `text` (split at LF), whether it starts outside a
// multi-line string, so that lines inside one are never taken for headers or
// keys. `text` is valid TOML.
std::vector<bool> lines_outside_strings(const std::string& text) {
  enum State { kCode, kComment, kBasic, kLiteral, kMultiBasic, kMultiLiteral };
  // The first line starts outside any string, and each LF adds one entry. The result therefore has
  // as many entries as the caller's split of the same text has lines, and the two can share an
  // index.
  std::vector<bool> out{true};
  State st = kCode;
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (c == '\n') {
      // Comments and single-line strings cannot pass a line end, so they are closed here. The
      // multi-line states carry on, and the next line is marked as inside a string.
      if (st == kComment || st == kBasic || st == kLiteral) st = kCode;
      out.push_back(st == kCode);
      continue;
    }
    switch (st) {
      case kCode:
        if (c == '#') {
          st = kComment;
        } else if (c == '"' || c == '\'') {
          // Three equal quotes open a multi-line string. An empty string `""` followed by
          // something else fails this test, opens a single-line string and closes it at its second
          // quote.
          const bool triple = text.compare(i, 3, std::string(3, c)) == 0;
          st = triple ? (c == '"' ? kMultiBasic : kMultiLiteral) : (c == '"' ? kBasic : kLiteral);
          if (triple) i += 2;
        }
        break;
      case kComment: break;
      case kBasic:
        // The character after a backslash is skipped, so an escaped quote does not end the string.
        if (c == '\\') ++i;
        else if (c == '"') st = kCode;
        break;
      case kLiteral:
        if (c == '\'') st = kCode;
        break;
      case kMultiBasic:
      case kMultiLiteral: {
        const char q = st == kMultiBasic ? '"' : '\'';
        if (st == kMultiBasic && c == '\\') {
          // A backslash at the end of a line must not swallow the LF: the loop has to see it to
          // add the entry for the next line, or every later index would be off by one.
          if (i + 1 < n && text[i + 1] != '\n') ++i;
        } else if (text.compare(i, 3, std::string(3, q)) == 0) {
          // Up to two more quotes may belong to the string before the end.
          size_t run = 3;
          while (run < 5 && i + run < n && text[i + run] == q) ++run;
          // Skips the whole closing run, less the one step the loop adds. For five quotes in a
          // row, run is 5 and i moves by 4, so the last two are not mistaken for the start of a
          // new string.
          i += run - 1;
          st = kCode;
        }
        break;
      }
    }
  }
  return out;
}

// True when `text` parses and its [controller] table holds `key` = `value`.
bool holds_controller_bool(const std::string& text, const std::string& shown, const std::string& key, bool want) {
  // Parses the edited text afresh instead of relying on the line scan. An exception from the
  // parser, a missing key, a value of another type and the wrong boolean all count as failure.
  try {
    std::istringstream in(text);
    const value doc = toml::parse(in, shown);
    const value* t = lookup_lenient(doc, "controller");
    const value* v = t ? lookup_lenient(*t, key.c_str()) : nullptr;
    return v && v->is_boolean() && v->as_boolean() == want;
  } catch (...) {
    return false;
  }
}

void refuse_edit(const fs::path& path, const std::string& why) {
  // This only prints the reason; the caller still has to return false without writing.
  std::fprintf(stderr, "kestrovan: WARNING: %s: [controller] not edited: %s\n", path.string().c_str(), why.c_str());
}

bool is_blank_or_comment(const std::string& line) {
  const size_t i = first_non_blank(line);
  return i == std::string::npos || line[i] == '#';
}

// `key`, then spaces or tabs, then '='.
bool is_key_line(const std::string& line, const std::string& key) {
  // The key must be followed by '=' after optional blanks, so looking for "pad1" does not match
  // `pad10 = true`. Quoted spellings of the key are not recognised here.
  const size_t i = first_non_blank(line);
  if (i == std::string::npos || line.compare(i, key.size(), key) != 0) return false;
  const size_t after = line.find_first_not_of(" \t", i + key.size());
  return after != std::string::npos && line[after] == '=';
}

}  // namespace

// The result tells the outcomes apart: an empty path or a missing file gives plain defaults,
// `unusable` carries the reason why a file could not be read, and `parse_error` marks text that is
// not valid TOML. Settings are applied only after the whole document has parsed, so a broken file
// never leaves a partial set.
UserSettings load_user_settings(const fs::path& path) {
  UserSettings s;
  std::error_code ec;
  if (path.empty()) return s;
  // What is not a regular file is never opened: a named pipe would wait for
  // a writer, a device could be read without end.
  if (const std::string kind = platform::non_regular_kind(path.string()); !kind.empty()) {
    s.unusable = "is " + kind;
    return s;
  }
  const fs::file_status st = fs::status(path, ec);
  // A missing file may be reported through the error code as well, and that is an ordinary first
  // start, not a failure. Other errors, such as a denied folder, are passed on to the caller.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    s.unusable = "cannot be examined (" + ec.message() + ")";
    return s;
  }
  if (!fs::exists(st)) return s;
  // This early check can name the actual size in the message. If the size cannot be obtained the
  // code goes on, because the read below has the same limit.
  if (const std::uintmax_t size = fs::file_size(path, ec); !ec && size > detail::kMaxConfigFileSize) {
    s.unusable = "is too large (" + std::to_string(size) + " bytes, at most " +
                 std::to_string(detail::kMaxConfigFileSize) + " bytes)";
    return s;
  }
  std::string text, why;
  int err = 0;
  // The limit and the file kind are tested again during the read, since the file can grow or be
  // replaced after the checks above.
  if (!platform::read_regular_file(path.string(), detail::kMaxConfigFileSize, &text, &why, &err)) {
    if (err == ENOENT) return s;  // gone since it was examined
    if (err == EFBIG) s.unusable = "is too large (at most " + std::to_string(detail::kMaxConfigFileSize) + " bytes)";
    else if (err == EINVAL || err == EISDIR) s.unusable = "is not a regular file";
    else s.unusable = "cannot be read (" + why + ")";
    return s;
  }
  value doc;
  try {
    // The TOML library reads past its buffer on some invalid sequences, so
    // the text is checked before the parser sees it.
    if (platform::utf8_first_invalid(text) != std::string::npos) throw std::runtime_error("not UTF-8");
    // The path is passed along as the source name for the parser; the text comes from memory, so
    // the file is not opened a second time.
    std::istringstream in(text);
    doc = toml::parse(in, path.string());
  } catch (...) {
    // Not TOML: nothing of the file is used.
    s.parse_error = true;
    return s;
  }
  read_document(doc, s);
  collect_unknown_keys(doc, s);
  return s;
}

// The text is complete before the write starts, and the result of that write is what the caller
// gets. Folders for a new path are created first.
bool save_user_settings(const fs::path& path, const UserSettings& settings) {
  std::error_code ec;
  if (path.has_parent_path()) platform::create_folders_durable(path.parent_path());  // a failure shows in the write
  return platform::write_file_atomic(path, settings_text(settings));
}

// Sets one boolean while keeping the rest of the text, comments included, which a parse and
// rewrite would lose. The steps are: read, bring line ends to LF, check that it parses, edit by
// lines, parse again, then write. Each failure before the write returns false with the file
// untouched. A missing file counts as empty text and can be created this way.
bool upsert_game_toml_controller_bool(const fs::path& path, const std::string& key, bool value) {
  if (!is_bare_key(key)) return false;
  std::string text;
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (fs::exists(st)) {
    // A file that exists but cannot be read is left alone: rewriting it from
    // an empty text would destroy it.
    try {
      text = detail::read_config_text(path, path.string());
    } catch (const std::exception&) {
      return false;
    }
  } else if (ec && ec != std::errc::no_such_file_or_directory) {
    // Any error other than a missing file means its content is unknown, so nothing is written over
    // it.
    return false;
  }
  // Line ends arrive as LF.
  std::string lf;
  lf.reserve(text.size());
  // Only a CR directly before an LF is dropped; a lone CR stays. The edited file is therefore
  // written with LF ends even if it came with CRLF.
  for (size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) lf += text[i];
  text.swap(lf);

  // Only a file that parses is edited: a text scan of a broken one could
  // rewrite anything.
  try {
    std::istringstream in(text);
    // The full type name is needed because the parameter `value` hides the alias of the same name
    // in this function.
    const toml::value doc = toml::parse(in, path.string());
    const toml::value* table = lookup_lenient(doc, "controller");
    if (table && !table->is_table()) {
      refuse_edit(path, "\"controller\" is not a table");
      return false;
    }
  } catch (const std::exception&) {
    refuse_edit(path, "the file is not valid TOML");
    return false;
  }

  const std::string new_line = key + " = " + (value ? "true" : "false");
  std::vector<std::string> lines;
  // Splits at each LF and keeps empty pieces: "a\nb\n" gives "a", "b" and "". An empty text gives
  // one empty line, so `lines` is never empty.
  for (size_t start = 0;;) {
    const size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  // A text ending in LF splits into a last empty piece, which the join below
  // turns back into that final LF.
  const std::vector<bool> code = lines_outside_strings(text);
  auto code_line = [&](size_t i) { return i < code.size() && code[i]; };
  // Ends up as the index of the [controller] line, or as lines.size() when there is none.
  size_t header = 0;
  while (header < lines.size() && !(code_line(header) && is_controller_header(lines[header]))) ++header;

  std::string out;
  if (header == lines.size()) {
    // With no header found, a new table goes at the end: "a = 1" becomes "a = 1", a blank line,
    // the header and the key. If the file defines controller in another form, such as an inline
    // table, this would define it twice, and the check before the write has to catch that.
    out = text;
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += "\n[controller]\n" + new_line + "\n";
  } else {
    // The table's lines run from header + 1 up to, but not including, `end`, which is the next
    // table header or the end of the file. Without this limit a key of the same name in a later
    // table could be changed.
    size_t end = header + 1;
    while (end < lines.size() && !(code_line(end) && is_table_header(lines[end]))) ++end;
    bool replaced = false;
    for (size_t i = header + 1; i < end && !replaced; ++i) {
      if (!code_line(i) || is_blank_or_comment(lines[i]) || !is_key_line(lines[i], key)) continue;
      // The whole line is replaced, so its indentation and any comment behind the old value go
      // with it.
      lines[i] = new_line;
      replaced = true;
    }
    if (!replaced) {
      // The new key goes after the last non-blank line of the table. With the header at 3, a key
      // at 4, a blank at 5 and the next header at 6, `at` is 5, so the blank line still separates
      // the tables. In an empty table it goes directly below the header.
      size_t at = header + 1;
      for (size_t i = header + 1; i < end; ++i)
        if (first_non_blank(lines[i]) != std::string::npos) at = i + 1;
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), new_line);
    }
    // LF is put between lines and not after the last one, so a file without a final line end stays
    // without one unless the new line's position changes the last piece.
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i) out += '\n';
      out += lines[i];
    }
  }
  // The edit must give a file that parses with the key set; anything else
  // (a value spanning lines, a quoted key) leaves the file as it was.
  if (!holds_controller_bool(out, path.string(), key, value)) {
    refuse_edit(path, "the edited text would not hold the key as a boolean");
    return false;
  }
  return platform::write_file_atomic(path, out);
}

}  // namespace KestrovanV4
