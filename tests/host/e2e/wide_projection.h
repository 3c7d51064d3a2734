// Shared by the end-to-end runs of the wide test programs: the widescreen
// projection the host loop's refresh sets for a 16:9 window, and its reset.
#pragma once
#include "gpu/gpu_ws.h"
#include "host/ws_projection.h"
#include "render/gpu_sw_renderer.h"

namespace kvtest {

// Plain 4:3, nothing engaged, no wide surface.
inline void wide_reset_projection() {
  gpu_ws_configure(4, 3, 0, 0, 0);
  g_ws_engaged = 0;
  g_video_aspect_num = 4;
  g_video_aspect_den = 3;
  sw_wide_configure(0, 0);
}

// What the host loop's widescreen refresh does for a 16:9 window (the
// projection itself is set by the caller, per mode).
inline void wide_engage_16_9() {
  g_ws_engaged = 1;
  g_video_aspect_num = 16;
  g_video_aspect_den = 9;
}

}  // namespace kvtest
