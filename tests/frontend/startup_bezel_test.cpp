// Bezel artwork from a mod: read, bounded and decoded before the presenter
// gets it; a refused file leaves no bezel and says why.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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

// Every channel layout comes out as RGBA: grey, RGB and 16-bit PNMs, whose
// widening inside the decoder once read past its buffer (the last case, a
// 900x2035 header over a few bytes of pixels, is the file that showed it).
TEST(StartupBezel, EveryChannelLayoutBecomesRgba) {
  const struct {
    std::string bytes;
    int w, h;
    std::vector<uint8_t> rgba;  // empty: only the size and alpha are checked
  } cases[] = {
      {"P5\n2 1\n255\n\x10\x80", 2, 1, {0x10, 0x10, 0x10, 255, 0x80, 0x80, 0x80, 255}},
      {"P6\n1 1\n255\n\x01\x02\x03", 1, 1, {1, 2, 3, 255}},
      {"P6\n2 2\n7000\nabcdefghijklmnopqrstuvwx", 2, 2, {}},
      {"P6\n900\n2035 7000 \xbe\n49\x9e" "b", 900, 2035, {}},
  };
  for (const auto& c : cases) {
    StartupBezel b;
    std::string why;
    ASSERT_EQ(startup_bezel_decode(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), &b, &why), 1)
        << why;
    EXPECT_EQ(b.w, c.w);
    EXPECT_EQ(b.h, c.h);
    ASSERT_EQ(b.rgba.size(), size_t(c.w) * size_t(c.h) * 4);
    if (!c.rgba.empty()) {
      EXPECT_EQ(b.rgba, c.rgba);
    }
    EXPECT_EQ(b.rgba[3], 255) << "opaque alpha added";
  }
}

TEST(StartupBezel, RefusedFilesSayWhy) {
  kvtest::TempDir dir;
  write_text(dir / "empty.png", "");
  write_text(dir / "text.png", "not an image\n");
  write_text(dir / "wide.pnm", "P6\n9000 1\n255\nabc");
  write_text(dir / "big.png", "");
  std::filesystem::resize_file(dir / "big.png", kBezelMaxFileBytes + 1);
  const struct {
    const char* name;
    const char* why;
  } cases[] = {
      {"missing.png", "cannot open"},
      {"empty.png", "empty file"},
      {"text.png", "not a decodable image"},
      {"wide.pnm", "9000x1 exceeds 8192 pixels a side"},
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
