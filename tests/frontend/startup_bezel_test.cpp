// Bezel artwork from a mod: read, bounded and decoded before the presenter
// gets it; a refused file leaves no bezel and says why.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "frontend/frontend_control.h"
#include "frontend/startup_bezel.h"
#include "host/host_loop.h"
#include "host/png_writer.h"
#include "support/temp_dir.h"

namespace {

void write_text(const std::filesystem::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary) << s;
}

TEST(StartupBezel, DecodesAPngToRgba) {
  kvtest::TempDir dir;
  const std::vector<uint8_t> rgb = {255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 9, 9, 1, 2, 3, 4, 5, 6};
  ASSERT_EQ(png_write_file(dir / "b.png", rgb.data(), 3, 2), 1);
  StartupBezel b;
  std::string why;
  ASSERT_EQ(startup_bezel_read((dir / "b.png").string(), &b, &why), 1) << why;
  EXPECT_EQ(b.w, 3);
  EXPECT_EQ(b.h, 2);
  ASSERT_EQ(b.rgba.size(), 24u);
  EXPECT_EQ(b.rgba[4], 0);
  EXPECT_EQ(b.rgba[5], 255);
  EXPECT_EQ(b.rgba[7], 255) << "opaque alpha added";
}

// Grey with alpha and 16-bit RGB PNGs come out as 8-bit RGBA.
TEST(StartupBezel, GreyAlphaAndDeepPngsBecomeRgba) {
  const struct {
    std::string bytes;
    std::vector<uint8_t> rgba;
  } cases[] = {
      {std::string("\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x02\x00\x00\x00\x01\x08\x04\x00\x00\x00\x5e\x2b\xb7\x01\x00\x00\x00\x0d\x49\x44\x41\x54\x78\x9c\x63\x10\x68\x50\xf8\x0f\x00\x03\x04\x01\xb0\xf6\xd1\xcc\xb1\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82", 70), {0x10, 0x10, 0x10, 0x80, 0x20, 0x20, 0x20, 0xFF}},
      {std::string("\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01\x10\x02\x00\x00\x00\xc0\xe7\x8f\x9d\x00\x00\x00\x0f\x49\x44\x41\x54\x78\x9c\x63\x10\x32\x09\xab\x98\xb5\x07\x00\x06\x27\x02\x6b\x0e\xde\xd5\x7a\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82", 72), {0x12, 0x56, 0x9A, 0xFF}},
  };
  for (const auto& c : cases) {
    StartupBezel b;
    std::string why;
    ASSERT_EQ(startup_bezel_decode(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), &b, &why), 1)
        << why;
    EXPECT_EQ(b.rgba, c.rgba);
  }
}

// An empty IDAT chunk before the image data (valid PNG, no data) decodes to
// the same image as the file without it.
TEST(StartupBezel, EmptyDataChunksAreSkipped) {
  kvtest::TempDir dir;
  const std::vector<uint8_t> rgb = {255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 9, 9, 1, 2, 3, 4, 5, 6};
  ASSERT_EQ(png_write_file(dir / "b.png", rgb.data(), 3, 2), 1);
  std::ifstream in(dir / "b.png", std::ios::binary);
  std::string plain((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  StartupBezel want;
  std::string why;
  ASSERT_EQ(startup_bezel_decode(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), &want, &why), 1)
      << why;
  const std::string empty_idat("\x00\x00\x00\x00IDAT\x35\xaf\x06\x1e", 12);
  const size_t after_ihdr = 8 + 25;
  for (const std::string& file : {plain.substr(0, after_ihdr) + empty_idat + plain.substr(after_ihdr),
                                  plain.substr(0, after_ihdr) + empty_idat + empty_idat + plain.substr(after_ihdr)}) {
    StartupBezel b;
    ASSERT_EQ(startup_bezel_decode(reinterpret_cast<const uint8_t*>(file.data()), file.size(), &b, &why), 1) << why;
    EXPECT_EQ(b.w, 3);
    EXPECT_EQ(b.rgba, want.rgba);
  }
  // A file that ends in an empty IDAT header without its CRC is refused.
  const std::string cut = plain.substr(0, after_ihdr) + empty_idat.substr(0, 8) + "x";
  StartupBezel b;
  EXPECT_EQ(startup_bezel_decode(reinterpret_cast<const uint8_t*>(cut.data()), cut.size(), &b, &why), 0);
  EXPECT_EQ(why, "damaged PNG: a chunk runs past the end of the file");
}

// The decoder would reserve what a chunk's length says (2 GiB for a 153-byte
// file) before finding the file too short: lengths are checked against the
// file first, and so is the IHDR header's size.
TEST(StartupBezel, ChunkLengthsAreCheckedAgainstTheFileBeforeDecoding) {
  kvtest::TempDir dir;
  const std::vector<uint8_t> rgb = {255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 9, 9, 1, 2, 3, 4, 5, 6};
  ASSERT_EQ(png_write_file(dir / "b.png", rgb.data(), 3, 2), 1);
  std::ifstream in(dir / "b.png", std::ios::binary);
  const std::string plain((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t idat = plain.find("IDAT");
  ASSERT_NE(idat, std::string::npos);
  auto set_be32 = [](std::string& f, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) f[at + i] = char(v >> (24 - 8 * i));
  };
  std::string huge = plain;
  set_be32(huge, idat - 4, 0x7FFFF90Du);
  std::string past = plain;
  set_be32(past, idat - 4, uint32_t(plain.size()));  // a little past the end
  std::string no_end = plain.substr(0, plain.size() - 12);
  std::string long_ihdr = plain;
  set_be32(long_ihdr, 8, 14);
  const struct {
    const char* name;
    const std::string& bytes;
    const char* why;
  } cases[] = {
      {"a 2 GiB chunk", huge, "damaged PNG: a chunk runs past the end of the file"},
      {"a chunk past the end", past, "damaged PNG: a chunk runs past the end of the file"},
      {"no IEND", no_end, "damaged PNG: a chunk runs past the end of the file"},
      {"a 14-byte IHDR", long_ihdr, "damaged PNG: no 13-byte IHDR header first"},
  };
  for (const auto& c : cases) {
    StartupBezel b;
    std::string why;
    EXPECT_EQ(startup_bezel_decode(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), &b, &why), 0)
        << c.name;
    EXPECT_EQ(why, c.why) << c.name;
  }
}

TEST(StartupBezel, RefusedFilesSayWhy) {
  kvtest::TempDir dir;
  write_text(dir / "empty.png", "");
  write_text(dir / "text.png", "not an image\n");
  const std::vector<uint8_t> row(9000 * 3, 0);
  ASSERT_EQ(png_write_file(dir / "wide.png", row.data(), 9000, 1), 1);
  // Only PNG artwork is read: other formats are refused before any parse,
  // such as a 16-bit PNM over a few bytes of pixels (its widening once read
  // past the decoder's buffer) or one whose size overflows the reader.
  write_text(dir / "deep.pnm", std::string("P6\n900\n2035 7000 \xbe\n49\x9e" "b"));
  write_text(dir / "huge.pnm", "P6\n900002500000P6\n9400");
  write_text(dir / "big.png", "");
  std::filesystem::resize_file(dir / "big.png", kBezelMaxFileBytes + 1);
  const struct {
    const char* name;
    const char* why;
  } cases[] = {
      {"missing.png", "cannot open"},
      {"empty.png", "empty file"},
      {"text.png", "not a decodable image"},
      {"wide.png", "9000x1 exceeds 8192 pixels a side"},
      {"deep.pnm", "not a decodable image"},
      {"huge.pnm", "not a decodable image"},
      {"big.png", "file larger than 32 MiB"},
  };
  for (const auto& c : cases) {
    StartupBezel b;
    std::string why;
    EXPECT_EQ(startup_bezel_read((dir / c.name).string(), &b, &why), 0) << c.name;
    EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
    EXPECT_TRUE(b.rgba.empty()) << c.name;
  }
}

TEST(StartupBezel, NothingWithoutOpenGlOrAPath) {
  const int saved = g_gl_active;
  g_gl_active = 0;
  g_bezel_path = "/nonexistent/bezel.png";
  testing::internal::CaptureStdout();
  EXPECT_EQ(startup_load_bezel(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  g_gl_active = 1;  // no context: the file is refused before any texture
  testing::internal::CaptureStdout();
  EXPECT_EQ(startup_load_bezel(), 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find(
                "kestrovan: bezel artwork not loaded: /nonexistent/bezel.png (cannot open"),
            std::string::npos);
  g_gl_active = saved;
  g_bezel_path.clear();
}

}  // namespace
