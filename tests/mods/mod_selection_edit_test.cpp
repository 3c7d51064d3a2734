// Editing the user's selection: feature requirements switched on with their
// values, the cascade that switches off what lost a requirement, constraints
// checked before a change is stored, and the checks of each setter.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "mod_store_access.h"
#include "mods/mod_package.h"
#include "support/temp_dir.h"

namespace {
using namespace KestrovanV4;
namespace fs = std::filesystem;

// The id doubles as part of the name, so a message built from the name would read "Name a" while
// one built from the id reads "a".
ModFeature feature(const std::string& id, bool on = false) {
  ModFeature f;
  f.id = id;
  f.name = "Name " + id;
  f.default_enabled = on;
  return f;
}

// Labels differ from ids in the same way: the refusals below quote "Label lo", not "lo". The step
// is left at the ModOption default.
ModOption option(const std::string& feature_id, const std::string& id, ModOptionType type,
                 const std::string& default_value) {
  ModOption o;
  o.feature = feature_id;
  o.id = id;
  o.label = "Label " + id;
  o.type = type;
  o.default_value = default_value;
  // The range 0 to 100 lets 60, 70 and 90 through the single-value check, so those edits get as
  // far as the lo <= hi comparison. 101 is the first value refused on its own.
  o.min = 0;
  o.max = 100;
  if (type == ModOptionType::choice) o.choices = {{"low", "Low"}, {"high", "High"}};
  return o;
}

// With option and value left empty the requirement is only that the other feature is on. With both
// given, that option must also hold exactly that value.
ModConstraint needs(const std::string& owner, const std::string& required, const std::string& option = "",
                       const std::string& value = "") {
  ModConstraint c;
  c.feature = owner;
  c.kind = ModConstraintKind::requires_feature;
  c.requires_feature = required;
  c.requires_option = option;
  c.requires_value = value;
  return c;
}

// The direction is not set here, so the tests rely on the ModConstraint default meaning that each
// value is less than or equal to the next.
ModConstraint ordered(const std::string& owner, std::vector<std::string> options) {
  ModConstraint c;
  c.feature = owner;
  c.kind = ModConstraintKind::ordered_integer;
  c.options = std::move(options);
  return c;
}

// The format decides what kind of path is accepted: "file" wants a file, while "directory" and
// "folder" both want a directory.
ModResource resource(const std::string& feature_id, const std::string& id, const std::string& format) {
  ModResource r;
  r.feature = feature_id;
  r.id = id;
  r.format = format;
  return r;
}

// "p": a requires b with quality = high; x -> y -> z; m1 <-> m2; "o" (on by
// default) keeps lo <= hi, and r requires o with lo = 90; bad requires a
// feature that does not exist.
ModPackage feature_package() {
  ModPackage p;
  p.id = "p";
  p.version = "1.0.0";
  // These all start switched off, so whatever is on later in a test was put on by the edit itself.
  for (const char* id : {"a", "b", "x", "y", "z", "m1", "m2", "r", "bad"}) p.features.push_back(feature(id));
  p.features.push_back(feature("o", true));
  p.options = {option("b", "quality", ModOptionType::choice, "low"), option("o", "lo", ModOptionType::integer, "1"),
               option("o", "hi", ModOptionType::integer, "50")};
  p.constraints = {needs("a", "b", "quality", "high"),
                   needs("x", "y"),
                   needs("y", "z"),
                   needs("m1", "m2"),
                   needs("m2", "m1"),
                   ordered("o", {"lo", "hi"}),
                   needs("r", "o", "lo", "90"),
                   needs("bad", "ghost")};
  // Only "a" owns resources, which lets the refusal table ask "b" for "music" and expect it to be
  // unknown.
  p.resources = {resource("a", "music", "file"), resource("a", "art", "directory"), resource("a", "more", "folder")};
  return p;
}

// The options belong to the one legacy feature, but callers set them through the package. With hi
// at 5 by default, storing lo = 9 breaks the pair while both values remain valid alone.
ModPackage legacy_package(const std::string& version = "1.0.0") {
  ModPackage p;
  p.id = "old";
  p.version = version;
  ModFeature f = feature("legacy");
  f.legacy = true;
  p.features.push_back(f);
  p.options = {option("legacy", "lo", ModOptionType::integer, "1"), option("legacy", "hi", ModOptionType::integer, "5")};
  p.constraints = {ordered("legacy", {"lo", "hi"})};
  p.resources = {resource("legacy", "music", "file")};
  return p;
}

// Runs a real manager over a temporary directory, with the packages put straight into its
// installed map instead of going through an install. Tests edit through the manager and then look
// at the answer of a query, the stored record, or the written state.toml.
class ModSelectionEdit : public ::testing::Test {
 protected:
  // Must stay above manager_: members are constructed in declaration order, and manager_ takes its
  // path from root_. Destruction runs the other way, so the directory outlives the manager.
  kvtest::TempDir root_;
  ModPackageManager manager_{root_.path()};

  // "old" gets two versions so that the choice between them can be tested, while "p" has just one.
  void SetUp() override {
    add(feature_package());
    add(legacy_package());
    add(legacy_package("1.1.0"));
  }
  void add(const ModPackage& p) { ModPackageManagerTestAccess::installed(manager_)[p.id][p.version] = p; }
  // Reads the record itself, not the effective state, so a test can tell an explicit false from a
  // default. at() throws when there is no record, which fails the test instead of creating one.
  const ModFeatureSelection& stored(const std::string& feature_id) {
    return manager_.selections().at("p").features.at(feature_id);
  }
  // The error of a refused call, checking that nothing was stored.
  template <typename Call>
  std::string refused(Call call) {
    // Comparing the serialized text before and after covers every field that gets saved, including
    // ones the individual tests do not look at.
    const std::string before = saved();
    std::string error;
    EXPECT_FALSE(call(&error));
    EXPECT_EQ(saved(), before);
    return error;
  }
  // The selections in their state.toml form.
  std::string saved() {
    // Writes state.toml as a side effect, so anything a test placed in that file by hand is
    // replaced once this or refused() has run.
    std::string error;
    EXPECT_TRUE(manager_.save_state(&error)) << error;
    return kvtest::read_text(root_ / "state.toml");
  }
  // ASSERT_TRUE returns only from this helper. After a failed load the calling test carries on, so
  // its later failures may be consequences of this one.
  void load(const std::string& text) {
    kvtest::write_text(root_ / "state.toml", text);
    std::string error;
    ASSERT_TRUE(manager_.load_state(&error)) << error;
  }
};

TEST_F(ModSelectionEdit, EnablingAppliesRequirementsWithTheirValues) {
  // A sentinel: a successful call must leave the caller's string alone, not clear it.
  std::string error = "untouched";
  ASSERT_TRUE(manager_.set_feature_enabled("p", "a", true, &error)) << error;
  EXPECT_EQ(error, "untouched");
  EXPECT_TRUE(manager_.feature_enabled("p", "a"));
  EXPECT_TRUE(manager_.feature_enabled("p", "b"));
  // The default is "low", so "high" can only have come from the requirement of a.
  EXPECT_EQ(manager_.feature_option_value("p", "b", "quality"), "high");
  EXPECT_EQ(stored("b").enabled, std::optional<bool>(true));

  // Two features requiring each other: either switches both on.
  ASSERT_TRUE(manager_.set_feature_enabled("p", "m2", true, nullptr));
  EXPECT_TRUE(manager_.feature_enabled("p", "m1"));
  EXPECT_TRUE(manager_.feature_enabled("p", "m2"));

  // Changing the required value switches the owner off and commits.
  ASSERT_TRUE(manager_.set_feature_option("p", "b", "quality", "low", &error)) << error;
  // a needs quality = high, so "low" takes its requirement away. The edit is accepted and a gives
  // way; b has no requirement of its own and stays on.
  EXPECT_FALSE(manager_.feature_enabled("p", "a"));
  EXPECT_TRUE(manager_.feature_enabled("p", "b"));
  EXPECT_EQ(stored("a").enabled, std::optional<bool>(false));
}

TEST_F(ModSelectionEdit, SwitchingOffCascadesAlongTheChain) {
  // Only x is named. y comes on because x needs it, and z because y does, so requirements are
  // followed through several levels.
  ASSERT_TRUE(manager_.set_feature_enabled("p", "x", true, nullptr));
  EXPECT_TRUE(manager_.feature_enabled("p", "y"));
  EXPECT_TRUE(manager_.feature_enabled("p", "z"));
  ASSERT_TRUE(manager_.set_feature_enabled("p", "z", false, nullptr));
  // z going off takes y with it, and y going off takes x. The package lists x -> y before y -> z,
  // so one pass in list order would find y still on when it looks at x; the cascade has to repeat
  // until nothing changes.
  for (const char* id : {"x", "y", "z"}) EXPECT_EQ(stored(id).enabled, std::optional<bool>(false)) << id;

  // A required feature the user switched off is switched on again.
  ASSERT_TRUE(manager_.set_feature_enabled("p", "y", true, nullptr));
  EXPECT_EQ(stored("z").enabled, std::optional<bool>(true));
  // Requirements pull in what a feature needs, not what needs it: x stays off although y is
  // available again.
  EXPECT_EQ(stored("x").enabled, std::optional<bool>(false));
}

TEST_F(ModSelectionEdit, ConstraintsAreCheckedBeforeTheCommit) {
  // r's requirement stores lo = 90 above hi = 50: the whole change is refused.
  EXPECT_EQ(refused([&](std::string* e) { return manager_.set_feature_enabled("p", "r", true, e); }),
            "p/o: Label lo must be less than or equal to Label hi");
  // The value for o and the switch for r belong to one change, so neither may remain when the
  // check fails.
  EXPECT_FALSE(manager_.feature_enabled("p", "r"));
  EXPECT_EQ(manager_.feature_option_value("p", "o", "lo"), "1");
  // 60 is inside the option's own range, so the refusal comes from comparing it with the default
  // hi = 50, which no record holds.
  EXPECT_EQ(refused([&](std::string* e) { return manager_.set_feature_option("p", "o", "lo", "60", e); }),
            "p/o: Label lo must be less than or equal to Label hi");
  EXPECT_EQ(refused([&](std::string* e) { return manager_.set_feature_enabled("p", "bad", true, e); }),
            "bad: has an invalid feature requirement");

  // A value stored for a switched-off feature is not held against it.
  ASSERT_TRUE(manager_.set_feature_enabled("p", "o", false, nullptr));
  ASSERT_TRUE(manager_.set_feature_option("p", "o", "lo", "60", nullptr));
  // Storing a value does not switch its feature on, so the broken pair 60 and 50 stays dormant
  // until someone tries to enable o.
  EXPECT_FALSE(manager_.feature_enabled("p", "o"));
  // Switching it back on with the broken pair is refused ...
  EXPECT_EQ(refused([&](std::string* e) { return manager_.set_feature_enabled("p", "o", true, e); }),
            "p/o: Label lo must be less than or equal to Label hi");
}

// Loading accepts lo = 70 against the default hi = 50, a state the setters would have refused.
// Each edit then checks the constraints of the whole package, so changes to m1 or b fail with the
// message about o.
TEST_F(ModSelectionEdit, AStoredBrokenSelectionBlocksEditsUntilRepaired) {
  load("format_version = 2\n[[feature]]\npackage_id = \"p\"\nid = \"o\"\nenabled = true\n"
       "[feature.values]\nlo = \"70\"\n");
  EXPECT_EQ(refused([&](std::string* e) { return manager_.set_feature_enabled("p", "m1", true, e); }),
            "p/o: Label lo must be less than or equal to Label hi");
  EXPECT_EQ(refused([&](std::string* e) { return manager_.set_feature_option("p", "b", "quality", "high", e); }),
            "p/o: Label lo must be less than or equal to Label hi");
  // The repairing edit is judged on its result: 70 and 70 satisfy lo <= hi, since equality is
  // allowed. After it the same m1 edit that failed above goes through.
  ASSERT_TRUE(manager_.set_feature_option("p", "o", "hi", "70", nullptr));
  ASSERT_TRUE(manager_.set_feature_enabled("p", "m1", true, nullptr));
}

TEST_F(ModSelectionEdit, SetterRefusals) {
  struct Case {
    const char* name;
    // Wrapping the calls in one function type lets setters with different parameters share a
    // table. The generic lambdas take their parameter types from this signature.
    std::function<bool(ModPackageManager&, std::string*)> call;
    const char* error;
  };
  // Several rows differ from a valid call in a single detail. "1.0.0+b" is refused because
  // versions match by exact text, "07" because of its leading zero although 7 is in range, and
  // "mid" because it is not a declared choice. "quality" is unknown for a because b owns it. The
  // feature-level setters treat a legacy feature as unknown, and the package-level ones turn down
  // feature-style packages.
  const Case cases[] = {
      {"enable unknown", [](auto& m, auto e) { return m.set_enabled("ghost", true, e); }, "package is not installed"},
      {"enable feature-style", [](auto& m, auto e) { return m.set_enabled("p", true, e); },
       "feature-style packages must be enabled per feature"},
      {"version not installed", [](auto& m, auto e) { return m.select_version("p", "2.0.0", e); },
       "package version is not installed"},
      {"version spelled differently", [](auto& m, auto e) { return m.select_version("p", "1.0.0+b", e); },
       "package version is not installed"},
      {"option unknown package", [](auto& m, auto e) { return m.set_option("ghost", "lo", "1", e); },
       "package/version is not installed"},
      {"option feature-style", [](auto& m, auto e) { return m.set_option("p", "lo", "1", e); },
       "feature-style package options must name a feature"},
      {"option unknown", [](auto& m, auto e) { return m.set_option("old", "nope", "1", e); },
       "unknown package option"},
      {"option invalid", [](auto& m, auto e) { return m.set_option("old", "lo", "101", e); }, "invalid option value"},
      {"option not canonical", [](auto& m, auto e) { return m.set_option("old", "lo", "07", e); },
       "invalid option value"},
      {"feature option unknown", [](auto& m, auto e) { return m.set_feature_option("p", "a", "quality", "high", e); },
       "unknown feature option"},
      {"feature option legacy", [](auto& m, auto e) { return m.set_feature_option("old", "legacy", "lo", "1", e); },
       "unknown feature option"},
      {"feature option invalid", [](auto& m, auto e) { return m.set_feature_option("p", "b", "quality", "mid", e); },
       "invalid feature option value"},
      {"feature unknown", [](auto& m, auto e) { return m.set_feature_enabled("p", "nope", true, e); },
       "unknown package feature"},
      {"feature legacy", [](auto& m, auto e) { return m.set_feature_enabled("old", "legacy", true, e); },
       "unknown package feature"},
      {"resource unknown", [](auto& m, auto e) { return m.set_feature_resource_path("p", "b", "music", "/", e); },
       "unknown feature resource"},
      {"resource legacy", [](auto& m, auto e) { return m.set_feature_resource_path("old", "legacy", "music", "/", e); },
       "unknown feature resource"},
      {"resource empty", [](auto& m, auto e) { return m.set_feature_resource_path("p", "a", "music", "", e); },
       "resource path is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refused([&](std::string* e) { return c.call(manager_, e); }), c.error);
    // The error pointer is optional: the same refusal has to work without one.
    EXPECT_FALSE(c.call(manager_, nullptr));
  }
  // Not even an empty record may be left behind, which a setter would do if it created the entry
  // before checking its arguments.
  EXPECT_TRUE(manager_.selections().empty());
}

TEST_F(ModSelectionEdit, LegacyPackageSwitchOptionsAndVersion) {
  ASSERT_TRUE(manager_.set_enabled("old", true, nullptr));
  // The legacy feature has no switch of its own here; it follows the package switch set just
  // before.
  EXPECT_TRUE(manager_.feature_enabled("old", "legacy"));
  // A valid value is stored even though it breaks lo <= hi: the resolver
  // reports that.
  ASSERT_TRUE(manager_.set_option("old", "lo", "9", nullptr));
  // Stored through the package but read back through the feature id, so both routes must end at
  // the same value.
  EXPECT_EQ(manager_.feature_option_value("old", "legacy", "lo"), "9");
  // Nothing is pinned yet, so the highest installed version is used.
  EXPECT_EQ(manager_.selected_package("old")->version, "1.1.0");

  ASSERT_TRUE(manager_.select_version("old", "1.0.0", nullptr));
  EXPECT_EQ(manager_.selected_package("old")->version, "1.0.0");
  EXPECT_EQ(manager_.selections().at("old").values.at("lo"), "9");  // kept across versions
  // Pinning a version changes only the version: the switch survives along with the values.
  EXPECT_TRUE(manager_.selections().at("old").enabled);
}

// Reading must not insert into the selections, since an inserted record would show up in the next
// saved state.
TEST_F(ModSelectionEdit, QueriesNeverCreateARecord) {
  EXPECT_EQ(manager_.selected_package("p")->id, "p");
  EXPECT_EQ(manager_.selected_package("ghost"), nullptr);
  EXPECT_EQ(manager_.selected_feature("p", "a")->id, "a");
  EXPECT_EQ(manager_.selected_feature("p", "nope"), nullptr);
  EXPECT_TRUE(manager_.feature_enabled("p", "o"));  // default_enabled
  EXPECT_FALSE(manager_.feature_enabled("p", "nope"));
  EXPECT_FALSE(manager_.feature_enabled("old", "legacy"));
  EXPECT_EQ(manager_.feature_option_value("p", "b", "quality"), "low");
  // An unknown package yields an empty string, the same answer as an option whose value is empty,
  // so callers cannot tell the two apart from the value.
  EXPECT_EQ(manager_.feature_option_value("ghost", "b", "quality"), "");
  EXPECT_EQ(manager_.feature_resource_path("p", "a", "music"), fs::path());
  EXPECT_TRUE(manager_.selections().empty());

  // A pinned version that is not installed: the package answers nothing.
  load("format_version = 2\n[[package]]\nid = \"p\"\nversion = \"9.0.0\"\n"
       "[[package]]\nid = \"old\"\nversion = \"9.0.0\"\n");
  // A missing pinned version does not fall back to the installed 1.0.0. The queries below then
  // answer as if the package were absent, and even o, which is on by default, reads as off.
  EXPECT_EQ(manager_.selected_package("p"), nullptr);
  EXPECT_EQ(manager_.feature_option_value("p", "b", "quality"), "");
  EXPECT_FALSE(manager_.feature_enabled("p", "o"));
  std::string error;
  EXPECT_FALSE(manager_.set_enabled("old", true, &error));
  EXPECT_EQ(error, "package/version is not installed");
  EXPECT_FALSE(manager_.set_feature_enabled("p", "a", true, &error));
  // The two setters word the same situation differently: without a selected package there is no
  // feature to find, so this one reports the feature.
  EXPECT_EQ(error, "unknown package feature");
}

TEST_F(ModSelectionEdit, ResourcePathsMustBeOfTheWantedKind) {
  const fs::path file = root_ / "song.xa";
  kvtest::write_text(file, "x");
  fs::create_directories(root_ / "art");
  // The target is relative, and a symlink resolves it from its own directory, so it leads to
  // song.xa in root_.
  fs::create_symlink("song.xa", root_ / "link.xa");
  struct Case {
    const char* resource;
    fs::path path;
    const char* error;  // empty: stored
  };
  // A path that does not exist gets the same message as one of the wrong kind. A link to a file
  // counts as a file. The refusals come first, and a later row for the same resource overwrites
  // the earlier path.
  const Case cases[] = {
      {"music", root_ / "art", "selected resource path is not a file"},
      {"music", root_ / "missing", "selected resource path is not a file"},
      {"art", file, "selected resource path is not a directory"},
      {"more", root_ / "missing", "selected resource path is not a directory"},
      {"music", root_ / "link.xa", ""},
      {"music", file, ""},
      {"art", root_ / "art", ""},
      {"more", root_ / "art", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.resource) + " " + c.path.string());
    std::string error;
    const bool ok = manager_.set_feature_resource_path("p", "a", c.resource, c.path, &error);
    // An empty expected error means the call should succeed, and then the error string must still
    // be empty.
    EXPECT_EQ(ok, *c.error == 0);
    EXPECT_EQ(error, c.error);
    if (ok) {
      // The path comes back as it was given: for link.xa that is the link, not the file behind it.
      EXPECT_EQ(manager_.feature_resource_path("p", "a", c.resource), c.path);
    }
  }
  // The record exists because paths were stored in it, so stored() finds it, yet enabled is still
  // unset and the feature keeps following its default.
  EXPECT_FALSE(stored("a").enabled.has_value());  // the switch is not touched
}

TEST_F(ModSelectionEdit, RefusedEditLeavesTheStateFileUnchanged) {
  ASSERT_TRUE(manager_.set_feature_enabled("p", "a", true, nullptr));
  ASSERT_TRUE(manager_.save_state(nullptr));
  const std::string before = kvtest::read_text(root_ / "state.toml");
  // Fails on the constraint (lo = 90 above hi = 50) after r's requirement was worked out, while
  // the next call fails on the value alone. Both an early and a late refusal must leave nothing to
  // save.
  EXPECT_FALSE(manager_.set_feature_enabled("p", "r", true, nullptr));
  EXPECT_FALSE(manager_.set_feature_option("p", "b", "quality", "mid", nullptr));
  ASSERT_TRUE(manager_.save_state(nullptr));
  EXPECT_EQ(kvtest::read_text(root_ / "state.toml"), before);
  // Pins the written layout as well: b has its own record although only a was enabled, with the
  // switch before the values table and the option id as a quoted key.
  EXPECT_NE(before.find("id = \"b\"\nenabled = true\n[feature.values]\n\"quality\" = \"high\"\n"), std::string::npos)
      << before;
}

}  // namespace
