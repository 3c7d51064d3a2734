// End to end: the demo's CD audio in the SPU's mixed output (audio tap 0).
// While the movie plays the drive streams the XA file's channel 0 (a 630 Hz
// tone; the filter keeps channel 1's 882 Hz out); after it the demo plays
// CD-DA track 2 (441 Hz) with position reports and auto-pause, counts the
// reports and the end-of-track interrupt, and reads the CD capture buffer
// back. The effect voice goes through the reverb, which rings on after the
// sample has ended.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "disc/audio_trace.h"
#include "disc/spu.h"
#include "support/demo_machine.h"
#include "support/spu_tap.h"

namespace {

using namespace kvtest;

constexpr size_t kRate = 44100;

struct Marks {
  size_t movie_from = 0, movie_to = 0;  // tap frames while the movie's frames showed
  size_t scene_from = 0;
  size_t effect_on = 0, effect_off = 0;  // the effect voice's envelope seen above 0, then at 0
  size_t end_at = 0;                     // when the status block first showed the INT4
};

// Voice 1 (the effect): its current envelope level.
uint32_t effect_envelope() { return spu_read(0x1F801C1C); }

TEST(DemoCdAudioE2e, XaUnderTheMovieThenTrackTwoWithReportsCaptureAndReverb) {
  DemoMachine m;
  ASSERT_NO_FATAL_FAILURE(m.start());
  audio_trace_init();
  SpuTap tap;
  Marks k;
  uint32_t after_end = 0;
  const std::string why = m.run(
      [&](DemoMachine& d) {
        tap.pump();
        const demo_status s = d.status();
        // The movie's frames show once its clip is read and the stream runs.
        if (s.phase == DEMO_PHASE_MOVIE && s.movie_frames) {
          if (!k.movie_from) k.movie_from = tap.frames();
          k.movie_to = tap.frames();
        }
        if (s.phase == DEMO_PHASE_SCENE && !k.scene_from) k.scene_from = k.movie_to;
        if (k.scene_from && !k.effect_on && effect_envelope()) k.effect_on = tap.frames();
        if (k.effect_on && !k.effect_off && !effect_envelope()) k.effect_off = tap.frames();
        d.skip_title([](bool on) { sio_set_pad_state(on ? uint16_t(~kPadStart) : kPadNone); }, 0);
        if (s.cdda_ends && !k.end_at) k.end_at = tap.frames();
        // A quarter second on past the end of the track.
        return k.end_at && ++after_end > kVblanksPerSecond / 4;
      },
      30 * kVblanksPerSecond);
  ASSERT_EQ(why, "stopped") << DemoMachine::log_text();
  m.expect_scene_values();
  EXPECT_EQ(audio_trace_tap_total(0), tap.frames()) << "tap 0 is the rendered output";

  const demo_status s = m.status();
  EXPECT_EQ(s.xa_result, uint32_t(DEMO_AUDIO_STARTED));
  EXPECT_EQ(s.cdda_result, uint32_t(DEMO_AUDIO_STARTED));
  EXPECT_EQ(s.cdda_ends, 1u) << "auto-pause at the end of track 2";
  // Two seconds of track, 150 sectors: a report on every tenth sector of
  // each second (eight a second), none lost since the demo takes each
  // within a frame.
  EXPECT_EQ(s.cdda_reports, 16u);
  EXPECT_GT(s.cd_capture, 400u) << "of 512: the left CD capture buffer holds the track's samples";

  // The movie: 630 Hz (70 samples a period), and nothing of channel 1's
  // 882 Hz.
  ASSERT_GT(k.movie_to, k.movie_from + kRate / 6) << "12 frames";
  const double xa = tone_level(tap.pcm, k.movie_from, k.movie_to, 630.0);
  EXPECT_GT(xa, 500.0) << "630 Hz during the movie";
  EXPECT_LT(tone_level(tap.pcm, k.movie_from, k.movie_to, 600.0), xa / 20);
  EXPECT_LT(tone_level(tap.pcm, k.movie_from, k.movie_to, 660.0), xa / 20);
  EXPECT_LT(tone_level(tap.pcm, k.movie_from, k.movie_to, 882.0), xa / 100) << "the filter keeps channel 1 out";

  // Track 2: 441 Hz (100 samples a period) from half a second into the
  // scene for a second, over the demo's tone (393.75 Hz); nothing of the
  // XA stream, whose leftover the play emptied from the CD ring.
  ASSERT_GT(k.scene_from, 0u);
  ASSERT_GT(k.end_at, k.scene_from + 3 * kRate / 2);
  const size_t t0 = k.scene_from + kRate / 2, t1 = t0 + kRate;
  const double cd = tone_level(tap.pcm, t0, t1, 441.0);
  EXPECT_GT(cd, 2000.0) << "441 Hz during track 2";
  EXPECT_LT(tone_level(tap.pcm, t0, t1, 420.0), cd / 20);
  EXPECT_LT(tone_level(tap.pcm, t0, t1, 463.0), cd / 20);
  EXPECT_LT(tone_level(tap.pcm, t0, t1, 630.0), cd / 100);
  EXPECT_GT(tone_level(tap.pcm, t0, t1, 393.75), 500.0) << "the demo's tone plays on";
  EXPECT_LT(tone_level(tap.pcm, k.end_at + kRate / 10, tap.frames(), 441.0), cd / 100) << "the track ended";

  // The effect's sample ends within a quarter second; the channels still
  // differ after it (the tone and the CD audio are equal on both), as the
  // reverb rings on and dies away.
  ASSERT_GT(k.effect_on, 0u);
  ASSERT_GT(k.effect_off, k.effect_on);
  EXPECT_LT(k.effect_off - k.effect_on, kRate / 3);
  const double tail = side_rms(tap.pcm, k.effect_off, k.effect_off + kRate / 20);
  EXPECT_GT(tail, 20.0) << "a reverb tail after the effect ended";
  EXPECT_LT(side_rms(tap.pcm, k.effect_off + kRate / 4, k.effect_off + kRate / 4 + kRate / 20), tail / 4)
      << "dying away";
}

}  // namespace
