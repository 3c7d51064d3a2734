// The translation tables loader and the hook on arbitrary input. The first
// byte picks the target: even loads the rest as a table file and runs the
// hook over it as guest RAM; odd reads the rest as one record in RAM and
// encodes it as UTF-8 text. Nothing may crash, hang or write outside RAM.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/cpu_state.h"
#include "core/memory.h"
#include "fuzz_files.h"
#include "gpu/gpu.h"
#include "mods/text_xlate.h"

namespace {

const std::string& base_dir() {
  static const std::string path = [] {
    std::filesystem::create_directories(fuzz::dir() / "translations");
    return fuzz::dir().string();
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;
  uint8_t* ram = memory_get_ram_ptr();
  constexpr uint32_t kRamSize = 2 * 1024 * 1024;
  const size_t n = size < 4096 ? size : 4096;
  std::memset(ram, 0, 8192);
  std::memcpy(ram + 0x1000, data, n);
  text_xlate_reset_for_test();
  static const bool s_gpu = (gpu_init(), true);
  (void)s_gpu;
  if (mode % 2 == 0) {
    {
      std::ofstream(base_dir() + "/translations/f.toml", std::ios::binary)
          .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    std::FILE* saved = std::freopen("/dev/null", "w", stderr);
    (void)saved;
    text_xlate_init(base_dir().c_str(), (mode & 2) ? "jp" : "en");
    text_xlate_set_capture(true);
    CPUState cpu{};
    cpu.gpr[29] = (mode & 4) ? 0x80000FF8u : 0x80002000u;
    for (uint32_t off = 0; off < n; off += 7) {
      for (int r = 4; r <= 7; ++r) cpu.gpr[r] = 0x80001000u + off + static_cast<uint32_t>(r);
      text_xlate_on_dispatch(&cpu, 0x80010000u);
    }
    // The fixed-location pass over what the tables name, the VRAM patches,
    // and the report, which must always be one whole JSON value.
    for (int i = 0; i < 512; ++i) text_xlate_on_dispatch(&cpu, 0x80010000u);
    text_xlate_vram_upload(0, 0, 1024, 512);
    static char report[4096];
    for (const char* what : {"stats", "vpatch", "glyph", "todo", "all"}) {
      for (int room : {1, 3, 300, 4096}) {
        const int len = text_xlate_debug_json(what, report, room);
        if (len < 0 || len >= room || std::strlen(report) != static_cast<size_t>(len)) std::abort();
        if (len && report[0] != '{' && report[0] != '[') std::abort();
        if (len && report[len - 1] != '}' && report[len - 1] != ']') std::abort();
      }
    }
  } else {
    uint8_t buf[512];
    uint32_t len = 0;
    Term term = kTermNone;
    const uint32_t at = (mode & 2) ? 0x80000000u + kRamSize - static_cast<uint32_t>(n ? n : 1) : 0x80001000u;
    if (mode & 2) std::memcpy(ram + (at & 0x1FFFFF), data, n);
    if (sj_read_record(ram, at, buf, &len, &term) && len >= 512) std::abort();
    std::vector<uint8_t> out;
    sj_transcode(std::string(reinterpret_cast<const char*>(data), size), out);
    if (out.size() > 2 * size) std::abort();
    (void)sj_capture_worthy(data, static_cast<uint32_t>(n));
  }
  return 0;
}
