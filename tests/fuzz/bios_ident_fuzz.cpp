// BIOS identification: the size and CRC-32 of an image file matched against
// the registered images.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "frontend/bios_selection.h"
#include "fuzz_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint32_t crc = 0;
  uint64_t bytes = 0;
  bios_backend_for_file(fuzz::write("bios.bin", data, size), &crc, &bytes);
  if (size > 0 && bytes != size) std::abort();
  return 0;
}
