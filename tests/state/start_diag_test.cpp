/*
 * Tests the Start-button diagnostics: seven environment switches with their announcements, and the
 * two stderr logs that two of them turn on. A query reads its variable once and keeps the answer
 * until psx_start_diag_reset_for_test(), so a test that changes a variable must reset before it
 * queries again. The fixture begins each test with all seven variables unset and the kept answers
 * dropped. The log tests then capture stderr, blank the clock value and compare whole lines,
 * including the running number n.
 */
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "state/netplay_input_hist.h"
#include "support/scoped_env.h"

using kvtest::ScopedEnv;

namespace {

const char* const kStartVars[] = {
    "PSX_START_BISECT",          "PSX_START_BISECT_NO_GC_UPDATE_IN_ADMIT",
    "PSX_START_BISECT_NO_TIPHOLD_CAPTURE", "PSX_START_BISECT_NO_CATCHUP",
    "PSX_START_BISECT_NO_REPLAY_PRODUCE",  "PSX_START_BISECT_SPIN",
    "PSX_START_CONSUMER",
};

class StartDiag : public ::testing::Test {
 protected:
  void SetUp() override {
    // Unset before the reset, so that a value from the surrounding shell cannot turn a switch on.
    // The entries must live as long as the test, hence the member that TearDown clears.
    for (const char* v : kStartVars) cleared.emplace_back(std::make_unique<ScopedEnv>(v, nullptr));
    psx_start_diag_reset_for_test();
  }
  void TearDown() override {
    psx_start_diag_reset_for_test();
    cleared.clear();
  }
  std::vector<std::unique_ptr<ScopedEnv>> cleared;
};

// The host clock varies; compare lines with its value blanked.
std::string without_wall_ms(const std::string& s) {
  // Only digits are replaced, so a negative or missing time would still fail the comparison.
  return std::regex_replace(s, std::regex("wall_ms=[0-9]+"), "wall_ms=T");
}

}  // namespace

TEST_F(StartDiag, SwitchesAreOnOnlyForExactlyOneAndAnnounceOnce) {
  struct Switch {
    const char* var;
    int (*query)();
    const char* line;
  };
  const Switch switches[] = {
      {"PSX_START_BISECT", psx_start_bisect_enabled,
       "kestrovan: start-bisect ON (PSX_START_BISECT=1 — every SDL/cap/stage/sio Start sample; "
       "hold Start 1s offline + online; compare streams)\n"},
      {"PSX_START_BISECT_NO_GC_UPDATE_IN_ADMIT", psx_start_bisect_no_gc_update_in_admit,
       "kestrovan: start-bisect NO GameControllerUpdate in admit spin\n"},
      {"PSX_START_BISECT_NO_TIPHOLD_CAPTURE", psx_start_bisect_no_tiphold_capture,
       "kestrovan: start-bisect NO TipHold capture refresh\n"},
      {"PSX_START_BISECT_NO_CATCHUP", psx_start_bisect_no_catchup,
       "kestrovan: start-bisect NO catch-up budget\n"},
      {"PSX_START_BISECT_NO_REPLAY_PRODUCE", psx_start_bisect_no_replay_produce,
       "kestrovan: start-bisect NO Replay tip produce\n"},
      {"PSX_START_BISECT_SPIN", psx_start_bisect_spin_log, ""},
      {"PSX_START_CONSUMER", psx_start_consumer_enabled,
       "kestrovan: start-consumer ON (PSX_START_CONSUMER=1 — per-sim Start bit at SIO apply; "
       "hold Start offline + online; compare game-visible timelines)\n"},
  };
  // The near misses rule out looser parsing: trimming would accept "1 " and " 1", a look at the
  // first character alone would accept "11".
  const char* const off_values[] = {nullptr, "", "0", "1 ", " 1", "true", "11"};
  for (const Switch& s : switches) {
    SCOPED_TRACE(s.var);
    for (const char* v : off_values) {
      SCOPED_TRACE(v ? v : "(unset)");
      psx_start_diag_reset_for_test();
      ScopedEnv env(s.var, v);
      testing::internal::CaptureStderr();
      EXPECT_EQ(s.query(), 0);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    // Drops the "off" answer kept from the last pass of the loop; without this the value "1" would
    // not be read.
    psx_start_diag_reset_for_test();
    {
      ScopedEnv env(s.var, "1");
      testing::internal::CaptureStderr();
      EXPECT_EQ(s.query(), 1);
      // The second query must answer 1 and print nothing, since the whole capture is compared with
      // a single announcement.
      EXPECT_EQ(s.query(), 1);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), s.line);
    }
    // Read once: a later change of the variable is not seen.
    EXPECT_EQ(s.query(), 1);
  }
}

TEST_F(StartDiag, BisectLines) {
  testing::internal::CaptureStderr();
  psx_start_bisect_log("offline", 7, 1, 0, -1, 1, 1, 0, 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "off: nothing";

  psx_start_diag_reset_for_test();
  ScopedEnv env("PSX_START_BISECT", "1");
  psx_start_bisect_enabled();  // the announcement is not part of this check
  testing::internal::CaptureStderr();
  psx_start_bisect_log("offline", 7, 1, 0, -1, 1, 1, 0, 1);
  // Negative values print as na for sdl and sio, other nonzero ones as 1: -5 gives sdl=na, 3 gives
  // cap=1, 4 gives latch=1 and 2 gives tip_hold=1. A null path prints as "?".
  psx_start_bisect_log(nullptr, 8, -5, 3, 0, -1, 4, 2, 0);
  EXPECT_EQ(without_wall_ms(testing::internal::GetCapturedStderr()),
            "kestrovan: start-bisect n=1 mode=offline path=offline wall_ms=T sim=7 sdl=1 cap=0 "
            "deb=na sio=1 latch=1 tip_hold=0 resim=1\n"
            "kestrovan: start-bisect n=2 mode=offline path=? wall_ms=T sim=8 sdl=na cap=1 deb=0 "
            "sio=na latch=1 tip_hold=1 resim=0\n");
}

TEST_F(StartDiag, ConsumerFramesCountFromOneOnlyWhenOn) {
  EXPECT_EQ(psx_start_consumer_offline_frame(), 0u);
  EXPECT_EQ(psx_start_consumer_offline_frame(), 0u);
  psx_start_diag_reset_for_test();
  ScopedEnv env("PSX_START_CONSUMER", "1");
  testing::internal::CaptureStderr();
  EXPECT_EQ(psx_start_consumer_offline_frame(), 1u);
  EXPECT_EQ(psx_start_consumer_offline_frame(), 2u);
  EXPECT_EQ(psx_start_consumer_offline_frame(), 3u);
  testing::internal::GetCapturedStderr();
}

TEST_F(StartDiag, ConsumerNotesLogStartEdges) {
  struct Note {
    int slot;
    uint32_t tick;
    uint16_t buttons;
    const char* line;  // expected output, "" for none
  };
  // Start is bit 0x0008 and 0 means pressed, so 0xFFF7 is down and 0xBFFF is up. A slot logs when
  // its tick or its Start state changes: the third row keeps tick 1 but goes down. A slot's first
  // note has no earlier state, so slot 1 begins with edge=- although Start is down. Notes that
  // print nothing do not advance n.
  const Note notes[] = {
      {0, 1, 0xFFFF, "n=1 mode=offline sim=1 slot=0 start=0 edge=- buttons=ffff"},
      {0, 1, 0xFFFF, ""},  // same tick, no change
      {0, 1, 0xFFF7, "n=2 mode=offline sim=1 slot=0 start=1 edge=↓ buttons=fff7"},
      {0, 2, 0xFFF7, "n=3 mode=offline sim=2 slot=0 start=1 edge=- buttons=fff7"},
      {0, 2, 0xFFF7, ""},
      {0, 3, 0xBFFF, "n=4 mode=offline sim=3 slot=0 start=0 edge=↑ buttons=bfff"},
      {1, 3, 0x0000, "n=5 mode=offline sim=3 slot=1 start=1 edge=- buttons=0000"},
      {2, 3, 0xFFF7, ""},   // only slots 0 and 1
      {-1, 3, 0xFFF7, ""},
      {1, 3, 0x0008, "n=6 mode=offline sim=3 slot=1 start=0 edge=↑ buttons=0008"},
  };
  // Off: nothing at all.
  testing::internal::CaptureStderr();
  for (const Note& n : notes) psx_start_consumer_note(n.slot, n.tick, n.buttons);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  psx_start_diag_reset_for_test();
  ScopedEnv env("PSX_START_CONSUMER", "1");
  // Gets the announcement out of the way, or it would land in the capture of the first note.
  psx_start_consumer_enabled();
  for (const Note& n : notes) {
    SCOPED_TRACE(std::to_string(n.slot) + "/" + std::to_string(n.tick));
    testing::internal::CaptureStderr();
    psx_start_consumer_note(n.slot, n.tick, n.buttons);
    std::string out = without_wall_ms(testing::internal::GetCapturedStderr());
    if (n.line[0] == '\0')
      EXPECT_EQ(out, "");
    else
      EXPECT_EQ(out, std::string("kestrovan: start-consumer ") + n.line + " wall_ms=T resim=0\n");
  }
}
