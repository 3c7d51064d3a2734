// The lockstep tools: the memory trace and its shadow interface, the
// function and block verifiers over hand-written translated functions, the
// execution probe and the site-counter report.
#include "core/lockstep.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/dirty_ram_interp.h"
#include "core/interpreter.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_exception.h"
#include "hand_module.h"
#include "host/host_loop.h"

namespace {

std::string func_json() {
  char buf[4096];
  const int n = ls_get_func_json(buf, sizeof buf);
  return std::string(buf, size_t(n));
}
std::string block_json() {
  char buf[4096];
  const int n = ls_get_diverge_json(buf, sizeof buf);
  return std::string(buf, size_t(n));
}
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// --- Memory trace and shadow interface -----------------------------------------

class LockstepTrace : public ::testing::Test {
 protected:
  void SetUp() override {
    ls_shadow_abort();
    g_ls_suppress_record = 0;
    psx_write_word(0x80000100, 0x11111111);
    psx_write_word(0x80000104, 0x22222222);
  }
  void TearDown() override { ls_shadow_abort(); }

  // Records a read of 0x80000100 and a word store of 0xAB at 0x80000104.
  void record_two() {
    ASSERT_EQ(ls_shadow_record_begin(), 1);
    EXPECT_EQ(psx_read_word(0x80000100), 0x11111111u);
    psx_write_word(0x80000104, 0xAB);
    int32_t count = -1, saw = -1;
    ASSERT_EQ(ls_shadow_record_end(&count, &saw), 1);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(saw, 0);
  }
  struct End {
    int ok;
    int32_t consumed;
    uint32_t kind, pc, addr, expected, actual;
  };
  End replay_end() {
    End e{};
    e.ok = ls_shadow_replay_end(&e.consumed, &e.kind, &e.pc, &e.addr, &e.expected, &e.actual);
    return e;
  }
};

TEST_F(LockstepTrace, ReplayAnswersReadsAndTouchesNoMemory) {
  record_two();
  psx_write_word(0x80000100, 0x99);  // changed since: the replay still answers the recorded value
  ASSERT_EQ(ls_shadow_replay_begin(), 1);
  EXPECT_EQ(g_ls_replay_active, 1);
  EXPECT_EQ(psx_read_word(0x80000100), 0x11111111u);
  psx_write_word(0x80000104, 0xAB);
  const End e = replay_end();
  EXPECT_EQ(e.ok, 1);
  EXPECT_EQ(e.consumed, 2);
  EXPECT_EQ(e.kind, 0u);
  EXPECT_EQ(g_ls_mode, 0);
  EXPECT_EQ(g_ls_replay_active, 0);
  EXPECT_EQ(psx_read_word(0x80000104), 0xABu) << "the recorded store; the replayed one wrote nothing";
}

TEST_F(LockstepTrace, MismatchesAreReportedByKind) {
  struct Case {
    const char* name;
    void (*replay)();
    int32_t consumed;
    uint32_t kind, addr, expected, actual;
  };
  const Case cases[] = {
      {"read of another address", [] { EXPECT_EQ(psx_read_word(0x80000108), 0u); }, 0, LS_MISMATCH_READ_ADDR,
       0x80000108, 0x80000108, 0x80000100},
      {"write of another value",
       [] {
         psx_read_word(0x80000100);
         psx_write_word(0x80000104, 0xCD);
       },
       2, LS_MISMATCH_WRITE_VAL, 0x80000104, 0xCD, 0xAB},
      {"write of another address",
       [] {
         psx_read_word(0x80000100);
         psx_write_word(0x80000108, 0xAB);
       },
       1, LS_MISMATCH_WRITE_ADDR, 0x80000108, 0x80000108, 0x80000104},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    record_two();
    ASSERT_EQ(ls_shadow_replay_begin(), 1);
    c.replay();
    const End e = replay_end();
    EXPECT_EQ(e.ok, 0);
    EXPECT_EQ(e.consumed, c.consumed);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.addr, c.addr);
    EXPECT_EQ(e.expected, c.expected);
    EXPECT_EQ(e.actual, c.actual);
  }
}

TEST_F(LockstepTrace, ReplayAskingForMoreThanRecordedFails) {
  record_two();
  ASSERT_EQ(ls_shadow_replay_begin(), 1);
  psx_read_word(0x80000100);
  psx_write_word(0x80000104, 0xAB);
  EXPECT_EQ(psx_read_word(0x80000100), 0u) << "beyond the trace";
  EXPECT_EQ(replay_end().ok, 0);
  record_two();
  ASSERT_EQ(ls_shadow_replay_begin(), 1);
  psx_read_word(0x80000100);
  EXPECT_EQ(replay_end().ok, 0) << "a trace left over";
}

TEST_F(LockstepTrace, OneOwnerAtATime) {
  ASSERT_EQ(ls_shadow_record_begin(), 1);
  EXPECT_EQ(ls_shadow_record_begin(), 0);
  EXPECT_EQ(ls_shadow_replay_begin(), 0);
  EXPECT_EQ(ls_shadow_replay_end(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  ls_note_exception_entry();
  int32_t count = -1, saw = -1;
  EXPECT_EQ(ls_shadow_record_end(&count, &saw), 1);
  EXPECT_EQ(saw, 1) << "an exception delivered while recording";
  EXPECT_EQ(ls_shadow_record_end(&count, &saw), 0);
  ASSERT_EQ(ls_shadow_replay_begin(), 1);
  EXPECT_EQ(ls_shadow_record_begin(), 0) << "refused while a shadow replay runs";
  EXPECT_EQ(ls_shadow_record_end(nullptr, nullptr), 0);
  ls_shadow_abort();
  EXPECT_EQ(g_ls_mode, 0);
  EXPECT_EQ(g_ls_replay_active, 0);
}

TEST_F(LockstepTrace, OverflowDropsRecordsAndRefusesTheReplay) {
  ASSERT_EQ(ls_shadow_record_begin(), 1);
  for (int i = 0; i <= LS_TRACE_SIZE; ++i) psx_read_word(0x80000100);
  int32_t count = 0;
  EXPECT_EQ(ls_shadow_record_end(&count, nullptr), 0);
  EXPECT_EQ(count, LS_TRACE_SIZE);
  EXPECT_EQ(ls_shadow_replay_begin(), 0);
}

TEST_F(LockstepTrace, SuppressionKeepsAccessesOutAndNeverGoesNegative) {
  ls_suppress_end();
  EXPECT_EQ(g_ls_suppress_record, 0);
  ASSERT_EQ(ls_shadow_record_begin(), 1);
  ls_suppress_begin();
  psx_read_word(0x80000100);
  ls_suppress_end();
  psx_read_word(0x80000100);
  int32_t count = 0;
  EXPECT_EQ(ls_shadow_record_end(&count, nullptr), 1);
  EXPECT_EQ(count, 1);
}

// --- Verifiers over hand-written translated functions --------------------------------

class LockstepVerify : public hand::ModuleTest {
 protected:
  void SetUp() override {
    // The verifiers keep their first divergence and their counts for the
    // whole run: the cases that read them run in a fresh child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ModuleTest::SetUp();
    for (uint32_t a : {0x80013500u, 0x80013520u, 0x80013540u, 0x80013560u}) hand::install_code(a, hand::lockstep_code(a));
    s_frame_count = 5;
    ctx.gpr[PSX_REG_RA] = kvtest::kRet;
    ctx.gpr[5] = 0x80000200;  // a1
    psx_write_word(0x80000200, 41);
  }
  void TearDown() override {
    ls_func_set_window(0, 0);
    ls_set_window(0, 0);
    g_ls_mode = 0;
    s_frame_count = 0;
    ModuleTest::TearDown();
  }
};

TEST_F(LockstepVerify, FunctionVerifierChecksAFaithfulTranslation) {
  EXPECT_EXIT(
      {
        bool ok = has(func_json(), "{\"found\":0,\"kind\":\"none\"");  // unarmed
        ls_func_set_window(0, 100);
        ok &= interp_enter_compiled(&ctx, 0x80013500) == 1;
        ok &= g_ls_mode == 0;
        ok &= psx_read_word(0x80000204) == 42u;
        const std::string j = func_json();
        ok &= has(j, "\"found\":0,") && has(j, "\"segments_checked\":1,") && has(j, "\"window\":[0,100]");
        // Outside the window, and in record-only mode.
        s_frame_count = 101;
        interp_enter_compiled(&ctx, 0x80013500);
        s_frame_count = 5;
        ls_func_set_record_only(1);
        interp_enter_compiled(&ctx, 0x80013500);
        ls_func_set_record_only(0);
        const std::string k = func_json();
        ok &= has(k, "\"found\":0,") && has(k, "\"segments_checked\":2,") && has(k, "\"skipped_disabled\":1,");
        std::fprintf(stderr, "%s\n%s\n", j.c_str(), k.c_str());
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(LockstepVerify, FunctionVerifierFindsOneWrongRegister) {
  EXPECT_EXIT(
      {
        ls_func_set_window(0, 100);
        ctx.gpr[4] = 10;  // a0
        interp_enter_compiled(&ctx, 0x80013520);
        const std::string j = func_json();
        const bool ok = has(j, "\"found\":1,\"kind\":\"gpr\",\"frame\":5,\"entry\":\"0x80013520\"") &&
                        has(j, "\"interp_expected\":\"0x0000000C\",\"compiled_actual\":\"0x0000000D\",\"reg\":3,") &&
                        has(j, "\"segments_checked\":1,");
        std::fprintf(stderr, "%s\n", j.c_str());
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(LockstepVerify, FunctionReplayLeavingRamEndsAsUnsupported) {
  EXPECT_EXIT(
      {
        ls_func_set_window(0, 100);
        ctx.gpr[25] = 0xBFC00100;  // t9: the guest code returns there, the translation to ra
        interp_enter_compiled(&ctx, 0x80013560);
        const std::string j = func_json();
        std::fprintf(stderr, "%s\n", j.c_str());
        const bool ok = has(j, "\"found\":1,\"kind\":\"unsupported\",\"frame\":5,\"entry\":\"0x80013560\",\"pc\":"
                               "\"0xBFC00100\"") &&
                        has(j, "\"interp_expected\":\"0x8005F000\",\"compiled_actual\":\"0xBFC00100\"") &&
                        has(j, "\"steps\":2,");
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(LockstepVerify, FunctionVerifierReportsAWrongStoreAsWriteValue) {
  EXPECT_EXIT(
      {
        ls_func_set_window(0, 100);
        ctx.gpr[4] = 7;
        interp_enter_compiled(&ctx, 0x80013540);
        const std::string j = func_json();
        std::fprintf(stderr, "%s\n", j.c_str());
        const bool ok = has(j, "\"found\":1,\"kind\":\"write-val\",\"frame\":5,\"entry\":\"0x80013540\",\"pc\":"
                               "\"0x80013544\",\"addr\":\"0x80000200\",\"interp_expected\":\"0x00000008\","
                               "\"compiled_actual\":\"0x00000009\"");
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(LockstepVerify, BlockVerifierReportsTheWrongStore) {
  EXPECT_EXIT(
      {
        ls_set_window(0, 100);
        ctx.gpr[4] = 7;
        hand::func_80013540(&ctx);
        ls_at_leader(kvtest::kRet, &ctx);  // the next block starts: the recorded one is replayed
        const std::string j = block_json();
        std::fprintf(stderr, "%s\n", j.c_str());
        const bool ok = has(j, "{\"found\":1,\"kind\":\"write-val\",\"frame\":5,\"block\":\"0x80013540\",\"pc\":"
                               "\"0x80013544\",\"addr\":\"0x80000200\",\"interp_expected\":\"0x00000008\","
                               "\"compiled_actual\":\"0x00000009\",\"reg\":0,\"blocks_checked\":1,\"window\":[0,100],"
                               "\"div_idx\":1,\"trace\":[\"W4:80000200=00000009\"]}");
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(LockstepVerify, BlockVerifierPassesAFaithfulBlock) {
  ls_set_window(0, 100);
  ls_set_record_only(0);
  const uint64_t before = g_blocks_checked;
  hand::func_80013500(&ctx);
  ls_at_leader(kvtest::kRet, &ctx);
  EXPECT_EQ(g_blocks_checked, before + 1);
  EXPECT_TRUE(has(block_json(), "\"found\":0,")) << block_json();
  EXPECT_EQ(g_ls_mode, 1) << "the block at the return address is being recorded";
  ls_set_window(0, 0);
  EXPECT_EQ(g_ls_mode, 0) << "disarming stops the recording";
  ls_set_window(0, 100);
  ls_at_leader(0x80000500, &ctx);
  EXPECT_EQ(g_ls_mode, 0) << "kernel code is not recorded";
}

// --- Execution probe --------------------------------------------------------------

class Xprobe : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("PSX_XPROBE_FRAME_TRIP");
    unsetenv("PSX_XPROBE_STK_KB");
    unsetenv("PSX_XPROBE_WARMUP");
    dirty_ram_xprobe_arm(0, 0, 0);
    dirty_ram_xprobe_watch_set("0x8001A954");
    saved_depth_ = g_mixed_depth;
  }
  void TearDown() override {
    g_mixed_depth = saved_depth_;
    s_frame_count = 0;
    dirty_ram_xprobe_arm(0, 0, 0);
  }
  CPUState ctx{};
  int32_t saved_depth_ = 0;
};

TEST_F(Xprobe, WatchListParsesCNotationAndStopsAtAWord) {
  dirty_ram_xprobe_watch_set("0x8001A954,80046264;foo 0x100");
  ASSERT_EQ(dirty_ram_xprobe_watch_count(), 2);
  uint32_t pc = 0;
  EXPECT_EQ(dirty_ram_xprobe_watch_get(0, &pc), 1);
  EXPECT_EQ(pc, 0x0001A954u);
  EXPECT_EQ(dirty_ram_xprobe_watch_get(1, &pc), 1);
  EXPECT_EQ(pc, 0x04C568B8u);
  EXPECT_EQ(dirty_ram_xprobe_watch_get(2, &pc), 0);
  dirty_ram_xprobe_watch_set("\t010 ,;  7");
  EXPECT_EQ(dirty_ram_xprobe_watch_count(), 2);
  dirty_ram_xprobe_watch_get(0, &pc);
  EXPECT_EQ(pc, 8u) << "a leading 0 is octal";
  dirty_ram_xprobe_watch_set(nullptr);
  EXPECT_EQ(dirty_ram_xprobe_watch_count(), 0);
  std::string many;
  for (int i = 1; i <= 40; ++i) many += std::to_string(i) + ",";
  dirty_ram_xprobe_watch_set(many.c_str());
  EXPECT_EQ(dirty_ram_xprobe_watch_count(), 32);
}

TEST_F(Xprobe, FrameTripStopsAtTheEleventhCrossing) {
  EXPECT_EXIT(
      {
        dirty_ram_xprobe_arm(10, 0, 0);
        s_frame_count = 3;
        for (int i = 0; i < 10; ++i) dirty_ram_xprobe_call_note(&ctx, 0x8001A954, 0x80010000, i & 1);
        std::fprintf(stderr, "ten crossings passed\n");
        dirty_ram_xprobe_call_note(&ctx, 0x8001A954, 0x80010000, 0);
        std::exit(0);
      },
      ::testing::ExitedWithCode(1),
      "ten crossings passed\n(.|\n)*xprobe: interp<->compiled boundary onset trip \\(per-frame crossings/host-stack "
      "over armed threshold");
}

TEST_F(Xprobe, NothingTripsWhenUnarmedOrWarmingUpOrUnwatched) {
  s_frame_count = 40;
  for (int i = 0; i < 50; ++i) dirty_ram_xprobe_call_note(&ctx, 0x8001A954, 0, 0);
  dirty_ram_xprobe_arm(1, 0, 1000);
  for (int i = 0; i < 5; ++i) dirty_ram_xprobe_call_note(&ctx, 0x8001A954, 0, 0);
  dirty_ram_xprobe_arm(1, 0, 0);
  for (int i = 0; i < 5; ++i) dirty_ram_xprobe_call_note(&ctx, 0x80010000, 0, 0);
  SUCCEED();
}

TEST_F(Xprobe, NewFrameLeavesTheLiveDepthAndResetsTheFrameMaximum) {
  g_mixed_depth = 2;
  s_frame_count = 100;
  dirty_ram_xprobe_call_note(&ctx, 0x8001A954, 0x80010000, 0);
  g_mixed_depth = 3;
  dirty_ram_xprobe_call_note(&ctx, 0x8001A954, 0x80010000, 1);
  g_mixed_depth = 1;
  s_frame_count = 101;
  dirty_ram_xprobe_call_note(&ctx, 0x8001A954, 0x80010000, 0);
  EXPECT_EQ(g_mixed_depth, 1) << "the engine's nesting count is not the probe's";
  static char buf[1 << 20];
  const int n = dirty_ram_xprobe_json(buf, sizeof buf);
  const std::string j(buf, size_t(n));
  EXPECT_TRUE(has(j, "{\"f\":100,\"cr\":2,\"a954\":2,\"dmax\":3,")) << j;
  EXPECT_TRUE(has(j, "{\"f\":101,\"cr\":1,\"a954\":1,\"dmax\":1,")) << j;
  EXPECT_TRUE(has(j, "\"mixed_depth_now\": 1,")) << j;
  EXPECT_EQ(j.substr(0, 18), "{\n    \"tripped\": 0");
  EXPECT_EQ(j.substr(j.size() - 5), "]\n  }");
}

TEST_F(Xprobe, JsonNeverPassesItsBuffer) {
  s_frame_count = 200;
  for (int i = 0; i < 100; ++i) dirty_ram_xprobe_call_note(&ctx, 0x8001A954, 0, i & 1);
  char buf[600];
  std::memset(buf, 'x', sizeof buf);
  const int n = dirty_ram_xprobe_json(buf, 500);
  EXPECT_LT(n, 500);
  EXPECT_EQ(buf[500], 'x');
}

TEST(SiteCounters, ReportNamesTheThreeSites) {
  char buf[8192];
  const int n = dirty_ram_re954_json(buf, sizeof buf);
  const std::string j(buf, size_t(n));
  EXPECT_TRUE(has(j, "\"reentry_interp_8001A954\": {")) << j;
  EXPECT_TRUE(has(j, "\"dispatch_8001A954\": {")) << j;
  EXPECT_TRUE(has(j, "\"dispatch_80046264\": {")) << j;
  EXPECT_LT(dirty_ram_re954_json(buf, 40), 40);
}

}  // namespace
