// Debug server request lines through the field readers, their number
// checks and the escape: no read or write outside the buffers, results
// always terminated and within their sizes, and no empty text taken as a
// number.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "debug/debug_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The server hands handlers at most 8,191 bytes, NUL-terminated.
  std::string req(reinterpret_cast<const char*>(data), size < 8191 ? size : 8191);
  // A key taken from the input as well, longer than the readers' limit at times.
  std::string own_key(req.substr(0, req.size() < 200 ? req.size() : 200));
  const char* keys[] = {"cmd", "id", "tail", "addr", "target", "seq_lo", "", own_key.c_str()};
  char out[600];
  for (const char* key : keys) {
    (void)json_get_int(req.c_str(), key, -1);
    for (size_t n : {size_t(1), size_t(2), size_t(16), size_t(32), size_t(64), size_t(512)}) {
      std::memset(out, 'Z', sizeof out);
      const char* got = json_get_str(req.c_str(), key, out, n);
      if (got && std::strlen(got) >= n) std::abort();
      // The typed readers' number checks take whatever the field held.
      uint32_t h = 0;
      uint64_t v = 0;
      if (got && debug_parse_hex32(got, &h) && !*got) std::abort();
      if (got && debug_parse_u64(got, &v) && !*got) std::abort();
    }
  }
  char esc[kJsonEscapeSize];
  json_escape_string(esc, req.c_str());
  if (std::strlen(esc) >= kJsonEscapeSize) std::abort();
  return 0;
}
