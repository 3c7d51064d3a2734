// Cost of the text translation hook per dispatch: no tables, capture on, and
// 1,000 entries loaded with no register pointing at a matching record; and
// uploads per second through the VRAM upload hook with no patch and with 16
// patches lying outside the upload.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/alloc_counter.h"
#include "core/cpu_state.h"
#include "core/memory.h"
#include "mods/text_xlate.h"

namespace {

// Makes 1,000 untimed calls first, so one-time work on early dispatches stays out of both the
// average and the allocation count.
double ns_per_dispatch(const char* label, CPUState& cpu) {
  constexpr int kIters = 2000000;
  for (int i = 0; i < 1000; ++i) text_xlate_on_dispatch(&cpu, 0x80010000u);
  const auto allocs = g_allocs.load();
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kIters; ++i) text_xlate_on_dispatch(&cpu, 0x80010000u);
  const auto t1 = std::chrono::steady_clock::now();
  const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / kIters;
  // The second counter read is an argument, evaluated before printf runs, so allocations made by
  // the printing itself are not counted.
  std::printf("%-28s %8.1f ns/dispatch, %llu allocations\n", label, ns,
              static_cast<unsigned long long>(g_allocs.load() - allocs));
  return ns;
}

// Sweeps y over 0..255 at a fixed x. With 32x32 uploads this covers x 640..671 and y 0..286, clear
// of the patches that main places at y 400.
void uploads_per_second(const char* label) {
  constexpr int kIters = 20000000;
  const auto allocs = g_allocs.load();
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kIters; ++i) text_xlate_vram_upload(640, i & 255, 32, 32);
  const auto t1 = std::chrono::steady_clock::now();
  const double s = std::chrono::duration<double>(t1 - t0).count();
  // Uploads divided by seconds, then scaled to millions: 20,000,000 uploads in 0.5 s print as
  // 40.0.
  std::printf("%-28s %8.1f M uploads/s, %llu allocations\n", label, kIters / s / 1e6,
              static_cast<unsigned long long>(g_allocs.load() - allocs));
}

}  // namespace

int main(int, char**) {
  uint8_t* ram = memory_get_ram_ptr();
  std::memset(ram, 0, 2 * 1024 * 1024);
  // A kana record that is no one's source, and ASCII text, as a game passes.
  const uint8_t rec[] = {0x83, 0x5E, 0x83, 0x43, 0x83, 0x67, 0x83, 0x8B, 0x00};
  std::memcpy(ram + 0x1000, rec, sizeof rec);
  // The 12 bytes are the 11 characters and the terminating zero.
  std::memcpy(ram + 0x2000, "PRESS START", 12);
  CPUState cpu{};
  // Registers 4 and 5 hold the KSEG0 addresses of the two strings, 0x80001000 being RAM offset
  // 0x1000. Registers 6 and 7 hold values that do not point into RAM.
  cpu.gpr[4] = 0x80001000;
  cpu.gpr[5] = 0x80002000;
  cpu.gpr[6] = 0x00000010;
  cpu.gpr[7] = 0x1F801814;
  cpu.gpr[29] = 0x801FFF00;

  text_xlate_reset_for_test();
  ns_per_dispatch("no tables", cpu);

  text_xlate_set_capture(true);
  ns_per_dispatch("capture on", cpu);
  // Capture is switched off again so that the next measurement covers the loaded table alone.
  text_xlate_set_capture(false);

  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "kv-xlate-bench";
  std::filesystem::create_directories(dir / "translations");
  {
    // The inner scope closes the stream, which flushes the file before text_xlate_init reads it.
    std::ofstream f(dir / "translations" / "t.toml");
    for (int i = 0; i < 1000; ++i) {
      char hex[16];
      // Eight digits and the zero fit in 16 bytes. Entry 999 becomes 834003e7, and no entry starts
      // with the record's bytes 83 5E.
      std::snprintf(hex, sizeof hex, "8340%04x", i);
      f << "[[entry]]\nsrc_hex = \"" << hex << "\"\nen = \"Text " << i << "\"\n";
    }
  }
  text_xlate_init(dir.c_str(), "en");
  ns_per_dispatch("1000 entries, no match", cpu);

  text_xlate_reset_for_test();
  uploads_per_second("upload, no patch");
  {
    // Opening the stream truncates the file, so the 1,000 entries are replaced by the patches.
    std::ofstream f(dir / "translations" / "t.toml");
    for (int i = 0; i < 16; ++i)
      f << "[[vram_patch]]\nx = " << 16 * i << "\ny = 400\nw = 2\nh = 1\nsrc_hex = \"11112222\"\nen_hex = "
        << "\"33334444\"\n";
  }
  text_xlate_init(dir.c_str(), "en");
  uploads_per_second("upload, 16 patches outside");
  std::error_code ec;
  // The error_code overload keeps a failed clean-up from throwing.
  std::filesystem::remove_all(dir, ec);
  return 0;
}
