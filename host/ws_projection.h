// The widescreen projection the per-vblank callback keeps in step with the
// display aspect: mode 0 plain 4:3, 1 the GTE squashes X, 2 native-wide
// rendering. The GTE and the widescreen engine are told only on a change.
//
// Main thread only.
#pragma once
#include <cstdint>

extern int32_t g_ws_engaged;          // default 1: the projection is kept up
extern int32_t g_ws_projection_mode;  // -1 = not derived yet
extern int32_t g_ws_projection_num;   // the aspect last applied, default 4:3
extern int32_t g_ws_projection_den;
extern int32_t g_video_aspect_num;    // display aspect, default 4:3
extern int32_t g_video_aspect_den;
// Settings the start-up pushes from the widescreen table.
extern int32_t g_ws_hud_sprt;       // HUD sprites placed by the widescreen engine
extern uint32_t g_ws_anchor_addr;   // guest address of the HUD anchor, 0 none

// Re-derives the projection from the display aspect (nothing unless
// engaged) and applies it when mode or aspect changed.
void refresh_widescreen_projection();

// Tests: called after every application with what the GTE was told, the
// engine's aspect and the mode (null: none).
using WsProjectionObserver = void (*)(int gte_num, int gte_den, int num, int den, int mode);
void ws_projection_set_observer_for_test(WsProjectionObserver observer);
