/*
 * Widens 2D backdrops for the wide picture and decides which primitives count as backdrop. On the
 * guest side, site lookups and bound adjustments change X values while the game builds its
 * drawing; on the renderer side, the current packet is classified and a full-width quad can have
 * its corners moved outwards. The two sides meet in a hash table of sprite tags: a packet address
 * is filed with an anchor, then found again through gp0_cmd_source_addr. Tags and the drawing
 * phase are stamped with ws_frame(), so tags age out and the phase restarts without a per-frame
 * reset call.
 */
#include "gpu/gpu_ws_backdrop.h"

#include <cstring>

#include "core/cpu_state.h"
#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "gpu/gpu_ws.h"
#include "gpu/gpu_ws_native_wide.h"
#include "gpu/ws_json.h"

int32_t ws_nw_backdrop = 0;
int32_t ws_nw_flat_backdrop = 0;
int32_t ws_nw_phase_backdrop = 0;
int32_t ws_nw_textured_edges = 0;
int32_t g_ws_tex_edge_pct = 0;
int32_t g_ws_bd_margin = 0;
int32_t g_ws_bd_from_interp = 0;
uint32_t g_ws_backdrop_lo = 0;
uint32_t g_ws_backdrop_hi = 0;

namespace {

uint32_t ws_backdrop_sites[kWsBackdropSiteCap];
int32_t ws_backdrop_site_n = 0;

WsBackdropRecord s_bd_ring[kWsBackdropRing];
uint32_t s_bd_ring_seq = 0;

// (num / den) rounded half away from zero; den > 0.
int32_t div_round(int64_t num, int64_t den) {
  return static_cast<int32_t>(num >= 0 ? (num + den / 2) / den : (num - den / 2) / den);
}

}  // namespace

void gpu_ws_set_nw_backdrop(int on) { ws_nw_backdrop = on != 0 ? 1 : 0; }
void gpu_ws_set_nw_flat_backdrop(int on) { ws_nw_flat_backdrop = on != 0 ? 1 : 0; }
void gpu_ws_set_nw_phase_backdrop(int on) { ws_nw_phase_backdrop = on != 0 ? 1 : 0; }

void gpu_ws_set_nw_textured_edges(int on, int percentage) {
  ws_nw_textured_edges = on != 0 ? 1 : 0;
  g_ws_tex_edge_pct = percentage;
}

int gpu_ws_nw_flat_backdrop_enabled() { return ws_nw_flat_backdrop; }

// Replaces the whole list; null or a count of 0 or less empties it. The hooks are rearmed on both
// paths and only after the count is final, because the hook switch depends on which lists are
// non-empty.
void psx_ws_set_backdrop_sites(const uint32_t addresses[], int count) {
  ws_backdrop_site_n = 0;
  if (!addresses || count <= 0) {
    ws_interp_hooks_rearm();
    return;
  }
  const int n = ws_clamp_list("[widescreen.backdrop] x_sites", count, kWsBackdropSiteCap);
  for (int i = 0; i < n; ++i) ws_backdrop_sites[i] = addresses[i] & 0x1FFFFFFF;
  ws_backdrop_site_n = n;
  ws_interp_hooks_rearm();
}

int ws_backdrop_site_count() { return ws_backdrop_site_n; }

int psx_ws_is_backdrop_site(uint32_t pc) {
  const uint32_t p = pc & 0x1FFFFFFF;
  for (int i = 0; i < ws_backdrop_site_n; ++i)
    if (ws_backdrop_sites[i] == p) return 1;
  return 0;
}

// Scales the sign-extended low halfword about the view centre. With a 320-wide view at 0 and a
// mode 2 offset of 53, x = 0 becomes 160 + 426 * -160 / 320 = -53; in mode 1 at 3:4 it becomes 160
// - 120 = 40, which pre-squashes it to match the GTE.
int32_t psx_ws_backdrop_x(int32_t value) {
  const int32_t x = static_cast<int16_t>(value & 0xFFFF);
  const bool wide_frame = !gpu_ws_present_native_43();
  if (!wide_frame || (ws_mode != 2 && !ws_configured())) return x;
  int32_t vx = 0;
  if (!ws_local_viewport_layout(&vx, nullptr, nullptr, nullptr)) vx = 0;
  const int32_t w = ws_disp_w();
  const int32_t c = vx + w / 2;
  if (ws_mode == 2) return c + div_round(static_cast<int64_t>(w + 2 * ws_nw_offset()) * (x - c), w);
  return c + div_round(static_cast<int64_t>(ws_xnum) * (x - c), ws_xden);
}

int psx_ws_backdrop_preload() { return ws_auto_backdrop_on_cfg && ws_mode == 2 && !gpu_ws_present_native_43() ? 1 : 0; }

// A positive margin moves the bound outwards: with 53, a right bound of 320 becomes 373 and a left
// bound of 0 becomes -53. A negative margin replaces the bound with 0 or 0x7FFF, and zero keeps
// it.
int32_t psx_ws_backdrop_value(int32_t value, int right, int32_t width_operand) {
  if (!psx_ws_backdrop_preload()) return value;
  const int32_t m = g_ws_bd_margin;
  const bool from_interp = g_ws_bd_from_interp != 0;
  // The flag is good for one call: it suppresses the ring note below, and clearing it here lets
  // the next direct call be recorded.
  g_ws_bd_from_interp = 0;
  int32_t result = value;
  if (m < 0) {
    result = right ? 0x7FFF : 0;
  } else if (m > 0) {
    result = right ? value + m : value - m;
  }
  if (!from_interp) {
    const int32_t wc = width_operand < 0 ? -width_operand : width_operand;
    psx_ws_backdrop_ring_note(0, right ? 2 : 1, wc, value, result, 0, 0, 0, 0, 0);
  }
  return result;
}

void psx_ws_backdrop_ring_note(uint32_t pc, int32_t kind, int32_t wc, int32_t o, int32_t fin, int32_t ext, int32_t cam,
                               int32_t cnt, uint32_t base, uint32_t dl) {
  // The mask picks the slot only if kWsBackdropRing is a power of two. The initialiser follows the
  // record's field order, which differs from the parameter order.
  s_bd_ring[s_bd_ring_seq & (kWsBackdropRing - 1)] = {ws_frame(), pc, o, fin, base, dl, kind, wc, ext, cam, cnt};
  ++s_bd_ring_seq;
}

int psx_ws_backdrop_ring_json(char* buffer, int size) {
  if (!buffer || size <= 0) return 0;
  WsJsonOut out{buffer, size};
  const uint32_t seq = s_bd_ring_seq;
  const uint32_t n = seq < kWsBackdropRing ? seq : kWsBackdropRing;
  out.put("\"seq\":%u,\"n\":%u,\"ents\":[", seq, n);
  // Walks from the oldest kept record to the newest. The 200-byte reserve leaves room for one more
  // entry and the closing bracket, so a small buffer gets fewer entries than the printed n.
  for (uint32_t i = 0; i < n && out.len < size - 200; ++i) {
    const WsBackdropRecord& r = s_bd_ring[(seq - n + i) & (kWsBackdropRing - 1)];
    out.put("%s{\"f\":%u,\"pc\":\"%08X\",\"k\":%d,\"wc\":%d,\"o\":%d,\"fin\":%d,\"ext\":%d,\"cam\":%d,\"cnt\":%d,"
            "\"base\":\"%08X\",\"dl\":\"%08X\"}",
            i ? "," : "", r.frame, r.pc, r.k, r.wc, static_cast<int>(static_cast<int16_t>(r.o)),
            static_cast<int>(static_cast<int16_t>(r.fin)), r.ext, r.cam, r.cnt, r.base, r.dl);
  }
  out.put("]");
  return out.len;
}

// ---- Sprite tags ------------------------------------------------------------------

namespace {

struct WsTag {
  uint32_t addr;  // packet address & 0x1FFFFC; 0 empty
  uint32_t frame;
  int32_t anchor;
};
WsTag ws_tags[kWsTagSlots];

// The slot of a live tag for packet address p (tagged this frame or in the
// two before), or null. Empty slots do not end the probe.
const WsTag* tag_find(uint32_t p) {
  if (p == 0) return nullptr;
  const uint32_t frame = ws_frame();
  // Packet addresses are word-aligned, so the two zero bits are dropped to spread neighbouring
  // packets over neighbouring slots. Insertion must use the same home and probe count, or tags
  // would not be found.
  const uint32_t home = (p >> 2) & (kWsTagSlots - 1);
  for (uint32_t i = 0; i < kWsTagProbes; ++i) {
    const WsTag& t = ws_tags[(home + i) & (kWsTagSlots - 1)];
    // The unsigned difference stays correct when the frame number wraps.
    if (t.addr == p && frame - t.frame <= 2) return &t;
  }
  return nullptr;
}

// The current packet's tag: by its header word (the address before the
// command), then by the command address itself.
const WsTag* current_tag() {
  const uint32_t a = gp0_cmd_source_addr;
  if (a == 0xFFFFFFFFu) return nullptr;
  const WsTag* t = tag_find((a - 4) & 0x1FFFFC);
  return t ? t : tag_find(a & 0x1FFFFC);
}

}  // namespace

// Takes the packet address from guest register 4 ($a0) and files it with the anchor's signed low
// halfword. Masking to 0x1FFFFC makes segment aliases of the same RAM word share one tag; address
// 0 is refused because it marks an empty slot.
void psx_ws_sprite_tag(CPUState* ctx) {
  if (!ctx || ws_mode == 0 || ws_anchor_addr == 0) return;
  const uint32_t p = ctx->gpr[4] & 0x1FFFFC;
  if (p == 0) return;
  const int32_t anchor = static_cast<int16_t>(ctx->read32(ws_anchor_addr) & 0xFFFF);
  const uint32_t frame = ws_frame();
  const uint32_t home = (p >> 2) & (kWsTagSlots - 1);
  WsTag* slot = nullptr;
  // Stopping at the first empty slot cannot create a duplicate: slots are overwritten but never
  // emptied one by one, so an existing tag for this packet lies before any empty slot.
  for (uint32_t i = 0; i < kWsTagProbes && !slot; ++i) {
    WsTag& t = ws_tags[(home + i) & (kWsTagSlots - 1)];
    if (t.addr == p || t.addr == 0) slot = &t;
  }
  if (!slot) {
    // All eight hold other packets: reuse the last stale one, else the home.
    slot = &ws_tags[home];
    for (uint32_t i = 1; i < kWsTagProbes; ++i) {
      WsTag& t = ws_tags[(home + i) & (kWsTagSlots - 1)];
      // An age of 3 is the first that tag_find ignores, so this gives up no live tag. Only when
      // the other slots are all fresh is the home slot overwritten, whatever its age.
      if (frame - t.frame >= 3) slot = &t;
    }
  }
  ws_last_tag_stamp = frame;
  *slot = {p, frame, anchor};
}

void psx_ws_sprite_tags_reset_for_test() { std::memset(ws_tags, 0, sizeof ws_tags); }

int psx_ws_prim_is_tagged() {
  if (ws_mode == 0) return 0;
  return current_tag() ? 1 : 0;
}

// Answers only while the X-squash is in effect, so mode 2 gets 0 here even for a tagged packet;
// psx_ws_prim_is_tagged works in either mode.
int ws_tagged_anchor(int* anchor) {
  if (!ws_configured() || gpu_ws_present_native_43()) return 0;
  const WsTag* t = current_tag();
  if (!t) return 0;
  if (anchor) *anchor = t->anchor;
  return 1;
}

// ---- Full-width quads -------------------------------------------------------------

void ws_view_rect(int* vx, int* vw) {
  int x = 0, half = 0;
  if (ws_local_viewport_layout(&x, &half, nullptr, nullptr)) {
    *vx = x;
    *vw = half;
    return;
  }
  GpuDisplayInfo info{};
  gpu_get_display_info(&info);
  *vx = 0;
  *vw = info.width != 0 ? static_cast<int>(info.width) : 320;
}

namespace {

bool near(int v, int a, int b) { return (v >= a - 24 && v <= a + 24) || (v >= b - 24 && v <= b + 24); }

}  // namespace

// Stretches a backdrop quad about the view centre, leaving y alone. For a 320-wide view at 0 and
// an offset of 53, corners at 0 and 320 move to -53 and 373. On a 0 return the coordinates are
// unchanged.
int ws_nw_backdrop_stretch_quad(int* x, int* y) {
  const int o = ws_nw_offset();
  if (o < 1) return 0;
  int vx, V;
  ws_view_rect(&vx, &V);
  if (V <= 0) return 0;
  const WsQuadBox b = ws_quad_box(x, y);
  const int x_min = b.x_min, x_max = b.x_max, y_min = b.y_min, y_max = b.y_max;
  // The quad must come within 24 pixels of both view edges and be at least 64 tall, which keeps
  // narrow sprites and thin bars out.
  if (x_min > vx + 24 || x_max < vx + V - 24 || y_max - y_min < 64) return 0;
  // Each vertex must also lie near an extreme of the box on both axes, so clearly slanted shapes
  // are rejected.
  for (int k = 0; k < 4; ++k)
    if (!near(x[k], x_min, x_max) || !near(y[k], y_min, y_max)) return 0;
  const int c = vx + V / 2;
  for (int k = 0; k < 4; ++k) x[k] = c + div_round(static_cast<int64_t>(x[k] - c) * (V + 2 * o), V);
  return 1;
}

// ---- Renderer query, drawing phase and the debug gate ------------------------------

int32_t g_dbg_mode = 0;
uint32_t g_dbg_lo = 0;
uint32_t g_dbg_hi = 0;
uint16_t g_dbg_clut = 0;
uint32_t g_dbg_match_n = 0;
uint32_t g_dbg_match_tagged = 0;
uint32_t bdg_src_frame = 0xFFFFFFFFu;
uint32_t g_bdg_src_lo = 0;
uint32_t g_bdg_src_hi = 0;

namespace {

// Running counts; the g_ pair above holds the totals published by the last snapshot, so readers do
// not see a half-counted frame.
uint32_t s_dbg_match_n = 0;
uint32_t s_dbg_match_tagged = 0;

// Starts the drawing phase over at the first look of a new frame; 1 when
// this was that first look.
bool phase_new_frame(uint32_t frame) {
  if (frame == s_bg_phase_frame) return false;
  s_bg_phase_frame = frame;
  s_bg_phase_over = 0;
  return true;
}

int dbg_gate(uint32_t src, bool known) {
  const uint32_t w0 = gp0_cmd_buf[0];
  const uint32_t op = w0 >> 24;
  const bool textured = (op >= 0x20 && op <= 0x3F && ((w0 >> 26) & 1)) || (op >= 0x64 && op <= 0x67);
  const bool tagged = known && ws_mode != 0 && current_tag() != nullptr;
  bool sel = false;
  switch (g_dbg_mode) {
    case 1: {
      const uint32_t a = src & 0x1FFFFFFF;
      // Both ends are inclusive, but equal bounds select nothing, so the zeroed defaults match no
      // packet.
      sel = known && g_dbg_lo < g_dbg_hi && a >= g_dbg_lo && a <= g_dbg_hi;
      break;
    }
    // The CLUT sits in the upper half of word 2 for textured polygons and rectangles alike.
    case 2: sel = textured && (gp0_cmd_buf[2] >> 16) == g_dbg_clut; break;
    case 3: sel = textured && ((gp0_cmd_buf[4] >> 16) & 0x1FF) == (g_dbg_clut & 0x1FFu); break;
    case 4: sel = tagged; break;
    case 5: sel = textured && !tagged; break;
    case 6: sel = textured; break;
    case 7: sel = true; break;
    case 8: sel = !textured; break;
    default: break;
  }
  if (!sel) return 0;
  ++s_dbg_match_n;
  if (tagged) ++s_dbg_match_tagged;
  return 1;
}

}  // namespace

// Returns 0 for ordinary drawing, 1 for backdrop and 2 for a textured polygon while textured edges
// are on. The order matters: the source range is recorded first for every known packet, then a
// debug mode overrides all other tests, then textured edges win over the phase and tag tests.
int psx_ws_prim_in_backdrop() {
  const uint32_t frame = ws_frame();
  const uint32_t src = gp0_cmd_source_addr;
  const bool known = src != 0xFFFFFFFFu;
  if (known) {
    if (bdg_src_frame != frame) {
      bdg_src_frame = frame;
      g_bdg_src_lo = g_bdg_src_hi = src;
    } else {
      if (src < g_bdg_src_lo) g_bdg_src_lo = src;
      if (src > g_bdg_src_hi) g_bdg_src_hi = src;
    }
  }
  if (g_dbg_mode != 0) return dbg_gate(src, known);
  const uint32_t op = gp0_cmd_buf[0] >> 24;
  if (ws_nw_textured_edges && op >= 0x20 && op <= 0x3F && (op & 0x04)) return 2;
  if (ws_nw_phase_backdrop) {
    if (phase_new_frame(frame)) return 1;
    return s_bg_phase_over ? 0 : 1;
  }
  phase_new_frame(frame);
  // Without the phase switch, a primitive must be both tagged and drawn before the phase ends.
  if (s_bg_phase_over) return 0;
  if (ws_mode == 0 || !known) return 0;
  return current_tag() ? 1 : 0;
}

void ws_bg_phase_note(uint8_t opcode) {
  const uint32_t frame = ws_frame();
  phase_new_frame(frame);
  // Opcodes 0x30 to 0x3F are the Gouraud-shaded polygons; the first one ends the backdrop phase
  // for the rest of the frame and marks it as having 3D drawing.
  if (opcode >= 0x30 && opcode <= 0x3F) {
    s_bg_phase_over = 1;
    ws_last_3d_stamp = frame;
  }
}

// Publishes the matches counted since the previous call and starts again from zero, so it has to
// run once per frame for the totals to be per frame.
void psx_ws_dbg_gate_frame_snapshot() {
  g_dbg_match_n = s_dbg_match_n;
  g_dbg_match_tagged = s_dbg_match_tagged;
  s_dbg_match_n = s_dbg_match_tagged = 0;
}
