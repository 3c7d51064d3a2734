/*
 * Checks CRC-32, SHA-256 and 64-bit FNV-1a against known digests, a slow reference and their own
 * other entry points. Fixed vectors pin the results, and the bitwise CRC extends that check to
 * lengths and alignments that have no fixed vector. The splitting tests show that an update call
 * carries its state over to the next one. Larger inputs come from one deterministic byte
 * generator, so a failing offset or length can be reproduced.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/crc32.h"
#include "core/fnv1a.h"
#include "core/psx_sha256.h"

namespace {

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

std::string hex(const uint8_t* d, size_t n) {
  static const char* k = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    // The high digit goes first, so 0xCB becomes "cb".
    s += k[d[i] >> 4];
    s += k[d[i] & 15];
  }
  return s;
}

std::string sha_hex(const std::string& msg) {
  uint8_t out[32];
  psx_sha256_compute(msg.data(), msg.size(), out);
  return hex(out, 32);
}

// Bit-at-a-time CRC-32, independent of the table code.
uint32_t crc32_bitwise(const uint8_t* d, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= d[i];
    // The mask is all ones when the low bit of c is 1 and zero otherwise, which applies the
    // polynomial without a branch. With c = 3 the result is 1 ^ 0xEDB88320.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// The seed is fixed, so repeated calls give the same bytes and a shorter pattern is a prefix of a
// longer one.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  uint32_t x = 12345;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    // Bits 16 to 23 are used because the low bits of a generator modulo 2^32 repeat after short
    // periods.
    b = static_cast<uint8_t>(x >> 16);
  }
  return v;
}

}  // namespace

TEST(Crc32, StandardCheckValueAndEmpty) {
  std::string s = "123456789";
  EXPECT_EQ(crc32_compute(bytes(s), s.size()), 0xCBF43926u);
  EXPECT_EQ(crc32_compute(nullptr, 0), 0u);
  // The update form works on the raw register without the initial or final inversion, so empty
  // input hands the register back unchanged.
  EXPECT_EQ(crc32_update(0x12345678u, nullptr, 0), 0x12345678u);
}

TEST(Crc32, SliceBy8MatchesBitwiseForEveryLengthAndAlignment) {
  auto data = pattern(96);
  for (size_t off = 0; off < 8; ++off)
    for (size_t len = 0; off + len <= data.size(); ++len)
      ASSERT_EQ(crc32_compute(data.data() + off, len), crc32_bitwise(data.data() + off, len))
          << "off " << off << " len " << len;
}

// Long inputs take the carry-less-multiply path on processors that have it:
// every block count and tail length around its 64-byte and 16-byte steps,
// unaligned starts, and a frame-sized buffer.
TEST(Crc32, LongInputsMatchBitwise) {
  // The 64 spare bytes leave room for the start offsets: the furthest case ends at 3 + 2^20 + 13,
  // which is 16 past 2^20.
  auto data = pattern((1u << 20) + 64);
  struct Case {
    size_t off, len;
  } cases[] = {{0, 1u << 20}, {3, (1u << 20) + 13}, {1, 4096}, {7, 65535}, {5, 1000003 % (1u << 20)}};
  for (const auto& c : cases)
    EXPECT_EQ(crc32_compute(data.data() + c.off, c.len), crc32_bitwise(data.data() + c.off, c.len))
        << "off " << c.off << " len " << c.len;
  for (size_t off = 0; off < 16; off += 5)
    for (size_t len = 96; len <= 400; ++len)
      ASSERT_EQ(crc32_compute(data.data() + off, len), crc32_bitwise(data.data() + off, len))
          << "off " << off << " len " << len;
}

TEST(Crc32, ChainedUpdatesEqualOneShot) {
  auto data = pattern(257);
  uint32_t whole = crc32_compute(data.data(), data.size());
  for (size_t split = 0; split <= data.size(); ++split) {
    // A chain starts from all ones and is inverted at the end, steps that crc32_compute does
    // itself. Splits 0 and 257 leave one of the two parts empty.
    uint32_t c = crc32_update(0xFFFFFFFFu, data.data(), split);
    c = crc32_update(c, data.data() + split, data.size() - split);
    ASSERT_EQ(~c, whole) << "split " << split;
  }
}

TEST(Sha256, PublishedVectors) {
  struct Case {
    std::string msg, digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) EXPECT_EQ(sha_hex(c.msg), c.digest) << '"' << c.msg << '"';
  EXPECT_EQ(sha_hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Padding adds one marker byte and an 8-byte length, so 55 + 9 = 64 just fits a block and 56 + 9 =
// 65 does not.
TEST(Sha256, PaddingBoundaries) {
  // 55 bytes pad into one block, 56 need two, 64 fill a block during update.
  struct Case {
    size_t n;
    const char* digest;
  } cases[] = {
      {55, "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {56, "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {64, "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
  };
  for (const auto& c : cases) EXPECT_EQ(sha_hex(std::string(c.n, 'a')), c.digest) << c.n;
}

TEST(Sha256, ChunkedUpdatesEqualOneShot) {
  auto data = pattern(1000);
  uint8_t whole[32];
  psx_sha256_compute(data.data(), data.size(), whole);
  for (size_t chunk : {1u, 3u, 55u, 63u, 64u, 65u, 128u, 999u}) {
    PsxSha256Ctx ctx;
    psx_sha256_init(&ctx);
    // The last piece is short when the chunk does not divide 1000: with 65, fifteen full pieces
    // cover 975 bytes and 25 remain.
    for (size_t i = 0; i < data.size(); i += chunk)
      psx_sha256_update(&ctx, data.data() + i, std::min(chunk, data.size() - i));
    uint8_t out[32];
    psx_sha256_final(&ctx, out);
    EXPECT_EQ(0, std::memcmp(out, whole, 32)) << "chunk " << chunk;
  }
}

// The basis expected here is not the standard 64-bit FNV offset basis, so published FNV-1a vectors
// do not apply to these functions.
TEST(Fnv1a, UsesTheRuntimesOffsetBasis) {
  EXPECT_EQ(psx_fnv1a64("", 0), 1469598103934665603ull);
  // One byte: (basis ^ 'a') * prime mod 2^64.
  EXPECT_EQ(psx_fnv1a64("a", 1), (1469598103934665603ull ^ 0x61ull) * 1099511628211ull);
  uint64_t h = psx_fnv1a64_update(kPsxFnvBasis, "ab", 2);
  EXPECT_EQ(psx_fnv1a64_update(psx_fnv1a64("a", 1), "b", 1), h);
}
