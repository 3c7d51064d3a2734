// The archive inflater's Huffman tables on arbitrary input: the first byte
// gives the number of code lengths (one nibble each), the rest is decoded as
// a bit stream until a symbol is refused. Nothing may read out of bounds.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "mods/mod_deflate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t count = data[0] + 1u;
  std::vector<uint8_t> lengths;
  for (size_t i = 0; i < count && 1 + i / 2 < size; ++i) {
    const uint8_t byte = data[1 + i / 2];
    lengths.push_back(static_cast<uint8_t>((i & 1) ? byte >> 4 : byte & 0xF));
  }
  size_t pos = 1 + (lengths.size() + 1) / 2;
  if (pos > size) pos = size;
  KestrovanV4::DeflateHuffman table;
  if (!KestrovanV4::build_huffman(lengths, table)) return 0;
  KestrovanV4::DeflateBits bits{data + pos, data + size, 0, 0};
  uint16_t symbol = 0;
  while (KestrovanV4::decode_symbol(bits, table, symbol)) {
    bool known = false;
    for (size_t i = 0; i < lengths.size(); ++i)
      if (i == symbol && lengths[i] != 0) known = true;
    if (!known) std::abort();  // only symbols that have a code come out
  }
  return 0;
}
