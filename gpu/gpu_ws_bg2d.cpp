// 2D background column streaming: the value hooks, the margin refill, the
// stage-init margin clear and the validator.
#include "gpu/gpu_ws_bg2d.h"

#include "core/frame_counter.h"
#include "core/memory.h"
#include "gpu/gpu_state.h"
#include "gpu/gpu_ws.h"
#include "gpu/gpu_ws_native_wide.h"
#include "render/gpu_render.h"

// Shifts a guest engine's column streaming outward by the wide margin and fills the extra columns
// from the guest's own tile map. The hooks that widen a value take the margin from active_margin,
// so positions, column counts and the packet limit change under the same condition. The startcol
// and cols hooks also trigger a refill, which locates each layer, finds the map block behind each
// column and copies its tile entries into the ring. The hooks, the refill and the validator share
// the settings below, most of which gpu_ws_bg2d_configure replaces.
int32_t g_bg2d_layer_base = static_cast<int32_t>(0x800971F8u);
int32_t g_bg2d_ring_base = static_cast<int32_t>(0x800A21B8u);
int32_t g_bg2d_map_size_addr = static_cast<int32_t>(0x800CD338u);
int32_t g_bg2d_layer_stride_addr = static_cast<int32_t>(0x8008EC10u);
int32_t g_bg2d_ring_cols = 64;
int32_t g_bg2d_layer_count = 3;
int32_t g_bg2d_layer_struct_stride = 84;
int32_t g_bg2d_packet_cap = 1000;
int32_t g_bg2d_native_cols = 21;
int32_t g_bg2d_parent_links = 1;

int32_t g_dovra_freshfix = 1;
int32_t g_dovra_refill_frame = -1;
int32_t g_dovra_refill_cols = 0;
int32_t g_dovra_void_generation = 1;

namespace {

// Starts at -1 so that the first stage start is not taken for a repeat within its frame.
int32_t s_stage_init_frame = -1;

constexpr uint32_t kMapBaseAddr = 0x1F800004u, kTileBaseAddr = 0x1F800008u;
constexpr int kRingRows = 32;

uint32_t frame_now() { return static_cast<uint32_t>(s_frame_count); }

// Cross-multiplied to avoid division: 16:9 gives 48 > 36, while 4:3 gives 12 > 12 and stays
// inactive.
bool wider_than_43() { return 3 * ws_cfg_num > 4 * ws_cfg_den; }

// The margin o while the hooks apply, else 0.
int active_margin() {
  if (ws_mode != 2 || gpu_ws_present_native_43() || ws_disp_w() > 384 || !wider_than_43()) return 0;
  const int o = ws_nw_offset();
  return o > 0 ? o : 0;
}
// Rounds up to whole 16-pixel tiles, as margin_cols does: a margin of 53 gives 64 pixels and 4
// columns. The two must agree, or start positions and column counts would drift apart.
int margin_pixels(int o) { return (o + 15) & ~15; }
int margin_cols(int o) { return (o + 15) >> 4; }
// The margin in pixels (whole columns) and in columns; 0 while inactive.
int active_pixels() {
  const int o = active_margin();
  return o ? margin_pixels(o) : 0;
}
int active_cols() {
  const int o = active_margin();
  return o ? margin_cols(o) : 0;
}

int16_t rd16(uint32_t a) { return static_cast<int16_t>(psx_read_half(a)); }
uint8_t rd8(uint32_t a) { return static_cast<uint8_t>(psx_read_byte(a)); }

// A layer's scroll and the rows to stream, with its blocks and ring.
struct Layer {
  int32_t sx, sy;
  int start_row, rows, block_row, row_in_block;
  int first, last;
  uint32_t ring;
};

Layer layer_at(int i) {
  const uint32_t rec = static_cast<uint32_t>(g_bg2d_layer_base) + uint32_t(i) * uint32_t(g_bg2d_layer_struct_stride);
  Layer l{};
  l.sx = rd16(rec + 10);
  l.sy = rd16(rec + 14);
  // One level of parent scroll is added; a parent's own parent is not followed. An index with bit
  // 7 set, or not below the layer count, leaves the layer's own scroll.
  if (g_bg2d_parent_links) {
    const uint8_t p = rd8(rec + 82);
    if (!(p & 0x80) && p < g_bg2d_layer_count) {
      const uint32_t prec =
          static_cast<uint32_t>(g_bg2d_layer_base) + uint32_t(p) * uint32_t(g_bg2d_layer_struct_stride);
      l.sx += rd16(prec + 10);
      l.sy += rd16(prec + 14);
    }
  }
  // Streaming starts one tile above the scroll position. With sy 300, r is 284, which gives start
  // row 17, block row 1 and row 1 inside that block.
  const int32_t r = l.sy - 16;
  const int32_t rr = r > 0 ? r : 0;
  l.start_row = (rr & 0x1FF) >> 4;
  l.rows = 18;
  // Above the top of the map there is no extra row to fetch, so the walk starts at row 0 with one
  // row fewer.
  if (r < 0) {
    l.rows = 17;
    l.start_row = 0;
  }
  l.block_row = rr >> 8;
  l.row_in_block = l.start_row & 15;
  l.first = rd8(rec + 77);
  l.last = rd8(rec + 78);
  // A layer's ring takes 32 rows of two-byte cells, hence 64 bytes per column; the layers' rings
  // follow each other directly.
  l.ring = static_cast<uint32_t>(g_bg2d_ring_base) + uint32_t(i) * uint32_t(g_bg2d_ring_cols) * 64u;
  return l;
}

// Row and column wrap by masking, which also handles negative values but needs g_bg2d_ring_cols to
// be a power of two.
uint32_t cell_addr(const Layer& l, int ring_col, int row) {
  return l.ring + uint32_t(row & (kRingRows - 1)) * uint32_t(g_bg2d_ring_cols) * 2u +
         uint32_t(ring_col & (g_bg2d_ring_cols - 1)) * 2u;
}

// The map block column of screen column X, wrapped around the layer's
// blocks (when `wrap`); false when the column lies outside them.
bool block_column(const Layer& l, int32_t x, int* bc, bool wrap) {
  // A block is 256 pixels, or 16 tiles, wide.
  int b = x >> 8;
  if (x < 256 * l.first) return false;
  if (b > l.last) {
    // Wrapping is allowed only while the scroll position itself has not passed the last block.
    // With blocks 2 to 5, sx 1500 and x 1540, b is 6 and wraps to 2.
    if (!wrap || l.sx >= 256 * (l.last + 1)) return false;
    b = b - l.last - 1 + l.first;
  }
  if (b < l.first) {
    if (!wrap || l.sx <= 256 * l.first - 256) return false;
    b = b + l.last - l.first + 1;
  }
  *bc = b;
  return true;
}

struct MapPointers {
  uint32_t width, map, tiles, layer_stride;
};
bool map_pointers(MapPointers* m) {
  m->width = rd8(static_cast<uint32_t>(g_bg2d_map_size_addr));
  m->map = psx_read_word(kMapBaseAddr);
  m->tiles = psx_read_word(kTileBaseAddr);
  m->layer_stride = psx_read_half(static_cast<uint32_t>(g_bg2d_layer_stride_addr));
  // A zero width or pointer means that no map can be read; callers then skip the column and leave
  // its ring cells alone.
  return m->width && m->map && m->tiles;
}

// The tile entry the map names for a ring column, walking the rows of the
// column from the layer's start row; calls fn(ring row, entry) per cell.
template <typename Fn>
void walk_column(const Layer& l, int layer, const MapPointers& m, int bc, int ring_col, Fn fn) {
  int block_row = l.block_row, rib = l.row_in_block;
  uint32_t block = 0;
  bool have_block = false;
  for (int k = 0; k < l.rows; ++k) {
    if (!have_block) {
      // The map holds one byte per block, looked up again only when the walk enters another block
      // row.
      block = rd8(m.map + m.width * uint32_t(block_row) + m.layer_stride * uint32_t(layer) + uint32_t(bc));
      have_block = true;
    }
    // A block is 16 rows of 16 two-byte entries: 32 bytes per row, 512 in total. The low four bits
    // of the ring column select the tile in the block, which relies on the ring width being a
    // multiple of 16.
    const uint16_t entry =
        static_cast<uint16_t>(psx_read_half(m.tiles + block * 512u + uint32_t(rib) * 32u + uint32_t(ring_col & 15) * 2u));
    fn((l.start_row + k) & (kRingRows - 1), entry);
    if (++rib > 15) {
      rib = 0;
      ++block_row;
      have_block = false;
    }
  }
}

void refill_layers(int o) {
  g_dovra_refill_cols = 0;
  const int c = margin_cols(o);
  for (int i = 0; i < g_bg2d_layer_count; ++i) {
    const Layer l = layer_at(i);
    // Native columns are rewritten along with the margins: with 4 margin columns and 21 native
    // ones, j runs from -4 to 24.
    for (int j = -c; j <= c + g_bg2d_native_cols - 1; ++j) {
      const int32_t x = l.sx + 16 * j;
      // Left of the map start the cells are zeroed, so that no older tiles remain there. With sx
      // 20 and j -2, x is -12 and the ring column is (1 - 2) & 63 = 63.
      if (x < 0) {
        const int rc = (l.sx / 16 + j) & (g_bg2d_ring_cols - 1);
        for (int k = 0; k < l.rows; ++k) psx_write_half(cell_addr(l, rc, l.start_row + k), 0);
        continue;
      }
      const int rc = (x % (16 * g_bg2d_ring_cols)) / 16;
      int bc = 0;
      // Columns outside the layer's blocks keep their cells but still count as handled.
      if (!block_column(l, x, &bc, true)) {
        ++g_dovra_refill_cols;
        continue;
      }
      MapPointers m;
      if (!map_pointers(&m)) continue;
      walk_column(l, i, m, bc, rc, [&](int row, uint16_t entry) { psx_write_half(cell_addr(l, rc, row), entry); });
      ++g_dovra_refill_cols;
    }
  }
}

bool refill_gate(int* o) {
  *o = active_margin();
  return *o > 0 && g_bg2d_layer_count > 0;
}

// The startcol and cols hooks' once-per-frame refill.
void refill_check() {
  const int32_t frame = static_cast<int32_t>(frame_now());
  if (frame == g_dovra_refill_frame) return;
  // The frame is marked before the switch is tested, so turning the switch on later in a frame
  // takes effect at the next frame's check.
  g_dovra_refill_frame = frame;
  if (!g_dovra_freshfix || ws_mode != 2) return;
  int o = 0;
  if (refill_gate(&o)) refill_layers(o);
}

}  // namespace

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

void gpu_ws_bg2d_set_parent_links(int on) { g_bg2d_parent_links = on != 0; }

int32_t psx_ws_bg2d_startx(int32_t x) { return x - active_pixels(); }
int32_t psx_ws_bg2d_stream_left(int32_t x) { return x - active_pixels(); }
int32_t psx_ws_bg2d_stream_right(int32_t x) { return x + active_pixels(); }
// While widened, the configured cap replaces the engine's own limit b, leaving room for the extra
// columns' packets: with a 600, b 500 and a cap of 1000 the result turns from 0 to 1.
int32_t psx_ws_bg2d_undercap(int32_t a, int32_t b) { return active_margin() ? a < g_bg2d_packet_cap : a < b; }
int32_t psx_ws_bg2d_startcol(int32_t column, int32_t mask) {
  refill_check();
  // With column 2, 4 margin columns and mask 63, the start wraps to 62.
  return (column - active_cols()) & mask;
}
int32_t psx_ws_bg2d_cols(int32_t n) {
  refill_check();
  // Stored after the refill check, so a refill started here still uses the count from an earlier
  // call, or the initial value.
  g_bg2d_native_cols = n;
  return n + 2 * active_cols();
}

int32_t psx_ws_dovra_bg_startx(int32_t x) { return psx_ws_bg2d_startx(x); }
int32_t psx_ws_dovra_bg_stream_left(int32_t x) { return psx_ws_bg2d_stream_left(x); }
int32_t psx_ws_dovra_bg_stream_right(int32_t x) { return psx_ws_bg2d_stream_right(x); }
// The 1000 applies only while the margin is inactive; otherwise g_bg2d_packet_cap decides.
int32_t psx_ws_dovra_bg_undercap(int32_t a) { return psx_ws_bg2d_undercap(a, 1000); }
int32_t psx_ws_dovra_bg_startcol(int32_t column) { return psx_ws_bg2d_startcol(column, 0x3F); }
int32_t psx_ws_dovra_bg_cols(int32_t n) { return psx_ws_bg2d_cols(n); }
int32_t psx_ws_dovra_bg_bufbase(int32_t address) { return address; }

// Ignores and does not set the once-per-frame marker, so a hook may refill again in the same
// frame.
void psx_ws_dovra_bg_refill_all() {
  int o = 0;
  if (g_dovra_freshfix && refill_gate(&o)) refill_layers(o);
}

void psx_ws_dovra_bg_stage_init() {
  if (!ws_clear_reveal || ws_mode != 2) return;
  const int32_t frame = static_cast<int32_t>(frame_now());
  if (frame == s_stage_init_frame) return;
  s_stage_init_frame = frame;
  ++g_dovra_void_generation;
  for (int i = 0; i < ws_fb_n && i < 4; ++i) gr_wide_clear_margins(ws_fb_base[i], 0, 512, 0, 3);
}

void gpu_ws_dovra_set_freshfix(int on) { g_dovra_freshfix = on != 0; }
int gpu_ws_dovra_freshfix_get() { return g_dovra_freshfix; }
int gpu_ws_dovra_refill_cols() { return g_dovra_refill_cols; }

int gpu_ws_dovra_validate(int* differing) {
  int compared = 0, differ = 0;
  for (int i = 0; i < g_bg2d_layer_count; ++i) {
    const Layer l = layer_at(i);
    for (int j = 0; j < g_bg2d_native_cols; ++j) {
      const int32_t x = l.sx + 16 * j;
      int bc = 0;
      // Only columns directly inside the layer's blocks are compared, without wrapping, so a
      // result of 0 can also mean that nothing was comparable.
      if (x < 0 || !block_column(l, x, &bc, false)) continue;
      MapPointers m;
      if (!map_pointers(&m)) continue;
      const int rc = (x % (16 * g_bg2d_ring_cols)) / 16;
      walk_column(l, i, m, bc, rc, [&](int row, uint16_t entry) {
        ++compared;
        if (static_cast<uint16_t>(psx_read_half(cell_addr(l, rc, row))) != entry) ++differ;
      });
    }
  }
  if (differing) *differing = differ;
  return compared;
}
