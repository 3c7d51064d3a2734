/*
 * Reads the running executable's path from the Linux /proc/self/exe link, unless a test has placed
 * a path or a failure in the s_override variables, which are then answered first.
 */
#include "platform/exe_path.h"

#include <unistd.h>

#include <climits>

namespace platform {
namespace {
bool s_override = false;
bool s_override_fail = false;
std::filesystem::path s_override_path;
constexpr size_t kMaxNameUnits = 1040;
}  // namespace

std::filesystem::path executable_path() {
  if (s_override) return s_override_fail ? std::filesystem::path() : s_override_path;
  char buf[kMaxNameUnits];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  // A name that fills the whole buffer may have been cut: reject it.
  if (n <= 0 || static_cast<size_t>(n) >= kMaxNameUnits) return {};
  // readlink adds no terminating zero, so the string is built from exactly the n bytes it
  // reported.
  return std::filesystem::path(std::string(buf, static_cast<size_t>(n)));
}

void set_executable_path_for_test(const std::filesystem::path& p, bool fail) {
  s_override = true;
  s_override_fail = fail;
  s_override_path = p;
}

void reset_executable_path() {
  s_override = false;
  s_override_fail = false;
  s_override_path.clear();
}

}  // namespace platform
