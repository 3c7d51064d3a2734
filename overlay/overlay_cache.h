// The overlay cache bootstrap: places the capture store, configures capture
// and its history, starts the overlay loader, seeds the native block list,
// chooses the compiler tier and the compile command, configures the
// autocompile job and selects the code provider. Also the game-text guard's
// reference copy of the executable's text.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct OverlayBootstrapRequest {
  std::filesystem::path exe_dir;  // the runtime's own directory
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

// Where the capture store lives: PSX_OVERLAY_CAPTURES, else
// PSX_OVERLAY_CAPTURE_ROOT/<game id>/overlay_captures.json (relative values
// against the project root); failing both, the first of ".kestrovan.env"
// and ".env" in the project root, then ".kestrovan.env" in the executable's
// directory and its 7 nearest ancestors, that sets either key (relative
// values against that file's directory); else overlay_captures.json beside
// the executable. The store's directory is created; when it cannot be, the
// store falls back beside the executable. The files only ever give a path.
std::filesystem::path resolve_overlay_capture_path(const std::filesystem::path& project_root,
                                                   const std::filesystem::path& exe_dir, const std::string& game_id);

// The keys of one env file's text (trimmed KEY=VALUE lines; '#' starts a
// comment; one pair of matching quotes is stripped): true when either key
// was set, the values in the outputs.
bool overlay_capture_env_parse(const std::string& text, std::string* captures, std::string* root);
// The executable SYSTEM.CNF's "cdrom:" boot line names, by its last path
// component (at most 65 characters, up to ';'); empty when there is none.
std::string overlay_boot_exe_from_cnf(const std::string& text);

// Gives the game-text guard the executable's text: the local file after its
// 2,048-byte header, else the disc's executable (by the path's file name or
// the SYSTEM.CNF boot line). At most 2 MiB of text is read.
void arm_text_image_guard(const char* exe_path, uint32_t load_address, const char* disc_path);

// Tests: a function the bootstrap calls with its request (null removes it);
// it may throw to stand for a failing set-up.
void overlay_cache_set_bootstrap_hook_for_test(void (*hook)(const OverlayBootstrapRequest& request));
