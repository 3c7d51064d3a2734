// The on-screen messages a test sees through the OSD's push observer.
#pragma once
#include <string>
#include <vector>

namespace kvtest {

struct Toast {
  std::string text;
  int ms;
};
inline std::vector<Toast> g_toasts;
// Install with host_osd_set_push_observer_for_test(kvtest::note_toast).
inline void note_toast(const char* text, int ms) { g_toasts.push_back({text ? text : "", ms}); }

}  // namespace kvtest
