#include "mods/mod_file_utils.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "mods/mod_deflate.h"
#include "support/temp_dir.h"

namespace {
using namespace KestrovanV4;
namespace fs = std::filesystem;

TEST(ModFileUtils, SafeArchiveNames) {
  struct Case {
    std::string name;
    bool safe;
  };
  const Case cases[] = {
      {"a", true},
      {"a/b.bin", true},
      {"a\\b.bin", true},
      {"./a", true},
      {"a/./b", true},
      {"a//b", true},
      {"a/../b", true},
      {"a/b/../../c", true},
      {".../x", true},
      {"a/...", true},
      {"..a/b..", true},
      {"A:", false},
      {"../x", false},
      {"a/../../x", false},
      {"a/b/../../../x", false},
      {"..\\x", false},
      {"a\\..\\..\\x", false},
      {"/x", false},
      {"\\x", false},
      {"C:x", false},
      {"c:/x", false},
      {".", false},
      {"./", false},
      {"..", false},
      {"a/..", false},
      {"a/.", false},
      {"a/b/", false},
      {"a/b\\", false},
      {"a/b/..", false},
      {"", false},
      {std::string("a\0b", 3), false},
      {"a/\x01" "b", false},
      {"a\nb", false},
      {"a\x7f", false},
      {"1:x", true},  // only a letter makes a drive prefix
      {std::string(512, 'a'), true},
      {std::string(513, 'a'), false},
      {std::string(510, 'a') + "/.", false},
      {"a/" + std::string(511, 'b'), false},  // 513 bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.size() > 40 ? c.name.substr(0, 40) + "..." : c.name);
    EXPECT_EQ(safe_archive_name(c.name), c.safe);
  }
}

TEST(ModFileUtils, FingerprintText) {
  EXPECT_EQ(fingerprint_text(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(fingerprint_text("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(fingerprint_text("source_disc=\n"), "21030b12b8aebc0d759d56d37deff28f08b576762138d3cd6e28de73cd65c87b");
  EXPECT_EQ(fingerprint_text(std::string("\0", 1)), "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d");
}

class ModReadFile : public ::testing::Test {
 protected:
  kvtest::TempDir dir_;
  fs::path sparse(const char* name, off_t size) {
    const fs::path p = dir_ / name;
    kvtest::write_text(p, "");
    EXPECT_EQ(::truncate(p.c_str(), size), 0);
    return p;
  }
};

TEST_F(ModReadFile, ReadsWholeFilesAndEmptiesOutputOnFailure) {
  const fs::path small = dir_ / "small.bin";
  kvtest::write_text(small, std::string("ab\0c", 4));
  std::vector<uint8_t> out(10, 0xEE);
  std::string error = "untouched";
  ASSERT_TRUE(read_file(small, out, &error));
  EXPECT_EQ(out, (std::vector<uint8_t>{'a', 'b', 0, 'c'}));
  EXPECT_EQ(error, "untouched");

  const fs::path empty = dir_ / "empty.bin";
  kvtest::write_text(empty, "");
  ASSERT_TRUE(read_file(empty, out, nullptr));
  EXPECT_TRUE(out.empty());

  const fs::path missing = dir_ / "missing.bin";
  out.assign(3, 1);
  EXPECT_FALSE(read_file(missing, out, &error));
  EXPECT_EQ(error, "cannot open " + missing.string());
  EXPECT_TRUE(out.empty());

  out.assign(3, 1);
  EXPECT_FALSE(read_file(dir_.path(), out, &error));
  EXPECT_EQ(error, "cannot open " + dir_.path().string());
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(read_file(missing, out, nullptr));  // no error text asked for

  if (::geteuid() != 0) {  // root reads anything
    const fs::path locked = dir_ / "locked.bin";
    kvtest::write_text(locked, "x");
    ::chmod(locked.c_str(), 0);
    EXPECT_FALSE(read_file(locked, out, &error));
    EXPECT_EQ(error, "cannot open " + locked.string());
  }
}

#ifdef MADV_POPULATE_WRITE
constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
constexpr int kPopulateWrite = 23;  // Linux 5.14's MADV_POPULATE_WRITE
#endif

TEST_F(ModReadFile, SizeLimit) {
  // Sparse files: the limit itself is read, one byte more is refused before
  // anything is allocated.
  std::vector<uint8_t> out(5, 7);
  std::string error;
  EXPECT_FALSE(read_file(sparse("over.bin", 268435457), out, &error));
  EXPECT_EQ(error, "archive is too large");
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(out.capacity(), 0u);

  // The 256 MiB the read fills are reserved and made resident in one call
  // first: taken page by page they made nearly all of this case's time. The
  // read still sizes, fills and returns them itself.
  out.reserve(268435456);
  const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  const uintptr_t from = (reinterpret_cast<uintptr_t>(out.data()) + page - 1) & ~(page - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(out.data()) + 268435456) & ~(page - 1);
  madvise(reinterpret_cast<void*>(from), to - from, kPopulateWrite);  // a failure only costs time
  ASSERT_TRUE(read_file(sparse("limit.bin", 268435456), out, &error));
  EXPECT_EQ(out.size(), 268435456u);
  EXPECT_EQ(out.front(), 0);
  EXPECT_EQ(out.back(), 0);
}

TEST_F(ModReadFile, UnknownSizeHasItsOwnMessage) {
  // The memory file of this process opens but cannot seek to its end.
  std::vector<uint8_t> out(5, 7);
  std::string error;
  const fs::path mem = "/proc/self/mem";
  if (!fs::exists(mem)) GTEST_SKIP() << "no /proc";
  EXPECT_FALSE(read_file(mem, out, &error));
  EXPECT_EQ(error, "cannot determine the size of /proc/self/mem");
  EXPECT_TRUE(out.empty());
}

// --- Huffman tables -------------------------------------------------------------

std::vector<uint8_t> fixed_literal_lengths() {
  std::vector<uint8_t> l(288);
  for (int i = 0; i < 144; ++i) l[i] = 8;
  for (int i = 144; i < 256; ++i) l[i] = 9;
  for (int i = 256; i < 280; ++i) l[i] = 7;
  for (int i = 280; i < 288; ++i) l[i] = 8;
  return l;
}

TEST(ModHuffman, BuildAcceptsAndRefuses) {
  struct Case {
    const char* what;
    std::vector<uint8_t> lengths;
    bool ok;
  };
  std::vector<uint8_t> with16 = fixed_literal_lengths();
  with16[3] = 16;
  std::vector<uint8_t> over = fixed_literal_lengths();
  over[0] = 7;  // one more 7-bit code than the space holds
  const Case cases[] = {
      {"fixed literal/length", fixed_literal_lengths(), true},
      {"32 x 5-bit distances", std::vector<uint8_t>(32, 5), true},
      {"one code of length 1", {0, 1}, true},
      {"incomplete", {2, 2, 2}, true},
      {"complete 1,2,3,3", {1, 2, 3, 3}, true},
      {"empty list", {}, false},
      {"all zeros", std::vector<uint8_t>(19, 0), false},
      {"a length of 16", with16, false},
      {"three codes of length 1", {1, 1, 1}, false},
      {"over-subscribed fixed", over, false},
      {"five 2-bit codes", {2, 2, 2, 2, 2}, false},
      {"33 x 5-bit", std::vector<uint8_t>(33, 5), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeflateHuffman t;
    EXPECT_EQ(build_huffman(c.lengths, t), c.ok);
  }
}

TEST(ModHuffman, TableOrderAndRebuild) {
  DeflateHuffman t;
  ASSERT_TRUE(build_huffman(fixed_literal_lengths(), t));
  EXPECT_EQ(t.counts[0], 0);
  EXPECT_EQ(t.counts[7], 24);
  EXPECT_EQ(t.counts[8], 152);
  EXPECT_EQ(t.counts[9], 112);
  ASSERT_EQ(t.symbols.size(), 288u);
  EXPECT_EQ(t.symbols[0], 256);    // the 7-bit codes first
  EXPECT_EQ(t.symbols[24], 0);     // then the 8-bit codes by symbol
  EXPECT_EQ(t.symbols[24 + 144], 280);
  EXPECT_EQ(t.symbols[176], 144);  // then the 9-bit codes

  ASSERT_TRUE(build_huffman({0, 3, 0, 2, 3}, t));  // rebuilding replaces everything
  EXPECT_EQ(t.counts[0], 2);
  EXPECT_EQ(t.counts[7], 0);
  EXPECT_EQ(t.symbols, (std::vector<uint16_t>{3, 1, 4}));
}

// Appends `len` bits of a Huffman code, most significant code bit first, to
// a DEFLATE bit stream (least significant bit of each byte first).
struct BitWriter {
  std::vector<uint8_t> bytes;
  int used = 0;
  void code(uint32_t value, int len) {
    for (int i = len - 1; i >= 0; --i) {
      if (used % 8 == 0) bytes.push_back(0);
      bytes.back() |= static_cast<uint8_t>(((value >> i) & 1) << (used % 8));
      ++used;
    }
  }
};

TEST(ModHuffman, DecodesFixedCodeSymbols) {
  DeflateHuffman t;
  ASSERT_TRUE(build_huffman(fixed_literal_lengths(), t));
  // Codes of the fixed code: 0-143 from 0x30 (8 bits), 144-255 from 0x190
  // (9 bits), 256-279 from 0 (7 bits), 280-287 from 0xC0 (8 bits).
  BitWriter w;
  w.code(0x30 + 'A', 8);
  w.code(0x190 + (200 - 144), 9);
  w.code(0, 7);  // 256
  w.code(0xC0 + 7, 8);  // 287
  DeflateBits bits{w.bytes.data(), w.bytes.data() + w.bytes.size(), 0, 0};
  for (const uint16_t want : {uint16_t('A'), uint16_t(200), uint16_t(256), uint16_t(287)}) {
    uint16_t sym = 0;
    ASSERT_TRUE(decode_symbol(bits, t, sym));
    EXPECT_EQ(sym, want);
  }
  uint16_t sym = 0;
  EXPECT_FALSE(decode_symbol(bits, t, sym));  // out of input
}

TEST(ModHuffman, IncompleteCodeAndEndOfInput) {
  DeflateHuffman t;
  ASSERT_TRUE(build_huffman({0, 1}, t));  // symbol 1 has code 0; code 1 is unassigned
  const uint8_t zero = 0x00, ones[2] = {0xFF, 0xFF};
  DeflateBits bits{&zero, &zero + 1, 0, 0};
  uint16_t sym = 0;
  ASSERT_TRUE(decode_symbol(bits, t, sym));
  EXPECT_EQ(sym, 1);
  EXPECT_EQ(bits.bit_count, 7);

  DeflateBits run{ones, ones + 1, 0, 0};  // 8 one bits: runs out before 15
  EXPECT_FALSE(decode_symbol(run, t, sym));
  EXPECT_EQ(run.next, ones + 1);
  EXPECT_EQ(run.bit_count, 0);

  DeflateBits enough{ones, ones + 2, 0, 0};  // 16 one bits: refused after 15
  EXPECT_FALSE(decode_symbol(enough, t, sym));
  EXPECT_EQ(enough.next, ones + 2);
  EXPECT_EQ(enough.bit_count, 1);

  DeflateBits at_end{ones + 2, ones + 2, 0, 0};
  EXPECT_FALSE(decode_symbol(at_end, t, sym));
  EXPECT_EQ(at_end.next, ones + 2);
}

}  // namespace
