// The presentation step of the per-vblank callback: turns the GPU's current
// display into a picture in the window, through the OpenGL renderer's own
// framebuffers, the Vulkan placeholder, or a CPU frame built in
// sdl_pixel_buf and handed to OpenGL or to an SDL 2D renderer texture
// (letterboxed, optionally blended, with the OSD drawn on top). Around it
// sit the present and load-transition rings for diagnostics and the
// screenshot handshake with the debug server.
//
// Main thread only, except present_shot_request/seq/ok.
#pragma once
#include <cstdint>
#include <filesystem>

struct SDL_Texture;
struct SDL_Rect;

// SDL software presenter objects (the renderer itself is sdl_renderer,
// host/host_loop.h). The staging picture holds at least
// g_video_scale^2 x 640 x 576 pixels once made.
extern SDL_Texture* sdl_texture;
extern uint32_t* sdl_pixel_buf;

extern int32_t g_video_scale;  // supersampling factor, default 1
extern int32_t g_logical_w;    // SDL logical width (height is g_video_scale x 480)
// Presenter settings the start-up pushes.
extern int32_t g_gl_fbo_present;    // default 1: OpenGL presents from its own framebuffers
extern int32_t g_video_aa;          // default 1: linear texture filtering
extern int32_t g_video_fmv_filter;  // filter for movie frames handed to OpenGL
extern int32_t g_ws_native_wide;    // native-wide presentation selected
extern int32_t g_present_slow_count;
extern bool s_disabled_frame_presented;   // a blank frame was shown since the display went dark
extern bool s_force_present_after_load;   // present once even if unchanged

// Runs the presentation for this vblank; the callback's "presentation" step.
void host_present_frame();
// Calls of host_present_frame so far.
uint64_t host_present_count();

enum PresentKind : uint8_t { PRESENT_BLANK = 0, PRESENT_NATIVE43 = 1, PRESENT_WIDE = 2, PRESENT_CANONICAL = 3 };

struct PresentRecord {
  uint32_t frame;
  uint16_t width, height;
  uint16_t output_width;
  uint16_t native_wide_offset;
  uint8_t kind;
  uint8_t fallback;
  uint8_t gameplay;
  uint8_t native43;
  int32_t tag_age;
  uint16_t gte_verts;
  uint16_t overhangs;
};

struct LoadTransitionRecord {
  uint32_t frame;
  uint32_t host_ms;
  uint16_t load_run;
  uint8_t read_active;
  uint8_t load_frame;
  uint8_t turbo;
};

// Appends a present record and returns it, so that a fallback can amend it.
PresentRecord* present_ring_commit(int kind, int width, int height, int output_width);
uint64_t present_ring_total();
// Copies record n: 1 when it exists and is among the last 4096, else 0.
int present_ring_get(uint64_t n, PresentRecord* out);

// A change of the drive's data reads, the load-frame flag or the turbo flag.
void load_transition_record(int data_read, int load_frame, int turbo);
uint64_t load_transition_total();
int load_transition_get(uint64_t n, LoadTransitionRecord* out);

// Screenshot handshake. The request (another thread) is refused for an
// empty path, headless, while Vulkan presents, or for a path that does not
// lie inside the screenshot folder; a relative path is taken inside it.
int present_shot_request(const char* path);
// Whether a presenter takes shots now (not headless, not Vulkan).
int present_shot_available();
// Presenter side: hands out the pending path (resolved, NUL-terminated).
int present_shot_take(char* buf, int size);
// Whether a request waits to be taken.
int present_shot_pending();
void present_shot_done(int ok);
uint32_t present_shot_seq();
int present_shot_ok();
// The folder screenshots are confined to; default "screenshots" beside the
// executable. An empty path restores the default.
void present_shot_set_dir(const std::filesystem::path& dir);
std::filesystem::path present_shot_dir();
// Where a requested path would be written: false when it leaves the folder.
bool present_shot_resolve(const char* path, std::filesystem::path* out);

// 0 when the SDL renderer, its streaming texture and the staging picture
// exist (made on demand), -1 when they cannot be made. startup: the
// start-up's own failure lines ("SDL_CreateTexture failed: ...", "failed
// to allocate Sx staging buffer") instead of the netplay presenter's.
int ensure_sw_sdl_present(bool startup = false);
// Re-presents the held frame while a modal menu runs.
void rewind_pause_present();
// The SDL software path's held frame again (black around it, the OSD on
// top); 0 without a renderer, texture or held frame.
int present_hold_last_sdl();
// Destroys the SDL texture and renderer (the staging picture stays), so
// that a new window can be given a new renderer.
void present_release_sdl();

// Pieces of the SDL software path, exposed for tests.
// PSX_FRAME_BLEND averaging with the previous unblended frame of the same
// pixel count (at most 327,680 pixels); a size change only restarts it.
void present_frame_blend(uint32_t* pixels, uint32_t count);
void present_frame_blend_reset();
// A present that took `ticks` of the performance counter: from the third
// one slower than 250 ms on, the renderer's vsync is switched off.
void present_note_swap_time(uint64_t ticks, uint64_t freq);
// The destination of a w-wide, `lines`-high picture in the logical area.
void present_dest_rect(bool pillarbox, int d, int logical_w, int lines, SDL_Rect* out);

// Installs the host's on-screen display, rewind strip, screenshot request,
// PNG writer and pacing marks into the renderer's hook record
// (render/render_hooks.h). The start-up runs it before any present.
void host_present_install_render_hooks();
