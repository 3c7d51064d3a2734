/*
 * Splits version texts into three numbers and a prerelease, orders two of them and tests one
 * against a constraint. The range operators go through compare_semver, which parses both sides on
 * each call and falls back to byte order unless both are valid.
 */
#include "mods/mod_semver.h"

#include <cstddef>
#include <utility>

namespace KestrovanV4 {
namespace {

// One part of the core: non-empty ASCII digits, value at most INT64_MAX.
bool parse_part(const std::string& text, size_t begin, size_t end, int64_t& out) {
  if (begin >= end) return false;
  uint64_t value = 0;
  for (size_t i = begin; i < end; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so value * 10 + digit cannot pass INT64_MAX. After
    // 922337203685477580, a 7 is accepted and an 8 refused, since the limit for 8 is
    // 922337203685477579.
    if (value > (static_cast<uint64_t>(INT64_MAX) - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = static_cast<int64_t>(value);
  return true;
}

int compare_bytes(const std::string& a, const std::string& b) {
  // std::string::compare goes through char_traits<char>, which compares as
  // unsigned char: byte order, then the shorter first.
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

template <typename T>
int sign_of(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

bool starts_with(const std::string& s, const char* prefix, std::string& rest) {
  const std::string p(prefix);
  if (s.compare(0, p.size(), p) != 0) return false;
  rest = s.substr(p.size());
  return true;
}

}  // namespace

ParsedSemver parse_semver(const std::string& text) {
  ParsedSemver result;
  size_t core_end = text.size();
  // The dash bounds the core before dots are sought, so dots in a prerelease do not count:
  // "1.2.3-rc.1" is valid, but "1.2-3.4" has its second dot past the core and is not.
  const size_t dash = text.find('-');
  std::string prerelease;
  if (dash != std::string::npos) {
    core_end = dash;
    prerelease = text.substr(dash + 1);
  }
  const size_t dot1 = text.find('.');
  if (dot1 == std::string::npos || dot1 >= core_end) return result;
  const size_t dot2 = text.find('.', dot1 + 1);
  if (dot2 == std::string::npos || dot2 >= core_end) return result;
  int64_t major = 0, minor = 0, patch = 0;
  // The third part runs to the end of the core, so a further '.' in it is a
  // non-digit and makes the text invalid.
  if (!parse_part(text, 0, dot1, major) || !parse_part(text, dot1 + 1, dot2, minor) ||
      !parse_part(text, dot2 + 1, core_end, patch))
    return result;
  // Filled only after all three parts parse, so an invalid result keeps its zeros and empty
  // prerelease.
  result.major = major;
  result.minor = minor;
  result.patch = patch;
  result.prerelease = std::move(prerelease);
  result.valid = true;
  return result;
}

int compare_semver(const std::string& a, const std::string& b) {
  const ParsedSemver pa = parse_semver(a);
  const ParsedSemver pb = parse_semver(b);
  if (!pa.valid || !pb.valid) return compare_bytes(a, b);
  if (int c = sign_of(pa.major, pb.major)) return c;
  if (int c = sign_of(pa.minor, pb.minor)) return c;
  if (int c = sign_of(pa.patch, pb.patch)) return c;
  const bool ea = pa.prerelease.empty();
  const bool eb = pb.prerelease.empty();
  if (ea != eb) return ea ? 1 : -1;  // a prerelease sorts before the release
  // Compared as whole texts, not number by number: "rc.10" sorts before "rc.9".
  return compare_bytes(pa.prerelease, pb.prerelease);
}

bool version_satisfies(const std::string& version, const std::string& constraint) {
  if (constraint.empty() || constraint == "*") return true;
  std::string rest;
  // Two-character operators come first; ">" would also match ">=1.0.0" and leave "=1.0.0" as the
  // version.
  if (starts_with(constraint, ">=", rest)) return compare_semver(version, rest) >= 0;
  if (starts_with(constraint, "<=", rest)) return compare_semver(version, rest) <= 0;
  if (starts_with(constraint, ">", rest)) return compare_semver(version, rest) > 0;
  if (starts_with(constraint, "<", rest)) return compare_semver(version, rest) < 0;
  if (starts_with(constraint, "^", rest)) {
    const ParsedSemver v = parse_semver(version);
    const ParsedSemver r = parse_semver(rest);
    // "^1.4.0" accepts "1.9.2" but refuses "2.0.0" and "1.4.0-rc". Validity is tested first
    // because compare_semver would otherwise answer by byte order.
    return v.valid && r.valid && v.major == r.major && compare_semver(version, rest) >= 0;
  }
  return version == constraint;
}

}  // namespace KestrovanV4
