// The archive inflater on arbitrary streams, against zlib's raw inflate: the
// first four bytes (little-endian, capped at 1 MiB) give the expected size,
// the rest is the stream. Output never passes the expected size, and when
// both decoders accept a stream they must give the same bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "mods/mod_deflate.h"
#include "tests/support/zlib_oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const size_t expected =
      (uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 | uint32_t(data[3]) << 24) % (1u << 20);
  std::vector<uint8_t> ours, theirs;
  const bool ok = KestrovanV4::inflate_deflate(data + 4, size - 4, expected, ours);
  if (ours.size() > expected) std::abort();
  if (ok && kvtest::zlib_raw_inflate(data + 4, size - 4, expected, theirs) && ours != theirs) std::abort();
  return 0;
}
