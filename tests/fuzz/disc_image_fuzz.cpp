// Disc identification on an image file: the mount for the table of
// contents, the descriptor probes, the boot serial scan and the checksum.
// The first byte picks the file's extension.
#include <cstddef>
#include <cstdint>

#include "disc/disc_identity.h"
#include "fuzz_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kNames[4] = {"disc.bin", "disc.iso", "disc.img", "DISC.BIN"};
  const auto image = fuzz::write(kNames[data[0] % 4], data + 1, size - 1);
  KestrovanV4::identify_disc(image, (data[0] & 4) ? "SLUS-00001" : "", 0x12345678u, data[0] & 8, true, nullptr);
  return 0;
}
