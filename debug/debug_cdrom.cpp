// CD-ROM, DMA and MDEC commands: the drive's registers and rings, the DMA
// controller's state and rings, the decoder's state and event ring, and a
// summary of the movie path. They only read device state, except the clear
// commands, which empty one ring each. Also the FMV-quiet switch.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/interrupts.h"
#include "core/psx_cycles.h"
#include "debug/debug_reply.h"
#include "debug/debug_server.h"
#include "devices/dma.h"
#include "devices/mdec.h"
#include "devices/sio.h"
#include "disc/cdrom.h"
#include "disc/cdrom_debug.h"
#include "frontend/frontend_control.h"

namespace {

using namespace debug_reply;
using ull = unsigned long long;

// Current state of the quiet switch, 0 or 1. It is written only by the setter and the test reset
// at the end of the file, and stays 0 until someone asks for it.
int32_t s_fmv_quiet = 0;
// Caches the environment's verdict, so the variable is read on the first set request and not again
// until the test reset puts -1 back.
int32_t s_fmv_quiet_env = -1;  // -1 not read yet, 1 allowed, 0 refused

// Ring entries are numbered from 0 and total is the number the next one will get, so the numbers
// still held run from this result up to total - 1. With a capacity of 4096, a total of 5000 gives
// 904, while a total of 100 gives 0. The test before the subtraction keeps the unsigned result
// from wrapping.
uint64_t oldest_of(uint64_t total, uint64_t capacity) { return total >= capacity ? total - capacity : 0; }

// Letter case matters here: 'S' is a sector and 's' a skipped one, 'F' a fired interrupt and 'f' a
// masked one, 'A' XA audio and 'a' skipped XA. Folding the case would merge different events.
const char* trace_kind_name(char k) {
  switch (k) {
    case 'A': return "xa_audio";
    case 'C': return "cmd";
    case 'D': return "dma";
    case 'F': return "fire_irq";
    case 'I': return "set_irq";
    case 'N': return "init";
    case 'O': return "overwrite";
    case 'R': return "read";
    case 'S': return "sector";
    case 'W': return "write";
    case 'X': return "xa_unsupported";
    case 'a': return "xa_skip";
    case 'f': return "irq_masked";
    case 's': return "sector_skip";
    default: return "unknown";
  }
}
// The command ring has its own letters. 'C' means "exec" here but "cmd" in the trace ring and
// "complete" in the DMA ring, so the three name helpers can't stand in for each other.
const char* command_kind_name(char k) { return k == 'C' ? "exec" : k == 'Q' ? "queued" : "unknown"; }
const char* dma_kind_name(char k) {
  return k == 'S' ? "start" : k == 'W' ? "write" : k == 'C' ? "complete" : "unknown";
}
// Kinds are numbered from 1, hence the k - 1: kind 1 gives "reset" and kind 11 "read_underflow".
// Kind 0 and anything above 11 give "unknown". A new name needs the bound of 11 raised with it.
const char* mdec_kind_name(uint32_t k) {
  static const char* const names[] = {"reset",          "ctrl_write",   "cmd_begin",   "cmd_done",
                                      "decode_done",    "dma_in_start", "dma_in_end",  "dma_out_start",
                                      "dma_out_end",    "output_drained", "read_underflow"};
  return k >= 1 && k <= 11 ? names[k - 1] : "unknown";
}

// Both bounds are inclusive, and a negative bound is open. With lo 100 and hi -1, frame 99 fails
// and frame 100 and later pass. The sign is tested before the cast because -1 as unsigned would be
// the largest frame number and, taken as a lower bound, would reject nearly everything.
bool frame_passes(uint32_t frame, int32_t lo, int32_t hi) {
  return !(lo >= 0 && frame < uint32_t(lo)) && !(hi >= 0 && frame > uint32_t(hi));
}

// Takes one snapshot into a local and formats from that, so the reply is built from a single call
// into the drive and not from repeated reads.
void cmd_cdrom_state(int32_t id, const char*) {
  CdromDebugSnapshot s;
  cdrom_debug_snapshot(&s);
  // The arguments are matched to the format by position alone, so a field added to the text needs
  // its argument at the same place in the list. 64-bit values go through ull because uint64_t is
  // not unsigned long long on every platform, and %llu expects exactly that.
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"seq\":%llu,\"has_disc\":%d,\"index\":%u,\"stat\":\"0x%02X\",\"request\":\"0x%02X\","
      "\"irq_enable\":\"0x%02X\",\"irq_flag\":\"0x%02X\",\"mode\":\"0x%02X\",\"param_count\":%d,\"response_read\":%d,"
      "\"response_count\":%d,\"sector_available\":%d,\"sector_read_pos\":%d,\"sector_size\":%d,\"reading\":%d,"
      "\"read_msf\":[%d,%d,%d],\"read_cmd\":\"0x%02X\",\"read_delay\":%d,\"read_hold_cycles\":%llu,"
      "\"read_hold_events\":%llu,\"int1_pended\":%llu,\"int1_lost\":%llu,\"int1_pending_now\":%u,"
      "\"accel_consumer_waits\":%llu,\"accel_consumer_wait_cycles\":%llu,\"ring_starved\":%llu,\"ring_dropped\":%llu,"
      "\"filter_file\":%u,\"filter_channel\":%u,\"muted\":%u,\"seek_msf\":[%u,%u,%u],"
      "\"pending\":{\"cmd\":\"0x%02X\",\"active\":%d,\"delay\":%d,\"phase\":%d},"
      "\"last_sector\":{\"lba\":%d,\"size\":%d,\"frame\":%u,\"mode\":\"0x%02X\",\"have_raw\":%u},\"i_stat\":\"0x%08X\"}",
      id, ull(s.seq), s.has_disc, unsigned(s.index), s.stat, s.request, s.irq_enable, s.irq_flag, s.mode,
      s.param_count, s.response_read, s.response_count, s.sector_available, s.sector_read_pos, s.sector_size,
      s.reading, s.read_min, s.read_sec, s.read_sect, s.read_cmd, s.read_delay, ull(s.read_hold_cycles),
      ull(s.read_hold_events), ull(s.int1_pended), ull(s.int1_lost), unsigned(s.int1_pending_now),
      ull(s.accel_consumer_waits), ull(s.accel_consumer_wait_cycles), ull(s.ring_starved), ull(s.ring_dropped),
      unsigned(s.filter_file), unsigned(s.filter_channel), unsigned(s.muted), unsigned(s.seek_min),
      unsigned(s.seek_sec), unsigned(s.seek_sect), s.pending_cmd, s.pending_active, s.pending_delay, s.pending_phase,
      s.last_lba, s.last_size, s.last_frame, s.last_mode, unsigned(s.last_have_raw), s.i_stat);
}

// Lists entries oldest first. The window of the last count entries is fixed before the frame
// filter runs, so a frame range outside that window yields nothing even if the ring still holds
// it; a larger count widens the search. The command history below counts matches instead.
void cmd_cdrom_trace_dump(int32_t id, const char* req) {
  const int32_t count = clamp_i(json_get_int(req, "count", 256), 1, 65536);
  const int32_t lo = json_get_int(req, "frame_lo", -1), hi = json_get_int(req, "frame_hi", -1);
  const CdTraceEntry* ring = nullptr;
  const uint64_t total = cdrom_debug_get_trace(&ring);
  const uint64_t oldest = oldest_of(total, kCdTraceEntries);
  // Budgets 360 characters for each entry plus 256 for the header and tail. The default count of
  // 256 gives 92416, and the loop stops starting entries once 92272 are used, which leaves room to
  // close the JSON.
  const size_t cap = size_t(count) * 360 + 256;
  ReplyText t(cap);
  if (!t.ok()) return reply_error(id, "oom");
  t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"oldest\":%llu,\"entries\":[", id, ull(total), ull(oldest));
  // The comparison comes first so that total - count can't wrap. With total 1000 and count 256 the
  // walk starts at 744, or at oldest if that is higher. When count covers the whole total it
  // starts at 0, and the sequence check in the loop drops numbers the ring no longer holds.
  uint64_t start = uint64_t(count) < total ? std::max(total - uint64_t(count), oldest) : 0;
  int emitted = 0;
  for (uint64_t seq = start; ring && seq < total && t.len() < cap - 144; ++seq) {
    const CdTraceEntry& e = ring[seq % kCdTraceEntries];
    // A slot is shared by all numbers equal modulo the ring size, so the stored number must match
    // before the slot is taken for this entry. Without the check an overwritten slot would show a
    // newer event at an older position.
    if (e.seq != seq || !frame_passes(e.frame, lo, hi)) continue;
    // The dump ends at the first entry add_whole turns down, before emitted is raised, so the
    // count covers only the entries it accepted.
    if (!t.add_whole(32,
                     "%s{\"seq\":%llu,\"kind\":\"%s\",\"addr\":\"0x%08X\",\"val\":\"0x%08X\",\"w\":%u,\"func\":\"0x%08X\","
                     "\"pc\":\"0x%08X\",\"frame\":%u,\"i_stat\":\"0x%08X\",\"index\":%u,\"stat\":\"0x%02X\","
                     "\"request\":\"0x%02X\",\"irq_enable\":\"0x%02X\",\"irq_flag\":\"0x%02X\",\"mode\":\"0x%02X\","
                     "\"param\":%u,\"resp_read\":%u,\"resp_count\":%u,\"sector_avail\":%u,\"sector_pos\":%d,"
                     "\"sector_size\":%d,\"pending_cmd\":\"0x%02X\",\"pending\":%u,\"pending_delay\":%d,\"reading\":%u,"
                     "\"read_cmd\":\"0x%02X\",\"read_delay\":%d}",
                     emitted ? "," : "", ull(e.seq), trace_kind_name(char(e.kind)), e.addr, e.val, unsigned(e.w), e.func, e.pc,
                     e.frame, e.i_stat, e.index, e.stat, e.request, e.irq_enable, e.irq_flag, e.mode, e.param,
                     e.resp_read, e.resp_count, e.sector_avail, e.sector_pos, e.sector_size, e.pending_cmd, e.pending,
                     e.pending_delay, e.reading, e.read_cmd, e.read_delay))
      break;
    ++emitted;
  }
  t.add("],\"emitted\":%d}", emitted);
  t.send();
}

// Lists entries newest first and applies the frame filter on the way back, so count limits the
// matches and the search can reach as far as the oldest entry held.
void cmd_cdrom_command_history(int32_t id, const char* req) {
  const int32_t count = clamp_i(json_get_int(req, "count", 128), 1, 8192);
  const int32_t lo = json_get_int(req, "frame_lo", -1), hi = json_get_int(req, "frame_hi", -1);
  const CdCommandHistoryEntry* ring = nullptr;
  const uint64_t total = cdrom_debug_get_command_history(&ring);
  const uint64_t oldest = oldest_of(total, kCdCommandHistoryEntries);
  const size_t cap = size_t(count) * 640 + 256;
  ReplyText t(cap);
  if (!t.ok()) return reply_error(id, "oom");
  t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"oldest\":%llu,\"entries\":[", id, ull(total), ull(oldest));
  int emitted = 0;
  // Here seq is one past the entry being read, which is why the body uses seq - 1. That lets the
  // unsigned counter stop at oldest, even when oldest is 0, without ever dropping below zero. With
  // total 5 and oldest 0 it reads entries 4 down to 0.
  for (uint64_t seq = total; ring && seq > oldest && t.len() < cap - 384 && emitted < count; --seq) {
    const CdCommandHistoryEntry& e = ring[(seq - 1) % kCdCommandHistoryEntries];
    if (e.seq != seq - 1 || !frame_passes(e.frame, lo, hi)) continue;
    t.add("%s{\"seq\":%llu,\"cycle\":%llu,\"frame\":%u,\"kind\":\"%s\",\"cmd\":\"0x%02X\",\"param_count\":%u,\"params\":[",
          emitted ? "," : "", ull(e.seq), ull(e.cycle), e.frame, command_kind_name(e.kind), e.cmd,
          unsigned(e.param_count));
    // At most 16 parameters are printed, although param_count in the same entry is reported as
    // stored, so the list can be shorter than the count says.
    for (unsigned i = 0; i < std::min<unsigned>(e.param_count, 16); ++i) t.add("%s\"0x%02X\"", i ? "," : "", e.params[i]);
    t.add("],\"stat\":\"0x%02X\",\"request\":\"0x%02X\",\"irq_enable\":\"0x%02X\",\"irq_flag\":\"0x%02X\","
          "\"mode\":\"0x%02X\",\"seek_msf\":[%u,%u,%u],\"read_msf\":[%u,%u,%u],\"read_cmd\":\"0x%02X\",\"reading\":%u,"
          "\"pending_cmd\":\"0x%02X\",\"pending\":%u,\"queued_cmd\":\"0x%02X\",\"queued\":%u,\"func\":\"0x%08X\","
          "\"pc\":\"0x%08X\",\"i_stat\":\"0x%08X\"}",
          e.stat, e.request, e.irq_enable, e.irq_flag, e.mode, e.seek_msf[0], e.seek_msf[1], e.seek_msf[2],
          e.read_msf[0], e.read_msf[1], e.read_msf[2], e.read_cmd, e.reading, e.pending_cmd, e.pending, e.queued_cmd,
          e.queued, e.func, e.pc, e.i_stat);
    ++emitted;
  }
  t.add("],\"emitted\":%d}", emitted);
  t.send();
}

// Walks the sector ring newest first like the command history, but filters by one sector address
// instead of a frame range, and count again limits the matches.
void cmd_cdrom_sector_history(int32_t id, const char* req) {
  const int32_t count = clamp_i(json_get_int(req, "count", 64), 1, 8192);
  uint32_t lba_u = 0;
  // -1 means no filter. The value goes through int32_t to compare with the signed lba of an entry,
  // so an input with the top bit set turns negative and switches the filter off, just as a missing
  // lba does.
  const int64_t filter = get_hex(req, "lba", &lba_u) ? int64_t(int32_t(lba_u)) : -1;
  const CdSectorHistoryEntry* ring = nullptr;
  const uint64_t total = cdrom_debug_get_sector_history(&ring);
  const uint64_t oldest = oldest_of(total, kCdSectorHistoryEntries);
  const size_t cap = size_t(count) * 760 + 256;
  ReplyText t(cap);
  if (!t.ok()) return reply_error(id, "oom");
  t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"oldest\":%llu,\"entries\":[", id, ull(total), ull(oldest));
  int emitted = 0;
  for (uint64_t seq = total; ring && seq > oldest && emitted < count && t.len() < cap - 504; --seq) {
    const CdSectorHistoryEntry& e = ring[(seq - 1) % kCdSectorHistoryEntries];
    if (e.seq != seq - 1 || (filter >= 0 && e.lba != filter)) continue;
    t.add("%s{\"seq\":%llu,\"lba\":%d,\"size\":%d,\"frame\":%u,\"mode\":\"0x%02X\",\"have_raw\":%u,\"raw_mode\":\"0x%02X\","
          "\"xa_file\":%u,\"xa_channel\":%u,\"xa_submode\":\"0x%02X\",\"xa_coding\":\"0x%02X\",\"data_delivered\":%u,"
          "\"xa_audio_delivered\":%u,\"skip_reason\":%u,\"bytes_len\":%u,\"hex\":\"",
          emitted ? "," : "", ull(e.seq), e.lba, e.size, e.frame, e.mode, e.have_raw, e.raw_mode, e.xa_file,
          e.xa_channel, e.xa_submode, e.xa_coding, e.data_delivered, e.xa_audio_delivered, e.skip_reason,
          unsigned(e.bytes_len));
    // Each byte takes two hex digits. Besides the limits of the stored length and the entry's
    // array, the loop keeps 40 characters free, so a long sector can't use up the room for the
    // closing quote and brackets. bytes_len is printed unclipped and may exceed the bytes shown.
    for (unsigned i = 0; i < std::min<unsigned>(e.bytes_len, kCdSectorHistoryBytes) && t.len() + 40 < cap; ++i)
      t.add("%02x", e.bytes[i]);
    t.add("\"}");
    ++emitted;
  }
  t.add("],\"emitted\":%d}", emitted);
  t.send();
}

// Copies part of the last sector into a temporary buffer and prints it as hex. A negative offset
// becomes 0 and len is held between 1 and the largest sector size, so the allocation is never
// empty. The len in the reply is the number of bytes the copy reported, not the number asked for.
void cmd_cdrom_sector_dump(int32_t id, const char* req) {
  const int32_t offset = std::max(json_get_int(req, "offset", 0), 0);
  const int32_t len = clamp_i(json_get_int(req, "len", 128), 1, int32_t(kCdLastSectorMax));
  uint8_t* bytes = static_cast<uint8_t*>(std::malloc(size_t(len)));
  if (!bytes) return reply_error(id, "oom");
  CdLastSectorInfo info{};
  const uint32_t got = cdrom_debug_copy_last_sector(uint32_t(offset), uint32_t(len), bytes, &info);
  // Sized from the bytes really copied: two hex digits each plus 512 for the fixed fields. 128
  // bytes give 768. The buffer is malloc memory, so the failure path below has to free it as well
  // as the normal one.
  ReplyText t(size_t(got) * 2 + 512);
  if (!t.ok()) {
    std::free(bytes);
    return reply_error(id, "oom");
  }
  t.add("{\"id\":%d,\"ok\":true,\"current\":{\"available\":%d,\"read_pos\":%d,\"size\":%d},\"last\":{\"lba\":%d,"
        "\"size\":%d,\"frame\":%u,\"mode\":\"0x%02X\",\"have_raw\":%u},\"offset\":%d,\"len\":%u,\"hex\":\"",
        id, info.current_available, info.current_read_pos, info.current_size, info.last_lba, info.last_size,
        info.last_frame, info.last_mode, info.last_have_raw, offset, got);
  for (uint32_t i = 0; i < got; ++i) t.add("%02x", bytes[i]);
  t.add("\"}");
  std::free(bytes);
  t.send();
}

// Sends the reply piece by piece instead of building it in one buffer, so no size budget is needed
// and no allocation can fail midway. The lba range is applied after the tail is cut, so fewer than
// tail entries may come out.
void cmd_cdrom_timing_dump(int32_t id, const char* req) {
  const int32_t tail = clamp_i(json_get_int(req, "tail", 1024), 1, 4096);
  const int32_t lo = json_get_int(req, "lba_lo", -1), hi = json_get_int(req, "lba_hi", -1);
  const uint64_t total = cdrom_timing_total();
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, ull(total));
  int sent = 0;
  // A tail of 1024 with a total of 5000 starts at 3976. A tail as large as the total or larger
  // starts at 0, which keeps the unsigned subtraction from wrapping.
  for (uint64_t seq = uint64_t(tail) >= total ? 0 : total - uint64_t(tail); seq < total; ++seq) {
    CdTimingRecord r{};
    if (!cdrom_timing_record(seq, &r)) continue;
    if ((lo >= 0 && r.lba < lo) || (hi >= 0 && r.lba > hi)) continue;
    // The last six fields are bits 0 to 5 of flags, in the order printed; the shift binds tighter
    // than the &, so no parentheses are needed. Flags of 0x23 set data, dma and intc_seen. The
    // JSON names differ from the record's: due is scheduled, buffer is delivered.
    debug_server_send_fmt("%s{\"seq\":%llu,\"lba\":%d,\"frame\":%u,\"due\":%llu,\"buffer\":%llu,\"irq_arm\":%llu,"
                          "\"intc\":%llu,\"data\":%u,\"dma\":%u,\"pended\":%u,\"lost\":%u,\"irq_armed\":%u,\"intc_seen\":%u}",
                          sent ? "," : "", ull(r.seq), r.lba, r.frame, ull(r.scheduled), ull(r.delivered),
                          ull(r.irq_armed), ull(r.intc_exposed), r.flags & 1u, r.flags >> 1 & 1u, r.flags >> 2 & 1u,
                          r.flags >> 3 & 1u, r.flags >> 4 & 1u, r.flags >> 5 & 1u);
    ++sent;
  }
  debug_server_send_fmt("]}\n");
}

void cmd_cd_read_log(int32_t id, const char* req) {
  const uint32_t tail = uint32_t(json_get_int(req, "tail", 256));  // negative: no limit
  const int32_t lo = json_get_int(req, "lba_lo", -1), hi = json_get_int(req, "lba_hi", -1);
  const int32_t max_entries = json_get_int(req, "max_entries", 65536);
  const uint32_t total = cd_dma_log_get_total();
  // The smallest of the entries ever logged, the ring size and the requested tail. A negative tail
  // became a huge unsigned value and so never wins. The count in the header is this window, not
  // the number of entries that pass the filters below.
  const uint32_t count = std::min({total, kCdDmaLogEntries, tail});
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%u,\"count\":%d,\"entries\":[", id, total, int(count));
  int sent = 0;
  for (uint32_t i = total - count; i < total; ++i) {
    // Preset to -1 so that an index whose lookup leaves lba untouched is skipped by the test below
    // instead of being printed with the previous entry's data.
    int32_t lba = -1;
    uint32_t dest = 0, size = 0;
    cd_dma_log_get_entry(i, &lba, &dest, &size);
    if (lba < 0) continue;
    // Checked before an entry is sent, so a max_entries of 0 or less gives an empty list that is
    // still valid JSON.
    if (sent >= max_entries) break;
    if ((lo >= 0 && lba < lo) || (hi >= 0 && lba > hi)) continue;
    debug_server_send_fmt("%s{\"lba\":%d,\"dest\":\"0x%08X\",\"size\":%u}", sent ? "," : "", lba, dest, size);
    ++sent;
  }
  debug_server_send_fmt("]}\n");
}

void cmd_dma_state(int32_t id, const char*) {
  DmaDebugState s{};
  dma_debug_get_state(&s);
  ReplyText t(2048);
  if (!t.ok()) return reply_error(id, "oom");
  t.add("{\"id\":%d,\"ok\":true,\"dpcr\":\"0x%08X\",\"dicr\":\"0x%08X\",\"channels\":[", id, s.dpcr, s.dicr);
  // The controller has seven channels. The length test leaves at least 192 of the 2048 characters
  // for the next channel and the closing brackets.
  for (int ch = 0; ch < 7 && t.len() <= 1855; ++ch) {
    const DmaDebugChannel& c = s.ch[ch];
    t.add("%s{\"ch\":%d,\"madr\":\"0x%08X\",\"bcr\":\"0x%08X\",\"chcr\":\"0x%08X\",\"active\":%u,\"remaining_words\":%u,"
          "\"cycles_accum\":%u}",
          ch ? "," : "", ch, c.madr, c.bcr, c.chcr, c.active, c.remaining_words, c.cycles_accum);
  }
  t.add("]}");
  t.send();
}

// Works like the CD-ROM trace dump, with the last count entries oldest first, but has no frame
// filter: only slots whose number no longer matches are left out. The kind letters go through
// dma_kind_name.
void cmd_dma_trace_dump(int32_t id, const char* req) {
  const int32_t count = clamp_i(json_get_int(req, "count", 256), 1, 16384);
  const DmaTraceEntry* ring = nullptr;
  const uint64_t total = dma_debug_get_trace(&ring);
  const uint64_t oldest = oldest_of(total, kDmaTraceEntries);
  const size_t cap = size_t(count) * 512 + 256;
  ReplyText t(cap);
  if (!t.ok()) return reply_error(id, "oom");
  t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"oldest\":%llu,\"entries\":[", id, ull(total), ull(oldest));
  const uint64_t start = uint64_t(count) < total ? std::max(total - uint64_t(count), oldest) : 0;
  int emitted = 0;
  for (uint64_t seq = start; ring && seq < total && t.len() < cap - 256; ++seq) {
    const DmaTraceEntry& e = ring[seq % kDmaTraceEntries];
    if (e.seq != seq) continue;
    t.add("%s{\"seq\":%llu,\"frame\":%u,\"kind\":\"%s\",\"ch\":%d,\"words\":%u,\"madr\":\"0x%08X\",\"bcr\":\"0x%08X\","
          "\"chcr\":\"0x%08X\",\"dpcr\":\"0x%08X\",\"dicr_before\":\"0x%08X\",\"dicr_after\":\"0x%08X\","
          "\"i_stat_before\":\"0x%08X\",\"i_stat_after\":\"0x%08X\",\"func\":\"0x%08X\",\"pc\":\"0x%08X\"}",
          emitted ? "," : "", ull(e.seq), e.frame, dma_kind_name(e.kind), e.ch, e.words, e.madr, e.bcr, e.chcr, e.dpcr,
          e.dicr_before, e.dicr_after, e.i_stat_before, e.i_stat_after, e.func, e.pc);
    ++emitted;
  }
  t.add("],\"emitted\":%d}", emitted);
  t.send();
}

// A JSON array of words; words past the buffer's room are left out.
void append_word_array(ReplyText& t, size_t cap, const uint32_t* words, uint32_t count) {
  t.add("[");
  // One item is at most 13 characters, a comma and a quoted 0x value with eight digits. The 16
  // kept free also cover the closing bracket and the terminator.
  for (uint32_t i = 0; i < count && t.len() + 16 < cap; ++i) t.add("%s\"0x%08X\"", i ? "," : "", words[i]);
  t.add("]");
}

// By default walks from the oldest entry held and stops after count matches. With newest set it
// starts count entries before the end, so the frame filter then sees only that window and may
// leave fewer matches. Both ways the output runs from old to new.
void cmd_dma_cdrom_history(int32_t id, const char* req) {
  const int32_t count = clamp_i(json_get_int(req, "count", 256), 1, 8192);
  const int32_t lo = json_get_int(req, "frame_lo", -1), hi = json_get_int(req, "frame_hi", -1);
  const bool newest = json_get_int(req, "newest", 0) != 0;
  const DmaCdromHistoryEntry* ring = nullptr;
  const uint64_t total = dma_debug_get_cdrom_history(&ring);
  const uint64_t oldest = oldest_of(total, kDmaCdromHistoryEntries);
  const size_t cap = size_t(count) * 1152 + 256;
  ReplyText t(cap);
  if (!t.ok()) return reply_error(id, "oom");
  t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"oldest\":%llu,\"entries\":[", id, ull(total), ull(oldest));
  uint64_t start = oldest;
  if (newest) start = uint64_t(count) < total ? std::max(total - uint64_t(count), oldest) : 0;
  int emitted = 0;
  // 896 characters are kept free for the next entry because each one carries two word arrays of up
  // to 209 characters on top of its long list of fields.
  for (uint64_t seq = start; ring && seq < total && t.len() < cap - 896 && emitted < count; ++seq) {
    const DmaCdromHistoryEntry& e = ring[seq % kDmaCdromHistoryEntries];
    if (e.seq != seq || !frame_passes(e.frame_start, lo, hi)) continue;
    t.add("%s{\"seq\":%llu,\"frame_start\":%u,\"frame_end\":%u,\"start_addr\":\"0x%08X\",\"final_addr\":\"0x%08X\","
          "\"requested_words\":%u,\"moved_words\":%u,\"bcr\":\"0x%08X\",\"chcr\":\"0x%08X\",\"dpcr\":\"0x%08X\","
          "\"dicr_start\":\"0x%08X\",\"dicr_end\":\"0x%08X\",\"i_stat_start\":\"0x%08X\",\"i_stat_end\":\"0x%08X\","
          "\"func\":\"0x%08X\",\"pc\":\"0x%08X\",\"lba\":%d,\"sector_size\":%d,\"sector_read_pos_start\":%d,"
          "\"sector_read_pos_end\":%d,\"mode\":\"0x%02X\",\"sector_available_start\":%u,\"sector_available_end\":%u,"
          "\"completed\":%u,\"first_words\":",
          emitted ? "," : "", ull(e.seq), e.frame_start, e.frame_end, e.start_addr, e.final_addr, e.requested_words,
          e.moved_words, e.bcr, e.chcr, e.dpcr, e.dicr_start, e.dicr_end, e.i_stat_start, e.i_stat_end, e.func, e.pc,
          e.lba, e.sector_size, e.sector_read_pos_start, e.sector_read_pos_end, e.mode, e.sector_available_start,
          e.sector_available_end, e.completed);
    // The stored counts are cut to 16 words for each array. A short transfer prints just the words
    // it recorded, down to an empty array.
    append_word_array(t, cap, e.first_words, std::min<uint32_t>(e.first_count, 16));
    t.add(",\"last_words\":");
    append_word_array(t, cap, e.last_words, std::min<uint32_t>(e.last_count, 16));
    t.add("}");
    ++emitted;
  }
  t.add("],\"emitted\":%d}", emitted);
  t.send();
}

// The decoder fills a plain word array, and the meaning of each word is given only by its position
// in the format below. A change in the order there has to be made here and in cmd_fmv_state, which
// picks words 13 and 19 from the same array.
void cmd_mdec_state(int32_t id, const char*) {
  uint32_t w[kMdecDebugStateWords] = {};
  mdec_debug_get_state(w);
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"command\":\"0x%08X\",\"expected_halfwords\":%u,\"input_count\":%u,\"output_size\":%u,"
      "\"output_pos\":%u,\"output_depth\":%u,\"output_signed\":%u,\"output_bit15\":%u,\"busy\":%u,\"input_full\":%u,"
      "\"enable_dma_in\":%u,\"enable_dma_out\":%u,\"last_status\":\"0x%08X\",\"decode_macroblocks\":%u,"
      "\"decode_blocks\":%u,\"decode_stop_reason\":%u,\"decode_input_pos\":%u,\"decode_input_end\":%u,"
      "\"dma_in_words\":%u,\"dma_out_words\":%u,\"dma_read_underflows\":%u,\"trace_total\":%llu}",
      id, w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9], w[10], w[11], w[12], w[13], w[14], w[15], w[16],
      w[17], w[18], w[19], w[20], ull(mdec_debug_get_event_total()));
}

void cmd_mdec_trace(int32_t id, const char* req) {
  const uint64_t total = mdec_debug_get_event_total();
  // The range is half open and starts out as the last 256 events: a total of 1000 gives 744 up to,
  // but not including, 1000. Values from the request are then clipped to what the ring holds,
  // seq_hi down to total and seq_lo up to oldest.
  uint64_t seq_lo = total > 256 ? total - 256 : 0, seq_hi = total;
  get_num(req, "seq_lo", &seq_lo);
  get_num(req, "seq_hi", &seq_hi);
  const int32_t count = clamp_i(json_get_int(req, "count", 256), 1, int32_t(kMdecTraceRecords));
  seq_hi = std::min(seq_hi, total);
  const uint64_t oldest = oldest_of(total, kMdecTraceRecords);
  seq_lo = std::max(seq_lo, oldest);
  MdecTraceRecord* recs = static_cast<MdecTraceRecord*>(std::calloc(size_t(count), sizeof(MdecTraceRecord)));
  if (!recs) return reply_error(id, "oom");
  // A range that is empty or reversed after clipping skips the copy, and the reply is then a
  // successful one with no entries.
  const uint32_t n = seq_lo < seq_hi ? mdec_debug_copy_events(uint32_t(seq_lo), uint32_t(seq_hi), recs, uint32_t(count)) : 0;
  const size_t cap = size_t(n) * 384 + 256;
  ReplyText t(cap);
  if (!t.ok()) {
    std::free(recs);
    return reply_error(id, "oom");
  }
  t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"oldest\":%llu,\"seq_lo\":%llu,\"seq_hi\":%llu,\"entries\":[", id,
        ull(total), ull(oldest), ull(seq_lo), ull(seq_hi));
  for (uint32_t i = 0; i < n && t.len() < cap - 128; ++i) {
    const MdecTraceRecord& r = recs[i];
    // The sequence number is worked out as seq_lo + i and not read from the record, so it relies
    // on the copy starting at seq_lo and leaving no gaps.
    t.add("%s{\"seq\":%llu,\"frame\":%u,\"kind\":\"%s\",\"value\":\"0x%08X\",\"command\":\"0x%08X\",\"input_count\":%u,"
          "\"expected_halfwords\":%u,\"output_size\":%u,\"output_pos\":%u,\"macroblocks\":%u,\"blocks\":%u,"
          "\"stop_reason\":%u,\"underruns\":%u}",
          i ? "," : "", ull(seq_lo + i), r.words[0], mdec_kind_name(r.kind), r.words[1], r.words[2], r.words[3],
          r.words[4], r.words[5], r.words[6], r.words[7], r.words[8], r.words[9], r.words[10]);
  }
  t.add("],\"emitted\":%u}", n);
  std::free(recs);
  t.send();
}

// Gathers in one reply the skip settings, the decoder's progress, the drive's stream and interrupt
// counters and the pad, so a stalled movie can be narrowed down to one stage by asking twice and
// seeing which numbers still move.
void cmd_fmv_state(int32_t id, const char*) {
  uint32_t auto_skip = 0, table = 0, movie = 0, no_xa_hold = 0;
  const char* path = nullptr;
  debug_get_fmv_config(&auto_skip, &table, &movie, &no_xa_hold, &path);
  char esc[kJsonEscapeSize];
  // The path is escaped because a backslash or a quote in it would break the JSON string. A null
  // path is shown as the text "(null)" instead of being passed on.
  json_escape_string(esc, path ? path : "(null)");
  uint32_t w[kMdecDebugStateWords] = {};
  mdec_debug_get_state(w);
  // w[13] and w[19] are the decode_macroblocks and dma_out_words of cmd_mdec_state.
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"config_path\":\"%s\",\"auto_skip_fmv\":%d,\"fmv_skip_no_xa_hold\":%d,"
      "\"fmv_skip_total_table\":\"0x%08X\",\"fmv_skip_movie_id\":\"0x%08X\",\"mdec_decode_count\":%u,"
      "\"mdec_decode_macroblocks\":%u,\"mdec_dma_out_words\":%u,\"xa_stream_active\":%d,\"cd_dataready_fires\":%llu,"
      "\"cd_irq_delivered\":%llu,\"pad1\":\"0x%04X\"}",
      id, esc, int(auto_skip), int(no_xa_hold), table, movie, mdec_get_decode_count(), w[13], w[19],
      cdrom_xa_stream_active(), ull(cdrom_drive_state().dataready_fires), ull(g_cdrom_deliver_count),
      unsigned(sio_get_pad_buttons()));
}

// In this and the four commands after it the comma operator makes the clear finish before the
// reply goes out, so a client that waits for the answer knows its next dump starts after the
// clear.
void cmd_cdrom_trace_clear(int32_t id, const char*) { cdrom_debug_clear_trace(), reply_ok(id); }
void cmd_cdrom_command_history_clear(int32_t id, const char*) { cdrom_debug_clear_command_history(), reply_ok(id); }
void cmd_cdrom_sector_history_clear(int32_t id, const char*) { cdrom_debug_clear_sector_history(), reply_ok(id); }
void cmd_dma_trace_clear(int32_t id, const char*) { dma_debug_clear_trace(), reply_ok(id); }
void cmd_mdec_trace_clear(int32_t id, const char*) { mdec_debug_clear(), reply_ok(id); }

}  // namespace

// Pairs each command name with its handler; all handlers share the signature of reply id and
// request text. The null pair marks the end, so new commands must go above it.
const DebugCommand g_debug_cdrom_commands[] = {
    {"cdrom_state", cmd_cdrom_state},
    {"cdrom_trace_dump", cmd_cdrom_trace_dump},
    {"cdrom_trace_clear", cmd_cdrom_trace_clear},
    {"cdrom_command_history", cmd_cdrom_command_history},
    {"cdrom_command_history_clear", cmd_cdrom_command_history_clear},
    {"cdrom_sector_history", cmd_cdrom_sector_history},
    {"cdrom_sector_history_clear", cmd_cdrom_sector_history_clear},
    {"cdrom_sector_dump", cmd_cdrom_sector_dump},
    {"cdrom_timing_dump", cmd_cdrom_timing_dump},
    {"cd_read_log", cmd_cd_read_log},
    {"dma_state", cmd_dma_state},
    {"dma_trace_dump", cmd_dma_trace_dump},
    {"dma_trace_clear", cmd_dma_trace_clear},
    {"dma_cdrom_history", cmd_dma_cdrom_history},
    {"mdec_state", cmd_mdec_state},
    {"mdec_trace", cmd_mdec_trace},
    {"mdec_trace_clear", cmd_mdec_trace_clear},
    {"fmv_state", cmd_fmv_state},
    {nullptr, nullptr},
};

// Returns the state that actually took effect, so a caller asking for 1 gets 0 when the
// environment refuses. Turning the switch off works either way.
int32_t debug_server_set_fmv_quiet(int32_t on) {
  if (s_fmv_quiet_env < 0) {
    const char* v = std::getenv("PSX_DEBUG_FMV_QUIET");
    // Only a value beginning with '0' refuses; an unset or empty variable, or any other text,
    // allows the switch.
    s_fmv_quiet_env = (v && v[0] == '0') ? 0 : 1;
  }
  s_fmv_quiet = (s_fmv_quiet_env && on) ? 1 : 0;
  return s_fmv_quiet;
}

// Reads the switch without consulting the environment, so a query before the first set request
// returns 0 and leaves the cache unread.
int32_t debug_server_fmv_quiet() { return s_fmv_quiet ? 1 : 0; }

// Clears the cached verdict along with the switch, so a test can change the variable and have the
// next set request read it afresh.
void debug_server_fmv_quiet_reset_for_test() {
  s_fmv_quiet = 0;
  s_fmv_quiet_env = -1;
}
