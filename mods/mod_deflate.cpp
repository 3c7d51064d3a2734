/*
 * Inflates a raw DEFLATE stream held in memory into a vector of a size known beforehand.
 * inflate_deflate reads each block's header and hands the body to stored_block, or has fixed_codes
 * or dynamic_codes fill two tables that huffman_block then decodes with. One DeflateBits runs
 * through all of these, so a block starts at the bit where the last one stopped. The output vector
 * is also the history that back-references copy from, so it has to stay whole between blocks.
 */
#include "mods/mod_deflate.h"

#include <algorithm>

namespace KestrovanV4 {

// Counts the codes of each length, checks that they fit, then places the symbols with a counting
// sort. Lengths {2,1,3,3} give one code of length 1, one of 2 and two of 3, and the symbol list
// {1,0,2,3}.
bool build_huffman(const std::vector<uint8_t>& lengths, DeflateHuffman& table) {
  table.counts.fill(0);
  // The swap gives up the old storage, so a table refused further down is left with no symbols
  // from an earlier block.
  std::vector<uint16_t>().swap(table.symbols);
  // Symbol numbers and counts are 16-bit; a longer list would wrap them (no
  // DEFLATE alphabet comes near this).
  if (lengths.size() > 0xFFFF) return false;
  for (const uint8_t len : lengths) {
    if (len > 15) return false;
    ++table.counts[len];
  }
  if (table.counts[0] == lengths.size()) return false;  // no symbol has a code
  // left is the number of codes still free at the current length; it doubles with each added bit.
  // Three codes of length 1 give 2 - 3 = -1 and are refused.
  int64_t left = 1;
  for (int len = 1; len <= 15; ++len) {
    left = left * 2 - table.counts[len];
    if (left < 0) return false;  // over-subscribed
  }
  // Where each length's symbols begin in the list. Length 1 begins at 0, so the sums start at
  // length 2.
  std::array<uint16_t, 16> next_index{};
  for (int len = 2; len <= 15; ++len)
    next_index[len] = static_cast<uint16_t>(next_index[len - 1] + table.counts[len - 1]);
  table.symbols.resize(lengths.size() - table.counts[0]);
  // Walking the symbols in ascending order keeps those of equal length in that order, which the
  // canonical code assignment depends on.
  for (size_t sym = 0; sym < lengths.size(); ++sym)
    if (lengths[sym] != 0) table.symbols[next_index[lengths[sym]]++] = static_cast<uint16_t>(sym);
  return true;
}

// Grows the code bit by bit and compares it with the range of codes of that length: first is the
// lowest such code, index the list position of its symbol. With the list {1,0,2,3}, bits 1 then 0
// miss at length 1 (index 1, first 2), then match code 2 at position 1, symbol 0.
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
    // Huffman codes arrive with their top bit first, so each new bit goes in at the bottom, unlike
    // the numbers take_bits reads.
    code |= static_cast<int32_t>(bits.bit_buffer & 1);
    bits.bit_buffer >>= 1;
    --bits.bit_count;
    const int32_t count = table.counts[len];
    if (code < first + count) {
      const int64_t position = static_cast<int64_t>(index) + (code - first);
      // Keeps the lookup inside the list when counts and symbols disagree, as after a refused
      // build.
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

namespace KestrovanV4 {
namespace {

// RFC 1951 3.2.5: length symbols 257-285 and distance symbols 0-29.
constexpr uint16_t length_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
// Extra bits are added to the base: symbol 266 is entry 9, base 13 with one extra bit, so length
// 13 or 14.
constexpr uint8_t length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t distance_base[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                        193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t distance_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// `count` bits (at most 16), least significant first.
bool take_bits(DeflateBits& bits, int count, uint32_t& value) {
  // A count of 0 reads nothing and yields 0, which the length and distance symbols without extra
  // bits rely on.
  while (bits.bit_count < count) {
    if (bits.next == bits.end) return false;
    bits.bit_buffer |= static_cast<uint64_t>(*bits.next++) << bits.bit_count;
    bits.bit_count += 8;
  }
  value = static_cast<uint32_t>(bits.bit_buffer & ((uint64_t(1) << count) - 1));
  bits.bit_buffer >>= count;
  bits.bit_count -= count;
  return true;
}

// Room for `extra` more bytes within the expected size; false when they
// would pass it. The buffer doubles with what was decoded (from one chunk),
// so its size follows the real output, never the declared size alone.
bool make_room(std::vector<uint8_t>& out, size_t expected_size, size_t extra) {
  // The subtraction cannot wrap, because growth is cleared here first and out never passes
  // expected_size.
  if (extra > expected_size - out.size()) return false;
  const size_t wanted = out.size() + extra;
  if (wanted > out.capacity())
    out.reserve(std::min(expected_size, std::max({wanted, out.capacity() * 2, kInflateChunk})));
  return true;
}

bool stored_block(DeflateBits& bits, size_t expected_size, std::vector<uint8_t>& out) {
  // Drop the rest of the current byte; whole bytes still buffered go first.
  bits.bit_buffer >>= bits.bit_count % 8;
  // Must follow the shift above, which needs the old count to know how many bits to drop.
  bits.bit_count -= bits.bit_count % 8;
  uint32_t len = 0, nlen = 0;
  // The length is followed by its one's complement; a mismatch means the stream is damaged or out
  // of step.
  if (!take_bits(bits, 16, len) || !take_bits(bits, 16, nlen) || nlen != (len ^ 0xFFFF)) return false;
  if (!make_room(out, expected_size, len)) return false;
  // Buffered bytes come before bits.next in the stream, so they go out first; len then holds what
  // is left to copy directly.
  for (; len > 0 && bits.bit_count > 0; --len) {
    uint32_t byte = 0;
    take_bits(bits, 8, byte);
    out.push_back(static_cast<uint8_t>(byte));
  }
  if (static_cast<size_t>(bits.end - bits.next) < len) return false;
  out.insert(out.end(), bits.next, bits.next + len);
  bits.next += len;
  return true;
}

// Reads a small code first, then uses it to decode the literal and distance code lengths as one
// run, which is split at hlit.
bool dynamic_codes(DeflateBits& bits, DeflateHuffman& literals, DeflateHuffman& distances) {
  static constexpr uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  uint32_t hlit = 0, hdist = 0, hclen = 0;
  if (!take_bits(bits, 5, hlit) || !take_bits(bits, 5, hdist) || !take_bits(bits, 4, hclen)) return false;
  // The counts are stored less their minimum. hlit can reach 288 and hdist 32; huffman_block
  // refuses the surplus symbols if they are used.
  hlit += 257;
  hdist += 1;
  hclen += 4;
  std::vector<uint8_t> code_lengths(19, 0);
  for (uint32_t i = 0; i < hclen; ++i) {
    uint32_t v = 0;
    if (!take_bits(bits, 3, v)) return false;
    code_lengths[kOrder[i]] = static_cast<uint8_t>(v);
  }
  DeflateHuffman lengths_code;
  if (!build_huffman(code_lengths, lengths_code)) return false;
  std::vector<uint8_t> lengths;
  lengths.reserve(hlit + hdist);
  // The run does not stop between the two alphabets, so a repeat may begin in the literal lengths
  // and end in the distance lengths.
  while (lengths.size() < hlit + hdist) {
    uint16_t sym = 0;
    if (!decode_symbol(bits, lengths_code, sym)) return false;
    if (sym < 16) {
      lengths.push_back(static_cast<uint8_t>(sym));
      continue;
    }
    uint32_t repeat = 0;
    uint8_t value = 0;
    if (sym == 16) {
      if (lengths.empty() || !take_bits(bits, 2, repeat)) return false;
      value = lengths.back();
      repeat += 3;
    } else if (sym == 17) {
      if (!take_bits(bits, 3, repeat)) return false;
      repeat += 3;
    } else {
      if (!take_bits(bits, 7, repeat)) return false;
      repeat += 11;
    }
    // A repeat past the total is refused, so the list ends at exactly hlit + hdist entries and the
    // split below is valid.
    if (lengths.size() + repeat > hlit + hdist) return false;
    lengths.insert(lengths.end(), repeat, value);
  }
  const std::vector<uint8_t> lit(lengths.begin(), lengths.begin() + hlit), dist(lengths.begin() + hlit, lengths.end());
  return build_huffman(lit, literals) && build_huffman(dist, distances);
}

bool fixed_codes(DeflateHuffman& literals, DeflateHuffman& distances) {
  // All 288 and 32 codes are needed to fill the code space, though 286, 287 and distances 30 and
  // 31 are refused when decoded.
  std::vector<uint8_t> lit(288, 8);
  std::fill(lit.begin() + 144, lit.begin() + 256, 9);
  std::fill(lit.begin() + 256, lit.begin() + 280, 7);
  return build_huffman(lit, literals) && build_huffman(std::vector<uint8_t>(32, 5), distances);
}

bool huffman_block(DeflateBits& bits, const DeflateHuffman& literals, const DeflateHuffman& distances,
                   size_t expected_size, std::vector<uint8_t>& out) {
  for (;;) {
    uint16_t sym = 0;
    if (!decode_symbol(bits, literals, sym)) return false;
    if (sym < 256) {
      if (!make_room(out, expected_size, 1)) return false;
      out.push_back(static_cast<uint8_t>(sym));
      continue;
    }
    if (sym == 256) return true;
    if (sym > 285) return false;
    uint32_t extra = 0;
    if (!take_bits(bits, length_extra[sym - 257], extra)) return false;
    const size_t length = length_base[sym - 257] + extra;
    uint16_t dsym = 0;
    if (!decode_symbol(bits, distances, dsym) || dsym > 29) return false;
    if (!take_bits(bits, distance_extra[dsym], extra)) return false;
    const size_t distance = distance_base[dsym] + extra;
    // A distance may reach back to the first byte of output but not before it. Room is reserved
    // before the copy, so the vector does not move while it reads from itself.
    if (distance > out.size() || !make_room(out, expected_size, length)) return false;
    // Byte by byte: a distance shorter than the length repeats bytes.
    for (size_t i = 0; i < length; ++i) out.push_back(out[out.size() - distance]);
  }
}

}  // namespace

bool inflate_deflate(const uint8_t* data, size_t length, size_t expected_size, std::vector<uint8_t>& output) {
  output.clear();
  output.reserve(std::min(expected_size, kInflateChunk));
  DeflateBits bits{data, data + length, 0, 0};
  DeflateHuffman literals, distances;
  for (;;) {
    uint32_t final_block = 0, type = 0;
    if (!take_bits(bits, 1, final_block) || !take_bits(bits, 2, type)) return false;
    // Block type 3 matches no branch and leaves this false.
    bool ok = false;
    if (type == 0) {
      ok = stored_block(bits, expected_size, output);
    } else if (type == 1) {
      ok = fixed_codes(literals, distances) && huffman_block(bits, literals, distances, expected_size, output);
    } else if (type == 2) {
      ok = dynamic_codes(bits, literals, distances) && huffman_block(bits, literals, distances, expected_size, output);
    }
    if (!ok) return false;
    // Input after the final block is not looked at; only the output size decides.
    if (final_block) return output.size() == expected_size;
  }
}

}  // namespace KestrovanV4
