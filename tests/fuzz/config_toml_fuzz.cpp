// The TOML readers: game.toml, settings.toml, game_options.toml and a BIOS
// profile, picked by the first byte (modulo 4); the rest is the file. Errors
// are exceptions with a message; settings.toml never throws, and what it
// keeps survives a save and a load unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include "config/config_loader.h"
#include "config/game_options.h"
#include "fuzz_files.h"

namespace {

void settings_round_trip(const std::filesystem::path& file) {
  const KestrovanV4::UserSettings first = KestrovanV4::load_user_settings(file);
  if (first.parse_error || !first.unusable.empty()) return;
  const auto saved = fuzz::dir() / "saved.toml";
  if (!KestrovanV4::save_user_settings(saved, first)) std::abort();
  const std::string text = fuzz::read(saved);
  const KestrovanV4::UserSettings second = KestrovanV4::load_user_settings(saved);
  if (second.parse_error || !KestrovanV4::save_user_settings(saved, second)) std::abort();
  if (fuzz::read(saved) != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzz::quiet();
  static const bool ready = [] {
    fuzz::write("CMakeLists.txt", nullptr, 0);  // marks the project root
    return true;
  }();
  (void)ready;
  const int mode = data[0] % 4;
  static const char* const kNames[4] = {"game.toml", "settings.toml", "game_options.toml", "bios.toml"};
  const auto file = fuzz::write(kNames[mode], data + 1, size - 1);
  try {
    switch (mode) {
      case 0: KestrovanV4::load_game_config(file); break;
      case 1: settings_round_trip(file); break;
      case 2: KestrovanV4::load_game_options(file); break;
      default: KestrovanV4::load_bios_config(file); break;
    }
  } catch (const std::exception& e) {
    if (!*e.what()) std::abort();
  }
  return 0;
}
