// The program's command line.
//
// Options (matching is exact and case-sensitive; an option that takes a
// value counts only when a further argument follows it):
//   --bios <file>           BIOS image (a joined path); also the first
//                           argument that does not begin with "-"
//   --game <file>           the game's configuration (joined path)
//   --disc <image>          disc image (joined path)
//   --memcard-dir <dir>     writable-state directory (joined path)
//   --renderer <name>       "software", "opengl" or "vulkan"; others ignored
//   --window-title <text>   window title
//   --headless              no window, audio device, message box or picker
//   --netplay, --net-slot <n>, --net-input-player <n>, --net-bind <addr>,
//   --net-peer <addr>, --net-delay <n>, --net-session-id <n>
//                           netplay (cannot start in this build)
//   --debug-port <n>        start the debug server on 127.0.0.1:<n>
//                           (1-65535; anything else is refused with a line)
//   --launcher, --no-launcher   accepted, no effect
// Anything else beginning with "-" is ignored; numbers that do not parse
// read as 0.
#pragma once
#include <string>
#include <vector>

#include "state/psx_netplay.h"

enum : int {
  RENDERER_OVERRIDE_NONE = -1,
  RENDERER_OVERRIDE_SOFTWARE = 0,
  RENDERER_OVERRIDE_OPENGL = 1,
  RENDERER_OVERRIDE_VULKAN = 2,
};

// What the command line selected. Texts point into argv or into
// `joined_args`; null means "not given".
struct CommandLineOptions {
  // A placeholder: it is only read when `explicit_bios` is set.
  const char* bios_path = "bios/SCPH1001.BIN";
  bool explicit_bios = false;
  // Where the BIOS path came from, as the start-up's lines name it.
  const char* bios_origin = "--bios";
  const char* game_path = nullptr;
  const char* disc_path = nullptr;
  const char* memcard_dir = nullptr;
  int renderer_override = RENDERER_OVERRIDE_NONE;
  const char* window_title = nullptr;
  int debug_port = 0;  // 0: the debug server stays off
  // Filled from its defaults and the environment before parsing; the
  // netplay options override both.
  NetplayConfig netplay{};
  // Joined path arguments. Reserved for as many strings as there are
  // arguments before parsing, so the pointers handed out stay valid.
  std::vector<std::string> joined_args;

  CommandLineOptions() = default;
  CommandLineOptions(const CommandLineOptions&) = delete;
  CommandLineOptions& operator=(const CommandLineOptions&) = delete;
};

// Reads the path that follows the option at argv[i]. Blank-split paths are
// put back together: arguments from i+1 on are joined with single blanks
// while no argument beginning with "--" comes next, and the longest join that
// names an existing file-system entry wins; when none does, the result is
// argv[i+1] alone. Stores the result in `storage` and leaves `i` at the last
// argument consumed. Requires i + 1 < argc.
const char* read_path_argument(int argc, char** argv, int& i, std::vector<std::string>& storage);

// Parses argv[1..argc-1] into `opts` (whose netplay record is already
// filled). The only output is the line for a positional argument after the
// BIOS was chosen: "kestrovan: ignoring unexpected positional argument after
// BIOS selection: %s" on stderr. Sets g_headless for --headless.
void parse_command_line(int argc, char** argv, CommandLineOptions& opts);
