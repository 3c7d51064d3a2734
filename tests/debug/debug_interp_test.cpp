// Interpreter diagnostics commands: the record logs and their files, the
// lockstep and probe switches and idle skipping.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "core/dirty_ram_interp.h"
#include "core/idle_skip.h"
#include "core/lockstep.h"
#include "debug/debug_interp.h"
#include "debug/debug_server.h"
#include "debug_test_util.h"

namespace {

namespace fs = std::filesystem;

using kvtest::slurp;
// Sends JSON command lines to the interpreter diagnostics through the request helper and compares
// the reply text, in full where every field is predictable and by prefix or fragment elsewhere.
// Records and switches are also changed directly through the core calls, so the tests cover both
// the command and the state behind it. That state outlives a single request: the empty-log test
// needs logs without records, and the filter test needs its marker to be the first record. Tests
// that change a switch or a watch list set it back before they end.
std::string run(const std::string& req) { return kvtest::run_request(req); }

using DebugInterp = kvtest::DebugOutTest;

TEST_F(DebugInterp, BeforeAnyInterpretationTheLogsAreEmptyAndTheFilesHoldAnEmptyArray) {
  EXPECT_EQ(run(R"({"cmd":"dirty_insn_log","id":1})"),
            "{\"id\":1,\"ok\":true,\"total\":0,\"available\":0,\"pc_lo\":\"0x00000000\",\"pc_hi\":\"0xFFFFFFFF\","
            "\"changed_only\":0,\"entries\":[],\"emitted\":0}\n");
  // Both logs share one reply shape. The short "0x100" comes back padded to eight digits, and the
  // missing target_hi falls back to 0xFFFFFFFF, which leaves the range open at the top.
  for (const char* cmd : {"dirty_flow_log", "dirty_block_log"})
    EXPECT_EQ(run(std::string("{\"cmd\":\"") + cmd + "\",\"id\":2,\"target_lo\":\"0x100\"}"),
              "{\"id\":2,\"ok\":true,\"total\":0,\"available\":0,\"target_lo\":\"0x00000100\","
              "\"target_hi\":\"0xFFFFFFFF\",\"entries\":[],\"emitted\":0}\n")
        << cmd;
  EXPECT_EQ(run(R"({"cmd":"dirty_insn_dump_file","id":3})"),
            "{\"id\":3,\"ok\":true,\"file\":\"dirty_insn_log.json\",\"entries\":0}\n");
  EXPECT_EQ(slurp(out("dirty_insn_log.json")), "[]\n");
  // A path in the request replaces the default file name, and the reply repeats it relative to the
  // output folder, not as an absolute path.
  EXPECT_EQ(run(R"({"cmd":"dirty_block_dump_file","id":4,"path":"sub/b.json"})"),
            "{\"id\":4,\"ok\":true,\"file\":\"sub/b.json\",\"entries\":0}\n");
  EXPECT_EQ(slurp(out("sub/b.json")), "[]\n");
  // Nothing with the .tmp suffix may remain beside the finished dump.
  EXPECT_FALSE(fs::exists(out("sub/b.json.tmp")));

  FILE* f = std::tmpfile();
  debug_server_freeze_dump_dirty_block_json(f, 65536);
  std::fflush(f);
  // Position 2 has room for the two brackets alone, one byte less than the "[]\n" of the dump
  // files.
  EXPECT_EQ(std::ftell(f), 2);
  std::fclose(f);
  // A null stream must be accepted. There is nothing to compare, so reaching the next statement is
  // the check.
  debug_server_freeze_dump_dirty_block_json(nullptr, 1);

  const std::string stats = run(R"({"cmd":"dirty_ram_stats","id":5})");
  EXPECT_NE(stats.find("\"blocks_run\":0,\"insns_run\":0,"), std::string::npos) << stats.substr(0, 200);
  EXPECT_NE(stats.find("\"per_pc\":[],\"dirty_bitmap_words\":[\"0x"), std::string::npos);
  // The bitmap words depend on the memory state, so the test matches fragments and then the last
  // four characters, which show that the array and the object were closed.
  EXPECT_EQ(stats.substr(stats.size() - 4), "\"]}\n");
  EXPECT_NE(run(R"({"cmd":"dirty_ram_unsupported","id":6})").find("\"reason\":\"\"}"), std::string::npos);
}

TEST_F(DebugInterp, DumpPathsOutsideDebugOutAreRefusedAndNothingIsWritten) {
  // The three ways out: a parent step, an absolute path, and a path that goes down one folder and
  // then up two.
  for (const char* path : {"../x.json", "/tmp/x.json", "sub/../../x.json"}) {
    const std::string r = run(std::string("{\"cmd\":\"dirty_insn_dump_file\",\"id\":7,\"path\":\"") + path + "\"}");
    EXPECT_NE(r.find("\"error\":\"path outside debug_out\""), std::string::npos) << path << " -> " << r;
  }
  // Both relative paths would resolve to this one file, a level above the output folder.
  EXPECT_FALSE(fs::exists(root_ / "bin" / "x.json"));
}

TEST_F(DebugInterp, InstructionLogFiltersAndChangedOnly) {
  // One record is enough to test the filters: a filter that keeps it gives emitted 1, one that
  // drops it gives emitted 0.
  dirty_ram_log_marker(0x80012340, 0x24020001, 60);
  std::string r = run(R"({"cmd":"dirty_insn_log","id":1})");
  EXPECT_NE(r.find("\"total\":1,\"available\":1,"), std::string::npos) << r;
  EXPECT_NE(r.find("{\"seq\":0,\"pc\":\"0x80012340\",\"insn\":\"0x24020001\""), std::string::npos) << r;
  EXPECT_NE(r.find("\"emitted\":1}"), std::string::npos);
  // The marker's s0 never changes, so changed_only leaves it out.
  EXPECT_NE(run(R"({"cmd":"dirty_insn_log","id":1,"changed_only":1})").find("\"changed_only\":1,\"entries\":[],"),
            std::string::npos);
  // pc_hi is exclusive.
  EXPECT_NE(run(R"({"cmd":"dirty_insn_log","id":1,"pc_hi":"0x80012340"})").find("\"emitted\":0}"),
            std::string::npos);
  EXPECT_EQ(run(R"({"cmd":"dirty_insn_dump_file","id":2})"),
            "{\"id\":2,\"ok\":true,\"file\":\"dirty_insn_log.json\",\"entries\":1}\n");
  const std::string file = slurp(out("dirty_insn_log.json"));
  // rfind with start position 0 can match at the beginning alone, so comparing with 0 makes this a
  // prefix test.
  EXPECT_EQ(file.rfind("[{\"seq\":0,\"pc\":\"0x80012340\",", 0), 0u) << file;
  EXPECT_EQ(file.substr(file.size() - 3), "}]\n");
}

TEST_F(DebugInterp, SwitchesActOnlyOnValidValues) {
  // The whole reply is kept so that a refused change can be proved by comparing every field, not
  // just the window.
  const std::string before = run(R"({"cmd":"lockstep","id":1})");
  ASSERT_EQ(before.rfind("{\"id\":1,\"ok\":true,\"lockstep\":{", 0), 0u) << before;
  // hi missing: the window stays as it was.
  EXPECT_EQ(run(R"({"cmd":"lockstep","id":1,"lo":100,"hi":-1})"), before);
  EXPECT_NE(run(R"({"cmd":"lockstep","id":1,"lo":100,"hi":200})").find("\"window\":[100,200]"), std::string::npos);
  // Asks for a 0,0 window so that 100 to 200 does not carry over into later tests.
  run(R"({"cmd":"lockstep","id":1,"lo":0,"hi":0})");
  EXPECT_EQ(run(R"({"cmd":"lockstep_func","id":2})").rfind("{\"id\":2,\"ok\":true,\"lockstep_func\":{", 0), 0u);

  // Starting from 0 makes the refusal visible: if 5 were taken as true, the reply would show
  // enabled 1.
  g_idle_skip_enabled = 0;
  EXPECT_NE(run(R"({"cmd":"idle_skip","id":3,"enable":5})").find("\"enabled\":0,"), std::string::npos);
  EXPECT_NE(run(R"({"cmd":"idle_skip","id":3,"enable":1})").find("\"enabled\":1,"), std::string::npos);
  // Without enable the command just reports, so the 1 set by the previous request must still be
  // there.
  EXPECT_NE(run(R"({"cmd":"idle_skip","id":3})").find("\"enabled\":1,"), std::string::npos);
  g_idle_skip_enabled = 0;

  // A null list clears the watched targets, which the count of 0 in the next reply confirms.
  dirty_ram_xprobe_watch_set(nullptr);
  std::string w = run(R"({"cmd":"xprobe_watch","id":4})");
  EXPECT_NE(w.find("\"count\":0,\"watching\":[],\"note\":\"no targets watched"), std::string::npos) << w;
  w = run(R"({"cmd":"xprobe_watch","id":4,"targets":"0x80010000,0x80020000"})");
  // The probe keeps physical addresses.
  EXPECT_EQ(w, "{\"id\":4,\"ok\":true,\"count\":2,\"watching\":[\"0x00010000\",\"0x00020000\"]}\n");
  dirty_ram_xprobe_watch_set(nullptr);
  // The fields left out of the request, stk_kb and warmup, are reported as 0.
  EXPECT_EQ(run(R"({"cmd":"xprobe_arm","id":5,"frame_trip":3})"),
            "{\"id\":5,\"ok\":true,\"frame_trip\":3,\"stk_kb\":0,\"warmup\":0}\n");
  // Clears the trip at 3 so that the probe does not stay armed after this test.
  dirty_ram_xprobe_arm(0, 0, 0);
  EXPECT_EQ(run(R"({"cmd":"xprobe","id":6})").rfind("{\"id\":6,\"ok\":true,\"xprobe\":", 0), 0u);
}

}  // namespace
