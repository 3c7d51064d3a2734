// The package store on disk: packages/<id>/<version>/manifest.toml under the
// mods root, scanned into the installed map, and the removal of one version.
#include <algorithm>
#include <cstdio>
#include <system_error>
#include <utility>

#include "mods/mod_package.h"
#include "mods/mod_selection.h"
#include "mods/mod_semver.h"
#include "mods/mod_version_choice.h"

namespace KestrovanV4 {
namespace fs = std::filesystem;

namespace {

bool set_error(std::string* error, const std::string& text) {
  if (error) *error = text;
  return false;
}

// A directory entry that is a folder, following a link to its target. An
// entry whose status cannot be read is not one.
bool is_folder(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.is_directory(ec) && !ec;
}

}  // namespace

ModPackageManager::ModPackageManager(fs::path root) : root_(std::move(root)) {}

void ModPackageManager::set_root(fs::path root) {
  root_ = std::move(root);
  installed_.clear();
  selections_.clear();
}

bool ModPackageManager::scan(std::string* error) {
  installed_.clear();
  const fs::path dir = root_ / "packages";
  std::error_code ec;
  const fs::file_status status = fs::status(dir, ec);
  if (status.type() == fs::file_type::not_found) return true;
  // Any other failed query is reported: answering "no packages" here would
  // silently drop every installed mod.
  if (ec) return set_error(error, "cannot scan packages: " + ec.message());

  const fs::directory_iterator end;
  fs::directory_iterator ids(dir, ec);
  for (; !ec && ids != end; ids.increment(ec)) {
    if (!is_folder(*ids)) continue;
    const fs::path id_dir = ids->path();
    fs::directory_iterator versions(id_dir, ec);
    for (; !ec && versions != end; versions.increment(ec)) {
      if (!is_folder(*versions)) continue;
      const fs::path version_dir = versions->path();
      const fs::path manifest = version_dir / "manifest.toml";
      std::error_code probe;
      if (!fs::exists(manifest, probe) || probe) continue;

      ModPackage package;
      std::string message;
      if (!read_manifest(manifest, package, &message)) {
        // One line per package: the parser's messages go on with a source
        // excerpt that the first line already sums up.
        message.resize(std::min(message.size(), message.find('\n')));
        std::fprintf(stderr, "kestrovan: WARNING: skipping mod package: %s\n", message.c_str());
        continue;
      }
      if (package.id != id_dir.filename().string() || package.version != version_dir.filename().string())
        return set_error(error, "package path does not match manifest id/version: " + manifest.string());
      installed_[package.id][package.version] = std::move(package);
    }
  }
  if (ec) return set_error(error, "cannot scan packages: " + ec.message());
  return true;
}

bool ModPackageManager::remove_version(const std::string& id, const std::string& version, std::string* error) {
  const auto selection_of = [this](const std::string& package_id) {
    const auto it = selections_.find(package_id);
    return it != selections_.end() ? it->second : ModSelection();
  };

  const ModSelection own = selection_of(id);
  const ModPackage* current = find_selected(installed_, id, own);
  if (current && current->version == version && has_enabled_feature(*current, own))
    return set_error(error, "cannot remove an active package version");

  for (const auto& [other, versions] : installed_) {
    (void)versions;
    if (other == id) continue;
    const ModSelection selection = selection_of(other);
    const ModPackage* package = find_selected(installed_, other, selection);
    if (!package || !has_enabled_feature(*package, selection)) continue;
    for (const ModRequirement& r : package->dependencies)
      if (r.id == id && version_satisfies(version, r.version))
        return set_error(error, "cannot remove a version required by " + other);
  }

  const auto id_it = installed_.find(id);
  if (id_it == installed_.end()) return set_error(error, "package version is not installed");
  const auto version_it = id_it->second.find(version);
  if (version_it == id_it->second.end()) return set_error(error, "package version is not installed");

  std::error_code ec;
  fs::remove_all(version_it->second.directory, ec);
  if (ec) return set_error(error, "cannot remove package version: " + ec.message());
  id_it->second.erase(version_it);
  if (id_it->second.empty()) installed_.erase(id_it);
  return true;
}

}  // namespace KestrovanV4
