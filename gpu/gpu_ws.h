// Widescreen engine: configuration, per-PC site tables and the widened guest
// tests.
//
// A 4:3 game is shown wider than the console showed it, in one of two modes:
// 1 squashes X at the GTE so the 4:3 picture can be stretched, 2 draws into
// wide surfaces (mode 0 is off). The game must also stop culling what is now
// visible in the side margins; its culling is guest code, so game.toml lists
// per program counter which instruction is a screen-edge compare, a bound or
// an angle constant, and the interpreter evaluates a widened predicate there.
// Every predicate reduces to the plain instruction's result while nothing is
// widened (mode 0, 4:3, or a frame shown as plain 4:3).
//
// Everything runs on the main thread; the site lists are fixed arrays
// searched linearly in insertion order. Guest program addresses are compared
// in physical form (& 0x1FFFFFFF), so KUSEG, KSEG0 and KSEG1 aliases meet.
#pragma once
#include <cstdint>

// ---- Aspect and mode (gpu_ws_configure) ----------------------------------

extern int32_t ws_mode;                 // 0 off, 1 GTE X-squash, 2 native wide
extern int32_t ws_cfg_num, ws_cfg_den;  // configured aspect W:H (4:3 at start)
extern int32_t ws_xnum, ws_xden;        // X-squash factor; 1:1 unless mode 1
extern uint32_t ws_anchor_addr;         // sprite anchor guest address, 0 none
extern int32_t ws_hud_sprt;             // HUD sprite squash switch

// Widescreen counts as configured while the X-squash factor is not 1:1.
inline bool ws_configured() { return ws_xnum != ws_xden; }

// ---- Switches and values pushed once at start-up --------------------------

extern int32_t ws_full_2d;                  // every frame counts as game content
extern int32_t ws_clear_reveal;             // margins cleared on display-off
extern int32_t ws_gte_game_mode_cfg;        // GTE activity marks game content
extern int32_t ws_precise_nclip_cfg;        // NCLIP on precise vertices
extern int32_t ws_auto_ui_squash;           // automatic interface squash
extern int32_t ws_cull_guard_pixels;        // 0..256, added to the margin
extern int32_t ws_activation_guard_pixels;  // 0..256
extern int32_t ws_auto_cull_on_cfg;         // automatic screen-cull detection
extern int32_t ws_auto_backdrop_on_cfg;
extern int32_t ws_margin_override;  // >= 0 replaces the margin; -1 none

// Gameplay-state gate: a frame is game content only while the guest word at
// the address equals one of the values.
constexpr int kWsGateValues = 16;
extern uint32_t ws_gameplay_state_addr;
extern uint32_t ws_gameplay_state_values[kWsGateValues];
extern int32_t ws_gameplay_state_value_count;

// Screen-size immediates of the automatic cull detection; start as
// {320, 321} and {224, 241}.
constexpr int kWsCullImms = 8;
extern int32_t ws_cull_w_imms[kWsCullImms];
extern int32_t ws_cull_w_n;
extern int32_t ws_cull_h_imms[kWsCullImms];
extern int32_t ws_cull_h_n;

// ---- Site tables ----------------------------------------------------------

constexpr int kWsSiteCap = 64;

// Every fixed-size widescreen list keeps at most its cap: `count` clamped to
// 0..cap. Entries past the cap are dropped with a line naming the game.toml
// key and the cap, and counted in ws_list_overflow.
int ws_clamp_list(const char* key, int count, int cap);
extern uint32_t ws_list_overflow;

struct WsCullKeepSite {
  uint32_t address;   // physical
  uint32_t expected;  // instruction word
  uint32_t result;    // 0 or 1
};
struct WsAngleSite {
  uint32_t address;  // physical
  uint32_t expected;
};
extern WsCullKeepSite ws_cull_keep_sites[kWsSiteCap];
extern int32_t ws_cull_keep_n;
extern WsAngleSite ws_angle_sites[kWsSiteCap];
extern int32_t ws_angle_n;

// Terrain-angle counters; cleared by gpu_ws_set_angle_sites.
extern uint64_t ws_angle_calls;
extern uint64_t ws_angle_43_identity;
extern uint32_t ws_angle_max_vanilla;
extern uint32_t ws_angle_max_widened;

// ---- Activity -------------------------------------------------------------
// Frame numbers are the low 32 bits of the host loop's s_frame_count; stamps
// start at -1000 and are compared as unsigned differences.

extern uint32_t ws_gte_frame;           // frame ws_gte_count sums (0xFFFFFFFF none)
extern uint32_t ws_gte_count;           // vertices projected in that frame
extern uint32_t ws_gte_prev_verts;      // previous frame's sum; 0 after a gap
extern uint32_t ws_last_gte_stamp;      // >= 3 vertices with GTE game mode on
extern uint32_t ws_last_world3d_stamp;  // >= 48 vertices
extern uint32_t ws_sust_world3d_stamp;  // such a frame right after another
// Written by command execution and the sprite tags; read here.
extern uint32_t ws_last_tag_stamp;  // last frame with a tagged sprite
extern uint32_t ws_last_3d_stamp;   // last frame with 3D drawing
extern uint32_t ws_sust_ovh_stamp;  // last frame of sustained 4:3 overhang
extern uint32_t ws_ovh_prev;        // previous frame's overhanging primitives

// Current widescreen frame number.
uint32_t ws_frame();

// ---- Setters (start-up, before guest code runs) --------------------------

void gpu_ws_set_full_2d(int on);
void gpu_ws_set_clear_reveal(int on);
void gpu_ws_set_gte_game_mode(int on);
// Also re-derives the PGXP switch.
void gpu_ws_set_precise_nclip(int on);
// Also resets the interface prepass state.
void gpu_ws_set_auto_ui_squash(int on);
// Keeps at most 16 values.
void gpu_ws_set_gameplay_state_gate(uint32_t address, const uint32_t values[], int count);
// Both clamp to 0..256.
void gpu_ws_set_cull_guard_pixels(int pixels);
void gpu_ws_set_activation_guard_pixels(int pixels);
// Debug: >= 0 replaces the computed margin, -1 restores it; unchecked.
void gpu_ws_set_margin_override(int pixels);

// Each list setter replaces its list whole with the first min(count, 64)
// addresses in physical form; a count of 0 or less empties it.
void gpu_ws_set_explicit_cull_sites(const uint32_t bias[], int n_bias, const uint32_t slti[], int n_slti,
                                    const uint32_t range[], int n_range);
void gpu_ws_set_slti_lower_cull_sites(const uint32_t addresses[], int count);
void gpu_ws_set_negsub_cull_sites(const uint32_t addresses[], int count);
void gpu_ws_set_vxrange_cull_sites(const uint32_t addresses[], int count);
void gpu_ws_set_depth_cull_sites(const uint32_t addresses[], int count);
void gpu_ws_set_plane_nx_sites(const uint32_t addresses[], int count);
void gpu_ws_set_xclip_load_sites(const uint32_t addresses[], int count);
// A result is stored as 1 when non-zero.
void gpu_ws_set_cull_keep_sites(const uint32_t addresses[], const uint32_t expected[], const uint32_t results[],
                                int count);
// Also zeroes the terrain-angle counters, whatever the count.
void gpu_ws_set_angle_sites(const uint32_t addresses[], const uint32_t expected[], int count);
// Expected LUI words are kept unmasked.
void gpu_ws_set_signed_x_bound_sites(const uint32_t addresses[], const uint32_t expected[], int count);
// A list given (non-null, count > 0) replaces its first min(count, 8)
// immediates; a list not given keeps its content.
void gpu_ws_set_cull_imms(const int32_t w[], int n_w, const int32_t h[], int n_h);
void gpu_ws_set_auto_hooks(int auto_screen_x, int auto_backdrop);

// Sets the aspect state: mode, aspect (0 or less falls back to 4:3), the
// X-squash factor 4·den : 3·num reduced in mode 1 (16:9 gives 3:4, 1:1 in any
// other mode), anchor and HUD switch; then re-targets the native-wide
// surface. Called by the host loop's projection refresh.
void gpu_ws_configure(int num, int den, uint32_t anchor_addr, int hud_sprt, int mode);

// Sets the interpreter's hook switch: on while any site list is non-empty or
// an automatic hook is on. Every setter of a list or hook calls it.
void ws_interp_hooks_rearm();

// ---- Lookups: 1 at the first match of pc & 0x1FFFFFFF, else 0 -------------

int psx_ws_is_cull_bias_site(uint32_t pc);
int psx_ws_is_cull_slti_site(uint32_t pc);
int psx_ws_is_cull_range_site(uint32_t pc);
int psx_ws_is_cull_slti_lower_site(uint32_t pc);
int psx_ws_is_cull_negsub_site(uint32_t pc);
int psx_ws_is_cull_vxrange_site(uint32_t pc);
int psx_ws_is_cull_depth_site(uint32_t pc);
int psx_ws_is_cull_plane_nx_site(uint32_t pc);
int psx_ws_is_cull_xclip_load_site(uint32_t pc);
// The address and the instruction word must both match one pair.
int psx_ws_is_signed_x_bound_site(uint32_t pc, uint32_t word);
int psx_ws_is_cull_w_imm(int32_t value);
int psx_ws_auto_cull_on();

// ---- Automatic screen-cull detection over a window of guest words --------

// 1 when the window holds both a screen-width and a screen-height SLTI/SLTIU
// compare (an immediate in both lists counts as a width compare).
int psx_ws_func_has_screen_cull(const uint32_t words[], int n);
// 1 when the BLTZ at words[index] is a left-edge screen cull: a width compare
// in its delay slot, or an ADDU before it feeding it whose operands a SUBU
// within the next four words takes apart, followed by a width compare.
int psx_ws_cull_bltz_at(const uint32_t words[], int n, int index);

// ---- GTE side ---------------------------------------------------------------

// Notes `count` projected vertices (1 per RTPS, 3 per RTPT) in this frame.
void psx_ws_note_gte_project(uint32_t count);
// Whether NCLIP uses the precise vertices this frame: precise NCLIP is
// configured, widescreen is configured, and the frame is not shown as 4:3.
int gpu_ws_precise_nclip_enabled();

// ---- Per-site cull widening ------------------------------------------------
// m is the widescreen margin in guest pixels: the extra half-width on each
// side. With m = 0 every predicate is the plain instruction.

int psx_ws_x_margin();
// m + the activation guard while m > 0, else 0.
uint32_t psx_ws_activation_margin();
int psx_ws_cull_slti(int32_t value, int32_t imm);         // value < imm + m
int psx_ws_cull_slti_lower(int32_t value, uint32_t imm);  // value < (int16)imm - m
int psx_ws_cull_bltz(int32_t value);                      // value < -m
int psx_ws_cull_sltiu(int32_t value, uint32_t imm);       // (int16)value in [-m, imm + m)
int psx_ws_cull_vxrange(int32_t value, int32_t imm);
uint32_t psx_ws_xclip_bound(int32_t bound);     // lifted to 0x7FFFFFFF while m > 0
uint32_t psx_ws_player_x_bound(int32_t value);  // value·(2m + 320)/320 while m > 0
int psx_ws_depth_bound(int32_t value);          // value·3num/(4den) while m > 0
uint32_t psx_ws_plane_nx(int32_t value);        // value·4den/(3num) while m > 0
uint32_t psx_ws_cull_keep_result(uint32_t plain, int32_t result);
// 1 when (pc, word) is a keep site; then *out (when given) is the site's
// result while m > 0, else plain.
int psx_ws_cull_keep_site(uint32_t pc, uint32_t word, uint32_t plain, uint32_t* out);

// ---- Debug record ----------------------------------------------------------

struct WsDebugInfo {
  int32_t configured;
  int32_t active;
  int32_t game_mode;
  int32_t present_native_43;
  int32_t x_margin;
  int32_t activation_margin;
  int32_t squash_num;
  int32_t squash_den;
  int32_t mode;
  int32_t nw_extra;
  uint64_t cur_frame;
  uint32_t last_tag_frame;
  uint32_t last_3d_frame;
  uint32_t gte_verts;
  uint32_t last_world3d_frame;
  uint32_t ovh_prims;
  uint32_t last_ovh_frame;
  int32_t auto_ui_configured;
  int32_t auto_ui_dense;
  uint32_t ot_rank;
  uint64_t ui_candidates;
  uint64_t ui_transforms;
  uint64_t cone_calls;
  uint64_t cone_identity_43;
  uint64_t cone_vanilla_keep;
  uint64_t cone_visible_keep;
  uint64_t cone_guard_keep;
  uint64_t cone_hysteresis_keep;
  uint64_t cone_outside_reject;
  uint64_t cone_queue_reject;
  uint32_t cone_queue_highwater[3];
  uint64_t angle_calls;
  uint64_t angle_identity_43;
  uint32_t angle_max_vanilla;
  uint32_t angle_max_widened;
};

// Fills the record; a null pointer does nothing.
void gpu_ws_get_debug(WsDebugInfo* out);

// ---- Shared with the native-wide control -----------------------------------

// The content test: whether the current frame counts as game content (the
// gameplay-state gate, then the activity stamps).
int ws_frame_is_game_content();
// The video test, computed once per frame: 1 while the display is 24-bit or
// the MDEC decoded colour recently.
int ws_frame_shows_video();
// That test's cache: the frame it was made for (0xFFFFFFFF none) and its
// answer. A GPU reset empties it.
extern uint32_t s_ws_fmv_frame_cache;
extern int32_t s_ws_fmv_cached;
// PSX_WS_FORCE_2D: on when its first character is '1'. Read once.
int ws_force_2d();
