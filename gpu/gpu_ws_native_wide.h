// Native-wide rendering control: the per-frame decision whether a frame is
// shown as plain 4:3, the widths that shape the wide picture, the choice of
// the wide surface that receives the draws, the widened draw area, the HUD
// shift by thirds and the netplay local viewport (each peer of a vertically
// split screen sees its own half, widened).
//
// Every query is the identity of plain 4:3 drawing in mode 0, at 4:3 or
// narrower, and in a frame shown as 4:3.
#pragma once
#include <cstdint>

// 1 when the current frame is drawn and presented as plain 4:3: widening is
// on (mode 1 or 2) and the frame is not game content (the gameplay-state
// gate and the activity stamps) or shows video (once per frame). 0 in mode 0.
int gpu_ws_present_native_43();
// 1 in mode 2 while the frame is not shown as 4:3.
int ws_native_wide_active();
// Display width used by the widescreen maths: the 4:3 width from the CRTC
// registers, or the local half's width while the local viewport applies.
int ws_disp_w();
// X of the local viewport's half, 0 when the layout does not apply.
int ws_disp_x();
// 1 when the netplay local viewport applies (configured, mode 2, wider than
// 4:3, a vertical split screen seen within 8 frames, a 15-bit display that
// is on with an even width and a height): outputs (each may be null) its X,
// half width, wide width at the configured aspect and side margin. The
// outputs are written whenever the conditions hold, even when the answer is
// 0 because the half is not narrower than the aspect wants.
int ws_local_viewport_layout(int* x, int* half_width, int* wide_width, int* margin);
// Margin added on each side of the wide picture: 0 unless mode 2, the frame
// is not 4:3 and the aspect is wider than 4:3 (16:9 at 320 pixels gives 53).
int ws_nw_offset();
int ws_nw_extra();
// Width of the presented picture: the display width (320 when none), widened
// by both margins while native wide is active.
int ws_nw_present_width();
// Tells the backend the current wide geometry and selects the surface of
// the local half, the displayed framebuffer or a remembered framebuffer
// base that the draw area covers; disables the target otherwise.
void ws_nw_sync_target();
// 1 when the draw area overlaps the displayed rectangle of a 15-bit display
// that is on; *x (when given) its display X.
int ws_display_viewport_draw_target(int* x);
// 1 when the draw area overlaps the local viewport's half; its X in *x.
int ws_local_viewport_draw_target(int* x);

// Horizontal shift of a 2D element (left x, width) that counts as HUD: the
// left third moves out by the margin, the right third in the other
// direction, the middle third stays.
int ws_nw_hud_shift(int x, int width);
// The same for a polygon: one shift from its X extent, added to every x.
void ws_nw_hud_shift_vertices(int* x, const int* y, int n);
// Horizontal clip range of the draw area, widened across the margins while
// the draw area targets a wide surface (x_min and x_max are not used).
void draw_area_host_x_bounds(int x_min, int x_max, int* left, int* right);
// 1 when the box of the n points lies wholly outside the (widened) draw area.
int draw_area_out_bbox(const int* x, const int* y, int n);

extern int32_t ws_nw_hud_corners;
extern uint32_t ws_nw_left_hud_packet_lo;  // physical, [lo, hi)
extern uint32_t ws_nw_left_hud_packet_hi;
extern int32_t ws_nw_hud_tag_rects;
extern int32_t ws_local_viewport_cfg;
extern int32_t ws_local_viewport_slot;  // 1: the local player's half is the right one

void gpu_ws_set_nw_hud_corners(int on);
void gpu_ws_set_nw_left_hud_packet_range(uint32_t lo, uint32_t hi);
int gpu_ws_set_nw_hud_tag_rects(int on);
// Stores the two switches and re-targets.
void gpu_ws_set_netplay_local_viewport(int on, int local_slot);
// The local half's wide width and VRAM X for the presenter; 0 when the
// layout does not apply.
int gpu_ws_netplay_local_viewport_width();
int gpu_ws_netplay_local_viewport_base_x();
