// End to end: the demo disc made into a CHD by chdman (its default CD
// codecs) boots like the .cue: the BIOS built here reads SYSTEM.CNF and the
// EXE from it, the demo reads DEMO.DAT (status block: cd_result, size and
// checksum) and plays CD-DA track 2, whose 441 Hz tone is in the SPU's output.
#include <gtest/gtest.h>

#include <string>

#include "disc/audio_trace.h"
#include "support/chdman.h"
#include "support/demo_machine.h"
#include "support/spu_tap.h"
#include "support/temp_dir.h"

namespace {

using namespace kvtest;

TEST(DemoChdE2e, BootsToTheEntryReadsDemoDatAndPlaysTrackTwo) {
  TempDir dir;
  const std::string chd = (dir / "demo_disc.chd").string();
  ASSERT_TRUE(chdman_createcd(kDemoDir + "demo_disc.cue", chd, ""))
      << "chdman (package mame-tools) must be installed";
  DemoMachine m;
  DemoOptions o;
  o.image = chd.c_str();
  ASSERT_NO_FATAL_FAILURE(m.start(o));
  audio_trace_init();
  SpuTap tap;
  size_t scene_from = 0, end_at = 0;
  const std::string why = m.run(
      [&](DemoMachine& d) {
        tap.pump();
        const demo_status s = d.status();
        if (s.phase == DEMO_PHASE_SCENE && !scene_from) scene_from = tap.frames();
        d.skip_title([](bool on) { sio_set_pad_state(on ? uint16_t(~kPadStart) : kPadNone); }, 0);
        if (s.cdda_ends && !end_at) end_at = tap.frames();
        return end_at != 0;
      },
      30 * kVblanksPerSecond);
  ASSERT_EQ(why, "stopped") << DemoMachine::log_text();
  EXPECT_TRUE(m.entry_seen());
  m.expect_scene_values();  // cd_result 1, DEMO.DAT's size and checksum
  const demo_status s = m.status();
  EXPECT_EQ(s.cdda_result, uint32_t(DEMO_AUDIO_STARTED));

  constexpr size_t kRate = 44100;
  ASSERT_GT(end_at, scene_from + 3 * kRate / 2);
  const size_t t0 = scene_from + kRate / 2, t1 = t0 + kRate;
  const double cd = tone_level(tap.pcm, t0, t1, 441.0);
  EXPECT_GT(cd, 2000.0) << "441 Hz during track 2";
  EXPECT_LT(tone_level(tap.pcm, t0, t1, 420.0), cd / 20);
  EXPECT_LT(tone_level(tap.pcm, t0, t1, 463.0), cd / 20);
}

}  // namespace
