// Program entry: finds the game's configuration and reports what it found.
#include <cstdio>
#include <cstring>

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
  std::printf("kestrovan: game configuration %s\n", path.string().c_str());
  return 0;
}
