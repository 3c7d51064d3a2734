// The host audio output on SDL's disk audio driver: the device writes what
// it pulls to a raw file (16-bit stereo frames) in a temporary directory.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/host_audio_output.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kvtest {

// Points SDL's audio at the disk driver for its lifetime, with the output's
// legacy switch off and its pump and render source fresh.
struct DiskAudio {
  DiskAudio() {
    audio_legacy_mode_reread();
    sdl_audio_pump_reset();
    sdl_audio_set_render_source(nullptr);
  }

  // The interleaved frames the device wrote.
  std::vector<int16_t> pcm() const {
    std::ifstream in(out, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> pcm(bytes.size() / 4 * 2);
    std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
    return pcm;
  }

  TempDir dir;
  const std::string out = (dir.path() / "out.raw").string();
  ScopedEnv driver{"SDL_AUDIODRIVER", "disk"};
  ScopedEnv file{"SDL_DISKAUDIOFILE", out.c_str()};
  ScopedEnv legacy{"KESTROVAN_AUDIO_LEGACY", nullptr};
};

// The periods of the left channel between rising zero crossings, in frames.
inline std::vector<size_t> rising_periods(const std::vector<int16_t>& pcm) {
  std::vector<size_t> periods;
  size_t last = 0;
  for (size_t i = 1; i < pcm.size() / 2; ++i)
    if (pcm[2 * (i - 1)] < 0 && pcm[2 * i] >= 0) {
      if (last) periods.push_back(i - last);
      last = i;
    }
  return periods;
}

// The last `frames` frames of sound in `pcm` and the rising periods within
// them. Once the output has run dry it fades to silence (both channels
// exactly 0) until it is fed again, so a loaded machine leaves the sound in
// stretches between runs of silent frames: the periods are counted within
// each stretch, never across a gap, and the tail reaches back over the gaps
// until it holds `frames` frames of sound, or the output's start.
struct SoundTail {
  std::vector<size_t> periods;
  size_t sound = 0;      // frames of sound taken, at most `frames`
  size_t stretches = 0;  // stretches of sound they came from
  size_t span = 0;       // output frames from the first taken to the end
};

inline SoundTail sound_tail(const std::vector<int16_t>& pcm, size_t frames, size_t gap = 16) {
  SoundTail t;
  const size_t n = pcm.size() / 2;
  auto silent = [&](size_t i) { return pcm[2 * i] == 0 && pcm[2 * i + 1] == 0; };
  size_t end = n;
  while (t.sound < frames) {
    while (end > 0 && silent(end - 1)) --end;  // the gap (or trailing silence) before
    if (end == 0) break;
    // The stretch's start: the first frame after a run of `gap` silent ones.
    size_t begin = end, zeros = 0;
    while (begin > 0 && zeros < gap) {
      zeros = silent(begin - 1) ? zeros + 1 : 0;
      --begin;
    }
    if (zeros >= gap) begin += gap;
    if (end - begin > frames - t.sound) begin = end - (frames - t.sound);
    const std::vector<int16_t> stretch(pcm.begin() + long(2 * begin), pcm.begin() + long(2 * end));
    const std::vector<size_t> p = rising_periods(stretch);
    t.periods.insert(t.periods.end(), p.begin(), p.end());
    t.sound += end - begin;
    ++t.stretches;
    t.span = n - begin;
    end = begin;
  }
  return t;
}

// The median of `periods` (not empty): immune to a hold should the host
// have stalled, or to a short chirp over the tone.
inline double median_period(std::vector<size_t> periods) {
  std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
  return double(periods[periods.size() / 2]);
}

}  // namespace kvtest
