/*
 * Plain forwarding to SDL's audio calls: opening yields the device id that the other calls take,
 * and the device stays silent until it is resumed.
 */
#include "frontend/psx_sdl_audio.h"

#include <SDL.h>

uint32_t psx_sdl_audio_open(const PsxAudioSpec* want, PsxAudioSpec* have) {
  if (!want) return 0;
  SDL_AudioSpec req;
  SDL_zero(req);
  req.freq = want->freq;
  req.format = want->format;
  req.channels = want->channels;
  req.samples = want->samples;
  req.callback = want->callback;
  req.userdata = want->userdata;
  SDL_AudioSpec got;
  SDL_zero(got);
  // With the flag SDL may open at another rate, say 48000 for a wanted 44100, so the caller must
  // then take the rate from `have`.
  const int changes = want->allow_changes ? SDL_AUDIO_ALLOW_FREQUENCY_CHANGE : 0;
  const SDL_AudioDeviceID dev = SDL_OpenAudioDevice(nullptr, 0, &req, &got, changes);
  if (dev != 0 && have) {
    *have = PsxAudioSpec{};
    have->freq = got.freq;
    have->format = got.format;
    have->channels = got.channels;
    have->samples = got.samples;
  }
  return dev;
}

int psx_sdl_audio_resume(uint32_t device) {
  SDL_PauseAudioDevice(device, 0);
  return 0;
}

void psx_sdl_audio_close(uint32_t device) { SDL_CloseAudioDevice(device); }

void psx_sdl_audio_clear(uint32_t device) { SDL_ClearQueuedAudio(device); }

uint32_t psx_sdl_audio_queued_size(uint32_t device) { return SDL_GetQueuedAudioSize(device); }

int psx_sdl_audio_queue(uint32_t device, const void* data, uint32_t bytes) {
  return SDL_QueueAudio(device, data, bytes);
}

// SDL's callback waits while this lock is held, so hold it briefly and pair it with the unlock.
void psx_sdl_audio_lock(uint32_t device) { SDL_LockAudioDevice(device); }

void psx_sdl_audio_unlock(uint32_t device) { SDL_UnlockAudioDevice(device); }
