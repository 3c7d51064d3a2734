// Chooses the disc image: the --disc option alone when given, else the
// configured path, else the path remembered in disc.cfg, else on first run a
// file the user picks. A cue sheet is turned into its same-named data file
// when one exists; the image is checked with the disc identification against
// the serial the game expects. Only an image that cannot be opened is
// refused; a readable image with a missing or different serial is used after
// a warning.
//
// Main thread only, during start-up.
#pragma once
#include <filesystem>
#include <string>
#include <unordered_map>

// Serial expected of each disc image, keyed by the upper-cased stem of its
// file name; filled by the start-up from the game configuration. Empty: every
// disc is expected to carry the game id.
extern std::unordered_map<std::string, std::string> g_disc_serials;

// The disc image to mount, or empty when none was chosen (problems have been
// reported). `disc_text` is the --disc option (may be null); `configured` the
// game configuration's disc path (may be empty). `chosen`, when given,
// receives the path as the user or the configuration named it, made absolute
// (a cue sheet stays the cue sheet); empty with an empty result.
std::filesystem::path resolve_disc_for_runtime(const std::filesystem::path& configured, const char* disc_text,
                                               const std::string& game_id, const char* argv0,
                                               std::filesystem::path* chosen = nullptr);

// `path` made absolute; a ".cue" (any case) becomes its same-named ".bin" or
// ".BIN" when one exists and the drive mounts the same for it as for the cue
// sheet (the cue sheet lists it), so that remembering either keeps the tracks.
std::filesystem::path normalize_disc_path_for_launch(const std::filesystem::path& path);

// False only when the image could not be opened ("Disc Image Not Found");
// true otherwise, after "Disc Image Warning" when the ISO header or the
// expected serial is missing.
bool validate_disc_for_launch(const std::filesystem::path& path, const std::string& game_id);

// The serial expected of the image: the game id, or with a per-disc table the
// table's entry for the image's stem (empty, so unchecked, when not listed).
std::string expected_serial_for_disc(const std::filesystem::path& path, const std::string& game_id);
