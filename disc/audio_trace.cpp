// Audio tracer: the four taps, the event ring and the WAV dump.
#include "disc/audio_trace.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/atomic_file.h"
#include "platform/confined_path.h"
#include "platform/resident_memory.h"

namespace {

// `frames` is a running total, and the write position is that total modulo the ring size. Setting
// it to 0 is therefore enough to empty the tap.
struct Tap {
  int16_t ring[kAudioTraceTapFrames * 2];
  uint64_t frames;
  uint64_t nonzero;
  uint64_t loud;
  int32_t peak;
};

Tap s_taps[kAudioTraceTaps];
int32_t s_tap_rate[kAudioTraceTaps] = {kAudioTraceDefaultRate, kAudioTraceDefaultRate,
                                       kAudioTraceDefaultRate, kAudioTraceDefaultRate};
AudioTraceEvent s_events[kAudioTraceEventCapacity];
uint64_t s_event_head = 0;
uint32_t s_noted_frame = 0;

uint64_t s_pump_calls = 0, s_pump_skips = 0, s_underruns = 0, s_mutes = 0, s_unmutes = 0;
uint32_t s_queue_high = 0;
// The start value stands for "no pump call seen yet", so the first queued amount replaces it;
// audio_trace_get_stats() reports it as 0.
uint32_t s_queue_low = 0xFFFFFFFFu;

// Widens before negating, because 32768, the magnitude of -32768, does not fit in 16 bits.
inline int32_t magnitude(int16_t s) { return s < 0 ? -int32_t(s) : int32_t(s); }

void put_u32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
void put_u16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

}  // namespace

void audio_trace_init() {
  // Recording is always on: the rings cost their whole size from the start
  // rather than growing while they fill.
  platform::touch_pages(s_taps, sizeof s_taps);
  platform::touch_pages(s_events, sizeof s_events);
  // Old samples stay in the rings but cannot be dumped, since readers derive what is held from the
  // frame totals.
  for (Tap& t : s_taps) {
    t.frames = t.nonzero = t.loud = 0;
    t.peak = 0;
  }
  s_event_head = 0;
  s_noted_frame = 0;
  s_pump_calls = s_pump_skips = s_underruns = s_mutes = s_unmutes = 0;
  s_queue_high = 0;
  s_queue_low = 0xFFFFFFFFu;
}

void audio_trace_set_tap_rate(int tap, int rate) {
  // A rate of 0 is ignored, so the previous one stays in force. The rate only labels the dump;
  // samples are not resampled.
  if (tap < 0 || tap >= kAudioTraceTaps || rate == 0) return;
  s_tap_rate[tap] = rate;
}

int audio_trace_tap_rate(int tap) {
  if (tap < 0 || tap >= kAudioTraceTaps) return kAudioTraceDefaultRate;
  return s_tap_rate[tap];
}

void audio_trace_pcm(int tap, const int16_t* frames, int count) {
  if (tap < 0 || tap >= kAudioTraceTaps || !frames || count <= 0) return;
  Tap& t = s_taps[tap];
  uint64_t nonzero = 0, loud = 0;
  int32_t peak = t.peak;
  // The modulo is taken once per call and the slot then wraps by comparison. A count larger than
  // the ring just overwrites earlier frames of the same call, leaving the newest ones.
  uint32_t slot = uint32_t(t.frames % kAudioTraceTapFrames);
  for (int i = 0; i < count; ++i) {
    const int16_t l = frames[2 * i], r = frames[2 * i + 1];
    t.ring[2 * slot] = l;
    t.ring[2 * slot + 1] = r;
    if (++slot == kAudioTraceTapFrames) slot = 0;
    const int32_t m = magnitude(l) > magnitude(r) ? magnitude(l) : magnitude(r);
    // The OR of both samples is 0 only if both are 0, so a frame counts once even when both
    // channels carry sound.
    nonzero += (l | r) != 0;
    loud += m > 256;
    if (m > peak) peak = m;
  }
  // The totals are added after the samples are stored. These are plain variables, so this order
  // promises nothing to a reader on another thread.
  t.frames += uint64_t(count);
  t.nonzero += nonzero;
  t.loud += loud;
  t.peak = peak;
}

void audio_trace_event(int type, uint32_t value, uint32_t extra) {
  // The head counts events without wrapping. Once 524,288 are stored, each new event replaces the
  // oldest, and `seq` still tells its place in the whole run.
  AudioTraceEvent& e = s_events[s_event_head % kAudioTraceEventCapacity];
  e.seq = s_event_head;
  e.tap0_frames = s_taps[0].frames;
  e.frame = s_noted_frame;
  e.type = uint16_t(type);
  e.zero = 0;
  e.value = value;
  e.extra = extra;
  ++s_event_head;
  // Other types are logged in the ring but have no counter. Only for a pump call is `extra` taken
  // as the queued amount.
  switch (type) {
    case kAudioEvPumpCall:
      ++s_pump_calls;
      if (extra > s_queue_high) s_queue_high = extra;
      if (extra < s_queue_low) s_queue_low = extra;
      break;
    case kAudioEvPumpSkip: ++s_pump_skips; break;
    case kAudioEvUnderrun: ++s_underruns; break;
    case kAudioEvMute: ++s_mutes; break;
    case kAudioEvUnmute: ++s_unmutes; break;
    default: break;
  }
}

void audio_trace_note_frame(uint32_t frame) { s_noted_frame = frame; }

uint64_t audio_trace_tap_total(int tap) {
  if (tap < 0 || tap >= kAudioTraceTaps) return 0;
  return s_taps[tap].frames;
}

uint64_t audio_trace_events_total() { return s_event_head; }

uint32_t audio_trace_events_get(AudioTraceEvent* out, uint32_t n) {
  if (!out) return 0;
  uint64_t k = n;
  if (k > kAudioTraceEventCapacity) k = kAudioTraceEventCapacity;
  if (k > s_event_head) k = s_event_head;
  // k is capped by the head first, so this cannot go below 0. With 3 events written and n = 10, k
  // is 3 and events 0 to 2 are copied.
  const uint64_t first = s_event_head - k;
  for (uint64_t i = 0; i < k; ++i) out[i] = s_events[(first + i) % kAudioTraceEventCapacity];
  return uint32_t(k);
}

void audio_trace_get_stats(AudioTraceStats* out) {
  if (!out) return;
  for (int i = 0; i < kAudioTraceTaps; ++i)
    out->taps[i] = AudioTraceTapStats{s_taps[i].frames, s_taps[i].nonzero, s_taps[i].loud, s_taps[i].peak};
  out->pump_calls = s_pump_calls;
  out->pump_skips = s_pump_skips;
  out->underruns = s_underruns;
  out->queue_high_water = s_queue_high;
  // Shows the start value as 0, so a 0 here means either no pump call yet or a queue that really
  // ran empty.
  out->queue_low_water = s_queue_low == 0xFFFFFFFFu ? 0 : s_queue_low;
  out->mutes = s_mutes;
  out->unmutes = s_unmutes;
  out->events_total = s_event_head;
}

int64_t audio_trace_dump_wav(int tap, const char* path, int64_t start, uint64_t count) {
  if (tap < 0 || tap >= kAudioTraceTaps || !path || !*path) return -1;
  const Tap& t = s_taps[tap];
  const uint64_t total = t.frames;
  if (total == 0) return -1;
  // After 5,000,000 frames the ring holds the newest 4,194,304, and the oldest one still there is
  // frame 805,696.
  const uint64_t held = total < kAudioTraceTapFrames ? total : kAudioTraceTapFrames;
  const uint64_t oldest = total - held;
  uint64_t first, frames;
  if (start < 0) {
    first = oldest;
    frames = (count >= 1 && count <= held) ? count : held;
  } else {
    // `start` is an absolute frame number of the tap. One that has already been overwritten is
    // moved up to the oldest frame held instead of failing.
    first = uint64_t(start) < oldest ? oldest : uint64_t(start);
    if (first >= total) return -1;
    const uint64_t avail = total - first;
    frames = (count >= 1 && count <= avail) ? count : avail;
    if (frames > kAudioTraceTapFrames) frames = kAudioTraceTapFrames;
  }

  // Written to "<path>.tmp" and renamed, so a failed or short write leaves
  // no partial file behind.
  const std::string tmp = std::string(path) + ".tmp";
  std::string why;
  std::FILE* f = platform::create_temp_stdio(tmp, &why);
  if (!f) {
    std::fprintf(stderr, "kestrovan: ERROR: audio trace not written: %s\n", why.c_str());
    return -1;
  }
  const uint32_t rate = uint32_t(s_tap_rate[tap]);
  // A full ring gives 16,777,216 bytes, so the 32-bit size fields of the header cannot overflow.
  const uint32_t data_bytes = uint32_t(frames * 4);
  uint8_t h[44];
  std::memcpy(h, "RIFF", 4);
  // The RIFF size leaves out its own 8-byte chunk header: 44 - 8 = 36 bytes of header plus the
  // data.
  put_u32(h + 4, 36 + data_bytes);
  std::memcpy(h + 8, "WAVE", 4);
  std::memcpy(h + 12, "fmt ", 4);
  put_u32(h + 16, 16);
  put_u16(h + 20, 1);  // PCM
  put_u16(h + 22, 2);  // channels
  put_u32(h + 24, rate);
  put_u32(h + 28, rate * 4);
  put_u16(h + 32, 4);   // block size
  put_u16(h + 34, 16);  // bits per sample
  std::memcpy(h + 36, "data", 4);
  put_u32(h + 40, data_bytes);
  bool ok = std::fwrite(h, 1, sizeof h, f) == sizeof h;

  // Frames from the ring, in runs that stop at its end; samples are written
  // little-endian whatever the host order.
  uint8_t buf[4096 * 4];
  uint64_t done = 0;
  while (ok && done < frames) {
    const uint32_t slot = uint32_t((first + done) % kAudioTraceTapFrames);
    uint64_t run = frames - done;
    // A run starting at slot 4,194,000 stops after 304 frames, and the next pass goes on from slot
    // 0. The second limit keeps the run within `buf`.
    if (run > kAudioTraceTapFrames - slot) run = kAudioTraceTapFrames - slot;
    if (run > 4096) run = 4096;
    for (uint64_t i = 0; i < run; ++i) {
      put_u16(buf + 4 * i, uint16_t(t.ring[2 * (slot + i)]));
      put_u16(buf + 4 * i + 2, uint16_t(t.ring[2 * (slot + i) + 1]));
    }
    ok = std::fwrite(buf, 4, size_t(run), f) == size_t(run);
    done += run;
  }
  // Closing flushes what stdio still buffers, so a full disk may show up only here. It has to
  // succeed before the rename puts the file in place.
  if (std::fclose(f) != 0) ok = false;
  std::error_code ec;
  if (ok) std::filesystem::rename(tmp, path, ec);
  if (!ok || ec) {
    // Reuses `ec`, but the outcome is already settled: -1 is returned whether or not the removal
    // works.
    std::filesystem::remove(tmp, ec);
    return -1;
  }
  return int64_t(frames);
}

int64_t audio_trace_dump_wav_confined(int tap, const char* dir, const char* name, int64_t start,
                                      uint64_t count) {
  std::filesystem::path path;
  // The name is checked and resolved before anything is written; the dump itself then works as for
  // any other path.
  if (!platform::confine_output_path(dir, name, &path)) return -1;
  return audio_trace_dump_wav(tap, path.c_str(), start, count);
}
