// The drive's audio: XA-ADPCM acceptance, formats, decoding, stream
// identity, resampling and the volume matrix, pushed into the SPU's CD ring;
// and CD-DA streaming with its timing, position reports, peak, track
// crossing and end-of-track interrupt.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/interrupts.h"
#include "core/psx_cycles.h"
#include "disc/cdrom.h"
#include "disc/cdrom_internal.h"
#include "disc/spu.h"
#include "cdrom_drive_test.h"
#include "disc_test_support.h"
#include "support/temp_dir.h"
#include "tools/mkdisc/disc_image.h"

namespace {

using namespace cdrom_test;

// One sector at normal speed in CPU cycles: 33,868,800 cycles a second divided by 75 sectors a
// second. A CD-DA sector holds 588 stereo frames, so this is also 768 cycles for each frame at
// 44,100 Hz.
constexpr int kPeriod = 451584;

// A raw XA sector: header mode 2, the subheader, and 18 sound groups whose
// units all use parameter `param` and nibbles given per unit parity.
struct XaSpec {
  // Submode 0x64 sets the real-time bit (0x40), the form 2 bit (0x20) and the audio bit (0x04).
  // Coding 0x01 is stereo, 37,800 Hz, 4-bit samples.
  uint8_t file = 1, channel = 0, submode = 0x64, coding = 0x01;
  uint8_t param = 0x00;                 // range 0 (shift 12), filter 0
  // In stereo the even units carry the left channel and the odd units the right, so these two set
  // the channels independently. They are two's complement: 0xD is -3 and 0xE is -2.
  uint8_t even_nibble = 1, odd_nibble = 1;  // 4-bit values
  uint8_t header_mode = 2;
};

// The 12 sync bytes and the address stay zero because the decoder is handed the header fields
// separately. Sound groups start at byte 24, after sync, header and the doubled subheader; 18
// groups of 128 bytes end at 2,328 and the last 24 bytes stay zero.
std::vector<uint8_t> xa_sector(const XaSpec& s) {
  std::vector<uint8_t> raw(2352, 0);
  raw[15] = s.header_mode;
  // XA stores the four subheader bytes twice in a row, so both copies are kept equal here and
  // below.
  raw[16] = raw[20] = s.file;
  raw[17] = raw[21] = s.channel;
  raw[18] = raw[22] = s.submode;
  raw[19] = raw[23] = s.coding;
  for (int g = 0; g < 18; ++g) {
    uint8_t* grp = raw.data() + 24 + 128 * g;
    // The parameters of units 0 to 7 sit at bytes 4 to 11 of the 16-byte group header. The
    // format's repeated copies around them are left zero, so a test with a non-zero parameter
    // depends on the decoder reading these.
    for (int u = 0; u < 8; ++u) grp[4 + u] = s.param;
    // A unit's 28 samples are spread over the 112 data bytes: each 4-byte row holds one sample of
    // all eight units, the even unit in the low nibble and the odd one in the high nibble.
    for (int j = 0; j < 112; ++j) grp[16 + j] = uint8_t((s.odd_nibble & 0xF) << 4 | (s.even_nibble & 0xF));
  }
  return raw;
}

// Hands one sector straight to the decoder, with no disc and no read command. The result is 1 when
// the sector was taken as audio and 0 when it was refused. The LBA is the same on each call, so
// stream continuity in these tests rests on the subheader and not on the sector number.
int deliver(const std::vector<uint8_t>& raw, int lba = 100) {
  const uint8_t hdr[5] = {raw[15], raw[16], raw[17], raw[18], raw[19]};
  return cdrom_detail::maybe_deliver_xa_audio(raw.data(), lba, hdr);
}

struct Frame {
  int16_t l, r;
};
// Pops until the ring reports no fill, so afterwards the ring is empty and a following delivery
// can be looked at on its own.
std::vector<Frame> drain() {
  std::vector<Frame> out;
  while (spu_cd_audio_stats().fill) {
    Frame f;
    spu_cd_audio_pop(0, &f.l, &f.r);
    out.push_back(f);
  }
  return out;
}

// Runs the decoder on a drive without a disc, with the ADPCM bit set in the mode; without that bit
// a delivery is refused.
class CdromXa : public DriveTest {
 protected:
  void SetUp() override {
    interrupts_init();
    spu_init();
    reset_drive(nullptr);
    set_mode(0x40);
  }
  void TearDown() override {
    // The matrix is a global that the volume test overwrites. 0x80 stands for a gain of 1, so this
    // restores left to left and right to right for the tests that follow.
    const uint8_t unity[4] = {0x80, 0, 0, 0x80};
    std::memcpy(cdrom_detail::cd_decode_vol, unity, 4);
  }
  static void set_mode(uint8_t m) {
    command(0x0E, {m});
    // The acknowledge matters: while a response waits, the next command is queued instead of run,
    // and the mode would change too late for the delivery.
    ack();
  }
};

TEST_F(CdromXa, FormatsGiveTheirFrameCountsAndOthersAreRefused) {
  struct Case {
    const char* name;
    XaSpec spec;
    uint8_t mode;
    bool muted;
    int taken;
    // Output frames at 44,100 Hz. A sector decodes to 18 groups x 8 units x 28 samples = 4,032
    // samples, which is 2,016 stereo frames; at 37,800 Hz these become 2,016 x 7 / 6 = 2,352.
    // Halving the rate or going to mono doubles the count, and doing both gives 9,408.
    uint32_t frames;
  };
  auto with = [](uint8_t coding, uint8_t submode = 0x64, uint8_t hmode = 2) {
    XaSpec s;
    s.coding = coding;
    s.submode = submode;
    s.header_mode = hmode;
    return s;
  };
  const Case cases[] = {
      {"37,800 Hz stereo", with(0x01), 0x40, false, 1, 2352},
      {"18,900 Hz stereo", with(0x05), 0x40, false, 1, 4704},
      {"37,800 Hz mono", with(0x00), 0x40, false, 1, 4704},
      {"18,900 Hz mono", with(0x04), 0x40, false, 1, 9408},
      {"rate field 2", with(0x08), 0x40, false, 0, 0},
      {"rate field 3", with(0x0C), 0x40, false, 0, 0},
      {"8-bit samples", with(0x11), 0x40, false, 0, 0},
      {"ADPCM mode bit clear", with(0x01), 0x00, false, 0, 0},
      {"muted", with(0x01), 0x40, true, 0, 0},
      {"header mode 1", with(0x01, 0x64, 1), 0x40, false, 0, 0},
      {"not real-time", with(0x01, 0x24), 0x40, false, 0, 0},
      {"not audio", with(0x01, 0x48), 0x40, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fill is compared with one sector's frames, so the previous case's frames must go first.
    spu_cd_audio_reset();
    set_mode(c.mode);
    // Mute is drive state that outlasts a case, so each case sends either mute (0x0B) or demute
    // (0x0C) explicitly; otherwise the cases after the muted one would be refused for the wrong
    // reason.
    command(c.muted ? 0x0B : 0x0C);
    ack();
    EXPECT_EQ(deliver(xa_sector(c.spec)), c.taken);
    EXPECT_EQ(spu_cd_audio_stats().fill, c.frames);
    // A refused sector must not start a stream either, so the active flag follows the return
    // value.
    EXPECT_EQ(cdrom_xa_stream_active(), c.taken);
    // Setting a mode without the ADPCM bit ends any stream.
    set_mode(0x00);
    EXPECT_EQ(cdrom_xa_stream_active(), 0);
  }
}

TEST_F(CdromXa, RangeGivesTheShiftAndThirteenUpGiveNone) {
  struct Case {
    uint8_t range;
    int16_t first;
  };
  // Nibble 3 as the first sample: 3 << (12 - range), or 3 for ranges 13-15.
  const Case cases[] = {{0, 12288}, {4, 768}, {12, 3}, {13, 3}, {14, 3}, {15, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.range));
    spu_cd_audio_reset();
    set_mode(0x40);  // same mode: the stream goes on, so end it first
    cdrom_detail::reset_xa_stream();
    XaSpec s;
    s.param = c.range;
    s.even_nibble = 3;
    s.odd_nibble = 0xD;  // -3
    ASSERT_EQ(deliver(xa_sector(s)), 1);
    const auto f = drain();
    ASSERT_EQ(f.size(), 2352u);
    EXPECT_EQ(f[0].l, c.first);
    // The nibble must be sign-extended before it is shifted: 0xD with range 0 has to give -3 << 12
    // = -12,288 and not 13 << 12.
    EXPECT_EQ(f[0].r, -c.first);
  }
}

// Filter 1 (K0 60) with zero nibbles decays the history it starts from, so
// the first sample shows whether the history went on or was reset.
TEST_F(CdromXa, StreamIdentityKeepsOrResetsTheHistory) {
  XaSpec loud;
  loud.coding = 0x00;  // mono
  loud.even_nibble = loud.odd_nibble = 7;  // 7 << 12 = 28672 everywhere
  XaSpec decay = loud;
  decay.param = 0x1C;  // filter 1, range 12 (shift 0)
  decay.even_nibble = decay.odd_nibble = 0;
  XaSpec other = decay;
  other.channel = 1;
  // The prediction with K0 = 60 and rounding: (28,672 x 60 + 32) >> 6 = 26,880. With the history
  // cleared the same zero nibble gives 0, so the two outcomes cannot be confused.
  const int16_t continued = int16_t((28672 * 60 + 32) >> 6);

  struct Case {
    const char* name;
    std::vector<XaSpec> seq;
    int16_t last_first;  // first frame of the last sector
  };
  const Case cases[] = {
      {"same stream continues", {loud, decay}, continued},
      {"channel 1 between two channel-0 sectors", {loud, other, decay}, 0},
      {"other coding starts afresh", {loud, [&] { XaSpec s = decay; s.coding = 0x04; return s; }()}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cdrom_detail::reset_xa_stream();
    std::vector<Frame> f;
    for (const XaSpec& s : c.seq) {
      // This empties the ring but leaves the decoder's history alone; the first case relies on
      // that, as its second sector must still see the 28,672 of the first.
      spu_cd_audio_reset();
      ASSERT_EQ(deliver(xa_sector(s)), 1);
      f = drain();
    }
    ASSERT_FALSE(f.empty());
    EXPECT_EQ(f[0].l, c.last_first);
    EXPECT_EQ(f[0].r, c.last_first) << "mono plays in both channels";
  }
  // Between the two channel-0 sectors the channel-1 one also began afresh.
  cdrom_detail::reset_xa_stream();
  ASSERT_EQ(deliver(xa_sector(loud)), 1);
  // Drops the loud sector's frames so that the first frame drained below belongs to the channel 1
  // sector.
  spu_cd_audio_reset();
  ASSERT_EQ(deliver(xa_sector(other)), 1);
  EXPECT_EQ(drain()[0].l, 0);
}

TEST_F(CdromXa, FilterSelectsFileAndChannel) {
  // Selects file 1, channel 2. The selection only takes effect while mode bit 0x08 is set, which
  // the last delivery shows by passing channel 3 with that bit clear.
  command(0x0D, {1, 2});
  ack();
  XaSpec s;
  s.file = 1;
  s.channel = 3;
  // 0x48 is the ADPCM bit (0x40) together with the filter bit (0x08).
  set_mode(0x48);
  EXPECT_EQ(deliver(xa_sector(s)), 0) << "another channel";
  EXPECT_EQ(spu_cd_audio_stats().fill, 0u);
  s.channel = 2;
  EXPECT_EQ(deliver(xa_sector(s)), 1) << "the selected one";
  spu_cd_audio_reset();
  s.channel = 3;
  set_mode(0x40);
  EXPECT_EQ(deliver(xa_sector(s)), 1) << "filter bit clear";
}

TEST_F(CdromXa, VolumeMatrixMixesAndClamps) {
  struct Case {
    const char* name;
    // The order is left to left, left to right, right to left, right to right, each with 0x80 as
    // 1. In the last row 28,672 x 255 / 128 = 57,120 exceeds 16 bits on both outputs and is held
    // at 32,767.
    uint8_t vol[4];
    int16_t l, r;
  };
  // Source frame: left 28672, right -8192.
  const Case cases[] = {
      {"unity", {0x80, 0x00, 0x00, 0x80}, 28672, -8192},
      {"halve", {0x40, 0x00, 0x00, 0x40}, 14336, -4096},
      {"swap", {0x00, 0x80, 0x80, 0x00}, -8192, 28672},
      {"twice the left, clamped", {0xFF, 0xFF, 0x00, 0x00}, 32767, 32767},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    spu_cd_audio_reset();
    cdrom_detail::reset_xa_stream();
    std::memcpy(cdrom_detail::cd_decode_vol, c.vol, 4);
    XaSpec s;
    s.even_nibble = 7;
    s.odd_nibble = 0xE;  // -2 << 12
    ASSERT_EQ(deliver(xa_sector(s)), 1);
    const auto f = drain();
    EXPECT_EQ(f[0].l, c.l);
    EXPECT_EQ(f[0].r, c.r);
  }
}

TEST_F(CdromXa, ResamplingInterpolatesBetweenSourceFrames) {
  // 18,900 Hz mono: every third output frame of seven lands on a source
  // frame; the ones between are linear steps. A ramp shows it: the first
  // unit's samples 0, 1, ... (range 12, shift 0, filter 0).
  std::vector<uint8_t> raw = xa_sector([] {
    XaSpec s;
    s.coding = 0x04;
    s.param = 0x0C;
    s.even_nibble = s.odd_nibble = 0;
    return s;
  }());
  raw[24 + 16 + 0] = 0x00;  // sample 0: 0
  // Four bytes on from sample 0, because a row of four bytes holds one sample of each unit. Only
  // the low nibble is set, so unit 0 alone gets the 7 and its sample 2 is 0 again.
  raw[24 + 16 + 4] = 0x07;  // sample 1: 7
  ASSERT_EQ(deliver(raw), 1);
  const auto f = drain();
  ASSERT_EQ(f.size(), 9408u);
  // Phase steps 18,900 / 44,100 = 3/7: frame k sits at 3k/7.
  EXPECT_EQ(f[0].l, 0);
  // Position 3/7 between samples 0 and 7 gives 3; the next frame, at 6/7, gives 6.
  EXPECT_EQ(f[1].l, 7 * 18900 / 44100);
  EXPECT_EQ(f[2].l, 7 * 37800 / 44100);
  // Position 9/7 is 2/7 of the way from sample 1 (7) to sample 2 (0), so the value is 7 - 2 = 5.
  // This is the first frame that needs the phase to step on to a new source pair.
  EXPECT_EQ(f[3].l, 7 + (0 - 7) * (56700 - 44100) / 44100);
}

// ---------------------------------------------------------------------------
// CD-DA

// A disc with a data track and audio tracks of the given sector counts; the
// samples of each track come from `fill` (sector index within the track).
class CdromCdda : public DriveTest {
 protected:
  kvtest::TempDir dir;
  mkdisc::Disc disc;
  std::vector<mkdisc::TrackInfo> tracks;

  void SetUp() override {
    interrupts_init();
    spu_init();
  }
  void TearDown() override { cdrom_shutdown(); }

  void build(const std::vector<int>& sectors, int16_t left, int16_t right, const std::string& stem = "a") {
    // A test may build several discs in turn, and without this the audio tracks of the previous
    // one would stay in front of the new ones.
    disc = mkdisc::Disc{};
    std::string error;
    ASSERT_TRUE(mkdisc::build_iso("KV_TEST", {}, &disc.data, &error)) << error;
    for (int n : sectors) {
      // 2,352 bytes is 588 frames of four bytes: left low, left high, right low, right high. A
      // constant level makes the peak and silence checks independent of which sector is playing.
      std::vector<uint8_t> pcm(size_t(n) * 2352);
      for (size_t i = 0; i < pcm.size(); i += 4) {
        pcm[i] = uint8_t(uint16_t(left));
        pcm[i + 1] = uint8_t(uint16_t(left) >> 8);
        pcm[i + 2] = uint8_t(uint16_t(right));
        pcm[i + 3] = uint8_t(uint16_t(right) >> 8);
      }
      mkdisc::AudioTrack t;
      ASSERT_TRUE(mkdisc::make_pcm_track(pcm, &t, &error)) << error;
      disc.audio.push_back(std::move(t));
    }
    // The stem keeps the files of repeated builds in one test apart.
    const auto cue = dir.path() / (stem + ".cue");
    ASSERT_TRUE(mkdisc::write_disc(disc, {dir.path() / (stem + ".iso"), cue, false}, &error)) << error;
    // Index 0 is the data track, so audio track 2 is found at index 1.
    tracks = mkdisc::disc_tracks(disc);
    reset_drive(cue.c_str());
    ASSERT_TRUE(cdrom_has_disc());
  }
  void play(int track, uint8_t mode) {
    command(0x0E, {mode});
    ack();
    // The INT3 this raises is left waiting, because several tests depend on whether it has been
    // acknowledged. Track numbers are BCD on the drive, which is the same as binary for the single
    // digits used here.
    command(0x03, {uint8_t(track)});
  }
  static void advance(uint32_t c) {
    // The global clock moves before the drive is told, so the drive sees the time at the end of
    // the step. One call may cover many sector periods.
    psx_cycle_count += c;
    cdrom_advance(c);
  }
};

TEST_F(CdromCdda, ReportsAlternateAbsoluteAndRelativeEveryTenthSector) {
  build({80}, -32768, 1000);
  play(2, 0x04);
  ASSERT_EQ(flag(), 3);
  response();
  ack();
  const int start = int(tracks[1].start_lba);
  struct Report {
    int lba;
    Bytes r;
  };
  std::vector<Report> reports;
  for (int k = 0; k < 80; ++k) {
    // Read before the step because it names the sector about to play; the report raised during the
    // step describes that sector.
    const int lba = cdrom_drive_state().cdda_lba;
    advance(kPeriod);
    if (flag() == 1) {
      reports.push_back({lba, response()});
      // Without this acknowledge the flag stays set and holds back the reports that follow.
      ack();
    }
  }
  ASSERT_FALSE(reports.empty());
  for (const Report& rep : reports) {
    // Frame number within the second of absolute disc time, which runs 150 sectors (two seconds)
    // ahead of the LBA.
    const int f = (rep.lba + 150) % 75;
    SCOPED_TRACE(f);
    ASSERT_EQ(f % 10, 0);
    ASSERT_EQ(rep.r.size(), 8u);
    EXPECT_EQ(rep.r[1], 0x02) << "track";
    EXPECT_EQ(rep.r[2], 0x01) << "index";
    // Bytes 6 and 7 are the left channel's peak, low byte first. The magnitude of -32,768 is
    // 32,768, which is capped to 0x7FFF; the right channel's 1,000 does not appear.
    EXPECT_EQ(rep.r[6], 0xFF);
    EXPECT_EQ(rep.r[7], 0x7F) << "-32768 reports 0x7FFF";
    if ((f / 10) % 2 == 0) {
      const int a = rep.lba + 150;
      // BCD seconds of absolute time: LBA 166 gives 316 / 75 = 4, so 0x04. Frames 0, 20, 40 and 60
      // take this form and 10, 30, 50 and 70 the relative one.
      EXPECT_EQ(rep.r[4], uint8_t(((a / 75) % 60 / 10) << 4 | (a / 75) % 60 % 10)) << "absolute";
    } else {
      const int q = rep.lba - start;
      EXPECT_EQ(rep.r[4] & 0x80, 0x80) << "relative";
      // The frame within the track's own time, in BCD: 47 sectors after the start gives 0x47. Bit
      // 7 of the seconds byte above is what tells the two forms apart.
      EXPECT_EQ(rep.r[5], uint8_t((q % 75 / 10) << 4 | q % 75 % 10));
    }
  }
  // Sector numbers 0..70 within each second are all met over 80 sectors.
  std::vector<int> seen;
  for (const Report& rep : reports) seen.push_back((rep.lba + 150) % 75);
  for (int f = 0; f <= 70; f += 10) EXPECT_NE(std::find(seen.begin(), seen.end(), f), seen.end()) << f;
}

TEST_F(CdromCdda, NoReportWhileAFlagIsSetAndSilentLeftReportsZero) {
  build({40}, 0, 30000);
  play(2, 0x04);
  ASSERT_EQ(flag(), 3);  // left unacknowledged
  for (int k = 0; k < 30; ++k) advance(kPeriod);
  EXPECT_EQ(flag(), 3) << "no report while the acknowledge waits";
  response();
  ack();
  Bytes r;
  // Report frames are at most ten sectors apart, so a report arrives within this loop and before
  // the 40-sector track runs out after the 30 already played.
  for (int k = 0; k < 12 && r.empty(); ++k) {
    advance(kPeriod);
    if (flag() == 1) r = response();
  }
  ASSERT_EQ(r.size(), 8u);
  EXPECT_EQ(r[6], 0);
  EXPECT_EQ(r[7], 0);
}

TEST_F(CdromCdda, BacklogPlaysSixteenThenOnePerPeriodAtAnySpeed) {
  build({60}, 100, 100);
  play(2, 0x80);  // double speed changes nothing
  ack();
  const int first = cdrom_drive_state().cdda_lba;
  // Twenty periods arrive in one step but at most 16 sectors are played for it; the other four
  // periods are dropped and not made up later.
  advance(20u * kPeriod);
  EXPECT_EQ(cdrom_drive_state().cdda_lba, first + 16);
  EXPECT_EQ(spu_cd_audio_stats().pushed, 16u * 588u);
  // One cycle short of a period plays nothing, which shows that the dropped backlog left no
  // partial or overdue countdown behind.
  advance(kPeriod - 1);
  EXPECT_EQ(cdrom_drive_state().cdda_lba, first + 16);
  advance(1);
  EXPECT_EQ(cdrom_drive_state().cdda_lba, first + 17);
}

TEST_F(CdromCdda, EndOfTheLastTrackGivesDataEndWithThePlayBitClear) {
  struct Case {
    const char* name;
    std::vector<int> sectors;
    // 0x02 is auto-pause: playback stops at the end of track 2 although a third track follows.
    uint8_t mode;
    bool ack_first;
  };
  const Case cases[] = {
      {"last track", {5}, 0x00, true},
      {"auto-pause", {5, 5}, 0x02, true},
      {"held behind an INT3", {5}, 0x00, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The element's offset in the array gives each case its own stem: d0, d1 and d2.
    build(c.sectors, 1, 1, std::string("d") + std::to_string(&c - cases));
    play(2, c.mode);
    ASSERT_EQ(flag(), 3);
    if (c.ack_first) {
      response();
      ack();
    }
    // Eight periods outlast the five-sector track, so the end has been reached whether or not the
    // interrupt could be presented.
    for (int k = 0; k < 8; ++k) advance(kPeriod);
    EXPECT_EQ(cdrom_drive_state().cdda_playing, 0);
    if (!c.ack_first) {
      EXPECT_EQ(flag(), 3) << "held";
      response();
      ack();
      // The end interrupt held behind the INT3 is presented when the drive next advances, so one
      // cycle is enough after the acknowledge.
      advance(1);
    }
    ASSERT_EQ(flag(), 4);
    const Bytes r = response();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0] & 0x80, 0) << "play bit clear";
    ack();
  }
}

TEST_F(CdromCdda, PlayCrossesIntoTheNextAudioTrack) {
  build({5, 5}, 1, 1);
  play(2, 0x00);
  ack();
  // Five sectors of track 2, 150 of the gap before track 3 and two of track 3 itself: 157 periods,
  // with three sectors still to play.
  for (int k = 0; k < 5 + 150 + 2; ++k) advance(kPeriod);
  const CdromDriveState s = cdrom_drive_state();
  EXPECT_EQ(s.cdda_playing, 1);
  EXPECT_EQ(s.cdda_track, 3);
  EXPECT_EQ(flag(), 0) << "no end interrupt between tracks";
}

TEST_F(CdromCdda, MuteSilencesAndStopEndsTheStream) {
  build({30}, 5000, -5000);
  command(0x0B);
  ack();
  play(2, 0x00);
  ack();
  advance(kPeriod);
  const auto f = drain();
  // Muting replaces the samples and not the flow: a full sector of 588 frames still reaches the
  // ring.
  ASSERT_EQ(f.size(), 588u);
  for (const Frame& x : f) ASSERT_EQ(x.l | x.r, 0);
  command(0x08);
  ack();
  EXPECT_EQ(cdrom_drive_state().cdda_playing, 0);
  advance(4u * kPeriod);
  EXPECT_EQ(spu_cd_audio_stats().pushed, 0u) << "the stop emptied the ring and nothing follows";
}

}  // namespace
