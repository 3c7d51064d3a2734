// Chooses the BIOS file to boot and proves it is an image this build has a
// module for: the image that ships beside the program, the path given on the
// command line, the path remembered in bios.cfg, or on first run a file the
// user picks. Identification is by file size and CRC-32 against the BIOS
// registry; the matching backend is activated. Also the open-file picker
// that the disc selection uses, and the one reporting rule of both.
//
// Main thread only, during start-up, before the memory bus is initialised.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/dialog.h"

struct PsxBiosBackend;

// Whether a shipped image may be used (the runtime block's openbios switch).
extern bool s_openbios_allowed;
// Where the shipped image lies, relative to the executable.
extern std::string s_bundled_bios_rel;
// The name used in the first-run texts; the game configuration's name when it
// has one.
extern std::string s_picker_game_name;
// Where the BIOS path text came from ("--bios", "settings.toml [bios] path",
// "the BIOS argument"), as the start-up's lines name it.
extern std::string s_bios_text_origin;

// Writes "<caption>: <text>" to stderr, then, unless headless, shows a
// message box with that caption, text and icon and waits for it.
void startup_report(platform::MessageKind icon, const std::string& caption, const std::string& text);

// A user's own BIOS image: reads the BIOS profile (the game configuration's
// [recompiler] bios_config) and registers the image it names as selectable,
// run by the bundled backend's runner. A profile that cannot be read, or
// whose image is refused, is reported on stderr and registers nothing
// (false).
bool register_user_bios_profile(const std::filesystem::path& profile);

// The BIOS file to boot, its backend already activated; empty when none was
// chosen (every problem has been reported). `bios_text` is the command line's
// BIOS path, used only with `explicit_bios`; a text that names no file is
// said on stderr. The file chosen is announced in one stdout line, "kestrovan:
// BIOS <image id> from <path> (the bundled image | a selectable image):
// <why>".
std::filesystem::path resolve_bios_for_runtime(const char* bios_text, const char* argv0, bool explicit_bios);

// Identifies the file and activates its backend. No match: reports
// "BIOS Mismatch" with the file's size and CRC-32 and returns false, leaving
// the active backend as it was.
bool validate_bios_for_launch(const std::filesystem::path& path);

// The registered backend whose image has the file's size and CRC-32, or null.
// Stores the size (once the file opened) and the CRC-32 (once it was read
// whole) through the outputs that are not null. Activates nothing.
const PsxBiosBackend* bios_backend_for_file(const std::filesystem::path& path, uint32_t* crc_out,
                                            uint64_t* size_out);

// The selectable images, "ID (512 KB), ..."; "(this build ships its own
// BIOS)" when there is none.
std::string bios_accepted_images();

// Asks the user for an existing file. Headless: prints which option to pass
// instead and returns false without a dialog. True only when a file was
// chosen; it is then in *out.
bool pick_runtime_file(const std::string& title, const std::vector<platform::FileFilter>& filters,
                       std::filesystem::path* out, const char* cli_option);
