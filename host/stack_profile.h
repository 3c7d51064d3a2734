// The host stack-usage profile as JSON, for the debug server and the crash
// report. Reads the profile ring of host_loop_standins.h without a lock: the
// callers run on other threads, and a sample read while it is rewritten is
// at worst one vblank stale.
#pragma once
#include <cstddef>

// {"now":{"f","kb"},"max_kb","stride":128,"count","samples":[{"f","kb"},...]}
// with the newest min(seq, 512) samples oldest first, stopping early once
// fewer than 48 bytes of room remain. Returns the length written (always
// below size; 0 for size 0).
size_t stack_profile_json(char* buf, size_t size);
