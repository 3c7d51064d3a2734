// kestrovan-bios-digest <image.bin> <image_id> <out.h>
//
// Writes a header of #defines that describe the BIOS image: its size, CRC-32,
// wrap-around sum of its little-endian words, SHA-256 (lower-case hex), the
// given image id, and the kernel and shell copies named by the ROM header at
// offset 0x100 (ROM offset, size and RAM address of each). The header is
// replaced only when its text changes, so an unchanged image rebuilds
// nothing.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "core/crc32.h"
#include "core/psx_sha256.h"
#include "guest/bios/common/layout.h"

namespace {

constexpr size_t kRomSize = 0x80000;
constexpr size_t kHeader = 0x100;

uint32_t word_at(const std::vector<uint8_t>& b, size_t off) {
  return uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16 | uint32_t(b[off + 3]) << 24;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "kestrovan-bios-digest: %s\n", what.c_str());
  return 1;
}

std::string hex32(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08Xu", v);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return fail("usage: kestrovan-bios-digest <image.bin> <image_id> <out.h>");
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) return fail(std::string("cannot open ") + argv[1]);
  std::vector<uint8_t> rom((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (rom.size() != kRomSize) return fail(std::string(argv[1]) + " is not a 524288-byte image");
  const std::string id = argv[2];
  for (char c : id)
    if (!(c == '_' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) return fail("bad image id " + id);

  uint32_t sum = 0;
  for (size_t i = 0; i < rom.size(); i += 4) sum += word_at(rom, i);
  uint8_t digest[32];
  psx_sha256_compute(rom.data(), rom.size(), digest);
  std::string sha;
  for (uint8_t b : digest) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", b);
    sha += buf;
  }
  const uint32_t k_off = word_at(rom, kHeader + 0), k_size = word_at(rom, kHeader + 4);
  const uint32_t k_ram = word_at(rom, kHeader + 8) & 0x1FFFFFFFu;
  const uint32_t s_off = word_at(rom, kHeader + 12), s_size = word_at(rom, kHeader + 16);
  const uint32_t s_ram = word_at(rom, kHeader + 20) & 0x1FFFFFFFu;
  if (k_off != ROM_KERNEL_OFFSET || k_size > ROM_KERNEL_MAX || s_off != ROM_SHELL_OFFSET || s_size > ROM_SHELL_MAX)
    return fail("the ROM header does not describe the kernel and shell copies");

  std::ostringstream h;
  h << "// Made by kestrovan-bios-digest from " << argv[1] << "; do not edit.\n#pragma once\n"
    << "#define KV_BIOS_IMAGE_SIZE " << hex32(uint32_t(rom.size())) << "\n"
    << "#define KV_BIOS_IMAGE_CRC32 " << hex32(crc32_compute(rom.data(), rom.size())) << "\n"
    << "#define KV_BIOS_IMAGE_WORDSUM " << hex32(sum) << "\n"
    << "#define KV_BIOS_IMAGE_SHA256 \"" << sha << "\"\n"
    << "#define KV_BIOS_IMAGE_ID \"" << id << "\"\n"
    << "#define KV_BIOS_KERNEL_ROM_OFFSET " << hex32(k_off) << "\n"
    << "#define KV_BIOS_KERNEL_RAM " << hex32(k_ram) << "\n"
    << "#define KV_BIOS_KERNEL_WINDOW " << hex32(ROM_KERNEL_MAX) << "\n"
    << "#define KV_BIOS_SHELL_ROM_OFFSET " << hex32(s_off) << "\n"
    << "#define KV_BIOS_SHELL_RAM " << hex32(s_ram) << "\n"
    << "#define KV_BIOS_SHELL_WINDOW " << hex32(ROM_SHELL_MAX) << "\n";
  const std::string text = h.str();

  std::ifstream old(argv[3], std::ios::binary);
  if (old) {
    const std::string prev((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
    if (prev == text) return 0;
  }
  const std::string tmp = std::string(argv[3]) + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out || !(out << text) || !out.flush()) return fail(std::string("cannot write ") + tmp);
  }
  if (std::rename(tmp.c_str(), argv[3]) != 0) return fail(std::string("cannot write ") + argv[3]);
  return 0;
}
