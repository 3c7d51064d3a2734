// GPU core: the GPU's snapshot section and its co-simulation text form.
//
// The section is a 288-byte little-endian byte stream (65 u32 and 14 u16 in
// a fixed order, two u32 at unaligned offsets), no header and no version.
// VRAM is not part of it. A section read from a file is outside input: every
// field is checked against the range the GPU can hold before anything is
// stored, so a corrupted state cannot drive the port past its command buffer
// or a transfer past the staging buffer.
#include <cstdio>

#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "render/gpu_render.h"
#include "core/psx_state_stream.h"

namespace {

// The record in field order: U32 and U16 fields by their state names, CMD the
// sixteen command words. Signed fields travel as their two's complement.
#define GPU_SNAPSHOT_HEAD(U32)                                                                                   \
  U32(texpage_x) U32(texpage_y) U32(semi_transparency) U32(texpage_colors) U32(dither_enabled)                 \
  U32(draw_to_display) U32(texture_disable) U32(texture_window_value) U32(set_mask_bit) U32(check_mask_bit)     \
  U32(interlace_field) U32(reverse_flag) U32(draw_area_left) U32(draw_area_top) U32(draw_area_right)            \
  U32(draw_area_bottom) U32(draw_offset_x) U32(draw_offset_y) U32(hres1) U32(hres2) U32(vres) U32(video_mode)  \
  U32(display_depth) U32(vertical_interlace) U32(display_disabled) U32(irq1_flag) U32(dma_direction) U32(lcf)  \
  U32(display_area_x) U32(display_area_y) U32(h_display_x1) U32(h_display_x2) U32(v_display_y1)               \
  U32(v_display_y2) U32(gpuread_latch) U32(gp0_state)

#define GPU_SNAPSHOT_TAIL(U32, U16)                                                                              \
  U32(gp0_words_collected) U32(gp0_words_needed) U32(gp0_next_source_addr) U32(gp0_cmd_source_addr)             \
  U16(polyline_color) U32(polyline_prev_x) U32(polyline_prev_y) U16(polyline_prev_c) U32(polyline_semi_trans)   \
  U32(polyline_has_prev) U16(vram_write_x) U16(vram_write_y) U16(vram_write_w) U16(vram_write_h)                \
  U16(vram_write_col) U16(vram_write_row) U32(vram_write_remaining) U32(vram_read_active) U16(vram_read_x)      \
  U16(vram_read_y) U16(vram_read_w) U16(vram_read_h) U16(vram_read_col) U16(vram_read_row)

#define GPU_SNAPSHOT_D24(U32) U32(s_d24_upload_x1) U32(s_d24_present_hold) U32(s_d24_prev_disp_h)

struct GpuSnapshot {
#define DECL32(n) uint32_t n;
#define DECL16(n) uint16_t n;
  GPU_SNAPSHOT_HEAD(DECL32)
  uint32_t gp0_cmd_buf[kGp0CmdWords];
  GPU_SNAPSHOT_TAIL(DECL32, DECL16)
  GPU_SNAPSHOT_D24(DECL32)
#undef DECL32
#undef DECL16
};

GpuSnapshot capture() {
  GpuSnapshot s{};
#define CAP(n) s.n = static_cast<decltype(s.n)>(::n);
  GPU_SNAPSHOT_HEAD(CAP)
  for (int i = 0; i < kGp0CmdWords; ++i) s.gp0_cmd_buf[i] = ::gp0_cmd_buf[i];
  GPU_SNAPSHOT_TAIL(CAP, CAP)
  GPU_SNAPSHOT_D24(CAP)
#undef CAP
  return s;
}

void apply(const GpuSnapshot& s) {
#define PUT(n) ::n = static_cast<decltype(::n)>(s.n);
  GPU_SNAPSHOT_HEAD(PUT)
  for (int i = 0; i < kGp0CmdWords; ++i) ::gp0_cmd_buf[i] = s.gp0_cmd_buf[i];
  GPU_SNAPSHOT_TAIL(PUT, PUT)
  GPU_SNAPSHOT_D24(PUT)
#undef PUT
}

int put_u16(PstStream* st, uint16_t v) {
  const uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
  return pst_w_bytes(st, b, 2);
}

int write_fields(PstStream* st, const GpuSnapshot& s) {
  int ok = 1;
#define W32(n) ok = pst_w_u32(st, s.n) && ok;
#define W16(n) ok = put_u16(st, s.n) && ok;
  GPU_SNAPSHOT_HEAD(W32)
  for (int i = 0; i < kGp0CmdWords; ++i) ok = pst_w_u32(st, s.gp0_cmd_buf[i]) && ok;
  GPU_SNAPSHOT_TAIL(W32, W16)
  GPU_SNAPSHOT_D24(W32)
#undef W32
#undef W16
  return ok;
}

bool read_fields(PstStream* st, GpuSnapshot* s) {
  bool ok = true;
#define R32(n) ok = ok && pst_r_u32(st, &s->n);
#define R16(n) ok = ok && pst_r_u16(st, &s->n);
  GPU_SNAPSHOT_HEAD(R32)
  for (int i = 0; i < kGp0CmdWords; ++i) ok = ok && pst_r_u32(st, &s->gp0_cmd_buf[i]);
  GPU_SNAPSHOT_TAIL(R32, R16)
  GPU_SNAPSHOT_D24(R32)
#undef R32
#undef R16
  return ok;
}

inline bool signed_in(uint32_t v, int32_t lo, int32_t hi) {
  const int32_t s = static_cast<int32_t>(v);
  return s >= lo && s <= hi;
}

// A transfer rectangle and its cursor: inside VRAM, sizes 1024 x 512 at
// most; while active the cursor lies inside the rectangle, otherwise at most
// at its end.
bool transfer_ok(uint16_t x, uint16_t y, uint16_t w, uint16_t h, uint16_t col, uint16_t row, bool active) {
  if (x > 1023 || y > 511 || w > 1024 || h > 512) return false;
  if (active) return w >= 1 && h >= 1 && col < w && row < h;
  return col <= w && row <= h;
}

// Every field within the range its register keeps and the port relies on.
bool valid(const GpuSnapshot& s) {
  const uint32_t one_bit[] = {s.texpage_y,        s.dither_enabled,     s.draw_to_display, s.texture_disable,
                              s.set_mask_bit,     s.check_mask_bit,     s.interlace_field, s.reverse_flag,
                              s.hres2,            s.vres,               s.video_mode,      s.display_depth,
                              s.vertical_interlace, s.display_disabled, s.irq1_flag,       s.lcf,
                              s.polyline_semi_trans, s.vram_read_active};
  for (uint32_t v : one_bit)
    if (v > 1) return false;
  if (s.texpage_x > 15 || s.semi_transparency > 3 || s.texpage_colors > 3 || s.hres1 > 3 || s.dma_direction > 3)
    return false;
  if (s.texture_window_value > 0xFFFFF) return false;
  if (s.draw_area_left > 1023 || s.draw_area_top > 1023 || s.draw_area_right > 1023 || s.draw_area_bottom > 1023)
    return false;
  if (!signed_in(s.draw_offset_x, -1024, 1023) || !signed_in(s.draw_offset_y, -1024, 1023)) return false;
  if (s.display_area_x > 1023 || s.display_area_y > 511) return false;
  if (s.h_display_x1 > 0xFFF || s.h_display_x2 > 0xFFF || s.v_display_y1 > 0x3FF || s.v_display_y2 > 0x3FF)
    return false;

  if (s.gp0_state > GP0_STATE_SHADED_POLYLINE) return false;
  if (!signed_in(s.gp0_words_collected, 0, kGp0CmdWords - 1) || !signed_in(s.gp0_words_needed, 0, kGp0CmdWords))
    return false;
  // A command waiting for its parameters holds the word count of its own
  // opcode and fewer words than that; anything else would run a command the
  // port never starts (an unknown opcode halts the machine).
  if (s.gp0_state == GP0_STATE_PARAMETERS) {
    const int32_t n = gp0_command_word_count(static_cast<uint8_t>(s.gp0_cmd_buf[0] >> 24));
    if (n < 2 || static_cast<int32_t>(s.gp0_words_needed) != n || !signed_in(s.gp0_words_collected, 1, n - 1))
      return false;
  }
  if (s.polyline_color > 0x7FFF || s.polyline_prev_c > 0x7FFF || s.polyline_has_prev > 2) return false;
  // Only a shaded polyline has a colour-only step (2).
  if (s.gp0_state == GP0_STATE_POLYLINE && s.polyline_has_prev > 1) return false;
  // Vertex plus draw offset, both 11-bit signed.
  if (!signed_in(s.polyline_prev_x, -2048, 2046) || !signed_in(s.polyline_prev_y, -2048, 2046)) return false;

  const bool writing = s.gp0_state == GP0_STATE_CPU_TO_VRAM;
  if (!transfer_ok(s.vram_write_x, s.vram_write_y, s.vram_write_w, s.vram_write_h, s.vram_write_col,
                   s.vram_write_row, writing))
    return false;
  const uint32_t max_words = (static_cast<uint32_t>(s.vram_write_w) * s.vram_write_h + 1) / 2;
  if (s.vram_write_remaining > max_words || (writing && s.vram_write_remaining == 0)) return false;
  if (!transfer_ok(s.vram_read_x, s.vram_read_y, s.vram_read_w, s.vram_read_h, s.vram_read_col, s.vram_read_row,
                   s.vram_read_active != 0))
    return false;

  if (!signed_in(s.s_d24_upload_x1, 0, 1024) || !signed_in(s.s_d24_present_hold, 0, 3) ||
      !signed_in(s.s_d24_prev_disp_h, 0, 1023))
    return false;
  return true;
}

uint32_t measure() {
  PstStream st = pst_stream(nullptr, 0);
  write_fields(&st, capture());
  return static_cast<uint32_t>(st.count);
}

int write_to(void* dst) {
  const uint32_t total = measure();
  if (!dst) return 1;
  PstStream st = pst_stream(static_cast<uint8_t*>(dst), total);
  return write_fields(&st, capture());
}

// Appends text to the dump; false once the buffer is full (what fits is
// kept, the text stays terminated).
bool put(char* buf, size_t size, size_t* pos, const char* text) {
  bool fits = true;
  while (*text) {
    if (*pos + 1 >= size) {
      fits = false;
      break;
    }
    buf[(*pos)++] = *text++;
  }
  buf[*pos] = '\0';
  return fits;
}

// One " name value" pair; a formatting error empties the dump.
bool put_field(char* buf, size_t size, size_t* pos, const char* fmt, const char* name, unsigned long long v) {
  char item[64];
  if (std::snprintf(item, sizeof(item), fmt, name, v) < 0) {
    buf[0] = '\0';
    *pos = size;
    return false;
  }
  return put(buf, size, pos, item);
}

}  // namespace

uint32_t gpu_snapshot_bytes() { return measure(); }

int gpu_snapshot_write(void* dst) { return write_to(dst); }

int gpu_snapshot_read(const void* src, size_t size) {
  if (!src || size != gpu_snapshot_bytes()) return 0;
  PstStream st = pst_reader(static_cast<const uint8_t*>(src), size);
  GpuSnapshot s{};
  if (!read_fields(&st, &s) || !valid(s)) return 0;
  apply(s);
  gr_set_draw_area(static_cast<int>(draw_area_left), static_cast<int>(draw_area_top),
                   static_cast<int>(draw_area_right), static_cast<int>(draw_area_bottom));
  ws_nw_sync_target();
  return 1;
}

uint32_t gpu_cosim_snapshot_bytes() { return measure(); }

int gpu_cosim_snapshot_write(void* dst) { return write_to(dst); }

void gpu_cosim_dump(char* buf, size_t size) {
  if (!buf || size <= 1) return;
  buf[0] = '\0';
  const GpuSnapshot s = capture();
  size_t pos = 0;
  bool ok = true;
#define D(n) ok = ok && put_field(buf, size, &pos, " %s %llx", #n, s.n);
  GPU_SNAPSHOT_HEAD(D)
  for (int i = 0; i < kGp0CmdWords && ok; ++i) {
    char name[16];
    std::snprintf(name, sizeof(name), "gp0_cmd_buf%d", i);
    ok = put_field(buf, size, &pos, " %s %08llx", name, s.gp0_cmd_buf[i]);
  }
  GPU_SNAPSHOT_TAIL(D, D)
#undef D
  if (ok) put(buf, size, &pos, "\n");
}
