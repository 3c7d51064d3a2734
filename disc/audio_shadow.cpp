// Shadow-mix verifier: level envelopes, windowed judgement, calibration and
// the pass/fail bookkeeping that switches the shadow on and off.
#include "disc/audio_shadow.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Each frame moves an envelope 0.75% of the way to the new absolute sample, so 64 frames at a
// constant level close about 38% of the gap.
constexpr float kEnvelopeRate = 0.0075f;
constexpr uint32_t kFramesPerEntry = 64;
// Equals the largest shift, 2 * (kLags - 1) = 56, so `i - shift` in pearson() cannot go below 0.
// The index is unsigned, so raising kLags without raising this too would read outside the history.
constexpr uint32_t kFirstEntry = 56;  // canonical entries 56..1023 are compared
constexpr int kLags = 29;             // shadow shifted back by 0, 2, .., 56 entries
constexpr double kSilentLevel = 0.002;
constexpr double kFlatDeviation = 1e-10;
constexpr double kMinSquares = 1e-12;
constexpr uint32_t kMaxCalibrationWindows = 6;
constexpr uint32_t kMaxRequiredPasses = 16;

enum class Verdict { none, pass, fail, uncertain };

bool within(double x, double lo, double hi) { return x >= lo && x <= hi; }

// Averages both channels together, so a window with sound on one side only still has a level to
// compare.
double mean_level(const float (*h)[2]) {
  double sum = 0;
  for (uint32_t i = 0; i < kShadowHistory; ++i) sum += double(h[i][0]) + double(h[i][1]);
  return sum / (2.0 * kShadowHistory);
}

// Mean squared deviation of one channel of a history.
double deviation(const float (*h)[2], int ch) {
  double mean = 0;
  for (uint32_t i = 0; i < kShadowHistory; ++i) mean += h[i][ch];
  mean /= kShadowHistory;
  double sq = 0;
  for (uint32_t i = 0; i < kShadowHistory; ++i) {
    const double d = h[i][ch] - mean;
    sq += d * d;
  }
  return sq / kShadowHistory;
}

// Pearson correlation of canonical entries 56..1023 with shadow entries
// shifted back by `shift`; false when either side has (almost) no variance.
bool pearson(const ShadowVerifier& s, int ch, uint32_t shift, double* r) {
  // 968 entries take part at every shift, which keeps the correlations of different lags
  // comparable.
  const uint32_t n = kShadowHistory - kFirstEntry;
  double mc = 0, ms = 0;
  for (uint32_t i = kFirstEntry; i < kShadowHistory; ++i) {
    mc += s.canonical_history[i][ch];
    ms += s.shadow_history[i - shift][ch];
  }
  mc /= n;
  ms /= n;
  double scc = 0, sss = 0, scs = 0;
  for (uint32_t i = kFirstEntry; i < kShadowHistory; ++i) {
    const double c = s.canonical_history[i][ch] - mc, d = s.shadow_history[i - shift][ch] - ms;
    scc += c * c;
    sss += d * d;
    scs += c * d;
  }
  // The limit also keeps the division below away from a zero denominator.
  if (scc <= kMinSquares || sss <= kMinSquares) return false;
  *r = scs / std::sqrt(scc * sss);
  return true;
}

// Best lagged correlation over both channels; false with no counted channel.
bool correlation(const ShadowVerifier& s, double* best) {
  bool any = false;
  for (int k = 0; k < kLags; ++k) {
    double sum = 0;
    int counted = 0;
    for (int ch = 0; ch < 2; ++ch) {
      double r;
      if (pearson(s, ch, uint32_t(2 * k), &r)) {
        sum += r;
        ++counted;
      }
    }
    // A channel without variance is left out rather than counted as 0, so a one-sided signal is
    // judged on its live channel alone.
    if (!counted) continue;
    const double lag = sum / counted;
    // `any` makes the first usable lag replace whatever the caller left in *best, so negative
    // correlations are kept too.
    if (!any || lag > *best) *best = lag;
    any = true;
  }
  return any;
}

// Stores the ratio; three consistent ratios set the gain. Never a verdict.
void calibrate(ShadowVerifier& s, double ratio) {
  // Three slots used in turn: from the fourth ratio on, the oldest one is overwritten.
  s.calibration_ratios[s.calibration_count % 3] = float(ratio);
  ++s.calibration_count;
  if (s.calibration_count < 3) return;
  const double mean =
      (double(s.calibration_ratios[0]) + double(s.calibration_ratios[1]) + double(s.calibration_ratios[2])) / 3.0;
  if (mean <= 0) return;
  // Each ratio must lie within 10% of the mean: 0.50, 0.52, 0.54 are accepted, while 0.4, 0.5, 0.6
  // are refused because 0.4 is 20% off.
  for (float r : s.calibration_ratios)
    if (std::fabs(double(r) / mean - 1.0) >= 0.1) return;
  // A shadow at half the canonical level (mean 0.5) turns a gain of 1 into 2. The result is held
  // within 0.25 to 4.
  double gain = double(s.gain) / mean;
  gain = gain < 0.25 ? 0.25 : (gain > 4.0 ? 4.0 : gain);
  s.gain = float(gain);
  s.calibrated = 1;
  s.strikes = 0;
}

Verdict judge_window(ShadowVerifier& s) {
  const double canon_level = mean_level(s.canonical_history);
  // Near silence says nothing about the shadow, and returning here also keeps the ratio from being
  // divided by a level close to 0.
  if (canon_level < kSilentLevel) return Verdict::none;
  const double ratio = mean_level(s.shadow_history) / canon_level;
  // A steady canonical level has no shape to correlate. The correlation then stays at 1.0 and the
  // level ratio alone decides.
  const bool flat = deviation(s.canonical_history, 0) <= kFlatDeviation &&
                    deviation(s.canonical_history, 1) <= kFlatDeviation;
  double corr = 1.0;
  if (!flat && !correlation(s, &corr)) {
    s.last_ratio = float(ratio);
    return within(ratio, 0.55, 1.6) ? Verdict::uncertain : Verdict::fail;
  }
  s.last_correlation = float(corr);
  s.last_ratio = float(ratio);

  // Before calibration, a good shape with a wrong level is taken as a gain error. A ratio of 0.5
  // is stored by calibrate() without a verdict for up to six windows; after that the wider 0.55 to
  // 1.6 range decides, and 0.5 fails.
  if (!s.calibrated && corr >= 0.7) {
    if (within(ratio, 0.85, 1.15)) return Verdict::pass;
    if (within(ratio, 0.2, 5.0)) {
      if (s.calibration_count < kMaxCalibrationWindows) {
        calibrate(s, ratio);
        return Verdict::none;
      }
      return within(ratio, 0.55, 1.6) ? Verdict::pass : Verdict::fail;
    }
    return Verdict::fail;
  }
  // Reached once calibrated, or with a correlation below 0.7. With a ratio of 1.0, a correlation
  // of 0.6 passes and 0.4 is uncertain.
  if (!within(ratio, 0.55, 1.6)) return Verdict::fail;
  return corr >= 0.5 ? Verdict::pass : Verdict::uncertain;
}

void degrade(ShadowVerifier& s) {
  std::snprintf(s.reason, sizeof s.reason,
                "shadow/canon correlation %.2f, level ratio %.2f (driver variant or unsupported feature)",
                double(s.last_correlation), double(s.last_ratio));
  // Runs 1, 2, 4, 8, 16 and then stays at 16. Gain and calibration survive a degrade.
  s.required_passes = s.required_passes * 2 > kMaxRequiredPasses ? kMaxRequiredPasses : s.required_passes * 2;
  s.active = 0;
  s.passes = 0;
  s.strikes = 0;
  ++s.degrades;
}

int apply(ShadowVerifier& s, Verdict v) {
  switch (v) {
    case Verdict::none:
      return 0;
    case Verdict::pass:
      s.uncertain = 0;
      if (s.active) {
        // A pass takes back one strike instead of clearing them all: fail, fail, pass, fail, fail
        // counts 1, 2, 1, 2, 3 and degrades at the last.
        if (s.strikes) --s.strikes;
      } else if (++s.passes >= s.required_passes) {
        s.active = 1;
        s.strikes = 0;
        s.passes = 0;
      }
      return 1;
    case Verdict::fail:
    case Verdict::uncertain:
      s.uncertain = v == Verdict::uncertain ? 1 : 0;
      if (s.active) {
        if (++s.strikes > 2) degrade(s);
      } else {
        // While inactive, a failed or uncertain window restarts the probation. Windows without a
        // verdict leave the count as it is.
        s.passes = 0;
      }
      return 2;
  }
  return 0;
}

}  // namespace

void shadow_verifier_init(ShadowVerifier* state) {
  if (!state) return;
  std::memset(state, 0, sizeof *state);
  state->gain = 1.0f;
  state->required_passes = 1;
}

int shadow_verifier_judge(ShadowVerifier* state, float canon_l, float canon_r, float shadow_l, float shadow_r) {
  if (!state) return 0;
  ShadowVerifier& s = *state;
  const float x[4] = {std::fabs(canon_l), std::fabs(canon_r), std::fabs(shadow_l), std::fabs(shadow_r)};
  // The envelopes carry on across windows; only the counters below start again.
  for (int i = 0; i < 4; ++i) s.envelope[i] += kEnvelopeRate * (x[i] - s.envelope[i]);
  if (++s.sample_counter < kFramesPerEntry) return 0;
  s.sample_counter = 0;
  s.canonical_history[s.history_index][0] = s.envelope[0];
  s.canonical_history[s.history_index][1] = s.envelope[1];
  s.shadow_history[s.history_index][0] = s.envelope[2];
  s.shadow_history[s.history_index][1] = s.envelope[3];
  if (++s.history_index < kShadowHistory) return 0;
  // The old entries need no clearing, since all 1,024 are overwritten before the next judgement.
  s.history_index = 0;
  return apply(s, judge_window(s));
}
