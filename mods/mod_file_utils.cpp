#include "mods/mod_file_utils.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "core/psx_sha256.h"
#include "platform/directory.h"

namespace KestrovanV4 {
namespace {

bool is_ascii_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

void fail(std::vector<uint8_t>& out, std::string* error, std::string message) {
  out.clear();
  out.shrink_to_fit();
  if (error) *error = std::move(message);
}

}  // namespace

bool safe_archive_name(const std::string& name) {
  if (name.empty() || name.size() > 512) return false;
  for (const char ch : name) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return false;
  }
  if (name[0] == '/' || name[0] == '\\') return false;
  if (name.size() >= 2 && is_ascii_letter(static_cast<unsigned char>(name[0])) && name[1] == ':') return false;

  // Lexical normalisation over the components between separators: "." goes,
  // a normal component followed by ".." cancels with it, and ".." that
  // cannot cancel stays. The normal form ends with a separator exactly when
  // the last raw component is empty (a trailing separator), "." or a ".."
  // that cancelled; a ".." that stays makes the name unsafe anyway.
  std::vector<std::string> kept;
  std::string last;
  size_t i = 0;
  while (i <= name.size()) {
    size_t j = i;
    while (j < name.size() && name[j] != '/' && name[j] != '\\') ++j;
    std::string component = name.substr(i, j - i);
    const bool at_end = j >= name.size();
    if (!component.empty() || at_end) last = component;
    if (component == "..") {
      if (!kept.empty() && kept.back() != "..")
        kept.pop_back();
      else
        kept.push_back(component);
    } else if (!component.empty() && component != ".") {
      kept.push_back(std::move(component));
    }
    i = j + 1;
  }
  if (kept.empty()) return false;  // normalises to "."
  for (const std::string& c : kept)
    if (c == "..") return false;
  return !(last.empty() || last == "." || last == "..");
}

bool read_file(const std::filesystem::path& path, std::vector<uint8_t>& out, std::string* error) {
  const std::string shown = path.string();
  // Only a regular file is opened, and without waiting: a folder has no
  // bytes, and a pipe or device would block or never end.
  errno = 0;
  std::FILE* in = platform::open_regular_file(shown);
  if (!in) {
    fail(out, error, errno == EINVAL ? "cannot open " + shown + ": not a regular file" : "cannot open " + shown);
    return false;
  }
  // The descriptor's own end: stdio may take a size of 0 from a file that
  // cannot seek to its end at all.
  const off_t end = ::lseek(fileno(in), 0, SEEK_END);
  if (end < 0) {
    std::fclose(in);
    fail(out, error, "cannot determine the size of " + shown);
    return false;
  }
  if (static_cast<uint64_t>(end) > kModReadFileLimit) {
    std::fclose(in);
    fail(out, error, "archive is too large");
    return false;
  }
  out.resize(static_cast<size_t>(end));
  const bool ok = std::fseek(in, 0, SEEK_SET) == 0 &&
                  (end == 0 || std::fread(out.data(), 1, out.size(), in) == out.size());
  std::fclose(in);
  if (!ok) {
    fail(out, error, "cannot read " + shown);
    return false;
  }
  return true;
}

bool resolves_inside(const std::filesystem::path& folder, const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::weakly_canonical(folder, ec);
  if (ec) return false;
  const std::filesystem::path full = std::filesystem::weakly_canonical(path, ec);
  if (ec) return false;
  const std::filesystem::path rel = full.lexically_relative(base);
  return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

std::string fingerprint_text(const std::string& text) {
  return fingerprint_bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

std::string fingerprint_bytes(const uint8_t* data, size_t size) {
  uint8_t digest[32];
  psx_sha256_compute(data, size, digest);
  static const char kHex[] = "0123456789abcdef";
  std::string hex(64, '0');
  for (int i = 0; i < 32; ++i) {
    hex[2 * i] = kHex[digest[i] >> 4];
    hex[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  return hex;
}

}  // namespace KestrovanV4
