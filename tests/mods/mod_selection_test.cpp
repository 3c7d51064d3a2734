/*
 * Checks the functions that interpret a package together with a selection: which features are on,
 * which option values and resource paths apply, which installed version is chosen and whether
 * constraints hold. Stored choices are looked at first and package defaults fill the gaps;
 * conditions and runtime constraints are then judged on those effective values. Packages and
 * selections are built in memory by small helpers, so no manager or state file is involved and the
 * tests share no state. Output parameters start with sentinel text or numbers, which shows whether
 * a function wrote to them.
 */
#include "mods/mod_selection.h"

#include <gtest/gtest.h>

#include <string>

#include "mods/mod_version_choice.h"

namespace {
using namespace KestrovanV4;

// The bounds and step are explicit because the validity tests depend on them, up to the limits of
// int64_t.
ModOption integer_option(const std::string& feature, const std::string& id, int64_t min, int64_t max, int64_t step,
                         const std::string& def, const std::string& label = "") {
  ModOption o;
  o.feature = feature;
  o.id = id;
  o.label = label;
  o.type = ModOptionType::integer;
  o.min = min;
  o.max = max;
  o.step = step;
  o.default_value = def;
  return o;
}

// An empty name is allowed, and constraint messages then show the id instead, as the "nameless"
// feature below relies on.
ModFeature feature(const std::string& id, bool default_enabled, const std::string& name = "") {
  ModFeature f;
  f.id = id;
  f.name = name;
  f.default_enabled = default_enabled;
  return f;
}

// The feature is off by default, so only the package-level switch can turn it on.
ModPackage legacy_package() {
  ModPackage p;
  p.id = "old";
  ModFeature f = feature("legacy", false);
  f.legacy = true;
  p.features.push_back(f);
  p.options.push_back(integer_option("legacy", "speed", 0, 10, 1, "3"));
  return p;
}

// Features: "on" (default on, option "level" default 5), "off" (default off,
// resource "bios").
ModPackage feature_package() {
  ModPackage p;
  p.id = "new";
  p.features = {feature("on", true), feature("off", false)};
  // The step of 5 matters little here: the lookups return stored text as it is, even when it is
  // off the grid or not a number.
  p.options.push_back(integer_option("on", "level", 0, 100, 5, "5"));
  ModResource r;
  r.feature = "off";
  r.id = "bios";
  p.resources.push_back(r);
  return p;
}

// Each integer has exactly one accepted spelling, so values can be compared as text elsewhere. A
// plus sign, leading zeros, "-0", surrounding spaces and other notations are refused, and so is a
// number one past either end of int64_t.
TEST(ModSelection, CanonicalIntegers) {
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
  };
  const Case cases[] = {
      {"0", true, 0},
      {"15", true, 15},
      {"-7", true, -7},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"-0", false, 0},
      {"+1", false, 0},
      {"01", false, 0},
      {"00", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"1e3", false, 0},
      {"0x10", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {"1.0", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // No row parses to 42, so finding it afterwards proves that a failed parse did not write a
    // partial result.
    int64_t v = 42;
    EXPECT_EQ(parse_canonical_int64(c.text, v), c.ok);
    EXPECT_EQ(v, c.ok ? c.value : 42);  // untouched on failure
  }
  int64_t v = 42;
  // The explicit length keeps the NUL byte in the string; without it this would be plain "1" and
  // valid. The parser has to consider the whole string, not stop at the terminator.
  EXPECT_FALSE(parse_canonical_int64(std::string("1\0", 2), v));
}

TEST(ModSelection, OptionValueValidity) {
  ModOption boolean;
  boolean.type = ModOptionType::boolean;
  ModOption choice;
  choice.type = ModOptionType::choice;
  choice.choices = {{"low", "Low"}, {"high", "High"}};
  // Accepts 0, 5, 10 and so on up to 100. 17 is in range but off the grid, while 105 is on the
  // grid but out of range.
  const ModOption stepped = integer_option("f", "x", 0, 100, 5, "0");
  // The distance from min to max does not fit in int64_t, so a step check that subtracts min in
  // signed arithmetic would overflow for the largest value.
  const ModOption full = integer_option("f", "y", INT64_MIN, INT64_MAX, 1, "0");
  // Steps are counted from min, not from zero: the valid values are -3, 2 and 7. 0 is a multiple
  // of 5 but is refused, since it lies 3 above min.
  const ModOption odd_grid = integer_option("f", "z", -3, 7, 5, "-3");
  // A zero step makes even "0" invalid, though it is in range and is the option's own default. The
  // check must handle this before taking a remainder, because dividing by zero is undefined.
  const ModOption no_step = integer_option("f", "w", 0, 10, 0, "0");
  struct Case {
    const ModOption* option;
    const char* text;
    bool ok;
  };
  // Matching is exact and case-sensitive. "High" is refused because it is the label of the choice;
  // the stored value has to be its id, "high".
  const Case cases[] = {
      {&boolean, "true", true},     {&boolean, "false", true},   {&boolean, "True", false},
      {&boolean, "1", false},       {&boolean, "yes", false},    {&choice, "low", true},
      {&choice, "High", false},     {&choice, "medium", false},  {&stepped, "15", true},
      {&stepped, "17", false},      {&stepped, "100", true},     {&stepped, "105", false},
      {&stepped, "-5", false},      {&stepped, "+5", false},     {&stepped, "05", false},
      {&stepped, " 5", false},      {&full, "-9223372036854775808", true},
      {&full, "9223372036854775807", true},                      {&odd_grid, "2", true},
      {&odd_grid, "7", true},       {&odd_grid, "0", false},     {&no_step, "0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(valid_option_value(*c.option, c.text), c.ok);
  }
}

// A feature's own switch wins when it is set, otherwise default_enabled applies. Legacy packages
// replace both with the package switch.
TEST(ModSelection, EnabledStateFollowsSelectionThenDefault) {
  const ModPackage p = feature_package();
  const ModFeature& on = p.features[0];
  const ModFeature& off = p.features[1];
  ModSelection none;
  EXPECT_TRUE(is_feature_enabled(p, none, on));
  EXPECT_FALSE(is_feature_enabled(p, none, off));
  EXPECT_TRUE(has_enabled_feature(p, none));

  // Having a record is not the same as having a switch: enabled is unset in both, so the defaults
  // still decide.
  ModSelection values_only;
  values_only.features["on"].values["level"] = "10";
  values_only.features["off"].values["x"] = "1";
  EXPECT_TRUE(is_feature_enabled(p, values_only, on));
  EXPECT_FALSE(is_feature_enabled(p, values_only, off));

  ModSelection flipped;
  flipped.enabled = true;  // not consulted for a feature-style package
  flipped.features["on"].enabled = false;
  flipped.features["off"].enabled = true;
  EXPECT_FALSE(is_feature_enabled(p, flipped, on));
  EXPECT_TRUE(is_feature_enabled(p, flipped, off));

  ModSelection all_off;
  all_off.enabled = true;
  all_off.features["on"].enabled = false;
  // "on" is switched off explicitly and "off" is off by default, so no feature is left, and the
  // package switch being true does not make up for it.
  EXPECT_FALSE(has_enabled_feature(p, all_off));

  const ModPackage old = legacy_package();
  ModSelection legacy_sel;
  legacy_sel.features["legacy"].enabled = true;  // ignored: the package switch rules
  EXPECT_FALSE(has_enabled_feature(old, legacy_sel));
  legacy_sel.enabled = true;
  EXPECT_TRUE(has_enabled_feature(old, legacy_sel));
}

// Effective values are not validated. A caller that needs a usable number must check the returned
// text itself, because stored values come back even when they are malformed.
TEST(ModSelection, EffectiveValuesAndPaths) {
  const ModPackage old = legacy_package();
  ModSelection s;
  s.features["legacy"].values["speed"] = "9";
  EXPECT_EQ(effective_option_value(old, s, "legacy", "speed"), "3");  // the features map is ignored
  s.values["speed"] = "7";
  EXPECT_EQ(effective_option_value(old, s, "legacy", "speed"), "7");
  s.values["gone"] = "x";  // no longer declared, still returned
  EXPECT_EQ(effective_option_value(old, s, "legacy", "gone"), "x");
  // With neither a stored value nor a declared option there is no default to fall back on, so the
  // result is empty.
  EXPECT_EQ(effective_option_value(old, s, "legacy", "never"), "");

  const ModPackage p = feature_package();
  ModSelection f;
  EXPECT_EQ(effective_option_value(p, f, "on", "level"), "5");
  f.features["on"].values["level"] = "not a number";  // returned as stored
  EXPECT_EQ(effective_option_value(p, f, "on", "level"), "not a number");
  f.features["removed"].values["level"] = "1";
  // For a feature the package no longer has, the stored value is ignored. That differs from "gone"
  // above, where a legacy package still returns the value of an undeclared option.
  EXPECT_EQ(effective_option_value(p, f, "removed", "level"), "");
  f.values["level"] = "9";  // package-level values belong to legacy packages
  // Removes the feature's own value so that only the package-level "9" could compete with the
  // default 5.
  f.features["on"].values.clear();
  EXPECT_EQ(effective_option_value(p, f, "on", "level"), "5");

  ModSelection r;
  EXPECT_EQ(effective_resource_path(p, r, "off", "bios"), std::filesystem::path());
  r.features["off"].resources["bios"] = "/home/u/bios.bin";
  r.features["legacy"].resources["bios"] = "/x";
  EXPECT_EQ(effective_resource_path(p, r, "off", "bios"), std::filesystem::path("/home/u/bios.bin"));
  // Resources have no default path, so anything not stored gives an empty path.
  EXPECT_EQ(effective_resource_path(p, r, "off", "other"), std::filesystem::path());
  EXPECT_EQ(effective_resource_path(p, r, "unknown", "bios"), std::filesystem::path());
  ModSelection lr;
  lr.features["legacy"].resources["bios"] = "/x";
  // Resource paths are not read for a legacy package, even when one is stored under the matching
  // feature id.
  EXPECT_EQ(effective_resource_path(old, lr, "legacy", "bios"), std::filesystem::path());
}

TEST(ModSelection, ConditionsCompareEffectiveValues) {
  const ModPackage p = feature_package();
  ModSelection s;
  // An empty condition list matches, as there is nothing that could fail.
  EXPECT_TRUE(conditions_match(p, s, "on", {}));
  EXPECT_TRUE(conditions_match(p, s, "on", {{"level", "5"}}));  // default used
  // The comparison is on text: "05" equals 5 as a number but not as the string "5".
  EXPECT_FALSE(conditions_match(p, s, "on", {{"level", "05"}}));
  s.features["on"].values["level"] = "10";
  EXPECT_TRUE(conditions_match(p, s, "on", {{"level", "10"}}));
  // Every condition must hold. "missing" has no value and reads as an empty string, so it fails
  // against "1" but matches the empty string in the next check.
  EXPECT_FALSE(conditions_match(p, s, "on", {{"level", "10"}, {"missing", "1"}}));
  EXPECT_TRUE(conditions_match(p, s, "on", {{"level", "10"}, {"missing", ""}}));
}

TEST(ModSelection, LookupsReturnFirstMatch) {
  // The additions come before any address is taken, because push_back may reallocate the vectors
  // and leave earlier pointers dangling.
  ModPackage p = feature_package();
  p.features.push_back(feature("on", false, "second"));
  p.options.push_back(integer_option("off", "level", 0, 1, 1, "1"));
  // Comparing addresses shows that the lookup returns the element inside the package, not a copy,
  // and that the first of two features named "on" wins.
  EXPECT_EQ(find_feature(p, "on"), &p.features[0]);
  EXPECT_EQ(find_feature(p, "ON"), nullptr);
  // Both options are called "level", so the feature id has to take part in the lookup.
  EXPECT_EQ(find_option(p, "off", "level"), &p.options[1]);
  EXPECT_EQ(find_option(p, "on", "level"), &p.options[0]);
  EXPECT_EQ(find_option(p, "none", "level"), nullptr);
}

// --- Installed version choice ---------------------------------------------------

ModInstalledMap installed(std::initializer_list<const char*> versions) {
  // The inner key is the version text itself, so "01.0.0" and "1.0.0" are separate entries.
  ModInstalledMap m;
  for (const char* v : versions) {
    ModPackage p;
    p.id = "pkg";
    p.version = v;
    m["pkg"][v] = p;
  }
  return m;
}

// Without a pin the highest version wins; with one, only an entry of exactly that text will do,
// and there is no fallback to another version.
TEST(ModVersionChoice, FindSelected) {
  struct Case {
    std::initializer_list<const char*> versions;
    const char* pinned;
    const char* chosen;  // null: none
  };
  // 1.10.0 beats 1.9.0 because the parts compare as numbers, where plain text order would pick
  // 1.9.0. A release beats its own "-rc" version. "01.0.0" is chosen over "1.0.0" although it
  // sorts first as text.
  const Case cases[] = {
      {{"1.0.0", "1.10.0", "1.9.0"}, "", "1.10.0"},
      {{"01.0.0", "1.0.0"}, "", "01.0.0"},
      {{"1.0.0", "1.0.0-rc"}, "", "1.0.0"},
      {{"1.0.0"}, "2.0.0", nullptr},
      {{"1.0.0", "2.0.0"}, "1.0.0", "1.0.0"},
      {{"1.0.0"}, "01.0.0", nullptr},  // pinned by exact text
      {{"abc", "1.0.0"}, "", "abc"},    // invalid texts order by bytes
  };
  for (const Case& c : cases) {
    // The map is kept in a local because the returned pointer is read after the call.
    const ModInstalledMap m = installed(c.versions);
    ModSelection s;
    s.version = c.pinned;
    SCOPED_TRACE(std::string("pinned ") + c.pinned);
    const ModPackage* p = find_selected(m, "pkg", s);
    if (!c.chosen) {
      EXPECT_EQ(p, nullptr);
    } else {
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->version, c.chosen);
    }
  }
  ModInstalledMap empty_entry;
  // operator[] creates the package entry with no versions in it. Such an entry must give null,
  // just like an id that is not in the map.
  empty_entry["pkg"];
  EXPECT_EQ(find_selected(empty_entry, "pkg", {}), nullptr);
  EXPECT_EQ(find_selected(installed({"1.0.0"}), "other", {}), nullptr);
}

// The order of the ids is the order of the chain: each option is compared with the one after it.
ModConstraint ordered(std::vector<std::string> ids, ModConstraintDirection d, const std::string& feature = "f") {
  ModConstraint c;
  c.feature = feature;
  c.kind = ModConstraintKind::ordered_integer;
  c.direction = d;
  c.options = std::move(ids);
  return c;
}

// Values come from a callback, so chains are checked without any selection, and ids that the
// package does not declare can take part too.
TEST(ModVersionChoice, OrderedIntegerChains) {
  ModPackage p;
  p.features = {feature("f", true)};
  p.options = {integer_option("f", "lo", 0, 9, 1, "0", "Low"), integer_option("f", "hi", 0, 9, 1, "0", "High")};
  using D = ModConstraintDirection;
  struct Case {
    ModConstraint c;
    std::map<std::string, std::string> values;
    bool ok;
    const char* message;
  };
  // A chain of one has no pair to compare, so its "x" is never parsed. With 5 and 3 a
  // nondecreasing chain fails, and with 3 and 5 a nonincreasing one does. "03" would equal 3, but
  // it is not canonical and gets the non-integer message instead of an ordering result.
  const Case cases[] = {
      {ordered({"lo"}, D::nondecreasing), {{"lo", "x"}}, true, ""},
      {ordered({"lo", "hi"}, D::nondecreasing), {{"lo", "3"}, {"hi", "5"}}, true, ""},
      {ordered({"lo", "hi"}, D::nondecreasing), {{"lo", "5"}, {"hi", "3"}}, false,
       "Low must be less than or equal to High"},
      {ordered({"lo", "hi"}, D::nonincreasing), {{"lo", "3"}, {"hi", "5"}}, false,
       "Low must be greater than or equal to High"},
      {ordered({"lo", "hi"}, D::nondecreasing), {{"lo", "3"}, {"hi", "03"}}, false,
       "constraint references a non-integer value"},
      // Only neighbours: a <= b and b <= c hold although a > c is never asked.
      {ordered({"a", "b", "c"}, D::nondecreasing), {{"a", "1"}, {"b", "2"}, {"c", "2"}}, true, ""},
      {ordered({"a", "b", "c"}, D::nondecreasing), {{"a", "1"}, {"b", "2"}, {"c", "1"}}, false,
       "b must be less than or equal to c"},  // no option: the id is the label
  };
  for (const Case& c : cases) {
    // An id without a value yields an empty string, which does not parse as an integer.
    const auto get = [&](const std::string& id) {
      const auto it = c.values.find(id);
      return it == c.values.end() ? std::string() : it->second;
    };
    std::string message = "untouched";
    EXPECT_EQ(constraint_satisfied(p, c.c, get, &message), c.ok);
    EXPECT_EQ(message, c.ok ? "untouched" : c.message);
    // The message pointer is optional and must not influence the result.
    EXPECT_EQ(constraint_satisfied(p, c.c, get, nullptr), c.ok);
  }
  ModConstraint other = ordered({"lo", "hi"}, D::nondecreasing);
  other.kind = ModConstraintKind::requires_feature;
  std::string message = "untouched";
  // Both values are "1", so the ordering itself would hold; the false result comes from the kind
  // alone. Unlike the failures above, this one writes no message.
  EXPECT_FALSE(constraint_satisfied(p, other, [](const std::string&) { return "1"; }, &message));
  EXPECT_EQ(message, "untouched");
}

// Here requirements are judged against a selection, and only while the feature that owns the
// constraint is on. "ui" is on by default, so its constraints count unless a selection switches it
// off.
TEST(ModVersionChoice, RuntimeConstraints) {
  ModPackage p;
  p.features = {feature("ui", true, "Big UI"), feature("font", false, "Big Font"), feature("nameless", false)};
  ModOption quality;
  quality.feature = "font";
  quality.id = "quality";
  quality.label = "Quality";
  quality.type = ModOptionType::choice;
  quality.choices = {{"low", "Low"}, {"high", "High"}};
  quality.default_value = "low";
  p.options.push_back(quality);
  ModConstraint needs_font;
  needs_font.feature = "ui";
  needs_font.kind = ModConstraintKind::requires_feature;
  needs_font.requires_feature = "font";
  // The variants start as copies of needs_font, so each differs from it only in the fields set
  // afterwards.
  ModConstraint needs_high = needs_font;
  needs_high.requires_option = "quality";
  needs_high.requires_value = "high";
  ModConstraint needs_nameless = needs_font;
  needs_nameless.requires_feature = "nameless";
  ModConstraint needs_missing = needs_font;
  needs_missing.requires_feature = "ghost";
  ModConstraint unknown_option = needs_font;
  // "size" is not declared for "font", so its value is empty and cannot equal "9". The message
  // falls back to the id, as there is no label to show.
  unknown_option.requires_option = "size";
  unknown_option.requires_value = "9";
  ModConstraint odd_kind = needs_font;
  // A cast is needed because the enumeration has no name for this value; it stands for a kind the
  // checker does not support.
  odd_kind.kind = static_cast<ModConstraintKind>(7);

  // An empty selection is enough: the defaults leave "ui" on and "font" off.
  ModSelection font_off;
  ModSelection font_low;
  font_low.features["font"].enabled = true;
  ModSelection font_high = font_low;
  font_high.features["font"].values["quality"] = "high";
  // "font" stays on with "low", so needs_high would fail if its owner were on. That isolates the
  // effect of the switched-off owner.
  ModSelection owner_off = font_low;
  owner_off.features["ui"].enabled = false;

  struct Case {
    const ModConstraint* c;
    const ModSelection* s;
    bool ok;
    const char* message;
  };
  // Messages use the feature's name and the option's label where they exist, but the required
  // value appears as its id: "high", not "High". A feature that is unnamed or absent is shown by
  // its id. For a switched-off owner even the unsupported kind passes, so the owner is considered
  // before the kind.
  const Case cases[] = {
      {&needs_font, &font_off, false, "requires Big Font to be enabled"},
      {&needs_font, &font_low, true, ""},
      {&needs_high, &font_low, false, "requires Big Font Quality = high"},
      {&needs_high, &font_high, true, ""},
      {&needs_nameless, &font_off, false, "requires nameless to be enabled"},
      {&needs_missing, &font_low, false, "requires ghost to be enabled"},
      {&unknown_option, &font_low, false, "requires Big Font size = 9"},
      {&odd_kind, &font_low, false, "unsupported constraint kind"},
      {&needs_high, &owner_off, true, ""},  // a switched-off owner never fails
      {&odd_kind, &owner_off, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::string message = "untouched";
    EXPECT_EQ(runtime_constraint_satisfied(p, *c.s, *c.c, &message), c.ok);
    EXPECT_EQ(message, c.ok ? "untouched" : c.message);
  }

  ModConstraint orphan = needs_font;
  orphan.feature = "no-such-feature";
  // An owner the package does not contain counts as not enabled, so the constraint passes although
  // "font" is off.
  EXPECT_TRUE(runtime_constraint_satisfied(p, font_off, orphan, nullptr));

  // The first failure in manifest order is reported; outputs stay on success.
  p.constraints = {needs_font, needs_high};
  // The starting texts are not empty, so a success that cleared the outputs would be noticed too.
  std::string feature_out = "f0", message = "m0";
  EXPECT_TRUE(package_constraints_satisfied(p, font_high, feature_out, message));
  EXPECT_EQ(feature_out, "f0");
  EXPECT_EQ(message, "m0");
  EXPECT_FALSE(package_constraints_satisfied(p, font_off, feature_out, message));
  // The reported feature is the owner of the failed constraint, not "font", the one it requires.
  EXPECT_EQ(feature_out, "ui");
  EXPECT_EQ(message, "requires Big Font to be enabled");
}

}  // namespace
