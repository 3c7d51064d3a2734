// The demo's status block read from the running program through its debug
// server (read_ram), for end-to-end runs of the real executable.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>

#include "debug/debug_client.h"
#include "guest/demo/status.h"

namespace kvtest {

// False while the server does not answer or the reply is short.
inline bool read_demo_status(uint16_t port, demo_status* out) {
  const std::string r = request(port, "{\"cmd\":\"read_ram\",\"id\":1,\"addr\":\"0x801F0000\",\"len\":" +
                                          std::to_string(sizeof(demo_status)) + "}\n");
  const size_t at = r.find("\"hex\":\"");
  if (at == std::string::npos || r.size() < at + 7 + 2 * sizeof(demo_status)) return false;
  uint8_t bytes[sizeof(demo_status)];
  for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = uint8_t(std::stoul(r.substr(at + 7 + 2 * i, 2), nullptr, 16));
  std::memcpy(out, bytes, sizeof bytes);
  return true;
}

}  // namespace kvtest
