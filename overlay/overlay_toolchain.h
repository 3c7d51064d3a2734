// What the runtime fixes about the external overlay toolchain (a compile
// script, the static translator and a C compiler, run as one child process):
// what it is given and what it must deliver. The toolchain itself is not
// part of this program.
//
// Given: the arguments below (each flag followed by its value, except
// --cps), the runtime's environment with the four variables below added, the
// capture store (overlay_capture.h) as input, and the project root as its
// working directory unless PSX_OVERLAY_AUTOCOMPILE_CWD names another.
//
// Delivers: modules with their `.ranges` manifests (and, for BIOS-resident
// modules, resident markers) under the output directory in the cache layout
// and the formats of overlay_module.h, exporting module interface 21; one
// announcement line per finished module and one summary line per run, on
// standard output or standard error (both are read through one pipe); exit
// code 0 when the run succeeded. A run counts as clean only when the summary
// was seen with a failed count of 0, every announced module was loaded and
// the exit code is 0.
#pragma once

// --- Arguments ----------------------------------------------------------------
inline constexpr const char kToolchainArgCaptures[] = "--captures";          // capture store path
inline constexpr const char kToolchainArgGameToml[] = "--game-toml";         // the game's game.toml
inline constexpr const char kToolchainArgRecompiler[] = "--recompiler";      // the static translator
inline constexpr const char kToolchainArgRuntimeInclude[] = "--runtime-include";  // runtime headers
inline constexpr const char kToolchainArgOutDir[] = "--out-dir";             // the overlay cache root
inline constexpr const char kToolchainArgCps[] = "--cps";                    // no value: continuation-passing calls
inline constexpr const char kToolchainArgCompiler[] = "--compiler";          // "gcc" or "tcc"
inline constexpr const char kToolchainArgTcc[] = "--tcc";                    // the tcc program (tcc only)

// --- Environment added for the child ----------------------------------------------
inline constexpr const char kToolchainEnvCacheDir[] = "PSX_OVERLAY_CACHE_DIR";    // the overlay cache root
inline constexpr const char kToolchainEnvCaptures[] = "PSX_OVERLAY_CAPTURES";     // the capture store path
inline constexpr const char kToolchainEnvLive[] = "PSX_OVERLAY_LIVE_AUTOCOMPILE";  // "1"
inline constexpr const char kToolchainEnvFlavor[] = "PSX_OVERLAY_FLAVOR";         // "0"
inline constexpr const char kToolchainEnvLiveValue[] = "1";
inline constexpr const char kToolchainEnvFlavorValue[] = "0";

// --- Output lines ------------------------------------------------------------------
// A finished module: the prefix (its blank included), then the module's path.
inline constexpr const char kToolchainPublishedPrefix[] = "PSX_SHARD_PUBLISHED ";
// The run's summary, a scanf format; after it only blanks, tabs, carriage
// returns and key=digits tokens may follow on the line.
inline constexpr const char kToolchainResultTag[] = "PSX_SHARD_RESULT";
inline constexpr const char kToolchainResultFormat[] = "PSX_SHARD_RESULT ok=%u failed=%u skipped=%u";
