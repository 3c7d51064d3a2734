// The CD-ROM drive's state section reader. An input whose first byte is odd
// is laid over a section the drive wrote (so every field gets odd values);
// any other input is offered as it stands (a first-layout section among
// them). A refused section changes nothing, and one of the drive's size is
// refused only for another layout number; a restored drive keeps working: stepped through its events, its
// registers, data port and DMA read, a command run, and a section of the
// same size written back.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/psx_cycles.h"
#include "disc/cdrom.h"
#include "disc/cdrom_debug.h"

namespace {

std::vector<uint8_t> section() {
  std::vector<uint8_t> b(cdrom_snapshot_bytes());
  cdrom_snapshot_write(b.data());
  return b;
}

void exercise() {
  for (int i = 0; i < 64; ++i) {
    uint32_t n = cdrom_cycles_to_irq(0xFFFFFFFFu);
    if (n == 0 || n > 200000) n = 200000;
    psx_cycle_count += n;
    cdrom_advance(n);
    for (uint32_t index = 0; index < 4; ++index) {
      cdrom_write(0x1F801800, index);
      for (uint32_t reg = 0; reg < 4; ++reg) cdrom_read(0x1F801800 + reg);
    }
    cdrom_write(0x1F801800, 0);
    cdrom_write(0x1F801803, 0x80);
    cdrom_dma_ready();
    cdrom_dma_read();
    cdrom_dma_sector_word_count();
    cdrom_write(0x1F801800, 1);
    cdrom_write(0x1F801803, 0x1F);
  }
  cdrom_write(0x1F801800, 0);
  cdrom_write(0x1F801801, 0x01);
  uint8_t last[2340];
  CdLastSectorInfo info;
  cdrom_debug_copy_last_sector(0, sizeof last, last, &info);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    cdrom_init(nullptr);
    ready = true;
  }
  const std::vector<uint8_t> before = section();
  std::vector<uint8_t> input;
  if (size > 0 && (data[0] & 1)) {
    input = before;
    for (size_t i = 1; i < size && i - 1 < input.size(); ++i) input[i - 1] ^= data[i];
  } else {
    input.assign(data, data + size);
  }
  if (!cdrom_snapshot_read(input.data(), uint32_t(input.size()))) {
    // A section of the drive's size is refused only for its layout number,
    // which follows the first layout's 4,915 bytes.
    constexpr size_t kLayoutAt = 4915;
    const bool layout_differs = input.size() == before.size() &&
                                !std::equal(before.begin() + kLayoutAt, before.begin() + kLayoutAt + 4,
                                            input.begin() + kLayoutAt);
    if ((input.size() == before.size() && !layout_differs) || section() != before) std::abort();
    return 0;
  }
  exercise();
  if (section().size() != before.size()) std::abort();
  cdrom_init(nullptr);
  return 0;
}
