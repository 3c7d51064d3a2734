// The ELF export reader on arbitrary bytes: bad input gives an empty list
// and a reason, never a read outside the buffer.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/shared_library.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> names;
  std::string error;
  if (!platform::shared_library_exported_names_from_bytes(data, size, &names, &error)) {
    if (!names.empty() || error.empty()) std::abort();
  }
  return 0;
}
