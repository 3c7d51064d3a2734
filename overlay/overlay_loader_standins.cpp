// Least forms of the loader's neighbours: the shadow diff (see
// overlay/overlay_loader.h).
#include "overlay/overlay_loader.h"

int g_shadow_mmio_watch = 0;

int overlay_loader_shadow_native_thread_switch_bail() { return 0; }

namespace {
int s_diff_mode = 0;
}  // namespace

int overlay_loader_set_diff_mode(int flag) { return s_diff_mode = flag ? 1 : 0; }
int overlay_loader_get_diff_mode() { return s_diff_mode; }
