// The native-overlay loader as the execution core sees it.
//
// Least form until the overlay loader is built: no shadow run is ever
// active, so a thread switch is never given up.
#pragma once

// While an armed shadow run of a native overlay candidate is active: marks
// it bailed, sets the call-bail flag and returns 1 (the caller gives up the
// thread switch it was about to make); 0 otherwise.
int overlay_loader_shadow_native_thread_switch_bail();
