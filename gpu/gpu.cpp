// GPU core: state, reset, the GP0 port and the command ring.
#include "gpu/gpu.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/cpu_state.h"
#include "core/dirty_ram_interp.h"
#include "core/frame_counter.h"
#include "core/memory.h"
#include "core/psx_dispatch.h"
#include "devices/gte.h"
#include "devices/pgxp.h"
#include "gpu/gpu_hooks.h"
#include "gpu/gpu_state.h"
#include "gpu/gpu_vram_dirty.h"
#include "gpu/gpu_ws.h"
#include "platform/resident_memory.h"
#include "render/gpu_render.h"

// ---- State -------------------------------------------------------------------------

uint16_t vram[kVramWidth * kVramHeight];
// Scratch copy of a finished CPU-to-VRAM rectangle, packed row after row without gaps. It is as
// large as VRAM, so a rectangle covering all of it fits.
uint16_t vram_write_pixels[kVramWidth * kVramHeight];

uint32_t texpage_x, texpage_y, semi_transparency, texpage_colors;
uint32_t dither_enabled, draw_to_display, texture_disable, texture_window_value;
uint32_t draw_area_left, draw_area_top, draw_area_right, draw_area_bottom;
int32_t draw_offset_x, draw_offset_y;
uint32_t set_mask_bit, check_mask_bit;

uint32_t display_area_x, display_area_y;
uint32_t h_display_x1, h_display_x2, v_display_y1, v_display_y2;
uint32_t hres1, hres2, vres, video_mode, display_depth, vertical_interlace, reverse_flag;
uint32_t display_disabled, interlace_field, lcf, irq1_flag, dma_direction;
uint32_t gpuread_latch, gpustat_poll_count;
uint64_t g_pollhack_vblank_count;

uint32_t gp0_state;
uint32_t gp0_cmd_buf[kGp0CmdWords];
int32_t gp0_words_collected, gp0_words_needed;
uint16_t polyline_color, polyline_prev_c;
int32_t polyline_prev_x, polyline_prev_y;
// polyline_has_prev is 0 before the first vertex and 1 once a previous vertex is held. In shaded
// polylines it is 2 when the colour for the next vertex has also arrived.
uint32_t polyline_semi_trans, polyline_has_prev;
uint16_t vram_write_x, vram_write_y, vram_write_w, vram_write_h, vram_write_col, vram_write_row;
// Counts words, not pixels: it drops by one for two pixels.
uint32_t vram_write_remaining;
uint16_t vram_read_x, vram_read_y, vram_read_w, vram_read_h, vram_read_col, vram_read_row;
uint32_t vram_read_active;
uint32_t gp0_next_source_addr = 0xFFFFFFFFu;
uint32_t gp0_cmd_source_addr = 0xFFFFFFFFu;
uint16_t gp0_ot_rank = 0xFFFF;

uint64_t gp0_write_count;
uint64_t gp0_nop_count, gp0_fill_count, gp0_draw_count, gp0_env_count, gp0_copy_count;
uint32_t gp0_opcode_count[256];
uint32_t g_gp0_last_copy_sp;

int32_t s_d24_upload_x1, s_d24_present_hold, s_d24_prev_disp_h;

namespace {

int32_t s_texture_correction_enabled = 0;

Gp0RingRecord* s_gp0_ring = nullptr;
uint32_t s_gp0_ring_head = 0;
uint64_t s_gp0_ring_seq = 0;

// Restores g_exec_phase on every way out of the port.
struct ExecPhaseScope {
  int32_t saved;
  ExecPhaseScope() : saved(g_exec_phase) { g_exec_phase = 4; }
  ~ExecPhaseScope() { g_exec_phase = saved; }
};

// Vertex word to x, y (draw offset added).
inline void decode_vertex(uint32_t word, int32_t* x, int32_t* y) {
  *x = gpu_sext11(word) + draw_offset_x;
  *y = gpu_sext11(word >> 16) + draw_offset_y;
}

// Both limits are inclusive: a segment 1023 wide and 511 high is drawn, one 1024 wide is dropped.
inline bool segment_in_span(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
  const int32_t dx = x1 > x0 ? x1 - x0 : x0 - x1;
  const int32_t dy = y1 > y0 ? y1 - y0 : y0 - y1;
  return dx <= 1023 && dy <= 511;
}

// Handles one word after a polyline command. The terminator test comes first, so a word such as
// 0x55555555 ends the line whether a colour or a vertex was due. A shaded line takes its first
// vertex with the command's colour, then alternates colour (state 1 to 2) and vertex (state 2 to
// 1).
void polyline_word(uint32_t word) {
  if ((word & 0xF000F000u) == 0x50005000u) {
    gp0_state = GP0_STATE_COMMAND;
    return;
  }
  if (gp0_state == GP0_STATE_SHADED_POLYLINE && polyline_has_prev == 1) {
    polyline_color = gpu_color15(word);
    polyline_has_prev = 2;
    return;
  }
  int32_t x, y;
  decode_vertex(word, &x, &y);
  if (gp0_state == GP0_STATE_POLYLINE) {
    if (polyline_has_prev && segment_in_span(polyline_prev_x, polyline_prev_y, x, y))
      gr_draw_line(polyline_prev_x, polyline_prev_y, x, y, polyline_color);
  } else if (polyline_has_prev == 2) {
    if (segment_in_span(polyline_prev_x, polyline_prev_y, x, y))
      gr_draw_shaded_line(polyline_prev_x, polyline_prev_y, polyline_prev_c, x, y, polyline_color);
  }
  // The vertex (with the colour it was drawn in) starts the next segment;
  // a segment that failed the span test still moves the previous point.
  polyline_prev_x = x;
  polyline_prev_y = y;
  polyline_prev_c = polyline_color;
  polyline_has_prev = 1;
}

// Two pixels of a CPU-to-VRAM transfer, low half first.
inline void cpu_to_vram_word(uint32_t word) {
  if (a0_capture_slot >= 0) gpu_a0_history_note_word(word);
  const uint16_t set = set_mask_bit ? 0x8000 : 0;
  for (int half = 0; half < 2; ++half) {
    // Coordinates wrap at the VRAM edges: start 1020 with column 6 gives 1026 & 1023 = 2.
    const uint32_t x = (static_cast<uint32_t>(vram_write_x) + vram_write_col) & 1023u;
    const uint32_t y = (static_cast<uint32_t>(vram_write_y) + vram_write_row) & 511u;
    // A protected pixel is skipped, but the column and row below still advance, so later pixels
    // keep their places.
    if (!check_mask_bit || !(gr_vram_read(static_cast<int>(x), static_cast<int>(y)) & 0x8000)) {
      vram[y * kVramWidth + x] = static_cast<uint16_t>((half ? word >> 16 : word) | set);
      if (g_psx_vram_dirty_tracking) gpu_vram_dirty_mark_row_impl(y);
    }
    if (++vram_write_col >= vram_write_w) {
      vram_write_col = 0;
      if (++vram_write_row >= vram_write_h) {
        // Rectangle full: the rest of the word is ignored.
        gp0_commit_cpu_to_vram();
        // Leaving here matters: the commit has already zeroed vram_write_remaining, and the
        // decrement below would wrap it to 0xFFFFFFFF.
        return;
      }
    }
  }
  // The transfer also ends when its words run out before the rectangle is full.
  if (--vram_write_remaining == 0) gp0_commit_cpu_to_vram();
}

// Starts a command by its length: 0 is fatal, negative opens a polyline that runs until its
// terminator, and a positive count gathers that many words. A one-word command runs at once and
// the port does not enter the parameter state.
void command_word(uint32_t word) {
  const uint8_t opcode = static_cast<uint8_t>(word >> 24);
  const int n = gp0_command_word_count(opcode);
  if (n == 0) gpu_fatal("GPU GP0 unknown command 0x%02X (word 0x%08X)", opcode, word);
  if (n < 0) {
    polyline_has_prev = 0;
    polyline_semi_trans = (word >> 25) & 1;
    // Both colours start from the command word, because the first vertex of a shaded polyline
    // brings no colour of its own.
    polyline_color = polyline_prev_c = gpu_color15(word);
    gr_set_semi_transparency(static_cast<int>(polyline_semi_trans), static_cast<int>(semi_transparency));
    ++gp0_draw_count;
    gp0_state = (opcode & 0x10) ? GP0_STATE_SHADED_POLYLINE : GP0_STATE_POLYLINE;
    ++gp0_opcode_count[opcode];
    // A polyline has no fixed length to wait for, so it is recorded here with its command word
    // alone.
    gp0_ring_record(&word, 1);
    return;
  }
  gp0_cmd_buf[0] = word;
  // Latched with the first word, so the command keeps its own address even when its parameters are
  // sent from elsewhere.
  gp0_cmd_source_addr = gp0_next_source_addr;
  gp0_words_collected = 1;
  gp0_words_needed = n;
  if (n == 1)
    gp0_execute_command();
  else
    gp0_state = GP0_STATE_PARAMETERS;
}

}  // namespace

// The format must take two unsigned values, code then word. Text beyond 95 characters is cut off.
void gpu_fatal(const char* fmt, uint32_t code, uint32_t word) {
  char msg[96];
  std::snprintf(msg, sizeof(msg), fmt, code, word);
  gpu_hook_fatal_halt(msg);
}

// ---- Lifecycle ---------------------------------------------------------------------------

void gpu_init() { gpu_reset_state(1); }

// Returns drawing, display and port state to their defaults and drops a half-received command or
// transfer. With clear_vram 0 the picture is kept. The GP0 counters and the command ring are not
// reset and run on across it.
void gpu_reset_state(int clear_vram) {
  if (clear_vram) {
    platform::zero_resident(vram, sizeof(vram));
    // The clear bypasses the pixel path that marks rows, so all of VRAM is marked here.
    gpu_vram_dirty_mark_all();
  }
  gr_init(vram);

  texpage_x = texpage_y = semi_transparency = texpage_colors = 0;
  dither_enabled = draw_to_display = texture_disable = texture_window_value = 0;
  draw_area_left = draw_area_top = draw_area_right = draw_area_bottom = 0;
  draw_offset_x = draw_offset_y = 0;
  set_mask_bit = check_mask_bit = 0;

  display_area_x = display_area_y = 0;
  h_display_x1 = 0x200;
  h_display_x2 = 0xC00;
  v_display_y1 = 0x10;
  v_display_y2 = 0x100;
  hres1 = hres2 = vres = video_mode = display_depth = vertical_interlace = reverse_flag = 0;
  display_disabled = 1;
  interlace_field = lcf = irq1_flag = dma_direction = 0;
  gpuread_latch = gpustat_poll_count = 0;

  gp0_state = GP0_STATE_COMMAND;
  std::memset(gp0_cmd_buf, 0, sizeof(gp0_cmd_buf));
  gp0_words_collected = gp0_words_needed = 0;
  polyline_color = polyline_prev_c = 0;
  polyline_prev_x = polyline_prev_y = 0;
  polyline_semi_trans = polyline_has_prev = 0;
  vram_write_x = vram_write_y = vram_write_w = vram_write_h = vram_write_col = vram_write_row = 0;
  vram_write_remaining = 0;
  vram_read_x = vram_read_y = vram_read_w = vram_read_h = vram_read_col = vram_read_row = 0;
  vram_read_active = 0;
  gp0_next_source_addr = gp0_cmd_source_addr = 0xFFFFFFFFu;

  s_d24_upload_x1 = s_d24_present_hold = s_d24_prev_disp_h = 0;

  // Caches of the widescreen engine that describe the old picture.
  split_trace_this = SplitTraceRecord{};
  split_recent_left_age = split_recent_right_age = 255;
  s_ws_fmv_frame_cache = 0xFFFFFFFFu;
  s_ws_fmv_cached = 0;
}

// ---- GP0 port ---------------------------------------------------------------------------------

void gpu_set_gp0_source(uint32_t addr) { gp0_next_source_addr = addr; }

// The count includes the command word itself. 0 means an unknown opcode (0xF0 to 0xFE), and -1 a
// polyline, whose end is found by its terminator.
int gp0_command_word_count(uint8_t op) {
  if (op <= 0x01) return 1;
  if (op == 0x02) return 3;
  if (op <= 0x1F) return 1;
  if (op <= 0x3F) {
    // Polygons: 3 or 4 vertices, each with a UV word when textured and a
    // colour word (but the first) when shaded.
    static const int8_t len[8] = {4, 7, 5, 9, 6, 9, 8, 12};
    // Bit 2 selects texture, bit 3 the fourth vertex and bit 4 shading. Opcode 0x2C gives index 3:
    // one command word, four vertices and four UV words make 9.
    return len[(op >> 2) & 7];
  }
  if (op <= 0x47) return 3;
  if (op <= 0x4F) return -1;
  if (op <= 0x57) return 4;
  if (op <= 0x5F) return -1;
  if (op <= 0x7F) {
    static const int8_t len[8] = {3, 4, 2, 3, 2, 3, 2, 3};
    // Bit 2 adds a UV word, and size code 0 in bits 3 and 4 adds a size word. Opcode 0x64
    // therefore takes command, vertex, UV and size, 4 words, while 0x68 takes 2.
    return len[(op >> 2) & 7];
  }
  if (op <= 0x9F) return 4;
  if (op <= 0xDF) return 3;
  if (op <= 0xEF) return 1;
  if (op <= 0xFE) return 0;
  return 1;
}

// Feeds one word to whatever the port is waiting for, as held in gp0_state. Words must arrive in
// order, since a command, its parameters and its pixel data all come through here. The default
// case serves both polyline states.
void gpu_write_gp0(uint32_t word) {
  ++gp0_write_count;
  ExecPhaseScope phase;
  switch (gp0_state) {
    case GP0_STATE_COMMAND:
      command_word(word);
      break;
    case GP0_STATE_PARAMETERS:
      gp0_cmd_buf[gp0_words_collected++] = word;
      if (gp0_words_collected >= gp0_words_needed) {
        // Set before the command runs, so that a state chosen during execution is not overwritten
        // afterwards.
        gp0_state = GP0_STATE_COMMAND;
        gp0_execute_command();
      }
      break;
    case GP0_STATE_CPU_TO_VRAM:
      cpu_to_vram_word(word);
      break;
    default:
      polyline_word(word);
      break;
  }
}

// Hands a finished upload to the renderer, whether the rectangle filled up or the words ran out.
// The pixels are read back from vram instead of being taken from the incoming words, so mask bits
// and protected pixels appear as they were really stored. The hook is called last, when the port
// is ready for a new command.
void gp0_commit_cpu_to_vram() {
  const int x = vram_write_x, y = vram_write_y, w = vram_write_w, h = vram_write_h;
  uint16_t* dst = vram_write_pixels;
  for (int r = 0; r < h; ++r) {
    const uint16_t* row = vram + ((y + r) & 511) * kVramWidth;
    if (x + w <= kVramWidth) {
      std::memcpy(dst, row + x, static_cast<size_t>(w) * sizeof(uint16_t));
    } else {
      // A row crossing the right edge continues at column 0: x 1000 with width 100 copies 24
      // pixels, then 76 from the start of the same row.
      const int first = kVramWidth - x;
      std::memcpy(dst, row + x, static_cast<size_t>(first) * sizeof(uint16_t));
      std::memcpy(dst + first, row, static_cast<size_t>(w - first) * sizeof(uint16_t));
    }
    dst += w;
  }
  gr_vram_transfer_in(x, y, w, h, vram_write_pixels);
  // While display_depth is set and no hold is running, uploads at least 256 wide push the recorded
  // right edge outwards. It is capped at the VRAM width and never shrinks here.
  if (display_depth && w >= 256 && s_d24_present_hold <= 0) {
    const int32_t right = x + w < kVramWidth ? x + w : kVramWidth;
    if (right > s_d24_upload_x1) s_d24_upload_x1 = right;
  }
  gp0_state = GP0_STATE_COMMAND;
  vram_write_remaining = 0;
  if (g_gpu_hooks.vram_uploaded) g_gpu_hooks.vram_uploaded(x, y, w, h);
}

// ---- Command ring --------------------------------------------------------------------------------

namespace {

inline uint32_t ram_word(const uint8_t* ram, uint32_t off) {
  uint32_t v;
  // The mask keeps the offset word-aligned and inside 2 MB, so an address taken from guest data
  // cannot read past that range.
  std::memcpy(&v, ram + (off & 0x1FFFFCu), 4);
  return v;
}

inline bool return_address_shape(uint32_t w) { return w >= 0x80010000u && w <= 0x8011FFFFu && (w & 3) == 0; }

// Return addresses on the guest stack above sp: words whose call site (8
// bytes before) is a JAL or JALR; failing any, words that merely look like
// code addresses.
void scan_stack(const uint8_t* ram, uint32_t sp, uint32_t out[6]) {
  const uint32_t base = sp & 0x1FFFFCu;
  int found = 0;
  // The looser second pass runs only if the first found nothing. Each pass looks at up to 256
  // words (1 KB) from sp upwards and stops at six hits.
  for (int pass = 0; pass < 2 && found == 0; ++pass) {
    for (uint32_t i = 0; i < 256 && found < 6; ++i) {
      const uint32_t w = ram_word(ram, (base + 4 * i) & 0x1FFFFFu);
      if (!return_address_shape(w)) continue;
      if (pass == 0) {
        // The call's delay slot lies between the call and its return address: for 0x80012348 the
        // call is read at 0x80012340. Primary opcode 3 is JAL, and opcode 0 with function 9 is
        // JALR.
        const uint32_t call = ram_word(ram, (w - 8) & 0x1FFFFFu);
        const uint32_t op = call >> 26;
        if (!(op == 3 || (op == 0 && (call & 0x3F) == 9))) continue;
      }
      out[found++] = w;
    }
  }
}

}  // namespace

// Writes one command into the ring, overwriting the oldest record once it is full, and returns the
// new head. The ring is allocated on first use; if that fails, nothing is recorded, 0 is returned
// and the next call tries again.
uint32_t gp0_ring_record(const uint32_t* words, int count) {
  if (!s_gp0_ring) {
    s_gp0_ring = static_cast<Gp0RingRecord*>(platform::calloc_paced(kGp0RingCapacity, sizeof(Gp0RingRecord)));
    if (!s_gp0_ring) return 0;
  }
  Gp0RingRecord& r = s_gp0_ring[s_gp0_ring_head];
  r.frame = static_cast<uint32_t>(s_frame_count);
  r.seq = static_cast<uint32_t>(s_gp0_ring_seq);
  r.src_addr = gp0_cmd_source_addr;
  r.store_pc = g_debug_last_store_pc;
  r.func_addr = g_debug_current_func_addr;
  r.ra = g_gpu_hooks.cpu ? g_gpu_hooks.cpu->gpr[PSX_REG_RA] : 0;
  r.opcode = static_cast<uint8_t>(words[0] >> 24);
  // The count must fit a byte, so 300 is stored as 255, and a negative count is stored as 1. At
  // most 12 words are copied and unused places are zeroed, so words must hold at least the smaller
  // of the stored count and 12.
  const int stored = count >= 256 ? 255 : (count < 0 ? 1 : count);
  r.word_count = static_cast<uint8_t>(stored);
  r.ot_rank = gp0_ot_rank;
  const int copy = stored < 12 ? stored : 12;
  std::memcpy(r.words, words, static_cast<size_t>(copy) * sizeof(uint32_t));
  std::memset(r.words + copy, 0, static_cast<size_t>(12 - copy) * sizeof(uint32_t));
  std::memset(r.stack_ra, 0, sizeof(r.stack_ra));
  r.stack_sp = 0;
  if (r.opcode == 0x80) {
    const uint8_t* ram = memory_get_ram_ptr();
    if (ram) {
      const uint32_t sp = g_gpu_hooks.cpu ? g_gpu_hooks.cpu->gpr[PSX_REG_SP] : 0;
      g_gp0_last_copy_sp = sp;
      // Scans only when these address bits are clear, as for a stack in main RAM. A stack in the
      // scratchpad at 0x1F800000 is not in this buffer, so its return addresses stay zero.
      if ((sp & 0x1F800000u) == 0) scan_stack(ram, sp, r.stack_ra);
    }
    r.stack_sp = g_gp0_last_copy_sp;
  }
  // Wrapping with a mask requires the capacity to be a power of two.
  s_gp0_ring_head = (s_gp0_ring_head + 1) & (kGp0RingCapacity - 1);
  ++s_gp0_ring_seq;
  return s_gp0_ring_head;
}

// Null until the first command is recorded. The head is the slot written next, so the newest
// record sits just before it, wrapping at the capacity.
const Gp0RingRecord* gpu_gp0_ring() { return s_gp0_ring; }
uint32_t gpu_gp0_ring_head() { return s_gp0_ring_head; }
uint64_t gpu_gp0_ring_seq() { return s_gp0_ring_seq; }

// ---- Counters and accessors ----------------------------------------------------------------------------

uint64_t gpu_get_gp0_count() { return gp0_write_count; }

void gpu_get_gp0_stats(uint64_t* nop, uint64_t* fill, uint64_t* draw, uint64_t* env, uint64_t* copy) {
  if (nop) *nop = gp0_nop_count;
  if (fill) *fill = gp0_fill_count;
  if (draw) *draw = gp0_draw_count;
  if (env) *env = gp0_env_count;
  if (copy) *copy = gp0_copy_count;
}

void gpu_get_draw_area(int out[6]) {
  out[0] = static_cast<int>(draw_area_left);
  out[1] = static_cast<int>(draw_area_top);
  out[2] = static_cast<int>(draw_area_right);
  out[3] = static_cast<int>(draw_area_bottom);
  out[4] = draw_offset_x;
  out[5] = draw_offset_y;
}

// The unsigned casts turn negative coordinates into huge values, so one comparison rejects both
// ends. Outside VRAM the result is 0.
uint16_t gpu_vram_peek(int x, int y) {
  if (static_cast<unsigned>(x) > 1023u || static_cast<unsigned>(y) > 511u) return 0;
  return gr_vram_read(x, y);
}

uint16_t* gpu_get_vram() { return vram; }
uint16_t* gpu_get_vram_ptr() { return vram; }
size_t gpu_get_vram_bytes() { return sizeof(vram); }

// ---- Texturing switches -----------------------------------------------------------------------------

void gpu_texture_correction_set(int on) {
  s_texture_correction_enabled = on != 0 ? 1 : 0;
  gpu_pgxp_rederive_enable();
}

int gpu_texture_correction_enabled() { return s_texture_correction_enabled; }

// Geometry tracking stays on while at least one of its three users wants it. Switching texture
// correction goes through here so that turning it off does not stop tracking the other two still
// need.
void gpu_pgxp_rederive_enable() {
  pgxp_set_enabled(s_texture_correction_enabled || gte_geometry_correction_enabled() || ws_precise_nclip_cfg ? 1 : 0);
}
