// The host stack-usage profile as JSON, for the debug server and the crash
// report. The per-vblank callback fills the profile; the JSON reads it
// without a lock: the callers run on other threads, and a sample read while
// it is rewritten is at worst one vblank stale.
#pragma once
#include <cstddef>
#include <cstdint>

// The current sample, its maximum, and every 128th vblank a pair in the
// 512-entry ring (g_stack_prof_seq counts the pairs written).
struct StackProfileSample {
  uint32_t frame;
  uint32_t used_kb;
};
extern uint64_t g_stack_frame_now;
extern uint32_t g_stack_used_now_kb;
extern uint32_t g_stack_used_max_kb;
extern uint32_t g_stack_prof_seq;
extern StackProfileSample g_stack_prof[512];

// {"now":{"f","kb"},"max_kb","stride":128,"count","samples":[{"f","kb"},...]}
// with the newest min(seq, 512) samples oldest first, stopping early once
// fewer than 48 bytes of room remain. Returns the length written (always
// below size; 0 for size 0).
size_t stack_profile_json(char* buf, size_t size);
// Gives the crash report stack_profile_json (the start-up calls it).
void stack_profile_install_diagnostic_hooks();
