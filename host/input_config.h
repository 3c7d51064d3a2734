// The controller mapping file input.ini: which game-controller buttons and
// axes drive each of the 24 inputs of an emulated pad (16 buttons, then the
// four directions of each stick), with per-device overrides by SDL GUID.
//
// input.ini lives beside the executable. ';' or '#' start a comment anywhere
// on a line. Sections: [controller] (enabled, device, deadzone), [mapping]
// and [mapping.<guid>]; a mapping value is a comma-separated source list
// ("cross = a, b", "ls_up = lefty-", "none"). A missing file is written with
// the defaults. Loaded once at start-up; read by pad sampling every vblank.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

struct PlayerInput;

// Kinds of InputSource.
constexpr int32_t INPUT_SOURCE_BUTTON = 1;     // index: SDL game-controller button
constexpr int32_t INPUT_SOURCE_AXIS_POS = 2;   // index: SDL axis, beyond +threshold
constexpr int32_t INPUT_SOURCE_AXIS_NEG = 3;   // index: SDL axis, beyond -threshold

struct InputSource {
  int32_t kind;
  int32_t index;
  bool operator==(const InputSource&) const = default;
};

// One pad input: active when any of its sources is active.
struct PsxButtonMap {
  uint16_t button_mask;  // pad-word bit it clears; 0 for stick directions
  const char* name;      // key in input.ini
  std::vector<InputSource> sources;
  uint16_t dpad_mask;    // bit also cleared in digital mode (left-stick directions)
};

constexpr int PSX_MAP_INPUTS = 24;
using PsxControllerMap = std::array<PsxButtonMap, PSX_MAP_INPUTS>;

// The default mapping and the per-device mappings (keys: lower-cased GUIDs
// as written in the section headers).
extern PsxControllerMap controller_map;
extern std::unordered_map<std::string, PsxControllerMap> controller_maps_by_guid;
// Threshold of mapped axes, 0..32767 (3277); the start-up overwrites it.
extern int32_t controller_deadzone;
// Minimum outer stick magnitude for the stick conversion (0); set by the start-up.
extern int32_t controller_anti_deadzone;

// Rebuilds the maps from the defaults and input.ini beside the executable
// (`argv0`: the program path), writes the default file when it is missing,
// then loads the keyboard bindings from the same directory.
void load_input_config(const char* argv0);

// Sources of a mapping value, in the order written.
std::vector<InputSource> parse_source_list(const std::string& value);

// Replaces the sources of controller_map's entry `key`; an unknown key
// changes nothing.
void apply_sources_to_map(const char* key, const char* sources);

// The mapping stored under the player's GUID string (exact match), else
// controller_map.
const PsxControllerMap& controller_map_for(const PlayerInput& player);

// The text written as input.ini when none exists (872 bytes).
const std::string& input_config_default_text();
