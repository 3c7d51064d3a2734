#include "gpu/gpu_ws_bg2d.h"

int32_t g_bg2d_layer_base = static_cast<int32_t>(0x800971F8u);
int32_t g_bg2d_ring_base = static_cast<int32_t>(0x800A21B8u);
int32_t g_bg2d_map_size_addr = static_cast<int32_t>(0x800CD338u);
int32_t g_bg2d_layer_stride_addr = static_cast<int32_t>(0x8008EC10u);
int32_t g_bg2d_ring_cols = 64;
int32_t g_bg2d_layer_count = 3;
int32_t g_bg2d_layer_struct_stride = 84;
int32_t g_bg2d_packet_cap = 1000;

void gpu_ws_bg2d_configure(uint32_t layer_base, uint32_t ring_base, uint32_t map_size_addr, uint32_t layer_stride_addr,
                           uint32_t ring_cols, uint32_t layer_count, uint32_t layer_struct_stride,
                           uint32_t packet_cap) {
  g_bg2d_layer_base = static_cast<int32_t>(layer_base);
  g_bg2d_ring_base = static_cast<int32_t>(ring_base);
  g_bg2d_map_size_addr = static_cast<int32_t>(map_size_addr);
  g_bg2d_layer_stride_addr = static_cast<int32_t>(layer_stride_addr);
  g_bg2d_ring_cols = static_cast<int32_t>(ring_cols);
  g_bg2d_layer_count = static_cast<int32_t>(layer_count);
  g_bg2d_layer_struct_stride = static_cast<int32_t>(layer_struct_stride);
  g_bg2d_packet_cap = static_cast<int32_t>(packet_cap);
}
