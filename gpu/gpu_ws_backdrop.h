// Backdrops: full-screen background images that widening must stretch (in
// native-wide mode) or keep consistent with the squashed scene (X squash).
//
// Built so far: the start-up switches, the backdrop X sites with their X
// mapping, the automatic backdrop value hook and its record ring with its
// debug report. Still to
// come: sprite tags, the full-width quad stretch and the renderer queries.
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
// sprite. Least form until sprite tags are built: nothing is recorded.
struct CPUState;
void psx_ws_sprite_tag(CPUState* ctx);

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

// Sprite tags and the full-width quad stretch (least: no tags, no stretch).
// 1 when the GP0 primitive now being executed carries a sprite tag.
int psx_ws_prim_is_tagged();
// 1 when the current primitive has a camera anchor; its screen x in *anchor.
int ws_tagged_anchor(int* anchor);
// May stretch a full-width quad across the margins; 1 when it did.
int ws_nw_backdrop_stretch_quad(int* x, int* y);
