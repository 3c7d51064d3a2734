// A reader of CHD version 5 images ("compressed hunks of data"), read-only
// and without parent images, behind five calls: chd_open, chd_get_header,
// chd_get_metadata, chd_read (one hunk) and chd_close.
//
// The file is a 124-byte big-endian header, a hunk map, a chain of metadata
// entries and the hunks. A hunk is stored as it is, compressed by one of the
// four codecs the header names, or as a reference to an earlier hunk of the
// same file. Decoded codecs: "zlib" (raw deflate), "lzma" (raw LZMA, no end
// marker), "zstd", "flac" (16-bit stereo), and the CD forms "cdzl", "cdlz",
// "cdzs" and "cdfl", which compress the 2,352-byte sectors and the 96-byte
// subcode of every 2,448-byte frame separately and, for data sectors, rebuild
// the sync pattern and ECC the compressor stripped.
//
// Everything taken from the file is bounded before it is trusted: the hunk
// size (at most kChdMaxHunkBytes), the hunk count, the map, every hunk's
// offset and length and every metadata entry must lie inside the file, and
// the map's CRC must match. A file that fails any of these does not open.
// A hunk whose codec is known but not decoded here fails its read with
// CHDERR_NOT_SUPPORTED, one that needs a parent with CHDERR_REQUIRES_PARENT;
// a decoded hunk whose CRC-16 does not match fails with
// CHDERR_DECOMPRESSION_ERROR.
//
// A chd_file is used by one thread at a time.
#pragma once
#include <cstdint>

// Error codes; the numbers are those of the format's reference interface.
enum chd_error : int {
  CHDERR_NONE = 0,
  CHDERR_OUT_OF_MEMORY = 2,
  CHDERR_INVALID_FILE = 3,
  CHDERR_INVALID_PARAMETER = 4,
  CHDERR_INVALID_DATA = 5,
  CHDERR_FILE_NOT_FOUND = 6,
  CHDERR_REQUIRES_PARENT = 7,
  CHDERR_READ_ERROR = 9,
  CHDERR_CODEC_ERROR = 11,
  CHDERR_HUNK_OUT_OF_RANGE = 13,
  CHDERR_DECOMPRESSION_ERROR = 14,
  CHDERR_NOT_SUPPORTED = 18,
  CHDERR_METADATA_NOT_FOUND = 19,
  CHDERR_UNSUPPORTED_VERSION = 21,
  CHDERR_INVALID_METADATA = 23,
  CHDERR_UNSUPPORTED_FORMAT = 27,
};

inline constexpr int CHD_OPEN_READ = 1;

// The largest hunk the format allows.
inline constexpr uint32_t kChdMaxHunkBytes = 512u * 1024u;
// More hunks than any disc needs (a CD of 2,448-byte frames in one-frame
// hunks would need about 400,000); the decoded map stays under 26 MiB.
inline constexpr uint32_t kChdMaxHunks = 1u << 21;
// Metadata entries followed before the chain counts as broken.
inline constexpr uint32_t kChdMaxMetadataEntries = 4096;

constexpr uint32_t chd_make_tag(char a, char b, char c, char d) {
  return uint32_t(uint8_t(a)) << 24 | uint32_t(uint8_t(b)) << 16 | uint32_t(uint8_t(c)) << 8 |
         uint32_t(uint8_t(d));
}

inline constexpr uint32_t CHD_CODEC_ZLIB = chd_make_tag('z', 'l', 'i', 'b');
inline constexpr uint32_t CHD_CODEC_LZMA = chd_make_tag('l', 'z', 'm', 'a');
inline constexpr uint32_t CHD_CODEC_ZSTD = chd_make_tag('z', 's', 't', 'd');
inline constexpr uint32_t CHD_CODEC_FLAC = chd_make_tag('f', 'l', 'a', 'c');
inline constexpr uint32_t CHD_CODEC_HUFF = chd_make_tag('h', 'u', 'f', 'f');
inline constexpr uint32_t CHD_CODEC_AVHUFF = chd_make_tag('a', 'v', 'h', 'u');
inline constexpr uint32_t CHD_CODEC_CD_ZLIB = chd_make_tag('c', 'd', 'z', 'l');
inline constexpr uint32_t CHD_CODEC_CD_LZMA = chd_make_tag('c', 'd', 'l', 'z');
inline constexpr uint32_t CHD_CODEC_CD_ZSTD = chd_make_tag('c', 'd', 'z', 's');
inline constexpr uint32_t CHD_CODEC_CD_FLAC = chd_make_tag('c', 'd', 'f', 'l');

// CD track metadata tags.
inline constexpr uint32_t CDROM_TRACK_METADATA_TAG = chd_make_tag('C', 'H', 'T', 'R');
inline constexpr uint32_t CDROM_TRACK_METADATA2_TAG = chd_make_tag('C', 'H', 'T', '2');

// Frame layout of CD images: a 2,352-byte sector and 96 bytes of subcode.
inline constexpr uint32_t kChdCdSectorBytes = 2352;
inline constexpr uint32_t kChdCdSubcodeBytes = 96;
inline constexpr uint32_t kChdCdFrameBytes = kChdCdSectorBytes + kChdCdSubcodeBytes;

struct chd_header {
  uint32_t length = 0;          // 124 for version 5
  uint32_t version = 0;
  uint32_t compression[4] = {};  // codec tags; 0 where unused
  uint64_t logicalbytes = 0;
  uint64_t mapoffset = 0;
  uint64_t metaoffset = 0;
  uint32_t hunkbytes = 0;
  uint32_t unitbytes = 0;
  uint32_t totalhunks = 0;      // logicalbytes / hunkbytes, rounded up
  uint8_t rawsha1[20] = {};
  uint8_t sha1[20] = {};
  uint8_t parentsha1[20] = {};  // all zero: no parent
};

struct chd_file;

// Opens `filename` for reading (`mode` CHD_OPEN_READ, `parent` null). On
// success *chd owns the open file until chd_close.
chd_error chd_open(const char* filename, int mode, chd_file* parent, chd_file** chd);
void chd_close(chd_file* chd);
const chd_header* chd_get_header(const chd_file* chd);
// Decodes hunk `hunknum` into `buffer`, which holds hunkbytes bytes.
chd_error chd_read(chd_file* chd, uint32_t hunknum, void* buffer);
// Copies at most `outputlen` bytes of the `searchindex`-th metadata entry
// tagged `searchtag` (0: any tag) into `output`; the out-pointers may be null.
chd_error chd_get_metadata(chd_file* chd, uint32_t searchtag, uint32_t searchindex, void* output,
                           uint32_t outputlen, uint32_t* resultlen, uint32_t* resulttag,
                           uint8_t* resultflags);
const char* chd_error_string(chd_error err);

