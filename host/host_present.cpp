/*
 * Each vblank one route is chosen for the current display: a blank picture, a renderer drawing
 * from its own images, or a CPU picture built in sdl_pixel_buf that goes to OpenGL or to the SDL
 * texture. The choice is logged in a ring before anything is drawn, and a wide picture that fails
 * later amends that record. The SDL window objects are made on demand by ensure_sw_sdl_present and
 * shared by the normal present, the held-frame present and the screenshot reader. The last
 * uploaded texture doubles as the held frame, so present_release_sdl has to drop the hold state
 * together with it.
 */
#include "host/host_present.h"

#include <SDL.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "devices/mdec.h"
#include "gpu/gpu.h"
#include "gpu/gpu_ws.h"
#include "gpu/gpu_ws_native_wide.h"
#include "host/fast_forward.h"
#include "host/host_headless.h"
#include "host/host_loop.h"
#include "host/ws_projection.h"
#include "host/latency_ring.h"
#include "host/host_osd.h"
#include "host/netplay_admission.h"
#include "host/png_writer.h"
#include "host/psx_rewind.h"
#include "host/smooth_60.h"
#include "host/vsync_cadence.h"
#include "platform/exe_path.h"
#include "render/gpu_gl_renderer.h"
#include "render/gpu_render.h"
#include "render/gpu_vk_renderer.h"
#include "render/render_hooks.h"
#include "state/psx_netplay.h"

SDL_Texture* sdl_texture = nullptr;
uint32_t* sdl_pixel_buf = nullptr;
int32_t g_gl_fbo_present = 1;
int32_t g_video_aa = 1;
int32_t g_video_fmv_filter = 0;
int32_t g_ws_native_wide = 0;
int32_t g_video_scale = 1;
int32_t g_logical_w = 640;
int32_t g_present_slow_count = 0;
bool s_disabled_frame_presented = false;
bool s_force_present_after_load = false;

namespace {

uint64_t s_present_calls = 0;

// Staging picture behind sdl_pixel_buf; grows (rarely) when a wide or
// supersampled picture needs more than the texture-sized default.
std::vector<uint32_t> s_pixel_store;
// Size of the streaming texture, for clipping uploads.
int s_tex_w = 0;
int s_tex_h = 0;
int s_scale_mode = -1;  // last texture scale mode applied

// The two rectangles describe a picture that still sits in sdl_texture; no pixels are copied for
// the hold. They mean nothing once that texture is destroyed.
bool s_sw_hold_valid = false;
SDL_Rect s_sw_hold_src = {0, 0, 0, 0};
SDL_Rect s_sw_hold_dst = {0, 0, 0, 0};

uint32_t s_black_pad[2560];
bool s_black_pad_ready = false;

constexpr uint32_t kBlendMax = 0x50000;  // 327,680 pixels
int s_blend_cfg = -1;
std::vector<uint32_t> s_blend_hist;
// Pixel count of the frame in s_blend_hist; 0 means there is no history, and the next frame only
// fills it.
uint32_t s_blend_count = 0;

constexpr uint32_t kPresentRing = 4096;
PresentRecord s_pres_ring[kPresentRing];
std::atomic<uint64_t> s_pres_ring_total{0};

constexpr uint32_t kLoadRing = 512;
LoadTransitionRecord s_load_ring[kLoadRing];
std::atomic<uint64_t> s_load_transition_total{0};

// Guards the path, the pending flag and the folder, which a requesting thread and the presenter
// both touch. The result and its sequence number are atomics outside it.
std::mutex s_present_shot_mtx;
char s_present_shot_path[512] = {};
int32_t s_present_shot_pending = 0;
std::atomic<int32_t> s_present_shot_ok{0};
std::atomic<uint32_t> s_present_shot_seq{0};
std::filesystem::path s_present_shot_dir;  // empty: the default

uint16_t sat16(uint64_t v) { return v > 65535 ? 65535 : static_cast<uint16_t>(v); }

bool frame_blend_enabled() {
  // The environment is read once, at the first call; -1 marks "not read yet", so later changes of
  // the variable have no effect.
  if (s_blend_cfg < 0) {
    const char* v = std::getenv("PSX_FRAME_BLEND");
    s_blend_cfg = (v && v[0] == '1') ? 1 : 0;
  }
  return s_blend_cfg == 1;
}

int effective_scale() {
  // The netplay software-GPU modes simulate at scale 1.
  if (netplay_sw_gpu_locked() && netplay_sim_native_scale()) return 1;
  return g_video_scale > 0 ? g_video_scale : 1;
}

// Only ever grows the store. Growing may move it, so sdl_pixel_buf is set again here, and a caller
// must read that pointer after this call and not keep an older copy. On failure the old buffer and
// pointer stay valid.
bool ensure_pixels(size_t count) {
  if (s_pixel_store.size() >= count) return true;
  try {
    s_pixel_store.resize(count);
  } catch (const std::bad_alloc&) {
    return false;
  }
  sdl_pixel_buf = s_pixel_store.data();
  return true;
}

void present_blank(bool forced) {
  // A dark display is painted once and then left alone until host_present_frame sees a visible
  // picture and clears the flag. `forced` paints it again regardless.
  if (s_disabled_frame_presented && !forced) return;
  if (g_gl_active) {
    gl_renderer_present_blank();
  } else if (g_vk_active) {
    vk_renderer_present_blank();
  } else if (sdl_renderer || ensure_sw_sdl_present() == 0) {
    SDL_SetRenderDrawColor(sdl_renderer, 0, 0, 0, 255);
    SDL_RenderClear(sdl_renderer);
    host_osd_draw_sdl(sdl_renderer);
    // Stamped as the OpenGL path stamps its blank present.
    latency_ring_mark(2);
    SDL_RenderPresent(sdl_renderer);
    latency_ring_mark(3);
  }
  s_disabled_frame_presented = true;
  s_force_present_after_load = false;
}

// Reads the renderer's viewport as RGB and writes it to `path`.
int take_screenshot(const char* path) {
  int ow = 0, oh = 0;
  if (SDL_GetRendererOutputSize(sdl_renderer, &ow, &oh) != 0 || ow <= 0 || oh <= 0) return 0;
  SDL_Rect vp;
  SDL_RenderGetViewport(sdl_renderer, &vp);
  float sx = 1.0f, sy = 1.0f;
  SDL_RenderGetScale(sdl_renderer, &sx, &sy);
  // SDL reports the viewport in logical units, so the render scale converts it to output pixels:
  // 640 wide at scale 2 gives 1280. The clamps below keep cw x ch within ow x oh, the size the
  // buffer is allocated for.
  int cw = static_cast<int>(vp.w * sx);
  int ch = static_cast<int>(vp.h * sy);
  if (cw <= 0 || cw > ow) cw = ow;
  if (ch <= 0 || ch > oh) ch = oh;
  std::vector<uint8_t> rgb;
  try {
    rgb.resize(static_cast<size_t>(ow) * static_cast<size_t>(oh) * 3);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  if (SDL_RenderReadPixels(sdl_renderer, nullptr, SDL_PIXELFORMAT_RGB24, rgb.data(), cw * 3) != 0) return 0;
  std::error_code ec;
  const std::filesystem::path p(path);
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  return png_write_file(p, rgb.data(), cw, ch);
}

// Skips the SDL call while the mode is unchanged. The mode is remembered only on success, so a
// failed change is tried again at the next present.
void set_scale_mode(int mode) {
  if (mode == s_scale_mode || !sdl_texture) return;
  if (SDL_SetTextureScaleMode(sdl_texture, mode ? SDL_ScaleModeLinear : SDL_ScaleModeNearest) == 0)
    s_scale_mode = mode;
}

// The SDL software present of a w x h picture.
void present_sdl(uint32_t* pixels, int w, int h, int kind, bool d24, int s, bool pillarbox, int lines) {
  // Blending works in place on the staging picture, so it has to come before the upload. It is
  // limited to plain 1x pictures: wide, 24-bit and supersampled ones, and those shown with 60 fps
  // smoothing, go up as they are.
  if (frame_blend_enabled() && !g_vk_active && kind != PRESENT_WIDE && !d24 && s == 1 && !g_smooth_60fps)
    present_frame_blend(pixels, static_cast<uint32_t>(w) * static_cast<uint32_t>(h));
  if ((!sdl_renderer || !sdl_texture) && ensure_sw_sdl_present() != 0) return;

  // Clip to the texture: a picture never writes outside it.
  const int uw = w < s_tex_w ? w : s_tex_w;
  const int uh = h < s_tex_h ? h : s_tex_h;
  if (uw <= 0 || uh <= 0) return;
  const SDL_Rect up = {0, 0, uw, uh};
  // The pitch stays that of the full picture even when the width was clipped; with uw * 4 the rows
  // would shear.
  SDL_UpdateTexture(sdl_texture, &up, pixels, w * 4);
  const int d = effective_scale();
  // The texture keeps rows of an earlier, taller picture below this one. One opaque black row
  // under the new picture keeps linear filtering at the bottom edge from picking up those old
  // pixels.
  if (uh < d * 576 && uh < s_tex_h) {
    if (!s_black_pad_ready) {
      for (uint32_t& p : s_black_pad) p = 0xFF000000u;
      s_black_pad_ready = true;
    }
    const SDL_Rect pad = {0, uh, uw < 2560 ? uw : 2560, 1};
    SDL_UpdateTexture(sdl_texture, &pad, s_black_pad, pad.w * 4);
  }
  SDL_Rect dst;
  present_dest_rect(pillarbox, d, g_logical_w, lines, &dst);
  set_scale_mode(d24 || !g_video_aa ? 0 : 1);

  SDL_SetRenderDrawColor(sdl_renderer, 0, 0, 0, 255);
  SDL_RenderClear(sdl_renderer);
  SDL_RenderCopy(sdl_renderer, sdl_texture, &up, &dst);
  host_osd_draw_sdl(sdl_renderer);

  // The shot is read back before SDL_RenderPresent, because the back buffer's contents are
  // undefined after it. It therefore includes the overlays drawn just above.
  char shot[512];
  if (present_shot_take(shot, sizeof(shot))) present_shot_done(take_screenshot(shot));

  s_sw_hold_src = up;
  s_sw_hold_dst = dst;
  s_sw_hold_valid = true;

  latency_ring_mark(2);
  // Only the present call itself is timed, so that the slow-present count reflects waiting in the
  // swap and not the drawing or a screenshot write.
  const uint64_t t0 = SDL_GetPerformanceCounter();
  SDL_RenderPresent(sdl_renderer);
  const uint64_t t1 = SDL_GetPerformanceCounter();
  latency_ring_mark(3);
  netplay_note_present();

  present_note_swap_time(t1 - t0, SDL_GetPerformanceFrequency());
}

}  // namespace

void present_note_swap_time(uint64_t ticks, uint64_t freq) {
  // Cross-multiplied to avoid a division: at 10,000,000 ticks per second, 2,500,000 ticks are
  // exactly 250 ms and do not count as slow yet. Fast presents in between do not reset the count.
  if (!freq || ticks * 1000 <= 250 * freq || g_present_vsync_disabled) return;
  ++g_present_slow_count;
  // If SDL refuses the change, the disabled flag stays clear and the next slow present tries
  // again.
  if (g_present_slow_count >= 3 && sdl_renderer && SDL_RenderSetVSync(sdl_renderer, 0) == 0)
    g_present_vsync_disabled = 1;
}

// ---- Rings ---------------------------------------------------------------------

PresentRecord* present_ring_commit(int kind, int width, int height, int output_width) {
  // The main thread is the only writer, so a relaxed read of its own count is enough. The release
  // store at the end publishes the filled slot to readers that load the total with acquire.
  const uint64_t n = s_pres_ring_total.load(std::memory_order_relaxed);
  PresentRecord& r = s_pres_ring[n % kPresentRing];
  WsDebugInfo ws{};
  gpu_ws_get_debug(&ws);
  r.frame = static_cast<uint32_t>(s_frame_count);
  r.width = static_cast<uint16_t>(width);
  r.height = static_cast<uint16_t>(height);
  r.output_width = static_cast<uint16_t>(output_width);
  const int nw = 2 * ws_nw_offset();
  r.native_wide_offset = nw > 0 ? sat16(static_cast<uint64_t>(nw)) : 0;
  r.kind = static_cast<uint8_t>(kind);
  r.fallback = 0;
  r.gameplay = ws.game_mode ? 1 : 0;
  r.native43 = gpu_ws_present_native_43() ? 1 : 0;
  // The age is computed in 64 bits and may be negative when the stamp is ahead of the frame count.
  // A difference that does not fit 32 bits, in either direction, is stored as INT32_MAX.
  const int64_t age = static_cast<int64_t>(s_frame_count) - static_cast<int64_t>(ws_last_tag_stamp);
  r.tag_age = (age > INT32_MAX || age < INT32_MIN) ? INT32_MAX : static_cast<int32_t>(age);
  r.gte_verts = sat16(ws_gte_prev_verts);
  r.overhangs = sat16(ws_ovh_prev);
  s_pres_ring_total.store(n + 1, std::memory_order_release);
  return &r;
}

uint64_t present_ring_total() { return s_pres_ring_total.load(std::memory_order_acquire); }

int present_ring_get(uint64_t n, PresentRecord* out) {
  const uint64_t total = present_ring_total();
  // Older records have been overwritten by newer ones in the same slot. With a total of 5000, n
  // from 904 to 4999 can be read; 903 is 4097 back and is refused.
  if (!out || n >= total || total - n > kPresentRing) return 0;
  *out = s_pres_ring[n % kPresentRing];
  return 1;
}

void load_transition_record(int data_read, int load_frame, int turbo) {
  const uint64_t n = s_load_transition_total.load(std::memory_order_relaxed);
  LoadTransitionRecord& r = s_load_ring[n % kLoadRing];
  r.frame = static_cast<uint32_t>(s_frame_count);
  r.host_ms = SDL_GetTicks();
  // The acceleration keeps its run at 0 while it is not allowed.
  r.load_run = load_run > 0xFFFFu ? 0xFFFFu : static_cast<uint16_t>(load_run);
  r.read_active = data_read ? 1 : 0;
  r.load_frame = static_cast<uint8_t>(load_frame);
  r.turbo = static_cast<uint8_t>(turbo);
  s_load_transition_total.store(n + 1, std::memory_order_release);
}

uint64_t load_transition_total() { return s_load_transition_total.load(std::memory_order_acquire); }

int load_transition_get(uint64_t n, LoadTransitionRecord* out) {
  const uint64_t total = load_transition_total();
  // The same window test as for the present ring, with 512 slots: at a total of 600 the oldest
  // record that can be read is 88.
  if (!out || n >= total || total - n > kLoadRing) return 0;
  *out = s_load_ring[n % kLoadRing];
  return 1;
}

// ---- Screenshot handshake --------------------------------------------------------

void present_shot_set_dir(const std::filesystem::path& dir) {
  std::lock_guard<std::mutex> lock(s_present_shot_mtx);
  s_present_shot_dir = dir;
}

std::filesystem::path present_shot_dir() {
  std::filesystem::path dir;
  {
    // The lock covers only the copy, so looking up the executable's path happens without holding
    // it.
    std::lock_guard<std::mutex> lock(s_present_shot_mtx);
    dir = s_present_shot_dir;
  }
  // Without a configured folder the executable's directory is used, or the working directory when
  // the executable's path is unknown.
  if (dir.empty()) {
    const std::filesystem::path exe = platform::executable_path();
    dir = (exe.empty() ? std::filesystem::current_path() : exe.parent_path()) / "screenshots";
  }
  return std::filesystem::absolute(dir).lexically_normal();
}

bool present_shot_resolve(const char* path, std::filesystem::path* out) {
  if (!path || !*path) return false;
  const std::filesystem::path dir = present_shot_dir();
  std::filesystem::path p(path);
  // Normalizing folds ".." before the prefix test, which compares names only. With the folder
  // /a/screenshots, "x/../b.png" becomes /a/screenshots/b.png and passes, while "../b.png" becomes
  // /a/b.png and fails at the second name.
  p = (p.is_absolute() ? p : dir / p).lexically_normal();
  // Rejects a path that ends in a separator, since it names a directory and not a file to write.
  if (!p.has_filename()) return false;
  // Component-wise prefix test: the file must lie inside the folder.
  auto d = dir.begin(), q = p.begin();
  for (; d != dir.end(); ++d, ++q) {
    if (d->empty()) continue;  // a trailing separator of the folder
    if (q == p.end() || *d != *q) return false;
  }
  if (q == p.end()) return false;
  if (out) *out = p;
  return true;
}

int present_shot_available() { return !g_headless && !g_vk_active; }

int present_shot_request(const char* path) {
  if (!path || !*path || !present_shot_available()) return 0;
  std::filesystem::path resolved;
  if (!present_shot_resolve(path, &resolved)) return 0;
  const std::string s = resolved.string();
  // 511 characters plus the terminating NUL fill the 512-byte path buffer exactly.
  if (s.size() > 511) return 0;
  std::lock_guard<std::mutex> lock(s_present_shot_mtx);
  // There is one slot and no queue: a second request that arrives before the presenter takes the
  // first replaces its path.
  std::memcpy(s_present_shot_path, s.c_str(), s.size() + 1);
  s_present_shot_pending = 1;
  return 1;
}

int present_shot_pending() {
  std::lock_guard<std::mutex> lock(s_present_shot_mtx);
  return s_present_shot_pending ? 1 : 0;
}

int present_shot_take(char* buf, int size) {
  if (!buf || size <= 0) return 0;
  std::lock_guard<std::mutex> lock(s_present_shot_mtx);
  if (!s_present_shot_pending) return 0;
  std::snprintf(buf, static_cast<size_t>(size), "%s", s_present_shot_path);
  // Cleared on hand-out, so each request is taken once even if the write then fails; the outcome
  // travels through present_shot_done.
  s_present_shot_pending = 0;
  return 1;
}

void present_shot_done(int ok) {
  // The result is stored before the sequence number moves, so a thread that waits for a new number
  // then reads the result belonging to it.
  s_present_shot_ok.store(ok ? 1 : 0);
  s_present_shot_seq.fetch_add(1);
}

uint32_t present_shot_seq() { return s_present_shot_seq.load(); }
int present_shot_ok() { return s_present_shot_ok.load(); }

// ---- SDL software path pieces -------------------------------------------------

void present_frame_blend(uint32_t* pixels, uint32_t count) {
  if (!pixels || count == 0 || count > kBlendMax) return;
  if (s_blend_hist.size() < kBlendMax) s_blend_hist.resize(kBlendMax);
  // History of another size cannot be matched pixel by pixel. This frame is stored and shown
  // unblended, and averaging resumes with the next one.
  if (count != s_blend_count) {
    std::memcpy(s_blend_hist.data(), pixels, count * sizeof(uint32_t));
    s_blend_count = count;
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t now = pixels[i];
    const uint32_t prev = s_blend_hist[i];
    // Each channel is halved before adding, and the mask removes the bit shifted in from its
    // neighbour, so no sum can carry into the next channel. 0xFF with 0x01 gives 0x7F, and two
    // 0xFF give 0xFE.
    pixels[i] = (((now >> 1) & 0x7F7F7F) + ((prev >> 1) & 0x7F7F7F)) | 0xFF000000u;
    // The unblended pixel is kept, so a frame influences only the one after it and does not leave
    // a longer trail.
    s_blend_hist[i] = now;
  }
}

void present_frame_blend_reset() { s_blend_count = 0; }

void present_dest_rect(bool pillarbox, int d, int logical_w, int lines, SDL_Rect* out) {
  if (!out) return;
  if (!pillarbox) {
    *out = {0, 0, logical_w, d * 480};
    return;
  }
  out->w = d * 640;
  out->h = d * 480;
  // Centres a 4:3 area in the logical width: at d = 1 and a width of 853, x is 106.
  out->x = (logical_w - d * 640) / 2;
  out->y = 0;
  // A picture shorter than 240 lines keeps its proportion and gets equal bars: at d = 1, 224 lines
  // become 448 high with y = 16. From 240 lines on, or with no line count, the full height is
  // used.
  if (lines > 0 && lines <= 239) {
    int hh = lines * d * 480 / 240;
    if (hh < 1) hh = 1;
    out->h = hh;
    out->y = (d * 480 - hh) / 2;
  }
}

int ensure_sw_sdl_present(bool startup) {
  // Each object is made only if it is still absent, so after a failure the next call resumes at
  // the step that failed, with the earlier objects kept.
  if (!sdl_window) return -1;
  const int d = effective_scale();
  if (!sdl_renderer) {
    SDL_SetHint(SDL_HINT_RENDER_DRIVER, "opengl");
    const Uint32 vsync = present_effective_swap_interval() ? SDL_RENDERER_PRESENTVSYNC : 0;
    // Creation is tried with vsync if the swap interval asks for it, then without, and last with
    // the software driver.
    sdl_renderer = SDL_CreateRenderer(sdl_window, -1, SDL_RENDERER_ACCELERATED | vsync);
    if (!sdl_renderer) sdl_renderer = SDL_CreateRenderer(sdl_window, -1, SDL_RENDERER_ACCELERATED);
    if (!sdl_renderer) {
      // No OpenGL (a headless display, the dummy driver): SDL's own
      // software renderer draws the same picture.
      SDL_SetHint(SDL_HINT_RENDER_DRIVER, "software");
      sdl_renderer = SDL_CreateRenderer(sdl_window, -1, SDL_RENDERER_SOFTWARE);
    }
    if (!sdl_renderer) {
      std::fprintf(stderr, "kestrovan: netplay SW present: SDL_CreateRenderer failed: %s\n", SDL_GetError());
      return -1;
    }
    // The logical width follows the aspect ratio at 480 lines: 16:9 at d = 1 gives 16 * 480 / 9 =
    // 853. It is worked out only when a renderer is created.
    int lw = g_video_aspect_den > 0 ? d * g_video_aspect_num * 480 / g_video_aspect_den : 0;
    if (lw <= 0) lw = 640;
    g_logical_w = lw;
    SDL_RenderSetLogicalSize(sdl_renderer, g_logical_w, d * 480);
  }
  if (!sdl_texture) {
    sdl_texture = SDL_CreateTexture(sdl_renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, d * 640,
                                    d * 576);
    if (!sdl_texture) {
      std::fprintf(stderr, startup ? "SDL_CreateTexture failed: %s\n" : "kestrovan: netplay SW present: SDL_CreateTexture failed: %s\n",
                   SDL_GetError());
      return -1;
    }
    s_tex_w = d * 640;
    s_tex_h = d * 576;
    // A new texture does not have the remembered mode, so the memory is cleared first; otherwise
    // set_scale_mode could return without applying it.
    s_scale_mode = -1;
    set_scale_mode(g_video_aa ? 1 : 0);
  }
  if (!sdl_pixel_buf && !ensure_pixels(static_cast<size_t>(d) * d * 640 * 576)) {
    if (startup)
      std::fprintf(stderr, "failed to allocate %dx staging buffer\n", d);
    else
      std::fprintf(stderr, "kestrovan: netplay SW present: staging alloc failed\n");
    return -1;
  }
  return 0;
}

// Black, the held frame when there is one, the OSD, present. With
// `need_frame` nothing is drawn unless a frame is held.
static bool sdl_present_held(bool need_frame) {
  const bool held = s_sw_hold_valid && sdl_texture;
  if (!sdl_renderer || (need_frame && !held)) return false;
  SDL_SetRenderDrawColor(sdl_renderer, 0, 0, 0, 255);
  SDL_RenderClear(sdl_renderer);
  if (held) SDL_RenderCopy(sdl_renderer, sdl_texture, &s_sw_hold_src, &s_sw_hold_dst);
  host_osd_draw_sdl(sdl_renderer);
  latency_ring_mark(2);
  SDL_RenderPresent(sdl_renderer);
  latency_ring_mark(3);
  return true;
}

void rewind_pause_present() {
  psx_rewind_present_tick(SDL_GetTicks());
  if (g_gl_active) {
    // Held for the pause only: the next host_present_frame with a visible picture sets this flag
    // anew from its own conditions.
    gl_renderer_set_interpolation_suspended(1);
    gl_renderer_present_hold_last();
    return;
  }
  if (g_vk_active) return;
  sdl_present_held(false);
}

int present_hold_last_sdl() { return sdl_present_held(true) ? 1 : 0; }

void present_release_sdl() {
  // The texture goes before its renderer, because SDL_DestroyRenderer also frees the renderer's
  // textures and a later SDL_DestroyTexture would touch freed memory.
  if (sdl_texture) SDL_DestroyTexture(sdl_texture);
  sdl_texture = nullptr;
  s_tex_w = s_tex_h = 0;
  s_scale_mode = -1;
  s_sw_hold_valid = false;
  if (sdl_renderer) {
    host_osd_forget_renderer(sdl_renderer);
    SDL_DestroyRenderer(sdl_renderer);
  }
  sdl_renderer = nullptr;
}

// ---- The presentation ----------------------------------------------------------

uint64_t host_present_count() { return s_present_calls; }

void host_present_frame() {
  ++s_present_calls;
  if (s_force_present_after_load && g_gl_active) gl_renderer_flush_cpu_uploads();
  GpuDisplayInfo info{};
  gpu_get_display_info(&info);
  depth24_cutover_track(&info);

  if (info.disabled || info.width <= 0 || info.height <= 0) {
    // The blank case still reports to the smoothing step, with a null picture, and still gets a
    // ring record.
    smooth_60_present(nullptr, 0, 0, false);
    present_ring_commit(PRESENT_BLANK, info.width, info.height, 0);
    present_blank(s_force_present_after_load);
    return;
  }
  // Any visible picture arms the next blank again and uses up the forced present.
  s_disabled_frame_presented = false;
  s_force_present_after_load = false;

  const bool d24 = info.depth24 != 0;
  const bool n43 = gpu_ws_present_native_43() != 0;
  // The netplay local viewport: the GPU's split-screen layout during a
  // netplay session (never while netplay is off).
  int vp_x = 0, vp_half = 0, vp_wide = 0, vp_margin = 0;
  const bool local_vp =
      psx_netplay_active() && ws_local_viewport_layout(&vp_x, &vp_half, &vp_wide, &vp_margin) != 0;
  const int local_slot = ws_local_viewport_slot ? 1 : 0;

  int kind = PRESENT_CANONICAL;
  int out_w = info.width;
  // Native 4:3 wins when widescreen is off, for 24-bit pictures and when the GPU asks for it. Wide
  // also needs renderer support and, with a local viewport, a wide width to show. What remains is
  // canonical: widescreen engaged, normal width.
  if (!g_ws_engaged || d24 || n43) {
    kind = PRESENT_NATIVE43;
  } else if (ws_native_wide_active() && gr_wide_supported() && (!local_vp || vp_wide > 0)) {
    kind = PRESENT_WIDE;
    out_w = local_vp ? vp_wide : info.width + ws_nw_extra();
  }
  if (g_gl_active) gl_renderer_set_interpolation_suspended((d24 || n43) ? 1 : (mdec_recently_active(2) ? 1 : 0));
  bool pillarbox = (kind == PRESENT_NATIVE43 || kind == PRESENT_CANONICAL) && g_ws_engaged && g_ws_native_wide;

  PresentRecord* rec = present_ring_commit(kind, info.width, info.height, out_w);

  // 24-bit pictures and the local split-screen half are excluded here because they are unpacked or
  // cropped on the CPU below. A wide present that returns 0 also falls through to the CPU path.
  if (g_gl_active && g_gl_fbo_present && !d24 && !local_vp) {
    bool done = false;
    if (kind == PRESENT_WIDE) {
      done = gl_renderer_present_wide_fbo(info.display_x, info.display_y, info.height, g_video_aa) != 0;
    } else {
      gl_renderer_present_vram(info.display_x, info.display_y, out_w, info.height, g_video_aa,
                               kind == PRESENT_NATIVE43 ? 1 : g_ws_native_wide);
      done = true;
    }
    if (done) {
      netplay_note_present();
      return;
    }
  }
  if (g_gl_active && !d24) gl_renderer_sync_cpu();

  // The SDL route gives up before building a picture it cannot show.
  if (!g_gl_active && !g_vk_active && (!sdl_renderer || !sdl_texture || !sdl_pixel_buf) &&
      ensure_sw_sdl_present() != 0)
    return;
  const int d = effective_scale();
  if (!ensure_pixels(static_cast<size_t>(d) * d * 640 * 576)) return;

  if (g_vk_active && !local_vp) {
    if (d24) {
      if (!ensure_pixels(static_cast<size_t>(out_w) * info.frame_height)) return;
      depth24_stage_scanout(&info, sdl_pixel_buf, out_w);
      vk_renderer_present_cpu(sdl_pixel_buf, out_w, info.frame_height, 0, 1);
    } else if (kind != PRESENT_WIDE ||
               !vk_renderer_present_wide(info.display_x, info.display_y, info.height, g_video_aa)) {
      vk_renderer_present_vram(info.display_x, info.display_y, out_w, info.height, g_video_aa,
                               kind == PRESENT_NATIVE43 ? 1 : g_ws_native_wide);
    }
    netplay_note_present();
    return;
  }

  // CPU frame path.
  int s = 1;
  int w = out_w, h = info.height;
  if (d24) {
    h = info.frame_height;
    if (!ensure_pixels(static_cast<size_t>(w) * h)) return;
    depth24_stage_scanout(&info, sdl_pixel_buf, w);
  } else {
    if (kind == PRESENT_WIDE) {
      s = gr_scale() > 0 ? gr_scale() : 1;
      if (ensure_pixels(static_cast<size_t>(out_w) * s * info.height * s) &&
          gr_render_wide_display(sdl_pixel_buf, out_w * s * 4, local_vp ? vp_x : info.display_x, info.display_y,
                                 info.height) >= 1) {
        w = out_w * s;
        h = info.height * s;
      } else {
        // The logged record is amended and all values derived from the wide choice go back to the
        // normal width. Changing `kind` also lets the next block run, which is why that block is a
        // separate test and not an else.
        rec->kind = PRESENT_CANONICAL;
        rec->fallback = 1;
        rec->output_width = static_cast<uint16_t>(info.width);
        kind = PRESENT_CANONICAL;
        out_w = info.width;
        w = out_w;
        s = 1;
        pillarbox = g_ws_engaged && g_ws_native_wide;
      }
    }
    if (kind != PRESENT_WIDE) {
      // The renderer draws at its own scale: the picture takes that size
      // (a renderer still at 1x gives the plain path). The OpenGL backend
      // supersamples only its own image, so its CPU-side readout comes back
      // at 1x: a readout short of the full size takes the plain path too.
      const int rs = gr_scale();
      // The whole picture's pixel count, which the readout has to return in full: 320 x 240 at rs
      // = 2 is 307,200. With any other count the loop below rewrites the buffer from its start at
      // 1x.
      const size_t hires = static_cast<size_t>(out_w) * rs * static_cast<size_t>(info.height) * rs;
      if (g_video_scale >= 2 && rs >= 2 && ensure_pixels(hires) &&
          static_cast<size_t>(gr_render_display_hires(sdl_pixel_buf, out_w * rs * 4, info.display_x,
                                                      info.display_y, out_w, info.height)) == hires) {
        s = rs;
      } else {
        s = 1;
        for (int y = 0; y < info.height; ++y) {
          uint32_t* row = sdl_pixel_buf + static_cast<size_t>(y) * out_w;
          for (int x = 0; x < out_w; ++x) row[x] = gpu_display_pixel_argb(&info, x, y);
        }
      }
      w = out_w * s;
      h = info.height * s;
    }
  }

  if (local_vp) {
    // Keep the local player's half of every row, packed to half width.
    const int half = w / 2;
    const int from = local_slot == 0 ? 0 : w - half;
    const int keep = local_slot == 0 ? half : w - from;
    // Rows are packed top to bottom, and a row's destination never lies beyond its source, so no
    // unread row is overwritten; within a row the two may overlap, hence memmove. At w = 641 both
    // slots keep 320 pixels and the middle column is dropped.
    for (int y = 0; y < h; ++y)
      std::memmove(sdl_pixel_buf + static_cast<size_t>(y) * keep, sdl_pixel_buf + static_cast<size_t>(y) * w + from,
                   static_cast<size_t>(keep) * 4);
    w = keep;
    // Without side bars the kept half is stretched over the whole logical area.
    pillarbox = false;
  }

  smooth_60_present(sdl_pixel_buf, w, h, !g_gl_active && !g_vk_active && !d24 && kind != PRESENT_NATIVE43);

  if (g_gl_active) {
    gl_renderer_set_fmv_filter(g_video_fmv_filter);
    gl_renderer_present(sdl_pixel_buf, w, h, g_video_aa, pillarbox ? 1 : 0, 0);
    netplay_note_present();
    return;
  }
  // The last argument is the unscaled line count, since present_dest_rect applies the scale
  // itself. Passing h would give 448 for a 224-line picture at 2x, which is past its 239-line
  // limit, and the bars would vanish.
  present_sdl(sdl_pixel_buf, w, h, kind, d24, s, pillarbox, d24 ? info.frame_height : info.height);
}

void host_present_install_render_hooks() {
  RenderHooks& h = g_render_hooks;
  h.osd_image = host_osd_image;
  h.osd_volume_image = host_osd_volume_image;
  h.osd_needs_present = host_osd_needs_present;
  h.osd_present_done = host_osd_present_done;
  h.rewind_overlay_image = psx_rewind_overlay_image;
  h.rewind_slide = psx_rewind_slide;
  h.shot_take = present_shot_take;
  h.shot_pending = present_shot_pending;
  h.shot_done = present_shot_done;
  h.png_write_rgb = png_write_rgb;
  h.vsync_owns_cadence = present_vsync_owns_cadence;
  h.latency_mark = latency_ring_mark;
}
