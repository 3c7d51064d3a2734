// Renderer diagnostics commands: the OpenGL mirror of VRAM against the CPU
// copy, its pending uploads and pack, frame interpolation, two diagnostic
// switches, the coherence and present rings of the OpenGL renderer, the host
// presenter's present ring, per-frame timing aggregates and the Vulkan
// placeholder's statistics. Only gl_wide_fast and gl_ws_ablate change state.
#include <SDL.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "debug/debug_reply.h"
#include "debug/debug_server.h"
#include "host/host_present.h"
#include "render/gpu_gl_renderer.h"
#include "render/gpu_vk_renderer.h"

namespace {

using namespace debug_reply;
using ull = unsigned long long;

// Sets the switch only when the request has an "on" of 0 or more; an absent field reads as -1 and
// makes the command a plain query. The reply reads the value back from the renderer instead of
// echoing the request.
void cmd_gl_wide_fast(int32_t id, const char* req) {
  const int32_t on = json_get_int(req, "on", -1);
  if (on >= 0) gl_renderer_set_wide_fast(on);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"on\":%d}", id, gl_renderer_get_wide_fast());
}

// Works as cmd_gl_wide_fast does: a missing or negative mode changes nothing, and the reply
// carries the mode the renderer holds afterwards.
void cmd_gl_ws_ablate(int32_t id, const char* req) {
  const int32_t mode = json_get_int(req, "mode", -1);
  if (mode >= 0) gl_renderer_set_ws_ablate(unsigned(mode));
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"mode\":%d}", id, int(gl_renderer_get_ws_ablate()));
}

void cmd_gl_interp(int32_t id, const char*) {
  uint32_t enabled = 0, suspended = 0;
  int valid = 0;
  double host_hz = 0, target_hz = 0;
  uint64_t swaps = 0;
  gl_renderer_interpolation_diag(&enabled, &suspended, &valid, &host_hz, &target_hz, &swaps);
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"enabled\":%d,\"suspended\":%d,\"history\":%d,\"host_hz\":%.3f,\"target_hz\":%.3f,"
      "\"swaps\":%llu}",
      id, int(enabled), int(suspended), valid, host_hz, target_hz, (ull)swaps);
}

void cmd_gl_vram_diff(int32_t id, const char*) {
  uint32_t count = 0;
  // Starts as an inverted, empty box, with the minimum corner past the 1024x512 area and the
  // maximum below zero, so a bbox of [1024,512,-1,-1] in the reply encloses no pixel.
  GlDiffBox box{1024, 512, -1, -1};
  GlDiffSample samples[8] = {};
  uint32_t values[8] = {};
  // The result is one more than the number of samples, so that 0 or less can mean an inactive
  // pipeline: 1 is a comparison without samples, 4 one with three. The loop below caps it at the
  // eight array entries.
  const int r = gl_renderer_vram_diff(&count, &box, samples, values);
  if (r <= 0) return reply_error(id, "GL pipeline inactive");
  int dirty = 0;
  GlRectSummary up{}, pack{};
  // Only dirty is used here; it is read after the comparison and so describes the state at that
  // point.
  gl_renderer_diag(&dirty, &up, &pack);
  // A sample takes at most 44 characters even with 11-character coordinates, so eight need 352 of
  // these 512 bytes.
  ReplyText s(512);
  // Each value packs two pixels: 0x7FFF1234 prints as "0x1234","0x7FFF", the low half being the
  // fbo side and the high half the cpu side named in the reply's key.
  for (int i = 0; i < std::min(r - 1, 8); ++i)
    s.add("%s[%d,%d,\"0x%04X\",\"0x%04X\"]", i ? "," : "", int(samples[i].x), int(samples[i].y),
          values[i] & 0xFFFF, values[i] >> 16);
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"mismatches\":%u,\"bbox\":[%d,%d,%d,%d],\"gpu_dirty\":%d,\"samples_xy_fbo_cpu\":[%s]}", id,
      count, box.x1, box.y1, box.x2, box.y2, dirty, s.ok() ? s.text() : "");
}

void cmd_gl_fbo_peek(int32_t id, const char* req) {
  const int32_t x = json_get_int(req, "x", 0), y = json_get_int(req, "y", 0);
  const int32_t w = clamp_i(json_get_int(req, "w", 8), 1, 128), h = clamp_i(json_get_int(req, "h", 1), 1, 128);
  // Allocated before the rectangle is checked, which stays cheap because both sides are already
  // clamped to 128: at most 16384 pixels.
  std::vector<uint16_t> px(size_t(w) * size_t(h));
  // The bounds tests stand before the peek in the chain, so a rectangle failing one, such as x
  // 1020 with w 8 (1028 > 1024), is refused without asking the renderer.
  if (x < 0 || y < 0 || x + w > 1024 || y + h > 512 || !gl_renderer_fbo_peek(x, y, w, h, px.data()))
    return reply_error(id, "GL pipeline inactive or rect out of range");
  int dirty = 0;
  GlRectSummary up{}, pack{};
  gl_renderer_diag(&dirty, &up, &pack);
  // Four hexadecimal digits per pixel, plus 256 bytes for the fields before them and the close.
  ReplyText t(size_t(w) * size_t(h) * 4 + 256);
  if (!t.ok()) return reply_error(id, "alloc failed");
  t.add("{\"id\":%d,\"ok\":true,\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"gpu_dirty\":%d,\"pending\":[%d,%d,%d,%d,%d],"
        "\"pack\":[%d,%d,%d,%d,%d],\"hex\":\"",
        id, x, y, w, h, dirty, up.valid_or_count, up.x1, up.y1, up.x2, up.y2, pack.valid_or_count, pack.x1, pack.y1,
        pack.x2, pack.y2);
  // Zero-padded to exactly four digits with no separator, so pixel i starts at character 4 * i of
  // the hex string.
  for (uint16_t p : px) t.add("%04x", unsigned(p));
  t.add("\"}");
  t.send();
}

// The renderer keeps no timing aggregate: it answers 0 samples, and the
// reply is the "no samples" error. The success form fills what the record
// holds (frame count, primitives) and leaves the timings 0.
void cmd_frame_perf(int32_t id, const char*) {
  GlPerfAggregate all{}, wide{}, a43{};
  // The first argument selects the frames: -1 takes all of them, 1 the wide ones and 0 the 4:3
  // ones. Only the first result decides whether there is an error; an empty wide or 4:3 group is
  // reported with n 0.
  const int n_all = gl_renderer_perf_aggregate(-1, &all);
  const int n_wide = gl_renderer_perf_aggregate(1, &wide);
  const int n_43 = gl_renderer_perf_aggregate(0, &a43);
  if (n_all <= 0) return reply_error(id, "no frame_perf samples (GL timer queries unavailable, or no GL frames yet)");
  double tex_frac = 0;
  gl_renderer_perf_prim_split(&tex_frac);
  GlBatchDiag b{};
  gl_renderer_batch_diag(&b);
  // Without the test for zero frames an empty group would divide 0 by 0 and print a NaN, which is
  // not valid JSON. 3000 primitives over 60 frames give 50.
  const auto prims_avg = [](const GlPerfAggregate& a) { return a.frames ? double(a.prims) / double(a.frames) : 0.0; };
  // The literal zeros are matched to the format by position alone, so a field added or removed
  // must change both lists at the same place.
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"samples\":%d,\"wide_frames\":%d,\"frames_4_3\":%d,\"tex_frac\":%.3f,\"ws_ablate\":%d,"
      "\"batch_diag\":[%llu,%llu,%llu,%llu,%llu,%llu,%llu,%llu],\"all\":{\"total_ms_avg\":%.3f,\"total_ms_max\":%.3f,"
      "\"emu_cpu_ms_avg\":%.3f,\"present_wall_ms_avg\":%.3f,\"scene_gpu_ms_avg\":%.3f,\"scene_gpu_ms_max\":%.3f,"
      "\"present_gpu_ms_avg\":%.3f,\"present_gpu_ms_max\":%.3f,\"prims_avg\":%.0f},\"wide_16_9\":{\"n\":%d,"
      "\"total_ms_avg\":%.3f,\"emu_cpu_ms_avg\":%.3f,\"scene_gpu_ms_avg\":%.3f,\"scene_gpu_ms_max\":%.3f,"
      "\"present_gpu_ms_avg\":%.3f,\"prims_avg\":%.0f,\"per_prim_us\":%.3f,\"mirror_gpu_ms_avg\":%.3f,"
      "\"mirror_gpu_ms_max\":%.3f,\"canon_gpu_ms_avg\":%.3f,\"mirror_passes_avg\":%.1f,\"mirror_pass_us\":%.3f,"
      "\"cpu_flush_ms_avg\":%.3f,\"cpu_wide_ms_avg\":%.3f,\"batches_avg\":%.1f,\"wide_sets_avg\":%.1f,"
      "\"fbo_creates_avg\":%.2f},\"a4_3\":{\"n\":%d,\"total_ms_avg\":%.3f,\"emu_cpu_ms_avg\":%.3f,"
      "\"scene_gpu_ms_avg\":%.3f,\"scene_gpu_ms_max\":%.3f,\"present_gpu_ms_avg\":%.3f,\"prims_avg\":%.0f,"
      "\"per_prim_us\":%.3f,\"cpu_flush_ms_avg\":%.3f,\"batches_avg\":%.1f}}",
      id, n_all, int(wide.frames), int(a43.frames), tex_frac, int(gl_renderer_get_ws_ablate()), (ull)b.total,
      (ull)b.reason[0], (ull)b.reason[1], (ull)b.reason[2], (ull)b.reason[3], (ull)b.reason[4], (ull)b.reason[5],
      (ull)b.reason[6], 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, prims_avg(all), n_wide > 0 ? int(wide.frames) : 0, 0.0,
      0.0, 0.0, 0.0, 0.0, prims_avg(wide), 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0,
      n_43 > 0 ? int(a43.frames) : 0, 0.0, 0.0, 0.0, 0.0, 0.0, prims_avg(a43), 0.0, 0.0, 0.0);
}

// The bound must follow the table's length; a kind beyond it becomes "?" instead of reading past
// the array.
const char* present_kind_name(uint8_t k) {
  static const char* const names[] = {"blank", "native43", "wide", "canonical"};
  return k <= 3 ? names[k] : "?";
}

const char* gl_pres_kind_name(uint8_t k) {
  static const char* const names[] = {"vram", "wide", "cpu", "blank", "interp"};
  return k <= 4 ? names[k] : "?";
}

const char* coh_kind_name(uint8_t k) {
  static const char* const names[] = {"?",    "flush",  "fill",    "copy_src", "copy", "draw",
                                      "pack", "ensure", "present", "upload",   "peek", "diff"};
  return k <= 11 ? names[k] : "?";
}

void cmd_present_ring(int32_t id, const char* req) {
  const int32_t n = clamp_i(json_get_int(req, "n", 300), 1, 4096);
  const uint64_t total = present_ring_total();
  ReplyText t(size_t(n) * 112 + 96);
  if (!t.ok()) return reply_error(id, "alloc failed");
  t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"events\":[", id, (ull)total);
  bool first = true;
  // Walks sequence numbers oldest first: a total of 1000 with n 300 gives 700 to 999. The length
  // test stops while over 128 bytes are free for one more event and the close; stopping early
  // leaves out the newest events.
  for (uint64_t s = total > uint64_t(n) ? total - uint64_t(n) : 0; s < total && t.len() < size_t(n) * 112 - 32; ++s) {
    PresentRecord r{};
    // A record that cannot be fetched is skipped, so clients must use the sequence number in each
    // event, not its position.
    if (!present_ring_get(s, &r)) continue;
    // The three 16-bit values in the order third, first, second.
    t.add("%s[%llu,%u,\"%s\",%u,%u,%u,%u,%u,%u,%ld,%u,%u,%u]", first ? "" : ",", (ull)s, r.frame,
          present_kind_name(r.kind), r.output_width, r.width, r.height, r.gameplay, r.native43, r.fallback,
          long(r.tag_age), r.native_wide_offset, r.gte_verts, r.overhangs);
    // Cleared only after an event is added, so skipped records never leave a leading comma.
    first = false;
  }
  t.add("]}");
  t.send();
}

void cmd_gl_present_ring(int32_t id, const char* req) {
  const int32_t n = clamp_i(json_get_int(req, "n", 300), 1, 4096);
  const uint64_t total = gl_renderer_pres_total();
  ReplyText t(size_t(n) * 112 + 96);
  if (!t.ok()) return reply_error(id, "alloc failed");
  t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"now_ms\":%u,\"events\":[", id, (ull)total, unsigned(SDL_GetTicks()));
  bool first = true;
  for (uint64_t s = total > uint64_t(n) ? total - uint64_t(n) : 0; s < total && t.len() < size_t(n) * 112 - 64; ++s) {
    GlPresRecord r{};
    if (!gl_renderer_pres_get(s, &r)) continue;
    // The error code is cut to 16 bits before widening, so a negative value cannot print as a huge
    // 32-bit number.
    t.add("%s[%llu,%u,\"%s\",%u,[%d,%d,%d,%d],[%d,%d,%d,%d],[%u,%u,%u],%u,[%u,%u,%u,%u]]", first ? "" : ",", (ull)s,
          r.frame, gl_pres_kind_name(r.kind), r.ticks, r.src[0], r.src[1], r.src[2], r.src[3], r.dst[0], r.dst[1],
          r.dst[2], r.dst[3], r.window_rgb[0], r.window_rgb[1], r.window_rgb[2], unsigned(uint16_t(r.gl_error)),
          r.image_rgb[0], r.image_rgb[1], r.image_rgb[2], r.image_valid);
    first = false;
  }
  t.add("]}");
  t.send();
}

void cmd_gl_coh_ring(int32_t id, const char* req) {
  const int32_t n = clamp_i(json_get_int(req, "n", 200), 1, 8192);
  const int32_t frame_min = json_get_int(req, "frame_min", -1);
  const uint64_t total = gl_renderer_coh_total();
  const size_t size = size_t(n + 1) * 64;
  ReplyText t(size);
  if (!t.ok()) return reply_error(id, "alloc failed");
  t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"events\":[", id, (ull)total);
  bool first = true;
  // n is at least 1, so size is at least 128 and the subtraction cannot wrap.
  for (uint64_t s = total > uint64_t(n) ? total - uint64_t(n) : 0; s < total && t.len() < size - 128; ++s) {
    GlCohRecord r{};
    if (!gl_renderer_coh_get(s, &r)) continue;
    // Filters inside the window of the last n events and does not reach further back to replace
    // what it drops. The sign test comes first because -1 cast to unsigned would reject nearly
    // every frame.
    if (frame_min >= 0 && r.frame < uint32_t(frame_min)) continue;
    t.add("%s[%llu,%u,\"%s\",%d,%d,%d,%d]", first ? "" : ",", (ull)s, r.frame, coh_kind_name(r.kind), r.x1, r.y1, r.x2,
          r.y2);
    first = false;
  }
  t.add("]}");
  t.send();
}

void cmd_vk_perf(int32_t id, const char* req) {
  const int32_t count = json_get_int(req, "count", 60);
  std::vector<char> buf(49152, 0);
  // The text goes into the reply unquoted, as JSON, so an empty or failed result becomes an empty
  // array to keep the object well formed.
  if (vk_perf_json(buf.data(), int(buf.size()), count) <= 0) std::snprintf(buf.data(), buf.size(), "[]");
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"vk_perf\":%s}", id, buf.data());
}

}  // namespace

// The null entry ends the walk in find_command, so new commands go above it. The extern is needed
// because a const array would otherwise be local to this file, while s_families in the server
// refers to it.
extern const DebugCommand g_debug_render_commands[] = {
    {"gl_wide_fast", cmd_gl_wide_fast},
    {"gl_ws_ablate", cmd_gl_ws_ablate},
    {"gl_interp", cmd_gl_interp},
    {"gl_vram_diff", cmd_gl_vram_diff},
    {"gl_fbo_peek", cmd_gl_fbo_peek},
    {"frame_perf", cmd_frame_perf},
    {"present_ring", cmd_present_ring},
    {"gl_present_ring", cmd_gl_present_ring},
    {"gl_coh_ring", cmd_gl_coh_ring},
    {"vk_perf", cmd_vk_perf},
    {nullptr, nullptr},
};
