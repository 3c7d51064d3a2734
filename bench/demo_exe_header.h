// The demo's PS-X EXE header as the whole-machine benchmarks need it: the
// entry point and the text segment, read from the EXE in the build tree.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

struct DemoExeHeader {
  uint32_t entry = 0, t_addr = 0, t_size = 0;
};

// The header of `path`, or a reason in *error (for SkipWithError).
inline bool bench_read_exe_header(const std::string& path, DemoExeHeader* out, const char** error) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    *error = "demo.exe not found in the build tree";
    return false;
  }
  uint8_t hdr[0x20] = {};
  const size_t got = std::fread(hdr, 1, sizeof hdr, f);
  std::fclose(f);
  if (got != sizeof hdr) {
    *error = "demo.exe too short";
    return false;
  }
  auto le32 = [&](int o) {
    return uint32_t(hdr[o]) | uint32_t(hdr[o + 1]) << 8 | uint32_t(hdr[o + 2]) << 16 | uint32_t(hdr[o + 3]) << 24;
  };
  out->entry = le32(0x10);
  out->t_addr = le32(0x18);
  out->t_size = le32(0x1C);
  return true;
}
