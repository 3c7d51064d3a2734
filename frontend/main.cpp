// Program entry: finds and loads the game's configuration.
#include <cstdio>
#include <cstring>
#include <exception>

#include "config/config_loader.h"
#include "frontend/runtime_paths.h"

int main(int argc, char** argv) {
  const char* argv0 = argc > 0 ? argv[0] : nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::printf("usage: kestrovan [--game <game.toml>] [--bios <file>] [--disc <image>]\n");
      return 0;
    }
  }
  const char* game = "game.toml";
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--game") == 0) game = argv[i + 1];
  auto path = resolve_existing_runtime_path(game, argv0);
  if (path.empty()) {
    std::fprintf(stderr, "kestrovan: %s not found (searched the current directory, %s and its parents)\n",
                 game, exe_dir_from_argv(argv0).string().c_str());
    return 1;
  }
  KestrovanV4::GameConfig config;
  try {
    config = KestrovanV4::load_game_config(path);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kestrovan: failed to load --game %s: %s\n", game, e.what());
    return 1;
  }
  std::printf("kestrovan: game configuration %s\n", config.config_path.string().c_str());
  return 0;
}
