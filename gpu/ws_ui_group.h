// Interface prepass, grouping and automatic interface squash.
//
// Least form until the prepass is built: only its state exists, which the
// widescreen setter resets and the debug record reports.
#pragma once
#include <cstdint>

extern int32_t ws_ui_prepass_count;          // candidates of the last prepass
extern int32_t ws_auto_ui_dense;             // the last prepass found a dense screen
extern uint32_t ws_auto_ui_candidate_count;  // transforms looked up
extern uint32_t ws_auto_ui_transform_count;  // transforms applied
extern uint16_t ws_ui_prepass_rank;          // ordering-table rank kept; 0xFFFF none
