// The debug server's hooks and rings that the guest execution core calls.
//
// The start-up never starts the server, so its trace hooks are empty; the
// unknown-dispatch ring is filled whether or not the server runs.
//
// Least form until the debug server is built: the hooks the dispatch loop,
// the poll point and the unknown dispatch call, and the unknown-dispatch ring
// with its getters (record frames read 0 until the host loop's frame counter
// exists).
#pragma once
#include <cstdint>

struct CPUState;

// The CPU context registered by the start-up; null until then.
extern CPUState* debug_cpu_ptr;

// Guest registers 31 (return address) and 29 (stack pointer) of the
// registered context; 0 when none is registered.
uint32_t debug_guest_ra();
uint32_t debug_guest_sp();

// Called by the dispatch loop before each call of translated code.
void debug_server_trace_dispatch(uint32_t key);

// Serves pending debug requests; returns at once while the server is not
// running (always, here).
void debug_server_poll();
// Holds the main thread while the server pauses the guest; returns at once
// (the server never runs here).
void debug_server_wait_if_paused();
// Called at the start of every serial-port register write; empty.
void debug_server_log_sio_write(uint32_t addr, uint32_t value, uint32_t size);
// Guest-thread event hook (kind, context, two control blocks, an extra
// value such as a pc); empty.
void debug_server_log_thread_event(int kind, CPUState* ctx, uint32_t tcb_a, uint32_t tcb_b, uint32_t extra);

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

// Appends one record to the 65,536-entry unknown-dispatch ring.
void psx_unknown_dispatch_record(uint32_t addr, uint32_t phys, uint32_t ra, uint32_t a0, uint32_t a1);
// Copy of the record in slot n & 0xFFFF.
PsxUnknownDispatchRecord crash_trace_unknown_get(uint64_t n);
// Records ever written.
uint64_t crash_trace_unknown_seq_get();
// The dispatch-pc ring: nothing records into it, so its count is 0.
uint64_t crash_trace_dispatch_seq_get();
uint32_t crash_trace_dispatch_ring_get(uint32_t n);

// --- Memory bus hooks --------------------------------------------------------
// Empty while the server does not run; the read watch is never armed.

// After every I/O-window read.
void debug_server_trace_mmio_read(uint32_t addr, uint32_t value, uint32_t size);
// Before every I/O-window store is routed.
void debug_server_trace_mmio_write(uint32_t addr, uint32_t value, uint32_t size);
// Before every RAM and scratchpad store.
void debug_server_trace_write_check(uint32_t addr, uint32_t old_value, uint32_t new_value, uint32_t size);
// A RAM word read; called only while g_ram_read_watch_active is set.
void debug_server_trace_ram_read_watch(uint32_t ram_offset, uint32_t value);
// Gate of the RAM read watch.
extern int g_ram_read_watch_active;

// Stops the debug server. Least form: no server is started, nothing happens.
void debug_server_shutdown();
// Hands the guest context to the debug server (debug_cpu_ptr).
void debug_server_set_cpu(CPUState* ctx);
