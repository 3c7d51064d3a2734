// The overlay code-generation fingerprint: 32-bit FNV-1a over a fixed byte
// stream of every game.toml setting that changes generated overlay code. The
// value names the overlay cache directory, so every item, its order, its
// encoding and the sort orders below are a stored format: change nothing
// without meaning to invalidate every cache.
#include <algorithm>
#include <array>
#include <cstring>
#include <tuple>

#include "config/config_loader.h"

namespace KestrovanV4 {
namespace {

class ConfigHash {
 public:
  // A fixed text followed by one zero byte.
  void tag(const char* text) { bytes(text, std::strlen(text) + 1); }

  // Little-endian.
  void word(uint32_t v) {
    const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
    bytes(b, 4);
  }

  void flag(bool b) { word(b ? 1u : 0u); }

  // A set: sorted, duplicates removed, then its size and its values.
  void words(const char* name, std::vector<uint32_t> values) {
    tag(name);
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    counted(values);
  }

  // A count followed by the values.
  void counted(const std::vector<uint32_t>& values) {
    word(static_cast<uint32_t>(values.size()));
    for (uint32_t v : values) word(v);
  }

  // A list of records sorted by `key` (a tuple of unsigned fields), then its
  // size and each record's fields through `fields`.
  template <class Record, class Key, class Fields>
  void records(const char* name, std::vector<Record> list, Key key, Fields fields) {
    tag(name);
    std::sort(list.begin(), list.end(), [&](const Record& a, const Record& b) { return key(a) < key(b); });
    word(static_cast<uint32_t>(list.size()));
    for (const Record& r : list) fields(*this, r);
  }

  uint32_t value() const { return state_; }

 private:
  void bytes(const void* data, size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; ++i) state_ = (state_ ^ p[i]) * 16777619u;
  }

  uint32_t state_ = 2166136261u;
};

uint32_t u(int32_t v) { return static_cast<uint32_t>(v); }

}  // namespace

uint32_t overlay_codegen_config_hash(const GameConfig& c) {
  ConfigHash h;
  h.tag("kestrovan-overlay-config-v1");

  h.words("sprite_tag_funcs", c.sprite_tag_funcs);
  h.words("mod_function_entry_funcs", c.mod_function_entry_funcs);
  h.words("cull_bias", c.bias_sites);
  h.words("cull_range", c.range_sites);
  h.words("cull_a1", c.a1_sites);
  h.words("cull_screen_x", c.screen_x_sites);
  h.words("cull_slti", c.slti_sites);
  h.words("cull_slti_lower", c.slti_lower_sites);
  h.words("cull_bltz", c.bltz_sites);
  h.words("cull_negsub", c.negsub_sites);
  h.words("cull_vxrange", c.vxrange_sites);
  h.words("cull_depth", c.depth_sites);
  h.words("cull_plane_nx", c.plane_nx_sites);
  h.words("cull_xclip_load", c.xclip_load_sites);
  h.words("cull_nclip_keep", c.nclip_keep_sites);
  h.words("cull_nclip_exact", c.nclip_exact_sites);
  h.words("cull_branch_keep", c.branch_keep_sites);
  h.words("cull_w_imms", c.screen_w_imms);
  h.words("cull_h_imms", c.screen_h_imms);
  h.words("backdrop_x", c.backdrop_x_sites);
  h.words("backdrop_unsquash", c.backdrop_unsquash_funcs);

  h.tag("flags");
  h.flag(c.auto_screen_x);
  h.flag(c.auto_backdrop);
  h.word(c.bg2d_init_func);
  h.word(u(c.guard_pixels));
  h.word(u(c.activation_guard_pixels));

  h.records(
      "signed_x_bounds", c.signed_x_bound_sites,
      [](const WidescreenSignedBoundSite& s) { return std::make_tuple(s.address, s.expected); },
      [](ConfigHash& o, const WidescreenSignedBoundSite& s) {
        o.word(s.address);
        o.word(s.expected);
      });
  h.records(
      "cull_keep", c.cull_keep_sites,
      [](const WidescreenCullKeepSite& s) { return std::make_tuple(s.address, s.expected, u(s.result)); },
      [](ConfigHash& o, const WidescreenCullKeepSite& s) {
        o.word(s.address);
        o.word(s.expected);
        o.word(u(s.result));
      });
  h.records(
      "cull_angle", c.cull_angle_sites,
      [](const WidescreenAngleSite& s) { return std::make_tuple(s.address, s.expected); },
      [](ConfigHash& o, const WidescreenAngleSite& s) {
        o.word(s.address);
        o.word(s.expected);
      });
  h.records(
      "aspect_cone", c.aspect_cone_sites,
      [](const WidescreenAspectConeSite& s) { return std::make_tuple(s.address, s.expected); },
      [](ConfigHash& o, const WidescreenAspectConeSite& s) {
        o.word(s.address);
        o.word(s.expected);
        o.word(u(s.cosine_threshold));
        o.word(u(s.object_reg));
        o.word(u(s.x_reg));
        o.word(u(s.z_reg));
        o.word(u(s.y_reg));
        o.flag(s.queue_guard);
      });

  h.word(c.aspect_cone_forward_addr);
  h.word(u(c.aspect_cone_object_type_offset));
  h.word(u(c.aspect_cone_object_reg));
  h.word(u(c.aspect_cone_x_reg));
  h.word(u(c.aspect_cone_z_reg));
  h.word(u(c.aspect_cone_y_reg));
  h.word(u(c.aspect_cone_hysteresis_pixels));
  h.word(u(c.aspect_cone_queue_reserve));
  for (uint32_t a : c.aspect_cone_queue_count_addrs) h.word(a);
  for (int32_t n : c.aspect_cone_queue_capacities) h.word(u(n));
  for (uint32_t m : c.aspect_cone_queue_type_masks) h.word(m);

  // Patches are one site per physical address, whatever segment they name.
  h.records(
      "instruction_patches", c.patches,
      [](const RecompilerPatch& p) { return std::make_tuple(p.address & 0x1FFFFFFFu, p.expected, p.replacement); },
      [](ConfigHash& o, const RecompilerPatch& p) {
        o.word(p.address & 0x1FFFFFFFu);
        o.word(p.expected);
        o.word(p.replacement);
      });

  // Repeats are kept here: the list's multiplicity is part of the setting.
  h.tag("load_charge_batch");
  h.flag(c.load_charge_batch);
  std::vector<uint32_t> batch = c.load_charge_batch_funcs;
  std::sort(batch.begin(), batch.end());
  h.counted(batch);

  return h.value();
}

}  // namespace KestrovanV4
