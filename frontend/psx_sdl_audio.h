// A fixed face of SDL's audio device API for the start-up, the shutdown and
// the host audio output: open, start, close, the queue of the legacy mode,
// and the device lock that SDL also holds while it runs the audio callback.
#pragma once
#include <cstdint>

#include "host/host_hooks.h"  // PsxAudioSpec

// Opens the default playback device (paused). With allow_changes only a
// different frequency is accepted; SDL converts everything else. Returns the
// device id, 0 on failure. When opened and `have` is given, it receives the
// obtained rate, format, channels and samples, other fields zeroed.
uint32_t psx_sdl_audio_open(const PsxAudioSpec* want, PsxAudioSpec* have);
// Starts the device; returns 0.
int psx_sdl_audio_resume(uint32_t device);
void psx_sdl_audio_close(uint32_t device);
// Drops the queued audio.
void psx_sdl_audio_clear(uint32_t device);
// Bytes queued on the device.
uint32_t psx_sdl_audio_queued_size(uint32_t device);
// Queues `bytes` of samples; 0 on success, negative on failure.
int psx_sdl_audio_queue(uint32_t device, const void* data, uint32_t bytes);
void psx_sdl_audio_lock(uint32_t device);
void psx_sdl_audio_unlock(uint32_t device);
