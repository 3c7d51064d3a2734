// state.toml in the mods root: the user's selections per package and feature,
// read with the TOML library and written by hand in a fixed line form.
#include "mods/mod_state.h"

#include <cerrno>
#include <cstdio>
#include <initializer_list>
#include <stdexcept>

#include "mods/mod_manifest_toml.h"
#include "mods/mod_package.h"
#include "mods/mod_selection.h"
#include "mods/mod_version_choice.h"
#include "platform/atomic_file.h"
#include "platform/directory.h"

namespace KestrovanV4 {
namespace fs = std::filesystem;

namespace {

ModStateRename s_rename = nullptr;

[[noreturn]] void raise(const char* message) { throw std::runtime_error(message); }

// A scalar as text: strings as they are, booleans as true/false, integers in
// decimal. Anything else is refused with `message`.
void read_scalars(const toml::value& table, std::map<std::string, std::string>& out, const char* message) {
  for (const auto& [key, value] : table.as_table()) {
    if (value.is_string()) {
      out[key] = value.as_string().str;
    } else if (value.is_boolean()) {
      out[key] = value.as_boolean() ? "true" : "false";
    } else if (value.is_integer()) {
      out[key] = std::to_string(static_cast<int64_t>(value.as_integer()));
    } else {
      raise(message);
    }
  }
}

bool lenient_enabled(const toml::value& e) { return manifest::lenient_bool(e, "enabled", false); }

// Keys are quoted too: an id such as "a.b" written bare would read back as a
// dotted key, a table "a" holding "b".
void append_entries(std::string& text, const std::map<std::string, std::string>& entries) {
  for (const auto& [key, value] : entries) text += quote_toml(key) + " = " + quote_toml(value) + "\n";
}

bool is_legacy(const ModPackage* package) {
  return package && package->features.size() == 1 && package->features.front().legacy;
}

void warn_unused_key(const fs::path& path, const std::string& where, const std::string& key) {
  std::fprintf(stderr, "kestrovan: WARNING: %s: %s key \"%s\" is not used and is left out when the file is rewritten\n",
               path.string().c_str(), where.c_str(), key.c_str());
}

// Keys of `table` outside `known`, each named in one warning line: the next
// save leaves them out.
void warn_unknown_keys(const fs::path& path, const toml::value& table, const std::string& where,
                       std::initializer_list<const char*> known) {
  if (!table.is_table()) return;
  for (const auto& [key, unused] : table.as_table()) {
    bool ok = false;
    for (const char* k : known) ok = ok || key == k;
    if (!ok) warn_unused_key(path, where, key);
  }
}

// A [[feature]] table as a warning names it: "<package_id>/<id>" when both
// are texts, else its place in the file ("#1" for the first).
std::string feature_name(const toml::value& e, size_t index) {
  if (e.is_table()) {
    const auto& t = e.as_table();
    const auto package_id = t.find("package_id"), id = t.find("id");
    if (package_id != t.end() && id != t.end() && package_id->second.is_string() && id->second.is_string())
      return "\"" + package_id->second.as_string().str + "/" + id->second.as_string().str + "\"";
  }
  return "#" + std::to_string(index + 1);
}

bool set_error(std::string* error, const std::string& text) {
  if (error) *error = text;
  return false;
}

}  // namespace

std::string quote_toml(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (const char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if ((u < 0x20 && c != '\t') || u == 0x7F) {
      out += "\\u00";
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

void mod_state_set_rename_for_test(ModStateRename rename) { s_rename = rename; }

bool ModPackageManager::load_state(std::string* error) {
  selections_.clear();
  const fs::path path = root_ / "state.toml";
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (status.type() == fs::file_type::not_found) return true;
  try {
    if (ec) raise(("cannot query the state file: " + ec.message()).c_str());
    const toml::value root = manifest::parse_screened_toml(path, "state file");
    const int64_t format_version = toml::find<int64_t>(root, "format_version");
    if (format_version != 1 && format_version != 2) raise("unsupported state format_version");
    warn_unknown_keys(path, root, "top-level", {"format_version", "package", "feature"});

    if (root.as_table().count("package")) {
      for (const toml::value& e : toml::find(root, "package").as_array()) {
        const std::string id = toml::find<std::string>(e, "id");
        if (!valid_id(id)) raise("invalid state package id");
        ModSelection selection;
        selection.enabled = lenient_enabled(e);
        selection.version = manifest::lenient_string(e, "version", "");
        if (e.as_table().count("values"))
          read_scalars(toml::find(e, "values"), selection.values, "state option values must be scalar");
        warn_unknown_keys(path, e, "[[package]] \"" + id + "\"", {"id", "version", "enabled", "values"});
        const bool legacy = is_legacy(find_selected(installed_, id, selection));
        if (e.as_table().count("enabled") && !legacy)
          std::fprintf(stderr,
                       "kestrovan: WARNING: %s: [[package]] \"%s\": key \"enabled\" is not used (it counts only for an "
                       "installed package without features) and is left out when the file is rewritten; enable a "
                       "feature in a [[feature]] table (package_id = \"%s\", id = the feature's id, enabled = "
                       "true)\n",
                       path.string().c_str(), id.c_str(), id.c_str());
        if (!selection.values.empty() && !legacy)
          std::fprintf(stderr,
                       "kestrovan: WARNING: %s: [[package]] \"%s\": table [package.values] is not used (it counts only "
                       "for an installed package without features) and is left out when the file is rewritten; set a "
                       "feature's options in [feature.values] of its [[feature]] table (package_id = \"%s\")\n",
                       path.string().c_str(), id.c_str(), id.c_str());
        selections_[id] = std::move(selection);
      }
    }
    if (format_version == 1 && root.as_table().count("feature")) {
      // Feature selections exist from format 2 on: a format-1 file's are
      // not read.
      const toml::value& features = toml::find(root, "feature");
      if (features.is_array()) {
        for (size_t i = 0; i < features.as_array().size(); ++i)
          std::fprintf(stderr,
                       "kestrovan: WARNING: %s: [[feature]] %s is not used in a file of format_version = 1 and is "
                       "left out when the file is rewritten; write format_version = 2 to keep it\n",
                       path.string().c_str(), feature_name(features.as_array()[i], i).c_str());
      } else {
        warn_unused_key(path, "top-level", "feature");
      }
    }
    if (format_version == 2 && root.as_table().count("feature")) {
      for (const toml::value& e : toml::find(root, "feature").as_array()) {
        const std::string package_id = toml::find<std::string>(e, "package_id");
        const std::string id = toml::find<std::string>(e, "id");
        if (!valid_id(package_id) || !valid_id(id)) raise("invalid state feature identity");
        ModFeatureSelection feature;
        feature.enabled = toml::find<bool>(e, "enabled");
        if (e.as_table().count("values"))
          read_scalars(toml::find(e, "values"), feature.values, "state feature option values must be scalar");
        if (e.as_table().count("resources")) {
          for (const auto& [key, value] : toml::find(e, "resources").as_table()) {
            if (!valid_id(key)) raise("invalid state feature resource id");
            if (!value.is_string()) raise("state feature resource paths must be strings");
            feature.resources[key] = value.as_string().str;
          }
        }
        warn_unknown_keys(path, e, "[[feature]] \"" + package_id + "/" + id + "\"",
                          {"package_id", "id", "enabled", "values", "resources"});
        selections_[package_id].features[id] = std::move(feature);
      }
    }
    return true;
  } catch (const std::exception& e) {
    return set_error(error, path.string() + ": " + e.what());
  }
}

namespace {

// Whether the regular file at `path` holds exactly `text`.
bool same_text_on_disk(const fs::path& path, const std::string& text) {
  std::string held;
  return platform::read_regular_file(path.string(), text.size(), &held, nullptr) && held == text;
}

}  // namespace

bool ModPackageManager::save_state(std::string* error) const {
  std::error_code ec;
  std::string why;
  if (!platform::create_folders_durable(root_, &why)) return set_error(error, "cannot create mods directory: " + why);
  const fs::path tmp = root_ / "state.toml.tmp";
  const fs::path path = root_ / "state.toml";

  std::string text = "format_version = 2\n";
  for (const auto& [id, selection] : selections_) {
    text += "\n[[package]]\nid = " + quote_toml(id) + "\n";
    if (!selection.version.empty()) text += "version = " + quote_toml(selection.version) + "\n";
    if (is_legacy(find_selected(installed_, id, selection))) {
      text += std::string("enabled = ") + (selection.enabled ? "true" : "false") + "\n";
      if (!selection.values.empty()) {
        text += "[package.values]\n";
        append_entries(text, selection.values);
      }
    }
  }
  for (const auto& [id, selection] : selections_) {
    const ModPackage* package = find_selected(installed_, id, selection);
    for (const auto& [feature_id, feature] : selection.features) {
      bool enabled = false;
      if (feature.enabled) {
        enabled = *feature.enabled;
      } else if (package) {
        const ModFeature* f = find_feature(*package, feature_id);
        enabled = f && f->default_enabled;
      }
      text += "\n[[feature]]\npackage_id = " + quote_toml(id) + "\nid = " + quote_toml(feature_id) + "\n";
      text += std::string("enabled = ") + (enabled ? "true" : "false") + "\n";
      if (!feature.values.empty()) {
        text += "[feature.values]\n";
        append_entries(text, feature.values);
      }
      if (!feature.resources.empty()) {
        text += "[feature.resources]\n";
        append_entries(text, feature.resources);
      }
    }
  }

  // Nothing is written when state.toml already says this: every start
  // commits the selections, and two programs starting side by side would
  // otherwise each replace the file for nothing.
  if (same_text_on_disk(path, text)) return true;

  // Rename replaces state.toml in one step: at every moment either the old or
  // the new file is in place. A second program starting beside this one
  // writes and publishes the same temporary file; when it took ours away
  // before our rename, ours is written again.
  for (int attempt = 1;; ++attempt) {
    std::FILE* f = platform::create_temp_stdio(tmp, &why);
    if (!f) return set_error(error, why);
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // Flushed to the disk before the rename makes it state.toml; what was
    // written stays behind when that fails, and state.toml as it was.
    if (!platform::finish_file(f) || !written) return set_error(error, "cannot finish " + tmp.string());
    ec.clear();
    if (s_rename) {
      s_rename(tmp, path, ec);
      if (!ec) platform::flush_folder(path.parent_path());
    } else if (!platform::rename_durable(tmp, path)) {
      ec = std::error_code(errno, std::generic_category());
    }
    if (ec == std::errc::no_such_file_or_directory && attempt < 3) continue;
    if (ec) return set_error(error, "cannot publish state: " + ec.message());
    return true;
  }
}

}  // namespace KestrovanV4
