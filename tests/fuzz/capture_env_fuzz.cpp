// The start-up's two small text readers on arbitrary bytes: an env file that
// may move the capture store (.kestrovan.env, .env) and SYSTEM.CNF's boot
// line. The values come back as given, the boot name short and without a
// separator.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "overlay/overlay_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string captures, root;
  const bool matched = overlay_capture_env_parse(text, &captures, &root);
  if (!matched && (!captures.empty() || !root.empty())) std::abort();
  if (captures.size() > size || root.size() > size) std::abort();
  const std::string name = overlay_boot_exe_from_cnf(text);
  if (name.size() > 65 || name.find_first_of("/\\;") != std::string::npos) std::abort();
  return 0;
}
