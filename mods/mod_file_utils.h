// File helpers for what a mod package brings along: the safety test of a
// package-relative name, a capped whole-file read, and text fingerprints.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace KestrovanV4 {

// The largest file read_file accepts: 256 MiB.
constexpr uint64_t kModReadFileLimit = 268435456;

// True when a relative name from a package (a ZIP entry, an overlay file, a
// derived-disc patch) stays inside the package folder. Looks at the text only:
// 1..512 bytes, no NUL or control byte, no leading '/' or '\', no drive prefix,
// and after lexical normalisation (backslashes read as '/') no ".."
// component, not "." and no trailing separator.
bool safe_archive_name(const std::string& name);

// Reads a whole file of at most kModReadFileLimit bytes into `out`. False with
// `error` (when given) set to "cannot open <path>", "archive is too large",
// "cannot determine the size of <path>" or "cannot read <path>"; `out` is
// then empty.
bool read_file(const std::filesystem::path& path, std::vector<uint8_t>& out, std::string* error);

// SHA-256 of the bytes of `text` as 64 lower-case hex digits.
std::string fingerprint_text(const std::string& text);

}  // namespace KestrovanV4
