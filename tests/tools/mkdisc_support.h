// Helpers for the disc image builder's tests: file access, running the
// independent ISO 9660 reader, and an EDC/ECC check written straight from
// the published definitions (generator polynomials and parity check
// matrices), sharing nothing with the builder's table-driven encoder.
#pragma once
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process.h"

namespace mkdisc_test {

inline std::vector<uint8_t> read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const std::filesystem::path& p, const std::vector<uint8_t>& data) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

// Deterministic filler bytes that differ per seed and position.
inline std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 12345u;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v[i] = uint8_t(x >> 11);
  }
  return v;
}

inline platform::ProcessResult isoinfo(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"isoinfo"};
  argv.insert(argv.end(), args.begin(), args.end());
  return platform::run_process_capture(argv);
}

// --- EDC from its published generator ---------------------------------------
// G(x) = (x^16 + x^15 + x^2 + 1)(x^16 + x^2 + x + 1), bits taken least
// significant first. The generator is formed here by multiplying the two
// factors over GF(2).
inline uint32_t edc_generator() {
  uint64_t a = (1u << 16) | (1u << 15) | (1u << 2) | 1u;
  uint64_t b = (1u << 16) | (1u << 2) | (1u << 1) | 1u;
  uint64_t p = 0;
  for (int i = 0; i < 17; ++i)
    if (b >> i & 1) p ^= a << i;
  return uint32_t(p);  // x^32 is implied
}

inline uint32_t reference_edc(const uint8_t* data, size_t n) {
  uint32_t g = edc_generator(), reflected = 0;
  for (int i = 0; i < 32; ++i)
    if (g >> i & 1) reflected |= 1u << (31 - i);
  uint32_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ ((crc & 1) ? reflected : 0);
  }
  return crc;
}

// --- Reed-Solomon parity checks over GF(2^8), field polynomial x^8+x^4+x^3+x^2+1
struct Gf256 {
  uint8_t exp[512];
  int log[256];
  Gf256() {
    int x = 1;
    for (int i = 0; i < 255; ++i) {
      exp[i] = exp[i + 255] = uint8_t(x);
      log[x] = i;
      x <<= 1;
      if (x & 0x100) x ^= 0x11D;
    }
    log[0] = -1;
  }
  uint8_t mul_alpha_pow(uint8_t v, int power) const {
    return v == 0 ? 0 : exp[(log[v] + power) % 255];
  }
};

// Syndromes of one codeword v[0..n-1]: S0 = sum v_i, S1 = sum alpha^(n-1-i) v_i,
// the two rows of the parity check matrix. A valid codeword has both zero.
inline bool syndromes_zero(const std::vector<uint8_t>& v) {
  static const Gf256 gf;
  uint8_t s0 = 0, s1 = 0;
  const int n = int(v.size());
  for (int i = 0; i < n; ++i) {
    s0 ^= v[i];
    s1 ^= gf.mul_alpha_pow(v[i], n - 1 - i);
  }
  return s0 == 0 && s1 == 0;
}

// Checks every P and Q codeword of a raw sector. The 2,340 bytes from
// offset 12 are 1,170 16-bit words in two byte planes (b = 0 low byte,
// b = 1 high byte); for Mode 2 the four header bytes count as zero.
// P: 43 columns per plane, word 43*m + c for m = 0..25 (24 data, 2 parity).
// Q: 26 diagonals per plane, word (44*m + 43*d) mod 1118 for m = 0..42,
//    then the parity words 1118 + d and 1144 + d.
// Returns the number of failing codewords (0 for a correct sector).
inline int bad_ecc_codewords(const uint8_t* sector) {
  uint8_t region[2340];
  std::memcpy(region, sector + 12, sizeof region);
  std::memset(region, 0, 4);
  auto byte = [&](int word, int plane) { return region[2 * word + plane]; };
  int bad = 0;
  for (int plane = 0; plane < 2; ++plane) {
    for (int c = 0; c < 43; ++c) {
      std::vector<uint8_t> v;
      for (int m = 0; m < 26; ++m) v.push_back(byte(43 * m + c, plane));
      bad += !syndromes_zero(v);
    }
    for (int d = 0; d < 26; ++d) {
      std::vector<uint8_t> v;
      for (int m = 0; m < 43; ++m) v.push_back(byte((44 * m + 43 * d) % 1118, plane));
      v.push_back(byte(1118 + d, plane));
      v.push_back(byte(1144 + d, plane));
      bad += !syndromes_zero(v);
    }
  }
  return bad;
}

inline uint32_t stored_edc(const uint8_t* sector) {
  return uint32_t(sector[2072]) | uint32_t(sector[2073]) << 8 | uint32_t(sector[2074]) << 16 |
         uint32_t(sector[2075]) << 24;
}

}  // namespace mkdisc_test
