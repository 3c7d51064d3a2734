// GPU state, frame history and screenshot commands: the GPU core's display
// and drawing state, counters and histories, VRAM pixels, pictures of the
// screen written as PNG files inside debug_out, and the readers of the
// frame recorder's history, display and fingerprint rings. Apart from the
// files, the quad-capture arm, the scanline setting and the snapshot slots
// they change nothing.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/cpu_state.h"
#include "core/interrupts.h"
#include "debug/debug_frames.h"
#include "debug/debug_reply.h"
#include "debug/debug_server.h"
#include "frontend/frontend_control.h"
#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "gpu/gpu_ws.h"
#include "gpu/gpu_ws_native_wide.h"
#include "host/host_loop.h"
#include "host/host_present.h"
#include "render/gpu_gl_renderer.h"
#include "render/gpu_render.h"
#include "render/gpu_vk_renderer.h"

// Answers debug-server commands: the table at the end pairs a command name with a handler, which
// reads its arguments from the request text and sends one JSON reply, either data or an error.
// List replies grow in a ReplyText of limited size, and several loops stop early to leave room for
// the closing brackets. Picture handlers resolve the output path, collect pixels and write a PNG
// before reporting success; present_shot instead hands its path to the presenter. Ring readers
// turn a frame number into a slot and check that the slot still holds that frame. Use
// capture_quads before get_quads, and present_shot before present_shot_seq.
Gp1TraceRecord* s_gp1_trace = nullptr;
// Running total of records, which also tells whether the ring has wrapped: below kGp1TraceSize the
// used slots start at 0, and from that count on the whole ring is in use.
uint64_t s_gp1_trace_seq = 0;
// The slot after the newest record. Once the ring is full, this same slot holds the oldest record,
// so a reader going forward in time starts here.
int32_t s_gp1_trace_head = 0;

namespace {

using namespace debug_reply;
using ull = unsigned long long;

// The largest wide picture: a 640-column display with margins of up to its
// own width on each side, 512 lines, at the largest internal scale (4).
constexpr int64_t kWideMaxWidth = 4 * 640 * 3;
// Together the two limits hold a picture to 7680 by 2048, which is 15,728,640 pixels or 60 MiB at
// four bytes each. They also keep the row pitch, width times four, well inside an int.
constexpr int64_t kWideMaxHeight = 4 * 512;

// --- GPU state -------------------------------------------------------------------------------

void cmd_gpu_state(int32_t id, const char*) {
  // The structs and locals are zeroed before the getters run, so a field that a getter leaves
  // alone is reported as 0 and not as leftover stack contents.
  GpuDisplayInfo d{};
  gpu_get_display_info(&d);
  int x1 = 0, x2 = 0, y1 = 0, y2 = 0, h1 = 0, h2 = 0;
  gpu_get_crtc_debug(&x1, &x2, &y1, &y2, &h1, &h2);
  uint64_t nop = 0, fill = 0, draw = 0, env = 0, copy = 0;
  gpu_get_gp0_stats(&nop, &fill, &draw, &env, &copy);
  // Elements 0 to 3 are the drawing rectangle and are printed unsigned; 4 and 5 are the drawing
  // offset and stay signed, since an offset can be negative.
  int area[6] = {};
  gpu_get_draw_area(area);
  int split = 0, la = 0, ra = 0;
  gpu_vertical_split_debug(&split, &la, &ra);
  WsDebugInfo w{};
  gpu_ws_get_debug(&w);
  // The format string and the argument list must stay in step. 64-bit counters are cast to ull to
  // match %llu on every platform, so a new field needs its conversion, its argument and, if it is
  // 64 bits wide, the cast.
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"display_x\":%d,\"display_y\":%d,\"width\":%d,\"height\":%d,\"screen_offset_y\":%d,"
      "\"depth\":%d,\"depth24\":%d,\"disabled\":%d,\"h_display\":[%u,%u],\"v_display\":[%u,%u],\"hres1\":%u,"
      "\"hres2\":%u,\"gpustat\":\"0x%08X\",\"gp0_writes\":%llu,\"gp0_nop\":%llu,\"gp0_fill\":%llu,\"gp0_draw\":%llu,"
      "\"gp0_env\":%llu,\"gp0_copy\":%llu,\"draw_area\":[%u,%u,%u,%u],\"draw_offset\":[%d,%d],"
      "\"vertical_split\":{\"active\":%d,\"left_age\":%d,\"right_age\":%d},\"ws\":{\"configured\":%d,\"active\":%d,"
      "\"game_mode\":%d,\"present_native_43\":%d,\"x_margin\":%d,\"activation_margin\":%d,\"squash\":[%d,%d],"
      "\"mode\":%d,\"nw_extra\":%d,\"cur_frame\":%llu,\"last_tag_frame\":%u,\"last_3d_frame\":%u,\"gte_verts\":%u,"
      "\"last_world3d_frame\":%u,\"ovh_prims\":%u,\"last_ovh_frame\":%u,\"auto_ui\":{\"configured\":%d,\"dense\":%d,"
      "\"ot_rank\":%u,\"candidates\":%llu,\"transforms\":%llu},\"aspect_cone\":{\"calls\":%llu,\"identity_43\":%llu,"
      "\"vanilla_keep\":%llu,\"visible_keep\":%llu,\"guard_keep\":%llu,\"hysteresis_keep\":%llu,"
      "\"outside_reject\":%llu,\"queue_reject\":%llu,\"queue_highwater\":[%u,%u,%u]},\"terrain_angle\":{"
      "\"calls\":%llu,\"identity_43\":%llu,\"max_vanilla\":%u,\"max_widened\":%u}},\"texture_filter\":%d}",
      id, d.display_x, d.display_y, d.width, d.height, d.screen_offset_y, d.depth24 ? 24 : 15, d.depth24, d.disabled,
      unsigned(x1), unsigned(x2), unsigned(y1), unsigned(y2), unsigned(h1), unsigned(h2), gpu_read_gpustat(),
      (ull)gpu_get_gp0_count(), (ull)nop, (ull)fill, (ull)draw, (ull)env, (ull)copy, unsigned(area[0]),
      unsigned(area[1]), unsigned(area[2]), unsigned(area[3]), area[4], area[5], split, la, ra, w.configured, w.active,
      w.game_mode, w.present_native_43, w.x_margin, w.activation_margin, w.squash_num, w.squash_den, w.mode,
      w.nw_extra, (ull)w.cur_frame, w.last_tag_frame, w.last_3d_frame, w.gte_verts, w.last_world3d_frame, w.ovh_prims,
      w.last_ovh_frame, w.auto_ui_configured, w.auto_ui_dense, w.ot_rank, (ull)w.ui_candidates, (ull)w.ui_transforms,
      (ull)w.cone_calls, (ull)w.cone_identity_43, (ull)w.cone_vanilla_keep, (ull)w.cone_visible_keep,
      (ull)w.cone_guard_keep, (ull)w.cone_hysteresis_keep, (ull)w.cone_outside_reject, (ull)w.cone_queue_reject,
      w.cone_queue_highwater[0], w.cone_queue_highwater[1], w.cone_queue_highwater[2], (ull)w.angle_calls,
      (ull)w.angle_identity_43, w.angle_max_vanilla, w.angle_max_widened, gr_texture_filter());
}

// Walks the 256 possible opcode bytes and lists those with a nonzero count, so an opcode absent
// from the reply was counted zero times.
void cmd_gpu_opcodes(int32_t id, const char*) {
  ReplyText t(4096);
  if (!t.ok()) return reply_error(id, "alloc failed");
  t.add("{\"id\":%d,\"ok\":true,\"opcodes\":{", id);
  // The comma cannot depend on op, because the first opcode listed is rarely 0; this flag records
  // whether an entry has been written yet.
  bool first = true;
  for (uint32_t op = 0; op < 256; ++op)
    if (const uint32_t n = gpu_get_opcode_count(op)) {
      t.add("%s\"0x%02X\":%u", first ? "" : ",", op, n);
      first = false;
    }
  t.add("}}");
  t.send();
}

// The frame span tells a client which frames are worth asking gpu_frame_dump for. With total above
// capacity, the earliest records have been overwritten.
void cmd_gpu_ring_stats(int32_t id, const char*) {
  uint32_t oldest = 0, newest = 0;
  gpu_gp0_ring_frame_span(&oldest, &newest);
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"total\":%llu,\"capacity\":%u,\"max_words\":%u,\"oldest_frame\":%u,\"newest_frame\":%u}",
      id, (ull)gpu_gp0_ring_total(), gpu_gp0_ring_capacity(), unsigned(gpu_gp0_ring_max_words()), oldest, newest);
}

// Copies the records of one frame out of the GP0 ring into a vector sized by count, then formats
// from that copy. The copy is made first because the number of records found decides how large the
// reply buffer has to be.
void cmd_gpu_frame_dump(int32_t id, const char* req) {
  const int32_t frame = json_get_int(req, "frame", -1);
  if (frame < 0) return reply_error(id, "missing frame");
  const int32_t count = clamp_i(json_get_int(req, "count", 8192), 1, 65536);
  std::vector<Gp0RingRecord> recs;
  try {
    recs.resize(size_t(count));
  } catch (const std::bad_alloc&) {
    return reply_error(id, "alloc failed");
  }
  const int m = gpu_gp0_ring_dump_frame(uint32_t(frame), recs.data(), count);
  // Allows 400 characters a record, plus 256 for the header and closing text. With no matching
  // records the limit is 0, the loop is skipped and the reply is an empty list.
  const size_t limit = size_t(m) * 400;
  ReplyText t(limit + 256);
  if (!t.ok()) return reply_error(id, "alloc failed");
  t.add("{\"id\":%d,\"ok\":true,\"frame\":%u,\"count\":%d,\"max_words\":%u,\"entries\":[", id, uint32_t(frame), m,
        unsigned(gpu_gp0_ring_max_words()));
  // Stops at the text limit as well as at m. The count field is written beforehand, so it gives
  // the records found and can exceed the number of entries printed.
  for (int i = 0; i < m && t.len() < limit; ++i) {
    const Gp0RingRecord& r = recs[size_t(i)];
    t.add("%s{\"seq\":%u,\"op\":\"0x%02X\",\"n\":%u,\"src\":\"0x%08X\",\"ot\":%u,\"pc\":\"0x%08X\",\"func\":\"0x%08X\","
          "\"ra\":\"0x%08X\",\"w\":[",
          i ? "," : "", r.seq, r.opcode, r.word_count, r.src_addr, r.ot_rank, r.store_pc, r.func_addr, r.ra);
    // At most 12 words are printed, while n still gives the recorded word count. A record with n
    // of 16 therefore shows 12 words, and the client can tell that the list was cut.
    const int words = std::min<int>(r.word_count, 12);
    for (int k = 0; k < words && t.len() < limit + 224; ++k) t.add("%s\"0x%08X\"", k ? "," : "", r.words[k]);
    t.add("]");
    // Records with this opcode carry extra call context: a stack pointer and up to six return
    // addresses. A zero address ends the list, so unused places are not printed.
    if (r.opcode == 0x80) {
      t.add(",\"csp\":\"0x%08X\",\"bld\":[", r.stack_sp);
      for (int k = 0; k < 6 && r.stack_ra[k]; ++k) t.add("%s\"0x%08X\"", k ? "," : "", r.stack_ra[k]);
      t.add("]");
    }
    t.add("}");
  }
  t.add("]}");
  t.send();
}

// Filters the GP1 ring by frame range and sends up to count matches, oldest first, or newest first
// when newest is nonzero. In the default order a small count keeps the oldest matches, so set
// newest to see recent writes.
void cmd_gp1_dump(int32_t id, const char* req) {
  // The ring pointer stays null until the trace is set up, so this test must come before any slot
  // is read.
  if (!s_gp1_trace) return reply_error(id, "gp1 trace not initialized");
  const int32_t lo = json_get_int(req, "frame_lo", 0);
  const int32_t hi = json_get_int(req, "frame_hi", 0x7FFFFFFF);
  const int32_t count = clamp_i(json_get_int(req, "count", 4096), 1, int32_t(kGp1TraceSize));
  const bool newest = json_get_int(req, "newest", 0) != 0;
  const uint64_t total = s_gp1_trace_seq;
  const uint32_t available = total < kGp1TraceSize ? uint32_t(total) : kGp1TraceSize;
  const uint32_t start = total < kGp1TraceSize ? 0 : uint32_t(s_gp1_trace_head);
  // Bounded by the reply limit whatever the count.
  const size_t cap = count < 262144 ? size_t(count) * 512 + 256 : size_t(134217728);
  // Keeps the stop mark 256 bytes below cap in both branches. For example, count 4096 gives cap
  // 2,097,408 and limit 2,097,152, and at 262,144 or more both values are fixed.
  const size_t limit = count < 262144 ? size_t(count) * 512 : size_t(134217472);
  ReplyText t(cap);
  if (!t.ok()) return reply_error(id, "oom");
  t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%u,\"entries\":[", id, (ull)total, available);
  uint32_t emitted = 0;
  for (uint32_t k = 0; k < available && emitted < uint32_t(count) && t.len() < limit; ++k) {
    // Going backwards, kGp1TraceSize is added before 1 and k are subtracted, so the unsigned sum
    // does not drop below zero. With head 0 and k 0 this gives the last slot, kGp1TraceSize - 1.
    const uint32_t slot = newest ? (uint32_t(s_gp1_trace_head) + kGp1TraceSize - 1 - k) % kGp1TraceSize
                                 : (start + k) % kGp1TraceSize;
    const Gp1TraceRecord& r = s_gp1_trace[slot];
    // The comparison is made in 64 bits because the record holds an unsigned frame and the limits
    // are signed. Skipped records do not count towards count.
    if (int64_t(r.frame) < lo || int64_t(r.frame) > hi) continue;
    t.add("%s{\"seq\":%llu,\"val\":\"0x%08X\",\"func\":\"0x%08X\",\"pc\":\"0x%08X\",\"cpu_pc\":\"0x%08X\","
          "\"ra\":\"0x%08X\",\"sp\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"sr\":\"0x%08X\",\"epc\":\"0x%08X\","
          "\"frame\":%u}",
          emitted ? "," : "", (ull)r.seq, r.val, r.func, r.pc, r.cpu_pc, r.ra, r.sp, r.a0, r.a1, r.sr, r.epc, r.frame);
    ++emitted;
  }
  t.add("],\"emitted\":%u}", emitted);
  t.send();
}

// Lists the recorded uploads in index order. Three getters fill different parts of the same entry,
// so all of them must be called with the same i.
void cmd_a0_history(int32_t id, const char*) {
  ReplyText t(65536);
  if (!t.ok()) return debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"error\":\"OOM\"}", id);
  const int n = gpu_get_a0_count();
  t.add("{\"id\":%d,\"ok\":true,\"count\":%d,\"uploads\":[", id, n);
  // Leaves 501 characters of the 65536 for the entry being started and the closing brackets. The
  // count field is still the full number, even when the list stops here.
  for (int i = 0; i < n && t.len() <= 65035; ++i) {
    int x = 0, y = 0, w = 0, h = 0, f0 = 0, f1 = 0, words = 0, func = 0, sp = 0, ra = 0, s1 = 0, s2 = 0, a0 = 0, a1 = 0,
        frame = 0;
    uint32_t stk[10] = {};
    gpu_get_a0_history(i, &x, &y, &w, &h, &f0, &f1, &words);
    gpu_get_a0_extra(i, &func, &sp, &ra, &s1, stk);
    gpu_get_a0_src(i, &s2, &a0, &a1, &frame);
    t.add("%s{\"i\":%d,\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"fw0\":\"0x%08X\",\"fw1\":\"0x%08X\",\"words\":%d,"
          "\"func\":\"0x%08X\",\"sp\":\"0x%08X\",\"ra\":\"0x%08X\",\"s1\":\"0x%08X\",\"s2\":\"0x%08X\",\"a0\":\"0x%08X\","
          "\"a1\":\"0x%08X\",\"frame\":%u,\"stk\":[\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\","
          "\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\"]}",
          i ? "," : "", i, x, y, w, h, uint32_t(f0), uint32_t(f1), words, uint32_t(func), uint32_t(sp), uint32_t(ra),
          uint32_t(s1), uint32_t(s2), uint32_t(a0), uint32_t(a1), uint32_t(frame), stk[0], stk[1], stk[2], stk[3],
          stk[4], stk[5], stk[6], stk[7], stk[8], stk[9]);
  }
  t.add("]}");
  t.send();
}

void cmd_c0_history(int32_t id, const char*) {
  ReplyText t(8192);
  if (!t.ok()) return reply_error(id, "alloc failed");
  const int n = gpu_get_c0_count();
  t.add("{\"id\":%d,\"ok\":true,\"count\":%d,\"reads\":[", id, n);
  // Stops 300 characters before the end of the 8192, enough for one more entry and the closing
  // brackets; count may therefore exceed the reads listed.
  for (int i = 0; i < n && t.len() < 7892; ++i) {
    int x = 0, y = 0, w = 0, h = 0, func = 0, sp = 0, s1 = 0, f0 = 0, f1 = 0, reads = 0;
    gpu_get_c0_history(i, &x, &y, &w, &h, &func, &sp, &s1, &f0, &f1, &reads);
    t.add("%s{\"i\":%d,\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"func\":\"0x%08X\",\"sp\":\"0x%08X\",\"s1\":\"0x%08X\","
          "\"fw0\":\"0x%08X\",\"fw1\":\"0x%08X\",\"reads\":%d}",
          i ? "," : "", i, x, y, w, h, uint32_t(func), uint32_t(sp), uint32_t(s1), uint32_t(f0), uint32_t(f1), reads);
  }
  t.add("]}");
  t.send();
}

// Arming only asks for a capture: nothing is returned here, and the quads are fetched later with
// get_quads.
void cmd_capture_quads(int32_t id, const char*) {
  gpu_arm_shaded_quad_capture();
  debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
}

void cmd_get_quads(int32_t id, const char*) {
  const GpuShadedQuadRecord* q = nullptr;
  const int n = gpu_get_shaded_quad_capture(&q);
  ReplyText t(8192);
  if (!t.ok()) return reply_error(id, "alloc failed");
  t.add("{\"id\":%d,\"ok\":true,\"count\":%d,\"quads\":[", id, n);
  // q stays null if the getter supplies no array, and the list is then empty whatever n says. The
  // text stop keeps 256 characters free for the last quad and the ending.
  for (int i = 0; q && i < n && t.len() < 7936; ++i)
    t.add("%s{\"v\":[%d,%d,%d,%d,%d,%d,%d,%d],\"c\":[\"0x%06X\",\"0x%06X\",\"0x%06X\",\"0x%06X\"]}", i ? "," : "",
          q[i].x[0], q[i].y[0], q[i].x[1], q[i].y[1], q[i].x[2], q[i].y[2], q[i].x[3], q[i].y[3], q[i].color[0],
          q[i].color[1], q[i].color[2], q[i].color[3]);
  t.add("]}");
  t.send();
}

// Sends a rectangle of 16-bit VRAM pixels as one run of hex digits, four per pixel, row after row
// with no separators. The client cuts it into rows using the returned w, which may be smaller than
// the one it asked for.
void cmd_vram_peek(int32_t id, const char* req) {
  const int32_t x = json_get_int(req, "x", 0), y = json_get_int(req, "y", 0);
  const int32_t w = clamp_i(json_get_int(req, "w", 8), 1, 128), h = clamp_i(json_get_int(req, "h", 1), 1, 128);
  // Four digits per pixel plus room for the header. The largest request, 128 by 128, needs 65,536
  // digits.
  ReplyText t(size_t(w) * size_t(h) * 4 + 160);
  if (!t.ok()) return reply_error(id, "alloc failed");
  t.add("{\"id\":%d,\"ok\":true,\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"hex\":\"", id, x, y, w, h);
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i) {
      // x and y come from the request unchecked, so the sums are made in 64 bits, where they
      // cannot overflow.
      const int64_t px = int64_t(x) + i, py = int64_t(y) + j;
      const bool in = px >= 0 && px < 1024 && py >= 0 && py < 512;
      // Pixels outside the 1024 by 512 area are sent as 0000 without calling the getter, so rows
      // keep their length. With x 1020 and w 8, the first four pixels are real and the last four
      // are filler.
      t.add("%04x", in ? unsigned(gpu_vram_peek(int(px), int(py))) : 0u);
    }
  t.add("\"}");
  t.send();
}

void cmd_vblank_rate(int32_t id, const char*) {
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"cycle_paced_raise\":%llu,\"delivered\":%llu,\"pollhack_raise\":%llu,\"doff_min\":%d,"
      "\"doff_max\":%d,\"doff_cnt\":%u}",
      id, (ull)g_vblank_raise_count, (ull)g_vblank_deliver_count, (ull)g_pollhack_vblank_count, g_doff_min_last,
      g_doff_max_last, uint32_t(g_doff_cnt_last));
}

// Reads the present setting, replaces the parts the request names and stores both together. A
// missing argument arrives as -1 and leaves its part as it was, so a request without arguments
// just reports the setting.
void cmd_scanline(int32_t id, const char* req) {
  const int32_t on = json_get_int(req, "on", -1), pct = json_get_int(req, "pct", -1);
  float strength = 0;
  int flag = psx_video_get_scanlines(&strength);
  if (on >= 0) flag = on != 0;
  // A percentage outside 0 to 100 is ignored, not clamped: pct 150 leaves the old strength in
  // force.
  if (pct >= 0 && pct <= 100) strength = float(pct) / 100.0f;
  psx_video_set_scanlines(flag, strength);
  // Reads the setting back so that the reply shows what is in force after the call and not what
  // was asked for.
  flag = psx_video_get_scanlines(&strength);
  // Adding 0.5 rounds to the nearest percent. Without it, a strength that a float stores slightly
  // low would be cut to the percent below.
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"scanlines\":%d,\"strength_pct\":%d}", id, flag,
                        int(100.0f * strength + 0.5f));
}

// --- Pictures -----------------------------------------------------------------------------------

// 0xAARRGGBB pixels to RGB bytes; empty when memory is short.
std::vector<uint8_t> argb_to_rgb(const uint32_t* px, size_t n) {
  std::vector<uint8_t> rgb;
  try {
    rgb.resize(n * 3);
  } catch (const std::bad_alloc&) {
    return {};
  }
  for (size_t i = 0; i < n; ++i) {
    // Takes the bytes from the top down and drops the alpha: 0xFF102030 becomes 10, 20, 30 in hex.
    rgb[i * 3] = uint8_t(px[i] >> 16);
    rgb[i * 3 + 1] = uint8_t(px[i] >> 8);
    rgb[i * 3 + 2] = uint8_t(px[i]);
  }
  return rgb;
}

// Turns an allocation failure into false, so handlers can send an error instead of letting the
// exception escape. The zero fill means pixels a renderer does not touch come out black.
bool alloc_pixels(std::vector<uint32_t>* v, size_t n) {
  try {
    v->assign(n, 0);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Builds the picture pixel by pixel through gpu_display_pixel_rgb at the console's own resolution,
// so it does not depend on the internal scale or the wide margins.
void cmd_screenshot_file(int32_t id, const char* req) {
  GpuDisplayInfo d{};
  gpu_get_display_info(&d);
  if (d.disabled || d.width <= 0 || d.height <= 0) return reply_error(id, "display disabled");
  std::filesystem::path path;
  std::string shown;
  // On false, debug_out_path has already sent the error, so the handler just returns; a second
  // reply here would answer the same id twice.
  if (!debug_out_path(id, req, "path", "psx_screenshot.png", &path, &shown)) return;
  // The renderer syncs have to come before the pixel loop, so that it reads up-to-date contents. A
  // 24-bit display skips them.
  if (!d.depth24) {
    gl_renderer_sync_cpu();
    vk_renderer_sync_cpu();
  }
  const int w = std::min(d.width, 640), h = std::min(d.height, 512);
  std::vector<uint8_t> rgb;
  try {
    rgb.resize(size_t(w) * size_t(h) * 3);
  } catch (const std::bad_alloc&) {
    return reply_error(id, "alloc failed");
  }
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &rgb[(size_t(y) * size_t(w) + size_t(x)) * 3];
      gpu_display_pixel_rgb(&d, x, y, &p[0], &p[1], &p[2]);
    }
  if (const char* why = debug_out_write_png(path, rgb.data(), w, h)) return reply_error(id, why);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"path\":\"%s\",\"width\":%u,\"height\":%u}", id,
                        debug_out_escaped(shown).c_str(), unsigned(w), unsigned(h));
}

// Asks the renderer for the displayed area at its internal scale, and falls back to the plain size
// if that does not give a full picture. The scale in the reply tells the client which one it got.
void cmd_screenshot_hires(int32_t id, const char* req) {
  GpuDisplayInfo d{};
  gpu_get_display_info(&d);
  if (d.disabled || d.width <= 0 || d.height <= 0) return reply_error(id, "display disabled");
  if (d.depth24) return reply_error(id, "24bpp scanout (unsupported)");
  std::filesystem::path path;
  std::string shown;
  if (!debug_out_path(id, req, "path", "psx_screenshot_hires.png", &path, &shown)) return;
  // A scale below 1 is raised to 1, which also guarantees that the buffer is large enough for the
  // unscaled fallback.
  int s = std::max(gr_scale(), 1);
  const int w = std::min(d.width, 640), h = std::min(d.height, 512);
  int W = s * w, H = s * h;
  std::vector<uint32_t> px;
  if (!alloc_pixels(&px, size_t(W) * size_t(H))) return reply_error(id, "alloc failed");
  // The pitch is in bytes, and the result is compared with the full pixel count. At scale 2, a 320
  // by 240 display must return 640 * 480 = 307,200; anything less leads to the fallback, which
  // needs 76,800.
  if (gr_render_display_hires(px.data(), W * 4, d.display_x, d.display_y, w, h) < W * H) {
    if (gr_render_display(px.data(), w * 4, d.display_x, d.display_y, w, h) < w * h)
      return reply_error(id, "no display surface");
    // The fallback packed its rows at width w from the start of the same buffer, so the size used
    // for the conversion, the PNG and the reply has to change with it.
    s = 1;
    W = w;
    H = h;
  }
  const std::vector<uint8_t> rgb = argb_to_rgb(px.data(), size_t(W) * size_t(H));
  if (rgb.empty()) return reply_error(id, "alloc failed");
  if (const char* why = debug_out_write_png(path, rgb.data(), W, H)) return reply_error(id, why);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"path\":\"%s\",\"width\":%u,\"height\":%u,\"scale\":%d}", id,
                        debug_out_escaped(shown).c_str(), unsigned(W), unsigned(H), s);
}

// Writes the displayed buffer together with its side margins. It needs a backend with wide support
// and a nonzero margin at this moment, and replies with an error otherwise instead of taking a
// normal picture.
void cmd_wide_shot(int32_t id, const char* req) {
  gl_renderer_sync_cpu();
  if (!gr_wide_supported()) return reply_error(id, "active backend has no wide compositor");
  const int extra = ws_nw_extra();
  if (extra <= 0) return reply_error(id, "native-wide not engaged (extra=0; need a wide game frame)");
  GpuDisplayInfo d{};
  gpu_get_display_info(&d);
  if (d.disabled || d.width <= 0 || d.height <= 0) return reply_error(id, "display disabled");
  std::filesystem::path path;
  std::string shown;
  if (!debug_out_path(id, req, "path", "psx_wide.png", &path, &shown)) return;
  const int s = std::max(gr_scale(), 1);
  // extra is the total number of added columns, not the number per side. Scale 2, width 320 and
  // extra 108 give 856 across. The products are 64-bit so that the limit check sees the true size
  // before anything is allocated or narrowed to int.
  const int64_t W = int64_t(s) * (d.width + extra), H = int64_t(s) * d.height;
  if (W > kWideMaxWidth || H > kWideMaxHeight) return reply_error(id, "wide picture too large");
  std::vector<uint32_t> px;
  if (!alloc_pixels(&px, size_t(W * H))) return reply_error(id, "alloc failed");
  if (gr_render_wide_display(px.data(), int(W) * 4, d.display_x, d.display_y, d.height) <= 0)
    return reply_error(id, "no wide surface for displayed buffer");
  const std::vector<uint8_t> rgb = argb_to_rgb(px.data(), size_t(W * H));
  if (rgb.empty()) return reply_error(id, "alloc failed");
  if (const char* why = debug_out_write_png(path, rgb.data(), int(W), int(H))) return reply_error(id, why);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"path\":\"%s\",\"width\":%d,\"height\":%d}", id,
                        debug_out_escaped(shown).c_str(), int(W), int(H));
}

// Dumps the whole wide surface chosen by base_x, whose size is not known beforehand; the renderer
// fills a buffer of fixed capacity and reports w and h.
void cmd_wide_full(int32_t id, const char* req) {
  const int32_t base_x = json_get_int(req, "base_x", 0);
  std::filesystem::path path;
  std::string shown;
  if (!debug_out_path(id, req, "path", "psx_wide_full.png", &path, &shown)) return;
  gl_renderer_sync_cpu();
  // Capacity in pixels, not bytes: 4,194,304 pixels take 16 MiB.
  constexpr int kCap = 4194304;
  std::vector<uint32_t> px;
  if (!alloc_pixels(&px, kCap)) return reply_error(id, "alloc failed");
  int w = 0, h = 0;
  // The reported size is checked against the capacity, in 64 bits, because the conversion below
  // reads w * h pixels and must not run past the buffer.
  if (gr_wide_dump_full(px.data(), kCap, &w, &h, base_x) <= 0 || w <= 0 || h <= 0 || int64_t(w) * h > kCap)
    return reply_error(id, "no wide surface (SW backend? native-wide engaged?)");
  const std::vector<uint8_t> rgb = argb_to_rgb(px.data(), size_t(w) * size_t(h));
  if (rgb.empty()) return reply_error(id, "alloc failed");
  if (const char* why = debug_out_write_png(path, rgb.data(), w, h)) return reply_error(id, why);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"path\":\"%s\",\"width\":%d,\"height\":%d}", id,
                        debug_out_escaped(shown).c_str(), w, h);
}

// Chooses the wide picture whenever margins are engaged, otherwise the plain one. The default file
// name follows that choice, psx_wide.png or psx_screenshot.png, so clients should use the path in
// the reply.
void cmd_screenshot(int32_t id, const char* req) {
  if (gr_wide_supported() && ws_nw_extra() > 0) return cmd_wide_shot(id, req);
  cmd_screenshot_file(id, req);
}

// Shows a fixed 512 by 240 area of VRAM starting at column 0 and row y, whether or not it is being
// displayed. This lets a client look at a buffer that is not on screen.
void cmd_dump_buffer(int32_t id, const char* req) {
  const int32_t y0 = json_get_int(req, "y", 0);
  std::filesystem::path path;
  std::string shown;
  if (!debug_out_path(id, req, "path", "psx_buffer.png", &path, &shown)) return;
  gl_renderer_sync_cpu();
  vk_renderer_sync_cpu();
  std::vector<uint8_t> rgb;
  try {
    rgb.resize(512 * 240 * 3);
  } catch (const std::bad_alloc&) {
    return reply_error(id, "alloc failed");
  }
  // A made-up display description steers gpu_display_pixel_rgb to the wanted area. The fields not
  // set below stay zero, so depth24 is off and the area is read as 15-bit pixels.
  GpuDisplayInfo d{};
  d.display_x = 0;
  d.display_y = y0;
  d.width = 512;
  d.height = d.frame_height = 240;
  for (int y = 0; y < 240; ++y)
    for (int x = 0; x < 512; ++x) {
      uint8_t* p = &rgb[(size_t(y) * 512 + size_t(x)) * 3];
      gpu_display_pixel_rgb(&d, x, y, &p[0], &p[1], &p[2]);
    }
  if (const char* why = debug_out_write_png(path, rgb.data(), 512, 240)) return reply_error(id, why);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"path\":\"%s\",\"y\":%d}", id, debug_out_escaped(shown).c_str(), y0);
}

// Hands a checked path to the presenter instead of writing the picture itself. Folders are created
// only after the other checks have passed, so those refusals leave nothing behind on disk.
void cmd_present_shot(int32_t id, const char* req) {
  namespace fs = std::filesystem;
  fs::path path;
  std::string shown;
  if (!debug_out_path(id, req, "path", "psx_present_shot.png", &path, &shown)) return;
  constexpr const char* kUnavailable =
      "present_shot unavailable (headless, or the Vulkan backend which has no present readback)";
  if (!present_shot_available()) return reply_error(id, kUnavailable);
  // The presenter is handed the path below its folder (debug_out beside the
  // executable, as named: when debug_out is a link, opening the file follows
  // it to where the path was confined), and takes at most 511 characters.
  std::error_code ec;
  const fs::path dir = present_shot_dir();
  // path is compared with the folder's canonical form, since a link in the folder's name would
  // otherwise make a path inside it look foreign. The next test looks at ec and at emptiness
  // before it reads the first component.
  const fs::path rel = path.lexically_relative(fs::canonical(dir, ec));
  if (ec || rel.empty() || *rel.begin() == "..")
    return debug_server_reply_path_error(id, shown.c_str(), "path outside debug_out");
  const fs::path staged = (dir / rel).lexically_normal();
  if (staged.string().size() > 511)
    return debug_server_reply_path_error(id, shown.c_str(), "resolved path longer than 511 characters");
  // Its folders are made here, as for the other pictures; the ones made are
  // taken away again should the presenter refuse after all.
  std::vector<fs::path> made;
  // Must run before the folders are created, while the missing ones can still be told apart. For
  // a/b/x.png with neither folder present, it records b and then a. symlink_status makes a
  // dangling link count as existing, so it is not recorded for removal.
  for (fs::path p = path.parent_path(); !p.empty() && !fs::exists(fs::symlink_status(p, ec)); p = p.parent_path())
    made.push_back(p);
  const auto unmake = [&] {
    for (const fs::path& p : made) fs::remove(p, ec);  // deepest first, and only while empty
  };
  // The comma expression first removes the recorded folders and then sends the error; both
  // refusals from here on need that order.
  if (!debug_out_make_parents(path)) return unmake(), reply_error(id, "cannot open file");
  if (!present_shot_request(staged.c_str())) return unmake(), reply_error(id, kUnavailable);
  // The reply says staged, not written: success here means the presenter accepted the request. The
  // client can follow it up with present_shot_seq, which returns the counter again with the
  // outcome flag.
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"path\":\"%s\",\"staged\":true,\"seq\":%d}", id,
                        debug_out_escaped(shown).c_str(), int(present_shot_seq()));
}

void cmd_present_shot_seq(int32_t id, const char*) {
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"seq\":%d,\"wrote\":%d}", id, int(present_shot_seq()),
                        present_shot_ok());
}

// --- Frame history ------------------------------------------------------------------------------

uint64_t history_oldest() { return s_history_count > kFrameHistorySize ? s_history_count - kFrameHistorySize : 0; }

// The record of frame f when it is retained and its slot holds it.
const FrameHistoryRecord* retained(int64_t f) {
  // The negative test comes before the casts to unsigned, where a negative frame would turn into a
  // huge one.
  if (!s_frame_history || f < 0 || uint64_t(f) < history_oldest() || uint64_t(f) >= s_history_count) return nullptr;
  const FrameHistoryRecord& r = s_frame_history[uint64_t(f) % kFrameHistorySize];
  // Being in range is not enough: the slot's own frame number must match too, so a slot holding
  // another frame is not passed off as this one.
  return r.frame == uint32_t(f) ? &r : nullptr;
}

// With nothing recorded, oldest and newest are both 0, just as when frame 0 alone is held; count
// tells the two cases apart.
void cmd_history(int32_t id, const char*) {
  const uint64_t count = s_history_count;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"count\":%llu,\"oldest\":%llu,\"newest\":%llu}", id, (ull)count,
                        (ull)history_oldest(), (ull)(count ? count - 1 : 0));
}

void cmd_get_frame(int32_t id, const char* req) {
  const int32_t f = json_get_int(req, "frame", -1);
  if (f < 0) return reply_error(id, "missing frame");
  // Repeats the range test made inside retained so that the client gets separate errors: a frame
  // outside the history here, and a slot holding another frame below.
  if (!s_frame_history || uint64_t(f) < history_oldest() || uint64_t(f) >= s_history_count)
    return reply_error(id, "frame not in buffer");
  const FrameHistoryRecord* r = retained(f);
  if (!r) return reply_error(id, "frame record mismatch");
  ReplyText t(8192);
  if (!t.ok()) return reply_error(id, "alloc failed");
  t.add("{\"id\":%d,\"ok\":true,\"frame\":%u,\"verify_pass\":%d,\"diff_count\":%d,\"cop0_sr\":\"0x%08X\","
        "\"cop0_cause\":\"0x%08X\",\"cop0_epc\":\"0x%08X\",\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\","
        "\"display\":{\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"disabled\":%d},\"pad_buttons\":\"0x%04X\","
        "\"sio_stat\":\"0x%04X\",\"sio_ctrl\":\"0x%04X\",\"dispatch_count\":%u,\"total_dispatches\":%llu,"
        "\"last_func\":\"%s\",\"gpr\":[",
        id, r->frame, r->verify_pass, r->diff_count, r->sr, r->cause, r->epc, r->i_stat, r->i_mask, r->disp_x,
        r->disp_y, r->disp_w, r->disp_h, r->disp_disabled, r->pad_buttons, r->sio_stat, r->sio_ctrl, r->dispatch_count,
        (ull)r->total_dispatches, r->last_func);
  for (int i = 0; i < 32; ++i) t.add("%s\"0x%08X\"", i ? "," : "", r->gpr[i]);
  t.add("]}");
  t.send();
}

// Serves both range commands. The true form uses spelled-out keys and marks a missing frame with
// an object; the false form uses short keys, adds the interrupt mask and dispatch count, and
// writes null. An end before start gives an empty list.
void frame_series(int32_t id, const char* req, bool compact_range) {
  const int32_t start = json_get_int(req, "start", -1), end = json_get_int(req, "end", -1);
  if (start < 0 || end < 0) return reply_error(id, "missing start/end");
  // A request spans fewer than 200 frames (10..209 is refused).
  if (int64_t(end) - start >= 199) return reply_error(id, "max 200 frames per request");
  // Room for 200 entries of 256 or 320 characters, plus 256 for the rest. Raising the frame limit
  // above means raising these sizes as well.
  ReplyText t(compact_range ? 51456 : 64256);
  if (!t.ok()) return reply_error(id, "alloc failed");
  t.add(compact_range ? "{\"id\":%d,\"ok\":true,\"frames\":[" : "{\"id\":%d,\"ok\":true,\"ts\":[", id);
  // Every requested frame gets an entry, present or not, so the entry at index i belongs to frame
  // start + i.
  for (int32_t f = start; f <= end; ++f) {
    const char* sep = f == start ? "" : ",";
    const FrameHistoryRecord* r = retained(f);
    if (compact_range) {
      if (r)
        t.add("%s{\"frame\":%u,\"verify\":%d,\"sr\":\"0x%08X\",\"i_stat\":\"0x%08X\",\"pad\":\"0x%04X\"}", sep,
              r->frame, r->verify_pass, r->sr, r->i_stat, r->pad_buttons);
      else
        t.add("%s{\"frame\":%d,\"available\":false}", sep, f);
    } else if (r) {
      t.add("%s{\"f\":%u,\"v\":%d,\"sr\":\"0x%08X\",\"ist\":\"0x%08X\",\"imk\":\"0x%08X\",\"pad\":\"0x%04X\",\"dc\":%u}",
            sep, r->frame, r->verify_pass, r->sr, r->i_stat, r->i_mask, r->pad_buttons, r->dispatch_count);
    } else {
      t.add("%snull", sep);
    }
  }
  t.add("]}");
  t.send();
}

void cmd_frame_range(int32_t id, const char* req) { frame_series(id, req, true); }
void cmd_frame_timeseries(int32_t id, const char* req) { frame_series(id, req, false); }

// Scans from the oldest retained frame upwards and stops at the first one whose verify_pass is 0.
// A failure that has already left the ring cannot be found, so a frame of -1 speaks only for the
// retained span.
void cmd_first_failure(int32_t id, const char*) {
  // The null test sits in the loop condition, so a history that was never allocated ends in the
  // no-failure reply.
  for (uint64_t f = history_oldest(); s_frame_history && f < s_history_count; ++f) {
    const FrameHistoryRecord* r = retained(int64_t(f));
    if (r && r->verify_pass == 0)
      return debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%u,\"diff_count\":%d}", id, r->frame,
                                   r->diff_count);
  }
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":-1,\"message\":\"no failures found\"}", id);
}

void cmd_set_snapshot(int32_t id, const char* req) {
  const int32_t slot = json_get_int(req, "slot", -1);
  if (slot < 0 || slot > 3) return reply_error(id, "invalid slot (0-3)");
  uint32_t addr = 0;
  if (!get_hex(req, "addr", &addr)) return reply_error(id, "missing addr");
  s_snapshot_addrs[slot] = addr;
  // Address 0 switches the slot off, so clearing a slot is done by setting it to 0; address 0
  // itself cannot be watched.
  s_snapshot_active[slot] = addr != 0;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"slot\":%d,\"addr\":\"0x%08X\"}", id, slot, addr);
}

void cmd_get_snapshots(int32_t id, const char*) {
  ReplyText t(512);
  t.add("{\"id\":%d,\"ok\":true,\"snapshots\":[", id);
  for (int i = 0; i < 4; ++i)
    t.add("%s{\"slot\":%d,\"addr\":\"0x%08X\",\"active\":%d}", i ? "," : "", i, s_snapshot_addrs[i],
          s_snapshot_active[i]);
  t.add("]}");
  t.send();
}

// Scans all slots, because valid entries need not be consecutive frames. If the ring was not
// started or holds nothing, valid is 0 and both frame numbers are 0 without meaning anything.
void cmd_display_ring_stats(int32_t id, const char*) {
  int valid = 0;
  uint32_t lo = 0, hi = 0;
  for (uint32_t i = 0; s_disp_ring_px && i < kDisplayRingSize; ++i) {
    const DisplayRingEntry& e = s_disp_ring[i];
    if (!e.valid) continue;
    // The first valid entry sets both ends whatever its number; otherwise the starting value of 0
    // would stay as the oldest frame.
    if (!valid || e.frame < lo) lo = e.frame;
    if (!valid || e.frame > hi) hi = e.frame;
    ++valid;
  }
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"capacity\":%d,\"valid\":%d,\"oldest_frame\":%u,\"newest_frame\":%u}",
                        id, int(kDisplayRingSize), valid, lo, hi);
}

// The checks both display-ring readers share: the slot of the frame, or
// null after the error reply. The path is confined to debug_out.
const DisplayRingEntry* display_slot(int32_t id, const char* req, std::filesystem::path* path, std::string* shown,
                                     int32_t* frame) {
  *frame = json_get_int(req, "frame", -1);
  if (*frame < 0) return reply_error(id, "missing frame"), nullptr;
  char buf[512];
  // buf serves only to find out whether a path was given, since these commands have no default
  // file name. The path itself is resolved further down by debug_out_path.
  if (!json_get_str(req, "path", buf, sizeof buf)) return reply_error(id, "missing path"), nullptr;
  if (!s_disp_ring_px) return reply_error(id, "display ring not started"), nullptr;
  // Masking picks the same slot as a modulo only while kDisplayRingSize is a power of two. With a
  // size of 64, frames 5 and 69 share slot 5.
  const DisplayRingEntry& e = s_disp_ring[uint32_t(*frame) & (kDisplayRingSize - 1)];
  // Frames that share a slot overwrite one another, so the stored number decides whether the
  // requested frame is still there.
  if (!e.valid || e.frame != uint32_t(*frame)) return reply_error(id, "frame not in display ring"), nullptr;
  if (!debug_out_path(id, req, "path", nullptr, path, shown)) return nullptr;
  return &e;
}

// Converts the pixels stored in the ring, not the current VRAM, so the picture shows the display
// as it was captured for that frame.
void cmd_display_ring_get(int32_t id, const char* req) {
  std::filesystem::path path;
  std::string shown;
  int32_t frame = 0;
  const DisplayRingEntry* e = display_slot(id, req, &path, &shown, &frame);
  if (!e) return;
  if (e->depth24) return reply_error(id, "frame is 24bpp scanout (unsupported)");
  const size_t n = size_t(e->width) * e->height;
  std::vector<uint8_t> rgb;
  try {
    rgb.resize(n * 3);
  } catch (const std::bad_alloc&) {
    return reply_error(id, "alloc failed");
  }
  for (size_t i = 0; i < n; ++i) {
    const uint16_t p = e->pixels[i];
    // Red is in the low five bits, then green, then blue. The shift by 3 leaves the low bits zero,
    // so full intensity 31 becomes 248: 0x001F gives 248, 0, 0.
    rgb[i * 3] = uint8_t((p & 0x1F) << 3);
    rgb[i * 3 + 1] = uint8_t(((p >> 5) & 0x1F) << 3);
    rgb[i * 3 + 2] = uint8_t(((p >> 10) & 0x1F) << 3);
  }
  if (const char* why = debug_out_write_png(path, rgb.data(), e->width, e->height)) return reply_error(id, why);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%d,\"path\":\"%s\",\"width\":%u,\"height\":%u}", id, frame,
                        debug_out_escaped(shown).c_str(), e->width, e->height);
}

// Writes the VRAM copy kept with the frame as raw data without a header: 1024 * 512 pixels of two
// bytes, 1,048,576 bytes in all, which is the 524,288 words named in the reply.
void cmd_display_ring_aux(int32_t id, const char* req) {
  std::filesystem::path path;
  std::string shown;
  int32_t frame = 0;
  const DisplayRingEntry* e = display_slot(id, req, &path, &shown, &frame);
  if (!e) return;
  // The folders are made first; if that fails the write is not attempted, and both failures give
  // the same error.
  if (!debug_out_make_parents(path) || !debug_out_write_file(path, e->vram, 1024 * 512 * 2))
    return reply_error(id, "cannot open file");
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%d,\"path\":\"%s\",\"vram_words\":%u}", id, frame,
                        debug_out_escaped(shown).c_str(), 524288u);
}

// Sends per-frame hashes and counters, oldest first, so that two runs can be compared to find the
// first frame where they differ. A small count keeps the oldest matches; to reach later frames,
// set frame_lo.
void cmd_frame_fingerprint(int32_t id, const char* req) {
  const int32_t count = clamp_i(json_get_int(req, "count", 1024), 1, int32_t(kFingerprintRingSize));
  const int32_t lo = json_get_int(req, "frame_lo", -1), hi = json_get_int(req, "frame_hi", -1);
  // Without a ring the total is taken as 0, so available is 0 and the loop never touches the null
  // pointer.
  const uint64_t total = s_fp_ring ? s_fp_total : 0;
  const uint32_t available = total < kFingerprintRingSize ? uint32_t(total) : kFingerprintRingSize;
  // Once the ring is full, the head slot holds the oldest record; before that, the records start
  // at slot 0.
  const uint32_t start = total < kFingerprintRingSize ? 0 : s_fp_head;
  ReplyText t(size_t(count) * 224 + 512);
  if (!t.ok()) return reply_error(id, "oom");
  t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%u,\"entries\":[", id, (ull)total, available);
  int emitted = 0;
  for (uint32_t k = 0; k < available && emitted < count; ++k) {
    const FingerprintRecord& r = s_fp_ring[(start + k) % kFingerprintRingSize];
    // A limit of -1 is open. The signs are tested before the casts, because -1 cast to unsigned
    // would be the largest frame number; the next line covers an upper limit given alone.
    if (lo >= 0 && (r.frame < uint32_t(lo) || (hi >= 0 && r.frame > uint32_t(hi)))) continue;
    if (lo < 0 && hi >= 0 && r.frame > uint32_t(hi)) continue;
    t.add("%s{\"frame\":%u,\"wr\":\"0x%016llx\",\"pc\":\"0x%016llx\",\"wc\":%llu,\"mmio\":\"0x%016llx\",\"mc\":%llu,"
          "\"sp\":\"0x%016llx\",\"sc\":%llu,\"cyc\":%llu}",
          emitted ? "," : "", r.frame, (ull)r.wr_hash, (ull)r.pc_hash, (ull)r.write_count, (ull)r.mmio_hash,
          (ull)r.mmio_count, (ull)r.sp_hash, (ull)r.sp_count, (ull)r.cycle);
    ++emitted;
  }
  t.add("]}");
  t.send();
}

}  // namespace

// extern is needed because a const array at namespace scope is otherwise private to its source
// file. The null pair marks the end of the table and must stay last, so add new commands above it.
extern const DebugCommand g_debug_gpu_commands[] = {
    {"gpu_state", cmd_gpu_state},
    {"gpu_opcodes", cmd_gpu_opcodes},
    {"gpu_ring_stats", cmd_gpu_ring_stats},
    {"gpu_frame_dump", cmd_gpu_frame_dump},
    {"gp1_dump", cmd_gp1_dump},
    {"a0_history", cmd_a0_history},
    {"c0_history", cmd_c0_history},
    {"capture_quads", cmd_capture_quads},
    {"get_quads", cmd_get_quads},
    {"vram_peek", cmd_vram_peek},
    {"vblank_rate", cmd_vblank_rate},
    {"scanline", cmd_scanline},
    {"screenshot", cmd_screenshot},
    {"screenshot_file", cmd_screenshot_file},
    {"screenshot_hires", cmd_screenshot_hires},
    {"wide_shot", cmd_wide_shot},
    {"wide_full", cmd_wide_full},
    {"dump_buffer", cmd_dump_buffer},
    {"present_shot", cmd_present_shot},
    {"present_shot_seq", cmd_present_shot_seq},
    {"history", cmd_history},
    {"get_frame", cmd_get_frame},
    {"frame_range", cmd_frame_range},
    {"frame_timeseries", cmd_frame_timeseries},
    {"first_failure", cmd_first_failure},
    {"set_snapshot", cmd_set_snapshot},
    {"get_snapshots", cmd_get_snapshots},
    {"display_ring_stats", cmd_display_ring_stats},
    {"display_ring_get", cmd_display_ring_get},
    {"display_ring_aux", cmd_display_ring_aux},
    {"frame_fingerprint", cmd_frame_fingerprint},
    {nullptr, nullptr},
};
