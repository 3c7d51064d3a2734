// 64-bit FNV-1a as the runtime uses it for text, capture-file and frame
// fingerprints. Its offset basis is 1469598103934665603 (0x14650FB0739D0383),
// not the customary 14695981039346656037; stored fingerprints depend on it.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr uint64_t kPsxFnvBasis = 1469598103934665603ull;
constexpr uint64_t kPsxFnvPrime = 1099511628211ull;

// Continues hash `h` over `len` bytes.
inline uint64_t psx_fnv1a64_update(uint64_t h, const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < len; ++i) h = (h ^ p[i]) * kPsxFnvPrime;
  return h;
}

inline uint64_t psx_fnv1a64(const void* data, size_t len) {
  return psx_fnv1a64_update(kPsxFnvBasis, data, len);
}
