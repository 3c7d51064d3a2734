// Compiler tier, compiler probe and the toolchain's default command.
#include "overlay/overlay_backend.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/cpu_state.h"
#include "overlay/overlay_toolchain.h"
#include "platform/directory.h"

namespace {

// Picks the compiler tier and builds the matching toolchain command, with two answers kept for the
// process. overlay_backend_resolve stores the tier here, where 0 means not resolved yet, and
// autocompile_toolchain_available keeps its probe result in the variable below. The command
// builder reads neither: its caller passes the compiler name.
int s_active_kind = 0;
// -1 means not probed yet, so a negative answer (0) is remembered too and a later change of PATH
// has no effect.
int s_toolchain_available = -1;

constexpr size_t kMaxPathEntry = 480;
constexpr size_t kMaxProbePath = 511;

int kind_of(const char* name) {
  if (!name) return 0;
  if (std::strcmp(name, "gcc") == 0) return OVERLAY_BACKEND_GCC;
  if (std::strcmp(name, "tcc") == 0) return OVERLAY_BACKEND_TCC;
  if (std::strcmp(name, "auto-no-gcc") == 0) return OVERLAY_BACKEND_AUTO_NO_GCC;
  return 0;
}

// kind_of gives 0 for both "auto" and an unknown name. This tells them apart, so that "auto" in
// the environment overrides a configured "gcc" while a misspelt value leaves it in force.
bool known_name(const char* name) { return kind_of(name) != 0 || (name && std::strcmp(name, "auto") == 0); }

std::string join(const std::string& dir, const char* name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

bool opens_for_reading(const std::string& path) {
  FILE* f = platform::open_regular_file(path.c_str());
  if (!f) return false;
  std::fclose(f);
  return true;
}

}  // namespace

int overlay_backend_resolve(const char* configured, int gcc_toolchain) {
  const char* env = std::getenv("PSX_OVERLAY_BACKEND");
  // With "auto" in the environment, "tcc" configured and gcc_toolchain 1, the request is "auto"
  // and the result is gcc.
  const char* requested = known_name(env) ? env : (configured && *configured ? configured : nullptr);
  int kind;
  switch (kind_of(requested)) {
    // An explicit "gcc" is kept even when gcc_toolchain is 0.
    case OVERLAY_BACKEND_GCC: kind = OVERLAY_BACKEND_GCC; break;
    case OVERLAY_BACKEND_TCC:
    case OVERLAY_BACKEND_AUTO_NO_GCC: kind = OVERLAY_BACKEND_TCC; break;
    default: kind = gcc_toolchain ? OVERLAY_BACKEND_GCC : OVERLAY_BACKEND_TCC; break;
  }
  // "auto-no-gcc" has already become tcc here, so the active tier is only ever gcc or tcc once
  // resolved.
  return s_active_kind = kind;
}

const char* overlay_backend_name(int kind) {
  switch (kind) {
    case OVERLAY_BACKEND_GCC: return "gcc";
    case OVERLAY_BACKEND_TCC: return "tcc";
    case OVERLAY_BACKEND_AUTO_NO_GCC: return "auto-no-gcc";
    default: return "auto";
  }
}

int overlay_backend_active() { return s_active_kind; }

int autocompile_toolchain_probe(const char* path, const platform::ToolchainNames& names) {
  if (!path || !*path) return 0;
  const char* p = path;
  for (;;) {
    const char* end = std::strchr(p, names.path_separator);
    const size_t len = end ? size_t(end - p) : std::strlen(p);
    // In "/a::/b" the middle entry has length 0 and is passed over, not taken as the current
    // directory.
    if (len > 0 && len < kMaxPathEntry) {
      const std::string entry(p, len);
      for (const char* compiler : names.compilers) {
        const std::string file = join(entry, compiler);
        // Being readable is enough; the execute permission is not tested.
        if (file.size() <= kMaxProbePath && opens_for_reading(file)) return 1;
      }
    }
    // Tested after the entry was tried, so the last entry, which has no separator behind it, is
    // searched too.
    if (!end) return 0;
    p = end + 1;
  }
}

int autocompile_toolchain_available() {
  if (s_toolchain_available < 0)
    s_toolchain_available = autocompile_toolchain_probe(std::getenv("PATH"), platform::kToolchainNames);
  return s_toolchain_available;
}

std::vector<std::string> build_overlay_autocompile_command(const char* compiler, const OverlayToolchainPaths& p) {
  const platform::ToolchainNames& n = platform::kToolchainNames;
  // Each flag and its value are separate elements, so paths with spaces need no quoting at this
  // stage.
  std::vector<std::string> argv = {
      p.interpreter,
      join(p.toolchain_dir, "compile_overlays.py"),
      kToolchainArgCaptures, p.captures,
      kToolchainArgGameToml, p.game_toml.empty() ? std::string("game.toml") : p.game_toml,
      kToolchainArgRecompiler, join(p.toolchain_dir, n.recompiler),
      kToolchainArgRuntimeInclude, join(p.toolchain_dir, "include"),
      kToolchainArgOutDir, join(p.exe_dir, "cache"),
  };
  if (g_psx_cps_mode) argv.push_back(kToolchainArgCps);
  argv.push_back(kToolchainArgCompiler);
  argv.push_back(compiler ? compiler : "");
  // A null compiler leaves an empty name in the vector and adds no tcc arguments.
  if (compiler && std::strcmp(compiler, "tcc") == 0) {
    argv.push_back(kToolchainArgTcc);
    argv.push_back(join(join(p.toolchain_dir, "tcc"), n.tcc));
  }
  return argv;
}

void overlay_backend_reset_for_test() {
  s_active_kind = 0;
  s_toolchain_available = -1;
}
