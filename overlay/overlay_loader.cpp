// Native-overlay loader. Least form: see overlay/overlay_loader.h.
#include "overlay/overlay_loader.h"

int overlay_loader_shadow_native_thread_switch_bail() { return 0; }
