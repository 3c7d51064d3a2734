// The overlay test program's result words (guest/tests/ovl), computed as its
// routine computes them, for a first phase of `calls` calls.
#pragma once
#include <cstdint>
#include <vector>

extern "C" {
#include "guest/tests/ovl/routine.h"
}

namespace kvtest {

inline std::vector<uint32_t> ovl_expected_words(uint32_t calls) {
  std::vector<uint32_t> out;
  uint32_t v = 1;
  auto phase = [&](uint32_t n, uint32_t add) {
    for (uint32_t i = 0; i < n; ++i) {
      v = i * 2 + v + add;
      if ((i + 1) % OVL_CHECKPOINT == 0) out.push_back(v);
    }
    out.push_back(v);
  };
  phase(calls, OVL_ADD_BEFORE);
  phase(OVL_CALLS_AFTER, OVL_ADD_AFTER);
  return out;
}

}  // namespace kvtest
