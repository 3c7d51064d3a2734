/*
 * Works out what a package and a selection amount to together, by scanning the package's lists and
 * looking up the selection's maps, with no state kept between calls. Values fall through layers:
 * what the selection stores wins, then the option's default, then the empty text. conditions_match
 * reads through effective_option_value, so a condition sees defaults as well as stored values. A
 * stored value is returned as it stands; its syntax is checked separately by valid_option_value.
 */
#include "mods/mod_selection.h"

#include <cerrno>
#include <cstdlib>

namespace KestrovanV4 {

// The pointer leads into package.features, so it holds only while the package lives and that list
// is unchanged.
const ModFeature* find_feature(const ModPackage& package, const std::string& feature_id) {
  for (const ModFeature& f : package.features)
    if (f.id == feature_id) return &f;
  return nullptr;
}

const ModOption* find_option(const ModPackage& package, const std::string& feature_id, const std::string& option_id) {
  for (const ModOption& o : package.options)
    if (o.feature == feature_id && o.id == option_id) return &o;
  return nullptr;
}

bool is_feature_enabled(const ModPackage&, const ModSelection& selection, const ModFeature& feature) {
  if (feature.legacy) return selection.enabled;
  const auto it = selection.features.find(feature.id);
  // An entry alone decides nothing: it may exist just to hold option values or resources, with
  // `enabled` unset, and then the default counts.
  if (it != selection.features.end() && it->second.enabled.has_value()) return *it->second.enabled;
  return feature.default_enabled;
}

bool has_enabled_feature(const ModPackage& package, const ModSelection& selection) {
  for (const ModFeature& f : package.features)
    if (is_feature_enabled(package, selection, f)) return true;
  return false;
}

std::string effective_option_value(const ModPackage& package, const ModSelection& selection,
                                   const std::string& feature_id, const std::string& option_id) {
  if (const ModFeature* feature = find_feature(package, feature_id)) {
    if (feature->legacy) {
      // Legacy values are keyed by option id at package level; other features keep theirs in their
      // own entry.
      const auto v = selection.values.find(option_id);
      if (v != selection.values.end()) return v->second;
    } else {
      const auto f = selection.features.find(feature_id);
      if (f != selection.features.end()) {
        const auto v = f->second.values.find(option_id);
        if (v != f->second.values.end()) return v->second;
      }
    }
  }
  // Reached only when nothing is stored. A stored empty text was already returned above and hides
  // the default.
  if (const ModOption* option = find_option(package, feature_id, option_id)) return option->default_value;
  return {};
}

std::filesystem::path effective_resource_path(const ModPackage& package, const ModSelection& selection,
                                              const std::string& feature_id, const std::string& resource_id) {
  const ModFeature* feature = find_feature(package, feature_id);
  if (!feature || feature->legacy) return {};
  const auto f = selection.features.find(feature_id);
  if (f == selection.features.end()) return {};
  const auto r = f->second.resources.find(resource_id);
  if (r == f->second.resources.end()) return {};
  // Stored as UTF-8; on this host a path's native form is that byte string.
  return std::filesystem::path(r->second);
}

bool conditions_match(const ModPackage& package, const ModSelection& selection, const std::string& feature_id,
                      const ModConditionMap& conditions) {
  // An empty map matches. An undeclared option with nothing stored reads as "", so only a wanted
  // "" matches it.
  for (const auto& [option_id, wanted] : conditions)
    if (effective_option_value(package, selection, feature_id, option_id) != wanted) return false;
  return true;
}

bool parse_canonical_int64(const std::string& text, int64_t& out) {
  // The text must be exactly what std::to_string prints for its value, which
  // rules out white space, a sign other than one '-', leading zeros, "-0" and
  // anything after the digits. An embedded NUL never survives the round trip.
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtoll sets errno on overflow but never clears it; a stale ERANGE would refuse a good number.
  errno = 0;
  const long long value = std::strtoll(begin, &end, 10);
  if (end == begin || errno == ERANGE) return false;
  if (static_cast<size_t>(end - begin) != text.size()) return false;
  // "007" parses as 7, which prints as "7" and so differs.
  if (std::to_string(value) != text) return false;
  out = static_cast<int64_t>(value);
  return true;
}

bool valid_option_value(const ModOption& option, const std::string& text) {
  switch (option.type) {
    case ModOptionType::boolean:
      return text == "true" || text == "false";
    case ModOptionType::choice:
      for (const ModOptionChoice& c : option.choices)
        if (c.value == text) return true;
      return false;
    case ModOptionType::integer: {
      int64_t v = 0;
      if (!parse_canonical_int64(text, v)) return false;
      if (v < option.min || v > option.max || option.step <= 0) return false;
      // Unsigned, because the distance from INT64_MIN to INT64_MAX does not fit a signed 64-bit
      // integer. The range check above makes v >= min, and step > 0 rules out a zero divisor. With
      // min 10 and step 5, 20 gives 10 % 5 = 0 and passes, while 22 gives 12 % 5 = 2 and is
      // refused.
      const uint64_t diff = static_cast<uint64_t>(v) - static_cast<uint64_t>(option.min);
      return diff % static_cast<uint64_t>(option.step) == 0;
    }
  }
  return false;
}

}  // namespace KestrovanV4
