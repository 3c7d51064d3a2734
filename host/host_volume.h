// The host volume: a percentage the audio output applies.
#pragma once

// Current volume 0..100 (initial 100; nothing saves it).
int host_volume_get();
// Stores `percent` clamped to 0..100; returns 0.
int host_volume_set(int percent);
// Adds `delta`, clamped to 0..100.
void host_volume_adjust(int delta);
