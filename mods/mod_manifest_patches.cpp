// The manifest's guarded byte patches: where they apply, their guard and one
// of three replacement forms (literal bytes, an encoded option value, or
// sparse fields), with the range rules of guest memory and disc sectors.
#include <set>
#include <utility>

#include "mods/mod_manifest_sections.h"
#include "mods/mod_patch_encoding.h"
#include "mods/mod_selection.h"

namespace KestrovanV4 {
namespace manifest {

namespace {

// One past the highest 32-bit value: the exclusive end of guest addresses in check_range, and the
// exclusive limit for a disc sector index.
constexpr uint64_t k4G = uint64_t(1) << 32;

// A half-open span of guard bytes a field owns.
struct RelativeRange {
  uint64_t offset;
  uint64_t length;
  // Strict comparisons let neighbours touch: offsets 0 and 2, each two bytes long, do not overlap.
  // The sums cannot wrap, because read_fields compares ranges only after both lie inside the
  // guard.
  bool overlaps(const RelativeRange& o) const { return offset < o.offset + o.length && o.offset < offset + length; }
};

// Tests presence whatever the value's type, unlike the lenient readers, which treat a wrongly
// typed value as absent. A `table` that is not a table raises the library's type error.
bool has(const toml::value& table, const char* key) { return table.as_table().count(key) != 0; }

// The first key of `table` not among `allowed`, or empty.
template <size_t N>
std::string unknown_key(const toml::value& table, const char* const (&allowed)[N]) {
  // With several unknown keys, the one reported depends on the table's own iteration order.
  for (const auto& kv : table.as_table()) {
    bool known = false;
    for (const char* a : allowed) known = known || kv.first == a;
    if (!known) return kv.first;
  }
  return {};
}

// Leaves in `o` a pointer to the option within `out`. It may be null when the result is false, so
// callers must fail before they dereference it.
bool integer_option(const ModPackage& out, const std::string& feature, const std::string& id, const ModOption*& o) {
  o = find_option(out, feature, id);
  return o && o->type == ModOptionType::integer;
}

// Reads the form in which one option value replaces part of the guard. Needs p.feature, p.target,
// p.address and p.expected already set, since the option lookup and the range and MIPS rules
// depend on them.
void read_replace_from(const toml::value& e, const ModPackage& out, ModPatch& p) {
  if (out.format_version < 2) fail("replace_from requires format_version 2");
  const toml::value& t = toml::find(e, "replace_from");
  static const char* const kKeys[] = {"option", "encoding", "offset", "addend", "omit_when_default"};
  if (const std::string k = unknown_key(t, kKeys); !k.empty()) fail("replace_from has unknown field: " + k);
  p.replace_from_option = required<std::string>(t, "option");
  const std::string encoding = required<std::string>(t, "encoding");
  // An offset of another TOML type also reads as 0. The sign is checked before the later cast to
  // unsigned, where a negative offset would become a huge one.
  p.replace_from_offset = lenient_integer(t, "offset", 0);
  if (p.replace_from_offset < 0) fail("replace_from offset must not be negative");
  p.replace_from_addend = lenient_integer(t, "addend", 0);
  p.omit_when_default = lenient_bool(t, "omit_when_default", false);

  const std::optional<ModValueEncoding> enc = parse_value_encoding(encoding);
  if (!enc) fail("replace_from encoding is unsupported");
  p.replace_from_encoding = *enc;
  const bool mips = *enc == ModValueEncoding::mips_lui_ori_u32;
  if ((mips || p.omit_when_default) && out.format_version < 3)
    fail("typed MIPS encodings and omit_when_default require format_version 3");
  const ModOption* o = nullptr;
  if (!integer_option(out, p.feature, p.replace_from_option, o))
    fail("replace_from must reference a same-feature integer option");
  // `len < at` is tested first so that `len - at` cannot wrap. With an 8-byte guard, a u32le value
  // fits at offset 4, but at offset 5 only 3 bytes remain and it fails.
  const uint64_t len = p.expected.size(), at = static_cast<uint64_t>(p.replace_from_offset);
  if (len < at || len - at < mod_value_encoding_width(*enc)) fail("replace_from value exceeds expected byte range");
  // Checks both ends of the option's range, so each value within its bounds, plus the addend, is
  // encodable before a user has chosen one.
  if (!option_range_fits_encoding(*o, *enc, p.replace_from_addend))
    fail("replace_from option range/addend does not fit encoding");
  // In this form the instruction pair must be the whole guard; a pair inside a longer guard has to
  // be written as a sparse field instead.
  if (mips) {
    if (p.target != ModPatchTarget::main_exe || len != 8 || p.address % 4 != 0 || p.replace_from_addend != 0 ||
        at != 0)
      fail(
          "typed MIPS LUI/ORI encoding requires one aligned complete main_exe instruction pair at offset zero "
          "without an addend");
    if (!mips_lui_ori_linked(p.expected, 0)) fail("typed MIPS encoding guard is not a linked LUI/ORI register pair");
  }
}

// Reads the form in which several spans of one guard are replaced and the other guard bytes belong
// to no field. Each field is checked against the guard and against the fields before it, so the
// finished list is free of overlaps and keeps manifest order.
void read_fields(const toml::value& e, const ModPackage& out, ModPatch& p) {
  if (out.format_version < 4) fail("sparse patch fields require format_version 4");
  const toml::array& fields = toml::find(e, "fields").as_array();
  if (fields.empty()) fail("sparse patch fields must not be empty");
  static const char* const kKeys[] = {"offset", "replace", "option", "encoding", "addend"};
  const uint64_t len = p.expected.size();
  std::vector<RelativeRange> taken;
  for (const toml::value& f : fields) {
    if (const std::string k = unknown_key(f, kKeys); !k.empty()) fail("sparse patch field has unknown field: " + k);
    const int64_t offset = lenient_integer(f, "offset", 0);
    if (offset < 0) fail("sparse patch field offset must not be negative");
    const bool literal = has(f, "replace");
    // Any one of the three keys marks the field as dynamic, so a stray addend beside a literal
    // replace is refused. A field with neither kind of key makes both flags false and fails the
    // same comparison.
    const bool dynamic = has(f, "option") || has(f, "encoding") || has(f, "addend");
    if (literal == dynamic) fail("sparse patch field requires exactly one of literal replace or option encoding");

    ModPatchField field;
    field.offset = static_cast<uint64_t>(offset);
    std::vector<RelativeRange> ranges;
    // Bytes the field needs inside the guard. This can exceed the bytes it owns in `ranges`: a
    // MIPS pair needs 8 but owns 4.
    uint64_t extent = 0;
    if (literal) {
      if (!parse_hex_bytes(required<std::string>(f, "replace"), field.replace) || field.replace.empty())
        fail("sparse patch literal field must be non-empty hex");
      extent = field.replace.size();
      ranges.push_back({field.offset, extent});
    } else {
      if (!has(f, "option") || !has(f, "encoding")) fail("sparse dynamic field requires option and encoding");
      field.option = required<std::string>(f, "option");
      const std::optional<ModValueEncoding> enc = parse_value_encoding(required<std::string>(f, "encoding"));
      if (!enc) fail("sparse dynamic field encoding is unsupported");
      field.encoding = *enc;
      field.addend = lenient_integer(f, "addend", 0);
      const ModOption* o = nullptr;
      if (!integer_option(out, p.feature, field.option, o))
        fail("sparse dynamic field must reference a same-feature integer option");
      if (!option_range_fits_encoding(*o, *enc, field.addend))
        fail("sparse dynamic field option range/addend does not fit encoding");
      extent = mod_value_encoding_width(*enc);
      if (*enc == ModValueEncoding::mips_lui_ori_u32) {
        // Alignment is judged on the final address, so a patch at 0x1002 may hold a pair at field
        // offset 2. Both terms come from non-negative int64 values, so their unsigned sum cannot
        // wrap. The guard test also refuses a pair that runs past the guard's end.
        if (p.target != ModPatchTarget::main_exe || field.addend != 0 || (p.address + field.offset) % 4 != 0 ||
            !mips_lui_ori_linked(p.expected, field.offset))
          fail("sparse typed MIPS field requires an aligned linked main_exe LUI/ORI guard without an addend");
        // Only the 16-bit immediates are owned, the low half of each little-endian word, matching
        // the bytes mod_write_encoded_value sets. Another field may therefore claim bytes 2-3 or
        // 6-7 of the pair.
        ranges.push_back({field.offset, 2});
        ranges.push_back({field.offset + 4, 2});
      } else {
        ranges.push_back({field.offset, extent});
      }
    }
    // Must come before the overlap test, whose additions rely on offsets bounded by the guard's
    // length.
    if (field.offset > len || len - field.offset < extent) fail("sparse patch field exceeds expected guard");
    for (const RelativeRange& r : ranges)
      for (const RelativeRange& t : taken)
        if (r.overlaps(t)) fail("sparse patch fields overlap");
    // Added only after the comparison; otherwise the field would collide with its own ranges.
    taken.insert(taken.end(), ranges.begin(), ranges.end());
    p.fields.push_back(std::move(field));
  }
}

// Checking the guard's extent is enough for all three forms, because a literal has the guard's
// length and the other two stay within it.
void check_range(const ModPatch& p) {
  const uint64_t len = p.expected.size();
  if (p.target == ModPatchTarget::main_exe) {
    // The first test keeps the address below 2^32, so the addition in the second cannot wrap. A
    // guard may end exactly at 2^32.
    if (p.address >= k4G || p.address + len > k4G) fail("main_exe patch exceeds 32-bit guest address space");
    return;
  }
  const uint64_t sector = p.target == ModPatchTarget::disc_raw ? 2352 : 2048;
  // A guard may end exactly on the boundary: for disc_user, 8 bytes at offset 2040 reach 2048 and
  // pass, while 9 bytes fail.
  if (p.address % sector + len > sector) fail("disc patch may not cross a sector boundary");
  if (p.address / sector >= k4G) fail("disc patch LBA exceeds runtime index range");
}

// Reads a numeric condition that the patch carries beside its text conditions. It needs p.feature,
// as the option must belong to the same feature.
void read_when_integer(const toml::value& e, const ModPackage& out, ModPatch& p) {
  if (out.format_version < 4) fail("when_integer requires format_version 4");
  const toml::value& t = toml::find(e, "when_integer");
  static const char* const kKeys[] = {"option", "op", "value"};
  if (const std::string k = unknown_key(t, kKeys); !k.empty()) fail("when_integer has unknown field: " + k);
  p.has_when_integer = true;
  p.when_integer_option = required<std::string>(t, "option");
  const std::optional<ModIntegerPredicateOp> op = parse_integer_predicate_op(required<std::string>(t, "op"));
  if (!op) fail("when_integer op must be eq, ne, lt, le, gt, or ge");
  p.when_integer_op = *op;
  p.when_integer_value = required<int64_t>(t, "value");
  const ModOption* o = nullptr;
  if (!integer_option(out, p.feature, p.when_integer_option, o))
    fail("when_integer must reference a same-feature integer option");
  const int64_t v = p.when_integer_value;
  if (v < o->min || v > o->max) fail("when_integer value is outside option bounds");
  // Equality needs a value the option can actually take, while ordering works with any value in
  // bounds: with min 0 and step 10, `lt 15` is accepted but `eq 15` is refused.
  if (*op == ModIntegerPredicateOp::eq || *op == ModIntegerPredicateOp::ne) {
    // The step test guards the modulo against division by zero. Unsigned subtraction gives the
    // right distance even where the signed one would overflow: min -10, value 5 and step 5 give
    // 15, which is on the grid.
    const bool on_grid =
        o->step > 0 &&
        (static_cast<uint64_t>(v) - static_cast<uint64_t>(o->min)) % static_cast<uint64_t>(o->step) == 0;
    if (!on_grid) fail("when_integer equality value is not selectable");
  }
}

}  // namespace

// Relies on features and options already being in `out`, since patches are checked against both. A
// patch is appended only once it has passed every rule, so a failure leaves just the earlier
// patches there.
void read_patches(const Context& ctx, ModPackage& out) {
  const toml::array* patches = array_of(ctx.root, "patch");
  if (!patches) return;
  int64_t index = 0;
  for (const toml::value& e : *patches) {
    ModPatch p;
    p.feature = ctx.feature_style ? required<std::string>(e, "feature") : std::string("legacy");
    if (!find_feature(out, p.feature)) fail("patch references unknown feature");

    const std::string target = required<std::string>(e, "target");
    int64_t where = 0;
    if (target == "main_exe") {
      p.target = ModPatchTarget::main_exe;
      where = required<int64_t>(e, "address");
      if (where < 0) fail("patch address is negative");
    } else if (target == "disc_raw" || target == "disc" || target == "disc_user") {
      p.target = target == "disc_user" ? ModPatchTarget::disc_user : ModPatchTarget::disc_raw;
      where = required<int64_t>(e, "offset");
      if (where < 0) fail("patch offset is negative");
    } else {
      fail("patch target must be main_exe, disc_raw, or disc_user");
    }
    p.address = static_cast<uint64_t>(where);

    if (!parse_hex_bytes(required<std::string>(e, "expected"), p.expected) || p.expected.empty())
      fail("patch expected must be non-empty hex");
    // Counted by presence before any form is read, so the final else below can only mean `fields`.
    const int forms = int(has(e, "replace")) + int(has(e, "replace_from")) + int(has(e, "fields"));
    if (forms != 1) fail("patch requires exactly one of replace, replace_from, or fields");
    if (has(e, "replace")) {
      // The guard is known to be non-empty here, so equal length also rules out an empty
      // replacement.
      if (!parse_hex_bytes(required<std::string>(e, "replace"), p.replace) || p.replace.size() != p.expected.size())
        fail("patch expected/replace must be equal-length non-empty hex");
    } else if (has(e, "replace_from")) {
      read_replace_from(e, out, p);
    } else {
      read_fields(e, out, p);
    }
    check_range(p);
    // Without an integer `order`, the patch takes its position in the array, so the third patch
    // gets 2. An explicit order does not shift the positions of later patches.
    p.order = lenient_integer(e, "order", index);
    read_conditions(e, out.options, p.feature, p.conditions, "patch");
    // Must follow read_conditions, because it copies the first entry of the merged map.
    mod_first_condition(p.conditions, p.when_option, p.when_value);
    if (has(e, "when_integer")) read_when_integer(e, out, p);
    out.patches.push_back(std::move(p));
    ++index;
  }
}

}  // namespace manifest
}  // namespace KestrovanV4
