// CD-ROM drive audio: XA-ADPCM sectors met in a read stream decoded,
// resampled to 44,100 Hz and pushed into the SPU's CD-audio ring, and CD-DA
// tracks streamed sector by sector on the guest clock with position reports
// and the end-of-track interrupt. Both go through the drive's volume matrix
// and mute flag. Fixed buffers only: nothing here allocates.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "disc/audio_trace.h"
#include "disc/cdrom.h"
#include "disc/cdrom_internal.h"
#include "disc/iso_reader_c.h"
#include "disc/spu.h"

namespace cdrom_detail {

uint8_t cd_muted, filter_file, filter_channel;
// The order is left to left, left to right, right to left, right to right. Gains are in 1/128
// steps, so 0x80 passes a sample unchanged and these defaults are the identity matrix.
uint8_t cd_decode_vol[4] = {0x80, 0x00, 0x00, 0x80};
int cdda_playing, cdda_track, cdda_lba, cdda_delay, cdda_data_end_pending;
uint64_t cdda_sectors_played;

}  // namespace cdrom_detail

using namespace cdrom_detail;

namespace {

constexpr int kRawBytes = 2352;
constexpr int kCddaFrames = 588;
// One sector lasts 588 / 44,100 = 1/75 s, which on the console's 33,868,800 Hz clock is 451,584
// cycles.
constexpr int kCddaPeriod = 451584;
constexpr int kCddaMaxPerCall = 16;
constexpr int kGroups = 18;
constexpr int kMaxDecoded = kGroups * 8 * 28;  // mono: 4,032 frames
// The longest output comes from a mono sector at 18,900 Hz: 4,032 * 44,100 / 18,900 = 9,408
// frames.
constexpr int kMaxOutput = 9408;
constexpr int kOutRate = 44100;
constexpr int kSilenceRun = 63;

constexpr int32_t k0[5] = {0, 60, 115, 98, 122};
constexpr int32_t k1[5] = {0, 0, -52, -55, -60};

int xa_stream_active;
uint8_t xa_stream_file = 0xFF, xa_stream_channel = 0xFF, xa_stream_coding = 0xFF;
int32_t xa_hist_l[2], xa_hist_r[2];

int16_t s_decoded[2 * kMaxDecoded];
int16_t s_output[2 * kMaxOutput];
int16_t s_cdda[2 * kCddaFrames];
uint8_t s_cdda_raw[kRawBytes];

inline int32_t clamp16(int32_t v) { return v < -32768 ? -32768 : (v > 32767 ? 32767 : v); }

// One sound unit's 28 samples from a 128-byte sound group, through the
// history h ([0] last, [1] the one before), written every `stride` values.
void decode_unit(const uint8_t* group, int unit, int32_t h[2], int16_t* out, int stride) {
  const uint8_t p = group[4 + unit];
  const int range = p & 0x0F;
  const int shift = range < 13 ? 12 - range : 0;
  const int f = (p >> 4) & 3;
  int32_t old = h[0], older = h[1];
  for (int j = 0; j < 28; ++j) {
    // After the 16 header bytes, sample j of the eight units sits in the four bytes at 16 + 4 * j,
    // two units to a byte with the even one in the low nibble. Unit 5's sample 3 is thus the high
    // nibble of byte 30.
    const uint8_t byte = group[16 + 4 * j + unit / 2];
    const int nib = (unit & 1) ? byte >> 4 : byte & 0x0F;
    const int32_t n = nib >= 8 ? nib - 16 : nib;
    // The prediction is in 1/64 units, with 32 added for rounding. With filter 1, old = 1000 and a
    // zero nibble the result is (60000 + 32) >> 6 = 938. Clamping before the value enters the
    // history keeps the next products within 32 bits.
    const int32_t s = clamp16(n * (1 << shift) + ((old * k0[f] + older * k1[f] + 32) >> 6));
    older = old;
    old = s;
    out[j * stride] = int16_t(s);
  }
  h[0] = old;
  h[1] = older;
}

// Reports each run of more than 63 silent frames as audio event 9.
void report_silence(const int16_t* frames, int count, int lba, uint32_t add) {
  int run = 0;
  // The loop runs one step past the last frame so that a run reaching the end of the buffer is
  // reported too.
  for (int i = 0; i <= count; ++i) {
    if (i < count && frames[2 * i] == 0 && frames[2 * i + 1] == 0) {
      ++run;
      continue;
    }
    if (run > kSilenceRun) {
      // The run length takes bits 0 to 13 and the start frame bits 14 to 27: 100 silent frames
      // from frame 200 give 100 + (200 << 14) = 3,276,900. That leaves bit 28 free for add.
      const uint32_t start = uint32_t(i - run);
      audio_trace_event(kAudioEvXaDelivered, uint32_t(lba),
                        (uint32_t(std::min(run, 0x3FFF)) | start << 14) + add);
    }
    run = 0;
  }
}

// The volume matrix in force, skipped at identity.
void apply_volume(int16_t* frames, int count) {
  const int32_t ll = cd_decode_vol[0], lr = cd_decode_vol[1], rl = cd_decode_vol[2], rr = cd_decode_vol[3];
  if (ll == 0x80 && lr == 0 && rl == 0 && rr == 0x80) return;
  for (int i = 0; i < count; ++i) {
    const int32_t l = frames[2 * i], r = frames[2 * i + 1];
    frames[2 * i] = int16_t(clamp16(((l * ll) >> 7) + ((r * rl) >> 7)));
    frames[2 * i + 1] = int16_t(clamp16(((r * rr) >> 7) + ((l * lr) >> 7)));
  }
}

// Linear resampling of one sector's frames to 44,100 Hz, starting afresh.
int resample(const int16_t* in, int n, int rate, int16_t* out) {
  // phase is the position between frames j and j + 1 in units of 1/44,100. At 18,900 Hz it runs 0,
  // 18900, 37800, then 56700 wraps to 12600 and j moves on. Both rates are below 44,100, so one
  // step per output frame is enough.
  int phase = 0, j = 0, produced = 0;
  while (produced < kMaxOutput && j < n) {
    const int jb = j + 1 < n ? j + 1 : j;
    for (int c = 0; c < 2; ++c) {
      const int32_t a = in[2 * j + c], b = in[2 * jb + c];
      out[2 * produced + c] = int16_t(a + (b - a) * phase / kOutRate);
    }
    ++produced;
    phase += rate;
    if (phase >= kOutRate) {
      ++j;
      phase -= kOutRate;
    }
  }
  return produced;
}

void respond(int n) {
  response_read = 0;
  response_count = n;
}

// Signals the end of the CD-DA stream: INT4 at once when no interrupt is
// outstanding, else held until the flag clears. Returns 1 when held.
int signal_cdda_end() {
  if (irq_flag == 0) {
    cdda_data_end_pending = 0;
    response_fifo[0] = stat_reg;
    respond(1);
    raise_int(4);
    return 0;
  }
  // process_cdda_stream raises the held interrupt later; stop_cd_audio cancels it.
  cdda_data_end_pending = 1;
  return 1;
}

// Streams the sector at cdda_lba; returns 0 when this call's streaming ends.
int stream_cdda_sector() {
  const int lba = cdda_lba;
  if (iso_handle && iso_read_raw_sector(iso_handle, lba, s_cdda_raw, kRawBytes)) {
    for (int i = 0; i < 2 * kCddaFrames; ++i)
      s_cdda[i] = int16_t(uint16_t(s_cdda_raw[2 * i] | s_cdda_raw[2 * i + 1] << 8));
  } else {
    std::memset(s_cdda, 0, sizeof s_cdda);
  }

  const int start = iso_track_start_lba(iso_handle, cdda_track);
  const int f = (std::max(lba + 150, 0) % 4500) % 75;
  // Reports fall on frames 0, 10, 20 up to 70 of each absolute second. One that comes due while an
  // interrupt is outstanding is skipped, not queued.
  if ((mode_reg & 0x04) && f % 10 == 0 && irq_flag == 0) {
    int32_t peak = 0;
    for (int i = 0; i < kCddaFrames; ++i) peak = std::max(peak, std::abs(int32_t(s_cdda[2 * i])));
    peak = std::min(peak, 0x7FFF);
    response_fifo[0] = stat_reg;
    response_fifo[1] = to_bcd(cdda_track % 100);
    response_fifo[2] = lba >= start ? 1 : 0;
    if ((f / 10) % 2 == 0) {
      // Even tens report the absolute position, which starts 150 frames before LBA 0: LBA 9,995 is
      // frame 10,145, sent as 02, 15, 20 in BCD.
      const int a = std::max(lba + 150, 0);
      response_fifo[3] = to_bcd((a / 4500) % 100);
      response_fifo[4] = to_bcd((a / 75) % 60);
      response_fifo[5] = to_bcd(a % 75);
    } else {
      // Odd tens report the distance from the track start, marked by bit 7 of the seconds. Ahead
      // of the start it counts down: 310 sectors before it gives 00, 0x84, 0x10.
      const int q = std::abs(lba - start);
      response_fifo[3] = to_bcd((q / 4500) % 100);
      response_fifo[4] = uint8_t(to_bcd((q % 4500) / 75) | 0x80);
      response_fifo[5] = to_bcd(q % 75);
    }
    response_fifo[6] = uint8_t(peak);
    response_fifo[7] = uint8_t(peak >> 8);
    respond(8);
    raise_int(1);
  }
  if (cd_muted) std::memset(s_cdda, 0, sizeof s_cdda);
  apply_volume(s_cdda, kCddaFrames);
  spu_cd_audio_push(s_cdda, kCddaFrames);

  ++cdda_sectors_played;
  trace_cdrom('a', 0, uint32_t(lba), cdda_track);
  // Adding the period instead of assigning it keeps the overshoot: a delay of -1,000 becomes
  // 450,584, so the stream does not drift.
  cdda_delay += kCddaPeriod;
  ++cdda_lba;

  const int t = cdda_track;
  const int count = iso_track_count(iso_handle);
  const int end = (t > 0 && t < count) ? iso_track_pregap_lba(iso_handle, t + 1) : iso_sector_count(iso_handle);
  if (cdda_lba >= end) {
    // Mode bit 0x02 stops play at the end of a track; without it play runs on into the next track
    // if that exists and is audio.
    if ((mode_reg & 0x02) || t + 1 > count || !iso_track_is_audio(iso_handle, t + 1)) {
      cdda_playing = 0;
      cdda_track = 0;
      cdda_delay = 0;
      // Bit 7 has to go before signal_cdda_end, which may copy stat_reg into the response straight
      // away.
      stat_reg &= 0x7F;
      signal_cdda_end();
      return 0;
    }
    cdda_track = t + 1;
  }
  return cdda_delay <= 0 ? 1 : 0;
}

}  // namespace

namespace cdrom_detail {

void stop_cd_audio() {
  cdda_playing = 0;
  cdda_track = 0;
  cdda_delay = 0;
  cdda_data_end_pending = 0;
}

void reset_xa_stream() {
  xa_hist_l[0] = xa_hist_l[1] = xa_hist_r[0] = xa_hist_r[1] = 0;
  xa_stream_file = xa_stream_channel = xa_stream_coding = 0xFF;
  xa_stream_active = 0;
}

int maybe_deliver_xa_audio(const uint8_t* raw, int lba, const uint8_t hdr[5]) {
  const uint8_t hmode = hdr[0], file = hdr[1], channel = hdr[2], submode = hdr[3], coding = hdr[4];
  // A sector counts as audio only in mode 2 with submode bits 0x04 (audio) and 0x40 (real time)
  // both set. A muted drive refuses it here, undecoded and untraced.
  if (!raw || !(mode_reg & 0x40) || cd_muted || hmode != 2 || (submode & 0x44) != 0x44) return 0;
  const uint32_t ident = uint32_t(file) << 16 | uint32_t(channel) << 8 | coding;
  if ((mode_reg & 0x08) && (file != filter_file || channel != filter_channel)) {
    trace_cdrom('a', 0, ident, 0);
    return 0;
  }
  const int rate_field = (coding >> 2) & 3;
  if (rate_field > 1 || ((coding >> 4) & 3) != 0) {
    trace_cdrom('X', 0, ident, 0);
    return 0;
  }
  const int rate = rate_field == 0 ? 37800 : 18900;
  const bool stereo = coding & 1;

  // The filter history carries over only between sectors of the same file, channel and coding.
  // Anything else starts from zero, as the old samples would mispredict the new stream.
  if (!(xa_stream_active && file == xa_stream_file && channel == xa_stream_channel && coding == xa_stream_coding)) {
    xa_hist_l[0] = xa_hist_l[1] = xa_hist_r[0] = xa_hist_r[1] = 0;
    xa_stream_active = 1;
    xa_stream_file = file;
    xa_stream_channel = channel;
    xa_stream_coding = coding;
  }

  int frames = 0;
  for (int g = 0; g < kGroups; ++g) {
    // The sound groups follow 24 bytes of sync, header and subheader, so raw must hold at least 24
    // + 18 * 128 = 2,328 bytes.
    const uint8_t* group = raw + 24 + 128 * g;
    for (int i = 0; i < 4; ++i) {
      if (stereo) {
        decode_unit(group, 2 * i, xa_hist_l, &s_decoded[2 * frames], 2);
        decode_unit(group, 2 * i + 1, xa_hist_r, &s_decoded[2 * frames + 1], 2);
        frames += 28;
      } else {
        for (int u = 0; u < 2; ++u) {
          int16_t* out = &s_decoded[2 * frames];
          decode_unit(group, 2 * i + u, xa_hist_l, out, 2);
          for (int j = 0; j < 28; ++j) out[2 * j + 1] = out[2 * j];
          frames += 28;
        }
      }
    }
  }
  if (!stereo) {
    xa_hist_r[0] = xa_hist_l[0];
    xa_hist_r[1] = xa_hist_l[1];
  }

  // Silence is reported at both stages ahead of the volume matrix, so a zero volume is not taken
  // for a silent source. Bit 28 tells the second pass from the first.
  report_silence(s_decoded, frames, lba, 0);
  const int out = resample(s_decoded, frames, rate, s_output);
  report_silence(s_output, out, lba, 0x10000000u);
  apply_volume(s_output, out);
  spu_cd_audio_push(s_output, out);
  trace_cdrom('A', 0,
              uint32_t(file) << 24 | uint32_t(channel) << 16 | uint32_t(coding) << 8 | ((uint32_t(out) >> 5) & 0xFF),
              0);
  return 1;
}

void process_cdda_stream(uint32_t elapsed) {
  if (cdda_playing) {
    // The 64-bit difference is floored at INT_MIN because elapsed may exceed what an int holds. A
    // result of -1,000,000 then streams three sectors and leaves 354,752.
    cdda_delay = int(std::max<int64_t>(int64_t(cdda_delay) - elapsed, INT_MIN));
    if (cdda_delay <= 0) {
      for (int k = 0; k < kCddaMaxPerCall; ++k)
        if (!stream_cdda_sector()) break;
      // The backlog beyond this call's sectors is dropped.
      if (cdda_playing && cdda_delay <= 0) cdda_delay = kCddaPeriod;
      ++s_progress;
    }
  }
  // This runs even after playback has stopped, and sends stat_reg as it is now, not as it was at
  // the end of the track.
  if (cdda_data_end_pending && irq_flag == 0) {
    cdda_data_end_pending = 0;
    response_fifo[0] = stat_reg;
    respond(1);
    raise_int(4);
  }
}

}  // namespace cdrom_detail

namespace cdrom_detail {

void xa_snapshot_capture(XaSnapshotPart* p) {
  std::memcpy(p->hist_l, xa_hist_l, sizeof xa_hist_l);
  std::memcpy(p->hist_r, xa_hist_r, sizeof xa_hist_r);
  p->file = xa_stream_file;
  p->channel = xa_stream_channel;
  p->coding = xa_stream_coding;
  p->active = xa_stream_active;
}

void xa_snapshot_restore(const XaSnapshotPart& p) {
  // The histories are decoded samples; a stored value outside 16 bits would
  // overflow the decoder's filter.
  for (int i = 0; i < 2; ++i) {
    xa_hist_l[i] = clamp16(p.hist_l[i]);
    xa_hist_r[i] = clamp16(p.hist_r[i]);
  }
  xa_stream_file = p.file;
  xa_stream_channel = p.channel;
  xa_stream_coding = p.coding;
  xa_stream_active = p.active;
}

}  // namespace cdrom_detail

// Nonzero from the first accepted XA sector until reset_xa_stream; xa_snapshot_restore also sets
// it.
int cdrom_xa_stream_active() { return xa_stream_active; }
