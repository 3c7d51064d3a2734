/*
 * Runs parse_semver, compare_semver and version_satisfies over tables of literal inputs, with
 * SCOPED_TRACE naming the row that fails. The tables build on one another. Text the first one
 * shows as unparseable, such as "1.0", is still ordered by the second, by bytes instead of
 * numbers. The third shows that same fallback deciding a range constraint.
 */
#include "mods/mod_semver.h"

#include <gtest/gtest.h>

#include <string>

namespace {
using namespace KestrovanV4;

// The numbers and the prerelease count only in rows with valid set; in the others they are
// fillers.
struct ParseCase {
  const char* text;
  bool valid;
  int64_t major, minor, patch;
  const char* prerelease;
};

TEST(ModSemver, ParseGrammar) {
  const ParseCase cases[] = {
      {"1.2.3", true, 1, 2, 3, ""},
      {"01.002.3", true, 1, 2, 3, ""},
      {"0.0.0", true, 0, 0, 0, ""},
      {"1.2.3-rc.1", true, 1, 2, 3, "rc.1"},
      {"1.2.3-", true, 1, 2, 3, ""},
      {"1.2.3-rc+build", true, 1, 2, 3, "rc+build"},
      {"1.2.3-a-b", true, 1, 2, 3, "a-b"},
      {"9223372036854775807.0.0", true, INT64_MAX, 0, 0, ""},
      {"00009223372036854775807.0.0", true, INT64_MAX, 0, 0, ""},
      {"9223372036854775808.0.0", false, 0, 0, 0, ""},
      {"1.2", false, 0, 0, 0, ""},
      {"1.2.3.4", false, 0, 0, 0, ""},
      {"1..3", false, 0, 0, 0, ""},
      {"1.2.x", false, 0, 0, 0, ""},
      {"v1.2.3", false, 0, 0, 0, ""},
      {"1.2.3+build", false, 0, 0, 0, ""},
      {" 1.2.3", false, 0, 0, 0, ""},
      {"1.2.3 ", false, 0, 0, 0, ""},
      {"1.2-3.4", false, 0, 0, 0, ""},
      {"", false, 0, 0, 0, ""},
      {"-1.2.3", false, 0, 0, 0, ""},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    const ParsedSemver v = parse_semver(c.text);
    EXPECT_EQ(v.valid, c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(v.major, c.major);
    EXPECT_EQ(v.minor, c.minor);
    EXPECT_EQ(v.patch, c.patch);
    EXPECT_EQ(v.prerelease, c.prerelease);
  }
}

// The tables hold -1, 0 or 1, so the result is cut down to its sign and its size does not matter.
int sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// Prerelease text goes by bytes, so "rc.10" sorts below "rc.9" because '1' is less than '9', while
// 1.10.0 beats 1.9.0 by number.
TEST(ModSemver, Order) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  const Case cases[] = {
      {"1.10.0", "1.9.0", 1},
      {"1.0.0-rc.10", "1.0.0-rc.9", -1},
      {"1.0.0-alpha", "1.0.0", -1},
      {"1.0.0-beta", "1.0.0-alpha", 1},
      {"01.0.0", "1.0.0", 0},
      {"1.0.0-", "1.0.0", 0},
      {"abc", "1.0.0", 1},
      {"1.0", "1.0.0", -1},   // invalid: byte order, shorter first
      {"2.0.0", "10.0.0", -1},
      {"1.2.3", "1.2.4", -1},
      {"1.3.0", "1.2.9", 1},
      {"\xC3", "z", 1},        // bytes compare unsigned
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(sign(compare_semver(c.a, c.b)), c.sign);
    // Swapping the arguments must flip the sign, and equal versions must stay at 0.
    EXPECT_EQ(sign(compare_semver(c.b, c.a)), -c.sign);
  }
}

// A constraint without a known operator is matched as exact text, so "=1.0.0" fails even for
// 1.0.0. A caret keeps the major number: ^0.2.0 takes 0.9.1 but not 1.0.0.
TEST(ModSemver, Constraints) {
  struct Case {
    const char* version;
    const char* constraint;
    bool ok;
  };
  const Case cases[] = {
      {"2.0.0", "", true},
      {"2.0.0", "*", true},
      {"abc", "*", true},
      {"1.0.0", "1.0.0", true},
      {"1.0.0", ">=1.0.0", true},
      {"1.0.0", "=1.0.0", false},
      {"1.0.0", ">1.0.0", false},
      {"1.0.0", "<=1.0.0", true},
      {"0.9.0", "<1.0.0", true},
      {"1.0.0", "1.0", false},
      {"01.0.0", "1.0.0", false},  // exact text
      {"0.2.0", "^0.2.0", true},
      {"0.3.0", "^0.2.0", true},
      {"0.9.1", "^0.2.0", true},
      {"0.1.9", "^0.2.0", false},
      {"1.0.0", "^0.2.0", false},
      {"1.2.3-rc", "^1.2.3", false},
      {"1.9.0", "^1.2.3", true},
      {"abc", "^abc", false},
      {"1.10.0", ">=1.9.0", true},
      {"1.0.0", "<= 2.0.0", false},  // " 2.0.0" is invalid: byte order
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + c.constraint);
    EXPECT_EQ(version_satisfies(c.version, c.constraint), c.ok);
  }
}

}  // namespace
