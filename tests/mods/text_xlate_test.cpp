/*
 * Exercises the text translator end to end: TOML tables are written into a temporary folder,
 * loaded, and checked through the loader's log line, the counters, guest RAM and VRAM. Many cases
 * put a Shift-JIS record into guest RAM, point an argument register at it and call
 * text_xlate_on_dispatch, which moves the register to a translated copy below the stack pointer.
 * Later cases drive the fixed-location pass, the VRAM upload hook and the JSON report. The
 * translator's state sits behind free functions and outlives a test, so the fixture resets it
 * before and after, and a table takes effect once load() runs after it was written.
 */
#include "mods/text_xlate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/cpu_state.h"
#include "core/dirty_ram.h"
#include "core/fnv1a.h"
#include "core/memory.h"
#include "gpu/gpu.h"
#include "gpu/gpu_hooks.h"
#include "render/gpu_render.h"
#include "support/guest_ram.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The stream is a temporary, so the file is flushed and closed when the statement ends and a load
// right after it sees the whole text.
void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// The environment guards are members, so they are in place before SetUp resets the translator and
// stay until TearDown has run. Without the PSX_LANG guard a value in the caller's shell would
// override the language that load() asks for.
class TextXlate : public ::testing::Test {
 protected:
  void SetUp() override {
    text_xlate_reset_for_test();
    std::filesystem::create_directories(dir / "translations");
    kvtest::clear_guest_ram();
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
  // The mask turns a guest address into an offset in the 2 MB of RAM: 0x80001000 becomes 0x1000,
  // and plain offsets pass unchanged. There is no wrap, so address plus size must stay within RAM;
  // peek follows the same rule.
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

// The text goes into a TOML basic string as it is, so a C++ "\\n" reaches the table as the escape
// for a line feed. The extra lines come last and so belong to the same entry; they must end in a
// newline if another block follows.
std::string entry(const std::string& src, const std::string& en, const std::string& extra = "") {
  return "[[entry]]\nsrc_hex = \"" + src + "\"\nen = \"" + en + "\"\n" + extra;
}

// Tables that cannot be used are each named with the reason, and the others
// still load; a pipe is refused without waiting for a writer.
TEST_F(TextXlate, UnusableTablesAreNamedAndSkipped) {
  // A bad syntax, a byte that is no UTF-8, a pipe, a folder and a link to a missing target stand
  // beside one good table. Two reasons are compared word for word; for the others the test asks
  // for the path and the common prefix, whatever reason follows.
  const auto t = dir / "translations";
  table("good.toml", entry("835e83438367838b", "Title"));
  table("broken.toml", "[[entry]\n");
  table("latin1.toml", "en = \"\xe9\"\n");
  ASSERT_EQ(::mkfifo((t / "pipe.toml").c_str(), 0600), 0);
  std::filesystem::create_directory(t / "folder.toml");
  std::filesystem::create_symlink(t / "gone", t / "dangling.toml");
  const std::string log = load();
  for (const char* name : {"broken.toml", "latin1.toml", "pipe.toml", "folder.toml", "dangling.toml"})
    EXPECT_NE(log.find("kestrovan: WARNING: skipping translation table: " + (t / name).string() + ": "),
              std::string::npos)
        << name << "\n" << log;
  EXPECT_NE(log.find((t / "latin1.toml").string() + ": translation table is not valid UTF-8\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find((t / "pipe.toml").string() + ": not a regular file\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" from 1 file(s) in "), std::string::npos) << log;
  EXPECT_EQ(text_xlate_stats().entries, 1u);
}

// The files are created in the order b, a, so the result shows that names decide the order of
// loading and not creation. The log counts the entries read, which is 2, while the statistics
// count distinct sources, which is 1.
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
  // The record needs no explicit terminator, as the fixture cleared RAM and a 00 follows it. The
  // copy goes 0x900 bytes below the stack pointer: 0x80010000 - 0x900 = 0x8000F700. Full-width S
  // is 82 72; "First" would have begun with 82 65.
  text_xlate_on_dispatch(&cpu, 0x80020000);
  ASSERT_EQ(cpu.gpr[4], 0x8000F700u);
  EXPECT_EQ(peek(0xF700, 2), (Bytes{0x82, 0x72}));  // S
}

TEST_F(TextXlate, FieldRules) {
  // VRAM is 1024 by 512 pixels of two bytes. The first patch ends exactly at the right edge, 1000
  // + 24 = 1024, and is kept. The second ends at 1025, the third at row 513, and the fourth has
  // three source bytes for a one-pixel patch that needs two. The second label asks for a width of
  // 3 while its source has four bytes. A ram_addr makes an in-place message when it is a number;
  // the quoted one leaves a plain entry.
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
  // Separators do not appear in the loader's line, so the counters are the place to check that one
  // of the two was kept.
  const TextXlateStats st = text_xlate_stats();
  EXPECT_EQ(st.entries, 7u);
  EXPECT_EQ(st.msg_seps, 1u);
}

TEST_F(TextXlate, TermValuesReachTheCopy) {
  // Records end in 00; the entry's term decides what follows the copy.
  const struct {
    // The line is passed as the entry's extra text; an empty one leaves the term out. FFFF
    // replaces the record's own 00 by FF FF, while "none" still gives a 00 here, the same as no
    // term at all.
    const char* term_line;
    Bytes tail;
  } cases[] = {{"", {0x82, 0x60, 0x00}}, {"term = \"FFFF\"\n", {0x82, 0x60, 0xFF, 0xFF}},
               {"term = \"none\"\n", {0x82, 0x60, 0x00}}, {"term = \"NUL\"\n", {0x82, 0x60, 0x00}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.term_line);
    text_xlate_reset_for_test();
    // The fill reaches past both the record at 0x1000 and the copy at 0xF700, so a 00 found after
    // the copy was written by the hook and is not cleared memory. It also makes the explicit 00 at
    // 0x1008 necessary, since otherwise the record would have no end there.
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

// The variable beats the argument of load(): "en" is asked for and the log reports jp with apply
// off. Entries are still read in this mode, while labels and separators are left out.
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
  // A key that is present but empty differs from one that is missing, which is why the first entry
  // has an empty fr and the second has none.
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
  // SetUp has already made a translations folder under dir, so a root that does not exist is
  // needed to reach this case.
  text_xlate_init((dir / "missing").c_str(), "en");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(text_xlate_stats().apply_armed);
}

// The first two files fail as a whole, one on syntax and one on its encoding. The third is valid
// TOML whose values have the wrong types, so it counts as a loaded file that yields nothing: two
// files, one entry.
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

// This test has no fixture, so it sets up the environment and resets the translator itself.
TEST(SjTranscode, Codes) {
  kvtest::ScopedEnv no_le{"PSX_XLATE_LE", nullptr};
  text_xlate_reset_for_test();
  // Letters and digits map by offset: "z" is 82 81 + 25 = 82 9A. A character with no counterpart
  // becomes one full-width space, 81 40, so the two bytes of an accented e give one space. In a
  // sequence that is cut short each byte gives its own space, hence two for the two-byte
  // fragments. A line feed stays a single 0A.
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
  // The switch swaps the two bytes of a code, so 82 60 comes out as 60 82. The reset after setting
  // the variable makes the translator start over under the new value.
  kvtest::ScopedEnv le{"PSX_XLATE_LE", "1"};
  text_xlate_reset_for_test();
  Bytes out;
  sj_transcode("A", out);
  EXPECT_EQ(out, (Bytes{0x60, 0x82}));
  text_xlate_reset_for_test();
}

// The output buffer holds 512 bytes. A record of 511 bytes, ended by the zero the vector was
// filled with, is accepted, and one byte more is refused.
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

  // "abc" passes and "ab" does not; 88 9F 'a' has three bytes but two characters and is refused as
  // well. A single FF inside a record does not end it, as the fifth case runs on to its 00, while
  // the pair FF FF does. A leading control byte refuses the record.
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
    // The whole RAM image is cleared so that a longer record from the case before cannot supply
    // bytes after a shorter one.
    std::fill(ram.begin(), ram.end(), 0);
    std::memcpy(ram.data() + 0x200, c.bytes.data(), c.bytes.size());
    EXPECT_EQ(sj_read_record(ram.data(), 0x80000200, buf, &len, &term), c.ok);
    // The terminator is compared for accepted records; what a refusal leaves in it is not part of
    // the check.
    if (c.ok) {
      EXPECT_EQ(term, c.term);
    }
  }
  // A record running to the end of RAM stops at the window's edge.
  std::fill(ram.begin(), ram.end(), 0);
  // The vector is exactly 2 MB long, so a read past these four bytes would leave the host buffer.
  // The record counts as complete although no terminator follows.
  std::memset(ram.data() + ram.size() - 4, 'a', 4);
  EXPECT_TRUE(sj_read_record(ram.data(), 0x801FFFFC, buf, &len, &term));
  EXPECT_EQ(len, 4u);
}

// Calling arm() again rewrites the same file, so the new table replaces the old one and does not
// add to it.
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
  // H is 82 60 + 7 = 82 67 and i is 82 81 + 8 = 82 89, followed by the 00 that also ended the
  // source.
  EXPECT_EQ(peek(0xF700, 5), (Bytes{0x82, 0x67, 0x82, 0x89, 0x00}));
  EXPECT_EQ(peek(0x1000, kTitle.size()), kTitle);  // the game's text stays
  EXPECT_EQ(text_xlate_stats().hits, 1u);
  // Passed on from the copy: not translated again.
  CPUState nested{};
  nested.gpr[4] = 0x8000F700;
  nested.gpr[29] = 0x8000F000;
  text_xlate_on_dispatch(&nested, 0);
  EXPECT_EQ(nested.gpr[4], 0x8000F700u);

  // The address is the stack pointer less 0x900, rounded down to a multiple of 8: 0x80001007 gives
  // 0x80000707 and then 0x80000700. A stack pointer of 0x80000FFF is too low for a copy, so the
  // register keeps the original address.
  const struct {
    uint32_t sp;
    uint32_t want;
  } sps[] = {{0x80001000, 0x80000700}, {0x80000FFF, 0x80001000}, {0x80001007, 0x80000700}};
  for (const auto& c : sps) {
    // A reset drops the tables, so arm() must follow it. Guest RAM is left alone, which is why the
    // record is still there without another poke.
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
  // The table holds these very bytes, 03 included, so the untouched register shows that the
  // control byte blocks the translation and not a failed lookup. PSX_XLATE_ALLOW_NUL=1 lifts the
  // block.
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
  // The first dispatch left a0 as it was, so the same CPU state can be used again.
  text_xlate_on_dispatch(&cpu, 0);
  EXPECT_EQ(cpu.gpr[4], 0x8000F700u);
}

TEST_F(HookCase, LineFeedFollowsTerminator) {
  table("t.toml", entry("835e8343", "A\\nB"));
  load();
  // The entry names no term, so the source record decides the form. If it ends in FF FF, the line
  // feed becomes FE FF and the copy ends in FF FF. If it ends in 00, the line feed is dropped and
  // A and B stand side by side.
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
    // The tables are not reloaded between the cases; a higher stack pointer puts the second copy
    // at 0x80013700, in memory the first one at 0x8000F700 did not touch.
    sp += 0x4000;
  }
}

// 257 letters become 514 bytes of two-byte codes. The text is not cut to fit: the register goes on
// pointing at the original.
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

// Registers 4 and 6 point at the same text and still get separate copies. The copies are stacked
// downwards, aligned to 8 bytes and without overlap, so none overwrites the terminator of another.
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
  // Capture works with no table loaded. The two dispatches differ in their program counter, so the
  // record shows that the count adds up and that the latest pc is the one kept.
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
  // load() without a reset keeps the inventory, and the flag changes without the text being
  // dispatched again.
  load();
  ASSERT_TRUE(text_xlate_inventory_find(psx_fnv1a64(kTitle.data(), kTitle.size()), &r));
  EXPECT_TRUE(r.xl);
}

TEST_F(TextXlate, InventoryStopsAtSixtyThousandRecords) {
  text_xlate_set_capture(true);
  // Distinct four-kana records, each after a 00 byte, ten bytes apart.
  auto trail = [](uint32_t v) { return uint8_t(v < 63 ? 0x40 + v : 0x80 + (v - 63)); };  // 188 values
  // The index is written in base 188 over three trail bytes, so distinct indices give distinct
  // records. The last character is fixed.
  auto record = [&](uint32_t i) {
    return Bytes{0x83, trail(i % 188), 0x83, trail(i / 188 % 188), 0x83, trail(i / 188 / 188), 0x83, 0x41};
  };
  // A record is eight bytes long, so a step of ten leaves two zero bytes between neighbours: one
  // ends a record, and the next has a 00 right before it, as capture requires. The highest one
  // lies near offset 600,257, far below the stack pointer.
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
  // One dispatch carries both registers, so it shows that a full inventory turns the new text away
  // and still counts the known one in the same call.
  text_xlate_on_dispatch(&cpu, 0x80020000);
  EXPECT_EQ(text_xlate_stats().inventory, size_t(kMax));
  CaptureRecord r{};
  const Bytes fresh = record(kMax), known = record(7);
  EXPECT_FALSE(text_xlate_inventory_find(psx_fnv1a64(fresh.data(), fresh.size()), &r));
  ASSERT_TRUE(text_xlate_inventory_find(psx_fnv1a64(known.data(), known.size()), &r));
  EXPECT_EQ(r.count, 2u);
}

TEST(SjCaptureWorthy, Heuristic) {
  // The refused cases each miss something: three bytes hold one whole kana and a cut one; the text
  // with five ASCII letters has four kana bytes out of nine; the last has two kana among five
  // characters, the rest having lead byte 84.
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

// ---- fixed-location patches and the report ----

namespace {

struct FixedCase : TextXlate {
  // Runs the fixed-location pass once: it comes with every 512th dispatch,
  // the first one included; no register points at text.
  void pass() {
    CPUState cpu{};
    for (int r = 4; r <= 7; ++r) cpu.gpr[r] = 0xFFFFFFFFu;
    cpu.gpr[29] = 0x80100000;
    const uint64_t calls = text_xlate_stats().calls;
    // The loop ends on a dispatch whose number before the call is a multiple of 512. With 0 calls
    // so far it runs once; with 1 it runs 511 + 1 = 512 times, so that the last call starts from a
    // count of 512.
    for (uint64_t i = 0; i < (512 - calls % 512) % 512 + 1; ++i) text_xlate_on_dispatch(&cpu, 0x80020000);
  }
  // Besides returning the text, this checks the contract of text_xlate_debug_json: the result is
  // NUL-terminated and the return value is its length without the NUL.
  std::string report(const char* what, int size = 1 << 16) {
    std::string out(size_t(size), '\0');
    const int n = text_xlate_debug_json(what, out.data(), size);
    EXPECT_LT(n, size);
    out.resize(std::strlen(out.c_str()));
    EXPECT_EQ(size_t(n), out.size());
    return out;
  }
};

// The address is written in decimal, which TOML reads as the same number as the hexadecimal form
// used elsewhere.
std::string label(uint32_t addr, const std::string& src, const std::string& en, const std::string& extra = "") {
  return "[[glyph_label]]\naddr = " + std::to_string(addr) + "\nsrc_hex = \"" + src + "\"\nen = \"" + en + "\"\n" +
         extra;
}

}  // namespace

TEST_F(FixedCase, GlyphLabelsFillTheirWidthInWordForm) {
  // Codes are stored low byte first, so S, 82 72, appears as 72 82. A width of 8 holds four
  // characters: "SEVENLT" is cut to SEVE and "Hi" is padded with two full-width spaces. An odd
  // width of 9 leaves its ninth byte alone, and a line feed becomes a space. The trailing EE shows
  // that nothing is written past the field.
  const struct {
    const char* text;
    uint32_t width;
    Bytes want;  // the field after the pass (width bytes + one more)
  } cases[] = {
      {"SEVENLT", 8, {0x72, 0x82, 0x64, 0x82, 0x75, 0x82, 0x64, 0x82, 0xEE}},
      {"Hi", 8, {0x67, 0x82, 0x89, 0x82, 0x40, 0x81, 0x40, 0x81, 0xEE}},
      {"SEVENLT", 9, {0x72, 0x82, 0x64, 0x82, 0x75, 0x82, 0x64, 0x82, 0xEE, 0xEE}},
      {"A\\nB", 6, {0x60, 0x82, 0x40, 0x81, 0x61, 0x82, 0xEE}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " width " + std::to_string(c.width));
    std::memset(ram(), 0xEE, 0x100);
    poke(0x80, {0x83, 0x41});
    table("t.toml", label(0x80000080, "8341", c.text, "width = " + std::to_string(c.width) + "\n"));
    load();
    pass();
    EXPECT_EQ(peek(0x80, c.want.size()), c.want);
    EXPECT_NE(report("glyph").find("\"patched\":true"), std::string::npos);
  }
}

TEST_F(FixedCase, GlyphLabelWaitsForItsSourceAndBlessesWhatItWrote) {
  static uint8_t reference[0x100];
  std::memset(reference, 0, sizeof reference);
  dirty_ram_register_text_image(0x4000, reference, sizeof reference);
  // The second label's width of 1 cannot hold a two-byte character, so it remains pending even
  // when its source bytes are present.
  table("t.toml", label(0x80004010, "8341", "SEVENLT", "width = 9\n") + label(0x80004040, "83", "x", "width = 1\n"));
  load();
  pass();
  EXPECT_EQ(peek(0x4010, 8), Bytes(8, 0)) << "nothing written while the source is not there";
  EXPECT_NE(report("stats").find("\"glyph_pending\":2,"), std::string::npos);

  poke(0x4010, {0x83, 0x41});
  poke(0x4040, {0x83, 0x41});
  ram()[0x4018] = 0x77;  // the ninth byte of the field: not the label's
  pass();
  EXPECT_EQ(peek(0x4010, 2), (Bytes{0x72, 0x82}));
  EXPECT_NE(report("stats").find("\"glyph_patched\":1,\"glyph_pending\":1,"), std::string::npos)
      << "a width of 1 has no room: it stays pending";
  // The reference follows the eight bytes written, not the ninth.
  dirty_ram_note_store(0x4010, 1, ram()[0x4010]);
  // Ranges are pairs of start and length. The first eight bytes agree with the reference because
  // the pass updated it too; the ninth is 77 in RAM against 00 in the reference, so the longer
  // range is not accepted.
  const uint32_t eight[2] = {0x4010, 8}, nine[2] = {0x4010, 9};
  EXPECT_EQ(dirty_ram_text_native_ok_ranges(eight, 1), 1);
  EXPECT_EQ(dirty_ram_text_native_ok_ranges(nine, 1), 0);
  // The registered image is not part of what TearDown resets, so it is dropped here before another
  // test runs.
  dirty_ram_reset_for_boot();
}

TEST_F(FixedCase, InPlaceMessagesAndSeparators) {
  const std::string src = "835e83438367838b8341";  // 10 bytes
  const Bytes src_b = {0x83, 0x5E, 0x83, 0x43, 0x83, 0x67, 0x83, 0x8B, 0x83, 0x41};
  // The message may use the ten bytes of its source, and its terminator comes after them, at
  // offset 10. "Hi" is padded with spaces up to there, and twelve letters are cut to five. With
  // "none" there is neither padding nor terminator, so the rest of the source stays visible. With
  // "ffff" the line feed is stored as FE FF and the form feed as 30 FC.
  const struct {
    std::string extra;
    std::string text;
    Bytes want;  // 12 bytes from the message's address
  } cases[] = {
      {"", "Hi", {0x67, 0x82, 0x89, 0x82, 0x40, 0x81, 0x40, 0x81, 0x40, 0x81, 0x00, 0xEE}},
      {"term = \"none\"\n", "Hi", {0x67, 0x82, 0x89, 0x82, 0x83, 0x67, 0x83, 0x8B, 0x83, 0x41, 0xEE, 0xEE}},
      {"term = \"ffff\"\n", "a\\nb\\fc\\r", {0x81, 0x82, 0xFE, 0xFF, 0x82, 0x82, 0x30, 0xFC, 0x83, 0x82, 0xFF, 0xFF}},
      {"", "ABCDEFGHIJKL", {0x60, 0x82, 0x61, 0x82, 0x62, 0x82, 0x63, 0x82, 0x64, 0x82, 0x00, 0xEE}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " " + c.extra);
    std::memset(ram() + 0x2000, 0xEE, 0x100);
    poke(0x2000, src_b);
    table("t.toml", entry(src, c.text, c.extra + "ram_addr = 0x80002000\n"));
    load();
    pass();
    EXPECT_EQ(peek(0x2000, 12), c.want);
    EXPECT_NE(report("stats").find("\"msg_inplace\":1,\"msg_inplace_patched\":1,\"msg_inplace_pending\":0}"),
              std::string::npos);
  }

  // A separator turns a full-width space into FF FF once one is there.
  std::memset(ram() + 0x2000, 0xEE, 0x100);
  // The separator comes before the message in the table, so the result depends on the order of the
  // work within a pass and not on the order of the file. Offset 6 is the second padding space
  // after "Hi".
  table("t.toml", "[[msg_sep]]\naddr = 0x80002006\n" + entry(src, "Hi", "ram_addr = 0x80002000\n"));
  load();
  pass();  // the message is not in RAM yet: nothing happens
  EXPECT_EQ(peek(0x2006, 2), (Bytes{0xEE, 0xEE}));
  poke(0x2000, src_b);
  pass();  // message first, then the separator in the same pass
  EXPECT_EQ(peek(0x2000, 11), (Bytes{0x67, 0x82, 0x89, 0x82, 0x40, 0x81, 0xFF, 0xFF, 0x40, 0x81, 0x00}));
}

TEST_F(FixedCase, MessageEndingAtTheEndOfRamWritesNoTerminatorPastIt) {
  // Source bytes up to the last byte of the first RAM mirror: the
  // terminator would land at offset 0 of RAM.
  const Bytes src_b = {0x83, 0x5E, 0x83, 0x43};
  poke(0x1FFFFC, src_b);
  ram()[0] = 0xEE;
  // Both entries have the same source and address. The one that needs a 00 after its four bytes
  // would write at 0x200000, which wraps to offset 0, so it stays pending; the one without a
  // terminator is written.
  table("t.toml", entry("835e8343", "Hi", "ram_addr = 0x801FFFFC\n") +
                      entry("835e8343", "Hi", "term = \"none\"\nram_addr = 0x801FFFFC\n"));
  load();
  pass();
  EXPECT_EQ(ram()[0], 0xEE);
  EXPECT_EQ(peek(0x1FFFFC, 4), (Bytes{0x67, 0x82, 0x89, 0x82})) << "the entry without a terminator fits";
  EXPECT_NE(report("stats").find("\"msg_inplace_patched\":1,\"msg_inplace_pending\":1}"), std::string::npos);
}

// Adds a GPU with the translator's upload hook to the fixed-location fixture. The hook pointer is
// global, so TearDown clears it; otherwise uploads in later tests would still reach the
// translator.
struct VramCase : FixedCase {
  void SetUp() override {
    FixedCase::SetUp();
    gpu_init();
    text_xlate_install_console_hooks();
  }
  void TearDown() override {
    g_gpu_hooks.vram_uploaded = nullptr;
    FixedCase::TearDown();
  }
  // Pixels are written low byte first, as they lie in memory: 0x7C00 becomes "007c".
  static std::string hex16(const std::vector<uint16_t>& v) {
    std::string s;
    char b[8];
    for (uint16_t x : v) {
      std::snprintf(b, sizeof b, "%02x%02x", x & 0xFF, x >> 8);
      s += b;
    }
    return s;
  }
  static std::string patch(int x, int y, int w, int h, const std::vector<uint16_t>& src,
                           const std::vector<uint16_t>& repl) {
    return "[[vram_patch]]\nx = " + std::to_string(x) + "\ny = " + std::to_string(y) + "\nw = " + std::to_string(w) +
           "\nh = " + std::to_string(h) + "\nsrc_hex = \"" + hex16(src) + "\"\nen_hex = \"" + hex16(repl) + "\"\n";
  }
  // A CPU-to-VRAM upload through GP0, as a game sends one.
  static void upload(int x, int y, int w, int h, const std::vector<uint16_t>& px) {
    // The command word is followed by position and size, with y and h in the upper halves, and
    // then by two pixels per word, the first in the low half. The number of pixels must match w
    // times h, or the GPU would take the next command words as pixel data. An odd count is filled
    // up with a zero.
    gpu_write_gp0(0xA0000000u);
    gpu_write_gp0(uint32_t(y) << 16 | uint32_t(x));
    gpu_write_gp0(uint32_t(h) << 16 | uint32_t(w));
    for (size_t i = 0; i < px.size(); i += 2)
      gpu_write_gp0(px[i] | (i + 1 < px.size() ? uint32_t(px[i + 1]) << 16 : 0));
  }
  static std::vector<uint16_t> read(int x, int y, int w, int h) {
    std::vector<uint16_t> v;
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c) v.push_back(gr_vram_read(x + c, y + r));
    return v;
  }
};

TEST_F(VramCase, UploadsApplyPatchesInsideThem) {
  const std::vector<uint16_t> src = {0x1111, 0x2222, 0x3333, 0x4444}, repl = {0x7C00, 0x03E0, 0x001F, 0x7FFF};
  // Inside a 4x4 upload at (100, 50): a 2x2 patch at (101, 51); a second
  // one at (103, 53) that reaches past the upload.
  table("t.toml", patch(101, 51, 2, 2, src, repl) + patch(103, 53, 2, 2, src, repl));
  load();
  std::vector<uint16_t> px(16, 0);
  // Index 5 is row 1, column 1 of the upload, which is (101, 51); 6, 9 and 10 complete the 2x2
  // square of the first patch.
  px[5] = 0x1111, px[6] = 0x2222, px[9] = 0x3333, px[10] = 0x4444;
  upload(100, 50, 4, 4, px);
  EXPECT_EQ(read(101, 51, 2, 2), repl);
  EXPECT_NE(report("vpatch", 1 << 16).find("\"applied\":1}"), std::string::npos);
  upload(100, 50, 4, 4, px);  // the same pixels again
  EXPECT_EQ(read(101, 51, 2, 2), repl);
  // Repeated uploads are counted again, so vram_applied is 2 although one patch did all the work.
  EXPECT_NE(report("stats").find("\"vram_patches\":2,\"vram_applied\":2,"), std::string::npos);

  // The second patch's pixels, half inside an upload: only "vpatch" writes it.
  upload(103, 53, 2, 2, src);
  EXPECT_EQ(read(103, 53, 2, 2), repl) << "wholly inside this upload";
  // These three pixels are written directly and so do not pass through the upload hook. The
  // fourth, at (103, 53), arrives as the last pixel of an upload that covers just that corner of
  // the patch.
  gr_vram_write(104, 53, 0x2222);
  gr_vram_write(103, 54, 0x3333);
  gr_vram_write(104, 54, 0x4444);
  upload(102, 52, 2, 2, {0, 0, 0, 0x1111});
  EXPECT_EQ(read(103, 53, 2, 2), src) << "partly outside the upload";
  // Asking for "vpatch" is more than a query: it also applies a patch whose source is in VRAM at
  // that moment, wherever it was uploaded.
  const std::string r = report("vpatch");
  EXPECT_EQ(r.rfind("{\"applied_now\":1,\"patches\":[", 0), 0u) << r;
  EXPECT_EQ(read(103, 53, 2, 2), repl);
}

TEST_F(VramCase, NoPatchOrNotArmedLeavesUploadsAlone) {
  const std::vector<uint16_t> src = {0x1111}, repl = {0x2222};
  table("t.toml", patch(10, 10, 1, 1, src, repl));
  load("jp");  // capture only: no patches loaded
  // The pixel matches the patch's source, so in an applying language it would have been replaced.
  upload(10, 10, 2, 1, {0x1111, 0});
  EXPECT_EQ(gr_vram_read(10, 10), 0x1111);
  EXPECT_EQ(report("vpatch"), "{\"applied_now\":0,\"patches\":[]}");
}

TEST_F(FixedCase, ReportStatsAndReload) {
  EXPECT_EQ(report("stats"),
            "{\"lang\":\"en\",\"apply\":false,\"capture\":false,\"table_entries\":0,\"distinct_captured\":0,"
            "\"calls\":0,\"hits\":0,\"glyph_labels\":0,\"glyph_patched\":0,\"glyph_pending\":0,\"vram_patches\":0,"
            "\"vram_applied\":0,\"msg_inplace\":0,\"msg_inplace_patched\":0,\"msg_inplace_pending\":0}");
  EXPECT_EQ(report(nullptr), report("stats"));

  poke(0x80, {0x83, 0x41});
  table("t.toml", label(0x80000080, "8341", "say \\\"hi\\\"\\\\", "width = 4\n") + entry("8341", "x"));
  load();
  EXPECT_EQ(report("glyph"), "[{\"addr\":\"80000080\",\"width\":4,\"patched\":false,\"en\":\"say \\\"hi\\\"\\\\\"}]");
  pass();
  EXPECT_NE(report("glyph").find("\"patched\":true"), std::string::npos);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(report("reload"), "{\"reloaded\":true,\"entries\":1}");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("[xlate] loaded 1 entries + 1 glyph-labels"),
            std::string::npos);
  EXPECT_NE(report("stats").find("\"glyph_patched\":0,\"glyph_pending\":1,"), std::string::npos)
      << "a reload starts the labels afresh";

  // An empty object with its NUL needs three bytes, so a buffer of two gets an empty string and a
  // length of 0. A null buffer or a size of 0 is answered with 0 as well.
  char small[2] = {'x', 'x'};
  EXPECT_EQ(text_xlate_debug_json("stats", small, 2), 0);
  EXPECT_EQ(small[0], '\0');
  EXPECT_EQ(text_xlate_debug_json("stats", nullptr, 100), 0);
  EXPECT_EQ(text_xlate_debug_json("stats", small, 0), 0);
  EXPECT_EQ(report("stats", 40), "{}") << "a cut object is answered whole and empty";
}

TEST_F(FixedCase, ReportCaptures) {
  text_xlate_set_capture(true);
  // A 200-byte record of kana pairs and a short one.
  Bytes big;
  // The trail bytes run from 41 to 68 and repeat, which keeps each pair a valid kana. Both records
  // start at odd addresses, with the cleared byte before them as the boundary.
  for (int i = 0; i < 100; ++i) big.insert(big.end(), {0x83, uint8_t(0x41 + i % 40)});
  poke(0x1001, big);
  poke(0x3001, kTitle);
  CPUState cpu{};
  cpu.gpr[4] = 0x80001001;
  cpu.gpr[5] = 0x80003001;
  cpu.gpr[29] = 0x80100000;
  text_xlate_on_dispatch(&cpu, 0x80020000);

  const std::string all = report("all");
  // The report prints the hash as 16 digits with leading zeros, so the expected text must be
  // padded the same way.
  const std::string big_hash = [&] {
    char b[17];
    std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(psx_fnv1a64(big.data(), big.size())));
    return std::string(b);
  }();
  const size_t at = all.find("{\"hash\":\"" + big_hash + "\",\"addr\":\"80001001\",\"pc\":\"80020000\",\"ra\":"
                             "\"00000000\",\"len\":200,\"count\":1,\"term\":\"nul\",\"xl\":false,\"hex\":\"");
  ASSERT_NE(at, std::string::npos) << all;
  const size_t hex0 = all.find("\"hex\":\"", at) + 7;
  EXPECT_EQ(all.find('"', hex0) - hex0, 192u) << "96 bytes shown";
  EXPECT_EQ(all.front(), '[');
  EXPECT_EQ(all.back(), ']');

  // A translation for the short one leaves only the long one to do.
  table("t.toml", entry("835e83438367838b", "Hi"));
  load();
  const std::string todo = report("todo");
  EXPECT_NE(todo.find(big_hash), std::string::npos);
  EXPECT_EQ(todo.find("\"xl\":true"), std::string::npos) << todo;
  EXPECT_NE(report("all").find("\"xl\":true"), std::string::npos);

  EXPECT_EQ(report("all", 300), "[]") << "no record is started with 511 bytes or fewer left";
  EXPECT_EQ(report("all", 1), "");
}
