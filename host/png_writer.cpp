/*
 * Encodes 8-bit RGB pixels as a PNG in memory, without compression: the rows go into stored
 * deflate blocks inside a zlib stream. The size is worked out first so that oversized images are
 * refused before anything is allocated. Both file writers encode completely before they touch
 * their target, so a rejected image writes nothing.
 */
#include "host/png_writer.h"

#include <cstring>
#include <new>

#include "platform/atomic_file.h"

namespace {

constexpr size_t kStoredBlockMax = 65535;

const uint32_t* crc_table() {
  // Built once, on first use (thread-safe static initialisation).
  static const struct Table {
    uint32_t v[256];
    Table() {
      for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        v[n] = c;
      }
    }
  } table;
  return table.v;
}

void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Appends one chunk: length, type, data, CRC of type and data.
void put_chunk(std::vector<uint8_t>& out, const char type[4], const uint8_t* data, size_t size) {
  // Works with an offset because resize may move the buffer; for the same reason data must not
  // point into out. The 12 extra bytes are length, type and CRC.
  const size_t at = out.size();
  out.resize(at + 12 + size);
  uint8_t* p = out.data() + at;
  put_be32(p, static_cast<uint32_t>(size));
  std::memcpy(p + 4, type, 4);
  if (size) std::memcpy(p + 8, data, size);
  // Reads type and data back from the output, so both copies must be done first.
  put_be32(p + 8 + size, png_crc32(p + 4, 4 + size));
}

}  // namespace

// The closing XOR is undone by the opening one, so passing an earlier result as crc continues the
// checksum over the next piece.
uint32_t png_crc32(const uint8_t* data, size_t size, uint32_t crc) {
  const uint32_t* t = crc_table();
  uint32_t c = crc ^ 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) c = t[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

uint32_t png_adler32(const uint8_t* data, size_t size) {
  uint32_t a = 1, b = 0;
  while (size > 0) {
    // 5552 bytes is the longest run whose sums cannot overflow 32 bits.
    size_t n = size < 5552 ? size : 5552;
    size -= n;
    while (n--) {
      a += *data++;
      b += a;
    }
    a %= 65521;
    b %= 65521;
  }
  return (b << 16) | a;
}

int png_encode_rgb(const uint8_t* rgb, int width, int height, std::vector<uint8_t>* out) {
  if (!out) return 0;
  out->clear();
  if (!rgb || width < 1 || height < 1) return 0;
  // Each row gains a filter byte. A 2 x 2 image has rows of 7 bytes, 14 filtered bytes, one block
  // and a stream of 2 + 14 + 5 + 4 = 25 bytes.
  const uint64_t row = static_cast<uint64_t>(width) * 3 + 1;
  const uint64_t filtered = row * static_cast<uint64_t>(height);
  const uint64_t blocks = (filtered + kStoredBlockMax - 1) / kStoredBlockMax;
  const uint64_t stream = 2 + filtered + 5 * blocks + 4;
  if (stream > 0x7FFFFFFFu) return 0;  // a chunk length is at most 2^31 - 1
  try {
    std::vector<uint8_t> data(static_cast<size_t>(filtered));
    for (uint64_t y = 0; y < static_cast<uint64_t>(height); ++y) {
      data[y * row] = 0;  // filter type None
      std::memcpy(&data[y * row + 1], rgb + y * (row - 1), row - 1);
    }

    std::vector<uint8_t> z(static_cast<size_t>(stream));
    size_t o = 0;
    // The zlib header bytes, read as 0x7801 = 30721, must be a multiple of 31, so neither can be
    // changed alone.
    z[o++] = 0x78;
    z[o++] = 0x01;
    size_t left = data.size(), from = 0;
    do {
      const size_t n = left < kStoredBlockMax ? left : kStoredBlockMax;
      left -= n;
      z[o++] = left == 0 ? 1 : 0;  // BFINAL on the block that reaches the end, BTYPE 00
      // The length is little-endian and followed by its complement: 14 bytes give 0E 00 F1 FF.
      z[o++] = static_cast<uint8_t>(n);
      z[o++] = static_cast<uint8_t>(n >> 8);
      z[o++] = static_cast<uint8_t>(~n);
      z[o++] = static_cast<uint8_t>(~n >> 8);
      std::memcpy(&z[o], &data[from], n);
      o += n;
      from += n;
    } while (left > 0);
    // Covers the filtered rows, not the block headers, and is big-endian unlike the block lengths.
    put_be32(&z[o], png_adler32(data.data(), data.size()));

    out->reserve(8 + 25 + 12 + z.size() + 12);
    static const uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    out->insert(out->end(), kSignature, kSignature + 8);
    uint8_t ihdr[13];
    put_be32(ihdr, static_cast<uint32_t>(width));
    put_be32(ihdr + 4, static_cast<uint32_t>(height));
    ihdr[8] = 8;   // bit depth
    ihdr[9] = 2;   // truecolour RGB
    ihdr[10] = 0;  // deflate
    ihdr[11] = 0;  // adaptive filtering
    ihdr[12] = 0;  // no interlace
    put_chunk(*out, "IHDR", ihdr, sizeof(ihdr));
    put_chunk(*out, "IDAT", z.data(), z.size());
    put_chunk(*out, "IEND", nullptr, 0);
  } catch (const std::bad_alloc&) {
    // Leaves no partial PNG behind; the other failures also return with out empty.
    out->clear();
    out->shrink_to_fit();
    return 0;
  }
  return 1;
}

int png_write_rgb(std::FILE* file, const uint8_t* rgb, int width, int height) {
  if (!file) return 0;
  std::vector<uint8_t> png;
  if (!png_encode_rgb(rgb, width, height, &png)) return 0;
  if (std::fwrite(png.data(), 1, png.size(), file) != png.size()) return 0;
  // Flushing brings out write errors that buffering would hide until later. The file stays open
  // for the caller.
  return std::fflush(file) == 0 && !std::ferror(file) ? 1 : 0;
}

int png_write_file(const std::filesystem::path& path, const uint8_t* rgb, int width, int height) {
  std::vector<uint8_t> png;
  if (!png_encode_rgb(rgb, width, height, &png)) return 0;
  return platform::write_file_atomic(path, png.data(), png.size()) ? 1 : 0;
}
