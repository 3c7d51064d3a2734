// The MDEC state section reader: any bytes are refused without a change or
// restore a decoder that keeps working (parameters still collected, output
// drained, a decode run) and writes back a section of the size it reports.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "devices/mdec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    mdec_init();
    ready = true;
  }
  std::vector<uint8_t> before(mdec_snapshot_bytes());
  mdec_snapshot_write(before.data());
  if (!mdec_snapshot_read(data, size)) {
    std::vector<uint8_t> after(mdec_snapshot_bytes());
    mdec_snapshot_write(after.data());
    if (after != before) std::abort();
    return 0;
  }
  std::vector<uint8_t> again(mdec_snapshot_bytes());
  mdec_snapshot_write(again.data());
  if (again.size() < kMdecSnapshotFixedBytes) std::abort();
  for (int i = 0; i < 64 && mdec_dma_read_ready(); ++i) mdec_dma_read_word();
  const uint32_t words[4] = {0x38000002u, 0xFE000001u, 0x00010002u, 0x20000000u};
  mdec_write(0x1F801820, words[0] & (mdec.receiving ? 0xFFFFFFFFu : 0x0000FFFFu));
  mdec_dma_write_words(words + 1, 3);
  mdec_read(0x1F801824);
  while (mdec_dma_read_ready()) mdec_dma_read_word();
  mdec_write(0x1F801824, 0x80000000u);
  return 0;
}
