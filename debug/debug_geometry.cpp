// GTE, PGXP and widescreen commands: the GTE registers and its (empty)
// projection rings, the sub-pixel precision switches and the correction
// statistics, and the widescreen engine's live tuning knobs and views. Most
// of these change behaviour at once; the values are passed to their owners
// without range checks beyond the ones listed per command.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/cpu_state.h"
#include "debug/debug_reply.h"
#include "debug/debug_server.h"
#include "debug/debug_sound.h"
#include "devices/gte.h"
#include "devices/pgxp.h"
#include "frontend/frontend_control.h"
#include "gpu/gpu.h"
#include "gpu/gpu_ws.h"
#include "gpu/gpu_ws_backdrop.h"
#include "gpu/gpu_ws_bg2d.h"
#include "gpu/gpu_ws_census.h"
#include "gpu/gpu_ws_native_wide.h"
#include "gpu/ws_ui_group.h"
#include "gpu/ws_view_cone.h"
#include "render/gpu_gl_renderer.h"
#include "render/gpu_sw_renderer.h"

namespace {

using namespace debug_reply;
using ull = unsigned long long;

// The value a number field reads as when it is absent.
constexpr int32_t kAbsent = -123456789;

// The message goes into the JSON unescaped, so pass only texts without quotes, backslashes or
// control characters.
void reply_err(int32_t id, const char* msg) {
  debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"error\":\"%s\"}", id, msg);
}

// Reads the registers straight from the CPU context. Each takes at most 13 characters, so all 64
// need 832 and the 2048-byte buffer cannot fill up. That matters because snprintf returns the
// wanted length, and n running past the end would make the remaining size wrap around.
void cmd_gte_state(int32_t id, const char*) {
  const CPUState* cpu = debug_cpu_ptr;
  if (!cpu) return reply_err(id, "no cpu");
  char buf[2048];
  int n = std::snprintf(buf, sizeof buf, "{\"id\":%d,\"ok\":true,\"gte_exec\":%llu,\"gte_ctrl\":[", id,
                        ull(gte_get_exec_count()));
  for (int i = 0; i < 32; ++i)
    n += std::snprintf(buf + n, sizeof buf - size_t(n), "%s\"0x%08X\"", i ? "," : "", cpu->gte_ctrl[i]);
  n += std::snprintf(buf + n, sizeof buf - size_t(n), "],\"gte_data\":[");
  for (int i = 0; i < 32; ++i)
    n += std::snprintf(buf + n, sizeof buf - size_t(n), "%s\"0x%08X\"", i ? "," : "", cpu->gte_data[i]);
  std::snprintf(buf + n, sizeof buf - size_t(n), "]}");
  debug_server_send_line(buf);
}

// The four GTE ring commands share one shape: an entries text from the
// ring's writer, then the reply around it.
template <typename Format>
void ring_reply(int32_t id, size_t per, int32_t count, size_t entries_extra, size_t reply_extra,
                int (*dump)(char*, size_t), Format format) {
  // Both buffers grow with count. With 64 entries of 720 bytes and 256 extra, the entries get
  // 46336 bytes. reply_extra has to be larger than entries_extra, so that the header still fits
  // around a full entries text.
  const size_t esize = size_t(count) * per + entries_extra;
  char* entries = static_cast<char*>(std::malloc(esize));
  ReplyText r(size_t(count) * per + reply_extra);
  // One path covers both failures, since free accepts a null pointer.
  if (!entries || !r.ok()) {
    std::free(entries);
    return reply_err(id, "oom");
  }
  // If the writer puts nothing in the buffer, the reply still gets a valid empty list.
  entries[0] = 0;
  // The writer receives only the buffer and its size, so count works as a byte budget and not as
  // an exact number of entries. The emitted field carries the writer's own count.
  const int emitted = dump(entries, esize);
  // The formatter reads the entries text, so it has to run before the free; the send afterwards
  // uses only the reply's text.
  format(r, emitted, entries);
  std::free(entries);
  r.send();
}

// The clamp bounds the allocation as well: at 512 entries the text buffer is 368896 bytes.
void cmd_gte_ring_dump(int32_t id, const char* req) {
  const int32_t count = clamp_i(json_get_int(req, "count", 64), 1, 512);
  ring_reply(id, 720, count, 256, 512, gte_rtp_ring_dump_json, [&](ReplyText& r, int emitted, const char* e) {
    r.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"emitted\":%d,\"entries\":[%s]}", id, ull(gte_rtp_ring_total()),
          emitted, e);
  });
}

// Entries are budgeted at 420 bytes here, so the default of 64 gives a text buffer of 27136 bytes.
void cmd_gte_intpl_dump(int32_t id, const char* req) {
  const int32_t count = clamp_i(json_get_int(req, "count", 64), 1, 512);
  const int32_t offset = std::max(json_get_int(req, "offset", 0), 0);
  ring_reply(id, 420, count, 256, 512, gte_intpl_ring_dump_json, [&](ReplyText& r, int emitted, const char* e) {
    r.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"emitted\":%d,\"offset\":%d,\"entries\":[%s]}", id,
          ull(gte_intpl_ring_total()), emitted, offset, e);
  });
}

// The same scheme counted in frames at 96 bytes each: the default of 120 gives 11776 bytes. There
// is no running total in this reply.
void cmd_gte_frame_stats(int32_t id, const char* req) {
  const int32_t frames = clamp_i(json_get_int(req, "frames", 120), 1, 512);
  ring_reply(id, 96, frames, 256, 384, gte_fstat_dump_json, [&](ReplyText& r, int emitted, const char* e) {
    r.add("{\"id\":%d,\"ok\":true,\"emitted\":%d,\"frames\":[%s]}", id, emitted, e);
  });
}

// The limit is 256 here, half that of the other rings, so the text buffer is at most 184576 bytes.
void cmd_gte_latch_dump(int32_t id, const char* req) {
  const int32_t count = clamp_i(json_get_int(req, "count", 64), 1, 256);
  ring_reply(id, 720, count, 256, 384, gte_latch_dump_json, [&](ReplyText& r, int emitted, const char* e) {
    r.add("{\"id\":%d,\"ok\":true,\"latch_total\":%llu,\"emitted\":%d,\"entries\":[%s]}", id, ull(gte_latch_total()),
          emitted, e);
  });
}

// The "tolerance" member is scanned by hand: blanks, quotes and colons after
// the key are skipped; a number starting with a digit, '-' or '.' is taken,
// anything else leaves the tolerance as it is.
void scan_tolerance(const char* req) {
  // Takes the first place where the quoted key occurs in the request text, without parsing the
  // JSON around it.
  const char* p = std::strstr(req, "\"tolerance\"");
  if (!p) return;
  // 11 is the length of the key with its two quotes. The loop ends at the terminating zero, at
  // other control characters and at anything from ';' upwards, letters included. For "tolerance":
  // "0.5" it skips the quote, colon and blank and reads 0.5.
  for (p += 11; *p >= 0x20 && *p < 0x3B; ++p) {
    if (*p == ' ' || *p == '"' || *p == ':') continue;
    // strtof stops at the first character that is not part of the number, so a closing quote or
    // brace does no harm.
    if ((*p >= '0' && *p <= '9') || *p == '-' || *p == '.') pgxp_set_tolerance(std::strtof(p, nullptr));
    return;
  }
}

// Each absent field reads as -1 and leaves its switch alone, so an empty request is a pure query.
// Present fields count as on for any value above 0.
void cmd_pgxp(int32_t id, const char* req) {
  const int32_t geometry = json_get_int(req, "geometry", -1);
  const int32_t texture = json_get_int(req, "texture", -1);
  const int32_t cpu_mode = json_get_int(req, "cpu_mode", -1);
  if (geometry >= 0) {
    gte_geometry_correction_set(geometry != 0);
    // With geometry given, the texture switch is written as well: to the requested value, or back
    // to its own current one when texture is absent. That value is read after the geometry switch
    // has been set.
    gpu_texture_correction_set(texture >= 0 ? texture != 0 : gpu_texture_correction_enabled());
  } else if (texture >= 0) {
    gpu_texture_correction_set(texture != 0);
  }
  if (cpu_mode >= 0) pgxp_set_cpu_mode(cpu_mode != 0);
  // Comes before the reply, which reads the tolerance back from its owner and so shows the new
  // value.
  scan_tolerance(req);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"enabled\":%d,\"cpu_mode\":%d,\"tolerance\":%.3f,\"suppress\":%u,"
                        "\"active\":%d}",
                        id, pgxp_enabled(), pgxp_cpu_mode(), double(pgxp_tolerance()),
                        unsigned(pgxp_test_suppress_depth()), pgxp_test_active());
}

// Only collects counters and changes no setting. The outer lookups and misses come from the GTE
// statistics, while the lookups inside "pgxp" come from PgxpStats, so the two need not agree.
void cmd_geom_correction(int32_t id, const char*) {
  uint32_t lookups = 0, hits = 0, unrecorded = 0, ambiguous = 0;
  gte_geometry_correction_stats(&lookups, &hits, &unrecorded, &ambiguous);
  uint64_t tc[5] = {};
  // The reply prints the five slots in this argument order as attempts, armed, no_correction,
  // no_source and no_depth. Reordering one side alone would mislabel the numbers.
  gpu_texture_correction_stats(&tc[0], &tc[1], &tc[2], &tc[3], &tc[4]);
  PgxpStats p{};
  pgxp_get_stats(&p);
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"geometry_correction\":%d,\"geometry_vertex_hits\":%u,\"perspective_triangles\":%u,"
      "\"texcorr\":{\"attempts\":%llu,\"armed\":%llu,\"no_correction\":%llu,\"no_source\":%llu,\"no_depth\":%llu},"
      "\"lookups\":%u,\"miss_unrecorded\":%u,\"miss_ambiguous\":%u,\"pgxp\":{\"enabled\":%d,\"cpu_mode\":%d,"
      "\"tolerance\":%.3f,\"lookups\":%llu,\"dataflow_hit\":%llu,\"fallback_hit\":%llu,\"native\":%llu,"
      "\"value_mismatch\":%llu,\"trunc_reject\":%llu,\"tolerance_reject\":%llu,\"w_valid\":%llu,\"produced\":%llu,"
      "\"swc2_stores\":%llu}}",
      id, gte_geometry_correction_enabled(), hits, unsigned(gpu_texture_correction_hits()), ull(tc[0]), ull(tc[1]),
      ull(tc[2]), ull(tc[3]), ull(tc[4]), lookups, unrecorded, ambiguous, pgxp_enabled(), pgxp_cpu_mode(),
      double(pgxp_tolerance()), ull(p.lookups), ull(p.dataflow_hit), ull(p.fallback_hit), ull(p.native),
      ull(p.value_mismatch), ull(p.trunc_reject), ull(p.tolerance_reject), ull(p.w_valid), ull(p.produced),
      ull(p.swc2_stores));
}

// Both numbers are required and must be positive, so there is no query form, and a zero
// denominator never reaches the GTE.
void cmd_ws_aspect(int32_t id, const char* req) {
  const int32_t num = json_get_int(req, "num", -1), den = json_get_int(req, "den", -1);
  if (num <= 0 || den <= 0) return reply_err(id, "need num>0 den>0 (4 3 = squash off)");
  gte_set_display_aspect(num, den);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"num\":%d,\"den\":%d}", id, num, den);
}

void cmd_ws_margin(int32_t id, const char* req) {
  // Absent reads as -2 because -1 is a real request here, namely to clear the override.
  const int32_t value = json_get_int(req, "value", -2);
  if (value < -1) return reply_err(id, "missing value (>=0 to force, -1 to clear)");
  gpu_ws_set_margin_override(value);
  // Read after the override is set, so the margins in the reply are those reported once it has
  // been passed on.
  WsDebugInfo d{};
  gpu_ws_get_debug(&d);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"override\":%d,\"x_margin\":%d,\"activation_margin\":%d,\"active\":%d}",
                        id, value, d.x_margin, d.activation_margin, d.active);
}

// The field is required; any value above 0 is passed on and reported as 1.
void cmd_ws_hud_mode(int32_t id, const char* req) {
  const int32_t tag_rects = json_get_int(req, "tag_rects", -1);
  if (tag_rects < 0) return reply_err(id, "missing tag_rects (0|1)");
  gpu_ws_set_nw_hud_tag_rects(tag_rects != 0);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"tag_rects\":%d}", id, tag_rects != 0 ? 1 : 0);
}

void cmd_ws_nw(int32_t id, const char* req) {
  const int32_t on = json_get_int(req, "on", -1);
  // The number is passed on as it is, not reduced to 0 or 1; the reply shows what the getter
  // returns afterwards.
  if (on >= 0) psx_ws_set_native_wide(on);
  WsDebugInfo d{};
  gpu_ws_get_debug(&d);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"native_wide\":%d,\"mode\":%d,\"nw_extra\":%d}", id,
                        psx_ws_get_native_wide(), d.mode, d.nw_extra);
}

// Builds the reply in three pieces: an open object, the ring's members and the closing brace. The
// ring's writer must therefore produce bare members without braces around them, and return the
// length it wrote.
void cmd_ws_backdrop_ring(int32_t id, const char*) {
  constexpr int kSize = 65536;
  char* buf = static_cast<char*>(std::malloc(kSize));
  if (!buf) return reply_err(id, "alloc failed");
  int n = std::snprintf(buf, kSize, "{\"id\":%d,\"ok\":true,", id);
  // The 4 bytes held back leave room for the closing brace and the terminating zero.
  n += psx_ws_backdrop_ring_json(buf + n, kSize - n - 4);
  std::snprintf(buf + n, size_t(kSize - n), "}");
  debug_server_send_line(buf);
  std::free(buf);
}

// Assembled like the backdrop ring reply, but with a 512 KiB buffer, which is kept on the heap and
// not on the stack.
void cmd_ws_ui_groups(int32_t id, const char*) {
  constexpr int kSize = 524288;
  char* buf = static_cast<char*>(std::malloc(kSize));
  if (!buf) return reply_err(id, "alloc failed");
  int n = std::snprintf(buf, kSize, "{\"id\":%d,\"ok\":true,", id);
  n += psx_ws_ui_groups_json(buf + n, kSize - n - 4);
  std::snprintf(buf + n, size_t(kSize - n), "}");
  debug_server_send_line(buf);
  std::free(buf);
}

void cmd_ws_backdrop_margin(int32_t id, const char* req) {
  // Negative margins are meaningful, so absence needs kAbsent and not -1. A value of -1 reports
  // whole-row, 0 off and 16 widen-cols.
  const int32_t m = json_get_int(req, "m", kAbsent);
  if (m != kAbsent) g_ws_bd_margin = m;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"margin\":%d,\"mode\":\"%s\"}", id, g_ws_bd_margin,
                        g_ws_bd_margin < 0 ? "whole-row" : g_ws_bd_margin > 0 ? "widen-cols" : "off");
}

// The four fields are independent, and each is written only when it is 0 or more; there is no
// upper limit. The dbg part is read afterwards from the GL renderer's wide-frame diagnostics and
// the backdrop address globals.
void cmd_ws_backdrop_stretch(int32_t id, const char* req) {
  const int32_t on = json_get_int(req, "on", -1), pct = json_get_int(req, "pct", -1);
  const int32_t thresh = json_get_int(req, "thresh", -1), mode = json_get_int(req, "mode", -1);
  if (on >= 0) g_ws_bd_stretch_on = on;
  if (pct >= 0) g_ws_bd_stretch_pct = pct;
  if (thresh >= 0) g_ws_bd_phase_thresh = thresh;
  if (mode >= 0) g_ws_bd_phase_mode = mode;
  GlWideFrameDiag w{};
  gl_renderer_wide_frame_diag(&w);
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"on\":%d,\"pct\":%d,\"thresh\":%d,\"mode\":%d,\"dbg\":{\"applied\":%d,\"prims\":%d,"
      "\"wide_cur\":%d,\"base\":%d,\"wide_w\":%d,\"off\":%d,\"bd_lo\":\"%08x\",\"bd_hi\":\"%08x\",\"src_lo\":\"%08x\","
      "\"src_hi\":\"%08x\"}}",
      id, g_ws_bd_stretch_on, g_ws_bd_stretch_pct, g_ws_bd_phase_thresh, g_ws_bd_phase_mode, int(w.applied),
      int(w.prims), w.target_active, w.base, w.width, w.margin, g_ws_backdrop_lo, g_ws_backdrop_hi, g_bdg_src_lo,
      g_bdg_src_hi);
}

// Tunes the debug stretch and reports how much matched. It shares the on, pct and phase mode
// globals with ws_backdrop_stretch, so each command changes what the other one reports.
void cmd_ws_dbg_stretch(int32_t id, const char* req) {
  const int32_t mode = json_get_int(req, "mode", -1), pct = json_get_int(req, "pct", -1);
  uint32_t lo = 0, hi = 0, clut = 0;
  const bool has_lo = get_hex(req, "lo", &lo), has_hi = get_hex(req, "hi", &hi), has_clut = get_hex(req, "clut", &clut);
  // Any given mode, 0 included, also turns the backdrop stretch on and sets phase mode 1. The
  // earlier values are not saved, so they have to be set again through ws_backdrop_stretch.
  if (mode >= 0) {
    g_dbg_mode = mode;
    g_ws_bd_stretch_on = 1;
    g_ws_bd_phase_mode = 1;
  }
  if (pct >= 0) g_ws_bd_stretch_pct = pct;
  // Drops the segment bits, so 0x800A0000 is stored as 0x000A0000.
  if (has_lo) g_dbg_lo = lo & 0x1FFFFFFFu;
  if (has_hi) g_dbg_hi = hi & 0x1FFFFFFFu;
  // Keeps the low 16 bits only: 0x17F80 becomes 0x7F80.
  if (has_clut) g_dbg_clut = uint16_t(clut);
  GlWideFrameDiag w{};
  gl_renderer_wide_frame_diag(&w);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"mode\":%d,\"on\":%d,\"pct\":%d,\"lo\":\"%08x\",\"hi\":\"%08x\","
                        "\"clut\":\"%04x\",\"matched\":%d,\"matched_tagged\":%d,\"applied\":%d}",
                        id, g_dbg_mode, g_ws_bd_stretch_on, g_ws_bd_stretch_pct, g_dbg_lo, g_dbg_hi,
                        unsigned(g_dbg_clut), int(g_dbg_match_n), int(g_dbg_match_tagged), int(w.applied));
}

void cmd_ws_far_threshold(int32_t id, const char* req) {
  // Any number other than the kAbsent value is passed on, negative ones included.
  const int32_t t = json_get_int(req, "t", kAbsent);
  if (t != kAbsent) gte_ws_set_far_threshold(t);
  int mn = 0, mx = 0, n = 0, far = 0;
  gte_ws_get_sz_stats(&mn, &mx, &n, &far);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"threshold\":%d,\"sz_min\":%d,\"sz_max\":%d,\"sz_n\":%u,\"sz_far\":%u}",
                        id, gte_ws_get_far_threshold(), mn, mx, unsigned(n), unsigned(far));
}

// Has no query form: absent fields take their defaults, so an empty request turns the expansion on
// with 16 and 9. To switch it off, on must be given as 0.
void cmd_ws_dome(int32_t id, const char* req) {
  const int32_t on = json_get_int(req, "on", 1), num = json_get_int(req, "num", 16), den = json_get_int(req, "den", 9);
  gte_ws_set_dome_expand(on, num, den);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"on\":%d,\"num\":%d,\"den\":%d}", id, on != 0 ? 1 : 0, num, den);
}

void cmd_ws_dome_probe(int32_t id, const char* req) {
  const int32_t on = json_get_int(req, "on", -1), thr = json_get_int(req, "thr", -1);
  // Reconfigures the probe only when on is given, and then an absent thr is passed as -1. The dump
  // below runs either way, so an empty request just reads the results.
  if (on >= 0) gte_dome_probe(on, thr);
  uint32_t ra[48], cnt[48];
  int32_t msz[48];
  // Limits the returned count to 0 to 48, so that the sort and the print loop stay inside the
  // three arrays.
  const int n = std::max(0, std::min(gte_dome_probe_dump(ra, cnt, msz, 48), 48));
  // Largest count first; equal counts keep their order.
  for (int i = 1; i < n; ++i) {
    // An insertion sort that moves all three arrays together, since one index describes one
    // function. Counts 3, 7, 5 become 7, 3, 5 and then 7, 5, 3.
    const uint32_t a = ra[i], c = cnt[i];
    const int32_t m = msz[i];
    int j = i - 1;
    for (; j >= 0 && cnt[j] < c; --j) ra[j + 1] = ra[j], cnt[j + 1] = cnt[j], msz[j + 1] = msz[j];
    ra[j + 1] = a, cnt[j + 1] = c, msz[j + 1] = m;
  }
  char buf[4096];
  int len = std::snprintf(buf, sizeof buf, "{\"id\":%d,\"ok\":true,\"n\":%d,\"funcs\":[", id, n);
  // An entry takes at most 56 characters, so below 4016 the remaining 80 bytes hold one more entry
  // and the closing brackets.
  for (int i = 0; i < n && len < 4016; ++i)
    len += std::snprintf(buf + len, sizeof buf - size_t(len), "%s{\"ra\":\"0x%08X\",\"n\":%u,\"max_sz\":%d}",
                         i ? "," : "", ra[i], cnt[i], msz[i]);
  std::snprintf(buf + len, sizeof buf - size_t(len), "]}");
  debug_server_send_line(buf);
}

// The address is looked up exactly as given, with no masking. A missing address and an unknown
// site get different errors.
void cmd_ws_aspect_cone_site(int32_t id, const char* req) {
  uint32_t address = 0;
  if (!get_hex(req, "address", &address)) return reply_err(id, "missing address");
  WsConeSiteDebug d{};
  if (!gpu_ws_get_aspect_cone_site_debug(address, &d)) return reply_err(id, "aspect-cone site not configured");
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"address\":\"0x%08X\",\"calls\":%llu,\"identity_43\":%llu,"
                        "\"vanilla_keep\":%llu,\"visible_keep\":%llu,\"guard_keep\":%llu,\"hysteresis_keep\":%llu,"
                        "\"outside_reject\":%llu,\"queue_reject\":%llu}",
                        id, d.address, ull(d.calls), ull(d.identity_43), ull(d.vanilla_keep), ull(d.visible_keep),
                        ull(d.guard_keep), ull(d.hysteresis_keep), ull(d.outside_reject), ull(d.queue_reject));
}

// Has two forms: action on or off switches the recording, and start with end writes that range to
// a file. Any other action text is ignored and the request is treated as a range.
void cmd_ws_census(int32_t id, const char* req) {
  char action[16];
  if (json_get_str(req, "action", action, sizeof action)) {
    const bool on = std::strcmp(action, "on") == 0;
    if (on || std::strcmp(action, "off") == 0) {
      gpu_ws_census_set(on ? 1 : 0);
      return debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"on\":%d,\"seq\":%llu}", id, on ? 1 : 0,
                                   ull(gpu_ws_census_seq()));
    }
  }
  // Both ends are required and must not be negative; their order is not checked here.
  const int32_t start = json_get_int(req, "start", -1), end = json_get_int(req, "end", -1);
  if (start < 0 || end < 0) return reply_err(id, "missing start/end (or action on|off)");
  char out[256];
  if (!json_get_str(req, "out", out, sizeof out)) std::strcpy(out, "psx_census.csv");
  std::filesystem::path resolved;
  std::string error;
  // The path check has to come before the dump, which creates the file. The dump is then given the
  // output folder and the client's text, not the resolved path.
  if (!debug_server_confine_path(out, &resolved, &error)) return debug_server_reply_path_error(id, out, error);
  const int64_t rows = gpu_ws_census_dump_confined(uint32_t(start), uint32_t(end), debug_sound_out_dir().c_str(), out);
  // A negative row count means failure; 0 rows is still a successful dump.
  if (rows < 0) return reply_err(id, "census dump: cannot open file");
  // The path is the client's own text, so a quote or backslash in it would break the reply without
  // escaping.
  char esc[kJsonEscapeSize];
  json_escape_string(esc, out);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"rows\":%d,\"path\":\"%s\",\"seq\":%llu}", id, int(rows), esc,
                        ull(gpu_ws_census_seq()));
}

// The switch is set before the validation, so the check runs under the new setting. Without
// validate the reply shows a total of 0 and a bad value of -1, which then only means that no check
// ran.
void cmd_dovra_freshfix(int32_t id, const char* req) {
  const int32_t on = json_get_int(req, "on", -1), validate = json_get_int(req, "validate", 0);
  if (on >= 0) gpu_ws_dovra_set_freshfix(on);
  int total = 0, bad = -1;
  if (validate > 0) total = gpu_ws_dovra_validate(&bad);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"freshfix\":%d,\"last_refill_cols\":%ld,\"validate_total\":%d,"
                        "\"validate_bad\":%d}",
                        id, gpu_ws_dovra_freshfix_get(), long(gpu_ws_dovra_refill_cols()), total, bad);
}

}  // namespace

// Each row pairs a command name with its handler. The null pair marks the end of the table and
// must stay last.
const DebugCommand g_debug_geometry_commands[] = {
    {"gte_state", cmd_gte_state},
    {"gte_ring_dump", cmd_gte_ring_dump},
    {"gte_intpl_dump", cmd_gte_intpl_dump},
    {"gte_frame_stats", cmd_gte_frame_stats},
    {"gte_latch_dump", cmd_gte_latch_dump},
    {"pgxp", cmd_pgxp},
    {"geom_correction", cmd_geom_correction},
    {"ws_aspect", cmd_ws_aspect},
    {"ws_margin", cmd_ws_margin},
    {"ws_hud_mode", cmd_ws_hud_mode},
    {"ws_nw", cmd_ws_nw},
    {"ws_backdrop_ring", cmd_ws_backdrop_ring},
    {"ws_ui_groups", cmd_ws_ui_groups},
    {"ws_backdrop_margin", cmd_ws_backdrop_margin},
    {"ws_backdrop_stretch", cmd_ws_backdrop_stretch},
    {"ws_dbg_stretch", cmd_ws_dbg_stretch},
    {"ws_far_threshold", cmd_ws_far_threshold},
    {"ws_dome", cmd_ws_dome},
    {"ws_dome_probe", cmd_ws_dome_probe},
    {"ws_aspect_cone_site", cmd_ws_aspect_cone_site},
    {"ws_census", cmd_ws_census},
    {"dovra_freshfix", cmd_dovra_freshfix},
    {nullptr, nullptr},
};
