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

// True when `path`, with every symbolic link on the way resolved, still lies
// inside `folder` (also resolved). A name that passed safe_archive_name can
// still leave its package through a link; this catches that. False when
// either cannot be resolved.
bool resolves_inside(const std::filesystem::path& folder, const std::filesystem::path& path);

// Reads a whole file of at most kModReadFileLimit bytes into `out`. False with
// `error` (when given) set to "cannot open <path>", "archive is too large",
// "cannot determine the size of <path>" or "cannot read <path>"; `out` is
// then empty.
bool read_file(const std::filesystem::path& path, std::vector<uint8_t>& out, std::string* error);

// SHA-256 of the bytes of `text` as 64 lower-case hex digits.
std::string fingerprint_text(const std::string& text);
// The same of a byte buffer.
std::string fingerprint_bytes(const uint8_t* data, size_t size);

}  // namespace KestrovanV4
