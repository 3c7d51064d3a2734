// The latency ring: per host frame, the counter stamps of input sampling
// (mark 0), the pacer's return (1), and the presenter's swap begin (2) and
// end (3), in a ring of 4096 records; with a statistical summary and a raw
// dump as JSON for the debug server.
//
// Stamps come from the main thread; the JSON functions may run on another
// thread and read without a lock (a record whose sequence no longer matches
// was overwritten and is skipped).
#pragma once
#include <cstddef>
#include <cstdint>

constexpr uint32_t kLatencyRingSize = 4096;

// Opens the next record, stamps its input and returns that counter.
uint64_t latency_ring_frame_begin();
// Stamps mark 1, 2 or 3 of the newest record (others, or an empty ring, are ignored).
void latency_ring_mark(int mark);
// Re-stamps the newest record's input (the second low-latency sample).
void latency_ring_restamp_input();
// Present counting for the runtime diagnostics, off until switched on:
// every swap end (mark 3) then counts one present and the interval since
// the previous one. Switching it on or off forgets what was counted.
void latency_ring_count_presents(bool on);
// The presents since the previous take and the longest interval between
// two presents (counter ticks) among them; an interval still open at `now`
// counts as well, so that a stall shows while it lasts, even in a take that
// saw no present. 0 when no present was seen yet.
void latency_ring_take_presents(uint64_t now, uint64_t* presents, uint64_t* longest_gap);
// The presenter's name ("opengl", "software", ...; at most 15 characters kept).
void latency_ring_set_backend(const char* name);
// The swap interval last applied.
void latency_ring_set_present_mode(int mode);

// Summary statistics over the last `frames` records (240 when not positive),
// and the raw dump of the last `frames` records (120 when not positive).
// Both write NUL-terminated JSON into `buf`, cut to `size`, and return the
// characters actually written (never more than size - 1; 0 for size 0).
size_t latency_ring_summary_json(char* buf, size_t size, int frames);
size_t latency_ring_dump_json(char* buf, size_t size, int frames);

// For tests: an empty ring, backend "software", present mode 0, present
// counting off.
void latency_ring_reset();
