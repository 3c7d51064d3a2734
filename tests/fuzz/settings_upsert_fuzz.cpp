// The text edit of game.toml's [controller] table. The first byte picks the
// key and value; the rest is the file. An edit that succeeds leaves a file
// that parses with the key set; one that fails leaves the file as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "config/config_loader.h"
#include "config/config_toml.h"
#include "fuzz_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzz::quiet();
  static const char* const kKeys[4] = {"p1_analog", "k", "multitap", "controller"};
  const std::string key = kKeys[data[0] % 4];
  const bool value = data[0] & 4;
  const auto file = fuzz::write("game.toml", data + 1, size - 1);
  const std::string before = fuzz::read(file);
  if (!KestrovanV4::upsert_game_toml_controller_bool(file, key, value)) {
    if (fuzz::read(file) != before) std::abort();
    return 0;
  }
  std::istringstream text(KestrovanV4::detail::read_config_text(file, "game.toml"));
  const toml::value doc = toml::parse(text, "game.toml");
  const toml::value& v = toml::find(doc, "controller", key);
  if (!v.is_boolean() || v.as_boolean() != value) std::abort();
  return 0;
}
