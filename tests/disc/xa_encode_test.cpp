// The image builder's XA files and its PCM-to-XA encoder: the sector layout
// of an interleaved real-time audio file, and the encoder's output played
// back through the drive's own decoder against the source tone.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/interrupts.h"
#include "disc/cdrom.h"
#include "disc/cdrom_internal.h"
#include "disc/spu.h"
#include "cdrom_drive_test.h"
#include "tools/mkdisc/cd_sector.h"
#include "tools/mkdisc/xa_encode.h"

namespace {

using namespace cdrom_test;

// Two channels of different length and coding go into one file. A sector holds 18 groups of 224
// four-bit samples, 4,032 in all or 2,016 stereo frames, so 3,780 frames need two sectors and
// 1,890 mono samples fit in one. Interleaving pads the second channel to two, giving four sectors
// in the order 0, 1, 0, 1.
TEST(XaFile, SectorsInterleaveTheChannelsAsRealTimeAudio) {
  std::vector<mkdisc::XaChannel> ch(2);
  std::string error;
  ASSERT_TRUE(mkdisc::xa_encode_channel(mkdisc::xa_tone(630, 37800, 0.1, true), true, &ch[0].sectors, &error));
  ch[0].coding = mkdisc::kXaCodingStereo37800;
  ASSERT_TRUE(mkdisc::xa_encode_channel(mkdisc::xa_tone(882, 18900, 0.1, false), false, &ch[1].sectors, &error));
  ch[1].coding = mkdisc::kXaCodingMono18900;
  ASSERT_EQ(ch[0].sectors.size(), 2u);  // 3,780 frames: two sectors
  ASSERT_EQ(ch[1].sectors.size(), 1u);  // 1,890 samples: one sector
  const std::vector<uint8_t> f = mkdisc::xa_file_sectors(ch, 3, 1000);
  ASSERT_EQ(f.size(), 4u * 2352u) << "the shorter channel is padded";
  for (size_t k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    const uint8_t* s = f.data() + k * 2352;
    uint8_t msf[3];
    mkdisc::lba_to_bcd_msf(1000 + uint32_t(k), msf);
    EXPECT_EQ(std::vector<uint8_t>(s + 12, s + 15), std::vector<uint8_t>(msf, msf + 3));
    EXPECT_EQ(s[15], 2) << "header mode";
    EXPECT_EQ(s[16], 3) << "file";
    EXPECT_EQ(s[17], k % 2) << "channels alternate";
    // 0x64 is the real-time, Form 2 and audio bits; the last sector adds 0x81, end of file and end
    // of record. Here that sector is the padding of channel 1.
    EXPECT_EQ(s[18], k == 3 ? 0xE5 : 0x64) << "real-time audio, the last also end of record and file";
    EXPECT_EQ(s[19], k % 2 ? 0x04 : 0x01) << "coding";
    EXPECT_EQ(std::vector<uint8_t>(s + 16, s + 20), std::vector<uint8_t>(s + 20, s + 24)) << "subheader twice";
    // The checksum covers the doubled subheader and the 2,324 data bytes, 2,332 in all, without
    // the sync and header. It is stored low byte first right after them.
    const uint32_t edc = mkdisc::edc_compute(s + 16, 2348 - 16);
    EXPECT_EQ(uint32_t(s[2348] | s[2349] << 8 | s[2350] << 16 | uint32_t(s[2351]) << 24), edc);
  }
}

TEST(XaFile, EncoderRefusesEmptyOrHalfFrames) {
  std::vector<std::vector<uint8_t>> out;
  std::string error;
  EXPECT_FALSE(mkdisc::xa_encode_channel({}, false, &out, &error));
  // Three values make one and a half stereo frames.
  EXPECT_FALSE(mkdisc::xa_encode_channel({1, 2, 3}, true, &out, &error));
  EXPECT_FALSE(error.empty());
}

class XaRoundTrip : public DriveTest {
 protected:
  void SetUp() override {
    interrupts_init();
    spu_init();
    reset_drive(nullptr);
    // Setmode with bit 6 set turns on XA-ADPCM playback.
    command(0x0E, {0x40});
    ack();
  }
};

// The encoded tone, decoded by the drive and resampled to 44,100 Hz, follows
// the source sine: output frame k is the tone at k / 44,100 s.
TEST_F(XaRoundTrip, DriveDecodesTheEncodedToneWithinTheStatedError) {
  struct Case {
    const char* name;
    double hz;
    int rate;
    bool stereo;
    uint8_t coding;
  };
  // At 44,100 Hz these tones repeat every 70 and every 50 output frames.
  const Case cases[] = {
      {"630 Hz, 37,800 Hz stereo", 630, 37800, true, mkdisc::kXaCodingStereo37800},
      {"882 Hz, 18,900 Hz mono", 882, 18900, false, mkdisc::kXaCodingMono18900},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for both cases, so decoder and audio state must be cleared here or the
    // second tone would start from the first one's leftovers.
    cdrom_detail::reset_xa_stream();
    spu_cd_audio_reset();
    std::vector<std::vector<uint8_t>> secs;
    std::string error;
    ASSERT_TRUE(mkdisc::xa_encode_channel(mkdisc::xa_tone(c.hz, c.rate, 0.5, c.stereo), c.stereo, &secs, &error));
    std::vector<int16_t> out;
    for (size_t k = 0; k < secs.size(); ++k) {
      std::vector<uint8_t> raw(2352);
      const uint8_t sub[4] = {1, 0, 0x64, c.coding};
      mkdisc::encode_mode2_form2(uint32_t(k), secs[k].data(), sub, raw.data());
      // The header mode followed by the same four subheader bytes as in sub; the two must agree.
      const uint8_t hdr[5] = {2, 1, 0, 0x64, c.coding};
      ASSERT_EQ(cdrom_detail::maybe_deliver_xa_audio(raw.data(), int(k), hdr), 1);
      int16_t l, r;
      // Drained after each sector, so the queue never has to hold more than one sector's output.
      while (spu_cd_audio_stats().fill) {
        spu_cd_audio_pop(0, &l, &r);
        ASSERT_EQ(l, r) << "same tone on both sides";
        out.push_back(l);
      }
    }
    // Within the first sector (the resampler restarts its phase in each).
    const int n = c.stereo ? 2352 : 9408;
    ASSERT_GE(int(out.size()), n);
    double sq = 0;
    int32_t worst = 0;
    for (int k = 0; k < n - 8; ++k) {
      // No delay is allowed for: a lag of one frame at 630 Hz would already give errors near 9% of
      // the amplitude, above the 6% limit below.
      const double want = mkdisc::kXaToneAmplitude * std::sin(2.0 * M_PI * c.hz * k / 44100.0);
      const double e = out[size_t(k)] - want;
      sq += e * e;
      worst = std::max(worst, int32_t(std::fabs(e)));
    }
    const double rms = std::sqrt(sq / (n - 8));
    EXPECT_LT(rms, 0.02 * mkdisc::kXaToneAmplitude) << "rms " << rms;
    EXPECT_LT(worst, int32_t(0.06 * mkdisc::kXaToneAmplitude)) << "worst " << worst;
  }
}

}  // namespace
