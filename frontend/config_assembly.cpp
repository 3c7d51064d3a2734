/*
 * Builds the configuration of one run in layers, a later one replacing what an earlier one left:
 * game.toml, settings.toml, environment variables, mods, then the last command-line overrides.
 * startup_assemble_configuration carries this up to loading the mods; startup_commit_mods finishes
 * it and has to come afterwards, once the BIOS and disc are chosen. Results land partly in
 * process-wide g_ variables and partly in the LaunchValues handed from step to step. Values that
 * belong to mods are reset between the settings and environment layers. The int results are 0 to
 * go on and 1 to stop, with the reason already reported.
 */
#include "frontend/config_assembly.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

#include "config/game_options.h"
#include "core/dirty_ram.h"
#include "core/dirty_ram_interp.h"
#include "core/idle_skip.h"
#include "core/load_accel.h"
#include "core/psx_scheduler.h"
#include "devices/gte.h"
#include "devices/sio.h"
#include "disc/cdrom.h"
#include "disc/iso_reader.h"
#include "frontend/bios_selection.h"
#include "frontend/disc_selection.h"
#include "frontend/frontend_control.h"
#include "frontend/runtime_paths.h"
#include "frontend/startup.h"
#include "frontend/startup_devices.h"
#include "generated/psx_standin.h"
#include "gpu/gpu_ws.h"
#include "gpu/gpu_ws_backdrop.h"
#include "gpu/gpu_ws_bg2d.h"
#include "gpu/gpu_ws_native_wide.h"
#include "gpu/ws_view_cone.h"
#include "host/frame_pacer.h"
#include "host/host_loop.h"
#include "host/ws_projection.h"
#include "host/host_present.h"
#include "host/host_audio_output.h"
#include "host/input_config.h"
#include "host/pad_sampling.h"
#include "host/player_devices.h"
#include "host/psx_rewind.h"
#include "host/vsync_cadence.h"
#include "mods/mod_builtin_plugins.h"
#include "mods/mod_runtime.h"
#include "mods/text_xlate.h"
#include "platform/atomic_file.h"
#include "platform/directory.h"
#include "render/gpu_gl_renderer.h"

namespace fs = std::filesystem;
using KestrovanV4::GameConfig;
using KestrovanV4::UserSettings;

int32_t g_video_win_w = 0;
// Raised to 1 when game.toml or settings.toml gives a width of at least 1, and not lowered again
// here. It tells a width somebody asked for from the starting value 0.
int32_t g_video_win_w_explicit = 0;
int32_t g_video_texfilter = 0;
int32_t g_video_geometry_correction = 0;
int32_t g_video_perspective_texturing = 0;
int32_t g_video_pgxp_cpu_mode = 0;
float g_video_pgxp_tolerance = 0.5f;
int32_t g_video_screen = 0;
int32_t g_audio_freq = 44100;
int32_t g_audio_spu_hq = 0;
// Remembers the game.toml choice apart from the live g_turbo_audio_sink_enabled, which a mod may
// change. startup_commit_mods copies it back into the live flag before plugins run.
int32_t g_turbo_audio_sink_config_enabled = 0;

// Keyed by the upper-cased file stem of the disc, the same key as g_disc_serials, so a lookup does
// not depend on the folder or the extension.
std::unordered_map<std::string, std::string> g_disc_netplay_fps;
KestrovanV4::NetplayDiscExpect g_netplay_disc_expect;

namespace {

// Names of the steps done, in order. Assembly clears it at the start and the later commit appends
// to it, so one list covers both phases. One entry can stand for several calls:
// "gpu_ws_set_nw_backdrop" covers three setters.
std::vector<std::string> s_trace;

void trace(const char* step) { s_trace.emplace_back(step); }

void out(const char* text) {
  std::fputs(text, stdout);
  std::fputc('\n', stdout);
  // Flushed at once so that the line is already out if a later step ends the program abruptly.
  std::fflush(stdout);
}

// Looks only at the first character: unset, empty and anything beginning with '0' count as off. So
// "1" and "no" are on, while "0" and "01" are off.
bool env_switch_on(const char* name) {
  const char* v = std::getenv(name);
  return v && *v && *v != '0';
}

// Gives the key by which two paths are taken as the same disc. "games/Title.cue" and "D/title.bin"
// both yield "TITLE"; folder, extension and ASCII case drop out.
std::string upper_stem(const fs::path& p) { return uppercase_ascii(p.filename().stem().string()); }

// ---- step 3: game.toml ------------------------------------------------------

void push_widescreen(const GameConfig& c) {
  // Turns a container size into the int count the setters take. Apart from the two guarded calls
  // at the end, the setters run whatever the config holds, so an empty list arrives as a count of
  // 0 instead of being skipped.
  auto n = [](const auto& v) { return static_cast<int>(v.size()); };
  gpu_ws_set_auto_ui_squash(c.auto_ui_squash);
  trace("gpu_ws_set_auto_ui_squash");
  gpu_ws_set_full_2d(c.full_2d);
  trace("gpu_ws_set_full_2d");
  gpu_ws_bg2d_configure(c.bg2d_layer_base, c.bg2d_ring_base, c.bg2d_map_size_addr, c.bg2d_layer_stride_addr,
                        c.bg2d_ring_cols, c.bg2d_layer_count, c.bg2d_layer_struct_stride, c.bg2d_packet_cap);
  trace("gpu_ws_bg2d_configure");
  gpu_ws_set_gte_game_mode(c.gte_game_mode);
  trace("gpu_ws_set_gte_game_mode");
  gpu_ws_set_precise_nclip(c.precise_nclip);
  trace("gpu_ws_set_precise_nclip");
  gpu_ws_set_gameplay_state_gate(c.gameplay_state_addr, c.gameplay_state_values.data(), n(c.gameplay_state_values));
  trace("gpu_ws_set_gameplay_state_gate");
  g_ws_native_wide = c.native_wide ? 1 : 0;
  trace("g_ws_native_wide");
  gpu_ws_set_nw_hud_corners(c.nw_hud_corners);
  trace("gpu_ws_set_nw_hud_corners");
  gpu_ws_set_nw_left_hud_packet_range(c.nw_left_hud_packet_lo, c.nw_left_hud_packet_hi);
  trace("gpu_ws_set_nw_left_hud_packet_range");
  gpu_ws_set_nw_backdrop(c.nw_backdrop);
  gpu_ws_set_nw_flat_backdrop(c.nw_flat_backdrop);
  gpu_ws_set_nw_phase_backdrop(c.nw_phase_backdrop);
  trace("gpu_ws_set_nw_backdrop");
  gpu_ws_set_nw_textured_edges(c.nw_textured_edges, c.nw_textured_edge_scale);
  trace("gpu_ws_set_nw_textured_edges");
  // The sense is inverted: a game that asks for the full mirror turns the fast path off.
  gl_renderer_set_wide_fast(!c.nw_full_mirror);
  trace("gl_renderer_set_wide_fast");
  {
    // The setter takes parallel arrays, so the list of site structs is split into columns. Address
    // and expected value are pushed together, which keeps index i of both arrays on the same site
    // and lets one count serve both.
    std::vector<uint32_t> a, e;
    for (const auto& s : c.signed_x_bound_sites) a.push_back(s.address), e.push_back(s.expected);
    gpu_ws_set_signed_x_bound_sites(a.data(), e.data(), n(a));
    trace("gpu_ws_set_signed_x_bound_sites");
  }
  gpu_ws_set_clear_reveal(c.clear_reveal);
  trace("gpu_ws_set_clear_reveal");
  gpu_ws_set_cull_guard_pixels(c.guard_pixels);
  gpu_ws_set_activation_guard_pixels(c.activation_guard_pixels);
  trace("gpu_ws_set_cull_guard_pixels");
  gpu_ws_set_explicit_cull_sites(c.bias_sites.data(), n(c.bias_sites), c.slti_sites.data(), n(c.slti_sites),
                                 c.range_sites.data(), n(c.range_sites));
  trace("gpu_ws_set_explicit_cull_sites");
  gpu_ws_set_slti_lower_cull_sites(c.slti_lower_sites.data(), n(c.slti_lower_sites));
  gpu_ws_set_negsub_cull_sites(c.negsub_sites.data(), n(c.negsub_sites));
  gpu_ws_set_vxrange_cull_sites(c.vxrange_sites.data(), n(c.vxrange_sites));
  gpu_ws_set_depth_cull_sites(c.depth_sites.data(), n(c.depth_sites));
  gpu_ws_set_plane_nx_sites(c.plane_nx_sites.data(), n(c.plane_nx_sites));
  gpu_ws_set_xclip_load_sites(c.xclip_load_sites.data(), n(c.xclip_load_sites));
  trace("gpu_ws_set_slti_lower_cull_sites");
  {
    // Three columns this time. The result is passed as raw 32-bit data, so a result of -1 would
    // arrive as 0xFFFFFFFF.
    std::vector<uint32_t> a, e, r;
    for (const auto& s : c.cull_keep_sites)
      a.push_back(s.address), e.push_back(s.expected), r.push_back(static_cast<uint32_t>(s.result));
    gpu_ws_set_cull_keep_sites(a.data(), e.data(), r.data(), n(a));
    trace("gpu_ws_set_cull_keep_sites");
  }
  {
    std::vector<uint32_t> a, e;
    for (const auto& s : c.cull_angle_sites) a.push_back(s.address), e.push_back(s.expected);
    gpu_ws_set_angle_sites(a.data(), e.data(), n(a));
    trace("gpu_ws_set_angle_sites");
  }
  {
    // Eight columns filled in step, one entry in each per site. A push added or left out in the
    // loop would shift that column against the others, because only the length of the first is
    // passed on.
    std::vector<uint32_t> a, e, cos, obj, x, z, y, guard;
    for (const auto& s : c.aspect_cone_sites) {
      a.push_back(s.address);
      e.push_back(s.expected);
      cos.push_back(static_cast<uint32_t>(s.cosine_threshold));
      obj.push_back(static_cast<uint32_t>(s.object_reg));
      x.push_back(static_cast<uint32_t>(s.x_reg));
      z.push_back(static_cast<uint32_t>(s.z_reg));
      y.push_back(static_cast<uint32_t>(s.y_reg));
      guard.push_back(s.queue_guard ? 1u : 0u);
    }
    // Only the per-site columns come with a count. The three queue arrays at the end are passed as
    // bare pointers, so their length is a matter of agreement between GameConfig and the setter;
    // change it on both sides together.
    gpu_ws_set_aspect_cone(a.data(), e.data(), cos.data(), obj.data(), x.data(), z.data(), y.data(), guard.data(),
                           n(a), c.aspect_cone_forward_addr, static_cast<uint32_t>(c.aspect_cone_object_type_offset),
                           c.aspect_cone_hysteresis_pixels, c.aspect_cone_queue_reserve,
                           c.aspect_cone_queue_count_addrs.data(), c.aspect_cone_queue_capacities.data(),
                           c.aspect_cone_queue_type_masks.data());
    trace("gpu_ws_set_aspect_cone");
  }
  gte_ws_configure_dome_sites(c.dome_call_sites.data(), n(c.dome_call_sites));
  trace("gte_ws_configure_dome_sites");
  gpu_ws_set_auto_hooks(c.auto_screen_x, c.auto_backdrop);
  trace("gpu_ws_set_auto_hooks");
  // One list is enough to make the call, and the other then goes in with a count of 0. With both
  // empty the setter is not called and its present state stays.
  if (!c.screen_w_imms.empty() || !c.screen_h_imms.empty()) {
    std::vector<int32_t> w(c.screen_w_imms.begin(), c.screen_w_imms.end());
    std::vector<int32_t> h(c.screen_h_imms.begin(), c.screen_h_imms.end());
    gpu_ws_set_cull_imms(w.data(), n(w), h.data(), n(h));
    trace("gpu_ws_set_cull_imms");
  }
  if (!c.backdrop_x_sites.empty()) {
    psx_ws_set_backdrop_sites(c.backdrop_x_sites.data(), n(c.backdrop_x_sites));
    trace("psx_ws_set_backdrop_sites");
  }
}

// Writes the game's own choices as the base layer for video, input latency and FMV skipping. The
// assignments are mostly unconditional, so this has to run before apply_settings or it would wipe
// out what the player chose.
void push_video(const KestrovanV4::RuntimeConfig& r, const GameConfig& c) {
  g_video_scale = static_cast<int32_t>(r.supersampling);
  // A width below 1 means the game names none: both the width and its explicit flag keep their
  // values.
  if (r.window_width >= 1) {
    g_video_win_w = static_cast<int32_t>(r.window_width);
    g_video_win_w_explicit = 1;
  }
  g_video_aa = r.antialiasing ? 1 : 0;
  g_video_texfilter = r.texture_filtering;
  g_video_fmv_filter = r.fmv_filter;
  g_video_geometry_correction = r.geometry_correction ? 1 : 0;
  g_video_perspective_texturing = r.perspective_texturing ? 1 : 0;
  g_video_pgxp_cpu_mode = r.pgxp_cpu_mode ? 1 : 0;
  g_video_pgxp_tolerance = static_cast<float>(r.pgxp_tolerance);
  g_video_renderer = r.renderer;
  g_video_screen = r.crt_filter;
  g_video_scanlines = r.scanlines ? 1 : 0;
  g_video_scanline_strength = static_cast<float>(r.scanline_strength);
  g_video_aspect_num = r.aspect_ratio_w;
  g_video_aspect_den = r.aspect_ratio_h;
  g_low_latency_input = r.low_latency_input ? 1 : 0;
  g_video_vsync = r.vsync;
  g_frame_interpolation = r.frame_interpolation ? 1 : 0;
  g_frame_interpolation_fps = r.frame_interpolation_fps;
  g_fmv_skip_total_table = r.fmv_skip_total_table;
  g_fmv_skip_movie_id = r.fmv_skip_movie_id;
  // Zero means "not given" for this field alone, and the value already in force is kept. The
  // neighbouring skip fields are copied even when they are zero.
  if (r.fmv_skip_end_total != 0) g_fmv_skip_end_total = r.fmv_skip_end_total;
  g_fmv_skip_no_xa = r.fmv_skip_no_xa ? 1 : 0;
  g_fmv_skip_no_xa_hold = r.fmv_skip_no_xa_hold;
  g_ws_anchor_addr = c.sprite_anchor_addr;
  g_ws_hud_sprt = c.hud_sprt_squash ? 1 : 0;
  trace("host_video_globals");
}

// Masks off the segment bits and takes the address as the new floor, unless it lies below 0x10000.
// For example 0x80098000 gives 0x98000, while 0x8000F800 has none of the tested bits set and is
// ignored, as is 0.
void apply_region_floor(uint32_t value) {
  if ((value & 0x1FFF0000u) != 0) g_overlay_region_floor = value & 0x1FFFFFFFu;
}

// Copies a loaded game.toml out to the engine and into lv. It must come before the settings layer,
// since many values are assigned without a test. argv and argc serve only the overlay request near
// the end.
void push_game_config(const GameConfig& c, const char* const* argv, int argc, LaunchValues& lv) {
  const auto& r = c.runtime;
  // 1
  g_offline_pad_count = std::clamp<int32_t>(c.players, 1, 2);
  trace("g_offline_pad_count");
  // 2
  g_netplay_disc_expect = {};
  // The expectation was emptied just above, so a field that is not filled in here cannot carry
  // over from an earlier configuration.
  g_netplay_disc_expect.require_cue = c.require_cue;
  g_netplay_disc_expect.required_tracks = c.required_tracks;
  g_netplay_disc_expect.has_required_leadout = c.has_required_leadout_lba;
  g_netplay_disc_expect.required_leadout_lba = static_cast<uint32_t>(c.required_leadout_lba);
  g_netplay_disc_expect.required_disc_fp = c.required_disc_fp;
  g_netplay_local_viewport = c.local_viewport == "vertical_split";
  // Any text other than the three listed, including an empty one, becomes 0.
  g_netplay_local_viewport_aspect = c.local_viewport_aspect == "16:9"       ? 1
                                    : c.local_viewport_aspect == "21:9"     ? 2
                                    : c.local_viewport_aspect == "adaptive" ? 3
                                                                            : 0;
  trace("g_netplay_disc_expect");
  // 3
  lv.discs = c.discs;
  // Discs and serials are paired by position, and the loop stops at the shorter list. A disc with
  // an empty serial gets no entry, and if two discs share a stem the later one wins.
  g_disc_serials.clear();
  for (size_t i = 0; i < c.discs.size() && i < c.disc_serials.size(); ++i)
    if (!c.disc_serials[i].empty()) g_disc_serials[upper_stem(c.discs[i])] = c.disc_serials[i];
  g_disc_netplay_fps.clear();
  for (size_t i = 0; i < c.discs.size() && i < c.required_disc_fps.size(); ++i)
    if (!c.required_disc_fps[i].empty()) g_disc_netplay_fps[upper_stem(c.discs[i])] = c.required_disc_fps[i];
  // The first listed disc is the default; startup_choose_disc may replace it once the settings are
  // read.
  if (!c.discs.empty()) lv.configured_disc = c.discs.front();
  trace("g_disc_serials");
  // 4
  if (r.has_memcard_dir) lv.memcard_dir = r.memcard_dir;
  if (r.has_window_title) lv.window_title = r.window_title;
  // 5
  text_xlate_init(c.project_root.string().c_str(), r.language.c_str());
  lv.language = r.language;
  trace("text_xlate_init");
  // 6
  lv.disc_speed = r.has_disc_speed ? r.disc_speed : std::string();
  // A missing key resets the value to 0, as a missing disc speed above resets it to an empty
  // string, instead of leaving what lv held.
  lv.instant_max_per_frame = r.has_instant_max_per_frame ? r.instant_max_per_frame : 0;
  lv.warm_cd_routes = r.warm_cd_routes;
  // 7
  if (r.turbo_loads || r.offer_turbo_loads) {
    // These test whether the key is present, not whether it is true, so "turbo_loads = false" is
    // reported as well. With both keys present the message reads "turbo_loads /
    // offer_turbo_loads".
    const bool a = r.turbo_loads.has_value(), b = r.offer_turbo_loads.has_value();
    std::printf(
        "kestrovan: game.toml [runtime] %s%s%s is DEPRECATED and ignored; load acceleration is off unless the player "
        "enables the \"Fast Loading (host pacing)\" mod. Remove the key from game.toml.\n",
        a ? "turbo_loads" : "", a && b ? " / " : "", b ? "offer_turbo_loads" : "");
    std::fflush(stdout);
  }
  // 8
  if (r.turbo_audio_sink) {
    // Both flags are needed: the live one is overwritten when mods are committed, and this one is
    // what it is restored from.
    g_turbo_audio_sink_config_enabled = 1;
    g_turbo_audio_sink_enabled = 1;
    out("kestrovan: turbo_audio_sink enabled (opt-in)");
  }
  // 9
  startup_apply_idle_skip(r.idle_skip);
  // Only the presence of the variable is tested, so even an empty PSX_IDLE_SKIP is named as the
  // source. The state printed is the one in force after the call above.
  const char* source = std::getenv("PSX_IDLE_SKIP") ? " (environment override)" : "";
  std::printf("kestrovan: idle_skip %s%s\n", g_idle_skip_enabled ? "enabled" : "disabled", source);
  std::fflush(stdout);
  trace("g_idle_skip_enabled");
  // 10
  psx_precise_slice_init_from_env();
  trace("psx_precise_slice_init_from_env");
  for (uint32_t site : c.vsync_query_event_horizon_sites) psx_vsync_query_hle_add_event_horizon_site(site);
  for (uint32_t site : c.vsync_query_event_horizon_extra_sites) psx_vsync_query_hle_add_extra_event_horizon_site(site);
  // 11, 12
  push_video(r, c);
  push_widescreen(c);
  // 13
  g_audio_spu_hq = r.spu_hq ? 1 : 0;
  // Provisional: discard_mod_owned puts this back to 0 and says so, because skipping FMVs belongs
  // to mods.
  g_auto_skip_fmv = r.auto_skip_fmv ? 1 : 0;
  if (r.has_pad_modes) lv.pad_mode = {r.p1_mode, r.p2_mode};
  if (r.has_p1_device) lv.device[0] = r.p1_device;
  if (r.has_p2_device) lv.device[1] = r.p2_device;
  // Snapshot of the pad modes after game.toml and before settings.toml. When the mode is locked,
  // discard_mod_owned goes back to it, so taking it any later would let the player's modes past
  // the lock.
  lv.initial_pad_mode = lv.pad_mode;
  lv.pad_mode_lock = r.lock_mode;
  // One value from game.toml serves both ports; settings.toml can still set them apart.
  if (r.has_deadzone) lv.deadzone = {r.deadzone, r.deadzone};
  if (r.has_anti_deadzone) controller_anti_deadzone = static_cast<int32_t>(r.anti_deadzone);
  if (r.has_multitap_port) sio_set_multitap_port(r.multitap_port == 2);
  if (r.has_multitap_analog) sio_set_multitap_analog(r.multitap_analog);
  sio_set_legacy_cfg(r.legacy_pad_config);
  trace("sio_set_legacy_cfg");
  // 14
  if (env_switch_on("PSX_GL_FORCE_CPU_PRESENT")) g_gl_fbo_present = 0;
  // 15
  lv.entry_pc = c.entry_pc;
  lv.fast_boot = r.fast_boot;
  lv.bios_hle = r.bios_hle;
  lv.bios_hle_keep_intro = r.bios_hle_keep_intro;
  lv.game_exe = c.exe;
  s_openbios_allowed = r.openbios;
  // Registered while the game config is read, ahead of the BIOS choice, which follows the whole
  // assembly.
  if (!c.bios_config.empty()) register_user_bios_profile(c.bios_config);
  lv.load_address = c.load_address;
  psx_hle_scheduler_set_default(r.hle_scheduler);
  trace("psx_hle_scheduler_set_default");
  // 16
  const uint32_t text_end = (c.load_address + c.text_size) & 0x1FFFFFFFu;
  // Text loaded at 0x80010000 with a size of 0x88000 ends at 0x98000, and that becomes the floor.
  // An end at or below 0x10000 leaves the existing floor alone.
  if (text_end > 0x10000u) g_overlay_region_floor = text_end;
  const uint32_t text_lo = c.load_address & 0x1FFFFFFFu;
  // The comparison is strict, so a game loaded at 0x80010000 keeps the default low bound, while
  // one at 0x80020000 sets it to 0x20000. It is checked against the floor derived from the text,
  // before the overrides below can move that floor.
  if (text_lo > 0x10000u && text_lo < g_overlay_region_floor) g_text_image_lo = text_lo;
  // The interpreting stand-in learns where the game's text is (a translated
  // game module carries it).
  if (text_end > text_lo) psx_standin_set_game_text(text_lo, text_end);
  // An explicit floor in game.toml replaces the derived one, and the environment variable, read
  // next, replaces both. Either is ignored if it lies below 0x10000.
  if (r.has_overlay_region_floor) apply_region_floor(r.overlay_region_floor);
  // Base 0 accepts "0x98000" as well as decimal. Text that is no number parses as 0, which
  // apply_region_floor ignores.
  if (const char* v = std::getenv("PSX_OVERLAY_REGION_FLOOR"); v && *v)
    apply_region_floor(static_cast<uint32_t>(std::strtoul(v, nullptr, 0)));
  std::printf("kestrovan: overlay_region_floor = 0x%05X (game text end), text_image_lo = 0x%05X\n",
              g_overlay_region_floor, g_text_image_lo);
  std::fflush(stdout);
  trace("g_overlay_region_floor");
  // 17
  lv.overlay_bootstrap = r.overlay_cache;
  // The request is only filled in here; mods_initialize runs it after the mod runtime has started.
  // Everything it needs is gathered now because the GameConfig is a local of the caller and is
  // gone by then.
  if (lv.overlay_bootstrap) {
    OverlayBootstrapRequest& o = lv.overlay;
    o.exe_dir = exe_dir_from_argv(argc > 0 ? argv[0] : nullptr);
    o.project_root = c.project_root;
    o.config_path = c.config_path;
    o.game_id = c.id;
    o.args.assign(argv, argv + argc);
    o.native_block = r.overlay_native_block;
    o.config_hash = KestrovanV4::overlay_codegen_config_hash(c);
    o.backend = r.overlay_backend;
    o.has_autocompile_cmd = r.has_overlay_autocompile_cmd;
    o.autocompile_cmd = r.overlay_autocompile_cmd;
    o.has_autocompile_cmd_tcc = r.has_overlay_autocompile_cmd_tcc;
    o.autocompile_cmd_tcc = r.overlay_autocompile_cmd_tcc;
    o.capture_history = r.overlay_capture_history;
    o.capture_persist_dir = r.overlay_capture_persist_dir;
  }
  // 18
  lv.game_id = c.id;
  lv.game_name = c.name;
  lv.disc_crc = c.disc_crc;
  lv.has_disc_crc = c.has_disc_crc;
  std::printf("kestrovan: loaded game config %s (%s, %s)\n", c.config_path.string().c_str(), c.name.c_str(),
              c.id.c_str());
  std::fflush(stdout);
}

// ---- step 4: settings.toml --------------------------------------------------

void apply_settings(const UserSettings& s, bool offers_vulkan, CommandLineOptions& opts, LaunchValues& lv,
                    int32_t game_players) {
  // Each value is guarded by its has_ flag, so a key missing from settings.toml leaves the
  // game.toml value standing instead of resetting it to a default.
  if (s.has_renderer) {
    g_video_renderer = s.renderer;
    // Checked only for a renderer that came from settings.toml. The fallback is OpenGL, not the
    // renderer that game.toml had named.
    if (g_video_renderer == KestrovanV4::kRendererVulkan && !offers_vulkan) {
      g_video_renderer = KestrovanV4::kRendererOpenGL;
      out("kestrovan: settings requested Vulkan, but this game does not offer Vulkan in the launcher; using "
          "OpenGL.");
    }
  }
  if (s.has_supersampling) g_video_scale = s.supersampling;
  if (s.has_window_width) {
    g_video_win_w = static_cast<int32_t>(s.window_width);
    // A width below 1 is still stored above, but it does not count as an explicit choice.
    if (s.window_width >= 1) g_video_win_w_explicit = 1;
  }
  if (s.has_antialiasing) g_video_aa = s.antialiasing ? 1 : 0;
  if (s.has_texture_filtering) g_video_texfilter = s.texture_filtering;
  if (s.has_fmv_filter) g_video_fmv_filter = static_cast<int32_t>(s.fmv_filter);
  if (s.has_geometry_correction) g_video_geometry_correction = s.geometry_correction ? 1 : 0;
  if (s.has_perspective_texturing) g_video_perspective_texturing = s.perspective_texturing ? 1 : 0;
  if (s.has_crt_filter) g_video_screen = s.crt_filter;
  if (s.has_scanlines) g_video_scanlines = s.scanlines ? 1 : 0;
  if (s.has_scanline_strength) g_video_scanline_strength = static_cast<float>(s.scanline_strength);
  if (s.has_auto_skip_fmv) g_auto_skip_fmv = s.auto_skip_fmv ? 1 : 0;
  // Reported only when the key is true; a stale "false" passes without a word.
  if (s.has_turbo_loads && s.turbo_loads)
    out("kestrovan: settings.toml [video] turbo_loads = true is DEPRECATED and ignored; enable the \"Fast Loading "
        "(host pacing)\" mod instead. The stale key is dropped on the next settings save.");
  if (s.has_fast_boot) lv.fast_boot = s.fast_boot;
  if (s.has_bios_hle) lv.bios_hle = s.bios_hle;
  if (s.has_fullscreen) g_fullscreen = static_cast<int32_t>(s.fullscreen);
  if (s.has_aspect_ratio) {
    g_video_aspect_num = s.aspect_ratio_w;
    g_video_aspect_den = s.aspect_ratio_h;
  }
  if (s.has_frequency) g_audio_freq = static_cast<int32_t>(s.frequency);
  if (s.has_spu_hq) g_audio_spu_hq = s.spu_hq ? 1 : 0;
  if (s.has_rewind) g_rewind_enabled = s.rewind ? 1 : 0;
  if (s.has_rewind_depth) g_rewind_depth = s.rewind_depth;
  if (s.has_rewind_interval) g_rewind_interval = s.rewind_interval;
  // The second argument is used when the stored code is not one the hotkey accepts, so a bad code
  // replaces the binding with this default instead of leaving the present one.
  if (s.has_rewind_pad) g_hotkey_pad_rewind = startup_hotkey_value(s.rewind_pad, 1272);
  if (s.has_save_state_menu_pad)
    g_hotkey_pad_save_state_menu = startup_hotkey_value(s.save_state_menu_pad, 2040);
  trace("settings_video");
  // A BIOS named on the command line wins over the one in settings. Otherwise the settings path is
  // entered as if it had been given explicitly, with its origin kept for messages.
  if (s.has_bios_path && !opts.explicit_bios) {
    lv.bios_path_text = s.bios_path.string();
    // Points into lv.bios_path_text, so lv must outlive each use of opts.bios_path, and that
    // string must not be changed afterwards.
    opts.bios_path = lv.bios_path_text.c_str();
    opts.explicit_bios = true;
    opts.bios_origin = "settings.toml [bios] path";
  }
  startup_choose_disc(s, opts.disc_path != nullptr, lv);
  trace("disc_choice");
  // Memory cards, language and players.
  if (s.has_memcard_dir) lv.memcard_dir = s.memcard_dir;
  if (s.has_memcard_card1) lv.card1 = s.memcard_card1;
  if (s.has_memcard_card2) lv.card2 = s.memcard_card2;
  if (s.has_memcard_enable1) lv.card1_enabled = s.memcard_enable1;
  if (s.has_memcard_enable2) lv.card2_enabled = s.memcard_enable2;
  if (s.has_multitap_analog) sio_set_multitap_analog(s.multitap_analog);
  if (s.has_language) lv.language = s.language;
  // Settings per port come first; a shared deadzone below then overrides both. With 10 stored for
  // the first port and a shared value of 20, both ports end at 20.
  for (int p = 0; p < 2; ++p) {
    if (s.has_pad_device[p]) lv.device[p] = s.pad_device[p];
    if (s.has_pad_mode[p]) lv.pad_mode[p] = s.pad_mode[p];
    if (s.has_pad_deadzone[p]) lv.deadzone[p] = s.pad_deadzone[p];
  }
  if (s.has_deadzone) lv.deadzone = {s.deadzone, s.deadzone};
  // Taken from the game's player count, not from the settings, and held to one or two pads: 0
  // gives 1 and 4 gives 2.
  g_offline_pad_count = std::clamp<int32_t>(game_players, 1, 2);
  if (s.has_low_latency_input) g_low_latency_input = s.low_latency_input ? 1 : 0;
  if (s.has_vsync) g_video_vsync = s.vsync;
  if (s.has_frame_interpolation) g_frame_interpolation = s.frame_interpolation ? 1 : 0;
  if (s.has_frame_interpolation_fps) g_frame_interpolation_fps = s.frame_interpolation_fps;
  trace("settings_players");
}

// ---- step 7: features owned by mods -----------------------------------------

void discard_mod_owned(LaunchValues& lv) {
  // A locked game undoes whatever pad modes settings.toml chose. Analog multitap is switched off
  // only if the restored mode is 2 on both ports.
  if (lv.pad_mode_lock) {
    lv.pad_mode = lv.initial_pad_mode;
    if (lv.pad_mode[0] == 2 && lv.pad_mode[1] == 2) sio_set_multitap_analog(0);
  }
  if (g_auto_skip_fmv) {
    out("kestrovan: Skip FMVs is mod-owned on PSX; ignoring the legacy Settings value");
    g_auto_skip_fmv = 0;
  }
  if (g_turbo_loads_enabled) {
    out("kestrovan: Turbo loads is mod-owned on PSX; ignoring the legacy value");
    g_turbo_loads_enabled = 0;
  }
  // Either value alone is enough to trigger the reset, so a stored rate is dropped even while
  // interpolation itself is off. The environment variables are read after this and can set both
  // again.
  if (g_frame_interpolation != 0 || g_frame_interpolation_fps != 0.0) {
    out("kestrovan: Frame interpolation is mod-owned for this title; ignoring the legacy Settings value");
    g_frame_interpolation = 0;
    g_frame_interpolation_fps = 0.0;
  }
  // The pair is compared number by number, so an equal ratio such as 8:6 is also rewritten to 4:3.
  // The message is printed before the change in order to show the old pair.
  if (g_video_aspect_num != 4 || g_video_aspect_den != 3) {
    std::printf("kestrovan: widescreen is mod-owned on PSX; clamping display aspect %d:%d -> 4:3\n",
                g_video_aspect_num, g_video_aspect_den);
    std::fflush(stdout);
    g_video_aspect_num = 4;
    g_video_aspect_den = 3;
  }
  trace("mod_owned_features");
}

// ---- step 9: writable-state directory ---------------------------------------

bool apply_memcard_dir_option(const char* option, const fs::path& exe_dir, LaunchValues& lv) {
  // A relative option is taken from the program's folder, not the current directory: "saves"
  // becomes exe_dir/saves. The normalising works on the text alone and does not consult the disk.
  if (option) {
    fs::path dir(option);
    if (dir.is_relative()) dir = exe_dir / dir;
    dir = dir.lexically_normal();
    lv.memcard_dir = dir;
    // The option displaces the individual card paths from settings.toml too, not just their
    // directory. This is why it has to run after the settings layer.
    lv.card1.clear();
    lv.card2.clear();
    // The cards are stored durably: so are the folders made for them.
    if (!platform::create_folders_durable(dir)) {
      std::fprintf(stderr, "kestrovan: cannot create --memcard-dir %s: %s\n", dir.string().c_str(),
                   std::strerror(errno));
      std::fflush(stderr);
      return false;
    }
    std::printf("kestrovan: CLI writable-state directory = %s\n", dir.string().c_str());
    std::fflush(stdout);
  }
  // Without an option, game.toml or settings.toml naming a directory, the program's folder is
  // used. The game options step builds its values path on this, so it must follow.
  if (lv.memcard_dir.empty()) lv.memcard_dir = exe_dir;
  trace("memcard_dir");
  return true;
}

// ---- step 10: game options ----------------------------------------------------

void arm_game_options(LaunchValues& lv) {
  // Needs the config path and game id from game.toml and the final memory card directory. No
  // failure here stops the launch: the options are reported as ignored and the run goes on without
  // them.
  std::vector<KestrovanV4::GameOption> options;
  try {
    options = KestrovanV4::load_game_options(lv.config_path.parent_path() / "game_options.toml");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kestrovan: game_options.toml ignored: %s\n", e.what());
    std::fflush(stderr);
    return;
  }
  if (options.empty()) return;
  // The game id was checked by the game.toml reader to name a plain file, so
  // the values file always lands inside the writable-state directory.
  const fs::path values = KestrovanV4::game_options_values_path(lv.memcard_dir, lv.game_id);
  if (values.empty()) {
    std::fprintf(stderr, "kestrovan: game_options.toml ignored: game id \"%s\" cannot name a file\n",
                 lv.game_id.c_str());
    std::fflush(stderr);
    return;
  }
  // The engine takes parallel arrays again, one entry per option in the same order, all sharing a
  // single count.
  std::vector<uint32_t> addrs;
  std::vector<uint8_t> sizes;
  std::vector<const char*> names;
  std::vector<int32_t> mins, maxs;
  for (const auto& o : options) {
    addrs.push_back(o.addr);
    sizes.push_back(static_cast<uint8_t>(o.size));
    // These pointers borrow the strings inside options, so the vector must not be changed between
    // here and the configure call. They end with this function.
    names.push_back(o.name.c_str());
    // Limits are 64-bit in the option but 32-bit in the engine, so they are clamped instead of
    // cut: a maximum of 4294967295 becomes 2147483647. An option without a range gets the full
    // int32 span.
    mins.push_back(o.has_range ? static_cast<int32_t>(std::clamp<int64_t>(o.min, INT32_MIN, INT32_MAX)) : INT32_MIN);
    maxs.push_back(o.has_range ? static_cast<int32_t>(std::clamp<int64_t>(o.max, INT32_MIN, INT32_MAX)) : INT32_MAX);
  }
  const std::string values_text = values.string();
  const int count = static_cast<int>(options.size());
  game_options_configure(values_text.c_str(), addrs.data(), sizes.data(), names.data(), mins.data(), maxs.data(),
                         count);
  // Set only once the fields are armed, so an early return above leaves the path as it was.
  lv.options_path = values;
  std::printf("kestrovan: game options persistence armed (%d field(s)) -> %s\n", count, values_text.c_str());
  std::fflush(stdout);
  trace("game_options_configure");
}

// ---- step 11: mods and plugins ------------------------------------------------

// Runs the overlay bootstrap on its own thread and joins it at once; an
// exception thrown there is carried back and rethrown here.
void run_overlay_bootstrap(const OverlayBootstrapRequest& request) {
  std::exception_ptr failure;
  // Capturing by reference works because the join below keeps both locals alive for the whole life
  // of the thread. The catch-all is essential: an exception that leaves a thread's function ends
  // the program through std::terminate.
  std::thread worker([&request, &failure] {
    try {
      overlay_cache_bootstrap(request);
    } catch (...) {
      failure = std::current_exception();
    }
  });
  worker.join();
  // Read only after the join, which orders the worker's write before this test, so no lock is
  // needed.
  if (failure) std::rethrow_exception(failure);
}

int mods_initialize(const fs::path& exe_dir, LaunchValues& lv) {
  // Also registered by static initialisers; calling them here keeps them in
  // the program whatever the linker drops (a repeat changes nothing).
  psx_register_builtin_speed_plugins();
  psx_register_builtin_pgxp_plugin();
  psx_register_builtin_bezel_plugin();
  psx_register_builtin_widescreen_plugin();
  psx_register_builtin_interpolation_plugin();
  // The setters must be in place before the mod runtime starts and long before plugins are
  // activated in startup_commit_mods.
  startup_install_display_setters();
  std::string error;
  // A failure is reported but does not stop the launch. The overlay bootstrap below, by contrast,
  // turns a std::exception into a result of 1.
  if (!KestrovanV4::mod_runtime_initialize(exe_dir / "mods", lv.game_id, lv.entry_pc, lv.game_exe, error)) {
    std::fprintf(stderr, "kestrovan: mods unavailable: %s\n", error.c_str());
    std::fflush(stderr);
  }
  trace("mod_runtime_initialize");
  if (lv.overlay_bootstrap) {
    try {
      run_overlay_bootstrap(lv.overlay);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "kestrovan: overlay cache init failed: %s\n", e.what());
      std::fflush(stderr);
      return 1;
    }
    trace("overlay_cache_bootstrap");
  }
  return 0;
}

}  // namespace

// Returns 0 when the disc can be opened, or when there is none, since running without a disc is
// allowed here. On failure it shows a warning that draws on both the path to mount and the one
// chosen, then returns 1.
int startup_check_disc_image(const fs::path& disc, const fs::path& chosen) {
  if (disc.empty()) return 0;
  // Opened as the drive will open it: the cue sheet and its files' sizes are
  // checked, the image itself is not read through.
  PS1::ISOReader reader;
  if (reader.Open(cdrom_mount_path(disc.string().c_str()))) return 0;
  launcher_warning("Disc Could Not Be Mounted", startup_mount_failure_text(disc.string(), chosen.string()));
  return 1;
}

// Second phase, run after the disc is settled. The order matters: commit or clear the mods, reset
// what plugins can select, activate them, copy their choices into the live values, and apply
// command-line overrides last.
int startup_commit_mods(const CommandLineOptions& opts, const fs::path& disc, LaunchValues& lv) {
  std::string error;
  if (opts.netplay.enabled) {
    // Netplay runs with the mods cleared instead of committed; if clearing fails, the launch
    // stops.
    if (!KestrovanV4::mod_runtime_clear_for_netplay(error)) {
      std::fprintf(stderr, "kestrovan: cannot clear mods for netplay: %s\n", error.c_str());
      std::fflush(stderr);
      return 1;
    }
    trace("mod_runtime_clear_for_netplay");
  } else {
    // Against the disc the drive will mount for this run.
    const std::string stock = cdrom_mount_path(disc.string().c_str());
    if (!KestrovanV4::mod_runtime_commit(stock, error)) {
      // Packages nobody selected are not "selected mods".
      std::fprintf(stderr, "kestrovan: cannot launch with %s: %s\n",
                   KestrovanV4::mod_runtime_refused_unselected_only() ? "mods that are on by default" : "selected mods",
                   error.c_str());
      std::fflush(stderr);
      return 1;
    }
    trace("mod_runtime_commit");
  }
  // What plugins may select starts as not set.
  g_mod_controller_mode_override[0] = g_mod_controller_mode_override[1] = -1;
  g_mod_controller_policy[0] = g_mod_controller_policy[1] = PadPolicy{nullptr, 1, 0};
  // -1 marks "no plugin chose this". Zero cannot do that job, because a load multiplier of 0 is a
  // real choice meaning uncapped.
  g_mod_load_wall_multiplier = g_mod_load_release_frames = -1;
  g_mod_disc_speed_divisor = g_mod_disc_instant_rate = -1;
  // The live flag goes back to the game.toml choice, and the other live values to their neutral
  // state, so only plugins activated below can turn load acceleration on.
  g_turbo_audio_sink_enabled = g_turbo_audio_sink_config_enabled;
  g_turbo_load_wall_multiplier = 0;
  g_turbo_load_release_frames = 6;
  g_turbo_loads_enabled = 0;
  g_frame_interpolation_blend = 0;
  trace("mod_values_reset");
  mod_runtime_activate_plugins();
  trace("mod_runtime_activate_plugins");
  // The netplay split screen's viewport and aspect over what plugins chose;
  // without netplay the engine is told there is no local viewport.
  apply_netplay_local_viewport_aspect(opts.netplay.enabled ? 1 : 0);
  trace("apply_netplay_local_viewport_aspect");
  for (int p = 0; p < 2; ++p)
    if (g_mod_controller_mode_override[p] >= 0) lv.pad_mode[p] = g_mod_controller_mode_override[p];
  if (g_mod_load_wall_multiplier >= 0) {
    g_turbo_loads_enabled = 1;
    g_turbo_load_wall_multiplier = g_mod_load_wall_multiplier;
    g_turbo_load_release_frames = g_mod_load_release_frames;
    // The selected multiplier overrides the game.toml sink choice: 2 or more turns it on, while 0
    // (uncapped) and 1 turn it off.
    g_turbo_audio_sink_enabled = g_mod_load_wall_multiplier >= 2 ? 1 : 0;
    if (g_mod_load_wall_multiplier == 0)
      std::printf("kestrovan: mod selected uncapped load acceleration (%d release frames)\n",
                  g_turbo_load_release_frames);
    else
      std::printf("kestrovan: mod selected %dx load acceleration (%d release frames)\n", g_turbo_load_wall_multiplier,
                  g_turbo_load_release_frames);
    std::fflush(stdout);
  }
  trace("mod_values_applied");
  // text_xlate_init ran with the language from game.toml; this hands over the final one, which
  // settings.toml may have replaced.
  text_xlate_set_language(lv.language.c_str());
  trace("text_xlate_set_language");
  // Placed last so that the command line beats game.toml, settings.toml and the mods alike.
  if (opts.renderer_override != RENDERER_OVERRIDE_NONE) g_video_renderer = opts.renderer_override;
  if (opts.window_title) lv.window_title = opts.window_title;
  trace("command_line_overrides");
  return 0;
}

// Returns the live list, not a copy: startup_commit_mods still adds to it and the next assembly
// empties it.
const std::vector<std::string>& startup_assembly_trace() { return s_trace; }

// Fills a table of host functions and installs it in one go, so the built-in plugins reach the
// display, pacing and disc speed through it.
void startup_install_display_setters() {
  BuiltinDisplaySetters display;
  display.fixed_aspect = psx_mod_set_fixed_display_aspect;
  display.adaptive_aspect = psx_mod_set_adaptive_display_aspect;
  display.native_wide = psx_ws_set_native_wide;
  display.frame_interpolation = psx_mod_set_frame_interpolation;
  display.frame_interpolation_blend = psx_mod_set_frame_interpolation_blend;
  display.bezel_artwork = psx_mod_set_bezel_artwork;
  display.load_acceleration = psx_mod_set_load_acceleration;
  display.disc_speed = psx_mod_set_disc_speed;
  builtin_display_setters_install(display);
}

// A relative name that is not found comes back as typed, so the later load fails with a message
// showing what the user wrote. Without an argument a missing game.toml gives an empty path, and
// the run goes on without a game config.
fs::path startup_locate_game_config(const char* game_arg, const char* argv0) {
  if (game_arg) {
    fs::path given(game_arg);
    if (given.is_absolute()) return given;
    fs::path found = resolve_existing_runtime_path(game_arg, argv0);
    return found.empty() ? given : found;
  }
  return resolve_existing_runtime_path("game.toml", argv0);
}

void startup_quarantine_settings(const fs::path& settings_path) {
  fs::path backup = settings_path;
  // Appends to the full name, giving "settings.toml.bad" in the same folder.
  backup += ".bad";
  // An earlier broken file at the backup name is the user's too: it moves to
  // the first free numbered name, and nothing is ever replaced.
  fs::path earlier;
  int err = 0;
  // The simple case is one rename. If the backup name is taken, the file there moves aside first,
  // and only then is this rename tried again.
  bool moved = platform::rename_no_replace(settings_path.string(), backup.string(), &err);
  if (!moved && err == EEXIST) {
    // With "settings.toml.bad.1" taken, the older file goes to ".bad.2", and so on up to 9999.
    // Only EEXIST means try the next number; any other error ends the search.
    for (int n = 1; n <= 9999 && earlier.empty(); ++n) {
      fs::path numbered = backup;
      numbered += "." + std::to_string(n);
      if (platform::rename_no_replace(backup.string(), numbered.string(), &err)) earlier = numbered;
      else if (err != EEXIST) break;
    }
    if (!earlier.empty()) moved = platform::rename_no_replace(settings_path.string(), backup.string(), &err);
  }
  // Also flushed when only the older file moved, since the folder has changed then too.
  if (moved || !earlier.empty()) platform::flush_folder(settings_path.parent_path());
  std::string text =
      "settings.toml has a TOML syntax error, so ALL settings in it were ignored this run (renderer, BIOS/disc "
      "paths, everything).\n\n";
  // Two renames can part ways: the older backup may have moved while the current file stayed put.
  // The text therefore reports each outcome on its own.
  if (moved)
    text += "The broken file was preserved as:\n" + backup.string();
  else
    text += "The broken file was left at:\n" + settings_path.string();
  if (!earlier.empty()) text += "\n\nThe broken file saved there before was moved to:\n" + earlier.string();
  text += moved ? "\n\nFix the syntax error and restore the file." : "\n\nFix the syntax error.";
  launcher_warning("Settings file ignored", text);
}

// For a file that cannot be used for a reason other than a syntax error. Unlike
// startup_quarantine_settings it leaves the file where it is and only tells the user.
void startup_report_unusable_settings(const fs::path& settings_path, const std::string& why) {
  launcher_warning("Settings file ignored",
                   "settings.toml cannot be used, so this run takes no setting from it (renderer, BIOS/disc paths, "
                   "everything).\n\n" +
                       settings_path.string() + " " + why + ".\n\nNothing was moved or changed.");
}

int32_t startup_hotkey_value(int64_t v, int32_t fallback) {
  // Accepts 0, 1 to 21, 100 to 111 and anything above 1000. So 0 and 1005 are kept, while 22, 1000
  // and negative values give the fallback. The upper bound makes the narrowing to 32 bits
  // lossless.
  const bool kept = v == 0 || (v >= 1 && v <= 21) || (v >= 100 && v <= 111) || (v > 1000 && v <= INT32_MAX);
  return kept ? static_cast<int32_t>(v) : fallback;
}

void startup_choose_disc(const UserSettings& s, bool disc_arg_given, LaunchValues& lv) {
  const int32_t n = static_cast<int32_t>(lv.discs.size());
  const bool has_selected = s.has_disc_selected;
  // The number is 1-based and forced into the list: with three discs a stored 5 becomes 3. Without
  // a list or a stored choice it is 1.
  lv.selected_disc = (n >= 1 && has_selected) ? std::clamp<int32_t>(s.disc_selected, 1, n) : 1;
  // A disc on the command line leaves configured_disc alone; only the number above is set.
  if (disc_arg_given) return;
  if (s.has_disc_path) lv.configured_disc = normalize_disc_path_for_launch(s.disc_path);
  if (n < 2) return;
  if (has_selected) {
    const int32_t idx = lv.selected_disc - 1;
    fs::path candidate = (idx >= 0 && idx < n) ? lv.discs[static_cast<size_t>(idx)] : lv.configured_disc;
    // When the configured path and the selected entry share a stem, they are taken as the same
    // disc and the configured path is kept. A copy in another folder thus survives the selection.
    if (!lv.configured_disc.empty() && upper_stem(lv.configured_disc) == upper_stem(candidate))
      candidate = lv.configured_disc;
    if (!candidate.empty()) lv.configured_disc = normalize_disc_path_for_launch(candidate);
  } else if (!lv.configured_disc.empty()) {
    // With no stored number, the number is worked out from the path: the first listed disc with
    // the same stem. If none matches it stays 1.
    const std::string stem = upper_stem(lv.configured_disc);
    for (int32_t i = 0; i < n; ++i)
      if (upper_stem(lv.discs[static_cast<size_t>(i)]) == stem) {
        lv.selected_disc = i + 1;
        break;
      }
  }
}

void startup_apply_environment_overrides() {
  // Returns false only when the variable is unset. An empty or non-numeric value parses as 0, so
  // setting PSX_VSYNC to nothing turns into 0 instead of being ignored.
  auto num = [](const char* name, long* value) {
    const char* v = std::getenv(name);
    if (!v) return false;
    *value = std::strtol(v, nullptr, 10);
    return true;
  };
  long v = 0;
  if (num("PSX_LOW_LATENCY_INPUT", &v)) g_low_latency_input = v != 0;
  if (num("PSX_VSYNC", &v)) g_video_vsync = static_cast<int32_t>(v);
  if (num("PSX_SMOOTH_60FPS", &v)) g_smooth_60fps = v != 0;
  if (num("PSX_FRAME_INTERPOLATION", &v)) g_frame_interpolation = v != 0;
  // Only 0 or a rate of at least 90 is taken: 120 is used, while 60 leaves the present rate
  // unchanged.
  if (num("PSX_FRAME_INTERPOLATION_FPS", &v) && (v == 0 || v >= 90)) g_frame_interpolation_fps = static_cast<double>(v);
  trace("environment_overrides");
}

int startup_assemble_configuration(int argc, char** argv, CommandLineOptions& opts, LaunchValues& lv) {
  s_trace.clear();
  const char* argv0 = argc > 0 ? argv[0] : nullptr;
  const fs::path exe_dir = exe_dir_from_argv(argv0);

  // 1
  lv.config_path = startup_locate_game_config(opts.game_path, argv0);
  // Set before loading, so the path is already recorded if the load fails. After a successful load
  // it is replaced by the path the loader reports.
  g_active_config_path = lv.config_path.string();
  trace("g_active_config_path");

  // 3
  bool offers_vulkan = false;
  int32_t players = 1;
  // An empty path means no game config was found, and that is no error: the run goes on with one
  // pad and without Vulkan being offered. A config that was found but cannot be loaded ends the
  // launch.
  if (!lv.config_path.empty()) {
    GameConfig config;
    try {
      config = KestrovanV4::load_game_config(lv.config_path);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "kestrovan: failed to load --game %s: %s\n", lv.config_path.string().c_str(), e.what());
      std::fflush(stderr);
      return 1;
    }
    lv.config_path = config.config_path;
    g_active_config_path = lv.config_path.string();
    push_game_config(config, argv, argc, lv);
    offers_vulkan = config.runtime.offer_vulkan || config.offer_vulkan;
    players = config.players;
    if (!config.name.empty()) s_picker_game_name = config.name;
  } else {
    g_offline_pad_count = 1;
    trace("g_offline_pad_count");
  }

  // 4 to 6
  const fs::path settings_path = exe_dir / "settings.toml";
  const UserSettings settings = KestrovanV4::load_user_settings(settings_path);
  // A syntax error gets the file moved aside; a file unusable for another reason stays in place.
  // In both cases nothing from it is applied.
  if (settings.parse_error || !settings.unusable.empty()) {
    if (settings.parse_error) {
      startup_quarantine_settings(settings_path);
      trace("settings_quarantined");
    } else {
      startup_report_unusable_settings(settings_path, settings.unusable);
      trace("settings_unusable");
    }
    // Empty settings still have to go through the disc choice, so that the selected number matches
    // the configured disc.
    startup_choose_disc(UserSettings{}, opts.disc_path != nullptr, lv);
  } else {
    for (const std::string& key : settings.unknown_keys)
      std::fprintf(stderr, "kestrovan: WARNING: %s: unknown key %s ignored\n", settings_path.string().c_str(),
                   key.c_str());
    std::fflush(stderr);
    apply_settings(settings, offers_vulkan, opts, lv, players);
  }

  // 7 to 9
  discard_mod_owned(lv);
  // Must follow discard_mod_owned: frame interpolation requested through the environment would
  // otherwise be wiped along with the stored setting.
  startup_apply_environment_overrides();
  if (!apply_memcard_dir_option(opts.memcard_dir, exe_dir, lv)) return 1;

  // 10
  if (!lv.config_path.empty()) arm_game_options(lv);

  // 11, up to the commit, which follows the BIOS and disc choice
  return mods_initialize(exe_dir, lv);
}
