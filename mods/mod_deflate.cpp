#include "mods/mod_deflate.h"

namespace KestrovanV4 {

bool build_huffman(const std::vector<uint8_t>& lengths, DeflateHuffman& table) {
  table.counts.fill(0);
  std::vector<uint16_t>().swap(table.symbols);
  // Symbol numbers and counts are 16-bit; a longer list would wrap them (no
  // DEFLATE alphabet comes near this).
  if (lengths.size() > 0xFFFF) return false;
  for (const uint8_t len : lengths) {
    if (len > 15) return false;
    ++table.counts[len];
  }
  if (table.counts[0] == lengths.size()) return false;  // no symbol has a code
  int64_t left = 1;
  for (int len = 1; len <= 15; ++len) {
    left = left * 2 - table.counts[len];
    if (left < 0) return false;  // over-subscribed
  }
  std::array<uint16_t, 16> next_index{};
  for (int len = 2; len <= 15; ++len)
    next_index[len] = static_cast<uint16_t>(next_index[len - 1] + table.counts[len - 1]);
  table.symbols.resize(lengths.size() - table.counts[0]);
  for (size_t sym = 0; sym < lengths.size(); ++sym)
    if (lengths[sym] != 0) table.symbols[next_index[lengths[sym]]++] = static_cast<uint16_t>(sym);
  return true;
}

bool decode_symbol(DeflateBits& bits, const DeflateHuffman& table, uint16_t& symbol) {
  int32_t code = 0;
  int32_t first = 0;
  int32_t index = 0;
  for (int len = 1; len <= 15; ++len) {
    if (bits.bit_count == 0) {
      if (bits.next == bits.end) return false;
      bits.bit_buffer |= *bits.next++;
      bits.bit_count = 8;
    }
    code |= static_cast<int32_t>(bits.bit_buffer & 1);
    bits.bit_buffer >>= 1;
    --bits.bit_count;
    const int32_t count = table.counts[len];
    if (code < first + count) {
      const int64_t position = static_cast<int64_t>(index) + (code - first);
      if (position >= static_cast<int64_t>(table.symbols.size())) return false;
      symbol = table.symbols[static_cast<size_t>(position)];
      return true;
    }
    index += count;
    first = (first + count) * 2;
    code <<= 1;
  }
  return false;
}

}  // namespace KestrovanV4
