/*
 * Records guest events and reads of watched words in two rings, together with the last writer of
 * each watched word. Configuration chooses what is watched, arming allocates the rings, and the
 * record and note calls then fill them until the trigger freezes the trace. The write hook adds no
 * record of its own: it updates the writer arrays, which later event and read records copy. The
 * event hook in turn leaves the current thread block for the write hook to use. A reset clears
 * what was recorded but keeps the configuration and the armed flag.
 */
#include "state/parity_trace.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/fntrace.h"
#include "state/trace_ring.h"

namespace {

// Both rings are allocated and freed together, so they are either both null or both usable.
ParityTraceRecord* s_ring = nullptr;
ParityTraceRecord* s_rring = nullptr;
// The totals keep counting past the ring size; the slot is the total modulo kParityRingSize, so
// record 131072 overwrites slot 0.
uint64_t s_seq = 0;
uint64_t s_rseq = 0;
bool s_frozen = false;
uint32_t s_watched_tcb = 0;
uint32_t s_trigger = 0;
uint32_t s_epc_off = 0;
uint32_t s_state_off = 0;
// An address of 0 marks an unused entry and is skipped by every loop over the watches.
uint32_t s_watch[6] = {};
int s_watch_count = 0;
uint32_t s_wpc[6] = {};
uint64_t s_wcycle[6] = {};
uint32_t s_wframe[6] = {};
uint32_t s_wtcb[6] = {};
// Thread block seen by the latest event call. Stores are attributed to it, so it is only as fresh
// as that event.
uint32_t s_last_current_tcb = 0;

constexpr uint32_t kPhysMask = 0x1FFFFFFFu;

void clear_writers() {
  std::memset(s_wpc, 0, sizeof s_wpc);
  std::memset(s_wcycle, 0, sizeof s_wcycle);
  std::memset(s_wframe, 0, sizeof s_wframe);
  std::memset(s_wtcb, 0, sizeof s_wtcb);
}

void copy_writer(ParityTraceRecord& r, int i) {
  r.wpc[i] = s_wpc[i];
  r.wcycle[i] = s_wcycle[i];
  r.wframe[i] = s_wframe[i];
  r.wtcb[i] = s_wtcb[i];
}

}  // namespace

int parity_trace_is_frozen() { return s_frozen ? 1 : 0; }
uint64_t parity_trace_total() { return s_seq; }
uint64_t parity_trace_reads_total() { return s_rseq; }

void parity_trace_config(uint32_t tcb, uint32_t trigger, uint32_t epc_offset, uint32_t state_offset,
                         const uint32_t* watch, int watch_count) {
  s_watched_tcb = tcb;
  s_trigger = trigger;
  s_epc_off = epc_offset;
  s_state_off = state_offset;
  s_watch_count = watch_count < 0 ? 0 : watch_count > 6 ? 6 : watch_count;
  for (int i = 0; i < 6; ++i) s_watch[i] = (watch && i < s_watch_count) ? watch[i] : 0;
  clear_writers();
}

void parity_trace_arm(int on) {
  // Disarming keeps the rings and their contents, and arming again continues the same sequence.
  if (on && !s_ring) {
    s_ring = static_cast<ParityTraceRecord*>(std::calloc(kParityRingSize, sizeof(ParityTraceRecord)));
    s_rring = static_cast<ParityTraceRecord*>(std::calloc(kParityRingSize, sizeof(ParityTraceRecord)));
    if (!s_ring || !s_rring) {
      // One of the two may have succeeded. Dropping both lets a later arm try again from the
      // start.
      std::free(s_ring);
      std::free(s_rring);
      s_ring = s_rring = nullptr;
      std::fprintf(stderr, "kestrovan: WARNING: parity trace not armed (no memory for its rings)\n");
      g_parity_trace_armed = false;
      return;
    }
  }
  g_parity_trace_armed = on != 0;
}

void parity_trace_reset() {
  s_seq = 0;
  s_rseq = 0;
  s_frozen = false;
  if (s_ring) std::memset(s_ring, 0, kParityRingSize * sizeof(ParityTraceRecord));
  if (s_rring) std::memset(s_rring, 0, kParityRingSize * sizeof(ParityTraceRecord));
  clear_writers();
  s_last_current_tcb = 0;
}

void parity_trace_record(uint32_t kind, uint32_t pc, uint32_t ra, uint32_t sp, uint32_t target,
                         ParityWordReader reader, void* reader_ctx) {
  if (!g_parity_trace_armed || s_frozen || !reader || !s_ring) return;
  const uint32_t cur_ptr = reader(reader_ctx, 0x108u);
  const uint32_t tcb = cur_ptr ? reader(reader_ctx, cur_ptr) : 0;
  // Set before the thread filter, so that stores by threads other than the watched one are still
  // attributed correctly.
  s_last_current_tcb = tcb;
  if (s_watched_tcb && s_watched_tcb != tcb) return;
  ParityTraceRecord& r = s_ring[s_seq % kParityRingSize];
  // After the ring wraps, the slot holds an old record; clearing it keeps stale values out of
  // unused watch entries.
  r = ParityTraceRecord{};
  r.seq = s_seq;
  r.frame = parity_host_frame();
  r.kind = kind;
  r.cycle = parity_host_cycle();
  r.tcb = tcb;
  r.pc = pc;
  r.ra = ra;
  r.sp = sp;
  r.target = target;
  if (s_watched_tcb) {
    r.epc = reader(reader_ctx, s_watched_tcb + s_epc_off);
    r.state = reader(reader_ctx, s_watched_tcb + s_state_off);
  }
  for (int i = 0; i < s_watch_count; ++i) {
    if (!s_watch[i]) continue;
    r.wval[i] = reader(reader_ctx, s_watch[i]);
    copy_writer(r, i);
  }
  ++s_seq;
  // Only events that passed the thread filter can trigger. The record is already counted, so the
  // freeze keeps it as the newest one.
  if (s_trigger && target == s_trigger) {
    s_frozen = true;
    r.kind = 6;
  }
}

void parity_trace_note_write_armed(uint32_t address, uint32_t length, uint32_t store_pc) {
  if (s_frozen || s_watch_count <= 0) return;
  // Masking makes the mirrored segments compare equal: 0x80010000 and 0xA0010000 both become
  // 0x00010000.
  const uint32_t lo = address & kPhysMask;
  const uint32_t hi = lo + (length ? length : 1);
  bool clocked = false;
  uint64_t cycle = 0;
  for (int i = 0; i < s_watch_count; ++i) {
    if (!s_watch[i]) continue;
    const uint32_t w = s_watch[i] & kPhysMask;
    // Half-open ranges: a one-byte store at 0x10003 covers 0x10003 to 0x10004 and hits the word at
    // 0x10000, while one at 0x10004 misses it.
    if (lo >= w + 4 || hi <= w) continue;
    if (!clocked) {
      cycle = parity_host_cycle();
      clocked = true;
    }
    s_wpc[i] = store_pc;
    s_wcycle[i] = cycle;
    s_wframe[i] = parity_host_frame();
    s_wtcb[i] = s_last_current_tcb;
  }
}

void parity_trace_note_read(uint32_t address, uint32_t value, uint32_t pc) {
  if (!g_parity_trace_armed || s_frozen || !s_rring) return;
  const uint32_t a = address & kPhysMask;
  int slot = -1;
  // The first matching watch wins, and only the start address of the read is tested.
  for (int i = 0; i < s_watch_count && slot < 0; ++i) {
    const uint32_t w = s_watch[i] & kPhysMask;
    if (s_watch[i] && a >= w && a < w + 4) slot = i;
  }
  if (slot < 0) return;
  ParityTraceRecord& r = s_rring[s_rseq % kParityRingSize];
  r = ParityTraceRecord{};
  r.seq = s_rseq;
  r.frame = parity_host_frame();
  r.cycle = parity_host_cycle();
  r.kind = 0;
  r.pc = pc;
  // For reads, epc carries the unmasked address and target the value read.
  r.epc = address;
  r.target = value;
  r.wval[slot] = value;
  copy_writer(r, slot);
  ++s_rseq;
}

int parity_trace_get(ParityTraceRecord* out, int max) {
  return trace_ring_copy_newest(s_ring, kParityRingSize, s_seq, out, max);
}
int parity_trace_reads_get(ParityTraceRecord* out, int max) {
  return trace_ring_copy_newest(s_rring, kParityRingSize, s_rseq, out, max);
}

const char* parity_kind_str(uint32_t kind) {
  static const char* const kNames[] = {"dispatch", "changethread", "rfe", "yield", "save", "restore", "trigger"};
  return kind < 7 ? kNames[kind] : "?";
}

size_t parity_trace_storage_bytes() { return s_ring ? 2u * kParityRingSize * sizeof(ParityTraceRecord) : 0; }
