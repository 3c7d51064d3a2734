// The GPU core's register and port state, shared by the core's own files
// (port, display, vblank, snapshot, command execution). Other subsystems use
// gpu/gpu.h.
//
// All of it is file-level state of the one GPU, zero at load except where
// noted, touched only on the main thread. Widths are the bits a field keeps.
#pragma once
#include <cstdint>

#include "gpu/gpu.h"
#include "gpu/gpu_ws.h"
#include "gpu/gpu_ws_native_wide.h"

// ---- VRAM and staging --------------------------------------------------------

constexpr int kVramWidth = 1024;
constexpr int kVramHeight = 512;

// 1024 x 512 pixels, row-major: pixel (x, y) at y * 1024 + x.
extern uint16_t vram[kVramWidth * kVramHeight];
// Where a finished CPU-to-VRAM rectangle is packed for the backend.
extern uint16_t vram_write_pixels[kVramWidth * kVramHeight];

// ---- Drawing environment ------------------------------------------------------

extern uint32_t texpage_x;             // 4 bits, units of 64 pixels
extern uint32_t texpage_y;             // 1 bit, units of 256 lines
extern uint32_t semi_transparency;     // 2 bits, blend mode 0-3
extern uint32_t texpage_colors;        // 2 bits: 0 4-bit, 1 8-bit, 2 15-bit
extern uint32_t dither_enabled;        // 1 bit
extern uint32_t draw_to_display;       // 1 bit
extern uint32_t texture_disable;       // 1 bit
extern uint32_t texture_window_value;  // 20 bits of GP0(E2h)
extern uint32_t draw_area_left, draw_area_top, draw_area_right, draw_area_bottom;  // 10 bits, inclusive
extern int32_t draw_offset_x, draw_offset_y;  // signed 11-bit
extern uint32_t set_mask_bit, check_mask_bit;  // 1 bit each

// ---- Display and status (GP1) ----------------------------------------------------

extern uint32_t display_area_x;  // 10 bits
extern uint32_t display_area_y;  // 9 bits
extern uint32_t h_display_x1, h_display_x2;  // 12 bits
extern uint32_t v_display_y1, v_display_y2;  // 10 bits
extern uint32_t hres1;  // 2 bits
extern uint32_t hres2, vres, video_mode, display_depth, vertical_interlace, reverse_flag;  // 1 bit each
extern uint32_t display_disabled, interlace_field, lcf, irq1_flag;  // 1 bit each
extern uint32_t dma_direction;  // 2 bits
extern uint32_t gpuread_latch;
extern uint32_t gpustat_poll_count;
// Fake vblanks raised by the GPUSTAT poll switch (PSX_POLLHACK_VBLANK).
extern uint64_t g_pollhack_vblank_count;

// ---- GP0 port ------------------------------------------------------------------------

enum : uint32_t {
  GP0_STATE_COMMAND = 0,
  GP0_STATE_PARAMETERS = 1,
  GP0_STATE_CPU_TO_VRAM = 2,
  GP0_STATE_POLYLINE = 3,
  GP0_STATE_SHADED_POLYLINE = 4,
};

constexpr int kGp0CmdWords = 16;

extern uint32_t gp0_state;
extern uint32_t gp0_cmd_buf[kGp0CmdWords];  // word 0 is the command word
extern int32_t gp0_words_collected;
extern int32_t gp0_words_needed;

extern uint16_t polyline_color, polyline_prev_c;  // 15-bit colours
extern int32_t polyline_prev_x, polyline_prev_y;  // draw offset already added
extern uint32_t polyline_semi_trans;              // 1 bit
extern uint32_t polyline_has_prev;                // 0, 1 or 2

extern uint16_t vram_write_x, vram_write_y, vram_write_w, vram_write_h, vram_write_col, vram_write_row;
extern uint32_t vram_write_remaining;  // words still expected
extern uint16_t vram_read_x, vram_read_y, vram_read_w, vram_read_h, vram_read_col, vram_read_row;
extern uint32_t vram_read_active;

extern uint32_t gp0_next_source_addr;  // 0xFFFFFFFF unknown (initial value)
extern uint32_t gp0_cmd_source_addr;   // 0xFFFFFFFF unknown (initial value)
extern uint16_t gp0_ot_rank;           // 0xFFFF none (initial value)

// ---- Counters (never reset) -----------------------------------------------------------

extern uint64_t gp0_write_count;
extern uint64_t gp0_nop_count, gp0_fill_count, gp0_draw_count, gp0_env_count, gp0_copy_count;
extern uint32_t gp0_opcode_count[256];
// Stack pointer seen by the last ring record of a VRAM copy.
extern uint32_t g_gp0_last_copy_sp;

// ---- 24-bit display state ---------------------------------------------------------------

extern int32_t s_d24_upload_x1;     // right end of this frame's movie upload span
extern int32_t s_d24_present_hold;  // frames the presenter repeats its last frame
extern int32_t s_d24_prev_disp_h;   // last known 24-bit display height, 0 unknown

// Display-start x values seen by GP1(05h): up to four distinct ones in
// arrival order, the oldest dropped for a fifth.
extern int32_t ws_fb_base[4];
extern int32_t ws_fb_n;

// ---- Frame statistics and split-screen trace -----------------------------------------------

// Draw-offset y statistics of the frame being drawn (start 7FFFFFFFh,
// 80000001h, 0) and of the last frame that set a draw offset.
extern int32_t g_doff_min_this, g_doff_max_this, g_doff_cnt_this;
extern int32_t g_doff_min_last, g_doff_max_last, g_doff_cnt_last;

// What one frame's draw areas showed of a vertical split screen.
struct SplitTraceRecord {
  uint8_t left_seen;
  uint8_t right_seen;
  uint16_t display_w;
  uint16_t display_h;
};
extern SplitTraceRecord split_trace_this, split_trace_last;
extern uint16_t split_recent_display_w, split_recent_display_h;
// Frames since a left or right half was seen; 255 = never (initial value).
extern uint8_t split_recent_left_age, split_recent_right_age;

// ---- Instrumentation the port feeds ----------------------------------------------------------

// Open records of the upload and readback histories, -1 when none.
extern int32_t a0_capture_slot;
extern int32_t c0_capture_slot_fwd;
// One data word of the upload with the open record.
void gpu_a0_history_note_word(uint32_t word);
// One GPUREAD word of the readback with the open record; ended when the
// transfer finished with it.
void gpu_c0_history_note_word(uint32_t word, int ended);

// Opens a record of the upload history for the CPU-to-VRAM set-up just
// decoded, and of the readback history for a VRAM-to-CPU one (nothing when
// the history is full).
void gpu_a0_history_open();
void gpu_c0_history_open();
// A drawn shaded quad (screen x and y, the four colour words) while the
// capture is armed.
void gpu_shaded_quad_capture_note(const int* x, const int* y, uint32_t c0, uint32_t c1, uint32_t c2, uint32_t c3);

// ---- Command execution ------------------------------------------------------------------------

// Widescreen bookkeeping of the entry sequence (frame numbers are the low 32
// bits of the host frame counter).
extern uint32_t s_bg_phase_frame, s_bg_phase_over;
// (ws_ovh_prev and ws_sust_ovh_stamp are the widescreen engine's.)
extern uint32_t ws_ovh_frame, ws_ovh_count;
extern uint32_t ws_last_ovh_stamp;

// Textured-triangle preparation counters.
struct GpuTexCorrCounters {
  uint64_t attempts, armed, no_correction, no_source, no_depth;
};
extern GpuTexCorrCounters s_texcorr;

// Quads of the four kinds, from gp0_cmd_buf.
void gp0_exec_mono_quad();
void gp0_exec_shaded_quad();
void gp0_exec_textured_quad();
void gp0_exec_shaded_textured_quad();
// Sub-pixel vertex positions and perspective weights for the next triangle:
// idx are the word indices of its three vertex words in gp0_cmd_buf, x and y
// its final screen coordinates.
void prepare_precise_triangle(const int idx[3], const int x[3], const int y[3]);
void prepare_texture_triangle(const int idx[3]);

// Notes a draw-area change for the vertical split-screen trace.
void split_trace_note_draw_area();

// ---- Shared helpers -----------------------------------------------------------------------------

// 24-bit command colour to 15 bits (mask bit 0).
inline uint16_t gpu_color15(uint32_t word) {
  return static_cast<uint16_t>(((word >> 3) & 0x1F) | ((word >> 11) & 0x1F) << 5 | ((word >> 19) & 0x1F) << 10);
}

// Sign-extends the low 11 bits.
inline int32_t gpu_sext11(uint32_t v) { return static_cast<int32_t>(v << 21) >> 21; }

// Formats a fatal GPU message into a 96-byte buffer and stops.
[[noreturn]] void gpu_fatal(const char* fmt, uint32_t code, uint32_t word);
