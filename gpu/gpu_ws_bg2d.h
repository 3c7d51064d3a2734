// 2D background column streaming in native-wide mode. A 2D engine may keep
// its scrolling background as a ring of 16-pixel tile columns in RAM,
// refilled from a tile map for the columns the 4:3 screen shows; in the wide
// picture the margins would show stale columns. Value hooks widen the
// engine's streaming decisions by the margin rounded up to whole columns,
// and a once-per-frame refill writes the margin columns of every layer into
// the guest's tile ring from its own tile map.
//
// Two sets: the generic family (psx_ws_bg2d_*) driven by game.toml's
// [widescreen.bg2d], and a game-specific twin (psx_ws_dovra_bg_*) with fixed
// masks, plus the refill, its switch and a validator. Every hook is the
// identity (the startcol hooks still mask) unless native wide applies: mode
// 2, the frame not shown as 4:3, a display at most 384 wide, an aspect
// wider than 4:3 and a margin above 0. All guest accesses go through the bus.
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
extern int32_t g_bg2d_native_cols;   // columns streamed for the 4:3 screen
extern int32_t g_bg2d_parent_links;  // layers may add a parent's scroll

extern int32_t g_dovra_freshfix;         // refill switch
extern int32_t g_dovra_refill_frame;     // frame of the last refill check
extern int32_t g_dovra_refill_cols;      // columns handled by the last refill
extern int32_t g_dovra_void_generation;  // margin clears at stage starts

void gpu_ws_bg2d_configure(uint32_t layer_base, uint32_t ring_base, uint32_t map_size_addr, uint32_t layer_stride_addr,
                           uint32_t ring_cols, uint32_t layer_count, uint32_t layer_struct_stride, uint32_t packet_cap);
void gpu_ws_bg2d_set_parent_links(int on);

// Value hooks (results as the engine should use them).
int32_t psx_ws_bg2d_startx(int32_t x);
int32_t psx_ws_bg2d_stream_left(int32_t x);
int32_t psx_ws_bg2d_stream_right(int32_t x);
int32_t psx_ws_bg2d_undercap(int32_t a, int32_t b);
int32_t psx_ws_bg2d_startcol(int32_t column, int32_t mask);
int32_t psx_ws_bg2d_cols(int32_t n);

int32_t psx_ws_dovra_bg_startx(int32_t x);
int32_t psx_ws_dovra_bg_stream_left(int32_t x);
int32_t psx_ws_dovra_bg_stream_right(int32_t x);
int32_t psx_ws_dovra_bg_undercap(int32_t a);
int32_t psx_ws_dovra_bg_startcol(int32_t column);
int32_t psx_ws_dovra_bg_cols(int32_t n);
int32_t psx_ws_dovra_bg_bufbase(int32_t address);
// Refills the margin columns of every layer now (switch on, native wide).
void psx_ws_dovra_bg_refill_all();
// At a stage start, once per frame: clears the wide margins of every known
// framebuffer (with clear_reveal on in mode 2).
void psx_ws_dovra_bg_stage_init();

void gpu_ws_dovra_set_freshfix(int on);
int gpu_ws_dovra_freshfix_get();
int gpu_ws_dovra_refill_cols();
// Compares the native columns of every layer's ring with the tile map
// without writing: cells compared; *differing (when given) those that differ.
int gpu_ws_dovra_validate(int* differing);
