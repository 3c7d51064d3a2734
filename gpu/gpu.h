// The GPU core: VRAM, the GP0 and GP1 ports, GPUSTAT and GPUREAD, the
// display description, the vblank tick and the GPU's snapshot section.
//
// One GPU per process; everything runs on the main thread. The core never
// draws: every drawing and VRAM operation of the renderer goes through the
// gr_ forwards (render/gpu_render.h). Streamed CPU-to-VRAM pixels are the one
// exception: they are written straight into `vram` and handed to the backend
// as one rectangle when the transfer ends.
#pragma once
#include <cstddef>
#include <cstdint>

// ---- Lifecycle ---------------------------------------------------------------

// Power-on reset: gpu_reset_state(1). Called once after the backend is chosen.
void gpu_init();
// Resets the registers and the ports; clear_vram non-zero also zeroes VRAM
// and marks every row dirty. Always hands `vram` to the backend (gr_init).
// Counters, the command ring, the vblank callback and a deferred present are
// kept. GP1(00h) calls it with 0.
void gpu_reset_state(int clear_vram);

// ---- GP0 port ------------------------------------------------------------------

// The guest address of the GP0 word about to be written (0xFFFFFFFF when
// unknown); the bus and DMA call it before every gpu_write_gp0.
void gpu_set_gp0_source(uint32_t addr);
// One GP0 word: framed into commands by the packet-length table, streamed
// into VRAM during a CPU-to-VRAM transfer, or drawn as a polyline vertex. An
// opcode F0h-FEh as a command word is a fatal stop.
void gpu_write_gp0(uint32_t word);
// Packet length in words including the command word; -1 for polylines; 0
// for F0h-FEh, which are not commands.
int gp0_command_word_count(uint8_t opcode);
// Ends a CPU-to-VRAM transfer: copies the rectangle out of VRAM (wrapping at
// 1024 x 512), hands it to the backend and back to the text translation.
void gp0_commit_cpu_to_vram();
// Executes the complete command in gp0_cmd_buf (called by the port only).
void gp0_execute_command();

// ---- GP0 command ring --------------------------------------------------------

// One record of the always-on command ring; little-endian, no padding.
struct Gp0RingRecord {
  uint32_t frame;      // low 32 bits of the host frame counter
  uint32_t seq;        // low 32 bits of the record's sequence number
  uint32_t src_addr;   // packet address, 0xFFFFFFFF unknown
  uint32_t store_pc;   // guest PC of the last store
  uint32_t func_addr;  // translated function being run
  uint32_t ra;         // guest return address register
  uint8_t opcode;
  uint8_t word_count;  // 255 for 256 or more, 1 for a negative count
  uint16_t ot_rank;    // ordering-table rank, 0xFFFF none
  uint32_t words[12];  // the first min(count, 12) command words, the rest 0
  uint32_t stack_ra[6];  // opcode 80h: return addresses found on the guest stack
  uint32_t stack_sp;     // opcode 80h: the guest stack pointer
};
static_assert(sizeof(Gp0RingRecord) == 104, "ring records are 104 bytes");

constexpr uint32_t kGp0RingCapacity = 1u << 20;

// Appends one record (the ring is allocated on the first call). Returns the
// new head index; 0 when the ring could not be allocated (nothing recorded;
// the allocation is retried on the next call).
uint32_t gp0_ring_record(const uint32_t* words, int count);
// The ring (null until the first record), its next slot and the number of
// records ever written.
const Gp0RingRecord* gpu_gp0_ring();
uint32_t gpu_gp0_ring_head();
uint64_t gpu_gp0_ring_seq();

// ---- Counters and accessors ----------------------------------------------------

// Every word ever written to GP0.
uint64_t gpu_get_gp0_count();
// Command classes: no-op, fill, draw, environment, copy (null skipped).
void gpu_get_gp0_stats(uint64_t* nop, uint64_t* fill, uint64_t* draw, uint64_t* env, uint64_t* copy);
// left, top, right, bottom, offset x, offset y.
void gpu_get_draw_area(int out[6]);
// The pixel through the backend; 0 outside 1024 x 512 (negative included).
uint16_t gpu_vram_peek(int x, int y);
uint16_t* gpu_get_vram();
uint16_t* gpu_get_vram_ptr();
size_t gpu_get_vram_bytes();

// ---- GP1, GPUSTAT, GPUREAD -------------------------------------------------------

// One GP1 word; commands 09h-0Fh and 20h-3Fh are a fatal stop.
void gpu_write_gp1(uint32_t word);
uint32_t gpu_read_gpustat();
// The next word of a VRAM-to-CPU transfer, else the latched GP1(10h) value.
uint32_t gpu_read_gpuread();

// ---- Display -------------------------------------------------------------------

// Which VRAM rectangle is on screen and how.
struct GpuDisplayInfo {
  int32_t display_x;        // first VRAM column shown
  int32_t display_y;        // first VRAM row shown
  int32_t width;            // shown width, a multiple of 4, 4..640
  int32_t height;           // lines of picture
  int32_t frame_height;     // output frame height (= height for 15-bit)
  int32_t top_pad;          // 24-bit: blank lines above the picture
  int32_t top_crop;         // 24-bit: picture lines cut above the window
  int32_t screen_offset_y;  // picture centre below the standard window centre
  int32_t depth24;          // 1 for a 24-bit display
  int32_t disabled;         // 1 when the display is off
};
static_assert(sizeof(GpuDisplayInfo) == 40, "ten 32-bit fields");

void gpu_get_display_info(GpuDisplayInfo* info);
int gpu_display_is_depth24();
// One display pixel, x and y relative to the display's top-left: through the
// colour model table for 15-bit displays, raw bytes for 24-bit ones.
void gpu_display_pixel_rgb(const GpuDisplayInfo* info, int x, int y, uint8_t* r, uint8_t* g, uint8_t* b);
uint32_t gpu_display_pixel_argb(const GpuDisplayInfo* info, int x, int y);
// One 24-bit display row (row relative to display_y) as 0xFFRRGGBB pixels;
// pixels past the VRAM row are black.
void gpu_depth24_present_row(const GpuDisplayInfo* info, int row, uint32_t* out, int count);
// How many 24-bit pixels from VRAM column x have been uploaded this frame
// (n when the display is not 24-bit).
int gpu_depth24_rgb_limit(int x, int n);
void gpu_depth24_upload_span_reset();
// 1 (and counts the hold down) while the presenter should repeat its frame.
int gpu_depth24_present_hold_tick();
void gpu_depth24_on_savestate_loaded();
// Screen kind of the colour model: 0 raw, 1 crt, 2 composite, 3 trinitron;
// anything else is 0. PSX_SCREEN, when it names a kind, takes precedence.
void gpu_set_screen_kind(int kind);

// ---- Vblank ----------------------------------------------------------------------

using GpuVblankCallback = void (*)();

// Once per emulated frame: field bits, frame statistics, the mod and card
// hooks, interrupt 0, then the registered callback (called synchronously
// unless netplay defers it).
void gpu_vblank_tick();
void gpu_set_vblank_callback(GpuVblankCallback cb);
// Runs deferred presents at a safe point; guarded against re-entry.
void gpu_vblank_flush_present();
// Returns the previous pending count and arms one deferred present.
int gpu_vblank_arm_deferred_present();
int gpu_vblank_present_pending();
void gpu_vblank_clear_deferred_present();
void gpu_vblank_release_present_flush_guard();

// ---- Vertical split screen ---------------------------------------------------------

// 1 when draw areas covering the left and the right half of the display were
// both seen within the last 8 frames.
int gpu_last_frame_vertical_split_screen();
// The same flag and the frames since each half was seen (255 = never); each
// pointer may be null.
void gpu_vertical_split_debug(int* flag, int* left_age, int* right_age);

// ---- Snapshot ----------------------------------------------------------------------

// The GPU's section of a state: 288 bytes, fixed order, little-endian.
uint32_t gpu_snapshot_bytes();
// Writes the section to dst (gpu_snapshot_bytes() bytes); a null dst only
// measures. 1 when complete.
int gpu_snapshot_write(void* dst);
// Restores a section: 1 when restored; 0 (nothing changed) for a wrong size,
// a null buffer or any field outside the range the GPU can hold.
int gpu_snapshot_read(const void* src, size_t size);
// The same record for a co-simulation harness, and its text form.
uint32_t gpu_cosim_snapshot_bytes();
int gpu_cosim_snapshot_write(void* dst);
void gpu_cosim_dump(char* buf, size_t size);

// ---- Texturing switches ------------------------------------------------------------

// Perspective-correct texturing, and the PGXP switch derived from it, the
// GTE's geometry correction and precise NCLIP: PGXP is on while any of them
// is.
void gpu_texture_correction_set(int on);
int gpu_texture_correction_enabled();
// The same derivation without changing the texturing switch.
void gpu_pgxp_rederive_enable();

// ---- Instrumentation ----------------------------------------------------------------

// Display ranges and resolution fields (each pointer may be null).
void gpu_get_crtc_debug(int* x1, int* x2, int* y1, int* y2, int* hres1_out, int* hres2_out);
// Upload history (the first 128 CPU-to-VRAM transfers): readers return 0 and
// leave the outputs untouched for an index outside 0..count-1.
int gpu_get_a0_count();
int gpu_get_a0_history(int i, int* x, int* y, int* w, int* h, int* first0, int* first1, int* words);
int gpu_get_a0_extra(int i, int* func, int* sp, int* ra, int* s1, uint32_t stk[10]);
int gpu_get_a0_src(int i, int* s2, int* a0, int* a1, int* frame);
// Readback history (the first 32 VRAM-to-CPU transfers).
int gpu_get_c0_count();
int gpu_get_c0_history(int i, int* x, int* y, int* w, int* h, int* func, int* sp, int* s1, int* first0,
                       int* first1, int* reads);
// Shaded-quad capture: screen x and y after the draw offset, colours 0x00BBGGRR.
struct GpuShadedQuadRecord {
  int32_t x[4];
  int32_t y[4];
  uint32_t color[4];
};
static_assert(sizeof(GpuShadedQuadRecord) == 48, "48-byte records");
void gpu_arm_shaded_quad_capture();
// Disarms; *records points at the buffer; returns the count.
int gpu_get_shaded_quad_capture(const GpuShadedQuadRecord** records);
// Executed commands of opcode & 0xFF (polylines included).
uint32_t gpu_get_opcode_count(uint32_t opcode);
// Triangles the software renderer drew perspective-correct.
uint64_t gpu_texture_correction_hits();
// attempts, armed, no_correction, no_source, no_depth (null skipped).
void gpu_texture_correction_stats(uint64_t* attempts, uint64_t* armed, uint64_t* no_correction,
                                  uint64_t* no_source, uint64_t* no_depth);
// The command ring: records ever written, capacity, command words kept.
uint64_t gpu_gp0_ring_total();
uint32_t gpu_gp0_ring_capacity();
int gpu_gp0_ring_max_words();
// Frames of the oldest and newest records held (0 and 0 when empty).
void gpu_gp0_ring_frame_span(uint32_t* oldest, uint32_t* newest);
// Copies up to n records of the frame, oldest first; returns how many.
int gpu_gp0_ring_dump_frame(uint32_t frame, Gp0RingRecord* out, int n);

// ---- Widescreen engine queries ----------------------------------------------------

// Whether the GP0 primitive now being executed belongs to the backdrop, for
// the renderers' wide-surface stretch: 0 no, 1 stretched across the margins,
// 2 stretched at its edges only. Decided by the debug gate while one is set,
// the textured-edge switch, the drawing phase (everything before the frame's
// first shaded polygon) or a sprite tag.
int psx_ws_prim_in_backdrop();

// ---- Linked-list DMA (channel 2) ---------------------------------------------------

// A node of a linked-list transfer is about to be sent: an empty node
// advances the ordering-table rank (none becomes 0, otherwise +1).
void gpu_set_gp0_linked_list_node(uint32_t node_addr, uint32_t word_count);
// Ordering-table rank to none before a linked-list transfer starts or resumes.
void gpu_ws_begin_linked_list();
// Once per linked-list start with its resolved address: the UI grouping
// pre-pass (changes neither guest memory nor DMA state).
void gpu_ws_prepass_linked_list(uint32_t start_addr);
// Ordering-table rank back to none when the transfer ends or is cancelled.
void gpu_ws_end_linked_list();
// Restores the rank of a walk resumed from a state section.
void gpu_ws_restore_linked_list_rank(int32_t rank);
