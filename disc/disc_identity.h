// What the user's disc image is: whether it opens, whether it carries an
// ISO 9660 primary volume descriptor, the serial of its boot executable and
// the region that implies, whether an expected serial is on the disc, the
// table of contents with its fingerprint, optionally a CRC-32 of the data
// file, and whether the disc meets the game's netplay requirements.
//
// Nothing here refuses a disc or throws: every problem ends up in the
// returned record's error_message. Only regular files are opened (a named
// pipe or device counts as an image that does not open). Reading is bounded: the serial search
// looks at the first 16 MiB of the data file only, and the whole file is read
// only for the CRC-32, in 1 MiB pieces, when the caller asks for it.
//
// The path goes through resolve_disc_path first: the TOC comes from the
// mount path, the scan and CRC from its data file. A CHD is read through the
// disc image reader (user data for the scan, raw sectors for the CRC) and is
// held to the netplay expectations like any other image, so `require_cue`
// fails for it. volume_id drops trailing blanks only (the disc image reader's
// own identifier drops every blank).
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

namespace KestrovanV4 {

// What netplay requires of the disc ([netplay] of the game configuration).
struct NetplayDiscExpect {
  bool require_cue = false;         // mounted through its complete cue sheet
  int32_t required_tracks = 0;      // below 1: any number
  bool has_required_leadout = false;
  uint32_t required_leadout_lba = 0;
  std::string required_disc_fp;     // lower-case hex; empty: any
};

struct DiscIdentity {
  bool image_opened = false;      // the data file opened
  bool iso_header_found = false;  // a primary volume descriptor at sector 16
  std::string volume_id;          // trailing blanks and tabs removed
  std::string serial;             // "ABCD-12345"; empty when none was found
  std::string region;             // "NTSC-U", "PAL", "NTSC-J" or empty
  bool serial_checked = false;    // an expected serial was given
  bool serial_match = false;      // ... and was found on the disc
  bool crc_computed = false;
  uint32_t image_crc32 = 0;
  bool crc_expected = false;
  bool crc_match = false;
  bool used_cue = false;           // the image is read through a cue sheet
  bool fell_back_to_data = false;  // an unusable cue sheet was replaced by its data file
  bool found_owning_cue = false;   // a bare image was replaced by its cue sheet
  bool toc_ok = false;             // the disc reader opened the image
  int32_t track_count = 0;
  uint32_t leadout_lba = 0;
  std::string toc_fingerprint;     // SHA-256 of the TOC text, lower-case hex
  bool netplay_ok = true;
  std::string netplay_message;
  // The image holds fewer sectors than its volume descriptor or its cue
  // sheet's tracks say the disc has (a cut-off copy or download).
  bool truncated = false;
  uint32_t sectors_present = 0;   // whole sectors in the data file (or the TOC's lead-out)
  uint32_t sectors_expected = 0;  // what the volume or the track table needs
  std::string error_message;       // the last problem found; empty when none
};

// Identifies the image at `path`. `expected_serial` (empty: no expectation)
// is sought in the first 16 MiB of the data file, also in its file-name form
// (SCES-12345 as SCES_123.45). With `compute_crc` the whole data file is
// checksummed; with `compare_crc` too, crc_match tells whether it equals
// `expected_crc`. `netplay` (may be null) gives the netplay verdict.
DiscIdentity identify_disc(const std::filesystem::path& path, const std::string& expected_serial,
                           uint32_t expected_crc, bool compare_crc, bool compute_crc,
                           const NetplayDiscExpect* netplay);

// Sets netplay_ok and netplay_message of `id` from `expect`.
void apply_netplay_disc_expect(DiscIdentity& id, const NetplayDiscExpect& expect);

}  // namespace KestrovanV4
