// Package version texts: the grammar (three numeric parts and an optional
// prerelease after the first '-'), their order and version constraints.
#pragma once
#include <cstdint>
#include <string>

namespace KestrovanV4 {

struct ParsedSemver {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;
  std::string prerelease;
  bool valid = false;  // the numbers mean nothing when false
};

// Exactly three non-empty parts of ASCII digits separated by '.', each at most
// INT64_MAX (leading zeros allowed and ignored); everything after the first
// '-' is the prerelease, taken verbatim.
ParsedSemver parse_semver(const std::string& text);

// Negative when a sorts before b, 0 when equal, positive after. When either
// text is invalid the two texts are compared as byte strings.
int compare_semver(const std::string& a, const std::string& b);

// "" and "*" always; ">=", "<=", ">", "<" by compare_semver against the rest;
// "^" requires both valid, equal majors and version >= rest; anything else
// matches the exact text.
bool version_satisfies(const std::string& version, const std::string& constraint);

}  // namespace KestrovanV4
