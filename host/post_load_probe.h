// The post-load probe (PSX_POST_LOAD_PROBE=1): for 300 vblanks after each
// save-state load, one stderr line per vblank with the guest position, the
// presenter's and drive's state and the execution core's counters as
// differences from the previous vblank; stalls (vblanks without GP0
// commands) are tallied by guest PC and reported when drawing resumes.
//
// Main thread only.
#pragma once
#include <cstdint>

constexpr int kPostLoadProbeVblanks = 300;

// After a save-state load: reads PSX_POST_LOAD_PROBE once; when on, takes
// every baseline and (re)starts the probe at 300 vblanks.
void post_load_probe_arm();
// End of every vblank callback: turbo is the load-acceleration flag,
// reached 1 when the presentation step ran.
void post_load_probe_on_vblank(int turbo, int reached);
// Vblanks the probe still runs (0 when stopped).
int post_load_probe_left();

// Tests: read PSX_POST_LOAD_PROBE again and stop the probe.
void post_load_probe_reset_for_test();
