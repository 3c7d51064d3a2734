// End-to-end runs of the program on the demo disc: waiting for the demo's
// save to land on memory card 1.
#pragma once
#include <chrono>
#include <filesystem>
#include <string>

#include "support/child_output.h"
#include "support/temp_dir.h"

namespace kvtest {

// Collects the child's output until `card` holds the demo's save, the output
// shows "FAIL-FAST" or `seconds` pass. `saved` tells whether the save landed;
// the output then holds every line printed before it. The card is looked at
// every 50 ms, so that the program runs on little past the save.
inline std::string read_until_demo_saves(int fd, const std::filesystem::path& card, double seconds, bool& saved) {
  std::string out;
  saved = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!saved && std::chrono::steady_clock::now() < end) {
    out += read_until(fd, "FAIL-FAST", 0.05);
    if (out.find("FAIL-FAST") != std::string::npos) break;
    saved = read_text(card).find("BAKV-00001DEMO") != std::string::npos;
  }
  if (saved) out += read_available(fd);
  return out;
}

}  // namespace kvtest
