/*
 * Drives the frame-timing ring with a fake clock and checks the JSON text it produces. The frame()
 * helper begins a frame and stamps marks 1, 2 and 3, which come out as paced, swap_begin and
 * swap_end; a mark left out stands for a frame that was not paced or not shown. The clock is moved
 * by hand, in nanoseconds, so the expected averages and percentiles are exact. The ring is global,
 * hence the reset before and after a test.
 */
#include "host/latency_ring.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/fake_clock.h"
#include "support/python3.h"
#include "support/temp_dir.h"

namespace {

class LatencyRing : public ::testing::Test {
 protected:
  void SetUp() override {
    latency_ring_reset();
    fake_.clock.step = 0;  // only the test moves the clock
  }
  void TearDown() override { latency_ring_reset(); }
  // One frame: input, then optionally paced and a swap, 1 ms apart.
  void frame(bool paced, bool swapped) {
    latency_ring_frame_begin();
    fake_.clock.now += 1000000;
    if (paced) latency_ring_mark(1);
    fake_.clock.now += 1000000;
    if (swapped) {
      latency_ring_mark(2);
      fake_.clock.now += 500000;
      latency_ring_mark(3);
    } else {
      fake_.clock.now += 500000;
    }
    fake_.clock.now += 14000000;
  }
  std::string summary(int frames) {
    char buf[4096];
    const size_t n = latency_ring_summary_json(buf, sizeof buf, frames);
    // The returned length leaves out the terminating NUL.
    EXPECT_EQ(n, std::string(buf).size());
    return buf;
  }
  kvtest::ScopedFakeClock fake_;
};

TEST_F(LatencyRing, HeadlessFramesHaveNoSwapStatistics) {
  for (int i = 0; i < 50; ++i) frame(false, false);
  const std::string s = summary(0);
  // rfind with position 0 tests for a prefix.
  EXPECT_EQ(s.rfind("{\"backend\":\"software\",\"present_mode\":0,\"frames\":50,", 0), 0u) << s;
  EXPECT_NE(s.find("\"input_to_swap\":{\"mean_us\":0.0,\"min_us\":0.0,\"max_us\":0.0,\"p50_us\":0.0,\"p95_us\":0.0,\"n\":0}"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find("\"swap_block\":{\"mean_us\":0.0,\"min_us\":0.0,\"max_us\":0.0,\"p50_us\":0.0,\"p95_us\":0.0,\"n\":0}"),
            std::string::npos);
  EXPECT_NE(s.find("\"frame_period\":{"), std::string::npos);
  EXPECT_NE(s.find("\"n\":49}"), std::string::npos) << "49 periods between 50 inputs";
}

TEST_F(LatencyRing, SkippedFramesCountForThePeriodOnly) {
  // Frames 0, 2, 4, 6 and 8 swap, giving 5 swap samples; all 10 are paced, and 10 inputs give 9
  // periods.
  for (int i = 0; i < 10; ++i) frame(true, i % 2 == 0);  // odd frames skipped by fast forward
  latency_ring_set_backend("opengl");
  latency_ring_set_present_mode(1);
  const std::string s = summary(10);
  EXPECT_EQ(s.rfind("{\"backend\":\"opengl\",\"present_mode\":1,\"frames\":10,", 0), 0u) << s;
  EXPECT_NE(s.find("\"frame_period\":{\"mean_us\":16500.0,\"min_us\":16500.0,\"max_us\":16500.0,\"p50_us\":16500.0,"
                   "\"p95_us\":16500.0,\"n\":9}"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find("\"input_to_swap\":{\"mean_us\":2000.0,\"min_us\":2000.0,\"max_us\":2000.0,\"p50_us\":2000.0,"
                   "\"p95_us\":2000.0,\"n\":5}"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find("\"swap_block\":{\"mean_us\":500.0"), std::string::npos);
  EXPECT_NE(s.find("\"input_to_paced\":{\"mean_us\":1000.0,\"min_us\":1000.0,\"max_us\":1000.0,\"p50_us\":1000.0,"
                   "\"p95_us\":1000.0,\"n\":10}"),
            std::string::npos);
}

TEST_F(LatencyRing, RequestsCoverAtMostTheRing) {
  // More frames than the ring holds: the frame count still reads 10000, but the statistics stop at
  // 4096 samples.
  for (int i = 0; i < 10000; ++i) frame(true, true);
  const std::string s = summary(10000);
  EXPECT_NE(s.find("\"frames\":10000,"), std::string::npos);
  EXPECT_NE(s.find("\"input_to_swap\":{\"mean_us\":2000.0,\"min_us\":2000.0,\"max_us\":2000.0,\"p50_us\":2000.0,"
                   "\"p95_us\":2000.0,\"n\":4096}"),
            std::string::npos)
      << s;
}

TEST_F(LatencyRing, DumpIsRelativeToTheFirstInputAndMarksMissingStamps) {
  frame(true, true);
  frame(false, false);
  char buf[1024];
  latency_ring_dump_json(buf, sizeof buf, 0);
  // Times are in microseconds from frame 0's input, so frame 1 begins at 16500. A missing stamp is
  // -1.0 because 0.0 is a real time.
  EXPECT_STREQ(buf,
               "[{\"f\":0,\"input\":0.0,\"paced\":1000.0,\"swap_begin\":2000.0,\"swap_end\":2500.0},"
               "{\"f\":1,\"input\":16500.0,\"paced\":-1.0,\"swap_begin\":-1.0,\"swap_end\":-1.0}]");
}

TEST_F(LatencyRing, SmallBuffersNeverReportMoreThanWritten) {
  for (int i = 0; i < 300; ++i) frame(true, true);
  char buf[64];
  // 64 bytes hold 63 characters and the NUL. The summary fills them, while the dump is only
  // required not to claim more.
  EXPECT_EQ(latency_ring_summary_json(buf, sizeof buf, 0), 63u);
  EXPECT_EQ(std::string(buf).size(), 63u);
  EXPECT_LE(latency_ring_dump_json(buf, sizeof buf, 0), 63u);
  EXPECT_EQ(latency_ring_summary_json(buf, 0, 0), 0u);
  char big[1 << 16];
  const size_t n = latency_ring_dump_json(big, sizeof big, 4096);
  EXPECT_EQ(n, std::string(big).size());
  EXPECT_EQ(big[n - 1], ']');
}

TEST_F(LatencyRing, SummaryAndDumpAreValidJson) {
  // The two conditions give all four mixes of paced and swapped, so missing stamps also pass
  // through the parser.
  for (int i = 0; i < 300; ++i) frame(i % 3 != 0, i % 2 == 0);
  const kvtest::TempDir dir;
  for (int which = 0; which < 2; ++which) {
    char buf[1 << 16];
    if (which == 0)
      latency_ring_summary_json(buf, sizeof buf, 0);
    else
      latency_ring_dump_json(buf, sizeof buf, 0);
    const std::string path = (dir / "latency_ring.json").string();
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(buf, f);
    std::fclose(f);
    const std::string cmd = "'" + kvtest::python3_program() + "' -m json.tool '" + path + "' > /dev/null";
    // json.tool exits with 0 only when the text parses.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << buf;
  }
}

}  // namespace
