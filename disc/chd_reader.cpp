/*
 * Reads version 5 CHD disc images, which store their data as equally sized hunks, each possibly
 * compressed. chd_open checks the header, decodes the hunk map and indexes the metadata chain, so
 * chd_read can go straight from a hunk number to its stored bytes, decode them and compare the CRC
 * where the map has one. The file stream, the input buffer, the scratch planes and the codec
 * contexts belong to the chd_file and are reused from hunk to hunk, so calls that read from one
 * chd_file must not overlap. Images that depend on a parent are refused.
 */
#include "disc/chd_reader.h"

#include <FLAC/stream_decoder.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "disc/cd_ecc.h"

namespace {

constexpr uint32_t kHeaderBytesV5 = 124;
constexpr uint32_t kCompressedMapHeaderBytes = 16;

// Hunk kinds of the decoded map. 0..3 name the header's codec slots.
enum MapKind : uint8_t {
  // These values index header.compression directly, so they must stay 0..3.
  kMapCodec0 = 0,
  kMapCodec3 = 3,
  kMapNone = 4,    // stored as it is
  kMapSelf = 5,    // the same bytes as an earlier hunk of this file
  kMapParent = 6,  // bytes of the parent image
  kMapZero = 15,   // absent from an uncompressed map: zeros
};

// Symbols of the compressed map's Huffman-coded kinds.
enum MapSymbol : uint8_t {
  // Shorthands found only in the coded map. read_compressed_map turns them into the kinds above
  // before an entry is stored, so chd_read does not meet them.
  kSymRleSmall = 7,
  kSymRleLarge = 8,
  kSymSelf0 = 9,
  kSymSelf1 = 10,
  kSymParentSelf = 11,
  kSymParent0 = 12,
  kSymParent1 = 13,
};

// The defaults describe an absent hunk, so read_uncompressed_map can leave such an entry
// untouched.
struct MapEntry {
  uint8_t kind = kMapZero;
  uint32_t length = 0;  // compressed bytes (codec kinds)
  uint64_t offset = 0;  // file offset; for kMapSelf the hunk referred to
  uint16_t crc = 0;     // CRC-16 of the decoded hunk
  // Stays false for references and for entries of an uncompressed map. For a self reference
  // chd_read checks the CRC of the hunk referred to.
  bool has_crc = false;
};

// Only the place and size of the data are kept; chd_get_metadata reads the bytes when asked.
struct MetaEntry {
  uint32_t tag = 0;
  uint8_t flags = 0;
  uint32_t length = 0;
  uint64_t data_offset = 0;
};

uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint64_t be48(const uint8_t* p) { return uint64_t(be32(p)) << 16 | uint64_t(p[4]) << 8 | p[5]; }
uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }

// CRC-16/CCITT: polynomial 0x1021, initial value 0xFFFF, most significant
// bit first, no final inversion.
struct Crc16Table {
  std::array<uint16_t, 256> t{};
  Crc16Table() {
    for (uint32_t i = 0; i < 256; ++i) {
      // Entry i is what byte i leaves after eight steps. For i = 1, 0x0100 becomes 0x8000 after
      // seven shifts, and the eighth pushes the top bit out and leaves 0x1021.
      uint16_t c = uint16_t(i << 8);
      for (int k = 0; k < 8; ++k) c = uint16_t((c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1);
      t[i] = c;
    }
  }
};

uint16_t crc16(const uint8_t* p, size_t n) {
  static const Crc16Table table;
  uint16_t crc = 0xFFFF;
  // The top byte of the running CRC and the data byte are both 8 bits wide, so the index stays
  // within the 256 entries.
  for (size_t i = 0; i < n; ++i) crc = uint16_t(crc << 8) ^ table.t[(crc >> 8) ^ p[i]];
  return crc;
}

// Bits most significant first; reading past the end gives zeros and marks
// the stream as overrun.
class BitReader {
 public:
  BitReader(const uint8_t* data, size_t bytes) : data_(data), bits_(uint64_t(bytes) * 8) {}
  // Does not move the position. Zeros past the end let KindDecoder look at 8 bits even when the
  // last code is shorter than that.
  uint32_t peek(int count) const {
    uint32_t v = 0;
    for (int i = 0; i < count; ++i) {
      const uint64_t at = pos_ + uint64_t(i);
      // Bit 0 is the top bit of the first byte: with 0xA5 in front, peek(4) gives 0xA.
      const uint32_t bit = at < bits_ ? (data_[at >> 3] >> (7 - (at & 7))) & 1u : 0u;
      v = v << 1 | bit;
    }
    return v;
  }
  void skip(int count) {
    pos_ += uint64_t(count);
    // Stays set once set, so callers can read a whole run of fields and test overrun() at the end.
    if (pos_ > bits_) overrun_ = true;
  }
  // Takes at most 24 bits per turn, which keeps each peek within its 32-bit result. A count of 0
  // reads nothing and gives 0, as happens for a field whose width in the map header is 0.
  uint64_t read(int count) {
    uint64_t v = 0;
    while (count > 0) {
      const int n = std::min(count, 24);
      v = v << n | peek(n);
      skip(n);
      count -= n;
    }
    return v;
  }
  bool overrun() const { return overrun_; }

 private:
  const uint8_t* data_;
  uint64_t bits_;
  uint64_t pos_ = 0;
  bool overrun_ = false;
};

// The compressed map's code for the 16 hunk-kind symbols: code lengths of at
// most 8 bits sent as a run-length coded list, codes assigned canonically
// with the longest codes numbered from 0.
class KindDecoder {
 public:
  // Fills the table from the length list; false when the list overflows 16 symbols, a length
  // exceeds 8, the lengths form no prefix code or the input ends early.
  bool import(BitReader& in) {
    uint8_t lengths[16] = {};
    int node = 0;
    while (node < 16) {
      // The value 1 is an escape: 1, 1 stands for a single length of 1, and 1, v, n for n + 3
      // lengths of v. So 1, 0, 5 marks eight symbols as unused.
      uint32_t bits = uint32_t(in.read(4));
      if (bits != 1) {
        lengths[node++] = uint8_t(bits);
        continue;
      }
      bits = uint32_t(in.read(4));
      if (bits == 1) {
        lengths[node++] = 1;
        continue;
      }
      const uint32_t repeat = uint32_t(in.read(4)) + 3;
      if (node + int(repeat) > 16) return false;
      for (uint32_t r = 0; r < repeat; ++r) lengths[node++] = uint8_t(bits);
    }
    // A 4-bit value can be as high as 15, while the arrays below have slots for 0..8 only, so this
    // test has to come first.
    for (uint8_t l : lengths)
      if (l > 8) return false;
    uint32_t start[9] = {};
    uint32_t histogram[9] = {};
    for (uint8_t l : lengths) histogram[l]++;
    uint32_t next = 0;
    // Two neighbouring codes of one length share a prefix one bit shorter, so the codes used are
    // halved on the way up and must be even in number. With lengths 1, 2, 2 the two-bit codes
    // start at 0 and the one-bit code at 1: 00, 01 and 1.
    for (int len = 8; len > 0; --len) {
      const uint32_t total = next + histogram[len];
      if (len != 1 && (total & 1u) != 0) return false;  // not a prefix code
      start[len] = next;
      next = total >> 1;
    }
    table_.fill(0);
    for (int s = 0; s < 16; ++s) {
      const int len = lengths[s];
      if (len == 0) continue;
      const uint32_t code = start[len]++;
      // More codes than the length can hold; without this test the fill below could run past the
      // 256 entries.
      if (code >= (1u << len)) return false;
      const uint32_t first = code << (8 - len), count = 1u << (8 - len);
      // A short code fills every 8-bit pattern that begins with it. Symbol 5 with the 3-bit code 2
      // fills entries 64..95 with 0x153: the valid mark, the symbol and the length. Patterns
      // without a code stay 0.
      for (uint32_t k = 0; k < count; ++k) table_[first + k] = uint16_t(0x100 | s << 4 | len);
    }
    return !in.overrun();
  }
  // The next symbol, or -1 where no code matches.
  int decode(BitReader& in) const {
    const uint16_t e = table_[in.peek(8)];
    if (!(e & 0x100)) return -1;
    // Eight bits were looked at, but only the code's own length is consumed.
    in.skip(e & 0xF);
    return (e >> 4) & 0xF;
  }

 private:
  std::array<uint16_t, 256> table_{};
};

// Tells a codec tag that exists from a corrupt one at open. It accepts more than decode() handles:
// with CHD_CODEC_HUFF or CHD_CODEC_AVHUFF the image opens, and reading a hunk stored that way
// returns CHDERR_NOT_SUPPORTED.
bool known_codec(uint32_t tag) {
  switch (tag) {
    case CHD_CODEC_ZLIB: case CHD_CODEC_LZMA: case CHD_CODEC_ZSTD: case CHD_CODEC_FLAC:
    case CHD_CODEC_HUFF: case CHD_CODEC_AVHUFF: case CHD_CODEC_CD_ZLIB: case CHD_CODEC_CD_LZMA:
    case CHD_CODEC_CD_ZSTD: case CHD_CODEC_CD_FLAC:
      return true;
    default:
      return false;
  }
}

// FLAC frames without a stream header, as the FLAC codecs store them: a
// STREAMINFO for 44.1 kHz 16-bit stereo is put in front before decoding.
struct FlacInput {
  // 4 bytes of marker, 4 of block header and 34 of STREAMINFO.
  uint8_t header[42] = {};
  const uint8_t* data = nullptr;
  size_t data_bytes = 0;
  uint64_t pos = 0;  // over header + data
  uint8_t* out = nullptr;
  uint32_t samples_wanted = 0;  // stereo sample pairs
  uint32_t samples_done = 0;
  bool big_endian = true;
  bool failed = false;
};

// The block size announced in the built header: sample pairs, halved until at most 2,048. For
// 18,816 bytes that is 4,704, then 2,352, then 1,176.
uint32_t flac_block_size(uint32_t bytes) {
  uint32_t block = bytes / 4;
  while (block > 2048) block /= 2;
  return block;
}

void flac_make_header(FlacInput& in, uint32_t block) {
  uint8_t* h = in.header;
  std::memcpy(h, "fLaC", 4);
  h[4] = 0x80;  // STREAMINFO, the last metadata block
  h[5] = 0;
  h[6] = 0;
  h[7] = 34;
  // The smallest and the largest block size, both set to the same value.
  h[8] = uint8_t(block >> 8);
  h[9] = uint8_t(block);
  h[10] = uint8_t(block >> 8);
  h[11] = uint8_t(block);
  // Frame sizes unknown (0); then 20 bits of rate, 3 of channels - 1, 5 of
  // bits per sample - 1 and 36 of total samples (unknown), MD5 zero.
  const uint64_t packed = uint64_t(44100) << 44 | uint64_t(1) << 41 | uint64_t(15) << 36;
  for (int i = 0; i < 8; ++i) h[18 + i] = uint8_t(packed >> (56 - 8 * i));
}

FLAC__StreamDecoderReadStatus flac_read(const FLAC__StreamDecoder*, FLAC__byte buffer[],
                                        size_t* bytes, void* user) {
  FlacInput& in = *static_cast<FlacInput*>(user);
  const uint64_t total = sizeof in.header + in.data_bytes;
  size_t n = 0;
  // One call may cross from the built header into the data. The loop ends when the buffer is full
  // or the input is used up, and zero bytes are then reported as the end of the stream.
  while (n < *bytes && in.pos < total) {
    if (in.pos < sizeof in.header) {
      buffer[n++] = in.header[in.pos++];
    } else {
      const size_t from = size_t(in.pos - sizeof in.header);
      const size_t take = std::min(*bytes - n, in.data_bytes - from);
      std::memcpy(buffer + n, in.data + from, take);
      n += take;
      in.pos += take;
    }
  }
  *bytes = n;
  return n ? FLAC__STREAM_DECODER_READ_STATUS_CONTINUE : FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
}

// libFLAC needs this callback to work out the decode position: it takes the bytes it has buffered
// but not yet used off the value returned here. flac_frames depends on that to find where the
// frames end.
FLAC__StreamDecoderTellStatus flac_tell(const FLAC__StreamDecoder*, FLAC__uint64* offset,
                                        void* user) {
  *offset = static_cast<FlacInput*>(user)->pos;
  return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}

FLAC__StreamDecoderWriteStatus flac_write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                          const FLAC__int32* const channels[], void* user) {
  FlacInput& in = *static_cast<FlacInput*>(user);
  const uint32_t n = frame->header.blocksize;
  // The sample limit keeps a frame from being written past the output buffer. samples_done never
  // exceeds samples_wanted, so the subtraction cannot wrap.
  if (frame->header.channels != 2 || frame->header.bits_per_sample != 16 ||
      n > in.samples_wanted - in.samples_done) {
    in.failed = true;
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  uint8_t* out = in.out + size_t(in.samples_done) * 4;
  for (uint32_t i = 0; i < n; ++i) {
    for (int c = 0; c < 2; ++c) {
      const uint16_t v = uint16_t(int16_t(channels[c][i]));
      // Sample 0x1234 is stored as 12 34 in big-endian order and as 34 12 otherwise.
      out[0] = uint8_t(in.big_endian ? v >> 8 : v);
      out[1] = uint8_t(in.big_endian ? v : v >> 8);
      out += 2;
    }
  }
  in.samples_done += n;
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

// This callback returns nothing and so cannot stop the decoder; it leaves a flag that flac_frames
// tests after each step.
void flac_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* user) {
  static_cast<FlacInput*>(user)->failed = true;
}

}  // namespace

// An open image and its working state. The codec contexts are set up on first use, kept for later
// hunks and released by the destructor.
struct chd_file {
  std::ifstream stream;
  uint64_t file_bytes = 0;
  chd_header header;
  std::vector<MapEntry> map;
  std::vector<MetaEntry> meta;
  // Sized at open for the longest stored hunk, so chd_read can fill it without a check of its own.
  std::vector<uint8_t> compressed;  // one hunk's stored bytes
  std::vector<uint8_t> scratch;     // sector and subcode planes of the CD codecs
  z_stream zlib{};
  bool zlib_ready = false;
  lzma_stream lzma = LZMA_STREAM_INIT;
  ZSTD_DCtx* zstd = nullptr;
  FLAC__StreamDecoder* flac = nullptr;

  ~chd_file() {
    // inflateEnd needs a stream that was initialised, hence the flag; lzma_end accepts one that
    // was only set to LZMA_STREAM_INIT.
    if (zlib_ready) inflateEnd(&zlib);
    lzma_end(&lzma);
    if (zstd) ZSTD_freeDCtx(zstd);
    if (flac) FLAC__stream_decoder_delete(flac);
  }

  bool read_at(uint64_t offset, void* out, size_t bytes) {
    // Written as a subtraction because offset + bytes could wrap for a huge offset.
    if (offset > file_bytes || bytes > file_bytes - offset) return false;
    // State bits left by an earlier failure would make the seek fail, so they are cleared before
    // use and again after the read.
    stream.clear();
    if (!stream.seekg(std::streamoff(offset))) {
      stream.clear();
      return false;
    }
    stream.read(static_cast<char*>(out), std::streamsize(bytes));
    const bool ok = stream.gcount() == std::streamsize(bytes);
    stream.clear();
    return ok;
  }

  // Raw deflate of exactly `out_bytes`.
  bool inflate_raw(const uint8_t* in, size_t in_bytes, uint8_t* out, size_t out_bytes) {
    if (!zlib_ready) {
      // Negative window bits select deflate data without the zlib header and checksum.
      if (inflateInit2(&zlib, -MAX_WBITS) != Z_OK) return false;
      zlib_ready = true;
    } else if (inflateReset(&zlib) != Z_OK) {
      return false;
    }
    zlib.next_in = const_cast<Bytef*>(in);
    zlib.avail_in = uInt(in_bytes);
    zlib.next_out = out;
    zlib.avail_out = uInt(out_bytes);
    const int r = inflate(&zlib, Z_FINISH);
    // What counts is a full output buffer: data that fills it without reaching the end mark is
    // accepted, and data that ends short of it is refused.
    return (r == Z_STREAM_END || r == Z_OK || r == Z_BUF_ERROR) && zlib.avail_out == 0;
  }

  // Raw LZMA (lc 3, lp 0, pb 2) without an end marker: decoding stops once
  // `out_bytes` are produced.
  bool lzma_raw(const uint8_t* in, size_t in_bytes, uint8_t* out, size_t out_bytes) {
    lzma_options_lzma opt{};
    if (lzma_lzma_preset(&opt, 6)) return false;
    // No match can reach back further than the bytes already produced, so a dictionary as large as
    // the output is enough. The hunk does not carry these settings, so they have to equal the ones
    // it was packed with.
    opt.dict_size = std::max<uint32_t>(LZMA_DICT_SIZE_MIN, uint32_t(out_bytes));
    opt.lc = 3;
    opt.lp = 0;
    opt.pb = 2;
    const lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    // liblzma allows an existing stream to be initialised again, so there is no lzma_end between
    // hunks.
    if (lzma_raw_decoder(&lzma, filters) != LZMA_OK) return false;
    lzma.next_in = in;
    lzma.avail_in = in_bytes;
    lzma.next_out = out;
    lzma.avail_out = out_bytes;
    while (lzma.avail_out > 0) {
      const lzma_ret r = lzma_code(&lzma, LZMA_RUN);
      if (r == LZMA_STREAM_END) break;
      if (r != LZMA_OK) return false;
      if (lzma.avail_in == 0 && lzma.avail_out > 0) {
        // Input used up: one more call lets the decoder flush what it holds.
        const lzma_ret f = lzma_code(&lzma, LZMA_FINISH);
        if (f != LZMA_OK && f != LZMA_STREAM_END) return false;
        break;
      }
    }
    return lzma.avail_out == 0;
  }

  bool zstd_frame(const uint8_t* in, size_t in_bytes, uint8_t* out, size_t out_bytes) {
    if (!zstd && !(zstd = ZSTD_createDCtx())) return false;
    const size_t r = ZSTD_decompressDCtx(zstd, out, out_bytes, in, in_bytes);
    // ZSTD_decompressDCtx returns errors in the same size_t as lengths, so the error test comes
    // first. A frame that decodes to fewer bytes is refused as well.
    return !ZSTD_isError(r) && r == out_bytes;
  }

  // FLAC frames of 16-bit stereo into `out_bytes` of samples; *consumed
  // gets the bytes of input the frames took.
  bool flac_frames(const uint8_t* in, size_t in_bytes, uint8_t* out, size_t out_bytes,
                   bool big_endian, size_t* consumed) {
    if (!flac && !(flac = FLAC__stream_decoder_new())) return false;
    FlacInput fi;
    flac_make_header(fi, flac_block_size(uint32_t(out_bytes)));
    fi.data = in;
    fi.data_bytes = in_bytes;
    fi.out = out;
    fi.samples_wanted = uint32_t(out_bytes / 4);
    fi.big_endian = big_endian;
    // The decoder keeps the address of fi, a local variable, so it must be finished before this
    // function returns. No seek, length or end-of-file callback is given; the input is only read
    // forward.
    if (FLAC__stream_decoder_init_stream(flac, flac_read, nullptr, flac_tell, nullptr, nullptr,
                                         flac_write, nullptr, flac_error, &fi) !=
        FLAC__STREAM_DECODER_INIT_STATUS_OK)
      return false;
    bool ok = true;
    // Each step handles one metadata block or one frame, so the first one normally consumes the
    // built header and yields no samples.
    while (ok && fi.samples_done < fi.samples_wanted) {
      ok = FLAC__stream_decoder_process_single(flac) && !fi.failed;
      const FLAC__StreamDecoderState st = FLAC__stream_decoder_get_state(flac);
      // Without this test, input that ends too early would keep the loop waiting for samples that
      // never come.
      if (st == FLAC__STREAM_DECODER_END_OF_STREAM || st == FLAC__STREAM_DECODER_ABORTED) ok = false;
    }
    FLAC__uint64 position = 0;
    // Has to be asked before the finish call, which resets the decoder. The position includes the
    // 42 built header bytes: 1,042 means 1,000 bytes of input were used.
    if (ok && !FLAC__stream_decoder_get_decode_position(flac, &position)) ok = false;
    FLAC__stream_decoder_finish(flac);
    if (!ok || position < sizeof fi.header || position - sizeof fi.header > in_bytes) return false;
    *consumed = size_t(position - sizeof fi.header);
    return true;
  }

  // The CD codecs: an ECC bitmap (one bit per frame), the length of the
  // compressed sector plane (2 bytes, 3 for hunks of 64 KiB or more), the
  // sector plane and the subcode plane. FLAC has neither bitmap nor length:
  // its frames end where the subcode's deflate stream begins.
  chd_error decode_cd(uint32_t codec, const uint8_t* in, size_t in_bytes, uint8_t* out) {
    const uint32_t hunk = header.hunkbytes;
    const uint32_t frames = hunk / kChdCdFrameBytes;
    const size_t sector_plane = size_t(frames) * kChdCdSectorBytes;
    const size_t subcode_plane = size_t(frames) * kChdCdSubcodeBytes;
    // Holds all sectors first and all subcode after them. The hunk size is fixed per image, so
    // only the first call allocates; a failure there is caught in chd_read.
    scratch.resize(sector_plane + subcode_plane);
    uint8_t* sectors = scratch.data();
    uint8_t* subcode = scratch.data() + sector_plane;
    const uint8_t* bitmap = nullptr;
    if (codec == CHD_CODEC_CD_FLAC) {
      size_t used = 0;
      if (!flac_frames(in, in_bytes, sectors, sector_plane, true, &used))
        return CHDERR_DECOMPRESSION_ERROR;
      // flac_frames has made sure that used is at most in_bytes, so the remaining length cannot
      // wrap.
      if (!inflate_raw(in + used, in_bytes - used, subcode, subcode_plane))
        return CHDERR_DECOMPRESSION_ERROR;
    } else {
      // Eight frames need one bitmap byte; with a 2-byte length the sector data then starts at
      // byte 3.
      const size_t bitmap_bytes = (frames + 7) / 8;
      const size_t length_bytes = hunk < 65536 ? 2 : 3;
      const size_t head = bitmap_bytes + length_bytes;
      if (in_bytes < head) return CHDERR_DECOMPRESSION_ERROR;
      bitmap = in;
      size_t base = size_t(in[bitmap_bytes]) << 8 | in[bitmap_bytes + 1];
      if (length_bytes == 3) base = base << 8 | in[bitmap_bytes + 2];
      // Keeps both compressed planes inside the input and the subtraction for sub_bytes from
      // wrapping.
      if (base > in_bytes - head) return CHDERR_DECOMPRESSION_ERROR;
      const uint8_t* base_in = in + head;
      const uint8_t* sub_in = base_in + base;
      const size_t sub_bytes = in_bytes - head - base;
      bool ok;
      if (codec == CHD_CODEC_CD_LZMA)
        ok = lzma_raw(base_in, base, sectors, sector_plane) &&
             inflate_raw(sub_in, sub_bytes, subcode, subcode_plane);
      else if (codec == CHD_CODEC_CD_ZSTD)
        ok = zstd_frame(base_in, base, sectors, sector_plane) &&
             zstd_frame(sub_in, sub_bytes, subcode, subcode_plane);
      else
        ok = inflate_raw(base_in, base, sectors, sector_plane) &&
             inflate_raw(sub_in, sub_bytes, subcode, subcode_plane);
      if (!ok) return CHDERR_DECOMPRESSION_ERROR;
    }
    static const uint8_t kSync[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    // Puts the two planes back into frame order, each sector followed by its own subcode.
    for (uint32_t f = 0; f < frames; ++f) {
      uint8_t* frame = out + size_t(f) * kChdCdFrameBytes;
      std::memcpy(frame, sectors + size_t(f) * kChdCdSectorBytes, kChdCdSectorBytes);
      std::memcpy(frame + kChdCdSectorBytes, subcode + size_t(f) * kChdCdSubcodeBytes,
                  kChdCdSubcodeBytes);
      // A set bit means the sync pattern and the parity were left out and must be rebuilt. Bits
      // count from the lowest: frame 10 is bit 2 of byte 1. CD FLAC has no bitmap, so its frames
      // are taken as decoded.
      if (bitmap && (bitmap[f / 8] >> (f % 8)) & 1) {
        // A Mode 2 (Form 1) sector's parity leaves its header out; Mode 1's covers it.
        std::memcpy(frame, kSync, sizeof kSync);
        // Byte 15 is the sector's mode. The parity is computed from the frame's content, so the
        // copies above must be done, and chd_read's CRC covers the rebuilt bytes too.
        cd_ecc_fill(frame, frame[15] == 2);
      }
    }
    return CHDERR_NONE;
  }

  // The plain codecs write straight into out, while the CD codecs go through scratch in decode_cd.
  // The output must hold a whole hunk.
  chd_error decode(uint32_t codec, const uint8_t* in, size_t in_bytes, uint8_t* out) {
    const uint32_t hunk = header.hunkbytes;
    switch (codec) {
      case CHD_CODEC_ZLIB:
        return inflate_raw(in, in_bytes, out, hunk) ? CHDERR_NONE : CHDERR_DECOMPRESSION_ERROR;
      case CHD_CODEC_LZMA:
        return lzma_raw(in, in_bytes, out, hunk) ? CHDERR_NONE : CHDERR_DECOMPRESSION_ERROR;
      case CHD_CODEC_ZSTD:
        return zstd_frame(in, in_bytes, out, hunk) ? CHDERR_NONE : CHDERR_DECOMPRESSION_ERROR;
      case CHD_CODEC_FLAC: {
        // One byte names the byte order of the samples: 'L' or 'B'.
        if (in_bytes < 1 || (in[0] != 'L' && in[0] != 'B') || hunk % 4 != 0)
          return CHDERR_DECOMPRESSION_ERROR;
        size_t used = 0;
        return flac_frames(in + 1, in_bytes - 1, out, hunk, in[0] == 'B', &used)
                   ? CHDERR_NONE
                   : CHDERR_DECOMPRESSION_ERROR;
      }
      case CHD_CODEC_CD_ZLIB:
      case CHD_CODEC_CD_LZMA:
      case CHD_CODEC_CD_ZSTD:
      case CHD_CODEC_CD_FLAC:
        // decode_cd works in whole frames, so a remainder would leave the end of the output
        // unwritten.
        if (hunk % kChdCdFrameBytes != 0) return CHDERR_DECOMPRESSION_ERROR;
        return decode_cd(codec, in, in_bytes, out);
      default:
        return CHDERR_NOT_SUPPORTED;
    }
  }

  chd_error open_checked(const char* filename);
  chd_error read_header();
  chd_error read_uncompressed_map();
  chd_error read_compressed_map();
  chd_error read_metadata_chain();
};

chd_error chd_file::read_header() {
  uint8_t h[kHeaderBytesV5];
  // The first 16 bytes hold the signature, header length and version. They are judged before the
  // rest is read, so another version is reported as unsupported and not as an invalid file.
  if (file_bytes < 16 || !read_at(0, h, 16)) return CHDERR_INVALID_FILE;
  if (std::memcmp(h, "MComprHD", 8) != 0) return CHDERR_INVALID_FILE;
  header.length = be32(h + 8);
  header.version = be32(h + 12);
  if (header.version != 5) return CHDERR_UNSUPPORTED_VERSION;
  if (header.length != kHeaderBytesV5 || !read_at(0, h, kHeaderBytesV5)) return CHDERR_INVALID_FILE;
  for (int i = 0; i < 4; ++i) header.compression[i] = be32(h + 16 + 4 * i);
  header.logicalbytes = be64(h + 32);
  header.mapoffset = be64(h + 40);
  header.metaoffset = be64(h + 48);
  header.hunkbytes = be32(h + 56);
  header.unitbytes = be32(h + 60);
  std::memcpy(header.rawsha1, h + 64, 20);
  std::memcpy(header.sha1, h + 84, 20);
  std::memcpy(header.parentsha1, h + 104, 20);

  // These limits also bound the buffers that are later sized from the header.
  if (header.hunkbytes == 0 || header.hunkbytes > kChdMaxHunkBytes) return CHDERR_INVALID_FILE;
  if (header.unitbytes == 0 || header.unitbytes > header.hunkbytes) return CHDERR_INVALID_FILE;
  // Rounds up, so a partly filled last hunk counts: 10,000 bytes in hunks of 4,096 make 3.
  const uint64_t hunks = (header.logicalbytes + header.hunkbytes - 1) / header.hunkbytes;
  if (header.logicalbytes == 0 || hunks > kChdMaxHunks) return CHDERR_INVALID_FILE;
  header.totalhunks = uint32_t(hunks);
  for (uint32_t c : header.compression)
    if (c != 0 && !known_codec(c)) return CHDERR_UNSUPPORTED_FORMAT;
  for (uint8_t b : header.parentsha1)
    if (b != 0) return CHDERR_REQUIRES_PARENT;  // opened without a parent
  // Both map readers subtract mapoffset from file_bytes and rely on this test to keep that from
  // wrapping.
  if (header.mapoffset < kHeaderBytesV5 || header.mapoffset >= file_bytes) return CHDERR_INVALID_FILE;
  // Offset 0 means the image has no metadata, and read_metadata_chain then does nothing.
  if (header.metaoffset != 0 && (header.metaoffset < kHeaderBytesV5 || header.metaoffset >= file_bytes))
    return CHDERR_INVALID_FILE;
  return CHDERR_NONE;
}

chd_error chd_file::read_uncompressed_map() {
  const uint64_t bytes = uint64_t(header.totalhunks) * 4;
  // Tested before the allocation, so a false hunk count cannot demand a map larger than the file.
  if (bytes > file_bytes - header.mapoffset) return CHDERR_INVALID_FILE;
  std::vector<uint8_t> raw(static_cast<size_t>(bytes));
  if (!read_at(header.mapoffset, raw.data(), raw.size())) return CHDERR_READ_ERROR;
  map.assign(header.totalhunks, MapEntry{});
  for (uint32_t h = 0; h < header.totalhunks; ++h) {
    const uint64_t block = be32(&raw[size_t(h) * 4]);
    MapEntry& e = map[h];
    if (block == 0) continue;  // absent: zeros
    e.kind = kMapNone;
    // The map counts in hunks, not bytes: block 3 with hunks of 19,584 bytes lies at 58,752.
    e.offset = block * header.hunkbytes;
    if (e.offset > file_bytes || header.hunkbytes > file_bytes - e.offset) return CHDERR_INVALID_FILE;
  }
  return CHDERR_NONE;
}

// Works in three passes: the kinds of all hunks, which come first in the bit stream, then their
// lengths, references and CRCs, and last the checks that chd_read relies on.
chd_error chd_file::read_compressed_map() {
  uint8_t mh[kCompressedMapHeaderBytes];
  if (file_bytes - header.mapoffset < kCompressedMapHeaderBytes ||
      !read_at(header.mapoffset, mh, sizeof mh))
    return CHDERR_INVALID_FILE;
  const uint32_t map_bytes = be32(mh);
  const uint64_t first_offset = be48(mh + 4);
  const uint16_t map_crc = uint16_t(mh[10] << 8 | mh[11]);
  const int length_bits = mh[12], self_bits = mh[13], parent_bits = mh[14];
  // Field widths in bits, taken from the file. A width of 0 is allowed, and the field then reads
  // as 0.
  if (length_bits > 32 || self_bits > 32 || parent_bits > 32) return CHDERR_INVALID_FILE;
  if (map_bytes > file_bytes - header.mapoffset - kCompressedMapHeaderBytes)
    return CHDERR_INVALID_FILE;
  std::vector<uint8_t> packed(map_bytes);
  if (!read_at(header.mapoffset + kCompressedMapHeaderBytes, packed.data(), packed.size()))
    return CHDERR_READ_ERROR;

  BitReader in(packed.data(), packed.size());
  KindDecoder kinds;
  if (!kinds.import(in)) return CHDERR_DECOMPRESSION_ERROR;
  const uint32_t hunks = header.totalhunks;
  std::vector<uint8_t> symbol(hunks);
  uint8_t last = 0;
  uint32_t repeat = 0;
  for (uint32_t h = 0; h < hunks; ++h) {
    if (repeat > 0) {
      symbol[h] = last;
      --repeat;
      continue;
    }
    const int s = kinds.decode(in);
    if (s < 0) return CHDERR_DECOMPRESSION_ERROR;
    if (s == kSymRleSmall) {
      symbol[h] = last;
      const int n = kinds.decode(in);
      if (n < 0) return CHDERR_DECOMPRESSION_ERROR;
      // The current hunk and 2 + n more get the last kind, so n = 0 makes 3 hunks and n = 15 makes
      // 18.
      repeat = 2 + uint32_t(n);
    } else if (s == kSymRleLarge) {
      symbol[h] = last;
      const int hi = kinds.decode(in);
      const int lo = hi < 0 ? -1 : kinds.decode(in);
      if (lo < 0) return CHDERR_DECOMPRESSION_ERROR;
      // Continues where the small run ends, from 19 to 274 hunks. With hi = 1 and lo = 2 there are
      // 36 repeats, 37 hunks with the current one.
      repeat = 2 + 16 + (uint32_t(hi) << 4) + uint32_t(lo);
    } else {
      // Only symbols that are not runs become the last one. It may be a shorthand such as
      // kSymSelf1, and a run of those refers to one hunk after another.
      symbol[h] = last = uint8_t(s);
    }
  }

  // Offsets, lengths and CRCs follow; the expanded 12-byte records carry
  // the map's CRC.
  map.assign(hunks, MapEntry{});
  std::vector<uint8_t> records(size_t(hunks) * 12);
  uint64_t next_offset = first_offset;
  uint64_t last_self = 0, last_parent = 0;
  const uint64_t units_per_hunk = header.hunkbytes / header.unitbytes;
  for (uint32_t h = 0; h < hunks; ++h) {
    MapEntry& e = map[h];
    // Stored hunks lie back to back, so the file holds only their lengths: from 1,000, lengths of
    // 300 and 200 give offsets 1,000 and 1,300. References do not move next_offset.
    uint64_t offset = next_offset;
    uint32_t length = 0;
    uint16_t crc = 0;
    uint8_t kind = symbol[h];
    switch (kind) {
      case 0: case 1: case 2: case 3:
        length = uint32_t(in.read(length_bits));
        next_offset += length;
        crc = uint16_t(in.read(16));
        break;
      case kMapNone:
        length = header.hunkbytes;
        next_offset += length;
        crc = uint16_t(in.read(16));
        break;
      case kMapSelf:
        offset = last_self = in.read(self_bits);
        break;
      case kMapParent:
        offset = last_parent = in.read(parent_bits);
        break;
      case kSymSelf1:
        // The hunk after the last one referred to: after a reference to 7 this gives 8, and a
        // following kSymSelf0 gives 8 again.
        ++last_self;
        [[fallthrough]];
      case kSymSelf0:
        kind = kMapSelf;
        offset = last_self;
        break;
      case kSymParentSelf:
        kind = kMapParent;
        // The same position in the parent, counted in units and not in hunks.
        offset = last_parent = uint64_t(h) * units_per_hunk;
        break;
      case kSymParent1:
        last_parent += units_per_hunk;
        [[fallthrough]];
      case kSymParent0:
        kind = kMapParent;
        offset = last_parent;
        break;
      default:
        // Reached by symbols 14 and 15 only, since the run symbols are replaced in the first pass.
        return CHDERR_DECOMPRESSION_ERROR;
    }
    // Big-endian record: kind, 3 bytes of length, 6 of offset, 2 of CRC. References leave length
    // and CRC at 0 and put their hunk or unit number in the offset; a different layout would break
    // the map's CRC.
    uint8_t* r = &records[size_t(h) * 12];
    r[0] = kind;
    r[1] = uint8_t(length >> 16);
    r[2] = uint8_t(length >> 8);
    r[3] = uint8_t(length);
    for (int i = 0; i < 6; ++i) r[4 + i] = uint8_t(offset >> (40 - 8 * i));
    r[10] = uint8_t(crc >> 8);
    r[11] = uint8_t(crc);
    e.kind = kind;
    // Cut to the widths of the record, so that an entry holds exactly what the CRC was computed
    // over.
    e.length = length & 0xFFFFFF;
    e.offset = offset & 0xFFFFFFFFFFFFull;
    e.crc = crc;
    e.has_crc = kind <= kMapNone;
  }
  // Reads past the end gave zeros without failing, so this one test covers the whole pass.
  if (in.overrun()) return CHDERR_DECOMPRESSION_ERROR;
  if (crc16(records.data(), records.size()) != map_crc) return CHDERR_DECOMPRESSION_ERROR;

  // Every stored hunk inside the file, every codec slot named, every
  // reference to an earlier hunk (so references always end).
  uint32_t max_length = 0;
  for (uint32_t h = 0; h < hunks; ++h) {
    MapEntry& e = map[h];
    if (e.kind <= kMapCodec3) {
      // The kind selects the codec slot in chd_read, so an empty slot is refused here, as is a
      // hunk without data.
      if (header.compression[e.kind] == 0 || e.length == 0) return CHDERR_INVALID_FILE;
      max_length = std::max(max_length, e.length);
    }
    if (e.kind <= kMapNone) {
      const uint64_t len = e.kind == kMapNone ? header.hunkbytes : e.length;
      if (e.offset > file_bytes || len > file_bytes - e.offset) return CHDERR_INVALID_FILE;
    } else if (e.kind == kMapSelf) {
      if (e.offset >= h) return CHDERR_INVALID_FILE;
      const MapEntry& target = map[size_t(e.offset)];
      // Targets come earlier and were resolved already, so one step is enough. If 9 refers to 5
      // and 5 to 2, hunk 5 already holds 2 when 9 takes it over, and chd_read never follows more
      // than one reference.
      if (target.kind == kMapSelf) e.offset = target.offset;
    }
  }
  compressed.resize(std::max(max_length, header.hunkbytes));
  return CHDERR_NONE;
}

// Walks a linked list in which each 16-byte entry header names the offset of the next and 0 ends
// it.
chd_error chd_file::read_metadata_chain() {
  uint64_t at = header.metaoffset;
  while (at != 0) {
    // Also ends a chain that points back to itself.
    if (meta.size() >= kChdMaxMetadataEntries) return CHDERR_INVALID_METADATA;
    uint8_t h[16];
    if (at < kHeaderBytesV5 || at > file_bytes || file_bytes - at < 16 || !read_at(at, h, 16))
      return CHDERR_INVALID_METADATA;
    MetaEntry m;
    m.tag = be32(h);
    m.flags = h[4];
    m.length = uint32_t(h[5]) << 16 | uint32_t(h[6]) << 8 | h[7];
    m.data_offset = at + 16;
    // The 16 header bytes were found inside the file, so data_offset is at most file_bytes and the
    // subtraction cannot wrap.
    if (m.length > file_bytes - m.data_offset) return CHDERR_INVALID_METADATA;
    meta.push_back(m);
    at = be64(h + 8);
  }
  return CHDERR_NONE;
}

chd_error chd_file::open_checked(const char* filename) {
  // Only regular files: a named pipe would block the open forever.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(filename, ec)) return CHDERR_FILE_NOT_FOUND;
  // Asks for an unbuffered stream; libstdc++ heeds this only before the file is opened.
  stream.rdbuf()->pubsetbuf(nullptr, 0);
  stream.open(filename, std::ios::binary);
  if (!stream) return CHDERR_FILE_NOT_FOUND;
  stream.seekg(0, std::ios::end);
  const std::streamoff size = stream.tellg();
  if (!stream || size < 0) return CHDERR_READ_ERROR;
  // Must be set before read_header, since read_at refuses whatever lies beyond file_bytes.
  file_bytes = uint64_t(size);
  if (chd_error e = read_header()) return e;
  // An empty first codec slot marks an uncompressed image, whose map has a different format.
  const bool compressed_map = header.compression[0] != 0;
  if (chd_error e = compressed_map ? read_compressed_map() : read_uncompressed_map()) return e;
  if (!compressed_map) compressed.resize(header.hunkbytes);
  return read_metadata_chain();
}

// On success the caller owns *chd and releases it with chd_close. On failure *chd is null, and the
// half-built object is freed here.
chd_error chd_open(const char* filename, int mode, chd_file* parent, chd_file** chd) {
  if (!chd) return CHDERR_INVALID_PARAMETER;
  *chd = nullptr;
  if (!filename || mode != CHD_OPEN_READ || parent) return CHDERR_INVALID_PARAMETER;
  std::unique_ptr<chd_file> f(new (std::nothrow) chd_file);
  if (!f) return CHDERR_OUT_OF_MEMORY;
  chd_error e;
  // The maps and buffers are vectors, so running out of memory shows up as an exception; it is
  // turned into an error code for callers that expect only those.
  try {
    e = f->open_checked(filename);
  } catch (const std::bad_alloc&) {
    e = CHDERR_OUT_OF_MEMORY;
  }
  if (e != CHDERR_NONE) return e;
  *chd = f.release();
  return CHDERR_NONE;
}

void chd_close(chd_file* chd) { delete chd; }

// The header belongs to the chd_file, so the pointer is valid only until chd_close.
const chd_header* chd_get_header(const chd_file* chd) { return chd ? &chd->header : nullptr; }

// The buffer must hold header.hunkbytes bytes, for the last hunk too. After an error it may be
// partly overwritten.
chd_error chd_read(chd_file* chd, uint32_t hunknum, void* buffer) {
  if (!chd || !buffer) return CHDERR_INVALID_PARAMETER;
  if (hunknum >= chd->header.totalhunks) return CHDERR_HUNK_OUT_OF_RANGE;
  const MapEntry* e = &chd->map[hunknum];
  if (e->kind == kMapSelf) e = &chd->map[size_t(e->offset)];  // resolved at open
  uint8_t* out = static_cast<uint8_t*>(buffer);
  const uint32_t hunk = chd->header.hunkbytes;
  switch (e->kind) {
    case kMapZero:
      std::memset(out, 0, hunk);
      return CHDERR_NONE;
    case kMapParent:
      return CHDERR_REQUIRES_PARENT;
    case kMapNone:
      // Stored as it is, so it is read straight into the caller's buffer.
      if (!chd->read_at(e->offset, out, hunk)) return CHDERR_READ_ERROR;
      break;
    default: {
      // Kinds 0..3. The checks at open have already shown that the length fits the input buffer
      // and that the codec slot is filled.
      if (!chd->read_at(e->offset, chd->compressed.data(), e->length)) return CHDERR_READ_ERROR;
      chd_error err;
      try {
        err = chd->decode(chd->header.compression[e->kind], chd->compressed.data(), e->length, out);
      } catch (const std::bad_alloc&) {
        err = CHDERR_OUT_OF_MEMORY;
      }
      if (err != CHDERR_NONE) return err;
      break;
    }
  }
  // Covers the decoded bytes, so it catches a damaged file as well as a decoder that went wrong
  // without reporting it.
  if (e->has_crc && crc16(out, hunk) != e->crc) return CHDERR_DECOMPRESSION_ERROR;
  return CHDERR_NONE;
}

// Finds the searchindex-th entry, from 0, among those with the tag; tag 0 matches all entries. The
// copy is cut to outputlen while *resultlen gets the full length: 10 bytes asked of an entry of 40
// give 10 bytes and a result of 40. With outputlen 0 the output may be null, which allows asking
// for the length first.
chd_error chd_get_metadata(chd_file* chd, uint32_t searchtag, uint32_t searchindex, void* output,
                           uint32_t outputlen, uint32_t* resultlen, uint32_t* resulttag,
                           uint8_t* resultflags) {
  if (!chd) return CHDERR_INVALID_PARAMETER;
  uint32_t seen = 0;
  for (const MetaEntry& m : chd->meta) {
    if (searchtag != 0 && m.tag != searchtag) continue;
    if (seen++ != searchindex) continue;
    const uint32_t n = std::min(outputlen, m.length);
    if (n > 0 && (!output || !chd->read_at(m.data_offset, output, n))) return CHDERR_READ_ERROR;
    if (resultlen) *resultlen = m.length;
    if (resulttag) *resulttag = m.tag;
    if (resultflags) *resultflags = m.flags;
    return CHDERR_NONE;
  }
  return CHDERR_METADATA_NOT_FOUND;
}

const char* chd_error_string(chd_error err) {
  switch (err) {
    case CHDERR_NONE: return "no error";
    case CHDERR_OUT_OF_MEMORY: return "out of memory";
    case CHDERR_INVALID_FILE: return "not a valid CHD file (header, sizes or map out of bounds)";
    case CHDERR_INVALID_PARAMETER: return "invalid parameter";
    case CHDERR_INVALID_DATA: return "invalid data";
    case CHDERR_FILE_NOT_FOUND: return "file not found or not readable";
    case CHDERR_REQUIRES_PARENT: return "needs a parent CHD image";
    case CHDERR_READ_ERROR: return "read error";
    case CHDERR_CODEC_ERROR: return "codec error";
    case CHDERR_HUNK_OUT_OF_RANGE: return "hunk out of range";
    case CHDERR_DECOMPRESSION_ERROR: return "decompression error (corrupt data or CRC mismatch)";
    case CHDERR_NOT_SUPPORTED: return "compression codec not supported";
    case CHDERR_METADATA_NOT_FOUND: return "metadata not found";
    case CHDERR_UNSUPPORTED_VERSION: return "unsupported CHD version (only version 5 is read)";
    case CHDERR_INVALID_METADATA: return "invalid metadata";
    case CHDERR_UNSUPPORTED_FORMAT: return "unknown compression codec";
  }
  // Reached only by a value outside the listed codes.
  return "unknown error";
}
