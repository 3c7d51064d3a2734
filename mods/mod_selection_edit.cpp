// The user's selection, one package at a time: queries answered for the
// installed version the selection chooses, and setters that check a change
// against that package before they store it.
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "mods/mod_package.h"
#include "mods/mod_selection.h"
#include "mods/mod_version_choice.h"

namespace KestrovanV4 {
namespace fs = std::filesystem;

namespace {

// Returns false so that a setter can report and leave in one statement; with a null `error` the
// text is dropped.
bool fail(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return false;
}

// A feature a selection can switch or configure on its own: declared, and
// not the synthetic feature of a legacy package.
const ModFeature* editable_feature(const ModPackage* package, const std::string& feature_id) {
  // Null is accepted so that callers can pass the result of selected_package unchecked. A non-null
  // answer therefore also proves that the package is there.
  if (!package) return nullptr;
  const ModFeature* f = find_feature(*package, feature_id);
  return f && !f->legacy ? f : nullptr;
}

// The stored selection of a package, or a default one; never creates a record.
const ModSelection& stored_selection(const std::map<std::string, ModSelection>& selections,
                                     const std::string& package_id) {
  // One shared, constant default serves every package without a record. Setters copy what this
  // returns before they edit it.
  static const ModSelection none;
  const auto it = selections.find(package_id);
  return it == selections.end() ? none : it->second;
}

bool is_legacy(const ModPackage& package) { return package.features.size() == 1 && package.features[0].legacy; }

// Switches on every feature that `feature_id` requires, with the option
// values the requirements name, recursively. `visiting` holds the chain being
// expanded so that a cycle of requirements ends.
bool apply_feature_requirements(const ModPackage& package, ModSelection& selection, const std::string& feature_id,
                                std::set<std::string>& visiting, std::string* error) {
  // The feature is already being expanded further up the chain. With A requiring B and B requiring
  // A, the second visit to A stops here; the outer call for A still owns the set entry and erases
  // it.
  if (!visiting.insert(feature_id).second) return true;
  for (const ModConstraint& c : package.constraints) {
    if (c.kind != ModConstraintKind::requires_feature || c.feature != feature_id) continue;
    // Requirements applied before this failure stay in `selection`, so the caller must pass a copy
    // that it can throw away.
    if (!editable_feature(&package, c.requires_feature)) {
      visiting.erase(feature_id);
      return fail(error, feature_id + ": has an invalid feature requirement");
    }
    ModFeatureSelection& required = selection.features[c.requires_feature];
    required.enabled = true;
    // Replaces a value the user stored earlier for that option; a requirement without an option
    // leaves the values alone.
    if (!c.requires_option.empty()) required.values[c.requires_option] = c.requires_value;
    // The deeper call has already written the error text, so it is only passed up.
    if (!apply_feature_requirements(package, selection, c.requires_feature, visiting, error)) {
      visiting.erase(feature_id);
      return false;
    }
  }
  // The set holds the current chain, not everything seen. A feature required along two separate
  // branches is expanded once for each.
  visiting.erase(feature_id);
  return true;
}

// Switches off every enabled feature whose requirement no longer holds,
// until nothing changes: switching one off can break the next one's
// requirement along a chain. Only ever switches off, so it ends.
void cascade_unsatisfied_feature_requirements(const ModPackage& package, ModSelection& selection) {
  bool changed = true;
  // Suppose A requires B, B requires C, C is off and the constraints are listed in that order.
  // Pass one keeps A, since B is still on, then switches B off; pass two switches A off; pass
  // three changes nothing and ends the loop.
  while (changed) {
    changed = false;
    for (const ModConstraint& c : package.constraints) {
      if (c.kind != ModConstraintKind::requires_feature) continue;
      const ModFeature* owner = editable_feature(&package, c.feature);
      // Skipping owners that are already off is what lets the loop end: each change uses up one
      // enabled feature, and none is switched back on.
      if (!owner || !is_feature_enabled(package, selection, *owner)) continue;
      if (runtime_constraint_satisfied(package, selection, c, nullptr)) continue;
      // An explicit false is stored instead of removing the entry, because without one the feature
      // would fall back to default_enabled, which may be true. Its option values and resources
      // stay for when it is switched on again.
      selection.features[owner->id].enabled = false;
      changed = true;
    }
  }
}

}  // namespace

// --- Queries -----------------------------------------------------------------

const ModPackage* ModPackageManager::selected_package(const std::string& package_id) const {
  // A package without a record is looked up with the default selection, and the query adds no
  // record to selections_.
  return find_selected(installed_, package_id, stored_selection(selections_, package_id));
}

const ModFeature* ModPackageManager::selected_feature(const std::string& package_id,
                                                      const std::string& feature_id) const {
  const ModPackage* package = selected_package(package_id);
  return package ? find_feature(*package, feature_id) : nullptr;
}

bool ModPackageManager::feature_enabled(const std::string& package_id, const std::string& feature_id) const {
  const ModPackage* package = selected_package(package_id);
  const ModFeature* feature = package ? find_feature(*package, feature_id) : nullptr;
  // A missing package and an undeclared feature look the same here as a disabled one;
  // selected_feature tells them apart by returning null.
  if (!feature) return false;
  return is_feature_enabled(*package, stored_selection(selections_, package_id), *feature);
}

std::string ModPackageManager::feature_option_value(const std::string& package_id, const std::string& feature_id,
                                                    const std::string& option_id) const {
  const ModPackage* package = selected_package(package_id);
  if (!package) return {};
  return effective_option_value(*package, stored_selection(selections_, package_id), feature_id, option_id);
}

fs::path ModPackageManager::feature_resource_path(const std::string& package_id, const std::string& feature_id,
                                                  const std::string& resource_id) const {
  const ModPackage* package = selected_package(package_id);
  if (!package) return {};
  return effective_resource_path(*package, stored_selection(selections_, package_id), feature_id, resource_id);
}

// --- Setters -----------------------------------------------------------------

bool ModPackageManager::set_enabled(const std::string& package_id, bool enabled, std::string* error) {
  // Checked apart from the next test so that an unknown package id gets a different message from
  // an installed package whose selected version cannot be found.
  if (!installed_.count(package_id)) return fail(error, "package is not installed");
  const ModPackage* package = selected_package(package_id);
  if (!package) return fail(error, "package/version is not installed");
  // is_feature_enabled reads the package-level switch only for a legacy feature, so storing it for
  // another package would have no effect on its features.
  if (!is_legacy(*package)) return fail(error, "feature-style packages must be enabled per feature");
  selections_[package_id].enabled = enabled;
  return true;
}

bool ModPackageManager::select_version(const std::string& package_id, const std::string& version,
                                       std::string* error) {
  // Looks in installed_ directly, not through selected_package, because the answer must depend on
  // the requested version and not on the one stored now.
  const auto entry = installed_.find(package_id);
  if (entry == installed_.end() || !entry->second.count(version)) return fail(error, "package version is not installed");
  // Only the version changes; features, values and resources already stored for the package are
  // kept.
  selections_[package_id].version = version;
  return true;
}

bool ModPackageManager::set_option(const std::string& package_id, const std::string& option_id,
                                   const std::string& value, std::string* error) {
  const ModPackage* package = selected_package(package_id);
  if (!package) return fail(error, "package/version is not installed");
  if (!is_legacy(*package)) return fail(error, "feature-style package options must name a feature");
  // A legacy package's options belong to the feature id "legacy", but their values go into the
  // package-level map, where effective_option_value looks for them.
  const ModOption* option = find_option(*package, "legacy", option_id);
  if (!option) return fail(error, "unknown package option");
  if (!valid_option_value(*option, value)) return fail(error, "invalid option value");
  selections_[package_id].values[option_id] = value;
  return true;
}

namespace {

// Stores `candidate` when the package's constraints hold for it; otherwise
// names the failing feature (or `feature_id` when the constraint has none).
bool commit_if_satisfied(std::map<std::string, ModSelection>& selections, const std::string& package_id,
                         const ModPackage& package, ModSelection candidate, const std::string& feature_id,
                         std::string* error) {
  std::string failing, message;
  // The check runs on the candidate before anything is stored, so a refused change leaves the
  // selection as it was.
  if (!package_constraints_satisfied(package, candidate, failing, message))
    return fail(error, package_id + "/" + (failing.empty() ? feature_id : failing) + ": " + message);
  selections[package_id] = std::move(candidate);
  return true;
}

}  // namespace

bool ModPackageManager::set_feature_option(const std::string& package_id, const std::string& feature_id,
                                           const std::string& option_id, const std::string& value,
                                           std::string* error) {
  const ModPackage* package = selected_package(package_id);
  // editable_feature returns null for a null package, so `*package` is evaluated only when there
  // is one.
  const ModOption* option =
      editable_feature(package, feature_id) ? find_option(*package, feature_id, option_id) : nullptr;
  if (!option) return fail(error, "unknown feature option");
  if (!valid_option_value(*option, value)) return fail(error, "invalid feature option value");
  ModSelection candidate = stored_selection(selections_, package_id);
  candidate.features[feature_id].values[option_id] = value;
  // Another feature may require the old value of this option. If A requires B's option to be "x"
  // and the user sets "y", A is switched off and the change can go on.
  cascade_unsatisfied_feature_requirements(*package, candidate);
  return commit_if_satisfied(selections_, package_id, *package, std::move(candidate), feature_id, error);
}

bool ModPackageManager::set_feature_enabled(const std::string& package_id, const std::string& feature_id,
                                            bool enabled, std::string* error) {
  const ModPackage* package = selected_package(package_id);
  if (!editable_feature(package, feature_id)) return fail(error, "unknown package feature");
  ModSelection candidate = stored_selection(selections_, package_id);
  // The two directions differ: enabling pulls in what this feature requires, while disabling
  // pushes out the features that depend on it.
  if (enabled) {
    std::set<std::string> visiting;
    if (!apply_feature_requirements(*package, candidate, feature_id, visiting, error)) return false;
    // apply_feature_requirements switches on only the required features, so the requested one is
    // set here.
    candidate.features[feature_id].enabled = true;
  } else {
    candidate.features[feature_id].enabled = false;
    // Must follow the line above: the cascade judges requirements by the candidate's current
    // state.
    cascade_unsatisfied_feature_requirements(*package, candidate);
  }
  // The steps above handle only requires_feature constraints; the final check covers the package's
  // constraints as a whole.
  return commit_if_satisfied(selections_, package_id, *package, std::move(candidate), feature_id, error);
}

bool ModPackageManager::set_feature_resource_path(const std::string& package_id, const std::string& feature_id,
                                                  const std::string& resource_id, const fs::path& path,
                                                  std::string* error) {
  const ModPackage* package = selected_package(package_id);
  const ModResource* resource = nullptr;
  if (editable_feature(package, feature_id))
    for (const ModResource& r : package->resources)
      if (r.feature == feature_id && r.id == resource_id) {
        resource = &r;
        break;
      }
  if (!resource) return fail(error, "unknown feature resource");
  // An empty path is what feature_resource_path returns when nothing is stored, so it cannot also
  // be a stored choice.
  if (path.empty()) return fail(error, "resource path is empty");
  // Either spelling asks for a folder; any other format takes a single regular file.
  const bool want_directory = resource->format == "directory" || resource->format == "folder";
  std::error_code ec;
  const fs::file_type type = fs::status(path, ec).type();  // links followed; a failure counts as missing
  if (want_directory && (ec || type != fs::file_type::directory))
    return fail(error, "selected resource path is not a directory");
  if (!want_directory && (ec || type != fs::file_type::regular))
    return fail(error, "selected resource path is not a file");
  // On this host a path's native text is its UTF-8 form.
  selections_[package_id].features[feature_id].resources[resource_id] = path.string();
  return true;
}

}  // namespace KestrovanV4
