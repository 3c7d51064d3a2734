// The configuration loader: game.toml with its runtime block, the user's
// settings.toml (read leniently, and written back), the controller edit of
// game.toml, the BIOS profile, and the value readers the files share.
//
// The game.toml and BIOS profile readers throw std::runtime_error with an
// exact message (most begin with the absolute path of the file); errors of
// the TOML library pass through unchanged. The settings reader never throws,
// and the two writers report through their result.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace KestrovanV4 {

// Codes of the enumerated runtime members.
enum : int32_t { kTextureNearest = 0, kTextureBilinear = 1 };
enum : int32_t { kFmvNearest = 0, kFmvBilinear = 1, kFmvSharp = 2, kFmvBicubic = 3 };
enum : int32_t { kRendererSoftware = 0, kRendererOpenGL = 1, kRendererVulkan = 2 };
enum : int32_t { kVsyncAdaptive = -1, kVsyncOff = 0, kVsyncOn = 1 };
enum : int32_t { kCrtRaw = 0, kCrtCrt = 1, kCrtComposite = 2, kCrtTrinitron = 3 };
enum : int32_t { kPadModeAnalog = 1, kPadModeDigital = 2 };

// The runtime block of game.toml: [localization], [runtime], [tumblet_timing],
// [video], [audio] and [controller]. A `has_` flag directly before a member
// tells whether the key was given.
struct RuntimeConfig {
  struct LanguageOption {
    std::string code;
    std::string label;
  };
  struct WarmCdRoute {
    int32_t arm_lba = 0;
    std::vector<int32_t> lbas;
    int32_t instant_max_per_frame = 32;
  };

  bool has_debug_port = false;
  uint16_t debug_port = 0;
  std::string language = "en";
  std::vector<LanguageOption> languages;
  bool has_window_title = false;
  std::string window_title;
  bool has_controller = false;
  std::string controller;  // "digital" or "dualshock"
  bool has_memcard_dir = false;
  std::filesystem::path memcard_dir;  // absolute
  bool has_disc_speed = false;
  std::string disc_speed;
  bool has_instant_max_per_frame = false;
  uint32_t instant_max_per_frame = 0;
  std::vector<WarmCdRoute> warm_cd_routes;
  bool fast_boot = false;
  bool openbios = true;
  bool bios_hle = true;
  bool bios_hle_keep_intro = false;
  bool hle_scheduler = true;
  bool overlay_cache = false;
  bool overlay_capture_history = false;
  std::string overlay_capture_persist_dir;  // project-relative, checked
  std::optional<bool> turbo_loads;          // deprecated: kept only to be reported
  std::optional<bool> offer_turbo_loads;    // deprecated: kept only to be reported
  bool turbo_audio_sink = false;
  bool idle_skip = false;
  // The two autocompile commands are stored as written. They come from a file
  // that third parties may ship, so whoever runs them must split them into an
  // argument vector (platform::split_command_line) and start that directly,
  // never hand the text to a shell.
  bool has_overlay_autocompile_cmd = false;
  std::string overlay_autocompile_cmd;
  bool has_overlay_autocompile_cmd_tcc = false;
  std::string overlay_autocompile_cmd_tcc;
  std::string overlay_backend;
  bool has_overlay_region_floor = false;
  uint32_t overlay_region_floor = 0;  // as given, segment prefix included
  std::vector<uint32_t> overlay_native_block;
  bool has_tumblet_timing = false;
  std::string tumblet_mode = "stock";
  int32_t tumblet_extra_early = 0;
  int32_t tumblet_extra_late = 0;
  uint32_t supersampling = 1;
  uint32_t window_width = 0;  // 0: not given
  bool antialiasing = true;
  int32_t texture_filtering = kTextureNearest;
  int32_t fmv_filter = kFmvNearest;
  int32_t renderer = kRendererOpenGL;
  bool geometry_correction = false;
  bool perspective_texturing = false;
  bool pgxp_cpu_mode = false;
  double pgxp_tolerance = 0.5;
  bool offer_vulkan = false;
  bool low_latency_input = true;
  int32_t vsync = kVsyncOn;
  bool frame_interpolation = false;
  int32_t frame_interpolation_fps = 0;  // 0: the display rate
  bool offer_frame_interpolation = true;
  int32_t crt_filter = kCrtRaw;
  bool scanlines = false;
  double scanline_strength = 0.5;
  bool auto_skip_fmv = false;
  bool offer_skip_fmv = true;
  uint32_t fmv_skip_total_table = 0;
  uint32_t fmv_skip_movie_id = 0;
  uint32_t fmv_skip_end_total = 0;
  bool fmv_skip_no_xa = false;
  uint32_t fmv_skip_no_xa_hold = 4;  // vblanks
  int32_t aspect_ratio_w = 4;
  int32_t aspect_ratio_h = 3;
  uint32_t buffer_ms = 180;
  bool spu_hq = false;
  bool has_pad_modes = false;
  int32_t p1_mode = kPadModeAnalog;
  int32_t p2_mode = kPadModeAnalog;
  bool has_p1_device = false;
  bool has_p2_device = false;
  std::string p1_device;
  std::string p2_device;
  bool lock_mode = false;
  bool lock_device = false;
  bool has_deadzone = false;
  uint32_t deadzone = 0;
  bool has_multitap_port = false;
  int32_t multitap_port = 1;
  bool has_multitap_analog = false;
  bool multitap_analog = true;
  bool legacy_pad_config = false;
  bool has_anti_deadzone = false;
  uint32_t anti_deadzone = 0;
};

// One [[recompiler.patch]]: the instruction word `expected` at `address` is
// replaced by `replacement`.
struct RecompilerPatch {
  std::string id;
  uint32_t address = 0;
  uint32_t expected = 0;
  uint32_t replacement = 0;
  std::string note;
};

// Widescreen sites. Addresses are kept as written; sites within one list
// never share a physical address (address & 0x1FFFFFFF).

// An SLT, SLTU, SLTI or SLTIU at `address` whose result becomes `result`
// (0 or 1) while the picture is widened.
struct WidescreenCullKeepSite {
  uint32_t address = 0;
  uint32_t expected = 0;
  int32_t result = 0;
};

// An ADDI/ADDIU rt, zero, imm (imm 1..1023) loading a Q12 half view angle.
struct WidescreenAngleSite {
  uint32_t address = 0;
  uint32_t expected = 0;
};

// A signed SLTI or an SLT deciding whether an object lies in the view cone.
struct WidescreenAspectConeSite {
  uint32_t address = 0;
  uint32_t expected = 0;
  int32_t cosine_threshold = 0;  // Q10, 1..1023
  int32_t object_reg = 0;
  int32_t x_reg = 0;
  int32_t z_reg = 0;
  int32_t y_reg = 0;
  bool queue_guard = true;
};

// A LUI loading the player's X bound.
struct WidescreenSignedBoundSite {
  uint32_t address = 0;
  uint32_t expected = 0;
};

// The game's configuration from game.toml.
struct GameConfig {
  std::filesystem::path config_path;   // absolute
  std::filesystem::path project_root;  // see find_project_root
  std::string name;
  std::string id;  // usable as a file name: no separators, "..", NUL or control characters
  std::string region;
  int32_t players = 1;
  std::filesystem::path exe;
  uint32_t load_address = 0;
  uint32_t entry_pc = 0;
  uint32_t text_size = 0;
  uint32_t stack_base = 0;
  std::vector<std::filesystem::path> discs;
  std::vector<std::string> disc_serials;
  bool has_disc_crc = false;
  uint32_t disc_crc = 0;
  std::string disc_sha1;  // lower-case
  bool require_cue = false;
  int32_t required_tracks = 0;
  bool has_required_leadout_lba = false;
  int32_t required_leadout_lba = 0;
  std::string required_disc_fp;
  std::vector<std::string> required_disc_fps;
  std::string local_viewport;         // "" or "vertical_split"
  std::string local_viewport_aspect;  // "", "16:9", "21:9" or "adaptive"
  std::filesystem::path seeds;
  std::filesystem::path bios_thunks;
  std::filesystem::path bios_config;
  std::filesystem::path out_dir;
  bool strict = true;
  std::string discovery = "whole-image";
  std::string out_stem;
  std::vector<RecompilerPatch> patches;
  RuntimeConfig runtime;
  // [widescreen] (the rest of its members follow the [load_accel] ones).
  std::vector<uint32_t> sprite_tag_funcs;
  uint32_t sprite_anchor_addr = 0;
  bool hud_sprt_squash = false;
  bool auto_ui_squash = false;
  std::vector<uint32_t> data_shard_funcs;
  std::vector<uint32_t> mod_function_entry_funcs;
  std::vector<uint32_t> hot_funcs;
  bool load_charge_batch = false;
  std::vector<uint32_t> load_charge_batch_funcs;
  uint32_t vsync_query_func = 0;
  uint32_t vsync_query_counter_addr = 0;
  uint32_t vsync_query_gpustat_ptr_addr = 0;
  uint32_t vsync_query_timer1_ptr_addr = 0;
  uint32_t vsync_query_timer1_cache_addr = 0;
  std::vector<uint32_t> vsync_query_event_horizon_sites;
  std::vector<uint32_t> vsync_query_event_horizon_extra_sites;
  bool vsync_query_event_horizon_any = false;
  // [widescreen.cull] site lists.
  std::vector<uint32_t> bias_sites;
  std::vector<uint32_t> range_sites;
  std::vector<uint32_t> a1_sites;
  std::vector<uint32_t> screen_x_sites;
  std::vector<uint32_t> slti_sites;
  std::vector<uint32_t> slti_lower_sites;
  std::vector<uint32_t> bltz_sites;
  std::vector<uint32_t> negsub_sites;
  std::vector<uint32_t> vxrange_sites;
  std::vector<uint32_t> depth_sites;
  std::vector<uint32_t> plane_nx_sites;
  std::vector<uint32_t> xclip_load_sites;
  std::vector<uint32_t> nclip_keep_sites;
  std::vector<uint32_t> nclip_exact_sites;
  std::vector<uint32_t> branch_keep_sites;
  std::vector<WidescreenCullKeepSite> cull_keep_sites;
  std::vector<WidescreenAngleSite> cull_angle_sites;
  // [widescreen.cull.aspect_cone]
  std::vector<WidescreenAspectConeSite> aspect_cone_sites;
  uint32_t aspect_cone_forward_addr = 0;
  int32_t aspect_cone_object_type_offset = 0;
  int32_t aspect_cone_object_reg = 0;
  int32_t aspect_cone_x_reg = 0;
  int32_t aspect_cone_z_reg = 0;
  int32_t aspect_cone_y_reg = 0;
  int32_t aspect_cone_hysteresis_pixels = 0;
  int32_t aspect_cone_queue_reserve = 0;
  std::array<uint32_t, 3> aspect_cone_queue_count_addrs{};
  std::array<int32_t, 3> aspect_cone_queue_capacities{};
  std::array<uint32_t, 3> aspect_cone_queue_type_masks{};
  int32_t guard_pixels = 0;
  int32_t activation_guard_pixels = 0;
  std::vector<uint32_t> screen_w_imms{0x140, 0x141};
  std::vector<uint32_t> screen_h_imms{0xE0, 0xF1};
  // [widescreen.backdrop], [widescreen.dome]
  std::vector<uint32_t> backdrop_x_sites;
  std::vector<uint32_t> backdrop_unsquash_funcs;
  std::vector<uint32_t> dome_call_sites;
  bool auto_screen_x = false;
  bool auto_backdrop = false;
  bool full_2d = false;
  bool gte_game_mode = false;
  bool precise_nclip = false;
  uint32_t gameplay_state_addr = 0;
  std::vector<uint32_t> gameplay_state_values;
  bool native_wide = true;
  bool nw_hud_corners = false;
  uint32_t nw_left_hud_packet_lo = 0;
  uint32_t nw_left_hud_packet_hi = 0;
  bool nw_backdrop = false;
  bool clear_reveal = false;
  bool nw_flat_backdrop = false;
  bool nw_phase_backdrop = false;
  bool nw_textured_edges = false;
  int32_t nw_textured_edge_scale = 0;  // 0, or a percentage in 100..400
  bool nw_full_mirror = false;
  std::vector<WidescreenSignedBoundSite> signed_x_bound_sites;
  // Which choices the front end may offer.
  bool offer = true;
  bool offer_vulkan = false;  // [video] offer_vulkan
  bool adaptive_view = false;
  bool offer_ultrawide = false;
  // [widescreen.bg2d]
  uint32_t bg2d_count_site = 0;
  uint32_t bg2d_startcol_site = 0;
  uint32_t bg2d_startx_site = 0;
  uint32_t bg2d_stream_left_site = 0;
  uint32_t bg2d_stream_right_site = 0;
  uint32_t bg2d_bufbase_site = 0;
  uint32_t bg2d_cap_site = 0;
  uint32_t bg2d_layer_base = 0x800971F8;
  uint32_t bg2d_ring_base = 0x800A21B8;
  uint32_t bg2d_map_size_addr = 0x800CD338;
  uint32_t bg2d_layer_stride_addr = 0x8008EC10;
  uint32_t bg2d_ring_cols = 64;  // a power of two
  uint32_t bg2d_layer_count = 3;
  uint32_t bg2d_layer_struct_stride = 84;
  uint32_t bg2d_init_func = 0;
  uint32_t bg2d_packet_cap = 1000;
};

// Reads game.toml. Relative paths in it are taken against the project root.
GameConfig load_game_config(const std::filesystem::path& path);

// Fingerprint of every setting that changes code generated for overlays; it
// names the overlay cache directory, so its byte stream is a stored format.
uint32_t overlay_codegen_config_hash(const GameConfig& cfg);

// The first of at most eight directories, from the one holding `file`
// upwards, that contains ".gitignore", ".git" or "CMakeLists.txt"; else the
// directory holding `file`.
std::filesystem::path find_project_root(const std::filesystem::path& file);

// Pad-mode words. game.toml refuses "hybrid" (it throws); settings.toml reads
// it as analog. Unknown words give `fallback`.
int pad_mode_from_string(const std::string& text, int fallback);
int pad_mode_from_settings_string(const std::string& text, int fallback);
const char* pad_mode_to_string(int mode);

// Value readers shared by the configuration files.

// A hexadecimal string ("0x80010000" or "80010000") read the way stoul reads
// base 16 into 32 bits: leading blanks, a sign and a "0x" prefix are taken,
// conversion stops at the first non-digit, "-1" is 0xFFFFFFFF. Throws when no
// digit converts or the value needs more than 32 bits; `field` names the key
// in the message.
uint32_t parse_hex(const std::string& text, const std::string& field);

// "W:H" with 1..99 each, no narrower than 4:3 and no wider than 32:9. On
// false the outputs are untouched. Never throws.
bool parse_aspect_ratio(const std::string& text, int32_t& w, int32_t& h);

// A file name ending in ".bin" or ".exe" (any case) loses that extension.
std::string derive_out_stem(const std::string& file_name);

// True when a [game] id can name a file: no '/', '\\', "..", NUL or other
// control characters. The empty id passes (callers substitute a default).
bool game_id_is_file_name(const std::string& id);

// ---- settings.toml ----------------------------------------------------------

// Controller keys of settings.toml, indexed by player number minus one.
inline constexpr std::array<const char*, 5> kDevKeys = {"p1_device", "p2_device", "p3_device", "p4_device",
                                                         "p5_device"};
inline constexpr std::array<const char*, 5> kAnalogKeys = {"p1_analog", "p2_analog", "p3_analog", "p4_analog",
                                                            "p5_analog"};
inline constexpr std::array<const char*, 5> kModeKeys = {"p1_mode", "p2_mode", "p3_mode", "p4_mode", "p5_mode"};
inline constexpr std::array<const char*, 5> kDzKeys = {"p1_deadzone", "p2_deadzone", "p3_deadzone",
                                                        "p4_deadzone", "p5_deadzone"};

// The user's own choices from settings.toml. A value counts only when the
// `has_` flag before it is set; otherwise it holds its default. Enumerated
// members use the codes of RuntimeConfig.
struct UserSettings {
  bool parse_error = false;  // the file exists but is not valid TOML
  // Set when settings.toml exists but cannot be used as a file: what is
  // wrong with it, said after the file's name ("is a folder, not a regular
  // file", "is too large (...)", "cannot be read (...)"). Nothing of it is
  // used.
  std::string unusable;
  // Keys the reader does not know, as "[table] key" (or "key" at the top), in
  // file order; nothing of them is used.
  std::vector<std::string> unknown_keys;
  bool has_renderer = false;
  int32_t renderer = kRendererOpenGL;
  bool has_supersampling = false;
  int32_t supersampling = 1;
  bool has_window_width = false;
  uint32_t window_width = 1280;
  bool has_antialiasing = false;
  bool antialiasing = true;
  bool has_texture_filtering = false;
  int32_t texture_filtering = kTextureNearest;
  bool has_fmv_filter = false;
  uint32_t fmv_filter = kFmvNearest;
  bool has_geometry_correction = false;
  bool geometry_correction = false;
  bool has_perspective_texturing = false;
  bool perspective_texturing = false;
  bool has_crt_filter = false;
  int32_t crt_filter = kCrtRaw;
  bool has_scanlines = false;
  bool scanlines = false;
  bool has_scanline_strength = false;
  double scanline_strength = 0.5;
  bool has_auto_skip_fmv = false;
  bool auto_skip_fmv = false;
  bool has_turbo_loads = false;  // deprecated: read to be reported, never written
  bool turbo_loads = false;
  bool has_fast_boot = false;
  bool fast_boot = false;
  bool has_bios_hle = false;
  bool bios_hle = false;
  bool has_fullscreen = false;
  uint32_t fullscreen = 0;  // 0 windowed, 1 desktop full screen, 2 exclusive
  bool has_low_latency_input = false;
  bool low_latency_input = true;
  bool has_vsync = false;
  int32_t vsync = kVsyncOn;
  bool has_frame_interpolation = false;
  bool frame_interpolation = false;
  bool has_frame_interpolation_fps = false;
  int32_t frame_interpolation_fps = 0;
  bool has_skip_launcher = false;
  bool skip_launcher = false;
  bool has_player_name = false;
  std::string player_name;
  bool has_lobby_url = false;
  std::string lobby_url;
  bool has_aspect_ratio = false;
  int32_t aspect_ratio_w = 4;
  int32_t aspect_ratio_h = 3;
  bool has_adaptive_view = false;
  bool adaptive_view = false;
  bool has_rewind = false;
  bool rewind = false;
  bool has_rewind_depth = false;
  int32_t rewind_depth = 50;
  bool has_rewind_interval = false;
  int32_t rewind_interval = 15;
  bool has_rewind_pad = false;
  uint32_t rewind_pad = 0x4F8;
  bool has_save_state_menu_pad = false;
  uint32_t save_state_menu_pad = 0x7F8;
  bool has_spu_hq = false;
  bool spu_hq = false;
  bool has_frequency = false;
  uint32_t frequency = 44100;
  bool has_bios_path = false;
  std::filesystem::path bios_path;
  bool has_disc_path = false;
  std::filesystem::path disc_path;
  bool has_disc_selected = false;
  int32_t disc_selected = 1;
  bool has_memcard_dir = false;
  std::filesystem::path memcard_dir;
  bool has_memcard_card1 = false;
  std::filesystem::path memcard_card1;
  bool has_memcard_card2 = false;
  std::filesystem::path memcard_card2;
  bool has_memcard_enable1 = false;
  bool memcard_enable1 = true;
  bool has_memcard_enable2 = false;
  bool memcard_enable2 = true;
  std::array<bool, 5> has_pad_device = {};
  std::array<std::string, 5> pad_device = {"keyboard", "none", "none", "none", "none"};
  std::array<bool, 5> has_pad_mode = {};
  std::array<int32_t, 5> pad_mode = {kPadModeAnalog, kPadModeAnalog, kPadModeAnalog, kPadModeAnalog,
                                     kPadModeAnalog};
  std::array<bool, 5> has_pad_deadzone = {};
  std::array<uint32_t, 5> pad_deadzone = {3277, 3277, 3277, 3277, 3277};
  bool has_deadzone = false;
  uint32_t deadzone = 3277;
  bool has_multitap = false;
  bool multitap = true;
  bool has_multitap_analog = false;
  bool multitap_analog = true;
  bool has_language = false;
  std::string language = "en";
  bool has_tumblet_mode = false;
  std::string tumblet_mode = "stock";
  bool has_tumblet_extra_early = false;
  uint32_t tumblet_extra_early = 0;
  bool has_tumblet_extra_late = false;
  uint32_t tumblet_extra_late = 0;
};

// Reads settings.toml. Never throws: a missing file gives the defaults; a
// file that is not TOML the defaults with parse_error set; something that is
// not a regular file, cannot be read or is implausibly large the defaults
// with `unusable` set; a value of the wrong type, range or word is skipped.
UserSettings load_user_settings(const std::filesystem::path& path);

// Writes the flagged settings as settings.toml, replacing the file atomically
// (a crash leaves the old file or the new one). Creates missing parent
// directories. False when the file could not be written.
bool save_user_settings(const std::filesystem::path& path, const UserSettings& settings);

// Sets `key = true|false` in the [controller] table of a game.toml by editing
// its text: the key's first line in that table is replaced, or a line is
// added to the table, or the table is appended. Every other line is kept,
// with LF line ends. False, with the file untouched, when `key` is not a
// plain TOML bare key (letters, digits, '_' and '-'), when an existing file
// cannot be read (or is too large to be a game.toml), or when the new text
// cannot be written. A missing file is created.
bool upsert_game_toml_controller_bool(const std::filesystem::path& path, const std::string& key, bool value);

// ---- BIOS profile -----------------------------------------------------------

// One kernel call-vector table of a BIOS image.
struct BiosVector {
  uint32_t ram_addr = 0;
  uint32_t index_reg = 0;
  uint32_t table_rom_addr = 0;
  uint32_t table_count = 0;
  uint32_t table_ram_addr = 0;
};

// A RAM address that stands for the dispatch key `target_key`.
struct BiosAlias {
  uint32_t ram_addr = 0;
  uint32_t target_key = 0;
};

// A region the BIOS copies from ROM [rom_lo, rom_hi] (both ends inclusive)
// to RAM at ram_lo; its code is keyed by the RAM address (dispatch_ram) or by
// the ROM address it came from.
struct AddressModelCopy {
  std::string name;
  uint32_t rom_lo = 0;
  uint32_t rom_hi = 0;
  uint32_t ram_lo = 0;
  uint32_t runtime_base = 0;
  bool dispatch_ram = false;
  bool kernel_bless = false;
};

// A BIOS profile: one BIOS image, where it lies and what translating it needs.
struct BiosProfile {
  std::filesystem::path profile_path;  // absolute
  std::filesystem::path project_root;
  std::string name;
  std::string id;
  std::filesystem::path rom_path;  // resolved through resolve_bios_rom
  uint32_t load_address = 0;
  uint32_t entry_pc = 0;
  uint32_t text_size = 0;
  std::string sha256;  // as written; empty when not given
  bool redistributable = false;
  std::filesystem::path seeds_path;  // absolute
  std::filesystem::path out_dir;     // absolute
  bool strict = true;
  std::string out_stem;
  std::vector<BiosVector> bios_vectors;
  std::vector<BiosAlias> bios_aliases;
  std::vector<AddressModelCopy> copies;
  std::vector<uint32_t> install_slots;
  uint32_t shell_entry_phys = 0;   // nonzero enables the boot skip
  uint32_t deliver_event_ret = 0;  // nonzero enables the kernel-call HLE tier
};

// Reads a BIOS profile. Relative paths in it are taken against its project
// root. A profile describes an image, so a [runtime] table is refused.
BiosProfile load_bios_config(const std::filesystem::path& path);

// The model token of a BIOS file name: the stem, cut to what follows its last
// '-', upper-cased (ASCII). "psx-scph1001.rom" gives "SCPH1001".
std::string bios_model_token(const std::filesystem::path& path);

// `path` itself when it names an existing entry that is not a directory;
// otherwise the first regular ".bin" or ".rom" file (any case) with the same
// model token in the path's directory, then in its "bios" subdirectory (for a
// bare file name: "bios" in the current directory);
// otherwise `path` unchanged. Never throws.
std::filesystem::path resolve_bios_rom(const std::filesystem::path& path);

}  // namespace KestrovanV4
