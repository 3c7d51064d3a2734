// ISO 9660 over an image: the volume descriptor, the root and one level of
// directories, file lookups and reads. The input is the image, raw (2,352-byte
// sectors) when its length is a multiple of 2,352, cooked otherwise.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "disc/iso_reader.h"
#include "fuzz_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto image = fuzz::write("image.bin", data, size);
  PS1::ISOReader reader;
  if (!reader.Open(image.string())) return 0;
  reader.GetVolumeID();
  std::vector<uint8_t> buffer(64 * 1024);
  const std::vector<PS1::ISOFileEntry> root = reader.ListFiles("");
  size_t looked = 0;
  for (const PS1::ISOFileEntry& e : root) {
    if (++looked > 32) break;
    reader.ListFiles(e.name);
    reader.GetFileSize(e.name);
    reader.ReadFile(e.name, buffer.data(), buffer.size());
  }
  PS1::ISOFileEntry entry;
  reader.FindFile("SYSTEM.CNF", entry);
  reader.FindFile("DIR\\NAME", entry);
  reader.ReadFile("SYSTEM.CNF", buffer.data(), buffer.size());
  return 0;
}
