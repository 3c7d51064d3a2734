// ISO 9660 access: the primary volume descriptor, directory records and
// listings (sector boundaries, malformed lengths), file lookup and reading,
// and images whose directory or file extents do not fit the image.
#include <gtest/gtest.h>

#include "disc/iso_reader.h"
#include "disc_test_support.h"
#include "support/temp_dir.h"

using namespace disc_test;
using PS1::ISOFileEntry;
using PS1::ISOReader;

namespace {

std::vector<std::string> names(const std::vector<ISOFileEntry>& entries) {
  std::vector<std::string> out;
  for (const ISOFileEntry& e : entries) out.push_back(e.name);
  return out;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(IsoVolumeDescriptor, VolumeIdentifierLosesBlanksAndZeros) {
  struct Case {
    std::string field;
    std::string expected;
  } cases[] = {
      {"MY GAME", "MYGAME"},
      {std::string("A\0B C\0", 6), "ABC"},
      {"", ""},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"},
  };
  kvtest::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    CookedImage img(20);
    img.pvd(c.field, 18, 2048);
    ISOReader r;
    ASSERT_TRUE(r.Open(img.save(dir / "v.iso").string()));
    EXPECT_EQ(r.GetVolumeID(), c.expected);
  }
}

TEST(IsoVolumeDescriptor, VersionByteIsNotChecked) {
  kvtest::TempDir dir;
  CookedImage img(20);
  img.pvd("DISC", 18, 2048, /*version=*/7);
  ISOReader r;
  ASSERT_TRUE(r.Open(img.save(dir / "v.iso").string()));
  EXPECT_EQ(r.GetVolumeID(), "DISC");
  uint32_t lba = 0, size = 0;
  r.GetRootDirectory(&lba, &size);
  EXPECT_EQ(lba, 18u);
  EXPECT_EQ(size, 2048u);
}

TEST(IsoVolumeDescriptor, MissingDescriptorStillOpens) {
  struct Case {
    const char* label;
    uint32_t sectors;
    uint8_t type;
    const char* ident;
    const char* message;
  } cases[] = {
      {"SupplementaryType", 20, 2, "CD001", "no ISO 9660 primary volume descriptor"},
      {"OtherStandard", 20, 1, "CD002", "no ISO 9660 primary volume descriptor"},
      {"TooShort", 16, 1, "CD001", "cannot be read (the image holds 16 sectors)"},
  };
  kvtest::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    CookedImage img(c.sectors);
    if (c.sectors > 16) {
      img.pvd("DISC", 18, 2048);
      img.sector(16)[0] = c.type;
      std::memcpy(img.sector(16) + 1, c.ident, 5);
    }
    ISOReader r;
    ASSERT_TRUE(r.Open(img.save(dir / "v.iso").string()));
    EXPECT_EQ(r.GetVolumeID(), "");
    uint32_t lba = 1, size = 1;
    r.GetRootDirectory(&lba, &size);
    EXPECT_EQ(lba, 0u);
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(contains(r.LastError(), c.message)) << r.LastError();
    EXPECT_TRUE(r.ListFiles("").empty());
    ISOFileEntry e;
    EXPECT_FALSE(r.FindFile("SYSTEM.CNF", e));
  }
}

TEST(IsoDirectoryRecord, ParseRecord) {
  struct Case {
    const char* label;
    std::string id;
    int length;     // -1: fitted to the identifier
    int id_length;  // -1: the identifier's size
    bool ok;
    const char* name;
  } cases[] = {
      {"VersionCut", "SYSTEM.CNF;1", -1, -1, true, "SYSTEM.CNF"},
      {"TrailingDotKept", "README.;1", -1, -1, true, "README."},
      {"NoVersion", "PLAIN", -1, -1, true, "PLAIN"},
      {"SingleCharacter", "A", -1, -1, true, "A"},
      {"Self", std::string(1, '\0'), -1, -1, true, "."},
      {"Parent", std::string(1, '\1'), -1, -1, true, ".."},
      {"TooShort", "X", 32, -1, false, ""},
      {"EmptyIdentifier", "", 34, 0, false, ""},
      // An identifier that claims more than the record holds is cut at its end.
      {"IdentifierPastRecord", "LONGNAME.BIN", 40, 200, true, "LONGNAM"},
      {"IdentifierOutsideRecord", "", 33, 5, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    CookedImage img(1);
    img.record(0, 0, c.id, 1234, 5678, true, c.length, c.id_length);
    ISOFileEntry e;
    ASSERT_EQ(ISOReader::ParseDirectoryRecord(img.sector(0), e), c.ok);
    if (c.ok) {
      EXPECT_EQ(e.name, c.name);
      EXPECT_EQ(e.lba, 1234u);
      EXPECT_EQ(e.size, 5678u);
      EXPECT_TRUE(e.is_directory);
    }
  }
  const uint8_t both[8] = {0x78, 0x56, 0x34, 0x12, 0x12, 0x34, 0x56, 0x78};
  EXPECT_EQ(ISOReader::Read733(both), 0x12345678u);
  ISOFileEntry e;
  EXPECT_FALSE(ISOReader::ParseDirectoryRecord(nullptr, e));
}

// A small hand-laid file system:
//   18      root: SYSTEM.CNF, EMPTY (size 0), DATA (2 sectors), A, NOTE.
//   20      SYSTEM.CNF's data
//   21      EMPTY's one sector, holding INSIDE.TXT
//   22-23   DATA: FILE1.BIN, zero padding, then in 23 FILE2.BIN and LAST.BIN,
//           which ends exactly at the end of the directory
class IsoListing : public ::testing::Test {
 protected:
  void SetUp() override {
    img.pvd("HAND", 18, 2048);
    size_t off = img.dots(18, 18, 2048, 18);
    off = img.record(18, off, "SYSTEM.CNF;1", 20, 100, false);
    off = img.record(18, off, "EMPTY", 21, 0, true);
    data_record = off;
    off = img.record(18, off, "DATA", 22, 4096, true);
    off = img.record(18, off, "A", 20, 1, false);
    img.record(18, off, "NOTE.;1", 20, 2, false);
    std::memcpy(img.sector(20), "BOOT = cdrom:\\X.EXE;1\n", 22);

    img.dots(21, 21, 0, 18);
    img.record(21, 68, "INSIDE.TXT;1", 20, 10, false);

    off = img.dots(22, 22, 4096, 18);
    img.record(22, off, "FILE1.BIN;1", 20, 5, false);
    off = img.record(23, 0, "FILE2.BIN;1", 20, 6, false);
    const int last_len = int(2048 - off);
    img.record(23, off, "LAST.BIN;1", 20, 7, false, last_len);
  }
  void open(ISOReader& r) { ASSERT_TRUE(r.Open(img.save(dir / "hand.iso").string())); }
  kvtest::TempDir dir;
  CookedImage img{30};
  size_t data_record = 0;  // offset of DATA's record in the root
};

TEST_F(IsoListing, RootAndSubdirectories) {
  ISOReader r;
  ASSERT_TRUE(r.Open(img.save(dir / "hand.iso").string()));
  using V = std::vector<std::string>;
  EXPECT_EQ(names(r.ListFiles("")), (V{"SYSTEM.CNF", "EMPTY", "DATA", "A", "NOTE."}));
  EXPECT_EQ(names(r.ListFiles("data")), (V{"FILE1.BIN", "FILE2.BIN", "LAST.BIN"}));
  EXPECT_EQ(names(r.ListFilesByLBA(22, 4096)), (V{"FILE1.BIN", "FILE2.BIN", "LAST.BIN"}));
  // A root subdirectory of size 0 is read as one sector through its name,
  // but an extent of size 0 lists nothing.
  EXPECT_EQ(names(r.ListFiles("EMPTY")), (V{"INSIDE.TXT"}));
  EXPECT_TRUE(r.ListFilesByLBA(21, 0).empty());
  EXPECT_TRUE(r.ListFilesByLBA(0, 2048).empty());
  // Files are not directories, and only root subdirectories can be named.
  EXPECT_TRUE(r.ListFiles("SYSTEM.CNF").empty());
  EXPECT_TRUE(r.ListFiles("DATA/SUB").empty());
  EXPECT_TRUE(r.ListFiles("NOPE").empty());
  // The size limits the walk: one sector of DATA holds only FILE1.BIN.
  EXPECT_EQ(names(r.ListFilesByLBA(22, 2048)), (V{"FILE1.BIN"}));
}

TEST_F(IsoListing, MalformedRecords) {
  // Sector 24: a short record (skipped), a good one, seven long ones, then
  // one whose length runs past the directory's end, which ends the listing
  // before it.
  size_t off = img.dots(24, 24, 2048, 18);
  off = img.record(24, off, "", 0, 0, false, 20, 0);
  off = img.record(24, off, "GOOD.BIN;1", 20, 1, false);
  for (int i = 0; i < 7; ++i) off = img.record(24, off, "F" + std::to_string(i), 20, 1, false, 254);
  ASSERT_EQ(off, 1910u);
  img.record(24, off, "TAIL.BIN;1", 20, 1, false, 254);
  // Sectors 25-26: a directory whose second sector starts with a zero byte,
  // which ends the listing although a record follows in that sector.
  size_t off2 = img.dots(25, 25, 4096, 18);
  img.record(25, off2, "FIRST.BIN;1", 20, 1, false);
  img.record(26, 100, "HIDDEN.BIN;1", 20, 1, false);

  ISOReader r;
  open(r);
  using V = std::vector<std::string>;
  EXPECT_EQ(names(r.ListFilesByLBA(24, 2048)),
            (V{"GOOD.BIN", "F0", "F1", "F2", "F3", "F4", "F5", "F6"}));
  EXPECT_EQ(names(r.ListFilesByLBA(25, 4096)), (V{"FIRST.BIN"}));
}

TEST_F(IsoListing, OversizedAndOutOfImageExtents) {
  // Directory extents that the image cannot hold are refused before anything
  // is allocated or read; the error says why.
  struct Case {
    const char* label;
    uint32_t lba, size;
    const char* message;
  } cases[] = {
      {"PastEnd", 29, 4096, "lies beyond the image's 30 sectors"},
      {"FarPastEnd", 100000, 2048, "lies beyond"},
      {"LastLba", 0xFFFFFFFFu, 2048, "lies beyond"},
      {"Huge", 18, 0xFFFFF800u, "claims"},
      {"JustTooLarge", 18, PS1::kMaxDirectoryBytes + 1, "claims"},
  };
  ISOReader r;
  open(r);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_TRUE(r.ListFilesByLBA(c.lba, c.size).empty());
    EXPECT_TRUE(contains(r.LastError(), c.message)) << r.LastError();
  }
  EXPECT_FALSE(r.ListFilesByLBA(18, 2048).empty());
  EXPECT_EQ(r.LastError(), "");
}

TEST_F(IsoListing, RootOrSubdirectoryBeyondImage) {
  img.pvd("HAND", 5000, 2048);
  ISOReader r;
  open(r);
  EXPECT_EQ(r.GetVolumeID(), "HAND");
  ISOFileEntry e;
  EXPECT_FALSE(r.FindFile("SYSTEM.CNF", e));
  EXPECT_TRUE(contains(r.LastError(), "beyond")) << r.LastError();
  uint8_t buf[16];
  EXPECT_EQ(r.ReadFile("SYSTEM.CNF", buf, sizeof buf), 0u);

  img.pvd("HAND", 18, 0x7FFFFFFF);  // a root the size of a large disc
  ISOReader huge;
  open(huge);
  EXPECT_TRUE(huge.ListFiles("").empty());
  EXPECT_TRUE(contains(huge.LastError(), "claims")) << huge.LastError();

  img.pvd("HAND", 18, 2048);
  img.record(18, data_record, "DATA", 0xFFFFFFF0u, 4096, true);
  ISOReader sub;
  open(sub);
  EXPECT_TRUE(sub.ListFiles("DATA").empty());
  EXPECT_TRUE(contains(sub.LastError(), "beyond")) << sub.LastError();
  EXPECT_FALSE(sub.FindFile("DATA/FILE1.BIN", e));
}

TEST_F(IsoListing, FileExtentBeyondImageReadsShort) {
  // A file that starts inside the image and runs past its end, and one whose
  // extent would wrap past the last LBA to the start of the disc.
  size_t off = img.dots(24, 24, 2048, 18);
  off = img.record(24, off, "RUNS.BIN;1", 28, 5 * 2048, false);
  img.record(24, off, "WRAP.BIN;1", 0xFFFFFFFFu, 3 * 2048, false);
  img.record(18, data_record, "DATA", 24, 2048, true);
  std::memset(img.sector(28), 0x11, 2048);
  std::memset(img.sector(29), 0x22, 2048);
  std::memset(img.sector(0), 0x33, 2048);
  ISOReader r;
  open(r);

  std::vector<uint8_t> buf(5 * 2048, 0);
  EXPECT_EQ(r.ReadFile("DATA/RUNS.BIN", buf.data(), buf.size()), 2u * 2048);
  EXPECT_EQ(buf[0], 0x11);
  EXPECT_EQ(buf[2048], 0x22);
  EXPECT_EQ(buf[4096], 0x00);
  EXPECT_TRUE(contains(r.LastError(), "runs past the end of the image")) << r.LastError();

  std::fill(buf.begin(), buf.end(), 0);
  EXPECT_EQ(r.ReadFile("DATA/WRAP.BIN", buf.data(), buf.size()), 0u);
  EXPECT_EQ(buf[0], 0x00);  // sector 0 was not read in its place
  EXPECT_EQ(r.GetFileSize("DATA/WRAP.BIN"), 3u * 2048);
}

// Lookup and reading on a disc packed by the image builder.
class IsoFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    notes = pattern(4000, 9);
    b = build_disc(dir.path(), {{"SYSTEM.CNF", bytes_of("BOOT = cdrom:\\PSX.EXE;1\n")},
                                {"DATA/NOTES.TXT", notes},
                                {"DATA/SUB/DEEP.TXT", bytes_of("deep")},
                                {"EMPTY.BIN", {}}});
    ASSERT_TRUE(r.Open(b.iso.string()));
  }
  kvtest::TempDir dir;
  std::vector<uint8_t> notes;
  BuiltDisc b;
  ISOReader r;
};

TEST_F(IsoFiles, FindFile) {
  struct Case {
    const char* path;
    bool found;
    const char* name;
    bool directory;
  } cases[] = {
      {"SYSTEM.CNF", true, "SYSTEM.CNF", false},
      {"system.cnf", true, "SYSTEM.CNF", false},
      {"/SYSTEM.CNF", true, "SYSTEM.CNF", false},
      {"\\system.cnf", true, "SYSTEM.CNF", false},
      {"DATA/NOTES.TXT", true, "NOTES.TXT", false},
      {"DATA\\NOTES.TXT", true, "NOTES.TXT", false},
      {"data/notes.txt", true, "NOTES.TXT", false},
      {"DATA", true, "DATA", true},
      {"DATA/SUB", true, "SUB", true},
      // One directory level only; names carry no version.
      {"DATA/SUB/DEEP.TXT", false, "", false},
      {"A/B/C.BIN", false, "", false},
      {"SYSTEM.CNF;1", false, "", false},
      {"NOTES.TXT", false, "", false},
      {"DATA/", false, "", false},
      {"", false, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ISOFileEntry e;
    ASSERT_EQ(r.FindFile(c.path, e), c.found);
    if (!c.found) {
      EXPECT_FALSE(r.LastError().empty());
      continue;
    }
    EXPECT_EQ(e.name, c.name);
    EXPECT_EQ(e.is_directory, c.directory);
  }
}

TEST_F(IsoFiles, ReadFileAndSize) {
  struct Case {
    const char* path;
    uint64_t max;
    uint64_t expected;
  } cases[] = {
      {"DATA/NOTES.TXT", 2047, 2047}, {"DATA/NOTES.TXT", 10000, 4000},
      {"DATA/NOTES.TXT", 4000, 4000}, {"DATA/NOTES.TXT", 0, 0},
      {"EMPTY.BIN", 100, 0},          {"MISSING.TXT", 100, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.max));
    std::vector<uint8_t> buf(12000, 0xEE);
    EXPECT_EQ(r.ReadFile(c.path, buf.data(), c.max), c.expected);
    if (c.expected) {
      EXPECT_EQ(std::memcmp(buf.data(), notes.data(), size_t(c.expected)), 0);
    }
    EXPECT_EQ(buf[size_t(c.expected)], 0xEE);  // nothing written past the count
  }
  EXPECT_EQ(r.ReadFile("DATA/NOTES.TXT", nullptr, 100), 0u);
  EXPECT_EQ(r.GetFileSize("DATA/NOTES.TXT"), 4000u);
  EXPECT_EQ(r.GetFileSize("system.cnf"), 24u);
  EXPECT_EQ(r.GetFileSize("MISSING.TXT"), 0u);
  r.Close();
  uint8_t buf[16];
  EXPECT_EQ(r.ReadFile("SYSTEM.CNF", buf, sizeof buf), 0u);
  EXPECT_TRUE(r.ListFiles("").empty());
}

TEST_F(IsoFiles, TruncatedImages) {
  // The cooked image cut inside DATA/NOTES.TXT, after its first sector
  // (a cut inside a sector is refused at the open): the listing still
  // works, the file reads short and says why.
  ISOFileEntry e;
  ASSERT_TRUE(r.FindFile("DATA/NOTES.TXT", e));
  std::vector<uint8_t> iso = read_bytes(b.iso);
  iso.resize(size_t(e.lba + 1) * 2048);
  write_bytes(dir / "cut.iso", iso);
  ISOReader cut;
  ASSERT_TRUE(cut.Open((dir / "cut.iso").string()));
  std::vector<uint8_t> buf(4000);
  EXPECT_EQ(cut.ReadFile("DATA/NOTES.TXT", buf.data(), buf.size()), 2048u);
  EXPECT_TRUE(contains(cut.LastError(), "runs past the end")) << cut.LastError();

  // The raw image cut before the volume descriptor, at a sector boundary
  // and inside a sector.
  // A cut at a sector boundary opens and has no volume; a cut inside a
  // sector does not open at all.
  struct Case {
    size_t bytes;
    bool opens;
    const char* message;
  } cases[] = {
      {2352 * 10, true, "cannot be read (the image holds 10 sectors)"},
      {2352 * 17 + 1000, false, "is 40984 bytes, not a whole number of 2352-byte sectors"},
      {100, false, "is 100 bytes, not a whole number of 2352-byte sectors"},
  };
  std::vector<uint8_t> bin = read_bytes(b.bin);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::vector<uint8_t> part(bin.begin(), bin.begin() + std::ptrdiff_t(c.bytes));
    write_bytes(b.bin, part);
    ISOReader raw;
    ASSERT_EQ(raw.Open(b.cue.string()), c.opens) << raw.LastError();
    EXPECT_EQ(raw.GetVolumeID(), "");
    EXPECT_TRUE(contains(raw.LastError(), c.message)) << raw.LastError();
    EXPECT_FALSE(raw.FindFile("SYSTEM.CNF", e));
  }
}

}  // namespace
