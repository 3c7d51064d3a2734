// Cue sheets: the short text files that name a disc's image files (FILE)
// and place numbered tracks in them (TRACK, INDEX 00 / INDEX 01). The parser
// is lenient: it understands FILE, TRACK and INDEX, ignores every other
// line and reports nothing but an unreadable sheet. Its users decide what an
// unusable sheet means.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace KestrovanV4 {

// A sheet larger than this is not read (it is treated as unreadable): real
// sheets of 99 tracks stay far below it, and the bound keeps a stray binary
// file passed as a sheet from being scanned and stored line by line.
inline constexpr uintmax_t kMaxCueSheetBytes = 1u << 20;

struct CueFileRef {
  std::string name;            // as written in the sheet, case kept, without quotes
  std::filesystem::path path;  // resolved against the sheet's directory
  bool binary = false;         // FILE type BINARY (any case)
  bool found = false;          // something that is not a directory exists at `path`
  // The type of the first TRACK line inside this FILE, as written (upper
  // case), and its sector size: the number after '/' ("MODE2/2352" ->
  // 2352), 2352 for AUDIO, 2448 for CDG, 0 when no track or type says.
  std::string track_type;
  uint32_t sector_bytes = 0;
};

struct CueTrack {
  int32_t number = 0;
  bool audio = false;           // the TRACK type contains AUDIO
  uint64_t file_index = 0;      // index in `files` of the FILE holding INDEX 01
  int32_t index1_frame = 0;     // INDEX 01 within that file, in 1/75 s frames
  int32_t index0_frame = 0;     // INDEX 00, 0 when absent
  bool has_index0 = false;
};

// A disc has at most 99 tracks, numbered 1-99.
inline constexpr int32_t kMaxCueTracks = 99;

struct CueSheet {
  bool parsed = false;             // the sheet could be opened and read, and was not refused
  std::string error;               // why not, when `parsed` is false (empty when never tried)
  std::vector<CueFileRef> files;   // accepted FILE lines, in sheet order
  std::vector<CueTrack> tracks;    // tracks that reached INDEX 01, in sheet order
  // The first line that was skipped as unreadable ("line 3: ..."): a
  // FILE, TRACK or INDEX line that does not scan, or a line that is no cue
  // sheet command. Empty when every line was understood or ignorable.
  std::string note;

  // Parsed, at least one file, and every file BINARY and found.
  bool usable() const;
  // Parsed with every line understood or ignorable (no `note`).
  bool parses() const { return parsed && note.empty(); }
  bool has_non_binary_file() const;
  // file_index of the first data track whose file exists in `files`; 0 when none.
  uint64_t data_file_index() const;
};

// Never fails: `parsed` is false, `error` saying why, and nothing else is
// kept when the sheet cannot be opened, is larger than kMaxCueSheetBytes,
// numbers a track outside 1-99 or has more than kMaxCueTracks tracks.
CueSheet parse_cue_sheet(const std::filesystem::path& path);

// The path to use for a FILE name written in a sheet in `base_dir`:
// backslashes become '/', absolute names are kept, otherwise the name is
// joined to `base_dir`. When nothing exists there, an entry of the parent
// directory whose name equals the final component ignoring ASCII case is
// taken instead. Always returns a path, existing or not.
std::filesystem::path resolve_cue_relative_file(const std::filesystem::path& base_dir,
                                                const std::string& name);

// True when the final component's extension (from its last dot, dot
// included) equals `ext` ignoring ASCII case. "." and "..", and names whose
// only dot is their first character, have no extension.
bool path_has_extension_ci(const std::filesystem::path& path, const char* ext);

}  // namespace KestrovanV4
