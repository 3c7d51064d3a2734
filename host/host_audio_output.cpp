#include "host/host_audio_output.h"

#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/interrupts.h"
#include "core/psx_cycles.h"
#include "disc/audio_trace.h"
#include "disc/spu.h"
#include "host/host_hooks.h"
#include "host/host_volume.h"

uint32_t sdl_audio_device = 0;
RabState s_drc = {};
bool s_drc_ready = false;
int16_t sdl_audio_buf[kAudioPumpMaxFrames * 2] = {};
int32_t g_audio_host_rate = 44100;
uint64_t g_legacy_underruns = 0;

int32_t s_audio_gate = 0;
int32_t g_audio_cycle_resync = 0;
int32_t g_audio_unmute_resync = 0;
int32_t sdl_audio_fadein_left = 0;
uint64_t g_turbo_audio_sink_frames = 0;

namespace {

uint64_t s_last_cycle = 0;     // guest cycle of the previous pump
bool s_counting = false;       // set by the first pump, which may come at cycle 0
uint64_t s_cycle_carry = 0;    // elapsed cycles below one frame
bool s_legacy_had_audio = false;
uint64_t s_reported_underruns = 0;
uint64_t s_pump_calls = 0;
uint64_t s_frames_ahead = 0;   // frames rendered outside the pump, owed back by later pumps
void (*s_render)(int16_t*, int) = spu_render;

int s_legacy_cached = -1;
bool s_position_restored = false;  // a load put the sample position back

enum class Output { off, queue, ring };

// Renders `frames` frames into sdl_audio_buf in chunks of at most one
// buffer, so that the last chunk holds the newest min(frames, 2048) frames.
int render_elapsed(uint64_t frames, bool discard) {
  uint64_t older = frames > uint64_t(kAudioPumpMaxFrames) ? frames - kAudioPumpMaxFrames : 0;
  const int newest = static_cast<int>(frames - older);
  auto chunk = [discard](int n) {
    s_render(sdl_audio_buf, n);
    if (discard) {
      g_turbo_audio_sink_frames += static_cast<uint64_t>(n);
      audio_trace_event(10, static_cast<uint32_t>(n), 0);
    }
  };
  while (older > 0) {
    const int n = older > uint64_t(kAudioPumpMaxFrames) ? kAudioPumpMaxFrames : static_cast<int>(older);
    chunk(n);
    older -= static_cast<uint64_t>(n);
  }
  chunk(newest);
  return newest;
}

void apply_fade_in(int16_t* buf, int n) {
  const int32_t left = sdl_audio_fadein_left;
  if (left <= 0) return;
  const int m = left < n ? left : n;
  const double g0 = 1.0 - static_cast<double>(left) / kAudioFadeFrames;
  const double g1 = 1.0 - static_cast<double>(left - m) / kAudioFadeFrames;
  const double step = (g1 - g0) / m;
  for (int i = 0; i < m; ++i) {
    const double g = g0 + step * i;
    buf[2 * i] = static_cast<int16_t>(buf[2 * i] * g);
    buf[2 * i + 1] = static_cast<int16_t>(buf[2 * i + 1] * g);
  }
  sdl_audio_fadein_left = left - m;
}

void apply_volume(int16_t* buf, int n) {
  const int vol = host_volume_get();
  if (vol >= 100) return;
  for (int i = 0; i < 2 * n; ++i) buf[i] = static_cast<int16_t>(buf[i] * vol / 100);
}

}  // namespace

bool audio_legacy_mode() {
  if (s_legacy_cached < 0) {
    const char* v = std::getenv("KESTROVAN_AUDIO_LEGACY");
    s_legacy_cached = (v && v[0] != '\0' && v[0] != '0') ? 1 : 0;
  }
  return s_legacy_cached == 1;
}

void audio_legacy_mode_reread() { s_legacy_cached = -1; }

void sdl_audio_set_render_source(void (*render)(int16_t*, int)) { s_render = render ? render : spu_render; }

void sdl_audio_pump_reset() {
  s_last_cycle = 0;
  s_counting = false;
  s_cycle_carry = 0;
  s_frames_ahead = 0;
  s_legacy_had_audio = false;
  s_reported_underruns = 0;
  s_audio_gate = 0;
  g_audio_cycle_resync = 0;
  g_audio_unmute_resync = 0;
  sdl_audio_fadein_left = 0;
  g_turbo_audio_sink_frames = 0;
  g_legacy_underruns = 0;
  s_position_restored = false;
}

uint64_t sdl_audio_pump_count() { return s_pump_calls; }

int64_t sdl_audio_sample_position() {
  if (!s_counting) return 0;  // the first pump starts the accounting at its clock
  return int64_t(psx_cycle_count - s_last_cycle) + int64_t(s_cycle_carry) -
         int64_t(s_frames_ahead) * kAudioPumpCyclesPerFrame;
}

void sdl_audio_set_sample_position(int64_t cycles) {
  s_last_cycle = psx_cycle_count;
  s_counting = true;
  s_frames_ahead = 0;
  if (cycles < 0) {
    // Rendered ahead: whole frames owed back, the rest carried.
    s_frames_ahead = uint64_t((-cycles + kAudioPumpCyclesPerFrame - 1) / kAudioPumpCyclesPerFrame);
    cycles += int64_t(s_frames_ahead) * kAudioPumpCyclesPerFrame;
  }
  s_cycle_carry = uint64_t(cycles);
  g_audio_cycle_resync = 0;
  s_position_restored = true;
}

void sdl_audio_install_sample_position() {
  static const SpuSamplePositionHooks kHooks = {sdl_audio_sample_position, sdl_audio_set_sample_position};
  spu_set_sample_position_hooks(&kHooks);
}

void sdl_audio_after_state_load() {
  if (!s_position_restored) {
    g_audio_cycle_resync = 1;
    return;
  }
  s_position_restored = false;
  if (audio_legacy_mode() && sdl_audio_device != 0)
    host_hook_audio_clear(sdl_audio_device);
  else
    g_audio_unmute_resync = 1;
}

void sdl_audio_pump(bool discard) {
  ++s_pump_calls;
  const bool legacy = audio_legacy_mode();
  const uint32_t dev = sdl_audio_device;

  Output out = Output::off;
  uint32_t diag = 0;
  if (discard || dev == 0) {
    out = Output::off;
  } else if (legacy) {
    const uint32_t queued = host_hook_audio_queued_size(dev);
    diag = queued;
    if (queued > kAudioLegacyQueueLimit) {
      audio_trace_event(3, queued, 0);  // the SPU still advances below
    } else {
      if (queued == 0 && s_legacy_had_audio) {
        ++g_legacy_underruns;
        audio_trace_event(4, 0, 0);
      }
      out = Output::queue;
    }
  } else if (s_drc_ready) {
    RabStats st;
    rab_get_stats(&s_drc, &st);
    if (g_audio_unmute_resync) {
      s_reported_underruns = st.underruns;  // underruns while muted are not news
      g_audio_unmute_resync = 0;
    } else if (st.underruns > s_reported_underruns) {
      audio_trace_event(4, static_cast<uint32_t>(st.underruns - s_reported_underruns), 1);
      s_reported_underruns = st.underruns;
    }
    out = Output::ring;
    diag = static_cast<uint32_t>(st.fill_ms);
  }

  const uint64_t now = psx_cycle_count;
  if (g_audio_cycle_resync) {
    s_last_cycle = now;
    s_counting = true;
    s_cycle_carry = 0;
    g_audio_cycle_resync = 0;
    if (legacy && dev != 0)
      host_hook_audio_clear(dev);
    else
      g_audio_unmute_resync = 1;
    return;
  }

  if (!s_counting) {
    s_last_cycle = now;
    s_counting = true;
  }
  if (now < s_last_cycle) {
    // The clock went back without a resync request (a state loaded behind
    // the host's back): restart the accounting rather than wrap around.
    s_last_cycle = now;
    s_cycle_carry = 0;
    return;
  }
  const uint64_t elapsed = s_cycle_carry + (now - s_last_cycle);
  s_last_cycle = now;
  uint64_t frames = elapsed / kAudioPumpCyclesPerFrame;
  s_cycle_carry = elapsed % kAudioPumpCyclesPerFrame;
  // Frames the mute fade rendered ahead of guest time are not rendered again.
  if (s_frames_ahead > 0) {
    const uint64_t owed = s_frames_ahead < frames ? s_frames_ahead : frames;
    s_frames_ahead -= owed;
    frames -= owed;
  }
  if (frames == 0) return;

  audio_trace_event(2, frames > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(frames), diag);
  const int n = render_elapsed(frames, discard);

  if (out == Output::off || dev == 0) return;
  apply_fade_in(sdl_audio_buf, n);
  apply_volume(sdl_audio_buf, n);

  if (out == Output::queue) {
    audio_trace_pcm(2, sdl_audio_buf, n);
    host_hook_audio_queue(dev, sdl_audio_buf, static_cast<uint32_t>(n) * 4);
    s_legacy_had_audio = true;
  } else {
    host_hook_audio_lock(dev);
    rab_push(&s_drc, sdl_audio_buf, n);
    host_hook_audio_unlock(dev);
  }
}

void sdl_audio_pump_midframe() {
  if (s_audio_gate == 1) return;
  sdl_audio_pump(s_audio_gate == 2);
}

void sdl_drc_callback(void*, uint8_t* stream, int len) {
  if (!stream || len <= 0) return;
  const int frames = len / 4;
  if (!s_drc_ready) {
    std::memset(stream, 0, static_cast<size_t>(len));
    return;
  }
  // SDL hands a buffer of whole S16 stereo frames; int16 alignment holds.
  auto* out = reinterpret_cast<int16_t*>(stream);
  rab_pull(&s_drc, out, frames);
  if (len % 4) std::memset(stream + frames * 4, 0, static_cast<size_t>(len % 4));
  audio_trace_pcm(2, out, frames);
}

int psx_audio_out_stats(double* fill_ms, double* target_ms, uint64_t* underruns, uint64_t* overflows,
                        double* adjustment, int* legacy, int* device_rate) {
  const bool leg = audio_legacy_mode();
  if (legacy) *legacy = leg ? 1 : 0;
  if (device_rate) *device_rate = g_audio_host_rate;
  double fill = 0.0, target = 0.0, adj = 0.0;
  uint64_t under = 0, over = 0;
  int result = 0;
  if (!leg && s_drc_ready) {
    RabStats st;
    rab_get_stats(&s_drc, &st);
    fill = st.fill_ms;
    target = s_drc.cfg.target_fill_ms;
    under = st.underruns;
    over = st.overflows;
    adj = st.adjustment;
    result = 1;
  } else {
    if (sdl_audio_device != 0) fill = host_hook_audio_queued_size(sdl_audio_device) / 176400.0 * 1000.0;
    under = g_legacy_underruns;
    result = sdl_audio_device != 0 ? 1 : 0;
  }
  if (fill_ms) *fill_ms = fill;
  if (target_ms) *target_ms = target;
  if (underruns) *underruns = under;
  if (overflows) *overflows = over;
  if (adjustment) *adjustment = adj;
  return result;
}

uint32_t sdl_audio_open_output(int configured_rate) {
  if (sdl_audio_device != 0 || s_drc_ready) sdl_audio_close_output();
  const bool legacy = audio_legacy_mode();
  PsxAudioSpec want{};
  // Legacy mode queues 44,100 Hz frames and lets SDL convert, so only that
  // rate plays at the right speed.
  want.freq = (legacy || configured_rate <= 0) ? 44100 : configured_rate;
  want.format = AUDIO_S16LSB;
  want.channels = 2;
  want.samples = 1024;
  want.allow_changes = legacy ? 0 : 1;
  want.callback = legacy ? nullptr : sdl_drc_callback;
  PsxAudioSpec have{};
  const uint32_t dev = host_hook_audio_open(&want, &have);
  if (dev == 0) {
    std::fprintf(stderr, "kestrovan: WARNING: no audio device (%s); sound is rendered and dropped\n",
                 SDL_GetError());
  } else {
    if (!legacy) {
      RabConfig cfg;
      rab_config_defaults(&cfg);
      cfg.channels = 2;
      cfg.input_rate = 44100.0;
      cfg.output_rate = have.freq;
      const int rc = rab_init(&s_drc, &cfg);
      if (rc == 0)
        s_drc_ready = true;
      else
        std::fprintf(stderr, "kestrovan: WARNING: audio resampler set-up failed (%d); running silent\n", rc);
    }
    g_audio_host_rate = have.freq;
    audio_trace_set_tap_rate(2, have.freq);
    sdl_audio_device = dev;
    host_hook_audio_resume(dev);
  }
  psx_set_midframe_audio_pump(sdl_audio_pump_midframe);
  sdl_audio_install_sample_position();
  sdl_audio_pump_midframe();
  return dev;
}

void sdl_audio_close_output() {
  if (sdl_audio_device != 0) {
    host_hook_audio_clear(sdl_audio_device);
    host_hook_audio_close(sdl_audio_device);  // joins the callback thread
    sdl_audio_device = 0;
  }
  if (s_drc_ready) {
    rab_free(&s_drc);
    s_drc_ready = false;
  }
}

void sdl_audio_fade_out_block(double gain) {
  static int16_t block[kAudioFadeFrames * 2];
  s_render(block, kAudioFadeFrames);
  s_frames_ahead += kAudioFadeFrames;
  for (int i = 0; i < kAudioFadeFrames; ++i) {
    const double g = gain * static_cast<double>(kAudioFadeFrames - i) / kAudioFadeFrames;
    block[2 * i] = static_cast<int16_t>(block[2 * i] * g);
    block[2 * i + 1] = static_cast<int16_t>(block[2 * i + 1] * g);
  }
  audio_trace_event(5, kAudioFadeFrames, 0);
  const uint32_t dev = sdl_audio_device;
  if (dev == 0) return;
  if (audio_legacy_mode()) {
    audio_trace_pcm(2, block, kAudioFadeFrames);
    host_hook_audio_queue(dev, block, kAudioFadeFrames * 4u);
  } else if (s_drc_ready) {
    host_hook_audio_lock(dev);
    rab_push(&s_drc, block, kAudioFadeFrames);
    host_hook_audio_unlock(dev);
  }
}

uint64_t sdl_audio_frames_ahead() { return s_frames_ahead; }
