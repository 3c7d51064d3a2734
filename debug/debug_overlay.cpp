// Overlay, autocompile and load-acceleration commands: thin wrappers over
// the native-overlay loader, the code provider, the host loop's turbo
// switches and the CD drive's accelerations, plus the dump of the modified
// RAM regions that overlays are compiled from. The owners keep all state;
// switch fields act only when they are exactly 0 or 1.
#include "debug/debug_overlay.h"

#include <cstdio>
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
#include "core/interrupts.h"
#include "overlay/data_shards.h"
#include "overlay/overlay_autocompile.h"
#include "overlay/overlay_capture.h"
#include "overlay/overlay_loader.h"
#include "overlay/overlay_shadow_diff.h"
#include "debug/debug_frames.h"

namespace {

using namespace debug_reply;
using ull = unsigned long long;

// Serves debug requests that inspect or steer overlay loading, native execution, load turbo and CD
// timing. A typical handler reads its fields, applies a change if a valid one was given, and then
// reports the state, so the same command serves as both setter and query. Short answers go out
// directly, long ones are built in a ReplyText, and JSON that an owner writes itself is inserted
// without quotes or escaping. Several handlers keep large static text buffers that each call
// overwrites. The two that write to a path from the request confine it before creating anything.
constexpr uint32_t kPageSize = 4096;
constexpr uint32_t kDefaultFirstPage = 152;  // RAM offset 0x98000
// Ample for the region list: 2 MiB has 512 pages, so at most 256 separate runs, and an entry takes
// about 80 characters, which comes to some 20 KB.
constexpr size_t kRegionsBuf = 65536;
constexpr uint32_t kRamSize = 2 * 1024 * 1024;

// Also what makes a field optional: callers read it with a default of -1, which fails this test
// and leaves the setting as it is.
bool is_switch(int32_t v) { return v == 0 || v == 1; }

// Runs the loader's scan before replying, so the answer means the call has returned.
void cmd_overlay_rescan(int32_t id, const char*) {
  overlay_loader_rescan();
  debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
}

// Every maximal run of modified pages from the first page on, written to
// <dir>/<CRC-32>.bin inside debug_out and listed in address order.
void cmd_overlay_dump(int32_t id, const char* req) {
  uint32_t first = kDefaultFirstPage;
  uint64_t lo = 0;
  // lo is a byte offset into RAM and is rounded down to its page: 0xA1234 gives page 161, which
  // starts at 0xA1000.
  if (get_num(req, "lo", &lo)) first = uint32_t(lo) >> 12;
  char dir[512];
  if (!json_get_str(req, "dir", dir, sizeof dir)) std::strcpy(dir, "overlays");
  std::filesystem::path base;
  std::string error;
  // Has to come before create_directories and the writes, because dir is text from the request. On
  // refusal nothing has been created.
  if (!debug_server_confine_path(dir, &base, &error)) return debug_server_reply_path_error(id, dir, error);
  std::error_code ec;
  std::filesystem::create_directories(base, ec);  // a failure shows as missing files only

  ReplyText out(kRegionsBuf);
  if (!out.ok()) return reply_error(id, "oom");
  out.add("{\"id\":%d,\"ok\":true,\"regions\":[", id);
  // Each bitmap word covers 32 pages, one bit per page, lowest bit first.
  const uint32_t pages = dirty_ram_get_bitmap_word_count() * 32;
  const uint8_t* ram = memory_get_ram_ptr();
  // Page 161 is bit 1 of word 5.
  auto dirty = [](uint32_t p) { return (dirty_ram_get_bitmap_word(p / 32) >> (p % 32)) & 1u; };
  bool any = false;
  for (uint32_t p = first; p < pages;) {
    if (!dirty(p)) {
      ++p;
      continue;
    }
    // end stops one past the last modified page, so pages 160 to 162 give end 163, address 0xA0000
    // and size 0x3000.
    uint32_t end = p;
    while (end < pages && dirty(end)) ++end;
    const uint32_t addr = p * kPageSize;
    uint32_t size = (end - p) * kPageSize;
    // Cuts a run that would pass the end of the 2 MiB, so that the CRC and the file stay within
    // RAM.
    if (addr + size > kRamSize) size = kRamSize - addr;
    // Without a RAM pointer the regions are still listed, with a CRC of zero and no file written.
    const uint32_t crc = ram ? crc32_compute(ram + addr, size) : 0;
    char name[16];
    // Naming by content means that two regions with identical bytes share one file, while the
    // reply still lists each with its own address.
    std::snprintf(name, sizeof name, "%08X.bin", crc);
    if (ram) debug_out_write_file(base / name, ram + addr, size);
    out.add("%s{\"addr\":\"0x%08X\",\"size\":%u,\"crc32\":\"0x%08X\",\"file\":\"%s\"}", any ? "," : "", addr, size,
            crc, name);
    any = true;
    // The page at end is either unmodified or past the last one, so no page is listed twice.
    p = end;
  }
  out.add("]}");
  out.send();
}

// Turns native execution on in the loader; the 1 in the reply is the value just requested, not one
// read back.
void cmd_overlay_native_on(int32_t id, const char*) {
  overlay_loader_set_native_exec(1);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"native_exec\":1}", id);
}

// Counterpart of cmd_overlay_native_on, with the same fixed form of reply.
void cmd_overlay_native_off(int32_t id, const char*) {
  overlay_loader_set_native_exec(0);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"native_exec\":0}", id);
}

void cmd_overlay_native_event_granularity(int32_t id, const char* req) {
  char mode[32];
  if (!json_get_str(req, "mode", mode, sizeof mode)) return reply_error(id, "missing mode (conservative|normal)");
  // Only the exact text conservative selects the fine steps. Any other text, including a different
  // case, selects normal, so the reply's event_granularity shows what took effect.
  g_event_step_conservative = std::strcmp(mode, "conservative") == 0 ? 1 : 0;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"event_granularity\":\"%s\"}", id,
                        g_event_step_conservative ? "conservative" : "normal");
}

// Passes 0 as the second argument, the one that cmd_overlay_irq_ratelimit fills with its n, so
// this also replaces a rate limit set earlier.
void cmd_overlay_irq_suppress_on(int32_t id, const char*) {
  overlay_loader_set_irq_suppress(1, 0);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"irq_suppress\":1}", id);
}

void cmd_overlay_irq_suppress_off(int32_t id, const char*) {
  uint64_t suppressed = 0;
  // Read before suppression is switched off, so that was_suppressed is the count as it stood while
  // still on. The null arguments are values not needed here.
  overlay_loader_get_irq_suppress(nullptr, nullptr, &suppressed);
  overlay_loader_set_irq_suppress(0, 0);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"irq_suppress\":0,\"was_suppressed\":%llu}", id, ull(suppressed));
}

void cmd_overlay_irq_ratelimit(int32_t id, const char* req) {
  int32_t n = json_get_int(req, "n", 1);
  // Zero would be the plain suppression of cmd_overlay_irq_suppress_on, so zero and negative
  // values become 1. The reply shows the adjusted number.
  if (n <= 0) n = 1;
  overlay_loader_set_irq_suppress(1, uint32_t(n));
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"irq_suppress\":1,\"ratelimit\":%d}", id, n);
}

// Sets the loader's diff mode to 1; cmd_overlay_diff_off sets it back to 0.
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
  // A provider may leave request null, which counts as nothing started. The reply is still ok, so
  // a caller has to look at started.
  const int started = p->request ? p->request() : 0;
  char name[kJsonEscapeSize];
  json_escape_string(name, p->name);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"started\":%d,\"backend\":\"%s\"}", id, started, name);
}

// Streams the newest transitions in sequence order, from 1 to 512 of them. total counts all
// recorded so far, including those that can no longer be fetched.
void cmd_load_transitions(int32_t id, const char* req) {
  const uint64_t count = uint64_t(clamp_i(json_get_int(req, "count", 128), 1, 512));
  const uint64_t total = load_transition_total();
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"edges\":[", id, ull(total));
  bool first = true;
  // The comparison avoids an unsigned wrap when fewer than count exist. With total 1000 and count
  // 128 the range is 872 to 999; with total 50 it starts at 0.
  for (uint64_t s = total > count ? total - count : 0; s < total; ++s) {
    LoadTransitionRecord r{};
    // Records that cannot be fetched are left out, so the comma follows first and not the sequence
    // number.
    if (!load_transition_get(s, &r)) continue;
    debug_server_send_fmt("%s{\"seq\":%llu,\"frame\":%u,\"host_ms\":%u,\"read\":%u,\"load\":%u,\"turbo\":%u,"
                          "\"load_run\":%u}",
                          first ? "" : ",", ull(s), r.frame, r.host_ms, unsigned(r.read_active), unsigned(r.load_frame),
                          unsigned(r.turbo), unsigned(r.load_run));
    first = false;
  }
  debug_server_send_line("]}");
}

// Without n, or with a value other than 0 or 1, this only reports. The reply reads the variables
// after the change, so enabled is the value now in force.
void cmd_turbo_loads(int32_t id, const char* req) {
  const int32_t n = json_get_int(req, "n", -1);
  if (is_switch(n)) g_turbo_loads_enabled = n;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"enabled\":%d,\"load_active\":%d,\"game_started\":%d,"
                        "\"turbo_frames\":%llu}",
                        id, g_turbo_loads_enabled, cdrom_load_in_progress(), fntrace_is_game_started(),
                        ull(g_turbo_loads_frames));
}

// Works like cmd_turbo_loads. enabled is the setting, while active tells whether the sink is in
// use at this moment.
void cmd_turbo_audio_sink(int32_t id, const char* req) {
  const int32_t n = json_get_int(req, "n", -1);
  if (is_switch(n)) g_turbo_audio_sink_enabled = n;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"enabled\":%d,\"active\":%d,\"discarded_spu_frames\":%llu}", id,
                        g_turbo_audio_sink_enabled, g_turbo_audio_sink_active, ull(g_turbo_audio_sink_frames));
}

// Members written by an owner's stats function, embedded after the id.
void members_reply(int32_t id, int (*stats)(char*, int), size_t size) {
  // stats must write bare members without outer braces, such as "a":1,"b":2, because the text is
  // placed after the ok member. The size given is capped at this buffer's own.
  char buf[2048];
  if (size > sizeof buf) size = sizeof buf;
  buf[0] = 0;
  // A negative result discards whatever was partly written. Empty text then takes the shorter
  // reply below, since a comma with no member after it would not be valid JSON.
  if (stats(buf, int(size)) < 0) buf[0] = 0;
  if (buf[0])
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,%s}", id, buf);
  else
    debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
}

// Applies the switch first, so the statistics in the reply already reflect it.
void cmd_warm_cd_route(int32_t id, const char* req) {
  const int32_t enable = json_get_int(req, "enable", -1);
  if (is_switch(enable)) cdrom_warm_route_set_enabled(enable);
  members_reply(id, cdrom_warm_route_stats_json, 512);
}

// The three switches are independent: a request may carry any subset, and those missing or not
// exactly 0 or 1 keep their setting.
void cmd_vsync_query_hle(int32_t id, const char* req) {
  const int32_t enable = json_get_int(req, "enable", -1), horizon = json_get_int(req, "horizon", -1),
                extra = json_get_int(req, "extra", -1);
  if (is_switch(enable)) psx_vsync_query_hle_set_enabled(enable);
  if (is_switch(horizon)) psx_vsync_query_hle_set_horizon_enabled(horizon);
  if (is_switch(extra)) psx_vsync_query_hle_set_extra_horizon_enabled(extra);
  members_reply(id, psx_vsync_query_hle_stats_json, 512);
}

// An absent, zero or negative n leaves the rate unchanged. The reply asks the drive for its
// current rate instead of echoing n.
void cmd_cdrom_instant_rate(int32_t id, const char* req) {
  const int32_t n = json_get_int(req, "n", 0);
  if (n > 0) cdrom_set_instant_rate(n);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"instant_max_per_frame\":%d}", id, cdrom_get_instant_rate());
}

void cmd_cdrom_timing(int32_t id, const char* req) {
  // The reset precedes the reading, so a request with reset 1 returns the figures after clearing,
  // not the ones it discarded.
  if (json_get_int(req, "reset", 0) == 1) cdrom_timing_reset();
  members_reply(id, cdrom_timing_stats_json, 2048);
}

// The newest count bursts, newest first.
void cmd_cdrom_bursts(int32_t id, const char* req) {
  constexpr int kMax = 128;
  const int32_t count = clamp_i(json_get_int(req, "count", 32), 1, kMax);
  CdReadBurst all[kMax];
  // Fetches as many as the array holds even for a small count, because the newest bursts are at
  // the end of the result.
  const int held = cdrom_get_bursts(all, kMax);  // oldest first
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%u,\"instant_max_per_frame\":%d,\"bursts\":[", id,
                        cdrom_get_burst_total(), cdrom_get_instant_rate());
  for (int i = 0; i < count && i < held; ++i) {
    // Reads backwards from the last held burst: with 5 held, i 0 is all[4] and i 4 is all[0].
    const CdReadBurst& b = all[held - 1 - i];
    // Both end frames belong to the burst, so frames 100 to 102 count as 3, whereas ms is a plain
    // difference of times.
    debug_server_send_fmt("%s{\"start_frame\":%u,\"end_frame\":%u,\"frames\":%u,\"ms\":%llu,\"sectors\":%u,"
                          "\"rate\":%u,\"divisor\":%u}",
                          i ? "," : "", b.start_frame, b.end_frame, b.end_frame - b.start_frame + 1,
                          ull(b.end_ms - b.start_ms), b.sectors, b.rate, b.divisor);
  }
  debug_server_send_line("]}");
}

// A text copied for a JSON string: every backslash doubled, and with quotes
// also every double quote escaped; at most max characters are written.
void escape_into(char* out, size_t max, const char* src, bool quotes) {
  // n counts characters written, not read. The closing NUL comes on top, so out needs max + 1
  // bytes.
  size_t n = 0;
  for (; *src && n < max; ++src) {
    const bool esc = *src == '\\' || (quotes && *src == '"');
    // An escape pair is written whole or not at all, since a lone backslash at the end would
    // escape the closing quote. With max 3, a text of a, b, backslash, c stops after ab.
    if (esc && n + 2 > max) break;
    if (esc) out[n++] = '\\';
    out[n++] = *src;
  }
  out[n] = 0;
}

// Builds one JSON object from several loader and interrupt queries. The first part leaves the
// object open, each later part starts with a comma, and the image_warm part closes it, so new
// members belong before that last one.
void cmd_overlay_loader_status(int32_t id, const char*) {
  int active = 0, registered = 0, regions_checked = 0, checked_n = 0, file_found = 0;
  char cache_dir[512], game_id[64];
  uint32_t checked[8], last_crc = 0;
  overlay_loader_get_status(&active, &registered, &regions_checked, cache_dir, sizeof cache_dir, game_id,
                            sizeof game_id, checked, 8, &checked_n, &last_crc, &file_found);
  // Sizes for escape_into are its limit plus one for the NUL. A path or message that grows past
  // its limit when escaped is cut there.
  char dir_esc[766], msg_esc[511], game_esc[kJsonEscapeSize];
  escape_into(dir_esc, 765, cache_dir, false);
  escape_into(msg_esc, 510, overlay_loader_last_msg(), true);
  json_escape_string(game_esc, game_id);
  ReplyText out(4096);
  if (!out.ok()) return reply_error(id, "oom");
  out.add("{\"id\":%d,\"ok\":true,\"active\":%d,\"registered\":%d,\"regions_checked\":%d,\"last_crc\":\"0x%08X\","
          "\"file_found\":%d,\"cache_dir\":\"%s\",\"game_id\":\"%s\",\"last_msg\":\"%s\"",
          id, active, registered, regions_checked, last_crc, file_found, dir_esc, game_esc, msg_esc);
  // The checked member is left out altogether when no CRC is listed.
  if (checked_n > 0) {
    out.add(",\"checked\":[");
    for (int i = 0; i < checked_n; ++i) out.add("%s\"0x%08X\"", i ? "," : "", checked[i]);
    out.add("]");
  }
  int modules = 0;
  uint32_t invalidations = 0, no_manifest = 0, wpc = 0, waddr = 0, wsize = 0, loads = 0, revalidations = 0;
  uint64_t native = 0, interp = 0, stale = 0;
  // Some counters are published under other names: modules appears as regions and no_manifest as
  // unregistered_funcs. The print order also differs from the argument order here, so match them
  // by variable.
  overlay_loader_get_counters(&modules, &invalidations, &no_manifest, &native, &interp, &stale, &wpc, &waddr, &wsize,
                              &loads, &revalidations);
  out.add(",\"regions\":%d,\"loads\":%u,\"invalidations\":%u,\"revalidations\":%u,\"unregistered_funcs\":%u,"
          "\"dispatch_native\":%llu,\"dispatch_interp_fallback\":%llu,\"stale_blocked\":%llu,"
          "\"last_write_pc\":\"0x%08X\",\"last_write_addr\":\"0x%08X\",\"last_write_size\":%u",
          modules, loads, invalidations, revalidations, no_manifest, ull(native), ull(interp), ull(stale), wpc, waddr,
          wsize);
  int r0_valid = 0;
  uint32_t r1 = 0, r2 = 0, r3 = 0, r4 = 0, r5 = 0, r6 = 0, r7 = 0;
  // r1 to r7 are printed in this same order, from r0_writes_since_invalid to last_reval_crc, so
  // both lists have to change together.
  overlay_loader_get_reload_debug(&r0_valid, &r1, &r2, &r3, &r4, &r5, &r6, &r7);
  out.add(",\"r0_valid\":%d,\"r0_writes_since_invalid\":%u,\"r0_fn_lo\":\"0x%08X\",\"r0_fn_hi\":\"0x%08X\","
          "\"r0_crc_live\":\"0x%08X\",\"reval_attempts\":%u,\"reval_crc_miss\":%u,\"last_reval_crc\":\"0x%08X\","
          "\"gen_fastpath\":%llu,\"range_links\":%d,\"range_index_overflow\":%d,\"lazy_manifests\":%d,"
          "\"lazy_manifest_overflow\":%d,\"candidate_overflow\":%llu,\"pair_aliases\":%llu",
          r0_valid, r1, r2, r3, r4, r5, r6, r7, ull(overlay_loader_gen_fastpath()), overlay_loader_range_link_count(),
          overlay_loader_range_index_overflow(), overlay_loader_lazy_manifest_count(),
          overlay_loader_lazy_manifest_overflow(), ull(overlay_loader_candidate_overflow()),
          ull(overlay_loader_pair_aliases()));
  uint64_t d[6] = {};
  // The six positions correspond in order to the irq_ members printed below, from irq_need_defer
  // to irq_skip_nested.
  psx_interrupt_delivery_diag(&d[0], &d[1], &d[2], &d[3], &d[4], &d[5]);
  out.add(",\"irq_need_defer\":%llu,\"irq_need_delivery\":%llu,\"irq_skip_none\":%llu,\"irq_skip_sr\":%llu,"
          "\"irq_skip_cooldown\":%llu,\"irq_skip_nested\":%llu",
          ull(d[0]), ull(d[1]), ull(d[2]), ull(d[3]), ull(d[4]), ull(d[5]));
  // The two values are loaded one after the other, so they need not come from the same instant.
  out.add(",\"image_warm_loaded\":%ld,\"image_warm_pending\":%ld}", long(g_overlay_image_warm_loaded.load()),
          long(g_overlay_image_warm_pending.load()));
  out.send();
}

// Without pc, all candidates are dumped and lazy is ignored. With pc, a nonzero lazy selects the
// lazy entries at that address, and otherwise its ordinary candidates are dumped.
void cmd_overlay_candidates(int32_t id, const char* req) {
  // Static to keep 64 KiB off the stack; each call overwrites the text of the one before.
  static char text[65536];
  uint32_t pc = 0;
  const bool have_pc = get_hex(req, "pc", &pc);
  const int32_t lazy = json_get_int(req, "lazy", 0);
  if (!have_pc)
    overlay_loader_dump_candidates(text, sizeof text);
  else if (lazy != 0)
    overlay_loader_dump_lazy_at(pc, text, sizeof text);
  else
    overlay_loader_dump_candidates_at(pc, text, sizeof text);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"candidates\":%s}", id, text);
}

void cmd_overlay_native_block(int32_t id, const char* req) {
  uint32_t addr = 0;
  // Read before anything is cleared, so a bad addr can be refused with the block list still
  // intact.
  const bool has_addr = get_hex(req, "addr", &addr);
  // Clearing comes before adding, so a request with both clear and addr leaves that single address
  // in the list.
  if (json_get_int(req, "clear", 0) != 0) overlay_loader_native_block_clear();
  if (has_addr) overlay_loader_native_block_add(addr);
  uint32_t list[64];
  const int count = overlay_loader_native_block_list(list, 64);
  // 64 addresses of 13 characters each, comma included, take 832 bytes; the rest is for the other
  // members.
  ReplyText out(1200);
  if (!out.ok()) return reply_error(id, "oom");
  out.add("{\"id\":%d,\"ok\":true,\"count\":%d,\"hits\":%llu,\"blocked\":[", id, count,
          ull(overlay_loader_native_block_hits()));
  // Limited by the array as well as by count, so a count above 64 is reported but only 64
  // addresses are read.
  for (int i = 0; i < count && i < 64; ++i) out.add("%s\"0x%08X\"", i ? "," : "", list[i]);
  out.add("]}");
  out.send();
}

void cmd_overlay_native_ring(int32_t id, const char*) {
  // Allocated on the first call and kept for the life of the process. The initializer runs only
  // once, so if that allocation fails, later calls also answer oom.
  static char* text = static_cast<char*>(std::malloc(2097152));
  if (!text) return reply_error(id, "oom");
  const int len = overlay_loader_dump_native_ring(text, 2097152);
  // Sized from the text actually produced, with 128 bytes for the wrapper. A negative length is
  // sent as a null ring.
  ReplyText out(len >= 0 ? size_t(len) + 128 : 128);
  if (!out.ok()) return reply_error(id, "oom");
  out.add("{\"id\":%d,\"ok\":true,\"ring\":%s}", id, len >= 0 ? text : "null");
  out.send();
}

// Sets the probe address if one is given, then reports the probe's state, so a call without addr
// polls the one already set.
void cmd_overlay_cps_probe(int32_t id, const char* req) {
  uint32_t addr = 0;
  if (get_hex(req, "addr", &addr)) overlay_loader_cps_probe_set(addr);
  uint32_t probe = 0, found = 0;
  uint64_t count = 0;
  int index = 0, nranges = 0, validation = 0, outcome = 0, containing = 0;
  overlay_loader_cps_probe_get(&probe, &count, &found, &index, &nranges, &validation, &outcome, &containing);
  // The members do not follow the getter's order: index is sent as ci, containing as
  // cands_in_range and validation as crc_matched.
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"probe_pc\":\"0x%08X\",\"count\":%llu,\"chosen_addr\":\"0x%08X\","
                        "\"ci\":%d,\"chosen_nranges\":%d,\"cands_in_range\":%d,\"crc_matched\":%d,\"outcome\":%d}",
                        id, probe, ull(count), found, index, nranges, containing, validation, outcome);
}

// Writes the capture file first and then reports how many entries the capture holds.
void cmd_overlay_capture_dump(int32_t id, const char*) {
  overlay_capture_write_json();
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"capture_entries\":%d}", id, overlay_capture_count());
}

void cmd_overlay_fp_dump(int32_t id, const char* req) {
  char path[512];
  if (!json_get_str(req, "path", path, sizeof path)) std::strcpy(path, "overlay_fp.json");
  std::filesystem::path file;
  std::string error;
  // The confined path is the one written to, while the reply repeats the text from the request.
  // The parent directory is created only after this check, so a refused path leaves no trace.
  if (!debug_server_confine_path(path, &file, &error)) return debug_server_reply_path_error(id, path, error);
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  const int entries = overlay_loader_write_fp_file(file.c_str());
  char esc[kJsonEscapeSize];
  json_escape_string(esc, path);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"file\":\"%s\",\"entries\":%d}", id, esc, entries);
}

// Combines the capture's counters and gates with the compiler's own status object. These are
// separate queries, so the members may come from slightly different moments.
void cmd_autocompile_status(int32_t id, const char*) {
  int enabled = 0, active = 0, write_state = 0, job_pending = 0, provider_pending = 0;
  uint32_t triggers = 0, backoff = 0, futile = 0, job_attempts = 0, provider_attempts = 0;
  uint64_t pressure = 0;
  overlay_autocapture_get_status(&enabled, &triggers, &pressure);
  overlay_autocapture_get_futility(&backoff, &futile);
  overlay_autocapture_get_gates(&active, &write_state, &job_pending, &job_attempts, &provider_pending,
                                &provider_attempts);
  const uint64_t since = overlay_autocapture_ms_since_sample();
  // Reported only while capture is enabled and no sample has been taken for more than 30 seconds:
  // 30000 ms still gives 0 and 30001 gives 1.
  const int wedged = enabled && since > 30000 ? 1 : 0;
  char gate[kJsonEscapeSize];
  json_escape_string(gate, overlay_autocapture_gate_name());
  static char compile[4096];
  // The status goes into the reply unquoted, so an empty object stands in when there is none and
  // the JSON stays well formed.
  if (autocompile_status_json(compile, sizeof compile) <= 0) std::strcpy(compile, "{}");
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"autocapture_enabled\":%d,\"triggers\":%u,\"futile_skips\":%u,\"backoff_mult\":%u,"
      "\"last_pressure\":%llu,\"last_insns_pressure\":%llu,\"autocapture\":{\"wedged\":%d,\"gate\":\"%s\","
      "\"ms_since_sample\":%llu,\"capture_active\":%d,\"write_state\":%d,\"write_job_pending\":%d,"
      "\"write_job_attempts\":%u,\"provider_pending\":%d,\"provider_attempts\":%u},\"compile\":%s}",
      id, enabled, triggers, futile, backoff, ull(pressure), ull(overlay_autocapture_last_insns_delta()), wedged, gate,
      ull(since), active, write_state, job_pending, job_attempts, provider_pending, provider_attempts, compile);
}

// Adapts ds_stats_json, which takes its size as size_t, to the function type members_reply
// expects.
int shard_stats(char* buf, int size) { return ds_stats_json(buf, size_t(size)); }

// Same pattern as cmd_warm_cd_route: an optional switch, then the owner's statistics.
void cmd_data_shards(int32_t id, const char* req) {
  const int32_t enable = json_get_int(req, "enable", -1);
  if (is_switch(enable)) ds_set_enabled(enable);
  members_reply(id, shard_stats, 1024);
}

void cmd_cd_overwrite(int32_t id, const char*) {
  // One copy of the record supplies the count and both the first and last overwrite, so they are
  // printed from the same reading.
  const CdIntOverwrites o = cdrom_get_int_overwrites();
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"overwrites\":%u,\"first\":{\"prev_int\":%u,\"new_int\":%u,\"frame\":%u},"
                        "\"last\":{\"prev_int\":%u,\"new_int\":%u,\"frame\":%u}}",
                        id, o.count, o.first_prev, o.first_new, o.first_frame, o.last_prev, o.last_new, o.last_frame);
}

// The shadow comparison's records and first-divergence detail.
void cmd_overlay_shadow_dump(int32_t id, const char*) {
  // Static because 256 KiB is too much to put on many thread stacks. The dump has to be complete
  // JSON, as it is inserted unquoted.
  static char text[262144];
  overlay_loader_dump_shadow(text, sizeof text);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"shadow\":%s}", id, text);
}

// Sends the detail as a reply of its own, apart from the larger record dump, in the same unquoted
// form.
void cmd_overlay_shadow_detail(int32_t id, const char*) {
  static char text[8192];
  overlay_loader_dump_shadow_detail(text, sizeof text);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"detail\":%s}", id, text);
}

}  // namespace

// Request names and their handlers, closed by a null row as in the memory-card table. A handler
// without a row here cannot be reached, since all of them are local to this file.
const DebugCommand g_debug_overlay_commands[] = {
    {"overlay_rescan", cmd_overlay_rescan},
    {"overlay_loader_status", cmd_overlay_loader_status},
    {"overlay_candidates", cmd_overlay_candidates},
    {"overlay_dump", cmd_overlay_dump},
    {"overlay_native_on", cmd_overlay_native_on},
    {"overlay_native_off", cmd_overlay_native_off},
    {"overlay_native_block", cmd_overlay_native_block},
    {"overlay_native_ring", cmd_overlay_native_ring},
    {"overlay_native_event_granularity", cmd_overlay_native_event_granularity},
    {"overlay_cps_probe", cmd_overlay_cps_probe},
    {"overlay_capture_dump", cmd_overlay_capture_dump},
    {"overlay_irq_suppress_on", cmd_overlay_irq_suppress_on},
    {"overlay_irq_suppress_off", cmd_overlay_irq_suppress_off},
    {"overlay_irq_ratelimit", cmd_overlay_irq_ratelimit},
    {"overlay_diff_on", cmd_overlay_diff_on},
    {"overlay_diff_off", cmd_overlay_diff_off},
    {"overlay_fp_dump", cmd_overlay_fp_dump},
    {"autocompile_run", cmd_autocompile_run},
    {"autocompile_status", cmd_autocompile_status},
    {"load_transitions", cmd_load_transitions},
    {"turbo_loads", cmd_turbo_loads},
    {"turbo_audio_sink", cmd_turbo_audio_sink},
    {"warm_cd_route", cmd_warm_cd_route},
    {"vsync_query_hle", cmd_vsync_query_hle},
    {"data_shards", cmd_data_shards},
    {"cdrom_instant_rate", cmd_cdrom_instant_rate},
    {"cdrom_timing", cmd_cdrom_timing},
    {"cdrom_bursts", cmd_cdrom_bursts},
    {"cd_overwrite", cmd_cd_overwrite},
    {"overlay_shadow_dump", cmd_overlay_shadow_dump},
    {"overlay_shadow_detail", cmd_overlay_shadow_detail},
    {nullptr, nullptr},
};
