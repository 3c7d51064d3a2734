// PS-X EXE files: the 2048-byte header and the payload that the console's
// loader places at t_addr. Parsing promotes physical RAM addresses in the
// header to KSEG0 and checks header and payload against the 2 MiB of RAM.
// Nothing here throws for bad input: every operation reports through an error
// string (which it leaves alone unless it has something to say) and a result.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace Kestrovan {

// Byte-exact image of the file's first 2048 bytes.
struct PS1ExeHeader {
  char magic[8];           // "PS-X EXE", no terminator
  uint32_t text_offset;    // 0x008
  uint32_t data_offset;    // 0x00C
  uint32_t pc0;            // 0x010 entry point
  uint32_t gp0;            // 0x014 initial r28
  uint32_t t_addr;         // 0x018 load address of the payload
  uint32_t t_size;         // 0x01C payload size
  uint32_t d_addr;         // 0x020
  uint32_t d_size;         // 0x024
  uint32_t b_addr;         // 0x028 BSS start
  uint32_t b_size;         // 0x02C BSS size, 0 = none
  uint32_t s_addr;         // 0x030 initial stack base
  uint32_t s_size;         // 0x034 initial stack offset
  uint32_t saved_sp;       // 0x038 reserved for the BIOS at run time
  uint32_t saved_fp;       // 0x03C
  uint32_t saved_gp;       // 0x040
  uint32_t saved_ra;       // 0x044
  uint32_t saved_s0;       // 0x048
  char marker[0x800 - 0x4C];  // region text or zeros
};
static_assert(sizeof(PS1ExeHeader) == 2048, "PS-X EXE header is 2048 bytes");

constexpr uint32_t kPs1ExeHeaderSize = 2048;
constexpr uint32_t kPs1ExeMinFileSize = 2052;  // header plus one instruction
constexpr uint32_t kPs1RamEnd = 0x80200000;
constexpr uint32_t kPs1RamSize = 0x200000;

struct PS1Executable {
  PS1ExeHeader header{};         // after promotion
  std::vector<uint8_t> payload;  // the file's bytes after the header

  // Header checks again, then the payload size and the BSS.
  bool validate(std::string& error) const;
};

class PS1ExeParser {
 public:
  static std::optional<PS1Executable> parse_file(const std::filesystem::path& path, std::string& error);
  static std::optional<PS1Executable> parse_buffer(const std::vector<uint8_t>& data, std::string& error);
  // True when the (promoted) header is usable; an entry point outside the
  // loaded range only leaves a warning in `error`.
  static bool validate_header(const PS1ExeHeader& header, std::string& error);
};

// Cuts the executable down to `text_size` bytes of text (a page-aligned
// truncation), or accepts the page-rounded reservation of t_size. On failure
// the executable is unchanged.
bool apply_static_analysis_bound(PS1Executable& exe, uint32_t text_size, std::string& error);

}  // namespace Kestrovan
