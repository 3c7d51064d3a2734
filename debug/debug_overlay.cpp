// Overlay, autocompile and load-acceleration commands: thin wrappers over
// the native-overlay loader, the code provider, the host loop's turbo
// switches and the CD drive's accelerations, plus the dump of the modified
// RAM regions that overlays are compiled from. The owners keep all state;
// switch fields act only when they are exactly 0 or 1.
#include "debug/debug_overlay.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/crc32.h"
#include "core/dirty_ram.h"
#include "core/fntrace.h"
#include "core/load_accel.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "debug/debug_reply.h"
#include "disc/cdrom.h"
#include "disc/cdrom_debug.h"
#include "disc/cdrom_speed.h"
#include "frontend/config_assembly.h"
#include "host/fast_forward.h"
#include "host/host_audio_output.h"
#include "host/host_present.h"
#include "overlay/overlay_loader.h"
#include "overlay/overlay_shadow_diff.h"
#include "platform/atomic_file.h"

namespace {

using namespace debug_reply;
using ull = unsigned long long;

constexpr uint32_t kPageSize = 4096;
constexpr uint32_t kDefaultFirstPage = 152;  // RAM offset 0x98000
constexpr size_t kRegionsBuf = 65536;
constexpr uint32_t kRamSize = 2 * 1024 * 1024;

bool is_switch(int32_t v) { return v == 0 || v == 1; }

void cmd_overlay_rescan(int32_t id, const char*) {
  overlay_loader_rescan();
  debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
}

// Every maximal run of modified pages from the first page on, written to
// <dir>/<CRC-32>.bin inside debug_out and listed in address order.
void cmd_overlay_dump(int32_t id, const char* req) {
  uint32_t first = kDefaultFirstPage;
  char lo[32];
  if (json_get_str(req, "lo", lo, sizeof lo)) first = uint32_t(std::strtoul(lo, nullptr, 0)) >> 12;
  char dir[512];
  if (!json_get_str(req, "dir", dir, sizeof dir)) std::strcpy(dir, "overlays");
  std::filesystem::path base;
  std::string error;
  if (!debug_server_confine_path(dir, &base, &error)) return debug_server_reply_path_error(id, dir, error);
  std::error_code ec;
  std::filesystem::create_directories(base, ec);  // a failure shows as missing files only

  ReplyText out(kRegionsBuf);
  if (!out.ok()) return reply_error(id, "oom");
  out.add("{\"id\":%d,\"ok\":true,\"regions\":[", id);
  const uint32_t pages = dirty_ram_get_bitmap_word_count() * 32;
  const uint8_t* ram = memory_get_ram_ptr();
  auto dirty = [](uint32_t p) { return (dirty_ram_get_bitmap_word(p / 32) >> (p % 32)) & 1u; };
  bool any = false;
  for (uint32_t p = first; p < pages;) {
    if (!dirty(p)) {
      ++p;
      continue;
    }
    uint32_t end = p;
    while (end < pages && dirty(end)) ++end;
    const uint32_t addr = p * kPageSize;
    uint32_t size = (end - p) * kPageSize;
    if (addr + size > kRamSize) size = kRamSize - addr;
    const uint32_t crc = ram ? crc32_compute(ram + addr, size) : 0;
    char name[16];
    std::snprintf(name, sizeof name, "%08X.bin", crc);
    if (ram) platform::write_file_atomic(base / name, ram + addr, size);
    out.add("%s{\"addr\":\"0x%08X\",\"size\":%u,\"crc32\":\"0x%08X\",\"file\":\"%s\"}", any ? "," : "", addr, size,
            crc, name);
    any = true;
    p = end;
  }
  out.add("]}");
  out.send();
}

void cmd_overlay_native_on(int32_t id, const char*) {
  overlay_loader_set_native_exec(1);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"native_exec\":1}", id);
}

void cmd_overlay_native_off(int32_t id, const char*) {
  overlay_loader_set_native_exec(0);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"native_exec\":0}", id);
}

void cmd_overlay_native_event_granularity(int32_t id, const char* req) {
  char mode[32];
  if (!json_get_str(req, "mode", mode, sizeof mode)) return reply_error(id, "missing mode (conservative|normal)");
  g_event_step_conservative = std::strcmp(mode, "conservative") == 0 ? 1 : 0;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"event_granularity\":\"%s\"}", id,
                        g_event_step_conservative ? "conservative" : "normal");
}

void cmd_overlay_irq_suppress_on(int32_t id, const char*) {
  overlay_loader_set_irq_suppress(1, 0);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"irq_suppress\":1}", id);
}

void cmd_overlay_irq_suppress_off(int32_t id, const char*) {
  uint64_t suppressed = 0;
  overlay_loader_get_irq_suppress(nullptr, nullptr, &suppressed);
  overlay_loader_set_irq_suppress(0, 0);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"irq_suppress\":0,\"was_suppressed\":%llu}", id, ull(suppressed));
}

void cmd_overlay_irq_ratelimit(int32_t id, const char* req) {
  int32_t n = json_get_int(req, "n", 1);
  if (n <= 0) n = 1;
  overlay_loader_set_irq_suppress(1, uint32_t(n));
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"irq_suppress\":1,\"ratelimit\":%d}", id, n);
}

void cmd_overlay_diff_on(int32_t id, const char*) {
  overlay_loader_set_diff_mode(1);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"diff_mode\":1}", id);
}

void cmd_overlay_diff_off(int32_t id, const char*) {
  overlay_loader_set_diff_mode(0);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"diff_mode\":0}", id);
}

// Without a selected provider there is nothing to ask: an error reply, not a
// null dereference.
void cmd_autocompile_run(int32_t id, const char*) {
  const CodeProvider* p = code_provider_active();
  if (!p) return reply_error(id, "no code provider selected");
  const int started = p->request ? p->request() : 0;
  char name[kJsonEscapeSize];
  json_escape_string(name, p->name);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"started\":%d,\"backend\":\"%s\"}", id, started, name);
}

void cmd_load_transitions(int32_t id, const char* req) {
  const uint64_t count = uint64_t(clamp_i(json_get_int(req, "count", 128), 1, 512));
  const uint64_t total = load_transition_total();
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"edges\":[", id, ull(total));
  bool first = true;
  for (uint64_t s = total > count ? total - count : 0; s < total; ++s) {
    LoadTransitionRecord r{};
    if (!load_transition_get(s, &r)) continue;
    debug_server_send_fmt("%s{\"seq\":%llu,\"frame\":%u,\"host_ms\":%u,\"read\":%u,\"load\":%u,\"turbo\":%u,"
                          "\"load_run\":%u}",
                          first ? "" : ",", ull(s), r.frame, r.host_ms, unsigned(r.read_active), unsigned(r.load_frame),
                          unsigned(r.turbo), unsigned(r.load_run));
    first = false;
  }
  debug_server_send_line("]}");
}

void cmd_turbo_loads(int32_t id, const char* req) {
  const int32_t n = json_get_int(req, "n", -1);
  if (is_switch(n)) g_turbo_loads_enabled = n;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"enabled\":%d,\"load_active\":%d,\"game_started\":%d,"
                        "\"turbo_frames\":%llu}",
                        id, g_turbo_loads_enabled, cdrom_load_in_progress(), fntrace_is_game_started(),
                        ull(g_turbo_loads_frames));
}

void cmd_turbo_audio_sink(int32_t id, const char* req) {
  const int32_t n = json_get_int(req, "n", -1);
  if (is_switch(n)) g_turbo_audio_sink_enabled = n;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"enabled\":%d,\"active\":%d,\"discarded_spu_frames\":%llu}", id,
                        g_turbo_audio_sink_enabled, g_turbo_audio_sink_active, ull(g_turbo_audio_sink_frames));
}

// Members written by an owner's stats function, embedded after the id.
void members_reply(int32_t id, int (*stats)(char*, int), size_t size) {
  char buf[2048];
  if (size > sizeof buf) size = sizeof buf;
  buf[0] = 0;
  if (stats(buf, int(size)) < 0) buf[0] = 0;
  if (buf[0])
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,%s}", id, buf);
  else
    debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
}

void cmd_warm_cd_route(int32_t id, const char* req) {
  const int32_t enable = json_get_int(req, "enable", -1);
  if (is_switch(enable)) cdrom_warm_route_set_enabled(enable);
  members_reply(id, cdrom_warm_route_stats_json, 512);
}

void cmd_vsync_query_hle(int32_t id, const char* req) {
  const int32_t enable = json_get_int(req, "enable", -1), horizon = json_get_int(req, "horizon", -1),
                extra = json_get_int(req, "extra", -1);
  if (is_switch(enable)) psx_vsync_query_hle_set_enabled(enable);
  if (is_switch(horizon)) psx_vsync_query_hle_set_horizon_enabled(horizon);
  if (is_switch(extra)) psx_vsync_query_hle_set_extra_horizon_enabled(extra);
  members_reply(id, psx_vsync_query_hle_stats_json, 512);
}

void cmd_cdrom_instant_rate(int32_t id, const char* req) {
  const int32_t n = json_get_int(req, "n", 0);
  if (n > 0) cdrom_set_instant_rate(n);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"instant_max_per_frame\":%d}", id, cdrom_get_instant_rate());
}

void cmd_cdrom_timing(int32_t id, const char* req) {
  if (json_get_int(req, "reset", 0) == 1) cdrom_timing_reset();
  members_reply(id, cdrom_timing_stats_json, 2048);
}

// The newest count bursts, newest first.
void cmd_cdrom_bursts(int32_t id, const char* req) {
  constexpr int kMax = 128;
  const int32_t count = clamp_i(json_get_int(req, "count", 32), 1, kMax);
  CdReadBurst all[kMax];
  const int held = cdrom_get_bursts(all, kMax);  // oldest first
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%u,\"instant_max_per_frame\":%d,\"bursts\":[", id,
                        cdrom_get_burst_total(), cdrom_get_instant_rate());
  for (int i = 0; i < count && i < held; ++i) {
    const CdReadBurst& b = all[held - 1 - i];
    debug_server_send_fmt("%s{\"start_frame\":%u,\"end_frame\":%u,\"frames\":%u,\"ms\":%llu,\"sectors\":%u,"
                          "\"rate\":%u,\"divisor\":%u}",
                          i ? "," : "", b.start_frame, b.end_frame, b.end_frame - b.start_frame + 1,
                          ull(b.end_ms - b.start_ms), b.sectors, b.rate, b.divisor);
  }
  debug_server_send_line("]}");
}

// The shadow comparison's records and first-divergence detail.
void cmd_overlay_shadow_dump(int32_t id, const char*) {
  static char text[262144];
  overlay_loader_dump_shadow(text, sizeof text);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"shadow\":%s}", id, text);
}

void cmd_overlay_shadow_detail(int32_t id, const char*) {
  static char text[8192];
  overlay_loader_dump_shadow_detail(text, sizeof text);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"detail\":%s}", id, text);
}

}  // namespace

const DebugCommand g_debug_overlay_commands[] = {
    {"overlay_rescan", cmd_overlay_rescan},
    {"overlay_dump", cmd_overlay_dump},
    {"overlay_native_on", cmd_overlay_native_on},
    {"overlay_native_off", cmd_overlay_native_off},
    {"overlay_native_event_granularity", cmd_overlay_native_event_granularity},
    {"overlay_irq_suppress_on", cmd_overlay_irq_suppress_on},
    {"overlay_irq_suppress_off", cmd_overlay_irq_suppress_off},
    {"overlay_irq_ratelimit", cmd_overlay_irq_ratelimit},
    {"overlay_diff_on", cmd_overlay_diff_on},
    {"overlay_diff_off", cmd_overlay_diff_off},
    {"autocompile_run", cmd_autocompile_run},
    {"load_transitions", cmd_load_transitions},
    {"turbo_loads", cmd_turbo_loads},
    {"turbo_audio_sink", cmd_turbo_audio_sink},
    {"warm_cd_route", cmd_warm_cd_route},
    {"vsync_query_hle", cmd_vsync_query_hle},
    {"cdrom_instant_rate", cmd_cdrom_instant_rate},
    {"cdrom_timing", cmd_cdrom_timing},
    {"cdrom_bursts", cmd_cdrom_bursts},
    {"overlay_shadow_dump", cmd_overlay_shadow_dump},
    {"overlay_shadow_detail", cmd_overlay_shadow_detail},
    {nullptr, nullptr},
};
