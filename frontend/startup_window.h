// SDL side of the start-up: hints and SDL_Init, input, the audio device, the
// window with its size rule and icon, the renderer context or the software
// presenter with its staging buffer, the cadence line. Skipped entirely in
// headless runs. Also the release of those objects after the dispatch loop.
#pragma once
#include <cstddef>
#include <cstdint>

struct StartupWindowSize {
  int w;
  int h;
};

// The window size rule. Usable bounds bw x bh (bounds_ok false when SDL gave
// none or they are not positive); explicit_w is the configured width (0 =
// none); num:den the display aspect. Integer divisions throughout.
StartupWindowSize startup_window_size(bool bounds_ok, int bw, int bh, int explicit_w, int num, int den);

// Staging buffer bytes at supersampling `scale`: 640 x 576 x 4 x scale^2.
size_t startup_staging_bytes(int scale);

// The software presenter's texture size: 640 x scale by 576 x scale.
StartupWindowSize startup_texture_size(int scale);

// Everything from SDL_Init to the cadence line; the window is titled
// `title`. Returns 0, or the exit code
// 1 after printing the failure.
int startup_init_sdl(const char* argv0, const char* title, int deadzone, const int player_deadzone[2]);

// Registers the mid-frame audio pump and runs one pump as the audio gate
// says (closed: none; render-only: discarded).
void startup_register_audio_pump();

// Maximised after creation (no fullscreen, no explicit width), and the size
// the window was created with.
int startup_window_maximised();
StartupWindowSize startup_window_created_size();

// Renderer shutdown, the presenter's SDL objects and the window destroyed
// (each when it exists), SDL_Quit.
void startup_release_sdl();
