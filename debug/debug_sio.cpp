// Serial-port commands: registers and protocol counters, the byte trace and
// the acknowledge-interrupt ring with their windows, the pacing model and the
// arming audit. The PC, chain and control-register traces have no writer, so
// they answer empty. Only sio_ctrl_reg_clear changes anything.
#include <algorithm>
#include <cstring>

#include "debug/debug_reply.h"
#include "debug/debug_server.h"
#include "devices/sio.h"
#include "devices/sio_mc.h"
#include "platform/resident_memory.h"

namespace {

using namespace debug_reply;
using ull = unsigned long long;

// Capacity of the control-register ring. Record number t belongs in slot t % 65536, so record
// 65536 would reuse slot 0.
constexpr uint32_t kCtrlRegEntries = 65536;
// One control-register record with the CPU registers around it. cmd_sio_ctrl_reg_window selects by
// byte_seq; seq is printed but not used to find a record.
struct SioCtrlRegEntry {
  uint64_t seq;
  uint32_t pc, func, value, byte_seq, cpu_pc, ra, sp, v0, v1, a0, a1, a2, a3, sr, epc, istat, imask;
  uint8_t width, in_exc, ctr;
};
SioCtrlRegEntry s_sio_ctrl_reg_trace[kCtrlRegEntries];
// A running total rather than a slot index. Both readers derive the slot from it by modulo and cap
// the number of available records at the ring size.
uint64_t s_sio_ctrl_reg_trace_seq = 0;

// Sends one JSON object without a separator, so the caller must send the comma between objects
// itself.
void send_trace_entry(const SioTraceEntry& e) {
  debug_server_send_fmt(
      "{\"seq\":%u,\"tx\":\"0x%02X\",\"rx\":\"0x%02X\",\"mc_pre\":%d,\"mc_post\":%d,\"dev_pre\":%d,\"dev_post\":%d,"
      "\"ctrl\":\"0x%04X\",\"func\":\"0x%08X\",\"abort\":%d,\"irq_cd\":%d,\"in_exc\":%d,\"ctr\":%d,\"sr\":\"0x%08X\","
      "\"slot0\":%d,\"slot1\":%d}",
      e.seq, e.tx, e.rx, e.mc_pre, e.mc_post, e.dev_pre, e.dev_post, e.ctrl, e.func, e.abort, e.irq_cd, e.in_exc, e.ctr,
      e.sr, e.slot0, e.slot1);
}

// Request filters compare the raw number, so a client asks for src 1 and not for "card".
const char* src_name(uint8_t s) { return s == 1 ? "card" : s == 2 ? "pad" : "unknown"; }

void send_irq_entry(const SioIrqEntry& e) {
  debug_server_send_fmt(
      "{\"seq\":%u,\"src\":\"%s\",\"slot\":%u,\"delay\":%u,\"byte_seq\":%u,\"mc_state\":%u,\"active_device\":%u,"
      "\"ctrl\":\"0x%04X\",\"func\":\"0x%08X\",\"counter_7514\":%u,\"i_stat_before\":\"0x%08X\","
      "\"i_stat_after\":\"0x%08X\"}",
      e.seq, src_name(e.src), e.slot, e.delay, e.byte_seq, e.mc_state, e.active_device, e.ctrl, e.func,
      e.counter_7514, e.i_stat_before, e.i_stat_after);
}

// Takes the separator as an argument, so comma and object leave in one call. Pass "" for the first
// object of an array.
void send_ctrl_entry(const char* sep, const SioCtrlRegEntry& e) {
  debug_server_send_fmt(
      "%s{\"seq\":%llu,\"pc\":\"0x%08X\",\"func\":\"0x%08X\",\"value\":\"0x%08X\",\"byte_seq\":%u,\"cpu_pc\":\"0x%08X\","
      "\"ra\":\"0x%08X\",\"sp\":\"0x%08X\",\"v0\":\"0x%08X\",\"v1\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
      "\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"sr\":\"0x%08X\",\"epc\":\"0x%08X\",\"istat\":\"0x%08X\",\"imask\":\"0x%08X\","
      "\"width\":%u,\"in_exc\":%u,\"ctr\":%u}",
      sep, ull(e.seq), e.pc, e.func, e.value, e.byte_seq, e.cpu_pc, e.ra, e.sp, e.v0, e.v1, e.a0, e.a1, e.a2, e.a3, e.sr,
      e.epc, e.istat, e.imask, e.width, e.in_exc, e.ctr);
}

// The window [anchor - before, anchor + after] with the clamps every window
// command shares.
void window_bounds(int64_t anchor, int32_t before, int32_t after, int64_t* lo, int64_t* hi) {
  // A negative before or after counts as zero, and the lower end stops at 0: anchor 5 with before
  // 8 and after 16 gives 0 to 21. The 64-bit arithmetic matters, because an anchor near the int32
  // maximum plus after would overflow in 32 bits.
  const int64_t b = std::max(before, 0);
  *lo = b >= anchor ? 0 : anchor - b;
  *hi = after < 0 ? anchor : anchor + after;
}

// The casts bring each counter to the type its printf conversion expects; keep both in step when
// adding a field.
void cmd_sio_state(int32_t id, const char*) {
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"sio_stat\":\"0x%04X\",\"sio_ctrl\":\"0x%04X\",\"sio_rx\":\"0x%02X\","
      "\"pad_buttons\":\"0x%04X\",\"mc_probes\":%d,\"mc_acks\":%d,\"mc_cmds\":%d,\"mc_reads\":%d,\"mc_read_done\":%d,"
      "\"mc_last_caller\":\"0x%08X\",\"mc_aborts\":%d,\"mc_abort_state\":%d,\"mc_abort_ctrl\":\"0x%04X\","
      "\"mc_max_state\":%d,\"tx_writes\":%d,\"tx_gated\":%d,\"last_ctrl_on_tx\":\"0x%04X\"}",
      id, sio_peek_stat(), sio_peek_ctrl(), sio_peek_rx_data(), unsigned(sio_get_pad_buttons()),
      int(sio_get_mc_probe_count()), int(sio_get_mc_ack_count()), int(sio_get_mc_cmd_count()),
      int(sio_get_mc_read_count()), int(sio_get_mc_read_done()), sio_get_mc_last_caller(), int(sio_get_mc_abort_count()),
      int(sio_get_mc_abort_state()), sio_get_mc_abort_ctrl(), int(sio_get_mc_max_state()), int(sio_get_tx_writes()),
      int(sio_get_tx_gated()), sio_get_last_ctrl_on_tx());
}

// Sends the newest records, oldest of them first. The total in the reply counts past the ring
// size, so a client can tell how much has been overwritten.
void cmd_sio_trace(int32_t id, const char* req) {
  // A count of zero or less becomes 1, and one above the capacity becomes the capacity.
  const int32_t count = clamp_i(json_get_int(req, "count", 64), 1, int32_t(kSioRingEntries));
  const SioTraceEntry* ring = nullptr;
  uint32_t w = 0;
  const uint32_t total = sio_get_trace(&ring, &w);
  // Three limits apply: what has been recorded so far, what the ring can hold and what was asked
  // for. A null ring gives n = 0, so the loop below does not touch the pointer.
  const uint32_t n = ring ? std::min({total, kSioRingEntries, uint32_t(count)}) : 0;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%u,\"count\":%d,\"entries\":[", id, total, int(n));
  for (uint32_t k = 0; k < n; ++k) {
    if (k) debug_server_send_fmt(",");
    // w is taken as the slot to be written next, so the last n records end just before it. Adding
    // the capacity first keeps the unsigned subtraction from going below zero: with w = 2 and n =
    // 5 the walk starts three slots before the end of the ring and finishes in slot 1.
    send_trace_entry(ring[(w + kSioRingEntries - n + k) % kSioRingEntries]);
  }
  debug_server_send_fmt("]}\n");
}

// Finds records by their own sequence number, which also gives the slot, so only the requested
// range is walked instead of the whole ring.
void cmd_sio_trace_window(int32_t id, const char* req) {
  // The default -1 marks a missing field, so an explicit negative seq gets the same error.
  const int32_t seq = json_get_int(req, "seq", -1);
  if (seq < 0) return reply_error(id, "missing seq");
  const int32_t before = json_get_int(req, "before", 8), after = json_get_int(req, "after", 16);
  const SioTraceEntry* ring = nullptr;
  const uint32_t total = sio_get_trace(&ring, nullptr);
  // Sequence numbers start at 0. Once the ring is full, each new record displaces one old one, so
  // ten records past the capacity the oldest one left is number 10.
  const uint32_t oldest = total >= kSioRingEntries ? total - kSioRingEntries : 0;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%u,\"oldest\":%u,\"seq\":%d,\"entries\":[", id, total, oldest,
                        seq);
  int64_t first = 0, last = 0;
  window_bounds(seq, before, after, &first, &last);
  // Both ends are cut to the records still held. Without this a huge after value would make the
  // loop run through up to two billion numbers that have no record.
  last = std::min<int64_t>(last, total ? int64_t(total) - 1 : 0);
  first = std::max<int64_t>(first, oldest);
  // Because the loop can skip records, the comma depends on what was actually sent and not on the
  // loop index.
  int emitted = 0;
  for (int64_t i = first; ring && total > 0 && i <= last; ++i) {
    const SioTraceEntry& e = ring[uint64_t(i) % kSioRingEntries];
    // The modulo only finds a slot. Comparing seq confirms that the slot holds record i and not
    // another one that shares the slot.
    if (e.seq != uint32_t(i)) continue;
    if (emitted) debug_server_send_fmt(",");
    send_trace_entry(e);
    ++emitted;
  }
  // The number sent is known only after the walk, so it follows the array instead of standing in
  // the header.
  debug_server_send_fmt("],\"emitted\":%d}\n", emitted);
}

// Answers with the same keys as a filled trace, so a client can parse both alike. The request's
// fields are not read.
void cmd_sio_pc_trace(int32_t id, const char*) {
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%d,\"entries\":[", id, 0ull, 0);
  debug_server_send_fmt("]}\n");
}

// Still requires byte_seq and echoes it, so a malformed request gets an error rather than an empty
// result.
void cmd_sio_pc_window(int32_t id, const char* req) {
  const int32_t byte_seq = json_get_int(req, "byte_seq", -1);
  if (byte_seq < 0) return reply_error(id, "missing byte_seq");
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"byte_seq\":%d,\"entries\":[", id,
                        0ull, 0ull, byte_seq);
  debug_server_send_fmt("],\"emitted\":%d}\n", 0);
}

void cmd_sio_ctrl_reg_trace(int32_t id, const char* req) {
  // Unlike the byte trace, this accepts 0, which returns the totals with an empty array.
  const int32_t count = clamp_i(json_get_int(req, "count", 200), 0, int32_t(kCtrlRegEntries));
  const uint64_t total = s_sio_ctrl_reg_trace_seq;
  const uint64_t avail = std::min<uint64_t>(total, kCtrlRegEntries);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"entries\":[", id, ull(total),
                        ull(avail));
  const uint64_t n = std::min<uint64_t>(uint64_t(count), avail);
  // The slot comes from the running total. Since n is at most avail, which is at most total, the
  // subtraction cannot go below zero. With total 70000 and n = 3 it reads slots 4461, 4462 and
  // 4463.
  for (uint64_t k = 0; k < n; ++k) send_ctrl_entry(k ? "," : "", s_sio_ctrl_reg_trace[(total - n + k) % kCtrlRegEntries]);
  debug_server_send_fmt("]}\n");
}

// byte_seq is a field and not a position, so every available record is checked. Several records
// may carry the same byte_seq, and all matches are sent without a count limit.
void cmd_sio_ctrl_reg_window(int32_t id, const char* req) {
  const int32_t byte_seq = json_get_int(req, "byte_seq", -1);
  if (byte_seq < 0) return reply_error(id, "missing byte_seq");
  int64_t lo = 0, hi = 0;
  window_bounds(byte_seq, json_get_int(req, "before", 8), json_get_int(req, "after", 16), &lo, &hi);
  const uint64_t total = s_sio_ctrl_reg_trace_seq;
  const uint64_t avail = std::min<uint64_t>(total, kCtrlRegEntries);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"byte_seq\":%d,\"entries\":[", id,
                        ull(total), ull(avail), byte_seq);
  int emitted = 0;
  for (uint64_t k = 0; k < avail; ++k) {
    // Walks from oldest to newest. Until the ring has filled, avail equals total and the walk
    // starts at slot 0.
    const SioCtrlRegEntry& e = s_sio_ctrl_reg_trace[(total - avail + k) % kCtrlRegEntries];
    // Widening byte_seq to a signed 64-bit value keeps the comparison with lo and hi free of sign
    // conversion.
    if (int64_t(e.byte_seq) < lo || int64_t(e.byte_seq) > hi) continue;
    send_ctrl_entry(emitted ? "," : "", e);
    ++emitted;
  }
  debug_server_send_fmt("],\"emitted\":%d}\n", emitted);
}

void cmd_sio_ctrl_reg_clear(int32_t id, const char*) {
  platform::zero_resident(s_sio_ctrl_reg_trace, sizeof s_sio_ctrl_reg_trace);
  // Setting the total to 0 is what makes the readers see an empty trace; the zeroed array alone
  // would still be reported as records.
  s_sio_ctrl_reg_trace_seq = 0;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
}

// The source filter runs after the newest records have been chosen and does not look further back.
// With count 64 and src 1, if ten of those 64 came from the card, the reply says shown 64 and
// emitted 10.
void cmd_sio_irq_dump(int32_t id, const char* req) {
  const int32_t count = clamp_i(json_get_int(req, "count", 64), 1, int32_t(kSioRingEntries));
  // Any negative src, including the default, turns the filter off.
  const int32_t src = json_get_int(req, "src", -1);
  const SioIrqEntry* ring = nullptr;
  uint32_t w = 0;
  const uint32_t total = sio_get_irq_ring(&ring, &w);
  const uint32_t shown = ring ? std::min({total, kSioRingEntries, uint32_t(count)}) : 0;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%u,\"shown\":%d,\"src_filter\":%d,\"entries\":[", id, total,
                        int(shown), src);
  int emitted = 0;
  for (uint32_t k = 0; k < shown; ++k) {
    const SioIrqEntry& e = ring[(w + kSioRingEntries - shown + k) % kSioRingEntries];
    if (src >= 0 && e.src != src) continue;
    if (emitted) debug_server_send_fmt(",");
    send_irq_entry(e);
    ++emitted;
  }
  debug_server_send_fmt("],\"emitted\":%d}\n", emitted);
}

// Searches the whole ring for acknowledge records whose byte_seq lies in the window, as they are
// not stored by byte number.
void cmd_sio_irq_window(int32_t id, const char* req) {
  const int32_t byte_seq = json_get_int(req, "byte_seq", -1);
  if (byte_seq < 0) return reply_error(id, "missing byte_seq");
  const int32_t src = json_get_int(req, "src", -1);
  int64_t lo = 0, hi = 0;
  window_bounds(byte_seq, json_get_int(req, "before", 8), json_get_int(req, "after", 16), &lo, &hi);
  const SioIrqEntry* ring = nullptr;
  const uint32_t total = sio_get_irq_ring(&ring, nullptr);
  const uint32_t avail = std::min(total, kSioRingEntries);
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"total\":%u,\"available\":%u,\"byte_seq\":%d,\"src_filter\":%d,\"entries\":[", id, total,
      avail, byte_seq, src);
  int emitted = 0;
  for (uint32_t k = 0; ring && k < avail; ++k) {
    // Uses the total instead of a write index, which relies on record t being in slot t modulo the
    // capacity. avail is never larger than total, so the first slot read is that of the oldest
    // record held.
    const SioIrqEntry& e = ring[(total + k - avail) % kSioRingEntries];
    if (int64_t(e.byte_seq) < lo || int64_t(e.byte_seq) > hi || (src >= 0 && e.src != src)) continue;
    if (emitted) debug_server_send_fmt(",");
    send_irq_entry(e);
    ++emitted;
  }
  debug_server_send_fmt("],\"emitted\":%d}\n", emitted);
}

void cmd_sio_burst_stats(int32_t id, const char*) {
  SioBurstStats b{};
  sio_get_burst_stats(&b);
  // A code other than 1, 2 or 3 reads as "n/a"; that includes the 0 the structure starts with.
  const char* reason = b.last_break_reason == 1   ? "idle"
                       : b.last_break_reason == 2 ? "mode_clear"
                       : b.last_break_reason == 3 ? "capped"
                                                  : "n/a";
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"calls\":%llu,\"iters_total\":%llu,\"iter_max\":%llu,\"break_idle\":%llu,"
      "\"break_mode_clear\":%llu,\"break_capped\":%llu,\"fires_in_burst\":%llu,\"last_iters\":%llu,"
      "\"last_break_reason\":\"%s\"}\n",
      id, ull(b.calls), ull(b.iters_total), ull(b.iter_max), ull(b.break_idle), ull(b.break_mode_clear),
      ull(b.break_capped), ull(b.fires_in_burst), ull(b.last_iters), reason);
}

void cmd_sio_arm_audit(int32_t id, const char*) {
  SioArmAudit a[3] = {};
  sio_get_card_arm_audit(a);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"countdown_after_last_card\":%d,\"by_device\":{", id,
                        int(sio_get_card_arm_countdown_after()));
  // The order must match the audit array's indices: 0 card, 1 pad, 2 none. This is a different
  // numbering from src_name, where card is 1 and pad is 2.
  const char* names[3] = {"card", "pad", "none"};
  for (int i = 0; i < 3; ++i) {
    if (i) debug_server_send_fmt(",");
    debug_server_send_fmt(
        "\"%s\":{\"tx_total\":%u,\"armed\":%u,\"no_ack\":%u,\"no_ackirqen\":%u,\"ctrl_last\":\"0x%04X\","
        "\"stat_pre_last\":\"0x%04X\",\"stat_post_last\":\"0x%04X\"}",
        names[i], a[i].tx_total, a[i].armed, a[i].no_ack, a[i].no_ackirqen, a[i].ctrl_last, a[i].stat_pre_last,
        a[i].stat_post_last);
  }
  debug_server_send_fmt("}}\n");
}

void cmd_pace_state(int32_t id, const char*) {
  SioPaceState p{};
  sio_get_pace_state(&p);
  // Here 0 is a real state, no owner, and gets its own name; values above 2 read as "unknown".
  const char* owner = p.bus_owner == 0 ? "none" : p.bus_owner == 1 ? "card" : p.bus_owner == 2 ? "pad" : "unknown";
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"sio_model\":\"%s\",\"sio_quantum_cycles\":%llu,\"timing_active\":%d,"
      "\"shift_active\":%llu,\"shift_remaining\":%llu,\"tx_buffered\":%llu,\"ack_active\":%llu,\"ack_remaining\":%llu,"
      "\"bus_owner\":\"%s\",\"bus_byte_index\":%llu,\"tx_writes_buffered\":%llu,\"tx_writes_dropped_busy\":%llu,"
      "\"tx_writes_dropped_cross_device\":%llu,\"tx_buffer_promoted\":%llu,\"tx_buffer_promoted_during_card\":%llu,"
      "\"pad_byte_processed_in_card_data\":%llu,\"cross_device_pad_during_card\":%llu}\n",
      id, p.model ? "cycle_paced" : "access_legacy", ull(p.quantum_cycles), g_sio_timing_active, ull(p.shift_active),
      ull(p.shift_remaining), ull(p.tx_buffered), ull(p.ack_active), ull(p.ack_remaining), owner,
      ull(p.bus_byte_index), ull(p.tx_writes_buffered), ull(p.tx_writes_dropped_busy),
      ull(p.tx_writes_dropped_cross_device), ull(p.tx_buffer_promoted), ull(p.tx_buffer_promoted_during_card),
      ull(p.pad_byte_processed_in_card_data), ull(p.cross_device_pad_during_card));
}

void cmd_chain_trace(int32_t id, const char*) {
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%d,\"entries\":[]}", id, 0ull, 0);
}

}  // namespace

// The table carries no length, so the null pair marks its end and new commands must go above it.
const DebugCommand g_debug_sio_commands[] = {
    {"sio_state", cmd_sio_state},
    {"sio_trace", cmd_sio_trace},
    {"sio_trace_window", cmd_sio_trace_window},
    {"sio_pc_trace", cmd_sio_pc_trace},
    {"sio_pc_window", cmd_sio_pc_window},
    {"sio_ctrl_reg_trace", cmd_sio_ctrl_reg_trace},
    {"sio_ctrl_reg_window", cmd_sio_ctrl_reg_window},
    {"sio_ctrl_reg_clear", cmd_sio_ctrl_reg_clear},
    {"sio_irq_dump", cmd_sio_irq_dump},
    {"sio_irq_window", cmd_sio_irq_window},
    {"sio_burst_stats", cmd_sio_burst_stats},
    {"sio_arm_audit", cmd_sio_arm_audit},
    {"pace_state", cmd_pace_state},
    {"chain_trace", cmd_chain_trace},
    {nullptr, nullptr},
};

// Accepts the call and records nothing, so serial writes do not advance the control-register
// total.
void debug_server_log_sio_write(uint32_t, uint32_t, uint32_t) {}

// Puts an empty JSON array into a dump the caller has open, which keeps the surrounding JSON
// valid. The stream stays open, and a null stream is ignored.
void debug_server_freeze_dump_sio_pc_json(FILE* f, uint32_t) {
  if (f) std::fputs("[]", f);
}
