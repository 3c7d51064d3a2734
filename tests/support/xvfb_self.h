// Tests that need an X display run a child of their own test binary under
// xvfb-run: the parent calls run_self_under_xvfb, the child (seeing the
// marker variable in its environment) does the work.
#pragma once
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/process.h"

namespace kvtest {

// Runs this binary again under xvfb-run with the one test `filter`, the
// screen `screen` ("-screen 0 WxHxD") and `env` added. *no_xvfb is set (and
// nothing runs) when xvfb-run is not installed.
inline platform::ProcessResult run_self_under_xvfb(const std::string& filter, const std::string& screen,
                                                   std::vector<std::string> env, bool* no_xvfb) {
  *no_xvfb = false;
  const std::string xvfb = platform::find_on_path("xvfb-run");
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (xvfb.empty() || n <= 0) {
    *no_xvfb = xvfb.empty();
    return {};
  }
  self[n] = 0;
  platform::SpawnOptions opts;
  opts.extra_env = std::move(env);
  return platform::run_process_capture({xvfb, "-a", "-s", screen, self, "--gtest_filter=" + filter}, opts);
}

}  // namespace kvtest
