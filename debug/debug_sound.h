// SPU, audio, timer and interrupt family of the debug server: the EvCB
// snapshot ring it owns and the snapshot writer. The command table is
// declared in debug/debug_server.h.
#pragma once
#include <cstdint>
#include <string>

struct CPUState;

constexpr uint32_t kEvcbRingSize = 4096;
constexpr uint32_t kEvcbMaxEntries = 32;

// One snapshot of the BIOS kernel's event control block table.
struct EvcbSnapshot {
  uint64_t seq;           // all ones in a live snapshot
  uint64_t fn_entry_seq;  // all ones in a live snapshot
  uint32_t tag;           // 0 taken at entry, otherwise at exit
  uint32_t evcb_base;     // guest word at 0x120
  uint32_t evcb_total_bytes;  // guest word at 0x124
  uint32_t entry_count;   // blocks captured, at most 32
  uint32_t a0, a1, v0;
  uint32_t counter_7514;
  uint32_t flag_755A;
  uint32_t flag_75C0;
  uint32_t frame;
  uint32_t entries[kEvcbMaxEntries][7];  // class, status, spec, mode, fhandler, two further words
};

// The snapshot ring: 4,096 zero-filled records allocated at server start.
// Nothing appends to it, so its counters stay 0.
extern EvcbSnapshot* s_evcb_ring;
extern uint64_t s_evcb_ring_seq;
extern uint64_t s_evcb_ring_entry_count;
extern uint64_t s_evcb_ring_exit_count;
extern uint64_t s_evcb_unwound_count;
extern int32_t s_evcb_pending_active;

// Server start: allocates the ring once and zeroes its counters.
void debug_sound_on_server_start();
// A live snapshot of the table from guest RAM and the given context.
void debug_evcb_capture(EvcbSnapshot* out, const CPUState* cpu);
// Sends one snapshot as reply pieces.
void emit_evcb_snapshot_json(const EvcbSnapshot& s);
// The folder client-named output files are written to: "debug_out" beside
// the executable.
std::string debug_sound_out_dir();
