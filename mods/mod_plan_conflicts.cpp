/*
 * Removes repeated entries from a collected plan and reports those that contradict each other.
 * mod_check_plan_conflicts rebuilds the plugin, write and overlay lists in that order, comparing
 * each candidate with the entries already kept, so the earlier entry stays and the later one is
 * dropped with an error. Overlays are also compared with the surviving writes, which is why the
 * writes have to be settled first. Entries may share bytes as long as they agree on them.
 */
#include <algorithm>
#include <cstdio>

#include "mods/mod_resolution.h"

namespace KestrovanV4 {

namespace {

// Names a single byte as a range with an exclusive end: address 0x10 reads as 0x10 to 0x11.
std::string byte_resource(ModPatchTarget target, uint64_t a) { return overlap_resource(target, a, 1, a, 1); }

// Accepts a full replacement as long as the guard, or sparse fields that are non-empty, ascending,
// disjoint and inside the guard. The comparisons below index the guard by owned addresses without
// bounds checks, so they depend on this.
bool well_formed(const ModResolution::Write& w) {
  if (w.expected.empty()) return false;
  if (w.fields.empty()) return w.replacement.size() == w.expected.size();
  if (!w.replacement.empty()) return false;
  // `next` is the end of the previous field. After a field at 0 of 2 bytes, offset 1 is refused as
  // overlapping and offset 2 is accepted as adjacent.
  uint64_t next = 0;
  for (const ModResolution::Write::Field& f : w.fields) {
    if (f.bytes.empty() || f.offset < next) return false;
    if (f.offset > w.expected.size() || f.bytes.size() > w.expected.size() - f.offset) return false;
    next = f.offset + f.bytes.size();
  }
  return true;
}

// Comparing by position is enough because well_formed has already forced ascending offsets.
bool same_fields(const ModResolution::Write& a, const ModResolution::Write& b) {
  if (a.fields.size() != b.fields.size()) return false;
  for (size_t i = 0; i < a.fields.size(); ++i)
    if (a.fields[i].offset != b.fields[i].offset || a.fields[i].bytes != b.fields[i].bytes) return false;
  return true;
}

// Lowest address inside both guards where they hold different bytes.
bool guard_mismatch(const ModResolution::Write& a, const ModResolution::Write& b, uint64_t& address) {
  // Guards at 100..107 and 104..111 are compared over 104..107; disjoint ones give lo >= hi and
  // the loop does not run. The caller must have matched the targets, since only addresses are
  // looked at here.
  const uint64_t lo = std::max(a.address, b.address);
  const uint64_t hi = std::min(a.address + a.expected.size(), b.address + b.expected.size());
  for (uint64_t x = lo; x < hi; ++x)
    if (a.expected[x - a.address] != b.expected[x - b.address]) {
      address = x;
      return true;
    }
  return false;
}

// Records a clash twice: as text in plan.errors and, with its parts kept separate, in
// plan.diagnostics.
struct Recorder {
  ModResolution& plan;
  void conflict(const std::string& resource, const std::string& what, const std::string& package,
                const std::string& feature, const std::string& other_package, const std::string& other_feature) {
    std::string message = package + "/" + feature + what + resource + " with " + other_package + "/" + other_feature;
    // This has to copy the message, because the next line moves it away.
    plan.errors.push_back(message);
    plan.diagnostics.push_back({std::move(message), resource, package, feature, other_package, other_feature});
  }
};

}  // namespace

// Gives the shared part of two ranges, which must overlap for the result to make sense: 0x100 and
// 0x104, each of length 8, give 0x104 to 0x108.
std::string overlap_resource(ModPatchTarget target, uint64_t a_start, uint64_t a_length, uint64_t b_start,
                             uint64_t b_length) {
  return std::string(mod_patch_target_name(target)) + ":0x" + mod_hex_number(std::max(a_start, b_start)) + "-0x" +
         mod_hex_number(std::min(a_start + a_length, b_start + b_length));
}

// A full write owns its whole range, even bytes it leaves as they were, while a sparse one owns
// just its fields. Two sparse writes can therefore interleave under one guard without overlapping.
void for_each_owned_span(const ModResolution::Write& write,
                         const std::function<void(uint64_t start, const std::vector<uint8_t>& bytes)>& fn) {
  if (write.fields.empty()) {
    fn(write.address, write.replacement);
    return;
  }
  for (const ModResolution::Write::Field& f : write.fields) fn(write.address + f.offset, f.bytes);
}

bool writes_overlap(const ModResolution::Write& a, const ModResolution::Write& b) {
  if (a.target != b.target) return false;
  bool hit = false;
  for_each_owned_span(a, [&](uint64_t as, const std::vector<uint8_t>& ab) {
    for_each_owned_span(b, [&](uint64_t bs, const std::vector<uint8_t>& bb) {
      // Spans that only touch do not overlap: 0..4 and 4..8 give 4 < 4, which is false.
      if (std::max(as, bs) < std::min(as + ab.size(), bs + bb.size())) hit = true;
    });
  });
  return hit;
}

// Expects writes on the same target. A difference in the guards counts even if both write the same
// byte. With ascending fields the address found is the lowest one.
bool write_overlap_mismatch(const ModResolution::Write& a, const ModResolution::Write& b, uint64_t& address) {
  bool found = false;
  for_each_owned_span(a, [&](uint64_t as, const std::vector<uint8_t>& ab) {
    for_each_owned_span(b, [&](uint64_t bs, const std::vector<uint8_t>& bb) {
      // Returning from the lambda ends only this callback, so the flag has to stop the remaining
      // spans.
      if (found) return;
      const uint64_t lo = std::max(as, bs);
      const uint64_t hi = std::min(as + ab.size(), bs + bb.size());
      for (uint64_t x = lo; x < hi; ++x) {
        const bool guard_differs = a.expected[x - a.address] != b.expected[x - b.address];
        if (guard_differs || ab[x - as] != bb[x - bs]) {
          address = x;
          found = true;
          return;
        }
      }
    });
  });
  return found;
}

void mod_check_plan_conflicts(ModResolution& plan) {
  Recorder rec{plan};

  // Two discs are an error even when they come from one package; the list itself stays unchanged.
  if (plan.derived_discs.size() > 1) {
    std::string names;
    for (const ModResolution::DerivedDisc& d : plan.derived_discs) names += (names.empty() ? "" : ", ") + d.package;
    plan.errors.push_back("more than one derived-disc provider is active: " + names);
  }

  std::vector<ModResolution::Plugin> plugins;
  for (ModResolution::Plugin& p : plan.plugins) {
    bool keep = true;
    for (const ModResolution::Plugin& a : plugins) {
      if (a.id != p.id) continue;
      keep = false;
      // The same feature naming a plugin twice is merged silently; a different owner is a
      // conflict.
      if (a.package != p.package || a.feature != p.feature)
        rec.conflict("plugin:" + p.id, " collides at ", p.package, p.feature, a.package, a.feature);
      break;
    }
    if (keep) plugins.push_back(std::move(p));
  }
  plan.plugins = std::move(plugins);

  std::vector<ModResolution::Write> writes;
  for (ModResolution::Write& w : plan.writes) {
    // Comes first because the comparisons below need well-formed writes.
    if (!well_formed(w)) {
      plan.errors.push_back(w.package + "/" + w.feature + ": resolver emitted invalid write");
      continue;
    }
    bool keep = true;
    for (const ModResolution::Write& a : writes) {
      if (a.target != w.target) continue;
      // An exact repeat is dropped without an error, even from another package.
      if (a.address == w.address && a.expected == w.expected && a.replacement == w.replacement && same_fields(a, w)) {
        keep = false;
        break;
      }
      uint64_t at = 0;
      // Memory cannot match both guards if they disagree anywhere, so this is a conflict even at
      // bytes neither write changes.
      if (guard_mismatch(a, w, at)) {
        rec.conflict(byte_resource(w.target, at), " has an incompatible guard at ", w.package, w.feature, a.package,
                     a.feature);
        keep = false;
        break;
      }
      if (writes_overlap(a, w) && write_overlap_mismatch(a, w, at)) {
        rec.conflict(byte_resource(w.target, at), " collides at ", w.package, w.feature, a.package, a.feature);
        keep = false;
        break;
      }
    }
    if (keep) writes.push_back(std::move(w));
  }
  plan.writes = std::move(writes);

  std::vector<ModResolution::Overlay> overlays;
  for (ModResolution::Overlay& o : plan.overlays) {
    bool keep = true;
    const uint64_t o_end = o.offset + o.payload.size();
    for (const ModResolution::Write& w : plan.writes) {
      if (w.target != o.target) continue;
      // UINT64_MAX stands for "no mismatch". Every owned span is visited, and the lowest differing
      // address is the one reported.
      uint64_t lowest = UINT64_MAX;
      for_each_owned_span(w, [&](uint64_t s, const std::vector<uint8_t>& bytes) {
        const uint64_t lo = std::max(s, o.offset);
        const uint64_t hi = std::min(s + bytes.size(), o_end);
        for (uint64_t x = lo; x < hi && x < lowest; ++x)
          if (o.payload[x - o.offset] != bytes[x - s]) {
            lowest = x;
            break;
          }
      });
      if (lowest != UINT64_MAX) {
        rec.conflict(byte_resource(o.target, lowest), " collides at ", o.package, o.feature, w.package, w.feature);
        keep = false;
        break;
      }
    }
    if (keep) {
      for (const ModResolution::Overlay& a : overlays) {
        if (a.target != o.target) continue;
        const uint64_t lo = std::max(a.offset, o.offset);
        const uint64_t hi = std::min(a.offset + a.payload.size(), o_end);
        if (lo >= hi) continue;
        // Overlays that overlap with equal bytes but differ in extent or expected hash are not
        // repeats; both stay.
        if (a.offset == o.offset && a.payload == o.payload && a.expected_sha256 == o.expected_sha256) {
          keep = false;
          break;
        }
        for (uint64_t x = lo; x < hi; ++x)
          if (a.payload[x - a.offset] != o.payload[x - o.offset]) {
            rec.conflict(byte_resource(o.target, x), " collides at ", o.package, o.feature, a.package, a.feature);
            keep = false;
            break;
          }
        if (!keep) break;
      }
    }
    if (keep) overlays.push_back(std::move(o));
  }
  plan.overlays = std::move(overlays);
}

}  // namespace KestrovanV4
