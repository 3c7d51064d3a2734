/*
 * Gathers the raw contents of a plan from the active packages and the user's selections: derived
 * discs, byte writes, overlays, plugins and resources. mod_collect_plan walks plan.packages in
 * order; a declarative package gets its patches filtered, sorted and turned into writes by
 * collect_patch, a "builtin:" one hands that job to a registered resolver, and both then go
 * through the same overlay, plugin and resource passes. A failing item adds a text to plan.errors
 * and the walk goes on, so one run can report several problems. Clashes between entries are left
 * to mod_check_plan_conflicts.
 */
#include <algorithm>

#include "mods/mod_file_utils.h"
#include "mods/mod_patch_encoding.h"
#include "mods/mod_registry.h"
#include "mods/mod_resolution.h"
#include "mods/mod_selection.h"

namespace KestrovanV4 {

namespace {

// An id that find_feature does not resolve counts as disabled, so an item naming it is skipped
// without an error.
bool feature_enabled(const ModPackage& p, const ModSelection& s, const std::string& feature_id) {
  const ModFeature* f = find_feature(p, feature_id);
  return f && is_feature_enabled(p, s, *f);
}

// `v` is the option's current value and stands on the left, `value` is the manifest's constant: lt
// holds for v = 3 and value = 5, not the other way round.
bool integer_holds(ModIntegerPredicateOp op, int64_t v, int64_t value) {
  switch (op) {
    case ModIntegerPredicateOp::eq: return v == value;
    case ModIntegerPredicateOp::ne: return v != value;
    case ModIntegerPredicateOp::lt: return v < value;
    case ModIntegerPredicateOp::le: return v <= value;
    case ModIntegerPredicateOp::gt: return v > value;
    case ModIntegerPredicateOp::ge: return v >= value;
  }
  return false;
}

// Feature, conditions and the optional integer test must all hold. An option text that is no
// canonical integer means "not taken" and leaves no error.
bool patch_taken(const ModPackage& p, const ModSelection& s, const ModPatch& patch) {
  if (!feature_enabled(p, s, patch.feature)) return false;
  if (!conditions_match(p, s, patch.feature, patch.conditions)) return false;
  if (patch.has_when_integer) {
    int64_t v = 0;
    if (!parse_canonical_int64(effective_option_value(p, s, patch.feature, patch.when_integer_option), v))
      return false;
    if (!integer_holds(patch.when_integer_op, v, patch.when_integer_value)) return false;
  }
  return true;
}

// Sorts by the manifest's `order`; the sort is stable, so items with equal order keep their
// manifest sequence. Items A, B, C with orders 2, 1, 1 come out as B, C, A.
template <typename T>
std::vector<const T*> ordered(std::vector<const T*> items) {
  std::stable_sort(items.begin(), items.end(), [](const T* a, const T* b) { return a->order < b->order; });
  return items;
}

// The bytes one value encoding writes, as spans relative to `at`: the two
// immediates of a LUI/ORI pair, or one little-endian run.
void encoded_spans(ModValueEncoding encoding, const uint8_t* scratch, uint64_t at,
                   std::vector<ModResolution::Write::Field>& spans) {
  // Only the low halves of the two instruction words hold immediates. The opcode and register
  // halves in `scratch` are still zero and must not become spans, or they would wipe out the
  // instructions. With `at` 4 the spans start at 4 and 8, two bytes each.
  if (encoding == ModValueEncoding::mips_lui_ori_u32) {
    spans.push_back({at, {scratch[0], scratch[1]}});
    spans.push_back({at + 4, {scratch[4], scratch[5]}});
  } else {
    const uint32_t width = mod_value_encoding_width(encoding);
    spans.push_back({at, std::vector<uint8_t>(scratch, scratch + width)});
  }
}

// Adds at most one write, from the first form that applies: sparse fields, an option value placed
// inside the guard, or fixed bytes. A sparse write leaves `replacement` empty and the others leave
// `fields` empty, which well_formed relies on to tell them apart.
void collect_patch(const ModPackage& p, const ModSelection& s, const ModPatch& patch, ModResolution& plan) {
  ModResolution::Write w;
  w.target = patch.target;
  w.address = patch.address;
  w.expected = patch.expected;
  w.package = p.id;
  w.feature = patch.feature;
  if (!patch.fields.empty()) {
    std::vector<ModResolution::Write::Field> spans;
    for (const ModPatchField& f : patch.fields) {
      // Literal bytes win over an option; only a field without them is encoded from the option's
      // value.
      if (!f.replace.empty()) {
        spans.push_back({f.offset, f.replace});
        continue;
      }
      uint8_t scratch[8] = {};
      if (!mod_encode_option_value(effective_option_value(p, s, patch.feature, f.option), f.addend, f.encoding,
                                   scratch)) {
        plan.errors.push_back(p.id + "/" + patch.feature + ": could not encode sparse field option " + f.option);
        // One field that cannot be encoded drops the whole patch, including spans already
        // gathered, so no partial write reaches the plan.
        return;
      }
      encoded_spans(f.encoding, scratch, f.offset, spans);
    }
    // Spans lying outside the guard are kept so the form check rejects them.
    std::vector<ModResolution::Write::Field> kept;
    for (ModResolution::Write::Field& span : spans) {
      // The size is compared with the room left after the offset, because offset + size could
      // wrap. For a guard of 8 bytes, a span of 4 at offset 6 has 2 bytes of room and counts as
      // outside.
      const bool inside = span.offset <= w.expected.size() && span.bytes.size() <= w.expected.size() - span.offset;
      // A span equal to the guard changes nothing. Dropping it also means the write does not own
      // those bytes, so another write may change them without a collision.
      if (inside && std::equal(span.bytes.begin(), span.bytes.end(), w.expected.begin() + span.offset)) continue;
      kept.push_back(std::move(span));
    }
    if (kept.empty()) return;
    // well_formed demands ascending spans, while the manifest may list fields in any sequence.
    // Spans that overlap are still refused there.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const ModResolution::Write::Field& a, const ModResolution::Write::Field& b) {
                       return a.offset < b.offset;
                     });
    w.fields = std::move(kept);
    plan.writes.push_back(std::move(w));
    return;
  }
  if (!patch.replace_from_option.empty()) {
    const std::string t = effective_option_value(p, s, patch.feature, patch.replace_from_option);
    if (patch.omit_when_default) {
      const ModOption* o = find_option(p, patch.feature, patch.replace_from_option);
      if (o && t == o->default_value) return;
    }
    const uint32_t width = mod_value_encoding_width(patch.replace_from_encoding);
    // The LUI/ORI pair always starts at the first guard byte; replace_from_offset counts only for
    // the other encodings.
    const uint64_t at = patch.replace_from_encoding == ModValueEncoding::mips_lui_ori_u32
                            ? 0
                            : static_cast<uint64_t>(patch.replace_from_offset);
    uint8_t scratch[8] = {};
    if (!mod_encode_option_value(t, patch.replace_from_addend, patch.replace_from_encoding, scratch)) {
      plan.errors.push_back(p.id + "/" + patch.feature + ": could not encode replace_from option " +
                            patch.replace_from_option);
      return;
    }
    // Starting from the guard keeps the bytes around the value and gives the replacement the
    // guard's length. Guard 01 02 03 04 with the u16le value 0x1234 at offset 2 becomes 01 02 34
    // 12.
    w.replacement = w.expected;
    // The manifest reader keeps the encoded bytes inside the guard; a guard
    // too short for them gives no write rather than a write past its end.
    if (at > w.replacement.size() || width > w.replacement.size() - at) {
      plan.errors.push_back(p.id + "/" + patch.feature + ": could not encode replace_from option " +
                            patch.replace_from_option);
      return;
    }
    if (patch.replace_from_encoding == ModValueEncoding::mips_lui_ori_u32) {
      w.replacement[0] = scratch[0];
      w.replacement[1] = scratch[1];
      w.replacement[4] = scratch[4];
      w.replacement[5] = scratch[5];
    } else {
      std::copy(scratch, scratch + width, w.replacement.begin() + static_cast<std::ptrdiff_t>(at));
    }
    // With omit_when_default set, a non-default value stays in the plan even if its bytes equal
    // the guard, and so still claims them in the conflict check.
    if (w.replacement == w.expected && !patch.omit_when_default) return;
    plan.writes.push_back(std::move(w));
    return;
  }
  // The length is not checked here; well_formed later refuses a replacement whose size differs
  // from the guard.
  w.replacement = patch.replace;
  plan.writes.push_back(std::move(w));
}

bool overlay_taken(const ModPackage& p, const ModSelection& s, const ModOverlay& o, const ModActivePackages& active,
                   const std::map<std::string, ModSelection>& selections) {
  if (!feature_enabled(p, s, o.feature)) return false;
  if (!conditions_match(p, s, o.feature, o.conditions)) return false;
  // The condition may look at a feature of another package. A package that is not active counts as
  // having it disabled, so a condition asking for "disabled" holds then.
  if (o.has_when_feature) {
    bool enabled = false;
    const auto other = active.find(o.when_feature_package);
    if (other != active.end()) {
      const ModSelection none;
      const auto sel = selections.find(o.when_feature_package);
      enabled = feature_enabled(*other->second, sel == selections.end() ? none : sel->second, o.when_feature_feature);
    }
    if (enabled != o.when_feature_enabled) return false;
  }
  return true;
}

}  // namespace

// plan.packages must be filled in beforehand. Its order is the order in which entries are
// appended, and it matters later: when two entries clash, the conflict check keeps the earlier
// one.
void mod_collect_plan(ModResolution& plan, const ModActivePackages& active,
                      const std::map<std::string, ModSelection>& selections) {
  const ModSelection none;
  for (const ModPackage* pp : plan.packages) {
    const ModPackage& p = *pp;
    const auto sel = selections.find(p.id);
    // Binds without a copy, so `none` has to outlive the loop body; a package with no stored
    // selection is judged by a default-constructed one.
    const ModSelection& s = sel == selections.end() ? none : sel->second;

    if (p.resolver == "declarative") {
      if (!p.features.empty() && p.features.front().legacy && s.enabled) {
        for (const ModDerivedDisc& d : p.derived_discs)
          if (conditions_match(p, s, "legacy", d.conditions))
            plan.derived_discs.push_back({d.kind, d.patch, d.patch_sha256, d.output_size, d.output_sha256, p.id});
      }
      std::vector<const ModPatch*> taken;
      for (const ModPatch& patch : p.patches)
        if (patch_taken(p, s, patch)) taken.push_back(&patch);
      for (const ModPatch* patch : ordered(std::move(taken))) collect_patch(p, s, *patch, plan);
    } else if (p.resolver.rfind("builtin:", 0) == 0) {
      // The prefix "builtin:" is 8 characters long, so "builtin:abc" looks up "abc".
      const auto it = builtin_resolvers().find(p.resolver.substr(8));
      if (it != builtin_resolvers().end()) {
        const ModBuiltinResolverContext context{&active, &selections};
        // The resolver appends its own writes and errors straight to the plan. The general text is
        // added only while plan.errors is empty, so an error from an earlier package also
        // suppresses it.
        if (!it->second(p, s, context, plan.writes, plan.errors) && plan.errors.empty())
          plan.errors.push_back(p.id + ": built-in resolver failed");
      }
    }

    std::vector<const ModOverlay*> overlays;
    for (const ModOverlay& o : p.overlays)
      if (overlay_taken(p, s, o, active, selections)) overlays.push_back(&o);
    for (const ModOverlay* o : ordered(std::move(overlays))) {
      std::vector<uint8_t> bytes;
      std::string error;
      if (!read_file(o->file, bytes, &error)) {
        plan.errors.push_back(p.id + "/" + o->feature + ": " + error);
        continue;
      }
      // The size is compared first, so a payload of the wrong length is refused without hashing
      // it.
      if (bytes.size() != o->payload_size || fingerprint_bytes(bytes.data(), bytes.size()) != o->sha256) {
        plan.errors.push_back(p.id + "/" + o->feature + ": overlay payload changed after installation");
        continue;
      }
      // The bytes just checked move into the plan, so later steps use them without reading the
      // file again.
      plan.overlays.push_back({o->target, o->offset, std::move(bytes), o->sha256, o->expected_sha256, p.id, o->feature});
    }

    std::vector<const ModPlugin*> plugins;
    for (const ModPlugin& pl : p.plugins)
      if (feature_enabled(p, s, pl.feature) && conditions_match(p, s, pl.feature, pl.conditions))
        plugins.push_back(&pl);
    for (const ModPlugin* pl : ordered(std::move(plugins))) {
      // An id passes when either kind of callback is registered under it.
      if (mod_plugin_registered(pl->id))
        plan.plugins.push_back({pl->id, p.id, pl->feature});
      else
        plan.errors.push_back(p.id + "/" + pl->feature + ": trusted plugin is unavailable: " + pl->id);
    }

    for (const ModResource& r : p.resources) {
      if (!feature_enabled(p, s, r.feature)) continue;
      std::filesystem::path path = effective_resource_path(p, s, r.feature, r.id);
      // An empty path means that no file is selected: an error for a required resource, a silent
      // skip for an optional one. Resources have no `order` and stay in manifest sequence.
      if (!path.empty())
        plan.resources.push_back({p.id, r.feature, r.id, std::move(path)});
      else if (r.required)
        plan.errors.push_back(p.id + "/" + r.feature + ": required resource not selected: " + r.id);
    }
  }
}

}  // namespace KestrovanV4
