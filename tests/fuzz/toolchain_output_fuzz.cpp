// The compile child's output on arbitrary bytes, fed in chunks as the pipe
// delivers them: lines, announcements, summaries and the kept tail; the
// status (which escapes the tail) must stay one bounded JSON object.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "overlay/overlay_autocompile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  autocompile_reset_for_test();
  const char* p = reinterpret_cast<const char*>(data);
  for (size_t off = 0; off < size;) {
    const size_t n = size - off < 1024 ? size - off : 1024;
    autocompile_feed_output(p + off, n);
    off += n;
  }
  char buf[8192];
  const int n = autocompile_status_json(buf, sizeof buf);
  if (n <= 0 || size_t(n) >= sizeof buf || buf[0] != '{' || buf[n - 1] != '}') std::abort();
  unsigned ok, failed, skipped;
  char line[300];
  const size_t m = size < sizeof line - 1 ? size : sizeof line - 1;
  std::memcpy(line, p, m);
  line[m] = '\0';
  shard_result_values(line, &ok, &failed, &skipped);
  autocompile_reset_for_test();
  return 0;
}
