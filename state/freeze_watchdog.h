// Freeze watchdog: a thread samples the emulator's progress every 100 ms into
// a ring of 64, rewrites psx_freeze_heartbeat.json, and compares the newest
// sample with the one 19 samples earlier to classify a wedge. A wedge may
// trigger one automatic freeze dump, governed by FreezeDumpPolicy.
#pragma once

#include <pthread.h>

#include <array>
#include <cstdint>

struct HeartbeatSample {
  uint64_t frame;
  uint64_t cycles;
  uint64_t exc_reentry_blocks;
  uint64_t dirty_insns;
  uint32_t cur_fn;
  uint32_t store_pc;
  uint32_t i_stat;
  uint16_t sio_stat;
  uint16_t sio_ctrl;
  uint8_t in_exception;
  uint8_t mc_max_state;
  int64_t wall;
  uint64_t tcp_stall_ms;
  uint16_t t1_count;
  uint64_t t1_irq_fired;
  // Rewinds noted so far (freeze_heartbeat_note_rewind), read after the
  // counters above: a window whose two ends differ here holds one.
  uint32_t rewinds;
};

enum : uint32_t {
  FREEZE_KIND_NONE = 0,
  FREEZE_KIND_HARD = 1,
  FREEZE_KIND_REENTRY_STORM = 2,
  FREEZE_KIND_SLOW_FRAMES = 3,
  FREEZE_KIND_FATAL = 4,
  FREEZE_KIND_SPIN = 5,
};

struct FreezeDumpPolicy {
  uint32_t dumps;
  uint32_t failed;
  uint32_t suppressed;
  uint32_t quiet;
  uint32_t episode_kind;
  uint32_t pending_kind;
  uint32_t other_failures;
  uint32_t hard_failures;
  uint32_t other_done;
  uint32_t hard_done;
  uint32_t episode_open;
};

// Starts the watchdog thread (backend name or null for "psx-runtime"); the
// calling thread is the main thread whose stack dumps walk. Returns non-zero
// when the watchdog runs; only the first successful call acts.
int freeze_heartbeat_start(const char* backend);

// One sample, one wedge check, possibly one dump, and the heartbeat file.
int heartbeat_write();

// Wedge kind of `newest` against `oldest` (taken 19 samples earlier). A
// window that holds a rewind, or that begins before the guest's first cycle,
// is judged for no hard freeze and no slow frames.
uint32_t freeze_classify(const HeartbeatSample& oldest, const HeartbeatSample& newest);

// 1 when a dump of `kind` should be written now.
int freeze_dump_policy_observe(FreezeDumpPolicy* policy, uint32_t kind, int fatal_recorded);
void freeze_dump_policy_record_result(FreezeDumpPolicy* policy, int ok);

// Name of a wedge kind as written into dumps.
const char* freeze_kind_name(uint32_t kind);

// Ring access for the dump writer: samples held and the i-th oldest.
int freeze_ring_count();
const HeartbeatSample& freeze_ring_at(int i);
// One sample as a line of the dumps' heartbeat ring (comma when more follow).
std::array<char, 512> freeze_heartbeat_json(const HeartbeatSample& h, bool more);
// Kind of the dump being written.
extern uint32_t s_last_wedge_kind;
// Backend name ("psx-runtime").
const char* freeze_backend();
// The main thread's handle is known (stack walks possible) and whether the
// caller is the main thread.
bool freeze_main_thread_known();
bool freeze_on_main_thread();
pthread_t freeze_main_thread_handle();
// The machine is about to be set back on purpose (a self-check replay, a
// save-state load): its frame counter and guest clock may go back or jump.
// Called before the counters change, from any thread.
void freeze_heartbeat_note_rewind();
// One pass of a host loop that holds the guest on purpose (the save-state
// menu): no window that holds a pass is classified as a wedge.
void freeze_heartbeat_note_modal_pass();
