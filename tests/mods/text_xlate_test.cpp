#include "mods/text_xlate.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/cpu_state.h"
#include "core/fnv1a.h"
#include "core/memory.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;

void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

class TextXlate : public ::testing::Test {
 protected:
  void SetUp() override {
    text_xlate_reset_for_test();
    std::filesystem::create_directories(dir / "translations");
    std::memset(memory_get_ram_ptr(), 0, 2 * 1024 * 1024);
  }
  void TearDown() override { text_xlate_reset_for_test(); }
  void table(const std::string& name, const std::string& text) { write_file(dir / "translations" / name, text); }
  // Loads the tables and returns what the loader printed.
  std::string load(const char* lang = "en") {
    ::testing::internal::CaptureStderr();
    text_xlate_init(dir.path().c_str(), lang);
    return ::testing::internal::GetCapturedStderr();
  }
  static uint8_t* ram() { return memory_get_ram_ptr(); }
  static void poke(uint32_t a, const Bytes& b) { std::memcpy(ram() + (a & 0x1FFFFF), b.data(), b.size()); }
  static Bytes peek(uint32_t a, size_t n) { return Bytes(ram() + (a & 0x1FFFFF), ram() + (a & 0x1FFFFF) + n); }

  kvtest::ScopedEnv no_lang{"PSX_LANG", nullptr};
  kvtest::ScopedEnv no_cap{"PSX_XLATE_CAPTURE", nullptr};
  kvtest::ScopedEnv no_nul{"PSX_XLATE_ALLOW_NUL", nullptr};
  kvtest::ScopedEnv no_le{"PSX_XLATE_LE", nullptr};
  kvtest::TempDir dir;
};

// Kana "タイトル" and "ア" pairs; lead 0x83 counts as kana.
const Bytes kTitle = {0x83, 0x5E, 0x83, 0x43, 0x83, 0x67, 0x83, 0x8B};

std::string entry(const std::string& src, const std::string& en, const std::string& extra = "") {
  return "[[entry]]\nsrc_hex = \"" + src + "\"\nen = \"" + en + "\"\n" + extra;
}

TEST_F(TextXlate, LaterFileWinsAndBothCount) {
  table("b.toml", entry("835e83438367838b", "Second"));
  table("a.toml", entry("835e83438367838b", "First"));
  table("ignored.txt", entry("8140", "x"));
  const std::string log = load();
  EXPECT_NE(log.find("[xlate] loaded 2 entries + 0 glyph-labels + 0 vram-patches + 0 msg-inplace from 2 file(s) in " +
                     (dir / "translations").string() + " (lang=en apply=on)\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(text_xlate_stats().entries, 1u);
  // "Second" is the one applied: check through the hook.
  poke(0x1000, kTitle);
  CPUState cpu{};
  cpu.gpr[4] = 0x80001000;
  cpu.gpr[29] = 0x80010000;
  text_xlate_on_dispatch(&cpu, 0x80020000);
  ASSERT_EQ(cpu.gpr[4], 0x8000F700u);
  EXPECT_EQ(peek(0xF700, 2), (Bytes{0x82, 0x72}));  // S
}

TEST_F(TextXlate, FieldRules) {
  table("t.toml",
        entry("8a", "one") + entry("8b0", "odd") + entry("8a 0b", "spaced") + entry("8c", "x", "term = \"FFFF\"\n") +
            entry("8d", "x", "term = \"ffff\"\n") + entry("8e", "x", "term = \"NUL\"\n") +
            entry("8f", "x", "ram_addr = \"0x80001000\"\n") + entry("90", "x", "ram_addr = 0x80002000\n") +
            entry("91", "") + "[[entry]]\nsrc_hex = \"92\"\nen = 5\n" +
            "[[glyph_label]]\naddr = 4096\nsrc_hex = \"8140\"\nen = \"A\"\n"
            "[[glyph_label]]\naddr = 4096\nsrc_hex = \"81408140\"\nen = \"A\"\nwidth = 3\n"
            "[[vram_patch]]\nx = 1000\ny = 0\nw = 24\nh = 1\nsrc_hex = \"" +
            std::string(96, '0') + "\"\nen_hex = \"" + std::string(96, '1') +
            "\"\n"
            "[[vram_patch]]\nx = 1000\ny = 0\nw = 25\nh = 1\nsrc_hex = \"" +
            std::string(100, '0') + "\"\nen_hex = \"" + std::string(100, '1') +
            "\"\n"
            "[[vram_patch]]\nx = 0\ny = 511\nw = 1\nh = 2\nsrc_hex = \"00000000\"\nen_hex = \"00000000\"\n"
            "[[vram_patch]]\nx = 0\ny = 0\nw = 1\nh = 1\nsrc_hex = \"000000\"\nen_hex = \"0000\"\n"
            "[[msg_sep]]\naddr = 4096\n[[msg_sep]]\naddr = 0\n");
  const std::string log = load();
  // 8a, 8b, 8c, 8d, 8e, 8f, 90 are stored; the spaced, empty and mistyped texts are dropped.
  EXPECT_NE(log.find("loaded 7 entries + 1 glyph-labels + 1 vram-patches + 1 msg-inplace from 1 file(s)"),
            std::string::npos)
      << log;
  const TextXlateStats st = text_xlate_stats();
  EXPECT_EQ(st.entries, 7u);
  EXPECT_EQ(st.msg_seps, 1u);
}

TEST_F(TextXlate, TermValuesReachTheCopy) {
  // Records end in 00; the entry's term decides what follows the copy.
  const struct {
    const char* term_line;
    Bytes tail;
  } cases[] = {{"", {0x82, 0x60, 0x00}}, {"term = \"FFFF\"\n", {0x82, 0x60, 0xFF, 0xFF}},
               {"term = \"none\"\n", {0x82, 0x60, 0x00}}, {"term = \"NUL\"\n", {0x82, 0x60, 0x00}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.term_line);
    text_xlate_reset_for_test();
    std::memset(ram(), 0xEE, 0x20000);
    table("t.toml", entry("835e83438367838b", "A", c.term_line));
    load();
    poke(0x1000, kTitle);
    poke(0x1008, {0x00});
    CPUState cpu{};
    cpu.gpr[4] = 0x80001000;
    cpu.gpr[29] = 0x80010000;
    text_xlate_on_dispatch(&cpu, 0);
    ASSERT_EQ(cpu.gpr[4], 0x8000F700u);
    EXPECT_EQ(peek(0xF700, c.tail.size()), c.tail);
  }
}

TEST_F(TextXlate, CaptureOnlyLanguagesLoadOnlyEntries) {
  table("t.toml", entry("8a", "one") + "[[glyph_label]]\naddr = 4096\nsrc_hex = \"8140\"\nen = \"A\"\n[[msg_sep]]\naddr = 4\n");
  kvtest::ScopedEnv jp{"PSX_LANG", "jp"};
  const std::string log = load("en");
  EXPECT_NE(log.find("loaded 1 entries + 0 glyph-labels + 0 vram-patches + 0 msg-inplace from 1 file(s)"),
            std::string::npos);
  EXPECT_NE(log.find("(lang=jp apply=off)"), std::string::npos) << log;
  EXPECT_FALSE(text_xlate_stats().apply_armed);
  // PSX_LANG also wins over a later language change, which then reloads nothing.
  ::testing::internal::CaptureStderr();
  text_xlate_set_language("en");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(text_xlate_language(), "jp");
}

TEST_F(TextXlate, LanguageLookupAndReload) {
  table("t.toml", "[[entry]]\nsrc_hex = \"8a\"\nen = \"x\"\nfr = \"\"\n[[entry]]\nsrc_hex = \"8b\"\nen = \"y\"\n");
  load("en");
  EXPECT_EQ(text_xlate_stats().entries, 2u);
  ::testing::internal::CaptureStderr();
  text_xlate_set_language("fr");  // empty fr drops 8a; 8b falls back to en
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("loaded 1 entries"), std::string::npos);
  ::testing::internal::CaptureStderr();
  text_xlate_set_language("fr");  // unchanged: no reload
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(TextXlate, NoFolderNoLogNoApply) {
  ::testing::internal::CaptureStderr();
  text_xlate_init((dir / "missing").c_str(), "en");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(text_xlate_stats().apply_armed);
}

TEST_F(TextXlate, BrokenFileIsSkipped) {
  table("a.toml", "[[entry]\nsrc_hex = ");
  table("b.toml", std::string("\xff\xfe", 2));
  table("c.toml", "entry = [1, 2]\nvram_patch = 3\n");
  table("d.toml", entry("8a", "ok"));
  const std::string log = load();
  EXPECT_NE(log.find("loaded 1 entries + 0 glyph-labels + 0 vram-patches + 0 msg-inplace from 2 file(s)"),
            std::string::npos)
      << log;
}

TEST(SjTranscode, Codes) {
  kvtest::ScopedEnv no_le{"PSX_XLATE_LE", nullptr};
  text_xlate_reset_for_test();
  const struct {
    const char* text;
    Bytes want;
  } cases[] = {
      {"A", {0x82, 0x60}},        {"z", {0x82, 0x9A}},         {"0", {0x82, 0x4F}},
      {"\xEF\xBC\x81", {0x81, 0x49}}, {"\xC3\xA9", {0x81, 0x40}}, {"!?_", {0x81, 0x49, 0x81, 0x48, 0x81, 0x51}},
      {" #`", {0x81, 0x40, 0x81, 0x40, 0x81, 0x40}}, {"a\nb", {0x82, 0x81, 0x0A, 0x82, 0x82}},
      {"\xF0\x9F", {0x81, 0x40, 0x81, 0x40}}, {"\xE3\x81", {0x81, 0x40, 0x81, 0x40}},
  };
  for (const auto& c : cases) {
    Bytes out;
    sj_transcode(c.text, out);
    EXPECT_EQ(out, c.want) << c.text;
  }
  kvtest::ScopedEnv le{"PSX_XLATE_LE", "1"};
  text_xlate_reset_for_test();
  Bytes out;
  sj_transcode("A", out);
  EXPECT_EQ(out, (Bytes{0x60, 0x82}));
  text_xlate_reset_for_test();
}

TEST(SjReadRecord, Limits) {
  std::vector<uint8_t> ram(2 * 1024 * 1024, 0);
  uint8_t buf[512];
  uint32_t len = 0;
  Term term = kTermNone;
  std::memset(ram.data() + 0x100, 'a', 511);
  EXPECT_TRUE(sj_read_record(ram.data(), 0x80000100, buf, &len, &term));
  EXPECT_EQ(len, 511u);
  EXPECT_EQ(term, kTermNul);
  std::memset(ram.data() + 0x100, 'a', 512);
  EXPECT_FALSE(sj_read_record(ram.data(), 0x80000100, buf, &len, &term));

  const struct {
    Bytes bytes;
    bool ok;
    Term term;
  } cases[] = {
      {{'a', 'b', 'c', 0}, true, kTermNul},
      {{'a', 'b', 0}, false, kTermNul},
      {{0x88, 0x9F, 'a', 0}, false, kTermNul},
      {{0x83, 0x41, 0x83, 0x42, 0xFF, 0xFF}, true, kTermFfff},
      {{0x83, 0x41, 0xFF, 0x83, 0x42, 0}, true, kTermNul},
      {{0x01, 'a', 'b', 'c', 0}, false, kTermNul},
  };
  for (const auto& c : cases) {
    std::fill(ram.begin(), ram.end(), 0);
    std::memcpy(ram.data() + 0x200, c.bytes.data(), c.bytes.size());
    EXPECT_EQ(sj_read_record(ram.data(), 0x80000200, buf, &len, &term), c.ok);
    if (c.ok) {
      EXPECT_EQ(term, c.term);
    }
  }
  // A record running to the end of RAM stops at the window's edge.
  std::fill(ram.begin(), ram.end(), 0);
  std::memset(ram.data() + ram.size() - 4, 'a', 4);
  EXPECT_TRUE(sj_read_record(ram.data(), 0x801FFFFC, buf, &len, &term));
  EXPECT_EQ(len, 4u);
}

struct HookCase : TextXlate {
  // "Hi" for kTitle.
  void arm(const std::string& extra_entries = "") {
    table("t.toml", entry("835e83438367838b", "Hi") + extra_entries);
    load();
  }
};

TEST_F(HookCase, PlacesCopyBelowStack) {
  arm();
  poke(0x1000, kTitle);
  CPUState cpu{};
  cpu.gpr[4] = 0x80001000;
  cpu.gpr[29] = 0x80010000;
  text_xlate_on_dispatch(&cpu, 0);
  EXPECT_EQ(cpu.gpr[4], 0x8000F700u);
  EXPECT_EQ(peek(0xF700, 5), (Bytes{0x82, 0x67, 0x82, 0x89, 0x00}));
  EXPECT_EQ(peek(0x1000, kTitle.size()), kTitle);  // the game's text stays
  EXPECT_EQ(text_xlate_stats().hits, 1u);
  // Passed on from the copy: not translated again.
  CPUState nested{};
  nested.gpr[4] = 0x8000F700;
  nested.gpr[29] = 0x8000F000;
  text_xlate_on_dispatch(&nested, 0);
  EXPECT_EQ(nested.gpr[4], 0x8000F700u);

  const struct {
    uint32_t sp;
    uint32_t want;
  } sps[] = {{0x80001000, 0x80000700}, {0x80000FFF, 0x80001000}, {0x80001007, 0x80000700}};
  for (const auto& c : sps) {
    text_xlate_reset_for_test();
    arm();
    CPUState k{};
    k.gpr[4] = 0x80001000;
    k.gpr[29] = c.sp;
    text_xlate_on_dispatch(&k, 0);
    EXPECT_EQ(k.gpr[4], c.want) << std::hex << c.sp;
  }
}

TEST_F(HookCase, ControlByteScreen) {
  const Bytes rec = {0x83, 0x5E, 0x03, 0x83, 0x43, 0x00};
  arm(entry("835e038343", "Hi"));
  poke(0x1000, rec);
  CPUState cpu{};
  cpu.gpr[4] = 0x80001000;
  cpu.gpr[29] = 0x80010000;
  text_xlate_on_dispatch(&cpu, 0);
  EXPECT_EQ(cpu.gpr[4], 0x80001000u);

  kvtest::ScopedEnv allow{"PSX_XLATE_ALLOW_NUL", "1"};
  text_xlate_reset_for_test();
  arm(entry("835e038343", "Hi"));
  text_xlate_on_dispatch(&cpu, 0);
  EXPECT_EQ(cpu.gpr[4], 0x8000F700u);
}

TEST_F(HookCase, LineFeedFollowsTerminator) {
  table("t.toml", entry("835e8343", "A\\nB"));
  load();
  const struct {
    Bytes rec;
    Bytes want;
  } cases[] = {{{0x83, 0x5E, 0x83, 0x43, 0xFF, 0xFF}, {0x82, 0x60, 0xFE, 0xFF, 0x82, 0x61, 0xFF, 0xFF}},
               {{0x83, 0x5E, 0x83, 0x43, 0x00}, {0x82, 0x60, 0x82, 0x61, 0x00}}};
  uint32_t sp = 0x80010000;
  for (const auto& c : cases) {
    poke(0x1000, c.rec);
    CPUState cpu{};
    cpu.gpr[4] = 0x80001000;
    cpu.gpr[29] = sp;
    text_xlate_on_dispatch(&cpu, 0);
    ASSERT_EQ(cpu.gpr[4], ((sp - 2304) & ~7u));
    EXPECT_EQ(peek(cpu.gpr[4], c.want.size()), c.want);
    sp += 0x4000;
  }
}

TEST_F(HookCase, TooLongTranslationIsNotPlaced) {
  table("t.toml", entry("835e83438367838b", std::string(257, 'A')));
  load();
  poke(0x1000, kTitle);
  CPUState cpu{};
  cpu.gpr[4] = 0x80001000;
  cpu.gpr[29] = 0x80010000;
  text_xlate_on_dispatch(&cpu, 0);
  EXPECT_EQ(cpu.gpr[4], 0x80001000u);
}

TEST_F(HookCase, EachRegisterGetsItsOwnCopy) {
  const Bytes second = {0x83, 0x41, 0x83, 0x43, 0x00};
  arm(entry("83418343", "Yo"));
  poke(0x1000, kTitle);
  poke(0x2000, second);
  CPUState cpu{};
  cpu.gpr[4] = 0x80001000;
  cpu.gpr[5] = 0x80002000;
  cpu.gpr[6] = 0x80001000;
  cpu.gpr[29] = 0x80010000;
  text_xlate_on_dispatch(&cpu, 0);
  EXPECT_EQ(cpu.gpr[4], 0x8000F700u);
  ASSERT_LT(cpu.gpr[5], cpu.gpr[4]);
  ASSERT_LT(cpu.gpr[6], cpu.gpr[5]);
  EXPECT_EQ(peek(cpu.gpr[4], 5), (Bytes{0x82, 0x67, 0x82, 0x89, 0x00}));
  EXPECT_EQ(peek(cpu.gpr[5], 5), (Bytes{0x82, 0x78, 0x82, 0x8F, 0x00}));
  EXPECT_EQ(peek(cpu.gpr[6], 5), (Bytes{0x82, 0x67, 0x82, 0x89, 0x00}));
  EXPECT_EQ(cpu.gpr[5] % 8, 0u);
  EXPECT_LE(cpu.gpr[5] + 5, cpu.gpr[4]);
}

TEST_F(TextXlate, CaptureAtBoundariesOnly) {
  text_xlate_set_capture(true);
  poke(0x1000, kTitle);             // after a 00 byte
  poke(0x2000, {'x', 0x83, 0x41, 0x83, 0x42, 0x83, 0x43, 0x00});  // inside another string
  CPUState cpu{};
  cpu.gpr[4] = 0x80001000;
  cpu.gpr[5] = 0x80002001;
  cpu.gpr[31] = 0x80030000;
  cpu.gpr[29] = 0x80010000;
  text_xlate_on_dispatch(&cpu, 0x80020000);
  text_xlate_on_dispatch(&cpu, 0x80020004);
  CaptureRecord r{};
  ASSERT_TRUE(text_xlate_inventory_find(psx_fnv1a64(kTitle.data(), kTitle.size()), &r));
  EXPECT_EQ(r.count, 2u);
  EXPECT_EQ(r.len, kTitle.size());
  EXPECT_EQ(r.pc, 0x80020004u);
  EXPECT_EQ(r.ra, 0x80030000u);
  EXPECT_EQ(r.term, kTermNul);
  EXPECT_FALSE(r.xl);
  const Bytes inner = {0x83, 0x41, 0x83, 0x42, 0x83, 0x43};
  EXPECT_FALSE(text_xlate_inventory_find(psx_fnv1a64(inner.data(), inner.size()), &r));
  EXPECT_EQ(text_xlate_stats().calls, 2u);
  // A reload recomputes xl and keeps the record.
  table("t.toml", entry("835e83438367838b", "Hi"));
  load();
  ASSERT_TRUE(text_xlate_inventory_find(psx_fnv1a64(kTitle.data(), kTitle.size()), &r));
  EXPECT_TRUE(r.xl);
}

TEST_F(TextXlate, InventoryStopsAtSixtyThousandRecords) {
  text_xlate_set_capture(true);
  // Distinct four-kana records, each after a 00 byte, ten bytes apart.
  auto trail = [](uint32_t v) { return uint8_t(v < 63 ? 0x40 + v : 0x80 + (v - 63)); };  // 188 values
  auto record = [&](uint32_t i) {
    return Bytes{0x83, trail(i % 188), 0x83, trail(i / 188 % 188), 0x83, trail(i / 188 / 188), 0x83, 0x41};
  };
  auto addr = [](uint32_t i) { return 0x80000101u + 10 * i; };
  constexpr uint32_t kMax = 60000;
  for (uint32_t i = 0; i <= kMax; ++i) poke(addr(i), record(i));
  CPUState cpu{};
  cpu.gpr[29] = 0x801FFF00;
  for (uint32_t i = 0; i < kMax; ++i) {
    cpu.gpr[4] = addr(i);
    text_xlate_on_dispatch(&cpu, 0x80020000);
  }
  ASSERT_EQ(text_xlate_stats().inventory, size_t(kMax));
  cpu.gpr[4] = addr(kMax);  // a new text
  cpu.gpr[5] = addr(7);     // a known one
  text_xlate_on_dispatch(&cpu, 0x80020000);
  EXPECT_EQ(text_xlate_stats().inventory, size_t(kMax));
  CaptureRecord r{};
  const Bytes fresh = record(kMax), known = record(7);
  EXPECT_FALSE(text_xlate_inventory_find(psx_fnv1a64(fresh.data(), fresh.size()), &r));
  ASSERT_TRUE(text_xlate_inventory_find(psx_fnv1a64(known.data(), known.size()), &r));
  EXPECT_EQ(r.count, 2u);
}

TEST(SjCaptureWorthy, Heuristic) {
  const struct {
    Bytes b;
    bool want;
  } cases[] = {
      {{0x83, 0x41, 0x83, 0x42}, true},
      {{0x83, 0x41, 0x83}, false},
      {{0x82, 0xA0, 0x82, 0xA2}, true},
      {{0x82, 0x40, 0x82, 0x41, 0x82, 0x42}, false},   // full-width digits area, no kana
      {{0x83, 0x41, 0x83, 0x42, 'a', 'b', 'c', 'd', 'e'}, false},  // too little Japanese
      {{0x83, 0x41, 0x83, 0x42, 0x84, 0x41, 0x84, 0x42, 0x84, 0x43}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(sj_capture_worthy(c.b.data(), uint32_t(c.b.size())), c.want);
}

}  // namespace

