// The screenshot PNG writer: byte layout, stored-block splitting, checksums,
// a round trip through an independent decoder, and failures that must not
// pass for success.
#include "host/png_writer.h"

#include <gtest/gtest.h>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

// PNG stores its numbers high byte first. Each byte is widened before the shift because a value of
// 0x80 or more shifted by 24 would not fit a signed int.
uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

std::vector<uint8_t> encode(int w, int h, std::vector<uint8_t>* rgb_out = nullptr) {
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
  // Stepping by 7 gives 256 different values before the pattern repeats, so shifted or swapped
  // bytes show up.
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(i * 7 + 3);
  std::vector<uint8_t> png;
  EXPECT_EQ(png_encode_rgb(rgb.data(), w, h, &png), 1);
  if (rgb_out) *rgb_out = rgb;
  return png;
}

// The 300 x 200 gradient of the screenshot checks.
std::vector<uint8_t> gradient(int w, int h) {
  // Both sizes must be at least 2, since the ramps divide by w - 1 and h - 1. Red runs from 0 to
  // 255 across, green from 0 to 255 down, and blue wraps at 256.
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
      p[0] = static_cast<uint8_t>(x * 255 / (w - 1));
      p[1] = static_cast<uint8_t>(y * 255 / (h - 1));
      p[2] = static_cast<uint8_t>((x + y) & 0xFF);
    }
  return rgb;
}

// Asks the system's file tool for a description, as an opinion independent of the writer. Returns
// an empty string if the command cannot be started and drops the trailing newline so that the text
// compares exactly.
std::string run_file(const std::filesystem::path& p) {
  const std::string cmd = "file -b '" + p.string() + "'";
  std::FILE* f = popen(cmd.c_str(), "r");
  if (!f) return {};
  char buf[256] = {};
  const size_t n = std::fread(buf, 1, sizeof(buf) - 1, f);
  pclose(f);
  std::string s(buf, n);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

TEST(PngWriter, Checksums) {
  const char* digits = "123456789";
  // The published check value of CRC-32 for these nine digits.
  EXPECT_EQ(png_crc32(reinterpret_cast<const uint8_t*>(digits), 9), 0xCBF43926u);
  const char* wiki = "Wikipedia";
  EXPECT_EQ(png_adler32(reinterpret_cast<const uint8_t*>(wiki), 9), 0x11E60398u);
  // Long runs of 0xFF overflow 32-bit sums unless they are reduced in time.
  std::vector<uint8_t> ff(100000, 0xFF);
  // The reference sum reduces after every byte in 64 bits, so it cannot overflow. Unreduced, b
  // would reach about 255 x 100000 x 100000 / 2, far beyond 32 bits.
  uint64_t a = 1, b = 0;
  for (uint8_t v : ff) {
    a = (a + v) % 65521;
    b = (b + a) % 65521;
  }
  EXPECT_EQ(png_adler32(ff.data(), ff.size()), static_cast<uint32_t>(b << 16 | a));
}

TEST(PngWriter, OnePixelFileLayout) {
  const uint8_t px[3] = {0x12, 0x34, 0x56};
  std::vector<uint8_t> png;
  ASSERT_EQ(png_encode_rgb(px, 1, 1, &png), 1);
  // 8 bytes of signature, 25 of IHDR, 12 + 15 of IDAT and 12 of IEND make 72; the offsets below
  // follow from these sizes.
  ASSERT_EQ(png.size(), 72u);
  const uint8_t sig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  EXPECT_EQ(std::memcmp(png.data(), sig, 8), 0);
  EXPECT_EQ(be32(&png[8]), 13u);
  EXPECT_EQ(std::memcmp(&png[12], "IHDR", 4), 0);
  EXPECT_EQ(be32(&png[16]), 1u);
  EXPECT_EQ(be32(&png[20]), 1u);
  // Eight bits per channel, colour type 2 for RGB, then the default compression and filter methods
  // and no interlacing.
  EXPECT_EQ((std::vector<uint8_t>(&png[24], &png[29])), (std::vector<uint8_t>{8, 2, 0, 0, 0}));
  // A chunk's CRC covers its type and data but not its length: 4 + 13 = 17 bytes from offset 12.
  EXPECT_EQ(be32(&png[29]), png_crc32(&png[12], 17));
  ASSERT_EQ(be32(&png[33]), 15u) << "zlib stream of a 4-byte filtered payload";
  EXPECT_EQ(std::memcmp(&png[37], "IDAT", 4), 0);
  const std::vector<uint8_t> stream(&png[41], &png[56]);
  const uint8_t payload[4] = {0, 0x12, 0x34, 0x56};
  const uint32_t adler = png_adler32(payload, 4);
  // A two-byte zlib header, then one stored block: the final flag 1, the length 4 and its
  // complement 0xFFFB, both low byte first. The row follows with its filter byte 0, and the
  // Adler-32 closes the stream with the high byte first.
  const std::vector<uint8_t> want = {0x78, 0x01, 0x01, 4, 0, 0xFB, 0xFF, 0, 0x12, 0x34, 0x56,
                                     static_cast<uint8_t>(adler >> 24), static_cast<uint8_t>(adler >> 16),
                                     static_cast<uint8_t>(adler >> 8), static_cast<uint8_t>(adler)};
  EXPECT_EQ(stream, want);
  EXPECT_EQ(be32(&png[56]), png_crc32(&png[37], 4 + 15));
  EXPECT_EQ(be32(&png[60]), 0u);
  EXPECT_EQ(std::memcmp(&png[64], "IEND", 4), 0);
  // IEND has no data, so its CRC is the same in every PNG.
  EXPECT_EQ(be32(&png[68]), 0xAE426082u);
}

// A stored block has a 16-bit length and so holds at most 65535 bytes. The sizes are chosen by
// their filtered length, h x (3w + 1): 771 x 85 = 65535 just fits, and 256 x 256 = 65536 needs a
// second block.
TEST(PngWriter, StoredBlocksSplitAt65535Bytes) {
  struct Case {
    int w, h;
    size_t filtered;
    int blocks;
    size_t last_len;
  };
  const Case cases[] = {
      {28, 771, 65535, 1, 65535},   // exactly one full block
      {85, 256, 65536, 2, 1},       // one byte more: a second, final block of 1
      {341, 384, 393216, 7, 393216 - 6 * 65535},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filtered);
    ASSERT_EQ(static_cast<size_t>(c.h) * (c.w * 3 + 1), c.filtered);
    const std::vector<uint8_t> png = encode(c.w, c.h);
    const uint32_t len = be32(&png[33]);
    // Header, data, five bytes per block and the trailer: for 65536 bytes in two blocks that is 2
    // + 65536 + 10 + 4 = 65552.
    EXPECT_EQ(len, 2 + c.filtered + 5 * c.blocks + 4);
    EXPECT_EQ(png.size(), 57 + len);
    // Walk the blocks.
    size_t o = 41 + 2;
    for (int b = 0; b < c.blocks; ++b) {
      const bool last = b == c.blocks - 1;
      // Only the last block may carry the final flag; a decoder would stop at an earlier one and
      // lose the rest.
      EXPECT_EQ(png[o], last ? 1 : 0) << "block " << b;
      const size_t n = png[o + 1] | png[o + 2] << 8;
      const size_t nn = png[o + 3] | png[o + 4] << 8;
      EXPECT_EQ(n ^ 0xFFFF, nn);
      EXPECT_EQ(n, last ? c.last_len : 65535u);
      o += 5 + n;
    }
    EXPECT_EQ(o + 4, 41 + len) << "the Adler-32 trailer follows the last block";
  }
}

TEST(PngWriter, GradientRoundTripsAndIsRecognised) {
  kvtest::TempDir dir;
  const std::vector<uint8_t> rgb = gradient(300, 200);
  const auto path = dir / "gradient.png";
  ASSERT_EQ(png_write_file(path, rgb.data(), 300, 200), 1);
  // No temporary file may remain beside the finished picture.
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
  EXPECT_EQ(run_file(path), "PNG image data, 300 x 200, 8-bit/color RGB, non-interlaced");

  int w = 0, h = 0, n = 0;
  unsigned char* back = stbi_load(path.string().c_str(), &w, &h, &n, 3);
  ASSERT_NE(back, nullptr) << stbi_failure_reason();
  EXPECT_EQ(w, 300);
  EXPECT_EQ(h, 200);
  // n is the channel count found in the file, so it shows RGB even though three channels were also
  // requested.
  EXPECT_EQ(n, 3);
  EXPECT_EQ(std::memcmp(back, rgb.data(), rgb.size()), 0);
  stbi_image_free(back);

  // The stream writer produces the same bytes.
  const auto path2 = dir / "stream.png";
  std::FILE* f = std::fopen(path2.string().c_str(), "wb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(png_write_rgb(f, rgb.data(), 300, 200), 1);
  // Closing flushes the stream; without it the comparison could read a shortened file.
  std::fclose(f);
  std::ifstream a(path, std::ios::binary), b(path2, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(a), {}), std::string(std::istreambuf_iterator<char>(b), {}));
}

TEST(PngWriter, FailuresReportZeroAndLeaveNoFile) {
  kvtest::TempDir dir;
  const uint8_t px[3] = {1, 2, 3};
  std::vector<uint8_t> png;
  // Bad arguments.
  EXPECT_EQ(png_encode_rgb(px, 0, 1, &png), 0);
  EXPECT_EQ(png_encode_rgb(px, 1, -1, &png), 0);
  EXPECT_EQ(png_encode_rgb(nullptr, 1, 1, &png), 0);
  EXPECT_TRUE(png.empty());
  EXPECT_EQ(png_write_rgb(nullptr, px, 1, 1), 0);
  // Too large for one chunk: refused before anything is allocated.
  EXPECT_EQ(png_encode_rgb(px, 40000, 40000, &png), 0);

  // A folder that does not exist: failure and nothing left behind.
  const auto missing = dir / "no-such-dir" / "shot.png";
  EXPECT_EQ(png_write_file(missing, px, 1, 1), 0);
  // The writer does not create missing parent folders.
  EXPECT_FALSE(std::filesystem::exists(dir / "no-such-dir"));

  // A previous file survives a failed rewrite (the target is a directory's
  // child that cannot be created over a read-only folder).
  const auto ro = dir / "ro";
  std::filesystem::create_directories(ro);
  ASSERT_EQ(png_write_file(ro / "keep.png", px, 1, 1), 1);
  const auto before = std::filesystem::file_size(ro / "keep.png");
  std::filesystem::permissions(ro, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  // Tests whether the folder really refuses new files; if it does not, the failure cannot be
  // provoked and the check is skipped.
  if (std::FILE* probe = std::fopen((ro / "probe").string().c_str(), "wb")) {
    std::fclose(probe);  // running as root: permissions do not stop writes
  } else {
    // A larger picture than the one-pixel file of 72 bytes, so an overwrite would show in the file
    // size.
    const std::vector<uint8_t> big(30 * 30 * 3, 9);
    EXPECT_EQ(png_write_file(ro / "keep.png", big.data(), 30, 30), 0);
    EXPECT_EQ(std::filesystem::file_size(ro / "keep.png"), before);
    EXPECT_FALSE(std::filesystem::exists(ro / "keep.png.tmp"));
  }
  // Write permission is restored so that the folder can be removed again.
  std::filesystem::permissions(ro, std::filesystem::perms::owner_all);

  // A full device: the stream writer reports the lost bytes.
  if (std::FILE* full = std::fopen("/dev/full", "wb")) {
    // 120000 bytes of pixels are more than stdio normally buffers, so the data has to reach the
    // device, where writes fail for lack of space. Systems without this device skip the check.
    const std::vector<uint8_t> big(200 * 200 * 3, 5);
    EXPECT_EQ(png_write_rgb(full, big.data(), 200, 200), 0);
    std::fclose(full);
  }
}
