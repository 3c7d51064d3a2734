// Memory-card commands: the two card images, raw image bytes, the card
// transaction log, the card read summary, the card data-write trace, the
// hand-off log and the card-manager trace (which nothing fills). Only the
// reset and clear commands change anything; no command writes a card image.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "debug/debug_reply.h"
#include "debug/debug_server.h"
#include "devices/memcard.h"
#include "devices/sio.h"
#include "platform/resident_memory.h"

namespace {

using namespace debug_reply;
using ull = unsigned long long;

// Answers debug requests about the memory cards by turning recorded state into JSON text. A
// handler reads its fields from the request, bounds them, and then either builds the whole reply
// in a ReplyText and sends it once, or streams it piece by piece with debug_server_send_fmt. The
// ring dumps choose a window of the newest entries and, unless asked otherwise, walk it from
// oldest to newest. The device code owns the records. The card-manager ring and its sequence
// counter are the only state held here, shared by the trace and clear commands.
constexpr uint32_t kCardImageBytes = 131072;
constexpr uint32_t kCardMgrEntries = 65536;
// One card-manager record. seq is the entry's own sequence number and lets a reader tell whether
// the slot still holds the entry it expects. The 24 words are positional: cmd_card_mgr_trace
// prints words[0] as s9f20 through words[23] as s756c, so changing their order or number means
// changing that format string too.
struct CardMgrEntry {
  uint64_t seq;
  uint32_t func, ra, pc, a0, a1, a2, a3, v0, t0, t1, frame;
  uint32_t words[24];
  uint32_t rep;
  uint8_t src;
};
// Ring indexed by sequence number modulo its size: entry 65,536 shares slot 0 with entry 0.
CardMgrEntry s_card_mgr_trace[kCardMgrEntries];
// Sequence number the next entry would get, which is also the total so far. Readers treat the last
// 65,536 numbers below it as the ones that can still be held.
uint64_t s_card_mgr_trace_seq = 0;

// Collects both slots first, then formats them in a single reply. The path starts as null for each
// slot, so a slot that reports no path is shown with an empty one.
void cmd_mc_status(int32_t id, const char*) {
  char esc[2][kJsonEscapeSize];
  uint8_t magic[2][2] = {};
  int present[2] = {}, dirty[2] = {};
  for (int s = 0; s < 2; ++s) {
    const char* path = nullptr;
    memcard_debug_info(s, &path, magic[s], &present[s], &dirty[s]);
    json_escape_string(esc[s], path);
  }
  // Bytes outside printable ASCII appear as a question mark in magic, while magic_hex keeps the
  // exact value: a zero byte gives ? and 00.
  auto ch = [](uint8_t b) { return b >= 32 && b <= 126 ? char(b) : '?'; };
  auto tf = [](int v) { return v ? "true" : "false"; };
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"slot0\":{\"present\":%s,\"dirty\":%s,\"path\":\"%s\",\"magic\":\"%c%c\","
      "\"magic_hex\":\"%02X%02X\"},\"slot1\":{\"present\":%s,\"dirty\":%s,\"path\":\"%s\",\"magic\":\"%c%c\","
      "\"magic_hex\":\"%02X%02X\"}}",
      id, tf(present[0]), tf(dirty[0]), esc[0], ch(magic[0][0]), ch(magic[0][1]), magic[0][0], magic[0][1],
      tf(present[1]), tf(dirty[1]), esc[1], ch(magic[1][0]), ch(magic[1][1]), magic[1][0], magic[1][1]);
}

// Validates slot, offset and length before allocating, copies the bytes out through the card code,
// then prints two hexadecimal digits for each. The len in the reply is the number of bytes really
// read, which can be less than requested.
void cmd_card_buffer_dump(int32_t id, const char* req) {
  const int32_t slot = json_get_int(req, "slot", 0);
  const int32_t offset = json_get_int(req, "offset", 0);
  int32_t len = json_get_int(req, "len", 256);
  if (slot != 0 && slot != 1) return reply_error(id, "bad slot");
  // The unsigned cast turns a negative offset into a huge value, so one comparison rejects both
  // ends. An offset of exactly 131072 passes here, but leaves a length of zero and ends in the
  // read error below.
  if (uint32_t(offset) > kCardImageBytes) return reply_error(id, "bad offset");
  if (len <= 0) return reply_error(id, "bad len");
  len = std::min<int32_t>(len, int32_t(kCardImageBytes));
  // Keeps the read inside the image: offset 131000 with len 256 leaves 72 bytes.
  len = std::min<int32_t>(len, int32_t(kCardImageBytes) - offset);
  // At least one byte is requested, because malloc(0) may return null and would then look like a
  // failed allocation.
  uint8_t* bytes = static_cast<uint8_t*>(std::malloc(size_t(std::max(len, 1))));
  if (!bytes) return reply_error(id, "alloc failed");
  const size_t got = len > 0 ? memcard_debug_read_buffer(slot, uint32_t(offset), uint32_t(len), bytes) : 0;
  if (!got) {
    std::free(bytes);
    return reply_error(id, "slot empty or read failed");
  }
  // Two digits per byte, plus 256 characters for the surrounding JSON. From here on, each exit has
  // to free bytes itself.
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

// Replies with an empty list and a total of zero whatever the request holds. count is only echoed,
// capped at 65536, and filtered tells whether addr_lo or addr_hi was present; their values are not
// used.
void cmd_card_trace_dump(int32_t id, const char* req) {
  int32_t count = json_get_int(req, "count", 200);
  char b[32];
  const int filtered = json_get_str(req, "addr_lo", b, sizeof b) || json_get_str(req, "addr_hi", b, sizeof b) ? 1 : 0;
  if (count > 65536) count = 65536;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"count\":%d,\"filtered\":%d,\"entries\":[]}\n", id, 0ull,
                        count, filtered);
}

// Lists the summary records in the order the card code returns them. count is the number held, so
// it can exceed the number of entries listed when the text limit ends the loop first.
void cmd_card_read_summary(int32_t id, const char*) {
  const CardReadSummaryRecord* recs = nullptr;
  const uint32_t n = card_read_summary_get(&recs);
  ReplyText t(16384);
  if (!t.ok()) return reply_error(id, "oom");
  t.add("{\"id\":%d,\"ok\":true,\"count\":%u,\"cap\":%d,\"entries\":[", id, n, int(kCardReadSummaryCap));
  // Stops once fewer than 513 of the 16,384 bytes remain, which keeps room for one more entry and
  // the closing brackets.
  for (uint32_t i = 0; i < n && t.len() <= 15871; ++i) {
    const CardReadSummaryRecord& r = recs[i];
    char peek[33];
    // Each call writes two digits and a NUL, and the next call overwrites that NUL. Sixteen bytes
    // therefore fill 32 characters, with the last NUL in peek[32].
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

// Text for a transaction's end code. The array position is the code, so the order must match the
// values the recorder stores; codes from 7 up give unknown.
const char* txn_end_name(uint8_t k) {
  static const char* const kNames[] = {"open",        "success",       "abort_reselect", "abort_reset",
                                       "abort_slot",  "abort_bad_cmd", "abort_other"};
  return k < sizeof kNames / sizeof kNames[0] ? kNames[k] : "unknown";
}

// One transaction as reply pieces.
void emit_card_txn_json(const SioCardTxn& t, bool live) {
  debug_server_send_fmt(
      "{\"txn_seq\":%u,\"slot\":%u,\"cmd\":\"0x%02X\",\"sector\":\"0x%04X\",\"bytes\":%u,\"acks\":%u,"
      "\"start_byte_seq\":%u,\"end_byte_seq\":%u,\"start_func\":\"0x%08X\",\"end_func\":\"0x%08X\","
      "\"end_reason\":\"%s\",\"terminal_state\":%u,\"live\":%s,\"tx\":[",
      t.txn_seq, t.slot, t.cmd, t.sector, t.bytes, t.acks, t.start_byte_seq, t.end_byte_seq, t.start_func,
      t.end_func, txn_end_name(t.end_reason), t.terminal_state, live ? "true" : "false");
  // The bytes field reports the full count, but no more than kSioTxnBytes are read from the tx and
  // rx arrays, so a long transaction shows a larger bytes value than its lists have items.
  const uint32_t n = std::min<uint32_t>(t.bytes, kSioTxnBytes);
  for (uint32_t i = 0; i < n; ++i) debug_server_send_fmt(i ? ",\"0x%02X\"" : "\"0x%02X\"", t.tx[i]);
  debug_server_send_fmt("],\"rx\":[");
  for (uint32_t i = 0; i < n; ++i) debug_server_send_fmt(i ? ",\"0x%02X\"" : "\"0x%02X\"", t.rx[i]);
  debug_server_send_fmt("]}");
}

// Sends the newest closed transactions from oldest to newest, followed by the one in progress if
// there is one. Any negative slot means both slots.
void cmd_card_txn_dump(int32_t id, const char* req) {
  const int32_t count = clamp_i(json_get_int(req, "count", 16), 1, int32_t(kSioTxnEntries));
  const int32_t slot = json_get_int(req, "slot", -1);
  const SioCardTxn* ring = nullptr;
  uint32_t w = 0;
  int open = 0;
  const uint32_t total = sio_get_card_txns(&ring, &w, &open);
  // Bounded by what was ever closed, what the ring can hold and what was asked for; a null ring
  // gives an empty window.
  const uint32_t window = ring ? std::min({total, kSioTxnEntries, uint32_t(count)}) : 0;
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"total_closed\":%u,\"open\":%s,\"slot_filter\":%d,\"count\":%d,\"entries\":[", id,
      total, open ? "true" : "false", slot, int(window));
  int emitted = 0;
  // The comma depends on what has been sent, not on the loop index, because the slot filter can
  // skip the first entries of the window.
  auto emit = [&emitted](const SioCardTxn& t, bool live) {
    if (emitted) debug_server_send_fmt(",");
    emit_card_txn_json(t, live);
    ++emitted;
  };
  for (uint32_t k = 0; k < window; ++k) {
    // w is the next write position, so the window begins window slots behind it. Adding the ring
    // size first keeps the unsigned subtraction from wrapping: with w 2 and a window of 5, the
    // walk starts 3 slots before the end and finishes at slot 1.
    const SioCardTxn& t = ring[(w + kSioTxnEntries - window + k) % kSioTxnEntries];
    if (slot < 0 || int32_t(t.slot) == slot) emit(t, false);
  }
  const SioCardTxn* live = sio_get_card_txn_live();
  if (live && (slot < 0 || int32_t(live->slot) == slot)) emit(*live, true);
  // The filter runs after the window is chosen and the live transaction comes on top, so emitted
  // can be lower than count or one higher.
  debug_server_send_fmt("],\"emitted\":%d}\n", emitted);
}

// Uses the same backward window from the write position as cmd_card_txn_dump, but gathers the
// reply in one 64 KiB text. avail is what the ring holds and count is the window chosen from it.
void cmd_card_data_writes(int32_t id, const char* req) {
  const int32_t count = clamp_i(json_get_int(req, "count", 256), 1, int32_t(kCardDataWritesEntries));
  const CardDataWriteRecord* ring = nullptr;
  uint64_t total = 0;
  uint32_t head = 0;
  const uint32_t avail = card_data_writes_get(&ring, &total, &head);
  const uint32_t n = std::min(avail, uint32_t(count));
  ReplyText t(65536);
  if (!t.ok()) return reply_error(id, "oom");
  t.add("{\"id\":%d,\"ok\":true,\"total_seq\":%llu,\"avail\":%u,\"count\":%d,\"entries\":[", id, ull(total), avail,
        int(n));
  // Leaves more than 512 bytes for the entry being added and the closing brackets. Since the walk
  // runs from old to new, reaching this limit omits the newest entries of the window; a smaller
  // count brings them back.
  for (uint32_t k = 0; k < n && t.len() < 65024; ++k) {
    const CardDataWriteRecord& e = ring[(head + kCardDataWritesEntries - n + k) % kCardDataWritesEntries];
    t.add("%s{\"seq\":%llu,\"cyc\":%llu,\"addr\":\"0x%08X\",\"value\":\"0x%08X\",\"width\":%u,\"mc_state\":%u,"
          "\"mc_idx\":%u,\"slot\":%u,\"store_pc\":\"0x%08X\",\"func\":\"0x%08X\"}",
          k ? "," : "", ull(e.seq), ull(e.cyc), e.addr, e.value, e.width, e.mc_state, e.mc_idx, e.slot, e.store_pc,
          e.func);
  }
  t.add("]}");
  t.send();
}

void cmd_card_data_writes_reset(int32_t id, const char*) {
  card_data_writes_reset();
  debug_server_send_fmt("{\"id\":%d,\"ok\":true}\n", id);
}

void cmd_card_handoff(int32_t id, const char* req) {
  static const char* const kKinds[] = {"?",   "probe_abort", "b7_set",           "b7_clear",
                                       "tx",  "card_ack",    "unstick",          "select_flush_ack",
                                       "ack_deferred_istat7", "nest_irq_pulse", "b7_hold"};
  const int32_t count = json_get_int(req, "count", 64);
  uint32_t w = 0, total = 0;
  const CardHandoffRecord* ring = sio_get_card_handoff(&w, &total);
  const uint32_t cap = sio_card_handoff_cap();
  // Signed 64-bit arithmetic lets a negative count through as a negative n: the loop below does
  // not run and the reply shows a count of 0. As n cannot exceed cap, the modulo is never reached
  // with a cap of zero.
  const int64_t n = std::min<int64_t>({int64_t(count), int64_t(cap), int64_t(total)});
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed\":%d,\"total\":%d,\"count\":%d,\"entries\":[", id,
                        sio_card_handoff_armed(), int(total), int(n > 0 ? n : 0));
  for (int64_t k = 0; k < n; ++k) {
    const CardHandoffRecord& e = ring[(w + cap - uint32_t(n) + uint32_t(k)) % cap];
    if (k) debug_server_send_fmt(",");
    debug_server_send_fmt(
        "{\"kind\":\"%s\",\"byte\":\"0x%02X\",\"imask\":\"0x%03X\",\"pc\":\"0x%08X\",\"func\":\"0x%08X\","
        "\"a6c10\":\"0x%08X\",\"b4e30\":\"0x%08X\",\"b4e38\":\"0x%08X\",\"cyc\":%llu}",
        e.kind <= 10 ? kKinds[e.kind] : "?", e.byte, e.imask, e.pc, e.func, e.a6c10, e.b4e30, e.b4e38, ull(e.cyc));
  }
  debug_server_send_fmt("]}\n");
}

// Pages through the ring by sequence number. before is an exclusive upper limit, so a caller walks
// back in time by passing the lowest seq it has received; without it, or with a value at or past
// the total, the page ends at the newest entry.
void cmd_card_mgr_trace(int32_t id, const char* req) {
  const int32_t count = clamp_i(json_get_int(req, "count", 256), 1, int32_t(kCardMgrEntries));
  const bool newest = json_get_int(req, "newest", 0) != 0;
  const int32_t before = json_get_int(req, "before", -1);
  const uint64_t total = s_card_mgr_trace_seq;
  const uint64_t oldest = total >= kCardMgrEntries ? total - kCardMgrEntries : 0;
  uint64_t end = before >= 0 && uint64_t(before) < total ? uint64_t(before) : total;
  // Raising end to oldest keeps end - oldest from wrapping when before points at overwritten
  // entries. With a total of 100000, oldest is 34464; before 35000 and count 1000 then give 536
  // entries, and before 100 gives none.
  end = std::max(end, oldest);
  const uint64_t n = std::min<uint64_t>(uint64_t(count), end - oldest);
  const size_t cap = size_t(n) * 688 + 256;
  ReplyText t(cap);
  if (!t.ok()) return reply_error(id, "oom");
  t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"oldest\":%llu,\"entries\":[", id, ull(total), ull(oldest));
  int emitted = 0;
  // k < n has to be tested first: with n 0 the capacity is only 256, and cap - 688 would wrap.
  for (uint64_t k = 0; k < n && t.len() < cap - 688; ++k) {
    // Both directions cover the same n numbers below end. For end 10 and n 3, newest gives 9, 8, 7
    // and the default gives 7, 8, 9.
    const uint64_t s = newest ? end - 1 - k : end - n + k;
    const CardMgrEntry& e = s_card_mgr_trace[s % kCardMgrEntries];
    // A slot whose stored seq differs from the wanted number holds some other entry and is
    // skipped, so emitted, not k, decides the comma.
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

// Clears the slots and the counter together, so that the next trace reports total and oldest as 0
// with no entries.
void cmd_card_mgr_clear(int32_t id, const char*) {
  platform::zero_resident(s_card_mgr_trace, sizeof s_card_mgr_trace);
  s_card_mgr_trace_seq = 0;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
}

}  // namespace

// Ties each request name to its handler. The row of null pointers marks the end, as the table
// carries no count, so new commands go above it.
const DebugCommand g_debug_memcard_commands[] = {
    {"mc_status", cmd_mc_status},
    {"card_buffer_dump", cmd_card_buffer_dump},
    {"card_trace_dump", cmd_card_trace_dump},
    {"card_txn_dump", cmd_card_txn_dump},
    {"card_read_summary", cmd_card_read_summary},
    {"card_read_summary_reset", cmd_card_read_summary_reset},
    {"card_data_writes", cmd_card_data_writes},
    {"card_data_writes_reset", cmd_card_data_writes_reset},
    {"card_handoff", cmd_card_handoff},
    {"card_mgr_trace", cmd_card_mgr_trace},
    {"card_mgr_clear", cmd_card_mgr_clear},
    {nullptr, nullptr},
};
