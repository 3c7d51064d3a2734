// The installed version a selection uses, and the evaluation of a package's
// constraints between its own features and options, with their messages.
#pragma once
#include <functional>
#include <iterator>
#include <utility>
#include <string>

#include "mods/mod_package.h"

namespace KestrovanV4 {

// The pinned version when the selection names one (no fallback), else the
// highest installed version; of versions that compare equal the first in
// byte order. Null when nothing fits.
const ModPackage* find_selected(const ModInstalledMap& installed, const std::string& package_id,
                                const ModSelection& selection);

// Maps an option id to its value text.
using ModValueGetter = std::function<std::string(const std::string& option_id)>;

// An ordered_integer chain over neighbouring options. Any other kind is false
// without a message. `message`, when given, is written only on false.
bool constraint_satisfied(const ModPackage& package, const ModConstraint& constraint, const ModValueGetter& value,
                          std::string* message);
// One constraint against a selection; always true while its owning feature is
// off.
bool runtime_constraint_satisfied(const ModPackage& package, const ModSelection& selection,
                                  const ModConstraint& constraint, std::string* message);
// The package's constraints in manifest order; on the first failure its
// feature and message are written and the answer is false.
bool package_constraints_satisfied(const ModPackage& package, const ModSelection& selection,
                                   std::string& failing_feature, std::string& message);

}  // namespace KestrovanV4
