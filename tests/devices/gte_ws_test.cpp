// The perspective transform's widescreen hooks (compression, far-depth
// suppression, dome expansion and sites, SZ3 statistics, the dome probe),
// the geometry-correction cache and speculative sections.
#include <gtest/gtest.h>

#include <cstdint>

#include "core/cpu_state.h"
#include "devices/gte.h"
#include "devices/pgxp.h"

namespace {

constexpr uint32_t kRtps = 0x00080001;  // sf = 1

class GteWsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    gte_set_display_aspect(0, 0);
    gte_ws_set_suppress(0);
    gte_ws_set_far_threshold(900);
    gte_ws_set_dome_expand(0, 0, 0);
    gte_ws_configure_dome_sites(nullptr, 0);
    gte_dome_probe(0, 4000);
    gte_geometry_correction_set(0);
    gte_ws_get_sz_stats(nullptr, nullptr, nullptr, nullptr);
  }

  // V0 = (vx, vy, 0) straight ahead at depth sz with H = sz / 2, so q is
  // 0x8000 and X = vx / 2 (IR1 * q = vx << 15) before OFX.
  static uint32_t project(int vx, int sz, int vy = 0, int32_t ofx = 0, uint32_t ra = 0) {
    CPUState c{};
    gte_write_ctrl(&c, 0, 0x1000);
    gte_write_ctrl(&c, 2, 0x1000);
    gte_write_ctrl(&c, 4, 0x1000);
    gte_write_ctrl(&c, 7, uint32_t(sz));
    gte_write_ctrl(&c, 24, uint32_t(ofx));
    gte_write_ctrl(&c, 26, uint32_t(sz / 2));
    gte_write_data(&c, 0, uint32_t(uint16_t(vx)) | uint32_t(uint16_t(vy)) << 16);
    c.gpr[PSX_REG_RA] = ra;
    gte_execute(&c, kRtps);
    return gte_read_data(&c, 14);
  }
  static int sx(uint32_t word) { return int16_t(word); }
};

TEST_F(GteWsTest, DisplayAspectCompressesScreenX) {
  struct Case {
    int num, den, sz;
    int want_sx;
  } cases[] = {
      {4, 3, 1000, 16},  {16, 9, 1000, 12}, {0, 9, 1000, 16},  {16, -1, 1000, 16},
      {21, 9, 1000, 9},  // 4/7: 16 * 4 / 7 = 9.14
  };
  for (const auto& c : cases) {
    gte_set_display_aspect(c.num, c.den);
    EXPECT_EQ(sx(project(32, c.sz)), c.want_sx) << c.num << ":" << c.den;
  }
}

TEST_F(GteWsTest, SuppressionKeepsFarVerticesFullWidth) {
  gte_set_display_aspect(16, 9);
  EXPECT_EQ(gte_ws_set_suppress(5), 1);
  EXPECT_EQ(gte_ws_get_far_threshold(), 900);
  gte_ws_get_sz_stats(nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(sx(project(32, 898)), 12) << "SZ3 898";
  EXPECT_EQ(sx(project(32, 1800)), 16) << "SZ3 1800";
  int mn = -1, mx = -1, n = -1, far = -1;
  gte_ws_get_sz_stats(&mn, &mx, &n, &far);
  EXPECT_EQ(mn, 898);
  EXPECT_EQ(mx, 1800);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(far, 1);
  gte_ws_get_sz_stats(&mn, &mx, &n, &far);
  EXPECT_EQ(mn, 0) << "no samples";
  EXPECT_EQ(n, 0);
  // The threshold itself counts as far. SZ3 899 needs H below it: 449.
  gte_ws_set_far_threshold(1800);
  EXPECT_EQ(sx(project(32, 1798)), 12);
  EXPECT_EQ(sx(project(32, 1800)), 16);
}

// The threshold edge exactly: SZ3 899 is compressed and 900 is not.
TEST_F(GteWsTest, FarThresholdEdgeAt900) {
  gte_set_display_aspect(16, 9);
  gte_ws_set_suppress(1);
  for (int sz : {899, 900}) {
    const uint32_t word = project(2 * 899, sz);  // q close to 0x8000 either way
    const int full = sx(word);
    gte_ws_set_suppress(0);
    const int compressed = sx(project(2 * 899, sz));
    gte_ws_set_suppress(1);
    if (sz == 899)
      EXPECT_EQ(full, compressed) << "899 is near: compressed";
    else
      EXPECT_NE(full, compressed) << "900 is far: full width";
  }
}

TEST_F(GteWsTest, DomeFactorWidensFarVertices) {
  gte_ws_set_dome_expand(1, 16, 9);  // 48/36
  EXPECT_EQ(sx(project(32, 1000)), 21) << "16 * 48 / 36";
  EXPECT_EQ(sx(project(32, 800)), 16) << "near: unchanged";
  gte_ws_set_dome_expand(1, 4, 3);  // 12 is not less than 12: 1/1
  EXPECT_EQ(sx(project(32, 1000)), 16);
  gte_ws_set_dome_expand(0, 16, 9);
  EXPECT_EQ(sx(project(32, 1000)), 16) << "off";
}

// The caller is the guest's RA at the command: a site is RA - 8 (the call
// instruction), masked to 29 bits. Compression is off for calls from a
// site and the far ones take the dome factor instead.
TEST_F(GteWsTest, DomeCallSitesMatchTheCallersReturnAddress) {
  gte_set_display_aspect(16, 9);
  gte_ws_set_dome_expand(1, 16, 9);
  const uint32_t sites[] = {0x80012340, 0x9FFFFFF8};
  gte_ws_configure_dome_sites(sites, 2);
  EXPECT_EQ(sx(project(32, 800, 0, 0, 0x80012348)), 16) << "from the site, near: full width";
  EXPECT_EQ(sx(project(32, 1000, 0, 0, 0x80012348)), 21) << "from the site, far: dome factor";
  EXPECT_EQ(sx(project(32, 800, 0, 0, 0xA0012348)), 16) << "another segment of the same code";
  EXPECT_EQ(sx(project(32, 800, 0, 0, 0x80012350)), 12) << "another caller: compressed";
  EXPECT_EQ(sx(project(32, 800, 0, 0, 0)), 16) << "RA 0 matches the masked 0x9FFFFFF8";
  gte_ws_configure_dome_sites(sites, 1);
  EXPECT_EQ(sx(project(32, 800, 0, 0, 0)), 12);
  uint32_t many[40];
  for (uint32_t i = 0; i < 40; ++i) many[i] = 0x80020000 + 8 * i;
  gte_ws_configure_dome_sites(many, 40);  // the first 32 are kept
  EXPECT_EQ(sx(project(32, 800, 0, 0, 0x80020000 + 8 * 31 + 8)), 16);
  EXPECT_EQ(sx(project(32, 800, 0, 0, 0x80020000 + 8 * 32 + 8)), 12);
}

TEST_F(GteWsTest, DomeProbeCountsFarProjectionsByCaller) {
  gte_dome_probe(1, 900);
  project(32, 1000, 0, 0, 0x80011000);
  project(32, 1400, 0, 0, 0x80011000);
  project(32, 800, 0, 0, 0x80011000);  // nearer than the threshold
  project(32, 1200, 0, 0, 0x80012000);
  uint32_t addr[4] = {}, count[4] = {};
  int32_t max_sz[4] = {};
  ASSERT_EQ(gte_dome_probe_dump(addr, count, max_sz, 4), 2);
  EXPECT_EQ(addr[0], 0x80011000u);
  EXPECT_EQ(count[0], 2u);
  EXPECT_EQ(max_sz[0], 1400);
  EXPECT_EQ(addr[1], 0x80012000u);
  EXPECT_EQ(gte_dome_probe_dump(addr, count, max_sz, 1), 1);
  EXPECT_EQ(gte_dome_probe_dump(addr, count, max_sz, 0), 0);
  // Off keeps the buckets; 48 callers fill them and a 49th is not recorded.
  gte_dome_probe(0, 0);
  EXPECT_EQ(gte_dome_probe_dump(addr, count, max_sz, 4), 2);
  gte_dome_probe(1, 0);
  EXPECT_EQ(gte_dome_probe_dump(addr, count, max_sz, 4), 0) << "on empties the buckets";
  for (uint32_t i = 0; i <= 48; ++i) project(32, 1000, 0, 0, 0x80030000 + 8 * i);
  uint32_t all[64];
  ASSERT_EQ(gte_dome_probe_dump(all, nullptr, nullptr, 64), 48);
  EXPECT_EQ(all[47], 0x80030000u + 8 * 47);
}

TEST_F(GteWsTest, GeometryCacheRecordsPrecisePositions) {
  gte_geometry_correction_set(1);
  ASSERT_EQ(gte_geometry_correction_enabled(), 1);
  const uint32_t word = project(33, 1000, 20, 0x4000);  // X 16.5 + 0.25
  ASSERT_EQ(word, 0x000A0010u);
  int32_t x = 0, y = 0;
  ASSERT_EQ(gte_geometry_correction_lookup(word, &x, &y), 1);
  EXPECT_EQ(x, 0x10C000);
  EXPECT_EQ(y, 0xA0000);
  EXPECT_EQ(gte_geometry_correction_hits(), 1);
  EXPECT_EQ(gte_geometry_correction_lookup(0x000A0011, &x, &y), 0) << "never projected";

  // The saturated edge is not recorded.
  const uint32_t edge = project(4000, 1000);
  ASSERT_EQ(sx(edge), 1023);
  EXPECT_EQ(gte_geometry_correction_lookup(edge, &x, &y), 0);

  // Another precise position for the same word: ambiguous from now on.
  ASSERT_EQ(project(33, 1000, 20, 0x6000), word);
  EXPECT_EQ(gte_geometry_correction_lookup(word, &x, &y), 0);
  EXPECT_EQ(project(33, 1000, 20, 0x4000), word);
  EXPECT_EQ(gte_geometry_correction_lookup(word, &x, &y), 0) << "still ambiguous";
  uint32_t lookups = 0, hits = 0, stale = 0, ambiguous = 0;
  gte_geometry_correction_stats(&lookups, &hits, &stale, &ambiguous);
  EXPECT_EQ(lookups, 5u);
  EXPECT_EQ(hits, 1u);
  EXPECT_EQ(stale, 2u);
  EXPECT_EQ(ambiguous, 2u);
  gte_geometry_correction_stats(nullptr, nullptr, nullptr, nullptr);

  // Enabling again keeps the cache but starts a generation: stale.
  gte_geometry_correction_set(1);
  EXPECT_EQ(gte_geometry_correction_lookup(word, &x, &y), 0);
  gte_geometry_correction_stats(&lookups, &hits, &stale, &ambiguous);
  EXPECT_EQ(lookups, 1u);
  EXPECT_EQ(stale, 1u);
  project(33, 1000, 20, 0x4000);
  EXPECT_EQ(gte_geometry_correction_lookup(word, &x, &y), 1) << "a new generation records afresh";

  gte_geometry_correction_set(0);
  EXPECT_EQ(gte_geometry_correction_lookup(word, &x, &y), 0) << "off";
}

TEST_F(GteWsTest, SpeculativeSectionsDeferTheGenerationStep) {
  gte_geometry_correction_set(1);
  const uint32_t word = project(33, 1000, 20);
  int32_t x = 0, y = 0;
  const uint32_t gen = pgxp_test_generation();
  gte_precision_speculative_begin();
  gte_precision_speculative_begin();
  EXPECT_EQ(gte_geometry_correction_lookup(word, &x, &y), 0) << "refused inside";
  gte_precision_timeline_invalidate();
  gte_precision_speculative_end();
  EXPECT_EQ(pgxp_test_suppress_depth(), 1);
  gte_precision_speculative_end();
  EXPECT_EQ(pgxp_test_suppress_depth(), 0);
  gte_precision_speculative_end();  // none open: nothing
  EXPECT_EQ(pgxp_test_suppress_depth(), 0);
  EXPECT_EQ(pgxp_test_generation(), gen + 1) << "the shadows stepped once at the end";
  EXPECT_EQ(gte_geometry_correction_lookup(word, &x, &y), 0) << "the cache stepped too";

  // A projection inside a section is not recorded.
  gte_precision_speculative_begin();
  project(33, 1000, 20);
  gte_precision_speculative_end();
  EXPECT_EQ(gte_geometry_correction_lookup(word, &x, &y), 0);
  // Outside one, an invalidation steps at once.
  project(33, 1000, 20);
  gte_precision_timeline_invalidate();
  EXPECT_EQ(gte_geometry_correction_lookup(word, &x, &y), 0);
}

TEST_F(GteWsTest, NclipWithoutPreciseShadowsKeepsTheNativeSign) {
  EXPECT_EQ(gte_nclip_precise_bltz(0x80000000u), 1);
  EXPECT_EQ(gte_nclip_precise_bltz(5), 0);
  char buf[8] = "x";
  EXPECT_EQ(gte_rtp_ring_dump_json(buf, sizeof buf), 0);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(gte_fstat_dump_json(nullptr, 0), 0);
  EXPECT_EQ(gte_rtp_ring_total() + gte_latch_total() + gte_intpl_ring_total(), 0u);
}

}  // namespace
