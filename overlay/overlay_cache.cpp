#include "overlay/overlay_cache.h"

namespace {
void (*s_bootstrap_hook)(const OverlayBootstrapRequest&) = nullptr;
}  // namespace

void overlay_cache_bootstrap(const OverlayBootstrapRequest& request) {
  if (s_bootstrap_hook) s_bootstrap_hook(request);
}

void overlay_cache_set_bootstrap_hook_for_test(void (*hook)(const OverlayBootstrapRequest& request)) {
  s_bootstrap_hook = hook;
}
