// Two transforms of the presenter's CPU picture: the 60 FPS smoothing that
// shows a game drawing every second vblank with a blended frame in between
// (guest timing untouched), and the staging of a 24-bit (movie) display
// into ARGB with its invalid right edge blanked and, for a movie that
// starts after a pause in decoding, its first two frames shown black.
//
// Main thread only.
#pragma once
#include <cstdint>
#include <vector>

struct GpuDisplayInfo;

// 60 FPS smoothing selected (PSX_SMOOTH_60FPS, read by the start-up; also
// set through the front-end control).
extern int32_t g_smooth_60fps;

struct Smooth60State {
  std::vector<uint32_t> prev;  // previous frame, grows to the largest picture
  uint64_t hash;
  uint32_t width;
  uint32_t height;
  bool valid;
  bool repeat_pending;
  bool announced;  // the activation line was printed
};
extern Smooth60State g_smooth_60_state;

// 24-bit cut-over tracker.
extern int32_t s_d24_prev_mdec;      // MDEC was active at the previous present
extern int32_t s_d24_saw_gap;        // a pause in decoding was seen
extern int32_t s_d24_cutover_blank;  // staged frames still to be shown black

// Rewrites `pixels` (w x h, ARGB) in place when smoothing applies; `allow`
// is true only for SDL software frames that are neither 24-bit nor plain
// 4:3. Null pixels (or allow false, or smoothing off) reset the state.
void smooth_60_present(uint32_t* pixels, int w, int h, bool allow);
// Forgets the history (size change, blank display, save-state load).
void smooth_60_reset();
// Samples hashed and compared for a picture of `count` pixels: 1 below
// 4096 pixels, else count / 4096.
uint32_t smooth_60_stride(uint64_t count);
// FNV-1a-64 of every stride-th pixel, then of the pixel count.
uint64_t smooth_60_hash(const uint32_t* pixels, uint64_t count, uint32_t stride);

// Runs once per presented vblank, right after the display info is read:
// asks the MDEC whether it decoded within 3 and within 30 frames and steps
// the tracker.
void depth24_cutover_track(const GpuDisplayInfo* info);
// One step of the tracker with those two answers.
void depth24_cutover_step(int depth24, int active_recent, int active_window);
// Cut-over state after a save-state load: nothing pending, no gap seen,
// "previous movie" = the display is 24-bit now.
void depth24_cutover_reset(int display_is_24bit);
// Writes the staged 24-bit picture: width x frame height ARGB pixels.
void depth24_stage_scanout(const GpuDisplayInfo* info, uint32_t* pixels, int width);
