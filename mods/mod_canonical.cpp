/*
 * Turns a resolved set of mods into plain text that starts with the source disc's digest.
 * canonical_resolution writes the packages first, with their feature states and option values,
 * then the writes, overlays, derived discs, plugins and resources, and leaves target names and hex
 * to the small helpers. Nothing is sorted here: lines follow the order of the vectors passed in,
 * so a reordered list gives a different text.
 */
#include <cstdio>

#include "mods/mod_resolution.h"
#include "mods/mod_selection.h"

namespace KestrovanV4 {

const char* mod_patch_target_name(ModPatchTarget target) {
  // The switch has no default; the return after it serves a value outside the three enumerators.
  switch (target) {
    case ModPatchTarget::main_exe: return "main_exe";
    case ModPatchTarget::disc_raw: return "disc_raw";
    case ModPatchTarget::disc_user: return "disc_user";
  }
  return "main_exe";
}

std::string hex_bytes(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // High nibble first, so 0x3f becomes 3f. Every byte takes exactly two digits, leading zero
    // included.
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::string mod_hex_number(uint64_t v) {
  // A 64-bit value needs at most 16 digits and a terminator, so it fits. There is no prefix or
  // padding: 4096 gives 1000 and 0 gives 0.
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string canonical_resolution(const std::vector<const ModPackage*>& packages,
                                 const std::map<std::string, ModSelection>& selections,
                                 const std::vector<ModResolution::Write>& writes,
                                 const std::vector<ModResolution::Overlay>& overlays,
                                 const std::vector<ModResolution::DerivedDisc>& derived_discs,
                                 const std::vector<ModResolution::Plugin>& plugins,
                                 const std::vector<ModResolution::Resource>& resources,
                                 const std::string& disc_sha256) {
  std::string t = "source_disc=" + disc_sha256 + "\n";
  const ModSelection none;
  for (const ModPackage* p : packages) {
    const auto sel = selections.find(p->id);
    // A package without an entry is read through the empty selection, so its features and options
    // still get their lines.
    const ModSelection& s = sel == selections.end() ? none : sel->second;
    t += p->id + "@" + p->version + "\n";
    for (const ModFeature& f : p->features) {
      t += "feature:" + f.id + "=" + (is_feature_enabled(*p, s, f) ? "enabled" : "disabled") + "\n";
      for (const ModOption& o : p->options)
        if (o.feature == f.id)
          t += "feature:" + f.id + ":" + o.id + "=" + effective_option_value(*p, s, f.id, o.id) + "\n";
    }
  }
  for (const ModResolution::Write& w : writes) {
    // A plain main_exe write at 0x1000 that replaces 0a with 0b reads main_exe@1000:0a>0b. One
    // with fields lists each as offset=bytes and a comma in place of the replacement.
    if (w.fields.empty()) {
      t += std::string(mod_patch_target_name(w.target)) + "@" + mod_hex_number(w.address) + ":" + hex_bytes(w.expected) +
           ">" + hex_bytes(w.replacement);
    } else {
      t += std::string("sparse_") + mod_patch_target_name(w.target) + "@" + mod_hex_number(w.address) +
           ":guard=" + hex_bytes(w.expected) + ":owned=";
      for (const ModResolution::Write::Field& f : w.fields) t += mod_hex_number(f.offset) + "=" + hex_bytes(f.bytes) + ",";
    }
    t += ":" + w.package + ":" + w.feature + "\n";
  }
  for (const ModResolution::Overlay& o : overlays)
    t += std::string(o.target == ModPatchTarget::disc_raw ? "disc_raw_overlay" : "disc_user_overlay") + "@" +
         mod_hex_number(o.offset) + ":" + o.sha256 + ":" + o.expected_sha256 + ":" + o.package + ":" + o.feature + "\n";
  for (const ModResolution::DerivedDisc& d : derived_discs)
    t += "derived_disc:" + d.kind + ":" + d.patch_sha256 + ":" + std::to_string(d.output_size) + ":" +
         d.output_sha256 + ":" + d.package + "\n";
  for (const ModResolution::Plugin& p : plugins) t += "plugin:" + p.id + ":" + p.package + ":" + p.feature + "\n";
  for (const ModResolution::Resource& r : resources)
    t += "resource:" + r.package + ":" + r.feature + ":" + r.id + "=" + r.path.string() + "\n";
  return t;
}

}  // namespace KestrovanV4
