// The archive inflater on arbitrary streams, against zlib's raw inflate: the
// first four bytes (little-endian, capped at 1 MiB) give the expected size,
// the rest is the stream. Output never passes the expected size, and when
// both decoders accept a stream they must give the same bytes.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "mods/mod_deflate.h"

namespace {

bool zlib_inflate(const uint8_t* data, size_t size, size_t expected, std::vector<uint8_t>& out) {
  z_stream s{};
  if (inflateInit2(&s, -15) != Z_OK) return false;
  out.assign(expected + 1, 0);
  s.next_in = const_cast<uint8_t*>(data);
  s.avail_in = static_cast<uInt>(size);
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&s, Z_FINISH);
  out.resize(s.total_out);
  inflateEnd(&s);
  return rc == Z_STREAM_END && out.size() == expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const size_t expected =
      (uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 | uint32_t(data[3]) << 24) % (1u << 20);
  std::vector<uint8_t> ours, theirs;
  const bool ok = KestrovanV4::inflate_deflate(data + 4, size - 4, expected, ours);
  if (ours.size() > expected) std::abort();
  if (ok && zlib_inflate(data + 4, size - 4, expected, theirs) && ours != theirs) std::abort();
  return 0;
}
