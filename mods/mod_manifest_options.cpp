// Manifest sections that declare what a user can set: options (with their
// disabled_by links), resources and constraints. Everything later refers to
// options, so these are read before patches, overlays and plugins.
#include <set>
#include <utility>

#include "mods/mod_manifest_sections.h"
#include "mods/mod_selection.h"
#include "mods/mod_version_choice.h"

namespace KestrovanV4 {
namespace manifest {

namespace {

using FeatureIdSet = std::set<std::pair<std::string, std::string>>;

// Without a feature key in the manifest, read_features has created the single feature "legacy",
// and each entry is assigned to it. A `feature` key inside such an entry is then not read at all.
std::string owning_feature(const Context& ctx, const toml::value& e) {
  return ctx.feature_style ? required<std::string>(e, "feature") : std::string("legacy");
}

// Reads the bounds, step and default of an integer option. Step falls back to 1, but min, max and
// default must be given.
void read_integer_option(const toml::value& e, ModOption& o) {
  o.type = ModOptionType::integer;
  o.min = required<int64_t>(e, "min");
  o.max = required<int64_t>(e, "max");
  o.step = lenient_integer(e, "step", 1);
  const int64_t d = required<int64_t>(e, "default");
  // The step grid is measured from min as an unsigned distance, which covers
  // the whole signed range without overflow.
  const bool ok = o.min <= o.max && o.step > 0 && o.min <= d && d <= o.max &&
                  (static_cast<uint64_t>(d) - static_cast<uint64_t>(o.min)) % static_cast<uint64_t>(o.step) == 0;
  if (!ok) fail("invalid integer bounds/default");
  // Defaults of every option type are kept as text in the same field, so 5 is stored as "5".
  o.default_value = std::to_string(d);
}

// Runs once the whole option list is complete, so an option may name a switch that is declared
// after it.
void check_disabled_by(const ModPackage& out) {
  for (const ModOption& o : out.options) {
    if (o.disabled_by.empty()) continue;
    if (o.disabled_by == o.id) fail("option disabled_by references itself");
    const ModOption* by = find_option(out, o.feature, o.disabled_by);
    if (!by || by->type != ModOptionType::boolean)
      fail("option disabled_by must name a boolean option in the same feature");
  }
}

}  // namespace

// Needs the features in place, as each option's owner is looked up among them. Each option is
// finished in a local record before it joins the list.
void read_options(const Context& ctx, ModPackage& out) {
  if (const toml::array* options = array_of(ctx.root, "option")) {
    FeatureIdSet seen;
    for (const toml::value& e : *options) {
      ModOption o;
      o.feature = owning_feature(ctx, e);
      o.id = required<std::string>(e, "id");
      o.label = required<std::string>(e, "label");
      o.description = optional<std::string>(e, "description", "");
      o.group = optional<std::string>(e, "group", "General");
      o.disabled_by = optional<std::string>(e, "disabled_by", "");
      const std::string type = required<std::string>(e, "type");
      if (!find_feature(out, o.feature)) fail("option references unknown feature");
      // Uniqueness is per feature and id together, so two features may each have an option called
      // "quality", but one feature may not have it twice.
      if (!valid_id(o.id) || !seen.insert({o.feature, o.id}).second) fail("invalid or duplicate option id");
      if (type == "boolean") {
        o.type = ModOptionType::boolean;
        o.default_value = lenient_string(e, "default", "false");
        if (o.default_value != "true" && o.default_value != "false") fail("boolean default must be true or false");
      } else if (type == "choice") {
        o.type = ModOptionType::choice;
        o.default_value = required<std::string>(e, "default");
        // toml::find throws when the option has no `choice` entries, and an empty array fails just
        // below, because the default then matches nothing.
        for (const toml::value& c : toml::find(e, "choice").as_array())
          o.choices.push_back({required<std::string>(c, "value"), required<std::string>(c, "label")});
        bool declared = false;
        for (const ModOptionChoice& c : o.choices) declared = declared || c.value == o.default_value;
        if (!declared) fail("choice default is not declared");
      } else if (type == "integer") {
        read_integer_option(e, o);
      } else {
        fail("unknown option type");
      }
      out.options.push_back(std::move(o));
    }
  }
  check_disabled_by(out);
}

void read_resources(const Context& ctx, ModPackage& out) {
  const toml::array* resources = array_of(ctx.root, "resource");
  if (!resources) return;
  // The version is tested only when the section is present, so older manifests without resources
  // are unaffected.
  if (out.format_version < 5) fail("resources require format_version 5");
  FeatureIdSet seen;
  for (const toml::value& e : *resources) {
    ModResource r;
    r.feature = owning_feature(ctx, e);
    r.id = required<std::string>(e, "id");
    r.label = required<std::string>(e, "label");
    r.description = lenient_string(e, "description", "");
    r.file_patterns = lenient_string(e, "file_patterns", "");
    r.file_description = lenient_string(e, "file_description", "");
    r.format = lenient_string(e, "format", "file");
    r.required = lenient_bool(e, "required", false);
    if (!find_feature(out, r.feature)) fail("resource references unknown feature");
    if (!valid_id(r.id) || !seen.insert({r.feature, r.id}).second) fail("invalid or duplicate resource id");
    if (r.label.empty()) fail("resource label is empty");
    // "folder" is accepted as a second spelling of "directory" and stored as written, so code that
    // reads `format` has to handle both words.
    if (r.format != "file" && r.format != "directory" && r.format != "folder")
      fail("resource format must be file or directory");
    out.resources.push_back(std::move(r));
  }
}

// Must run after read_options, because constraints are checked against option types, values and
// defaults. The `feature` key is required here even in a manifest without feature tables, where
// "legacy" is the one id that exists.
void read_constraints(const Context& ctx, ModPackage& out) {
  const toml::array* constraints = array_of(ctx.root, "constraint");
  if (!constraints) return;
  if (out.format_version < 3) fail("constraints require format_version 3");
  for (const toml::value& e : *constraints) {
    ModConstraint c;
    c.feature = required<std::string>(e, "feature");
    const std::string kind = required<std::string>(e, "kind");
    if (!find_feature(out, c.feature)) fail("constraint references unknown feature");
    if (kind == "ordered_integer") {
      c.kind = ModConstraintKind::ordered_integer;
      const std::string direction = required<std::string>(e, "direction");
      // The list keeps the manifest's order, which is the sequence the direction applies to. The
      // set further down serves only to find duplicates.
      c.options = toml::find<std::vector<std::string>>(e, "options");
      if (direction == "nondecreasing") {
        c.direction = ModConstraintDirection::nondecreasing;
      } else if (direction == "nonincreasing") {
        c.direction = ModConstraintDirection::nonincreasing;
      } else {
        fail("ordered_integer direction must be nondecreasing or nonincreasing");
      }
      if (c.options.size() < 2) fail("ordered_integer requires at least two options");
      std::set<std::string> ids;
      for (const std::string& id : c.options) {
        const ModOption* o = find_option(out, c.feature, id);
        if (!o || o->type != ModOptionType::integer) fail("ordered_integer must reference same-feature integer options");
        if (!ids.insert(id).second) fail("ordered_integer contains a duplicate option");
      }
      const std::string& feature = c.feature;
      // Supplies each option's default as its current value. The lambda holds references to `out`
      // and to c.feature, so it may be used only before `c` is moved into the list at the end of
      // the loop.
      const ModValueGetter defaults = [&out, &feature](const std::string& id) {
        const ModOption* o = find_option(out, feature, id);
        return o ? o->default_value : std::string();
      };
      std::string message;
      // Evaluating the rule on the defaults refuses a package whose untouched settings would
      // already break its own constraint. The loop above has shown that each id exists, so the
      // getter's empty fallback is not used for them.
      if (!constraint_satisfied(out, c, defaults, &message)) fail("constraint defaults are invalid: " + message);
    } else if (kind == "requires_feature") {
      // Constraints as a whole need version 3, but this kind needs 4: a version 3 manifest may use
      // ordered_integer and is refused here.
      if (out.format_version < 4) fail("requires_feature constraints require format_version 4");
      c.kind = ModConstraintKind::requires_feature;
      c.requires_feature = required<std::string>(e, "requires_feature");
      if (!find_feature(out, c.requires_feature)) fail("requires_feature references unknown feature");
      c.requires_option = lenient_string(e, "requires_option", "");
      c.requires_value = lenient_string(e, "requires_value", "");
      // Either both are given or neither. With both empty, the constraint names only the feature;
      // otherwise the option is looked up in the required feature, not in the one that owns the
      // constraint.
      if (c.requires_option.empty() != c.requires_value.empty())
        fail("requires_feature option constraint requires both requires_option and requires_value");
      if (!c.requires_option.empty()) {
        const ModOption* o = find_option(out, c.requires_feature, c.requires_option);
        if (!o) fail("requires_feature references unknown option");
        if (!valid_option_value(*o, c.requires_value)) fail("requires_feature references invalid option value");
      }
    } else {
      fail("unknown constraint kind");
    }
    out.constraints.push_back(std::move(c));
  }
}

}  // namespace manifest
}  // namespace KestrovanV4
