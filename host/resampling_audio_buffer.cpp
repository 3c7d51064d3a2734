/*
 * Converts pushed 16-bit frames to the device rate through a ring of floats and a table of filter
 * rows. Pushing advances the count of frames written, pulling advances a fractional read position,
 * and the distance between the two is the fill level. Each pull first turns that level into a
 * small correction of the step, then filters one output frame per step. Both positions are
 * absolute and are reduced modulo the capacity only to index the ring. Both sides write the read
 * position, so a push and a pull must not overlap.
 */
#include "host/resampling_audio_buffer.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

constexpr double kPi = 3.14159265358979323846;

// Fields the pulling thread writes and the pushing thread may read without
// the lock (the read position, the statistics) go through relaxed atomic
// accesses, so those unlocked reads are well defined.
template <typename T>
T load_relaxed(const T& v) {
  // atomic_ref is given a non-const object here, hence the cast; the value is only loaded, not
  // written.
  return std::atomic_ref<T>(const_cast<T&>(v)).load(std::memory_order_relaxed);
}
template <typename T>
void store_relaxed(T& v, T x) {
  std::atomic_ref<T>(v).store(x, std::memory_order_relaxed);
}

double clampd(double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Limits before rounding, so the narrowing cast stays in range: 40000.0 becomes 32767.
int16_t to_s16(double v) {
  if (v >= 32767.0) return 32767;
  if (v <= -32768.0) return -32768;
  return static_cast<int16_t>(std::lrint(v));
}

// Builds one row of taps for each fractional read position: a sinc low-pass shaped by a Blackman
// window.
void build_coefficients(RabState* st) {
  const RabConfig& c = st->cfg;
  // The cutoff is a fraction of the input's Nyquist frequency. Going from 48000 to 44100 Hz lowers
  // it to about 0.845, which keeps content above the output's own limit from folding back.
  const double cutoff = c.input_rate > c.output_rate ? 0.92 * c.output_rate / c.input_rate : 0.92;
  const int half = st->half;
  for (int p = 0; p < c.phases; ++p) {
    float* row = st->coeffs + static_cast<size_t>(p) * c.taps;
    const double f = static_cast<double>(p) / c.phases;
    double sum = 0.0;
    for (int k = 0; k < c.taps; ++k) {
      // Distance of tap k from the read position. With 32 taps and phase 0 it runs from -15 to 16,
      // which matches the window start chosen in rab_pull.
      const double x = (k + 1 - half) - f;
      const double u = x / half;
      const double w =
          (u > -1.0 && u < 1.0) ? 0.42 - 0.5 * std::cos(kPi * (u + 1.0)) + 0.08 * std::cos(2.0 * kPi * (u + 1.0)) : 0.0;
      const double xc = x * cutoff;
      // At the centre the quotient would be 0/0, so its limit is used.
      const double s = std::fabs(xc) < 1e-9 ? cutoff : cutoff * std::sin(kPi * xc) / (kPi * xc);
      row[k] = static_cast<float>(w * s);
      sum += row[k];
    }
    // Scales the row to a sum of 1, so a constant input keeps its level at every phase; unequal
    // sums would modulate the volume as the phase moves.
    if (sum > 1e-12) {
      const float norm = static_cast<float>(1.0 / sum);
      for (int k = 0; k < c.taps; ++k) row[k] *= norm;
    }
  }
}

}  // namespace

void rab_config_defaults(RabConfig* cfg) {
  if (!cfg) return;
  cfg->channels = 2;
  cfg->input_rate = 48000.0;
  cfg->output_rate = 48000.0;
  cfg->taps = 32;
  cfg->phases = 512;
  cfg->target_fill_ms = 180.0;
  cfg->min_ring_ms = 280.0;
  cfg->kp = 0.02;
  cfg->ki = 0.0;
  cfg->max_adjust = 0.005;
  cfg->error_filter_ms = 75.0;
  cfg->max_slew_pct = 0.75;
  cfg->dead_band_ms = 1.0;
}

int rab_init(RabState* st, const RabConfig* cfg) {
  if (!st || !cfg) return 1;
  if (cfg->channels != 1 && cfg->channels != 2) return 2;
  if (cfg->taps < 4 || (cfg->taps & 1)) return 3;
  if (cfg->phases < 16) return 4;
  // Written as negated comparisons so that a NaN rate is refused as well.
  if (!(cfg->input_rate > 0.0) || !(cfg->output_rate > 0.0)) return 5;

  // Overwrites old buffer pointers without freeing them, so an instance already in use has to go
  // through rab_free first.
  std::memset(st, 0, sizeof *st);
  st->cfg = *cfg;
  st->half = cfg->taps / 2;
  st->coeffs = static_cast<float*>(std::calloc(static_cast<size_t>(cfg->phases) * cfg->taps, sizeof(float)));
  if (!st->coeffs) return 6;
  const double ring_ms = std::fmax(40.0 + cfg->target_fill_ms, cfg->min_ring_ms);
  // With the defaults the ring is 280 ms, the larger of 40 + 180 and 280. That is 13440 frames,
  // plus 32 taps and 2, giving 13474.
  st->capacity = static_cast<int64_t>(ring_ms * cfg->input_rate / 1000.0) + cfg->taps + 2;
  st->ring = static_cast<float*>(std::calloc(static_cast<size_t>(st->capacity) * cfg->channels, sizeof(float)));
  if (!st->ring) {
    std::free(st->coeffs);
    st->coeffs = nullptr;
    return 7;
  }
  build_coefficients(st);
  // Puts the first filter window exactly at frame 0: with 32 taps the position is 15, and 15 - 16
  // + 1 = 0.
  st->read_pos = st->half - 1;
  st->step = cfg->input_rate / cfg->output_rate;
  return 0;
}

// Cleared pointers make a second call harmless; a later push returns at once and a later pull
// gives silence.
void rab_free(RabState* st) {
  if (!st) return;
  std::free(st->coeffs);
  std::free(st->ring);
  st->coeffs = nullptr;
  st->ring = nullptr;
}

void rab_push(RabState* st, const int16_t* frames, int count) {
  if (!st || !st->ring || !frames || count <= 0) return;
  const int ch = st->cfg.channels;
  const int64_t cap = st->capacity;
  uint64_t written = st->frames_written;
  double pos = st->read_pos;
  uint64_t overflows = st->stat_overflows;
  int64_t slot = static_cast<int64_t>(written % static_cast<uint64_t>(cap));
  constexpr float kScale = 1.0f / 32768.0f;
  for (int i = 0; i < count; ++i) {
    // At cap - 1 unread frames the read position moves on by one whole frame, keeping its
    // fraction, before the new frame is stored.
    if (static_cast<double>(written) - pos >= static_cast<double>(cap - 1)) {
      ++overflows;
      pos += 1.0;
    }
    float* dst = st->ring + slot * ch;
    for (int c = 0; c < ch; ++c) dst[c] = frames[i * ch + c] * kScale;
    ++written;
    if (++slot == cap) slot = 0;
  }
  st->frames_written = written;
  store_relaxed(st->read_pos, pos);
  store_relaxed(st->stat_overflows, overflows);
  store_relaxed(st->stat_frames_in, st->stat_frames_in + static_cast<uint64_t>(count));
}

double rab_fill_ms(const RabState* st) {
  if (!st || !(st->cfg.input_rate > 0.0)) return 0.0;
  const double buffered = static_cast<double>(st->frames_written) - load_relaxed(st->read_pos);
  // The difference is negative at first, when the read position is already half - 1 and nothing
  // has been written, so it is held at zero.
  return std::fmax(0.0, buffered) * 1000.0 / st->cfg.input_rate;
}

int rab_pull(RabState* st, int16_t* out, int count) {
  if (!st || !out || count <= 0) return 0;
  if (!st->ring || !st->coeffs) {
    const size_t ch = st->cfg.channels == 1 ? 1 : 2;
    std::memset(out, 0, static_cast<size_t>(count) * ch * sizeof(int16_t));
    return count;
  }
  const RabConfig& c = st->cfg;

  // Controller step, once per pull.
  const double fill = rab_fill_ms(st);
  store_relaxed(st->stat_fill_ms, fill);
  // A latch: once set it stays set until the next rab_init, even if the buffer runs dry.
  if (!st->primed && fill >= c.target_fill_ms) st->primed = 1;
  double dt = count * 1000.0 / c.output_rate;
  double dt_s;
  if (dt < 0.1) {
    dt = 0.1;
    dt_s = 0.0001;
  } else {
    // The elapsed time is held between 0.1 and 100 ms so that an unusual count cannot give the
    // controller an extreme step.
    dt = std::fmin(dt, 100.0);
    dt_s = dt / 1000.0;
  }
  double e = 0.0;
  const bool in_band = fill > c.target_fill_ms - c.dead_band_ms && fill < c.target_fill_ms + c.dead_band_ms;
  // The error is relative to the target: a fill of 198 ms against 180 ms gives 0.1.
  if (!in_band && c.target_fill_ms > 0.0) e = (fill - c.target_fill_ms) / c.target_fill_ms;
  // First-order low-pass. 512 frames at 48 kHz last about 10.7 ms, so with a 75 ms constant about
  // an eighth of the new error is taken in.
  st->filtered_error += dt / (c.error_filter_ms + dt) * (e - st->filtered_error);
  const double ef = st->filtered_error;
  const double lim = c.max_adjust;
  double u = c.kp * ef + st->integral;
  // The integral moves only while the output is within its limits or the error pulls it back, so
  // it does not wind up at the limit.
  if ((u >= -lim && u <= lim) || (u > lim && ef < 0.0) || (u < -lim && ef > 0.0))
    st->integral = clampd(st->integral + c.ki * dt_s * ef, -lim, lim);
  u = clampd(u, -lim, lim);
  const double max_step = c.max_slew_pct / 100.0 * dt_s;
  st->adjustment += clampd(u - st->adjustment, -max_step, max_step);
  store_relaxed(st->stat_adjustment, st->adjustment);
  // A fill above the target raises the step, which consumes input faster and drains the surplus.
  st->step = (c.input_rate / c.output_rate) * (1.0 + st->adjustment);
  // A full fade takes 3 ms, which is 144 frames at 48 kHz.
  const double ramp = 1.0 / (c.output_rate * 0.003);

  // Filtering.
  const int ch = c.channels;
  const int taps = c.taps;
  const int half = st->half;
  const int phases = c.phases;
  const int64_t cap = st->capacity;
  const uint64_t written = st->frames_written;
  const float* ring = st->ring;
  const double step = st->step;
  const bool primed = st->primed != 0;
  double pos = st->read_pos;
  double gain = st->gain;
  float last0 = st->last_frame[0];
  float last1 = st->last_frame[1];
  uint64_t underruns = st->stat_underruns;

  for (int i = 0; i < count; ++i) {
    const int64_t b = static_cast<int64_t>(std::floor(pos));
    // The last tap reads frame b + half, which exists only once more than b + half frames have
    // been written.
    if (primed && written > static_cast<uint64_t>(b + half)) {
      int phase = static_cast<int>((pos - static_cast<double>(b)) * phases);
      // Guards against a product that rounds up to the number of phases, which would index past
      // the table.
      if (phase > phases - 1) phase = phases - 1;
      const float* co = st->coeffs + static_cast<size_t>(phase) * taps;
      const int64_t start = (b - half + 1) % cap;
      // The window may wrap once at the end of the ring.
      const int first = static_cast<int>(cap - start < taps ? cap - start : taps);
      // With a capacity of 13474 and a start at slot 13470, the first loop takes 4 taps and the
      // second the other 28 from slot 0.
      if (ch == 2) {
        float a0 = 0.0f, a1 = 0.0f;
        const float* s = ring + start * 2;
        for (int k = 0; k < first; ++k) {
          a0 += s[2 * k] * co[k];
          a1 += s[2 * k + 1] * co[k];
        }
        for (int k = first; k < taps; ++k) {
          a0 += ring[2 * (k - first)] * co[k];
          a1 += ring[2 * (k - first) + 1] * co[k];
        }
        last0 = a0;
        last1 = a1;
      } else {
        float a0 = 0.0f;
        const float* s = ring + start;
        for (int k = 0; k < first; ++k) a0 += s[k] * co[k];
        for (int k = first; k < taps; ++k) a0 += ring[k - first] * co[k];
        last0 = a0;
      }
      pos += step;
      gain = std::fmin(1.0, gain + ramp);
    } else {
      // The read position stays put and the last frame is repeated while the gain falls. Before
      // priming that frame is zero, and nothing is counted.
      if (primed) ++underruns;
      gain = std::fmax(0.0, gain - ramp);
    }
    const double g = gain * 32768.0;
    out[i * ch] = to_s16(last0 * g);
    if (ch == 2) out[i * ch + 1] = to_s16(last1 * g);
  }

  // Kept between pulls so that a fade or a held frame carries on without a jump.
  st->last_frame[0] = last0;
  st->last_frame[1] = last1;
  st->gain = gain;
  store_relaxed(st->read_pos, pos);
  store_relaxed(st->stat_underruns, underruns);
  store_relaxed(st->stat_frames_out, st->stat_frames_out + static_cast<uint64_t>(count));
  return count;
}

void rab_get_stats(const RabState* st, RabStats* out) {
  if (!st || !out) return;
  out->frames_in = load_relaxed(st->stat_frames_in);
  out->frames_out = load_relaxed(st->stat_frames_out);
  out->underruns = load_relaxed(st->stat_underruns);
  out->overflows = load_relaxed(st->stat_overflows);
  out->fill_ms = load_relaxed(st->stat_fill_ms);
  out->adjustment = load_relaxed(st->stat_adjustment);
}
