// 2D background column streaming: the layer parameters from game.toml's
// [widescreen.bg2d].
//
// Least form until the streaming hooks are built: the configuration is
// stored and nothing reads it yet.
#pragma once
#include <cstdint>

extern int32_t g_bg2d_layer_base;
extern int32_t g_bg2d_ring_base;
extern int32_t g_bg2d_map_size_addr;
extern int32_t g_bg2d_layer_stride_addr;
extern int32_t g_bg2d_ring_cols;  // a power of two
extern int32_t g_bg2d_layer_count;
extern int32_t g_bg2d_layer_struct_stride;
extern int32_t g_bg2d_packet_cap;

void gpu_ws_bg2d_configure(uint32_t layer_base, uint32_t ring_base, uint32_t map_size_addr, uint32_t layer_stride_addr,
                           uint32_t ring_cols, uint32_t layer_count, uint32_t layer_struct_stride, uint32_t packet_cap);
