// Freeze dumps: psx_freeze_dump_<backend>_<time>_<n>.json with the counters,
// the heartbeat ring, the debug server's trace rings, the main thread's
// native stack and the guest CPU block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Writes one dump (kind from s_last_wedge_kind); 1 when written completely,
// 0 when busy on another thread or when writing failed (the partial file is
// removed).
int freeze_dump_write(int64_t wall, uint64_t frame, uint64_t cycles, uint64_t reentry_blocks, uint32_t cur_fn,
                      uint32_t store_pc, uint32_t istat, uint32_t imask, uint32_t in_exception, uint64_t total_checks,
                      uint32_t dispatch_count, uint64_t exception_entries, uint32_t sio_stat, uint32_t sio_ctrl,
                      int card_active, uint32_t mc_max_state, uint32_t tx_writes);

// 1 when the name fits (length above 0 and below size).
int freeze_dump_format_path(char* buf, size_t size, const char* backend, int64_t wall, uint32_t sequence);

// One walk of the main thread's native stack as a JSON array ("[]" when it
// cannot run or the caller is the main thread).
void freeze_dump_main_stack_json(FILE* f);

// The CPU block shared by dumps and heartbeats; returns the length written.
int hb_format_cpu_scratchpad(char* buf, int size);
// One RAM or scratchpad peek as {"addr":..,"len":..,"hex":".."} at `pos`;
// an address outside both gives len 0. Returns the new end.
int hb_append_ram_peek(char* buf, int pos, int size, uint32_t addr, int len);
// `n` bytes as lower-case hex at `pos`; returns the new end.
int hb_append_hex(char* buf, int pos, int size, const uint8_t* src, int n);
// The target of the J/JAL just before return address `ra`; 0 when the word
// there is no jump or cannot be read.
int hb_jal_target(uint32_t ra, uint32_t* target);

// The fatal dump (kind 4), once per process, on the failing thread.
void freeze_heartbeat_fatal_dump(const char* reason);
