// VSync-query acceleration: the game's video library has a routine that,
// called with the argument -1, returns the library's vertical-blank counter.
// When configured, the game-module dispatcher offers every call of it here
// and it is re-run natively: the routine's instructions on its path for a
// negative argument, with their register and memory effects, cycle charges,
// instruction-cache fetches and poll points. While the CD-ROM is loading and
// the call comes from a registered call site, the guest clock may first jump
// to the next device event (the event horizon).
//
// Main thread only. Nothing configures the routine at start-up; only the call
// sites are registered from game.toml.
#pragma once
#include <cstdint>

struct CPUState;

// Stores the routine's entry address and the addresses of the library's
// vertical-blank counter, its pointer to the GPU status register (must hold
// 0x1F801814), its pointer to root counter 1's value register (must hold
// 0x1F801110) and its cached root-counter word.
void psx_vsync_query_hle_configure(uint32_t func, uint32_t counter_addr, uint32_t gpustat_ptr_addr,
                                   uint32_t timer1_ptr_addr, uint32_t timer1_cache_addr);
// 1 when the call of the translated game function at addr was answered
// natively; 0 when the translation must run (always 0, with nothing
// counted, unless addr is the configured routine).
int psx_vsync_query_hle_try(CPUState* ctx, uint32_t addr);
// The call protocol with the given addresses, without the address test.
int psx_vsync_query_hle_enter(CPUState* ctx, uint32_t func, uint32_t counter_addr, uint32_t gpustat_ptr_addr,
                              uint32_t timer1_ptr_addr, uint32_t timer1_cache_addr);

// Switches, each stored as 0 or 1 and returned: the re-run itself (on at
// start), clock jumps at all (on), clock jumps at the extra call sites (on),
// clock jumps from any call site (off).
int psx_vsync_query_hle_set_enabled(int on);
int psx_vsync_query_hle_set_horizon_enabled(int on);
int psx_vsync_query_hle_set_extra_horizon_enabled(int on);
int psx_vsync_query_hle_set_horizon_any(int on);

// Append a call site (the return address of a call of the routine) to the
// primary or the extra list; 0, repeats and sites beyond 48 are ignored.
void psx_vsync_query_hle_add_event_horizon_site(uint32_t return_address);
void psx_vsync_query_hle_add_extra_event_horizon_site(uint32_t return_address);

// The switches and counters as JSON object members (no braces) into buf;
// returns the length written (less than size).
int psx_vsync_query_hle_stats_json(char* buf, int size);
// Clock jumps of both lists together, and the cycles they skipped; a null
// pointer is skipped.
void psx_vsync_query_hle_horizon_totals(uint64_t* hits, uint64_t* cycles);

// The query "is the CD-ROM loading?" consulted before a clock jump; the
// drive's own by default, tests put theirs here.
extern int (*g_vsync_query_cd_loading)();
