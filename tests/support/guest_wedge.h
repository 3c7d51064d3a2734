// Wedging a running demo through its debug server: the kernel's exception
// entry is rewritten so that the next interrupt enters a loop it never
// leaves. The guest clock runs on, but no vblank reaches the host while the
// guest stays inside its exception handler.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "tests/debug/debug_client.h"

namespace kvtest {

// "" once the loop is written, else what was found instead.
inline std::string wedge_guest_in_exception_handler(uint16_t port) {
  const auto hex = [](uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", v);
    return std::string(b);
  };
  const auto words = [&](uint32_t addr, int count) {
    const std::string r = request(port, "{\"cmd\":\"mem_words\",\"id\":1,\"addr\":\"" + hex(addr) +
                                            "\",\"count\":" + std::to_string(count) + "}\n");
    std::vector<uint32_t> out;
    for (size_t at = r.find("\"0x", r.find("\"words\"")); at != std::string::npos && int(out.size()) < count;
         at = r.find("\"0x", at + 1))
      out.push_back(uint32_t(std::strtoul(r.c_str() + at + 1, nullptr, 16)));
    return out;
  };
  // The vector at 0x80000080 loads the kernel's handler into k0 (LUI,
  // ADDIU); its unused words at 0x80000090 become "j 0x80000090; nop".
  const std::vector<uint32_t> vec = words(0x80000080u, 6);
  if (vec.size() != 6 || vec[0] >> 16 != 0x3C1Au || vec[1] >> 16 != 0x275Au || vec[4] != 0 || vec[5] != 0)
    return "unexpected exception vector";
  const uint32_t entry = (vec[0] << 16) + uint32_t(int32_t(int16_t(vec[1] & 0xFFFF)));
  // The handler's seventh word is a load delay slot (NOP) before a load:
  // it becomes "j 0x80000090". Written a byte at a time, low byte first, it
  // is "and zero, zero, zero" until its last byte lands.
  const std::vector<uint32_t> handler = words(entry, 8);
  if (handler.size() != 8 || handler[6] != 0) return "unexpected handler at " + hex(entry);
  for (const auto& [addr, value] : std::vector<std::pair<uint32_t, uint32_t>>{
           {0x80000090u, 0x24}, {0x80000093u, 0x08}, {entry + 24, 0x24}, {entry + 27, 0x08}}) {
    const std::string r = request(port, "{\"cmd\":\"write_ram\",\"id\":2,\"addr\":\"" + hex(addr) + "\",\"val\":\"" +
                                            hex(value) + "\"}\n");
    if (r.find("\"ok\":true") == std::string::npos) return "write_ram refused: " + r;
  }
  return "";
}

}  // namespace kvtest
