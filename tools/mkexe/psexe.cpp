/*
 * Turns the bytes of an ELF executable into the bytes of a PS-X EXE. run_mkexe parses the
 * arguments and reads the input into memory, read_elf reduces it to an ElfImage, build_exe lays
 * that out behind a header, and the result goes to platform::write_file_atomic. The two middle
 * steps work on memory alone and report failure as an empty optional plus text in `error`, which
 * run_mkexe prefixes with the input's name. The output path is not touched until both have
 * succeeded.
 */
#include "tools/mkexe/psexe.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/atomic_file.h"

namespace mkexe {
namespace {

constexpr uint16_t kEtExec = 2;
constexpr uint16_t kEmMips = 8;
constexpr uint32_t kPtLoad = 1;
constexpr uint32_t kShtNobits = 8;
constexpr uint32_t kShfAlloc = 2;
constexpr size_t kMaxInput = 64u << 20;  // far beyond any program that fits in RAM

// Does no bounds check: the caller must have shown that off + 3 lies in the buffer. Each byte is
// widened before its shift because a promoted int could not hold a large byte shifted by 24.
uint32_t rd32(const std::vector<uint8_t>& b, size_t off) {
  return uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16 |
         uint32_t(b[off + 3]) << 24;
}
uint16_t rd16(const std::vector<uint8_t>& b, size_t off) { return uint16_t(b[off] | b[off + 1] << 8); }
void wr32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = uint8_t(v >> (8 * i));
}

// True when [addr, addr + size) lies in the RAM a program may load into.
bool in_program_ram(uint64_t addr, uint64_t size) {
  return addr >= kLowestLoad && addr + size <= kRamEnd;
}

std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

// A table of `count` entries of `entsize` bytes at `off` must lie in the file.
bool table_fits(size_t file_size, uint64_t off, uint64_t count, uint64_t entsize) {
  return off <= file_size && count * entsize <= file_size - off;
}

// Base 0 takes decimal, 0x hex and leading-zero octal, so "010" is 8. Signs are refused first
// because strtoull would accept a minus and negate the value. The end pointer must reach the end
// of the text, which rejects "12z"; `*out` is left alone on failure.
bool parse_u32(const std::string& text, uint32_t* out) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || end != text.c_str() + text.size() || v > 0xFFFFFFFFull) return false;
  *out = uint32_t(v);
  return true;
}

}  // namespace

std::optional<ElfImage> read_elf(const std::vector<uint8_t>& f, std::string& error) {
  // 52 bytes is the size of the ELF32 header, so the fixed-offset reads below stay in bounds.
  if (f.size() < 52 || std::memcmp(f.data(), "\x7f" "ELF", 4) != 0) {
    error = "not an ELF file";
    return std::nullopt;
  }
  if (f[4] != 1 || f[5] != 1) {
    error = "not a little-endian 32-bit ELF file";
    return std::nullopt;
  }
  if (rd16(f, 16) != kEtExec || rd16(f, 18) != kEmMips) {
    error = "not a MIPS executable";
    return std::nullopt;
  }
  ElfImage img;
  img.entry = rd32(f, 24);
  uint32_t phoff = rd32(f, 28), shoff = rd32(f, 32);
  uint16_t phentsize = rd16(f, 42), phnum = rd16(f, 44);
  uint16_t shentsize = rd16(f, 46), shnum = rd16(f, 48);
  // Entries larger than 32 bytes are accepted, since the loops step by phentsize and read just the
  // fields they know.
  if (phnum == 0 || phentsize < 32 || !table_fits(f.size(), phoff, phnum, phentsize)) {
    error = "bad program header table";
    return std::nullopt;
  }

  // The loaded bytes: every PT_LOAD segment with file contents.
  uint64_t lo = UINT64_MAX, hi = 0;
  // First pass: check each segment and find the span [lo, hi) before anything is allocated. The
  // RAM check limits that span to 0x1F0000 bytes.
  for (uint16_t i = 0; i < phnum; ++i) {
    size_t ph = phoff + size_t(i) * phentsize;
    if (rd32(f, ph) != kPtLoad) continue;
    uint32_t offset = rd32(f, ph + 4), vaddr = rd32(f, ph + 8), filesz = rd32(f, ph + 16);
    if (filesz == 0) continue;
    if (!table_fits(f.size(), offset, filesz, 1)) {
      error = "segment at " + hex(vaddr) + " runs past the end of the file";
      return std::nullopt;
    }
    if (!in_program_ram(vaddr, filesz)) {
      error = "segment at " + hex(vaddr) + " is outside RAM 0x80010000-0x801FFFFF";
      return std::nullopt;
    }
    lo = std::min<uint64_t>(lo, vaddr);
    hi = std::max<uint64_t>(hi, uint64_t(vaddr) + filesz);
  }
  if (lo == UINT64_MAX) {
    error = "no loadable contents";
    return std::nullopt;
  }
  img.load_addr = uint32_t(lo);
  // Gaps between segments stay zero. Segments at 0x80010000 (0x100 bytes) and 0x80010200 (0x80
  // bytes) give a 0x280-byte image with zeros from 0x100 to 0x1FF. The second pass can copy
  // unchecked because the first vetted the same entries.
  img.bytes.assign(size_t(hi - lo), 0);
  for (uint16_t i = 0; i < phnum; ++i) {
    size_t ph = phoff + size_t(i) * phentsize;
    if (rd32(f, ph) != kPtLoad) continue;
    uint32_t offset = rd32(f, ph + 4), vaddr = rd32(f, ph + 8), filesz = rd32(f, ph + 16);
    if (filesz == 0) continue;
    std::memcpy(img.bytes.data() + (vaddr - lo), f.data() + offset, filesz);
  }
  // MIPS instructions are four-byte aligned, hence the test of the low two bits.
  if (img.entry < lo || img.entry >= hi || (img.entry & 3)) {
    error = "entry point " + hex(img.entry) + " is not an instruction of the loaded image";
    return std::nullopt;
  }

  // The BSS: allocated sections without file contents.
  if (shnum && shoff) {
    if (shentsize < 40 || !table_fits(f.size(), shoff, shnum, shentsize)) {
      error = "bad section header table";
      return std::nullopt;
    }
    uint64_t blo = UINT64_MAX, bhi = 0;
    for (uint16_t i = 0; i < shnum; ++i) {
      size_t sh = shoff + size_t(i) * shentsize;
      uint32_t type = rd32(f, sh + 4), flags = rd32(f, sh + 8);
      uint32_t addr = rd32(f, sh + 12), size = rd32(f, sh + 20);
      if (type != kShtNobits || !(flags & kShfAlloc) || size == 0) continue;
      if (!in_program_ram(addr, size)) {
        error = "BSS at " + hex(addr) + " is outside RAM 0x80010000-0x801FFFFF";
        return std::nullopt;
      }
      blo = std::min<uint64_t>(blo, addr);
      bhi = std::max<uint64_t>(bhi, uint64_t(addr) + size);
    }
    if (blo != UINT64_MAX) {
      // The header has room for one BSS range, so the sections are merged from lowest to highest
      // address, gaps included. That range must start at or after the end of the image, or
      // clearing it would wipe loaded bytes.
      if (blo < hi) {
        error = "BSS at " + hex(uint32_t(blo)) + " overlaps the loaded image";
        return std::nullopt;
      }
      img.bss_addr = uint32_t(blo);
      img.bss_size = uint32_t(bhi - blo);
    }
  }
  return img;
}

std::optional<std::vector<uint8_t>> build_exe(const ElfImage& image, const ExeOptions& o,
                                              std::string& error) {
  if (image.bytes.empty() || !in_program_ram(image.load_addr, image.bytes.size())) {
    error = "the image is empty or outside RAM";
    return std::nullopt;
  }
  constexpr size_t kMarkerOffset = 0x4C;
  // The limit leaves at least one zero after the text: 0x4C + 1971 = 2047, the header's last byte.
  if (o.region.size() >= kHeaderSize - kMarkerOffset ||
      std::any_of(o.region.begin(), o.region.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c < 0; })) {
    error = "the region text must be printable ASCII of at most 1971 characters";
    return std::nullopt;
  }
  // Rounds up to whole 2048-byte units: 2048 bytes stay 2048, while 2049 become 4096 and give a
  // 6144-byte file. Header fields not written below remain zero.
  size_t t_size = (image.bytes.size() + kHeaderSize - 1) / kHeaderSize * kHeaderSize;
  std::vector<uint8_t> out(kHeaderSize + t_size, 0);
  std::memcpy(out.data(), "PS-X EXE", 8);
  wr32(out, 0x10, image.entry);
  wr32(out, 0x14, o.gp);
  wr32(out, 0x18, image.load_addr);
  wr32(out, 0x1C, uint32_t(t_size));
  wr32(out, 0x28, image.bss_addr);
  wr32(out, 0x2C, image.bss_size);
  wr32(out, 0x30, o.stack_addr);
  wr32(out, 0x34, o.stack_size);
  std::memcpy(out.data() + kMarkerOffset, o.region.data(), o.region.size());
  std::memcpy(out.data() + kHeaderSize, image.bytes.data(), image.bytes.size());
  return out;
}

int run_mkexe(const std::vector<std::string>& args, std::string& message) {
  static const char usage[] =
      "usage: kestrovan-mkexe [--gp ADDR] [--stack ADDR[:SIZE]] [--region TEXT] IN.elf OUT.exe";
  ExeOptions opts;
  std::vector<std::string> files;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool has_value = i + 1 < args.size();
    if (a == "--gp" && has_value) {
      if (!parse_u32(args[++i], &opts.gp)) {
        message = "bad --gp value '" + args[i] + "'\n" + usage;
        return 2;
      }
    } else if (a == "--stack" && has_value) {
      const std::string& v = args[++i];
      size_t colon = v.find(':');
      // Without a colon, substr(0, npos) is the whole text and the size keeps its default. "ADDR:"
      // fails, as parse_u32 refuses empty text.
      bool ok = parse_u32(v.substr(0, colon), &opts.stack_addr);
      if (ok && colon != std::string::npos) ok = parse_u32(v.substr(colon + 1), &opts.stack_size);
      if (!ok) {
        message = "bad --stack value '" + v + "'\n" + usage;
        return 2;
      }
    } else if (a == "--region" && has_value) {
      opts.region = args[++i];
    } else if (!a.empty() && a[0] == '-') {
      message = "unknown option '" + a + "'\n" + usage;
      return 2;
    } else {
      files.push_back(a);
    }
  }
  if (files.size() != 2) {
    message = usage;
    return 2;
  }
  std::error_code ec;
  // The size is checked before reading so that an oversized file is not pulled into memory.
  auto size = std::filesystem::file_size(files[0], ec);
  if (ec || size > kMaxInput) {
    message = "cannot read " + files[0] + (ec ? ": " + ec.message() : ": too large");
    return 1;
  }
  std::ifstream in(files[0], std::ios::binary);
  std::vector<uint8_t> elf((std::istreambuf_iterator<char>(in)), {});
  // A failed open sets failbit without eofbit, so it is caught here rather than reported as an
  // empty ELF.
  if (!in.good() && !in.eof()) {
    message = "cannot read " + files[0];
    return 1;
  }
  std::string error;
  auto image = read_elf(elf, error);
  if (!image) {
    message = files[0] + ": " + error;
    return 1;
  }
  auto exe = build_exe(*image, opts, error);
  if (!exe) {
    message = files[0] + ": " + error;
    return 1;
  }
  if (!platform::write_file_atomic(files[1], exe->data(), exe->size(), &error)) {
    message = "cannot write " + files[1] + ": " + error;
    return 1;
  }
  return 0;
}

}  // namespace mkexe
