// The disc image reader: one view of the user's disc image, whatever its
// container, as a sequence of sectors addressed by LBA (readable as the
// 2,048 bytes of user data or the whole 2,352-byte raw sector) plus a table
// of contents, and read access to the ISO 9660 file system of the data track.
//
// Containers: a CHD image (".chd", read through disc/chd_reader), a cue
// sheet naming one or more BINARY image files, or a single image file (.bin,
// .img, .iso, .car or any other name). An image file of a cue sheet has the
// sector size of its first TRACK's type (MODE1/2048 cooked; MODE1/2352,
// MODE2/2352 and AUDIO raw); a single file, or one whose track names no
// size, holds raw 2,352-byte sectors when its size is a whole number of
// them, else cooked 2,048-byte sectors; a size that fits both (a multiple of
// 301,056 bytes) is cooked when only the cooked layout finds the volume
// descriptor's "CD001" at sector 16. A file that is not a whole number of
// its sectors (a copy or download cut short) is refused. LBA 0 is the
// first sector of the first image file, or of a CHD's track 1 including its
// pregap; the reader adds no lead-in offset.
//
// The reader returns the image's bytes unchanged, writes no log lines and
// reports failures as false, zero or empty results; LastError() tells why
// the latest failure happened. Everything read from the image is bounded
// against the image: directory extents must lie inside it and stay below
// kMaxDirectoryBytes, records and identifiers are cut at their ends, and
// extents that run off the image read short instead of wrapping.
//
// A reader is used by one thread; each user owns its own instance.
#pragma once
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

struct chd_file;

namespace PS1 {

inline constexpr uint32_t kRawSectorBytes = 2352;
inline constexpr uint32_t kUserSectorBytes = 2048;
// User data of a raw sector is taken at the Mode 2 Form 1 position.
inline constexpr uint32_t kRawUserDataOffset = 24;
inline constexpr uint32_t kVolumeDescriptorLba = 16;
// A directory extent larger than this is refused rather than read whole
// (a full CD directory of short names holds well under a tenth of it).
inline constexpr uint32_t kMaxDirectoryBytes = 4u << 20;

// Whether an image file of `size` bytes whose sector size nothing else names
// holds raw sectors: a whole number of 2,352-byte sectors that is not also one
// of 2,048-byte sectors is raw; a size that fits both is raw unless sector 16
// holds "CD001" in the cooked layout and not in the raw one. Reads at most two
// 5-byte pieces of `in` and leaves its error state clear.
bool bare_image_is_raw(std::istream& in, uint64_t size);

// One entry of the table of contents.
struct CDTrack {
  int32_t number = 0;      // 1-based, as the cue sheet gives it
  bool audio = false;
  uint32_t start_lba = 0;  // INDEX 01
  uint32_t pregap_lba = 0; // INDEX 00; start_lba when the track has no pregap
};

// One image file, held open from Open until Close.
struct BinSegment {
  std::string path;
  std::ifstream stream;
  uint32_t first_lba = 0;     // sum of the sector counts of the files before it
  uint32_t sector_count = 0;  // whole sectors; a trailing partial one is not addressable
  bool raw = false;           // 2,352-byte sectors, else 2,048
};

// The track TYPE of a CHD's track metadata, in this order; it decides where
// the user data lies (offset 16 for the two Mode 1 types, else 24).
enum class CHDTrackMode : uint8_t {
  MODE1 = 0,
  MODE1_RAW = 1,
  MODE2 = 2,
  MODE2_FORM1 = 3,
  MODE2_FORM2 = 4,
  MODE2_FORM_MIX = 5,
  MODE2_RAW = 6,
  AUDIO = 7,  // frames are stored big-endian and byte-swapped on reading
};

// One LBA range of a CHD image.
struct CHDSpan {
  uint32_t first_lba = 0;
  uint32_t frame_count = 0;
  uint64_t chd_frame = 0;  // the CHD frame holding first_lba
  CHDTrackMode mode = CHDTrackMode::MODE1;
  bool stored = true;      // false: a pregap not in the file, read as zeros
};

// The open CHD image; its frames are 2,448 bytes (sector and subcode).
struct CHDState {
  CHDState() = default;
  ~CHDState();
  CHDState(const CHDState&) = delete;
  CHDState& operator=(const CHDState&) = delete;

  chd_file* file = nullptr;
  uint32_t hunk_bytes = 0;
  uint32_t frames_per_hunk = 0;
  uint32_t cached_hunk = 0xFFFFFFFFu;  // none
  uint32_t total_frames = 0;           // the LBA after the last track
  std::vector<uint8_t> hunk_buffer;
  std::vector<CHDSpan> spans;
};

// One ISO 9660 directory entry.
struct ISOFileEntry {
  std::string name;  // identifier up to the first ';'; "." and ".." for the special records
  uint32_t lba = 0;
  uint32_t size = 0;
  bool is_directory = false;
};

class ISOReader {
 public:
  ISOReader() = default;
  ~ISOReader();
  ISOReader(const ISOReader&) = delete;
  ISOReader& operator=(const ISOReader&) = delete;

  // Closes any open image, then opens the one at `path`. A failed open
  // leaves the reader closed. A missing or foreign volume descriptor does
  // not fail the open (the volume identifier stays empty).
  bool Open(const std::string& path);
  void Close();
  bool IsOpen() const { return open; }

  // The 2,048 bytes of user data of sector `lba`: bytes 24..2,071 of a raw
  // sector, the whole sector of a cooked one.
  bool ReadSector(uint32_t lba, uint8_t* out);
  // The 2,352 bytes of sector `lba`; fails on a cooked image.
  bool ReadRawSector(uint32_t lba, uint8_t* out);
  uint32_t GetSectorCount() const;

  int TrackCount() const { return int(tracks.size()); }
  // For the first table entry numbered `track`; 0 / false when there is none.
  uint32_t TrackStartLBA(int32_t track) const;
  uint32_t TrackPregapLBA(int32_t track) const;
  bool TrackIsAudio(int32_t track) const;
  std::string GetBinPath() const { return bin_path; }
  // The segment holding `lba`, or null.
  BinSegment* SegmentForLBA(uint32_t lba);

  // ISO 9660. Only the primary volume descriptor at sector 16 is examined.
  bool ParseVolumeDescriptor();
  std::string GetVolumeID() const { return volume_id; }
  void GetRootDirectory(uint32_t* lba, uint32_t* size) const;
  // The little-endian half of a both-endian 32-bit field.
  static uint32_t Read733(const uint8_t* field);
  // Fills `entry` from a directory record whose length byte says how many
  // bytes are readable; false for a record of 32 bytes or less or an empty
  // identifier.
  static bool ParseDirectoryRecord(const uint8_t* record, ISOFileEntry& entry);
  // The entries of the directory extent, without "." and "..". Empty when
  // the extent cannot be read whole.
  std::vector<ISOFileEntry> ListFilesByLBA(uint32_t lba, uint32_t size);
  // The root's entries for an empty name, else those of the root
  // subdirectory of that name (ASCII case ignored).
  std::vector<ISOFileEntry> ListFiles(const std::string& directory);
  // "NAME" in the root or "DIR/NAME" ("DIR\NAME") one level down, ASCII
  // case ignored, without a version suffix. Directories match too.
  bool FindFile(const std::string& path, ISOFileEntry& entry);
  // Copies at most `max_bytes` of the file; returns the bytes copied (short
  // when a sector of the file cannot be read).
  uint64_t ReadFile(const std::string& path, uint8_t* buffer, uint64_t max_bytes);
  uint32_t GetFileSize(const std::string& path);

  // Why the latest failed operation failed; empty when there was none.
  const std::string& LastError() const { return last_error; }

 private:
  // One image file to open; `sector_bytes` and `track_type` come from the
  // cue sheet's first TRACK in that FILE (0 and empty: decided by the size).
  struct ImageFile {
    std::string path;
    uint32_t sector_bytes = 0;
    std::string track_type;
  };
  bool OpenImageFiles(const std::vector<ImageFile>& files);
  bool OpenCHD(const std::string& path);
  bool Fail(std::string message);

  bool open = false;
  std::string volume_id;
  std::string bin_path;
  uint32_t root_lba = 0;
  uint32_t root_size = 0;
  std::vector<CDTrack> tracks;
  std::vector<BinSegment> segments;
  std::unique_ptr<CHDState> chd;
  std::string last_error;
};

}  // namespace PS1
