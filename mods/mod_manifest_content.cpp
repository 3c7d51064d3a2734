// Manifest sections beyond byte patches: the option conditions shared by every
// conditional entry, disc overlays shipped as payload files, plugin entries
// and the derived disc images of legacy packages.
#include <utility>

#include "mods/mod_file_utils.h"
#include "mods/mod_manifest_sections.h"
#include "mods/mod_selection.h"

namespace KestrovanV4 {
namespace manifest {

namespace {

bool has(const toml::value& table, const char* key) { return table.as_table().count(key) != 0; }

// Only the shape of the two ids is tested here. The named package and feature are not looked up,
// since they may belong to a package other than the one being read.
void read_when_feature(const toml::value& e, const ModPackage& out, ModOverlay& o) {
  if (out.format_version < 4) fail("overlay when_feature requires format_version 4");
  const toml::value& t = toml::find(e, "when_feature");
  // An extra key is refused rather than ignored, so a condition the reader does not understand
  // cannot silently drop out of the overlay.
  for (const auto& kv : t.as_table())
    if (kv.first != "package" && kv.first != "feature" && kv.first != "enabled")
      fail("overlay when_feature has unknown field: " + kv.first);
  o.has_when_feature = true;
  o.when_feature_package = required<std::string>(t, "package");
  o.when_feature_feature = required<std::string>(t, "feature");
  o.when_feature_enabled = required<bool>(t, "enabled");
  if (!valid_id(o.when_feature_package) || !valid_id(o.when_feature_feature))
    fail("overlay when_feature references an invalid id");
}

// Builds one overlay in a local record and appends it only after every check has passed. `index`
// is the entry's position in the array and serves as its default order. Features and options must
// already be in `out`, because the owner and the conditions are looked up there.
void read_overlay(const toml::value& e, ModPackage& out, int64_t index) {
  ModOverlay o;
  o.feature = required<std::string>(e, "feature");
  if (!find_feature(out, o.feature)) fail("overlay references unknown feature");
  const std::string target = required<std::string>(e, "target");
  if (target == "disc_raw") {
    o.target = ModPatchTarget::disc_raw;
  } else if (target == "disc_user") {
    o.target = ModPatchTarget::disc_user;
  } else {
    fail("overlay target must be disc_raw or disc_user");
  }
  const int64_t offset = required<int64_t>(e, "offset");
  // The sign is tested before the cast, because -1 would turn into 18446744073709551615 as an
  // unsigned offset.
  if (offset < 0) fail("overlay offset is negative");
  o.offset = static_cast<uint64_t>(offset);
  const std::string file = required<std::string>(e, "file");
  // The text test has to come before the join: appending an absolute path with `/` would replace
  // the package folder instead of extending it. resolves_inside then covers links, which the text
  // cannot show.
  if (!safe_archive_name(file)) fail("overlay file path is unsafe");
  o.file = out.directory / file;
  if (!resolves_inside(out.directory, o.file)) fail("overlay file path leaves the package folder");
  o.sha256 = required<std::string>(e, "sha256");
  o.expected_sha256 = optional<std::string>(e, "expected_sha256", "");
  // Upper-case digits are refused because the digest is later compared as text with the lower-case
  // output of fingerprint_bytes. An absent expected_sha256 stays empty and is accepted.
  if (!lowercase_sha256(o.sha256) || (!o.expected_sha256.empty() && !lowercase_sha256(o.expected_sha256)))
    fail("overlay hashes must be lowercase SHA-256");
  {
    // The inner block frees the payload, which can be as large as 256 MiB, as soon as it is
    // hashed. Only its size is kept in the record, not the bytes.
    std::vector<uint8_t> payload;
    std::string error;
    if (!read_file(o.file, payload, &error)) fail(error);
    if (payload.empty()) fail("overlay payload is empty");
    if (fingerprint_bytes(payload.data(), payload.size()) != o.sha256)
      fail("overlay payload checksum failed");
    o.payload_size = payload.size();
  }
  // Written as a subtraction because offset + payload_size could itself wrap around and then look
  // small.
  if (o.offset > UINT64_MAX - o.payload_size) fail("overlay range overflows");
  o.order = lenient_integer(e, "order", index);
  read_conditions(e, out.options, o.feature, o.conditions, "overlay");
  if (has(e, "when_feature")) read_when_feature(e, out, o);
  out.overlays.push_back(std::move(o));
}

}  // namespace

bool lowercase_sha256(const std::string& text) {
  if (text.size() != 64) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Merges the two spellings of a condition, the when_option/when_value pair and the `when` table,
// into `conditions`, then checks the merged result once. `entry` is only the word that starts each
// error message, such as "overlay" or "plugin".
void read_conditions(const toml::value& element, const std::vector<ModOption>& options, const std::string& feature,
                     ModConditionMap& conditions, const std::string& entry) {
  const std::string when_option = optional<std::string>(element, "when_option", "");
  const std::string when_value = optional<std::string>(element, "when_value", "");
  // The two keys must be given together or not at all; an empty string counts as absent.
  if (when_option.empty() != when_value.empty()) fail(entry + " condition requires both when_option and when_value");
  if (!when_option.empty()) conditions[when_option] = when_value;
  if (has(element, "when")) {
    ModConditionMap pairs;  // key order, whatever the library's table order
    // Values must be TOML strings: `when = { hd = "true" }` is read, while a bare `true` makes
    // toml::get throw, which read_manifest reports as an error.
    for (const auto& kv : toml::find(element, "when").as_table()) pairs[kv.first] = toml::get<std::string>(kv.second);
    for (const auto& [key, value] : pairs) {
      // Naming the same option in both spellings is fine while the values agree. With when_option
      // "mode" and when_value "a", a table holding mode = "a" passes and mode = "b" fails.
      const auto it = conditions.find(key);
      if (it != conditions.end() && it->second != value) fail(entry + " has conflicting conditions for " + key);
      conditions[key] = value;
    }
  }
  for (const auto& [key, value] : conditions) {
    const ModOption* option = nullptr;
    // Both the feature and the id must match, so an entry cannot depend on an option of another
    // feature, even one with the same id.
    for (const ModOption& o : options) {
      if (o.feature == feature && o.id == key) {
        option = &o;
        break;
      }
    }
    if (!option) fail(entry + " references unknown option");
    if (!valid_option_value(*option, value)) fail(entry + " condition has invalid option value");
  }
}

void read_overlays(const Context& ctx, ModPackage& out) {
  if (const toml::array* overlays = array_of(ctx.root, "overlay")) {
    if (!ctx.feature_style) fail("disc overlays require explicit [[feature]] ownership");
    int64_t index = 0;
    for (const toml::value& e : *overlays) read_overlay(e, out, index++);
  }
  // Packages without overlays leave here, so the disc hash stays optional for them. Otherwise
  // every target needs one, and the empty default fails the 64-character test.
  if (out.overlays.empty()) return;
  for (const ModTarget& t : out.targets)
    if (!lowercase_sha256(t.disc_sha256))
      fail("feature disc overlays require an exact disc_sha256 on every [[target]]");
}

void read_plugins(const Context& ctx, ModPackage& out) {
  const toml::array* plugins = array_of(ctx.root, "plugin");
  if (!plugins) return;
  if (!ctx.feature_style) fail("plugins require explicit [[feature]] ownership");
  if (out.format_version < 5) fail("plugins require format_version 5");
  int64_t index = 0;
  for (const toml::value& e : *plugins) {
    ModPlugin p;
    p.feature = required<std::string>(e, "feature");
    if (!find_feature(out, p.feature)) fail("plugin references unknown feature");
    p.id = required<std::string>(e, "id");
    if (!valid_id(p.id)) fail("invalid plugin id");
    // The counter advances even when the entry gives its own order, so defaults follow the array
    // position. Three plugins with no order, order 10 and no order get 0, 10 and 2.
    p.order = lenient_integer(e, "order", index++);
    read_conditions(e, out.options, p.feature, p.conditions, "plugin");
    out.plugins.push_back(std::move(p));
  }
}

// Accepted only in manifests without a feature key. Their options all belong to the feature
// "legacy", which is why the conditions below are looked up under that name.
void read_derived_discs(const Context& ctx, ModPackage& out) {
  const toml::array* discs = array_of(ctx.root, "derived_disc");
  if (!discs) return;
  if (ctx.feature_style)
    fail("derived_disc is a legacy conversion artifact and may not be used by feature-style packages");
  for (const toml::value& e : *discs) {
    ModDerivedDisc d;
    d.kind = lenient_string(e, "kind", "vcdiff");
    const std::string patch = required<std::string>(e, "patch");
    d.patch_sha256 = required<std::string>(e, "patch_sha256");
    const int64_t output_size = required<int64_t>(e, "output_size");
    d.output_sha256 = required<std::string>(e, "output_sha256");
    if (d.kind != "vcdiff") fail("derived_disc kind must be vcdiff");
    if (!safe_archive_name(patch)) fail("derived_disc patch path is unsafe");
    if (!lowercase_sha256(d.patch_sha256) || !lowercase_sha256(d.output_sha256))
      fail("derived_disc hashes must be lowercase SHA-256");
    // Zero is refused along with negative sizes, and the test must precede the cast to unsigned.
    if (output_size <= 0) fail("derived_disc output_size must be positive");
    d.output_size = static_cast<uint64_t>(output_size);
    read_conditions(e, out.options, "legacy", d.conditions, "derived_disc");
    // Has to follow read_conditions, since it works from the merged map.
    mod_first_condition(d.conditions, d.when_option, d.when_value);
    d.patch = out.directory / patch;
    if (!resolves_inside(out.directory, d.patch)) fail("derived_disc patch path leaves the package folder");
    std::error_code ec;
    // With an error code passed in, a failed lookup returns false instead of throwing, and so is
    // reported as a missing asset. The patch is not read or hashed at this point, unlike an
    // overlay payload.
    if (!std::filesystem::is_regular_file(d.patch, ec)) fail("derived_disc patch asset is missing: " + patch);
    out.derived_discs.push_back(std::move(d));
  }
}

}  // namespace manifest
}  // namespace KestrovanV4
