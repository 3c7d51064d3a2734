// The parity trace: guest control-flow events (dispatches and system calls)
// with the state of one watched guest thread and of up to six watched memory
// words, including who last wrote each word. Two runs of the same game part
// can be compared record by record to find where they part ways. The trace
// freezes itself when a chosen target address is dispatched.
//
// Disarmed, every hook is one flag test. The rings (two of 131,072 records)
// are allocated when the trace is first armed; recording never allocates.
// Main thread only.
#pragma once
#include <cstddef>
#include <cstdint>

struct ParityTraceRecord {
  uint64_t seq;    // the trace total before this record
  uint32_t frame;  // host frame
  uint32_t kind;   // 0 dispatch, 1 changethread, 2 rfe, 3 yield, 4 save, 5 restore, 6 trigger
  uint64_t cycle;  // guest clock
  uint32_t tcb;    // current thread block (guest word at the address in word 0x108)
  uint32_t pc;
  uint32_t ra;
  uint32_t sp;
  uint32_t epc;     // watched block's word at the exception-PC offset
  uint32_t state;   // watched block's word at the state offset
  uint32_t target;  // dispatch target or system-call argument
  uint32_t wval[6];
  uint32_t wpc[6];
  uint64_t wcycle[6];
  uint32_t wframe[6];
  uint32_t wtcb[6];
};

constexpr uint32_t kParityRingSize = 131072;

// Reads the guest word at addr for the trace; ctx is the reader's context.
using ParityWordReader = uint32_t (*)(void* ctx, uint32_t addr);

// Set while the trace is armed; read by the inline hooks below. Defined by
// the console, which tests it on its store and dispatch paths.
extern bool g_parity_trace_armed;

inline int parity_trace_is_armed() { return g_parity_trace_armed ? 1 : 0; }
int parity_trace_is_frozen();
uint64_t parity_trace_total();
uint64_t parity_trace_reads_total();

// Watched thread block, trigger target, the block's exception-PC and state
// offsets and up to 6 watched addresses (count clamped to 0..6, missing
// entries 0); clears the last-writer state.
void parity_trace_config(uint32_t tcb, uint32_t trigger, uint32_t epc_offset, uint32_t state_offset,
                         const uint32_t* watch, int watch_count);
// Arming allocates the rings on first use; when that fails the trace stays
// disarmed with a warning.
void parity_trace_arm(int on);
// Total 0, not frozen, rings zeroed, last-writer state cleared.
void parity_trace_reset();

// Appends one event record while armed and not frozen: kind 0 is a dispatch,
// 3 a system call. A target equal to the trigger freezes the trace with this
// record as kind 6.
void parity_trace_record(uint32_t kind, uint32_t pc, uint32_t ra, uint32_t sp, uint32_t target,
                         ParityWordReader reader, void* reader_ctx);

// A guest store of `length` bytes (0 counts as 1) at `address` by the
// instruction at store_pc; updates the last writer of every watched word it
// overlaps.
void parity_trace_note_write_armed(uint32_t address, uint32_t length, uint32_t store_pc);
inline void parity_trace_note_write(uint32_t address, uint32_t length, uint32_t store_pc) {
  if (g_parity_trace_armed) [[unlikely]]
    parity_trace_note_write_armed(address, length, store_pc);
}
// A read of a watched word into the read ring.
void parity_trace_note_read(uint32_t address, uint32_t value, uint32_t pc);

// The newest min(total, ring size, max) records, oldest first; 0 for a null
// buffer or max 0.
int parity_trace_get(ParityTraceRecord* out, int max);
int parity_trace_reads_get(ParityTraceRecord* out, int max);

// "dispatch", "changethread", "rfe", "yield", "save", "restore", "trigger",
// else "?".
const char* parity_kind_str(uint32_t kind);

// Bytes held by the rings (0 until first armed).
size_t parity_trace_storage_bytes();
