#include "disc/disc_path.h"

#include <algorithm>
#include <system_error>

#include "disc/cue_sheet.h"

namespace KestrovanV4 {

namespace fs = std::filesystem;

namespace {

fs::path absolute_or_self(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  return ec ? p : abs;
}

bool exists_no_throw(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::status(p, ec);
  return !ec && st.type() != fs::file_type::none && st.type() != fs::file_type::not_found;
}

bool same_file_path(const fs::path& a, const fs::path& b) {
  if (exists_no_throw(a) && exists_no_throw(b)) {
    std::error_code ec;
    if (fs::equivalent(a, b, ec) && !ec) return true;
  }
  return a.lexically_normal() == b.lexically_normal();
}

// The last component as UTF-8. Linux names are bytes; a conversion that
// fails (possible on platforms with wide paths) gives a placeholder rather
// than an exception escaping the resolution.
std::string display_name(const fs::path& p) {
  try {
    const std::u8string s = p.filename().u8string();
    return std::string(s.begin(), s.end());
  } catch (...) {
    return "?";
  }
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

bool has_image_extension(const fs::path& p) {
  for (const char* ext : kImageExtensions)
    if (path_has_extension_ci(p, ext)) return true;
  return false;
}

bool sheet_references(const CueSheet& sheet, const fs::path& image) {
  for (const CueFileRef& f : sheet.files)
    if (same_file_path(f.path, image)) return true;
  return false;
}

bool is_directory_no_throw(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec) && !ec;
}

// Calls `visit` for each entry of `dir` in the platform's order until it
// returns true; an enumeration error ends the walk.
template <typename Visit>
fs::path scan_folder(const fs::path& dir, Visit visit) {
  if (!is_directory_no_throw(dir)) return {};
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path entry = it->path();
    if (visit(entry)) return entry;
  }
  return {};
}

fs::path find_owning_cue(const fs::path& image) {
  fs::path candidate = image;
  candidate.replace_extension(".cue");
  if (exists_no_throw(candidate)) {
    const CueSheet sheet = parse_cue_sheet(candidate);
    if (sheet.usable() && sheet_references(sheet, image)) return candidate;
  }
  return scan_folder(image.parent_path(), [&](const fs::path& entry) {
    if (!path_has_extension_ci(entry, ".cue") || same_file_path(entry, candidate)) return false;
    const CueSheet sheet = parse_cue_sheet(entry);
    return sheet.usable() && sheet_references(sheet, image);
  });
}

fs::path find_sibling_image(const fs::path& path) {
  for (const char* ext : kImageExtensions) {
    fs::path candidate = path;
    candidate.replace_extension(ext);
    if (exists_no_throw(candidate) && !is_directory_no_throw(candidate)) return candidate;
  }
  const fs::path stem = path.stem();
  return scan_folder(path.parent_path(), [&](const fs::path& entry) {
    return entry.stem() == stem && has_image_extension(entry);
  });
}

fs::path data_file_of(const CueSheet& sheet, const fs::path& otherwise) {
  const uint64_t i = sheet.data_file_index();
  return i < sheet.files.size() ? sheet.files[i].path : otherwise;
}

void resolve_cue(DiscPathResolution& r) {
  const CueSheet sheet = parse_cue_sheet(r.requested_path);
  if (sheet.usable()) {
    r.used_cue = true;
    r.data_path = data_file_of(sheet, r.requested_path);
    return;
  }
  // A sheet that does not parse (refused, or with a line the parser had to
  // skip) is not replaced by a data file: what it was meant to describe is
  // unknown, and mounting the image beside it would drop its tracks without
  // a word. The mount of the sheet itself then fails and names the line.
  fs::path fallback;
  if (sheet.parses()) {
    const uint64_t di = sheet.data_file_index();
    if (di < sheet.files.size() && sheet.files[di].binary && sheet.files[di].found) fallback = sheet.files[di].path;
    for (size_t i = 0; fallback.empty() && i < sheet.files.size(); ++i)
      if (sheet.files[i].binary && sheet.files[i].found) fallback = sheet.files[i].path;
    if (fallback.empty()) fallback = find_sibling_image(r.requested_path);
  }

  const std::string head = "The cue sheet " + quoted(display_name(r.requested_path));
  if (!fallback.empty()) {
    r.mount_path = absolute_or_self(fallback);
    r.data_path = r.mount_path;
    r.fell_back_to_data = true;
    r.message = head + " does not resolve to a usable BINARY payload; falling back to " +
                quoted(display_name(r.mount_path)) + ".";
    // The loss is named only when the sheet has audio tracks to lose.
    if (std::any_of(sheet.tracks.begin(), sheet.tracks.end(), [](const CueTrack& t) { return t.audio; }))
      r.message += " CD audio tracks described by the cue will not be available.";
    return;
  }
  if (!sheet.parsed) {
    r.message = head + " could not be read.";
  } else if (sheet.has_non_binary_file()) {
    r.message = head +
                " references a non-BINARY track payload (WAVE/MP3), which has no fixed sector geometry and cannot be "
                "mounted.";
  } else if (sheet.files.empty()) {
    r.message = head + " names no FILE.";
  } else {
    std::string list;
    for (const CueFileRef& f : sheet.files) {
      if (f.found) continue;
      if (!list.empty()) list += ", ";
      list += quoted(f.name);
    }
    r.message = head + " references files that are not next to it: " + list + ".";
  }
}

void resolve_image(DiscPathResolution& r) {
  const fs::path cue = find_owning_cue(r.requested_path);
  if (cue.empty()) return;
  const CueSheet sheet = parse_cue_sheet(cue);
  r.mount_path = absolute_or_self(cue);
  r.data_path = data_file_of(sheet, r.requested_path);
  r.used_cue = true;
  r.found_owning_cue = true;
  if (sheet.tracks.size() >= 2)
    r.message = "Mounting " + quoted(display_name(r.mount_path)) + " instead of " +
                quoted(display_name(r.requested_path)) + " so the disc's " + std::to_string(sheet.tracks.size()) +
                " tracks (including CD audio) are available.";
}

}  // namespace

DiscPathResolution resolve_disc_path(const fs::path& path) {
  DiscPathResolution r;
  r.requested_path = path.empty() ? path : absolute_or_self(path);
  r.mount_path = r.data_path = r.requested_path;
  if (r.requested_path.empty() || path_has_extension_ci(r.requested_path, ".chd")) return r;
  if (path_has_extension_ci(r.requested_path, ".cue"))
    resolve_cue(r);
  else if (has_image_extension(r.requested_path))
    resolve_image(r);
  return r;
}

}  // namespace KestrovanV4
