// The mod plan: active packages and their order, the writes and overlays
// collected from them, the conflict checks and the canonical text.
#include <gtest/gtest.h>

#include <string>

#include "mod_store_access.h"
#include "mods/mod_file_utils.h"
#include "mods/mod_registry.h"
#include "mods/mod_resolution.h"
#include "support/temp_dir.h"

namespace {
using namespace KestrovanV4;
using Bytes = std::vector<uint8_t>;

// Builds a package that matches any game and has one feature that is on by default, so it is
// active without a state.toml entry.
ModPackage package(const std::string& id, const std::string& version = "1.0.0") {
  ModPackage p;
  p.id = id;
  p.version = version;
  p.targets.push_back({"*", "", ""});
  ModFeature f;
  f.id = "f";
  f.name = "F";
  f.default_enabled = true;
  p.features.push_back(f);
  return p;
}

// The feature must be f to belong to the feature made by package(). The target is left at its
// default, which the collision message below shows as main_exe.
ModPatch patch(uint64_t address, Bytes expected, Bytes replace) {
  ModPatch x;
  x.feature = "f";
  x.address = address;
  x.expected = std::move(expected);
  x.replace = std::move(replace);
  return x;
}

// Places packages straight into the manager's installed map, skipping installation and manifest
// parsing. The root folder supplies state.toml when a test writes one.
class ModResolve : public ::testing::Test {
 protected:
  kvtest::TempDir root_;
  ModPackageManager manager_{root_.path()};
  // Keyed by id and then version, so adding the same pair again replaces the package.
  void add(const ModPackage& p) { ModPackageManagerTestAccess::installed(manager_)[p.id][p.version] = p; }
  ModResolution resolve(const std::string& disc = "") { return manager_.resolve("G", "", disc); }
};

// The fingerprint is a hash of the canonical text, which without packages is just the disc line.
// The literal pins the hash itself, so a change to the text format or the hash function fails
// here.
TEST_F(ModResolve, EmptyStoreGivesTheFingerprintOfTheDiscLine) {
  const ModResolution r = resolve();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.fingerprint, "21030b12b8aebc0d759d56d37deff28f08b576762138d3cd6e28de73cd65c87b");
  EXPECT_EQ(r.fingerprint, fingerprint_text("source_disc=\n"));
}

// A cycle leaves no valid order, so the packages and the fingerprint stay empty, and the cycle is
// reported once, not once per member.
TEST_F(ModResolve, CycleGivesOneErrorAndAnEmptyPlan) {
  ModPackage a = package("a"), b = package("b");
  a.dependencies.push_back({"b", "*"});
  b.dependencies.push_back({"a", "*"});
  add(a);
  add(b);
  const ModResolution r = resolve();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.errors, (std::vector<std::string>{"dependency cycle includes a"}));
  EXPECT_TRUE(r.packages.empty());
  EXPECT_TRUE(r.fingerprint.empty());
}

// Packages are visited in id order, each after its dependencies: a first pulls in c, then a itself
// and b follow, giving c, a, b.
TEST_F(ModResolve, DependenciesComeFirst) {
  ModPackage a = package("a");
  a.dependencies.push_back({"c", "*"});
  add(a);
  add(package("b"));
  add(package("c"));
  const ModResolution r = resolve();
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.packages.size(), 3u);
  EXPECT_EQ(r.packages[0]->id, "c");
  EXPECT_EQ(r.packages[1]->id, "a");
  EXPECT_EQ(r.packages[2]->id, "b");
}

// Errors are collected instead of stopping at the first. Package c is refused for its target, so
// the conflict that a declares with it raises no further error, while the missing dependency b is
// still reported.
TEST_F(ModResolve, StepOneErrors) {
  ModPackage a = package("a");
  a.dependencies.push_back({"b", "*"});
  a.conflicts.push_back("c");
  add(a);
  ModPackage c = package("c");
  c.targets = {{"OTHER", "", ""}};
  add(c);
  ModPackage d = package("d");
  add(d);
  // Pinned to a version that is not installed, and switched off.
  kvtest::write_text(root_ / "state.toml", "format_version = 2\n[[package]]\nid = \"d\"\nversion = \"9.9.9\"\n");
  ASSERT_TRUE(manager_.load_state(nullptr));
  const ModResolution r = resolve();
  EXPECT_EQ(r.errors, (std::vector<std::string>{
                          "package does not target this game/image: c (it targets game \"OTHER\"; this run has "
                          "game \"G\", no disc sha256); to turn it off, write in " +
                              (root_ / "state.toml").string() +
                              ": [[feature]] package_id = \"c\", id = \"f\", enabled = false (it is on by default)",
                          "selected package/version is not installed: d", "a requires enabled package b"}));
  // Only c counts here: its feature is on by default and the user never chose it.
  EXPECT_EQ(r.unselected_refusals, 1u);
}

// A package with a feature on that does not fit the run says what it targets,
// what the run has, and which state.toml entries turn it off.
TEST_F(ModResolve, TargetRefusalNamesTheTargetsAndTheSwitch) {
  struct Case {
    const char* name;
    std::vector<ModTarget> targets;
    bool legacy;
    const char* state;  // state.toml, "" for none
    const char* game;
    const char* disc;
    std::string said;  // after "... image: p (it targets "; "@" is the state file
    size_t unselected;
  };
  // A target lists the game id, the executable hash and the disc hash, and an empty hash places no
  // demand. The last column is 1 when the feature is on merely by default, and 0 when state.toml
  // switched it on, in which case the message also drops its closing note about the default.
  const Case cases[] = {
      {"another disc of the game, on by default", {{"G", "", "aa"}}, false, "", "G", "bb",
       "game \"G\" with disc sha256 aa; this run has game \"G\", disc sha256 bb); to turn it off, write in @: "
       "[[feature]] package_id = \"p\", id = \"f\", enabled = false (it is on by default)",
       1},
      {"a game, run with no game id", {{"G", "", ""}, {"H", "ee", "dd"}}, false, "", "", "bb",
       "game \"G\" or game \"H\" with executable sha256 ee and disc sha256 dd; this run has no game id (it comes "
       "from [game] id in game.toml), no executable sha256, disc sha256 bb); to turn it off, write in @: "
       "[[feature]] package_id = \"p\", id = \"f\", enabled = false (it is on by default)",
       1},
      {"switched on by the user",
       {{"G", "", "aa"}},
       false,
       "format_version = 2\n[[feature]]\npackage_id = \"p\"\nid = \"f\"\nenabled = true\n",
       "G",
       "",
       "game \"G\" with disc sha256 aa; this run has game \"G\", no disc sha256); to turn it off, write in @: "
       "[[feature]] package_id = \"p\", id = \"f\", enabled = false",
       0},
      {"a package without features",
       {{"H", "", ""}},
       true,
       "format_version = 2\n[[package]]\nid = \"p\"\nenabled = true\n",
       "G",
       "bb",
       "game \"H\"; this run has game \"G\", disc sha256 bb); to turn it off, write in @: [[package]] id = \"p\", "
       "enabled = false",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The manager is shared by all rows, so the package of the previous row is removed first.
    ModPackageManagerTestAccess::installed(manager_).clear();
    ModPackage p = package("p");
    p.targets = c.targets;
    // A package without features is represented by a single feature called legacy. Its switch is
    // therefore a [[package]] entry, not a [[feature]] one.
    if (c.legacy) {
      p.features.front().id = "legacy";
      p.features.front().legacy = true;
    }
    add(p);
    // The file is written even for rows without state, because a bare header replaces the entries
    // left by the previous row.
    kvtest::write_text(root_ / "state.toml", *c.state ? c.state : "format_version = 2\n");
    ASSERT_TRUE(manager_.load_state(nullptr));
    const ModResolution r = manager_.resolve(c.game, "", c.disc);
    std::string said = "package does not target this game/image: p (it targets " + c.said;
    // The temporary folder is known only at run time, so the placeholder is swapped for the real
    // path here.
    said.replace(said.find('@'), 1, (root_ / "state.toml").string());
    EXPECT_EQ(r.errors, std::vector<std::string>{said});
    EXPECT_EQ(r.unselected_refusals, c.unselected);
  }
}

struct BuildCase {
  const char* name;
  ModPatch patch;
  std::string value;  // stored option value, or empty
  Bytes replacement;  // empty: no write
};

// Builds a patch whose bytes come from option v, so the fixed replacement stays empty. The offset
// is where in the guard the encoded value goes; the guard bytes around it are kept.
ModPatch replace_from(Bytes expected, ModValueEncoding e, int64_t offset, bool omit = false) {
  ModPatch p = patch(0x80010000, std::move(expected), {});
  p.replace_from_option = "v";
  p.replace_from_encoding = e;
  p.replace_from_offset = offset;
  p.omit_when_default = omit;
  return p;
}

TEST_F(ModResolve, ReplaceFromEncodings) {
  // 2148676694 is 0x80123456, so the lui takes 0x8012 and the ori 0x3456. The last two rows
  // produce no write: one option is still at its default and its patch asks to be omitted then,
  // and the other encodes 7 over a guard that already holds 7.
  const BuildCase cases[] = {
      {"u16le", replace_from({0, 0, 0, 0}, ModValueEncoding::u16le, 2), "4660", {0, 0, 0x34, 0x12}},
      {"mips", replace_from({0, 0, 4, 0x3c, 0, 0, 0x84, 0x34}, ModValueEncoding::mips_lui_ori_u32, 0),
       "2148676694", {0x12, 0x80, 4, 0x3c, 0x56, 0x34, 0x84, 0x34}},
      {"omit at default", replace_from({0}, ModValueEncoding::u8, 0, true), "", {}},
      {"equal to guard", replace_from({7}, ModValueEncoding::u8, 0), "7", {}},
  };
  for (const BuildCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new manager for each row keeps an option value stored by one row from reaching the next.
    ModPackageManager m;
    ModPackage p = package("p");
    ModOption o;
    o.feature = "f";
    o.id = "v";
    o.type = ModOptionType::integer;
    o.min = 0;
    // The range covers all 32-bit values for the mips row. The u8 rows still resolve, because
    // resolving does not refuse them for the wide range.
    o.max = 4294967295;
    o.default_value = "3";
    p.options.push_back(o);
    p.patches.push_back(c.patch);
    ModPackageManagerTestAccess::installed(m)["p"]["1.0.0"] = p;
    if (!c.value.empty()) {
      ASSERT_TRUE(m.set_feature_option("p", "f", "v", c.value, nullptr));
    }
    const ModResolution r = m.resolve("G", "", "");
    ASSERT_TRUE(r.ok) << (r.errors.empty() ? "" : r.errors[0]);
    if (c.replacement.empty()) {
      EXPECT_TRUE(r.writes.empty());
    } else {
      ASSERT_EQ(r.writes.size(), 1u);
      EXPECT_EQ(r.writes[0].replacement, c.replacement);
    }
  }
}

// The payload is read and hashed again on each resolve and compared with the hash recorded in the
// package. The edit keeps the length at four bytes, so the hash alone can reveal it.
TEST_F(ModResolve, OverlayEditedAfterInstallIsRefused) {
  kvtest::TempDir dir;
  kvtest::write_text(dir / "o.bin", "abcd");
  ModPackage p = package("p");
  ModOverlay o;
  o.feature = "f";
  o.file = dir / "o.bin";
  o.payload_size = 4;
  o.sha256 = fingerprint_text("abcd");
  p.overlays.push_back(o);
  add(p);
  ASSERT_TRUE(resolve().ok);
  EXPECT_EQ(resolve().overlays.at(0).payload, (Bytes{'a', 'b', 'c', 'd'}));
  kvtest::write_text(dir / "o.bin", "abce");
  EXPECT_EQ(resolve().errors, (std::vector<std::string>{"p/f: overlay payload changed after installation"}));
}

// Both patches keep byte 0 and agree on 9 for byte 1; they differ only at byte 2, 9 against 8. The
// error therefore covers 0x80010002 up to but not including 0x80010003, and names the later
// package first.
TEST_F(ModResolve, Conflicts) {
  ModPackage a = package("a"), b = package("b");
  a.patches.push_back(patch(0x80010000, {1, 2, 3}, {1, 9, 9}));
  b.patches.push_back(patch(0x80010000, {1, 2, 3}, {1, 9, 8}));
  add(a);
  add(b);
  ModResolution r = resolve();
  EXPECT_EQ(r.errors, (std::vector<std::string>{"b/f collides at main_exe:0x80010002-0x80010003 with a/f"}));
  ASSERT_EQ(r.diagnostics.size(), 1u);
  EXPECT_EQ(r.diagnostics[0].other_package, "a");

  // Two sparse writes owning different bytes of one guard are both kept.
  ModResolution plan;
  // A sparse write has no full replacement but a map from guard offset to the bytes it owns. This
  // one owns 0x100 and the next owns 0x102 and 0x103, so they do not overlap although their guards
  // cover the same range.
  ModResolution::Write w1{ModPatchTarget::main_exe, 0x100, {0, 0, 0, 0}, {}, {{0, {1}}}, "a", "f"};
  ModResolution::Write w2{ModPatchTarget::main_exe, 0x100, {0, 0, 0, 0}, {}, {{2, {5, 6}}}, "b", "f"};
  // Expects 1 at 0x103 where the other two guards expect 0. Both cannot match the same memory, so
  // this is an error even though the write changes nothing, and it is not among the two writes
  // left.
  ModResolution::Write w3{ModPatchTarget::main_exe, 0x102, {0, 1}, {0, 1}, {}, "c", "f"};
  plan.writes = {w1, w2, w3};
  mod_check_plan_conflicts(plan);
  EXPECT_EQ(plan.writes.size(), 2u);
  EXPECT_EQ(plan.errors,
            (std::vector<std::string>{"c/f has an incompatible guard at main_exe:0x103-0x104 with a/f"}));
}

// A plugin in a package is just an id; it resolves only while the process has a callback
// registered under that id.
TEST_F(ModResolve, UnregisteredPluginAndRegisteredOne) {
  ModPackage p = package("p");
  p.plugins.push_back({"f", "test.plugin", {}, 0});
  add(p);
  EXPECT_EQ(resolve().errors, (std::vector<std::string>{"p/f: trusted plugin is unavailable: test.plugin"}));
  registered_plugins()["test.plugin"].activation = [] {};
  EXPECT_EQ(resolve().plugins.size(), 1u);
  // The registry outlives this test, so the entry is removed again to leave other tests
  // unaffected.
  registered_plugins().erase("test.plugin");
}

// Fixes the exact text that describes a plan. Any change of order, separators or number format
// would change the fingerprint of existing plans.
TEST(ModCanonical, ExamplePlanText) {
  ModPackage ex;
  ex.id = "examplemod";
  ex.version = "1.2.0";
  ModFeature legacy;
  legacy.id = "legacy";
  legacy.legacy = true;
  ex.features.push_back(legacy);
  ModOption speed;
  speed.feature = "legacy";
  speed.id = "speed";
  speed.type = ModOptionType::integer;
  speed.default_value = "1";
  ex.options.push_back(speed);
  ModPackage hud;
  hud.id = "hud";
  hud.version = "0.3.1";
  ModFeature big;
  big.id = "big-font";
  big.default_enabled = true;
  hud.features.push_back(big);
  ModOption scale;
  scale.feature = "big-font";
  scale.id = "scale";
  scale.type = ModOptionType::integer;
  scale.default_value = "3";
  hud.options.push_back(scale);
  // Only examplemod has a selection, which turns its legacy feature on and sets speed to 2. The
  // hud package has none, so its feature and scale appear with their defaults, enabled and 3.
  std::map<std::string, ModSelection> sel;
  sel["examplemod"].enabled = true;
  sel["examplemod"].values["speed"] = "2";
  // One full write and two sparse ones, on three different targets. They appear in the text in the
  // order given here.
  const std::vector<ModResolution::Write> writes = {
      {ModPatchTarget::disc_user, 0x9a00, {1, 2}, {1, 3}, {}, "examplemod", "legacy"},
      {ModPatchTarget::disc_raw, 0x1f10, {0, 0x11, 0x22, 0x33}, {}, {{1, {0xaa}}, {3, {0xbb}}}, "hud", "big-font"},
      {ModPatchTarget::main_exe, 0, {1}, {}, {{0, {2}}}, "hud", "big-font"},
  };
  const std::string text =
      canonical_resolution({&ex, &hud}, sel, writes, {}, {}, {{"psx.bezel", "hud", "big-font"}}, {}, "H");
  // Addresses and bytes are lowercase hex without a prefix. A full write reads guard>replacement;
  // a sparse one lists each owned run as offset=bytes, with a comma after every run including the
  // last, as in 1=aa,3=bb,.
  EXPECT_EQ(text,
            "source_disc=H\n"
            "examplemod@1.2.0\n"
            "feature:legacy=enabled\n"
            "feature:legacy:speed=2\n"
            "hud@0.3.1\n"
            "feature:big-font=enabled\n"
            "feature:big-font:scale=3\n"
            "disc_user@9a00:0102>0103:examplemod:legacy\n"
            "sparse_disc_raw@1f10:guard=00112233:owned=1=aa,3=bb,:hud:big-font\n"
            "sparse_main_exe@0:guard=01:owned=0=02,:hud:big-font\n"
            "plugin:psx.bezel:hud:big-font\n");
}

}  // namespace
