// The on-screen overlay: toasts, the status line, the volume image, and the
// drawing of the rewind strip and the save-state menu over the SDL software
// presenter.
//
// Toasts, the status line and the volume image are accepted and ignored;
// the drawing of overlay images that exist is real.
#pragma once
#include <cstdint>

struct SDL_Renderer;

void host_osd_push(const char* text, int duration_ms);
// Tests: sees every pushed toast (null: none).
void host_osd_set_push_observer_for_test(void (*observer)(const char* text, int duration_ms));
// A null text clears the status line.
void host_osd_set_status(const char* text);
void host_osd_show_volume();
// No image: 0 with null pixels and zero size.
int host_osd_image(const uint32_t** pixels, int* width, int* height);
int host_osd_volume_image(const uint32_t** pixels, int* width, int* height);
void host_osd_present_done();
// 1 when the rewind overlay or the save-state menu must be re-presented on
// every vblank.
int host_osd_needs_present();
// Draws the rewind strip (sliding up from the bottom edge) and the
// save-state menu image (stretched over the whole target) on `renderer`.
// The target is the renderer's logical size, else its output size, else
// 640 x 480.
void host_osd_draw_sdl(SDL_Renderer* renderer);

// Forgets the cached textures of `renderer`; its owner calls it before
// destroying it, so that a later renderer at the same address never sees
// them.
void host_osd_forget_renderer(SDL_Renderer* renderer);

// The two overlays, each with its own cached texture.
enum HostOsdLayer : int { HOST_OSD_REWIND_STRIP = 0, HOST_OSD_SAVESTATE_MENU = 1 };
// Draws one ARGB8888 image through the layer's cached streaming texture
// (alpha-blended; recreated when the image size or the renderer changes) to
// (0, y, dst_w, dst_h); a size that is not positive takes the image's.
void host_osd_draw_image(SDL_Renderer* renderer, int layer, const uint32_t* pixels, int w, int h, int y, int dst_w,
                         int dst_h);
// The rewind strip's height and top edge on a W x H target for an image of
// height h slid in by `slide`.
void host_osd_strip_rect(int target_h, int image_h, float slide, int* y, int* height);
