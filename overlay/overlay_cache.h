// The overlay cache bootstrap: sets up the overlay capture store, the overlay
// loader, the autocompile job and the code provider for the game.
//
// Least form until native overlays are built: nothing is set up, so the
// bootstrap succeeds without doing anything.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct OverlayBootstrapRequest {
  std::filesystem::path project_root;
  std::filesystem::path config_path;
  std::string game_id;
  std::vector<std::string> args;  // the process's argument vector
  std::vector<uint32_t> native_block;
  uint32_t config_hash = 0;  // the game.toml overlay configuration hash: the loader's cache key
  std::string backend;
  // Command texts from game.toml. Whoever runs them splits them into an
  // argument vector and starts that directly, never through a shell.
  bool has_autocompile_cmd = false;
  std::string autocompile_cmd;
  bool has_autocompile_cmd_tcc = false;
  std::string autocompile_cmd_tcc;
  bool capture_history = false;
  std::string capture_persist_dir;
};

// Runs on a short-lived thread that the start-up joins at once. Throws a
// standard exception when the overlay cache cannot be set up.
void overlay_cache_bootstrap(const OverlayBootstrapRequest& request);

// Tests: a function the bootstrap calls with its request (null removes it);
// it may throw to stand for a failing set-up.
void overlay_cache_set_bootstrap_hook_for_test(void (*hook)(const OverlayBootstrapRequest& request));
