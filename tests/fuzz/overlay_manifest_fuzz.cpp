// The `.ranges` manifest reader on arbitrary bytes: every accepted manifest
// must satisfy the rules the reader promises.
#include <cstdlib>
#include <cstdint>

#include "overlay/overlay_module.h"

// Parses the input once and aborts if a returned array breaks a bound, or if a null result comes
// with a nonzero count or provenance. The array belongs to the caller, which releases it with
// free.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int count = 0, pair_flag = 0, provenance = 0;
  uint64_t pair_id = 0;
  OverlayManifestFunc* recs = parse_manifest_bytes(data, size, &count, &pair_id, &pair_flag, &provenance);
  if (recs) {
    if (count <= 0) std::abort();
    if (provenance < -1 || provenance > 2) std::abort();
    for (int i = 0; i < count; ++i) {
      const OverlayManifestFunc& r = recs[i];
      if (r.nranges < 1 || r.nranges > kOverlayMaxRanges || !r.has_crc) std::abort();
      if ((r.addr & 0xE0000000u) != 0x80000000u) std::abort();
      // The sum is 64-bit, so a huge length cannot wrap past the check: start 0x801FFFFC passes
      // with length 4 and aborts with 5.
      for (int k = 0; k < r.nranges; ++k)
        if (r.range_len[k] == 0 || (r.range_start[k] & 0x1FFFFFFFu) + uint64_t(r.range_len[k]) > 0x200000) std::abort();
    }
    if (!man_structurally_valid(&recs[count - 1])) std::abort();
    std::free(recs);
  } else if (count != 0 || provenance != 0) {
    std::abort();
  }
  return 0;
}
