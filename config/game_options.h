// Game options: guest RAM variables (difficulty, sound mode and the like)
// that persist between runs. game_options.toml beside game.toml names them;
// at start-up the armed table reads the values saved by the previous run, and
// at exit the current values are read from guest RAM and saved.
//
// The values file: the header line "# Persistent game options (issue #5).
// Written by the runtime on exit.", "format_version=1", then "name=value" per
// option with the value in unsigned decimal. It is replaced atomically.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace KestrovanV4 {

// One [[option]] of game_options.toml.
struct GameOption {
  std::string name;
  uint32_t addr = 0;
  uint32_t size = 1;           // 1 or 2 bytes
  uint32_t init_store_pc = 0;  // carried for translated code; the runtime does not read it
  bool has_range = false;      // true when max was given
  int64_t min = 0;
  int64_t max = 0;
};

// Reads game_options.toml in file order. An empty path or a missing file gives
// no options; a syntax error, a missing or mistyped key, a bad hex text, a
// size other than 1 or 2 and a max below min throw.
std::vector<GameOption> load_game_options(const std::filesystem::path& path);

// "<state_dir>/<game_id>.options", or "<state_dir>/game.options" for an empty
// id. Empty when the id cannot name a file in state_dir (a separator, "..",
// a control character), so an id can never place the file elsewhere.
std::filesystem::path game_options_values_path(const std::filesystem::path& state_dir, const std::string& game_id);

}  // namespace KestrovanV4

// The armed table (at most 32 options; names cut to 31 characters). Either
// bound array may be null (no bound). Reads the values file at `path`: lines
// "name=value" (value in C notation), a "format_version" above 1 refuses the
// whole file, values outside an option's bounds are counted and ignored.
// Returns 0 once the table is armed (whether or not the file could be read);
// when `path` is null or longer than 1023 characters, an array is null or
// count <= 0, nothing is armed and count is returned.
int game_options_configure(const char* path, const uint32_t* addrs, const uint8_t* sizes, const char* const* names,
                           const int32_t* mins, const int32_t* maxs, int count);

// The value translated code should store at `addr`: the saved value of the
// option at that address (low 29 bits compared), else `value` unchanged.
uint32_t psx_game_option_store(uint32_t addr, uint32_t value);

// Writes the values file from guest RAM; the start-up runs it at exit. Writes
// nothing when no option is armed, or when every value is 0 and no saved value
// was read. A file that cannot be written is skipped.
void game_options_save_now();

// The armed table as JSON for the debug server, written into buf (always
// NUL-terminated when size > 0). Options are dropped from the list when they
// no longer fit; returns the number of characters written.
int game_options_debug_json(char* buf, size_t size);
