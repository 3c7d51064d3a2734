// Read-only rules that combine one installed package with the user's
// selection for it: lookups, the effective state of a feature, effective
// option values and resource paths, condition maps and option value syntax.
// None of them changes anything or reports an error.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

#include "mods/mod_package.h"

namespace KestrovanV4 {

// The first feature with this id in manifest order, or null.
const ModFeature* find_feature(const ModPackage& package, const std::string& feature_id);
// The first option owned by `feature_id` with this id, or null.
const ModOption* find_option(const ModPackage& package, const std::string& feature_id, const std::string& option_id);

// The legacy feature follows the selection's switch; any other feature its
// explicit state in the selection, else its default_enabled.
bool is_feature_enabled(const ModPackage& package, const ModSelection& selection, const ModFeature& feature);
// True as soon as one feature of the package is enabled.
bool has_enabled_feature(const ModPackage& package, const ModSelection& selection);

// The stored value (package level for the legacy feature, per feature
// otherwise), else the option's default, else the empty text.
std::string effective_option_value(const ModPackage& package, const ModSelection& selection,
                                   const std::string& feature_id, const std::string& option_id);
// The path stored for a resource of a non-legacy feature, else empty.
std::filesystem::path effective_resource_path(const ModPackage& package, const ModSelection& selection,
                                              const std::string& feature_id, const std::string& resource_id);
// Every condition's option has exactly the wanted effective value.
bool conditions_match(const ModPackage& package, const ModSelection& selection, const std::string& feature_id,
                      const ModConditionMap& conditions);

// A decimal integer in its one canonical spelling ('-' for negatives, no '+',
// no leading zeros, no white space), within the signed 64-bit range. `out`
// is written only on success.
bool parse_canonical_int64(const std::string& text, int64_t& out);
// The text is a valid value of the option: a boolean word, a declared choice
// value, or a canonical integer within [min, max] on the step grid.
bool valid_option_value(const ModOption& option, const std::string& text);

}  // namespace KestrovanV4
