// Helpers for the tests of built guest programs: file access, the section
// headers of an ELF32 file and the test for instructions beyond MIPS I.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace guest_image {

// Loads built guest programs into memory and looks in their code for instructions that the R3000
// lacks. non_mips1_words takes the bytes from read_file, has elf_sections decode the section table
// through le32 and le16, and passes the words of the executable sections to non_mips1. Malformed
// input is reported as a test failure while the helpers go on with an empty or zero result, so an
// empty list means success only if no failure was recorded. A file that cannot be opened gives an
// empty vector here, which elf_sections then rejects.
inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {});
}

// After recording the failure it returns 0 instead of stopping, so callers must not take a 0 as
// proof of a good read.
inline uint32_t le32(const std::vector<uint8_t>& b, size_t off) {
  if (off + 4 > b.size()) {
    ADD_FAILURE() << "read past the end at 0x" << std::hex << off;
    return 0;
  }
  return uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16 |
         uint32_t(b[off + 3]) << 24;
}
// Does no range check of its own: the caller must know that off + 1 lies inside b.
inline uint16_t le16(const std::vector<uint8_t>& b, size_t off) {
  return uint16_t(b[off] | b[off + 1] << 8);
}

struct Section {
  std::string name;
  uint32_t type, flags, addr, offset, size;
};

// The section headers of a little-endian ELF32 file.
inline std::vector<Section> elf_sections(const std::vector<uint8_t>& f) {
  std::vector<Section> out;
  // 52 bytes is the ELF32 header, so the fixed offsets read below are inside the file. The literal
  // is split after \x7f because the E would otherwise count as another hex digit.
  if (f.size() < 52 || std::memcmp(f.data(), "\x7f" "ELF\x01\x01", 6) != 0) {
    ADD_FAILURE() << "not a little-endian ELF32 file";
    return out;
  }
  uint32_t shoff = le32(f, 0x20);
  uint16_t shentsize = le16(f, 0x2E), shnum = le16(f, 0x30), shstrndx = le16(f, 0x32);
  // A section header takes 40 bytes. Once this passes, the field reads in the loop stay inside the
  // file. A table with no sections fails too, as shstrndx cannot be below 0.
  if (shentsize < 40 || shoff + size_t(shnum) * shentsize > f.size() || shstrndx >= shnum) {
    ADD_FAILURE() << "bad section header table";
    return out;
  }
  // Offset 16 of a section header is the section's place in the file, here that of the name
  // strings.
  uint32_t strtab = le32(f, shoff + size_t(shstrndx) * shentsize + 16);
  for (uint16_t i = 0; i < shnum; i++) {
    size_t h = shoff + size_t(i) * shentsize;
    Section s;
    uint32_t name = le32(f, h);
    // Stops at the end of the file as well, in case the name has no terminating zero.
    for (size_t p = strtab + name; p < f.size() && f[p]; p++) s.name += char(f[p]);
    s.type = le32(f, h + 4);
    s.flags = le32(f, h + 8);
    s.addr = le32(f, h + 12);
    s.offset = le32(f, h + 16);
    s.size = le32(f, h + 20);
    out.push_back(s);
  }
  return out;
}

inline std::optional<Section> find_section(const std::vector<Section>& secs, const std::string& name) {
  for (const auto& s : secs)
    if (s.name == name) return s;
  return std::nullopt;
}

// Instruction words beyond the R3000's MIPS I set that a compiler or
// hand-written assembly could slip in.
inline const char* non_mips1(uint32_t w) {
  // For opcode 0 the operation is in fn, and for opcode 1 it is in the rt field.
  uint32_t op = w >> 26, fn = w & 63, rt = (w >> 16) & 31;
  if (op == 0x00 && (fn == 0x0A || fn == 0x0B)) return "movz/movn";
  if (op == 0x00 && fn == 0x0F) return "sync";
  if (op == 0x00 && fn >= 0x30 && fn <= 0x36) return "trap";
  if (op == 0x00 && (fn == 0x14 || fn == 0x16 || fn == 0x17 || (fn >= 0x1C && fn <= 0x1F) ||
                     (fn >= 0x2C && fn <= 0x2F) || (fn >= 0x38 && fn <= 0x3F)))
    return "64-bit";
  if (op == 0x00 && (fn == 0x01 || fn == 0x05)) return "movci/lsa";
  if (op == 0x01 && (rt == 0x02 || rt == 0x03 || (rt >= 0x08 && rt <= 0x0E) || rt == 0x12 ||
                     rt == 0x13))
    return "branch-likely/trap";
  if (op >= 0x14 && op <= 0x17) return "branch-likely";
  if (op == 0x1C) return "SPECIAL2";
  if (op == 0x1F) return "SPECIAL3";
  if (op == 0x18 || op == 0x19 || op == 0x1A || op == 0x1B || op == 0x27 || op == 0x2C ||
      op == 0x2D || op == 0x37 || op == 0x3F)
    return "64-bit";
  if (op == 0x30 || op == 0x38 || op == 0x33 || op == 0x35 || op == 0x3D || op == 0x31 ||
      op == 0x39 || op == 0x34 || op == 0x3C)
    return "ll/sc/pref/FPU";
  // Bit 25 separates COP0 operations from register moves, which pass. The accepted operations are
  // RFE (0x10) and the four TLB ones.
  if (op == 0x10 && (w & 0x02000000) && fn != 0x10 && fn != 0x01 && fn != 0x02 && fn != 0x06 &&
      fn != 0x08)
    return "cop0 operation";
  // Says only that no pattern above matched, not that the word is a valid instruction.
  return nullptr;
}

}  // namespace guest_image

namespace guest_image {

// Every instruction word of the executable sections of an ELF file that
// is not MIPS I, as "address: word (what)".
inline std::vector<std::string> non_mips1_words(const std::vector<uint8_t>& file) {
  std::vector<std::string> bad;
  for (const auto& s : elf_sections(file)) {
    if (s.type != 1 || !(s.flags & 4)) continue;  // PROGBITS with SHF_EXECINSTR
    if (size_t(s.offset) + s.size > file.size()) {
      // Reported as an entry of its own, so a caller that expects an empty list fails.
      bad.push_back(s.name + " runs past the end of the file");
      continue;
    }
    // Goes in whole words and treats them all as code, so constants placed in an executable
    // section can be reported too.
    for (uint32_t off = 0; off + 4 <= s.size; off += 4) {
      uint32_t w = le32(file, s.offset + off);
      if (const char* why = non_mips1(w)) {
        char buf[80];
        std::snprintf(buf, sizeof buf, "%08X: %08X (%s)", s.addr + off, w, why);
        bad.push_back(buf);
      }
    }
  }
  return bad;
}

}  // namespace guest_image
