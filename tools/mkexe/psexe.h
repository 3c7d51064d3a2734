// Packing a linked guest program into a PS-X EXE: the loadable image of a
// little-endian MIPS ELF32 executable behind the 2048-byte header that the
// console's loader reads (magic, entry, gp, load address and size, BSS,
// initial stack, region text).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mkexe {

constexpr uint32_t kHeaderSize = 2048;
constexpr uint32_t kLowestLoad = 0x80010000;  // below is the kernel's
constexpr uint32_t kRamEnd = 0x80200000;

// What the loader needs from the ELF file.
struct ElfImage {
  uint32_t entry = 0;
  uint32_t load_addr = 0;      // lowest address of the loaded bytes
  std::vector<uint8_t> bytes;  // from load_addr up to the last loaded byte
  uint32_t bss_addr = 0;       // allocated, uninitialised sections (0 size: none)
  uint32_t bss_size = 0;
};

struct ExeOptions {
  uint32_t gp = 0;
  uint32_t stack_addr = 0;  // 0: the loader's default stack
  uint32_t stack_size = 0;
  std::string region = "North America area";
};

// Reads the loadable segments and the BSS of an executable ELF32 file for
// little-endian MIPS. Every count, offset and address is checked: the image
// must lie in KSEG0 RAM from 0x80010000 up, and the entry inside it. On
// failure returns nothing and sets `error`.
std::optional<ElfImage> read_elf(const std::vector<uint8_t>& file, std::string& error);

// The PS-X EXE: header, then the image padded with zeros to a multiple of
// 2048 bytes (t_size). The region text must fit the header (at most 1971
// printable ASCII characters); returns nothing and sets `error` otherwise.
std::optional<std::vector<uint8_t>> build_exe(const ElfImage& image, const ExeOptions& options,
                                              std::string& error);

// Command line: kestrovan-mkexe [--gp ADDR] [--stack ADDR[:SIZE]] [--region TEXT]
// IN.elf OUT.exe. The output is staged as OUT.exe.tmp and renamed. Returns
// the exit status: 0 done, 1 failed, 2 bad usage.
int run_mkexe(const std::vector<std::string>& args, std::string& message);

}  // namespace mkexe
