// Runs one case of a host e2e binary again on a virtual X display of its own
// (tests/support/xvfb_run.py with Mesa's software OpenGL), for cases that need a real window.
#pragma once
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/process.h"
#include "tests/support/xvfb_self.h"

namespace kvtest {

// True when this process is that run (a display exists), else the case's
// verdict is the child's.
inline bool on_an_x_display(const char* suite, const char* case_name) {
  const char* display = std::getenv("DISPLAY");
  if (display && *display) return true;
  std::vector<std::string> argv = xvfb_run_prefix();
  if (argv.empty()) {
    ADD_FAILURE() << "Xvfb not installed";
    return false;
  }
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    ADD_FAILURE() << "no /proc/self/exe";
    return false;
  }
  self[n] = 0;
  argv.insert(argv.end(), {"-s", "-screen 0 1280x720x24", self, std::string("--gtest_filter=") + suite + "." + case_name});
  const auto r = platform::run_process_capture(argv, platform::SpawnOptions{});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
  return false;
}

}  // namespace kvtest
