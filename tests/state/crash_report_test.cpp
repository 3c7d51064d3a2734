/*
 * Writes last-run reports in process and matches fragments of their JSON text. The report has a
 * fixed name in the working directory, so each test enters its own temporary directory before
 * dumping and reads the file back from there. The registered CPU, the autocompile state and the
 * overlay loader outlive a single dump, so tests that change them put them back.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/cpu_state.h"
#include "debug/debug_server.h"
#include "overlay/overlay_autocompile_checks.h"
#include "overlay/overlay_loader.h"
#include "overlay/overlay_loader_internal.h"
#include "state/crash_trace.h"
#include "support/temp_dir.h"

namespace {

TEST(CrashReport, ReasonIsEscapedAndTheCpuIncludedWhenRegistered) {
  kvtest::TempDir dir;
  kvtest::ScopedCwd cwd(dir.path());
  // Quotes and backslashes gain a backslash, while newline and tab are dropped. A lone newline
  // therefore leaves nothing and reads "(unknown)", just as a null reason does.
  struct Case {
    const char* reason;
    const char* shown;
  } cases[] = {
      {"fail_fast_unknown_dispatch", "\"reason\": \"fail_fast_unknown_dispatch\","},
      {"say \"hi\"\\\n\tnow", "\"reason\": \"say \\\"hi\\\"\\\\now\","},
      {nullptr, "\"reason\": \"(unknown)\","},
      {"\n", "\"reason\": \"(unknown)\","},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    ASSERT_EQ(psx_crash_trace_dump(c.reason, nullptr), 0);
    const std::string text = kvtest::read_text(dir / "psx_last_run_report.json");
    // rfind with position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(text.rfind("{\n  ", 0), 0u);
    EXPECT_NE(text.find(c.shown), std::string::npos) << text;
    EXPECT_NE(text.find("\"cpu\": null,\n"), std::string::npos);
    EXPECT_NE(text.find("\"exit_origin\": \"unknown\""), std::string::npos);
    EXPECT_NE(text.find("\"dispatch_tail\": {"), std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "psx_last_run_report.json.tmp"));

  CPUState cpu{};
  cpu.pc = 0x80012340;
  cpu.gpr[31] = 0x80010010;
  // 0x401 sets bits 0 and 10 of the status register, which the report must decode as iec and im2.
  cpu.cop0[PSX_COP0_SR] = 0x401;
  debug_server_set_cpu(&cpu);
  ASSERT_EQ(psx_crash_trace_dump("x", nullptr), 0);
  // The registered CPU is a local of this test, so it is unregistered before it goes out of scope.
  debug_server_set_cpu(nullptr);
  const std::string text = kvtest::read_text(dir / "psx_last_run_report.json");
  EXPECT_NE(text.find("\"pc\": \"0x80012340\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"sr\": \"0x00000401\""), std::string::npos);
  EXPECT_NE(text.find(",\"0x80010010\"]\n  },\n"), std::string::npos) << "r31 last";
  EXPECT_NE(text.find("\"iec\": 1,\n    \"im2\": 1,"), std::string::npos);
  // ra 0x80010010 peeks 64 bytes of RAM from 0x8000FFF0.
  EXPECT_NE(text.find("\"ra\":{\"addr\":\"0x8000FFF0\",\"len\":64,"), std::string::npos);
}

TEST(CrashReport, HeaderCarriesTheAutocompileDegradedReasonAndTheLoadersState) {
  kvtest::TempDir dir;
  kvtest::ScopedCwd cwd(dir.path());
  // Clears any degraded state left by an earlier test in the same process, since the first dump
  // expects 0 and an empty reason.
  autocompile_checks_reset_for_test();
  ASSERT_EQ(psx_crash_trace_dump("x", nullptr), 0);
  std::string text = kvtest::read_text(dir / "psx_last_run_report.json");
  EXPECT_NE(text.find("\"autocompile_degraded\": 0,\n  \"autocompile_degraded_reason\": \"\",\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\"active\": 0,"), std::string::npos) << "the loader was never started";

  // Here the tab comes out as a space, unlike in the crash reason, where it vanishes.
  autocompile_set_degraded("tool \"cc\"\tmissing\\");
  overlay_loader_init((dir / "cache").string().c_str(), "GAME1", 1);
  ASSERT_EQ(psx_crash_trace_dump("x", nullptr), 0);
  text = kvtest::read_text(dir / "psx_last_run_report.json");
  EXPECT_NE(text.find("\"autocompile_degraded\": 1,\n  \"autocompile_degraded_reason\": \"tool \\\"cc\\\" missing\\\\\",\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"loads_allowed\": 1,\n    \"active\": 1,\n    \"valid_count\": 0,"), std::string::npos)
      << text;
  autocompile_checks_reset_for_test();
  overlay_loader_reset_for_test();
}

TEST(CrashReport, UnwritableDirectoryIsReported) {
  kvtest::TempDir dir;
  kvtest::ScopedCwd cwd(dir.path());
  // A file cannot replace a directory of the same name, so the dump must return -1.
  std::filesystem::create_directory(dir / "psx_last_run_report.json");  // a directory in the way
  EXPECT_EQ(psx_crash_trace_dump("x", nullptr), -1);
}

TEST(CrashReportDeathTest, FatalHaltWritesTheReportAndExits) {
  kvtest::TempDir dir;
  // The statement runs in a child process, so its change of directory does not reach the parent,
  // which reads the report through dir. The last argument is matched against the child's stderr.
  EXPECT_EXIT(
      {
        kvtest::ScopedCwd cwd(dir.path());
        psx_fatal_halt("BREAK @ PC=0x80012340, code=0x00001");
      },
      ::testing::ExitedWithCode(1), "kestrovan: ERROR: BREAK @ PC=0x80012340, code=0x00001");
  EXPECT_NE(kvtest::read_text(dir / "psx_last_run_report.json")
                .find("\"reason\": \"BREAK @ PC=0x80012340, code=0x00001\""),
            std::string::npos);
}

}  // namespace
