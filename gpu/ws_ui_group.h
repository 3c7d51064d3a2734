// Interface prepass, grouping and automatic interface squash.
//
// Least form until the prepass is built: only its state exists, which the
// widescreen setter resets and the debug record reports, and no transform
// applies.
#pragma once
#include <cstdint>

extern int32_t ws_ui_prepass_count;          // candidates of the last prepass
extern int32_t ws_auto_ui_dense;             // the last prepass found a dense screen
extern uint32_t ws_auto_ui_candidate_count;  // transforms looked up
extern uint32_t ws_auto_ui_transform_count;  // transforms applied
extern uint16_t ws_ui_prepass_rank;          // ordering-table rank kept; 0xFFFF none

// X-squash of a fixed-size sprite: may move *x; returns the width to draw
// (the nominal width when nothing applies).
int ws_sprt_fixed_transform(int* x, int y, int width);
// Automatic interface squash of a rectangle or a quad: 1 when it replaced
// x (and w) in place.
int ws_auto_ui_transform_rect(int* x, int y, int* w, int h);
int ws_auto_ui_transform_quad(int* x, int* y);
// 1 when the four points form an axis-aligned rectangle in any vertex order.
int ws_axis_aligned_quad(const int* x, const int* y);
