// game.toml's widescreen tables: [widescreen], [[widescreen.signed_x_bound]],
// [widescreen.cull] with its keep, angle and aspect-cone tables,
// [widescreen.bg2d], [widescreen.backdrop] and [widescreen.dome].
//
// The steps run in a fixed order and the first failure ends the load, so the
// order below is also the order in which problems are reported.
#include <fmt/format.h>

#include "config/config_toml.h"

namespace KestrovanV4 {
namespace {

using toml::value;
using namespace detail;

// Clears the top three address bits, so the same memory seen through different segments compares
// equal: 0x80010000 and 0xA0010000 both become 0x00010000.
constexpr uint32_t kPhysMask = 0x1FFFFFFF;

// The primary opcode is the top six bits of a MIPS instruction word: 0x3C018001 >> 26 is 15, LUI.
uint32_t opcode(uint32_t word) { return word >> 26; }
// The low six bits select the operation only when the opcode is 0; in an immediate-form
// instruction they are part of the immediate, so test the opcode first.
uint32_t funct(uint32_t word) { return word & 0x3F; }

// A TOML integer that must lie in [lo, hi], compared before it is narrowed
// so that a huge value cannot wrap into the range.
bool in_range(const value& v, int64_t lo, int64_t hi, int64_t& out) {
  // `out` is written even when the result is false, so a caller may use it only after success or
  // after failing itself. 4294967296, for example, would narrow to 0 if it were cast before this
  // comparison.
  out = integer(v);
  return out >= lo && out <= hi;
}

// Fails when the physical form of `address` is already in `seen`; `message`
// holds two placeholders, the path and the address as written.
template <class Site>
void check_unique(const std::vector<Site>& seen, uint32_t address, const std::string& file, const char* message) {
  // Callers run this before they append the new site, otherwise it would match itself. Just the
  // list passed in is searched, so one address may still appear in lists of different kinds.
  for (const Site& s : seen)
    if ((s.address & kPhysMask) == (address & kPhysMask)) fail(fmt::format(fmt::runtime(message), file, address));
}

// Carries the target configuration and the file path through one pass over the tables. Values go
// straight into cfg_ as they are read, so a throw leaves it partly filled, and a key that is
// absent leaves the member's default. Several lists are appended to, so the reader expects a
// GameConfig whose widescreen members still hold their defaults; a second pass over the same one
// would meet its own sites as duplicates.
class WidescreenReader {
 public:
  WidescreenReader(const std::string& file, GameConfig& cfg) : file_(file), cfg_(cfg) {}

  // The main table comes first and the sub-tables follow, each of them optional. The backdrop and
  // dome tables hold nothing but hex lists, so they are read in place, and a given list replaces
  // the member whole.
  void read(const value& ws) {
    read_main(ws);
    if (const value* cull = lookup(ws, "cull")) read_cull(*cull);
    if (const value* bg = lookup(ws, "bg2d")) read_bg2d(*bg);
    if (const value* bd = lookup(ws, "backdrop")) {
      if (const value* v = lookup(*bd, "x_sites")) cfg_.backdrop_x_sites = hex_list(*v, "widescreen.backdrop.x_sites");
      if (const value* v = lookup(*bd, "unsquash_funcs"))
        cfg_.backdrop_unsquash_funcs = hex_list(*v, "widescreen.backdrop.unsquash_funcs");
    }
    if (const value* dome = lookup(ws, "dome"))
      if (const value* v = lookup(*dome, "call_sites"))
        cfg_.dome_call_sites = hex_list(*v, "widescreen.dome.call_sites");
  }

 private:
  // Puts the path of game.toml in front of the text. Messages that format an address call fail
  // directly and add the path themselves.
  [[noreturn]] void fail_at(const std::string& text) const { fail(fmt::format("{}: {}", file_, text)); }

  // An absent key leaves `member` as it was, so the defaults live in GameConfig alone. A value
  // that is present but not a boolean throws.
  static void flag(const value& t, const char* key, bool& member) {
    if (const value* v = lookup(t, key)) member = boolean(*v);
  }

  void read_main(const value& w) {
    if (const value* v = lookup(w, "sprite_tag_funcs"))
      cfg_.sprite_tag_funcs = hex_list(*v, "widescreen.sprite_tag_funcs");
    if (const value* v = lookup(w, "sprite_anchor_addr"))
      cfg_.sprite_anchor_addr = parse_hex(str(*v), "widescreen.sprite_anchor_addr");
    // An anchor of 0 stands for "not given", so writing "0x0" fails just as leaving the key out
    // does. An empty function list needs no anchor, and an anchor without functions is accepted.
    if (!cfg_.sprite_tag_funcs.empty() && cfg_.sprite_anchor_addr == 0)
      fail_at("[widescreen] sprite_tag_funcs requires sprite_anchor_addr");

    flag(w, "hud_sprt_squash", cfg_.hud_sprt_squash);
    flag(w, "auto_ui_squash", cfg_.auto_ui_squash);
    flag(w, "full_2d", cfg_.full_2d);
    flag(w, "gte_game_mode", cfg_.gte_game_mode);
    flag(w, "precise_nclip", cfg_.precise_nclip);

    const value* gate_addr = lookup(w, "gameplay_state_addr");
    const value* gate_values = lookup(w, "gameplay_state_values");
    // Compares presence, not values: the test is true when exactly one of the two keys exists.
    // After it, gate_addr being set implies that gate_values may be dereferenced too.
    if ((gate_addr == nullptr) != (gate_values == nullptr))
      fail_at("[widescreen] gameplay_state_addr and gameplay_state_values must be set together");
    if (gate_addr) {
      cfg_.gameplay_state_addr = parse_hex(str(*gate_addr), "widescreen.gameplay_state_addr");
      cfg_.gameplay_state_values = hex_list(*gate_values, "widescreen.gameplay_state_values");
      if (cfg_.gameplay_state_values.empty()) fail_at("[widescreen] gameplay_state_values must not be empty");
    }

    // This member defaults to true, so the key matters when it is false.
    flag(w, "native_wide", cfg_.native_wide);
    flag(w, "nw_hud_corners", cfg_.nw_hud_corners);

    const value* lo = lookup(w, "nw_left_hud_packet_lo");
    const value* hi = lookup(w, "nw_left_hud_packet_hi");
    // Tests the pointers rather than the parsed numbers, so a low bound of "0x0" still counts as
    // given.
    if ((lo == nullptr) != (hi == nullptr))
      fail_at("[widescreen] nw_left_hud_packet_lo and nw_left_hud_packet_hi must be set together");
    if (lo) {
      cfg_.nw_left_hud_packet_lo = parse_hex(str(*lo), "widescreen.nw_left_hud_packet_lo");
      cfg_.nw_left_hud_packet_hi = parse_hex(str(*hi), "widescreen.nw_left_hud_packet_hi");
      // Equal bounds are refused as well as reversed ones, so a given pair spans at least one
      // address: 0x1000 with 0x1000 fails, 0x1000 with 0x1004 passes.
      if (cfg_.nw_left_hud_packet_lo >= cfg_.nw_left_hud_packet_hi)
        fail_at("[widescreen] nw_left_hud_packet range is empty or reversed");
    }

    flag(w, "nw_backdrop", cfg_.nw_backdrop);
    flag(w, "clear_reveal", cfg_.clear_reveal);
    flag(w, "nw_flat_backdrop", cfg_.nw_flat_backdrop);
    flag(w, "nw_phase_backdrop", cfg_.nw_phase_backdrop);
    flag(w, "nw_textured_edges", cfg_.nw_textured_edges);
    if (const value* v = lookup(w, "nw_textured_edge_scale")) {
      int64_t n = 0;
      // in_range must run first because it fills `n` for the second test. A value of 50 passes the
      // outer range and is refused by the second test; 0, 100 and 400 pass both.
      if (!in_range(*v, 0, 400, n) || (n != 0 && n < 100))
        fail_at("[widescreen] nw_textured_edge_scale must be 0 or in [100, 400]");
      cfg_.nw_textured_edge_scale = static_cast<int32_t>(n);
    }
    flag(w, "nw_full_mirror", cfg_.nw_full_mirror);

    if (const value* list = lookup(w, "signed_x_bound")) {
      for (const value& t : list->as_array()) {
        WidescreenSignedBoundSite site;
        // toml::find throws when the key is missing, so both `address` and `expected` are required
        // in every entry.
        site.address = parse_hex(toml::find<std::string>(t, "address"), "widescreen.signed_x_bound.address");
        site.expected = parse_hex(toml::find<std::string>(t, "expected"), "widescreen.signed_x_bound.expected");
        // Opcode 15 is LUI; the register and the immediate of the word are not restricted.
        if (opcode(site.expected) != 15) fail_at("[[widescreen.signed_x_bound]] expected must be LUI");
        check_unique(cfg_.signed_x_bound_sites, site.address, file_,
                     "{}: duplicate [[widescreen.signed_x_bound]] address 0x{:08X}");
        cfg_.signed_x_bound_sites.push_back(site);
      }
    }

    flag(w, "offer", cfg_.offer);
    flag(w, "offer_ultrawide", cfg_.offer_ultrawide);
    flag(w, "adaptive_view", cfg_.adaptive_view);
  }

  void read_cull(const value& c) {
    // Pairs a key with the member it fills, so a further plain hex list needs just another row.
    // The row order decides which of two bad lists is reported.
    const std::pair<const char*, std::vector<uint32_t>*> lists[] = {
        {"bias_sites", &cfg_.bias_sites},
        {"range_sites", &cfg_.range_sites},
        {"a1_sites", &cfg_.a1_sites},
        {"screen_x_sites", &cfg_.screen_x_sites},
        {"slti_sites", &cfg_.slti_sites},
        {"slti_lower_sites", &cfg_.slti_lower_sites},
        {"bltz_sites", &cfg_.bltz_sites},
        {"negsub_sites", &cfg_.negsub_sites},
        {"vxrange_sites", &cfg_.vxrange_sites},
        {"depth_sites", &cfg_.depth_sites},
        {"plane_nx_sites", &cfg_.plane_nx_sites},
        {"xclip_load_sites", &cfg_.xclip_load_sites},
        {"nclip_keep_sites", &cfg_.nclip_keep_sites},
        {"nclip_exact_sites", &cfg_.nclip_exact_sites},
        {"branch_keep_sites", &cfg_.branch_keep_sites},
    };
    for (const auto& [key, list] : lists) site_list(c, key, *list);

    if (const value* keep = lookup(c, "keep")) {
      for (const value& t : keep->as_array()) {
        WidescreenCullKeepSite site;
        site.address = parse_hex(toml::find<std::string>(t, "address"), "widescreen.cull.keep.address");
        site.expected = parse_hex(toml::find<std::string>(t, "expected"), "widescreen.cull.keep.expected");
        // Kept at 64 bits until the 0-or-1 test below, so that a huge value cannot shrink into an
        // accepted one.
        const int64_t result = integer(toml::find(t, "result"));
        const uint32_t op = opcode(site.expected);
        // SLT and SLTU share opcode 0 with the other register-form instructions and are told apart
        // by funct 0x2A and 0x2B. SLTI and SLTIU have opcodes of their own, 10 and 11.
        const bool slt_reg = op == 0 && (funct(site.expected) == 0x2A || funct(site.expected) == 0x2B);
        if (op != 10 && op != 11 && !slt_reg) fail_at("[[widescreen.cull.keep]] expected must be SLT/SLTU/SLTI/SLTIU");
        if (result != 0 && result != 1) fail_at("[[widescreen.cull.keep]] result must be 0 or 1");
        site.result = static_cast<int32_t>(result);
        check_unique(cfg_.cull_keep_sites, site.address, file_,
                     "{}: duplicate [[widescreen.cull.keep]] address 0x{:08X}");
        cfg_.cull_keep_sites.push_back(site);
      }
    }

    if (const value* angle = lookup(c, "angle")) {
      for (const value& t : angle->as_array()) {
        WidescreenAngleSite site;
        site.address = parse_hex(toml::find<std::string>(t, "address"), "widescreen.cull.angle.address");
        site.expected = parse_hex(toml::find<std::string>(t, "expected"), "widescreen.cull.angle.expected");
        // Opcodes 8 and 9 are ADDI and ADDIU, and rs 0 is the zero register, which makes the
        // instruction a plain constant load. 0x24040200 gives op 9, rs 0 and imm 512 and is
        // accepted. The immediate is taken unsigned, so a negative one such as 0xFFFF reads as
        // 65535 and is refused.
        const uint32_t op = opcode(site.expected);
        const uint32_t rs = (site.expected >> 21) & 31;
        const uint32_t imm = site.expected & 0xFFFF;
        if ((op != 8 && op != 9) || rs != 0 || imm < 1 || imm > 1023)
          fail_at("[[widescreen.cull.angle]] expected must be ADDI/ADDIU rt,zero,imm with imm in [1, 1023]");
        // MIPS instructions are four bytes long and lie on multiples of four, so 0x80010002 cannot
        // be the address of one.
        if (site.address % 4 != 0)
          fail(fmt::format("{}: cull-angle address 0x{:08X} is not instruction-aligned", file_, site.address));
        check_unique(cfg_.cull_angle_sites, site.address, file_, "{}: duplicate cull-angle address 0x{:08X}");
        cfg_.cull_angle_sites.push_back(site);
      }
    }

    if (const value* cone = lookup(c, "aspect_cone")) read_aspect_cone(*cone);

    if (const value* v = lookup(c, "guard_pixels")) {
      int64_t n = 0;
      if (!in_range(*v, 0, 256, n)) fail_at("[widescreen.cull] guard_pixels must be in [0, 256]");
      cfg_.guard_pixels = static_cast<int32_t>(n);
    }
    if (const value* v = lookup(c, "activation_guard_pixels")) {
      int64_t n = 0;
      if (!in_range(*v, 0, 256, n)) fail_at("[widescreen.cull] activation_guard_pixels must be in [0, 256]");
      cfg_.activation_guard_pixels = static_cast<int32_t>(n);
    }

    // A given list replaces the default one, even when it is empty.
    if (c.contains("screen_w_imms")) cfg_.screen_w_imms.clear();
    // site_list appends, which is why the defaults are cleared first: without that, a given list
    // of 0x1E0 would end up as 0x140, 0x141, 0x1E0.
    site_list(c, "screen_w_imms", cfg_.screen_w_imms);
    if (c.contains("screen_h_imms")) cfg_.screen_h_imms.clear();
    site_list(c, "screen_h_imms", cfg_.screen_h_imms);

    flag(c, "auto_screen_x", cfg_.auto_screen_x);
    flag(c, "auto_backdrop", cfg_.auto_backdrop);
  }

  // Parses the whole array before touching `out`, so a bad entry throws with `out` unchanged. An
  // absent key adds nothing.
  static void site_list(const value& cull, const char* key, std::vector<uint32_t>& out) {
    if (const value* v = lookup(cull, key)) {
      const std::vector<uint32_t> values = hex_list(*v, fmt::format("widescreen.cull.{}", key));
      out.insert(out.end(), values.begin(), values.end());
    }
  }

  // One of the three per-queue hex arrays of the aspect cone; the key is
  // required.
  void three_values(const value& cone, const char* key, std::array<uint32_t, 3>& out) const {
    // A missing key or a value that is not an array raises the library's own error here; the
    // message below covers a wrong length.
    const auto& array = toml::find(cone, key).as_array();
    if (array.size() != 3)
      fail_at(fmt::format("[widescreen.cull.aspect_cone] {} must contain exactly three values", key));
    for (size_t i = 0; i < 3; ++i)
      out[i] = parse_hex(str(array[i]), fmt::format("widescreen.cull.aspect_cone.{}", key));
  }

  // A register of one cone site: the site's own value or the cone's.
  int32_t site_register(const value& site, const char* key, int32_t fallback) const {
    // The fallback was range-checked when the cone's registers were read, so a failure here comes
    // from the site's own value.
    int64_t n = fallback;
    if (const value* v = lookup(site, key)) n = integer(*v);
    if (n < 0 || n > 31) fail_at(fmt::format("[[widescreen.cull.aspect_cone.sites]] {} must be in [0, 31]", key));
    return static_cast<int32_t>(n);
  }

  // Works in stages: scalar keys are read, checked and stored, then the three queues, then the
  // sites. The sites must come last because they take the registers stored in cfg_ as their
  // defaults.
  void read_aspect_cone(const value& cone) {
    cfg_.aspect_cone_forward_addr =
        parse_hex(toml::find<std::string>(cone, "forward_addr"), "widescreen.cull.aspect_cone.forward_addr");
    // The required integers are all read before their ranges are tested, so a missing key is
    // reported ahead of an out-of-range one. They stay at 64 bits until the checks have passed.
    const int64_t type_offset = integer(toml::find(cone, "object_type_offset"));
    const int64_t regs[4] = {integer(toml::find(cone, "object_reg")), integer(toml::find(cone, "x_reg")),
                             integer(toml::find(cone, "z_reg")), integer(toml::find(cone, "y_reg"))};
    // Optional; a value that is not an integer counts as 0.
    auto optional_int = [&](const char* key) -> int64_t {
      const value* v = lookup(cone, key);
      return v && v->is_integer() ? v->as_integer() : 0;
    };
    const int64_t hysteresis = optional_int("hysteresis_pixels");
    const int64_t reserve = optional_int("queue_reserve");

    if (type_offset < 0 || type_offset > 65535)
      fail_at("[widescreen.cull.aspect_cone] object_type_offset must be in [0, 65535]");
    for (int64_t r : regs)
      if (r < 0 || r > 31) fail_at("[widescreen.cull.aspect_cone] register indices must be in [0, 31]");
    if (hysteresis < 0 || hysteresis > 256 || reserve < 0 || reserve > 256)
      fail_at("[widescreen.cull.aspect_cone] hysteresis_pixels and queue_reserve must be in [0, 256]");
    // MIPS halfword loads need an even address, so a set lowest bit is refused.
    if (cfg_.aspect_cone_forward_addr & 1)
      fail_at("[widescreen.cull.aspect_cone] forward_addr must be halfword-aligned");
    cfg_.aspect_cone_object_type_offset = static_cast<int32_t>(type_offset);
    cfg_.aspect_cone_object_reg = static_cast<int32_t>(regs[0]);
    cfg_.aspect_cone_x_reg = static_cast<int32_t>(regs[1]);
    cfg_.aspect_cone_z_reg = static_cast<int32_t>(regs[2]);
    cfg_.aspect_cone_y_reg = static_cast<int32_t>(regs[3]);
    cfg_.aspect_cone_hysteresis_pixels = static_cast<int32_t>(hysteresis);
    cfg_.aspect_cone_queue_reserve = static_cast<int32_t>(reserve);

    three_values(cone, "queue_count_addrs", cfg_.aspect_cone_queue_count_addrs);
    // The type is tested before as_array is called, so a scalar given here gets this message
    // instead of the library's type error.
    const value& caps = toml::find(cone, "queue_capacities");
    if (!caps.is_array() || caps.as_array().size() != 3)
      fail_at("[widescreen.cull.aspect_cone] queue_capacities must contain exactly three values");
    int64_t capacity[3] = {};
    for (size_t i = 0; i < 3; ++i) {
      const value& e = caps.as_array()[i];
      if (!e.is_integer()) fail_at("[widescreen.cull.aspect_cone] queue_capacities must contain exactly three values");
      capacity[i] = e.as_integer();
    }
    // Runs before the type masks are read, so a negative capacity is reported ahead of a bad mask.
    // Zero passes here and is refused by the range check in the per-queue loop.
    for (int64_t cap : capacity)
      if (cap < 0) fail_at("[widescreen.cull.aspect_cone] queue_capacities values must be non-negative");
    three_values(cone, "queue_type_masks", cfg_.aspect_cone_queue_type_masks);

    const auto& masks = cfg_.aspect_cone_queue_type_masks;
    // One queue is checked completely before the next, so a fault in queue 0 is reported ahead of
    // any in queue 1 or 2.
    for (size_t i = 0; i < 3; ++i) {
      if (cfg_.aspect_cone_queue_count_addrs[i] & 1)
        fail_at("[widescreen.cull.aspect_cone] queue_count_addrs values must be halfword-aligned");
      if (capacity[i] < 1 || capacity[i] > 32767)
        fail_at("[widescreen.cull.aspect_cone] queue_capacities values must be in [1, 32767]");
      // Keeps at least one entry outside the reserve: a reserve of 8 is refused for a capacity of
      // 8 and accepted for 9.
      if (reserve >= capacity[i])
        fail_at("[widescreen.cull.aspect_cone] queue_reserve must be smaller than every queue capacity");
      // Comparing the second mask with the first, and the third with both, covers all three pairs.
      // Masks 0x1, 0x6 and 0x4 fail at i == 2, because 0x4 & 0x7 is not zero. An empty mask
      // overlaps nothing and passes.
      if ((i == 1 && (masks[0] & masks[1])) || (i == 2 && (masks[2] & (masks[0] | masks[1]))))
        fail_at("[widescreen.cull.aspect_cone] queue_type_masks must not overlap");
      cfg_.aspect_cone_queue_capacities[i] = static_cast<int32_t>(capacity[i]);
    }

    const value* sites = lookup(cone, "sites");
    if (!sites) fail_at("[widescreen.cull.aspect_cone] requires at least one [[...sites]] entry");
    for (const value& t : sites->as_array()) {
      WidescreenAspectConeSite site;
      site.address = parse_hex(toml::find<std::string>(t, "address"), "widescreen.cull.aspect_cone.sites.address");
      site.expected = parse_hex(toml::find<std::string>(t, "expected"), "widescreen.cull.aspect_cone.sites.expected");
      // An SLT has no immediate to take the threshold from; an SLTI's
      // immediate is the default.
      int64_t threshold = 0;
      // The mask keeps the opcode, shift and funct fields and drops the three registers, so a
      // match means SLT with any registers. SLTU and SLTIU do not match, and the opcode test below
      // then refuses them.
      if ((site.expected & 0xFC0007FF) != 0x2A) {
        if (opcode(site.expected) != 10)
          fail_at("[[widescreen.cull.aspect_cone.sites]] expected must be signed SLTI or SLT");
        // Taken as an unsigned 16-bit value: 0x28420300 yields 768, while a negative immediate
        // becomes 32768 or more and fails the range check unless cosine_threshold replaces it.
        threshold = site.expected & 0xFFFF;
      }
      // An explicit threshold wins over the SLTI immediate. A value that is not an integer is
      // ignored, which for an SLT leaves 0 and so ends in the error below.
      if (const value* v = lookup(t, "cosine_threshold"); v && v->is_integer()) threshold = v->as_integer();
      if (threshold < 1 || threshold > 1023)
        fail_at(
            "[[widescreen.cull.aspect_cone.sites]] cosine_threshold must be in [1, 1023] (and is required for SLT)");
      site.cosine_threshold = static_cast<int32_t>(threshold);
      site.object_reg = site_register(t, "object_reg", cfg_.aspect_cone_object_reg);
      site.x_reg = site_register(t, "x_reg", cfg_.aspect_cone_x_reg);
      site.z_reg = site_register(t, "z_reg", cfg_.aspect_cone_z_reg);
      site.y_reg = site_register(t, "y_reg", cfg_.aspect_cone_y_reg);
      const value* guard = lookup(t, "queue_guard");
      // Unlike the keys read through `flag`, a value of the wrong type does not throw here; it
      // counts as true, like an absent key.
      site.queue_guard = guard && guard->is_boolean() ? guard->as_boolean() : true;
      if (site.address % 4 != 0)
        fail(fmt::format("{}: aspect-cone address 0x{:08X} is not instruction-aligned", file_, site.address));
      check_unique(cfg_.aspect_cone_sites, site.address, file_, "{}: duplicate aspect-cone address 0x{:08X}");
      cfg_.aspect_cone_sites.push_back(site);
    }
  }

  // Errors raised in this table begin with the dotted key name rather than the path of game.toml.
  // Keys that are absent keep the defaults of GameConfig, some of which are nonzero.
  void read_bg2d(const value& b) {
    auto hex = [&](const char* key, uint32_t& member) {
      if (const value* v = lookup(b, key)) member = parse_hex(str(*v), fmt::format("widescreen.bg2d.{}", key));
    };
    // For TOML integers, where the hex helper takes strings. Zero is refused, and the upper bound
    // is the largest uint32_t, so the cast loses nothing.
    auto positive = [&](const char* key, uint32_t& member) {
      if (const value* v = lookup(b, key)) {
        int64_t n = 0;
        if (!in_range(*v, 1, 4294967295LL, n))
          fail(fmt::format("widescreen.bg2d.{} must be a positive 32-bit integer", key));
        member = static_cast<uint32_t>(n);
      }
    };
    hex("count_site", cfg_.bg2d_count_site);
    hex("startcol_site", cfg_.bg2d_startcol_site);
    hex("startx_site", cfg_.bg2d_startx_site);
    hex("stream_left_site", cfg_.bg2d_stream_left_site);
    hex("stream_right_site", cfg_.bg2d_stream_right_site);
    hex("bufbase_site", cfg_.bg2d_bufbase_site);
    hex("cap_site", cfg_.bg2d_cap_site);
    hex("layer_base", cfg_.bg2d_layer_base);
    hex("ring_base", cfg_.bg2d_ring_base);
    hex("map_size_addr", cfg_.bg2d_map_size_addr);
    hex("layer_stride_addr", cfg_.bg2d_layer_stride_addr);
    positive("ring_cols", cfg_.bg2d_ring_cols);
    positive("layer_count", cfg_.bg2d_layer_count);
    positive("layer_struct_stride", cfg_.bg2d_layer_struct_stride);
    positive("packet_cap", cfg_.bg2d_packet_cap);
    // A power of two has a single bit set, so 64 & 63 is 0 while 48 & 47 is 32 and fails. Zero
    // would slip through this test, but `positive` has already refused it. The check also runs on
    // the default when the key is absent.
    if ((cfg_.bg2d_ring_cols & (cfg_.bg2d_ring_cols - 1)) != 0)
      fail("widescreen.bg2d.ring_cols must be a power of two");
    hex("init_func", cfg_.bg2d_init_func);
  }

  // Both members are references, so the path and the configuration must outlive the reader.
  const std::string& file_;
  GameConfig& cfg_;
};

}  // namespace

// The reader is a temporary that lives until the end of this statement, well within the lifetime
// of the arguments it refers to. Exceptions pass through to the caller, who should then discard
// `cfg`.
void read_widescreen_tables(const value& widescreen, const std::string& file, GameConfig& cfg) {
  WidescreenReader(file, cfg).read(widescreen);
}

}  // namespace KestrovanV4
