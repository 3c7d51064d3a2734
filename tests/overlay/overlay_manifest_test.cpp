/*
 * Feeds manifest text to parse_manifest_bytes, a manifest file to parse_manifest, and hand-built
 * records to man_structurally_valid, then compares the results with expected values. Most tests
 * are tables of named cases run in a loop, with the case name put in the failure trace. The text
 * tables go through parse(), which gathers the returned record array and the output values in one
 * Parsed. Acceptance is all or nothing: one bad line or function gives a null array and a count of
 * 0, even when the other functions are valid.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "overlay/overlay_module.h"
#include "support/temp_dir.h"

namespace {

// Owns the record array, which is released with std::free rather than delete. The numbers start at
// values a test would not expect back, so an output the parser failed to write shows up as -1 or
// 99 instead of passing as 0.
struct Parsed {
  std::unique_ptr<OverlayManifestFunc, decltype(&std::free)> recs{nullptr, &std::free};
  int count = -1;
  uint64_t pair_id = 99;
  int pair_flag = 99;
  int provenance = 99;
};

Parsed parse(const std::string& text) {
  Parsed p;
  // The length goes in separately, so a NUL inside the text reaches the parser instead of ending
  // the input early.
  p.recs.reset(parse_manifest_bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size(), &p.count,
                                    &p.pair_id, &p.pair_flag, &p.provenance));
  return p;
}

std::string repeat(char c, size_t n) { return std::string(n, c); }

// "F <addr> <crc>" + "R <addr> 8": one valid function.
const std::string kOne = "F 10000 abc\nR 80010000 8\n";

// Builds one function with n ranges. Starts are 8 bytes apart and each range is 4 long, so with n
// = 2 they cover 80010000-80010003 and 80010008-8001000B. They never overlap, which leaves the
// number of ranges as the only reason for a rejection.
std::string ranges(int n) {
  std::string s = "F 80010000 1\n";
  for (int i = 0; i < n; ++i) {
    char line[40];
    std::snprintf(line, sizeof line, "R %08X 4\n", 0x80010000u + 8u * unsigned(i));
    s += line;
  }
  return s;
}

}  // namespace

TEST(OverlayManifest, AcceptsAndRejectsWholeManifests) {
  struct Case {
    const char* name;
    std::string text;
    int count;  // 0: rejected
  };
  // The '#' plus 127 characters makes exactly 128, the longest line accepted. The cases below show
  // that a CR before the newline is not counted: 128 plus CR passes, while 129 fails with or
  // without one.
  const std::string comment128 = "#" + repeat('x', 127);
  // Addresses are compared after the segment bits are dropped, so 00010000, 80010000 and A0010000
  // all name the same place and a second F line for it rejects the manifest. Rejected cases often
  // include kOne, which is valid by itself, so the rejection must come from the added text.
  const Case cases[] = {
      {"one_function", kOne, 1},
      {"crlf_line_ends", "F 10000 abc\r\nR 80010000 8\r\n", 1},
      {"no_final_newline", "F 10000 abc\nR 80010000 8", 1},
      {"comments_and_blank_lines", "# made by hand\n\n" + kOne + "; trailing\n", 1},
      {"leading_and_trailing_whitespace", " \tF\t10000  abc \v\nR 80010000 8\f\n", 1},
      {"kseg1_entry", "F A0010000 1\nR 80010000 8\n", 1},
      {"r_before_first_f_ignored", "R 80020000 0\n" + kOne, 1},
      {"sixteen_ranges", ranges(16), 1},
      {"two_functions", kOne + "F 80010010 5\nR 80010010 8\n", 2},
      {"line_of_128_then_cr", comment128 + "\r\n" + kOne, 1},
      {"lower_case_tags_are_comments", "f 1 2\nr 3 4\np 5\n" + kOne, 1},
      {"tag_glued_to_text_is_comment", "Fx 1 2\nRange 1 2\n" + kOne, 1},
      {"sixteen_digit_pair", "P 0123456789abcdef\n" + kOne, 1},

      {"line_of_129_before_cr", "#" + repeat('x', 128) + "\r\n" + kOne, 0},
      {"line_of_129_without_cr", "#" + repeat('x', 128) + "\n" + kOne, 0},
      {"line_past_159_bytes", "#" + repeat('x', 300) + "\n" + kOne, 0},
      {"seventeenth_range", ranges(17), 0},
      {"range_length_zero", "F 10000 abc\nR 80010000 0\n", 0},
      {"same_physical_address_twice", kOne + "F A0010000 1\nR 80010000 8\n", 0},
      {"same_address_kuseg_and_kseg0", "F 00010000 1\nR 80010000 8\nF 80010000 2\nR 80010000 8\n", 0},
      {"comments_only", "# nothing\n# here\n", 0},
      {"comments_and_pair_only", "# nothing\nP 1234\n", 0},
      {"empty_file", "", 0},
      {"nul_byte_in_comment", std::string("# a\0b\n", 6) + kOne, 0},
      {"high_byte_in_comment", "# caf\xc3\xa9\n" + kOne, 0},
      {"nine_hex_digits", "F 100000000 abc\nR 80010000 8\n", 0},
      {"seventeen_digit_pair", "P 0123456789abcdef0\n" + kOne, 0},
      {"non_hex_field", "F 1000g abc\nR 80010000 8\n", 0},
      {"missing_field", "F 10000\nR 80010000 8\n", 0},
      {"bare_tag", "F\n" + kOne, 0},
      {"extra_field", "F 10000 abc 1\nR 80010000 8\n", 0},
      {"trailing_text", kOne + "R 80010000 8 # why\n", 0},
      {"second_pair_line", "P 1\nP 1\n" + kOne, 0},
      {"function_without_range", kOne + "F 80010010 5\n", 0},
      {"last_function_unaligned_entry", "F 10002 abc\nR 80010000 8\n", 0},
      {"earlier_function_entry_outside_ranges", "F 80010100 1\nR 80010000 8\n" + kOne, 0},
      {"range_start_above_2mib", "F 80010000 1\nR 80010000 8\nR 80200000 4\n", 0},
      {"range_end_above_2mib", "F 801FFFF0 1\nR 801FFFF0 20\n", 0},
      {"last_function_overlapping_ranges", "F 80010000 1\nR 80010000 8\nR 80010004 8\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = parse(c.text);
    if (c.count) {
      // A failed ASSERT leaves the whole test, so later cases do not run; the trace tells which
      // case stopped it.
      ASSERT_NE(p.recs, nullptr);
      EXPECT_EQ(p.count, c.count);
    } else {
      EXPECT_EQ(p.recs, nullptr);
      EXPECT_EQ(p.count, 0);
      EXPECT_EQ(p.provenance, 0);
    }
  }
}

// Entry addresses are stored in their 8xxxxxxx form whichever segment the text used: both A0010000
// and 10000 become 80010000. The export name is formatted from that stored address, so it does not
// depend on the spelling in the manifest.
TEST(OverlayManifest, RecordFieldsAndExportName) {
  Parsed p = parse("F A0010000 abc\nR 80010000 8\nR 80010100 4\n");
  ASSERT_NE(p.recs, nullptr);
  const OverlayManifestFunc& r = p.recs.get()[0];
  EXPECT_EQ(r.addr, 0x80010000u);
  EXPECT_EQ(r.crc, 0xABCu);
  EXPECT_EQ(r.has_crc, 1);
  // Must hold before the second range is read below.
  ASSERT_EQ(r.nranges, 2);
  EXPECT_EQ(r.range_start[0], 0x80010000u);
  EXPECT_EQ(r.range_len[0], 8u);
  EXPECT_EQ(r.range_start[1], 0x80010100u);
  EXPECT_EQ(r.range_len[1], 4u);
  char name[32];
  std::snprintf(name, sizeof name, kOverlayExportFuncFormat, r.addr);
  EXPECT_STREQ(name, "func_80010000");

  Parsed q = parse(kOne);
  ASSERT_NE(q.recs, nullptr);
  EXPECT_EQ(q.recs.get()[0].addr, 0x80010000u);
  EXPECT_EQ(q.recs.get()[0].crc, 0xABCu);
}

TEST(OverlayManifest, PairAndProvenance) {
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
    int pair_flag;
    uint64_t pair_id;
    int provenance;
  };
  // Ends in a space so that each case adds just the word after it. The expected results are 1 for
  // hosted-v1, 2 for orphan-v1, 0 when there is no such line, and -1 for an unknown word, extra
  // text or a repeated line. A -1 does not reject the manifest, and a later good line does not
  // clear it.
  const std::string prov = "# kestrovan overlay provenance ";
  const Case cases[] = {
      {"none", kOne, true, 0, 0, 0},
      {"pair", "P DEADBEEF00000001\n" + kOne, true, 1, 0xDEADBEEF00000001ull, 0},
      {"hosted", prov + "hosted-v1\n" + kOne, true, 0, 0, 1},
      {"hosted_with_cr", prov + "hosted-v1\r\n" + kOne, true, 0, 0, 1},
      {"orphan", prov + "orphan-v1\n" + kOne, true, 0, 0, 2},
      {"hosted_v2", prov + "hosted-v2\n" + kOne, true, 0, 0, -1},
      {"extra_word", prov + "hosted-v1 x\n" + kOne, true, 0, 0, -1},
      {"repeated", prov + "hosted-v1\n" + prov + "hosted-v1\n" + kOne, true, 0, 0, -1},
      {"repeat_after_bad_stays_bad", prov + "bogus\n" + prov + "orphan-v1\n" + kOne, true, 0, 0, -1},
      // The pair id is reported as soon as it is read, even when the
      // manifest is rejected later.
      {"pair_then_rejected", "P 42\n# nothing else\n", false, 1, 0x42, 0},
      {"bad_line_then_pair", "F zz 1\nP 43\n" + kOne, false, 1, 0x43, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = parse(c.text);
    EXPECT_EQ(p.recs != nullptr, c.accepted);
    EXPECT_EQ(p.pair_flag, c.pair_flag);
    EXPECT_EQ(p.pair_id, c.pair_id);
    // Unlike the pair id, provenance goes back to 0 when the manifest is rejected.
    EXPECT_EQ(p.provenance, c.accepted ? c.provenance : 0);
  }
}

TEST(OverlayManifest, ReadsFilesLikeBytes) {
  kvtest::TempDir tmp;
  const std::string path = (tmp / "0001a000_DEADBEEF.ranges").string();
  kvtest::write_text(path, "P 7\r\n" + kOne);
  int count = -1, flag = -1, prov = -1;
  uint64_t pair = 0;
  std::unique_ptr<OverlayManifestFunc, decltype(&std::free)> recs(
      parse_manifest(path.c_str(), &count, &pair, &flag, &prov), &std::free);
  ASSERT_NE(recs, nullptr);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(pair, 7u);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(recs.get()[0].addr, 0x80010000u);

  // Set to a non-zero value so that the 0 checked below has to come from the failed call. The same
  // call shows that the other three outputs may be null.
  count = 5;
  EXPECT_EQ(parse_manifest((tmp / "absent.ranges").string().c_str(), &count, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(count, 0);
  // This file parsed successfully above, so the null count pointer is the only thing that can make
  // the call fail.
  EXPECT_EQ(parse_manifest(path.c_str(), nullptr, nullptr, nullptr, nullptr), nullptr) << "the count is required";
}

TEST(OverlayManifest, StructuralCheck) {
  // Builds a record directly, without the parser's address conversion. That is why an A0010000
  // entry is invalid here although the same entry in manifest text is accepted. nranges starts at
  // 0 and serves as the write index, with no bounds check, so a case must not list more ranges
  // than the record's arrays hold.
  auto rec = [](uint32_t addr, std::initializer_list<std::pair<uint32_t, uint32_t>> rs) {
    OverlayManifestFunc r{};
    r.addr = addr;
    r.crc = 1;
    r.has_crc = 1;
    for (auto [s, l] : rs) {
      r.range_start[r.nranges] = s;
      r.range_len[r.nranges] = l;
      ++r.nranges;
    }
    return r;
  };
  struct Case {
    const char* name;
    OverlayManifestFunc r;
    int valid;
  };
  OverlayManifestFunc no_crc = rec(0x80010000, {{0x80010000, 8}});
  no_crc.has_crc = 0;
  // Range ends are exclusive. For 80010000 with length 8, 80010004 is the last valid entry and
  // 80010008 is already outside; a second range may start at 80010008 but not at 80010004. The
  // upper limit is 80200000, so 801FFFF8 plus 16 ends at 80200008 and fails.
  const Case cases[] = {
      {"plain", rec(0x80010000, {{0x80010000, 8}}), 1},
      {"entry_on_last_word", rec(0x80010004, {{0x80010000, 8}}), 1},
      {"entry_in_second_range", rec(0x80020000, {{0x80010000, 8}, {0x80020000, 4}}), 1},
      {"touching_ranges", rec(0x80010000, {{0x80010000, 8}, {0x80010008, 8}}), 1},
      {"entry_past_last_word", rec(0x80010008, {{0x80010000, 8}}), 0},
      {"no_crc", no_crc, 0},
      {"no_ranges", rec(0x80010000, {}), 0},
      {"entry_unaligned", rec(0x80010002, {{0x80010000, 8}}), 0},
      {"entry_kseg1", rec(0xA0010000, {{0x80010000, 8}}), 0},
      {"entry_above_2mib", rec(0x80200000, {{0x80010000, 8}}), 0},
      {"range_kseg1", rec(0x80010000, {{0xA0010000, 8}}), 0},
      {"range_unaligned_start", rec(0x80010004, {{0x80010002, 8}}), 0},
      {"range_odd_length", rec(0x80010000, {{0x80010000, 6}}), 0},
      {"range_too_short", rec(0x80010000, {{0x80010000, 0}}), 0},
      {"range_past_2mib", rec(0x801FFFF8, {{0x801FFFF8, 16}}), 0},
      {"ranges_overlap", rec(0x80010000, {{0x80010000, 8}, {0x80010004, 8}}), 0},
      {"range_inside_other", rec(0x80010000, {{0x80010000, 32}, {0x80010010, 4}}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(man_structurally_valid(&c.r), c.valid);
  }
  EXPECT_EQ(man_structurally_valid(nullptr), 0);
}
