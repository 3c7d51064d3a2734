// GPU instrumentation: the upload and readback histories with the guest
// context that issued them, the shaded-quad capture and the debug readers of
// the counters and the command ring.
#include <cstring>

#include "core/cpu_state.h"
#include "core/frame_counter.h"
#include "core/memory.h"
#include "core/psx_dispatch.h"
#include "gpu/gpu.h"
#include "gpu/gpu_hooks.h"
#include "gpu/gpu_state.h"
#include "render/gpu_sw_renderer.h"

// Index into a0_history of the upload now receiving words, or -1 when its words are not being
// recorded.
int32_t a0_capture_slot = -1;
int32_t c0_capture_slot_fwd = -1;

namespace {

constexpr int kA0Cap = 128;
constexpr int kC0Cap = 32;
constexpr int kSqCap = 32;
// Size of main RAM in bytes, compared with an address once its segment bits are masked off.
constexpr uint32_t kRamWindow = 0x200000;

struct A0Record {
  uint16_t x, y, w, h;
  uint32_t first[4];
  // Counts each word noted, so it can exceed the four kept in `first`.
  int32_t words;
  uint32_t func;
  uint32_t sp, ra, s1, s2;
  uint32_t a0, a1;
  uint32_t frame;
  // Ten stack words from sp upward; those that could not be read stay zero.
  uint32_t stk[10];
};

struct C0Record {
  uint16_t x, y, w, h;
  uint32_t func;
  uint32_t sp;
  uint32_t s1;
  uint32_t first[4];
  int32_t reads;
};

A0Record a0_history[kA0Cap];
int32_t a0_history_count = 0;
C0Record c0_history_fwd[kC0Cap];
int32_t c0_history_count_fwd = 0;

// Holds the first kSqCap quads after arming; sq_cap_count is both the next free slot and the
// number held.
GpuShadedQuadRecord sq_cap_buf[kSqCap];
int32_t sq_cap_count = 0;
int32_t sq_cap_armed = 0;

// Lets callers of the getters pass null for values they don't want.
template <typename T>
inline void put(T* out, int32_t v) {
  if (out) *out = v;
}

}  // namespace

// ---- Histories -------------------------------------------------------------------------

void gpu_a0_history_open() {
  // The history keeps the earliest 128 uploads and drops later ones. Setting the slot to -1 stops
  // a dropped upload's words from being added to the last record.
  if (a0_history_count >= kA0Cap) {
    a0_capture_slot = -1;
    return;
  }
  A0Record& r = a0_history[a0_history_count];
  // Leaves the register and stack fields zero when no guest CPU is hooked up.
  std::memset(&r, 0, sizeof(r));
  r.x = vram_write_x;
  r.y = vram_write_y;
  r.w = vram_write_w;
  r.h = vram_write_h;
  r.func = g_debug_current_func_addr;
  r.frame = static_cast<uint32_t>(s_frame_count);
  if (const CPUState* cpu = g_gpu_hooks.cpu) {
    r.sp = cpu->gpr[29];
    r.ra = cpu->gpr[31];
    r.s1 = cpu->gpr[17];
    r.s2 = cpu->gpr[18];
    r.a0 = cpu->gpr[4];
    r.a1 = cpu->gpr[5];
    // Stack words upward from sp, never past the end of main RAM.
    const uint32_t off = r.sp & 0x1FFFFFFFu;
    for (uint32_t k = 0; k < 10; ++k) {
      // The first test also keeps the subtraction from wrapping. With sp = 0x801FFFF8, off is
      // 0x1FFFF8 and 8 bytes remain, so words 0 and 1 are read and k = 2, needing 12, stops the
      // loop.
      if (off >= kRamWindow || kRamWindow - off < 4 * (k + 1)) break;
      r.stk[k] = psx_read_word(r.sp + 4 * k);
    }
  }
  a0_capture_slot = a0_history_count++;
}

void gpu_a0_history_note_word(uint32_t word) {
  if (a0_capture_slot < 0 || a0_capture_slot >= a0_history_count) return;
  A0Record& r = a0_history[a0_capture_slot];
  // `words` doubles as the index until the four slots are full, then only counts.
  if (r.words < 4) r.first[r.words] = word;
  ++r.words;
}

void gpu_c0_history_open() {
  // Same policy as the uploads: the first 32 readbacks are kept, and words of later ones are
  // ignored through the -1 slot.
  if (c0_history_count_fwd >= kC0Cap) {
    c0_capture_slot_fwd = -1;
    return;
  }
  C0Record& r = c0_history_fwd[c0_history_count_fwd];
  std::memset(&r, 0, sizeof(r));
  r.x = vram_read_x;
  r.y = vram_read_y;
  r.w = vram_read_w;
  r.h = vram_read_h;
  r.func = g_debug_current_func_addr;
  if (const CPUState* cpu = g_gpu_hooks.cpu) {
    r.sp = cpu->gpr[29];
    r.s1 = cpu->gpr[17];
  }
  c0_capture_slot_fwd = c0_history_count_fwd++;
}

void gpu_c0_history_note_word(uint32_t word, int ended) {
  if (c0_capture_slot_fwd < 0 || c0_capture_slot_fwd >= c0_history_count_fwd) return;
  C0Record& r = c0_history_fwd[c0_capture_slot_fwd];
  if (r.reads < 4) r.first[r.reads] = word;
  ++r.reads;
  // Closes the record after its last word has been counted, so any further read is ignored until
  // the next open.
  if (ended) c0_capture_slot_fwd = -1;
}

int gpu_get_a0_count() { return a0_history_count; }

// Returns 0 and leaves the outputs untouched for an index outside the history, as do the other
// history getters.
int gpu_get_a0_history(int i, int* x, int* y, int* w, int* h, int* first0, int* first1, int* words) {
  if (i < 0 || i >= a0_history_count) return 0;
  const A0Record& r = a0_history[i];
  put(x, r.x);
  put(y, r.y);
  put(w, r.w);
  put(h, r.h);
  put(first0, static_cast<int32_t>(r.first[0]));
  put(first1, static_cast<int32_t>(r.first[1]));
  put(words, r.words);
  return 1;
}

int gpu_get_a0_extra(int i, int* func, int* sp, int* ra, int* s1, uint32_t stk[10]) {
  if (i < 0 || i >= a0_history_count) return 0;
  const A0Record& r = a0_history[i];
  // Addresses pass through a signed int, so 0x80010000 comes out negative; cast back to uint32_t
  // to get the address.
  put(func, static_cast<int32_t>(r.func));
  put(sp, static_cast<int32_t>(r.sp));
  put(ra, static_cast<int32_t>(r.ra));
  put(s1, static_cast<int32_t>(r.s1));
  // Copies all ten words, so a non-null `stk` needs room for 40 bytes.
  if (stk) std::memcpy(stk, r.stk, sizeof(r.stk));
  return 1;
}

int gpu_get_a0_src(int i, int* s2, int* a0, int* a1, int* frame) {
  if (i < 0 || i >= a0_history_count) return 0;
  const A0Record& r = a0_history[i];
  put(s2, static_cast<int32_t>(r.s2));
  put(a0, static_cast<int32_t>(r.a0));
  put(a1, static_cast<int32_t>(r.a1));
  put(frame, static_cast<int32_t>(r.frame));
  return 1;
}

int gpu_get_c0_count() { return c0_history_count_fwd; }

int gpu_get_c0_history(int i, int* x, int* y, int* w, int* h, int* func, int* sp, int* s1, int* first0,
                       int* first1, int* reads) {
  if (i < 0 || i >= c0_history_count_fwd) return 0;
  const C0Record& r = c0_history_fwd[i];
  put(x, r.x);
  put(y, r.y);
  put(w, r.w);
  put(h, r.h);
  put(func, static_cast<int32_t>(r.func));
  put(sp, static_cast<int32_t>(r.sp));
  put(s1, static_cast<int32_t>(r.s1));
  put(first0, static_cast<int32_t>(r.first[0]));
  put(first1, static_cast<int32_t>(r.first[1]));
  put(reads, r.reads);
  return 1;
}

// ---- Shaded-quad capture ------------------------------------------------------------------

void gpu_shaded_quad_capture_note(const int* x, const int* y, uint32_t c0, uint32_t c1, uint32_t c2,
                                  uint32_t c3) {
  // Quads beyond the buffer are dropped, not wrapped, so the capture shows the first ones drawn
  // after arming.
  if (!sq_cap_armed || sq_cap_count >= kSqCap) return;
  GpuShadedQuadRecord& r = sq_cap_buf[sq_cap_count++];
  const uint32_t c[4] = {c0, c1, c2, c3};
  for (int k = 0; k < 4; ++k) {
    r.x[k] = x[k];
    r.y[k] = y[k];
    // Keeps the low 24 bits: 0x38FF8040 is stored as 0xFF8040.
    r.color[k] = c[k] & 0xFFFFFF;
  }
}

// Starts a fresh capture and reuses the buffer, so records obtained from an earlier read get
// overwritten.
void gpu_arm_shaded_quad_capture() {
  sq_cap_armed = 1;
  sq_cap_count = 0;
}

int gpu_get_shaded_quad_capture(const GpuShadedQuadRecord** records) {
  // Reading disarms the capture, so the static buffer handed out below stays unchanged until the
  // next arm. Reading again returns the same records.
  sq_cap_armed = 0;
  if (records) *records = sq_cap_buf;
  return sq_cap_count;
}

// ---- Counters ----------------------------------------------------------------------------------

void gpu_get_crtc_debug(int* x1, int* x2, int* y1, int* y2, int* hres1_out, int* hres2_out) {
  put(x1, static_cast<int32_t>(h_display_x1));
  put(x2, static_cast<int32_t>(h_display_x2));
  put(y1, static_cast<int32_t>(v_display_y1));
  put(y2, static_cast<int32_t>(v_display_y2));
  put(hres1_out, static_cast<int32_t>(hres1));
  put(hres2_out, static_cast<int32_t>(hres2));
}

// The mask keeps the index within 256 entries: 0x120 reads the count of 0x20.
uint32_t gpu_get_opcode_count(uint32_t opcode) { return gp0_opcode_count[opcode & 0xFF]; }

uint64_t gpu_texture_correction_hits() { return static_cast<uint64_t>(sw_perspective_triangle_count()); }

void gpu_texture_correction_stats(uint64_t* attempts, uint64_t* armed, uint64_t* no_correction,
                                  uint64_t* no_source, uint64_t* no_depth) {
  if (attempts) *attempts = s_texcorr.attempts;
  if (armed) *armed = s_texcorr.armed;
  if (no_correction) *no_correction = s_texcorr.no_correction;
  if (no_source) *no_source = s_texcorr.no_source;
  if (no_depth) *no_depth = s_texcorr.no_depth;
}

// ---- Command ring readers --------------------------------------------------------------------------

uint64_t gpu_gp0_ring_total() { return gpu_gp0_ring_seq(); }

uint32_t gpu_gp0_ring_capacity() { return kGp0RingCapacity; }

int gpu_gp0_ring_max_words() { return 12; }

namespace {

// Oldest slot and the number of slots held.
inline void ring_extent(uint32_t* oldest, uint32_t* held) {
  // Before the ring has filled, records start at slot 0 and the sequence number is how many there
  // are. After that every slot is held and the head, next to be overwritten, is the oldest.
  const uint64_t seq = gpu_gp0_ring_seq();
  *held = seq < kGp0RingCapacity ? static_cast<uint32_t>(seq) : kGp0RingCapacity;
  *oldest = seq < kGp0RingCapacity ? 0 : gpu_gp0_ring_head();
}

}  // namespace

void gpu_gp0_ring_frame_span(uint32_t* oldest, uint32_t* newest) {
  const Gp0RingRecord* ring = gpu_gp0_ring();
  uint32_t first = 0, held = 0;
  ring_extent(&first, &held);
  uint32_t a = 0, b = 0;
  if (ring && held > 0) {
    a = ring[first & (kGp0RingCapacity - 1)].frame;
    // The newest record sits just before the head. With head 0 the subtraction wraps and the mask
    // yields the last slot, which relies on the capacity being a power of two.
    b = ring[(gpu_gp0_ring_head() - 1) & (kGp0RingCapacity - 1)].frame;
  }
  if (oldest) *oldest = a;
  if (newest) *newest = b;
}

// Copies the frame's records oldest first and returns how many. If more than n match, the earliest
// n are kept.
int gpu_gp0_ring_dump_frame(uint32_t frame, Gp0RingRecord* out, int n) {
  const Gp0RingRecord* ring = gpu_gp0_ring();
  if (n <= 0 || !ring || !out) return 0;
  uint32_t first = 0, held = 0;
  ring_extent(&first, &held);
  int copied = 0;
  for (uint32_t i = 0; i < held && copied < n; ++i) {
    const Gp0RingRecord& r = ring[(first + i) & (kGp0RingCapacity - 1)];
    if (r.frame == frame) out[copied++] = r;
  }
  return copied;
}

// ---- Split-screen trace ------------------------------------------------------------------------------

namespace {

// The display's width before (u) and after (w) the 640 cap, and its height,
// from the CRTC registers.
void split_display_size(int* u, int* w, int* h) {
  static const int kWidth[4] = {256, 320, 512, 640};
  // Video clocks per pixel for each entry of kWidth; the 368 mode uses 7.
  static const int kClocks[4] = {10, 8, 5, 4};
  // hres2 overrides hres1 when set.
  const int base = hres2 ? 368 : kWidth[hres1 & 3];
  const int clocks = hres2 ? 7 : kClocks[hres1 & 3];
  // An empty or reversed range falls back to the mode's nominal width.
  if (h_display_x1 >= h_display_x2) {
    *u = *w = base;
  } else {
    // Rounds the pixel count to a multiple of four. A range of 608 to 3168 at 8 clocks gives 320,
    // then 322, then 320; at 7 clocks it gives 365, then 367, then 364.
    int v = (static_cast<int>(h_display_x2 - h_display_x1) / clocks + 2) & ~3;
    if (v == 0) v = 4;
    *u = v;
    *w = v < 640 ? v : 640;
  }
  const int y1 = static_cast<int>(v_display_y1), y2 = static_cast<int>(v_display_y2);
  // This fallback height is returned before the vres doubling.
  if (y1 >= y2) {
    *h = 240;
    return;
  }
  // Lines outside this window don't count. With video_mode clear, 0 to 300 is clamped to 16 to
  // 256, giving 240 lines, or 480 with vres set.
  const int lo = video_mode ? 20 : 16, hi = video_mode ? 308 : 256;
  const int a = y1 < lo ? lo : (y1 > hi ? hi : y1);
  const int b = y2 < lo ? lo : (y2 > hi ? hi : y2);
  const int lines = b - a > 0 ? b - a : 0;
  *h = vres ? 2 * lines : lines;
}

}  // namespace

void split_trace_note_draw_area() {
  if (display_depth || display_disabled) return;
  int u, w, h;
  split_display_size(&u, &w, &h);
  const int dx = static_cast<int>(display_area_x), dy = static_cast<int>(display_area_y);
  // The width must be even to halve exactly, and the picture must fit in the 1024 by 512 VRAM.
  // Height is capped at 512 for that test because a doubled display can reach 576 lines.
  if (u < 256 || h < 128 || (w & 1) || dx + w > 1024 || dy + (h < 512 ? h : 512) > 512) return;
  const int left = static_cast<int>(draw_area_left), right = static_cast<int>(draw_area_right);
  if (left >= right || draw_area_top >= draw_area_bottom) return;

  // Slack in pixels for matching edges: a 320 wide display allows 10, a 640 wide one 20.
  const int t = u > 287 ? w >> 5 : 8;
  const int mid = dx + w / 2;
  SplitTraceRecord& r = split_trace_this;
  // Halves seen at different display sizes must not pair up, so a size change forgets both. A zero
  // width means no size is stored yet.
  if (r.display_w != 0 && (r.display_w != w || r.display_h != h)) r.left_seen = r.right_seen = 0;
  r.display_w = static_cast<uint16_t>(w);
  r.display_h = static_cast<uint16_t>(h);
  // Right edges are inclusive, hence mid - 1. For dx = 0 and w = 320, mid is 160: the left half
  // needs left <= 10 and right from 149 to 169, the right half needs left from 150 to 170 and
  // right >= 309. The flags stay set, so the halves may arrive in either order.
  if (left <= dx + t && right >= mid - 1 - t && right <= mid - 1 + t) r.left_seen = 1;
  if (left >= mid - t && left <= mid + t && right >= dx + w - 1 - t) r.right_seen = 1;
}
