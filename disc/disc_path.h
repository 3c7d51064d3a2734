// Disc-path resolution: turns the one path the user names (a cue sheet, a
// CHD, an image file, or one track file of a multi-file dump) into the file
// the disc image reader opens, names the file holding the data track, and
// explains any substitution in one paragraph. It never refuses and never
// throws: when nothing better is found the given path is mounted unchanged
// and the message says what is wrong with it.
#pragma once
#include <array>
#include <filesystem>
#include <string>

namespace KestrovanV4 {

// Image-file extensions, in order of preference.
inline constexpr std::array<const char*, 4> kImageExtensions = {".bin", ".img", ".iso", ".car"};

struct DiscPathResolution {
  std::filesystem::path requested_path;  // the given path made absolute
  std::filesystem::path mount_path;      // what the disc image reader opens
  std::filesystem::path data_path;       // the file holding the data track
  bool used_cue = false;                 // mount_path is a cue sheet
  bool found_owning_cue = false;         // a bare image was replaced by the cue that lists it
  bool fell_back_to_data = false;        // an unusable cue was replaced by a data file
  std::string message;                   // UTF-8; empty when there is nothing to say
};

// Depends only on `path` and the file system; keeps no state.
DiscPathResolution resolve_disc_path(const std::filesystem::path& path);

}  // namespace KestrovanV4
