// Reading the stock image directly: whole-file fingerprints, the SHA-256 of
// a range in the raw or user-data address space, and a cue's data file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mods/mod_disc_image.h"
#include "mods/mod_file_utils.h"
#include "platform/process.h"
#include "mod_test_bytes.h"
#include "support/temp_dir.h"

namespace {
using namespace KestrovanV4;
namespace fs = std::filesystem;
using kvtest::byte_pattern;
using kvtest::sha_of;

constexpr char kEmptySha[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

class ModDiscImage : public ::testing::Test {
 protected:
  kvtest::TempDir dir_;
  std::string raw_ = byte_pattern(10 * 2352, 7);
  fs::path cue_ = dir_ / "disc.cue";

  void SetUp() override {
    kvtest::write_text(dir_ / "disc.bin", raw_);
    kvtest::write_text(cue_, "FILE \"disc.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
  }
  // The range's digest, or "error: <text>".
  std::string range(const fs::path& image, ModPatchTarget target, uint64_t offset, uint64_t length) {
    std::string digest, error = "untouched";
    if (!sha256_disc_range(image, target, offset, length, digest, error)) return "error: " + error;
    EXPECT_EQ(error, "untouched");
    return digest;
  }
};

TEST_F(ModDiscImage, FileFingerprintEqualsSha256sum) {
  const fs::path big = dir_ / "big.dat";
  kvtest::write_text(big, byte_pattern(3000000, 11));
  const platform::ProcessResult r = platform::run_process_capture({"sha256sum", big.string()});
  ASSERT_EQ(r.exit_code, 0) << r.error;
  std::string digest, error;
  ASSERT_TRUE(sha256_file(big, digest, error)) << error;
  EXPECT_EQ(digest, r.output.substr(0, 64));

  // A cue is fingerprinted by its data file.
  ASSERT_TRUE(sha256_file(cue_, digest, error)) << error;
  EXPECT_EQ(digest, sha_of(raw_));

  digest = "x";
  EXPECT_TRUE(sha256_file("", digest, error));
  EXPECT_EQ(digest, "");
  EXPECT_FALSE(sha256_file(dir_ / "none.bin", digest, error));
  EXPECT_EQ(error, "cannot fingerprint image: " + (dir_ / "none.bin").string());
}

TEST_F(ModDiscImage, RangesInBothAddressSpaces) {
  // User data of sector 3 starts 24 bytes into its raw sector.
  EXPECT_EQ(range(cue_, ModPatchTarget::disc_user, 2048 * 3 + 5, 100), sha_of(raw_.substr(3 * 2352 + 29, 100)));
  // A user range across a sector boundary skips the raw header between.
  EXPECT_EQ(range(cue_, ModPatchTarget::disc_user, 2048 * 2 + 2040, 16),
            sha_of(raw_.substr(2 * 2352 + 24 + 2040, 8) + raw_.substr(3 * 2352 + 24, 8)));
  EXPECT_EQ(range(cue_, ModPatchTarget::disc_raw, 2351, 3000), sha_of(raw_.substr(2351, 3000)));
  EXPECT_EQ(range(cue_, ModPatchTarget::disc_user, 0, 0), kEmptySha);

  // The end of the image.
  EXPECT_EQ(range(cue_, ModPatchTarget::disc_raw, raw_.size() - 10, 10), sha_of(raw_.substr(raw_.size() - 10)));
  EXPECT_EQ(range(cue_, ModPatchTarget::disc_raw, raw_.size() - 10, 11),
            "error: overlay expected range exceeds stock image");
  EXPECT_EQ(range(cue_, ModPatchTarget::disc_user, 9 * 2048 + 2000, 48),
            sha_of(raw_.substr(9 * 2352 + 24 + 2000, 48)));
  EXPECT_EQ(range(cue_, ModPatchTarget::disc_user, 10 * 2048, 1), "error: overlay expected range exceeds stock image");
  EXPECT_EQ(range(cue_, ModPatchTarget::disc_raw, UINT64_MAX - 1, 5),
            "error: overlay expected range exceeds stock image");
  // An empty range may sit at the very end, not beyond it.
  EXPECT_EQ(range(cue_, ModPatchTarget::disc_user, 10 * 2048, 0), kEmptySha);
  EXPECT_EQ(range(cue_, ModPatchTarget::disc_user, 10 * 2048 + 1, 0),
            "error: overlay expected range exceeds stock image");
  EXPECT_EQ(range(cue_, ModPatchTarget::disc_raw, raw_.size() + 1, 0),
            "error: overlay expected range exceeds stock image");

  // An image whose size is no multiple of 2,352: user offsets are file positions.
  const fs::path iso = dir_ / "disc.iso";
  const std::string cooked = byte_pattern(5 * 2048, 3);
  kvtest::write_text(iso, cooked);
  EXPECT_EQ(range(iso, ModPatchTarget::disc_user, 2048 + 7, 5000), sha_of(cooked.substr(2048 + 7, 5000)));
  // A cooked image of 301,056 bytes, also a whole number of raw sectors,
  // whose volume descriptor stands at cooked sector 16: its user offsets
  // are file positions too, as the image reader reads it.
  std::string ambiguous = byte_pattern(301056, 5);
  ambiguous.replace(16 * 2048, 6, "\x01" "CD001");
  const fs::path amb = dir_ / "ambiguous.iso";
  kvtest::write_text(amb, ambiguous);
  EXPECT_EQ(range(amb, ModPatchTarget::disc_user, 20 * 2048 + 9, 3000), sha_of(ambiguous.substr(20 * 2048 + 9, 3000)));
  ambiguous.replace(16 * 2352 + 24, 6, "\x01" "CD001");  // raw too: the size rule stands
  kvtest::write_text(amb, ambiguous);
  EXPECT_EQ(range(amb, ModPatchTarget::disc_user, 2048 * 3 + 5, 100), sha_of(ambiguous.substr(3 * 2352 + 29, 100)));
  EXPECT_EQ(range(dir_ / "none.bin", ModPatchTarget::disc_raw, 0, 0),
            "error: cannot open stock image range: " + (dir_ / "none.bin").string());
}

TEST_F(ModDiscImage, CueDataFile) {
  struct Case {
    const char* cue;
    const char* name;  // empty: no source file
  } cases[] = {
      {"FILE \"a b.bin\" BINARY\n", "a b.bin"},
      {"\t  file plain.bin BINARY\n", "plain.bin"},
      {"REM x\r\nFILE plain.bin\r\n", "plain.bin"},
      {"FILE \"open.bin BINARY\nFILE \"closed.bin\" BINARY\n", "closed.bin"},
      {"FILE \"open.bin BINARY\n", ""},
      {"FILE   \nTRACK 01\n", ""},
      {"FILE \"\" BINARY\n", ""},
      {"FILE sub/../t.bin\nFILE second.bin\n", "t.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cue);
    kvtest::write_text(dir_ / "x.cue", c.cue);
    std::string error;
    const fs::path p = raw_image_path(dir_ / "x.cue", error);
    if (*c.name) {
      EXPECT_EQ(p, dir_ / c.name);
    } else {
      EXPECT_TRUE(p.empty());
      EXPECT_EQ(error, "disc CUE has no source file: " + (dir_ / "x.cue").string());
    }
  }
  std::string error;
  EXPECT_EQ(raw_image_path(dir_ / "game.CHD", error), dir_ / "game.CHD");
  EXPECT_TRUE(raw_image_path(dir_ / "none.CUE", error).empty());
  EXPECT_EQ(error, "cannot open disc CUE: " + (dir_ / "none.CUE").string());
}

}  // namespace
