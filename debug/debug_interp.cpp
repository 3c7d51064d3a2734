// Interpreter diagnostics commands: the interpreter's counters, its
// per-address table and the modified-code maps, its last unsupported stop,
// its newest instruction, flow and block records (and two of them written to
// files), the lockstep verifiers, the cross-engine probe and idle skipping.
// All of that state belongs to the guest execution core; everything here runs
// on the emulation thread, which is also the interpreter's.
#include "debug/debug_interp.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "core/dirty_ram.h"
#include "core/dirty_ram_interp.h"
#include "core/dirty_ram_logs.h"
#include "core/idle_skip.h"
#include "core/interpreter.h"
#include "core/lockstep.h"
#include "debug/debug_reply.h"
#include "debug/debug_frames.h"

namespace {

using namespace debug_reply;
using ull = unsigned long long;

constexpr size_t kStatsBuf = 32768;
constexpr size_t kInsnLogBuf = 16u * 1024 * 1024;
constexpr size_t kFlowLogBuf = 2u * 1024 * 1024;
constexpr size_t kBlockLogBuf = 4u * 1024 * 1024;

uint32_t hex_or(const char* req, const char* key, uint32_t def) {
  uint32_t v = def;
  get_hex(req, key, &v);
  return v;
}

void cmd_dirty_ram_stats(int32_t id, const char*) {
  ReplyText out(kStatsBuf);
  if (!out.ok()) return reply_error(id, "oom");
  out.add("{\"id\":%d,\"ok\":true,\"blocks_run\":%llu,\"insns_run\":%llu,\"aborts\":%llu,\"guard_yields\":%llu,"
          "\"native_handoffs\":%llu,\"dirty_bitmap\":\"0x%08X\",\"per_pc\":[",
          id, ull(g_dirty_ram_blocks_run), ull(g_dirty_ram_insns_run), ull(g_dirty_ram_aborts),
          ull(g_dirty_ram_guard_yields), ull(g_dirty_ram_native_handoffs), dirty_ram_get_bitmap());
  // The table counts interpretations started at each address (its hits) and
  // the instructions they ran; "entries" repeats the starts.
  bool first = true;
  for (uint32_t i = 0; i < DIRTY_RAM_PC_TABLE_SIZE && out.len() <= 30719; ++i) {
    const DirtyRamPcEntry& e = g_dirty_ram_pc_table[i];
    if (e.pc == 0 || e.entries == 0) continue;
    out.add("%s{\"pc\":\"0x%08X\",\"hits\":%llu,\"insns\":%llu,\"entries\":%llu}", first ? "" : ",", e.pc,
            ull(e.entries), ull(e.insns), ull(e.entries));
    first = false;
  }
  out.add("],\"dirty_bitmap_words\":[");
  const uint32_t words = dirty_ram_get_bitmap_word_count();
  for (uint32_t i = 0; i < words && out.len() <= 32703; ++i)
    out.add("%s\"0x%08X\"", i ? "," : "", dirty_ram_get_bitmap_word(i));
  uint64_t mismatches = 0;
  uint32_t last[5] = {};
  dirty_ram_text_exact_mismatch_stats(&mismatches, last);
  out.add("],\"text_native_blocked\":%llu,\"text_diverged_pages\":%u,\"text_exact_mismatches\":%llu,"
          "\"text_exact_last_range\":\"0x%08X\",\"text_exact_last_len\":%u,\"text_exact_last_mismatch\":\"0x%08X\","
          "\"text_exact_last_live\":%u,\"text_exact_last_ref\":%u,\"text_modified_bitmap_words\":[",
          ull(dirty_ram_text_native_blocked()), dirty_ram_text_diverged_pages(), ull(mismatches), last[0], last[1],
          last[2], last[3], last[4]);
  for (uint32_t i = 0; i < 16 && out.len() < 32704; ++i)
    out.add("%s\"0x%08X\"", i ? "," : "", dirty_ram_text_modified_bitmap_word(i));
  out.add("],\"text_diverged_bitmap_words\":[");
  for (uint32_t i = 0; i < 16 && out.len() < 32704; ++i)
    out.add("%s\"0x%08X\"", i ? "," : "", dirty_ram_text_diverged_bitmap_word(i));
  out.add("]}");
  out.send();
}

void cmd_dirty_ram_unsupported(int32_t id, const char*) {
  char reason[kJsonEscapeSize];
  json_escape_string(reason, g_dirty_ram_last_unsupported_reason);
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"aborts\":%llu,\"midblock\":%llu,\"entry\":\"0x%08X\",\"entry_ra\":\"0x%08X\","
      "\"entry_sp\":\"0x%08X\",\"entry_insns\":%u,\"last_pc\":\"0x%08X\",\"last_insn\":\"0x%08X\",\"reason\":\"%s\"}",
      id, ull(g_dirty_ram_aborts), ull(g_dirty_ram_unsupported_midblock), g_dirty_ram_last_unsupported_entry,
      g_dirty_ram_last_unsupported_entry_ra, g_dirty_ram_last_unsupported_entry_sp,
      g_dirty_ram_last_unsupported_insns, g_dirty_ram_last_unsupported_pc, g_dirty_ram_last_unsupported_insn, reason);
}

// The interpreter's newest instruction record is its marker record: pc,
// instruction word and frame; every register field of it is 0.
void cmd_dirty_insn_log(int32_t id, const char* req) {
  const uint32_t lo = hex_or(req, "pc_lo", 0), hi = hex_or(req, "pc_hi", 0xFFFFFFFFu);
  const bool changed_only = json_get_int(req, "changed_only", 0) != 0;
  json_get_int(req, "count", 256);  // accepted; only the newest record exists
  ReplyText out(kInsnLogBuf);
  if (!out.ok()) return reply_error(id, "oom");
  const uint64_t total = g_dirty_ram_insn_log_seq;
  out.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"pc_lo\":\"0x%08X\",\"pc_hi\":\"0x%08X\","
          "\"changed_only\":%d,\"entries\":[",
          id, ull(total), ull(total > 0 ? 1 : 0), lo, hi, changed_only ? 1 : 0);
  const DirtyRamInsnLogRecord& r = g_dirty_ram_insn_log;
  const uint32_t before_s0 = 0, after_s0 = 0;
  int emitted = 0;
  if (total > 0 && r.pc >= lo && r.pc < hi && (!changed_only || before_s0 != after_s0)) {
    out.add("{\"seq\":%llu,\"pc\":\"0x%08X\",\"insn\":\"0x%08X\",\"next_pc\":\"0x%08X\",\"target\":\"0x%08X\","
            "\"before_s0\":\"0x%08X\",\"after_s0\":\"0x%08X\",\"sp\":\"0x%08X\",\"ra\":\"0x%08X\",\"v0\":\"0x%08X\","
            "\"v1\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\","
            "\"t0\":\"0x%08X\",\"t1\":\"0x%08X\",\"t2\":\"0x%08X\",\"at\":\"0x%08X\",\"k0\":\"0x%08X\","
            "\"k1\":\"0x%08X\",\"current_tcb\":\"0x%08X\",\"task_ptr\":\"0x%08X\",\"task_mode\":\"0x%08X\","
            "\"task_submode\":\"0x%08X\",\"frame\":%u,\"transferred\":%u}",
            ull(r.seq), r.pc, r.word, 0u, 0u, before_s0, after_s0, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u,
            0u, 0u, 0u, 0u, 0u, r.frame, 0u);
    emitted = 1;
  }
  out.add("],\"emitted\":%d}", emitted);
  out.send();
}

// The flow and block logs: the newest record when its target lies in
// [target_lo, target_hi).
template <typename Record, typename Print>
void target_log(int32_t id, const char* req, size_t cap, uint64_t total, const Record& r, Print print) {
  const uint32_t lo = hex_or(req, "target_lo", 0), hi = hex_or(req, "target_hi", 0xFFFFFFFFu);
  ReplyText out(cap);
  if (!out.ok()) return reply_error(id, "oom");
  out.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"target_lo\":\"0x%08X\",\"target_hi\":\"0x%08X\","
          "\"entries\":[",
          id, ull(total), ull(total > 0 ? 1 : 0), lo, hi);
  const bool shown = total > 0 && r.target >= lo && r.target < hi;
  if (shown) print(out, r);
  out.add("],\"emitted\":%d}", shown ? 1 : 0);
  out.send();
}

void cmd_dirty_flow_log(int32_t id, const char* req) {
  target_log(id, req, kFlowLogBuf, g_dirty_ram_flow_log_seq, g_dirty_ram_flow_log,
             [](ReplyText& out, const DirtyRamFlowLogRecord& r) {
               out.add("{\"seq\":%llu,\"pc\":\"0x%08X\",\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\","
                       "\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"sp\":\"0x%08X\",\"frame\":%u}",
                       ull(r.seq), r.pc, r.target, r.ra, r.a0, r.a1, r.a2, r.a3, r.sp, r.frame);
             });
}

void cmd_dirty_block_log(int32_t id, const char* req) {
  target_log(id, req, kBlockLogBuf, g_dirty_ram_block_log_seq, g_dirty_ram_block_log,
             [](ReplyText& out, const DirtyRamBlockLogRecord& r) {
               out.add("{\"seq\":%llu,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
                       "\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"sp\":\"0x%08X\",\"t0\":\"0x%08X\",\"t1\":\"0x%08X\","
                       "\"t2\":\"0x%08X\",\"frame\":%u}",
                       ull(r.seq), r.target, r.ra, r.a0, r.a1, r.a2, r.a3, r.sp, r.t0, r.t1, r.t2, r.frame);
             });
}

// Writes "[" + record + "]\n" to the client's path inside debug_out, through
// a temporary file renamed into place.
void dump_file(int32_t id, const char* req, const char* default_path, const std::string& record) {
  char path[512];
  if (!json_get_str(req, "path", path, sizeof path)) std::strcpy(path, default_path);
  std::filesystem::path resolved;
  std::string error;
  if (!debug_server_confine_path(path, &resolved, &error)) return debug_server_reply_path_error(id, path, error);
  std::error_code ec;
  std::filesystem::create_directories(resolved.parent_path(), ec);
  const std::string text = "[" + record + "]\n";
  if (!debug_out_write_file(resolved, text.data(), text.size())) return reply_error(id, "open failed");
  char shown[kJsonEscapeSize];
  json_escape_string(shown, path);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"file\":\"%s\",\"entries\":%d}", id, shown, record.empty() ? 0 : 1);
}

std::string printed(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string printed(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return n > 0 ? std::string(buf, size_t(n) < sizeof buf ? size_t(n) : sizeof buf - 1) : std::string();
}

void cmd_dirty_insn_dump_file(int32_t id, const char* req) {
  std::string rec;
  if (g_dirty_ram_insn_log_seq > 0) {
    const DirtyRamInsnLogRecord& r = g_dirty_ram_insn_log;
    rec = printed("{\"seq\":%llu,\"pc\":\"0x%08X\",\"insn\":\"0x%08X\",\"next_pc\":\"0x%08X\",\"target\":\"0x%08X\","
                  "\"before_s0\":\"0x%08X\",\"after_s0\":\"0x%08X\",\"sp\":\"0x%08X\",\"ra\":\"0x%08X\","
                  "\"v0\":\"0x%08X\",\"v1\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\","
                  "\"a3\":\"0x%08X\",\"t0\":\"0x%08X\",\"t1\":\"0x%08X\",\"t2\":\"0x%08X\",\"frame\":%u,"
                  "\"transferred\":%u}",
                  ull(r.seq), r.pc, r.word, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, r.frame, 0u);
  }
  dump_file(id, req, "dirty_insn_log.json", rec);
}

std::string block_record(const DirtyRamBlockLogRecord& r) {
  return printed("{\"seq\":%llu,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
                 "\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"t0\":\"0x%08X\",\"t1\":\"0x%08X\",\"t2\":\"0x%08X\","
                 "\"sp\":\"0x%08X\",\"frame\":%u}",
                 ull(r.seq), r.target, r.ra, r.a0, r.a1, r.a2, r.a3, r.t0, r.t1, r.t2, r.sp, r.frame);
}

void cmd_dirty_block_dump_file(int32_t id, const char* req) {
  dump_file(id, req, "dirty_block_log.json",
            g_dirty_ram_block_log_seq > 0 ? block_record(g_dirty_ram_block_log) : std::string());
}

// lo and hi set the window only when both are given (>= 0).
void lockstep_reply(int32_t id, const char* req, void (*record_only)(int), void (*window)(uint32_t, uint32_t),
                    int (*report)(char*, int), size_t size, const char* key) {
  const int32_t lo = json_get_int(req, "lo", -1), hi = json_get_int(req, "hi", -1);
  const int32_t ro = json_get_int(req, "record_only", -1);
  if (ro >= 0) record_only(ro);
  if (lo >= 0 && hi >= 0) window(uint32_t(lo), uint32_t(hi));
  std::unique_ptr<char[]> buf(new (std::nothrow) char[size]);
  if (!buf) return reply_error(id, "oom");
  if (report(buf.get(), int(size)) <= 0) std::strcpy(buf.get(), "null");
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"%s\":%s}", id, key, buf.get());
}

void cmd_lockstep(int32_t id, const char* req) {
  lockstep_reply(id, req, ls_set_record_only, ls_set_window, ls_get_diverge_json, 4096, "lockstep");
}

void cmd_lockstep_func(int32_t id, const char* req) {
  lockstep_reply(id, req, ls_func_set_record_only, ls_func_set_window, ls_get_func_json, 8192, "lockstep_func");
}

void cmd_xprobe_arm(int32_t id, const char* req) {
  const int32_t trip = json_get_int(req, "frame_trip", 0), kb = json_get_int(req, "stk_kb", 0),
                warmup = json_get_int(req, "warmup", 0);
  dirty_ram_xprobe_arm(trip, kb, warmup);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame_trip\":%d,\"stk_kb\":%d,\"warmup\":%d}", id, trip, kb, warmup);
}

void cmd_xprobe(int32_t id, const char*) {
  constexpr size_t kSize = 56000;
  std::unique_ptr<char[]> buf(new (std::nothrow) char[kSize]);
  if (!buf) return reply_error(id, "oom");
  if (dirty_ram_xprobe_json(buf.get(), int(kSize)) <= 0) std::strcpy(buf.get(), "null");
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"xprobe\":%s}", id, buf.get());
}

void cmd_xprobe_watch(int32_t id, const char* req) {
  char targets[512];
  if (json_get_str(req, "targets", targets, sizeof targets)) dirty_ram_xprobe_watch_set(targets);
  const int count = dirty_ram_xprobe_watch_count();
  char list[768];
  size_t len = 0;
  list[0] = 0;
  for (int i = 0; i < count && len < 743; ++i) {
    uint32_t pc = 0;
    if (!dirty_ram_xprobe_watch_get(i, &pc)) continue;
    const int n = std::snprintf(list + len, sizeof list - len, "%s\"0x%08X\"", len ? "," : "", pc);
    if (n < 0 || size_t(n) >= sizeof list - len) break;
    len += size_t(n);
  }
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"count\":%d,\"watching\":[%s]%s}", id, count, list,
                        count == 0 ? ",\"note\":\"no targets watched - the xprobe watched dump will be empty "
                                     "regardless of what the game calls; pass targets=0x... to watch\""
                                   : "");
}

void cmd_idle_skip(int32_t id, const char* req) {
  const int32_t enable = json_get_int(req, "enable", -1);
  if (enable == 0 || enable == 1) g_idle_skip_enabled = enable;
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"enabled\":%d,\"skips\":%llu,\"cycles_skipped\":%llu,\"last_pc\":\"0x%08X\","
      "\"last_quantum\":%u}",
      id, g_idle_skip_enabled, ull(g_idle_skip_count), ull(g_idle_skip_cycles), g_idle_skip_last_pc,
      g_idle_skip_last_quantum);
}

}  // namespace

const DebugCommand g_debug_interp_commands[] = {
    {"dirty_ram_stats", cmd_dirty_ram_stats},
    {"dirty_ram_unsupported", cmd_dirty_ram_unsupported},
    {"dirty_insn_log", cmd_dirty_insn_log},
    {"dirty_flow_log", cmd_dirty_flow_log},
    {"dirty_block_log", cmd_dirty_block_log},
    {"dirty_insn_dump_file", cmd_dirty_insn_dump_file},
    {"dirty_block_dump_file", cmd_dirty_block_dump_file},
    {"lockstep", cmd_lockstep},
    {"lockstep_func", cmd_lockstep_func},
    {"xprobe_arm", cmd_xprobe_arm},
    {"xprobe", cmd_xprobe},
    {"xprobe_watch", cmd_xprobe_watch},
    {"idle_skip", cmd_idle_skip},
    {nullptr, nullptr},
};

void debug_server_freeze_dump_dirty_block_json(FILE* f, uint32_t n) {
  if (!f) return;
  std::fputc('[', f);
  if (g_dirty_ram_block_log_seq > 0 && n >= 1 && g_dirty_ram_block_log.seq == g_dirty_ram_block_log_seq - 1) {
    const DirtyRamBlockLogRecord& r = g_dirty_ram_block_log;
    std::fprintf(f,
                 "{\"seq\":%llu,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
                 "\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"t0\":\"0x%08X\",\"t1\":\"0x%08X\",\"sp\":\"0x%08X\","
                 "\"frame\":%u}",
                 ull(r.seq), r.target, r.ra, r.a0, r.a1, r.a2, r.a3, r.t0, r.t1, r.sp, r.frame);
  }
  std::fputc(']', f);
}
