// Range-list text through the parser: no read past the text, no write past
// the capacity, results within -2..capacity.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "debug/debug_trace_ranges.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (int cap : {0, 1, 4}) {
    WriteTraceRange out[4];
    const int n = psx_debug_parse_trace_ranges(text.c_str(), out, cap);
    if (n < -2 || n > cap) std::abort();
    for (int i = 0; i < n; ++i)
      if (out[i].lo >= out[i].hi || out[i].hi > 0x1FFFFFFFu) std::abort();
  }
  return 0;
}
