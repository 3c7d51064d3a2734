// The manifest reader: one manifest.toml into a ModPackage, every rule broken
// reported as "<manifest path>: <reason>" and nothing thrown to the caller.
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <set>
#include <sstream>
#include <system_error>

#include "mods/mod_manifest_sections.h"
#include "mods/mod_package.h"
#include "mods/mod_semver.h"
#include "platform/directory.h"
#include "platform/utf8_text.h"

namespace KestrovanV4 {
namespace fs = std::filesystem;

namespace {

// A manifest (or the state file) is a hand-written list of features, options
// and patches; asset payloads live in files of their own. Anything larger is
// not one of them.
constexpr std::uintmax_t kMaxManifestSize = 4u << 20;

// The TOML parser descends once per nested array or inline table; a hostile
// manifest of a few hundred thousand brackets would exhaust the stack.
constexpr int kMaxNesting = 64;

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

bool http_url(const std::string& s) { return starts_with(s, "https://") || starts_with(s, "http://"); }

// The deepest nesting of '[' and '{' outside strings and comments. Table
// headers count too ([[x]] is two), which stays far below the limit.
int max_nesting(const std::string& text) {
  int depth = 0, deepest = 0;
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (c == '#') {
      while (i < n && text[i] != '\n') ++i;
    } else if (c == '"' || c == '\'') {
      const bool multi = text.compare(i, 3, std::string(3, c)) == 0;
      const bool escapes = c == '"';
      i += multi ? 3 : 1;
      while (i < n) {
        if (escapes && text[i] == '\\') {
          i += 2;
          continue;
        }
        if (text[i] == c && (!multi || text.compare(i, 3, std::string(3, c)) == 0)) {
          i += multi ? 3 : 1;
          // A closing run of four or five quotes keeps the extra ones as
          // content; they are skipped with the string.
          while (multi && i < n && text[i] == c) ++i;
          break;
        }
        if (!multi && text[i] == '\n') break;  // unterminated: the parser reports it
        ++i;
      }
      continue;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
    } else if (c == ']' || c == '}') {
      if (depth > 0) --depth;
    }
    ++i;
  }
  return deepest;
}

// TOML documents are UTF-8 by definition, and the parser misreads its input
// past the end of a buffer on some invalid sequences.
bool valid_utf8(const std::string& text) { return platform::utf8_first_invalid(text) == std::string::npos; }

void read_header(const toml::value& root, const fs::path& manifest, ModPackage& out) {
  using namespace manifest;
  // Step 3: the 64-bit value is judged below; the record keeps 32 bits.
  const int64_t format_version = required<int64_t>(root, "format_version");
  out.format_version = static_cast<int32_t>(format_version);
  out.id = required<std::string>(root, "id");
  out.version = required<std::string>(root, "version");
  out.name = required<std::string>(root, "name");
  out.author = optional<std::string>(root, "author", "");

  if (const toml::array* links = array_of(root, "author_link")) {
    std::set<std::string> seen;
    for (const toml::value& e : *links) {
      ModAuthorLink link;
      link.name = required<std::string>(e, "name");
      link.url = required<std::string>(e, "url");
      if (link.name.empty() || !seen.insert(link.name).second) fail("empty or duplicate author link name");
      if (!http_url(link.url)) fail("author link URL must use http or https");
      out.author_links.push_back(std::move(link));
    }
  }

  out.description = optional<std::string>(root, "description", "");
  out.license = optional<std::string>(root, "license", "");
  out.source_name = optional<std::string>(root, "source_name", "");
  out.source_url = optional<std::string>(root, "source_url", "");
  if (!out.source_url.empty()) {
    if (!http_url(out.source_url)) fail("source URL must use http or https");
    if (out.source_name.empty()) out.source_name = "Project page";
  }

  out.resolver = optional<std::string>(root, "resolver", "declarative");
  out.save_compatibility = optional<std::string>(root, "save_compatibility", "shared");
  out.directory = manifest.parent_path();

  if (format_version < 1 || format_version > 5) fail("unsupported format_version");
  if (!valid_id(out.id)) fail("invalid package id");
  if (!parse_semver(out.version).valid) fail("invalid semantic version");
  if (out.name.empty()) fail("package name is empty");
  if (out.resolver != "declarative" && !starts_with(out.resolver, "builtin:"))
    fail("resolver must be declarative or builtin:<id>");
  if (out.save_compatibility != "shared" && out.save_compatibility != "isolated")
    fail("save_compatibility must be shared or isolated");
}

void read_targets(const toml::value& root, ModPackage& out) {
  using namespace manifest;
  if (const toml::array* targets = array_of(root, "target")) {
    for (const toml::value& e : *targets) {
      ModTarget t;
      t.game_id = required<std::string>(e, "game_id");
      t.exe_sha256 = optional<std::string>(e, "exe_sha256", "");
      t.disc_sha256 = optional<std::string>(e, "disc_sha256", "");
      if (t.game_id.empty()) fail("target game_id is empty");
      out.targets.push_back(std::move(t));
    }
  }
  if (out.targets.empty()) fail("package has no [[target]] entries");
}

void read_dependencies(const toml::value& root, ModPackage& out) {
  using namespace manifest;
  if (const toml::array* deps = array_of(root, "dependency")) {
    for (const toml::value& e : *deps) {
      ModRequirement r;
      r.id = required<std::string>(e, "id");
      r.version = optional<std::string>(e, "version", "*");
      if (!valid_id(r.id)) fail("invalid dependency id");
      out.dependencies.push_back(std::move(r));
    }
  }
}

void read_conflicts(const toml::value& root, ModPackage& out) {
  using namespace manifest;
  if (!root.as_table().count("conflicts")) return;
  out.conflicts = toml::get<std::vector<std::string>>(root.as_table().at("conflicts"));
  for (const std::string& id : out.conflicts)
    if (!valid_id(id)) fail("invalid conflict id");
}

void read_features(const toml::value& root, ModPackage& out) {
  using namespace manifest;
  const toml::array* features = array_of(root, "feature");
  if (!features) {
    ModFeature legacy;
    legacy.id = "legacy";
    legacy.name = out.name;
    legacy.author = out.author;
    legacy.description = out.description;
    legacy.legacy = true;
    out.features.push_back(std::move(legacy));
    return;
  }
  std::set<std::string> seen;
  for (const toml::value& e : *features) {
    ModFeature f;
    f.id = required<std::string>(e, "id");
    f.name = required<std::string>(e, "name");
    f.author = optional<std::string>(e, "author", "");
    f.description = optional<std::string>(e, "description", "");
    f.group = optional<std::string>(e, "group", "General");
    f.default_enabled = lenient_bool(e, "default_enabled", false);
    f.hidden = lenient_bool(e, "hidden", false);
    if (!valid_id(f.id) || !seen.insert(f.id).second) fail("invalid or duplicate feature id");
    if (f.name.empty()) fail("feature name is empty");
    out.features.push_back(std::move(f));
  }
  if (out.features.empty()) fail("package has no [[feature]] entries");
}

}  // namespace

namespace manifest {

toml::value parse_screened_toml(const fs::path& file, const std::string& what) {
  // Read without waiting: a pipe or device in the file's place is refused
  // rather than hanging the start.
  std::string text, why;
  int err = 0;
  if (!platform::read_regular_file(file.string(), kMaxManifestSize, &text, &why, &err)) {
    if (err == EFBIG) fail(what + " is larger than 4 MiB");
    if (err == ENOENT || err == EISDIR) fail("cannot open " + what);
    fail("cannot open " + what + ": " + why);
  }
  if (!valid_utf8(text)) fail(what + " is not valid UTF-8");
  if (max_nesting(text) > kMaxNesting) fail("arrays or tables nested too deeply");
  std::istringstream stream(text);
  return toml::parse(stream, file.string());
}

}  // namespace manifest

bool valid_id(const std::string& text) {
  if (text.empty() || text.size() > 96) return false;
  if (text.front() == '.' || text.back() == '.') return false;
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool ModPackageManager::read_manifest(const fs::path& manifest, ModPackage& out, std::string* error) {
  try {
    const toml::value root = manifest::parse_screened_toml(manifest, "manifest");
    out = ModPackage();
    read_header(root, manifest, out);
    read_targets(root, out);
    read_dependencies(root, out);
    read_conflicts(root, out);
    read_features(root, out);
    const manifest::Context ctx{root, manifest, root.as_table().count("feature") != 0};
    manifest::read_options(ctx, out);
    manifest::read_resources(ctx, out);
    manifest::read_constraints(ctx, out);
    manifest::read_patches(ctx, out);
    manifest::read_overlays(ctx, out);
    manifest::read_plugins(ctx, out);
    manifest::read_derived_discs(ctx, out);
    return true;
  } catch (const std::exception& e) {
    if (error) *error = manifest.string() + ": " + e.what();
  } catch (...) {
    if (error) *error = manifest.string() + ": unreadable manifest";
  }
  return false;
}

}  // namespace KestrovanV4
