/*
 * Draws the rewind strip and the save-state menu over the frame through an SDL renderer. The
 * images come from the rewind and menu code as 32-bit pixels, and each goes through a cached
 * streaming texture for its layer. That cache belongs to one renderer at a time, so both drawing
 * paths compare the renderer first and drop the cache when it differs. The message, status and
 * volume calls produce no image here.
 */
#include "host/host_osd.h"

#include <SDL.h>

#include <cstring>

#include "host/psx_rewind.h"
#include "state/savestate.h"

namespace {

struct OverlayTexture {
  SDL_Texture* texture = nullptr;
  int w = 0;
  int h = 0;
};

SDL_Renderer* s_sdl_ren = nullptr;
OverlayTexture s_layers[2];

// A renderer frees its textures when it is destroyed, and the previous one
// may be gone already: its textures are forgotten, never destroyed here.
void forget_layers() {
  for (auto& layer : s_layers) layer = OverlayTexture{};
}

// Returns 0 for no image and clears the outputs, each of which may be null, so a caller never
// keeps an old pointer or size.
int set_no_image(const uint32_t** pixels, int* width, int* height) {
  if (pixels) *pixels = nullptr;
  if (width) *width = 0;
  if (height) *height = 0;
  return 0;
}

}  // namespace

namespace {
void (*s_push_observer)(const char*, int) = nullptr;
}  // namespace

// The text goes only to the observer; with none installed the message is dropped.
void host_osd_push(const char* text, int duration_ms) {
  if (s_push_observer) s_push_observer(text, duration_ms);
}
void host_osd_set_push_observer_for_test(void (*observer)(const char*, int)) { s_push_observer = observer; }
void host_osd_set_status(const char*) {}
void host_osd_show_volume() {}
int host_osd_image(const uint32_t** pixels, int* width, int* height) { return set_no_image(pixels, width, height); }
int host_osd_volume_image(const uint32_t** pixels, int* width, int* height) {
  return set_no_image(pixels, width, height);
}
void host_osd_present_done() {}

int host_osd_needs_present() { return (psx_rewind_needs_present() || psx_savestate_menu_needs_present()) ? 1 : 0; }

// Slide moves the strip up from the bottom edge: 0 puts its top at target_h, just out of view, and
// 1 shows it whole. A 32-pixel image on a 960-line target becomes 64 high, and slide 0.5 gives y =
// 928.
void host_osd_strip_rect(int target_h, int image_h, float slide, int* y, int* height) {
  // Scaled like the 480-line logical area once the target is that large.
  const int64_t scaled = static_cast<int64_t>(image_h) * target_h;
  // 3840 is 8 * 480, so an image that would shrink below 8 lines keeps its own height. With 16
  // rows, a 240-line target gives 8, but a 224-line one leaves 16.
  const int hgt = scaled < 3840 ? image_h : static_cast<int>(scaled / 480);
  if (height) *height = hgt;
  if (y) *y = target_h - static_cast<int>(static_cast<float>(hgt) * slide + 0.5f);
}

void host_osd_draw_image(SDL_Renderer* renderer, int layer, const uint32_t* pixels, int w, int h, int y, int dst_w,
                         int dst_h) {
  if (!renderer || !pixels || w <= 0 || h <= 0 || layer < 0 || layer > 1) return;
  if (renderer != s_sdl_ren) {
    // Textures belong to the renderer that made them.
    forget_layers();
    s_sdl_ren = renderer;
  }
  OverlayTexture& t = s_layers[layer];
  // The texture is reused while the image size stays the same; only its pixels are uploaded again
  // on each call.
  if (!t.texture || t.w != w || t.h != h) {
    if (t.texture) SDL_DestroyTexture(t.texture);
    t.texture = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, w, h);
    t.w = t.texture ? w : 0;
    t.h = t.texture ? h : 0;
    if (!t.texture) return;
    SDL_SetTextureBlendMode(t.texture, SDL_BLENDMODE_BLEND);
  }
  void* dst = nullptr;
  int pitch = 0;
  if (SDL_LockTexture(t.texture, nullptr, &dst, &pitch) == 0) {
    for (int row = 0; row < h; ++row) {
      // Rows are copied one by one because the locked texture's pitch may be larger than w * 4
      // bytes.
      std::memcpy(static_cast<uint8_t*>(dst) + static_cast<size_t>(row) * pitch, pixels + static_cast<size_t>(row) * w,
                  static_cast<size_t>(w) * 4);
    }
    SDL_UnlockTexture(t.texture);
  }
  const SDL_Rect rect = {0, y, dst_w > 0 ? dst_w : w, dst_h > 0 ? dst_h : h};
  SDL_RenderCopy(renderer, t.texture, nullptr, &rect);
}

// Needed when a renderer goes away: a later one could be allocated at the same address, pass the
// pointer comparison and be drawn with textures that no longer exist.
void host_osd_forget_renderer(SDL_Renderer* renderer) {
  if (!renderer || renderer != s_sdl_ren) return;
  forget_layers();
  s_sdl_ren = nullptr;
}

void host_osd_draw_sdl(SDL_Renderer* renderer) {
  if (!renderer) return;
  if (renderer != s_sdl_ren) {
    forget_layers();
    s_sdl_ren = renderer;
  }
  int tw = 0;
  int th = 0;
  // SDL reports 0 x 0 when no logical size is set; the output size is used then, and 640 x 480 if
  // that fails too.
  SDL_RenderGetLogicalSize(renderer, &tw, &th);
  if (tw <= 0 || th <= 0) {
    if (SDL_GetRendererOutputSize(renderer, &tw, &th) != 0 || tw <= 0 || th <= 0) {
      tw = 640;
      th = 480;
    }
  }

  const uint32_t* px = nullptr;
  int w = 0;
  int h = 0;
  if (psx_rewind_overlay_image(&px, &w, &h) && px && w > 0 && h > 0) {
    int y = 0;
    int height = 0;
    host_osd_strip_rect(th, h, psx_rewind_slide(), &y, &height);
    host_osd_draw_image(renderer, HOST_OSD_REWIND_STRIP, px, w, h, y, tw, height);
  }
  // Cleared so the strip's pointer and size can't pass for a menu image.
  px = nullptr;
  w = h = 0;
  if (psx_savestate_menu_overlay_image(&px, &w, &h) && px && w > 0 && h > 0) {
    // Drawn last, so the menu covers the strip, stretched over the whole target.
    host_osd_draw_image(renderer, HOST_OSD_SAVESTATE_MENU, px, w, h, 0, tw, th);
  }
}
