// The PS-X EXE packer: reading a linked ELF (checked before it is
// trusted), the header it writes (read back by the configuration's
// parser), and its command line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/ps1_exe_parser.h"
#include "support/temp_dir.h"
#include "tools/mkexe/psexe.h"

namespace {

// Overwrites bytes in place, so the vector must already reach past the offset. Bits above the low
// 16 are dropped.
void put16(std::vector<uint8_t>& b, size_t off, uint32_t v) {
  b[off] = uint8_t(v);
  b[off + 1] = uint8_t(v >> 8);
}
void put32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = uint8_t(v >> (8 * i));
}
uint32_t get32(const std::vector<uint8_t>& b, size_t off) {
  return uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16 | uint32_t(b[off + 3]) << 24;
}

// One program header and its bytes. The builder writes the data's length as both file size and
// memory size, so a segment never has a zero-filled tail of its own.
struct Segment {
  uint32_t vaddr;
  std::vector<uint8_t> data;
  uint32_t type = 1;  // PT_LOAD
};
struct Section {
  uint32_t type, flags, addr, size;
};

// A little-endian MIPS ELF32 executable: header, program headers, the
// segments' bytes, then section headers.
struct ElfBuilder {
  // The defaults make a valid file: one 64-byte segment with the entry at its first byte. Tests
  // change one thing at a time from there.
  uint32_t entry = 0x80010000;
  std::vector<Segment> segments{{0x80010000, std::vector<uint8_t>(64, 0x11)}};
  std::vector<Section> sections;
  // Machine 8 is MIPS and type 2 an executable, as the ELF standard numbers them.
  uint16_t machine = 8, type = 2;

  std::vector<uint8_t> build() const {
    // The header (52 bytes) and all program headers (32 each) are reserved first, so the segments'
    // bytes can be appended without moving anything. With one segment the data starts at 84.
    std::vector<uint8_t> f(52 + 32 * segments.size(), 0);
    // The literal is split after \x7f because the E of "ELF" would otherwise be read as another
    // hex digit. The three bytes after the name mean 32-bit, little-endian and version 1.
    std::memcpy(f.data(), "\x7f" "ELF\x01\x01\x01", 7);
    put16(f, 16, type);
    put16(f, 18, machine);
    put32(f, 24, entry);
    put32(f, 28, 52);
    put16(f, 42, 32);
    put16(f, 44, uint32_t(segments.size()));
    for (size_t i = 0; i < segments.size(); ++i) {
      size_t ph = 52 + 32 * i;
      put32(f, ph, segments[i].type);
      // The current end of the file is where this segment's bytes will go, so the offset has to be
      // stored before they are appended.
      put32(f, ph + 4, uint32_t(f.size()));
      put32(f, ph + 8, segments[i].vaddr);
      put32(f, ph + 16, uint32_t(segments[i].data.size()));
      put32(f, ph + 20, uint32_t(segments[i].data.size()));
      f.insert(f.end(), segments[i].data.begin(), segments[i].data.end());
    }
    if (!sections.empty()) {
      // The section table goes at the very end. Without sections its offset and count stay 0.
      put32(f, 32, uint32_t(f.size()));
      put16(f, 46, 40);
      put16(f, 48, uint32_t(sections.size()));
      for (const auto& s : sections) {
        size_t sh = f.size();
        f.resize(sh + 40, 0);
        put32(f, sh + 4, s.type);
        put32(f, sh + 8, s.flags);
        put32(f, sh + 12, s.addr);
        put32(f, sh + 20, s.size);
      }
    }
    return f;
  }
};

TEST(MkexeElf, ReadsSegmentsWithGapsAndTheBss) {
  ElfBuilder b;
  b.entry = 0x80010010;
  b.segments = {{0x80010000, std::vector<uint8_t>(32, 0xAA)}, {0x80010040, std::vector<uint8_t>(8, 0xBB)}};
  // Type 8 is NOBITS, and flag 2 marks a section that takes memory. The two allocated ones run
  // from 0x80010050 to 0x80010160, which gives 0x110 bytes. The last has no flags and lies far
  // outside RAM, so counting it by mistake would show.
  b.sections = {{1, 6, 0x80010000, 32}, {8, 3, 0x80010050, 0x100}, {8, 3, 0x80010150, 0x10}, {8, 0, 0x90000000, 4}};
  std::string error;
  auto img = mkexe::read_elf(b.build(), error);
  ASSERT_TRUE(img) << error;
  EXPECT_EQ(img->entry, 0x80010010u);
  EXPECT_EQ(img->load_addr, 0x80010000u);
  // The image runs from the first segment's start to the last one's end: 0x40 + 8 bytes.
  ASSERT_EQ(img->bytes.size(), 0x48u);
  EXPECT_EQ(img->bytes[0], 0xAA);
  EXPECT_EQ(img->bytes[0x20], 0x00) << "the gap between segments is zero";
  EXPECT_EQ(img->bytes[0x40], 0xBB);
  EXPECT_EQ(img->bss_addr, 0x80010050u) << "allocated NOBITS sections only";
  EXPECT_EQ(img->bss_size, 0x110u);
}

TEST(MkexeElf, RefusesBadFiles) {
  // Builds a file from the valid defaults with a single change, so each message can be traced to
  // that change.
  auto with = [](auto change) {
    ElfBuilder b;
    change(b);
    return b.build();
  };
  const struct {
    const char* what;
    std::vector<uint8_t> file;
    const char* message;
  } cases[] = {
      {"too short", std::vector<uint8_t>(20, 0), "not an ELF file"},
      {"big-endian", with([](ElfBuilder&) {}), nullptr},
      {"not MIPS", with([](ElfBuilder& b) { b.machine = 3; }), "not a MIPS executable"},
      {"relocatable", with([](ElfBuilder& b) { b.type = 1; }), "not a MIPS executable"},
      {"segment below 0x80010000", with([](ElfBuilder& b) { b.segments[0].vaddr = 0x8000F000; }), "is outside RAM"},
      {"segment past RAM", with([](ElfBuilder& b) { b.segments[0].vaddr = 0x801FFFF0; b.entry = 0x801FFFF0; }), "is outside RAM"},
      {"KSEG1 segment", with([](ElfBuilder& b) { b.segments[0].vaddr = 0xA0010000; }), "is outside RAM"},
      {"no loadable segment", with([](ElfBuilder& b) { b.segments[0].type = 4; }), "no loadable contents"},
      {"entry outside", with([](ElfBuilder& b) { b.entry = 0x80020000; }), "entry point 0x80020000"},
      {"misaligned entry", with([](ElfBuilder& b) { b.entry = 0x80010002; }), "is not an instruction"},
      {"BSS outside RAM", with([](ElfBuilder& b) { b.sections = {{8, 2, 0x801FFFF0, 0x20}}; }), "BSS at 0x801FFFF0"},
      {"BSS over the image", with([](ElfBuilder& b) { b.sections = {{8, 2, 0x80010020, 0x20}}; }), "overlaps the loaded image"},
  };
  // The limits are met closely: a 64-byte segment at 0x801FFFF0 ends at 0x80200030, past the 2 MB
  // of RAM, and its entry moves along so that only the segment is wrong. The overlapping BSS
  // starts at 0x80010020, while the image ends at 0x80010040.
  for (const auto& c : cases) {
    std::vector<uint8_t> f = c.file;
    const char* message = c.message;
    // The builder has no field for the byte order, so this case patches byte 5 of the finished
    // file. Its message in the table is null and must be replaced before the search below.
    if (std::string(c.what) == "big-endian") {
      f[5] = 2;
      message = "not a little-endian 32-bit ELF file";
    }
    std::string error;
    EXPECT_FALSE(mkexe::read_elf(f, error)) << c.what;
    EXPECT_NE(error.find(message), std::string::npos) << c.what << ": " << error;
  }

  // Tables and segments that point past the end of the file.
  auto f = ElfBuilder().build();
  // 200 program headers of 32 bytes need 6,400 bytes, far more than the 148-byte file has.
  put16(f, 44, 200);
  std::string error;
  EXPECT_FALSE(mkexe::read_elf(f, error));
  EXPECT_EQ(error, "bad program header table");
  f = ElfBuilder().build();
  put32(f, 52 + 16, 0x10000);  // p_filesz
  EXPECT_FALSE(mkexe::read_elf(f, error));
  EXPECT_NE(error.find("runs past the end of the file"), std::string::npos) << error;
  ElfBuilder b;
  // This BSS is valid and clear of the image. It is here only to give the file a section table
  // whose count can then be spoilt.
  b.sections = {{8, 2, 0x80011000, 4}};
  f = b.build();
  put16(f, 48, 0xFFFF);
  EXPECT_FALSE(mkexe::read_elf(f, error));
  EXPECT_EQ(error, "bad section header table");
}

TEST(MkexeHeader, FieldsReadBackThroughTheParser) {
  mkexe::ElfImage img;
  img.entry = 0x80010008;
  img.load_addr = 0x80010000;
  // One byte more than a sector, the smallest size that shows the rounding: 2,049 becomes 4,096,
  // after a 2,048-byte header.
  img.bytes.assign(2049, 0x5A);
  img.bss_addr = 0x80011000;
  img.bss_size = 0x2000;
  mkexe::ExeOptions o;
  o.gp = 0x80018000;
  o.stack_addr = 0x801FFF00;
  o.stack_size = 0x100;
  std::string error;
  auto exe = mkexe::build_exe(img, o, error);
  ASSERT_TRUE(exe) << error;
  EXPECT_EQ(exe->size(), 2048u + 4096u) << "the text is padded to whole sectors";
  EXPECT_EQ(exe->back(), 0);

  std::string perr;
  auto parsed = Kestrovan::PS1ExeParser::parse_buffer(*exe, perr);
  ASSERT_TRUE(parsed) << perr;
  EXPECT_EQ(perr, "");
  const auto& h = parsed->header;
  EXPECT_EQ(h.pc0, 0x80010008u);
  EXPECT_EQ(h.gp0, 0x80018000u);
  EXPECT_EQ(h.t_addr, 0x80010000u);
  EXPECT_EQ(h.t_size, 4096u);
  EXPECT_EQ(h.b_addr, 0x80011000u);
  EXPECT_EQ(h.b_size, 0x2000u);
  EXPECT_EQ(h.s_addr, 0x801FFF00u);
  EXPECT_EQ(h.s_size, 0x80000100u) << "the parser promotes s_size like an address";
  EXPECT_EQ(h.text_offset, 0u);
  // No region was set in the options, so this is the default text.
  EXPECT_STREQ(h.marker, "North America area");
  // The last byte of the image, followed by the first byte of padding.
  EXPECT_EQ(parsed->payload[2048], 0x5A);
  EXPECT_EQ(parsed->payload[2049], 0x00);
}

TEST(MkexeHeader, RefusesRegionTextsThatDoNotFit) {
  mkexe::ElfImage img;
  img.entry = img.load_addr = 0x80010000;
  img.bytes.assign(4, 0);
  // The marker text starts at byte 76 of the 2,048-byte header, which leaves 1,972 bytes. The
  // longest text accepted is one shorter than that. Control characters and bytes outside ASCII are
  // refused at any length.
  const struct {
    std::string region;
    bool ok;
  } cases[] = {{"", true}, {std::string(1971, 'A'), true}, {std::string(1972, 'A'), false},
               {"tab\there", false}, {"high \xC3\xA9", false}};
  for (const auto& c : cases) {
    mkexe::ExeOptions o;
    o.region = c.region;
    std::string error;
    // Prints the length and not the text, which may be very long or unprintable.
    EXPECT_EQ(bool(mkexe::build_exe(img, o, error)), c.ok) << c.region.size();
  }
}

TEST(MkexeCli, UsageErrorsAndAWrittenFile) {
  kvtest::TempDir dir;
  const std::string elf = (dir / "in.elf").string(), out = (dir / "out.exe").string();
  auto bytes = ElfBuilder().build();
  // The temporary stream closes at the end of this statement, so the whole file is on disk before
  // the tool reads it.
  std::ofstream(elf, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));

  // Code 2 is for wrong arguments, such as an empty stack size or an address over 32 bits, and 1
  // for files that can't be read.
  const struct {
    std::vector<std::string> args;
    int rc;
  } cases[] = {
      {{}, 2},
      {{elf}, 2},
      {{"--gp", "zz", elf, out}, 2},
      {{"--gp", "-1", elf, out}, 2},
      {{"--stack", "0x801FFF00:", elf, out}, 2},
      {{"--stack", "0x100000000", elf, out}, 2},
      {{"--bogus", elf, out}, 2},
      {{(dir / "missing.elf").string(), out}, 1},
      {{out + "/no/such/dir", (dir / "x.exe").string()}, 1},
  };
  for (const auto& c : cases) {
    std::string message;
    EXPECT_EQ(mkexe::run_mkexe(c.args, message), c.rc) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_FALSE(message.empty());
  }
  EXPECT_FALSE(std::filesystem::exists(out)) << "nothing is written on failure";

  std::string message;
  ASSERT_EQ(mkexe::run_mkexe({"--stack", "0x801FFF00:0x40", "--region", "test", elf, out}, message), 0) << message;
  std::string perr;
  auto parsed = Kestrovan::PS1ExeParser::parse_file(out, perr);
  ASSERT_TRUE(parsed) << perr;
  EXPECT_EQ(parsed->header.s_addr, 0x801FFF00u);
  // The size 0x40 as the parser reports it, with the high bit added.
  EXPECT_EQ(parsed->header.s_size, 0x80000040u);
  EXPECT_STREQ(parsed->header.marker, "test");
  EXPECT_FALSE(std::filesystem::exists(out + ".tmp"));

  // Not an ELF: refused, the earlier output left alone.
  kvtest::write_text(dir / "bad.elf", "not an elf file at all, just text");
  EXPECT_EQ(mkexe::run_mkexe({(dir / "bad.elf").string(), out}, message), 1);
  EXPECT_NE(message.find("not an ELF file"), std::string::npos) << message;
  // The output of the successful run above must still parse after the refused one.
  EXPECT_TRUE(Kestrovan::PS1ExeParser::parse_file(out, perr));
}

TEST(MkexeBuilt, GuestProgramsPackedByTheBuild) {
  std::string error;
  // Reads the whole ELF from the build folder, so the guest program must be built before this test
  // runs.
  auto elf = [] {
    std::ifstream in(KV_BUILD_DIR "/guest/tests/test_cpu.elf", std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {});
  }();
  auto img = mkexe::read_elf(elf, error);
  ASSERT_TRUE(img) << error;
  // Bytes 24 to 27 of an ELF32 header hold the entry point.
  EXPECT_EQ(img->entry, get32(elf, 24));
}

}  // namespace
