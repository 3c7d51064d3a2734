// The mod package model: one installed package as its manifest.toml declares
// it, the user's selection for one package, and the manifest reader.
//
// Every record is a plain value: it owns all its members, refers to other
// records only by id, and copies and moves member by member. Texts are byte
// strings compared byte for byte; maps order their keys by byte comparison.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace KestrovanV4 {

struct ModResolution;

// --- Enumerations (32-bit values) -------------------------------------------

// What a patch or overlay changes. The manifest writes "main_exe",
// "disc_raw" (or its alias "disc") and "disc_user".
enum class ModPatchTarget : int32_t { main_exe = 0, disc_raw = 1, disc_user = 2 };

// How an option value is turned into bytes.
enum class ModValueEncoding : int32_t { u8 = 0, u16le = 1, u32le = 2, mips_lui_ori_u32 = 3 };

enum class ModIntegerPredicateOp : int32_t { eq = 0, ne = 1, lt = 2, le = 3, gt = 4, ge = 5 };

// Manifest texts "boolean", "choice", "integer".
enum class ModOptionType : int32_t { boolean = 0, choice = 1, integer = 2 };

enum class ModConstraintKind : int32_t { ordered_integer = 0, requires_feature = 1 };

enum class ModConstraintDirection : int32_t { nondecreasing = 0, nonincreasing = 1 };

// Bytes written by an encoding: one byte, a little-endian 16- or 32-bit
// word, or the two 32-bit words of a MIPS LUI/ORI pair whose immediates carry
// the upper and lower halves of the value.
constexpr uint32_t mod_value_encoding_width(ModValueEncoding e) {
  switch (e) {
    case ModValueEncoding::u8: return 1;
    case ModValueEncoding::u16le: return 2;
    case ModValueEncoding::u32le: return 4;
    case ModValueEncoding::mips_lui_ori_u32: return 8;
  }
  return 0;
}

// Largest value an encoding can carry.
constexpr uint64_t mod_value_encoding_max(ModValueEncoding e) {
  switch (e) {
    case ModValueEncoding::u8: return 0xFF;
    case ModValueEncoding::u16le: return 0xFFFF;
    case ModValueEncoding::u32le: return 0xFFFFFFFF;
    case ModValueEncoding::mips_lui_ori_u32: return 0xFFFFFFFF;
  }
  return 0;
}

// --- Package records ----------------------------------------------------------

// Option id -> wanted value text.
using ModConditionMap = std::map<std::string, std::string>;

// The first condition in key order (byte order of the option ids) into the
// `when_option`/`when_value` pair a patch or derived disc carries beside its
// map; both empty when there is none.
inline void mod_first_condition(const ModConditionMap& conditions, std::string& when_option,
                                std::string& when_value) {
  if (conditions.empty()) {
    when_option.clear();
    when_value.clear();
  } else {
    when_option = conditions.begin()->first;
    when_value = conditions.begin()->second;
  }
}

struct ModAuthorLink {
  std::string name;  // the link's label, unique within the package
  std::string url;   // starts with "https://" or "http://"
};

struct ModTarget {
  std::string game_id;      // "*" for any game
  std::string exe_sha256;   // empty: any executable
  std::string disc_sha256;  // empty: any disc
};

struct ModRequirement {
  std::string id;             // the required package
  std::string version = "*";  // a version constraint
};

struct ModFeature {
  std::string id;
  std::string name;
  std::string author;
  std::string description;
  std::string group = "General";
  bool default_enabled = false;
  bool hidden = false;
  // Set only on the one synthetic feature "legacy" of a package that declares
  // no features; that feature follows the package's own switch.
  bool legacy = false;
};

struct ModOptionChoice {
  std::string value;  // the text stored in a selection
  std::string label;
};
// The same record under its shorter name.
using ModChoice = ModOptionChoice;

struct ModOption {
  std::string feature;  // owning feature id
  std::string id;
  std::string label;
  std::string description;
  std::string group = "General";
  ModOptionType type = ModOptionType::boolean;
  // Canonical text: "true"/"false", one of the choice values, or the
  // shortest decimal form of an integer.
  std::string default_value;
  int64_t min = 0;
  int64_t max = 0;
  int64_t step = 1;
  std::vector<ModOptionChoice> choices;
  std::string disabled_by;  // a boolean option of the same feature, or empty
};

struct ModResource {
  std::string feature;
  std::string id;
  std::string label;
  std::string description;
  std::string file_patterns;
  std::string file_description;
  std::string format = "file";  // "file", "directory" or "folder" as written
  bool required = false;
};

struct ModConstraint {
  std::string feature;
  ModConstraintKind kind = ModConstraintKind::ordered_integer;
  ModConstraintDirection direction = ModConstraintDirection::nondecreasing;
  std::vector<std::string> options;  // ordered_integer: compared in list order
  std::string requires_feature;      // requires_feature: must be enabled
  std::string requires_option;       // may be empty ...
  std::string requires_value;        // ... together with this
};

struct ModPatchField {
  uint64_t offset = 0;           // inside the patch's guard
  std::vector<uint8_t> replace;  // a literal span; empty for a value span
  std::string option;            // the integer option of a value span
  ModValueEncoding encoding = ModValueEncoding::u8;
  int64_t addend = 0;
};

struct ModPatch {
  std::string feature;
  ModPatchTarget target = ModPatchTarget::main_exe;
  // The guest address for main_exe, the byte offset in the raw or user-data
  // sector space otherwise.
  uint64_t address = 0;
  std::vector<uint8_t> expected;  // the guard: bytes that must be present
  // Exactly one of the three forms is in use: a literal `replace`, a value
  // taken from `replace_from_option`, or sparse `fields`.
  std::vector<uint8_t> replace;
  std::string replace_from_option;
  ModValueEncoding replace_from_encoding = ModValueEncoding::u8;
  int64_t replace_from_offset = 0;  // never negative
  int64_t replace_from_addend = 0;
  bool omit_when_default = false;
  // The first entry of `conditions` in key order, or both empty.
  std::string when_option;
  std::string when_value;
  ModConditionMap conditions;
  bool has_when_integer = false;
  std::string when_integer_option;
  ModIntegerPredicateOp when_integer_op = ModIntegerPredicateOp::eq;
  int64_t when_integer_value = 0;
  std::vector<ModPatchField> fields;
  int64_t order = 0;
};

struct ModOverlay {
  std::string feature;
  ModPatchTarget target = ModPatchTarget::disc_raw;  // disc_raw or disc_user
  uint64_t offset = 0;
  std::filesystem::path file;   // the package directory joined with the name
  std::string sha256;           // of the payload
  std::string expected_sha256;  // of the stock bytes covered, or empty
  uint64_t payload_size = 0;    // measured when the manifest was read
  ModConditionMap conditions;
  bool has_when_feature = false;
  std::string when_feature_package;
  std::string when_feature_feature;
  bool when_feature_enabled = true;
  int64_t order = 0;
};

struct ModPlugin {
  std::string feature;
  std::string id;  // a registered activation plugin
  ModConditionMap conditions;
  int64_t order = 0;
};

// Belongs to the synthetic legacy feature, so it has no feature member.
struct ModDerivedDisc {
  std::string kind;             // "vcdiff"
  std::filesystem::path patch;  // the package directory joined with the name
  std::string patch_sha256;
  uint64_t output_size = 0;
  std::string output_sha256;
  std::string when_option;
  std::string when_value;
  ModConditionMap conditions;
};

// One package as read from its manifest; every list keeps manifest order.
struct ModPackage {
  int32_t format_version = 0;
  std::string id;
  std::string version;
  std::string name;
  std::string author;
  std::vector<ModAuthorLink> author_links;
  std::string description;
  std::string license;
  std::string source_name;
  std::string source_url;
  std::string resolver = "declarative";
  std::string save_compatibility = "shared";
  std::filesystem::path directory;  // the folder that holds manifest.toml
  std::vector<ModTarget> targets;
  std::vector<ModRequirement> dependencies;
  std::vector<std::string> conflicts;
  std::vector<ModFeature> features;
  std::vector<ModOption> options;
  std::vector<ModConstraint> constraints;
  std::vector<ModPatch> patches;
  std::vector<ModOverlay> overlays;
  std::vector<ModPlugin> plugins;
  std::vector<ModResource> resources;
  std::vector<ModDerivedDisc> derived_discs;
};

// --- Selection records --------------------------------------------------------

// The selection of one feature of a feature-style package.
struct ModFeatureSelection {
  std::optional<bool> enabled;  // absent: the feature's default_enabled
  std::map<std::string, std::string> values;     // option id -> value text
  std::map<std::string, std::string> resources;  // resource id -> UTF-8 path
};

// The selection of one package; a default record means nothing is chosen.
struct ModSelection {
  bool enabled = false;  // the switch of a legacy package
  std::string version;   // empty: the highest installed version
  std::map<std::string, std::string> values;  // legacy package option values
  std::map<std::string, ModFeatureSelection> features;
};

// Package id -> (version text -> package).
using ModInstalledMap = std::map<std::string, std::map<std::string, ModPackage>>;

// --- Ids and the manifest reader ------------------------------------------------

// 1 to 96 bytes of a-z, 0-9, '-', '.', '_', neither starting nor ending with
// '.'. The rule of every package, feature, option, resource and plugin id.
bool valid_id(const std::string& text);

// The package store: the mods root, every installed package version read
// from packages/<id>/<version>/manifest.toml, and the user's selections kept
// in state.toml. Fallible operations answer false and, when `error` is given,
// set it to the reason; on true they leave it untouched.
class ModPackageManager {
 public:
  explicit ModPackageManager(std::filesystem::path root = {});

  // A new mods root; both maps are emptied.
  void set_root(std::filesystem::path root);
  const std::filesystem::path& root() const { return root_; }

  // Rebuilds the installed map from packages/ (selections stay). A manifest
  // that cannot be read is skipped with one warning line on stderr; one whose
  // id or version differs from its folders fails the scan.
  bool scan(std::string* error);
  // Deletes one installed version folder, refusing the active version and a
  // version an enabled package depends on.
  bool remove_version(const std::string& id, const std::string& version, std::string* error);

  // Installs a package from a ZIP archive: checked, extracted into
  // .staging/install-<CRC-32> under the root and published as
  // packages/<id>/<version>, then entered into the installed map. On failure
  // nothing this call created is left behind; the outputs are written only on
  // success.
  bool install_archive(const std::filesystem::path& archive, std::string* installed_id,
                       std::string* installed_version, std::string* error);

  // Replaces the selections with the content of state.toml (none when the
  // file is absent).
  bool load_state(std::string* error);
  // Writes the selections to state.toml through state.toml.tmp.
  bool save_state(std::string* error) const;

  // The mod plan for this game, executable and disc image: the active
  // packages in dependency order and everything they write, overlay, derive,
  // activate and select. Every problem is an error in the plan, which is then
  // empty; nothing is thrown and the manager is unchanged.
  ModResolution resolve(const std::string& game_id, const std::string& exe_sha256,
                        const std::string& disc_sha256) const;

  // Selection queries: the installed version the package's selection
  // chooses (a default selection when none is stored; nothing is created).
  const ModPackage* selected_package(const std::string& package_id) const;
  const ModFeature* selected_feature(const std::string& package_id, const std::string& feature_id) const;
  bool feature_enabled(const std::string& package_id, const std::string& feature_id) const;
  // For a legacy package the feature id is "legacy".
  std::string feature_option_value(const std::string& package_id, const std::string& feature_id,
                                   const std::string& option_id) const;
  std::filesystem::path feature_resource_path(const std::string& package_id, const std::string& feature_id,
                                              const std::string& resource_id) const;

  // Selection setters. Each checks the change against the chosen installed
  // package and, for feature switches and options, applies requirements or
  // switches off what lost them on a copy, checks the package's constraints
  // and only then stores it. Nothing is written to state.toml (save_state
  // does that); a refused change leaves the selection as it was.
  bool set_enabled(const std::string& package_id, bool enabled, std::string* error);
  bool select_version(const std::string& package_id, const std::string& version, std::string* error);
  bool set_option(const std::string& package_id, const std::string& option_id, const std::string& value,
                  std::string* error);
  bool set_feature_option(const std::string& package_id, const std::string& feature_id,
                          const std::string& option_id, const std::string& value, std::string* error);
  bool set_feature_enabled(const std::string& package_id, const std::string& feature_id, bool enabled,
                           std::string* error);
  bool set_feature_resource_path(const std::string& package_id, const std::string& feature_id,
                                 const std::string& resource_id, const std::filesystem::path& path,
                                 std::string* error);

  const ModInstalledMap& installed() const { return installed_; }
  const std::map<std::string, ModSelection>& selections() const { return selections_; }

  // Reads one manifest.toml into `out`. False with `error` (when given) set to
  // the manifest path, ": " and the reason; `out` then holds a partial read.
  // Never throws.
  static bool read_manifest(const std::filesystem::path& manifest, ModPackage& out, std::string* error);

 private:
  friend struct ModPackageManagerTestAccess;

  std::filesystem::path root_;
  ModInstalledMap installed_;
  std::map<std::string, ModSelection> selections_;
};

}  // namespace KestrovanV4
