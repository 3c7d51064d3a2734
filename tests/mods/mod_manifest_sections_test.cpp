// The manifest sections after the header: options, resources, constraints,
// patches, conditions, overlays, plugins and derived discs.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "mods/mod_package.h"
#include "support/temp_dir.h"

namespace {
using namespace KestrovanV4;
namespace fs = std::filesystem;

const fs::path kBad = fs::path(KV_SOURCE_DIR) / "tests/mods/fixtures/bad_manifests";
// 64 hex digits, the length of a SHA-256 digest in text. The derived disc case gives it as the
// hash of a file holding "delta" and expects success, so that read does not compare the digest
// with the file.
const std::string kA(64, 'a');
// The SHA-256 of the three bytes "abc", which OverlaysPluginsAndDerivedDiscs writes to data/p.bin.
// A change to that payload needs a new digest here.
const std::string kAbcSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Each folder holds a manifest that must be refused and expected.txt with the
// reason that follows "<path>: ".
TEST(ModBadManifests, EachGivesItsMessage) {
  int cases = 0;
  for (const auto& entry : fs::directory_iterator(kBad)) {
    if (!entry.is_directory()) continue;
    ++cases;
    const fs::path manifest = entry.path() / "manifest.toml";
    // The loop below drops CR and LF from the end only, so expected.txt may use either line
    // ending. Its empty check must come first, since back() on an empty string is undefined.
    std::string expected = kvtest::read_text(entry.path() / "expected.txt");
    while (!expected.empty() && (expected.back() == '\n' || expected.back() == '\r')) expected.pop_back();
    ModPackage p;
    std::string error;
    EXPECT_FALSE(ModPackageManager::read_manifest(manifest, p, &error)) << entry.path().filename();
    EXPECT_EQ(error, manifest.string() + ": " + expected) << entry.path().filename();
  }
  // Without this, a fixture folder with no subfolders would run the loop body zero times and the
  // test would pass.
  EXPECT_GT(cases, 0);
}

class ModSections : public ::testing::Test {
 protected:
  // gtest makes a new fixture object for each TEST_F, so tests do not share this folder. Calls to
  // `read` within one test do: each overwrites pkg/manifest.toml, while payload files beside it
  // stay as the test left them.
  kvtest::TempDir dir_;
  // Reads `body` after a header of `format` with one target (whose disc hash
  // is exact) and, when `feature`, the feature "main". Empty on success.
  std::string read(const std::string& body, int format = 5, bool feature = true, ModPackage* out = nullptr) {
    std::string text = "format_version = " + std::to_string(format) +
                       "\nid = \"p\"\nversion = \"1.0.0\"\nname = \"P\"\n\n[[target]]\ngame_id = \"G\"\n"
                       "disc_sha256 = \"" + kA + "\"\n";
    // TOML gives bare keys to the table opened last, so `body` has to start with its own table
    // header, or its keys would end up in the feature or the target.
    if (feature) text += "\n[[feature]]\nid = \"main\"\nname = \"Main\"\n";
    const fs::path m = dir_ / "pkg/manifest.toml";
    kvtest::write_text(m, text + body);
    ModPackage local;
    std::string error;
    if (ModPackageManager::read_manifest(m, out ? *out : local, &error)) return "";
    // Cuts the path and the two characters ": " by length alone, without checking that they are
    // there. If the error is shorter than that, substr throws std::out_of_range.
    return error.substr(m.string().size() + 2);
  }
  static std::string integer(const std::string& id, const std::string& range, const std::string& feature = "main") {
    return "\n[[option]]\nfeature = \"" + feature + "\"\nid = \"" + id + "\"\nlabel = \"L\"\ntype = \"integer\"\n" +
           range + "\n";
  }
  static std::string patch(const std::string& rest) {
    return "\n[[patch]]\nfeature = \"main\"\ntarget = \"main_exe\"\naddress = 0x80010000\n" + rest + "\n";
  }
};

TEST_F(ModSections, DiscRangesAtTheSectorEnd) {
  const auto disc = [](const char* target, int64_t offset) {
    return std::string("\n[[patch]]\ntarget = \"") + target + "\"\noffset = " + std::to_string(offset) +
           "\nexpected = \"0102\"\nreplace = \"0304\"\n";
  };
  ModPackage p;
  // Two bytes at 2350 end exactly at 2352, the size of a raw CD sector, and two at 2046 end at
  // 2048, the size of its user data, so both touch the limit without crossing it. Offset 2352 is
  // the first byte of raw sector 1.
  ASSERT_EQ(read(disc("disc_raw", 2350) + disc("disc", 2352) + disc("disc_user", 2046), 1, false, &p), "");
  ASSERT_EQ(p.patches.size(), 3u);
  EXPECT_EQ(p.patches[0].target, ModPatchTarget::disc_raw);
  EXPECT_EQ(p.patches[1].target, ModPatchTarget::disc_raw);
  EXPECT_EQ(p.patches[2].target, ModPatchTarget::disc_user);
  EXPECT_EQ(p.patches[0].feature, "legacy");
  // With no order key a patch takes its zero-based position in the file, so the third one gets 2.
  EXPECT_EQ(p.patches[2].order, 2);
  // 2048 * 2^32 divided by 2048 bytes per sector gives sector 2^32, one above the largest 32-bit
  // unsigned number. The LL suffix is needed because the shifted value does not fit in an int.
  EXPECT_EQ(read(disc("disc_user", 2048LL << 32), 1, false),
            "disc patch LBA exceeds runtime index range");
  // Four bytes from 0xFFFFFFFC end on 0xFFFFFFFF, the last 32-bit address. One past them is
  // 0x100000000, which wraps to 0 in 32 bits, so a bounds check done in that width could refuse
  // this valid patch.
  EXPECT_EQ(read("\n[[patch]]\ntarget = \"main_exe\"\naddress = 0xFFFFFFFC\nexpected = \"00000000\"\n"
                 "replace = \"01020304\"\n",
                 1, false),
            "");
}

TEST_F(ModSections, IntegerOptions) {
  ModPackage p;
  // `a` has its default three steps of 5 above min. `b` and `c` span the whole int64 range, where
  // max - min is 2^64 - 1 and overflows signed 64-bit arithmetic; their defaults sit at either
  // end.
  ASSERT_EQ(read(integer("a", "min = 0\nmax = 100\nstep = 5\ndefault = 15") +
                     integer("b", "min = -9223372036854775808\nmax = 9223372036854775807\ndefault = "
                                  "9223372036854775807") +
                     integer("c", "min = -9223372036854775808\nmax = 9223372036854775807\ndefault = "
                                  "-9223372036854775808"),
                 5, true, &p),
            "");
  ASSERT_EQ(p.options.size(), 3u);
  EXPECT_EQ(p.options[0].default_value, "15");
  EXPECT_EQ(p.options[0].step, 5);
  EXPECT_EQ(p.options[1].default_value, "9223372036854775807");
  EXPECT_EQ(p.options[2].default_value, "-9223372036854775808");
  EXPECT_EQ(read(integer("a", "min = 0\nmax = 10\nstep = 0\ndefault = 0")), "invalid integer bounds/default");
  EXPECT_EQ(read(integer("a", "min = 0\nmax = 1\ndefault = 0") + integer("a", "min = 0\nmax = 1\ndefault = 0")),
            "invalid or duplicate option id");
}

TEST_F(ModSections, BooleanChoiceAndDisabledBy) {
  ModPackage p;
  // `mode` names `later` in disabled_by before that option is declared, so the reference can only
  // be resolved after the later options have been read.
  ASSERT_EQ(read("\n[[option]]\nfeature = \"main\"\nid = \"off\"\nlabel = \"Off\"\ntype = \"boolean\"\n"
                 "default = true\n"
                 "\n[[option]]\nfeature = \"main\"\nid = \"mode\"\nlabel = \"Mode\"\ntype = \"choice\"\n"
                 "default = \"b\"\ndisabled_by = \"later\"\nchoice = [{ value = \"a\", label = \"A\" }, "
                 "{ value = \"b\", label = \"B\" }]\n"
                 "\n[[option]]\nfeature = \"main\"\nid = \"later\"\nlabel = \"Later\"\ntype = \"boolean\"\n"
                 "default = \"true\"\n",
                 5, true, &p),
            "");
  EXPECT_EQ(p.options[0].default_value, "false");  // a TOML boolean is not the string
  EXPECT_EQ(p.options[1].choices.size(), 2u);
  EXPECT_EQ(p.options[2].default_value, "true");
  // The default must equal a choice's value, including case: "A" is only the label here, and the
  // value is "a".
  EXPECT_EQ(read("\n[[option]]\nfeature = \"main\"\nid = \"m\"\nlabel = \"M\"\ntype = \"choice\"\n"
                 "default = \"A\"\nchoice = [{ value = \"a\", label = \"A\" }]\n"),
            "choice default is not declared");
  EXPECT_EQ(read(integer("n", "min = 0\nmax = 1\ndefault = 0") +
                 "\n[[option]]\nfeature = \"main\"\nid = \"x\"\nlabel = \"X\"\ntype = \"boolean\"\n"
                 "disabled_by = \"n\"\n"),
            "option disabled_by must name a boolean option in the same feature");
  EXPECT_EQ(read("\n[[option]]\nfeature = \"main\"\nid = \"x\"\nlabel = \"X\"\ntype = \"float\"\n"),
            "unknown option type");
}

TEST_F(ModSections, ResourcesAndConstraints) {
  ModPackage p;
  ASSERT_EQ(read("\n[[feature]]\nid = \"font\"\nname = \"Font\"\n" +
                     integer("size", "min = 0\nmax = 2\ndefault = 0", "font") + integer("lo", "min = 0\nmax = 9\ndefault = 5") +
                     integer("hi", "min = 0\nmax = 9\ndefault = 3") +
                     "\n[[resource]]\nfeature = \"main\"\nid = \"music\"\nlabel = \"Music\"\nformat = \"folder\"\n"
                     "\n[[constraint]]\nfeature = \"main\"\nkind = \"ordered_integer\"\n"
                     "direction = \"nonincreasing\"\noptions = [\"lo\", \"hi\"]\n"
                     "\n[[constraint]]\nfeature = \"main\"\nkind = \"requires_feature\"\n"
                     "requires_feature = \"font\"\nrequires_option = \"size\"\nrequires_value = \"2\"\n",
                 5, true, &p),
            "");
  ASSERT_EQ(p.resources.size(), 1u);
  EXPECT_EQ(p.resources[0].format, "folder");
  ASSERT_EQ(p.constraints.size(), 2u);
  EXPECT_EQ(p.constraints[0].direction, ModConstraintDirection::nonincreasing);
  EXPECT_EQ(p.constraints[1].requires_value, "2");
  EXPECT_EQ(read("\n[[resource]]\nfeature = \"main\"\nid = \"m\"\nlabel = \"M\"\nformat = \"dir\"\n"),
            "resource format must be file or directory");
  EXPECT_EQ(read("\n[[constraint]]\nfeature = \"main\"\nkind = \"requires_feature\"\nrequires_feature = \"main\"\n",
                 3),
            "requires_feature constraints require format_version 4");
  // With no [[feature]] table "legacy" is a known feature, so the bad kind is reported. The next
  // check has an unknown feature and a bad kind at once and gets the feature message, so the
  // feature is looked up first.
  EXPECT_EQ(read("\n[[constraint]]\nfeature = \"legacy\"\nkind = \"x\"\n", 3, false), "unknown constraint kind");
  EXPECT_EQ(read("\n[[constraint]]\nfeature = \"main\"\nkind = \"x\"\n", 3, false),
            "constraint references unknown feature");
}

TEST_F(ModSections, ValueAndSparsePatches) {
  // With addend -1 the range 1 to 256 becomes 0 to 255, which exactly fills a u8. Without the
  // addend, 256 would not fit.
  const std::string level = integer("level", "min = 1\nmax = 256\ndefault = 1");
  const std::string big = integer("big", "min = 0\nmax = 4294967295\ndefault = 0");
  ModPackage p;
  // In the first patch one byte at offset 3 ends level with the 4-byte guard. In the third, the
  // first field leaves out offset and is 8 bytes wide in an 8-byte guard, so a missing offset has
  // to mean 0. The other two fields, at 2 and at 6 to 7, lie within its bytes, so fields may
  // overlap.
  ASSERT_EQ(read(level + big +
                     patch("expected = \"00000000\"\nreplace_from = { option = \"level\", encoding = \"u8\", "
                           "offset = 3, addend = -1, omit_when_default = true }\norder = -4") +
                     patch("expected = \"0000043c00008434\"\nreplace_from = { option = \"big\", "
                           "encoding = \"mips_lui_ori_u32\" }") +
                     patch("expected = \"0000043c00008434\"\nfields = [{ option = \"big\", encoding = "
                           "\"mips_lui_ori_u32\" }, { offset = 2, option = \"level\", encoding = \"u8\", "
                           "addend = -1 }, { offset = 6, replace = \"ffff\" }]"),
                 5, true, &p),
            "");
  ASSERT_EQ(p.patches.size(), 3u);
  EXPECT_EQ(p.patches[0].replace_from_option, "level");
  EXPECT_EQ(p.patches[0].replace_from_offset, 3);
  EXPECT_EQ(p.patches[0].replace_from_addend, -1);
  EXPECT_TRUE(p.patches[0].omit_when_default);
  EXPECT_EQ(p.patches[0].order, -4);
  EXPECT_EQ(p.patches[1].replace_from_encoding, ModValueEncoding::mips_lui_ori_u32);
  // The position counts, not the orders given before it: the second patch gets 1 even though the
  // first one set -4.
  EXPECT_EQ(p.patches[1].order, 1);
  ASSERT_EQ(p.patches[2].fields.size(), 3u);
  EXPECT_EQ(p.patches[2].fields[1].offset, 2u);
  EXPECT_EQ(p.patches[2].fields[2].replace, (std::vector<uint8_t>{0xFF, 0xFF}));

  struct Case {
    std::string body;
    const char* reason;
  };
  // Some rows depend on the order of checks. The negative offset row also lacks the addend that
  // `level` needs to fit u8, yet the offset is reported. The misaligned MIPS row has a 10-byte
  // guard, so offset 2 plus 8 bytes fits and only the alignment is wrong. The last row has neither
  // expected nor replace, so the address is judged before the payload.
  const Case cases[] = {
      {patch("expected = \"00\"\nreplace = \"01\"\nreplace_from = { option = \"level\", encoding = \"u8\" }"),
       "patch requires exactly one of replace, replace_from, or fields"},
      {patch("expected = \"0000\"\nreplace = \"01\""), "patch expected/replace must be equal-length non-empty hex"},
      {patch("expected = \"00\"\nreplace_from = { option = \"level\", encoding = \"u16le\" }"),
       "replace_from value exceeds expected byte range"},
      {patch("expected = \"00\"\nreplace_from = { option = \"level\", encoding = \"u7\" }"),
       "replace_from encoding is unsupported"},
      {patch("expected = \"00\"\nreplace_from = { option = \"level\", encoding = \"u8\", offset = -1 }"),
       "replace_from offset must not be negative"},
      {patch("expected = \"0000\"\nfields = [{ offset = 1, replace = \"0102\" }]"),
       "sparse patch field exceeds expected guard"},
      {patch("expected = \"0000\"\nfields = []"), "sparse patch fields must not be empty"},
      {patch("expected = \"0000\"\nfields = [{ replace = \"01\", option = \"level\" }]"),
       "sparse patch field requires exactly one of literal replace or option encoding"},
      {patch("expected = \"0000\"\nfields = [{ replace = \"01\", mask = 1 }]"),
       "sparse patch field has unknown field: mask"},
      {patch("expected = \"0000\"\nfields = [{ option = \"big\", encoding = \"u8\" }]"),
       "sparse dynamic field option range/addend does not fit encoding"},
      {patch("expected = \"00000000043c00008434\"\nfields = [{ offset = 2, option = \"big\", "
             "encoding = \"mips_lui_ori_u32\" }]"),
       "sparse typed MIPS field requires an aligned linked main_exe LUI/ORI guard without an addend"},
      {patch("expected = \"00\"\nreplace = \"01\"\nwhen_integer = { option = \"level\", op = \"lt\", value = 300 }"),
       "when_integer value is outside option bounds"},
      {patch("expected = \"00\"\nreplace = \"01\"\nwhen_integer = { option = \"level\", op = \"is\", value = 3 }"),
       "when_integer op must be eq, ne, lt, le, gt, or ge"},
      {"\n[[patch]]\nfeature = \"other\"\ntarget = \"main_exe\"\naddress = 0\nexpected = \"00\"\nreplace = \"01\"\n",
       "patch references unknown feature"},
      {"\n[[patch]]\nfeature = \"main\"\ntarget = \"main_exe\"\naddress = -1\n", "patch address is negative"},
  };
  for (const Case& c : cases) EXPECT_EQ(read(level + big + c.body), c.reason) << c.body;
  EXPECT_EQ(read(level + patch("expected = \"00\"\nfields = [{ replace = \"01\" }]"), 3),
            "sparse patch fields require format_version 4");
}

TEST_F(ModSections, ConditionsMergeIntoOneMap) {
  const std::string mode =
      "\n[[option]]\nfeature = \"main\"\nid = \"mode\"\nlabel = \"Mode\"\ntype = \"choice\"\ndefault = \"fast\"\n"
      "choice = [{ value = \"fast\", label = \"F\" }, { value = \"slow\", label = \"S\" }]\n" +
      integer("n", "min = 0\nmax = 10\nstep = 5\ndefault = 0");
  ModPackage p;
  // The first patch states n = "5" twice, through when_option and through `when`, and equal values
  // merge into one entry. The when_integer value 7 is off the step grid of 5 but inside the
  // bounds, which is enough. In the second patch an empty when_option and when_value mean no
  // condition.
  ASSERT_EQ(read(mode + patch("expected = \"00\"\nreplace = \"01\"\nwhen_option = \"n\"\nwhen_value = \"5\"\n"
                              "when = { n = \"5\", mode = \"fast\" }\n"
                              "when_integer = { option = \"n\", op = \"lt\", value = 7 }") +
                     patch("expected = \"00\"\nreplace = \"01\"\nwhen_option = \"\"\nwhen_value = \"\""),
                 5, true, &p),
            "");
  ASSERT_EQ(p.patches.size(), 2u);
  EXPECT_EQ(p.patches[0].conditions, (ModConditionMap{{"mode", "fast"}, {"n", "5"}}));
  // The pair holds the smallest key of the merged map, so it reads "mode" although the manifest
  // put "n" in when_option. Code that needs all the conditions must use the map.
  EXPECT_EQ(p.patches[0].when_option, "mode");
  EXPECT_EQ(p.patches[0].when_value, "fast");
  EXPECT_TRUE(p.patches[0].has_when_integer);
  EXPECT_EQ(p.patches[0].when_integer_op, ModIntegerPredicateOp::lt);
  EXPECT_TRUE(p.patches[1].conditions.empty());

  const std::string plugin = "\n[[plugin]]\nfeature = \"main\"\nid = \"wide\"\n";
  // 7 lies between 0 and 10 but is not on the step grid of 0, 5 and 10, so the option could never
  // equal it.
  EXPECT_EQ(read(mode + plugin + "when = { n = \"7\" }\n"), "plugin condition has invalid option value");
  EXPECT_EQ(read(mode + "\n[[feature]]\nid = \"b\"\nname = \"B\"\n" + plugin + "when = { zz = \"1\" }\n"),
            "plugin references unknown option");
  EXPECT_EQ(read(mode + plugin + "when_value = \"fast\"\n"), "plugin condition requires both when_option and when_value");
}

// Adds the sections that refer to files in the package. A test has to write data/p.bin under dir_
// before it can read an overlay with success, because the reader opens the file.
class ModPayloads : public ModSections {
 protected:
  std::string overlay(const std::string& rest = "") {
    return "\n[[overlay]]\nfeature = \"main\"\ntarget = \"disc_user\"\noffset = 2048\nfile = \"data/p.bin\"\n"
           "sha256 = \"" + kAbcSha + "\"\n" + rest;
  }
};

TEST_F(ModPayloads, OverlaysPluginsAndDerivedDiscs) {
  kvtest::write_text(dir_ / "pkg/data/p.bin", "abc");
  ModPackage p;
  // Neither the package "other" nor its feature "hud" is present in the temp folder and the read
  // still succeeds, so a when_feature target need not exist at this point.
  ASSERT_EQ(read(overlay("when_feature = { package = \"other\", feature = \"hud\", enabled = false }\n") +
                     "\n[[plugin]]\nfeature = \"main\"\nid = \"wide.screen\"\norder = 9\n",
                 5, true, &p),
            "");
  ASSERT_EQ(p.overlays.size(), 1u);
  EXPECT_EQ(p.overlays[0].target, ModPatchTarget::disc_user);
  EXPECT_EQ(p.overlays[0].file, dir_ / "pkg" / "data/p.bin");
  EXPECT_EQ(p.overlays[0].payload_size, 3u);
  // A separate flag is needed because enabled = false is a real condition and must not look like
  // having none.
  EXPECT_TRUE(p.overlays[0].has_when_feature);
  EXPECT_FALSE(p.overlays[0].when_feature_enabled);
  ASSERT_EQ(p.plugins.size(), 1u);
  EXPECT_EQ(p.plugins[0].order, 9);

  EXPECT_EQ(read(overlay("when_feature = { package = \"Other\", feature = \"hud\", enabled = true }\n")),
            "overlay when_feature references an invalid id");
  EXPECT_EQ(read(overlay("when_feature = { package = \"o\", feature = \"h\", enabled = true }\n"), 3),
            "overlay when_feature requires format_version 4");
  EXPECT_EQ(read("\n[[plugin]]\nfeature = \"main\"\nid = \"Wide\"\n"), "invalid plugin id");
  EXPECT_EQ(read("\n[[plugin]]\nfeature = \"main\"\nid = \"w\"\n", 4), "plugins require format_version 5");
  EXPECT_EQ(read(overlay(), 5, false), "disc overlays require explicit [[feature]] ownership");
  // The manifest still gives the digest of "abc", which an empty file does not match, yet
  // emptiness is the reason reported, so it is checked ahead of any mismatch.
  kvtest::write_text(dir_ / "pkg/data/p.bin", "");
  EXPECT_EQ(read(overlay()), "overlay payload is empty");
  std::filesystem::remove(dir_ / "pkg/data/p.bin");
  // This message carries the payload's full path, while the derived disc one at the end carries
  // the path as the manifest wrote it.
  EXPECT_EQ(read(overlay()), "cannot open " + (dir_ / "pkg/data/p.bin").string());

  // A link inside the package that stays inside it is fine.
  kvtest::write_text(dir_ / "pkg/data/real.vcdiff", "delta");
  fs::create_symlink("real.vcdiff", dir_ / "pkg/data/d.vcdiff");
  const std::string derived = "\n[[derived_disc]]\npatch = \"data/d.vcdiff\"\npatch_sha256 = \"" + kA +
                              "\"\noutput_size = 10\noutput_sha256 = \"" + kA + "\"\n";
  ASSERT_EQ(read("\n[[option]]\nid = \"on\"\nlabel = \"On\"\ntype = \"boolean\"\n" + derived +
                     "when_option = \"on\"\nwhen_value = \"true\"\n",
                 1, false, &p),
            "");
  ASSERT_EQ(p.derived_discs.size(), 1u);
  EXPECT_EQ(p.derived_discs[0].kind, "vcdiff");
  EXPECT_EQ(p.derived_discs[0].when_option, "on");
  // The path of the link itself is stored, not that of the file it leads to.
  EXPECT_EQ(p.derived_discs[0].patch, dir_ / "pkg" / "data/d.vcdiff");
  EXPECT_EQ(read(derived + "kind = \"bsdiff\"\n", 1, false), "derived_disc kind must be vcdiff");
  fs::remove(dir_ / "pkg/data/real.vcdiff");  // the link now points nowhere
  EXPECT_EQ(read(derived, 1, false), "derived_disc patch asset is missing: data/d.vcdiff");
}

}  // namespace
