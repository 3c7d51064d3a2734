// Profiling and trace-control commands: phase windows and hot tables, the
// constant call-entry profile, and the parity and device trace switches and
// dumps.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "debug/debug_profile.h"
#include "debug/debug_server.h"
#include "debug_test_util.h"
#include "state/device_trace.h"
#include "state/parity_trace.h"

namespace {

using kvtest::count_of;
// Checks the profiling and trace commands from two sides: through request lines, and by calling
// the table functions with hand-built data whose results can be worked out. The phase commands are
// expected to find empty tables, so they need a process in which the sampler has not run. The
// trace tests follow a fixed order of configuring, resetting and arming, then recording, then
// dumping with filters, and their fixture disarms and clears both traces afterwards. Dumps are
// checked both by their fields and by counting entries.
std::string run(const std::string& req) { return kvtest::run_request(req); }

// The window is held between 1 and 62 seconds, so 0 gives 1 and 100 gives 62, and a request
// without one gets 10. With zero samples the shares must come out as 0.0000, not as the result of
// dividing by zero.
TEST(DebugProfile, PhaseProfileClampsItsWindowAndStartsEmpty) {
  // The sampler is not running in this process: every table is zero.
  const std::string r = run(R"({"cmd":"phase_profile","id":1,"window":0})");
  EXPECT_EQ(r,
            "{\"id\":1,\"ok\":true,\"window_s\":1,\"samples\":0,\"interp_samples\":0,\"interp_share\":0.0000,"
            "\"native_samples\":0,\"native_share\":0.0000,\"static_samples\":0,\"static_share\":0.0000,"
            "\"gpu_samples\":0,\"gpu_share\":0.0000,\"other_samples\":0,\"other_share\":0.0000,\"exc_samples\":0,"
            "\"exc_share\":0.0000,\"samples_total\":0,\"interp_total\":0}\n");
  EXPECT_NE(run(R"({"cmd":"phase_profile","id":1,"window":100})").find("\"window_s\":62,"), std::string::npos);
  EXPECT_NE(run(R"({"cmd":"phase_profile","id":1})").find("\"window_s\":10,"), std::string::npos);
}

TEST(DebugProfile, PhaseWindowCountsOnlyWholePastSecondsItsSlotsStillHold) {
  // The tables are allocated on the heap to keep them off the test's stack.
  auto t = std::make_unique<DebugPhaseTables>();
  *t = DebugPhaseTables{};
  // Stores a second in the slot given by its remainder. The second itself is kept beside the
  // counts, because slots are reused and the number alone tells a current entry from an old one.
  auto put = [&](uint64_t sec, uint32_t total, uint32_t interp) {
    const uint32_t slot = uint32_t(sec % kPhaseSlots);
    t->sec[slot] = sec;
    t->total[slot] = total;
    t->interp[slot] = interp;
  };
  put(1000, 7, 7);  // the current second: not counted
  put(999, 10, 4);
  put(998, 20, 5);
  put(997 - 64, 99, 99);  // a slot left from an older second
  // A window of 3 from second 1000 covers 999, 998 and 997. The first two give 10 + 20 = 30
  // samples, 4 + 5 = 9 of them in the interpreter; nothing is stored for 997, and the 99 samples
  // of second 933 must not be taken for it.
  DebugPhaseWindow w = debug_phase_window_sum(*t, 1000, 3);
  EXPECT_EQ(w.total, 30u);
  EXPECT_EQ(w.interp, 9u);
  // A window of 1 is second 999 alone.
  w = debug_phase_window_sum(*t, 1000, 1);
  EXPECT_EQ(w.total, 10u);
  // Near the clock's start the window does not reach before second 0.
  EXPECT_EQ(debug_phase_window_sum(*t, 0, 62).total, 0u);
}

TEST(DebugProfile, PhaseHotKeepsTheTopCountsEarlierSlotsWinningTies) {
  auto addrs = std::make_unique<uint32_t[]>(kPhaseHotSlots);
  auto counts = std::make_unique<uint64_t[]>(kPhaseHotSlots);
  for (uint32_t i = 0; i < kPhaseHotSlots; ++i) addrs[i] = 0, counts[i] = 0;
  // Slots 3 and 9 tie at 5. Slot 200 has the highest count but address 0, which marks it as empty,
  // so it must not appear in any result.
  const struct {
    uint32_t slot, addr;
    uint64_t count;
  } kSlots[] = {{3, 0x80010000, 5}, {7, 0x80020000, 9}, {9, 0x80030000, 5}, {100, 0x80040000, 1}, {200, 0, 50}};
  for (const auto& s : kSlots) addrs[s.slot] = s.addr, counts[s.slot] = s.count;
  uint32_t a[64];
  uint64_t c[64];
  // The return value is the number of entries written: 3 here, where the limit cuts the list, and
  // 4 below, where the filled slots run out before the limit of 64.
  ASSERT_EQ(debug_phase_hot_top(addrs.get(), counts.get(), 3, a, c), 3);
  EXPECT_EQ(a[0], 0x80020000u);
  EXPECT_EQ(a[1], 0x80010000u);  // tie with slot 9: the earlier slot first
  EXPECT_EQ(a[2], 0x80030000u);
  ASSERT_EQ(debug_phase_hot_top(addrs.get(), counts.get(), 64, a, c), 4);  // the empty slot 200 is skipped
  EXPECT_EQ(c[3], 1u);

  EXPECT_EQ(run(R"({"cmd":"phase_hot","id":2,"set":"s"})"),
            "{\"id\":2,\"ok\":true,\"set\":\"static\",\"phase_samples_total\":0,\"hash_drops\":0,\"top\":[]}\n");
  // An unknown set name and a missing one both fall back to native.
  EXPECT_NE(run(R"({"cmd":"phase_hot","id":2,"set":"x"})").find("\"set\":\"native\""), std::string::npos);
  EXPECT_NE(run(R"({"cmd":"phase_hot","id":2})").find("\"set\":\"native\""), std::string::npos);
}

TEST(DebugProfile, CallEntryAndStackProfiles) {
  // Before a call entry is recorded, cur_frame is 4294967295, the largest 32-bit value, so it
  // cannot be mistaken for frame 0.
  EXPECT_EQ(run(R"({"cmd":"ce_profile","id":3})"),
            "{\"id\":3,\"ok\":true,\"ce\":{\"cur_frame\":4294967295,\"cur_entries\":0,\"cur_max_kb\":0,"
            "\"trip\":{\"frame\":0,\"kb\":0,\"base\":\"0x0\",\"dealloc\":\"0x0\",\"sp\":\"0x0\"},\"frames\":[]}}\n");
  char small[16];
  // A 16-byte buffer reports 15 characters, which leaves one byte for the terminator. With size 0
  // there is no room even for that, and the result is 0.
  EXPECT_EQ(ce_profile_json(small, sizeof small), 15u);
  EXPECT_EQ(ce_profile_json(small, 0), 0u);
  // The current stack figures vary from run to run, so the test compares just the start of the
  // reply.
  EXPECT_EQ(run(R"({"cmd":"stack_profile","id":4})").rfind("{\"id\":4,\"ok\":true,\"sp\":{\"now\":{\"f\":", 0), 0u);
}

// Reads every watched word as 0x11.
uint32_t constant_reader(void*, uint32_t) { return 0x11; }

class DebugTraceDumps : public ::testing::Test {
 protected:
  // Each trace is disarmed before it is reset, so no new record can enter a trace that has just
  // been cleared.
  void TearDown() override {
    parity_trace_arm(0);
    parity_trace_reset();
    device_trace_arm(0);
    device_trace_reset();
  }
};

TEST_F(DebugTraceDumps, ParityCtlArmsOnlyForZeroOrOne) {
  EXPECT_EQ(run(R"({"cmd":"parity_ctl","id":1,"arm":1})"),
            "{\"id\":1,\"ok\":true,\"armed\":1,\"frozen\":0,\"total\":0}\n");
  // The 2 is ignored. The trace was armed by the request before, so a reply of 0 would mean the
  // value had been acted on.
  EXPECT_NE(run(R"({"cmd":"parity_ctl","id":1,"arm":2})").find("\"armed\":1"), std::string::npos);
  EXPECT_NE(run(R"({"cmd":"parity_ctl","id":1,"arm":0})").find("\"armed\":0"), std::string::npos);
}

TEST_F(DebugTraceDumps, ParityDumpCollapsesRunsOfUnchangedDispatches) {
  // Two watched words, both read as 0x11 by the constant reader, so no record differs from the one
  // before it in its words.
  const uint32_t watch[2] = {0x80001000, 0x80001004};
  parity_trace_config(0, 0xFFFFFFF0, 136, 0, watch, 2);  // every thread
  run(R"({"cmd":"parity_ctl","id":1,"reset":1,"arm":1})");
  // The address changes with each record but the watched words do not, so all 1000 still form a
  // single run, with sequence numbers 0 to 999.
  for (int i = 0; i < 1000; ++i) parity_trace_record(0, 0x80010000u + 4u * uint32_t(i), 0, 0, 0, constant_reader, nullptr);
  parity_trace_record(3, 0x80020000, 0, 0, 0, constant_reader, nullptr);
  parity_trace_record(0, 0x80030000, 0, 0, 0, constant_reader, nullptr);

  // The 1002 records become three entries: the run of 1000, the record of kind 3 shown as yield,
  // and the dispatch after it. count still gives the number of records examined, while emitted
  // gives the entries written.
  std::string r = run(R"({"cmd":"parity_dump","id":2,"transitions":1})");
  EXPECT_NE(r.find("\"total\":1002,\"armed\":1,\"frozen\":0,\"count\":1002,\"entries\":["), std::string::npos)
      << r.substr(0, 200);
  // The run is written once as its last record; the system call breaks it.
  EXPECT_NE(r.find("{\"seq\":999,\"frame\":"), std::string::npos);
  EXPECT_NE(r.find("\"reps\":1000,\"kind\":\"dispatch\""), std::string::npos);
  EXPECT_NE(r.find("\"reps\":1,\"kind\":\"yield\""), std::string::npos);
  // Watch positions beyond the two configured ones are written as zero.
  EXPECT_NE(r.find("\"w\":[\"0x00000011\",\"0x00000011\",\"0x00000000\""), std::string::npos);
  EXPECT_NE(r.find("],\"emitted\":3}\n"), std::string::npos);

  r = run(R"({"cmd":"parity_dump","id":2,"count":0})");  // clamped to 1
  EXPECT_NE(r.find("\"count\":1,"), std::string::npos);
  // Without transitions nothing is merged, so each of the 1002 records is written with reps 1.
  EXPECT_EQ(count_of(run(R"({"cmd":"parity_dump","id":2})"), "\"reps\":1,"), 1002u);
}

TEST_F(DebugTraceDumps, DeviceDumpFiltersBySourceAndCycle) {
  EXPECT_EQ(run(R"({"cmd":"devtrace_ctl","id":1,"reset":1,"arm":1})"), "{\"id\":1,\"ok\":true,\"armed\":1,\"total\":0}\n");
  // Source 2 occurs three times among five records, so the filter must leave three entries while
  // total and count stay at 5.
  const int kSources[] = {0, 2, 2, 3, 2};
  for (int s : kSources) device_trace_note(s, 7);
  std::string r = run(R"({"cmd":"devtrace_dump","id":2,"src":2})");
  EXPECT_NE(r.find("\"total\":5,\"armed\":1,\"count\":5,\"events\":["), std::string::npos) << r;
  EXPECT_EQ(count_of(r, "\"src\":\"cdrom\""), 3u);
  // Counting a field that does not depend on the source shows that no entry from another source
  // slipped in beside the three.
  EXPECT_EQ(count_of(r, "\"srcn\":"), 3u);
  EXPECT_NE(r.find("\"detail\":7}"), std::string::npos);
  EXPECT_NE(r.find("],\"emitted\":3}\n"), std::string::npos);
  // Every record has one cycle here; a range above it lists nothing.
  EXPECT_NE(run(R"({"cmd":"devtrace_dump","id":2,"cyc_lo":"0xFFFFFFFFFFFF"})").find("\"emitted\":0}"),
            std::string::npos);
  // The 5 is ignored and the trace stays armed from the first request.
  EXPECT_NE(run(R"({"cmd":"devtrace_ctl","id":3,"arm":5})").find("\"armed\":1"), std::string::npos);
}

}  // namespace
