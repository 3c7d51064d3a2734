// Runs one case of a host e2e binary again on a virtual X display of its own
// (tests/support/xvfb_run.py with Mesa's software OpenGL), for cases that need a real window.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/xvfb_self.h"

namespace kvtest {

// True when this process is that run (a display exists), else the case's
// verdict is the child's.
inline bool on_an_x_display(const char* suite, const char* case_name) {
  const char* display = std::getenv("DISPLAY");
  if (display && *display) return true;
  bool no_xvfb = false;
  const auto r =
      run_self_under_xvfb(std::string(suite) + "." + case_name, "-screen 0 1280x720x24", {}, &no_xvfb);
  if (no_xvfb) {
    ADD_FAILURE() << "Xvfb not installed";
    return false;
  }
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
  return false;
}

}  // namespace kvtest
