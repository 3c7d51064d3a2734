// The python3 that test children run: the interpreter the build found (not a
// version manager's shim, which starts a shell and helpers before Python),
// else Debian's, else the first on the PATH.
#pragma once
#include <filesystem>
#include <string>

namespace kvtest {

inline std::string python3_program() {
  std::error_code ec;
#ifdef KV_PYTHON3
  if (std::filesystem::exists(KV_PYTHON3, ec)) return KV_PYTHON3;
#endif
  return std::filesystem::exists("/usr/bin/python3", ec) ? "/usr/bin/python3" : "python3";
}

}  // namespace kvtest
