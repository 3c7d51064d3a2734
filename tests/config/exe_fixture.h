// Builds PS-X EXE images in memory: a 2048-byte header with the named fields
// followed by a payload.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kvtest {

// The defaults describe a consistent image: four bytes of text at 0x80010000, the entry point at
// the same address and a stack below 2 MB, so a test sets just the fields it is about.
struct ExeImage {
  std::string magic = "PS-X EXE";
  uint32_t pc0 = 0x80010000;
  uint32_t gp0 = 0;
  uint32_t t_addr = 0x80010000;
  uint32_t t_size = 4;
  uint32_t d_addr = 0;
  uint32_t d_size = 0;
  uint32_t b_addr = 0;
  uint32_t b_size = 0;
  uint32_t s_addr = 0x801FFF00;
  uint32_t s_size = 0;
  uint32_t saved_sp = 0;
  // Payload bytes; when empty, t_size zero bytes.
  std::vector<uint8_t> payload;
  bool payload_set = false;

  // The flag, not payload.empty(), decides the body, so an explicitly empty payload gives a bare
  // 2048-byte header. t_size is left alone, so the header can claim a size that differs from the
  // bytes that follow.
  ExeImage& with_payload(std::vector<uint8_t> bytes) {
    payload = std::move(bytes);
    payload_set = true;
    return *this;
  }

  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> out(2048 + (payload_set ? payload.size() : size_t{t_size}), 0);
    std::memcpy(out.data(), magic.data(), magic.size() < 8 ? magic.size() : 8);
    // Writes the value least significant byte first whatever the host order: 0x80010040 becomes 40
    // 00 01 80.
    auto put = [&](size_t off, uint32_t v) {
      for (int i = 0; i < 4; ++i) out[off + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    put(0x10, pc0);
    put(0x14, gp0);
    put(0x18, t_addr);
    put(0x1C, t_size);
    put(0x20, d_addr);
    put(0x24, d_size);
    put(0x28, b_addr);
    put(0x2C, b_size);
    put(0x30, s_addr);
    put(0x34, s_size);
    put(0x38, saved_sp);
    const char region[] = "Sony Computer Entertainment Inc. for North America area";
    // The length leaves out the terminating NUL; the buffer is zero there anyway.
    std::memcpy(out.data() + 0x4C, region, sizeof region - 1);
    if (payload_set) std::copy(payload.begin(), payload.end(), out.begin() + 2048);
    return out;
  }

  void write(const std::filesystem::path& p) const {
    std::filesystem::create_directories(p.parent_path());
    const auto b = bytes();
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                            static_cast<std::streamsize>(b.size()));
  }
};

}  // namespace kvtest
