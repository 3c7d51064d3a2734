/*
 * Takes the machine from a launch configuration to the point where the guest can be entered: BIOS,
 * renderer, devices, disc, memory cards, then the host side. startup_init_devices drives the
 * order, and a failed BIOS check, disc mount, SDL start or netplay check ends it at once with a
 * nonzero code. Settings and results travel mostly through globals: init_renderer reads the video
 * settings and writes back the renderer and scale in force, and the disc's region changes the
 * frame timing. The message builders resolve the disc path again by themselves, so they describe
 * the files as they are when the text is made.
 */
#include "frontend/startup_devices.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "config/game_options.h"
#include "core/cpu_state.h"
#include "core/dirty_ram_interp.h"
#include "core/fntrace.h"
#include "core/psx_dispatch.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "core/starvation_ring.h"
#include "core/timers.h"
#include "devices/dma.h"
#include "devices/gte.h"
#include "devices/mdec.h"
#include "devices/memcard.h"
#include "devices/pgxp.h"
#include "devices/sio.h"
#include "disc/audio_trace.h"
#include "disc/cdrom.h"
#include "disc/cdrom_speed.h"
#include "disc/disc_identity.h"
#include "disc/cue_sheet.h"
#include "disc/disc_path.h"
#include "disc/iso_reader.h"
#include "disc/spu.h"
#include "disc/spu_shadow.h"
#include "frontend/bios_selection.h"
#include "frontend/disc_selection.h"
#include "frontend/frontend_control.h"
#include "frontend/startup.h"
#include "frontend/startup_hooks.h"
#include "frontend/startup_statics.h"
#include "frontend/startup_window.h"
#include "gpu/gpu.h"
#include "host/frame_pacer.h"
#include "host/host_loop.h"
#include "host/ws_projection.h"
#include "host/host_present.h"
#include "host/netplay_admission.h"
#include "host/host_audio_output.h"
#include "host/pad_sampling.h"
#include "host/player_devices.h"
#include "render/gpu_gl_renderer.h"
#include "render/gpu_render.h"
#include "mods/mod_runtime.h"
#include "overlay/overlay_capture.h"
#include "platform/dialog.h"
#include "state/crash_trace.h"
#include "state/freeze_watchdog.h"
#include "state/psx_lobby_client.h"
#include "state/psx_netplay.h"

// Past the empty test, only the first character decides: "0", "00" and "0x1" are off, while "1"
// and even "false" are on.
bool startup_env_on(const char* name) {
  const char* v = std::getenv(name);
  return v && v[0] != '\0' && v[0] != '0';
}

// The three values belong together: 20.0 ms is 50 frames a second, and 677,376 cycles is that time
// at the PlayStation's 33.8688 MHz CPU clock (33,868,800 / 50). The comparison is exact, and no
// call switches the values back.
void startup_apply_disc_region(const std::string& region) {
  if (region != "PAL") return;
  g_guest_frame_period_ms = 20.0;
  g_frame_period_ms = 20.0;
  vblank_cycles = 677376;
}

namespace {

namespace fs = std::filesystem;

// The error_code overload keeps an unreadable folder from throwing; such a path simply counts as
// not there.
bool exists_quietly(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

// Whether a regular file holds at least one sector and only whole sectors of
// the size the drive reads it in (0: either 2352 or 2048 bytes).
bool holds_whole_sectors(const fs::path& p, uint32_t sector_bytes) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec) || ec) return false;
  // ec has to be tested before the size means anything, because a failed file_size returns the
  // largest uintmax_t. Zero is refused separately, since 0 is a multiple of every sector size and
  // would pass the test below.
  const uintmax_t bytes = fs::file_size(p, ec);
  if (ec || bytes == 0) return false;
  // With no size given, 4096 bytes pass as two sectors of 2048 and 4704 as two of 2352, while 5000
  // fit neither.
  return sector_bytes != 0 ? bytes % sector_bytes == 0 : bytes % 2352 == 0 || bytes % 2048 == 0;
}

// Whether the image was read whole: every file the drive was to read is
// there and of whole sectors, and the cue sheet, when one is mounted, is
// whole. Only then was the image "found and verified". A CHD whose reader
// failed was not read whole: its reasons are all about its content.
bool image_found_whole(const KestrovanV4::DiscPathResolution& res) {
  const fs::path& mounted = res.mount_path;
  if (KestrovanV4::path_has_extension_ci(mounted, ".chd")) return false;
  // Outside a cue sheet nothing states the sector size, so 0 is passed and either size is
  // accepted.
  if (!KestrovanV4::path_has_extension_ci(mounted, ".cue")) return holds_whole_sectors(mounted, 0);
  const KestrovanV4::CueSheet sheet = KestrovanV4::parse_cue_sheet(mounted);
  if (!sheet.usable() || !sheet.parses()) return false;
  for (const KestrovanV4::CueFileRef& f : sheet.files)
    if (!holds_whole_sectors(f.path, f.sector_bytes)) return false;
  return true;
}

// Whether the sheet describes a CD audio track: one it parsed, or, in a
// sheet that does not parse, a TRACK line of an AUDIO type.
bool cue_describes_audio(const fs::path& cue, const KestrovanV4::CueSheet& sheet) {
  // Tracks are looked at even when the sheet as a whole failed to parse, because one audio track
  // already settles the answer.
  for (const KestrovanV4::CueTrack& t : sheet.tracks)
    if (t.audio) return true;
  // A sheet that parsed has listed its tracks, so the raw text is read only after a failed parse.
  // If the file cannot be opened, the first getline fails and the answer is false.
  if (sheet.parses()) return false;
  std::ifstream in(cue, std::ios::binary);
  std::string line;
  // The limit is checked between lines: read grows by each line plus its newline, and the loop
  // ends once it exceeds kMaxCueSheetBytes, so a huge file chosen by mistake is not scanned to its
  // end.
  for (uintmax_t read = 0; read <= KestrovanV4::kMaxCueSheetBytes && std::getline(in, line);
       read += line.size() + 1) {
    const std::string u = uppercase_ascii(line);
    const size_t word = u.find_first_not_of(" \t");
    // TRACK must be the first word, so an indented "track 02 audio" matches, but a remark that
    // mentions audio does not.
    if (word != std::string::npos && u.compare(word, 5, "TRACK") == 0 && u.find("AUDIO", word) != std::string::npos)
      return true;
  }
  return false;
}

// Whether naming a .bin of the selected cue sheet (its data file, else the
// same-named .bin) mounts a disc.
bool bin_of_cue_mounts(const fs::path& selected, const KestrovanV4::CueSheet& sheet) {
  std::vector<fs::path> bins;
  // data_file_index is used as an index, so it is asked only when the sheet names at least one
  // file.
  if (!sheet.files.empty()) bins.push_back(sheet.files[size_t(sheet.data_file_index())].path);
  // Both spellings are tried because a case-sensitive file system treats them as different files.
  for (const char* ext : {".bin", ".BIN"}) bins.push_back(fs::path(selected).replace_extension(ext));
  for (const fs::path& bin : bins) {
    // A FILE line can itself name a .cue, and that would not be a .bin to recommend.
    if (!exists_quietly(bin) || KestrovanV4::path_has_extension_ci(bin, ".cue")) continue;
    PS1::ISOReader reader;
    // The candidate is resolved first and the resolved path opened, so the test covers what
    // choosing this .bin would really mount. A candidate that fails to open just passes the turn
    // to the next.
    if (reader.Open(KestrovanV4::resolve_disc_path(bin).mount_path.string())) return true;
  }
  return false;
}

// The closing advice, each part only where it fits the reason: the FILE
// lines, when the selected cue sheet names a file that is not there; the
// .bin, when a .bin of it mounts and the sheet describes no CD audio track,
// which the .bin alone would lose.
std::string closing_advice(const fs::path& selected) {
  // An empty string means no advice, so the caller can append the result unconditionally.
  if (!KestrovanV4::path_has_extension_ci(selected, ".cue")) return {};
  const KestrovanV4::CueSheet sheet = KestrovanV4::parse_cue_sheet(selected);
  bool file_missing = false;
  for (const KestrovanV4::CueFileRef& f : sheet.files) file_missing = file_missing || !f.found;
  // The audio test comes first and short-circuits, so no image is opened for a sheet whose audio
  // would be lost anyway.
  const bool bin_works = !cue_describes_audio(selected, sheet) && bin_of_cue_mounts(selected, sheet);
  if (!file_missing && !bin_works) return {};
  std::string text = "\n\nIf this is a .cue, ";
  if (file_missing) text += "check that every FILE line it names exists next to it";
  if (file_missing && bin_works) text += "; ";
  if (bin_works) text += "selecting the .bin directly also works";
  return text + ".";
}

}  // namespace

std::string startup_mount_failure_text(const std::string& path, const std::string& selected) {
  // The selection replaces path both in the text and in the resolution; path matters only when
  // nothing was selected.
  const std::string& shown = selected.empty() ? path : selected;
  const KestrovanV4::DiscPathResolution res = KestrovanV4::resolve_disc_path(shown);
  std::string text = image_found_whole(res)
                         ? "The disc image was found and verified, but the CD-ROM drive could not mount it"
                         : "The CD-ROM drive could not mount the disc image";
  text += ", so the game would boot with an empty drive.\n\nSelected:\n" + shown;
  if (res.mount_path != res.requested_path) text += "\nMounted as:\n" + res.mount_path.string();
  if (!res.message.empty()) text += "\n\n" + res.message;
  // An empty file is named as such; otherwise the image reader's own reason
  // (which file or line, and what limit).
  std::error_code ec;
  // Both calls report through the same ec, which is read last. If file_size fails it returns a
  // huge value rather than 0, so an unreadable file is not called empty and goes on to the reader
  // below.
  if (!res.data_path.empty() && fs::is_regular_file(res.data_path, ec) && fs::file_size(res.data_path, ec) == 0 &&
      !ec) {
    text += "\n\nThe disc image file is empty (0 bytes).";
  } else {
    // The image is opened here just to obtain the reader's error text; if it opens this time, no
    // reason is added.
    PS1::ISOReader reader;
    if (!reader.Open(res.mount_path.string()) && !reader.LastError().empty())
      text += "\n\nThe drive reported: " + reader.LastError() + ".";
  }
  return text + closing_advice(shown);
}

std::string startup_disc_fallback_text(const std::string& path, const std::string& selected) {
  // The resolution follows the user's selection, while the mounted file further down is derived
  // from path, the one given to the drive. The two differ when a mod supplied the disc.
  const KestrovanV4::DiscPathResolution res = KestrovanV4::resolve_disc_path(selected.empty() ? path : selected);
  if (!res.fell_back_to_data) return {};
  // Said only when the drive mounted that data file (a mod's derived disc,
  // say, is another image).
  std::error_code ec;
  const fs::path mounted = cdrom_mount_path(path.c_str());
  // equivalent compares the files themselves, so two spellings of one path still match. An error,
  // such as a file that has gone, counts as no match and gives no warning.
  if (!fs::equivalent(mounted, res.mount_path, ec) || ec) return {};
  return res.message;
}

namespace {

// An unset variable leaves the setting alone, but one that is set always decides: "0" or an empty
// text forces 0 even over a setting of 1.
void env_override(const char* name, int32_t& value) {
  if (std::getenv(name)) value = startup_env_on(name) ? 1 : 0;
}

// Picks the backend first, then initialises the GPU, then applies scale, filters and corrections.
// Offline play uses the chosen backend at the chosen scale. Netplay with OpenGL runs both
// rasterizers, with the software one at 1x as the authority and OpenGL for the picture; netplay
// without it runs software at 1x.
void init_renderer(const NetplayConfig& netplay) {
  if (g_video_renderer == 2) {
    std::printf("kestrovan: Vulkan renderer is not available in this build (PSX_ENABLE_VULKAN=OFF); using OpenGL "
                "instead.\n");
    g_video_renderer = 1;
  }
  // Cleared on every entry, because the offline branch does not touch these flags and only the
  // netplay branches set them again.
  s_netplay_gl_present = 0;
  s_netplay_sim_native_scale = 0;
  gl_renderer_set_cpu_auth_dual(0);
  const bool gl = g_video_renderer == 1;
  if (!netplay.enabled) {
    gr_set_backend(gl ? 1 : 0);
    std::printf("kestrovan: renderer backend requested: %s\n", gl ? "opengl" : "software");
  } else if (gl) {
    s_netplay_sim_native_scale = 1;
    s_netplay_gl_present = 1;
    g_gl_fbo_present = 1;
    gl_renderer_set_cpu_auth_dual(1);
    gr_set_backend(1);
    std::printf("kestrovan: netplay — dual-raster (SW@1x CPU-auth + OpenGL present quality; no FBO readback)\n");
    std::printf("kestrovan: renderer backend requested: opengl (netplay dual-raster)\n");
  } else {
    s_netplay_sim_native_scale = 1;
    gr_set_backend(0);
    std::printf("kestrovan: renderer backend requested: software (netplay sim)\n");
  }
  gpu_init();
  // Settings outside the range are pulled to its ends, so 0 becomes 1 and 8 becomes 4.
  g_video_scale = std::clamp(g_video_scale, 1, 4);
  // The dual flag was set by the netplay OpenGL branch above, so of the netplay modes only that
  // one gets the user's scale, and only for its picture.
  if (!netplay.enabled || gl_renderer_cpu_auth_dual()) {
    gr_set_scale(g_video_scale);
    if (netplay.enabled && g_video_scale >= 2)
      std::printf("kestrovan: netplay GL present supersampling %dx (SW authority stays 1x)\n", g_video_scale);
  } else {
    gr_set_scale(1);
    if (g_video_scale >= 2)
      std::printf("kestrovan: netplay sim supersampling clamped to 1x (settings %dx kept for offline)\n",
                  g_video_scale);
  }
  // From here on the global holds the scale the renderer reports, not the one asked for, and the
  // supersampling messages below go by it.
  g_video_scale = gr_scale();
  gr_set_texture_filter(g_video_texfilter);

  // A mod plugin run before the devices came up may have switched these on;
  // the settings add to that and never undo it (the environment still can).
  if (gte_geometry_correction_enabled()) g_video_geometry_correction = 1;
  if (gpu_texture_correction_enabled()) g_video_perspective_texturing = 1;
  if (pgxp_cpu_mode()) g_video_pgxp_cpu_mode = 1;
  env_override("PSX_GEOMETRY_CORRECTION", g_video_geometry_correction);
  env_override("PSX_PERSPECTIVE_TEXTURING", g_video_perspective_texturing);
  env_override("PSX_PGXP_CPU_MODE", g_video_pgxp_cpu_mode);
  // The setters receive the merged values, so an environment override of 0 also switches off a
  // correction that a mod had turned on.
  gte_geometry_correction_set(g_video_geometry_correction);
  gpu_texture_correction_set(g_video_perspective_texturing);
  pgxp_set_cpu_mode(g_video_pgxp_cpu_mode);
  pgxp_set_tolerance(g_video_pgxp_tolerance);
  env_override("PSX_SCANLINES", g_video_scanlines);
  if (const char* s = std::getenv("PSX_SCANLINE_STRENGTH")) {
    const double v = std::atof(s);
    // A strength outside the range, such as 1.5, is ignored and the configured one stays; a NaN
    // fails both comparisons and is ignored too.
    if (v >= 0.0 && v <= 1.0) g_video_scanline_strength = static_cast<float>(v);
  }
  gl_renderer_set_scanlines(g_video_scanlines, g_video_scanline_strength);
  if (g_video_geometry_correction)
    std::printf("kestrovan: geometry correction %s, perspective texturing %s%s\n", "on",
                g_video_perspective_texturing ? "on" : "off",
                g_video_scale < 2 ? " (needs [video] supersampling >= 2 to be visible)" : "");
  else if (g_video_perspective_texturing)
    std::printf("kestrovan: geometry correction %s, perspective texturing %s%s\n", "off", "on", "");
  gl_renderer_set_display_aspect(g_video_aspect_num, g_video_aspect_den);
  // Cross-multiplying tests for 4:3 without rounding: 16:9 gives 48 against 36 and is widescreen,
  // while 4:3 gives 12 against 12 and 8:6 gives 24 against 24, which are not.
  if (g_video_aspect_num * 3 != g_video_aspect_den * 4) {
    g_ws_engaged = 0;
    std::printf("kestrovan: widescreen %d:%d (%s%s%s; engages at game entry)\n", g_video_aspect_num,
                g_video_aspect_den, g_ws_native_wide ? "native-wide, present 1:1" : "GTE X-squash + stretched present",
                g_ws_anchor_addr ? " + sprite tags" : "", g_ws_hud_sprt ? " + HUD squash" : "");
  }
  gpu_set_screen_kind(g_video_screen);
  if (g_video_scale >= 2 || g_video_texfilter)
    std::printf("kestrovan: supersampling %dx (antialiasing %s, texture filter %s)\n", g_video_scale,
                g_video_aa ? "on" : "off", g_video_texfilter ? "bilinear" : "nearest");
  if (g_video_screen != 0)
    std::printf("kestrovan: screen-colour model %s\n",
                g_video_screen == 1 ? "crt" : g_video_screen == 2 ? "composite" : "trinitron");
  std::fflush(stdout);
}

}  // namespace

// Works in two passes: the first fills g_players from the launch texts, the second derives each
// port's state from the result. Netplay leaves between them and canonicalizes both pads instead,
// so local device choices do not decide the ports.
void startup_init_players_and_pads(const StartupLaunch& L, const NetplayConfig& netplay) {
  for (int i = 0; i < 2; ++i) {
    std::string dev = trim_copy(L.device[i]);
    std::string lower = dev;
    // The cast matters: tolower on a negative char, as in a non-ASCII device name, is undefined.
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    // Only the known keywords are folded, so "Keyboard" becomes "keyboard" while any other text
    // keeps its case.
    if (lower == "none" || lower == "keyboard" || lower == "auto" || lower == "gamepad" || lower == "controller")
      dev = lower;
    player_input_configure(&g_players[i], dev, L.pad_mode[i]);
  }
  if (netplay.enabled) {
    sio_netplay_canonicalize_session_pads(2);
    return;
  }
  for (int i = 0; i < 2; ++i) {
    const PlayerInput& p = g_players[i];
    bool connected = false;
    bool analog = false;
    int mode = p.pad_mode;
    if (p.kind == PLAYER_KIND_KEYBOARD) {
      connected = true;
      // The keyboard counts as mode 2 whatever the player's setting says, which makes it neither
      // analog nor configuration capable below.
      mode = 2;
    } else if (p.kind == PLAYER_KIND_CONTROLLER) {
      connected = true;
      analog = p.pad_mode == 1;
    } else {
      // Without a keyboard or controller, the first port still counts as connected when
      // dev_any_input_enabled says so; the second stays empty.
      connected = i == 0 && dev_any_input_enabled();
      analog = p.pad_mode == 1;
    }
    sio_set_pad_connected(i, connected ? 1 : 0);
    sio_set_pad_analog(i, analog ? 1 : 0, 128, 128, 128, 128);
    // For a controller, mode 1 gives analog and capable, mode 2 gives neither, and another value
    // such as 0 starts without analog but stays capable.
    sio_set_pad_config_capable(i, mode != 2 ? 1 : 0);
  }
}

namespace {

// Returns 1 only when a disc path was given and the drive is still empty. With no path, the
// machine goes on with an empty drive and the fallback warning and disc identification are
// skipped.
int init_disc_and_cards(StartupLaunch& L) {
  spu_shadow_set_enabled(g_audio_spu_hq != 0);
  if (g_audio_spu_hq) std::printf("kestrovan: SPU float-shadow enabled (verified-enhancement)\n");
  spu_init();
  cdrom_init(L.disc_path.empty() ? nullptr : L.disc_path.c_str());
  if (!L.disc_path.empty() && !cdrom_has_disc()) {
    // The path the user chose, unless a mod's derived disc was mounted in
    // its place.
    const std::string& selected = L.stock_disc_path.empty() ? L.selected_disc_path : std::string();
    launcher_warning("Disc Could Not Be Mounted", startup_mount_failure_text(L.disc_path, selected));
    return 1;
  }
  if (!L.disc_path.empty()) {
    const std::string& selected = L.stock_disc_path.empty() ? L.selected_disc_path : std::string();
    const std::string fallback = startup_disc_fallback_text(L.disc_path, selected);
    if (!fallback.empty()) {
      std::fprintf(stderr, "kestrovan: WARNING: %s\n", fallback.c_str());
      std::fflush(stderr);
      // A headless run has nobody to close a dialog, so there the warning goes to stderr alone.
      if (!g_headless) platform::show_message_box(platform::MessageKind::warning, "Disc Mounted Without Its Cue Sheet",
                                                  fallback);
    }
  }
  for (const auto& route : L.warm_cd_routes) {
    cdrom_register_warm_route(route.arm_lba, route.lbas.data(), uint32_t(route.lbas.size()),
                              route.instant_max_per_frame);
    std::printf("kestrovan: warm CD route armed at LBA %d (%zu entries, %d sectors/frame)\n", route.arm_lba,
                route.lbas.size(), route.instant_max_per_frame);
  }
  if (!L.disc_path.empty()) {
    const KestrovanV4::DiscIdentity id =
        KestrovanV4::identify_disc(L.disc_path, L.game_id, L.disc_crc, L.has_disc_crc, L.has_disc_crc, nullptr);
    // The region has to be applied before the guest runs, as it sets the vblank length; an empty
    // region keeps the timing as it was.
    startup_apply_disc_region(id.region);
    if (!id.region.empty()) std::printf("kestrovan: disc region %s (serial %s)\n", id.region.c_str(), id.serial.c_str());
  }
  if (L.has_game_config) arm_text_image_guard(L.game_exe.c_str(), L.load_address, L.disc_path.c_str());
  mod_runtime_enable_disc_patches();
  // The divisor is 1 for any text not listed below, and 0 stands for instant.
  int divisor = 1;
  if (L.disc_speed == "instant") divisor = 0;
  else if (L.disc_speed == "4x") divisor = 4;
  else if (L.disc_speed == "2x") divisor = 2;
  // What a mod plugin chose at activation wins over the game configuration.
  if (g_mod_disc_speed_divisor >= 0) divisor = g_mod_disc_speed_divisor;
  cdrom_set_game_speed(divisor);
  // Here a mod's rate also comes before the configured one; if neither is at least 1, the drive
  // keeps the rate it has.
  if (g_mod_disc_instant_rate >= 1) cdrom_set_instant_rate(g_mod_disc_instant_rate);
  else if (L.instant_rate >= 1) cdrom_set_instant_rate(L.instant_rate);
  if (divisor != 1)
    std::printf("kestrovan: disc speed divisor=%d (applied post-BIOS, instant budget %d/frame)\n", divisor,
                cdrom_get_instant_rate());

  // The slots borrow the character data of L's strings, so those strings must stay unchanged
  // during memcard_init_slots. An empty path is passed as null.
  MemcardSlotConfig slots[2];
  for (int i = 0; i < 2; ++i) {
    slots[i].path = L.card_path[i].empty() ? nullptr : L.card_path[i].c_str();
    slots[i].enabled = L.card_enabled[i] ? 1 : 0;
  }
  memcard_init_slots(L.memcard_dir.c_str(), slots);
  // Registered only after the cards are set up, so a failed mount above exits without flushing
  // them. Exit handlers run in reverse order, so the game options are saved before the cards are
  // flushed.
  std::atexit(memcard_flush_all);
  std::atexit(game_options_save_now);
  freeze_heartbeat_start("psx-runtime");
  if (L.entry_pc != 0) fntrace_set_game_range(L.entry_pc, 0);
  std::fflush(stdout);
  return 0;
}

}  // namespace

// Both session results are cleared first, so a refusal for lack of a disc cannot leave an earlier
// disc's fingerprint or approval behind.
int startup_netplay_disc_check(const std::string& disc_path, const std::string& game_id) {
  g_session_disc_fp.clear();
  g_session_netplay_disc_ok = false;
  if (!disc_path.empty()) {
    // This is a copy, so the fingerprint taken for one disc does not change the shared expectation
    // for the next.
    KestrovanV4::NetplayDiscExpect expect = g_netplay_disc_expect;
    // For example "discs/Game.cue" is looked up as "GAME"; without an entry, the general
    // expectation stands.
    const std::string stem = uppercase_ascii(std::filesystem::path(disc_path).stem().string());
    if (auto it = g_disc_netplay_fps.find(stem); it != g_disc_netplay_fps.end()) expect.required_disc_fp = it->second;
    const KestrovanV4::DiscIdentity id = KestrovanV4::identify_disc(
        disc_path, expected_serial_for_disc(disc_path, game_id), 0, false, false, &expect);
    g_session_disc_fp = id.toc_fingerprint;
    // Approval by the policy is not enough: a disc without a fingerprint is refused as well.
    g_session_netplay_disc_ok = id.netplay_ok && !id.toc_fingerprint.empty();
    // The lobby is given the fingerprint before the verdict is tested, so it also receives that of
    // a refused disc.
    psx_lobby_set_disc_fp(g_session_disc_fp.c_str());
    if (!g_session_netplay_disc_ok) {
      std::printf("kestrovan: netplay refused — disc mount not valid for online (%s)\n",
                  id.netplay_message.empty() ? "TOC fingerprint missing or policy failed" : id.netplay_message.c_str());
      std::fflush(stdout);
      return 1;
    }
    return 0;
  }
  std::printf("kestrovan: netplay refused — no verified disc TOC fingerprint (mount the supported .cue dump)\n");
  std::fflush(stdout);
  return 1;
}

int startup_init_devices(StartupLaunch& L, const char* argv0, const NetplayConfig& netplay) {
  startup_install_host_hooks();
  // BIOS and the memory bus.
  std::printf("kestrovan runtime: loading BIOS from %s%s\n", L.bios_path.c_str(), "");
  std::fflush(stdout);
  // The counters and depths here are global, so they are put back to their start values before
  // anything can run and add to what an earlier run left.
  psx_cycles_reset_for_boot();
  starvation_ring_reset();
  gpu_vblank_clear_deferred_present();
  psx_netplay_cold_reset();
  s_frame_count = 0;
  g_debug_current_func_addr = 0;
  g_debug_last_store_pc = 0;
  g_call_unit_depth = 0;
  g_psx_dispatch_depth = 0;
  // This has to pass before memory_init, which is handed the same BIOS path.
  if (!validate_bios_for_launch(L.bios_path)) {
    std::fprintf(stderr, "kestrovan: BIOS activate failed for %s%s\n", L.bios_path.c_str(), "");
    return 1;
  }
  memory_init(L.bios_path.c_str());

  init_renderer(netplay);

  dma_init();
  mdec_init();
  timers_init();
  interrupts_init();
  sio_init();
  psx_event_step_conservative_env_init();
  startup_init_players_and_pads(L, netplay);
  // A failed mount returns here, before SDL is started or any window exists.
  if (int rc = init_disc_and_cards(L)) return rc;

  if (g_headless) {
    audio_trace_init();
    startup_register_audio_pump();
    std::printf("kestrovan: headless frontend enabled\n");
    std::fflush(stdout);
  } else if (int rc = startup_init_sdl(argv0, L.window_title.c_str(), L.deadzone, L.player_deadzone)) {
    return rc;
  }

  // The callback is connected only after the host side is up, so no vblank reaches the presenter
  // before then. Headless runs get it too.
  gpu_set_vblank_callback(sdl_vblank_present);
  // The stock disc is checked when there is one, so a mod's derived image does not stand in for
  // it. A refusal comes this late with the devices and any window already up.
  if (netplay.enabled) return startup_netplay_disc_check(L.stock_disc_path.empty() ? L.disc_path : L.stock_disc_path,
                                                         L.game_id);
  return 0;
}
