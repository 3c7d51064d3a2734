// Calls the crash report, the freeze dumps and the freeze watchdog make into
// the debugger and the host.
//
// These reports describe the whole program, but the state service sits below
// the debugger and the host, so it never names them: each installs its own
// members at start-up. A null member is off: its section reads as empty.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

struct CPUState;

// One record of the unknown-dispatch ring.
struct PsxUnknownDispatchRecord {
  uint64_t seq;    // sequence number (0 for the first)
  uint32_t addr;   // guest address that was dispatched
  uint32_t phys;   // dispatch key computed for it
  uint32_t ra;     // guest registers 31, 4 and 5 at the dispatch
  uint32_t a0;
  uint32_t a1;
  uint32_t frame;  // low 32 bits of the host frame counter
};

// Writes one JSON value (an array) of at most n records to f.
using DiagnosticJsonWriter = void (*)(FILE* f, uint32_t n);
// Fills buf with a JSON member text; returns its length, 0 for none.
using DiagnosticJsonText = size_t (*)(char* buf, size_t size);

struct DiagnosticHooks {
  // The guest CPU the debugger holds; null: none.
  const CPUState* cpu;
  // The debug server: listening flag, port and last error; a poll that
  // serves one request; its send stall and dropped replies.
  void (*server_status)(int32_t* listening, uint32_t* port, int32_t* last_error);
  void (*server_poll)();
  uint64_t (*tcp_stall_ms)();
  int32_t (*tcp_drops)();
  // The dispatch and unknown-dispatch rings.
  uint64_t (*dispatch_seq)();
  uint32_t (*dispatch_ring)(uint32_t n);
  uint64_t (*unknown_seq)();
  PsxUnknownDispatchRecord (*unknown_get)(uint64_t n);
  // Profiles of the crash report.
  DiagnosticJsonText stack_profile_json;
  DiagnosticJsonText ce_profile_json;
  // The freeze dump's trace sections.
  DiagnosticJsonWriter wtrace_all_json;
  DiagnosticJsonWriter wtrace_json;
  DiagnosticJsonWriter frame_history_json;
  DiagnosticJsonWriter sio_pc_json;
  DiagnosticJsonWriter thread_trace_json;
  DiagnosticJsonWriter restore_trace_json;
  DiagnosticJsonWriter fn_entry_json;
  DiagnosticJsonWriter dirty_block_json;
  // The presenter's slow presents and whether it turned vsync off.
  const int32_t* present_slow_count;
  const int32_t* present_vsync_disabled;
};

extern DiagnosticHooks g_diagnostic_hooks;

// The members read through their hooks; 0 when a hook is not installed.
inline uint64_t diag_tcp_stall_ms() { return g_diagnostic_hooks.tcp_stall_ms ? g_diagnostic_hooks.tcp_stall_ms() : 0; }
inline int32_t diag_tcp_drops() { return g_diagnostic_hooks.tcp_drops ? g_diagnostic_hooks.tcp_drops() : 0; }
inline int32_t diag_present_slow_count() {
  return g_diagnostic_hooks.present_slow_count ? *g_diagnostic_hooks.present_slow_count : 0;
}
inline int32_t diag_present_vsync_disabled() {
  return g_diagnostic_hooks.present_vsync_disabled ? *g_diagnostic_hooks.present_vsync_disabled : 0;
}
