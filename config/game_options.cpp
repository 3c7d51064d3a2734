/*
 * Carries small guest RAM variables from one run to the next through a text file of name=value
 * lines. load_game_options turns the TOML description into records and leaves the globals alone.
 * game_options_configure fills parallel arrays, where index i describes one option, and reads
 * saved values into them; psx_game_option_store then substitutes a saved value when a store hits
 * an option's address, and game_options_save_now writes guest RAM back to the file. Until
 * configure has run, g_count is 0, so stores pass through and saving returns at once.
 */
#include "config/game_options.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "config/config_loader.h"
#include "config/config_toml.h"
#include "core/memory.h"
#include "platform/atomic_file.h"
#include "platform/directory.h"

namespace KestrovanV4 {
namespace fs = std::filesystem;

std::vector<GameOption> load_game_options(const fs::path& path) {
  std::vector<GameOption> out;
  if (path.empty()) return out;
  // The error_code overload keeps a failing status call from throwing, so a path that cannot be
  // examined gives an empty list.
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (ec || !fs::exists(st)) return out;
  std::istringstream text(detail::read_config_text(path, path.string()));
  const toml::value doc = toml::parse(text, path.string());
  const toml::value* list = detail::lookup(doc, "option");
  if (!list) return out;
  for (const toml::value& e : list->as_array()) {
    GameOption o;
    o.name = toml::find<std::string>(e, "name");
    o.addr = parse_hex(toml::find<std::string>(e, "addr"), fmt::format("game_options [[option]] '{}' addr", o.name));
    const int64_t size = toml::find<int64_t>(e, "size");
    o.size = static_cast<uint32_t>(size);
    if (o.size != 1 && o.size != 2)
      detail::fail(fmt::format("game_options [[option]] '{}' size must be 1 or 2: {}", o.name, size));
    if (detail::lookup(e, "init_store_pc"))
      o.init_store_pc = parse_hex(toml::find<std::string>(e, "init_store_pc"),
                                  fmt::format("game_options '{}' init_store_pc", o.name));
    if (detail::lookup(e, "max")) {
      o.max = toml::find<int64_t>(e, "max");
      // min is looked at only when max is present and defaults to 0: max = 3 alone gives 0..3,
      // while max = -1 alone fails the next check.
      o.min = detail::lookup(e, "min") ? toml::find<int64_t>(e, "min") : 0;
      if (o.max < o.min) detail::fail(fmt::format("game_options '{}' max ({}) < min ({})", o.name, o.max, o.min));
      o.has_range = true;
    }
    out.push_back(std::move(o));
  }
  return out;
}

fs::path game_options_values_path(const fs::path& state_dir, const std::string& game_id) {
  if (!game_id_is_file_name(game_id)) return {};
  return state_dir / ((game_id.empty() ? std::string("game") : game_id) + ".options");
}

}  // namespace KestrovanV4

namespace {

constexpr int kMaxOptions = 32;
constexpr size_t kNameMax = 31;
constexpr size_t kPathMax = 1023;
constexpr char kHeader[] = "# Persistent game options (issue #5). Written by the runtime on exit.\n";
static_assert(sizeof(kHeader) - 1 == 70, "the values file's header line is 70 bytes");

// The armed table. Written once at start-up, read afterwards.
int g_count = 0;
char g_path[kPathMax + 1];
char g_name[kMaxOptions][kNameMax + 1];
uint32_t g_addr[kMaxOptions];
uint8_t g_size[kMaxOptions];
int32_t g_vmin[kMaxOptions];
int32_t g_vmax[kMaxOptions];
int32_t g_loaded[kMaxOptions];
uint8_t g_loaded_valid[kMaxOptions];
int g_have_file = 0;
int g_dbg_fopen = 0;
int g_dbg_matched = 0;
int g_dbg_rejected = 0;
int g_dbg_ver_bad = 0;

// The option's current value: its bytes in guest RAM, little-endian.
uint32_t current_value(int i) {
  uint32_t v = 0;
  // A two-byte option holding 0x34 then 0x12 gives 0x34 | 0x12 << 8 = 0x1234.
  for (uint32_t b = 0; b < g_size[i]; ++b) v |= (psx_read_byte(g_addr[i] + b) & 0xFFu) << (8 * b);
  return v;
}

// `text` as the inside of a JSON string.
std::string json_escaped(const char* text) {
  std::string out;
  for (const char* p = text; *p; ++p) {
    const auto u = static_cast<unsigned char>(*p);
    if (*p == '"' || *p == '\\') {
      out += '\\';
      out += *p;
    } else if (u < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04X", u);
      out += esc;
    } else {
      out += *p;
    }
  }
  return out;
}

}  // namespace

int game_options_configure(const char* path, const uint32_t* addrs, const uint8_t* sizes, const char* const* names,
                           const int32_t* mins, const int32_t* maxs, int count) {
  // Cleared before the argument checks, so a refused call also disarms a table left by an earlier
  // one.
  g_count = 0;
  // A path that does not fit would be cut and name another file.
  if (!path || count <= 0 || !addrs || !sizes || !names || std::strlen(path) > kPathMax) return count;
  const int n = count < kMaxOptions ? count : kMaxOptions;
  std::memcpy(g_path, path, std::strlen(path) + 1);
  for (int i = 0; i < n; ++i) {
    g_addr[i] = addrs[i];
    g_size[i] = sizes[i] == 2 ? 2 : 1;
    const char* name = names[i] ? names[i] : "";
    // The save writes the cut name and the load compares against it, so a long name still finds
    // its own line.
    const size_t len = std::min(std::strlen(name), kNameMax);
    std::memcpy(g_name[i], name, len);
    g_name[i][len] = '\0';
    g_vmin[i] = mins ? mins[i] : INT32_MIN;
    g_vmax[i] = maxs ? maxs[i] : INT32_MAX;
    g_loaded[i] = 0;
    g_loaded_valid[i] = 0;
  }
  g_have_file = g_dbg_fopen = g_dbg_matched = g_dbg_rejected = g_dbg_ver_bad = 0;
  g_count = n;

  // A failed open is told apart by errno below, so a stale EINVAL from earlier code must not
  // remain.
  errno = 0;
  std::FILE* f = platform::open_regular_file(g_path);
  if (!f) {
    if (errno == EINVAL) std::fprintf(stderr, "kestrovan: WARNING: %s is not a regular file; it is not read\n", g_path);
    return 0;
  }
  g_dbg_fopen = 1;
  int matched = 0;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    if (line[0] == '\n' || line[0] == '\r' || line[0] == '#') continue;
    char* eq = std::strchr(line, '=');
    if (!eq) continue;
    *eq = '\0';
    // Base 0 reads 0x10 as 16 and 010 as 8. Going through uint32_t keeps the low 32 bits, so
    // 4294967295 becomes -1 before the signed bounds are compared.
    const auto v = static_cast<int32_t>(static_cast<uint32_t>(std::strtoll(eq + 1, nullptr, 0)));
    if (std::strcmp(line, "format_version") == 0) {
      if (v > 1) {
        // A newer format: none of its values is used.
        g_dbg_ver_bad = 1;
        // The version line may follow values that were already accepted, so their marks are
        // withdrawn; g_have_file is still 0 here and stays so.
        for (int i = 0; i < n; ++i) g_loaded_valid[i] = 0;
        return std::fclose(f);
      }
      continue;
    }
    for (int i = 0; i < n; ++i) {
      // The first option with this name takes the value. A repeated line replaces the earlier
      // value when it is in bounds and otherwise leaves it standing.
      if (std::strcmp(line, g_name[i]) != 0) continue;
      if (v < g_vmin[i] || v > g_vmax[i]) {
        ++g_dbg_rejected;
      } else {
        g_loaded[i] = v;
        g_loaded_valid[i] = 1;
        ++matched;
      }
      break;
    }
  }
  const int rc = std::fclose(f);
  g_dbg_matched = matched;
  if (matched != 0) g_have_file = 1;
  return rc;
}

uint32_t psx_game_option_store(uint32_t addr, uint32_t value) {
  if (!g_have_file) return value;
  for (int i = 0; i < g_count; ++i) {
    // XOR leaves the differing bits and the mask drops the top three: 0x80012340 and 0x00012340
    // differ in bit 31 alone, so they match.
    if (((g_addr[i] ^ addr) & 0x1FFFFFFFu) != 0) continue;
    return g_loaded_valid[i] ? static_cast<uint32_t>(g_loaded[i]) : value;
  }
  return value;
}

void game_options_save_now() {
  if (g_count == 0) return;
  uint32_t values[kMaxOptions];
  bool any = false;
  for (int i = 0; i < g_count; ++i) {
    values[i] = current_value(i);
    any = any || values[i] != 0;
  }
  // Once saved values were read, zeros are written too; otherwise an option set back to 0 would
  // return with its old value in the next run.
  if (!any && !g_have_file) return;
  std::string text = kHeader;
  text += "format_version=1\n";
  for (int i = 0; i < g_count; ++i) text += fmt::format("{}={}\n", g_name[i], values[i]);
  std::string why;
  if (!platform::write_file_atomic(g_path, text, &why))
    std::fprintf(stderr, "kestrovan: WARNING: game options %s not saved: %s\n", g_path, why.c_str());
}

int game_options_debug_json(char* buf, size_t size) {
  if (!buf || size == 0) return 0;
  std::string path = g_path;
  for (char& c : path)
    if (c == '\\') c = '/';
  std::string text = fmt::format(
      "{{\"count\":{},\"have_file\":{},\"fopen\":{},\"matched\":{},\"rejected\":{},\"version_rejected\":{},"
      "\"format_version\":{},\"path\":\"{}\",\"fields\":[",
      g_count, g_have_file, g_dbg_fopen, g_dbg_matched, g_dbg_rejected, g_dbg_ver_bad, 1, json_escaped(path.c_str()));
  constexpr size_t kClose = 2;  // "]}"
  for (int i = 0; i < g_count; ++i) {
    const std::string entry = fmt::format(
        "{}{{\"name\":\"{}\",\"addr\":\"0x{:08X}\",\"size\":{},\"min\":{},\"max\":{},\"loaded\":{},\"valid\":{},"
        "\"cur\":{}}}",
        i ? "," : "", json_escaped(g_name[i]), g_addr[i], g_size[i], g_vmin[i], g_vmax[i],
        static_cast<uint32_t>(g_loaded[i]), g_loaded_valid[i], current_value(i));
    // Stopping at the first entry that does not fit keeps the list a leading part of the table.
    // With size 500, text, entry and closing bytes may reach 499 together, leaving one byte for
    // the terminator.
    if (text.size() + entry.size() + kClose > size - 1) break;
    text += entry;
  }
  text += "]}";
  const size_t n = std::min(text.size(), size - 1);
  std::memcpy(buf, text.data(), n);
  buf[n] = '\0';
  return static_cast<int>(n);
}
