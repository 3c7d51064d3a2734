// Tests that need an X display run a child of their own test binary on a
// virtual X server of its own (tests/support/xvfb_run.py, which takes
// xvfb-run's options and always exits with the child's status): the parent
// calls run_self_under_xvfb, the child (seeing the marker variable in its
// environment) does the work.
#pragma once
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/process.h"
#include "support/python3.h"
#include "support/temp_dir.h"

namespace kvtest {

// The words that run a command on a virtual X server of its own, to be
// followed by xvfb-run's options and the command; empty when Xvfb or python3
// is not installed.
inline std::vector<std::string> xvfb_run_prefix() {
  std::string python = python3_program();
  if (python == "python3") python = platform::find_on_path("python3");
  if (python.empty() || platform::find_on_path("Xvfb").empty()) return {};
  return {python, "-B", "-S", KV_SOURCE_DIR "/tests/support/xvfb_run.py"};
}

// Runs this binary again on a virtual X server with the one test `filter`,
// the screen `screen` ("-screen 0 WxHxD") and `env` added. *no_xvfb is set
// (and nothing runs) when Xvfb is not installed. The child's temp folder,
// and the user data folder of the desktop libraries it drives (zenity's
// list of recent files), are the parent's, removed when the child has
// ended: a child that leaves by _Exit, or is killed, leaves nothing behind.
inline platform::ProcessResult run_self_under_xvfb(const std::string& filter, const std::string& screen,
                                                   std::vector<std::string> env, bool* no_xvfb) {
  *no_xvfb = false;
  std::vector<std::string> argv = xvfb_run_prefix();
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (argv.empty() || n <= 0) {
    *no_xvfb = argv.empty();
    return {};
  }
  self[n] = 0;
  const TempDir tmp;
  platform::SpawnOptions opts;
  opts.extra_env.push_back("TMPDIR=" + tmp.path().string());
  opts.extra_env.push_back("XDG_DATA_HOME=" + (tmp / "data").string());
  for (std::string& e : env) opts.extra_env.push_back(std::move(e));
  argv.insert(argv.end(), {"-s", screen, self, "--gtest_filter=" + filter});
  return platform::run_process_capture(argv, opts);
}

}  // namespace kvtest
