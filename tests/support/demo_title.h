// The demo's save title: its Shift-JIS record and where the executable keeps
// it in RAM, for tests that patch it through a mod package.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace kvtest {

// The demo's own title, "スタート" in Shift-JIS.
inline const std::string kDemoStockTitle = "\x83\x58\x83\x5E\x81\x5B\x83\x67";

// The guest address of the title record: where the executable holds it
// (between two 00 bytes), loaded at its header's t_addr from file offset
// 0x800. 0 when the executable has no such record.
inline uint32_t demo_title_address(const std::filesystem::path& exe) {
  const std::string bytes = read_text(exe);
  const size_t at = bytes.find('\0' + kDemoStockTitle + '\0');
  if (at == std::string::npos || bytes.size() < 0x800) return 0;
  const auto b = [&](size_t i) { return uint32_t(uint8_t(bytes[0x18 + i])) << (8 * i); };
  return (b(0) | b(1) | b(2) | b(3)) + uint32_t(at + 1 - 0x800);
}

}  // namespace kvtest
