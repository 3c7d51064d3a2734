// The overlay test program (guest/tests/ovl) as the end-to-end tests run it:
// the manifest of its routine as first copied, and a run to its last result.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/crc32.h"
#include "support/guest_program.h"

#include "overlay/ovl_expected.h"

namespace kvtest {

inline std::string ovl_routine_manifest() {
  const uint32_t words[OVL_ROUTINE_WORDS] = OVL_ROUTINE_INIT;
  const uint32_t crc = ~crc32_update(0xFFFFFFFFu, reinterpret_cast<const uint8_t*>(words), sizeof words);
  char text[96];
  std::snprintf(text, sizeof text, "F %08X %08X\nR %08X %zX\n", OVL_ROUTINE_ADDR, crc, OVL_ROUTINE_ADDR,
                sizeof words);
  return text;
}

inline std::vector<uint32_t> run_ovl_program(DemoMachine& m) {
  EXPECT_EQ(m.run([](DemoMachine&) { return guest_results_done(); }, 30 * kVblanksPerSecond), "stopped")
      << DemoMachine::log_text();
  return guest_result_words();
}

}  // namespace kvtest
