/*
 * Each beat runs one pipeline in heartbeat_write: progress counters are sampled into a ring, the
 * newest sample is classified against an older one, the dump policy decides whether that verdict
 * earns a dump, and a JSON text with the counters and the ring replaces the heartbeat file. The
 * ring, the policy and the text buffer are plain statics changed by the beat, while other code
 * reports rewinds and modal passes through two atomic counters that the beat reads.
 * freeze_heartbeat_start records its caller as the main thread before it creates the thread that
 * beats.
 */
#include "state/freeze_watchdog.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "core/dirty_ram_interp.h"
#include "core/frame_counter.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "core/psx_dispatch.h"
#include "core/psx_exception.h"
#include "core/timers.h"
#include "core/traps.h"
#include "devices/sio.h"
#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "platform/crash.h"
#include "state/crash_trace.h"
#include "state/diagnostic_hooks.h"
#include "state/freeze_dump.h"

uint32_t s_last_wedge_kind = 0;

namespace {

constexpr int kRing = 64;
// Counted in intervals, so a verdict needs 20 samples. At 100 ms of sleep per beat the window
// spans about 1.9 seconds, plus the time the beats themselves take.
constexpr int kWindow = 19;
HeartbeatSample s_ring[kRing];
// The next slot to write. Once the ring is full it is also the oldest sample.
int s_ring_head = 0;
int s_ring_count = 0;
char s_backend[32] = "psx-runtime";
pthread_t s_main_thread{};
bool s_main_known = false;
std::atomic<int> s_started{0};
FreezeDumpPolicy s_dump_policy{};
// A ring line holds at most 511 characters, so 64 of them take at most 32704 bytes, about half of
// this buffer. The rest is for the counters and the CPU block.
char s_buf[64 * 1024];
// Keeps counting after s_ring_count stops at 64, so the distance in beats to the last modal pass
// can be measured.
uint64_t s_samples_taken = 0;
// Rewinds of the machine noted so far (a self-check replay, a state load).
std::atomic<uint32_t> s_rewinds{0};
// Passes of a host modal loop (the save-state menu) that holds the guest on
// purpose; a window holding one is no freeze.
std::atomic<uint32_t> s_modal_passes{0};
uint32_t s_seen_modal_passes = 0;
uint64_t s_last_modal_sample = 0;
bool s_any_modal = false;

// Indexed by the FREEZE_KIND values, so the order must follow the enum. A new kind also needs the
// bound of 5 raised in freeze_kind_name and in freeze_dump_policy_observe.
const char* const kKindNames[] = {"unknown", "hard_freeze", "reentry_storm", "slow_frames", "fatal", "spin_freeze"};

}  // namespace

const char* freeze_kind_name(uint32_t kind) { return kind <= 5 ? kKindNames[kind] : "unknown"; }

// The first matching test wins, so a reentry storm that also yields few frames is reported as a
// storm. The storm and spin tests still apply to an unclean window.
uint32_t freeze_classify(const HeartbeatSample& o, const HeartbeatSample& n) {
  // A rewind inside the window (the frame counter set back, then counting
  // the same frames again) or a window that begins before the guest's first
  // cycle (the start-up still opening its window and renderer) says nothing
  // of how the guest advances: neither is judged a hard freeze or slow
  // frames, and the next clean window judges.
  const bool unclean = n.rewinds != o.rewinds || o.cycles == 0;
  // Returning here on equal or lower frame numbers also keeps the subtraction below from wrapping
  // and the division from dividing by zero.
  if (n.frame <= o.frame) return unclean ? FREEZE_KIND_NONE : FREEZE_KIND_HARD;
  const uint64_t frames = n.frame - o.frame;
  // The first comparison keeps a counter that was set back from wrapping into a huge difference.
  // The division drops the remainder: over 10 frames, 200000 blocks give 20000 and pass, while
  // 200010 give 20001 and count as a storm.
  if (n.exc_reentry_blocks >= o.exc_reentry_blocks && (n.exc_reentry_blocks - o.exc_reentry_blocks) / frames > 20000)
    return FREEZE_KIND_REENTRY_STORM;
  if (frames < 10) return unclean ? FREEZE_KIND_NONE : FREEZE_KIND_SLOW_FRAMES;
  // Frames advance, yet the function, the last store and the interpreted instruction count are the
  // same at both ends. Only the two end samples are compared, not those between them.
  if (n.cur_fn == o.cur_fn && n.store_pc == o.store_pc && n.dirty_insns == o.dirty_insns) return FREEZE_KIND_SPIN;
  return FREEZE_KIND_NONE;
}

namespace {
// The done flags and failure counts stay as they are, so the dump allowance is not renewed by a
// new episode.
void close_episode(FreezeDumpPolicy* p) {
  p->quiet = 0;
  p->episode_kind = 0;
  p->episode_open = 0;
}
}  // namespace

// An episode opens at the first wedge verdict and asks for one dump. Later verdicts in it return
// 0, except that a hard freeze may still raise an episode of another kind once: slow frames return
// 1, a following hard freeze returns 1 again, and slow frames after that return 0. Hard freezes
// and all other kinds have separate allowances of one written dump each.
int freeze_dump_policy_observe(FreezeDumpPolicy* p, uint32_t kind, int fatal_recorded) {
  if (!p || fatal_recorded) return 0;
  if (kind == 0) {
    // Twenty calls in a row without a wedge end the episode. A wedge verdict in between starts the
    // count again, so a flickering wedge stays one episode.
    if (p->episode_open && ++p->quiet >= 20) close_episode(p);
    return 0;
  }
  if (kind > 5 || kind == FREEZE_KIND_FATAL) return 0;
  p->quiet = 0;
  bool hard = kind == FREEZE_KIND_HARD;
  if (p->episode_open) {
    if (!hard || p->episode_kind == FREEZE_KIND_HARD) return 0;
    p->episode_kind = FREEZE_KIND_HARD;
  } else {
    p->episode_open = 1;
    p->episode_kind = kind;
  }
  if (hard) {
    // Reached only when an episode opens or is raised to hard, so the suppressed count grows by
    // episodes and not by beats.
    if (p->hard_done) {
      ++p->suppressed;
      return 0;
    }
  } else if (p->other_done) {
    ++p->suppressed;
    return 0;
  }
  // Tells freeze_dump_policy_record_result which allowance to charge. The caller must report the
  // outcome after each return of 1.
  p->pending_kind = kind;
  return 1;
}

// Without a pending request this does nothing, so a stray or repeated report cannot change the
// counts.
void freeze_dump_policy_record_result(FreezeDumpPolicy* p, int ok) {
  if (!p || !p->pending_kind) return;
  const bool hard = p->pending_kind == FREEZE_KIND_HARD;
  if (ok) {
    (hard ? p->hard_done : p->other_done) = 1;
    ++p->dumps;
  } else {
    ++p->failed;
    uint32_t& fails = hard ? p->hard_failures : p->other_failures;
    // A failure closes the episode so that the next wedge verdict can try again at once. If a hard
    // freeze persists and writing fails on beats 1, 2 and 3, the third failure uses up the
    // allowance, and beat 4 is only counted as suppressed.
    if (++fails >= 3) (hard ? p->hard_done : p->other_done) = 1;
    close_episode(p);
  }
  p->pending_kind = 0;
}

int freeze_ring_count() { return s_ring_count; }
// Expects i from 0 to freeze_ring_count() - 1. Until the ring is full the oldest sample is in slot
// 0. In a full ring with the head at 5, index 0 is slot 5 and index 63 is slot 4, the newest.
const HeartbeatSample& freeze_ring_at(int i) {
  const int start = s_ring_count < kRing ? 0 : s_ring_head;
  return s_ring[(start + i) % kRing];
}
const char* freeze_backend() { return s_backend; }
bool freeze_main_thread_known() { return s_main_known; }
pthread_t freeze_main_thread_handle() { return s_main_thread; }
// False for every caller until the stack capture is installed, because the stored handle means
// nothing before that.
bool freeze_on_main_thread() { return s_main_known && pthread_equal(pthread_self(), s_main_thread); }

// Sequentially consistent: the count is raised before any of the rewind's
// stores to the counters can be seen.
void freeze_heartbeat_note_rewind() { s_rewinds.fetch_add(1); }
// Relaxed is enough here: the beat only asks whether the count changed and draws no conclusion
// about other data from it.
void freeze_heartbeat_note_modal_pass() { s_modal_passes.fetch_add(1, std::memory_order_relaxed); }

// The text is returned by value, so callers share no static buffer, and snprintf keeps it
// terminated within the 512 bytes.
std::array<char, 512> freeze_heartbeat_json(const HeartbeatSample& h, bool more) {
  std::array<char, 512> line{};
  std::snprintf(line.data(), line.size(),
                 "    {\"wall\":%lld,\"frame\":%llu,\"cyc\":%llu,\"exc_re\":%llu,\"dirty_insns\":%llu,\"cur_fn\":\"0x%08X\","
                 "\"store_pc\":\"0x%08X\",\"i_stat\":\"0x%08X\",\"sio_stat\":\"0x%04X\",\"sio_ctrl\":\"0x%04X\","
                 "\"in_exc\":%u,\"mc_max\":%u,\"t1_count\":%u,\"t1_irq_fired\":%llu,\"tcp_ms\":%llu}%s\n",
                 static_cast<long long>(h.wall), static_cast<unsigned long long>(h.frame),
                 static_cast<unsigned long long>(h.cycles), static_cast<unsigned long long>(h.exc_reentry_blocks),
                 static_cast<unsigned long long>(h.dirty_insns), h.cur_fn, h.store_pc, h.i_stat, unsigned(h.sio_stat),
                 unsigned(h.sio_ctrl), unsigned(h.in_exception), unsigned(h.mc_max_state), unsigned(h.t1_count),
                 static_cast<unsigned long long>(h.t1_irq_fired), static_cast<unsigned long long>(h.tcp_stall_ms),
                 more ? "," : "");
  return line;
}

namespace {

int append(int pos, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// All or nothing: a piece that does not fit is cut off again and the position comes back
// unchanged, so the buffer never ends in half a field. A length equal to the room counts as too
// long, because the terminator needs a byte as well.
int append(int pos, const char* fmt, ...) {
  if (pos < 0 || pos >= static_cast<int>(sizeof s_buf)) return pos;
  va_list ap;
  va_start(ap, fmt);
  const int room = static_cast<int>(sizeof s_buf) - pos;
  const int n = std::vsnprintf(s_buf + pos, static_cast<size_t>(room), fmt, ap);
  va_end(ap);
  if (n < 0 || n >= room) {
    s_buf[pos] = '\0';
    return pos;
  }
  return pos + n;
}

void* heartbeat_thread(void*) {
  for (;;) {
    heartbeat_write();
    platform::sleep_ns(100 * 1000000ull);
  }
  return nullptr;
}

}  // namespace

// The result speaks only for the heartbeat file. A failed dump is recorded in the policy and does
// not change it.
int heartbeat_write() {
  // 1. Sample.
  const uint64_t cycles = psx_get_cycle_count();
  const uint64_t frame = s_frame_count;
  const uint32_t cur_fn = g_debug_current_func_addr;
  const uint32_t store_pc = g_debug_last_store_pc;
  uint64_t total_checks = 0, exc_entries = 0, reentry = 0;
  uint32_t dispatch_count = 0, in_exc = 0, cooldown = 0;
  psx_get_freeze_diag(&total_checks, &dispatch_count, &in_exc, &cooldown, &exc_entries, &reentry);
  int sio_irq = 0, sio_countdown = 0, card_active = 0;
  uint32_t sio_stat = 0, sio_ctrl = 0;
  sio_get_freeze_diag(&sio_irq, &sio_countdown, &sio_stat, &sio_ctrl, &card_active);
  const uint32_t mc_max = sio_get_mc_max_state();
  const uint32_t tx_writes = sio_get_tx_writes();
  const int64_t wall = static_cast<int64_t>(std::time(nullptr));
  uint16_t t1_count = 0, t1_target = 0;
  uint32_t t1_mode = 0;
  uint64_t t1_fired = 0;
  timers_get_debug(1, &t1_count, &t1_target, &t1_mode, &t1_fired);
  const uint64_t tcp_ms = diag_tcp_stall_ms();

  // Read after the counters: a sample that saw a rewind's counters also
  // sees its note.
  std::atomic_thread_fence(std::memory_order_acquire);
  const uint32_t rewinds = s_rewinds.load(std::memory_order_relaxed);

  HeartbeatSample& s = s_ring[s_ring_head];
  // The initialiser is positional, so its order must match the fields of HeartbeatSample.
  s = HeartbeatSample{frame, cycles, reentry, g_dirty_ram_insns_run, cur_fn, store_pc, i_stat,
                      static_cast<uint16_t>(sio_stat), static_cast<uint16_t>(sio_ctrl), static_cast<uint8_t>(in_exc),
                      static_cast<uint8_t>(mc_max), wall, tcp_ms, t1_count, t1_fired, rewinds};
  s_ring_head = (s_ring_head + 1) % kRing;
  if (s_ring_count < kRing) ++s_ring_count;
  ++s_samples_taken;
  const uint32_t modal = s_modal_passes.load(std::memory_order_relaxed);
  if (modal != s_seen_modal_passes) {
    s_seen_modal_passes = modal;
    s_last_modal_sample = s_samples_taken;
    s_any_modal = true;
  }

  // 2. Wedge check over the window.
  uint32_t kind = 0;
  // A pass noticed at beat 100 blocks the check for beats 100 to 119. At beat 120 the oldest
  // sample compared is beat 101, so the window no longer touches it.
  const bool held = s_any_modal && s_samples_taken - s_last_modal_sample <= kWindow;
  if (s_ring_count >= kWindow + 1 && !held) {
    // The head has already moved on, so the newest sample is one slot behind it. Adding kRing
    // keeps the left operand of the remainder positive: with the head at 3, the newest is slot 2
    // and the oldest is slot 47.
    const HeartbeatSample& n = s_ring[(s_ring_head + kRing - 1) % kRing];
    const HeartbeatSample& o = s_ring[(s_ring_head + kRing - 1 - kWindow) % kRing];
    kind = freeze_classify(o, n);
  }

  // 3. Policy and a possible automatic dump.
  if (freeze_dump_policy_observe(&s_dump_policy, kind, g_psx_fatal_reason != nullptr)) {
    // Must be set before the dump is written, since freeze_dump_write takes its kind from here.
    s_last_wedge_kind = kind;
    const int ok = freeze_dump_write(wall, frame, cycles, reentry, cur_fn, store_pc, i_stat, i_mask, in_exc,
                                     total_checks, dispatch_count, exc_entries, sio_stat, sio_ctrl, card_active,
                                     mc_max, tx_writes);
    freeze_dump_policy_record_result(&s_dump_policy, ok);
  }

  // 4. Heartbeat file.
  timers_get_debug(1, &t1_count, &t1_target, &t1_mode, &t1_fired);
  uint32_t b_ra = 0, b_pc = 0, b_ssp = 0, b_gsp = 0, b_unique = 0;
  uint64_t b_count = 0;
  psx_bail_ledger_top(&b_ra, &b_pc, &b_ssp, &b_gsp, &b_count, &b_unique);
  static char fatal[384];
  fatal[0] = '\0';
  if (const char* r = g_psx_fatal_reason) {
    size_t k = 0;
    // Makes the reason fit for a JSON string: control characters become spaces, and quotes and
    // backslashes get a backslash in front. The length check counts both bytes of such a pair, so
    // a pair is never split and the text stops at 382 bytes plus its terminator.
    for (const char* p = r; *p; ++p) {
      unsigned char c = static_cast<unsigned char>(*p);
      if (c < 0x20) c = ' ';
      const size_t need = (c == '"' || c == '\\') ? 2 : 1;
      if (k + need >= 383) break;
      if (need == 2) fatal[k++] = '\\';
      fatal[k++] = static_cast<char>(c);
    }
    fatal[k] = '\0';
  }
  const bool has_fatal = g_psx_fatal_reason != nullptr;
  // The clock source and the target interrupt flag are cut out of the timer mode: 0x0110 gives 1
  // for both. The literal dump limit of 2 stands for the policy's one hard and one other dump and
  // must change with it.
  int pos = append(0,
      "{\n  \"backend\":\"%s\",\n  \"wall_clock_epoch\":%lld,\n  \"frame_count\":%llu,\n  \"psx_cycle_count\":%llu,\n"
      "  \"current_func\":\"0x%08X\",\n  \"last_store_pc\":\"0x%08X\",\n  \"total_checks\":%llu,\n"
      "  \"dispatch_count\":%u,\n  \"in_exception\":%d,\n  \"post_exception_cooldown\":%d,\n"
      "  \"exception_entries\":%llu,\n  \"exception_reentry_blocks\":%llu,\n  \"sio_irq_pending\":%d,\n"
      "  \"sio_irq_countdown\":%d,\n  \"sio_stat\":\"0x%04X\",\n  \"sio_ctrl\":\"0x%04X\",\n  \"sio_card_active\":%d,\n"
      "  \"i_stat\":\"0x%08X\",\n  \"i_mask\":\"0x%08X\",\n  \"mc_max_state\":%d,\n  \"tx_writes\":%d,\n"
      "  \"dirty_ram_blocks\":%llu,\n  \"dirty_ram_insns\":%llu,\n  \"dirty_pump_max_gap_insns\":%llu,\n"
      "  \"dirty_pump_count\":%llu,\n  \"t1_count\":%u,\n  \"t1_target\":%u,\n  \"t1_mode\":\"0x%04X\",\n"
      "  \"t1_clock_src\":%u,\n  \"t1_irq_on_target\":%u,\n  \"t1_irq_fired\":%llu,\n"
      "  \"bail_top_site_ra\":\"0x%08X\",\n  \"bail_top_wild_pc\":\"0x%08X\",\n  \"bail_top_site_sp\":\"0x%08X\",\n"
      "  \"bail_top_guest_sp\":\"0x%08X\",\n  \"bail_top_count\":%llu,\n  \"bail_unique_keys\":%u,\n"
      "  \"bail_first_site_ra\":\"0x%08X\",\n  \"bail_first_wild_pc\":\"0x%08X\",\n  \"bail_first_frame\":%u,\n"
      "  \"bail_first_in_exc\":%u,\n  \"ra_tw_latched\":%u,\n  \"ra_tw_site\":%u,\n  \"ra_tw_pc\":\"0x%08X\",\n"
      "  \"ra_tw_prev_ra\":\"0x%08X\",\n  \"ra_tw_frame\":%u,\n  \"ra_tw_in_exc\":%u,\n  \"ra_tw_sp\":\"0x%08X\",\n"
      "  \"vblank_raise_count\":%llu,\n  \"vblank_deliver_count\":%llu,\n  \"vblank_ack_count\":%llu,\n"
      "  \"irq_deliver_count\":%llu,\n  \"tcp_send_stall_ms\":%llu,\n  \"tcp_clients_dropped\":%u,\n"
      "  \"bail_first\":%llu,\n  \"bail_resolved\":%llu,\n  \"bail_flattened\":%llu,\n  \"bail_anomaly\":%llu,\n"
      "  \"automatic_freeze_dumps\":%u,\n  \"failed_freeze_dumps\":%u,\n  \"suppressed_freeze_events\":%u,\n"
      "  \"automatic_freeze_dump_limit\":%u,\n  \"fatal\":%s%s%s\n}\n",
      s_backend, static_cast<long long>(wall), static_cast<unsigned long long>(frame),
      static_cast<unsigned long long>(cycles), cur_fn, store_pc, static_cast<unsigned long long>(total_checks),
      dispatch_count, int(in_exc), int(cooldown), static_cast<unsigned long long>(exc_entries),
      static_cast<unsigned long long>(reentry), sio_irq, sio_countdown, sio_stat, sio_ctrl, card_active, i_stat,
      i_mask, int(mc_max), int(tx_writes), static_cast<unsigned long long>(g_dirty_ram_blocks_run),
      static_cast<unsigned long long>(g_dirty_ram_insns_run), static_cast<unsigned long long>(g_dirty_pump_max_gap_insns),
      static_cast<unsigned long long>(g_dirty_pump_count), unsigned(t1_count), unsigned(t1_target), t1_mode,
      (t1_mode >> 8) & 3u, (t1_mode >> 4) & 1u, static_cast<unsigned long long>(t1_fired), b_ra, b_pc, b_ssp, b_gsp,
      static_cast<unsigned long long>(b_count), b_unique, g_bail_first_site_ra, g_bail_first_wild_pc,
      g_bail_first_frame, unsigned(g_bail_first_in_exc), unsigned(g_ra_tw_latched), g_ra_tw_site, g_ra_tw_pc,
      g_ra_tw_prev_ra, g_ra_tw_frame, unsigned(g_ra_tw_in_exc), g_ra_tw_sp,
      static_cast<unsigned long long>(g_vblank_raise_count), static_cast<unsigned long long>(g_vblank_deliver_count),
      static_cast<unsigned long long>(g_vblank_ack_count), static_cast<unsigned long long>(g_irq_deliver_count),
      static_cast<unsigned long long>(tcp_ms), unsigned(diag_tcp_drops()),
      static_cast<unsigned long long>(g_psx_bail_first), static_cast<unsigned long long>(g_psx_bail_resolved),
      static_cast<unsigned long long>(g_psx_bail_flattened), static_cast<unsigned long long>(g_psx_bail_anomaly),
      s_dump_policy.dumps, s_dump_policy.failed, s_dump_policy.suppressed, 2u, has_fatal ? "\"" : "",
      has_fatal ? fatal : "null", has_fatal ? "\"" : "");
  // Reopen the object to add the ring and the CPU block.
  if (pos >= 3 && std::strcmp(s_buf + pos - 3, "\n}\n") == 0) pos -= 3;
  pos = append(pos, ",\n  \"ring\":[\n");
  for (int i = 0; i < s_ring_count; ++i) {
    const HeartbeatSample& h = freeze_ring_at(i);
    const int before = pos;
    pos = append(pos, "%s", freeze_heartbeat_json(h, i + 1 < s_ring_count).data());
    if (pos == before) break;
  }
  pos = append(pos, "  ],\n");
  const int left = static_cast<int>(sizeof s_buf) - pos;
  // The four bytes held back leave room for the closing newline, brace and newline and for the
  // terminator.
  if (left >= 64) pos += hb_format_cpu_scratchpad(s_buf + pos, left - 4);
  pos = append(pos, "\n}\n");

  // The heartbeat is rewritten every beat: a refusal is said once, and again
  // only after a beat went through.
  static bool s_refusal_said = false;
  std::string why;
  // The text goes to a temporary name and is then renamed over the old file, so a reader finds
  // either the previous heartbeat or the complete new one.
  std::FILE* f = platform::create_temp_stdio("psx_freeze_heartbeat.json.tmp", &why);
  if (!f) {
    if (!s_refusal_said)
      std::fprintf(stderr, "kestrovan: WARNING: freeze heartbeat not written: %s\n", why.c_str());
    s_refusal_said = true;
    return 0;
  }
  const bool ok = std::fwrite(s_buf, 1, static_cast<size_t>(pos), f) == static_cast<size_t>(pos);
  // Closed whether or not the write succeeded. Buffered data may fail to reach the file only at
  // this point, so its result counts too.
  const bool closed = std::fclose(f) == 0;
  if (!ok || !closed || std::rename("psx_freeze_heartbeat.json.tmp", "psx_freeze_heartbeat.json") != 0) {
    std::remove("psx_freeze_heartbeat.json.tmp");
    return 0;
  }
  s_refusal_said = false;
  return 1;
}

int freeze_heartbeat_start(const char* backend) {
  if (s_started.load()) return 1;
  if (backend && *backend) std::snprintf(s_backend, sizeof s_backend, "%s", backend);
  // Stored before pthread_create, which makes these plain statics visible to the new thread.
  s_main_thread = pthread_self();
  s_main_known = platform::thread_stack_capture_install();
  pthread_t t;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // The beat loop never returns and nothing joins it.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  const int rc = pthread_create(&t, &attr, heartbeat_thread, nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) return 0;
  pthread_setname_np(t, "freeze-watchdog");
  // Set only after the thread exists, so a failed start can be tried again.
  s_started.store(1);
  return 1;
}
