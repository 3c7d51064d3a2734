/*
 * Loads a game's TOML configuration into GameConfig and supplies the text reading and parsing
 * helpers that the BIOS profile reader shares. load_game_config checks and parses the file, takes
 * values left out of [game] from the executable's header, then reads the build settings and hands
 * the same document to parse_runtime_block. That function runs one reader per section on a single
 * RuntimeConfig, in a fixed order that decides which of two overlapping keys wins. Absent optional
 * keys keep the defaults, and a rejected value throws, so a caller never receives a half-read
 * configuration.
 */
#include "config/config_loader.h"

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "config/config_toml.h"
#include "config/ps1_exe_parser.h"
#include "platform/directory.h"
#include "platform/utf8_text.h"

namespace KestrovanV4 {
namespace fs = std::filesystem;
using toml::value;
using namespace detail;

namespace detail {

// Throws in every case, so callers rely on control not returning after it.
void fail(const std::string& message) { throw std::runtime_error(message); }

std::string read_config_text(const fs::path& path, const std::string& shown) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  // Refuses an oversized file before any of it is read. A failed size query is not reported here,
  // because the read below gives the reason. The read has the same limit, which covers a file that
  // grows in between.
  if (!ec && size > kMaxConfigFileSize)
    fail(fmt::format("{}: file too large ({} bytes, at most {} bytes)", shown, size, kMaxConfigFileSize));
  // Opened without waiting: a pipe or device in the file's place is refused.
  std::string text, why;
  int err = 0;
  if (!platform::read_regular_file(path.string(), kMaxConfigFileSize, &text, &why, &err)) {
    // The loaders have already seen a directory entry at this path, so ENOENT here means a
    // dangling link or a file that has since gone.
    if (err == ENOENT || err == EISDIR || err == EINVAL) fail(fmt::format("{}: not a regular file", shown));
    if (err == EFBIG) fail(fmt::format("{}: file too large (at most {} bytes)", shown, kMaxConfigFileSize));
    fail(fmt::format("{}: cannot read file ({})", shown, why));
  }
  // The TOML library reads past its buffer on some invalid sequences, so the
  // text is checked before any parser sees it.
  if (const size_t bad = platform::utf8_first_invalid(text); bad != std::string::npos)
    fail(fmt::format("{}: not valid UTF-8 (first bad byte at offset {})", shown, bad));
  return text;
}

// Changes one byte at a time; the cast is needed because tolower is undefined for negative char
// values.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace detail

namespace {

// Joining with an absolute `text` discards `root`, so absolute paths pass through unchanged.
fs::path resolve(const fs::path& root, const std::string& text) { return fs::absolute(root / fs::path(text)); }

// Integer key checked against [lo, hi] before it is narrowed.
int64_t ranged(const value& v, int64_t lo, int64_t hi, const std::string& message_prefix) {
  // The comparison uses the full 64 bits. A debug_port of 65537 is therefore refused instead of
  // turning into 1 when narrowed to 16 bits.
  const int64_t n = integer(v);
  // The prefix already ends in ": " or a space, and the offending number is appended to it.
  if (n < lo || n > hi) fail(fmt::format("{}{}", message_prefix, n));
  return n;
}

// Written out by hand so that the result does not depend on the C locale.
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The [game] id names files later (the persisted option values), so it must be
// a plain file name.
void check_game_id(const std::string& id, const std::string& file) {
  if (game_id_is_file_name(id)) return;
  std::string shown;
  for (char c : id) {
    const auto u = static_cast<unsigned char>(c);
    // Control characters are shown as '?' so that a bad id cannot break up the error message.
    shown += (u < 0x20 || u == 0x7F) ? '?' : c;
  }
  fail(fmt::format("{}: [game] id '{}' is not usable as a file name (it must not contain '/', '\\', '..', "
                   "NUL or control characters)",
                   file, shown));
}

// Accepts only a relative path that cannot climb out of the project. An empty string passes.
void check_persist_dir(const std::string& dir) {
  const char* key = "runtime.overlay_capture_persist_dir";
  // C file functions stop at a NUL, so the path they open would differ from the one checked below.
  if (dir.find('\0') != std::string::npos) fail(fmt::format("{} must not contain a NUL byte", key));
  // Refuses "/x", "\x" and a drive prefix such as "C:x" on every platform, so that a configuration
  // means the same everywhere.
  if (!dir.empty() && (dir[0] == '/' || dir[0] == '\\' || (dir.size() >= 2 && dir[1] == ':' && is_ascii_letter(dir[0]))))
    fail(fmt::format("{} must be project-relative", key));
  size_t start = 0;
  // Walks the components between either kind of slash. "a/../b" is refused while "a..b" passes,
  // because only a whole component equal to ".." counts. The loop includes start == size, and ends
  // because a last component sets start to size + 1.
  while (start <= dir.size()) {
    size_t end = dir.find_first_of("/\\", start);
    if (end == std::string::npos) end = dir.size();
    if (dir.compare(start, end - start, "..") == 0 && end - start == 2)
      fail(fmt::format("{} must stay inside the project", key));
    start = end + 1;
  }
}

// Validates one route completely before appending it to `routes`, which also holds the routes read
// earlier and is what the duplicate check searches.
void read_warm_cd_route(const value& t, const std::string& label, std::vector<RuntimeConfig::WarmCdRoute>& routes) {
  if (!t.contains("arm_lba") || !t.contains("lbas")) fail(label + " arm_lba and lbas are required");
  RuntimeConfig::WarmCdRoute route;
  const int64_t arm = integer(t.as_table().at("arm_lba"));
  if (arm < 0 || arm > 2147483647) fail(fmt::format("{} arm_lba out of range: {}", label, arm));
  route.arm_lba = static_cast<int32_t>(arm);
  // The whole list is fetched as 64-bit integers, so each entry can be range-checked before it is
  // narrowed. An element of another type makes the library throw.
  const auto lbas = toml::get<std::vector<int64_t>>(t.as_table().at("lbas"));
  if (lbas.empty() || lbas.size() > 64) fail(label + " lbas must contain 1..64 entries");
  for (int64_t lba : lbas) {
    if (lba < 0 || lba > 2147483647) fail(fmt::format("{} LBA out of range: {}", label, lba));
    route.lbas.push_back(static_cast<int32_t>(lba));
  }
  // When the key is absent the route keeps the default of its struct.
  if (const value* v = lookup(t, "instant_max_per_frame")) {
    const int64_t n = integer(*v);
    if (n < 1 || n > 4096) fail(fmt::format("{} instant_max_per_frame out of range (1..4096): {}", label, n));
    route.instant_max_per_frame = static_cast<int32_t>(n);
  }
  // Two routes clash when both the arm LBA and the first listed LBA agree. With arm 100, the lists
  // [200, 201] and [200, 300] clash, but [200] and [300] may stand together. front() is valid
  // because empty lists were refused above.
  for (const auto& other : routes)
    if (other.arm_lba == route.arm_lba && other.lbas.front() == route.lbas.front())
      fail(fmt::format("{} duplicates route arm {} / first LBA {}", label, route.arm_lba, route.lbas.front()));
  routes.push_back(std::move(route));
}

// Matches `text` against a word list; -1 index when absent.
template <size_t N>
int word_index(const std::string& text, const char* const (&words)[N]) {
  // The comparison is case-sensitive, and the index found is stored as the setting's code. The
  // order of words in each caller's list therefore fixes the numeric values and must not be
  // changed on its own.
  for (size_t i = 0; i < N; ++i)
    if (text == words[i]) return static_cast<int>(i);
  return -1;
}

void read_localization(const value& t, RuntimeConfig& rc) {
  if (const value* v = lookup(t, "language")) rc.language = str(*v);
  // Read second, so "default" wins when both keys are present. A language in [runtime] overrides
  // either one, since that section is read later.
  if (const value* v = lookup(t, "default")) rc.language = str(*v);
  if (const value* v = lookup(t, "languages"); v && v->is_array()) {
    for (const value& e : v->as_array()) {
      const value* code = lookup(e, "code");
      // An entry without a code is skipped, not refused. An empty code is dropped further down as
      // well, so every option kept has a code.
      if (!code) continue;
      RuntimeConfig::LanguageOption opt;
      opt.code = str(*code);
      const value* label = lookup(e, "label");
      // A language without a label is shown under its code.
      opt.label = label ? str(*label) : opt.code;
      if (!opt.code.empty()) rc.languages.push_back(std::move(opt));
    }
  }
}

// Fills the settings from [runtime]. The has_ flags record that the file gave a value, which the
// value alone cannot show when it equals the default.
void read_runtime(const value& t, const fs::path& root, RuntimeConfig& rc) {
  if (const value* v = lookup(t, "language")) rc.language = str(*v);
  if (const value* v = lookup(t, "debug_port")) {
    rc.debug_port = static_cast<uint16_t>(ranged(*v, 0, 65535, "[runtime] debug_port out of range (0..65535): "));
    rc.has_debug_port = true;
  }
  if (const value* v = lookup(t, "window_title")) {
    rc.window_title = str(*v);
    rc.has_window_title = true;
  }
  if (const value* v = lookup(t, "controller")) {
    // Lowered before the check, so "DualShock" is accepted and stored as "dualshock".
    rc.controller = lower(str(*v));
    if (rc.controller != "digital" && rc.controller != "dualshock")
      fail(fmt::format("[runtime] controller must be 'digital' or 'dualshock', got '{}'", rc.controller));
    rc.has_controller = true;
  }
  if (const value* v = lookup(t, "memcard_dir")) {
    rc.memcard_dir = resolve(root, str(*v));
    rc.has_memcard_dir = true;
  }
  if (const value* v = lookup(t, "disc_speed")) {
    rc.disc_speed = str(*v);
    rc.has_disc_speed = true;
  }
  if (const value* v = lookup(t, "instant_max_per_frame")) {
    rc.instant_max_per_frame =
        static_cast<uint32_t>(ranged(*v, 1, 4096, "[runtime] instant_max_per_frame out of range (1..4096): "));
    rc.has_instant_max_per_frame = true;
  }
  if (const value* v = lookup(t, "warm_cd_route")) {
    std::fputs("kestrovan: warning: [runtime.warm_cd_route] is deprecated; use [[runtime.warm_cd_routes]]\n", stderr);
    // The single route goes in before the list below is read, so a list entry that repeats it is
    // refused as a duplicate.
    read_warm_cd_route(*v, "[runtime.warm_cd_route]", rc.warm_cd_routes);
  }
  if (const value* v = lookup(t, "warm_cd_routes")) {
    if (!v->is_array() || v->as_array().empty() || v->as_array().size() > 16)
      fail("[[runtime.warm_cd_routes]] must contain 1..16 routes");
    const auto& entries = v->as_array();
    for (size_t i = 0; i < entries.size(); ++i) {
      if (!entries[i].is_table()) fail("[[runtime.warm_cd_routes]] entries must be tables");
      read_warm_cd_route(entries[i], fmt::format("[[runtime.warm_cd_routes]] entry {}", i), rc.warm_cd_routes);
    }
  }
  // Pairs each key with the member it sets. A new plain switch needs only a row here; keys absent
  // from the file leave their members untouched.
  const std::pair<const char*, bool*> switches[] = {
      {"fast_boot", &rc.fast_boot},         {"openbios", &rc.openbios},
      {"bios_hle", &rc.bios_hle},           {"bios_hle_keep_intro", &rc.bios_hle_keep_intro},
      {"hle_scheduler", &rc.hle_scheduler}, {"overlay_cache", &rc.overlay_cache},
      {"overlay_capture_history", &rc.overlay_capture_history},
  };
  for (const auto& [key, member] : switches)
    if (const value* v = lookup(t, key)) *member = boolean(*v);
  if (const value* v = lookup(t, "overlay_capture_persist_dir")) {
    rc.overlay_capture_persist_dir = str(*v);
    check_persist_dir(rc.overlay_capture_persist_dir);
  }
  if (const value* v = lookup(t, "turbo_loads")) rc.turbo_loads = boolean(*v);
  if (const value* v = lookup(t, "offer_turbo_loads")) rc.offer_turbo_loads = boolean(*v);
  if (const value* v = lookup(t, "turbo_audio_sink")) rc.turbo_audio_sink = boolean(*v);
  if (const value* v = lookup(t, "idle_skip")) rc.idle_skip = boolean(*v);
  if (const value* v = lookup(t, "overlay_autocompile_cmd")) {
    rc.overlay_autocompile_cmd = str(*v);
    // An empty command counts as not set, so a file can name the key without enabling it.
    rc.has_overlay_autocompile_cmd = !rc.overlay_autocompile_cmd.empty();
  }
  if (const value* v = lookup(t, "overlay_autocompile_cmd_tcc")) {
    rc.overlay_autocompile_cmd_tcc = str(*v);
    rc.has_overlay_autocompile_cmd_tcc = !rc.overlay_autocompile_cmd_tcc.empty();
  }
  if (const value* v = lookup(t, "overlay_backend")) rc.overlay_backend = str(*v);
  if (const value* v = lookup(t, "overlay_region_floor")) {
    constexpr const char* kRange =
        "[runtime] overlay_region_floor out of range (0x10000..0x1FFFFF physical, KSEG0/KSEG1 prefix allowed): ";
    // The floor may be a TOML integer or a hex string. Both forms end in the same 32-bit value
    // before the range check.
    uint32_t floor = 0;
    if (v->is_integer()) {
      floor = static_cast<uint32_t>(ranged(*v, 0, 0xFFFFFFFF, kRange));
    } else {
      floor = parse_hex(str(*v), "runtime.overlay_region_floor");  // any other type: the library's type error
    }
    // The mask removes the segment bits: 0x80098000 is checked as 0x00098000 and passes, while
    // 0x80008000 becomes 0x8000 and is too low. The value stored below keeps its prefix as
    // written.
    const uint32_t phys = floor & 0x1FFFFFFF;
    if (phys < 0x10000 || phys > 0x1FFFFF) fail(fmt::format("{}0x{:08X}", kRange, floor));
    rc.overlay_region_floor = floor;
    rc.has_overlay_region_floor = true;
  }
  if (const value* v = lookup(t, "overlay_native_block"))
    for (uint32_t a : hex_list(*v, "runtime.overlay_native_block")) rc.overlay_native_block.push_back(a);
}

void read_tumblet_timing(const value& t, RuntimeConfig& rc) {
  // Set by the mere presence of the section, even an empty one.
  rc.has_tumblet_timing = true;
  if (const value* v = lookup(t, "mode")) rc.tumblet_mode = lower(str(*v));
  const std::pair<const char*, int32_t*> extras[] = {{"extra_early", &rc.tumblet_extra_early},
                                                     {"extra_late", &rc.tumblet_extra_late}};
  for (const auto& [key, member] : extras)
    if (const value* v = lookup(t, key))
      *member = static_cast<int32_t>(ranged(*v, 0, 60, fmt::format("[tumblet_timing] {} out of range (0..60): ", key)));
}

// Reads the display settings. Word settings become small integer codes through word_index, and
// most numbers are refused when out of range, though scanline_strength is clamped.
void read_video(const value& t, RuntimeConfig& rc) {
  if (const value* v = lookup(t, "supersampling"))
    rc.supersampling = static_cast<uint32_t>(ranged(*v, 1, 4, "[video] supersampling out of range (1..4): "));
  if (const value* v = lookup(t, "window_width"))
    rc.window_width = static_cast<uint32_t>(ranged(*v, 640, 7680, "[video] window_width out of range (640..7680): "));
  if (const value* v = lookup(t, "antialiasing")) rc.antialiasing = boolean(*v);
  if (const value* v = lookup(t, "texture_filtering")) {
    static const char* const kWords[] = {"nearest", "bilinear"};
    const std::string s = str(*v);
    const int code = word_index(s, kWords);
    if (code < 0) fail(fmt::format("[video] texture_filtering must be \"nearest\" or \"bilinear\": {}", s));
    rc.texture_filtering = code;
  }
  if (const value* v = lookup(t, "fmv_filter")) {
    static const char* const kWords[] = {"nearest", "bilinear", "sharp", "bicubic"};
    const std::string s = str(*v);
    const int code = word_index(s, kWords);
    if (code < 0)
      fail(fmt::format("[video] fmv_filter must be \"nearest\", \"bilinear\", \"sharp\" or \"bicubic\": {}", s));
    rc.fmv_filter = code;
  }
  if (const value* v = lookup(t, "renderer")) {
    static const char* const kWords[] = {"software", "opengl", "vulkan"};
    const std::string s = str(*v);
    const int code = word_index(s, kWords);
    if (code < 0) fail(fmt::format("[video] renderer must be \"software\", \"opengl\" or \"vulkan\": {}", s));
    rc.renderer = code;
  }
  const std::pair<const char*, bool*> switches[] = {{"offer_vulkan", &rc.offer_vulkan},
                                                    {"geometry_correction", &rc.geometry_correction},
                                                    {"perspective_texturing", &rc.perspective_texturing},
                                                    {"pgxp_cpu_mode", &rc.pgxp_cpu_mode}};
  for (const auto& [key, member] : switches)
    if (const value* v = lookup(t, key)) *member = boolean(*v);
  if (const value* v = lookup(t, "pgxp_tolerance")) rc.pgxp_tolerance = floating(*v);
  if (const value* v = lookup(t, "crt_filter")) {
    // The stored codes are the positions here: "raw" is 0 and "trinitron" is 3.
    static const char* const kWords[] = {"raw", "crt", "composite", "trinitron"};
    const std::string s = str(*v);
    const int code = word_index(s, kWords);
    if (code < 0) fail(fmt::format("[video] crt_filter must be \"raw\"|\"crt\"|\"composite\"|\"trinitron\": {}", s));
    rc.crt_filter = code;
  }
  if (const value* v = lookup(t, "scanlines")) rc.scanlines = boolean(*v);
  if (const value* v = lookup(t, "scanline_strength")) {
    const double s = floating(*v);
    // Clamped, not refused: 1.5 becomes 1.0 and -0.2 becomes 0.0.
    rc.scanline_strength = s < 0.0 ? 0.0 : (s > 1.0 ? 1.0 : s);
  }
  if (const value* v = lookup(t, "auto_skip_fmv")) rc.auto_skip_fmv = boolean(*v);
  if (const value* v = lookup(t, "offer_skip_fmv")) rc.offer_skip_fmv = boolean(*v);
  if (const value* v = lookup(t, "fmv_skip_total_table")) rc.fmv_skip_total_table = low32(*v);
  if (const value* v = lookup(t, "fmv_skip_movie_id")) rc.fmv_skip_movie_id = low32(*v);
  if (const value* v = lookup(t, "fmv_skip_end_total")) rc.fmv_skip_end_total = low32(*v);
  if (const value* v = lookup(t, "fmv_skip_no_xa")) rc.fmv_skip_no_xa = boolean(*v);
  if (const value* v = lookup(t, "fmv_skip_no_xa_hold")) {
    rc.fmv_skip_no_xa_hold = low32(*v);
    if (rc.fmv_skip_no_xa_hold < 4 || rc.fmv_skip_no_xa_hold > 3600)
      fail("[video] fmv_skip_no_xa_hold must be between 4 and 3600 vblanks");
  }
  if (const value* v = lookup(t, "low_latency_input")) rc.low_latency_input = boolean(*v);
  if (const value* v = lookup(t, "vsync")) {
    const std::string s = str(*v);
    // Several words share one meaning, so this is a chain of comparisons and not a word list.
    if (s == "on" || s == "vsync") {
      rc.vsync = kVsyncOn;
    } else if (s == "off" || s == "immediate") {
      rc.vsync = kVsyncOff;
    } else if (s == "adaptive") {
      rc.vsync = kVsyncAdaptive;
    } else {
      fail(fmt::format("[video] vsync must be \"on\"|\"off\"|\"immediate\"|\"adaptive\": {}", s));
    }
  }
  if (const value* v = lookup(t, "frame_interpolation")) rc.frame_interpolation = boolean(*v);
  if (const value* v = lookup(t, "frame_interpolation_fps")) {
    rc.frame_interpolation_fps = low32_signed(*v);
    // Zero is let through as the display's own rate. Anything else under 90, negative numbers
    // included, is refused.
    if (rc.frame_interpolation_fps != 0 && rc.frame_interpolation_fps < 90)
      fail("[video] frame_interpolation_fps must be 0 (display) or >= 90");
  }
  if (const value* v = lookup(t, "offer_frame_interpolation")) rc.offer_frame_interpolation = boolean(*v);
  if (const value* v = lookup(t, "aspect_ratio")) {
    const std::string s = str(*v);
    // The two members change only when the text is accepted.
    if (!parse_aspect_ratio(s, rc.aspect_ratio_w, rc.aspect_ratio_h))
      fail(fmt::format(
          "[video] aspect_ratio must be \"W:H\", no narrower than 4:3 and no wider than 32:9 (e.g. \"4:3\", \"16:9\"): {}",
          s));
  }
}

void read_audio(const value& t, RuntimeConfig& rc) {
  if (const value* v = lookup(t, "buffer_ms"))
    rc.buffer_ms = static_cast<uint32_t>(ranged(*v, 30, 500, "[audio] buffer_ms out of range (30..500): "));
  if (const value* v = lookup(t, "spu_hq")) rc.spu_hq = boolean(*v);
}

void read_controller(const value& t, RuntimeConfig& rc) {
  // Fixed order: a word key overrides an analog flag, a per-player key the
  // default one, wherever they stand in the file.
  auto flag_mode = [](const value& v) { return boolean(v) ? kPadModeAnalog : kPadModeDigital; };
  // Sets both players, and the steps below then replace one or both. For example, p1_analog = true
  // together with default_mode = "digital" leaves player 1 digital, because the word key is read
  // after the flag.
  if (const value* v = lookup(t, "default_analog")) {
    rc.p1_mode = rc.p2_mode = flag_mode(*v);
    rc.has_pad_modes = true;
  }
  if (const value* v = lookup(t, "p1_analog")) {
    rc.p1_mode = flag_mode(*v);
    rc.has_pad_modes = true;
  }
  if (const value* v = lookup(t, "p2_analog")) {
    rc.p2_mode = flag_mode(*v);
    rc.has_pad_modes = true;
  }
  if (const value* v = lookup(t, "default_mode")) {
    // A word that is neither "analog" nor "digital" gives analog here, apart from "hybrid", which
    // throws.
    rc.p1_mode = rc.p2_mode = pad_mode_from_string(str(*v), kPadModeAnalog);
    rc.has_pad_modes = true;
  }
  if (const value* v = lookup(t, "p1_mode")) {
    rc.p1_mode = pad_mode_from_string(str(*v), kPadModeAnalog);
    rc.has_pad_modes = true;
  }
  if (const value* v = lookup(t, "p2_mode")) {
    rc.p2_mode = pad_mode_from_string(str(*v), kPadModeAnalog);
    rc.has_pad_modes = true;
  }
  if (const value* v = lookup(t, "p1_device")) {
    rc.p1_device = str(*v);
    // An empty device name is stored but counts as not set.
    rc.has_p1_device = !rc.p1_device.empty();
  }
  if (const value* v = lookup(t, "p2_device")) {
    rc.p2_device = str(*v);
    rc.has_p2_device = !rc.p2_device.empty();
  }
  if (const value* v = lookup(t, "lock_mode")) rc.lock_mode = boolean(*v);
  if (const value* v = lookup(t, "lock_device")) rc.lock_device = boolean(*v);
  if (const value* v = lookup(t, "deadzone")) {
    rc.deadzone = static_cast<uint32_t>(ranged(*v, 0, 32767, "[controller] deadzone out of range (0..32767): "));
    rc.has_deadzone = true;
  }
  if (const value* v = lookup(t, "multitap_port")) {
    rc.multitap_port = static_cast<int32_t>(ranged(*v, 1, 2, "[controller] multitap_port must be 1 or 2, got "));
    rc.has_multitap_port = true;
  }
  if (const value* v = lookup(t, "multitap_analog")) {
    rc.multitap_analog = boolean(*v);
    rc.has_multitap_analog = true;
  }
  if (const value* v = lookup(t, "legacy_pad_config")) rc.legacy_pad_config = boolean(*v);
  if (const value* v = lookup(t, "anti_deadzone")) {
    rc.anti_deadzone =
        static_cast<uint32_t>(ranged(*v, 0, 32767, "[controller] anti_deadzone out of range (0..32767): "));
    rc.has_anti_deadzone = true;
  }
}

}  // namespace

// Refuses ".." anywhere in the id, so "a..b" fails here although check_persist_dir would take it
// as a folder name. Bytes from 0x80 up pass, which allows UTF-8 names, and so does an empty id.
bool game_id_is_file_name(const std::string& id) {
  if (id.find("..") != std::string::npos) return false;
  for (char c : id) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == '/' || c == '\\') return false;
  }
  return true;
}

// Converts the leading hex number and ignores whatever follows it. Leading spaces, a sign and a
// "0x" prefix are optional: "0x80010000" and "80010000" give the same value, and "12zz" gives
// 0x12. Text without digits, or a number above 0xFFFFFFFF, is refused with the name of the field.
uint32_t parse_hex(const std::string& text, const std::string& field) {
  auto hex_digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  // The sign is consumed in either case, but only a minus is remembered.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // "0x" counts as a prefix only when a digit follows; otherwise the "0" is
  // the number and conversion stops at the 'x'.
  if (i + 2 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
      hex_digit(text[i + 2]) >= 0)
    i += 2;
  uint64_t magnitude = 0;
  size_t digits = 0;
  bool overflow = false;
  // Stops at the first character that is not a hex digit. The count is kept because a value of
  // zero does not show whether there were digits at all.
  for (; i < text.size() && hex_digit(text[i]) >= 0; ++i, ++digits) {
    magnitude = magnitude * 16 + static_cast<uint64_t>(hex_digit(text[i]));
    // The flag stays set once raised. Holding the value at 2^32 keeps the next multiplication by
    // 16 well inside 64 bits, however long the text is.
    if (magnitude > 0xFFFFFFFFull) overflow = true;
    if (overflow) magnitude = 0x100000000ull;  // keep it bounded while the digits run out
  }
  if (digits == 0 || overflow) fail(fmt::format("config field '{}': expected hex string, got '{}' ({})", field, text, "stoul"));
  const auto v = static_cast<uint32_t>(magnitude);
  // A negative number wraps modulo 2^32, so "-1" gives 0xFFFFFFFF.
  return negative ? static_cast<uint32_t>(0u - v) : v;
}

// Leaves w and h untouched unless the whole text is a ratio within the limits, so callers can pass
// their defaults directly.
bool parse_aspect_ratio(const std::string& text, int32_t& w, int32_t& h) {
  const size_t colon = text.find(':');
  // Both sides of the colon must have at least one character.
  if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) return false;
  auto whole_int = [](const std::string& part, int& out) {
    try {
      size_t used = 0;
      out = std::stoi(part, &used, 10);
      // Refuses trailing characters. In "16:9:1" the second part is "9:1", of which only one
      // character is used. stoi throws on text without a number or one too large, and the handler
      // turns that into a plain false.
      return used == part.size();
    } catch (const std::exception&) {
      return false;
    }
  };
  int pw = 0, ph = 0;
  if (!whole_int(text.substr(0, colon), pw) || !whole_int(text.substr(colon + 1), ph)) return false;
  if (pw < 1 || pw > 99 || ph < 1 || ph > 99) return false;
  // Compares by cross-multiplication and so avoids rounding. 5:4 gives 15 < 16 and is too narrow;
  // 4:3 gives 12 against 12 and passes. 32:9 gives 288 against 288 and passes, while 33:9 gives
  // 288 < 297 and is too wide.
  if (pw * 3 < ph * 4 || ph * 32 < pw * 9) return false;
  w = pw;
  h = ph;
  return true;
}

// Removes only .bin or .exe, in either letter case: "GAME.EXE" gives "GAME". Other endings stay,
// since a name such as "DISC_001.02" carries part of its identity after the dot.
std::string derive_out_stem(const std::string& file_name) {
  if (file_name.size() > 3) {
    const std::string ext = lower(file_name.substr(file_name.size() - 4));
    if (ext == ".bin" || ext == ".exe") return file_name.substr(0, file_name.size() - 4);
  }
  return file_name;
}

// The strict reader for game.toml: "hybrid" is an error, and other unknown words give `fallback`.
// Settings text goes through pad_mode_from_settings_string, which is more lenient.
int pad_mode_from_string(const std::string& text, int fallback) {
  const std::string s = lower(text);
  if (s == "hybrid")
    fail("[controller] pad mode \"hybrid\" is not selectable. Hybrid is a game-owned mod policy, not a game.toml "
         "value. Use \"analog\" or \"digital\" here.");
  if (s == "analog") return kPadModeAnalog;
  if (s == "digital") return kPadModeDigital;
  return fallback;
}

// Reads "hybrid" as analog instead of throwing, so settings text that contains the word still
// loads.
int pad_mode_from_settings_string(const std::string& text, int fallback) {
  const std::string s = lower(text);
  if (s == "hybrid" || s == "analog") return kPadModeAnalog;
  if (s == "digital") return kPadModeDigital;
  return fallback;
}

// Every mode other than digital is written as "analog".
const char* pad_mode_to_string(int mode) { return mode == kPadModeDigital ? "digital" : "analog"; }

// Each section is optional. [localization] must be read before [runtime], because both can set the
// language and the later one wins.
RuntimeConfig parse_runtime_block(const value& document, const fs::path& project_root) {
  RuntimeConfig rc;
  if (const value* t = lookup(document, "localization")) read_localization(*t, rc);
  if (const value* t = lookup(document, "runtime")) read_runtime(*t, project_root, rc);
  if (const value* t = lookup(document, "tumblet_timing")) read_tumblet_timing(*t, rc);
  if (const value* t = lookup(document, "video")) read_video(*t, rc);
  if (const value* t = lookup(document, "audio")) read_audio(*t, rc);
  if (const value* t = lookup(document, "controller")) read_controller(*t, rc);
  return rc;
}

fs::path find_project_root(const fs::path& file) {
  // Normalised so that ".." in the argument walks real ancestors.
  const fs::path start = fs::absolute(file).lexically_normal().parent_path();
  fs::path dir = start;
  // Examines at most eight folders, beginning with the file's own. The nearest one with a marker
  // wins: for /work/proj/cfg/game.toml with a CMakeLists.txt in /work/proj, the root is
  // /work/proj.
  for (int examined = 0; examined < 8; ++examined) {
    std::error_code ec;
    for (const char* marker : {".gitignore", ".git", "CMakeLists.txt"})
      if (fs::exists(dir / marker, ec)) return dir;
    // At the top of the file system the parent is the folder itself, so the walk stops there.
    if (dir == dir.root_path() || !dir.has_parent_path()) break;
    dir = dir.parent_path();
  }
  // Without a marker, relative paths are taken from the file's own folder.
  return start;
}

// Reads the whole file in one pass and throws on the first problem. The pointers from lookup refer
// into `doc`, which therefore stays alive until the end.
GameConfig load_game_config(const fs::path& path) {
  GameConfig cfg;
  cfg.config_path = fs::absolute(path);
  const std::string file = cfg.config_path.string();
  std::error_code ec;
  // A link is not followed here, so only a path with no directory entry is reported as not found.
  if (!fs::exists(fs::symlink_status(cfg.config_path, ec)))
    fail(fmt::format("game config not found: {}", file));
  cfg.project_root = find_project_root(cfg.config_path);
  const fs::path& root = cfg.project_root;

  value doc;
  {
    std::istringstream text(read_config_text(cfg.config_path, file));
    try {
      doc = toml::parse(text, file);
    } catch (const toml::syntax_error& e) {
      fail(fmt::format("TOML syntax error in {}: {}", file, e.what()));
    }
  }

  const value* game = lookup(doc, "game");
  // [game] is preferred and [program] is the alternative, the reverse of the order in
  // load_bios_config.
  if (!game) game = lookup(doc, "program");
  if (!game) fail(fmt::format("{}: missing [game] (or [program]) block", file));
  const value& g = *game;
  cfg.name = toml::find<std::string>(g, "name");
  if (const value* v = lookup(g, "id")) {
    cfg.id = str(*v);
    check_game_id(cfg.id, file);
  }
  if (const value* v = lookup(g, "region")) cfg.region = str(*v);
  if (const value* v = lookup(g, "players")) cfg.players = low32_signed(*v);
  const value* exe_value = lookup(g, "exe");
  if (!exe_value) exe_value = lookup(g, "rom");
  if (!exe_value) fail(fmt::format("{}: [game] missing 'exe' or 'rom' field", file));
  // Kept as written, because the output stem is derived from this text further down.
  const std::string exe_text = str(*exe_value);
  cfg.exe = resolve(root, exe_text);

  // Values the file leaves out come from the executable's header.
  const value* load_address = lookup(g, "load_address");
  const value* entry_pc = lookup(g, "entry_pc");
  const value* text_size = lookup(g, "text_size");
  const value* stack_base = lookup(g, "stack_base");
  std::optional<Kestrovan::PS1Executable> exe;
  // The executable is parsed only when at least one of the four values is missing. A configuration
  // that gives all of them loads even when the file is absent.
  if (!load_address || !entry_pc || !text_size || !stack_base) {
    std::string ignored;  // a bad executable only means there are no defaults
    exe = Kestrovan::PS1ExeParser::parse_file(cfg.exe, ignored);
  }
  if (load_address) {
    cfg.load_address = parse_hex(str(*load_address), "game.load_address");
  } else if (exe) {
    cfg.load_address = exe->header.t_addr;
  } else {
    fail("game.toml: missing 'load_address' in [game] and could not auto-detect from EXE header");
  }
  if (entry_pc) {
    cfg.entry_pc = parse_hex(str(*entry_pc), "game.entry_pc");
  } else {
    // Needs no error case: load_address is known by now and serves as the entry point when there
    // is no readable header.
    cfg.entry_pc = exe ? exe->header.pc0 : cfg.load_address;
  }
  if (text_size) {
    cfg.text_size = parse_hex(str(*text_size), "game.text_size");
  } else if (exe) {
    // Rounds up to whole 4 KiB units: 0x12345 becomes 0x13000, and a multiple of 0x1000 is
    // unchanged.
    cfg.text_size = (exe->header.t_size + 4095u) & ~4095u;  // t_size is at most 2 MiB
  } else {
    fail("game.toml: missing 'text_size' in [game] and could not auto-detect from EXE header");
  }
  if (stack_base) {
    cfg.stack_base = parse_hex(str(*stack_base), "game.stack_base");
  } else {
    // A zero in the header means that it names no stack, so it is treated like a missing header.
    // The default lies 16 bytes below the end of the 2 MiB RAM.
    cfg.stack_base = (exe && exe->header.s_addr != 0) ? exe->header.s_addr : 0x801FFFF0u;
  }

  // "discs" takes precedence; a single "disc" is read only when the list is absent.
  if (const value* v = lookup(g, "discs")) {
    for (const value& e : v->as_array()) cfg.discs.push_back(resolve(root, str(e)));
  } else if (const value* d = lookup(g, "disc")) {
    cfg.discs.push_back(resolve(root, str(*d)));
  }
  if (const value* v = lookup(g, "disc_serials")) cfg.disc_serials = toml::get<std::vector<std::string>>(*v);
  if (const value* v = lookup(g, "disc_crc")) {
    cfg.disc_crc = parse_hex(str(*v), "game.disc_crc");
    cfg.has_disc_crc = true;
  }
  if (const value* v = lookup(g, "disc_sha1")) cfg.disc_sha1 = lower(str(*v));

  if (const value* n = lookup(doc, "netplay")) {
    if (const value* v = lookup(*n, "require_cue")) cfg.require_cue = boolean(*v);
    if (const value* v = lookup(*n, "required_tracks")) cfg.required_tracks = low32_signed(*v);
    if (const value* v = lookup(*n, "required_leadout_lba")) {
      cfg.required_leadout_lba = low32_signed(*v);
      cfg.has_required_leadout_lba = true;
    }
    if (const value* v = lookup(*n, "required_disc_fp")) cfg.required_disc_fp = lower(str(*v));
    if (const value* v = lookup(*n, "required_disc_fps"))
      for (const value& e : v->as_array()) cfg.required_disc_fps.push_back(lower(str(e)));
    if (const value* v = lookup(*n, "local_viewport")) {
      cfg.local_viewport = lower(str(*v));
      // An empty string is allowed and leaves the viewport unset, which the aspect check below
      // relies on.
      if (!cfg.local_viewport.empty() && cfg.local_viewport != "vertical_split")
        fail(fmt::format("[netplay] local_viewport must be \"vertical_split\", got '{}'", cfg.local_viewport));
    }
    if (const value* v = lookup(*n, "local_viewport_aspect")) {
      cfg.local_viewport_aspect = lower(str(*v));
      const std::string& a = cfg.local_viewport_aspect;
      if (!a.empty()) {
        if (a != "16:9" && a != "21:9" && a != "adaptive")
          fail(fmt::format("[netplay] local_viewport_aspect must be \"16:9\", \"21:9\", or \"adaptive\", got '{}'", a));
        // Works only after local_viewport has been read, so the two keys must stay in this order.
        if (cfg.local_viewport.empty()) fail("[netplay] local_viewport_aspect requires local_viewport");
      }
    }
  }

  const value* rec = lookup(doc, "recompiler");
  if (!rec) fail(fmt::format("{}: missing [recompiler] block", file));
  const value& r = *rec;
  const value* seeds = lookup(r, "seeds");
  if (!seeds) fail(fmt::format("{}: [recompiler] missing 'seeds' field", file));
  cfg.seeds = resolve(root, str(*seeds));
  if (const value* v = lookup(r, "bios_thunks")) cfg.bios_thunks = resolve(root, str(*v));
  if (const value* v = lookup(r, "bios_config")) cfg.bios_config = resolve(root, str(*v));
  const value* out_dir = lookup(r, "out_dir");
  cfg.out_dir = resolve(root, out_dir ? str(*out_dir) : std::string("generated"));
  if (const value* v = lookup(r, "strict")) cfg.strict = boolean(*v);
  if (const value* v = lookup(r, "discovery")) cfg.discovery = str(*v);
  // Tested even when the key is absent, so the struct's default has to be one of these words too.
  if (cfg.discovery != "whole-image" && cfg.discovery != "reachable")
    fail(fmt::format("{}: [recompiler].discovery must be 'whole-image' or 'reachable'", file));
  if (const value* v = lookup(r, "out_stem")) {
    cfg.out_stem = str(*v);
  } else {
    cfg.out_stem = derive_out_stem(fs::path(exe_text).filename().string());
  }
  if (const value* list = lookup(r, "patch")) {
    for (const value& p : list->as_array()) {
      RecompilerPatch patch;
      patch.id = toml::find<std::string>(p, "id");
      patch.address = parse_hex(toml::find<std::string>(p, "address"), "recompiler.patch.address");
      patch.expected = parse_hex(toml::find<std::string>(p, "expected"), "recompiler.patch.expected");
      patch.replacement = parse_hex(toml::find<std::string>(p, "replacement"), "recompiler.patch.replacement");
      if (const value* v = lookup(p, "note")) patch.note = str(*v);
      if (patch.id.empty()) fail("recompiler.patch.id must not be empty");
      // MIPS instructions are four bytes long and aligned, so an address such as 0x80010002 cannot
      // be a patch site.
      if (patch.address % 4 != 0)
        fail(fmt::format("{}: recompiler patch '{}' address 0x{:08X} is not instruction-aligned", file, patch.id,
                         patch.address));
      for (const auto& seen : cfg.patches) {
        if (seen.id == patch.id) fail(fmt::format("{}: duplicate [[recompiler.patch]] id '{}'", file, patch.id));
      }
      // Compared without segment bits: 0x80010000 and 0xA0010000 both reduce to 0x00010000 and
      // would patch the same word. The patch itself keeps the address as written.
      const uint32_t phys = patch.address & 0x1FFFFFFF;
      for (const auto& seen : cfg.patches) {
        if ((seen.address & 0x1FFFFFFF) == phys)
          fail(fmt::format("{}: duplicate [[recompiler.patch]] physical address 0x{:08X} (KUSEG/KSEG aliases are one site)",
                           file, phys));
      }
      cfg.patches.push_back(std::move(patch));
    }
  }

  if (const value* video = lookup(doc, "video"))
    if (const value* v = lookup(*video, "offer_vulkan")) cfg.offer_vulkan = boolean(*v);

  if (const value* shards = lookup(doc, "data_shards"))
    if (const value* v = lookup(*shards, "funcs")) cfg.data_shard_funcs = hex_list(*v, "data_shards.funcs");
  if (const value* v = lookup(r, "mod_function_entry_funcs"))
    cfg.mod_function_entry_funcs = hex_list(*v, "recompiler.mod_function_entry_funcs");
  if (const value* v = lookup(r, "hot_funcs")) cfg.hot_funcs = hex_list(*v, "recompiler.hot_funcs");
  if (const value* v = lookup(r, "load_charge_batch")) cfg.load_charge_batch = boolean(*v);
  if (const value* v = lookup(r, "load_charge_batch_funcs"))
    cfg.load_charge_batch_funcs = hex_list(*v, "recompiler.load_charge_batch_funcs");
  // Needs both hot_funcs and the explicit list to have been read. Batching switched on without a
  // list applies to the hot functions.
  if (cfg.load_charge_batch && cfg.load_charge_batch_funcs.empty()) cfg.load_charge_batch_funcs = cfg.hot_funcs;

  if (const value* la = lookup(doc, "load_accel")) {
    if (const value* vq = lookup(*la, "vsync_query")) {
      static const char* const kKeys[] = {"func", "counter_addr", "gpustat_ptr_addr", "timer1_ptr_addr",
                                          "timer1_cache_addr"};
      // Runs parallel to kKeys: entry i receives the value of key i, so both arrays must be
      // reordered together.
      uint32_t* const members[] = {&cfg.vsync_query_func, &cfg.vsync_query_counter_addr,
                                   &cfg.vsync_query_gpustat_ptr_addr, &cfg.vsync_query_timer1_ptr_addr,
                                   &cfg.vsync_query_timer1_cache_addr};
      int present = 0;
      for (const char* key : kKeys) present += vq->contains(key) ? 1 : 0;
      // The five addresses are accepted all together or not at all. With none present the block is
      // skipped, and the optional site lists inside it are not read.
      if (present != 0 && present != 5)
        fail(fmt::format("{}: [load_accel.vsync_query] func, counter_addr, gpustat_ptr_addr, timer1_ptr_addr, and "
                         "timer1_cache_addr must be set together",
                         file));
      if (present == 5) {
        for (size_t i = 0; i < std::size(kKeys); ++i)
          *members[i] = parse_hex(str(vq->as_table().at(kKeys[i])),
                                  fmt::format("load_accel.vsync_query.{}", kKeys[i]));
        if (const value* v = lookup(*vq, "event_horizon_sites"))
          cfg.vsync_query_event_horizon_sites = hex_list(*v, "load_accel.vsync_query.event_horizon_sites");
        if (const value* v = lookup(*vq, "event_horizon_extra_sites"))
          cfg.vsync_query_event_horizon_extra_sites = hex_list(*v, "load_accel.vsync_query.event_horizon_extra_sites");
        if (const value* v = lookup(*vq, "event_horizon_any")) cfg.vsync_query_event_horizon_any = boolean(*v);
      }
    }
  }

  if (const value* ws = lookup(doc, "widescreen")) read_widescreen_tables(*ws, file, cfg);

  // Runs on the same parsed document, so relative paths in [runtime] resolve against the same
  // project root as those above.
  cfg.runtime = parse_runtime_block(doc, root);
  return cfg;
}

}  // namespace KestrovanV4
