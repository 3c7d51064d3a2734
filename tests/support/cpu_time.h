// The processor time this process has used: unlike the wall clock it does
// not grow while other programs have the processor, so a test can compare
// the work of two runs on a busy machine.
#pragma once
#include <time.h>

namespace kvtest {

inline double process_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

}  // namespace kvtest
