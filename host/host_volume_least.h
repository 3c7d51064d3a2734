// Least form of the host volume, which the audio output applies: a
// percentage 0..100, initially 100. This file and host/host_volume_least.cpp
// go when the host loop's own volume service (host/host_volume.h) lands.
#pragma once

// Current volume 0..100.
int host_volume_get();
// Stores `percent` clamped to 0..100; returns 0.
int host_volume_set(int percent);
