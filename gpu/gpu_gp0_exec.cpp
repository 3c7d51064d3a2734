// GP0 command execution.
//
// Least form until command execution is built: commands are counted and
// recorded in the ring; the transfer set-ups (A0h, C0h) and the environment
// commands (E1h-E6h) take effect, so that the port, GPUSTAT, GPUREAD and the
// snapshot work; drawing, fills and VRAM copies do nothing yet; 1Fh stops.
// The upload and readback histories record nothing (no record is ever open).
#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "render/gpu_render.h"

int32_t a0_capture_slot = -1;
int32_t c0_capture_slot_fwd = -1;

void gpu_a0_history_note_word(uint32_t) {}

void gpu_c0_history_note_word(uint32_t, int) {}

namespace {

void environment(uint8_t op, uint32_t p) {
  switch (op) {
    case 0xE1:
      texpage_x = p & 0xF;
      texpage_y = (p >> 4) & 1;
      semi_transparency = (p >> 5) & 3;
      texpage_colors = (p >> 7) & 3;
      dither_enabled = (p >> 9) & 1;
      draw_to_display = (p >> 10) & 1;
      texture_disable = (p >> 11) & 1;
      break;
    case 0xE2:
      texture_window_value = p & 0xFFFFF;
      gr_set_texture_window(texture_window_value);
      break;
    case 0xE3:
    case 0xE4:
      if (op == 0xE3) {
        draw_area_left = p & 0x3FF;
        draw_area_top = (p >> 10) & 0x3FF;
      } else {
        draw_area_right = p & 0x3FF;
        draw_area_bottom = (p >> 10) & 0x3FF;
      }
      gr_set_draw_area(static_cast<int>(draw_area_left), static_cast<int>(draw_area_top),
                       static_cast<int>(draw_area_right), static_cast<int>(draw_area_bottom));
      ws_nw_sync_target();
      break;
    case 0xE5:
      draw_offset_x = gpu_sext11(p);
      draw_offset_y = gpu_sext11(p >> 11);
      if (draw_offset_y < g_doff_min_this) g_doff_min_this = draw_offset_y;
      if (draw_offset_y > g_doff_max_this) g_doff_max_this = draw_offset_y;
      ++g_doff_cnt_this;
      gr_set_draw_offset(draw_offset_x, draw_offset_y);
      break;
    case 0xE6:
      set_mask_bit = p & 1;
      check_mask_bit = (p >> 1) & 1;
      gr_set_mask_bits(static_cast<int>(set_mask_bit), static_cast<int>(check_mask_bit));
      break;
    default:
      break;
  }
}

// Size word of a transfer: 0 means the full 1024 columns or 512 rows.
inline uint16_t transfer_w(uint32_t w) { return static_cast<uint16_t>(((w & 0x3FF) - 1) & 0x3FF) + 1; }
inline uint16_t transfer_h(uint32_t w) { return static_cast<uint16_t>((((w >> 16) & 0x1FF) - 1) & 0x1FF) + 1; }

}  // namespace

void gp0_execute_command() {
  const uint32_t w0 = gp0_cmd_buf[0];
  const uint8_t op = static_cast<uint8_t>(w0 >> 24);
  ++gp0_opcode_count[op];
  gp0_ring_record(gp0_cmd_buf, gp0_words_needed);

  if (op <= 0x01) {
    ++gp0_nop_count;
    return;
  }
  if (op == 0x02)
    ++gp0_fill_count;
  else if (op >= 0x20 && op <= 0x7F)
    ++gp0_draw_count;
  else if (op >= 0x80 && op <= 0xDF)
    ++gp0_copy_count;
  else if (op >= 0xE1 && op <= 0xE6)
    ++gp0_env_count;

  if (op == 0x1F) gpu_fatal("GPU GP0 unimplemented command 0x%02X (word 0x%08X)", op, w0);
  if (op >= 0xA0 && op <= 0xBF) {
    vram_write_x = static_cast<uint16_t>(gp0_cmd_buf[1] & 0x3FF);
    vram_write_y = static_cast<uint16_t>((gp0_cmd_buf[1] >> 16) & 0x1FF);
    vram_write_w = transfer_w(gp0_cmd_buf[2]);
    vram_write_h = transfer_h(gp0_cmd_buf[2]);
    vram_write_col = vram_write_row = 0;
    vram_write_remaining = (static_cast<uint32_t>(vram_write_w) * vram_write_h + 1) / 2;
    gp0_state = GP0_STATE_CPU_TO_VRAM;
  } else if (op >= 0xC0 && op <= 0xDF) {
    vram_read_x = static_cast<uint16_t>(gp0_cmd_buf[1] & 0x3FF);
    vram_read_y = static_cast<uint16_t>((gp0_cmd_buf[1] >> 16) & 0x1FF);
    vram_read_w = transfer_w(gp0_cmd_buf[2]);
    vram_read_h = transfer_h(gp0_cmd_buf[2]);
    vram_read_col = vram_read_row = 0;
    vram_read_active = 1;
  } else if (op >= 0xE1 && op <= 0xE6) {
    environment(op, w0 & 0xFFFFFF);
  }
}
