// Memory watches, write traces, probes, the instruction freeze, the
// call/return watch and the dirty-code break, through the request path.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "core/cpu_state.h"
#include "core/dirty_ram_interp.h"
#include "core/fntrace.h"
#include "core/lockstep.h"
#include "core/memory.h"
#include "debug/debug_frames.h"
#include "debug/debug_freeze.h"
#include "debug/debug_probe.h"
#include "debug/debug_server.h"
#include "debug/debug_client.h"
#include "debug/debug_trace_ranges.h"
#include "debug/debug_watch.h"
#include "host/host_loop.h"

namespace {

// Most tests go through this helper, and their expected text has no line breaks. Tests that check
// the exact layout of a reply call debug_server_execute_for_test directly.
std::string run(const std::string& req) { return kvtest::run_joined(req); }

// Plain substring search. Many expected strings stop in the middle of an object on purpose, so the
// fields after that point are not checked.
bool has(const std::string& reply, const std::string& part) { return reply.find(part) != std::string::npos; }

// Each test starts with the watch, probe and freeze modules reset and the first two then started,
// because the start hooks put the default trace ranges back. The frame counter is a global of the
// host loop and is zeroed here as well.
class Watch : public ::testing::Test {
 protected:
  void SetUp() override {
    debug_watch_reset_for_test();
    debug_probe_reset_for_test();
    debug_freeze_reset_for_test();
    debug_watch_on_server_start();
    debug_probe_on_server_start();
    s_frame_count = 0;
  }
  void TearDown() override {
    debug_watch_reset_for_test();
    debug_probe_reset_for_test();
    debug_freeze_reset_for_test();
    // The call/return globals belong to the core, so they are cleared here by hand. Equal bounds
    // of 0 leave the watch disarmed, and the zeroed sequence lets a test count its own entries
    // from 0.
    g_callret_lo = g_callret_hi = 0;
    g_callret_seq = 0;
    s_frame_count = 0;
  }
};

TEST_F(Watch, WatchSlotsAreHandedOutInOrder) {
  // The same address is accepted eight times and takes a new slot each time, so duplicates are not
  // merged. The ninth finds the table full.
  for (int i = 0; i < 8; ++i)
    EXPECT_TRUE(has(run(R"({"cmd":"watch","addr":"0x80010000"})"), "\"slot\":" + std::to_string(i) + ","));
  EXPECT_TRUE(has(run(R"({"cmd":"watch","addr":"0x80010000"})"), "all watchpoint slots full (max 8)"));
  // Removing the address frees slot 0, and the next watch takes that slot.
  EXPECT_TRUE(has(run(R"({"cmd":"unwatch","addr":"0x80010000"})"), R"("ok":true)"));
  EXPECT_TRUE(has(run(R"({"cmd":"watch","addr":"0x80020000"})"), R"("slot":0,)"));
  EXPECT_TRUE(has(run(R"({"cmd":"unwatch","addr":"0x80030000"})"), "watchpoint not found"));
  EXPECT_TRUE(has(run(R"({"cmd":"watch"})"), "missing addr"));
}

TEST_F(Watch, RangeTable) {
  EXPECT_TRUE(has(run(R"({"cmd":"wtrace_ranges"})"), R"("count":22,"ranges":[{"slot":0,"lo":"0x00079EB0","hi":"0x00079EC0"},{"slot":1,"lo":"0x00079DF0")"));
  // Deleting a slot moves the later ranges down by one, so 0x00079DF0 goes from slot 1 to slot 0.
  // A caller that deletes several must not rely on slot numbers it read earlier.
  EXPECT_TRUE(has(run(R"({"cmd":"wtrace_del","slot":0})"), R"("ok":true)"));
  EXPECT_TRUE(has(run(R"({"cmd":"wtrace_ranges"})"), R"("count":21,"ranges":[{"slot":0,"lo":"0x00079DF0")"));
  // With 21 ranges left the valid slots are 0 to 20. The add that follows puts its range at the
  // end, which makes it slot 21.
  EXPECT_TRUE(has(run(R"({"cmd":"wtrace_del","slot":21})"), "invalid slot"));
  EXPECT_TRUE(has(run(R"({"cmd":"wtrace_add","lo":"0x80100000","hi":"0x80100010"})"),
                  R"("slot":21,"lo":"0x00100000","hi":"0x00100010")"));
  // This command replaces the whole table. Without the segment bits both bounds are 0x00010000,
  // and such an empty range leaves the table with no entries.
  EXPECT_TRUE(has(run(R"({"cmd":"wtrace_range","lo":"0x80010000","hi":"0x00010000"})"), R"("ok":true,"lo":"0x00010000")"));
  EXPECT_TRUE(has(run(R"({"cmd":"wtrace_ranges"})"), R"("count":0,"ranges":[]})"));
  // 64 ranges fill the table, even when they are all the same, and the next one is refused. Arming
  // records nothing, so the total below stays 0.
  for (int i = 0; i < 64; ++i) run(R"({"cmd":"wtrace_arm","lo":"0x100","hi":"0x200"})");
  EXPECT_FALSE(has(run(R"({"cmd":"wtrace_arm","lo":"0x100","hi":"0x200"})"), R"("ok":true)"));
  EXPECT_TRUE(has(run(R"({"cmd":"wtrace_stats"})"), R"("total":0,"capacity":262144,"oldest_seq":0,"newest_seq":0,"ranges":64})"));
}

// After a plain start each of these dumps must answer with its own error instead of an empty list.
// The two exporters have no error form and write an empty array each.
TEST_F(Watch, RingsWithoutARecorderAreNotAllocated) {
  const struct {
    const char* cmd;
    const char* error;
  } cases[] = {
      {"wtrace_dump", "trace not initialized"},          {"wtrace_boot_dump", "boot trace not initialized"},
      {"wtrace_all_dump", "wtrace_all not initialized"}, {"wtrace_trans_dump", "wtrace_trans not initialized"},
      {"call_focus_dump", "call_focus not initialized"}, {"rtrace_dump", "rtrace not initialized"},
      {"mmio_dump", "mmio trace not initialized"},
  };
  for (const auto& c : cases) EXPECT_TRUE(has(run(std::string(R"({"cmd":")") + c.cmd + "\"}"), c.error)) << c.cmd;
  char buf[64] = {};
  FILE* f = fmemopen(buf, sizeof buf, "w");
  debug_server_freeze_dump_wtrace_json(f, 65536);
  debug_server_freeze_dump_wtrace_all_json(f, 262144);
  // The stream is buffered, so it must be closed before the text in buf can be compared.
  std::fclose(f);
  EXPECT_STREQ(buf, "[][]");
}

// One address is written with 0, FF, FF and 12. All four count as writes and three are nonzero,
// but the repeated FF is not a transition, which leaves three. The OR of the values stays FF
// because 12 adds no new bit.
TEST_F(Watch, BootSummaryCountsTransitionsAndNonzeroWrites) {
  for (uint32_t v : {0x00u, 0xFFu, 0xFFu, 0x12u}) {
    WriteTraceRecord r{};
    r.addr = 0x7514;
    r.new_value = v;
    debug_watch_boot_append_for_test(r);
  }
  const std::string r = run(R"({"cmd":"wtrace_boot_summary"})");
  EXPECT_TRUE(has(r, R"("distinct":1,"overflow":false)")) << r;
  EXPECT_TRUE(has(r, R"("writes":4,)")) << r;
  EXPECT_TRUE(has(r, R"("nonzero_writes":3,"min_new":"0x00000000","max_new":"0x000000FF","or_new":"0x000000FF","has_ff":true)"))
      << r;
  EXPECT_TRUE(has(r, R"("first_nonzero_new":"0x000000FF")")) << r;
  EXPECT_TRUE(has(r, R"("transitions":["0x00000000","0x000000FF","0x00000012"],"transition_count":3})")) << r;
}

TEST_F(Watch, D44RingListsTheNewest32) {
  // The sequence is not reset by the fixture, so the expected numbers are counted from its value
  // at the start.
  const uint64_t base = g_d44_seq;
  // Ordinary guest writes to this address feed the ring. Of 40 writes the newest 32 are listed,
  // from base + 8 to base + 39.
  for (uint32_t i = 0; i < 40; ++i) psx_write_word(0x80079D44, i);
  const std::string r = run(R"({"cmd":"d44_ring"})");
  EXPECT_TRUE(has(r, "{\"seq\":" + std::to_string(base + 8) + ",")) << r;
  EXPECT_TRUE(has(r, "{\"seq\":" + std::to_string(base + 39) + ",")) << r;
  EXPECT_FALSE(has(r, "{\"seq\":" + std::to_string(base + 7) + ",")) << r;
}

TEST(TraceRanges, Parser) {
  WriteTraceRange out[4] = {};
  const struct {
    const char* text;
    int capacity;
    // The number of ranges read, or -1 for malformed text, or -2 when there are more ranges than
    // the capacity allows.
    int want;
  } cases[] = {
      {"0x100,0x200; 0x300,0x400", 4, 2}, {"0x100 , 0x200 ;  0x300,0x400", 4, 2}, {"0x100,0x200;", 4, -1},
      {"0x100,0x200;0x300,0x400;0x500,0x600", 2, -2}, {"", 4, 0}, {"   ", 4, 0}, {"0x200,0x100", 4, -1},
      {"-1,5", 4, -1}, {"1,", 4, -1}, {"1 2", 4, -1}, {"0x1FFFFFFFF,2", 4, -1},
  };
  // Empty or blank text is valid and gives 0, but a trailing semicolon is an error since a range
  // must follow it. Bounds in the wrong order, a minus sign and a value over 32 bits are errors
  // too.
  for (const auto& c : cases) EXPECT_EQ(psx_debug_parse_trace_ranges(c.text, out, c.capacity), c.want) << c.text;
  // The parser drops the segment bits, so the stored bounds are physical addresses.
  EXPECT_EQ(psx_debug_parse_trace_ranges("0x80000100,0x80000200", out, 4), 1);
  EXPECT_EQ(out[0].lo, 0x100u);
  EXPECT_EQ(out[0].hi, 0x200u);
  EXPECT_EQ(psx_debug_parse_trace_ranges(nullptr, out, 4), -1);
  EXPECT_EQ(psx_debug_parse_trace_ranges("1,2", out, -1), -1);
}

TEST_F(Watch, ReadTraceRanges) {
  const std::string r = debug_server_execute_for_test(R"({"id":1,"cmd":"rtrace_ranges"})");
  EXPECT_EQ(r,
            "{\"id\":1,\"ok\":true,\"count\":2,\"ranges\":[\n{\"slot\":0,\"lo\":\"0x1F801800\",\"hi\":\"0x1F801804\"}\n,\n"
            "{\"slot\":1,\"lo\":\"0x1F801070\",\"hi\":\"0x1F801078\"}\n]}\n");
  // The start hook leaves two ranges, for the CD-ROM and the interrupt registers. Six more fill
  // the table of eight, and the refused ninth does not change the count.
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(has(run(R"({"cmd":"rtrace_arm","lo":"1","hi":"2"})"), R"("ok":true)"));
  EXPECT_TRUE(has(run(R"({"cmd":"rtrace_arm","lo":"1","hi":"2"})"), "max ranges reached"));
  EXPECT_TRUE(has(run(R"({"cmd":"rtrace_stats"})"), R"("ranges":8})"));
}

// The two spellings of 0x44580 are the same address without segment bits and count once, and a
// zero is skipped. The sample limit is 32 by default and is kept between 1 and 64.
TEST_F(Watch, PcProbeArming) {
  const struct {
    const char* req;
    const char* want;
  } cases[] = {
      {R"({"cmd":"pc_probe_arm","pcs":"0x80044580,0x00044580 0"})", R"("n_pcs":1,"sample_max":32,)"},
      {R"({"cmd":"pc_probe_arm","qz_intro":4})", R"("n_pcs":9,)"},
      {R"({"cmd":"pc_probe_arm","qz_intro":2})", R"("n_pcs":8,)"},
      {R"({"cmd":"pc_probe_arm","qz_intro":7})", R"("n_pcs":9,)"},
      {R"({"cmd":"pc_probe_arm","qz_intro":1,"n":500})", R"("sample_max":64,)"},
      {R"({"cmd":"pc_probe_arm","qz_intro":1,"n":0})", R"("sample_max":1,)"},
      {R"({"cmd":"pc_probe_arm","pcs":"0"})", "pc_probe_arm needs pcs=... and/or qz_intro=1..5"},
  };
  for (const auto& c : cases) EXPECT_TRUE(has(run(c.req), c.want)) << c.req << "\n" << run(c.req);
  // The last row was refused, and it left the probe disarmed with none of the addresses from the
  // rows before it.
  EXPECT_TRUE(has(run(R"({"cmd":"pc_probe_dump"})"), R"("armed":0,"n_pcs":0,)"));
}

TEST_F(Watch, CycleWatchModes) {
  // With an end address the watch measures a region. The second pass over the start at 1200 does
  // not restart the count, so the result is 1500 - 1000 = 500, listed under the end address.
  run(R"({"cmd":"cyc_watch","pc":"0x80010000","end":"0x80010100"})");
  debug_server_cyc_observe_pc(0x80010000, 1000);
  debug_server_cyc_observe_pc(0x80010000, 1200);
  debug_server_cyc_observe_pc(0x80010100, 1500);
  EXPECT_TRUE(has(run(R"({"cmd":"cyc_watch_dump"})"), R"("region":1,"armed":1,"max_hits":16,"hits":1,"entries":[{"hit_index":0,"pc":"0x00010100","cycles":500}]})"));
  // Without an end address each hit stores the cycle count itself. The repeat at cycle 100 is
  // ignored, 100 and 250 use up the two hits, and the watch disarms before 300.
  run(R"({"cmd":"cyc_watch","pc":"0x80010000","n":2})");
  debug_server_cyc_observe_pc(0x80010000, 100);
  debug_server_cyc_observe_pc(0x80010000, 100);  // the same step again
  debug_server_cyc_observe_pc(0x80010000, 250);
  debug_server_cyc_observe_pc(0x80010000, 300);
  EXPECT_TRUE(has(run(R"({"cmd":"cyc_watch_dump"})"), R"("armed":0,"max_hits":2,"hits":2,"entries":[{"hit_index":0,"pc":"0x00010000","cycles":100},{"hit_index":1,"pc":"0x00010000","cycles":250}]})"));
  EXPECT_TRUE(has(run(R"({"cmd":"cyc_watch"})"), "cyc_watch requires pc"));
}

TEST_F(Watch, CoreRings) {
  EXPECT_TRUE(has(run(R"({"cmd":"sp_ring","count":1000})"), R"("ok":true,"total":)"));
  // No frame gets as high as this lower bound, so the filter rejects whatever the ring holds.
  EXPECT_TRUE(has(run(R"({"cmd":"irqctx_ring","frame_lo":2000000000})"), R"("emitted":0})"));
  EXPECT_EQ(debug_server_execute_for_test(R"({"id":2,"cmd":"probe_trace","count":0})"),
            "{\"id\":2,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[\n]}\n\n");
  EXPECT_TRUE(has(run(R"({"cmd":"sreg_trace_find"})"), R"("found":false,"total":0,"entries":[]})"));
}

TEST_F(Watch, ReadWatchFeedsTheArmedFrame) {
  debug_frames_on_server_start();
  s_rwatch_lo = 0x100;
  s_rwatch_hi = 0x200;
  // Reads are kept only for the armed frame, and the fixture has set the current frame to 0. The
  // range must be set before the reads too: 0x104 is inside it and 0x204 is not.
  run(R"({"cmd":"record_frame","frame":0})");
  debug_server_trace_ram_read_watch(0x104, 7);
  debug_server_trace_ram_read_watch(0x204, 7);  // outside the range
  EXPECT_EQ(s_rec_count, 1u);
  EXPECT_TRUE(has(run(R"({"cmd":"record_frame_dump"})"), R"({"i":0,"kind":"ramr","addr":"0x00000104","val":"0x00000007")"));
  // The fixture does not reset the frame recorder, so this test does it.
  debug_frames_reset_for_test();
}

TEST_F(Watch, InstructionFreezeState) {
  EXPECT_TRUE(has(run(R"({"cmd":"insn_freeze","addr":"0x80031000","nth":3})"), R"("freeze_addr":"0x00031000","nth":3})"));
  EXPECT_EQ(g_insn_freeze_addr, 0x31000u);
  // Arming clears the hit count and the frozen flag, so the third hit is counted from this request
  // on.
  EXPECT_EQ(g_insn_freeze_count, 0u);
  EXPECT_EQ(g_insn_log_frozen, 0);
  g_insn_freeze_addr = 0;
}

TEST_F(Watch, CallretWatch) {
  EXPECT_TRUE(has(run(R"({"cmd":"callret_watch","lo":"0x80010000","hi":"0x80020000"})"), R"("armed":true})"));
  for (uint32_t i = 0; i < 70; ++i) {
    // Adds entries as a recorder would: write the slot at the sequence modulo the ring size, then
    // advance the sequence. The cycle number marks each entry for the checks below.
    PsxCallretEntry& e = g_callret_ring[g_callret_seq % PSX_CALLRET_RING_SIZE];
    e = {};
    e.cycle = i;
    ++g_callret_seq;
  }
  // A request without bounds only dumps, and shows the newest 64 of the 70 entries, cycles 6 to
  // 69.
  const std::string r = run(R"({"cmd":"callret_watch"})");
  EXPECT_TRUE(has(r, R"("total":70,"entries":[{"cyc":6,)")) << r.substr(0, 200);
  EXPECT_TRUE(has(r, R"({"cyc":69,)"));
  EXPECT_FALSE(has(r, R"({"cyc":5,)"));
  EXPECT_TRUE(has(run(R"({"cmd":"callret_watch","lo":"0x80010000"})"), "lo without hi"));
  // A lower bound of 0 on its own is accepted as the way to disarm, unlike any other bound sent
  // without hi.
  EXPECT_TRUE(has(run(R"({"cmd":"callret_watch","lo":"0"})"), "legacy lo=0 spelling"));
  EXPECT_EQ(callret_armed(), 0);
}

TEST_F(Watch, DirtyBreakIsOneShot) {
  EXPECT_TRUE(has(run(R"({"cmd":"dirty_break_range","lo":"0x80010000","hi":"0x80010000"})"), "invalid range"));
  run(R"({"cmd":"dirty_break_range","lo":"0x80010000","hi":"0x80010100"})");
  // The first address inside the range asks for a pause and disarms the break, so the same address
  // a moment later does not. The bounds and the hit stay readable afterwards, and ra is zero
  // because no CPU was passed.
  EXPECT_EQ(debug_server_dirty_break_maybe_pause(0x80010010, nullptr), 1);
  EXPECT_EQ(debug_server_dirty_break_maybe_pause(0x80010010, nullptr), 0);
  EXPECT_TRUE(has(run(R"({"cmd":"dirty_break_state"})"), R"("active":false,"lo":"0x80010000","hi":"0x80010100","hits":1,"target":"0x80010010","ra":"0x00000000")"));
}

TEST_F(Watch, CaptureFreeze) {
  s_frame_count = 99;
  EXPECT_TRUE(has(run(R"({"cmd":"capture_freeze","frame":100})"), R"("freeze_frame":100,"cur_frame":99,"frozen":0})"));
  s_frame_count = 100;
  // The second request names no frame and keeps the one already set. Capture counts as frozen from
  // the moment the current frame reaches it: 99 is still open and 100 is not.
  EXPECT_TRUE(has(run(R"({"cmd":"capture_freeze"})"), R"("frozen":1})"));
}

}  // namespace
