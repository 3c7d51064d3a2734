// The debug server: a line-oriented JSON request/response service on
// 127.0.0.1, and the hooks and rings of it that the rest of the runtime calls
// in every run.
//
// Only `--debug-port <n>` starts it. Once started, an I/O thread accepts one
// connection per request, reads one line, hands it to the emulation thread
// and sends back the reply that the emulation thread built inside
// debug_server_poll. It never waits on the emulation thread: requests queue,
// each with its own 30 s before the busy reply, while pings and every other
// client are served. Commands come from one constant table per family file
// (debug_<family>.cpp); every handler runs on the emulation thread.
//
// The hooks that the guest execution core calls stay cheap: while the server
// is not started, debug_server_poll returns after one load.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "debug/debug_json.h"
#include "state/diagnostic_hooks.h"

struct CPUState;

// --- Lifecycle -----------------------------------------------------------------

// Starts the server on 127.0.0.1:port (a port > 0 replaces the default
// 4370). Prints "kestrovan: debug server LISTENING on 127.0.0.1:<port>" on
// success and "kestrovan: debug server bind(<port>) FAILED" when the port is
// taken. Reads PSX_FNTRACE_ARM and PSX_FN_FILTER.
void debug_server_init(int32_t port);
// Runs at most one pending request on the calling (emulation) thread.
void debug_server_poll();
// Returns at once: the server never holds the guest.
void debug_server_wait_if_paused();
// Stops the I/O thread and closes the listener. A request left pending may
// still run at a later poll; its reply is discarded.
void debug_server_shutdown();
// Listening flag, port and the errno of the last failed socket()/bind();
// null pointers are skipped.
void debug_server_get_status(int32_t* listening, uint32_t* port, int32_t* last_error);
// Always 0: no connection outlives its request.
int32_t debug_server_is_connected();
// Hands the guest context to the server (and to debug_cpu_ptr and the GPU's
// diagnostics).
void debug_server_set_cpu(CPUState* ctx);
// Has the serial port poll the server and report its writes, and gives the
// crash report and the freeze dumps the server's status, rings and traces
// (the start-up calls it before the devices start).
void debug_server_install_hooks();
// Milliseconds the I/O thread has spent sending replies.
uint64_t debug_server_get_tcp_stall_ms();
// Always 0.
int32_t debug_server_get_tcp_drops();

// The CPU context registered by the start-up; null until then.
extern CPUState* debug_cpu_ptr;
// Guest registers 31 (return address) and 29 (stack pointer) of the
// registered context; 0 when none is registered.
uint32_t debug_guest_ra();
uint32_t debug_guest_sp();

// Tests shorten the waits: how long a client waits for the emulation thread
// before it gets the busy reply, and how long the server waits for a
// request line. Values <= 0 restore the defaults (30 s and 3 s).
void debug_server_set_timeouts_for_test(int32_t busy_ms, int32_t request_read_ms);
// Tests: the send buffer of each connection accepted from now on, in bytes,
// so that a client that does not read fills it with a small reply, the
// whole send budget of a reply and the time a send may go without progress,
// in milliseconds. Values <= 0 restore the defaults (the system's buffer,
// 15 s, 2 s).
void debug_server_set_send_limits_for_test(int32_t buffer_bytes, int32_t total_ms, int32_t stall_ms = 0);

// The reply bytes held for clients that have not taken them yet, for all
// clients together, never exceed this (twice the largest reply): a reply
// that needs room cuts off the client that has waited longest.
constexpr size_t kDebugReplyTableBytes = size_t(2) * 0x4000000;
struct DebugReplyTableBytes {
  size_t held;  // now
  size_t peak;  // the most held at once since the last reset
};
// Tests: the reply table's bytes; reset_peak starts a new peak from now.
DebugReplyTableBytes debug_server_reply_table_bytes_for_test(bool reset_peak);

// Tests: runs one request line (or one handler with the given id) on the
// calling thread exactly as a poll would, and returns the reply bytes.
std::string debug_server_execute_for_test(const char* request);
std::string debug_server_run_handler_for_test(int32_t id, void (*handler)(int32_t, const char*));

// --- Commands --------------------------------------------------------------------

// A handler gets the request id and the whole request line and answers only
// through debug_server_send_line / debug_server_send_fmt.
using DebugHandler = void (*)(int32_t id, const char* request);
struct DebugCommand {
  const char* name;
  DebugHandler handler;
};
// One family's table, ended by an entry with a null name.
extern const DebugCommand g_debug_dispatch_commands[];
extern const DebugCommand g_debug_cdrom_commands[];
extern const DebugCommand g_debug_sio_commands[];
extern const DebugCommand g_debug_memcard_commands[];
extern const DebugCommand g_debug_sound_commands[];
extern const DebugCommand g_debug_geometry_commands[];
extern const DebugCommand g_debug_control_commands[];
// Frames, GPU, renderer, watch, probe and freeze families.
extern const DebugCommand g_debug_frames_commands[];
extern const DebugCommand g_debug_gpu_commands[];
extern const DebugCommand g_debug_render_commands[];
extern const DebugCommand g_debug_watch_commands[];
extern const DebugCommand g_debug_probe_commands[];
extern const DebugCommand g_debug_freeze_commands[];

// Appends the text and a line feed to the reply being built; ignored outside
// a handler. A reply that would pass 64 MiB is replaced as a whole by
// {"id":N,"ok":false,"error":"reply too large"}.
void debug_server_send_line(const char* text);
void debug_server_send_fmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Field readers: json_get_int, json_get_str, json_escape_string.

// Every file a client names goes through here: the path must be relative,
// without "..", and must stay inside "debug_out" beside the executable
// (following links). On success *resolved is the absolute path and
// debug_out exists; otherwise *error is "path outside debug_out".
bool debug_server_confine_path(const char* client_path, std::filesystem::path* resolved, std::string* error);
// The failure reply for a refused path, with the path echoed escaped.
void debug_server_reply_path_error(int32_t id, const char* client_path, const std::string& error);

// --- Phase sampler -------------------------------------------------------------------

constexpr uint32_t kPhaseSlots = 64;
constexpr uint32_t kPhaseHotSlots = 4096;
// Counts addr in an open-addressed table of kPhaseHotSlots: slot
// ((addr >> 2) * 0x9E3779B1 + i) mod 4096 for i = 0..15; a slot holding
// addr gains 1, an empty one (0) takes it; else *drops gains 1.
void debug_phase_hot_count(uint32_t* addrs, uint64_t* counts, uint64_t* drops, uint32_t addr);
// The sampler's tables, written by the sampler thread only.
struct DebugPhaseTables {
  uint64_t sec[kPhaseSlots];
  uint32_t total[kPhaseSlots], interp[kPhaseSlots], native[kPhaseSlots], statik[kPhaseSlots],
      gpu[kPhaseSlots], exc[kPhaseSlots];
  uint64_t samples_all, interp_all;
  uint32_t hot_addr[kPhaseHotSlots];
  uint64_t hot_cnt[kPhaseHotSlots];
  uint64_t hot_native_total, hot_drops;
  uint32_t hots_addr[kPhaseHotSlots];
  uint64_t hots_cnt[kPhaseHotSlots];
  uint64_t hot_static_total, hots_drops;
};
const DebugPhaseTables& debug_server_phase_tables();

// --- Hooks called by the guest execution core -------------------------------------

// Called by the dispatch loop before each call of translated code; records
// nothing.
void debug_server_trace_dispatch(uint32_t key);
// The FMV-quiet switch: PSX_DEBUG_FMV_QUIET (read at the first call; a value
// beginning with '0' refuses) gates it. Returns the new flag.
int32_t debug_server_set_fmv_quiet(int32_t on);
int32_t debug_server_fmv_quiet();
// Tests: the switch as at process start (the flag off, the environment not
// read yet), so that the next call reads it again.
void debug_server_fmv_quiet_reset_for_test();

// Called at the start of every serial-port register write; empty.
void debug_server_log_sio_write(uint32_t addr, uint32_t value, uint32_t size);
// Guest-thread event hook (kind, context, two control blocks, an extra
// value such as a pc); empty.
void debug_server_log_thread_event(int kind, CPUState* ctx, uint32_t tcb_a, uint32_t tcb_b, uint32_t extra);
// Restore-event hook (kind 1 restore escape, 2 exception long jump, 3 the
// handler dispatched again after a restore, 4 resumed after any other
// escape; the context, null for none; the jump's value): one entry of the
// restore ring.
void debug_server_log_restore_event(int kind, CPUState* ctx, uint32_t jmp);
// The call-entry hooks: the first only stores entry in g_psx_last_fn_entry,
// the second records nothing.
void debug_server_log_call_entry_fn(uint32_t entry);
void debug_server_log_call_entry_cpu(CPUState* ctx, uint32_t entry);


// Appends one record to the 65,536-entry unknown-dispatch ring and counts
// phys in the 1,024-slot table of distinct keys; runs in every run.
void psx_unknown_dispatch_record(uint32_t addr, uint32_t phys, uint32_t ra, uint32_t a0, uint32_t a1);
// Copy of the record in slot n & 0xFFFF.
PsxUnknownDispatchRecord crash_trace_unknown_get(uint64_t n);
// Records ever written.
uint64_t crash_trace_unknown_seq_get();
// Distinct dispatch keys counted.
int32_t crash_trace_unknown_unique_count();
// The dispatch-pc ring: nothing records into it, so its count is 0.
uint64_t crash_trace_dispatch_seq_get();
uint32_t crash_trace_dispatch_ring_get(uint32_t n);
// Appends one BIOS call record and counts (table, index); returns the
// distinct-call slot used, or -1 when the table is full.
int32_t psx_bioscall_record(uint32_t table, uint32_t index, uint32_t func, uint32_t a0, uint32_t a1, uint32_t a2,
                            uint32_t a3, uint32_t ra);
// Writes the newest n function-entry records as a JSON array to f (nothing
// when f is null; "[]" while there are none).
void debug_server_freeze_dump_fn_entry_json(FILE* f, uint32_t n);
// The serial-port PC section of the freeze dump: always "[]" (nothing is
// traced); nothing when f is null.
void debug_server_freeze_dump_sio_pc_json(FILE* f, uint32_t n);

// --- Memory bus hooks ----------------------------------------------------------
// The I/O and store hooks record nothing (no recorder exists for their
// rings), so the memory bus has no slot for them and does not call them (an
// indirect call to an empty function on every I/O access and scratchpad
// store); the read watch feeds the one-frame recorder while
// g_ram_read_watch_active is set (PSX_READ_WATCH at server start).

// An I/O-window read.
void debug_server_trace_mmio_read(uint32_t addr, uint32_t value, uint32_t size);
// An I/O-window store, before it is routed.
void debug_server_trace_mmio_write(uint32_t addr, uint32_t value, uint32_t size);
// A RAM or scratchpad store.
void debug_server_trace_write_check(uint32_t addr, uint32_t old_value, uint32_t new_value, uint32_t size);
// A RAM word read; called only while g_ram_read_watch_active is set.
void debug_server_trace_ram_read_watch(uint32_t ram_offset, uint32_t value);
// Gate of the RAM read watch.
extern int g_ram_read_watch_active;
