// Installing a package from a ZIP archive: archives made by python3's
// zipfile, every refusal and what it leaves on disk, and the inflater checked
// against zlib's raw inflate and zipfile's own reading.
#include <gtest/gtest.h>
#include <zlib.h>

#include <iterator>
#include <string>
#include <vector>

#include "core/crc32.h"
#include "mods/mod_deflate.h"
#include "mods/mod_file_utils.h"
#include "mods/mod_package.h"
#include "support/flush_record.h"
#include "support/temp_dir.h"
#include "support/zip_fixture.h"
#include "support/zlib_oracle.h"

namespace {
using namespace KestrovanV4;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

using Entry = kvtest::ZipEntry;

// The text ends in a complete [[feature]] table, so more tables can be appended to it;
// good_manifest() adds an overlay that refers to feature "f".
const char* kManifest =
    "format_version = 5\nid = \"hud\"\nversion = \"1.2.0\"\nname = \"HUD\"\n"
    "[[target]]\ngame_id = \"G\"\ndisc_sha256 = \"" 
    "0000000000000000000000000000000000000000000000000000000000000000\"\n"
    "[[feature]]\nid = \"f\"\nname = \"F\"\n";

// The third field of an entry holds extra settings as JSON members, such as "method": "stored";
// empty means none.
Entry manifest(const std::string& text = kManifest) { return {"manifest.toml", text, ""}; }

// The good archive's overlay payload.
const std::string kPayload = "overlay payload bytes";

// The digest is computed from kPayload, so the overlay matches its file even when the payload text
// is changed.
std::string good_manifest() {
  return std::string(kManifest) + "[[overlay]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = 0\n"
                                  "file = \"data/payload.bin\"\nsha256 = \"" +
         fingerprint_text(kPayload) + "\"\n";
}

// Each test gets its own temporary folder, with the mods root and the archives side by side in it.
// The order of the members matters: root_ is built from dir_ and manager_ from root_, and they are
// destroyed in reverse, so the folder outlives the manager.
class ModArchive : public ::testing::Test {
 protected:
  kvtest::TempDir dir_;
  fs::path root_ = dir_ / "mods";
  ModPackageManager manager_{root_};
  // Numbers the archives a0.zip, a1.zip and so on across both helpers, so that no archive in a
  // test overwrites another.
  int zips_ = 0;

  // An archive made by zipfile from `entries` (see zip_fixture.py).
  fs::path make_zip(const std::vector<Entry>& entries, const fs::path& oracle = {}) {
    const fs::path zip = dir_ / ("a" + std::to_string(zips_++) + ".zip");
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot
    // be used in a function that returns a path.
    EXPECT_TRUE(kvtest::make_zip(zip, entries, oracle));
    return zip;
  }
  // One archive per list, all made by one run of the script.
  std::vector<fs::path> make_zips(const std::vector<std::vector<Entry>>& lists) {
    std::vector<kvtest::ZipJob> jobs;
    std::vector<fs::path> zips;
    for (const std::vector<Entry>& entries : lists) {
      zips.push_back(dir_ / ("a" + std::to_string(zips_++) + ".zip"));
      jobs.push_back({zips.back(), entries, {}});
    }
    EXPECT_TRUE(kvtest::make_zips(jobs));
    return zips;
  }
  // Returns an empty string on success and the message otherwise. On a refusal it also checks that
  // the id and version outputs were not written, so a caller's values survive a failed install.
  std::string install_error(const fs::path& zip) {
    std::string id = "untouched", version = "untouched", error;
    if (manager_.install_archive(zip, &id, &version, &error)) return "";
    EXPECT_EQ(id, "untouched");
    EXPECT_EQ(version, "untouched");
    return error;
  }
  // Nothing of an installation is left: no staging folder, no package.
  void expect_nothing_left() {
    std::error_code ec;
    // The .staging folder itself may stay behind, but it must be empty.
    if (fs::exists(root_ / ".staging")) {
      EXPECT_TRUE(fs::is_empty(root_ / ".staging", ec));
    }
    EXPECT_FALSE(fs::exists(root_ / "packages"));
    EXPECT_TRUE(manager_.installed().empty());
  }
};

// Gives one entry more than asked for, because the manifest comes first: many(4096) makes 4,097
// entries and many(4095) makes 4,096.
std::vector<Entry> many(size_t files) {
  std::vector<Entry> e{manifest()};
  for (size_t i = 0; i < files; ++i) e.push_back({"f/" + std::to_string(i), "x", "\"method\": \"stored\""});
  return e;
}

TEST_F(ModArchive, StructureRefusals) {
  kvtest::write_text(dir_ / "short.zip", std::string(21, 'P'));
  EXPECT_EQ(install_error(dir_ / "short.zip"), "not a ZIP archive");
  EXPECT_EQ(install_error(dir_ / "missing.zip"), "cannot open " + (dir_ / "missing.zip").string());

  // The limit is 268435456 bytes (256 MiB) for all entries together, so the manifest's size is
  // taken off. With `rest` the total is exactly the limit, and with `over` it is one byte more.
  const std::string rest = std::to_string(268435456 - std::string(kManifest).size());
  const std::string over = std::to_string(268435456 - std::string(kManifest).size() + 1);
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string error;
  };
  // "patch" changes what the archive declares about an entry, not its data. The entry that just
  // meets the size limit therefore passes that check and fails later, when its single byte does
  // not inflate to the declared size. An empty error marks the case whose message holds a path and
  // is matched in parts.
  const Case cases[] = {
      {"4,097 entries", many(4096), "ZIP central directory is invalid"},
      {"size limit passes", {manifest(), {"big", "x", "\"patch\": {\"size\": " + rest + "}"}},
       "cannot inflate ZIP entry: big"},
      {"one byte over", {manifest(), {"big", "x", "\"patch\": {\"size\": " + over + "}"}},
       "expanded archive exceeds the size limit"},
      {"encrypted", {manifest(), {"e", "x", "\"patch\": {\"flags\": 1}"}}, "encrypted ZIP entries are not supported"},
      {"method 12", {manifest(), {"b", "x", "\"method\": \"bzip2\""}}, "ZIP compression method is not supported"},
      {"manifest in a folder", {{"sub/manifest.toml", kManifest, ""}}, "archive root does not contain manifest.toml"},
      {"manifest as a folder", {{"manifest.toml/", "", ""}}, "archive root does not contain manifest.toml"},
      {"stored sizes differ", {manifest(), {"s", "abc", "\"method\": \"stored\", \"patch\": {\"size\": 2}"}},
       "stored ZIP entry has inconsistent size"},
      {"wrong checksum", {manifest(), {"c", "abc", "\"patch\": {\"crc\": true}"}}, "ZIP entry checksum failed: c"},
      {"one byte short", {manifest(), {"d", "abcdef", "\"patch\": {\"size\": 7}"}}, "cannot inflate ZIP entry: d"},
      {"one byte long", {manifest(), {"d", "abcdef", "\"patch\": {\"size\": 5}"}}, "cannot inflate ZIP entry: d"},
      {"10 bytes declared, 1 MiB inside",
       {manifest(), {"bomb", "", "\"zeros\": 1048576, \"patch\": {\"size\": 10}"}}, "cannot inflate ZIP entry: bomb"},
      {"bad manifest", {manifest("format_version = 9\n")}, ""},
      {"no entries", {}, "archive root does not contain manifest.toml"},
  };
  std::vector<std::vector<Entry>> lists;
  for (const Case& c : cases) lists.push_back(c.entries);
  const std::vector<fs::path> zips = make_zips(lists);
  // The loop indexes `cases` by archive number, so the two counts must agree first.
  ASSERT_EQ(zips.size(), std::size(cases));
  for (size_t i = 0; i < zips.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string error = install_error(zips[i]);
    if (c.error.empty()) {  // the manifest reader's message, naming the staged file
      EXPECT_NE(error.find("/.staging/install-"), std::string::npos) << error;
      EXPECT_NE(error.find("/manifest.toml: "), std::string::npos) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
    // All cases share one manager and one mods root, so anything left by a refusal would also
    // disturb the cases after it.
    expect_nothing_left();
  }
}

TEST_F(ModArchive, FourThousandNinetySixEntriesInstall) {
  EXPECT_EQ(install_error(make_zip(many(4095))), "");
  // The names count from 0, so the last of the 4,095 files is f/4094.
  EXPECT_TRUE(fs::exists(root_ / "packages/hud/1.2.0/f/4094"));
}

TEST_F(ModArchive, UnsafeNamesAndLinksAreRefused) {
  // The modes are Unix st_mode values: octal 0120000 is the symbolic link type and 0010000 the
  // FIFO type, with the permissions in the low bits. They are written in decimal because JSON has
  // no octal, so 0120777 becomes 41471.
  const std::string link = "\"mode\": " + std::to_string(0120777);
  struct Case {
    std::string name;  // as refused
    Entry entry;
  };
  // The names differ from the entries where backslashes are turned into slashes before the check:
  // "\x" is refused as "/x".
  const Case cases[] = {
      {"../x", {"../x", "x", ""}},
      {"a/../../x", {"a/../../x", "x", ""}},
      {"/x", {"/x", "x", ""}},
      {"/x", {"\\x", "x", ""}},
      {"C:x", {"C:x", "x", ""}},
      {"", {"gone", "x", "\"patch\": {\"empty_name\": true}"}},
      {"evil", {"evil", "/etc", link}},
      {"fifo", {"fifo", "", "\"mode\": " + std::to_string(010644)}},
      {"d/f", {"d\\f", "again", ""}},  // the same name as d/f after slash conversion
      {"d/./f", {"d/./f", "again", ""}},
  };
  std::vector<std::vector<Entry>> lists;
  // Every archive has d/f ahead of the tested entry, so that the last two cases have a name to
  // collide with. It has evil/passwd after it, which would be written through the "evil" link if
  // that link were created.
  for (const Case& c : cases) lists.push_back({manifest(), {"d/f", "first", ""}, c.entry, {"evil/passwd", "x", ""}});
  const std::vector<fs::path> zips = make_zips(lists);
  ASSERT_EQ(zips.size(), std::size(cases));
  for (size_t i = 0; i < zips.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.entry.name);
    EXPECT_EQ(install_error(zips[i]), "unsafe ZIP path: " + c.name);
    expect_nothing_left();
    // Beside the mods root only the test's archives and their specs.
    for (const auto& e : fs::directory_iterator(dir_.path()))
      EXPECT_TRUE(e.path() == root_ || e.path().extension() == ".zip" || e.path().extension() == ".json")
          << e.path();
    EXPECT_FALSE(fs::exists(root_ / "x"));
    EXPECT_FALSE(fs::exists(root_ / "evil"));
  }
}

TEST_F(ModArchive, GoodArchiveInstallsOnceAndTheRecordPointsAtThePublishedFolder) {
  // The entries cover a bare folder, a backslash name that must end up as data/payload.bin, an
  // empty file, and both stored and deflated data.
  const fs::path zip = make_zip({{"manifest.toml", good_manifest(), ""},
                                 {"a/", "", ""},
                                 {"data\\payload.bin", kPayload, "\"method\": \"stored\""},
                                 {"empty.txt", "", ""},
                                 {"docs/readme.txt", std::string(5000, 'r'), "\"level\": 9"}});
  std::string id, version, error;
  ASSERT_TRUE(manager_.install_archive(zip, &id, &version, &error)) << error;
  EXPECT_EQ(id, "hud");
  EXPECT_EQ(version, "1.2.0");
  const fs::path published = root_ / "packages/hud/1.2.0";
  EXPECT_TRUE(fs::is_directory(published / "a"));
  EXPECT_EQ(kvtest::read_text(published / "data/payload.bin"), kPayload);
  EXPECT_EQ(fs::file_size(published / "empty.txt"), 0u);
  EXPECT_EQ(kvtest::read_text(published / "docs/readme.txt"), std::string(5000, 'r'));
  EXPECT_TRUE(fs::is_empty(root_ / ".staging"));

  const ModPackage& p = manager_.installed().at("hud").at("1.2.0");
  // The manifest was read in the staging folder, but the record must name the published one: the
  // staging folder is gone after the rename, and paths into it would point at nothing.
  EXPECT_EQ(p.directory, published);
  ASSERT_EQ(p.overlays.size(), 1u);
  EXPECT_EQ(p.overlays[0].file, published / "data/payload.bin");
  EXPECT_TRUE(fs::exists(p.overlays[0].file));

  // A second install is refused and the first stays as it was.
  const std::string before = kvtest::read_text(published / "docs/readme.txt");
  // The refusal must come without touching the published files and must clean up its own staging
  // folder.
  EXPECT_EQ(install_error(zip), "package version is already installed");
  EXPECT_EQ(kvtest::read_text(published / "docs/readme.txt"), before);
  EXPECT_EQ(kvtest::read_text(published / "manifest.toml"), good_manifest());
  EXPECT_TRUE(fs::is_empty(root_ / ".staging"));

  // The store finds it where it was published.
  ModPackageManager again(root_);
  // A new manager has no record of the install, so what it reports comes from the disk alone.
  ASSERT_TRUE(again.scan(&error)) << error;
  EXPECT_EQ(again.installed().at("hud").at("1.2.0").overlays[0].file, published / "data/payload.bin");
}

// Every installed file and folder is on the disk before the package comes
// into view, and the folder it is published into after; on a first install
// the new packages/ and packages/<id>/ folders reach the disk with their
// entries too.
TEST_F(ModArchive, AnInstallIsFlushedBeforeAndAfterItsRename) {
  const fs::path zip = make_zip({{"manifest.toml", good_manifest(), ""},
                                 {"data/payload.bin", kPayload, "\"method\": \"stored\""},
                                 {"docs/readme.txt", "r", ""}});
  // Has to be in place before the install starts, or the flushes looked up below would be missed.
  kvtest::FlushRecord flushed;
  std::string id, version, error;
  ASSERT_TRUE(manager_.install_archive(zip, &id, &version, &error)) << error;
  const auto& all = flushed.all();
  // The first flush whose path ends in `tail`, or -1. Only the end is compared, because the
  // staging folder's name depends on the archive.
  auto at = [&](const std::string& tail) {
    for (size_t i = 0; i < all.size(); ++i)
      if (all[i].size() >= tail.size() && all[i].compare(all[i].size() - tail.size(), tail.size(), tail) == 0)
        return int(i);
    return -1;
  };
  // The last such flush. The index is compared before it is decremented, so the unsigned counter
  // stops at 0 instead of wrapping round.
  auto last_at = [&](const std::string& tail) {
    for (size_t i = all.size(); i-- > 0;)
      if (all[i].size() >= tail.size() && all[i].compare(all[i].size() - tail.size(), tail.size(), tail) == 0)
        return int(i);
    return -1;
  };
  const int manifest = at("/manifest.toml"), readme = at("/docs/readme.txt"), docs = at("/docs");
  ASSERT_GE(manifest, 0);
  ASSERT_GE(readme, 0);
  ASSERT_GE(docs, 0);
  // The recorded path is the one in use at the time of the flush, so a path inside .staging means
  // that the file had not been published yet.
  EXPECT_NE(all[size_t(manifest)].find("/.staging/"), std::string::npos) << "flushed before the rename";
  EXPECT_TRUE(flushed.saw_folder(root_ / "packages/hud"));
  // The last flush is the one compared, since the folder may also be flushed earlier. Only one
  // that follows the files' flushes can cover the renamed entry.
  EXPECT_GT(last_at("/packages/hud"), manifest);
  EXPECT_TRUE(flushed.saw_folder(root_ / "packages")) << "it holds the new hud/";
  EXPECT_TRUE(flushed.saw_folder(root_)) << "it holds the new packages/";
}

TEST_F(ModArchive, LeftoverStagingFolderIsReportedAndKept) {
  const fs::path zip = make_zip({manifest()});
  Bytes bytes;
  ASSERT_TRUE(read_file(zip, bytes, nullptr));
  // The staging folder is named after the CRC-32 of the archive's bytes, in decimal. The same
  // archive therefore always stages to the same path, and that is how a leftover from an
  // interrupted install is met again.
  const fs::path staging = root_ / ".staging" / ("install-" + std::to_string(crc32_compute(bytes.data(), bytes.size())));
  kvtest::write_text(staging / "half.bin", "left by a crash");
  EXPECT_EQ(install_error(zip), "install staging path already exists; remove " + staging.string());
  EXPECT_EQ(kvtest::read_text(staging / "half.bin"), "left by a crash");
  EXPECT_FALSE(fs::exists(root_ / "packages"));
}

TEST_F(ModArchive, EntriesInflateLikeZlibAndZipfile) {
  // Of every 3,000 bytes, the first 1,000 are noise and the other 2,000 repeat a 20-character
  // phrase, so that one entry holds both data that barely shrinks and long runs of matches.
  std::string mixed;
  uint32_t x = 12345;
  for (int i = 0; i < 200000; ++i) {
    // A linear congruential generator with a fixed seed; the unsigned product wraps at 32 bits, so
    // the data is the same on every run.
    x = x * 1103515245u + 12345u;
    mixed += (i / 1000) % 3 == 0 ? static_cast<char>(x >> 24) : "the quick brown fox "[i % 20];
  }
  std::vector<Entry> entries{manifest()};
  int n = 0;
  // Four levels by four texts give entries e0 to e15. The 300-byte text lies within the first
  // 1,000 bytes of `mixed`, so it is noise only.
  for (const char* level : {"0", "1", "6", "9"})
    for (const std::string& text : {std::string("a"), std::string(70000, 'z'), mixed, mixed.substr(0, 300)})
      entries.push_back({"e" + std::to_string(n++), text, std::string("\"level\": ") + level});
  const fs::path oracle = dir_ / "oracle";
  const fs::path zip = make_zip(entries, oracle);
  std::string error;
  ASSERT_TRUE(manager_.install_archive(zip, nullptr, nullptr, &error)) << error;
  // The oracle's files are numbered by position in `entries`, so the loop starts at 1 to skip the
  // manifest.
  for (size_t i = 1; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i].name);
    Bytes raw, wanted, ours, theirs;
    ASSERT_TRUE(read_file(oracle / (std::to_string(i) + ".raw"), raw, nullptr));
    ASSERT_TRUE(read_file(oracle / (std::to_string(i) + ".out"), wanted, nullptr));
    // The same raw stream goes through our inflater and through zlib, and both must give zipfile's
    // bytes. If only `theirs` differed, the fixture would be at fault rather than the inflater.
    ASSERT_TRUE(inflate_deflate(raw.data(), raw.size(), wanted.size(), ours));
    ASSERT_TRUE(kvtest::zlib_raw_inflate(raw.data(), raw.size(), wanted.size(), theirs));
    EXPECT_EQ(ours, wanted);
    EXPECT_EQ(theirs, wanted);
    // The installed file is compared too, which covers the way from the archive entry to the disk
    // and not just the inflater.
    Bytes extracted;
    ASSERT_TRUE(read_file(root_ / "packages/hud/1.2.0" / entries[i].name, extracted, nullptr));
    EXPECT_EQ(extracted, wanted);
  }
}

TEST(ModInflate, MalformedStreams) {
  struct Case {
    const char* name;
    Bytes stream;
    size_t expected;
  };
  // The low bit of a block's first byte marks the final block and the next two bits give its type,
  // so 0x07 is final with type 3. A stored block then has its length and the complement of it, low
  // byte first: 3 is 03 00 and FC FF. The case with 00 00 in place of the complement fails on
  // that.
  const Case cases[] = {
      {"empty input", {}, 0},
      {"block type 3", {0x07}, 0},
      {"stored length check", {0x01, 0x03, 0x00, 0x00, 0x00, 'a', 'b', 'c'}, 3},
      {"stored ends early", {0x01, 0x03, 0x00, 0xFC, 0xFF, 'a'}, 3},
      {"stored longer than expected", {0x01, 0x03, 0x00, 0xFC, 0xFF, 'a', 'b', 'c'}, 2},
      // Fixed codes: a match of length 3 at distance 1 before any literal.
      {"distance beyond output", {0x03, 0x02, 0x00}, 3},
      {"not final and then nothing", {0x00, 0x00, 0x00, 0xFF, 0xFF}, 0},
      // Dynamic block with every code-length length 7: over-subscribed.
      {"over-subscribed code", {0x05, 0xE0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out;
    EXPECT_FALSE(inflate_deflate(c.stream.data(), c.stream.size(), c.expected, out));
    // Output made before the error was found may stay in the buffer, but never more than the
    // declared size.
    EXPECT_LE(out.size(), c.expected);
  }
  Bytes out;
  // The same bytes as in the "longer than expected" case, now with the right size: that case fails
  // because of the size alone.
  const Bytes stored{0x01, 0x03, 0x00, 0xFC, 0xFF, 'a', 'b', 'c'};
  EXPECT_TRUE(inflate_deflate(stored.data(), stored.size(), 3, out));
  EXPECT_EQ(out, (Bytes{'a', 'b', 'c'}));
}

TEST(ModInflate, ADeclaredSizeBoundsTheWork) {
  // 1 MiB of zeros declared as 10 bytes: refused at the eleventh byte,
  // never holding more than the declared size.
  Bytes zeros(1 << 20, 0), packed(compressBound(zeros.size()));
  // Zero initialization leaves the allocator pointers null, which makes zlib use its own.
  z_stream s{};
  // Negative window bits ask for raw deflate without zlib's header and trailer, the form in which
  // ZIP stores its entries.
  ASSERT_EQ(deflateInit2(&s, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  s.next_in = zeros.data();
  s.avail_in = static_cast<uInt>(zeros.size());
  s.next_out = packed.data();
  s.avail_out = static_cast<uInt>(packed.size());
  // The buffer was sized with compressBound so that one call with Z_FINISH can complete the
  // stream.
  ASSERT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  packed.resize(s.total_out);
  deflateEnd(&s);
  Bytes out;
  EXPECT_FALSE(inflate_deflate(packed.data(), packed.size(), 10, out));
  EXPECT_LE(out.size(), 10u);
  // The buffer may be up to one chunk larger than the declared size, but must not grow towards the
  // 1 MiB that the stream holds.
  EXPECT_LE(out.capacity(), 10u + kInflateChunk);
  // A huge declared size is not an allocation either.
  EXPECT_FALSE(inflate_deflate(packed.data(), packed.size(), size_t(1) << 40, out));
  // The declared size is 1 TiB but the stream ends after 1 MiB, so it is refused as too short. The
  // buffer may only follow the bytes really produced: at most twice that output plus one chunk.
  EXPECT_LE(out.capacity(), 2 * zeros.size() + kInflateChunk);
  // With its true size the same stream inflates, so the two refusals above come from the declared
  // sizes and not from the data.
  EXPECT_TRUE(inflate_deflate(packed.data(), packed.size(), zeros.size(), out));
  EXPECT_EQ(out, zeros);
}

}  // namespace
