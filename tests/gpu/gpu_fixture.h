// A renderer backend that records the calls the GPU core makes, and a
// fixture that puts the GPU in its power-on state with that backend.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "core/interrupts.h"
#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "gpu/gpu_vram_dirty.h"
#include "render/gpu_render.h"

namespace gputest {

// One backend call. Arguments of all types are widened to long long, so a test compares them with
// a plain list of numbers.
struct Call {
  std::string op;
  std::vector<long long> args;
};

// The backend's lambdas capture nothing, so they can't reach a fixture object and write to this
// shared list instead. SetUp empties it, and tests empty it again where just the later calls
// count.
inline std::vector<Call> g_calls;
// Pixels handed over by each vram_transfer_in, in call order.
inline std::vector<std::vector<uint16_t>> g_transfers;

// A pointer is recorded as 0, because its address would differ from run to run. The choice must be
// made at compile time: the cast in the other branch does not compile for a pointer.
template <typename T>
long long as_ll(T v) {
  if constexpr (std::is_pointer_v<T>)
    return 0;
  else
    return static_cast<long long>(v);
}

// The braces keep the arguments in the order given; with none, as for init, the list is empty.
template <typename... A>
void record(const char* op, A... a) {
  g_calls.push_back(Call{op, {as_ll(a)...}});
}

// Starting from b{} leaves a member not assigned below zero or null. Drawing and state calls are
// logged without touching VRAM, while the scale and filter setters do nothing and their getters
// give fixed answers.
inline GpuRenderBackend recording_backend() {
  GpuRenderBackend b{};
  b.name = "recording";
  b.init = [](uint16_t*) { record("init"); };
  b.set_scale = [](int) {};
  b.scale = [] { return 1; };
  b.set_texture_filter = [](int) {};
  b.texture_filter = [] { return 0; };
  b.set_semi_transparency = [](int e, int m) { record("semi", e, m); };
  b.set_mask_bits = [](int s, int c) { record("mask", s, c); };
  b.set_texture_window = [](uint32_t w) { record("texwin", w); };
  b.set_color_modulation = [](int r, int g, int bl, int raw) { record("mod", r, g, bl, raw); };
  b.fill_rect = [](int x, int y, int w, int h, uint16_t c) { record("fill", x, y, w, h, c); };
  b.copy_rect = [](int sx, int sy, int dx, int dy, int w, int h) { record("copy", sx, sy, dx, dy, w, h); };
  b.draw_flat_triangle = [](int x0, int y0, int x1, int y1, int x2, int y2, uint16_t c) {
    record("tri", x0, y0, x1, y1, x2, y2, c);
  };
  b.draw_gouraud_triangle = [](int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2, int y2,
                               uint16_t c2) { record("gtri", x0, y0, c0, x1, y1, c1, x2, y2, c2); };
  b.draw_textured_triangle = [](int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2,
                                int u2, int v2, uint16_t cx, uint16_t cy, uint16_t page) {
    record("ttri", x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, cx, cy, page);
  };
  // Just the named parameters are logged: the vertices, the first colour, the page and the raw
  // flag. A test can't see the rest through this record.
  b.draw_shaded_textured_triangle = [](int x0, int y0, int, int, int c0, int x1, int y1, int, int, int, int x2,
                                       int y2, int, int, int, uint16_t, uint16_t, uint16_t page, int raw) {
    record("sttri", x0, y0, c0, x1, y1, x2, y2, page, raw);
  };
  b.draw_flat_rect = [](int x, int y, int w, int h, uint16_t c) { record("rect", x, y, w, h, c); };
  b.draw_textured_rect = [](int x, int y, int w, int h, int u, int v, uint16_t cx, uint16_t cy, uint16_t page) {
    record("trect", x, y, w, h, u, v, cx, cy, page);
  };
  b.draw_textured_rect_scaled = [](int x, int y, int w, int h, int u0, int v0, int u1, int v1, uint16_t cx,
                                   uint16_t cy, uint16_t page) {
    record("srect", x, y, w, h, u0, v0, u1, v1, cx, cy, page);
  };
  b.set_precise_triangle = [](int valid, int x0, int y0, int x1, int y1, int x2, int y2) {
    record("precise", valid, x0, y0, x1, y1, x2, y2);
  };
  b.set_perspective_triangle = [](int on, float q0, float q1, float q2) {
    // Logged in thousandths, cut toward zero, so 0.5 appears as 500 and can be compared exactly as
    // an integer.
    record("persp", on, static_cast<long long>(q0 * 1000.0f), static_cast<long long>(q1 * 1000.0f),
           static_cast<long long>(q2 * 1000.0f));
  };
  b.wide_clear = [](int x, int y, int h, uint16_t c) { record("wide_clear", x, y, h, c); };
  b.draw_line = [](int x0, int y0, int x1, int y1, uint16_t c) { record("line", x0, y0, x1, y1, c); };
  b.draw_shaded_line = [](int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1) {
    record("sline", x0, y0, c0, x1, y1, c1);
  };
  // Returns 0 and leaves the pixel buffer as the caller had it.
  b.render_display = [](uint32_t*, int, int, int, int, int) { return 0; };
  b.render_display_hires = [](uint32_t*, int, int, int, int, int) { return 0; };
  // Works on the GPU's own VRAM array and wraps at its edges, so x = 1025 means column 1. Neither
  // this nor the read is logged.
  b.vram_write = [](int x, int y, uint16_t v) { gpu_get_vram()[(y & 511) * 1024 + (x & 1023)] = v; };
  b.vram_read = [](int x, int y) { return gpu_get_vram()[(y & 511) * 1024 + (x & 1023)]; };
  b.vram_transfer_in = [](int x, int y, int w, int h, const uint16_t* src) {
    record("transfer_in", x, y, w, h);
    // Copies the pixels, so they stay valid once the caller reuses its buffer. Entry n belongs to
    // the nth transfer_in call as long as both lists are cleared together.
    g_transfers.emplace_back(src, src + static_cast<size_t>(w) * h);
  };
  b.vram_transfer_out = [](int, int, int, int, uint16_t*) {};
  b.set_draw_area = [](int l, int t, int r, int bt) { record("area", l, t, r, bt); };
  // Leaves the caller's four integers untouched, so they must have values beforehand.
  b.get_draw_area = [](int*, int*, int*, int*) {};
  b.set_draw_offset = [](int x, int y) { record("offset", x, y); };
  b.wide_clear_margins = [](int x, int y, int h, uint16_t c, int sides) { record("clear_margins", x, y, h, c, sides); };
  return b;
}

// Returns copies in call order, which remain usable after g_calls is cleared.
inline std::vector<Call> calls_of(const char* op) {
  std::vector<Call> out;
  for (const auto& c : g_calls)
    if (c.op == op) out.push_back(c);
  return out;
}

// Power-on GPU on the recording backend; interrupts, callback and deferred
// presents cleared.
class GpuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = recording_backend();
    // Must come before gpu_init, so that calls made during the reset reach this backend.
    g_b = &backend_;
    gpu_vram_dirty_set_tracking(0);
    gpu_init();
    gpu_set_vblank_callback(nullptr);
    gpu_vblank_clear_deferred_present();
    ws_mode = 0;
    ws_clear_reveal = 0;
    ws_fb_n = 0;
    i_stat = 0;
    // Emptied last, so calls made by the set-up steps above don't count toward a test.
    g_calls.clear();
    g_transfers.clear();
  }
  void TearDown() override {
    gpu_set_vblank_callback(nullptr);
    gpu_vram_dirty_set_tracking(0);
    // backend_ is destroyed with the fixture, so another backend is selected while it still
    // exists.
    gr_set_backend(0);
  }

  static void gp0(std::initializer_list<uint32_t> words) {
    for (uint32_t w : words) gpu_write_gp0(w);
  }
  // GP0(A0h) for a rectangle, the pixel words still to come.
  static void begin_upload(int x, int y, int w, int h) {
    // Nothing is masked, so x and w must lie between 0 and FFFFh or they would spill into y and h.
    // Two pixels go in a word: a 4 x 2 rectangle is followed by four.
    gp0({0xA0000000u, static_cast<uint32_t>(y) << 16 | static_cast<uint32_t>(x),
         static_cast<uint32_t>(h) << 16 | static_cast<uint32_t>(w)});
  }
  // Unlike the backend's read, this doesn't wrap: x must be 0-1023 and y 0-511.
  static uint16_t px(int x, int y) { return gpu_get_vram()[y * 1024 + x]; }
  static void set_px(int x, int y, uint16_t v) { gpu_get_vram()[y * 1024 + x] = v; }

  GpuRenderBackend backend_{};
};

}  // namespace gputest
