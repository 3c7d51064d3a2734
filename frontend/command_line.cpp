/*
 * Fills the option record in one pass over argv from left to right, so a repeated path option
 * keeps its last value. Path options go through read_path_argument, which may take several
 * arguments and leaves the index on the last of them; the loop's own step then moves past it. The
 * record keeps bare pointers into its vector of joined strings, which is why room is reserved
 * before the first push.
 */
#include "frontend/command_line.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "frontend/startup.h"

namespace {

bool names_existing_entry(const std::string& text) {
  std::error_code ec;
  // The error_code form keeps a failed status query on a joined text from throwing.
  return std::filesystem::exists(std::filesystem::status(text, ec));
}

bool is(const char* arg, const char* option) { return std::strcmp(arg, option) == 0; }

// Decimal like atoi, without its undefined behaviour on overflow.
int decimal(const char* text) { return static_cast<int>(std::strtol(text, nullptr, 10)); }

}  // namespace

const char* read_path_argument(int argc, char** argv, int& i, std::vector<std::string>& storage) {
  std::string text;
  std::string best;
  int best_index = -1;
  // With "--disc My Game.cue --headless" the texts tried are "My" and "My Game.cue"; if only the
  // second exists it wins, and i ends on "Game.cue".
  for (int j = i + 1; j < argc; ++j) {
    if (!text.empty()) text += ' ';
    text += argv[j];
    if (names_existing_entry(text)) {
      best = text;
      best_index = j;
    }
    // Tested after the join, so the first argument is taken whatever it looks like. A single dash
    // does not stop the joining.
    if (j + 1 >= argc || std::strncmp(argv[j + 1], "--", 2) == 0) break;
  }
  // Only one argument is consumed here; the words after it go back to the parser as arguments of
  // their own.
  if (best_index < 0) {
    best = argv[i + 1];
    best_index = i + 1;
  }
  // Growing the vector would move its strings, and a short string's characters may lie inside the
  // object, so earlier pointers would dangle.
  storage.push_back(std::move(best));
  i = best_index;
  return storage.back().c_str();
}

void parse_command_line(int argc, char** argv, CommandLineOptions& opts) {
  // Pointers into the storage must survive every later push.
  if (opts.joined_args.capacity() < opts.joined_args.size() + static_cast<size_t>(argc))
    opts.joined_args.reserve(opts.joined_args.size() + static_cast<size_t>(argc));
  NetplayConfig& net = opts.netplay;

  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (has_value && is(arg, "--bios")) {
      opts.bios_path = read_path_argument(argc, argv, i, opts.joined_args);
      opts.explicit_bios = true;
    } else if (has_value && is(arg, "--game")) {
      opts.game_path = read_path_argument(argc, argv, i, opts.joined_args);
    } else if (has_value && is(arg, "--disc")) {
      opts.disc_path = read_path_argument(argc, argv, i, opts.joined_args);
    } else if (has_value && is(arg, "--debug-port")) {
      const char* v = argv[++i];
      char* end = nullptr;
      const long port = std::strtol(v, &end, 10);
      // Refuses text without digits and trailing characters such as "80x"; an overflowing number
      // is clamped by strtol and fails the range test.
      if (end != v && *end == 0 && port >= 1 && port <= 65535)
        opts.debug_port = static_cast<int>(port);
      else
        std::fprintf(stderr, "kestrovan: WARNING: --debug-port wants a port from 1 to 65535, not \"%s\"; the debug server stays off\n", v);
    } else if (has_value && is(arg, "--memcard-dir")) {
      opts.memcard_dir = read_path_argument(argc, argv, i, opts.joined_args);
    } else if (has_value && is(arg, "--renderer")) {
      const char* v = argv[++i];
      if (is(v, "software"))
        opts.renderer_override = RENDERER_OVERRIDE_SOFTWARE;
      else if (is(v, "opengl"))
        opts.renderer_override = RENDERER_OVERRIDE_OPENGL;
      else if (is(v, "vulkan"))
        opts.renderer_override = RENDERER_OVERRIDE_VULKAN;
    } else if (has_value && is(arg, "--window-title")) {
      opts.window_title = argv[++i];
    } else if (is(arg, "--launcher") || is(arg, "--no-launcher")) {
      // These belong to the separate launcher program.
    } else if (is(arg, "--headless")) {
      g_headless = 1;
    } else if (is(arg, "--netplay")) {
      net.enabled = 1;
    } else if (has_value && is(arg, "--net-slot")) {
      // Giving a netplay value switches netplay on by itself, without --netplay.
      net.enabled = 1;
      net.slot = decimal(argv[++i]);
    } else if (has_value && is(arg, "--net-input-player")) {
      net.enabled = 1;
      net.input_player = decimal(argv[++i]);
    } else if (has_value && is(arg, "--net-bind")) {
      net.enabled = 1;
      psx_netplay_copy_address(net.bind, argv[++i]);
    } else if (has_value && is(arg, "--net-peer")) {
      net.enabled = 1;
      psx_netplay_copy_address(net.peer, argv[++i]);
    } else if (has_value && is(arg, "--net-delay")) {
      net.enabled = 1;
      net.delay = decimal(argv[++i]);
    } else if (has_value && is(arg, "--net-session-id")) {
      net.enabled = 1;
      // Read as unsigned because ids above 2147483647 would not fit the int that decimal returns.
      net.session_id = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg[0] == '-') {
      // Unknown options and options missing their value are skipped.
    } else if (!opts.explicit_bios) {
      // Points straight into argv, without joining: a blank-split path is put together only after
      // --bios.
      opts.bios_path = arg;
      opts.explicit_bios = true;
      opts.bios_origin = "the BIOS argument";
    } else {
      std::fprintf(stderr,
                   "kestrovan: ignoring unexpected positional argument after BIOS selection: %s\n",
                   arg);
    }
  }
}
