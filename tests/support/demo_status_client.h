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

// Presses Start on pad 1 once in the title and once in the movie, as a
// player skips them, for runs that check the scene and what follows it.
// `pressed` holds the phases already pressed in (a bit per phase).
inline void skip_to_scene(uint16_t port, const demo_status& s, uint32_t* pressed) {
  if (s.phase != DEMO_PHASE_TITLE && s.phase != DEMO_PHASE_MOVIE) return;
  const uint32_t bit = 1u << s.phase;
  if (*pressed & bit) return;
  // 0xFFF7: the active-low pad word with Start held, for four frames.
  const std::string r = request(port, "{\"cmd\":\"press\",\"id\":2,\"buttons\":65527,\"frames\":4}\n");
  if (r.find("\"ok\":true") != std::string::npos) *pressed |= bit;
}

}  // namespace kvtest
