// Native-wide rendering control: the per-frame decision whether a frame is
// shown as plain 4:3, the widths that shape the wide picture, the draw-target
// choice and the HUD settings.
//
// Built so far: the 4:3 decision, the offset and extra width, and the plain
// stores of the HUD and viewport settings. Still least: the display width is
// the GPU's reported width (320 when none), the netplay local viewport never
// applies, and draws always go to plain VRAM (the wide target is disabled).
#pragma once
#include <cstdint>

// 1 when the current frame is drawn and presented as plain 4:3: widening is
// on (mode 1 or 2) and the frame is not game content (the gameplay-state
// gate and the activity stamps) or shows video (once per frame). 0 in mode 0.
int gpu_ws_present_native_43();
// 1 in mode 2 while the frame is not shown as 4:3.
int ws_native_wide_active();
// Display width used by the widescreen maths.
int ws_disp_w();
// X of the local viewport's half, 0 when the layout does not apply.
int ws_disp_x();
// 1 when the netplay local viewport applies; outputs (each may be null): its
// X, half width, wide width and side margin.
int ws_local_viewport_layout(int* x, int* half_width, int* wide_width, int* margin);
// Margin added on each side of the wide picture: 0 unless mode 2, the frame
// is not 4:3 and the aspect is wider than 4:3 (16:9 at 320 pixels gives 53).
int ws_nw_offset();
int ws_nw_extra();
// Tells the backend the current wide geometry and target.
void ws_nw_sync_target();

// Horizontal shift that keeps a HUD element (left x, width) at its screen
// edge in native-wide mode; 0 while the HUD corners are not placed.
int ws_nw_hud_shift(int x, int width);
// The same for a polygon's vertices (x changed in place).
void ws_nw_hud_shift_vertices(int* x, const int* y, int n);
// Horizontal draw-area bounds for a primitive spanning x_min..x_max (draw
// offset applied); the draw area's own bounds while no wide target exists.
void draw_area_host_x_bounds(int x_min, int x_max, int* left, int* right);
// 1 when the box of the n points lies wholly outside the draw area (with the
// horizontal bounds above).
int draw_area_out_bbox(const int* x, const int* y, int n);
// 1 when drawing goes to a netplay viewport target; its base x in *base_x.
int ws_local_viewport_draw_target(int* base_x);

extern int32_t ws_nw_hud_corners;
extern uint32_t ws_nw_left_hud_packet_lo;  // physical, [lo, hi)
extern uint32_t ws_nw_left_hud_packet_hi;
extern int32_t ws_nw_hud_tag_rects;
extern int32_t ws_local_viewport_cfg;
extern int32_t ws_local_viewport_slot;  // 1: the local player's half is the right one

void gpu_ws_set_nw_hud_corners(int on);
void gpu_ws_set_nw_left_hud_packet_range(uint32_t lo, uint32_t hi);
int gpu_ws_set_nw_hud_tag_rects(int on);
void gpu_ws_set_netplay_local_viewport(int on, int local_slot);
