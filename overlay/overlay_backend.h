// The compiler tier of the overlay toolchain (gcc or tcc), the probe for a
// gcc-compatible compiler on the PATH, and the default command that starts
// the toolchain, as an argument vector (it is never handed to a shell).
#pragma once
#include <string>
#include <vector>

#include "platform/toolchain_names.h"

inline constexpr int OVERLAY_BACKEND_GCC = 1;
inline constexpr int OVERLAY_BACKEND_TCC = 3;
inline constexpr int OVERLAY_BACKEND_AUTO_NO_GCC = 4;  // any other value is "auto"

// The tier for a configured name (null or empty: none) and whether a gcc
// toolchain is available: PSX_OVERLAY_BACKEND, when it holds "gcc", "tcc",
// "auto-no-gcc" or "auto", overrides the configured name. "gcc" and "tcc"
// choose themselves, "auto-no-gcc" chooses tcc, anything else gcc when
// gcc_toolchain is non-zero, else tcc. The result becomes the active tier.
int overlay_backend_resolve(const char* configured, int gcc_toolchain);
// "gcc", "tcc", "auto-no-gcc", or "auto" for any other kind.
const char* overlay_backend_name(int kind);
// The last resolved tier, 0 before the first resolution.
int overlay_backend_active();

// 1 when a gcc-compatible compiler is on the PATH; probed once per process.
int autocompile_toolchain_available();
// The probe itself over a PATH value with a rule set: entries split at the
// set's separator, empty ones and ones of 480 characters or more skipped,
// each tried with the set's compiler names in order; used as written (no
// quotes or variables expanded).
int autocompile_toolchain_probe(const char* path, const platform::ToolchainNames& names);

// What the default command names, computed by the start-up.
struct OverlayToolchainPaths {
  std::string interpreter;    // the toolchain's interpreter
  std::string toolchain_dir;  // holds the script, the translator, include/ and tcc/
  std::string captures;       // the capture store
  std::string game_toml;      // empty: "game.toml"
  std::string exe_dir;        // the output cache is its "cache" directory
};

// The default command for compiler "gcc" or "tcc": the interpreter, the
// compile script, the captures, game.toml, the translator, the runtime
// headers, the output directory, "--cps" in continuation-passing mode, the
// compiler name and, for tcc, the tcc program. Nothing is checked here.
std::vector<std::string> build_overlay_autocompile_command(const char* compiler, const OverlayToolchainPaths& paths);
// Forgets the probe's answer and the active tier.
void overlay_backend_reset_for_test();
