#include "gpu/gpu_ws_backdrop.h"

#include <cstdio>

#include "gpu/gpu_ws.h"
#include "gpu/gpu_ws_native_wide.h"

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

int32_t psx_ws_backdrop_value(int32_t value, int right, int32_t width_operand) {
  if (!psx_ws_backdrop_preload()) return value;
  const int32_t m = g_ws_bd_margin;
  const bool from_interp = g_ws_bd_from_interp != 0;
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
  s_bd_ring[s_bd_ring_seq & (kWsBackdropRing - 1)] = {ws_frame(), pc, o, fin, base, dl, kind, wc, ext, cam, cnt};
  ++s_bd_ring_seq;
}

int psx_ws_backdrop_ring_json(char* buffer, int size) {
  if (!buffer || size <= 0) return 0;
  int len = 0;
  // Appends while room is left; the text is cut at the buffer's end.
  auto put = [&](const char* format, auto... args) {
    if (len >= size - 1) return;
    const int n = std::snprintf(buffer + len, static_cast<size_t>(size - len), format, args...);
    if (n > 0) len = n < size - len ? len + n : size - 1;
  };
  const uint32_t seq = s_bd_ring_seq;
  const uint32_t n = seq < kWsBackdropRing ? seq : kWsBackdropRing;
  put("\"seq\":%u,\"n\":%u,\"ents\":[", seq, n);
  for (uint32_t i = 0; i < n && len < size - 200; ++i) {
    const WsBackdropRecord& r = s_bd_ring[(seq - n + i) & (kWsBackdropRing - 1)];
    put("%s{\"f\":%u,\"pc\":\"%08X\",\"k\":%d,\"wc\":%d,\"o\":%d,\"fin\":%d,\"ext\":%d,\"cam\":%d,\"cnt\":%d,"
        "\"base\":\"%08X\",\"dl\":\"%08X\"}",
        i ? "," : "", r.frame, r.pc, r.k, r.wc, static_cast<int>(static_cast<int16_t>(r.o)),
        static_cast<int>(static_cast<int16_t>(r.fin)), r.ext, r.cam, r.cnt, r.base, r.dl);
  }
  put("]");
  return len;
}

int psx_ws_prim_is_tagged() { return 0; }

int ws_tagged_anchor(int*) { return 0; }

int ws_nw_backdrop_stretch_quad(int*, int*) { return 0; }
