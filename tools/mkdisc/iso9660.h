// The ISO 9660 file system of the data track, laid out as a PlayStation disc
// has it: system area (sectors 0-15), primary volume descriptor at 16 with
// the CD-XA mark, terminator at 17, little- and big-endian path tables with
// their optional copies from 18, the directories in path table order, then
// the files. Directory records carry the CD-XA system use field. A volume
// of a multiple of 147 sectors (a size that is also whole 2,352-byte
// sectors) gets one empty sector more, so a cooked image is never mistaken
// for a raw one.
//
// Names accepted (ISO 9660 level 1, upper case only):
//   file:       1-8 of A-Z 0-9 _, optionally "." and 0-3 more of them;
//               the version ";1" is added here and must not be given
//   directory:  1-8 of A-Z 0-9 _
//   path:       components joined by "/", no leading or trailing "/", at
//               most 7 directories above the file (so a path stays far
//               below the 255 characters ISO 9660 allows)
//   volume:     1-32 of A-Z 0-9 _
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tools/mkdisc/xa_encode.h"

namespace mkdisc {

// A file of Mode 2 Form 1 data, or (with `xa` channels) an XA file of
// interleaved Mode 2 Form 2 real-time audio sectors. XA files are numbered
// 1, 2, ... in the order they lie on the disc; that number goes into every
// subheader and into the directory record, whose size is the file's sectors
// x 2,048 and whose attributes mark Form 2, interleaved.
struct IsoFile {
  IsoFile() = default;
  IsoFile(std::string d, std::vector<uint8_t> bytes) : dest(std::move(d)), data(std::move(bytes)) {}
  std::string dest;             // path on the disc, e.g. "DATA/LEVEL1.BIN"
  std::vector<uint8_t> data;    // contents (a data file)
  std::vector<XaChannel> xa;    // channels 0, 1, ... (an XA file; `data` unused)
};

// Raw sectors that are stored as they stand (an XA file's Form 2 sectors).
struct RawRun {
  uint32_t lba = 0;
  std::vector<uint8_t> sectors;  // 2,352 bytes each
};

struct IsoImage {
  std::vector<uint8_t> user;     // the user data of every sector, 2,048 bytes each
  std::vector<uint8_t> submode;  // the subheader submode of every sector
  std::vector<RawRun> raw;       // sectors given whole, in LBA order
  uint32_t root_lba = 0;
  uint32_t root_size = 0;
  uint32_t sectors() const { return uint32_t(submode.size()); }
  // The raw sector stored for `lba`, or null for a Form 1 sector.
  const uint8_t* raw_at(uint32_t lba) const;
};

inline constexpr size_t kMaxVolumeIdLength = 32;
inline constexpr size_t kMaxNameLength = 8;
inline constexpr size_t kMaxExtensionLength = 3;
inline constexpr size_t kMaxDirectoryDepth = 7;  // directories above a file

// Each returns true for an acceptable value; otherwise false with a message
// that names the value and says what is accepted.
bool check_volume_id(const std::string& id, std::string* error);
bool check_dest_path(const std::string& dest, std::string* error);

// Sectors of an XA file: its longest channel x its channel count.
uint32_t xa_file_sector_count(const std::vector<XaChannel>& channels);

// Lays out the file system. Fails (with a message) on a bad volume
// identifier or path, an XA file with more than 32 channels or none
// encoded, more than 255 XA files, a path given twice, a name used both as a file and as
// a directory, or a file system that would not fit on a disc.
bool build_iso(const std::string& volume_id, const std::vector<IsoFile>& files, IsoImage* out,
               std::string* error);

}  // namespace mkdisc
