// Least form of the host volume: see host/host_volume_least.h.
#include "host/host_volume_least.h"

namespace {
int s_volume = 100;
}

int host_volume_get() { return s_volume; }

int host_volume_set(int percent) {
  s_volume = percent < 0 ? 0 : (percent > 100 ? 100 : percent);
  return 0;
}
