// The SPU's mixed output rendered for guest time (one 44,100 Hz frame per
// 768 cycles, with the carry of a partial frame), as the host's audio pump
// asks for it, and measures of what it holds: the level of a tone by its
// frequency (the Goertzel filter, so a tone is told apart from others
// playing with it) and the level of the difference of the channels.
#pragma once
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/psx_cycles.h"
#include "disc/spu.h"

namespace kvtest {

struct SpuTap {
  std::vector<int16_t> pcm;  // interleaved left, right
  uint64_t last_cycle = 0;
  void pump() {
    const uint64_t now = psx_cycle_count;
    const uint64_t frames = (now - last_cycle) / kSpuCyclesPerFrame;
    last_cycle += frames * kSpuCyclesPerFrame;
    const size_t at = pcm.size();
    pcm.resize(at + 2 * frames);
    spu_render(pcm.data() + at, int(frames));
  }
  size_t frames() const { return pcm.size() / 2; }
  int16_t left(size_t i) const { return pcm[2 * i]; }
  int16_t right(size_t i) const { return pcm[2 * i + 1]; }
};

// The amplitude of a sine of `hz` in the left channel of frames
// [from, to) at 44,100 Hz: a full-scale sine of that frequency gives its
// amplitude, other frequencies far less.
inline double tone_level(const std::vector<int16_t>& pcm, size_t from, size_t to, double hz) {
  const size_t n = to > from ? to - from : 0;
  if (n == 0 || 2 * to > pcm.size()) return 0;
  // A Hann window keeps a strong tone nearby from leaking into the level.
  const double w = 2.0 * M_PI * hz / 44100.0, c = 2.0 * std::cos(w);
  double s1 = 0, s2 = 0, gain = 0;
  for (size_t i = 0; i < n; ++i) {
    const double win = 0.5 - 0.5 * std::cos(2.0 * M_PI * double(i) / double(n));
    gain += win;
    const double s = win * pcm[2 * (from + i)] + c * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  const double re = s1 - s2 * std::cos(w), im = s2 * std::sin(w);
  return 2.0 * std::sqrt(re * re + im * im) / gain;
}

// The root mean square of left minus right over frames [from, to).
inline double side_rms(const std::vector<int16_t>& pcm, size_t from, size_t to) {
  double sum = 0;
  size_t n = 0;
  for (size_t i = from; i < to && 2 * i + 1 < pcm.size(); ++i, ++n) {
    const double d = double(pcm[2 * i]) - double(pcm[2 * i + 1]);
    sum += d * d;
  }
  return n ? std::sqrt(sum / double(n)) : 0;
}

}  // namespace kvtest
