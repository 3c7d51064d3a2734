// The ISO 9660 file system: read back by the independent reader `isoinfo`,
// plus the PlayStation-specific parts it does not look at (CD-XA mark and
// record fields, subheader flags, both path tables), and the name rules.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "mkdisc_support.h"
#include "support/temp_dir.h"
#include "tools/mkdisc/disc_image.h"
#include "tools/mkdisc/iso9660.h"

using namespace mkdisc;
using mkdisc_test::isoinfo;
using mkdisc_test::pattern;

namespace {

// Builds one volume with known files and checks it twice: through isoinfo, which reads the written
// .iso, and by decoding the bytes of the in-memory image. parse_listing turns the isoinfo listing
// into a map of extents and sizes, which the later tests use to find the directories and the last
// sector of each file. The remaining tests need no fixture: they feed names, volume identifiers
// and path lists to the checks and to build_iso, and look at the result and the message.
struct Listed {
  uint64_t size = 0;
  uint32_t lba = 0;
  bool dir = false;
};

// Parses `isoinfo -l` into "/DIR/NAME;1" -> size, extent and kind, and the
// order of names per directory.
std::map<std::string, Listed> parse_listing(const std::string& text,
                                            std::map<std::string, std::vector<std::string>>* order) {
  std::map<std::string, Listed> out;
  std::istringstream in(text);
  std::string line, dir;
  const std::string head = "Directory listing of ";
  while (std::getline(in, line)) {
    if (line.rfind(head, 0) == 0) {
      // The heading's path ends in a slash, so dir + name below gives keys such as "/DATA/SUB" and
      // "/BIG/F00.BIN;1".
      dir = line.substr(head.size());
      continue;
    }
    std::istringstream w(line);
    std::vector<std::string> t;
    for (std::string s; w >> s;) t.push_back(s);
    // Skips blank and other lines. In an entry line the size is word 4, a lone "[" is word 8, the
    // extent is word 9 and the name comes last.
    if (t.size() < 12 || t[8] != "[") continue;
    std::string name = t.back();
    // Recorded before "." and ".." are dropped, so the order check sees them while the map does
    // not.
    if (order) (*order)[dir].push_back(name);
    if (name == "." || name == "..") continue;
    Listed l;
    l.size = std::stoull(t[4]);
    l.lba = uint32_t(std::stoul(t[9]));
    l.dir = t[0][0] == 'd';
    out[dir + name] = l;
  }
  return out;
}

// The top byte is widened first because shifting a byte of 0x80 or more by 24 as an int would
// reach the sign bit.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// Keeps the built image beside the .iso written from it, so a test can compare what isoinfo
// reports with the image's own bytes and fields.
class MkdiscIso : public ::testing::Test {
 protected:
  void SetUp() override {
    add("SYSTEM.CNF", std::vector<uint8_t>{'B', 'O', 'O', 'T', '=', '1', '\n'});
    add("PSX.EXE", pattern(5000, 1));
    // An empty file has no sectors, and the next one fills its sector exactly; both are edge cases
    // when rounding up to sectors.
    add("EMPTY.DAT", {});
    add("EXACT.BIN", pattern(2048, 2));
    add("DATA/LEVEL1.BIN", pattern(10000, 3));
    add("DATA/SUB/DEEP.BIN", pattern(3, 4));
    // Names picked to test the sort order: a missing extension, an underscore and a digit next to
    // a letter.
    for (const char* n : {"AB.X", "AB", "A_", "A0.Z"}) add(n, pattern(10, 5));
    // Records of 56 bytes: 34 fit the first sector after "." and "..", 36
    // the next, so 60 of them take two sectors.
    for (int i = 0; i < 60; ++i) {
      // "F00.BIN;1" has 9 characters, so its record is 33 + 9 bytes plus 14 of CD-XA data, 56 in
      // all.
      char n[16];
      std::snprintf(n, sizeof n, "BIG/F%02d.BIN", i);
      add(n, pattern(1, uint32_t(100 + i)));
    }
    std::string error;
    ASSERT_TRUE(build_iso("KV_TEST_VOL", files, &image, &error)) << error;
    iso = tmp / "t.iso";
    Disc disc;
    disc.data = image;
    // With no cue path only the cooked .iso is written, the form isoinfo reads.
    ASSERT_TRUE(write_disc(disc, {iso, {}, false}, &error)) << error;
  }
  void add(const std::string& dest, std::vector<uint8_t> data) {
    files.push_back({dest, std::move(data)});
  }
  // Points into image.user, so the pointer holds only while image is left unchanged. The lba is
  // not range-checked.
  const uint8_t* sector(uint32_t lba) const { return image.user.data() + size_t(lba) * 2048; }

  kvtest::TempDir tmp;
  std::vector<IsoFile> files;
  IsoImage image;
  std::filesystem::path iso;
};

}  // namespace

TEST_F(MkdiscIso, IsoinfoListsAndExtractsEveryFile) {
  auto d = isoinfo({"-d", "-i", iso.string()});
  ASSERT_EQ(d.exit_code, 0) << d.output;
  EXPECT_NE(d.output.find("Volume id: KV_TEST_VOL\n"), std::string::npos) << d.output;
  EXPECT_NE(d.output.find("Logical block size is: 2048"), std::string::npos);
  EXPECT_NE(d.output.find("Volume size is: " + std::to_string(image.sectors())),
            std::string::npos);

  auto l = isoinfo({"-l", "-i", iso.string()});
  ASSERT_EQ(l.exit_code, 0) << l.output;
  std::map<std::string, std::vector<std::string>> order;
  auto listed = parse_listing(l.output, &order);

  std::map<std::string, uint64_t> expected;
  // The builder adds the version ";1"; the paths given to it have none.
  for (const IsoFile& f : files) expected["/" + f.dest + ";1"] = f.data.size();
  std::map<std::string, uint64_t> got;
  for (const auto& [path, e] : listed)
    if (!e.dir) got[path] = e.size;
  EXPECT_EQ(got, expected);
  for (const char* dir : {"/DATA", "/DATA/SUB", "/BIG"}) {
    // Checked first because operator[] on the next line would insert a missing directory as an
    // empty entry.
    ASSERT_TRUE(listed.count(dir)) << dir;
    EXPECT_TRUE(listed[dir].dir);
  }
  // 60 records need two sectors, and a directory's size counts whole sectors.
  EXPECT_EQ(listed["/BIG"].size, 4096u);

  // Records in ISO 9660 order: name part first, each part blank-padded.
  std::vector<std::string> root_order{".",         "..",          "A0.Z;1",    "AB;1",
                                      "AB.X;1",    "A_;1",        "BIG",       "DATA",
                                      "EMPTY.DAT;1", "EXACT.BIN;1", "PSX.EXE;1", "SYSTEM.CNF;1"};
  // "AB" comes before "AB.X" because its missing extension compares as blanks. "A_" follows both
  // since '_' (0x5F) is above 'B' (0x42), and "A0" leads since '0' is 0x30.
  EXPECT_EQ(order["/"], root_order);

  for (const IsoFile& f : files) {
    auto x = isoinfo({"-i", iso.string(), "-x", "/" + f.dest + ";1"});
    ASSERT_EQ(x.exit_code, 0) << f.dest;
    EXPECT_EQ(x.output, std::string(f.data.begin(), f.data.end())) << f.dest;
  }
}

TEST_F(MkdiscIso, VolumeDescriptorsAndPathTables) {
  // Sectors 0 to 15 are the system area, so the primary volume descriptor is at 16 and the
  // terminator at 17.
  const uint8_t* pvd = sector(16);
  EXPECT_EQ(pvd[0], 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(pvd + 1), 5), "CD001");
  EXPECT_EQ(pvd[6], 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(pvd + 8), 32),
            "PLAYSTATION" + std::string(21, ' '));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(pvd + 40), 32),
            "KV_TEST_VOL" + std::string(21, ' '));
  // The volume size is stored twice, little-endian at 80 and big-endian at 84.
  EXPECT_EQ(le32(pvd + 80), image.sectors());
  EXPECT_EQ(be32(pvd + 84), image.sectors());
  // The root's directory record is embedded at 156: 33 bytes plus a one-byte name, without CD-XA
  // data. Its extent is at 156 + 2 and its size at 156 + 10.
  EXPECT_EQ(pvd[156], 34);
  EXPECT_EQ(le32(pvd + 158), image.root_lba);
  EXPECT_EQ(le32(pvd + 166), image.root_size);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(pvd + 1024), 8), "CD-XA001");
  const uint8_t* term = sector(17);
  EXPECT_EQ(term[0], 255);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(term + 1), 5), "CD001");

  // The little- and big-endian path tables and their copies say the same.
  uint32_t pt_size = le32(pvd + 132);
  // The first two locations are little-endian and the last two big-endian, like the tables they
  // point to.
  uint32_t locs[4] = {le32(pvd + 140), le32(pvd + 144), be32(pvd + 148), be32(pvd + 152)};
  EXPECT_EQ(locs[0], 18u);
  // Writes each entry as name@extent<parent, so that tables of either byte order can be compared
  // as text. Reading with the wrong byte order would give other numbers.
  auto entries = [&](uint32_t lba, bool big) {
    std::vector<std::string> out;
    const uint8_t* p = sector(lba);
    for (uint32_t off = 0; off < pt_size;) {
      uint8_t len = p[off];
      uint32_t ext = big ? be32(p + off + 2) : le32(p + off + 2);
      unsigned parent = big ? (p[off + 6] << 8 | p[off + 7]) : (p[off + 6] | p[off + 7] << 8);
      out.push_back(std::string(reinterpret_cast<const char*>(p + off + 8), len) + "@" +
                    std::to_string(ext) + "<" + std::to_string(parent));
      // Names of odd length get a pad byte: "BIG" takes 8 + 3 + 1 = 12 bytes, and so does "DATA"
      // with 8 + 4.
      off += 8 + len + (len & 1);
    }
    return out;
  };
  auto l_table = entries(locs[0], false);
  ASSERT_EQ(l_table.size(), 4u);  // root, BIG, DATA, SUB
  // The root's name is a single zero byte, and it is its own parent, number 1.
  EXPECT_EQ(l_table[0], std::string(1, '\0') + "@" + std::to_string(image.root_lba) + "<1");
  EXPECT_EQ(l_table[1].substr(0, 4), "BIG@");
  EXPECT_EQ(l_table[2].substr(0, 5), "DATA@");
  // Parents are numbered from 1 by their place in the table: root 1, BIG 2, DATA 3.
  EXPECT_EQ(l_table[3].substr(l_table[3].size() - 2), "<3");  // SUB under DATA
  EXPECT_EQ(entries(locs[1], false), l_table);
  EXPECT_EQ(entries(locs[2], true), l_table);
  EXPECT_EQ(entries(locs[3], true), l_table);
}

// Descriptors, path tables, directories and files end with EOR|EOF on their
// last sector; the PVD carries EOR; everything else is plain data.
TEST_F(MkdiscIso, SubheaderFlagsMarkEveryRecordEnd) {
  auto l = isoinfo({"-l", "-i", iso.string()});
  ASSERT_EQ(l.exit_code, 0);
  auto listed = parse_listing(l.output, nullptr);
  // Starts with plain data (0x08) everywhere and then marks the exceptions; EOR adds 0x01 and EOF
  // 0x80, hence 0x09 and 0x89.
  std::vector<uint8_t> want(image.sectors(), 0x08);
  want[16] = 0x09;
  want[17] = 0x89;
  const uint8_t* pvd = sector(16);
  for (uint32_t pt : {le32(pvd + 140), le32(pvd + 144), be32(pvd + 148), be32(pvd + 152)})
    want[pt] = 0x89;  // one sector each here
  // The listing has no named entry for the root, so its last sector is worked out from the image.
  want[image.root_lba + image.root_size / 2048 - 1] = 0x89;
  for (const auto& [path, e] : listed) {
    // Rounds up: 5,000 bytes give 3 sectors and 2,048 give 1. An empty file gives 0 and must be
    // skipped, or the sector before its extent would be marked.
    uint32_t n = uint32_t((e.size + 2047) / 2048);
    if (n) want[e.lba + n - 1] = 0x89;
  }
  // Comparing the whole array also catches a flag set on a sector that should have none.
  EXPECT_EQ(image.submode, want);
}

// Every directory record carries the CD-XA field and none crosses a sector.
TEST_F(MkdiscIso, DirectoryRecordsCarryXaFields) {
  auto l = isoinfo({"-l", "-i", iso.string()});
  auto listed = parse_listing(l.output, nullptr);
  std::vector<std::pair<uint32_t, uint32_t>> dirs{{image.root_lba, image.root_size}};
  for (const auto& [path, e] : listed)
    if (e.dir) dirs.push_back({e.lba, uint32_t(e.size)});
  int records = 0;
  for (auto [lba, size] : dirs) {
    const uint8_t* base = sector(lba);
    for (uint32_t off = 0; off < size;) {
      uint8_t len = base[off];
      if (len == 0) {
        // A zero length means that no further record fits in this sector. In BIG the first sector
        // ends at 96 + 34 * 56 = 2,000, so the walk jumps to 2,048.
        off = (off / 2048 + 1) * 2048;
        continue;
      }
      ASSERT_LE(off % 2048 + len, 2048u) << "record crosses a sector at " << lba;
      const uint8_t* r = base + off;
      uint8_t id_len = r[32];
      // The CD-XA field starts on an even offset: a 1-byte name puts it at 34, and names of 8 or 9
      // bytes both put it at 42.
      uint32_t xa = 33 + id_len + ((id_len & 1) ? 0 : 1);
      ASSERT_EQ(len, xa + 14u);
      EXPECT_EQ(r[xa + 6], 'X');
      EXPECT_EQ(r[xa + 7], 'A');
      unsigned attr = r[xa + 4] << 8 | r[xa + 5];
      // Bit 1 of the record's flags marks a directory; the XA attributes, stored big-endian,
      // repeat this in their top bit.
      EXPECT_EQ(attr, (r[25] & 2) ? 0x8D55u : 0x0D55u);
      ++records;
      off += len;
    }
  }
  // "." and ".." of 4 directories plus every file and subdirectory.
  EXPECT_EQ(records, int(8 + files.size() + 3));
}

TEST(MkdiscIsoNames, AcceptedAndRejectedPaths) {
  // The pairs sit on each side of a limit: 8 and 9 characters of name, 3 and 4 of extension, 7 and
  // 8 directories above the file. A trailing dot is accepted, but a directory may not have an
  // extension.
  struct Case {
    std::string dest;
    bool ok;
  } cases[] = {
      {"SYSTEM.CNF", true},
      {"PSX.EXE", true},
      {"A", true},
      {"A.", true},
      {"ABCDEFGH.XYZ", true},
      {"DATA/X_1.BIN", true},
      {"D1/D2/D3/D4/D5/D6/D7/F.BIN", true},
      {"", false},
      {"system.cnf", false},
      {"ABCDEFGHI.BIN", false},
      {"A.BINX", false},
      {"A.B.C", false},
      {".BIN", false},
      {"A;1", false},
      {"A B.BIN", false},
      {"A-B.BIN", false},
      {"/A.BIN", false},
      {"A//B.BIN", false},
      {"A/", false},
      {"A\\B.BIN", false},
      {"DIR.EXT/F.BIN", false},
      {"TOOLONGDIR/F.BIN", false},
      {"D1/D2/D3/D4/D5/D6/D7/D8/F.BIN", false},
      {"\xC3\x84.BIN", false},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(check_dest_path(c.dest, &error), c.ok) << c.dest;
    if (!c.ok) {
      EXPECT_FALSE(error.empty()) << c.dest;
      // Each refusal must give one of three reasons: the allowed characters, the depth or the
      // empty path.
      bool says_why = error.find("A-Z 0-9 _") != std::string::npos ||
                      error.find("too deep") != std::string::npos ||
                      error == "empty path on the disc";
      EXPECT_TRUE(says_why) << error;
    }
  }
}

TEST(MkdiscIsoNames, VolumeIdentifier) {
  // 32 characters is the width of the identifier field at byte 40 of the volume descriptor.
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {{"A", true},       {std::string(32, 'Z'), true}, {"SLUS_000_01", true},
               {"", false},       {std::string(33, 'Z'), false}, {"MY DISC", false},
               {"disc", false},   {"ABC-1", false}};
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(check_volume_id(c.id, &error), c.ok) << c.id;
    if (!c.ok) {
      EXPECT_NE(error.find("volume identifier"), std::string::npos);
    }
  }
}

TEST(MkdiscIsoNames, ConflictingPathsAreRejected) {
  // A file and directory clash is tried in both orders, because the result must not depend on
  // which path comes first.
  struct Case {
    const char* what;
    std::vector<std::string> dests;
    std::string message;
  } cases[] = {
      {"same file twice", {"A.BIN", "B.BIN", "A.BIN"}, "\"A.BIN\" is given twice"},
      {"file then directory", {"DATA", "DATA/X.BIN"}, "\"DATA\" is used both as a file"},
      {"directory then file", {"DATA/X.BIN", "DATA"}, "\"DATA\" is used both as a file"},
      {"deeper directory", {"A/B", "A/B/C.BIN"}, "\"A/B\" is used both as a file"},
      {"bad name among good", {"OK.BIN", "bad.bin"}, "bad file name \"bad.bin\""},
  };
  for (const Case& c : cases) {
    std::vector<IsoFile> files;
    for (const std::string& d : c.dests) files.push_back({d, {1, 2, 3}});
    IsoImage image;
    std::string error;
    EXPECT_FALSE(build_iso("VOL", files, &image, &error)) << c.what;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
  }
}

TEST(MkdiscIsoNames, EmptyDiscIsValid) {
  IsoImage image;
  std::string error;
  ASSERT_TRUE(build_iso("EMPTY", {}, &image, &error)) << error;
  // System area, descriptors, four path tables, the root directory.
  EXPECT_EQ(image.sectors(), 23u);
  EXPECT_EQ(image.root_lba, 22u);
}
