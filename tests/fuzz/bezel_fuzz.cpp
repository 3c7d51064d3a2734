// Bezel artwork files: the bounds checks in front of the image decoder.
#include <cstddef>
#include <cstdint>
#include <string>

#include "frontend/startup_bezel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  StartupBezel b;
  std::string why;
  if (startup_bezel_decode(data, size, &b, &why)) {
    if (b.w <= 0 || b.h <= 0 || b.w > kBezelMaxSide || b.h > kBezelMaxSide ||
        b.rgba.size() != size_t(b.w) * size_t(b.h) * 4)
      __builtin_trap();
  } else if (why.empty()) {
    __builtin_trap();
  }
  return 0;
}
