// XA-ADPCM encoder: see xa_encode.h.
#include "tools/mkdisc/xa_encode.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace mkdisc {

namespace {

// Weights, in 64ths, of the previous sample (k0) and the one before it (k1) for the four
// prediction filters. The decoder uses the same set, so they cannot be tuned.
constexpr int32_t k0[4] = {0, 60, 115, 98};
constexpr int32_t k1[4] = {0, 0, -52, -55};

inline int32_t clamp16(int32_t v) { return v < -32768 ? -32768 : (v > 32767 ? 32767 : v); }

// Encodes 28 samples (every `stride`) into nibbles with the best filter and
// range; returns the parameter byte and moves the history on.
uint8_t encode_unit(const int16_t* in, int stride, XaChannelHistory* hist, uint8_t nib[28]) {
  int64_t best_err = -1;
  uint8_t best_param = 0;
  uint8_t trial[28];
  int32_t best_h[2] = {0, 0};
  // Tries all 52 pairs of filter and range from the same starting history and keeps the one with
  // the least squared error.
  for (int f = 0; f < 4; ++f) {
    for (int range = 0; range <= 12; ++range) {
      // Range 12 gives a step of 1, range 0 a step of 4,096.
      const int shift = 12 - range;
      int32_t old = hist->h[0], older = hist->h[1];
      int64_t err = 0;
      for (int j = 0; j < 28; ++j) {
        const int32_t x = in[j * stride];
        // Adding 32 before the shift rounds to nearest: with filter 1 and old = 1000, 60032 >> 6
        // is 938. At range 8 (step 16) a sample of 1000 then gives n = 4 and decodes to 1002, an
        // error of 4.
        const int32_t pred = (old * k0[f] + older * k1[f] + 32) >> 6;
        const double q = double(x - pred) / double(1 << shift);
        int32_t n = int32_t(std::lround(q));
        n = n < -8 ? -8 : (n > 7 ? 7 : n);
        // Rebuilds what the decoder will hear; predicting from this instead of the input keeps
        // both sides in step.
        const int32_t s = clamp16(n * (1 << shift) + pred);
        // Widened before multiplying, as a difference near 65,535 squared does not fit in 32 bits.
        err += int64_t(x - s) * (x - s);
        trial[j] = uint8_t(n & 0xF);
        older = old;
        old = s;
      }
      // Ties keep the earlier pair, so silence after silence gets parameter 0.
      if (best_err < 0 || err < best_err) {
        best_err = err;
        best_param = uint8_t(f << 4 | range);
        std::memcpy(nib, trial, 28);
        best_h[0] = old;
        best_h[1] = older;
      }
    }
  }
  hist->h[0] = best_h[0];
  hist->h[1] = best_h[1];
  return best_param;
}

}  // namespace

void xa_encode_sector(const int16_t* pcm, bool stereo, XaChannelHistory* left, XaChannelHistory* right,
                      uint8_t out[kForm2Bytes]) {
  std::memset(out, 0, kForm2Bytes);
  for (int g = 0; g < kXaGroups; ++g) {
    uint8_t* grp = out + 128 * g;
    uint8_t param[8];
    uint8_t nib[8][28];
    // Units are encoded in playing order because each continues from the history the last one
    // left. In mono only the left history is used.
    for (int i = 0; i < 4; ++i) {
      if (stereo) {
        const int16_t* base = pcm + 2 * (g * 4 + i) * 28;
        param[2 * i] = encode_unit(base, 2, left, nib[2 * i]);
        param[2 * i + 1] = encode_unit(base + 1, 2, right, nib[2 * i + 1]);
      } else {
        const int16_t* base = pcm + (g * 8 + 2 * i) * 28;
        param[2 * i] = encode_unit(base, 1, left, nib[2 * i]);
        param[2 * i + 1] = encode_unit(base + 28, 1, left, nib[2 * i + 1]);
      }
    }
    // Parameters: units 0-3, then 0-7, then 4-7.
    for (int u = 0; u < 4; ++u) grp[u] = param[u];
    for (int u = 0; u < 8; ++u) grp[4 + u] = param[u];
    for (int u = 0; u < 4; ++u) grp[12 + u] = param[4 + u];
    // Even units fill the low nibble and odd units the high one, so in stereo left is low and
    // right is high. Sample 3 of unit 5 is the high nibble of byte 30.
    for (int j = 0; j < 28; ++j)
      for (int b = 0; b < 4; ++b) grp[16 + 4 * j + b] = uint8_t(nib[2 * b][j] | nib[2 * b + 1][j] << 4);
  }
}

bool xa_encode_channel(const std::vector<int16_t>& pcm, bool stereo, std::vector<std::vector<uint8_t>>* sectors,
                       std::string* error) {
  const size_t per = stereo ? size_t(2 * kXaStereoFrames) : size_t(kXaMonoSamples);
  if (pcm.empty() || (stereo && pcm.size() % 2)) {
    if (error) *error = "XA channel: PCM must hold at least one sample (whole frames for stereo)";
    return false;
  }
  // Kept across all sectors, so prediction runs on over sector boundaries.
  XaChannelHistory l, r;
  std::vector<int16_t> chunk(per);
  sectors->clear();
  for (size_t at = 0; at < pcm.size(); at += per) {
    const size_t n = std::min(per, pcm.size() - at);
    // Wipes the previous sector's samples, so a short last chunk ends in silence.
    std::fill(chunk.begin(), chunk.end(), int16_t(0));
    std::copy(pcm.begin() + long(at), pcm.begin() + long(at + n), chunk.begin());
    std::vector<uint8_t> s(kForm2Bytes);
    xa_encode_sector(chunk.data(), stereo, &l, &r, s.data());
    sectors->push_back(std::move(s));
  }
  return true;
}

// Interleaves one sector of each channel per round. Channels of 3 and 1 sectors give 6, with
// silence in the second channel's last two slots. The total must agree with xa_file_sector_count,
// which reserved the space.
std::vector<uint8_t> xa_file_sectors(const std::vector<XaChannel>& channels, uint8_t file, uint32_t lba) {
  size_t longest = 0;
  for (const XaChannel& c : channels) longest = std::max(longest, c.sectors.size());
  const size_t total = longest * channels.size();
  std::vector<uint8_t> out(total * kRawSectorBytes);
  const std::vector<uint8_t> silent(kForm2Bytes, 0);
  for (size_t k = 0; k < longest; ++k) {
    for (size_t c = 0; c < channels.size(); ++c) {
      const size_t pos = k * channels.size() + c;
      uint8_t sub[4] = {file, uint8_t(c), uint8_t(kSubmodeForm2 | kSubmodeRealTime | kSubmodeAudio),
                        channels[c].coding};
      // Only the file's very last sector carries the end marks, even when it is a silent filler.
      if (pos + 1 == total) sub[2] |= kSubmodeEor | kSubmodeEof;
      const auto& data = k < channels[c].sectors.size() ? channels[c].sectors[k] : silent;
      encode_mode2_form2(lba + uint32_t(pos), data.data(), sub, out.data() + pos * kRawSectorBytes);
    }
  }
  return out;
}

std::vector<int16_t> xa_tone(double hz, int rate, double seconds, bool stereo) {
  const size_t n = size_t(std::lround(seconds * rate));
  std::vector<int16_t> out(stereo ? 2 * n : n);
  for (size_t i = 0; i < n; ++i) {
    // The phase is computed from the sample index, so rounding errors do not build up over a long
    // tone.
    const auto v = int16_t(std::lround(kXaToneAmplitude * std::sin(2.0 * M_PI * hz * double(i) / rate)));
    if (stereo) {
      out[2 * i] = out[2 * i + 1] = v;
    } else {
      out[i] = v;
    }
  }
  return out;
}

}  // namespace mkdisc
