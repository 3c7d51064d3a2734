/*
 * Turns the installed packages and the user's stored selections into one ordered mod plan for a
 * given game, executable and disc. Packages with a feature on are first matched against the run,
 * then checked against each other, then put in dependency order. The helpers append to one shared
 * error list instead of stopping, so a single run reports problems from all of these stages.
 * Contents are collected only when that list is still empty, and a conflict found afterwards also
 * refuses the whole plan. A refused plan comes back without contents but with its errors.
 */
#include <algorithm>

#include "mods/mod_file_utils.h"
#include "mods/mod_registry.h"
#include "mods/mod_resolution.h"
#include "mods/mod_selection.h"
#include "mods/mod_semver.h"
#include "mods/mod_version_choice.h"

namespace KestrovanV4 {

namespace {

// not_visited must stay the zero value: visit() relies on the map creating a missing entry as
// that.
enum class Visit { not_visited, in_progress, done };

// One matching target is enough. An empty digest in a target accepts any file, but a digest it
// names never matches a run whose own digest is empty. A package without targets matches nothing.
bool target_matches(const ModPackage& p, const std::string& game_id, const std::string& exe_sha256,
                    const std::string& disc_sha256) {
  for (const ModTarget& t : p.targets)
    if ((t.game_id == "*" || t.game_id == game_id) && (t.exe_sha256.empty() || t.exe_sha256 == exe_sha256) &&
        (t.disc_sha256.empty() || t.disc_sha256 == disc_sha256))
      return true;
  return false;
}

// What a package targets, for a refusal: each target's game id and the
// executable and disc it names, "or" between targets.
std::string describe_targets(const ModPackage& p) {
  std::string text;
  for (const ModTarget& t : p.targets) {
    if (!text.empty()) text += " or ";
    text += t.game_id == "*" ? std::string("any game") : "game \"" + t.game_id + "\"";
    if (!t.exe_sha256.empty()) text += " with executable sha256 " + t.exe_sha256;
    if (!t.disc_sha256.empty())
      text += (t.exe_sha256.empty() ? " with disc sha256 " : " and disc sha256 ") + t.disc_sha256;
  }
  // Agrees with target_matches, which refuses a package that lists no targets.
  return text.empty() ? std::string("no game") : text;
}

// The refusal of a package with a feature on that does not target this run:
// what it targets, what the run has, and the state.toml entries that turn
// its features off.
std::string target_refusal(const ModPackage& p, const ModSelection& s, bool stored, const std::string& game_id,
                           const std::string& exe_sha256, const std::string& disc_sha256,
                           const std::filesystem::path& state_file) {
  std::string text = "package does not target this game/image: " + p.id + " (it targets " + describe_targets(p) +
                     "; this run has ";
  if (game_id.empty())
    text += "no game id (it comes from [game] id in game.toml)";
  else
    text += "game \"" + game_id + "\"";
  // The run's executable digest is mentioned only if some target names one, since otherwise it
  // cannot be the reason for the refusal.
  bool names_exe = false;
  for (const ModTarget& t : p.targets) names_exe = names_exe || !t.exe_sha256.empty();
  if (names_exe) text += exe_sha256.empty() ? ", no executable sha256" : ", executable sha256 " + exe_sha256;
  text += disc_sha256.empty() ? ", no disc sha256" : ", disc sha256 " + disc_sha256;
  text += ")";
  std::string off;
  for (const ModFeature& f : p.features) {
    if (!is_feature_enabled(p, s, f)) continue;
    // On by default means that no stored entry decided it: either the package has none, or its
    // entry does not list this feature.
    const bool by_default = !stored || (!f.legacy && !s.features.count(f.id));
    if (!off.empty()) off += " and ";
    if (f.legacy)
      off += "[[package]] id = \"" + p.id + "\", enabled = false";
    else
      off += "[[feature]] package_id = \"" + p.id + "\", id = \"" + f.id + "\", enabled = false" +
             (by_default ? " (it is on by default)" : "");
  }
  if (!off.empty()) text += "; to turn it off, write in " + state_file.string() + ": " + off;
  return text;
}

// Checks one active package against the rest of the active set; `stored` says whether `s` is a
// real entry or the empty default.
void check_active(const ModPackage& p, const ModSelection& s, bool stored, const ModActivePackages& active,
                  std::vector<std::string>& errors) {
  for (const ModRequirement& d : p.dependencies) {
    // Looked up among active packages, so a dependency that is installed but has no feature on
    // counts as missing.
    const auto it = active.find(d.id);
    if (it == active.end())
      errors.push_back(p.id + " requires enabled package " + d.id);
    else if (!version_satisfies(it->second->version, d.version))
      errors.push_back(p.id + " requires " + d.id + " " + d.version);
  }
  for (const std::string& c : p.conflicts)
    if (active.count(c)) errors.push_back(p.id + " conflicts with " + c);
  std::string failing_feature, message;
  if (!package_constraints_satisfied(p, s, failing_feature, message))
    errors.push_back(p.id + "/" + failing_feature + ": " + message);
  if (stored) {
    for (const ModOption& o : p.options) {
      const ModFeature* f = find_feature(p, o.feature);
      // Values kept for a feature that is off, or that the package does not have, cannot block the
      // plan.
      if (!f || !is_feature_enabled(p, s, *f)) continue;
      // A legacy feature's values sit on the package entry, those of other features under the
      // feature's own entry.
      const std::map<std::string, std::string>* values = &s.values;
      if (!f->legacy) {
        const auto fs = s.features.find(f->id);
        if (fs == s.features.end()) continue;
        values = &fs->second.values;
      }
      const auto v = values->find(o.id);
      if (v != values->end() && !valid_option_value(o, v->second))
        errors.push_back(p.id + "/" + f->id + ": invalid value for " + o.id);
    }
  }
  if (p.resolver.rfind("builtin:", 0) == 0) {
    // Skips the 8 characters of the prefix: "builtin:abc" looks up "abc".
    const std::string name = p.resolver.substr(8);
    if (!builtin_resolvers().count(name)) errors.push_back(p.id + ": built-in resolver is unavailable: " + name);
  }
}

// Depth-first walk that appends a package after its dependencies. If A requires C and B, the plan
// order is B, C, A.
void visit(const std::string& id, const ModActivePackages& active, std::map<std::string, Visit>& state,
           ModResolution& plan) {
  Visit& v = state[id];
  if (v == Visit::done) return;
  // Reached again while its own dependencies are being walked: with A requiring B and B requiring
  // A, the error names A. Returning here ends the recursion.
  if (v == Visit::in_progress) {
    plan.errors.push_back("dependency cycle includes " + id);
    return;
  }
  v = Visit::in_progress;
  const ModPackage* p = active.at(id);
  std::vector<std::string> deps;
  // Inactive dependencies are left out because check_active has already reported them and
  // active.at() would throw on them.
  for (const ModRequirement& d : p->dependencies)
    if (active.count(d.id)) deps.push_back(d.id);
  // Sorting makes the plan order independent of the order in which a package lists its
  // dependencies.
  std::sort(deps.begin(), deps.end());
  for (const std::string& d : deps) visit(d, active, state, plan);
  state[id] = Visit::done;
  plan.packages.push_back(p);
}

// Leaves errors, diagnostics and unselected_refusals in place, so the caller can still explain the
// refusal.
void clear_contents(ModResolution& plan) {
  plan.packages.clear();
  plan.writes.clear();
  plan.overlays.clear();
  plan.derived_discs.clear();
  plan.plugins.clear();
  plan.resources.clear();
  plan.fingerprint.clear();
  plan.ok = false;
}

}  // namespace

ModResolution ModPackageManager::resolve(const std::string& game_id, const std::string& exe_sha256,
                                         const std::string& disc_sha256) const {
  ModResolution plan;
  const ModSelection none;
  ModActivePackages active;
  for (const auto& [id, versions] : installed_) {
    const auto stored = selections_.find(id);
    const ModSelection& s = stored == selections_.end() ? none : stored->second;
    const ModPackage* p = find_selected(installed_, id, s);
    if (!p) {
      // Without a stored entry, a package that yields no version is skipped silently.
      if (stored != selections_.end()) plan.errors.push_back("selected package/version is not installed: " + id);
      continue;
    }
    if (!has_enabled_feature(*p, s)) continue;
    if (target_matches(*p, game_id, exe_sha256, disc_sha256)) {
      // The plan later holds these same pointers and does not own the packages, so they must
      // outlive it.
      active.emplace(id, p);
    } else {
      plan.errors.push_back(target_refusal(*p, s, stored != selections_.end(), game_id, exe_sha256, disc_sha256,
                                           root_ / "state.toml"));
      // Counts target refusals only; a missing dependency of an unselected package adds an error
      // but not to this count.
      if (stored == selections_.end()) ++plan.unselected_refusals;
    }
  }
  for (const auto& [id, p] : active) {
    const auto stored = selections_.find(id);
    check_active(*p, stored == selections_.end() ? none : stored->second, stored != selections_.end(), active,
                 plan.errors);
  }

  std::map<std::string, Visit> state;
  for (const auto& entry : active) visit(entry.first, active, state, plan);
  if (!plan.errors.empty()) {
    clear_contents(plan);
    return plan;
  }

  mod_collect_plan(plan, active, selections_);
  mod_check_plan_conflicts(plan);

  // The conflict check drops items as it goes, so what remains after an error is a partial plan
  // and must not be used.
  if (!plan.errors.empty()) {
    clear_contents(plan);
    return plan;
  }
  // Taken last, once the lists are final and free of errors.
  plan.fingerprint = fingerprint_text(canonical_resolution(plan.packages, selections_, plan.writes, plan.overlays,
                                                           plan.derived_discs, plan.plugins, plan.resources,
                                                           disc_sha256));
  plan.ok = true;
  return plan;
}

}  // namespace KestrovanV4
