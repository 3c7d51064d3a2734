// The byte side of patches: hex guard texts, the value encodings and the
// MIPS LUI/ORI pair a typed 32-bit constant is written into.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mods/mod_package.h"

namespace KestrovanV4 {

// Hex text with '_' and white space ignored, in text order ("0c00_2408" gives
// 0C 00 24 08); no 0x prefix. An odd digit count is false with `out` left as
// it was; any other failure is false with `out` holding the bytes decoded so
// far. An empty text is true with no bytes.
bool parse_hex_bytes(const std::string& text, std::vector<uint8_t>& out);

// "u8", "u16le", "u32le", "mips_lui_ori_u32".
std::optional<ModValueEncoding> parse_value_encoding(const std::string& name);
// "eq", "ne", "lt", "le", "gt", "ge".
std::optional<ModIntegerPredicateOp> parse_integer_predicate_op(const std::string& name);

// Every value of the integer option plus `addend` lies within
// 0..mod_value_encoding_max(encoding), with no signed overflow on the way.
bool option_range_fits_encoding(const ModOption& option, ModValueEncoding encoding, int64_t addend);

// The two little-endian words at `offset` of `guard` are LUI rt, hi followed
// by ORI rt, rt, lo with rt not r0: a pair that loads one 32-bit constant.
// False when fewer than 8 bytes follow `offset`.
bool mips_lui_ori_linked(const std::vector<uint8_t>& guard, uint64_t offset);

// Writes v into the encoding's bytes at `at` (width bytes; for the MIPS pair
// only the two immediates, bytes 0-1 and 4-5, change). False, writing
// nothing, when v exceeds the encoding's largest value.
bool mod_write_encoded_value(ModValueEncoding encoding, uint64_t v, uint8_t* at);

// An option's value text (canonical decimal) plus `addend`, encoded at `at`.
// False, writing nothing, when the text is not canonical, the sum leaves the
// signed 64-bit range, or it is negative or too large for the encoding.
bool mod_encode_option_value(const std::string& value_text, int64_t addend, ModValueEncoding encoding, uint8_t* at);

}  // namespace KestrovanV4
