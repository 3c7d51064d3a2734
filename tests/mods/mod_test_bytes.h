// Byte helpers of the mod runtime tests: a reproducible byte pattern and the
// SHA-256 text of a byte string.
#pragma once
#include <cstdint>
#include <string>

#include "mods/mod_file_utils.h"

namespace kvtest {

inline std::string byte_pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    s[i] = char(seed >> 16);
  }
  return s;
}

inline std::string sha_of(const std::string& bytes) {
  return KestrovanV4::fingerprint_bytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace kvtest
