// Dispatch and function-trace commands and the rings behind them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/bios_hle.h"
#include "core/cpu_state.h"
#include "core/fntrace.h"
#include "debug/debug_dispatch.h"
#include "debug/debug_server.h"
#include "frontend/startup_cpu.h"
#include "host/host_loop.h"
#include "support/cpu_context.h"

namespace {

// Feeds the dispatch, function, BIOS call and HLE rings through their record functions, then reads
// them back with JSON commands and compares counts, order and exact text. The rings number records
// from 0 and keep counting after they wrap, so many expectations are arithmetic on a total and a
// ring size. The fixture resets the dispatch and fntrace state around each test. The function
// rings also need a simulated server start before they accept records, and the HLE ring is
// measured from its current total.
std::string run(const std::string& req) { return debug_server_execute_for_test(req.c_str()); }

// Occurrences of `needle` in `hay`.
size_t count_of(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// The counts of a summary reply, in order.
std::vector<unsigned long long> summary_counts(const std::string& r) {
  std::vector<unsigned long long> out;
  // The 8 is the length of the searched key with its quotes and colon, so parsing starts at the
  // first digit.
  for (size_t p = r.find("\"count\":"); p != std::string::npos; p = r.find("\"count\":", p + 1))
    out.push_back(std::strtoull(r.c_str() + p + 8, nullptr, 10));
  return out;
}

class DebugDispatch : public ::testing::Test {
 protected:
  // The rings are global to the process; without this reset the sequence numbers checked below
  // would depend on which tests ran before.
  void SetUp() override {
    debug_dispatch_reset_for_test();
    fntrace_reset_for_test();
  }
  void TearDown() override {
    debug_dispatch_reset_for_test();
    fntrace_reset_for_test();
    kvtest::forget_cpu_context();  // some tests make one on their stack
  }
};

TEST_F(DebugDispatch, UnknownDispatchTailListsWhatWasRecorded) {
  // One bit above 32 is set to show that a record keeps the low 32 bits of the frame counter:
  // 0x100000005 is listed as frame 5.
  s_frame_count = 0x100000005ull;
  psx_unknown_dispatch_record(0x80001000, 0x1000, 0x80002000, 1, 2);
  psx_unknown_dispatch_record(0x80001004, 0x1004, 0x80002004, 3, 4);
  psx_unknown_dispatch_record(0x80001008, 0x1008, 0x80002008, 5, 6);
  // The counter is global, so it goes back to 0 before any check can end the test. The records
  // keep the frame they were made in.
  s_frame_count = 0;
  const std::string r = run(R"({"cmd":"unknown_dispatch_log","id":5,"tail":100000})");
  // The tail of 100000 is cut to the 3 records held, and the reply reports the cut value.
  EXPECT_EQ(r.rfind("{\"id\":5,\"ok\":true,\"total\":3,\"unique\":3,\"tail\":3,\"entries\":[", 0), 0u) << r;
  EXPECT_EQ(count_of(r, "\"seq\":"), 3u);
  EXPECT_NE(r.find("{\"seq\":0,\"addr\":\"0x80001000\",\"phys\":\"0x00001000\",\"ra\":\"0x80002000\",\"a0\":"
                   "\"0x00000001\",\"a1\":\"0x00000002\",\"frame\":5}"),
            std::string::npos)
      << r;
  // This reply ends in two line feeds, unlike the fntrace replies, which end in one.
  EXPECT_EQ(r.substr(r.size() - 4), "]}\n\n");
  // The getter is indexed from 0, so 2 is the third record, while the sequence getter gives the
  // number the next record will get: 3.
  const PsxUnknownDispatchRecord last = crash_trace_unknown_get(2);
  EXPECT_EQ(last.addr, 0x80001008u);
  EXPECT_EQ(crash_trace_unknown_seq_get(), 3u);
}

TEST_F(DebugDispatch, SummaryListsTheLargestCountsAndIsRebuiltFromTheRing) {
  // 250 distinct keys, key k recorded (k % 7) + 1 times.
  for (uint32_t k = 0; k < 250; ++k)
    for (uint32_t n = 0; n <= k % 7; ++n) psx_unknown_dispatch_record(0x80000000 | (k * 4), k * 4, 0, 0, 0);
  const std::string first = run(R"({"cmd":"unknown_dispatch_log"})");
  const auto counts = summary_counts(first);
  // unique still reports all 250 keys below; just the listing stops at 200.
  ASSERT_EQ(counts.size(), 200u) << "at most 200 addresses";
  for (size_t i = 1; i < counts.size(); ++i) EXPECT_GE(counts[i - 1], counts[i]) << "largest first";
  EXPECT_EQ(counts.front(), 7u);
  EXPECT_NE(first.find("\"unique\":250,"), std::string::npos);
  // Equal counts come lowest slot first: key 6 (slot 6) leads the sevens.
  EXPECT_NE(first.find("\"summary\":[{\"phys\":\"0x00000018\",\"count\":7}"), std::string::npos) << first.substr(0, 200);
  // Asking again must give the same numbers. Counts kept from the first request and added to would
  // come back doubled.
  const std::string second = run(R"({"cmd":"unknown_dispatch_log"})");
  EXPECT_EQ(summary_counts(second), counts) << "the ring still holds every record";
}

TEST_F(DebugDispatch, KeysBeyondTheUniqueTableAreRecordedButNotCounted) {
  // One key more than the 1024 the unique table holds. The last key, 1024, is still written to the
  // ring with address 1024 * 4 = 4096, but the unique count stays at 1024.
  for (uint32_t k = 0; k < 1025; ++k) psx_unknown_dispatch_record(k * 4, k * 4, 0, 0, 0);
  EXPECT_EQ(crash_trace_unknown_seq_get(), 1025u);
  EXPECT_NE(run(R"({"cmd":"dispatch_stats","id":1})").find("\"miss_total\":1025,\"miss_unique\":1024}"),
            std::string::npos);
  EXPECT_EQ(crash_trace_unknown_get(1024).phys, 4096u);
}

TEST_F(DebugDispatch, DispatchRingAndUniqueSetStayEmpty) {
  // The call leaves the sequence at 0, so the queries below all meet an empty ring and have to
  // answer with zero totals and not with an error.
  debug_server_trace_dispatch(0x1234);
  EXPECT_EQ(crash_trace_dispatch_seq_get(), 0u);
  EXPECT_EQ(crash_trace_dispatch_ring_get(7), 0u);
  for (const char* addr : {"0", "\"0x80010000\"", "4096"})
    EXPECT_NE(run(std::string(R"({"cmd":"dispatch_check","addr":)") + addr + "}").find("\"found\":false,\"total\":0}"),
              std::string::npos)
        << addr;
  EXPECT_EQ(run(R"({"cmd":"dispatch_check","id":2,"addr":"0x80010000"})"),
            "{\"id\":2,\"ok\":true,\"addr\":\"0x80010000\",\"found\":false,\"total\":0}\n\n");
  // The count of 9 is cut to the 0 entries held, and the list keeps a line feed between its
  // brackets.
  EXPECT_EQ(run(R"({"cmd":"dispatch_tail","id":3,"count":"9"})"),
            "{\"id\":3,\"ok\":true,\"total\":0,\"count\":0,\"addrs\":[\n]}\n\n");
}

TEST_F(DebugDispatch, FntraceArming) {
  // The rows run in order on one list of armed targets, and armed is the list's size after the
  // row.
  struct Case {
    const char* req;
    const char* reply;
    uint32_t armed;
  } cases[] = {
      {R"({"cmd":"fntrace_arm","id":1,"target":"0x80010000"})",
       "{\"id\":1,\"ok\":true,\"target\":\"0x80010000\",\"armed\":1}\n", 1},
      {R"({"cmd":"fntrace_arm","id":2,"target":"80010010"})",
       "{\"id\":2,\"ok\":true,\"target\":\"0x80010010\",\"armed\":2}\n", 2},
      {R"({"cmd":"fntrace_arm","id":3,"target":"0x80010000"})",
       "{\"id\":3,\"ok\":true,\"target\":\"0x80010000\",\"armed\":2}\n", 2},  // duplicates ignored
      {R"({"cmd":"fntrace_armed","id":4})",
       "{\"id\":4,\"ok\":true,\"count\":2,\"targets\":[\"0x80010000\",\"0x80010010\"]}\n", 2},
      {R"({"cmd":"fntrace_arm","id":5})", "{\"id\":5,\"ok\":false,\"error\":\"missing target\"}\n", 2},
      {R"({"cmd":"fntrace_arm","id":6,"target":"0x0"})", "{\"id\":6,\"ok\":true}\n", 0},
      {R"({"cmd":"fntrace_arm","id":7,"target":"0x80010000"})",
       "{\"id\":7,\"ok\":true,\"target\":\"0x80010000\",\"armed\":1}\n", 1},
      {R"({"cmd":"fntrace_arm_clear","id":8})", "{\"id\":8,\"ok\":true}\n", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.req), c.reply) << c.req;
    EXPECT_EQ(fntrace_arm_count(), c.armed) << c.req;
  }
}

TEST_F(DebugDispatch, FntraceDumpOrdersAndWindows) {
  // The record function reads the return address from a CPU context. This one lives on the stack,
  // so TearDown has to drop any pointer kept to it.
  CPUState ctx;
  startup_init_cpu_context(&ctx);
  // With 0xFFFFFFFF as the one armed target, all six different targets below are recorded. Offset
  // 8 is where "ok" starts after a one-digit id, which the reply carries though the request gave
  // none.
  EXPECT_EQ(run(R"({"cmd":"fntrace_arm","target":"0xFFFFFFFF"})").find("\"ok\":true"), 8u);
  for (uint32_t i = 0; i < 6; ++i) {
    // Gives each record its own return address, so record 5 can be recognised by 0x105.
    ctx.gpr[PSX_REG_RA] = 0x100 + i;
    fntrace_record(&ctx, 0x80010000 + i * 0x10);
  }
  ASSERT_EQ(g_fntrace_seq, 6u);
  // No window: newest first.
  std::string r = run(R"({"cmd":"fntrace_dump","count":2})");
  EXPECT_NE(r.find("\"seq_lo\":0,\"seq_hi\":0,"), std::string::npos) << r;
  EXPECT_NE(r.find("\"entries\":[{\"seq\":5,\"target\":\"0x80010050\",\"ra\":\"0x00000105\""), std::string::npos) << r;
  EXPECT_NE(r.find("},{\"seq\":4,"), std::string::npos);
  EXPECT_NE(r.find("],\"emitted\":2}\n"), std::string::npos);
  // A window: oldest first, targets filtered to [lo, hi).
  r = run(R"({"cmd":"fntrace_dump","seq_lo":"1","seq_hi":"5","target_lo":"0x80010020","target_hi":"0x80010040"})");
  EXPECT_NE(r.find("\"seq_lo\":1,\"seq_hi\":5,"), std::string::npos) << r;
  EXPECT_NE(r.find("[{\"seq\":2,\"target\":\"0x80010020\""), std::string::npos) << r;
  EXPECT_NE(r.find("},{\"seq\":3,\"target\":\"0x80010030\""), std::string::npos) << r;
  EXPECT_NE(r.find("\"emitted\":2}"), std::string::npos) << r;
  // A seq_hi past the total reads up to the total.
  r = run(R"({"cmd":"fntrace_dump","seq_hi":"99"})");
  EXPECT_NE(r.find("\"seq_lo\":0,\"seq_hi\":6,"), std::string::npos) << r;
  EXPECT_NE(run(R"({"cmd":"fntrace_clear"})").find("\"ok\":true"), std::string::npos);
  EXPECT_EQ(g_fntrace_seq, 0u);
  // The dispatch tail saw the same dispatches.
  r = run(R"({"cmd":"disp_ring","count":2})");
  // fntrace_clear did not touch this ring, which still counts 6. Its tail is listed oldest first,
  // so the newest two start at record 4.
  EXPECT_NE(r.find("\"total\":6,\"entries\":[{\"seq\":4,"), std::string::npos) << r;
  EXPECT_NE(r.find("\"target\":\"0x80010050\",\"ra\":\"0x00000105\""), std::string::npos) << r;
}

TEST_F(DebugDispatch, FunctionRingsBeforeAndAfterServerStart) {
  // Before a server start these rings do not exist, and each command has to report that. The check
  // relies on SetUp having undone any start made by an earlier test.
  for (const char* c : {"fn_entry_tail", "fn_entry_dump", "fn_exit_dump"})
    EXPECT_EQ(run(std::string("{\"cmd\":\"") + c + "\",\"id\":3}"),
              "{\"id\":3,\"ok\":false,\"error\":\"not initialized\"}\n")
        << c;
  FILE* f = std::tmpfile();
  // The dump writes to a file and has no way to report an error, so without a ring it writes an
  // empty list that keeps the output valid JSON.
  debug_server_freeze_dump_fn_entry_json(f, 10);
  std::rewind(f);
  char buf[64] = {};
  ASSERT_NE(std::fgets(buf, sizeof buf, f), nullptr);
  EXPECT_STREQ(buf, "[]");
  std::fclose(f);
  debug_server_freeze_dump_fn_entry_json(nullptr, 10);  // no file: nothing

  // The variable is read during the server start, so it must be set before that call and can be
  // removed right after it.
  setenv("PSX_FN_FILTER", "0x80010000 - 0x80020000", 1);
  debug_dispatch_on_server_start();
  unsetenv("PSX_FN_FILTER");
  EXPECT_NE(run(R"({"cmd":"fn_stats","id":1})")
                .find("\"entry_capacity\":262144,\"exit_capacity\":262144,\"filter_lo\":\"0x80010000\",\"filter_hi\":"
                      "\"0x80020000\",\"active\":1,"),
            std::string::npos);
  // Disabling leaves the bounds alone; the fn_filter request after it shows them unchanged.
  EXPECT_EQ(run(R"({"cmd":"fn_disable","id":2})"), "{\"id\":2,\"ok\":true,\"active\":0}\n\n");
  EXPECT_EQ(run(R"({"cmd":"fn_filter","id":3})"),
            "{\"id\":3,\"ok\":true,\"lo\":\"0x80010000\",\"hi\":\"0x80020000\",\"active\":1}\n\n")
      << "no bound given still switches the trace on";
  // A single bound replaces just its own side: lo keeps the value that came from the environment.
  EXPECT_EQ(run(R"({"cmd":"fn_filter","id":4,"hi":"0x90000000"})"),
            "{\"id\":4,\"ok\":true,\"lo\":\"0x80010000\",\"hi\":\"0x90000000\",\"active\":1}\n\n");
  EXPECT_EQ(run(R"({"cmd":"fn_entry_tail","id":5})"), "{\"id\":5,\"ok\":true,\"total\":0,\"entries\":[],\"emitted\":0}\n");
}

TEST_F(DebugDispatch, FilterEnvironmentForms) {
  // A range needs two numbers with lo below hi, joined by a colon, semicolon, comma or dash, with
  // blanks allowed around it. Equal or reversed bounds, a missing half, trailing letters and a
  // leading minus leave the trace off.
  struct Case {
    const char* value;
    bool on;
  } cases[] = {{"1:2", true}, {"0x10;0x20", true}, {"5,6", true}, {"7 \t- 9", true},
               {"2:1", false}, {"3:3", false},     {"1", false},  {"a:b", false},
               {"1:2x", false}, {"-1:5", false}};
  for (const Case& c : cases) {
    setenv("PSX_FN_FILTER", c.value, 1);
    // Each start reads the variable anew and must also switch off what the row before switched on:
    // "2:1" follows a valid range and still has to end inactive.
    debug_dispatch_on_server_start();
    EXPECT_EQ(run(R"({"cmd":"fn_stats"})").find("\"active\":1") != std::string::npos, c.on) << c.value;
  }
  unsetenv("PSX_FN_FILTER");
}

TEST_F(DebugDispatch, FunctionDumpWindowsAreClampedToWhatIsRetained) {
  debug_dispatch_on_server_start();
  // Ten records more than the ring holds: the total becomes 262154 and records 0 to 9 are
  // overwritten, so the oldest is 10.
  const uint64_t n = kFnRingSize + 10;
  for (uint64_t i = 0; i < n; ++i) {
    DebugFnEntryRecord e{};
    // Four functions take turns, so a record's function follows from its number modulo 4.
    e.func = 0x80010000u + uint32_t(i % 4) * 0x100;
    e.ra = uint32_t(i);
    ASSERT_TRUE(debug_fn_entry_append_for_test(e));
  }
  // The request reaches past both ends. The reply shows the window cut to 10 and 262154, and count
  // then takes three records from the old end.
  std::string r = run(R"({"cmd":"fn_entry_dump","seq_lo":"0","seq_hi":"999999999","count":3})");
  EXPECT_NE(r.find("\"total\":262154,\"oldest\":10,\"seq_lo\":10,\"seq_hi\":262154,\"entries\":[{\"seq\":10,"),
            std::string::npos)
      << r.substr(0, 200);
  EXPECT_NE(r.find("\"emitted\":3}"), std::string::npos);
  // Records 262150 to 262153 remain in the window. Their remainders are 2, 3, 0 and 1, so the
  // address range for 0x80010200 matches the first one alone.
  r = run(R"({"cmd":"fn_entry_dump","seq_lo":"262150","addr_lo":"0x80010200","addr_hi":"0x80010300"})");
  EXPECT_EQ(count_of(r, "\"seq\":"), 1u) << r;
  EXPECT_NE(r.find("{\"seq\":262150,\"func\":\"0x80010200\""), std::string::npos) << r;
  r = run(R"({"cmd":"fn_entry_tail","count":2})");
  EXPECT_NE(r.find("\"total\":262154,\"entries\":[{\"seq\":262152,"), std::string::npos) << r;
  EXPECT_NE(r.find("\"emitted\":2}"), std::string::npos);

  DebugFnExitRecord x{};
  x.func = 0x80010000u;
  x.v0 = 0x42;
  // Exits have a ring and numbering of their own: this record is number 0 although 262154 entries
  // were recorded.
  ASSERT_TRUE(debug_fn_exit_append_for_test(x));
  r = run(R"({"cmd":"fn_exit_dump","id":9})");
  EXPECT_EQ(r,
            "{\"id\":9,\"ok\":true,\"total\":1,\"oldest\":0,\"seq_lo\":0,\"seq_hi\":1,\"entries\":[{\"seq\":0,"
            "\"entry_seq\":0,\"func\":\"0x80010000\",\"v0\":\"0x00000042\",\"v1\":\"0x00000000\",\"depth\":0,"
            "\"frame\":0}],\"emitted\":1}\n");

  FILE* f = std::tmpfile();
  // Writes the newest two entries, oldest first, hence a start at 262152.
  debug_server_freeze_dump_fn_entry_json(f, 2);
  std::rewind(f);
  char buf[1024] = {};
  // The whole dump comes back with one fgets because it holds no line feed and is shorter than the
  // buffer.
  ASSERT_NE(std::fgets(buf, sizeof buf, f), nullptr);
  std::fclose(f);
  const std::string dump = buf;
  EXPECT_EQ(dump.rfind("[{\"seq\":262152,", 0), 0u) << dump;
  EXPECT_EQ(count_of(dump, "\"seq\":"), 2u);
  EXPECT_EQ(dump.back(), ']');

  // One clear resets both the entry and the exit totals.
  EXPECT_EQ(run(R"({"cmd":"fn_clear","id":1})"), "{\"id\":1,\"ok\":true}\n");
  EXPECT_NE(run(R"({"cmd":"fn_stats"})").find("\"entry_total\":0,\"exit_total\":0,"), std::string::npos);
}

TEST_F(DebugDispatch, BioscallCountsAndTailWithFilters) {
  EXPECT_EQ(run(R"({"cmd":"bioscall_dump","id":1})"), "{\"id\":1,\"ok\":true,\"total\":0,\"unique\":0,\"counts\":[]}\n\n");
  // The arguments and return address differ between the two calls but are not part of the key.
  // Table and index decide the slot, so the second call raises its count to 2.
  const int32_t a = psx_bioscall_record(0xB0, 0x0B, 0xBFC01000, 1, 2, 3, 4, 0x80001000);
  EXPECT_EQ(psx_bioscall_record(0xB0, 0x0B, 0xBFC01000, 5, 6, 7, 8, 0x80001004), a) << "same call, same slot";
  psx_bioscall_record(0xA0, 0x0B, 0xBFC02000, 0, 0, 0, 0, 0);
  psx_bioscall_record(0xC0, 0x01, 0xBFC03000, 0, 0, 0, 0, 0);
  std::string r = run(R"({"cmd":"bioscall_dump"})");
  EXPECT_NE(r.find("\"total\":4,\"unique\":3,"), std::string::npos) << r;
  EXPECT_NE(r.find("{\"table\":\"0x000000B0\",\"index\":11,\"count\":2}"), std::string::npos) << r;
  // Index 11 (0x0B) occurs in both the A0 and the B0 table, so the table filter is what leaves one
  // line.
  r = run(R"({"cmd":"bioscall_dump","index":11,"table":"0xA0"})");
  EXPECT_EQ(count_of(r, "\"table\":"), 1u) << r;
  r = run(R"({"cmd":"bioscall_dump","tail":3,"index":11})");
  // The tail is taken before the filter: of the newest three, records 1 to 3, the C0 call drops
  // out. Record 0 matches the index but lies outside the tail and is not pulled in.
  EXPECT_NE(r.find("\"total\":4,\"tail\":3,\"entries\":[{\"seq\":1,\"table\":\"0x000000B0\""), std::string::npos) << r;
  EXPECT_EQ(count_of(r, "\"seq\":"), 2u) << "the C0 call is filtered out";
}

TEST_F(DebugDispatch, HleDumpWindows) {
  CPUState ctx;
  startup_init_cpu_context(&ctx);
  psx_bios_hle_configure(0, 1);
  // This ring may already hold calls from other tests, so the expected positions are worked out
  // from the current sequence.
  const uint64_t base = psx_hle_ring_seq();
  // A hundred calls more than the ring holds, which pushes the records from before the loop out of
  // it.
  const uint64_t n = PSX_HLE_RING_SIZE + 100;
  for (uint64_t i = 0; i < n; ++i) {
    // The function number is passed in T1 and the vector as the second argument of the dispatch,
    // so the calls alternate between B0:0C and B0:0B.
    ctx.gpr[PSX_REG_T1] = (i % 2) ? 0x0B : 0x0C;
    ctx.gpr[4] = uint32_t(i);  // no two calls alike, so none fold
    bios_hle_dispatch(&ctx, 0xB0);
  }
  const uint64_t total = psx_hle_ring_seq();
  // The count must rise by one per call. If equal calls had been folded, the start positions below
  // would be wrong.
  ASSERT_EQ(total, base + n);
  std::string r = run(R"({"cmd":"hle_dump","id":1})");
  EXPECT_NE(r.find(",\"total\":" + std::to_string(total) + "}\n"), std::string::npos) << r;
  // since takes precedence over tail: the listing starts at the oldest record held and not five
  // from the end.
  r = run(R"({"cmd":"hle_dump","tail":5,"since":0})");
  EXPECT_NE(r.find("\"start\":" + std::to_string(total - PSX_HLE_RING_SIZE) + ","), std::string::npos)
      << "a since older than the ring starts at total - 16384";
  EXPECT_NE(r.find("],\"truncated\":0}\n"), std::string::npos);
  r = run(R"({"cmd":"hle_dump","tail":4})");
  EXPECT_NE(r.find("\"start\":" + std::to_string(total - 4) + ","), std::string::npos) << r;
  EXPECT_EQ(count_of(r, "\"seq\":"), 4u);
  // The newest four calls alternate between two functions, so the filter keeps two. fn is given as
  // a bare decimal, and 11 is 0x0B.
  r = run(R"({"cmd":"hle_dump","tail":4,"fn":11})");
  EXPECT_EQ(count_of(r, "\"seq\":"), 2u) << r;
  EXPECT_NE(r.find("\"vec\":\"0xB0\",\"fn\":\"0x0B\""), std::string::npos) << r;
  // SetUp and TearDown do not call this function, so the test sets the second argument back to 0
  // itself.
  psx_bios_hle_configure(0, 0);
}

}  // namespace
