// End to end: sub-pixel precision and screen-X compression through guest
// code booted by the BIOS built from source.
//  - The precision test program (guest/tests/pgxp) projects a triangle
//    between pixels, moves the screen words into its packet through
//    registers, RAM, SW/LW and SWC2, and draws it by DMA. With PGXP on (by
//    geometry correction) the GPU's precise setup finds a shadow for all
//    three vertices; with it off the GPU draws the native words only.
//  - The demo's GTE probe with the GTE set to 16:9 equals the reference
//    model's checksum with screen X compressed by 3/4.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/memory.h"
#include "devices/gte.h"
#include "devices/pgxp.h"
#include "support/demo_machine.h"

extern "C" {
#include "guest/lib/result.h"
#include "guest/tests/gte/gte_ref.h"
#include "guest/tests/pgxp/scene.h"
}

namespace {

using kvtest::DemoMachine;

const std::string kDir = std::string(KV_BUILD_DIR) + "/guest/tests/";

// SXY0-SXY2 of the program's projection, by the reference model.
std::vector<uint32_t> expected_words() {
  gte_ref g;
  std::memset(&g, 0, sizeof g);
  gte_ref_write_ctrl(&g, 0, 0x1000);
  gte_ref_write_ctrl(&g, 2, 0x1000);
  gte_ref_write_ctrl(&g, 4, 0x1000);
  gte_ref_write_ctrl(&g, 7, PGXP_TRZ);
  gte_ref_write_ctrl(&g, 24, PGXP_OFX);
  gte_ref_write_ctrl(&g, 25, PGXP_OFY);
  gte_ref_write_ctrl(&g, 26, PGXP_H);
  for (int i = 0; i < 3; ++i) {
    gte_ref_write_data(&g, 2 * i,
                       uint32_t(uint16_t(pgxp_vertices[i][0])) | uint32_t(uint16_t(pgxp_vertices[i][1])) << 16);
    gte_ref_write_data(&g, 2 * i + 1, uint16_t(pgxp_vertices[i][2]));
  }
  gte_ref_execute(&g, 0x0280030);
  return {gte_ref_read_data(&g, 12), gte_ref_read_data(&g, 13), gte_ref_read_data(&g, 14), 0};
}

struct ProgramRun {
  bool went = false;
  PgxpStats before{}, after{};
  std::vector<uint32_t> words;
};

class GtePrecisionE2e : public ::testing::Test {
 protected:
  void TearDown() override {
    gte_geometry_correction_set(0);
    pgxp_set_tolerance(0.5f);
    gte_set_display_aspect(4, 3);
  }

  // Boots the program; once it runs, lets it draw and takes the counters
  // on either side of the draw. "done", or why the run ended.
  static std::string run_program(ProgramRun& r) {
    DemoMachine m;
    kvtest::DemoOptions o;
    o.dir = kDir;
    o.exe = "test_pgxp.exe";
    o.image = "test_pgxp_disc.cue";
    m.start(o);
    if (::testing::Test::HasFatalFailure()) return "start";
    uint8_t* ram = memory_get_ram_ptr();
    std::memset(ram + RESULT_BLOCK_PHYS, 0, 16);
    std::memset(ram + PGXP_GO_PHYS, 0, 4);
    const std::string why = m.run(
        [&r, ram](DemoMachine&) {
          const auto* res = reinterpret_cast<const result_block*>(ram + RESULT_BLOCK_PHYS);
          if (res->magic != RESULT_MAGIC || res->program != RESULT_ID('P', 'G', 'X', 'P')) return false;
          if (!r.went) {
            pgxp_get_stats(&r.before);
            const uint32_t go = 1;
            std::memcpy(ram + PGXP_GO_PHYS, &go, 4);
            r.went = true;
            return false;
          }
          if (res->state != RESULT_DONE) return false;
          pgxp_get_stats(&r.after);
          r.words.assign(res->words, res->words + res->count);
          return true;
        },
        20 * kvtest::kVblanksPerSecond);
    EXPECT_TRUE(r.went);
    return why == "stopped" ? "done" : why + "\n" + DemoMachine::log_text();
  }
};

TEST_F(GtePrecisionE2e, PreciseSetupFindsShadowsForAllThreeVertices) {
  gte_geometry_correction_set(1);
  ASSERT_EQ(pgxp_enabled(), 1);
  pgxp_set_tolerance(-1.0f);  // every sub-pixel position counts, whatever its fraction
  ProgramRun r;
  ASSERT_EQ(run_program(r), "done");
  EXPECT_EQ(r.words, expected_words());
  const PgxpStats& a = r.before;
  const PgxpStats& b = r.after;
  EXPECT_EQ(b.produced - a.produced, 3u) << "one RTPT";
  EXPECT_EQ(b.swc2_stores - a.swc2_stores, 2u) << "SXY0 and SXY2";
  EXPECT_EQ(b.lookups - a.lookups, 3u) << "one triangle";
  EXPECT_EQ(b.dataflow_hit - a.dataflow_hit, 3u) << "all three from the shadows";
  EXPECT_EQ(b.w_valid - a.w_valid, 3u);
  EXPECT_EQ(b.native - a.native, 0u);
}

TEST_F(GtePrecisionE2e, WithoutPgxpTheTriangleIsNative) {
  gte_geometry_correction_set(0);
  ASSERT_EQ(pgxp_enabled(), 0);
  ProgramRun r;
  ASSERT_EQ(run_program(r), "done");
  EXPECT_EQ(r.words, expected_words());
  EXPECT_EQ(r.after.produced, r.before.produced);
  EXPECT_EQ(r.after.lookups, r.before.lookups) << "the GPU does not ask";
  EXPECT_EQ(r.after.dataflow_hit, r.before.dataflow_hit);
}

TEST_F(GtePrecisionE2e, DemoProbeAtSixteenByNineIsCompressedByThreeQuarters) {
  gte_set_display_aspect(16, 9);
  DemoMachine m;
  ASSERT_NO_FATAL_FAILURE(m.start());
  const std::string why =
      m.run([](DemoMachine& d) { return d.status().phase >= DEMO_PHASE_TITLE; }, 20 * kvtest::kVblanksPerSecond);
  ASSERT_EQ(why, "stopped") << DemoMachine::log_text();
  const uint32_t narrow = demo_expected::gte_probe(nullptr);
  const uint32_t wide = demo_expected::gte_probe(nullptr, 3, 4);
  ASSERT_NE(wide, narrow);
  EXPECT_EQ(m.status().gte_probe, wide);
}

}  // namespace
