// The overlay start-up: the capture store's location, the bootstrap of the
// capture, loader and autocompile services, and the game-text guard.
#include "overlay/overlay_cache.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "core/dirty_ram.h"
#include "disc/iso_reader.h"
#include "overlay/overlay_autocompile.h"
#include "overlay/overlay_backend.h"
#include "overlay/overlay_capture.h"
#include "overlay/overlay_loader.h"
#include "platform/atomic_file.h"
#include "platform/directory.h"
#include "platform/toolchain_names.h"

namespace fs = std::filesystem;

namespace {

// Brings the overlay services up in a fixed order: the store path is settled first, then capture,
// its history and the loader, and last the compiler tier and the command that the autocompile job
// gets. Environment variables override the request at several steps, and most failures fall back
// to a simpler setup. The text guard is armed separately, from the local executable or else the
// disc. While this hook is set, it replaces the whole bootstrap.
void (*s_bootstrap_hook)(const OverlayBootstrapRequest&) = nullptr;

constexpr const char kStoreName[] = "overlay_captures.json";
// The bytes skipped at the start of the executable; the text handed to the guard begins right
// after them.
constexpr uint32_t kExeHeader = 2048;
constexpr uint64_t kMaxText = 2u << 20;

std::string trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

// An unset variable and an empty one look the same to the callers.
std::string env_value(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Reads one env file; true when it matched either key.
bool read_env_file(const fs::path& file, std::string& captures, std::string& root) {
  constexpr size_t kMaxEnvFile = 1u << 20;
  std::string text, why;
  int err = 0;
  if (!platform::read_regular_file(file.string(), kMaxEnvFile, &text, &why, &err)) {
    // A missing file is normal, since several places are tried, so only other failures are warned
    // about. Either way the search moves on to the next file.
    if (err != ENOENT)
      std::fprintf(stderr, "kestrovan: WARNING: %s is not read: %s\n", file.string().c_str(), why.c_str());
    return false;
  }
  return overlay_capture_env_parse(text, &captures, &root);
}

fs::path against(const fs::path& base, const std::string& value) {
  const fs::path v(value);
  return v.is_absolute() ? v : base / v;
}

// Turns an argument vector into a command line that splits back into the
// same arguments: each argument in double quotes, with '"' and '\' escaped.
std::string quote_command_argument(const std::string& arg) {
  // The quotes are added even when nothing needs them, so an empty argument survives as "" and is
  // not lost in the splitting. The argument a\b becomes "a\\b".
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string join_command(const std::vector<std::string>& argv) {
  std::string out;
  for (const std::string& a : argv) {
    // A quoted argument is at least two characters long, so an empty out reliably means that this
    // is the first one.
    if (!out.empty()) out += ' ';
    out += quote_command_argument(a);
  }
  return out;
}

bool path_present(const fs::path& p) {
  std::error_code ec;
  // ec is filled by the status call on the left before it is read on the right. A path that cannot
  // be examined therefore counts as absent.
  return fs::status(p, ec).type() != fs::file_type::not_found && !ec;
}

// Formats may use fewer than three strings, as printf ignores surplus arguments. The flush makes
// each message visible at once even when stdout is a buffered pipe.
void say(const char* format, const char* a = nullptr, const char* b = nullptr, const char* c = nullptr) {
  std::printf(format, a, b, c);
  std::fflush(stdout);
}

void register_text(uint32_t load_address, std::unique_ptr<uint8_t[]> text, uint32_t size, const char* where,
                   const char* name) {
  // The guard keeps the copy until the next arming replaces it (the old copy
  // is freed only once the guard points at the new one).
  static std::unique_ptr<uint8_t[]> s_guard_text;
  // The mask drops the top three address bits, so 0x80010000 is registered as 0x00010000; the
  // message below prints the address as given.
  dirty_ram_register_text_image(load_address & 0x1FFFFFFFu, text.get(), size);
  s_guard_text = std::move(text);
  std::printf("kestrovan: text image guard armed (0x%08X..0x%08X, %s%s%s)\n", load_address, load_address + size,
              where, name ? " " : "", name ? name : "");
  std::fflush(stdout);
}

bool guard_from_local(const char* exe_path, uint32_t load_address) {
  if (!exe_path || !*exe_path) return false;
  std::FILE* in = platform::open_regular_file(exe_path);
  if (!in) return false;
  // Stays -1 when the seek fails, so the size test below handles that case together with files too
  // short to hold text.
  long size = -1;
  if (std::fseek(in, 0, SEEK_END) == 0) size = std::ftell(in);
  if (size <= static_cast<long>(kExeHeader)) {
    std::fclose(in);
    return false;
  }
  // A file of 10240 bytes gives 8192 bytes of text; anything above 2 MiB is cut to 2 MiB.
  uint64_t n = static_cast<uint64_t>(size) - kExeHeader;
  if (n > kMaxText) n = kMaxText;
  std::unique_ptr<uint8_t[]> text(new (std::nothrow) uint8_t[n]);
  // The allocation is tested first because the read writes into it. A short read arms nothing
  // here, and the caller goes on to the disc.
  const bool ok = text && std::fseek(in, long(kExeHeader), SEEK_SET) == 0 && std::fread(text.get(), 1, n, in) == n;
  std::fclose(in);
  if (!ok) return false;
  register_text(load_address, std::move(text), static_cast<uint32_t>(n), "local EXE", nullptr);
  return true;
}

// Both kinds of slash separate, since the name may come from a host path or from the backslashed
// path in SYSTEM.CNF.
std::string base_name(const std::string& p) {
  const size_t s = p.find_last_of("/\\");
  return s == std::string::npos ? p : p.substr(s + 1);
}

std::string boot_name_from_cnf(PS1::ISOReader& iso) {
  uint8_t buf[2048];
  const uint64_t n = iso.ReadFile("SYSTEM.CNF", buf, sizeof buf - 1);
  // The buffer gets no terminator, so the string is built from the byte count. A count of 0 gives
  // an empty text and so an empty name.
  return overlay_boot_exe_from_cnf(std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n)));
}

bool guard_from_disc(const char* exe_path, uint32_t load_address, const char* disc_path) {
  if (!disc_path || !*disc_path) return false;
  PS1::ISOReader iso;
  if (!iso.Open(disc_path)) return false;
  PS1::ISOFileEntry entry;
  std::string name = exe_path && *exe_path ? base_name(exe_path) : "";
  // The local executable's name is tried first even though the file itself could not be used. The
  // disc's own boot entry is asked only when that name is empty or not on the disc.
  if (name.empty() || !iso.FindFile(name, entry)) {
    name = boot_name_from_cnf(iso);
    if (name.empty() || !iso.FindFile(name, entry)) return false;
  }
  const uint64_t size = iso.GetFileSize(name);
  if (size <= kExeHeader) return false;
  // Header and text are read together, so the cap is 2048 + 2097152 = 2099200 bytes.
  const uint64_t want = size < kExeHeader + kMaxText ? size : kExeHeader + kMaxText;
  std::unique_ptr<uint8_t[]> whole(new (std::nothrow) uint8_t[want]);
  if (!whole) return false;
  const uint64_t got = iso.ReadFile(name, whole.get(), want);
  // A read shorter than requested is accepted as long as some text follows the header, and the
  // length is then taken from what arrived. The local path insists on the full count.
  if (got <= kExeHeader) return false;
  const uint32_t n = static_cast<uint32_t>(got - kExeHeader);
  // The text gets its own block because the guard takes ownership of a buffer that must begin at
  // the text, not at the header.
  std::unique_ptr<uint8_t[]> text(new (std::nothrow) uint8_t[n]);
  if (!text) return false;
  std::memcpy(text.get(), whole.get() + kExeHeader, n);
  register_text(load_address, std::move(text), n, "disc", name.c_str());
  return true;
}

}  // namespace

bool overlay_capture_env_parse(const std::string& text, std::string* captures, std::string* root) {
  bool matched = false;
  size_t at = 0;
  // The last line may lack a line feed: nl then equals the text size, at moves one past it and the
  // loop ends.
  while (at <= text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    const std::string line = trim(text.substr(at, nl - at));
    at = nl + 1;
    if (line.empty() || line[0] == '#') continue;
    // Only the first '=' splits the line, so a value may contain more of them.
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = trim(line.substr(0, eq));
    std::string value = trim(line.substr(eq + 1));
    // One matching pair of quotes is removed. The length test keeps a single quote character from
    // being taken as both ends.
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
      value = value.substr(1, value.size() - 2);
    // A later line with the same key replaces the earlier value, and an empty value still counts
    // as a match. Outputs whose key does not occur keep what they held.
    if (key == "PSX_OVERLAY_CAPTURES") {
      *captures = value;
      matched = true;
    } else if (key == "PSX_OVERLAY_CAPTURE_ROOT") {
      *root = value;
      matched = true;
    }
  }
  return matched;
}

std::string overlay_boot_exe_from_cnf(const std::string& text) {
  // The lower-case copy serves only to find the prefix. It has the same length, so the position
  // also fits the original text, from which the name is taken with its case intact.
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t at = lower.find("cdrom:");
  if (at == std::string::npos) return "";
  at += 6;
  while (at < text.size() && (text[at] == '\\' || text[at] == '/')) ++at;
  std::string name;
  while (at < text.size() && name.size() < 65) {
    const char c = text[at++];
    // The semicolon ends the name before the version number: "BOOT = cdrom:\DIR\MAIN.EXE;1" yields
    // DIR\MAIN.EXE, and base_name leaves MAIN.EXE.
    if (c == '\0' || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ';') break;
    name += c;
  }
  return base_name(name);
}

fs::path resolve_overlay_capture_path(const fs::path& project_root, const fs::path& exe_dir,
                                      const std::string& game_id) {
  std::string captures = env_value("PSX_OVERLAY_CAPTURES");
  std::string root = env_value("PSX_OVERLAY_CAPTURE_ROOT");
  fs::path base = project_root;
  // The files are consulted only when neither variable is set, so a root from the environment is
  // not mixed with a captures path from a file.
  if (captures.empty() && root.empty()) {
    std::vector<fs::path> files = {project_root / ".kestrovan.env", project_root / ".env"};
    fs::path d = exe_dir;
    // Covers exe_dir and at most seven folders above it.
    for (int i = 0; i < 8; ++i) {
      files.push_back(d / ".kestrovan.env");
      const fs::path up = d.parent_path();
      // The parent of "/" is "/" itself and that of a single relative name is empty; both end the
      // climb.
      if (up.empty() || up == d) break;
      d = up;
    }
    for (const fs::path& f : files) {
      // Relative values count from the folder of the file that names them. A file whose keys are
      // all empty also matches, but the search goes on to the next one.
      if (read_env_file(f, captures, root)) base = f.parent_path();
      if (!captures.empty() || !root.empty()) break;
    }
  }
  fs::path store;
  // A captures path wins over a root. With base /p, root "caps" and game id "G1" the second form
  // gives /p/caps/G1/overlay_captures.json.
  if (!captures.empty()) store = against(base, captures);
  else if (!root.empty()) store = against(base, root) / game_id / kStoreName;
  else store = exe_dir / kStoreName;
  // Created with every folder above it on the disk, so that the store's
  // durable writes keep their folders after a power loss.
  const fs::path parent = store.parent_path();
  if (!parent.empty() && !platform::create_folders_durable(parent)) {
    std::fprintf(stderr, "kestrovan: cannot create overlay capture store %s: %s\n", parent.string().c_str(),
                 std::strerror(errno));
    std::fflush(stderr);
    // The default beside the executable is returned when the chosen folder cannot be made, so
    // start-up continues.
    return exe_dir / kStoreName;
  }
  return store.lexically_normal();
}

void overlay_cache_bootstrap(const OverlayBootstrapRequest& request) {
  if (s_bootstrap_hook) {
    s_bootstrap_hook(request);
    return;
  }
  // 1-2. Locations and the store.
  const fs::path exe_dir = request.exe_dir.empty() ? fs::path(".") : request.exe_dir;
  const std::string cache_dir = (exe_dir / "cache").string();
  std::string store = resolve_overlay_capture_path(request.project_root, exe_dir, request.game_id).string();
  // A refused path is replaced by the default store; only when that is refused too does the
  // bootstrap stop with an exception.
  if (!overlay_capture_set_path(store.c_str())) {
    store = (exe_dir / kStoreName).string();
    if (!overlay_capture_set_path(store.c_str())) throw std::runtime_error("overlay capture path exceeds runtime limit");
  }
  // 3.
  overlay_capture_set_enabled(1);
  say("kestrovan: additive overlay capture store = %s (+ .d history)\n", store.c_str());
  // 4. History.
  if (!request.capture_history) {
    overlay_capture_configure_history(0, nullptr, request.game_id.c_str());
  } else if (request.capture_persist_dir.empty()) {
    overlay_capture_configure_history(1, nullptr, request.game_id.c_str());
  } else {
    // An absolute persist directory replaces the project root in this join.
    const fs::path dir = request.project_root / request.capture_persist_dir;
    if (!platform::create_folders_durable(dir)) {
      std::fprintf(stderr, "kestrovan: cannot create overlay capture history %s: %s\n", dir.string().c_str(),
                   std::strerror(errno));
      std::fflush(stderr);
      // History stays on without a directory, the same setup as when none was requested.
      overlay_capture_configure_history(1, nullptr, request.game_id.c_str());
    } else {
      overlay_capture_configure_history(1, dir.string().c_str(), request.game_id.c_str());
    }
  }
  // 5-6. The loader and the native block list.
  overlay_loader_init(cache_dir.c_str(), request.game_id.c_str(), request.config_hash);
  // The loader is initialised before its block list is filled, and this order must be kept.
  for (uint32_t addr : request.native_block) overlay_loader_native_block_add(addr);
  if (!request.native_block.empty()) {
    std::printf("kestrovan: overlay native blocklist seeded with %zu entr%s\n", request.native_block.size(),
                request.native_block.size() == 1 ? "y" : "ies");
    std::fflush(stdout);
  }
  // 7. Autocapture waits for a configured job.
  overlay_autocapture_set_enabled(0);
  // 8-10. Toolchain, compiler availability and tier.
  const fs::path toolchain_dir = exe_dir / "overlay_toolchain";
  const fs::path interpreter = toolchain_dir / "python" / platform::kToolchainNames.interpreter;
  const bool have_interpreter = path_present(interpreter);
  // PATH is searched only when a command or bundled interpreter exists to make use of gcc.
  // Otherwise the answer is 0, and an automatic choice becomes tcc.
  const int gcc_available =
      request.has_autocompile_cmd || have_interpreter ? autocompile_toolchain_available() : 0;
  const char* configured = request.backend.empty() ? nullptr : request.backend.c_str();
  const int backend = overlay_backend_resolve(configured, gcc_available);
  // 11. The command.
  OverlayToolchainPaths paths;
  paths.interpreter = interpreter.string();
  paths.toolchain_dir = toolchain_dir.string();
  paths.captures = store;
  paths.game_toml = request.config_path.string();
  paths.exe_dir = exe_dir.string();
  const std::string tool = toolchain_dir.string();
  std::string command;
  // Named by the failure report as the place to check the command.
  const char* origin = "the bundled toolchain's command";
  // The tcc tier does not use the general autocompile command; it needs its own setting or the
  // bundled interpreter. With neither, the command stays empty and no job is configured below.
  if (backend == OVERLAY_BACKEND_TCC) {
    if (request.has_autocompile_cmd_tcc) {
      command = request.autocompile_cmd_tcc;
      origin = "[runtime] overlay_autocompile_cmd_tcc in game.toml";
    } else if (have_interpreter) {
      command = join_command(build_overlay_autocompile_command("tcc", paths));
      say("kestrovan: tcc tier using bundled toolchain (%s)\n", tool.c_str());
    } else {
      say("kestrovan: tcc tier active but no bundled toolchain at %s (overlay gaps -> interpreter)\n", tool.c_str());
    }
  } else if (request.has_autocompile_cmd) {
    command = request.autocompile_cmd;
    origin = "[runtime] overlay_autocompile_cmd in game.toml";
  } else if (have_interpreter) {
    command = join_command(build_overlay_autocompile_command("gcc", paths));
    say("kestrovan: gcc tier using bundled toolchain (%s) with gcc from PATH\n", tool.c_str());
  }
  // 12. Environment overrides and the job.
  const std::string env_cmd = env_value("PSX_OVERLAY_AUTOCOMPILE_CMD");
  // Applied after the tier's choice, so it replaces a configured or bundled command and also
  // supplies one where there was none. The tier itself is unchanged.
  if (!env_cmd.empty()) {
    command = env_cmd;
    origin = "PSX_OVERLAY_AUTOCOMPILE_CMD";
    say("kestrovan: overlay autocompile command overridden by environment\n");
  }
  const std::string off = env_value("PSX_OVERLAY_AUTOCOMPILE_OFF");
  // Only the first character counts: "0" leaves the job on, while "1" or "no" turns it off.
  if (!off.empty() && off[0] != '0') {
    say("kestrovan: overlay autocompile disabled by environment\n");
  } else if (!command.empty()) {
    autocompile_set_cache_paths(cache_dir.c_str(), store.c_str());
    std::string cwd = request.project_root.string();
    if (const std::string v = env_value("PSX_OVERLAY_AUTOCOMPILE_CWD"); !v.empty()) cwd = v;
    // The cache paths and the origin are handed over before the command, so they are in place when
    // the job is configured.
    autocompile_set_command_origin(origin);
    autocompile_configure(command.c_str(), cwd.c_str());
    // Reached only with a configured job, which is what the earlier switch-off was waiting for.
    overlay_autocapture_set_enabled(1);
    say("kestrovan: overlay autocompile enabled (%s); cache=%s; captures=%s\n", overlay_backend_name(backend),
        cache_dir.c_str(), store.c_str());
  }
  // 13.
  code_provider_init(configured, gcc_available);
}

void overlay_cache_set_bootstrap_hook_for_test(void (*hook)(const OverlayBootstrapRequest& request)) {
  s_bootstrap_hook = hook;
}

void arm_text_image_guard(const char* exe_path, uint32_t load_address, const char* disc_path) {
  // The disc is opened only when the local file armed nothing, so one call registers at most one
  // image.
  if (guard_from_local(exe_path, load_address) || guard_from_disc(exe_path, load_address, disc_path)) return;
  std::printf(
      "kestrovan: WARNING: text image guard NOT armed (no local EXE, no disc boot EXE) \xE2\x80\x94 native text "
      "dispatch will be conservative\n");
  std::fflush(stdout);
}
