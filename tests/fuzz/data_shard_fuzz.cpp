// The .dss shard file reader on arbitrary bytes: an accepted file keeps
// every span inside one region of the shard space with its bytes present and
// a cycle count a replay can credit, and writes back
// as the same bytes it was read from (up to the parts it used).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "overlay/data_shards.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint32_t key = 0;
  if (size >= 8) std::memcpy(&key, data + 4, 4);
  DataShard s;
  std::string why;
  if (!ds_parse_file(data, size, key, &s, &why)) {
    if (why.empty()) std::abort();
    return 0;
  }
  if (s.cycles > kDsMaxCycles) std::abort();
  const auto bad = [](const DataShardSpan& sp) {
    const uint64_t end = uint64_t(sp.offset) + sp.length;
    return end > kDsSpace || (sp.offset < kDsRamEnd && end > kDsRamEnd);
  };
  uint64_t rd = 0, wr = 0;
  for (const DataShardSpan& sp : s.read_spans) {
    if (bad(sp)) std::abort();
    rd += sp.length;
  }
  for (const DataShardSpan& sp : s.write_spans) {
    if (bad(sp)) std::abort();
    wr += sp.length;
  }
  if (rd != s.read_bytes.size() || wr != s.write_bytes.size()) std::abort();
  const std::vector<uint8_t> back = ds_serialize(s);
  if (back.size() > size || std::memcmp(back.data(), data, back.size()) != 0) std::abort();
  return 0;
}
