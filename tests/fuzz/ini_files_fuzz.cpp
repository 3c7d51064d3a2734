// The line-based files beside the program: keybinds.ini, input.ini, the
// config.ini hotkeys and a game's option values file, picked by the first
// byte (modulo 4); the rest is the file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/game_options.h"
#include "fuzz_files.h"
#include "host/host_keymap.h"
#include "host/input_config.h"
#include "host/keybinds.h"
#include "platform/exe_path.h"

// Hands one input to one of four settings loaders; no result is checked, so only a crash or a
// sanitizer report fails the run. The program path is registered once per process, before the
// first loader runs. Each case writes its file before calling the loader that is given its path or
// the program's.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzz::quiet();
  const std::string program = (fuzz::dir() / "kestrovan").string();
  static const bool ready = [&] {
    fuzz::write("kestrovan", nullptr, 0);
    platform::set_executable_path_for_test(program);
    return true;
  }();
  (void)ready;
  switch (data[0] % 4) {
    case 0:
      fuzz::write("keybinds.ini", data + 1, size - 1);
      psx_keybinds_init(program.c_str());
      break;
    case 1:
      fuzz::write("input.ini", data + 1, size - 1);
      // Emptied so that bindings written by an earlier case 0 input don't carry over into this
      // one.
      fuzz::write("keybinds.ini", nullptr, 0);
      load_input_config(program.c_str());
      break;
    case 2:
      host_keymap_load(fuzz::write("config.ini", data + 1, size - 1).c_str());
      break;
    default: {
      static const uint32_t addrs[3] = {0x80010000u, 0x80010004u, 0x80010008u};
      static const uint8_t sizes[3] = {1, 2, 1};
      static const char* const names[3] = {"music", "speed", "lives"};
      static const int32_t mins[3] = {0, -5, 1};
      static const int32_t maxs[3] = {10, 5, 9};
      const std::string values = fuzz::write("game.options", data + 1, size - 1).string();
      game_options_configure(values.c_str(), addrs, sizes, names, mins, maxs, 3);
      // 0 lies inside the ranges of music (0 to 10) and speed (-5 to 5) but below the minimum of
      // lives (1).
      for (uint32_t a : addrs) psx_game_option_store(a, 0);
      break;
    }
  }
  return 0;
}
