// The file names and the PATH separator the overlay toolchain's lookups use:
// the host system's set, and the other system's set kept beside it so that
// both rule sets can be exercised anywhere.
#pragma once

namespace platform {

struct ToolchainNames {
  char path_separator;          // between PATH entries
  const char* compilers[3];     // gcc-compatible compilers probed on PATH, in order
  const char* interpreter;      // the toolchain's interpreter, in its "python" directory
  const char* recompiler;       // the static translator, in the toolchain directory
  const char* tcc;              // the tcc compiler, in the toolchain's "tcc" directory
};

inline constexpr ToolchainNames kPosixToolchainNames = {
    ':', {"gcc", "cc", "clang"}, "python3", "kestrovan-game", "tcc"};
inline constexpr ToolchainNames kWindowsToolchainNames = {
    ';', {"gcc.exe", "cc.exe", "clang.exe"}, "python.exe", "kestrovan-game.exe", "tcc.exe"};

#ifdef _WIN32
inline constexpr const ToolchainNames& kToolchainNames = kWindowsToolchainNames;
#else
inline constexpr const ToolchainNames& kToolchainNames = kPosixToolchainNames;
#endif

}  // namespace platform
