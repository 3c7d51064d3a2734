// Backdrops: full-screen background images that widening must stretch (in
// native-wide mode) or keep consistent with the squashed scene (X squash).
//
// Here: the start-up switches, the backdrop X sites with their X mapping,
// the automatic backdrop value hook and its record ring, the full-width quad
// stretch, the renderers' per-primitive query with its debug gate, and the
// sprite tags that mark world sprites (not HUD, not backdrop) by packet.
#pragma once
#include <cstdint>

// Switches set once by the start-up.
extern int32_t ws_nw_backdrop;        // stretch full-width quads
extern int32_t ws_nw_flat_backdrop;   // untextured backdrops too
extern int32_t ws_nw_phase_backdrop;  // all drawn before the first shaded polygon
extern int32_t ws_nw_textured_edges;  // stretch textured polygons at the edges
extern int32_t g_ws_tex_edge_pct;     // by this percentage

void gpu_ws_set_nw_backdrop(int on);
void gpu_ws_set_nw_flat_backdrop(int on);
void gpu_ws_set_nw_phase_backdrop(int on);
void gpu_ws_set_nw_textured_edges(int on, int percentage);
int gpu_ws_nw_flat_backdrop_enabled();

// Backdrop X sites: halfword stores whose value the interpreter maps through
// psx_ws_backdrop_x. At most 16, in physical form.
constexpr int kWsBackdropSiteCap = 16;
void psx_ws_set_backdrop_sites(const uint32_t addresses[], int count);
int psx_ws_is_backdrop_site(uint32_t pc);
int ws_backdrop_site_count();
// x (a signed halfword) moved so that a backdrop spanning the 4:3 display
// spans the widened picture; unchanged while nothing widens.
int32_t psx_ws_backdrop_x(int32_t x);

// Automatic backdrop hook: applies while its switch is on, the mode is native
// wide and the frame is not shown as 4:3.
extern int32_t g_ws_bd_margin;       // debug "ws_backdrop_margin"; 0 at start
extern int32_t g_ws_bd_from_interp;  // set by the interpreter before it asks for a value
extern uint32_t g_ws_backdrop_lo;    // backdrop span written by the interpreter
extern uint32_t g_ws_backdrop_hi;
int psx_ws_backdrop_preload();
// The edge value moved out by the margin (right edge when `right`); every
// call not made by the interpreter leaves a ring record.
int32_t psx_ws_backdrop_value(int32_t value, int right, int32_t width_operand);

// Sprite tags: native overlay code calls this inside the game's configured
// sprite-building routines to record the packet at register a0 as a world
// sprite, with the camera anchor (the signed low halfword of the word at
// ws_anchor_addr, read through the context). Nothing in mode 0 or without an
// anchor address. A tag counts in its frame and the two following.
constexpr uint32_t kWsTagSlots = 4096;
constexpr uint32_t kWsTagProbes = 8;
struct CPUState;
void psx_ws_sprite_tag(CPUState* ctx);
// Tests: no sprite tagged, as at process start.
void psx_ws_sprite_tags_reset_for_test();

// One backdrop rewrite, for diagnostics: the last 512 are kept.
struct WsBackdropRecord {
  uint32_t frame;
  uint32_t pc;
  int32_t o;    // value before
  int32_t fin;  // value after
  uint32_t base;
  uint32_t dl;
  int32_t k;  // 1 left edge, 2 right edge
  int32_t wc;
  int32_t ext;
  int32_t cam;
  int32_t cnt;
};
constexpr int kWsBackdropRing = 512;
void psx_ws_backdrop_ring_note(uint32_t pc, int32_t kind, int32_t wc, int32_t o, int32_t fin, int32_t ext, int32_t cam,
                               int32_t cnt, uint32_t base, uint32_t dl);
// The ring as a JSON fragment without the outer braces: "seq", "n" and the
// records oldest first in "ents", which stops growing once fewer than 200
// bytes of the buffer would remain. Returns the length written (the text is
// cut to fit the buffer and always terminated).
int psx_ws_backdrop_ring_json(char* buffer, int size);

// 1 when the GP0 packet now being executed carries a live tag (by its header
// word at address - 4 or its command address); 0 in mode 0 or while the
// packet address is unknown.
int psx_ws_prim_is_tagged();
// 1 when X squash applies to this frame and the current packet is tagged;
// the tag's anchor in *anchor.
int ws_tagged_anchor(int* anchor);
// The bounding box of a quad's four screen points.
struct WsQuadBox {
  int x_min, y_min, x_max, y_max;
};
inline WsQuadBox ws_quad_box(const int* x, const int* y) {
  WsQuadBox b{x[0], y[0], x[0], y[0]};
  for (int k = 1; k < 4; ++k) {
    if (x[k] < b.x_min) b.x_min = x[k];
    if (x[k] > b.x_max) b.x_max = x[k];
    if (y[k] < b.y_min) b.y_min = y[k];
    if (y[k] > b.y_max) b.y_max = y[k];
  }
  return b;
}

// The viewport backdrops and interface elements are measured against: the
// local half while the netplay local viewport applies, else the display from
// x 0 (320 wide when it reports no width).
void ws_view_rect(int* vx, int* vw);
// Stretches a quad that spans the viewport (within 24 pixels, at least 64
// high, every vertex near a corner) across both native-wide margins; 1 when
// it did.
int ws_nw_backdrop_stretch_quad(int* x, int* y);

// (psx_ws_prim_in_backdrop, the renderers' query, is declared in gpu.h.)
// The drawing phase for one command: a new frame starts it over, a shaded
// polygon (30h-3Fh) ends it.
void ws_bg_phase_note(uint8_t opcode);

// Debug gate: which primitives the query selects. 1 source address in
// [g_dbg_lo, g_dbg_hi], 2 textured with CLUT g_dbg_clut, 3 textured with
// that texture page (low 9 bits), 4 tagged, 5 textured untagged, 6 textured,
// 7 all, 8 untextured; 0 off.
extern int32_t g_dbg_mode;
extern uint32_t g_dbg_lo, g_dbg_hi;  // physical
extern uint16_t g_dbg_clut;
// Matches of the last presented frame (the gate's counters at the snapshot).
extern uint32_t g_dbg_match_n, g_dbg_match_tagged;
// Lowest and highest packet address queried in frame bdg_src_frame.
extern uint32_t bdg_src_frame, g_bdg_src_lo, g_bdg_src_hi;
// Once per presented frame: moves the match counters into the copies above.
void psx_ws_dbg_gate_frame_snapshot();
