// NCLIP's precise sign: taken from the screen-register shadows when precise
// NCLIP is on for the frame, beside the native MAC0, which stays the result.
#include <gtest/gtest.h>

#include <cstdint>

#include "core/cpu_state.h"
#include "devices/gte.h"
#include "devices/pgxp.h"
#include "gpu/ws_fixture.h"

namespace {

constexpr uint32_t kNclip = 0x1400006;

class GteNclipTest : public kvtest::WsTest {
 protected:
  void TearDown() override {
    gpu_ws_set_precise_nclip(0);
    WsTest::TearDown();
  }
  // Three collinear screen words (native MAC0 0) whose shadows put the
  // third corner y3 (16.16) off the line; a missing shadow when `seed_all`
  // is false.
  static int32_t nclip(int32_t y3, bool seed_all = true) {
    CPUState c{};
    const uint32_t words[3] = {0x00000000, 0x0000000A, 0x00000014};
    for (uint32_t i = 0; i < 3; ++i) gte_write_data(&c, 12 + i, words[i]);
    for (uint32_t i = 0; i < (seed_all ? 3u : 2u); ++i)
      pgxp_test_seed_gte_sxy(i, words[i], int32_t(10 * i) << 16, i == 2 ? y3 : 0, 0, 1);
    gte_execute(&c, kNclip);
    return int32_t(gte_read_data(&c, 24));
  }
};

TEST_F(GteNclipTest, PreciseSignAnswersTheBranchOnMac0) {
  squash(16, 9);
  gpu_ws_set_precise_nclip(1);
  ASSERT_EQ(gpu_ws_precise_nclip_enabled(), 1);
  ASSERT_EQ(pgxp_enabled(), 1);
  uint64_t hits0 = 0, fall0 = 0, dis0 = 0, hits = 0, fall = 0, dis = 0;
  gte_nclip_precise_stats(&hits0, &fall0, &dis0);

  struct Case {
    const char* name;
    int32_t y3;
    bool seed_all;
    int bltz;  // for MAC0 = 0
  } cases[] = {
      {"third corner half a pixel below: positive", 0x8000, true, 0},
      {"half a pixel above: negative although MAC0 is 0", -0x8000, true, 1},
      {"on the line: zero", 0, true, 0},
      {"a missing shadow: the native sign", -0x8000, false, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nclip(c.y3, c.seed_all), 0) << c.name << ": MAC0 stays native";
    EXPECT_EQ(gte_nclip_precise_bltz(0), c.bltz) << c.name;
    EXPECT_EQ(gte_nclip_precise_bltz(0x80000000u), 1) << c.name << ": another value keeps its own sign";
  }
  gte_nclip_precise_stats(&hits, &fall, &dis);
  EXPECT_EQ(hits - hits0, 3u);
  EXPECT_EQ(fall - fall0, 1u);
  EXPECT_EQ(dis - dis0, 2u) << "positive and negative against MAC0 0";
}

TEST_F(GteNclipTest, NothingWhenPreciseNclipIsOff) {
  gpu_ws_set_precise_nclip(0);
  gte_geometry_correction_set(1);  // PGXP on for another reason
  uint64_t hits0 = 0, fall0 = 0, hits = 0, fall = 0;
  gte_nclip_precise_stats(&hits0, &fall0, nullptr);
  nclip(-0x8000);
  EXPECT_EQ(gte_nclip_precise_bltz(0), 0);
  gte_nclip_precise_stats(&hits, &fall, nullptr);
  EXPECT_EQ(hits, hits0);
  EXPECT_EQ(fall, fall0);
}

}  // namespace
