/*
 * Loads a built fixture module through the system's loader, and separately lists its exports from
 * the ELF bytes. The loading tests go from open through symbol lookup to close. The export tests
 * start from the fixture's good bytes, patch them in memory or cut them short, and expect a
 * refusal to come with a reason and an empty list.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/shared_library.h"
#include "support/temp_dir.h"

namespace {

std::string fixture_bytes() { return kvtest::read_text(KV_FIXTURE_MODULE); }

}  // namespace

TEST(SharedLibrary, LoadsModuleFindsSymbolAndUnloads) {
  std::string err;
  platform::SharedLibrary* lib = platform::shared_library_open(KV_FIXTURE_MODULE, &err);
  ASSERT_NE(lib, nullptr) << err;
  auto abi = reinterpret_cast<int (*)()>(platform::shared_library_symbol(lib, "overlay_abi", &err));
  ASSERT_NE(abi, nullptr) << err;
  EXPECT_EQ(abi(), 21);
  EXPECT_EQ(platform::shared_library_symbol(lib, "overlay_pair_id", &err), nullptr);
  EXPECT_NE(err.find("overlay_pair_id"), std::string::npos) << err;
  EXPECT_TRUE(platform::shared_library_close(lib, &err)) << err;
  EXPECT_TRUE(platform::shared_library_close(nullptr));
}

TEST(SharedLibrary, RefusesMissingAndTruncatedFilesWithReason) {
  kvtest::TempDir tmp;
  const std::string bytes = fixture_bytes();
  // Makes sure the 4096-byte case really cuts the file; a smaller fixture would be kept whole
  // there and could load.
  ASSERT_GT(bytes.size(), 4096u);
  struct Case {
    const char* name;
    size_t keep;  // bytes of the fixture kept; 0 = file absent
  };
  const Case cases[] = {{"absent", 0}, {"header_only", 64}, {"first_page", 4096}, {"half", bytes.size() / 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (tmp / (std::string(c.name) + ".so")).string();
    if (c.keep) kvtest::write_text(path, bytes.substr(0, c.keep));
    std::string err;
    EXPECT_EQ(platform::shared_library_open(path, &err), nullptr);
    EXPECT_NE(err.find(path), std::string::npos) << err;
    EXPECT_GT(err.size(), path.size() + 10) << "the loader's reason follows the path: " << err;
  }
}

TEST(SharedLibraryExports, ListsDefinedExportsSorted) {
  std::vector<std::string> names;
  std::string err;
  ASSERT_TRUE(platform::shared_library_exported_names(KV_FIXTURE_MODULE, &names, &err)) << err;
  for (const char* want : {"func_80010000", "func_80010010", "overlay_abi", "overlay_flush_cycles", "overlay_init"})
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // Hidden statics and imported symbols are not exports of the module.
  for (const char* absent : {"s_cb", "s_cycles", "memcpy", "__cxa_finalize"})
    EXPECT_EQ(std::find(names.begin(), names.end(), absent), names.end()) << absent;
}

TEST(SharedLibraryExports, BadInputGivesEmptyListAndReason) {
  const std::string good = fixture_bytes();
  // Overwrites as many bytes as the patch holds, so the length and all other bytes stay as in the
  // fixture and each patched case has one wrong header field.
  auto with = [&](size_t off, const std::string& patch) {
    std::string s = good;
    s.replace(off, patch.size(), patch);
    return s;
  };
  auto le16 = [](uint16_t v) { return std::string{char(v & 0xFF), char(v >> 8)}; };
  // Lowest byte first, as the fixture's header stores its fields: 1 << 40 becomes five zero bytes,
  // then 01, then two zero bytes.
  auto le64 = [](uint64_t v) {
    std::string s(8, '\0');
    for (int i = 0; i < 8; ++i) s[i] = char(v >> (8 * i));
    return s;
  };
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The patched offsets are ELF64 header fields: 4 the class, 5 the byte order, 16 the file type,
  // 40 the section table's offset, 58 the size of one entry and 60 their count. A cut at 40 bytes
  // ends inside the 64-byte header.
  const Case cases[] = {
      {"empty", ""},
      {"not_elf", "hello world, this is not an ELF file at all........................."},
      {"header_cut", good.substr(0, 40)},
      {"truncated_before_sections", good.substr(0, good.size() / 2)},
      {"big_endian", with(5, std::string(1, '\x02'))},
      {"bad_class", with(4, std::string(1, '\x07'))},
      {"executable_type", with(16, le16(2))},
      {"section_offset_past_end", with(40, le64(uint64_t(1) << 40))},
      {"huge_section_count", with(60, le16(0xFFFF))},
      {"tiny_section_entry", with(58, le16(8))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled beforehand so that a list cleared on failure can be told from one never touched.
    std::vector<std::string> names = {"stale"};
    std::string err;
    EXPECT_FALSE(platform::shared_library_exported_names_from_bytes(
        reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), &names, &err));
    EXPECT_TRUE(names.empty());
    EXPECT_FALSE(err.empty());
  }
}

TEST(SharedLibraryExports, CorruptedSymbolTableNeverReadsOutOfBounds) {
  // Every byte of the section header table overwritten in turn: each result
  // is either a clean refusal or a list, never a crash.
  const std::string good = fixture_bytes();
  uint64_t shoff = 0;
  std::memcpy(&shoff, good.data() + 40, 8);
  // With an offset at or past the end the loop would not run once, and the test would pass without
  // checking anything.
  ASSERT_LT(shoff, good.size());
  for (size_t off = shoff; off < good.size(); ++off) {
    std::string s = good;
    // XOR with a nonzero value changes the byte whatever it held; 00 becomes A5.
    s[off] = char(s[off] ^ 0xA5);
    std::vector<std::string> names;
    std::string err;
    // A success is accepted as it is, since a changed byte may leave the list readable; only a
    // refusal has to leave it empty and give a reason.
    if (!platform::shared_library_exported_names_from_bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size(),
                                                             &names, &err)) {
      EXPECT_TRUE(names.empty());
      EXPECT_FALSE(err.empty());
    }
  }
}

TEST(SharedLibraryExports, FileErrorsNamePath) {
  kvtest::TempDir tmp;
  std::vector<std::string> names;
  std::string err;
  EXPECT_FALSE(platform::shared_library_exported_names((tmp / "none.so").string(), &names, &err));
  EXPECT_NE(err.find("none.so"), std::string::npos);
  EXPECT_FALSE(platform::shared_library_exported_names(tmp.path().string(), &names, &err));
  // 100 bytes hold the whole 64-byte header, so the refusal has to come from what is cut off after
  // it.
  kvtest::write_text(tmp / "cut.so", fixture_bytes().substr(0, 100));
  EXPECT_FALSE(platform::shared_library_exported_names((tmp / "cut.so").string(), &names, &err));
  EXPECT_NE(err.find("cut.so"), std::string::npos) << err;
  EXPECT_TRUE(names.empty());
}
