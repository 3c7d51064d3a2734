// Memory-card images: the summary of an image file, and a slot bound to it
// whose every sector is read and whose image is exported.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "devices/memcard.h"
#include "fuzz_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet();
  const std::string card = fuzz::write("card.mcd", data, size).string();
  MemcardSummary summary;
  memcard_summary_path(card.c_str(), &summary);
  if (summary.used_blocks < 0 || summary.used_blocks > 15) std::abort();
  const MemcardSlotConfig slots[2] = {{card.c_str(), 1}, {nullptr, 0}};
  memcard_init_slots(fuzz::dir().c_str(), slots);
  uint8_t sector[128];
  for (int s = -1; s <= 1024; ++s) memcard_read_sector(0, s, sector);
  std::vector<uint8_t> image(128 * 1024);
  memcard_export_raw(0, image.data());
  return 0;
}
