// Game options: game_options.toml, the armed table with the saved values it
// reads, the store hook, the save at exit from guest RAM and the JSON report.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>

#include "config/config_loader.h"
#include "config/game_options.h"
#include "core/memory.h"
#include "support/guest_ram.h"
#include "support/temp_dir.h"

using KestrovanV4::GameOption;
using KestrovanV4::load_game_options;
namespace fs = std::filesystem;

namespace {

// Compared byte for byte with the start of a saved file, so the newline at the end belongs to the
// text.
const char kHeaderLine[] = "# Persistent game options (issue #5). Written by the runtime on exit.\n";

// Puts the text through a real file, since load_game_options takes a path. The load runs inside
// the return statement, while the temporary directory is still in scope, and exceptions pass
// through to the caller.
std::vector<GameOption> options_from(const std::string& text) {
  kvtest::TempDir dir;
  kvtest::write_text(dir / "game_options.toml", text);
  return load_game_options(dir / "game_options.toml");
}

// Turns the outcome into a string: the exception's what(), or a marker when the text loads. A case
// that wrongly loads therefore shows up as a plain mismatch.
std::string load_error(const std::string& text) {
  try {
    options_from(text);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(GameOptionsFile, Reads) {
  // The second address has neither the 0x prefix nor segment bits. It is still read as hex and
  // kept as written, 0xA0002, not mapped to the 0x800A0002 form.
  const auto opts = options_from(
      "title = \"ignored\"\n"
      "[[option]]\nname = \"difficulty\"\naddr = \"0x800A0000\"\nsize = 1\nmax = 3\n"
      "[[option]]\nname = \"sound\"\naddr = \"A0002\"\nsize = 2\ninit_store_pc = \"0x80012344\"\nmin = -2\nmax = 9\n"
      "[[option]]\nname = \"free\"\naddr = \"0x10\"\nsize = 0x100000001\nmin = 5\n");
  ASSERT_EQ(opts.size(), 3u);
  EXPECT_EQ(opts[0].name, "difficulty");
  EXPECT_EQ(opts[0].addr, 0x800A0000u);
  EXPECT_EQ(opts[0].size, 1u);
  EXPECT_EQ(opts[0].init_store_pc, 0u);
  // This entry gives max but no min. That is enough for a range, and the lower end becomes 0.
  EXPECT_TRUE(opts[0].has_range);
  EXPECT_EQ(opts[0].min, 0);
  EXPECT_EQ(opts[0].max, 3);
  EXPECT_EQ(opts[1].addr, 0xA0002u);
  EXPECT_EQ(opts[1].size, 2u);
  EXPECT_EQ(opts[1].init_store_pc, 0x80012344u);
  EXPECT_EQ(opts[1].min, -2);
  EXPECT_EQ(opts[1].max, 9);
  // min without max is no range; the size is taken on its low 32 bits.
  EXPECT_EQ(opts[2].size, 1u);
  EXPECT_FALSE(opts[2].has_range);
  // The file says min = 5, but without a max the value is dropped and the field stays 0.
  EXPECT_EQ(opts[2].min, 0);

  // A file without options, an empty path and a missing file all mean "no options" and must not
  // throw.
  EXPECT_TRUE(options_from("[other]\nx = 1\n").empty());
  EXPECT_TRUE(load_game_options(fs::path()).empty());
  EXPECT_TRUE(load_game_options("/nonexistent/game_options.toml").empty());
}

TEST(GameOptionsFile, Errors) {
  // Messages are compared whole, including the inner quotes and the (stoul) tail, so any rewording
  // in the loader has to be repeated here.
  const std::pair<std::string, std::string> cases[] = {
      {"[[option]]\nname = \"d\"\naddr = \"0x10\"\nsize = 3\n", "game_options [[option]] 'd' size must be 1 or 2: 3"},
      {"[[option]]\nname = \"d\"\naddr = \"0x10\"\nsize = 1\nmin = 7\nmax = 3\n", "game_options 'd' max (3) < min (7)"},
      {"[[option]]\nname = \"d\"\naddr = \"zz\"\nsize = 1\n",
       "config field 'game_options [[option]] 'd' addr': expected hex string, got 'zz' (stoul)"},
      {"[[option]]\nname = \"d\"\naddr = \"0x10\"\nsize = 1\ninit_store_pc = \"g\"\n",
       "config field 'game_options 'd' init_store_pc': expected hex string, got 'g' (stoul)"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(load_error(text), message) << text;
  // Missing keys, wrong types and broken TOML are the library's errors.
  for (const char* text : {"[[option]]\naddr = \"0x10\"\nsize = 1\n", "[[option]]\nname = \"d\"\naddr = 16\nsize = 1\n",
                           "[[option]\n", "option = 3\n"})
    EXPECT_NE(load_error(text), "<no error>") << text;
}

TEST(GameOptionsFile, ValuesPath) {
  // The id becomes the file name and an empty id falls back to "game". Ids holding a slash,
  // backslash, dot-dot or newline yield an empty path, so no id in the list below can lead out of
  // the state directory.
  EXPECT_EQ(KestrovanV4::game_options_values_path("/state", "SLUS_123"), fs::path("/state/SLUS_123.options"));
  EXPECT_EQ(KestrovanV4::game_options_values_path("/state", ""), fs::path("/state/game.options"));
  for (const char* id : {"../x", "a/b", "a\\b", "..", "a\nb"})
    EXPECT_EQ(KestrovanV4::game_options_values_path("/state", id), fs::path()) << id;
}

// ---- the armed table ---------------------------------------------------------

struct Opt {
  uint32_t addr;
  uint8_t size;
  std::string name;
  // The defaults span all of int32_t, so an option declared without limits accepts any value even
  // when arm() passes the bounds arrays.
  int32_t min = INT32_MIN;
  int32_t max = INT32_MAX;
};

class GameOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    // Guest RAM is shared by the whole process, and values left by another test would end up in
    // this test's save or report.
    kvtest::clear_guest_ram();
    values_ = dir_ / "game.options";
  }
  void TearDown() override {
    // The armed table outlives the fixture object. A null path with count 0 disarms it, so nothing
    // later can save into this test's directory.
    game_options_configure(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
    kvtest::clear_guest_ram();
  }
  // Builds the parallel arrays that game_options_configure takes, with one index per option.
  // Calling it again within a test stands for the next run of the program. With bounds false, both
  // range pointers are null.
  int arm(const std::vector<Opt>& opts, bool bounds = true) {
    addrs_.clear();
    sizes_.clear();
    names_.clear();
    mins_.clear();
    maxs_.clear();
    for (const Opt& o : opts) {
      addrs_.push_back(o.addr);
      sizes_.push_back(o.size);
      // These pointers are good only while opts lives, and callers often pass a temporary. Tests
      // read names back after arm() has returned, so they rely on the table keeping its own copy.
      names_.push_back(o.name.c_str());
      mins_.push_back(o.min);
      maxs_.push_back(o.max);
    }
    return game_options_configure(values_.c_str(), addrs_.data(), sizes_.data(), names_.data(),
                                  bounds ? mins_.data() : nullptr, bounds ? maxs_.data() : nullptr,
                                  static_cast<int>(opts.size()));
  }
  std::string json() {
    char buf[8192];
    const int n = game_options_debug_json(buf, sizeof buf);
    // The returned length leaves out the terminator. EXPECT is used because ASSERT needs a
    // function returning void.
    EXPECT_EQ(size_t(n), std::strlen(buf));
    return buf;
  }
  // Takes an offset into RAM, not a guest address: the variable at 0x800A0000 is poked at 0xA0000.
  static void poke(uint32_t phys, uint8_t v) { memory_get_ram_ptr()[phys] = v; }

  kvtest::TempDir dir_;
  fs::path values_;
  std::vector<uint32_t> addrs_;
  std::vector<uint8_t> sizes_;
  std::vector<const char*> names_;
  std::vector<int32_t> mins_, maxs_;
};

TEST_F(GameOptions, SaveWritesHeaderVersionAndValues) {
  ASSERT_EQ(arm({{0x800A0000, 1, "difficulty"}, {0x800A0010, 2, "volume"}}), 0);
  // Nothing changed and no saved file: nothing is written.
  game_options_save_now();
  EXPECT_FALSE(fs::exists(values_));

  poke(0xA0000, 2);
  // Two-byte values are little-endian: 0x34 then 0x12 is 0x1234, saved as 4660.
  poke(0xA0010, 0x34);
  poke(0xA0011, 0x12);
  game_options_save_now();
  const std::string text = kvtest::read_text(values_);
  ASSERT_EQ(std::strlen(kHeaderLine), 70u);
  EXPECT_EQ(text, std::string(kHeaderLine) + "format_version=1\ndifficulty=2\nvolume=4660\n");
  // No .tmp sibling may remain beside the finished file.
  EXPECT_FALSE(fs::exists(values_.string() + ".tmp"));

  // The next run reads them back and hands them to the store hook.
  ASSERT_EQ(arm({{0x800A0000, 1, "difficulty"}, {0x800A0010, 2, "volume"}}), 0);
  // The game is storing 0 here, and the hook answers with the saved 2 in its place.
  EXPECT_EQ(psx_game_option_store(0x800A0000, 0), 2u);
  EXPECT_EQ(psx_game_option_store(0x000A0010, 9), 4660u);  // KUSEG alias of the same variable
  // A second store to the same variable still gets the saved value, so the first one does not use
  // it up.
  EXPECT_EQ(psx_game_option_store(0xA00A0010, 9), 4660u);  // KSEG1 alias
  // This address is not in the table, so the game's own value comes back.
  EXPECT_EQ(psx_game_option_store(0x800A0004, 9), 9u);
  // With a file read, all-zero values are saved too.
  kvtest::clear_guest_ram();
  game_options_save_now();
  EXPECT_EQ(kvtest::read_text(values_), std::string(kHeaderLine) + "format_version=1\ndifficulty=0\nvolume=0\n");
}

TEST_F(GameOptions, ValuesFileLines) {
  struct Case {
    const char* name;
    std::string file;
    int32_t loaded;  // -1: nothing accepted
    const char* report;
  };
  // In the row with spaces the key is "difficulty " with a trailing blank, which counts as unknown
  // and not as rejected. In the last row difficulty=1 comes before the version line, so its
  // acceptance has to be undone: matched returns to 0 and have_file is 0 although the file opened.
  const Case cases[] = {
      {"plain", "difficulty=2\n", 2, "\"matched\":1,\"rejected\":0,\"version_rejected\":0"},
      {"hexadecimal", "difficulty=0x2\n", 2, "\"matched\":1"},
      {"octal", "difficulty=03\n", 3, "\"matched\":1"},
      {"trailing text is ignored", "difficulty=3 # was 2\r\n", 3, "\"matched\":1"},
      {"spaces keep the key from matching", "difficulty = 2\n", -1, "\"matched\":0,\"rejected\":0"},
      {"out of range", "difficulty=4\n", -1, "\"matched\":0,\"rejected\":1"},
      {"below range", "difficulty=-1\n", -1, "\"rejected\":1"},
      {"the later line wins and both count", "difficulty=1\ndifficulty=3\n", 3, "\"matched\":2"},
      {"comments, blanks and unknown keys", "# c\n\n\r\nnoequals\nother=1\ndifficulty=1\n", 1, "\"matched\":1"},
      {"current version", "format_version=1\ndifficulty=1\n", 1, "\"version_rejected\":0"},
      {"newer version refuses the whole file", "difficulty=1\nformat_version=2\ndifficulty=2\n", -1,
       "\"have_file\":0,\"fopen\":1,\"matched\":0,\"rejected\":0,\"version_rejected\":1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::write_text(values_, c.file);
    // The file has to be in place before arming. Arming also restarts the counters, otherwise the
    // counts of earlier rows would leak into this report.
    ASSERT_EQ(arm({{0x800A0000, 1, "difficulty", 0, 3}}), 0);
    // 77 lies outside the range 0 to 3, so a value passed through cannot be mistaken for a loaded
    // one.
    EXPECT_EQ(psx_game_option_store(0x800A0000, 77), c.loaded < 0 ? 77u : uint32_t(c.loaded));
    const std::string j = json();
    EXPECT_NE(j.find(c.report), std::string::npos) << j;
  }
}

TEST_F(GameOptions, TableLimits) {
  // At most 32 options are armed; a name is cut to 31 characters, and the cut
  // name matches again on the next run.
  std::vector<Opt> opts;
  // The addresses run from 0x800B0000 to 0x800B0020, and the last one belongs to opt32, the option
  // beyond the limit.
  for (uint32_t i = 0; i < 33; ++i) opts.push_back({0x800B0000 + i, 1, "opt" + std::to_string(i)});
  const std::string long_name(40, 'n');
  opts[0].name = long_name;
  ASSERT_EQ(arm(opts, false), 0);
  EXPECT_NE(json().find("\"count\":32,"), std::string::npos);
  poke(0xB0000, 5);
  poke(0xB0020, 9);  // the 33rd option's variable: not armed
  game_options_save_now();
  const std::string text = kvtest::read_text(values_);
  // The newline before and the equals sign after pin the key to exactly 31 characters; an uncut
  // name would not match.
  EXPECT_NE(text.find("\n" + long_name.substr(0, 31) + "=5\n"), std::string::npos);
  EXPECT_EQ(text.find("opt32"), std::string::npos);
  ASSERT_EQ(arm(opts, false), 0);
  EXPECT_EQ(psx_game_option_store(0x800B0000, 0), 5u);

  // 33 options in game_options.toml: all are read.
  std::string toml;
  // Starting at 10 keeps the suffix at two digits, so every address has eight. The digits are read
  // as hex, giving 0x800B0010 to 0x800B0042.
  for (int i = 0; i < 33; ++i)
    toml += "[[option]]\nname = \"o" + std::to_string(i) + "\"\naddr = \"0x800B00" + std::to_string(10 + i) +
            "\"\nsize = 1\n";
  // The limit of 32 belongs to the armed table, not to the loader.
  EXPECT_EQ(options_from(toml).size(), 33u);
}

TEST_F(GameOptions, DisarmedOrUnusableArguments) {
  kvtest::write_text(values_, "d=1\n");
  const uint32_t addr = 0x800A0000;
  const uint8_t size = 1;
  const char* name = "d";
  // Arguments that cannot be used give the passed count back, here 1 and below -4, while a table
  // that was armed gives 0. A count of 0 also returns 0, so that result alone does not prove
  // anything is armed.
  EXPECT_EQ(game_options_configure(nullptr, &addr, &size, &name, nullptr, nullptr, 1), 1);
  EXPECT_EQ(game_options_configure(values_.c_str(), &addr, &size, &name, nullptr, nullptr, 0), 0);
  EXPECT_EQ(game_options_configure(values_.c_str(), &addr, &size, &name, nullptr, nullptr, -4), -4);
  EXPECT_EQ(game_options_configure(values_.c_str(), nullptr, &size, &name, nullptr, nullptr, 1), 1);
  // A path longer than the table holds would be cut into another file's name.
  const std::string long_path = "/tmp/" + std::string(1100, 'p');
  EXPECT_EQ(game_options_configure(long_path.c_str(), &addr, &size, &name, nullptr, nullptr, 1), 1);
  EXPECT_NE(json().find("\"count\":0,"), std::string::npos);
  EXPECT_EQ(psx_game_option_store(addr, 5), 5u);
  poke(0xA0000, 1);
  game_options_save_now();  // disarmed: writes nothing
  // A save would have added the header and version lines, so this comparison notices a write even
  // though RAM holds the same value as the file.
  EXPECT_EQ(kvtest::read_text(values_), "d=1\n");

  // No values file: armed, nothing saved, and the hook passes values through.
  fs::remove(values_);
  EXPECT_EQ(game_options_configure(values_.c_str(), &addr, &size, &name, nullptr, nullptr, 1), 0);
  EXPECT_NE(json().find("\"count\":1,\"have_file\":0,\"fopen\":0"), std::string::npos);
  EXPECT_EQ(psx_game_option_store(addr, 5), 5u);
  // A state directory that cannot be written to: the save is skipped.
  const fs::path gone = dir_ / "missing" / "game.options";
  // Arming succeeds although the directory is missing. RAM still holds the 1 poked above, so the
  // save does have a value to write and only the directory stands in its way.
  EXPECT_EQ(game_options_configure(gone.c_str(), &addr, &size, &name, nullptr, nullptr, 1), 0);
  game_options_save_now();
  EXPECT_FALSE(fs::exists(gone));
}

TEST_F(GameOptions, DebugJson) {
  const std::string q = "say \"hi\"\\now";
  ASSERT_EQ(arm({{0x800A0000, 1, q, 0, 3}, {0x800A0010, 2, "vol"}}), 0);
  // "cur" is read from guest RAM when the report is made, while "loaded" and "valid" stay 0
  // because no file was read.
  poke(0xA0010, 7);
  const std::string j = json();
  const std::string path = values_.string();
  EXPECT_EQ(j, "{\"count\":2,\"have_file\":0,\"fopen\":0,\"matched\":0,\"rejected\":0,\"version_rejected\":0,"
               "\"format_version\":1,\"path\":\"" + path + "\",\"fields\":["
               "{\"name\":\"say \\\"hi\\\"\\\\now\",\"addr\":\"0x800A0000\",\"size\":1,\"min\":0,\"max\":3,"
               "\"loaded\":0,\"valid\":0,\"cur\":0},"
               "{\"name\":\"vol\",\"addr\":\"0x800A0010\",\"size\":2,\"min\":-2147483648,\"max\":2147483647,"
               "\"loaded\":0,\"valid\":0,\"cur\":7}]}");

  // Small buffers: entries that do not fit are dropped, the result never
  // claims more than it wrote, and the text stays terminated.
  for (size_t size : {j.size() + 1, j.size(), j.size() - 60, size_t(40), size_t(1)}) {
    SCOPED_TRACE(size);
    // The 16 extra bytes are a guard zone: the '#' just past the stated size must survive.
    std::vector<char> buf(size + 16, '#');
    const int n = game_options_debug_json(buf.data(), size);
    ASSERT_GE(n, 0);
    EXPECT_LT(size_t(n), size);
    EXPECT_EQ(buf[n], '\0');
    EXPECT_EQ(std::strlen(buf.data()), size_t(n));
    EXPECT_EQ(buf[size], '#');
    const std::string out(buf.data(), n);
    // From this size on the leading fields fit, so even a shortened report has to close its array
    // and object.
    if (size > 200) {
      EXPECT_EQ(out.substr(out.size() - 2), "]}");
    }
  }
  char one = 'x';
  // With size 0 there is no room even for the terminator, so the byte must stay untouched.
  EXPECT_EQ(game_options_debug_json(&one, 0), 0);
  EXPECT_EQ(one, 'x');
  EXPECT_EQ(game_options_debug_json(nullptr, 10), 0);
}

}  // namespace
