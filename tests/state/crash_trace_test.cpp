/*
 * Checks how a process ends, and what it has written to stderr by then, once the crash handlers
 * are installed. Each case installs them first, then provokes one ending: a fault signal, repeated
 * stop signals or an exception. The parent checks both the signal that killed the child and a
 * regular expression against its stderr.
 */
#include "state/crash_trace.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

// Each case runs in a child process: the handlers are process-wide.

TEST(CrashHandlersDeathTest, FaultSignalsAreReportedAndEndTheProcess) {
  struct Case {
    int sig;
    const char* pattern;
  };
  const Case cases[] = {
      {SIGSEGV, "kestrovan: ERROR: fatal signal_11 \\(SIGSEGV\\)"},
      {SIGBUS, "kestrovan: ERROR: fatal signal_7 \\(SIGBUS\\)"},
      {SIGILL, "kestrovan: ERROR: fatal signal_4 \\(SIGILL\\)"},
      {SIGFPE, "kestrovan: ERROR: fatal signal_8 \\(SIGFPE\\)"},
      {SIGABRT, "kestrovan: ERROR: fatal signal_6 \\(SIGABRT\\)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sig);
    // A handler that reported and then returned would let the child reach _exit(0), which fails
    // KilledBySignal even if the text matches.
    EXPECT_EXIT(
        {
          psx_crash_trace_install_handlers();
          ::raise(c.sig);
          ::_exit(0);
        },
        ::testing::KilledBySignal(c.sig), c.pattern);
  }
}

TEST(CrashHandlersDeathTest, StopSignalsOnlyRecordTheRequestUntilTheThird) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    // Exit code 2 means the install failed, 3 that the third signal was survived; either fails the
    // case.
    EXPECT_EXIT(
        {
          if (psx_crash_trace_install_handlers() != 0) ::_exit(2);
          std::fprintf(stderr, "before=%d\n", psx_crash_trace_stop_requested());
          ::raise(sig);
          std::fprintf(stderr, "after=%d\n", psx_crash_trace_stop_requested());
          // A second one, as `timeout` sends, still leaves the stop to the
          // host loop.
          ::raise(sig);
          std::fprintf(stderr, "second=%d\n", psx_crash_trace_stop_requested());
          std::fflush(stderr);
          ::raise(sig);
          ::_exit(3);
        },
        ::testing::KilledBySignal(sig), "before=0\nafter=1\nsecond=1\n");
  }
}

TEST(CrashHandlersDeathTest, UnhandledExceptionIsReported) {
  EXPECT_EXIT(
      {
        psx_crash_trace_install_handlers();
        try {
          throw std::runtime_error("disc table broken");
        } catch (...) {
          // Called inside the catch block, while the exception is still current; one that left the
          // statement would be caught by GoogleTest instead.
          std::terminate();
        }
      },
      ::testing::KilledBySignal(SIGABRT),
      "kestrovan: ERROR: unhandled exception: disc table broken");
}
