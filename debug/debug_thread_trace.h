// Guest thread and restore traces: two 65,536-entry rings for guest thread
// switches and for non-local exits out of exception handlers, the commands
// that dump and clear them, the dump of the core's own TCB save/restore ring
// and the freeze-dump exporters.
//
// The execution core reports through debug_server_log_thread_event and
// debug_server_log_restore_event (both declared in debug_server.h). The
// first records nothing, so the thread ring stays empty; the second fills
// the restore ring.
#pragma once
#include <cstdint>
#include <cstdio>

#include "debug/debug_server.h"

extern const DebugCommand g_debug_thread_trace_commands[];

struct DebugThreadTraceEntry {
  uint64_t seq;
  uint32_t kind;
  uint32_t current_tcb, target_tcb, current_state, target_state, current_ptr, target_pc;
  uint32_t func, store_pc;
  uint32_t ra, sp, a0, a1, a2, a3, s0, s1, s2, s3, sr, epc;
  uint32_t saved_a0, saved_a1, saved_a2, saved_a3, saved_s0, saved_s1, saved_s2, saved_s3, saved_sp, saved_ra,
      saved_pc, saved_sr;
  uint32_t task_ptr, task_state, task_mode, task_submode;
  uint32_t istat, imask, frame;
  uint8_t in_exc;
};

struct DebugRestoreTraceEntry {
  uint64_t seq;
  uint32_t kind, jmp, target, cpu_pc, func, store_pc, byte_seq;
  uint32_t ra, sp, v0, v1, a0, a1, a2, a3, s0, s1, sr, epc, istat, imask, frame;
  uint8_t in_exc;
};

constexpr uint32_t kThreadTraceRing = 65536;


// Kind names; any other value is "unknown".
const char* thread_kind_name(uint32_t kind);
const char* restore_kind_name(uint32_t kind);

// Freeze-dump sections: "[]" while the ring is empty, else the newest
// min(count, held) entries oldest first in the short form; nothing when f is
// null.
void debug_server_freeze_dump_thread_trace_json(FILE* f, uint32_t count);
void debug_server_freeze_dump_restore_trace_json(FILE* f, uint32_t count);

// Tests: append one entry (its seq is assigned) to either ring.
void debug_thread_trace_append_for_test(const DebugThreadTraceEntry& e);
void debug_restore_trace_append_for_test(const DebugRestoreTraceEntry& e);
