/*
 * Converts manifest text to bytes and enum values, checks option ranges against encodings, and
 * writes encoded values into a caller's buffer. The manifest reader uses the parsers and checks
 * while loading; mod_encode_option_value later turns one chosen value into bytes and repeats the
 * range check on it. No state is kept, and bad input is reported through the return value.
 */
#include "mods/mod_patch_encoding.h"

#include <limits>

#include "mods/mod_selection.h"

namespace KestrovanV4 {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool hex_space(char c) { return c == '_' || c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The caller must ensure four bytes from `at`.
uint32_t word_le(const std::vector<uint8_t>& b, uint64_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

}  // namespace

// Separators are dropped before pairing, so "A B" gives the single byte 0xAB. Empty text succeeds
// with no bytes, which is why callers test for emptiness. A bad digit leaves the pairs before it
// in `out`.
bool parse_hex_bytes(const std::string& text, std::vector<uint8_t>& out) {
  std::string digits;
  digits.reserve(text.size());
  for (const char c : text)
    if (!hex_space(c)) digits.push_back(c);
  if (digits.size() % 2 != 0) return false;
  out.clear();
  for (size_t i = 0; i < digits.size(); i += 2) {
    const int hi = hex_digit(digits[i]), lo = hex_digit(digits[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return true;
}

std::optional<ModValueEncoding> parse_value_encoding(const std::string& name) {
  // The order must match the enum's values, because the index is cast directly.
  static const char* const kNames[] = {"u8", "u16le", "u32le", "mips_lui_ori_u32"};
  for (int i = 0; i < 4; ++i)
    if (name == kNames[i]) return static_cast<ModValueEncoding>(i);
  return std::nullopt;
}

std::optional<ModIntegerPredicateOp> parse_integer_predicate_op(const std::string& name) {
  static const char* const kNames[] = {"eq", "ne", "lt", "le", "gt", "ge"};
  for (int i = 0; i < 6; ++i)
    if (name == kNames[i]) return static_cast<ModIntegerPredicateOp>(i);
  return std::nullopt;
}

bool option_range_fits_encoding(const ModOption& option, ModValueEncoding encoding, int64_t addend) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The limit is moved to the other side so that the test itself cannot overflow; the additions
  // below depend on it.
  if (addend > 0 && (option.min > kMax - addend || option.max > kMax - addend)) return false;
  if (addend < 0 && (option.min < kMin - addend || option.max < kMin - addend)) return false;
  if (option.min + addend < 0) return false;
  // For u8, a max of 250 fits with addend 5 (255) but not with 6 (256).
  return static_cast<uint64_t>(option.max + addend) <= mod_value_encoding_max(encoding);
}

bool mips_lui_ori_linked(const std::vector<uint8_t>& guard, uint64_t offset) {
  if (offset > guard.size() || guard.size() - offset < 8) return false;
  const uint32_t w0 = word_le(guard, offset), w1 = word_le(guard, offset + 4);
  const uint32_t rt = (w0 >> 16) & 0x1F;
  // Both ORI registers must equal the LUI target, and register 0 is refused because it always
  // reads zero. 0x3C081234 followed by 0x35085678 passes with register 8.
  return (w0 >> 26) == 0x0F && ((w0 >> 21) & 0x1F) == 0 && rt != 0 && (w1 >> 26) == 0x0D &&
         ((w1 >> 21) & 0x1F) == rt && ((w1 >> 16) & 0x1F) == rt;
}

bool mod_write_encoded_value(ModValueEncoding encoding, uint64_t v, uint8_t* at) {
  if (v > mod_value_encoding_max(encoding)) return false;
  switch (encoding) {
    case ModValueEncoding::u8:
    case ModValueEncoding::u16le:
    case ModValueEncoding::u32le:
      for (uint32_t i = 0; i < mod_value_encoding_width(encoding); ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
      return true;
    case ModValueEncoding::mips_lui_ori_u32:
      // ORI zero-extends, so the upper half needs no carry adjustment: 0x80123456 writes 12 80 and
      // 56 34. The other four bytes are untouched, so the buffer must already hold the
      // instructions.
      at[0] = static_cast<uint8_t>(v >> 16);
      at[1] = static_cast<uint8_t>(v >> 24);
      at[4] = static_cast<uint8_t>(v);
      at[5] = static_cast<uint8_t>(v >> 8);
      return true;
  }
  return false;
}

bool mod_encode_option_value(const std::string& value_text, int64_t addend, ModValueEncoding encoding, uint8_t* at) {
  int64_t value = 0, sum = 0;
  if (!parse_canonical_int64(value_text, value)) return false;
  // The sign is tested before the cast, which would turn a negative sum into a huge value.
  if (__builtin_add_overflow(value, addend, &sum) || sum < 0) return false;
  return mod_write_encoded_value(encoding, static_cast<uint64_t>(sum), at);
}

}  // namespace KestrovanV4
