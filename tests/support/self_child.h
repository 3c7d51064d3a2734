// Running one case of the current test binary again in a child process, for
// behaviour that ends or damages the process (fatal halts, faults, exits).
// The case runs its child side when KV_CHILD_MODE is set, its parent side
// otherwise; the parent starts this binary by argv with the case as filter.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/python3.h"

namespace kvtest {

inline std::string self_exe() {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  self[n] = '\0';
  return self;
}

// The mode the parent asked for, or null in the parent.
inline const char* child_mode() { return std::getenv("KV_CHILD_MODE"); }

inline std::string current_case_filter() {
  const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string("--gtest_filter=") + t->test_suite_name() + "." + t->name();
}

struct SelfChild {
  std::vector<std::string> argv;
  platform::SpawnOptions opts;
};

// The current case in `mode` with `cwd` (a folder the parent owns and
// removes) as working directory; `prefix` goes before the binary (e.g.
// kvtest::xvfb_run_prefix()). The child's temp folder is cwd/tmp: what it
// leaves there when it ends by _Exit or a signal goes with the parent's
// folder.
inline SelfChild self_child(const std::string& mode, const std::string& cwd, std::vector<std::string> extra_env = {},
                            std::vector<std::string> prefix = {}) {
  SelfChild c;
  c.opts.working_dir = cwd;
  const std::string tmp = cwd + "/tmp";
  std::error_code ec;
  std::filesystem::create_directories(tmp, ec);
  c.opts.extra_env.push_back("TMPDIR=" + tmp);
  for (std::string& e : extra_env) c.opts.extra_env.push_back(std::move(e));
  c.opts.extra_env.push_back("KV_CHILD_MODE=" + mode);
  c.argv = std::move(prefix);
  c.argv.push_back(self_exe());
  c.argv.push_back(current_case_filter());
  return c;
}

inline bool spawn_self_child(const SelfChild& c, platform::ChildProcess* child) {
  return platform::spawn_process(c.argv, c.opts, child);
}

inline platform::ProcessResult run_self_child(const SelfChild& c) { return platform::run_process_capture(c.argv, c.opts); }

// Whether python3's json module accepts the file; empty when it does, its
// complaint otherwise.
inline std::string json_problem(const std::string& path) {
  const auto r = platform::run_process_capture({python3_program(), "-m", "json.tool", path});
  if (!r.started) return "python3 not started";
  return r.exit_code == 0 ? std::string() : r.output;
}

}  // namespace kvtest
