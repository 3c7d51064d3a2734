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

// Mounts a disc and then clears the trace and the command history, because the reset leaves
// records of its own. After that a record's index equals its sequence number until the ring wraps,
// which the tests use to address records directly.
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
    // The drive's acknowledge leaves the interrupt controller's latched bit set, so it is cleared
    // here for the next rise to be seen as a new one.
    i_stat = 0;
  }
  // The value of one numeric member of a JSON fragment ("" when absent).
  static std::string member(const std::string& json, const std::string& key) {
    // The quotes and the colon are part of the search, so a key does not match inside a longer
    // name.
    const std::string k = "\"" + key + "\":";
    const size_t at = json.find(k);
    if (at == std::string::npos) return "";
    const size_t from = at + k.size();
    // The fragment has no closing brace, so the last member has no delimiter after it; the search
    // then yields npos and substr runs to the end of the string, which is the wanted value.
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
  // The return value is the number of records since the clear, and the pointer receives the start
  // of the storage.
  const uint64_t n = cdrom_debug_get_trace(&trace);
  // Index write, three parameter writes, the command write, its 'C' and the
  // response made ready ('I', interrupt 3).
  ASSERT_EQ(n, 7u);
  const char kinds[] = {'W', 'W', 'W', 'W', 'W', 'C', 'I'};
  for (uint64_t i = 0; i < n; ++i) {
    EXPECT_EQ(trace[i].kind, kinds[i]) << i;
    EXPECT_EQ(trace[i].seq, i);
  }
  EXPECT_EQ(trace[1].addr, kReg2);
  EXPECT_EQ(trace[3].val, 0x16u);
  // The third parameter write still shows two parameters, so the record is made first and the
  // write acts afterwards.
  EXPECT_EQ(trace[3].param, 2u) << "state before the write acts";
  EXPECT_EQ(trace[5].val, 0x02u);
  EXPECT_EQ(trace[6].val, 3u);
  // The w member is 1 for register writes and 0 for the drive's own events.
  EXPECT_EQ(trace[1].w, 1u);
  EXPECT_EQ(trace[5].w, 0u);

  // Reading the flag goes through the registers as well, so the helper itself adds two records to
  // the seven.
  const uint8_t f = flag();
  ASSERT_EQ(cdrom_debug_get_trace(&trace), 9u) << "index write, then the flag read";
  EXPECT_EQ(trace[8].kind, 'R');
  EXPECT_EQ(trace[8].val & 7u, f);
  EXPECT_EQ(trace[8].addr, kReg3);

  const CdCommandHistoryEntry* hist = nullptr;
  ASSERT_EQ(cdrom_debug_get_command_history(&hist), 1u);
  EXPECT_EQ(hist[0].kind, 'C');
  EXPECT_EQ(hist[0].cmd, 0x02);
  EXPECT_EQ(hist[0].param_count, 3);
  EXPECT_EQ(hist[0].params[2], 0x16);
  // The location arrives as BCD 0x16 and shows here as decimal 16, which is possible only once the
  // command has converted it.
  EXPECT_EQ(hist[0].seek_msf[2], 16) << "recorded after the command ran";
}

TEST_F(CdromRecords, QueuedCommandIsRecordedWhenQueuedAndWhenItRuns) {
  // With this INT3 waiting, the next command cannot run and takes the queue.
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

  // The acknowledge frees the drive and the queued command runs at once, without any cycles
  // passing.
  ack();
  ASSERT_EQ(cdrom_debug_get_command_history(&hist), 3u);
  EXPECT_EQ(hist[2].kind, 'C');
  EXPECT_EQ(hist[2].cmd, 0x02);
  ASSERT_EQ(hist[2].param_count, 3);
  // All 16 parameter bytes are compared, so the replay must work from the queued copy and not from
  // whatever the parameter FIFO holds later.
  EXPECT_EQ(std::memcmp(hist[2].params, hist[1].params, 16), 0);
  EXPECT_EQ(hist[2].params[2], 0x16);
}

TEST_F(CdromRecords, EmptyStatisticsWindowReportsZeros) {
  cdrom_timing_reset();
  const std::string j = timing_json();
  for (const char* key : {"records", "data_sectors", "late_cycles_avg", "arm_delay_avg", "exposure_delay_avg",
                          "data_span_cycles", "window_cycles", "read_start_count"})
    EXPECT_EQ(member(j, key), "0") << key << " in " << j;
  // Also checks the position: this member must be the last text of the fragment, with nothing
  // after it.
  EXPECT_EQ(j.find("\"latency_upper_cycles\":0"), j.size() - std::strlen("\"latency_upper_cycles\":0"));

  char small[64];
  // Unlike snprintf, a text cut short returns the characters stored, 63 plus the terminator in 64
  // bytes, and not the length it would have needed.
  EXPECT_EQ(cdrom_timing_stats_json(small, 64), 63) << "at most what was written";
  EXPECT_EQ(std::strlen(small), 63u);
  EXPECT_EQ(cdrom_timing_stats_json(nullptr, 64), 0);
}

TEST_F(CdromRecords, StatisticsWindowCountsTheSectorsAndDelaysOfARead) {
  command(0x0E, {0x80});
  ack();
  // 00:02:16 is LBA 16: 2 x 75 + 16 - 150.
  command(0x02, {0x00, 0x02, 0x16});
  ack();
  // The window opens after the mode and location commands, so it holds the read and the pause
  // alone and starts at t0.
  cdrom_timing_reset();
  const uint64_t t0 = psx_cycle_count;
  command(0x06);
  ASSERT_TRUE(step_until_line2(t0 + 10000));
  ack();
  // Takes sectors 16, 17 and 18, which leaves the head at LBA 19 for the pause.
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
  // The interrupt reaches the controller 5,000 cycles after the drive arms it.
  EXPECT_EQ(member(j, "exposure_delay_avg"), "5000");
  // Measured from the first sector to the third, so three sectors span two double-speed intervals.
  EXPECT_EQ(member(j, "data_span_cycles"), std::to_string(2 * 225792));
  EXPECT_EQ(member(j, "read_start_cycles"), "451584");
  EXPECT_EQ(member(j, "pause_count"), "1");
  // Integer division gives 19 x 42,596 / 4,500 = 179, so the pause takes 1,124,763 cycles.
  EXPECT_EQ(member(j, "pause_cycles"), std::to_string(19 * 42596 / 4500 + 1124584));
  // The read start and the pause added together: 451,584 + 1,124,763 = 1,576,347.
  EXPECT_EQ(member(j, "latency_upper_cycles"), std::to_string(451584 + 19 * 42596 / 4500 + 1124584));
  EXPECT_EQ(member(j, "window_cycles"), std::to_string(psx_cycle_count - t0));
}

TEST_F(CdromRecords, WarmRouteFragmentDescribesTheRoute) {
  char buf[1024];
  // Without a buffer, or without room in it, the second argument comes back unchanged; the timing
  // fragment returns 0 for a null buffer instead.
  EXPECT_EQ(cdrom_warm_route_stats_json(nullptr, 77), 77);
  EXPECT_EQ(cdrom_warm_route_stats_json(buf, 0), 0);
  ASSERT_GT(cdrom_warm_route_stats_json(buf, int(sizeof buf)), 0);
  EXPECT_EQ(member(buf, "configured"), "0");
  EXPECT_EQ(member(buf, "arm_lba"), "-1");
  EXPECT_EQ(member(buf, "active_route"), "-1");
  const int entries[] = {24, 300, 301};
  // The arguments are the arming LBA, the route's entries with their count, and the rate.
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

// 65,537 records: the first is overwritten and record 65,536 sits at index 0.
TEST_F(CdromRecords, TraceRingKeepsTheNewest65536) {
  // SetUp cleared the trace, so each record's value equals its sequence number and its slot is
  // that number modulo 65,536.
  for (uint32_t i = 0; i < 65537; ++i) trace_cdrom('R', kReg1, i, 1);
  const CdTraceEntry* trace = nullptr;
  // The total goes on counting past the capacity, so a reader must reduce it modulo the ring size
  // to find the newest record.
  ASSERT_EQ(cdrom_debug_get_trace(&trace), 65537u);
  EXPECT_EQ(trace[0].seq, 65536u);
  EXPECT_EQ(trace[0].val, 65536u);
  EXPECT_EQ(trace[1].seq, 1u);
  EXPECT_EQ(trace[65535].seq, 65535u);
}

// Initialising the drive empties the three histories and records 'N'.
TEST_F(CdromRecords, InitClearsTheHistoriesAndRecordsN) {
  command(0x02, {0x00, 0x02, 0x16});
  ack();
  read_sector_at(0, 2, 16);
  ASSERT_GT(cdrom_debug_get_sector_history(nullptr), 0u);
  // The cast is needed because a list of a string literal and a bare nullptr has no common element
  // type to deduce.
  for (const char* path : {KV_DISC_SINGLE_CUE, static_cast<const char*>(nullptr)}) {
    cdrom_shutdown();
    // Called directly, not through the reset helper, so that no further record can follow the 'N'.
    cdrom_init(path);
    const CdTraceEntry* trace = nullptr;
    ASSERT_EQ(cdrom_debug_get_trace(&trace), 1u);
    EXPECT_EQ(trace[0].kind, 'N');
    EXPECT_EQ(trace[0].val, path ? 1u : 0u) << "a disc is present";
    EXPECT_EQ(cdrom_debug_get_command_history(nullptr), 0u);
    EXPECT_EQ(cdrom_debug_get_sector_history(nullptr), 0u);
  }
}

// A new command cancels a scheduled second response ('X'); masked responses
// leave 'f'.
TEST_F(CdromRecords, CancelledSecondResponseAndMaskedInterrupt) {
  command(0x0A);  // initialise: second response scheduled
  // Only the first response is acknowledged; the second is still scheduled when the next command
  // arrives.
  ack();
  command(0x01);
  const CdTraceEntry* trace = nullptr;
  const uint64_t n = cdrom_debug_get_trace(&trace);
  bool cancelled = false;
  // The whole trace is searched because the new command adds records after the cancellation.
  for (uint64_t i = 0; i < n; ++i) cancelled |= trace[i].kind == 'X' && trace[i].val == 0x0Au;
  EXPECT_TRUE(cancelled);
  ack();

  index(1);
  cdrom_write(kReg2, 0x00);  // every interrupt masked
  command(0x01);
  const uint64_t m = cdrom_debug_get_trace(&trace);
  // The response is still made ready although masked; the 'f' that follows carries the interrupt
  // number, 3.
  EXPECT_EQ(trace[m - 2].kind, 'I');
  EXPECT_EQ(trace[m - 1].kind, 'f');
  EXPECT_EQ(trace[m - 1].val, 3u);
}

// Sectors fetched leave 'S' and a sector-history record; the last sector's
// copy is cut at its size.
TEST_F(CdromRecords, LastSectorCopyIsBoundedBySectorSize) {
  cdrom_debug_clear_sector_history();
  read_sector_at(0, 2, 16);
  const CdTraceEntry* trace = nullptr;
  const uint64_t n = cdrom_debug_get_trace(&trace);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(trace[n - 1].kind, 'S');
  EXPECT_EQ(trace[n - 1].val, 16u);
  const CdSectorHistoryEntry* sectors = nullptr;
  ASSERT_EQ(cdrom_debug_get_sector_history(&sectors), 1u);
  EXPECT_EQ(sectors[0].lba, 16);
  EXPECT_EQ(sectors[0].size, 2048);
  EXPECT_EQ(sectors[0].data_delivered, 1);
  EXPECT_EQ(sectors[0].skip_reason, 0);
  // The history keeps the first 128 bytes of a sector, while the copy function below reaches all
  // 2,048.
  EXPECT_EQ(sectors[0].bytes_len, 128);

  uint8_t whole[2048];
  CdLastSectorInfo info{};
  ASSERT_EQ(cdrom_debug_copy_last_sector(0, 4096, whole, &info), 2048u);
  EXPECT_EQ(std::memcmp(whole, sectors[0].bytes, 128), 0);
  EXPECT_EQ(info.last_lba, 16);
  EXPECT_EQ(info.last_size, 2048);

  // The fill byte makes a write beyond the returned count visible.
  uint8_t part[100];
  std::memset(part, 0xEE, sizeof part);
  // Only 2,048 - 2,040 = 8 bytes remain from this offset. An offset equal to the size gives 0.
  EXPECT_EQ(cdrom_debug_copy_last_sector(2040, 100, part, nullptr), 8u);
  EXPECT_EQ(std::memcmp(part, whole + 2040, 8), 0);
  EXPECT_EQ(part[8], 0xEE) << "nothing past the sector";
  EXPECT_EQ(cdrom_debug_copy_last_sector(2048, 100, part, nullptr), 0u);
  info = CdLastSectorInfo{};
  EXPECT_EQ(cdrom_debug_copy_last_sector(0, 100, nullptr, &info), 0u);
  EXPECT_EQ(info.last_size, 2048) << "the record is filled without bytes";
}

TEST_F(CdromRecords, SnapshotReportsTheDriveState) {
  EXPECT_EQ(cdrom_debug_snapshot(nullptr), nullptr);
  CdromDebugSnapshot s;
  // The fill makes a member the snapshot forgets to set read as 0xFF bytes instead of a plausible
  // zero.
  std::memset(&s, 0xFF, sizeof s);
  ASSERT_EQ(cdrom_debug_snapshot(&s), &s);
  EXPECT_EQ(s.read_hold_cycles, 0u);
  EXPECT_EQ(s.read_hold_events, 0u);
  EXPECT_EQ(s.has_disc, 1);
  EXPECT_EQ(s.last_lba, -1);

  command(0x02, {0x00, 0x02, 0x16});
  // The set-location response above is not acknowledged, which is what puts this command in the
  // queue.
  command(0x01);  // queued behind the unacknowledged interrupt
  read_sector_at(0, 2, 16);
  ASSERT_EQ(cdrom_debug_snapshot(&s), &s);
  EXPECT_EQ(s.seq, cdrom_debug_get_trace(nullptr));
  EXPECT_EQ(s.irq_flag, 3);
  EXPECT_EQ(s.seek_sect, 16);
  EXPECT_EQ(s.queued, 1);
  EXPECT_EQ(s.queued_cmd, 0x01);
  EXPECT_EQ(s.last_lba, 16);
  EXPECT_EQ(s.last_size, 2048);
  EXPECT_EQ(s.divisor, g_disc_speed_divisor);
  EXPECT_EQ(s.read_hold_cycles, 0u);
  EXPECT_EQ(s.read_hold_events, 0u);
}

// The command-bisect line is never written while netplay reports bisection
// off.
TEST_F(CdromRecords, NoCommandBisectLineWithoutNetplay) {
  ::testing::internal::CaptureStderr();
  command(0x01);
  ack();
  command(0x0A);
  ack();
  // Waits for the second response of command 0x0A, so the captured text covers commands answered
  // at once and those answered later.
  ASSERT_TRUE(step_until_line2(psx_cycle_count + 0x40000));
  ack();
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("rb cd-cmd"), std::string::npos);
}

}  // namespace
