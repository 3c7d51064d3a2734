// The built BIOS image: its size, reset code, ROM header, the kernel and
// shell copies, the low-memory vectors and trampolines, the call tables
// and the RAM layout, read from the files the build produced.
#include <gtest/gtest.h>

#include "guest/guest_image.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace guest_image;

constexpr uint32_t kRomBase = 0xBFC00000;
constexpr uint32_t kRomSize = 0x80000;
constexpr uint32_t kKernelRom = 0x1E4D4;
constexpr uint32_t kKernelMax = 0x46A0;
constexpr uint32_t kKernelRam = 0x80000500;
constexpr uint32_t kKernelWindowEnd = 0x80004BA0;
constexpr uint32_t kShellRom = 0xA500;
constexpr uint32_t kShellMax = 0x13D44;
constexpr uint32_t kShellRam = 0x80030000;
constexpr uint32_t kKromRom = 0x24000;
constexpr uint32_t kKromMax = 0x20000;
constexpr uint32_t kKromAddr = 0x9FC24000;  // linked for the ROM's KSEG0 alias

std::string built(const char* name) { return std::string(KV_BUILD_DIR "/guest/bios/") + name; }

class BiosImage : public ::testing::Test {
 protected:
  void SetUp() override {
    rom = read_file(built("openbios.bin"));
    kernel_bin = read_file(built("bios_kernel.bin"));
    shell_bin = read_file(built("bios_shell.bin"));
    krom_bin = read_file(built("bios_krom.bin"));
    ASSERT_EQ(rom.size(), kRomSize) << "openbios.bin missing or not 512 KiB";
    ASSERT_FALSE(krom_bin.empty());
    ASSERT_FALSE(kernel_bin.empty());
    ASSERT_FALSE(shell_bin.empty());
  }
  // A word of the kernel as it lies in RAM after the copy, read from the ROM.
  uint32_t kword(uint32_t ram_addr) {
    EXPECT_GE(ram_addr, kKernelRam);
    EXPECT_LT(ram_addr, kKernelRam + kKernelMax);
    return le32(rom, kKernelRom + (ram_addr - kKernelRam));
  }
  // True when a lies in the kernel's code: its .text and the two stretches
  // of code before the C0 and the B0 table (.klow, .kmid).
  bool in_kernel_code(uint32_t a) {
    const auto sections = elf_sections(read_file(built("bios_kernel.elf")));
    for (const char* name : {".text", ".klow", ".kmid"}) {
      auto s = find_section(sections, name);
      EXPECT_TRUE(s.has_value()) << name;
      if (s && a >= s->addr && a < s->addr + s->size) return true;
    }
    return false;
  }
  // A word of the kernel's ROM part, by its linked address.
  uint32_t krword(uint32_t addr) {
    EXPECT_GE(addr, kKromAddr);
    EXPECT_LT(addr, kKromAddr + kKromMax);
    return le32(rom, kKromRom + (addr - kKromAddr));
  }
  // The call table of a vector as kernel_init leaves it: its initial words
  // in the kernel image (at `source`) with the ROM part's entries entered.
  std::vector<uint32_t> effective_table(uint32_t vec, uint32_t source, uint32_t count) {
    std::vector<uint32_t> t(count);
    for (uint32_t i = 0; i < count; i++) t[i] = kword(source + 4 * i);
    EXPECT_EQ(krword(kKromAddr), 0x4D4F524Bu) << "the ROM part's header";
    const uint32_t n = krword(kKromAddr + 8), entries = krword(kKromAddr + 12);
    for (uint32_t i = 0; i < n; i++) {
      const uint32_t slot = krword(entries + 8 * i), fn = krword(entries + 8 * i + 4);
      if (slot >> 16 == vec && (slot & 0xFFFF) < count) t[slot & 0xFFFF] = fn;
    }
    return t;
  }
  std::pair<uint32_t, uint32_t> krom_text() {
    auto s = find_section(elf_sections(read_file(built("bios_krom.elf"))), ".text");
    EXPECT_TRUE(s.has_value());
    return s ? std::make_pair(uint32_t(s->addr), uint32_t(s->addr + s->size)) : std::make_pair(0u, 0u);
  }
  std::vector<uint8_t> rom, kernel_bin, shell_bin, krom_bin;
};

// Follows the straight-line reset code (LUI/ORI/ADDIU/MTC0/SW/NOP) up to its
// first jump, tracking register constants and recording every store and
// every coprocessor 0 write.
struct ResetTrace {
  std::map<uint32_t, uint32_t> stores;  // physical address -> value
  std::map<int, uint32_t> cop0;         // register -> last value
  std::vector<int> cop0_order;
  std::optional<uint32_t> jump_target;
  std::string error;
};

ResetTrace trace_reset(const std::vector<uint8_t>& rom) {
  ResetTrace t;
  uint32_t reg[32] = {};
  for (uint32_t pc = 0; pc < 0x100; pc += 4) {
    uint32_t w = le32(rom, pc);
    uint32_t op = w >> 26, rs = (w >> 21) & 31, rt = (w >> 16) & 31, imm = w & 0xFFFF;
    uint32_t simm = uint32_t(int32_t(int16_t(imm)));
    if (w == 0) continue;
    if (op == 0x0F) reg[rt] = imm << 16;
    else if (op == 0x0D) reg[rt] = reg[rs] | imm;
    else if (op == 0x09) reg[rt] = reg[rs] + simm;
    else if (op == 0x2B) t.stores[(reg[rs] + simm) & 0x1FFFFFFF] = reg[rt];
    else if (op == 0x10 && rs == 4) {
      int rd = int((w >> 11) & 31);
      t.cop0[rd] = reg[rt];
      t.cop0_order.push_back(rd);
    } else if (op == 0x02) {
      t.jump_target = ((kRomBase + pc + 4) & 0xF0000000) | (w & 0x03FFFFFF) << 2;
      return t;
    } else {
      t.error = "unexpected instruction in the reset block";
      return t;
    }
    reg[0] = 0;
  }
  t.error = "no jump out of the reset block";
  return t;
}

TEST_F(BiosImage, ResetVectorSetsUpTheMachineAndLeavesTheVectorArea) {
  ResetTrace t = trace_reset(rom);
  ASSERT_TRUE(t.error.empty()) << t.error;
  // SR first: boot exception vector on, interrupts and cache isolation off.
  ASSERT_FALSE(t.cop0_order.empty());
  EXPECT_EQ(t.cop0_order.front(), 12);
  EXPECT_EQ(t.cop0[12], 0x00400000u);
  EXPECT_EQ(t.cop0[13], 0u);
  struct Reg {
    uint32_t addr, value;
  };
  const Reg expected[] = {
      {0x1F801000, 0x1F000000}, {0x1F801004, 0x1F802000}, {0x1F801008, 0x0013243F},
      {0x1F80100C, 0x00003022}, {0x1F801010, 0x0013243F}, {0x1F801014, 0x200931E1},
      {0x1F801018, 0x00020843}, {0x1F80101C, 0x00070777}, {0x1F801020, 0x00031125},
      {0x1F801060, 0x00000B88},
  };
  for (const auto& r : expected) {
    ASSERT_TRUE(t.stores.count(r.addr)) << std::hex << "no store to 0x" << r.addr;
    EXPECT_EQ(t.stores[r.addr], r.value) << std::hex << "at 0x" << r.addr;
  }
  // The jump skips the ROM header and the boot exception vector.
  ASSERT_TRUE(t.jump_target.has_value());
  EXPECT_GE(*t.jump_target, kRomBase + 0x200);
  EXPECT_LT(*t.jump_target, kRomBase + kShellRom);
  // The boot exception vector holds code (a stop loop), not padding.
  EXPECT_NE(le32(rom, 0x180), 0u);
}

TEST_F(BiosImage, RomHeaderAndCopiesMatchTheBuiltKernelAndShell) {
  struct Copy {
    const char* what;
    uint32_t hdr;  // offset of (ROM offset, size, RAM address) in the ROM header
    uint32_t rom_off, max, ram;
    const std::vector<uint8_t>* image;
  };
  const Copy copies[] = {
      {"kernel", 0x100, kKernelRom, kKernelMax, kKernelRam, &kernel_bin},
      {"shell", 0x10C, kShellRom, kShellMax, kShellRam, &shell_bin},
  };
  for (const auto& c : copies) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(le32(rom, c.hdr), c.rom_off);
    uint32_t size = le32(rom, c.hdr + 4);
    EXPECT_EQ(size, c.image->size());
    EXPECT_GT(size, 0u);
    EXPECT_LE(size, c.max);
    EXPECT_EQ(le32(rom, c.hdr + 8), c.ram);
    ASSERT_LE(c.rom_off + c.image->size(), rom.size());
    EXPECT_TRUE(std::equal(c.image->begin(), c.image->end(), rom.begin() + c.rom_off))
        << "the ROM does not hold the image at its offset";
  }
  // The kernel's ROM part at its offset, nothing but padding around it.
  ASSERT_LE(krom_bin.size(), kKromMax);
  EXPECT_TRUE(std::equal(krom_bin.begin(), krom_bin.end(), rom.begin() + kKromRom));
  size_t end = kKernelRom + kernel_bin.size();
  ASSERT_LE(end, kKromRom);
  EXPECT_TRUE(std::all_of(rom.begin() + end, rom.begin() + kKromRom, [](uint8_t b) { return b == 0; }));
  EXPECT_TRUE(std::all_of(rom.begin() + kKromRom + krom_bin.size(), rom.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(BiosImage, KernelEntryAndExceptionVectorReachTheKernel) {
  uint32_t entry = kword(kKernelRam);
  ASSERT_EQ(entry >> 26, 0x02u) << "kernel header does not start with J";
  uint32_t target = (kKernelRam & 0xF0000000) | (entry & 0x03FFFFFF) << 2;
  EXPECT_TRUE(in_kernel_code(target));
  EXPECT_EQ(kword(kKernelRam + 4), 0u);

  // The template copied to 0x80: LUI k0 / ADDIU k0,k0 / JR k0 / NOP.
  const uint32_t tmpl = kKernelRam + 8;
  uint32_t w0 = kword(tmpl), w1 = kword(tmpl + 4);
  EXPECT_EQ(w0 & 0xFFFF0000, 0x3C1A0000u);
  EXPECT_EQ(w1 & 0xFFFF0000, 0x275A0000u);
  EXPECT_EQ(kword(tmpl + 8), 0x03400008u);
  EXPECT_EQ(kword(tmpl + 12), 0u);
  uint32_t handler = (w0 << 16) + uint32_t(int32_t(int16_t(w1 & 0xFFFF)));
  EXPECT_TRUE(in_kernel_code(handler));
  for (uint32_t a = 0x90; a < 0xA0; a += 4) EXPECT_EQ(kword(tmpl + a - 0x80), 0u);
}

TEST_F(BiosImage, TrampolinesAreLuiAddiuJrNopIntoTheKernel) {
  const uint32_t tmpl = kKernelRam + 8;
  std::set<uint32_t> targets;
  for (uint32_t vec : {0xA0u, 0xB0u, 0xC0u}) {
    SCOPED_TRACE(vec);
    uint32_t at = tmpl + vec - 0x80;
    uint32_t w0 = kword(at), w1 = kword(at + 4);
    EXPECT_EQ(w0 & 0xFFFF0000, 0x3C080000u) << "LUI t0";
    EXPECT_EQ(w1 & 0xFFFF0000, 0x25080000u) << "ADDIU t0, t0";
    EXPECT_EQ(kword(at + 8), 0x01000008u) << "JR t0";
    EXPECT_EQ(kword(at + 12), 0u) << "NOP";
    uint32_t target = (w0 << 16) + uint32_t(int32_t(int16_t(w1 & 0xFFFF)));
    EXPECT_EQ(target & 3, 0u);
    EXPECT_TRUE(in_kernel_code(target));
    targets.insert(target);
  }
  EXPECT_EQ(targets.size(), 3u);
}

TEST_F(BiosImage, CallTablesNameTheKernelFunctionsAndAStubElsewhere) {
  struct Table {
    uint32_t vec, hdr, addr, count;  // addr: where the console keeps the table
    std::set<uint32_t> provided;
    std::vector<std::pair<uint32_t, uint32_t>> same;  // entries that share one function
  };
  std::set<uint32_t> a0 = {0x13, 0x14, 0x17, 0x1B, 0x2A, 0x2B, 0x3C, 0x3F, 0x40, 0x44, 0x9C};
  for (uint32_t n = 0x0A; n <= 0x3F; n++)
    if (n != 0x0B && n != 0x32) a0.insert(n);  // no floating point
  for (uint32_t n = 0x46; n <= 0x4E; n++) a0.insert(n);
  for (uint32_t n : {0x00u, 0x01u, 0x02u, 0x03u, 0x04u, 0x05u, 0x06u, 0x42u, 0x43u, 0x51u, 0xA4u, 0xA5u, 0xA6u, 0x54u,
                     0x55u, 0x56u, 0x70u, 0x71u, 0x72u, 0x9Du, 0xABu})
    a0.insert(n);
  const Table tables[] = {
      {0xA0, 0x58, 0x80000200, 0xC0, a0,
       {{0x0E, 0x0F}, {0x10, 0x11}, {0x1C, 0x1E}, {0x1D, 0x1F}, {0x29, 0x2D}, {0x06, 0x3A}, {0x54, 0x71}, {0x55, 0x70},
        {0x56, 0x72}}},
      {0xB0, 0x60, 0x80000874, 0x60,
       {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10,
        0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x20, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38,
        0x3C, 0x3D, 0x3E, 0x3F, 0x42, 0x43, 0x45,
        0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F, 0x50, 0x56, 0x57, 0x5B, 0x5C, 0x5D},
       {}},
      {0xC0, 0x68, 0x80000674, 0x20, {0x00, 0x01, 0x02, 0x03, 0x07, 0x08, 0x0A, 0x0C, 0x0D, 0x12, 0x1C}, {}},
  };
  const uint32_t image_end = kword(kKernelRam + 0x70);
  const auto [rtext0, rtext1] = krom_text();
  for (const auto& t : tables) {
    SCOPED_TRACE(t.vec);
    ASSERT_EQ(kword(kKernelRam + t.hdr), t.addr);
    ASSERT_EQ(kword(kKernelRam + t.hdr + 4), t.count);
    // A0 lies below the image and is filled from a template in it; B0 and
    // C0 are copied with the image.
    const uint32_t source = t.vec == 0xA0 ? kword(kKernelRam + 0x90) : t.addr;
    if (t.vec == 0xA0) {
      EXPECT_LE(t.addr + 4 * t.count, kKernelRam) << "A0 table overlaps the image";
    }
    ASSERT_GE(source, kKernelRam);
    ASSERT_LE(source + 4 * t.count, image_end) << "table outside the copied image";
    const std::vector<uint32_t> table = effective_table(t.vec, source, t.count);
    std::set<uint32_t> stubs, functions;
    for (uint32_t i = 0; i < t.count; i++) {
      uint32_t fn = table[i];
      const bool in_kernel = in_kernel_code(fn), in_rom = fn >= rtext0 && fn < rtext1;
      EXPECT_TRUE(in_kernel || in_rom) << "entry " << i;
      EXPECT_EQ(fn & 3, 0u);
      (t.provided.count(i) ? functions : stubs).insert(fn);
    }
    EXPECT_EQ(stubs.size(), 1u) << "every missing function shares one stub";
    for (const auto& [x, y] : t.same) EXPECT_EQ(table[x], table[y]) << x << " " << y;
    EXPECT_EQ(functions.size(), t.provided.size() - t.same.size()) << "provided functions are distinct";
    for (uint32_t fn : functions) EXPECT_FALSE(stubs.count(fn));
  }
}

TEST_F(BiosImage, RamLayoutKeepsEveryAreaApartAndBelowThePrograms) {
  const uint32_t image_end = kword(kKernelRam + 0x70);
  const uint32_t bss0 = kword(kKernelRam + 0x74), bss1 = kword(kKernelRam + 0x78);
  EXPECT_EQ(image_end, kKernelRam + kernel_bin.size());
  EXPECT_LE(image_end, kKernelWindowEnd);
  EXPECT_EQ(kword(kKernelRam + 0x7C), 0x80009000u) << "log ring";
  EXPECT_EQ(kword(kKernelRam + 0x80), 0x80006000u) << "thread control blocks";
  EXPECT_EQ(kword(kKernelRam + 0x84), 32u);
  EXPECT_EQ(kword(kKernelRam + 0x88), 0x80007800u) << "event control blocks";
  EXPECT_EQ(kword(kKernelRam + 0x8C), 128u);

  auto krom_bss = find_section(elf_sections(read_file(built("bios_krom.elf"))), ".bss");
  ASSERT_TRUE(krom_bss.has_value());
  const uint32_t krom_bss0 = krom_bss->addr, krom_bss1 = krom_bss->addr + krom_bss->size;
  EXPECT_GE(krom_bss0, 0x8000A100u);
  EXPECT_LE(krom_bss1, 0x8000B000u) << "the ROM part's variables outgrow their area";
  auto rom_elf = elf_sections(read_file(built("openbios.elf")));
  auto boot_bss = find_section(rom_elf, ".bss");
  ASSERT_TRUE(boot_bss.has_value());

  struct Area {
    const char* name;
    uint32_t start, end;
  };
  const std::vector<Area> areas = {
      {"vectors", 0x80000080, 0x800000D0},
      {"system table", 0x80000100, 0x80000160},
      {"A0 table", 0x80000200, 0x80000500},
      {"kernel image", kKernelRam, image_end},
      {"kernel variables", bss0, bss1},
      {"thread blocks", 0x80006000, 0x80006000 + 32 * 192},
      {"event blocks", 0x80007800, 0x80007800 + 128 * 28},
      {"kernel allocation area", 0x80008600, 0x80009000},
      {"log ring", 0x80009000, 0x80009010 + 4096},
      {"ROM part variables", krom_bss0, krom_bss1},
      {"exception stack", 0x8000B000, 0x8000C000},
      {"boot stack", 0x8000C000, 0x8000E000},
      {"boot variables", boot_bss->addr, boot_bss->addr + boot_bss->size},
  };
  for (size_t i = 0; i < areas.size(); i++) {
    SCOPED_TRACE(areas[i].name);
    EXPECT_LE(areas[i].start, areas[i].end);
    EXPECT_LE(areas[i].end, 0x80010000u) << "inside the program area";
    for (size_t j = i + 1; j < areas.size(); j++)
      EXPECT_TRUE(areas[i].end <= areas[j].start || areas[j].end <= areas[i].start)
          << "overlaps " << areas[j].name;
  }
  EXPECT_GE(bss0, kKernelWindowEnd) << "kernel variables inside the copy window";

  // The shell, code and constants only, fits its copy window.
  for (const auto& s : elf_sections(read_file(built("bios_shell.elf")))) {
    if (!(s.flags & 2) || s.size == 0) continue;  // not allocated
    SCOPED_TRACE(s.name);
    EXPECT_GE(s.addr, kShellRam);
    EXPECT_LE(s.addr + s.size, kShellRam + kShellMax);
    EXPECT_NE(s.name, ".bss");
  }
}

TEST(BiosCode, EveryCodeSectionIsMipsIOnly) {
  for (const char* name : {"openbios.elf", "bios_kernel.elf", "bios_shell.elf", "bios_krom.elf"}) {
    SCOPED_TRACE(name);
    auto file = read_file(built(name));
    ASSERT_FALSE(file.empty());
    int code_sections = 0;
    for (const auto& s : elf_sections(file)) {
      if (s.type != 1 || !(s.flags & 4)) continue;  // PROGBITS with SHF_EXECINSTR
      code_sections++;
      ASSERT_LE(size_t(s.offset) + s.size, file.size());
      for (uint32_t off = 0; off + 4 <= s.size; off += 4) {
        uint32_t w = le32(file, s.offset + off);
        const char* bad = non_mips1(w);
        EXPECT_EQ(bad, nullptr) << std::hex << s.name << " 0x" << (s.addr + off) << ": 0x" << w
                                << " (" << (bad ? bad : "") << ")";
      }
    }
    EXPECT_GT(code_sections, 0);
  }
}

// The second image is the same BIOS with another name in its ROM header:
// every other byte is equal, so it boots the same way while its size and
// digests identify it as a different image.
TEST_F(BiosImage, SecondImageDiffersOnlyInItsName) {
  const auto variant = read_file(built("openbios_variant.bin"));
  ASSERT_EQ(variant.size(), kRomSize);
  auto name_at = [](const std::vector<uint8_t>& r) { return std::string(reinterpret_cast<const char*>(&r[0x118])); };
  EXPECT_EQ(name_at(rom), "kestrovan guest BIOS");
  EXPECT_EQ(name_at(variant), "kestrovan guest BIOS, second image");
  for (size_t i = 0; i < kRomSize; ++i) {
    if (i >= 0x118 && i < 0x180) continue;
    ASSERT_EQ(rom[i], variant[i]) << "at ROM offset 0x" << std::hex << i;
  }
}

}  // namespace
