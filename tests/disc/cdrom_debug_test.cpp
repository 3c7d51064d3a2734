// The drive's own records: every register access in the event trace and
// every executed or queued command in the command history, with the drive's
// state; the statistics window over the timing records and the warm-route
// fragment.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cdrom_drive_test.h"
#include "core/interrupts.h"
#include "disc/cdrom_debug.h"
#include "disc/cdrom_speed.h"

namespace {

using namespace cdrom_test;

class CdromRecords : public DriveTest {
 protected:
  void SetUp() override {
    reset_drive(KV_DISC_SINGLE_CUE);
    cdrom_debug_clear_trace();
    cdrom_debug_clear_command_history();
  }
  void TearDown() override {
    cdrom_shutdown();
    i_stat = 0;
  }
  static void ack() {
    DriveTest::ack();
    i_stat = 0;
  }
  // The value of one numeric member of a JSON fragment ("" when absent).
  static std::string member(const std::string& json, const std::string& key) {
    const std::string k = "\"" + key + "\":";
    const size_t at = json.find(k);
    if (at == std::string::npos) return "";
    const size_t from = at + k.size();
    return json.substr(from, json.find_first_of(",]", from) - from);
  }
  static std::string timing_json() {
    char buf[4096];
    const int n = cdrom_timing_stats_json(buf, int(sizeof buf));
    EXPECT_EQ(size_t(n), std::strlen(buf));
    return buf;
  }
};

TEST_F(CdromRecords, RegisterAccessesAndCommandsAreRecorded) {
  command(0x02, {0x00, 0x02, 0x16});  // set location 00:02:16
  const CdTraceEntry* trace = nullptr;
  const uint64_t n = cdrom_debug_get_trace(&trace);
  // Index write, three parameter writes, the command write and its 'C'.
  ASSERT_EQ(n, 6u);
  const char kinds[] = {'W', 'W', 'W', 'W', 'W', 'C'};
  for (uint64_t i = 0; i < n; ++i) {
    EXPECT_EQ(trace[i].kind, kinds[i]) << i;
    EXPECT_EQ(trace[i].seq, i);
  }
  EXPECT_EQ(trace[1].addr, kReg2);
  EXPECT_EQ(trace[3].val, 0x16u);
  EXPECT_EQ(trace[3].param, 2u) << "state before the write acts";
  EXPECT_EQ(trace[5].val, 0x02u);

  const uint8_t f = flag();
  ASSERT_EQ(cdrom_debug_get_trace(&trace), 8u) << "index write, then the flag read";
  EXPECT_EQ(trace[7].kind, 'R');
  EXPECT_EQ(trace[7].val & 7u, f);
  EXPECT_EQ(trace[7].addr, kReg3);

  const CdCommandHistoryEntry* hist = nullptr;
  ASSERT_EQ(cdrom_debug_get_command_history(&hist), 1u);
  EXPECT_EQ(hist[0].kind, 'C');
  EXPECT_EQ(hist[0].cmd, 0x02);
  EXPECT_EQ(hist[0].param_count, 3);
  EXPECT_EQ(hist[0].params[2], 0x16);
  EXPECT_EQ(hist[0].seek_msf[2], 16) << "recorded after the command ran";
}

TEST_F(CdromRecords, QueuedCommandIsRecordedWhenQueuedAndWhenItRuns) {
  command(0x01);  // its acknowledge stays unacknowledged
  command(0x02, {0x00, 0x02, 0x16});
  const CdCommandHistoryEntry* hist = nullptr;
  ASSERT_EQ(cdrom_debug_get_command_history(&hist), 2u);
  EXPECT_EQ(hist[1].kind, 'Q');
  EXPECT_EQ(hist[1].cmd, 0x02);
  EXPECT_EQ(hist[1].param_count, 3);
  EXPECT_EQ(hist[1].queued, 1);
  const CdTraceEntry* trace = nullptr;
  const uint64_t n = cdrom_debug_get_trace(&trace);
  EXPECT_EQ(trace[n - 1].kind, 'Q');
  EXPECT_EQ(trace[n - 1].val, 0x02u);

  ack();
  ASSERT_EQ(cdrom_debug_get_command_history(&hist), 3u);
  EXPECT_EQ(hist[2].kind, 'C');
  EXPECT_EQ(hist[2].cmd, 0x02);
  ASSERT_EQ(hist[2].param_count, 3);
  EXPECT_EQ(std::memcmp(hist[2].params, hist[1].params, 16), 0);
  EXPECT_EQ(hist[2].params[2], 0x16);
}

TEST_F(CdromRecords, EmptyStatisticsWindowReportsZeros) {
  cdrom_timing_reset();
  const std::string j = timing_json();
  for (const char* key : {"records", "data_sectors", "late_cycles_avg", "arm_delay_avg", "exposure_delay_avg",
                          "data_span_cycles", "window_cycles", "read_start_count"})
    EXPECT_EQ(member(j, key), "0") << key << " in " << j;
  EXPECT_EQ(j.find("\"latency_upper_cycles\":0"), j.size() - std::strlen("\"latency_upper_cycles\":0"));

  char small[64];
  EXPECT_EQ(cdrom_timing_stats_json(small, 64), 63) << "at most what was written";
  EXPECT_EQ(std::strlen(small), 63u);
  EXPECT_EQ(cdrom_timing_stats_json(nullptr, 64), 0);
}

TEST_F(CdromRecords, StatisticsWindowCountsTheSectorsAndDelaysOfARead) {
  command(0x0E, {0x80});
  ack();
  command(0x02, {0x00, 0x02, 0x16});
  ack();
  cdrom_timing_reset();
  const uint64_t t0 = psx_cycle_count;
  command(0x06);
  ASSERT_TRUE(step_until_line2(t0 + 10000));
  ack();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(step_until_line2(psx_cycle_count + 1000000));
    ack();
  }
  command(0x09);  // pause while reading at LBA 19, double speed
  ack();
  const std::string j = timing_json();
  EXPECT_EQ(member(j, "stream_starts"), "1");
  EXPECT_EQ(member(j, "data_sectors"), "3");
  EXPECT_EQ(member(j, "schedule_exact"), "3") << "each sector fetched at its due cycle";
  EXPECT_EQ(member(j, "irq_armed"), "3");
  EXPECT_EQ(member(j, "intc_exposed"), "3");
  EXPECT_EQ(member(j, "exposure_delay_avg"), "5000");
  EXPECT_EQ(member(j, "data_span_cycles"), std::to_string(2 * 225792));
  EXPECT_EQ(member(j, "read_start_cycles"), "451584");
  EXPECT_EQ(member(j, "pause_count"), "1");
  EXPECT_EQ(member(j, "pause_cycles"), std::to_string(19 * 42596 / 4500 + 1124584));
  EXPECT_EQ(member(j, "latency_upper_cycles"), std::to_string(451584 + 19 * 42596 / 4500 + 1124584));
  EXPECT_EQ(member(j, "window_cycles"), std::to_string(psx_cycle_count - t0));
}

TEST_F(CdromRecords, WarmRouteFragmentDescribesTheRoute) {
  char buf[1024];
  EXPECT_EQ(cdrom_warm_route_stats_json(nullptr, 77), 77);
  EXPECT_EQ(cdrom_warm_route_stats_json(buf, 0), 0);
  ASSERT_GT(cdrom_warm_route_stats_json(buf, int(sizeof buf)), 0);
  EXPECT_EQ(member(buf, "configured"), "0");
  EXPECT_EQ(member(buf, "arm_lba"), "-1");
  EXPECT_EQ(member(buf, "active_route"), "-1");
  const int entries[] = {24, 300, 301};
  cdrom_register_warm_route(23, entries, 3, 64);
  const int n = cdrom_warm_route_stats_json(buf, int(sizeof buf));
  EXPECT_EQ(size_t(n), std::strlen(buf));
  EXPECT_EQ(member(buf, "routes"), "1");
  EXPECT_EQ(member(buf, "arm_lba"), "23");
  EXPECT_EQ(member(buf, "route_entries"), "3");
  EXPECT_EQ(member(buf, "rate"), "64");
  char small[16];
  EXPECT_EQ(cdrom_warm_route_stats_json(small, 16), 15);
}

}  // namespace
