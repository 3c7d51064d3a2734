/*
 * Turns a PS-X EXE image into a header in host byte order plus its payload, refusing images whose
 * sizes or addresses do not fit PS1 RAM. parse_file settles the file's kind and size and hands the
 * bytes to parse_buffer, which decodes the header, validates it, compares the total length and
 * then has PS1Executable::validate check payload and BSS. Failures come back as false or an empty
 * optional with a text in error; since a mere warning also fills error, callers must judge by the
 * return value. apply_static_analysis_bound is a separate later step that may shorten a parsed
 * executable.
 */
#include "config/ps1_exe_parser.h"
#include "platform/directory.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <fstream>

namespace Kestrovan {
namespace {

constexpr uint32_t kKseg0Lo = 0x80000000;
constexpr uint32_t kKseg0Hi = 0x9FFFFFFF;
constexpr uint32_t kPageSize = 4096;
// No valid file is larger: t_size is at most the size of RAM.
constexpr uint64_t kMaxValidFileSize = uint64_t{kPs1ExeHeaderSize} + kPs1RamSize;

uint32_t read_le32(const uint8_t* p) {
  // Building the word from bytes makes the result independent of host byte order: 00 00 01 80
  // gives 0x80010000. Widening first keeps the shift by 24 out of signed int.
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// A physical RAM address (1..0x1FFFFF) becomes its KSEG0 alias.
uint32_t promote(uint32_t v) { return (v >= 1 && v <= 0x1FFFFF) ? (v | 0x80000000u) : v; }

// Copies the header bytes, decodes the words little-endian and promotes the
// address fields.
PS1ExeHeader decode_header(const uint8_t* data) {
  PS1ExeHeader h;
  std::memcpy(&h, data, sizeof h);
  // The order here is the file layout, since entry i is read from offset 8 + 4 * i: pc0 is entry 2
  // at offset 16, t_addr entry 4 at offset 24. Reordering the list would load fields from the
  // wrong words.
  uint32_t* words[] = {&h.text_offset, &h.data_offset, &h.pc0,    &h.gp0,      &h.t_addr,
                       &h.t_size,      &h.d_addr,      &h.d_size, &h.b_addr,   &h.b_size,
                       &h.s_addr,      &h.s_size,      &h.saved_sp, &h.saved_fp, &h.saved_gp,
                       &h.saved_ra,    &h.saved_s0};
  for (size_t i = 0; i < std::size(words); ++i) *words[i] = read_le32(data + 8 + 4 * i);
  h.pc0 = promote(h.pc0);
  h.gp0 = promote(h.gp0);
  h.t_addr = promote(h.t_addr);
  h.b_addr = promote(h.b_addr);
  h.s_addr = promote(h.s_addr);
  h.s_size = promote(h.s_size);
  h.saved_sp = promote(h.saved_sp);
  return h;
}

std::string magic_text(const PS1ExeHeader& h) {
  // The magic field need not contain a terminator, so the scan is bounded by the array size.
  size_t n = 0;
  while (n < sizeof h.magic && h.magic[n] != '\0') ++n;
  return std::string(h.magic, n);
}

std::string size_mismatch(uint32_t t_size, uint64_t got) {
  return fmt::format("File size mismatch: header specifies {} bytes total (2048 + {}), got {}",
                     uint64_t{kPs1ExeHeaderSize} + t_size, t_size, got);
}

}  // namespace

bool PS1ExeParser::validate_header(const PS1ExeHeader& h, std::string& error) {
  if (std::memcmp(h.magic, "PS-X EXE", 8) != 0) {
    error = fmt::format("Invalid magic identifier. Expected 'PS-X EXE', got '{:.8s}'", magic_text(h));
    return false;
  }
  if (h.t_addr < kKseg0Lo || h.t_addr > kKseg0Hi) {
    error = fmt::format("Invalid load address 0x{:08X}. Must be in KSEG0 (0x80000000-0x9FFFFFFF)", h.t_addr);
    return false;
  }
  if (h.t_size == 0) {
    error = "Invalid file size: 0 bytes";
    return false;
  }
  if (h.t_size > kPs1RamSize) {
    error = fmt::format("Suspicious file size: {} bytes (> 2MB). PS1 only has 2MB RAM", h.t_size);
    return false;
  }
  // t_addr is at most 0x9FFFFFFF and t_size at most 2 MiB: no wrap-around.
  const uint32_t load_end = h.t_addr + h.t_size;
  // The end is exclusive, so a program may fill RAM to its last byte: 0x80010000 + 0x1F0000 =
  // 0x80200000 passes, and one byte more is refused.
  if (load_end > kPs1RamEnd) {
    error = fmt::format("Load region overflows RAM: 0x{:08X}-0x{:08X} (beyond 0x80200000)", h.t_addr, load_end);
    return false;
  }
  if (h.pc0 < kKseg0Lo || h.pc0 > kKseg0Hi) {
    error = fmt::format("Invalid entry point 0x{:08X}. Must be in KSEG0", h.pc0);
    return false;
  }
  // An entry point outside the payload is accepted, because an overlay loaded later may supply it.
  // The text stays in error although the result is true.
  if (h.pc0 < h.t_addr || h.pc0 >= load_end) {
    error = fmt::format(
        "Warning: Entry point 0x{:08X} is outside loaded range [0x{:08X}, 0x{:08X}). "
        "This may indicate overlay-based loading.",
        h.pc0, h.t_addr, load_end);
  }
  return true;
}

bool PS1Executable::validate(std::string& error) const {
  if (!PS1ExeParser::validate_header(header, error)) return false;
  const uint32_t t_addr = header.t_addr;
  const uint32_t t_size = header.t_size;
  if (payload.size() != t_size) {
    error = fmt::format("Code data size mismatch: header specifies {} bytes, got {}", t_size, payload.size());
    return false;
  }
  const uint32_t b_addr = header.b_addr;
  const uint32_t b_size = header.b_size;
  const uint32_t code_end = t_addr + t_size;
  // A BSS that is empty or starts at or after the end of the code shares no bytes with the
  // payload, so nothing is left to check.
  if (b_size == 0 || b_addr >= code_end) return true;
  const uint32_t bss_end_shown = b_addr + b_size;  // 32-bit sum, as the messages show it
  if (b_addr < t_addr) {
    error = fmt::format("BSS section [0x{:08X}, 0x{:08X}) begins before code [0x{:08X}, 0x{:08X})", b_addr,
                        bss_end_shown, t_addr, code_end);
    return false;
  }
  // The loader clears the BSS after placing the payload, so payload bytes
  // under it must already be zero.
  const uint64_t from = b_addr - t_addr;
  // The 64-bit sum cannot wrap for a huge b_size, and the clamp stays inside the payload. With
  // t_addr 0x80010000, t_size 0x1000, b_addr 0x80010F00 and b_size 0x400, from is 0xF00 and to is
  // min(0x1300, 0x1000), so the last 0x100 bytes must be zero.
  const uint64_t to = std::min<uint64_t>(from + b_size, t_size);
  const bool all_zero = std::all_of(payload.begin() + static_cast<std::ptrdiff_t>(from),
                                    payload.begin() + static_cast<std::ptrdiff_t>(to),
                                    [](uint8_t b) { return b == 0; });
  if (!all_zero) {
    error = fmt::format("BSS section [0x{:08X}, 0x{:08X}) overlaps non-zero code/data [0x{:08X}, 0x{:08X})",
                        b_addr, bss_end_shown, t_addr, code_end);
    return false;
  }
  return true;
}

std::optional<PS1Executable> PS1ExeParser::parse_buffer(const std::vector<uint8_t>& data, std::string& error) {
  // This must come first: decode_header reads from the raw pointer without knowing the length.
  if (data.size() < kPs1ExeMinFileSize) {
    error = fmt::format("Buffer too small: {} bytes (minimum 2052 bytes)", data.size());
    return std::nullopt;
  }
  PS1Executable exe;
  exe.header = decode_header(data.data());
  if (!validate_header(exe.header, error)) return std::nullopt;
  const uint32_t t_size = exe.header.t_size;
  if (data.size() != uint64_t{kPs1ExeHeaderSize} + t_size) {
    error = size_mismatch(t_size, data.size());
    return std::nullopt;
  }
  exe.payload.assign(data.begin() + kPs1ExeHeaderSize, data.end());
  if (!exe.validate(error)) return std::nullopt;
  return exe;
}

std::optional<PS1Executable> PS1ExeParser::parse_file(const std::filesystem::path& path, std::string& error) {
  // Only a regular file: a named pipe would block the open, a device never end.
  std::error_code ec;
  // A missing path passes this test and is reported by the failed open below.
  if (std::filesystem::exists(path, ec) && !platform::is_regular_file(path.string())) {
    error = fmt::format("Not a regular file: {}", path.string());
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    error = fmt::format("Failed to open file: {}", path.string());
    return std::nullopt;
  }
  const std::streamoff end = in.tellg();
  in.seekg(0, std::ios::beg);
  // tellg gives -1 on failure; the signed comparison catches that here, before the conversion to
  // unsigned would turn it into a huge size.
  if (end < static_cast<std::streamoff>(kPs1ExeMinFileSize)) {
    error = fmt::format("File too small: {} bytes (minimum 2052 bytes)", end < 0 ? 0 : end);
    return std::nullopt;
  }
  const uint64_t size = static_cast<uint64_t>(end);
  if (size > kMaxValidFileSize) {
    // Too large to be valid whatever the header says: read only the header,
    // so that an oversized file is never loaded whole, and report what a full
    // parse would.
    std::vector<uint8_t> head(kPs1ExeHeaderSize);
    if (!in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()))) {
      error = "Failed to read file";
      return std::nullopt;
    }
    const PS1ExeHeader h = decode_header(head.data());
    // A header fault takes precedence. If the header passes, the size mismatch replaces whatever
    // warning validate_header left.
    if (validate_header(h, error)) error = size_mismatch(h.t_size, size);
    return std::nullopt;
  }
  std::vector<uint8_t> data(static_cast<size_t>(size));
  if (!in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()))) {
    error = "Failed to read file";
    return std::nullopt;
  }
  return parse_buffer(data, error);
}

bool apply_static_analysis_bound(PS1Executable& exe, uint32_t text_size, std::string& error) {
  const uint32_t t_addr = exe.header.t_addr;
  const uint32_t t_size = exe.header.t_size;
  const uint32_t pc0 = exe.header.pc0;
  if (text_size == 0) {
    error = "game.text_size must be nonzero";
    return false;
  }
  if (text_size % 4 != 0) {
    error = fmt::format("game.text_size 0x{:X} is not instruction-aligned", text_size);
    return false;
  }
  if (uint64_t{t_addr} + text_size > kPs1RamEnd) {
    error = fmt::format("game.text_size 0x{:X} extends past PS1 RAM", text_size);
    return false;
  }
  if (pc0 < t_addr || uint64_t{pc0} >= uint64_t{t_addr} + std::min(text_size, t_size)) {
    error = fmt::format("game.text_size 0x{:X} excludes entry_pc 0x{:08X}", text_size, pc0);
    return false;
  }
  if (text_size > t_size) {
    // Rounds t_size up to whole pages: 0x1800 + 0xFFF = 0x27FF, which divides to 2 pages, or
    // 0x2000. A bound equal to that is accepted with exe unchanged; the payload is not padded.
    const uint64_t reservation = (uint64_t{t_size} + kPageSize - 1) / kPageSize * kPageSize;
    if (text_size == reservation) return true;
    error = fmt::format(
        "game.text_size 0x{:X} exceeds PS-X EXE size 0x{:X} and is not its canonical page-rounded reservation",
        text_size, t_size);
    return false;
  }
  if (text_size == t_size) return true;
  if (text_size % kPageSize != 0) {
    error = fmt::format("truncated game.text_size 0x{:X} must be 4 KiB page-aligned", text_size);
    return false;
  }
  if (exe.payload.size() != t_size) {
    error = fmt::format("cannot apply analysis bound: EXE payload is {} bytes, header is {}", exe.payload.size(),
                        t_size);
    return false;
  }
  // Header and payload shrink together, because validate requires payload.size() to equal t_size.
  // Changes start after the last check, so a refused bound leaves exe as it was.
  exe.header.t_size = text_size;
  exe.payload.resize(text_size);
  return true;
}

}  // namespace Kestrovan
