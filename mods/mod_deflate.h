// The package archive inflater (RFC 1951 raw DEFLATE) and its two building
// blocks: the canonical Huffman table of a block (3.2.2) and the bit-by-bit
// symbol decoder over the shared bit reader.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace KestrovanV4 {

// Bit reader over an input held in memory. Bytes enter the buffer least
// significant bit first; the next bit to use is bit 0. Whenever bit_count is
// 0 the buffer must be 0 (a new byte is merged with a bitwise or).
struct DeflateBits {
  const uint8_t* next = nullptr;  // next byte not yet in the buffer
  const uint8_t* end = nullptr;   // one past the last byte
  uint64_t bit_buffer = 0;
  int32_t bit_count = 0;
};

// One decoding table.
struct DeflateHuffman {
  std::array<uint16_t, 16> counts{};  // codes of each length; [0] = symbols without a code
  std::vector<uint16_t> symbols;      // by code: shorter first, then by symbol number
};

// Builds the table of the code lengths (one per symbol, at most 15 each).
// Refuses a length above 15, a set without any code and over-subscribed
// lengths; an incomplete code is accepted. After false the table is unusable.
bool build_huffman(const std::vector<uint8_t>& lengths, DeflateHuffman& table);

// Decodes one symbol, at most 15 bits. False when the input runs out, the
// code is not assigned or lies outside the symbol list; bits taken stay taken.
bool decode_symbol(DeflateBits& bits, const DeflateHuffman& table, uint16_t& symbol);

// The inflater's first output buffer; it then doubles with what was really
// decoded, so a declared size never becomes an allocation by itself.
constexpr size_t kInflateChunk = 65536;

// Decodes the raw DEFLATE stream of `length` bytes at `data` into `output`,
// which must come out exactly `expected_size` bytes long. False for a stream
// that ends early, a bad block type or stored length, an over-subscribed or
// empty code, a distance beyond the output, or output longer or shorter than
// expected; decoding stops at the first byte past `expected_size`. `output`
// then holds what was decoded so far (never more than `expected_size`).
bool inflate_deflate(const uint8_t* data, size_t length, size_t expected_size, std::vector<uint8_t>& output);

}  // namespace KestrovanV4
