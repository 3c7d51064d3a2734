// Memory-card commands: the two card images, raw image bytes, the card read
// summary and the card-manager trace (which nothing fills). Only the reset
// and clear commands change anything; no command writes a card image.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "debug/debug_reply.h"
#include "debug/debug_server.h"
#include "devices/memcard.h"
#include "devices/sio.h"

namespace {

using namespace debug_reply;
using ull = unsigned long long;

constexpr uint32_t kCardImageBytes = 131072;
constexpr uint32_t kCardMgrEntries = 65536;
struct CardMgrEntry {
  uint64_t seq;
  uint32_t func, ra, pc, a0, a1, a2, a3, v0, t0, t1, frame;
  uint32_t words[24];
  uint32_t rep;
  uint8_t src;
};
CardMgrEntry s_card_mgr_trace[kCardMgrEntries];
uint64_t s_card_mgr_trace_seq = 0;

void cmd_mc_status(int32_t id, const char*) {
  char esc[2][kJsonEscapeSize];
  uint8_t magic[2][2] = {};
  int present[2] = {}, dirty[2] = {};
  for (int s = 0; s < 2; ++s) {
    const char* path = nullptr;
    memcard_debug_info(s, &path, magic[s], &present[s], &dirty[s]);
    json_escape_string(esc[s], path);
  }
  auto ch = [](uint8_t b) { return b >= 32 && b <= 126 ? char(b) : '?'; };
  auto tf = [](int v) { return v ? "true" : "false"; };
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"slot0\":{\"present\":%s,\"dirty\":%s,\"path\":\"%s\",\"magic\":\"%c%c\","
      "\"magic_hex\":\"%02X%02X\"},\"slot1\":{\"present\":%s,\"dirty\":%s,\"path\":\"%s\",\"magic\":\"%c%c\","
      "\"magic_hex\":\"%02X%02X\"}}",
      id, tf(present[0]), tf(dirty[0]), esc[0], ch(magic[0][0]), ch(magic[0][1]), magic[0][0], magic[0][1],
      tf(present[1]), tf(dirty[1]), esc[1], ch(magic[1][0]), ch(magic[1][1]), magic[1][0], magic[1][1]);
}

void cmd_card_buffer_dump(int32_t id, const char* req) {
  const int32_t slot = json_get_int(req, "slot", 0);
  const int32_t offset = json_get_int(req, "offset", 0);
  int32_t len = json_get_int(req, "len", 256);
  if (slot != 0 && slot != 1) return reply_error(id, "bad slot");
  if (uint32_t(offset) > kCardImageBytes) return reply_error(id, "bad offset");
  if (len <= 0) return reply_error(id, "bad len");
  len = std::min<int32_t>(len, int32_t(kCardImageBytes));
  len = std::min<int32_t>(len, int32_t(kCardImageBytes) - offset);
  uint8_t* bytes = static_cast<uint8_t*>(std::malloc(size_t(std::max(len, 1))));
  if (!bytes) return reply_error(id, "alloc failed");
  const size_t got = len > 0 ? memcard_debug_read_buffer(slot, uint32_t(offset), uint32_t(len), bytes) : 0;
  if (!got) {
    std::free(bytes);
    return reply_error(id, "slot empty or read failed");
  }
  ReplyText t(got * 2 + 256);
  if (!t.ok()) {
    std::free(bytes);
    return reply_error(id, "alloc failed");
  }
  t.add("{\"id\":%d,\"ok\":true,\"slot\":%d,\"offset\":%d,\"len\":%d,\"hex\":\"", id, slot, offset, int(got));
  for (size_t i = 0; i < got; ++i) t.add("%02x", bytes[i]);
  t.add("\"}");
  std::free(bytes);
  t.send();
}

void cmd_card_trace_dump(int32_t id, const char* req) {
  int32_t count = json_get_int(req, "count", 200);
  char b[32];
  const int filtered = json_get_str(req, "addr_lo", b, sizeof b) || json_get_str(req, "addr_hi", b, sizeof b) ? 1 : 0;
  if (count > 65536) count = 65536;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"count\":%d,\"filtered\":%d,\"entries\":[]}\n", id, 0ull,
                        count, filtered);
}

void cmd_card_read_summary(int32_t id, const char*) {
  const CardReadSummaryRecord* recs = nullptr;
  const uint32_t n = card_read_summary_get(&recs);
  ReplyText t(16384);
  if (!t.ok()) return reply_error(id, "oom");
  t.add("{\"id\":%d,\"ok\":true,\"count\":%u,\"cap\":%d,\"entries\":[", id, n, int(kCardReadSummaryCap));
  for (uint32_t i = 0; i < n && t.len() <= 15871; ++i) {
    const CardReadSummaryRecord& r = recs[i];
    char peek[33];
    for (int k = 0; k < 16; ++k) std::snprintf(peek + 2 * k, 3, "%02X", r.data[k]);
    t.add("%s{\"seq\":%llu,\"cyc\":%llu,\"slot\":%u,\"cmd\":\"0x%02X\",\"sector\":%u,\"checksum\":\"0x%02X\","
          "\"data_idx\":%u,\"current_func\":\"0x%08X\",\"last_store_pc\":\"0x%08X\",\"dest_ram\":\"0x%08X\","
          "\"data_peek\":\"%s\"}",
          i ? "," : "", ull(r.seq), ull(r.cyc), r.slot, r.cmd, r.sector, r.checksum, r.data_idx, r.current_func,
          r.last_store_pc, r.dest_ram, peek);
  }
  t.add("]}");
  t.send();
}

void cmd_card_read_summary_reset(int32_t id, const char*) {
  card_read_summary_reset();
  debug_server_send_fmt("{\"id\":%d,\"ok\":true}\n", id);
}

void cmd_card_mgr_trace(int32_t id, const char* req) {
  const int32_t count = clamp_i(json_get_int(req, "count", 256), 1, int32_t(kCardMgrEntries));
  const bool newest = json_get_int(req, "newest", 0) != 0;
  const int32_t before = json_get_int(req, "before", -1);
  const uint64_t total = s_card_mgr_trace_seq;
  const uint64_t oldest = total >= kCardMgrEntries ? total - kCardMgrEntries : 0;
  uint64_t end = before >= 0 && uint64_t(before) < total ? uint64_t(before) : total;
  end = std::max(end, oldest);
  const uint64_t n = std::min<uint64_t>(uint64_t(count), end - oldest);
  const size_t cap = size_t(n) * 688 + 256;
  ReplyText t(cap);
  if (!t.ok()) return reply_error(id, "oom");
  t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"oldest\":%llu,\"entries\":[", id, ull(total), ull(oldest));
  int emitted = 0;
  for (uint64_t k = 0; k < n && t.len() < cap - 688; ++k) {
    const uint64_t s = newest ? end - 1 - k : end - n + k;
    const CardMgrEntry& e = s_card_mgr_trace[s % kCardMgrEntries];
    if (s < oldest || s >= total || e.seq != s) continue;
    const uint32_t* w = e.words;
    if (!t.add_whole(8,
                     "%s{\"seq\":%llu,\"src\":%u,\"rep\":%u,\"frame\":%u,\"func\":\"0x%08X\",\"pc\":\"0x%08X\","
                     "\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\","
                     "\"v0\":\"0x%08X\",\"t0\":\"0x%08X\",\"t1\":\"0x%08X\",\"s9f20\":\"0x%08X\",\"s9f24\":\"0x%08X\","
                     "\"s9f28\":\"0x%08X\",\"s9f2c\":\"0x%08X\",\"s9f30\":\"0x%08X\",\"s9f34\":\"0x%08X\","
                     "\"s7258\":\"0x%08X\",\"s725c\":\"0x%08X\",\"s7264\":\"0x%08X\",\"s74bc\":\"0x%08X\","
                     "\"s7500\":\"0x%08X\",\"s7504\":\"0x%08X\",\"s7508\":\"0x%08X\",\"s750c\":\"0x%08X\","
                     "\"s7510\":\"0x%08X\",\"s7514\":\"0x%08X\",\"s7518\":\"0x%08X\",\"s751c\":\"0x%08X\","
                     "\"s7520\":\"0x%08X\",\"s7528\":\"0x%08X\",\"s752c\":\"0x%08X\",\"s7558\":\"0x%08X\","
                     "\"s7568\":\"0x%08X\",\"s756c\":\"0x%08X\"}",
                     emitted ? "," : "", ull(e.seq), e.src, e.rep, e.frame, e.func, e.pc, e.ra, e.a0, e.a1, e.a2, e.a3,
                     e.v0, e.t0, e.t1, w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9], w[10], w[11], w[12],
                     w[13], w[14], w[15], w[16], w[17], w[18], w[19], w[20], w[21], w[22], w[23]))
      break;
    ++emitted;
  }
  t.add("]}");
  t.send();
}

void cmd_card_mgr_clear(int32_t id, const char*) {
  std::memset(s_card_mgr_trace, 0, sizeof s_card_mgr_trace);
  s_card_mgr_trace_seq = 0;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
}

}  // namespace

const DebugCommand g_debug_memcard_commands[] = {
    {"mc_status", cmd_mc_status},
    {"card_buffer_dump", cmd_card_buffer_dump},
    {"card_trace_dump", cmd_card_trace_dump},
    {"card_read_summary", cmd_card_read_summary},
    {"card_read_summary_reset", cmd_card_read_summary_reset},
    {"card_mgr_trace", cmd_card_mgr_trace},
    {"card_mgr_clear", cmd_card_mgr_clear},
    {nullptr, nullptr},
};
