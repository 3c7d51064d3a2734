// Widescreen configuration, site tables, the automatic screen-cull detector,
// the GTE activity note, the precise-NCLIP decision and the debug record.
#include "gpu/gpu_ws.h"

#include <cstdio>
#include <cstdlib>

#include "core/frame_counter.h"
#include "core/interpreter_ws.h"
#include "core/memory.h"
#include "devices/mdec.h"
#include "gpu/gpu.h"
#include "gpu/gpu_ws_backdrop.h"
#include "gpu/gpu_ws_native_wide.h"
#include "gpu/ws_ui_group.h"
#include "gpu/ws_view_cone.h"

namespace {

// Drops the top three address bits, so 0x80010000 and 0xA0010000 both become 0x00010000 and match
// the same site.
constexpr uint32_t kPhysMask = 0x1FFFFFFF;
// Lies 1000 frames before frame 0 in wrapping arithmetic, so an event that has not happened yet
// has age 1000 at start, beyond the 2, 6 and 45 frame windows tested below.
constexpr uint32_t kStampNever = static_cast<uint32_t>(-1000);

// One list of physical guest addresses, replaced whole by its setter.
struct SiteList {
  // Configuration key named in the message when the list is too long.
  const char* key;
  uint32_t address[kWsSiteCap];
  int32_t n;

  // A null array empties the list. Addresses are masked as they are stored because has() masks the
  // queried pc the same way; an unmasked entry would not match.
  void store(const uint32_t* addresses, int count) {
    n = addresses ? ws_clamp_list(key, count, kWsSiteCap) : 0;
    for (int i = 0; i < n; ++i) address[i] = addresses[i] & kPhysMask;
  }

  int has(uint32_t pc) const {
    const uint32_t p = pc & kPhysMask;
    for (int i = 0; i < n; ++i)
      if (address[i] == p) return 1;
    return 0;
  }
};

SiteList ws_explicit_bias_sites{"[widescreen.cull] bias_sites", {}, 0};
SiteList ws_explicit_slti_sites{"[widescreen.cull] slti_sites", {}, 0};
SiteList ws_explicit_range_sites{"[widescreen.cull] range_sites", {}, 0};
SiteList ws_explicit_slti_lower_sites{"[widescreen.cull] slti_lower_sites", {}, 0};
SiteList ws_explicit_negsub_sites{"[widescreen.cull] negsub_sites", {}, 0};
SiteList ws_explicit_vxrange_sites{"[widescreen.cull] vxrange_sites", {}, 0};
SiteList ws_explicit_depth_sites{"[widescreen.cull] depth_sites", {}, 0};
SiteList ws_explicit_plane_nx_sites{"[widescreen.cull] plane_nx_sites", {}, 0};
SiteList ws_explicit_xclip_load_sites{"[widescreen.cull] xclip_load_sites", {}, 0};

// Parallel arrays: entry i of both describes one site, and ws_signed_bound_count is the length of
// both.
uint32_t ws_signed_bound_addr[kWsSiteCap];
uint32_t ws_signed_bound_expected[kWsSiteCap];
int32_t ws_signed_bound_count = 0;

int32_t flag(int on) { return on != 0 ? 1 : 0; }
int32_t clamp_pixels(int pixels) { return pixels < 0 ? 0 : (pixels > 256 ? 256 : pixels); }

// The major opcode sits in the top six bits: 10 is SLTI and 11 is SLTIU.
bool is_slti_or_sltiu(uint32_t word) {
  const uint32_t op = word >> 26;
  return op == 10 || op == 11;
}

int32_t s_force_2d = -1;  // -1 unread

}  // namespace

uint32_t ws_list_overflow = 0;

// Returns how many entries the caller may copy, which is what keeps the copy loops inside their
// fixed arrays. The first entries win and the dropped ones add up over all lists: count 10 with
// cap 8 adds 2 to ws_list_overflow and returns 8. Zero or negative counts give 0 without a
// message.
int ws_clamp_list(const char* key, int count, int cap) {
  if (count <= 0) return 0;
  if (count <= cap) return count;
  ws_list_overflow += static_cast<uint32_t>(count - cap);
  std::fprintf(stderr, "kestrovan runtime: widescreen: %s holds at most %d entries; keeping the first %d of %d\n", key,
               cap, cap, count);
  return cap;
}

int32_t ws_mode = 0;
int32_t ws_cfg_num = 4;
int32_t ws_cfg_den = 3;
int32_t ws_xnum = 1;
int32_t ws_xden = 1;
uint32_t ws_anchor_addr = 0;
int32_t ws_hud_sprt = 0;

int32_t ws_full_2d = 0;
int32_t ws_clear_reveal = 0;
int32_t ws_gte_game_mode_cfg = 0;
int32_t ws_precise_nclip_cfg = 0;
int32_t ws_auto_ui_squash = 0;
int32_t ws_cull_guard_pixels = 0;
int32_t ws_activation_guard_pixels = 0;
int32_t ws_auto_cull_on_cfg = 0;
int32_t ws_auto_backdrop_on_cfg = 0;
// Negative means no override. Zero is an override too, since ws_interp_hooks_rearm tests for >= 0.
int32_t ws_margin_override = -1;

uint32_t ws_gameplay_state_addr = 0;
uint32_t ws_gameplay_state_values[kWsGateValues];
int32_t ws_gameplay_state_value_count = 0;

int32_t ws_cull_w_imms[kWsCullImms] = {320, 321};
int32_t ws_cull_w_n = 2;
int32_t ws_cull_h_imms[kWsCullImms] = {224, 241};
int32_t ws_cull_h_n = 2;

WsCullKeepSite ws_cull_keep_sites[kWsSiteCap];
int32_t ws_cull_keep_n = 0;
WsAngleSite ws_angle_sites[kWsSiteCap];
int32_t ws_angle_n = 0;
uint64_t ws_angle_calls = 0;
uint64_t ws_angle_43_identity = 0;
uint32_t ws_angle_max_vanilla = 0;
uint32_t ws_angle_max_widened = 0;

uint32_t ws_gte_frame = 0xFFFFFFFF;
uint32_t ws_gte_count = 0;
uint32_t ws_gte_prev_verts = 0;
uint32_t ws_last_gte_stamp = kStampNever;
uint32_t ws_last_world3d_stamp = kStampNever;
uint32_t ws_sust_world3d_stamp = kStampNever;
uint32_t ws_last_tag_stamp = kStampNever;
uint32_t ws_last_3d_stamp = kStampNever;
uint32_t ws_sust_ovh_stamp = kStampNever;
uint32_t ws_ovh_prev = 0;

uint32_t ws_frame() { return static_cast<uint32_t>(s_frame_count); }

// ---- Setters ----------------------------------------------------------------

void ws_interp_hooks_rearm() {
  const SiteList* lists[] = {&ws_explicit_bias_sites,  &ws_explicit_slti_sites,       &ws_explicit_range_sites,
                             &ws_explicit_slti_lower_sites, &ws_explicit_negsub_sites, &ws_explicit_vxrange_sites,
                             &ws_explicit_depth_sites, &ws_explicit_plane_nx_sites,   &ws_explicit_xclip_load_sites};
  // The flag is worked out afresh from all the tables, so setters may run in any order as long as
  // one that changes an input calls this afterwards. A new kind of site has to be added here, or a
  // game that uses that kind alone leaves the hooks off.
  bool any = ws_auto_cull_on_cfg || ws_auto_backdrop_on_cfg || ws_signed_bound_count > 0 || ws_cull_keep_n > 0 ||
             ws_angle_n > 0 || ws_aspect_cone_n > 0 || ws_backdrop_site_count() > 0;
  for (const SiteList* l : lists) any = any || l->n > 0;
  // At 4:3 (mode 0) every hook gives the plain result, so a game's tables
  // cost the interpreter nothing until a wide aspect is configured; a margin
  // override widens even at 4:3.
  const bool wide = ws_mode != 0 || ws_margin_override >= 0;
  g_interp_ws_hooks = any && wide ? 1 : 0;
}

void gpu_ws_set_full_2d(int on) { ws_full_2d = flag(on); }
void gpu_ws_set_clear_reveal(int on) { ws_clear_reveal = flag(on); }
void gpu_ws_set_gte_game_mode(int on) { ws_gte_game_mode_cfg = flag(on); }

void gpu_ws_set_precise_nclip(int on) {
  // Stored before the call below, so that code it runs can see the new setting.
  ws_precise_nclip_cfg = flag(on);
  gpu_pgxp_rederive_enable();
}

// Clears the counters and sets the rank back to 0xFFFF (none) whether the feature goes on or off,
// so nothing gathered under the old setting is carried over.
void gpu_ws_set_auto_ui_squash(int on) {
  ws_ui_prepass_count = 0;
  ws_auto_ui_dense = 0;
  ws_auto_ui_candidate_count = 0;
  ws_auto_ui_transform_count = 0;
  ws_auto_ui_squash = flag(on);
  ws_ui_prepass_rank = 0xFFFF;
}

// A zero address or an empty value list leaves the gate unconfigured, and ws_frame_is_game_content
// then judges by recent drawing activity. The values are compared with the whole 32-bit word at
// the address.
void gpu_ws_set_gameplay_state_gate(uint32_t address, const uint32_t values[], int count) {
  ws_gameplay_state_addr = address;
  const int n = values ? ws_clamp_list("[widescreen] gameplay_state_values", count, kWsGateValues) : 0;
  ws_gameplay_state_value_count = n;
  for (int i = 0; i < n; ++i) ws_gameplay_state_values[i] = values[i];
}

void gpu_ws_set_cull_guard_pixels(int pixels) { ws_cull_guard_pixels = clamp_pixels(pixels); }
void gpu_ws_set_activation_guard_pixels(int pixels) { ws_activation_guard_pixels = clamp_pixels(pixels); }
void gpu_ws_set_margin_override(int pixels) {
  ws_margin_override = pixels;
  // The override counts as wide even in mode 0, so changing it can switch the interpreter hooks on
  // or off by itself.
  ws_interp_hooks_rearm();
}

// Replaces all three lists together: passing null or a zero count for one of them empties it and
// does not keep its old entries.
void gpu_ws_set_explicit_cull_sites(const uint32_t bias[], int n_bias, const uint32_t slti[], int n_slti,
                                    const uint32_t range[], int n_range) {
  ws_explicit_bias_sites.store(bias, n_bias);
  ws_explicit_slti_sites.store(slti, n_slti);
  ws_explicit_range_sites.store(range, n_range);
  ws_interp_hooks_rearm();
}

void gpu_ws_set_slti_lower_cull_sites(const uint32_t a[], int n) { ws_explicit_slti_lower_sites.store(a, n);
  ws_interp_hooks_rearm();
}
void gpu_ws_set_negsub_cull_sites(const uint32_t a[], int n) { ws_explicit_negsub_sites.store(a, n);
  ws_interp_hooks_rearm();
}
void gpu_ws_set_vxrange_cull_sites(const uint32_t a[], int n) { ws_explicit_vxrange_sites.store(a, n);
  ws_interp_hooks_rearm();
}
void gpu_ws_set_depth_cull_sites(const uint32_t a[], int n) { ws_explicit_depth_sites.store(a, n);
  ws_interp_hooks_rearm();
}
void gpu_ws_set_plane_nx_sites(const uint32_t a[], int n) { ws_explicit_plane_nx_sites.store(a, n);
  ws_interp_hooks_rearm();
}
void gpu_ws_set_xclip_load_sites(const uint32_t a[], int n) { ws_explicit_xclip_load_sites.store(a, n);
  ws_interp_hooks_rearm();
}

void gpu_ws_set_cull_keep_sites(const uint32_t addresses[], const uint32_t expected[], const uint32_t results[],
                                int count) {
  // The three arrays are read in step, so if one is missing the whole table becomes empty.
  // Non-zero results are stored as 1.
  const int n = (addresses && expected && results) ? ws_clamp_list("[[widescreen.cull.keep]]", count, kWsSiteCap) : 0;
  ws_cull_keep_n = n;
  for (int i = 0; i < n; ++i)
    ws_cull_keep_sites[i] = {addresses[i] & kPhysMask, expected[i], results[i] != 0 ? 1u : 0u};
  ws_interp_hooks_rearm();
}

void gpu_ws_set_angle_sites(const uint32_t addresses[], const uint32_t expected[], int count) {
  const int n = (addresses && expected) ? ws_clamp_list("[[widescreen.cull.angle]]", count, kWsSiteCap) : 0;
  ws_angle_n = n;
  for (int i = 0; i < n; ++i) ws_angle_sites[i] = {addresses[i] & kPhysMask, expected[i]};
  // The counters restart with the new table, so the debug record does not mix calls made under two
  // tables.
  ws_angle_calls = 0;
  ws_angle_43_identity = 0;
  ws_angle_max_vanilla = 0;
  ws_angle_max_widened = 0;
  ws_interp_hooks_rearm();
}

void gpu_ws_set_signed_x_bound_sites(const uint32_t addresses[], const uint32_t expected[], int count) {
  const int n = (addresses && expected) ? ws_clamp_list("[[widescreen.signed_x_bound]]", count, kWsSiteCap) : 0;
  ws_signed_bound_count = n;
  for (int i = 0; i < n; ++i) {
    ws_signed_bound_addr[i] = addresses[i] & kPhysMask;
    ws_signed_bound_expected[i] = expected[i];
  }
  ws_interp_hooks_rearm();
}

// Unlike the site setters, a null or empty list keeps the constants already in place, at first 320
// and 321 for width and 224 and 241 for height. The hooks flag is not recomputed because it does
// not depend on these values.
void gpu_ws_set_cull_imms(const int32_t w[], int n_w, const int32_t h[], int n_h) {
  if (w && n_w > 0) {
    ws_cull_w_n = ws_clamp_list("[widescreen.cull] screen_w_imms", n_w, kWsCullImms);
    for (int i = 0; i < ws_cull_w_n; ++i) ws_cull_w_imms[i] = w[i];
  }
  if (h && n_h > 0) {
    ws_cull_h_n = ws_clamp_list("[widescreen.cull] screen_h_imms", n_h, kWsCullImms);
    for (int i = 0; i < ws_cull_h_n; ++i) ws_cull_h_imms[i] = h[i];
  }
}

void gpu_ws_set_auto_hooks(int auto_screen_x, int auto_backdrop) {
  ws_auto_cull_on_cfg = flag(auto_screen_x);
  ws_auto_backdrop_on_cfg = flag(auto_backdrop);
  ws_interp_hooks_rearm();
}

// Stores the aspect and, in mode 1, derives the horizontal squash (4/3) / (num/den) as a reduced
// fraction. For 16:9 that is 36/48, which becomes 3/4; for 4:3 it is 12/12, which becomes 1/1.
// Other modes keep 1/1. The mode must be stored before ws_interp_hooks_rearm, which reads it.
void gpu_ws_configure(int num, int den, uint32_t anchor_addr, int hud_sprt, int mode) {
  ws_mode = mode;
  // Numerator and denominator fall back separately, and both end up positive, so the divisions
  // below cannot divide by zero.
  ws_cfg_num = num <= 0 ? 4 : num;
  ws_cfg_den = den <= 0 ? 3 : den;
  if (mode == 1) {
    int32_t a = 4 * ws_cfg_den;
    int32_t b = 3 * ws_cfg_num;
    int32_t x = a, y = b;
    // Euclid's algorithm, leaving the greatest common divisor in x. From 36 and 48 the pair goes
    // to (48, 36), (36, 12) and (12, 0), so x is 12.
    while (y != 0) {
      const int32_t r = x % y;
      x = y;
      y = r;
    }
    ws_xnum = a / x;
    ws_xden = b / x;
  } else {
    ws_xnum = 1;
    ws_xden = 1;
  }
  ws_anchor_addr = anchor_addr;
  ws_hud_sprt = hud_sprt;
  ws_interp_hooks_rearm();
  ws_nw_sync_target();
}

// ---- Lookups ------------------------------------------------------------------

int psx_ws_is_cull_bias_site(uint32_t pc) { return ws_explicit_bias_sites.has(pc); }
int psx_ws_is_cull_slti_site(uint32_t pc) { return ws_explicit_slti_sites.has(pc); }
int psx_ws_is_cull_range_site(uint32_t pc) { return ws_explicit_range_sites.has(pc); }
int psx_ws_is_cull_slti_lower_site(uint32_t pc) { return ws_explicit_slti_lower_sites.has(pc); }
int psx_ws_is_cull_negsub_site(uint32_t pc) { return ws_explicit_negsub_sites.has(pc); }
int psx_ws_is_cull_vxrange_site(uint32_t pc) { return ws_explicit_vxrange_sites.has(pc); }
int psx_ws_is_cull_depth_site(uint32_t pc) { return ws_explicit_depth_sites.has(pc); }
int psx_ws_is_cull_plane_nx_site(uint32_t pc) { return ws_explicit_plane_nx_sites.has(pc); }
int psx_ws_is_cull_xclip_load_site(uint32_t pc) { return ws_explicit_xclip_load_sites.has(pc); }

// Both the address and the instruction word must match, so different code loaded at the same
// address is not taken for the site.
int psx_ws_is_signed_x_bound_site(uint32_t pc, uint32_t word) {
  const uint32_t p = pc & kPhysMask;
  for (int i = 0; i < ws_signed_bound_count; ++i)
    if (ws_signed_bound_addr[i] == p && ws_signed_bound_expected[i] == word) return 1;
  return 0;
}

int psx_ws_is_cull_w_imm(int32_t value) {
  for (int i = 0; i < ws_cull_w_n; ++i)
    if (ws_cull_w_imms[i] == value) return 1;
  return 0;
}

int psx_ws_auto_cull_on() { return ws_auto_cull_on_cfg; }

// ---- Automatic screen-cull detection ----------------------------------------

namespace {

int is_cull_h_imm(int32_t value) {
  for (int i = 0; i < ws_cull_h_n; ++i)
    if (ws_cull_h_imms[i] == value) return 1;
  return 0;
}

// An SLTI or SLTIU whose zero-extended immediate is a screen-width constant.
bool is_width_compare(uint32_t word) {
  return is_slti_or_sltiu(word) && psx_ws_is_cull_w_imm(static_cast<int32_t>(word & 0xFFFF));
}

}  // namespace

// Reports a screen cull once the function compares against both a width and a height constant, in
// either order. With the default constants, an SLTI with 320 and another with 224 are enough,
// while 320 alone is not. An immediate found in both lists counts as a width.
int psx_ws_func_has_screen_cull(const uint32_t words[], int n) {
  if (n <= 0 || !words) return 0;
  bool width = false, height = false;
  for (int i = 0; i < n; ++i) {
    if (!is_slti_or_sltiu(words[i])) continue;
    const auto imm = static_cast<int32_t>(words[i] & 0xFFFF);
    if (psx_ws_is_cull_w_imm(imm)) {
      width = true;
    } else if (is_cull_h_imm(imm)) {
      height = true;
    }
    if (width && height) return 1;
  }
  return 0;
}

int psx_ws_cull_bltz_at(const uint32_t words[], int n, int i) {
  // The mask keeps the opcode and the rt field: opcode 1 with rt 0 is BLTZ, and the tested
  // register and branch offset are ignored.
  if (!words || i < 0 || i >= n || (words[i] & 0xFC1F0000) != 0x04000000) return 0;
  // A width compare in the delay slot.
  if (i + 1 < n && is_width_compare(words[i + 1])) return 1;
  if (i == 0) return 0;
  // x = a + b tested for x < 0, then a - b compared against the width.
  const uint32_t add = words[i - 1];
  // Opcode 0 with function 0x21 is ADDU. Its destination (bits 11 to 15) must be the register the
  // branch tests (bits 21 to 25), otherwise the sum is unrelated to the branch.
  if ((add & 0xFC00003F) != 0x21 || ((add >> 11) & 31) != ((words[i] >> 21) & 31)) return 0;
  // The subtraction may sit up to four words after the branch and the compare up to two words
  // after that, so nothing beyond word i + 6 is read, and n bounds both loops.
  for (int j = i + 1; j <= i + 4 && j < n; ++j) {
    // Function 0x23 is SUBU. The ten bits from bit 16 hold both source registers, so one
    // comparison demands the same a and b in the same order; b - a does not match.
    if ((words[j] & 0xFC00003F) != 0x23 || ((words[j] >> 16) & 0x3FF) != ((add >> 16) & 0x3FF)) continue;
    for (int k = j + 1; k <= j + 2 && k < n; ++k)
      if (is_width_compare(words[k])) return 1;
  }
  return 0;
}

// ---- GTE side -----------------------------------------------------------------

void psx_ws_note_gte_project(uint32_t count) {
  // The first projection of a new frame closes the old count. That total is kept as the previous
  // frame's only if the frames are adjacent: after projections in frame 100, the next ones in
  // frame 102 record 0, since frame 101 had none.
  const uint32_t f = ws_frame();
  if (ws_gte_frame != f) {
    ws_gte_prev_verts = ws_gte_frame + 1 == f ? ws_gte_count : 0;
    ws_gte_frame = f;
    ws_gte_count = 0;
  }
  ws_gte_count += count;
  if (ws_gte_game_mode_cfg) {
    // Fewer than three vertices so far do not mark the frame as 3D. Returning early also skips the
    // test below, which could not pass with so few.
    if (ws_gte_count < 3) return;
    ws_last_gte_stamp = f;
  }
  // Runs once per frame, when the count first reaches 48. The sustained stamp moves only if the
  // frame before got there too: 48 vertices in frames 10 and 11 set it to 11, while a single busy
  // frame leaves it alone.
  if (ws_gte_count >= 48 && ws_last_world3d_stamp != f) {
    if (ws_last_world3d_stamp + 1 == f) ws_sust_world3d_stamp = f;
    ws_last_world3d_stamp = f;
  }
}

int ws_force_2d() {
  // The environment is read on the first call and the answer cached, so later changes to the
  // variable have no effect. Only a value starting with '1' turns it on.
  if (s_force_2d < 0) {
    const char* v = std::getenv("PSX_WS_FORCE_2D");
    s_force_2d = (v && v[0] == '1') ? 1 : 0;
  }
  return s_force_2d;
}

namespace {

bool gate_configured() { return ws_gameplay_state_addr != 0 && ws_gameplay_state_value_count > 0; }

bool gate_matches() {
  const uint32_t word = psx_read_word(ws_gameplay_state_addr);
  for (int i = 0; i < ws_gameplay_state_value_count; ++i)
    if (ws_gameplay_state_values[i] == word) return true;
  return false;
}

// The unsigned difference makes a stamp later than the current frame fail as well: stamp 10 at
// frame 5 gives 0xFFFFFFFB, far above any window used here.
bool within(uint32_t stamp, uint32_t frames) { return ws_frame() - stamp <= frames; }

}  // namespace

// Frame number for which s_ws_fmv_cached holds the answer.
uint32_t s_ws_fmv_frame_cache = 0xFFFFFFFF;
int32_t s_ws_fmv_cached = 0;

// Decides whether the current frame is gameplay. A configured gate has a veto: without a match the
// answer is 0 even with full 2D on, and a match still needs a 2D or GTE setting or recent
// sustained overlay activity. Without a gate, the 2D settings win, then GTE game mode accepts
// projections up to 45 frames old or a tag up to 2 frames old, and otherwise a recent tag and
// sustained overlay activity are both required.
int ws_frame_is_game_content() {
  if (gate_configured()) {
    if (!gate_matches()) return 0;
    return ws_full_2d || ws_force_2d() || ws_gte_game_mode_cfg || within(ws_sust_ovh_stamp, 6);
  }
  if (ws_full_2d || ws_force_2d()) return 1;
  if (ws_gte_game_mode_cfg) return within(ws_last_gte_stamp, 45) || within(ws_last_tag_stamp, 2);
  return within(ws_last_tag_stamp, 2) && within(ws_sust_ovh_stamp, 6);
}

int ws_frame_shows_video() {
  const uint32_t f = ws_frame();
  // The first call in a frame settles the answer for the rest of it, so a display change later in
  // the same frame shows up in the next one.
  if (s_ws_fmv_frame_cache == f) return s_ws_fmv_cached;
  s_ws_fmv_frame_cache = f;
  GpuDisplayInfo info{};
  gpu_get_display_info(&info);
  s_ws_fmv_cached = (info.depth24 != 0 || mdec_recently_active(30) != 0) ? 1 : 0;
  return s_ws_fmv_cached;
}

int gpu_ws_precise_nclip_enabled() {
  // The configuration is tested first, so with the feature off no guest memory is read for the
  // gate and the video state is not queried.
  if (!ws_precise_nclip_cfg || !ws_configured()) return 0;
  if (!ws_frame_is_game_content()) return 0;
  return ws_frame_shows_video() ? 0 : 1;
}

// ---- Debug record -------------------------------------------------------------

void gpu_ws_get_debug(WsDebugInfo* out) {
  if (!out) return;
  *out = WsDebugInfo{};
  const uint32_t f = ws_frame();
  out->configured = ws_configured() ? 1 : 0;
  out->present_native_43 = gpu_ws_present_native_43();
  out->active = out->configured && !out->present_native_43;
  // Not the same test as ws_frame_is_game_content: here a gate match alone gives 1, and without a
  // gate a tag at most 2 frames old is enough without overlay activity. The two can therefore
  // differ for the same frame.
  if (gate_configured()) {
    out->game_mode = gate_matches() ? 1 : 0;
  } else {
    out->game_mode = (ws_full_2d || ws_force_2d() || (ws_gte_game_mode_cfg && f - ws_last_gte_stamp <= 45) ||
                      f - ws_last_tag_stamp <= 2)
                         ? 1
                         : 0;
  }
  out->x_margin = psx_ws_x_margin();
  // The guard widens an existing margin but does not create one: with x_margin 0 the activation
  // margin stays 0 whatever the guard is.
  out->activation_margin = out->x_margin > 0 ? out->x_margin + ws_activation_guard_pixels : 0;
  out->squash_num = ws_xnum;
  out->squash_den = ws_xden;
  out->mode = ws_mode;
  out->nw_extra = 2 * ws_nw_offset();
  out->cur_frame = s_frame_count;
  out->last_tag_frame = ws_last_tag_stamp;
  out->last_3d_frame = ws_last_3d_stamp;
  // Reports the total kept at the last frame change, not the count still growing in ws_gte_count.
  out->gte_verts = ws_gte_prev_verts;
  out->last_world3d_frame = ws_sust_world3d_stamp;
  out->ovh_prims = ws_ovh_prev;
  out->last_ovh_frame = ws_sust_ovh_stamp;
  out->auto_ui_configured = ws_auto_ui_squash;
  out->auto_ui_dense = ws_auto_ui_dense;
  // Widens the 16-bit "none" to the 32-bit one, so a reader does not take it for rank 65535.
  out->ot_rank = ws_ui_prepass_rank == 0xFFFF ? 0xFFFFFFFFu : ws_ui_prepass_rank;
  out->ui_candidates = ws_auto_ui_candidate_count;
  out->ui_transforms = ws_auto_ui_transform_count;
  out->cone_calls = ws_aspect_cone_calls;
  out->cone_identity_43 = ws_aspect_cone_43_identity;
  out->cone_vanilla_keep = ws_aspect_cone_vanilla_keep;
  out->cone_visible_keep = ws_aspect_cone_visible_keep;
  out->cone_guard_keep = ws_aspect_cone_guard_keep;
  out->cone_hysteresis_keep = ws_aspect_cone_hysteresis_keep;
  out->cone_outside_reject = ws_aspect_cone_outside_reject;
  out->cone_queue_reject = ws_aspect_cone_queue_reject;
  for (int k = 0; k < 3; ++k) out->cone_queue_highwater[k] = ws_aspect_cone_queue_highwater[k];
  out->angle_calls = ws_angle_calls;
  out->angle_identity_43 = ws_angle_43_identity;
  out->angle_max_vanilla = ws_angle_max_vanilla;
  out->angle_max_widened = ws_angle_max_widened;
}
