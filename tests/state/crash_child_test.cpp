// The last-run report as child processes leave it: a fatal halt, an orderly
// exit, a write through a null pointer and a process killed between the
// report's two writes. Each case runs again in a child of this binary (see
// support/self_child.h) in a fresh working directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>

#include "state/crash_trace.h"
#include "support/self_child.h"
#include "support/temp_dir.h"

namespace {

using kvtest::TempDir;

std::string report_of(const TempDir& dir) { return kvtest::read_text(dir / "psx_last_run_report.json"); }

// The one file in `dir` whose name starts with `prefix`, or "".
std::string only_file(const TempDir& dir, const std::string& prefix, int* count) {
  std::string found;
  *count = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0) {
      ++*count;
      found = e.path().string();
    }
  }
  return found;
}

TEST(LastRunReportChild, FatalHaltKeepsItsReasonAndExitsWithOne) {
  if (kvtest::child_mode()) {
    psx_crash_trace_install_handlers();
    psx_fatal_halt("boom \"x\"\n");
  }
  TempDir dir;
  const auto r = kvtest::run_self_child(kvtest::self_child("fatal", dir.path().string()));
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_NE(r.output.find("kestrovan: ERROR: boom \"x\""), std::string::npos) << r.output;
  EXPECT_EQ(kvtest::json_problem((dir / "psx_last_run_report.json").string()), "");
  const std::string report = report_of(dir);
  // The newline is dropped, the quotes escaped; the exit handler that ran
  // after the halt left the report alone.
  EXPECT_NE(report.find("\"reason\": \"boom \\\"x\\\"\",\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\"exit_origin\": \"unknown\",\n"), std::string::npos) << report;
  EXPECT_TRUE(std::regex_search(report, std::regex("\"build\": \"[0-9a-f]{7} \\([A-Z][a-z]{2} [ 0-9]\\d \\d{4} "
                                                   "\\d\\d:\\d\\d:\\d\\d\\)\",")))
      << report;
  EXPECT_EQ(report.find("\"seh\""), std::string::npos) << "no native fault";
  EXPECT_NE(report.find("\"dispatch_tail\""), std::string::npos) << "the whole report";

  // The fatal freeze dump: kind 4, on the failing (main) thread, no walks.
  int dumps = 0;
  const std::string dump = only_file(dir, "psx_freeze_dump_psx-runtime_", &dumps);
  ASSERT_EQ(dumps, 1);
  EXPECT_EQ(kvtest::json_problem(dump), "");
  const std::string text = kvtest::read_text(dump);
  EXPECT_NE(text.find("\"wedge_kind\":4,\n  \"wedge_kind_name\":\"fatal\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"main_stack\":[],\n  \"main_stack_samples\":[]"), std::string::npos) << text;
}

TEST(LastRunReportChild, OrderlyExitLeavesTheAtexitReason) {
  if (kvtest::child_mode()) {
    psx_crash_trace_install_handlers();
    std::exit(0);
  }
  TempDir dir;
  const auto r = kvtest::run_self_child(kvtest::self_child("exit", dir.path().string()));
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(kvtest::json_problem((dir / "psx_last_run_report.json").string()), "");
  const std::string report = report_of(dir);
  EXPECT_NE(report.find("\"reason\": \"atexit\",\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\"exit_origin\": \"unknown\",\n"), std::string::npos) << report;
  EXPECT_FALSE(std::filesystem::exists(dir / "psx_last_run_report.json.tmp"));
}

// The store is the fault under test: the undefined-behaviour check, in a
// sanitizer build, must let it reach the handler.
__attribute__((noinline, no_sanitize("undefined"))) void write_through_null() {
  volatile int* volatile target = nullptr;
  *target = 1;
}

TEST(LastRunReportChild, NullPointerWriteLeavesTheNativeFaultAndStack) {
  if (kvtest::child_mode()) {
    psx_crash_trace_install_handlers();
    write_through_null();
    std::_Exit(3);
  }
  TempDir dir;
  const auto r = kvtest::run_self_child(kvtest::self_child("null", dir.path().string()));
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exit_code, 128 + SIGSEGV) << r.output;
  EXPECT_NE(r.output.find("kestrovan: ERROR: fatal signal_11 (SIGSEGV)"), std::string::npos) << r.output;
  EXPECT_EQ(kvtest::json_problem((dir / "psx_last_run_report.json").string()), "");
  const std::string report = report_of(dir);
  EXPECT_NE(report.find("\"reason\": \"signal_11\",\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\"code\": \"0x0000000B\",\n    \"si_code\": 1,"), std::string::npos) << report;
  EXPECT_NE(report.find("\"access\": \"write\",\n    \"fault_addr\": \"0x0000000000000000\","), std::string::npos)
      << report;
  // The faulting instruction lies in this binary.
  EXPECT_NE(report.find("\"module\": \"" + kvtest::self_exe() + "\""), std::string::npos) << report;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(report, m, std::regex("\"total_frames\": (\\d+),"))) << report;
  EXPECT_GT(std::stoi(m[1]), 0) << "the call sites of the test's frames";
  EXPECT_TRUE(std::regex_search(report, std::regex("\"frames\": \\[\\{\"rva\":\"0x[0-9A-F]+\",\"n\":\\d+\\}")))
      << report;
}

// The process ended between the report's two writes (by the hook the
// report calls there): the first write alone is a whole, valid report.
TEST(LastRunReportChild, KilledBetweenTheTwoWritesLeavesValidJson) {
  if (kvtest::child_mode()) {
    psx_crash_trace_install_handlers();
    g_psx_crash_trace_between_writes = [] { ::kill(::getpid(), SIGKILL); };
    psx_crash_trace_dump("between writes", nullptr);
    std::_Exit(4);  // the hook was not called
  }
  TempDir dir;
  const auto r = kvtest::run_self_child(kvtest::self_child("between", dir.path().string()));
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exit_code, 128 + SIGKILL) << r.output;
  ASSERT_EQ(kvtest::json_problem((dir / "psx_last_run_report.json").string()), "");
  const std::string report = report_of(dir);
  EXPECT_NE(report.find("\"reason\": \"between writes\",\n"), std::string::npos) << report;
  // The first write: closed early, before the stack scan and the tails.
  EXPECT_NE(report.find("  \"native_stack\": null\n}\n"), std::string::npos) << report;
  EXPECT_EQ(report.find("\"dispatch_tail\""), std::string::npos) << report;
}

}  // namespace
