/*
 * Picks the installed version a selection uses and judges a package's constraints against that
 * selection. package_constraints_satisfied walks the constraint list and stops at the first
 * failure; each item goes through runtime_constraint_satisfied, which first checks that the owning
 * feature is on. Ordered integer chains then go to constraint_satisfied with a getter that reads
 * effective option values, while feature requirements are answered on the spot. No state is kept
 * between calls, and the message pointer may be null when only the answer matters.
 */
#include "mods/mod_version_choice.h"

#include "mods/mod_selection.h"
#include "mods/mod_semver.h"

namespace KestrovanV4 {
namespace {

void set_message(std::string* message, std::string text) {
  if (message) *message = std::move(text);
}

std::string option_label(const ModPackage& package, const std::string& feature_id, const std::string& option_id) {
  const ModOption* option = find_option(package, feature_id, option_id);
  return option ? option->label : option_id;
}

}  // namespace

// The result points into `installed`, so it lasts only as long as that entry stays in the map.
const ModPackage* find_selected(const ModInstalledMap& installed, const std::string& package_id,
                                const ModSelection& selection) {
  const auto entry = installed.find(package_id);
  if (entry == installed.end() || entry->second.empty()) return nullptr;
  const auto& versions = entry->second;
  if (!selection.version.empty()) {
    const auto pinned = versions.find(selection.version);
    return pinned == versions.end() ? nullptr : &pinned->second;
  }
  auto best = versions.begin();
  // Only a strictly higher version replaces the best so far, which keeps the earlier of two equal
  // ones. With "1.10.0" and "1.9.0" installed, byte order starts at 1.10.0 and the numeric
  // comparison leaves it there.
  for (auto it = std::next(versions.begin()); it != versions.end(); ++it)
    if (compare_semver(it->first, best->first) > 0) best = it;
  return &best->second;
}

bool constraint_satisfied(const ModPackage& package, const ModConstraint& constraint, const ModValueGetter& value,
                          std::string* message) {
  if (constraint.kind != ModConstraintKind::ordered_integer) return false;
  const auto& ids = constraint.options;
  // Each option is compared with its left neighbour, so a chain of none or one holds. For a
  // nondecreasing chain with values 10, 20, 15, the pass at i = 2 fails because 20 > 15; equal
  // neighbours pass in both directions.
  for (size_t i = 1; i < ids.size(); ++i) {
    int64_t a = 0, b = 0;
    if (!parse_canonical_int64(value(ids[i - 1]), a) || !parse_canonical_int64(value(ids[i]), b)) {
      set_message(message, "constraint references a non-integer value");
      return false;
    }
    const bool nondecreasing = constraint.direction == ModConstraintDirection::nondecreasing;
    if (nondecreasing ? a > b : a < b) {
      set_message(message, option_label(package, constraint.feature, ids[i - 1]) +
                               (nondecreasing ? " must be less than or equal to " : " must be greater than or equal to ") +
                               option_label(package, constraint.feature, ids[i]));
      return false;
    }
  }
  return true;
}

bool runtime_constraint_satisfied(const ModPackage& package, const ModSelection& selection,
                                  const ModConstraint& constraint, std::string* message) {
  const ModFeature* owner = find_feature(package, constraint.feature);
  // A constraint whose feature the package does not define holds too, like one whose feature is
  // off.
  if (!owner || !is_feature_enabled(package, selection, *owner)) return true;
  switch (constraint.kind) {
    case ModConstraintKind::ordered_integer:
      return constraint_satisfied(
          package, constraint,
          [&](const std::string& option_id) {
            return effective_option_value(package, selection, constraint.feature, option_id);
          },
          message);
    case ModConstraintKind::requires_feature: {
      const ModFeature* required = find_feature(package, constraint.requires_feature);
      const std::string name = required && !required->name.empty() ? required->name : constraint.requires_feature;
      if (!required || !is_feature_enabled(package, selection, *required)) {
        set_message(message, "requires " + name + " to be enabled");
        return false;
      }
      if (constraint.requires_option.empty()) return true;
      // The values are compared as text, so "01" does not meet a required "1".
      if (effective_option_value(package, selection, constraint.requires_feature, constraint.requires_option) ==
          constraint.requires_value)
        return true;
      const ModOption* option = find_option(package, constraint.requires_feature, constraint.requires_option);
      const std::string label = option && !option->label.empty() ? option->label : constraint.requires_option;
      set_message(message, "requires " + name + " " + label + " = " + constraint.requires_value);
      return false;
    }
  }
  set_message(message, "unsupported constraint kind");
  return false;
}

bool package_constraints_satisfied(const ModPackage& package, const ModSelection& selection,
                                   std::string& failing_feature, std::string& message) {
  for (const ModConstraint& c : package.constraints) {
    std::string why;
    if (!runtime_constraint_satisfied(package, selection, c, &why)) {
      failing_feature = c.feature;
      message = std::move(why);
      return false;
    }
  }
  return true;
}

}  // namespace KestrovanV4
