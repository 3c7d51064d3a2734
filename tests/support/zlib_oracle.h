// zlib's raw inflate as the reference for the archive inflater (tests and
// fuzz targets only; the program's inflater is its own).
#pragma once
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvtest {

// Inflates the raw DEFLATE stream; true when it ends within the input and
// gives exactly `expected` bytes.
inline bool zlib_raw_inflate(const uint8_t* data, size_t size, size_t expected, std::vector<uint8_t>& out) {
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

}  // namespace kvtest
