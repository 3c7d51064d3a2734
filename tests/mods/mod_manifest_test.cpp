/*
 * Feeds small TOML manifests to ModPackageManager::read_manifest, then checks the record types and
 * the id, encoding and condition helpers without any file. The fixture writes each text to a temp
 * folder, reads it back and strips the path from the error, so a test compares a bare reason, with
 * "" for success. Refusals by the reader's own rules are compared word for word; for wrong types
 * and broken syntax only the failure counts. Text that could upset the TOML parser must be refused
 * before it gets there.
 */
#include <gtest/gtest.h>

#include <string>

#include "mods/mod_package.h"
#include "support/temp_dir.h"

namespace {
using namespace KestrovanV4;
namespace fs = std::filesystem;

// The text ends inside the [[target]] table, so anything appended belongs to the target, and root
// keys have to be put in front.
const char* kMinimal =
    "format_version = 1\n"
    "id = \"mini\"\n"
    "version = \"1.0.0\"\n"
    "name = \"Mini\"\n"
    "[[target]]\n"
    "game_id = \"DEMO\"\n";

class ModManifest : public ::testing::Test {
 protected:
  kvtest::TempDir dir_;
  fs::path write(const std::string& text, const std::string& folder = "pkg") {
    const fs::path p = dir_ / (folder + "/manifest.toml");
    kvtest::write_text(p, text);
    return p;
  }
  // The reason after "<path>: ", or "" when the read succeeds.
  std::string reason(const std::string& text, ModPackage* out = nullptr) {
    const fs::path p = write(text);
    ModPackage local;
    // A successful read must leave the caller's error string alone; a known starting text makes
    // any write to it visible.
    std::string error = "untouched";
    const bool ok = ModPackageManager::read_manifest(p, out ? *out : local, &error);
    if (ok) {
      EXPECT_EQ(error, "untouched");
      return "";
    }
    const std::string prefix = p.string() + ": ";
    // This function returns a value, so gtest's fatal ASSERT macros cannot be used in it. If the
    // error is shorter than the prefix, the substr below throws std::out_of_range.
    EXPECT_EQ(error.compare(0, prefix.size(), prefix), 0) << error;
    return error.substr(prefix.size());
  }
};

// A manifest of the minimal header with `line` set in the root table, and the
// single target after it.
std::string with_header(const std::string& format, const std::string& id, const std::string& version,
                        const std::string& extra = "") {
  // `format` goes in without quotes, so a test can pass 1.0 or a quoted "1" to get another TOML
  // type. `extra` comes before [[target]] because bare keys there still belong to the root; if it
  // opens tables of its own, the [[target]] header ends them.
  return "format_version = " + format + "\nid = \"" + id + "\"\nversion = \"" + version + "\"\nname = \"N\"\n" +
         extra + "\n[[target]]\ngame_id = \"DEMO\"\n";
}

TEST_F(ModManifest, MinimalLegacyManifest) {
  ModPackage p;
  p.id = "stale";
  p.options.resize(2);
  // The keys before kMinimal are root keys, while `other` after it falls into the [[target]]
  // table. Unknown keys are ignored in both places.
  ASSERT_EQ(reason("author = \"Ann\"\ndescription = \"Does things\"\nunknown_key = 3\n" + std::string(kMinimal) +
                       "other = \"ignored\"\n",
                   &p),
            "");
  EXPECT_EQ(p.format_version, 1);
  EXPECT_EQ(p.id, "mini");
  EXPECT_EQ(p.version, "1.0.0");
  EXPECT_EQ(p.resolver, "declarative");
  EXPECT_EQ(p.save_compatibility, "shared");
  EXPECT_EQ(p.directory, dir_ / "pkg");
  EXPECT_TRUE(p.options.empty());  // reset before reading
  ASSERT_EQ(p.targets.size(), 1u);
  EXPECT_EQ(p.targets[0].game_id, "DEMO");
  EXPECT_EQ(p.targets[0].exe_sha256, "");
  EXPECT_EQ(p.targets[0].disc_sha256, "");
  // Without a [[feature]] table the reader makes up one feature, "legacy", which takes its name,
  // author and description from the package and is off by default.
  ASSERT_EQ(p.features.size(), 1u);
  const ModFeature& f = p.features[0];
  EXPECT_EQ(f.id, "legacy");
  EXPECT_EQ(f.name, "Mini");
  EXPECT_EQ(f.author, "Ann");
  EXPECT_EQ(f.description, "Does things");
  EXPECT_EQ(f.group, "General");
  EXPECT_FALSE(f.default_enabled);
  EXPECT_FALSE(f.hidden);
  EXPECT_TRUE(f.legacy);
}

TEST_F(ModManifest, HeaderRules) {
  struct Case {
    std::string text;
    const char* reason;  // "" for success
  };
  const std::string id96(96, 'a');
  const Case cases[] = {
      {with_header("1", "mini", "1.0.0"), ""},
      {with_header("5", "mini", "1.0.0"), ""},
      {with_header("6", "mini", "1.0.0"), "unsupported format_version"},
      {with_header("0", "mini", "1.0.0"), "unsupported format_version"},
      {with_header("-1", "mini", "1.0.0"), "unsupported format_version"},
      // 2^32 + 1 keeps 1 in 32 bits; the file's own value decides.
      {with_header("4294967297", "mini", "1.0.0"), "unsupported format_version"},
      // The version gate comes after the header keys and before the targets.
      {"format_version = 9\nid = \"x\"\nversion = \"1.0.0\"\nname = \"N\"\n", "unsupported format_version"},
      {with_header("1", id96, "1.0.0"), ""},
      {with_header("1", id96 + "a", "1.0.0"), "invalid package id"},
      {with_header("1", "Mini", "1.0.0"), "invalid package id"},
      {with_header("1", ".mini", "1.0.0"), "invalid package id"},
      {with_header("1", "mini.", "1.0.0"), "invalid package id"},
      {with_header("1", "", "1.0.0"), "invalid package id"},
      {with_header("1", "a b", "1.0.0"), "invalid package id"},
      {with_header("1", "a/b", "1.0.0"), "invalid package id"},
      {with_header("1", "caf\xC3\xA9", "1.0.0"), "invalid package id"},
      {with_header("1", "a..b_c-9", "1.0.0"), ""},
      {with_header("1", "mini", "1.0"), "invalid semantic version"},
      {with_header("1", "mini", "01.0.0-rc.1"), ""},
      {"format_version = 1\nid = \"m\"\nversion = \"1.0.0\"\nname = \"\"\n[[target]]\ngame_id = \"D\"\n",
       "package name is empty"},
      {with_header("1", "mini", "1.0.0", "resolver = \"builtin:\""), ""},
      {with_header("1", "mini", "1.0.0", "resolver = \"builtin:speed\""), ""},
      {with_header("1", "mini", "1.0.0", "resolver = \"builtin\""), "resolver must be declarative or builtin:<id>"},
      {with_header("1", "mini", "1.0.0", "resolver = \"Declarative\""),
       "resolver must be declarative or builtin:<id>"},
      {with_header("1", "mini", "1.0.0", "save_compatibility = \"isolated\""), ""},
      {with_header("1", "mini", "1.0.0", "save_compatibility = \"none\""),
       "save_compatibility must be shared or isolated"},
      {with_header("1", "mini", "1.0.0", "source_url = \"ftp://x\""), "source URL must use http or https"},
      {with_header("1", "mini", "1.0.0", "source_url = \"http://x\""), ""},
      {with_header("1", "mini", "1.0.0", "[[author_link]]\nname = \"Home\"\nurl = \"HTTPS://x\""),
       "author link URL must use http or https"},
      {with_header("1", "mini", "1.0.0",
                   "[[author_link]]\nname = \"Home\"\nurl = \"https://a\"\n"
                   "[[author_link]]\nname = \"Home\"\nurl = \"https://b\""),
       "empty or duplicate author link name"},
      {with_header("1", "mini", "1.0.0", "[[author_link]]\nname = \"\"\nurl = \"https://a\""),
       "empty or duplicate author link name"},
      // An author link's name rule is checked before its URL rule.
      {with_header("1", "mini", "1.0.0", "[[author_link]]\nname = \"\"\nurl = \"ftp://a\""),
       "empty or duplicate author link name"},
      {"format_version = 1\nid = \"m\"\nversion = \"1.0.0\"\nname = \"N\"\n", "package has no [[target]] entries"},
      {"format_version = 1\nid = \"m\"\nversion = \"1.0.0\"\nname = \"N\"\ntarget = []\n",
       "package has no [[target]] entries"},
      {"format_version = 1\nid = \"m\"\nversion = \"1.0.0\"\nname = \"N\"\n[[target]]\ngame_id = \"\"\n",
       "target game_id is empty"},
      {with_header("1", "mini", "1.0.0", "[[dependency]]\nid = \"Other\""), "invalid dependency id"},
      {with_header("1", "mini", "1.0.0", "conflicts = [\"ok\", \"Not ok\"]"), "invalid conflict id"},
      {with_header("1", "mini", "1.0.0", "conflicts = [\"ok\", \"fine.too\"]"), ""},
      {with_header("1", "mini", "1.0.0", "feature = []"), "package has no [[feature]] entries"},
      {with_header("1", "mini", "1.0.0", "[[feature]]\nid = \"a\"\nname = \"A\"\n[[feature]]\nid = \"a\"\nname = \"B\""),
       "invalid or duplicate feature id"},
      {with_header("1", "mini", "1.0.0", "[[feature]]\nid = \"A\"\nname = \"A\""), "invalid or duplicate feature id"},
      {with_header("1", "mini", "1.0.0", "[[feature]]\nid = \"a\"\nname = \"\""), "feature name is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(reason(c.text), c.reason);
  }
}

// Wrong types and missing keys end the read with the TOML library's message;
// only the prefix and the fact of failure are ours.
TEST_F(ModManifest, TypeAndSyntaxFailuresFailTheRead) {
  // 1.0 is a float in TOML and is not taken as an integer, and TOML forbids setting a key twice.
  // The two long bracket rows must come back as failed reads: a parser that recursed 100000 levels
  // deep could exhaust the stack and end the whole test run.
  const std::string cases[] = {
      "id = \"m\"\nversion = \"1.0.0\"\nname = \"N\"\n[[target]]\ngame_id = \"D\"\n",  // no format_version
      with_header("\"1\"", "m", "1.0.0"),                                                 // string version number
      with_header("1.0", "m", "1.0.0"),
      "format_version = 1\nid = 5\nversion = \"1.0.0\"\nname = \"N\"\n[[target]]\ngame_id = \"D\"\n",
      with_header("1", "m", "1.0.0", "author = 3"),
      with_header("1", "m", "1.0.0", "author_link = [1]"),
      with_header("1", "m", "1.0.0", "author_link = \"x\""),
      with_header("1", "m", "1.0.0", "[[author_link]]\nname = \"n\""),
      with_header("1", "m", "1.0.0", "conflicts = [\"a\", 1]"),
      with_header("1", "m", "1.0.0", "conflicts = \"a\""),
      with_header("1", "m", "1.0.0", "[[dependency]]\nversion = \"*\""),
      with_header("1", "m", "1.0.0", "[[feature]]\nid = \"a\"\nname = \"A\"\ngroup = 1"),
      with_header("1", "m", "1.0.0", "feature = [\"a\"]"),
      "format_version = 1\nid = \"m\"\nversion = \"1.0.0\"\nname = \"N\"\ntarget = [1]\n",
      "format_version = 1\nid = \"m\"\nversion = \"1.0.0\"\nname = \"N\"\n[[target]]\ngame_id = \"D\"\ndisc_sha256 = 0\n",
      "format_version = 1\nid = \"m\"\nversion = = \n",
      "format_version = 1\nformat_version = 2\n",
      "x = " + std::string(100000, '[') + std::string(100000, ']') + "\n",
      "x = " + std::string(20000, '{') + "\n",
  };
  for (const std::string& text : cases) {
    // Cuts the trace to 120 characters, since the longest row has more than 200000.
    SCOPED_TRACE(text.substr(0, 120));
    const std::string r = reason(text);
    EXPECT_NE(r, "");
  }
  std::string error;
  ModPackage p;
  const fs::path missing = dir_ / "none/manifest.toml";
  EXPECT_FALSE(ModPackageManager::read_manifest(missing, p, &error));
  EXPECT_EQ(error.rfind(missing.string() + ": ", 0), 0u) << error;
  EXPECT_FALSE(ModPackageManager::read_manifest(dir_.path(), p, &error));  // a folder
  // The error pointer may be null, so a caller that wants only the result need not supply a
  // string.
  EXPECT_FALSE(ModPackageManager::read_manifest(missing, p, nullptr));
}

TEST_F(ModManifest, FeaturesKeepOrderAndReadFlagsLeniently) {
  ModPackage p;
  // A flag that is not a TOML boolean, here "true", 1 and 1.0, reads as false and the read goes
  // on. Text fields are stricter: `group = 1` fails the read in the test above.
  ASSERT_EQ(reason(with_header("1", "m", "1.0.0",
                               "[[feature]]\nid = \"b\"\nname = \"B\"\ndefault_enabled = \"true\"\nhidden = 1\n"
                               "[[feature]]\nid = \"a\"\nname = \"A\"\nauthor = \"X\"\ngroup = \"Looks\"\n"
                               "default_enabled = true\nhidden = true\n"
                               "[[feature]]\nid = \"c\"\nname = \"C\"\ndefault_enabled = 1.0\n"),
                   &p),
            "");
  ASSERT_EQ(p.features.size(), 3u);
  EXPECT_EQ(p.features[0].id, "b");
  EXPECT_FALSE(p.features[0].default_enabled);  // a string "true" is not a boolean
  EXPECT_FALSE(p.features[0].hidden);
  EXPECT_EQ(p.features[0].group, "General");
  EXPECT_EQ(p.features[1].id, "a");
  EXPECT_TRUE(p.features[1].default_enabled);
  EXPECT_TRUE(p.features[1].hidden);
  EXPECT_EQ(p.features[1].author, "X");
  EXPECT_EQ(p.features[1].group, "Looks");
  EXPECT_FALSE(p.features[2].default_enabled);
  // Format 1 may declare features too, and then no "legacy" feature is added to them.
  for (const ModFeature& f : p.features) EXPECT_FALSE(f.legacy);
}

TEST_F(ModManifest, ListsAndLinks) {
  ModPackage p;
  // conflicts and author_link must come before the first [[dependency]], or TOML would make them
  // keys of that table. The [[target]] written here precedes the one with_header adds, which is
  // why "DEMO" is second below.
  ASSERT_EQ(reason(with_header("2", "m", "1.0.0",
                               "source_url = \"https://example.org/m\"\nlicense = \"MIT\"\n"
                               "conflicts = [\"z\", \"a\"]\n"
                               "author_link = [{name = \"Site\", url = \"https://s\"}, {name = \"Code\", url = \"http://c\"}]\n"
                               "[[dependency]]\nid = \"base\"\n"
                               "[[dependency]]\nid = \"lib\"\nversion = \"^1.2.0\"\n"
                               "[[target]]\ngame_id = \"*\"\nexe_sha256 = \"E\"\ndisc_sha256 = \"D\""),
                   &p),
            "");
  // This label is filled in when a source_url comes without a source_name; the last part shows
  // that a given name is kept.
  EXPECT_EQ(p.source_name, "Project page");
  EXPECT_EQ(p.license, "MIT");
  EXPECT_EQ(p.conflicts, (std::vector<std::string>{"z", "a"}));
  ASSERT_EQ(p.author_links.size(), 2u);
  EXPECT_EQ(p.author_links[1].name, "Code");
  EXPECT_EQ(p.author_links[1].url, "http://c");
  ASSERT_EQ(p.dependencies.size(), 2u);
  EXPECT_EQ(p.dependencies[0].version, "*");
  EXPECT_EQ(p.dependencies[1].version, "^1.2.0");
  ASSERT_EQ(p.targets.size(), 2u);
  EXPECT_EQ(p.targets[0].game_id, "*");
  // Target hashes are kept as written: even a single letter is accepted, so the reader does not
  // insist on 64 digits here.
  EXPECT_EQ(p.targets[0].exe_sha256, "E");
  EXPECT_EQ(p.targets[0].disc_sha256, "D");
  EXPECT_EQ(p.targets[1].game_id, "DEMO");

  ModPackage named;
  ASSERT_EQ(reason(with_header("1", "m", "1.0.0", "source_url = \"http://x\"\nsource_name = \"Forum\""), &named), "");
  EXPECT_EQ(named.source_name, "Forum");
}

// Inputs the TOML parser must never see: invalid UTF-8 (it reads past its
// buffer on some sequences) and deep nesting (it recurses once per level).
TEST_F(ModManifest, HostileTextIsRefusedBeforeParsing) {
  struct Case {
    std::string text;
    const char* reason;
  };
  // 65 nested arrays are refused and 63 are accepted below, so the limit lies between the two.
  const std::string deep = std::string(65, '[') + std::string(65, ']');
  // The accepted text row has sequences of two, three and four bytes, while F4 90 80 80 encodes
  // U+110000, one past the last code point. The final row puts brackets in all four kinds of TOML
  // string and in a comment. It ends with an escaped quote before a bracket: a scanner that took
  // that quote as the end of the string would count the bracket.
  const Case cases[] = {
      {with_header("1", "m", "1.0.0", "x = '''li\xC6\xC6teral'''"), "manifest is not valid UTF-8"},
      {with_header("1", "m", "1.0.0", "x = \"\xC0\xAF\""), "manifest is not valid UTF-8"},      // overlong '/'
      {with_header("1", "m", "1.0.0", "x = \"\xED\xA0\x80\""), "manifest is not valid UTF-8"},  // surrogate
      {with_header("1", "m", "1.0.0", "x = \"\xF4\x90\x80\x80\""), "manifest is not valid UTF-8"},
      {with_header("1", "m", "1.0.0", "x = \"\xE2\x82\""), "manifest is not valid UTF-8"},  // cut short
      {with_header("1", "m", "1.0.0", "# \xFF in a comment"), "manifest is not valid UTF-8"},
      {with_header("1", "m", "1.0.0", "x = \"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAE\""), ""},
      {with_header("1", "m", "1.0.0", "x = " + deep), "arrays or tables nested too deeply"},
      {with_header("1", "m", "1.0.0", "x = " + std::string(63, '[') + std::string(63, ']')), ""},
      // Brackets inside strings and comments do not nest.
      {with_header("1", "m", "1.0.0", "x = \"" + deep + "\"\ny = '" + deep + "'\n# " + deep +
                                          "\nz = \"\"\"\n" + deep + "\"\"\"\nw = '''" + deep + "'''\nv = \"\\\"[\""),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(reason(c.text), c.reason);
  }
}

TEST_F(ModManifest, CrlfManifest) {
  std::string text = kMinimal;
  std::string crlf;
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  EXPECT_EQ(reason(crlf), "");
}

// --- The records ------------------------------------------------------------------

TEST(ModPackageModel, DefaultsAndDeepCopies) {
  const ModPackage d;
  EXPECT_EQ(d.format_version, 0);
  EXPECT_EQ(d.resolver, "declarative");
  EXPECT_EQ(d.save_compatibility, "shared");
  EXPECT_TRUE(d.directory.empty());
  EXPECT_TRUE(d.id.empty() && d.version.empty() && d.name.empty() && d.source_name.empty());
  EXPECT_TRUE(d.targets.empty() && d.features.empty() && d.patches.empty() && d.derived_discs.empty());

  ModPackage original;
  original.id = "a";
  // Initialised by position, so adding or moving a ModFeature member changes what these values
  // mean; the name has to stay second for the check below.
  original.features.push_back(ModFeature{"f", "F", "", "", "General", true, false, false});
  ModPatch patch;
  patch.expected = {1, 2};
  patch.conditions = {{"x", "1"}};
  original.patches.push_back(patch);
  // The copy must own its strings, vectors and maps. The edits that follow touch each of these
  // kinds, and shared storage would show up in the checks on `original`.
  ModPackage copy = original;
  copy.id = "b";
  copy.features[0].name = "changed";
  copy.features.emplace_back();
  copy.patches[0].expected.push_back(3);
  copy.patches[0].conditions["y"] = "2";
  EXPECT_EQ(original.id, "a");
  ASSERT_EQ(original.features.size(), 1u);
  EXPECT_EQ(original.features[0].name, "F");
  EXPECT_EQ(original.patches[0].expected, (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(original.patches[0].conditions.size(), 1u);

  ModPackage moved = std::move(copy);
  EXPECT_EQ(moved.features.size(), 2u);
  copy = original;  // a moved-from record can be assigned again
  EXPECT_EQ(copy.features.size(), 1u);
}

TEST(ModPackageModel, FirstConditionIsTheSmallestKey) {
  ModPatch patch;
  patch.conditions["b"] = "1";
  patch.conditions["a"] = "2";
  // The function writes its result through the last two arguments. "a" is chosen although it was
  // inserted second, because the map is ordered by key.
  mod_first_condition(patch.conditions, patch.when_option, patch.when_value);
  EXPECT_EQ(patch.when_option, "a");
  EXPECT_EQ(patch.when_value, "2");

  ModDerivedDisc disc;
  disc.conditions = {{"\xC3\xA9", "1"}, {"z", "2"}};  // byte order: 0xC3 after 'z'
  mod_first_condition(disc.conditions, disc.when_option, disc.when_value);
  // std::string compares characters as unsigned, 195 against 122. Compared as signed chars, 0xC3
  // would be negative and come first.
  EXPECT_EQ(disc.when_option, "z");
  // The two fields still hold "z" and "2" at this point, so for an empty map the function has to
  // clear them and not just return.
  disc.conditions.clear();
  mod_first_condition(disc.conditions, disc.when_option, disc.when_value);
  EXPECT_EQ(disc.when_option, "");
  EXPECT_EQ(disc.when_value, "");
}

TEST(ModPackageModel, EncodingWidthsAndLimits) {
  struct Case {
    ModValueEncoding e;
    uint32_t width;
    uint64_t max;
  };
  // Widths are in bytes. The MIPS pair is 8 bytes wide but carries only a 32-bit value, since LUI
  // and ORI are two 4-byte instructions with a 16-bit immediate each.
  const Case cases[] = {{ModValueEncoding::u8, 1, 0xFF},
                        {ModValueEncoding::u16le, 2, 0xFFFF},
                        {ModValueEncoding::u32le, 4, 0xFFFFFFFF},
                        {ModValueEncoding::mips_lui_ori_u32, 8, 0xFFFFFFFF}};
  for (const Case& c : cases) {
    EXPECT_EQ(mod_value_encoding_width(c.e), c.width);
    EXPECT_EQ(mod_value_encoding_max(c.e), c.max);
  }
}

TEST(ModPackageModel, ValidId) {
  struct Case {
    std::string id;
    bool ok;
  };
  // Dots may repeat inside an id but not start or end it, and the length runs from 1 to 96. The
  // last id is built with an explicit length of 3: from a plain C string it would stop at the NUL
  // and become "a", which is valid.
  const Case cases[] = {{"a", true},          {std::string(96, 'z'), true}, {std::string(97, 'z'), false},
                        {"a..b", true},       {"0-9_x.y", true},             {"", false},
                        {".a", false},        {"a.", false},                 {".", false},
                        {"aB", false},        {"a b", false},                {"a/b", false},
                        {"\xC3\xA9", false},  {std::string("a\0b", 3), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(valid_id(c.id), c.ok);
  }
}

}  // namespace
