// Puts the widescreen engine back into its start-up state around each test.
#pragma once
#include <gtest/gtest.h>

#include <cstring>

#include "core/memory.h"
#include "devices/gte.h"
#include "gpu/gpu.h"
#include "gpu/gpu_ws.h"
#include "gpu/gpu_ws_backdrop.h"
#include "gpu/ws_view_cone.h"
#include "host/host_loop.h"
#include "support/guest_ram.h"

namespace kvtest {

// Gives tests a known engine state and shorthand for the two wide modes. The helpers are static,
// so the captureless lambdas in the case tables can call them, and tests can call reset between
// rows.
class WsTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  // Resetting on the way out as well keeps global state from reaching tests that do not use this
  // fixture.
  void TearDown() override { reset(); }

  static void reset() {
    s_frame_count = 1000;
    // A GPU after reset showing the usual 320-pixel display.
    gpu_reset_state(0);
    // GP1 command 08h sets the display mode, and value 1 selects 320 pixels across. Expected
    // margins such as 53 at 16:9 depend on that width.
    gpu_write_gp1(0x08000001u);
    gpu_ws_configure(4, 3, 0, 0, 0);
    gpu_ws_set_full_2d(0);
    gpu_ws_set_clear_reveal(0);
    gpu_ws_set_gte_game_mode(0);
    gte_geometry_correction_set(0);
    gpu_texture_correction_set(0);
    gpu_ws_set_precise_nclip(0);
    gpu_ws_set_auto_ui_squash(0);
    gpu_ws_set_gameplay_state_gate(0, nullptr, 0);
    gpu_ws_set_cull_guard_pixels(0);
    gpu_ws_set_activation_guard_pixels(0);
    // -1 means no override. 0 would be a real one, forcing the margin to 0 even at a wide aspect.
    gpu_ws_set_margin_override(-1);
    gpu_ws_set_explicit_cull_sites(nullptr, 0, nullptr, 0, nullptr, 0);
    gpu_ws_set_slti_lower_cull_sites(nullptr, 0);
    gpu_ws_set_negsub_cull_sites(nullptr, 0);
    gpu_ws_set_vxrange_cull_sites(nullptr, 0);
    gpu_ws_set_depth_cull_sites(nullptr, 0);
    gpu_ws_set_plane_nx_sites(nullptr, 0);
    gpu_ws_set_xclip_load_sites(nullptr, 0);
    gpu_ws_set_cull_keep_sites(nullptr, nullptr, nullptr, 0);
    gpu_ws_set_angle_sites(nullptr, nullptr, 0);
    gpu_ws_set_signed_x_bound_sites(nullptr, nullptr, 0);
    gpu_ws_set_aspect_cone(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0,
                           nullptr, nullptr, nullptr);
    // The automatic-hook tests compare against 320 and 224, so both must be in these lists.
    const int32_t w[] = {320, 321}, h[] = {224, 241};
    gpu_ws_set_cull_imms(w, 2, h, 2);
    gpu_ws_set_auto_hooks(0, 0);
    psx_ws_set_backdrop_sites(nullptr, 0);
    psx_ws_sprite_tags_reset_for_test();
    g_ws_bd_margin = 0;
    g_ws_bd_from_interp = 0;
    // As an unsigned difference from frame 1000, this stamp is 2000 frames old, so nothing counts
    // as recently seen.
    const uint32_t never = static_cast<uint32_t>(-1000);
    ws_gte_frame = 0xFFFFFFFF;
    ws_gte_count = ws_gte_prev_verts = 0;
    ws_last_gte_stamp = ws_last_world3d_stamp = ws_sust_world3d_stamp = never;
    ws_last_tag_stamp = ws_last_3d_stamp = ws_sust_ovh_stamp = never;
    ws_ovh_prev = 0;
    ws_list_overflow = 0;
    // Tests write instructions into guest RAM; a leftover height compare could change how a later
    // automatic site is judged.
    kvtest::clear_guest_ram();
  }

  // Mode 1 at W:H with every frame counted as game content.
  static void squash(int num, int den) {
    // Without this, mode 1 at 16:9 yields margin 0; mode 2 gives 53 either way.
    gpu_ws_set_full_2d(1);
    gpu_ws_configure(num, den, 0, 0, 1);
  }
  // Mode 2 at W:H.
  static void native_wide(int num, int den) { gpu_ws_configure(num, den, 0, 0, 2); }
};

}  // namespace kvtest
