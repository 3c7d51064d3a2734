/*
 * Tests the gr_ calls, which forward to the backend table that g_b points at. The Dispatch tests
 * install a table of generated recorders, make a gr_ call and compare what it left in s_slot and
 * s_args. The remaining tests run the real software and OpenGL tables to check selection,
 * fallback, what outlives a reset and drawing without a context, and then call the Vulkan entry
 * points, which report that nothing is available. The chosen backend is global to the process, so
 * tests that change it here put software back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "gpu/gpu.h"
#include "render/gpu_render.h"
#include "render/gpu_sw_renderer.h"
#include "render/gpu_vk_renderer.h"

namespace {

// A backend whose every slot records its slot number and arguments.
int s_slot = 0;
// Arguments of the recorded call, widened to long long so that calls of any signature compare
// against one list type.
std::vector<long long> s_args;

template <typename T>
long long as_ll(T v) {
  // Has to be decided at compile time: a static_cast from a pointer to long long does not compile,
  // so only the matching branch may be instantiated.
  if constexpr (std::is_pointer_v<T>)
    return static_cast<long long>(reinterpret_cast<intptr_t>(v));
  else
    return static_cast<long long>(v);
}

// Declared but not defined, so a table field that is not a plain function pointer fails to compile
// instead of being recorded wrongly.
template <int Slot, typename F>
struct Recorder;

// Takes a field's function pointer type apart, so that fn gets exactly that signature. Slot is
// part of the type, which gives two fields with the same signature separate recorders.
template <int Slot, typename R, typename... A>
struct Recorder<Slot, R (*)(A...)> {
  // The first call since s_slot was cleared (gr_init also gives the
  // backend the user's texture filter back after its init).
  static R fn(A... a) {
    // 0 means that nothing has been recorded yet, which is why slot numbers start at 1.
    if (s_slot == 0) {
      s_slot = Slot;
      s_args = {as_ll(a)...};
    }
    // The result names its slot, such as 1003 from slot 3, so a forward that drops the value or
    // returns another slot's is caught.
    if constexpr (!std::is_void_v<R>) return static_cast<R>(1000 + Slot);
  }
};

// decltype reads the signature from the field itself, so a changed field type needs no edit here.
// It expects the table to be a local named b.
#define REC(slot, field) b.field = Recorder<slot, decltype(b.field)>::fn

// The numbers must agree with the slot column in EveryForwardReachesItsSlot. A field without a REC
// line stays null because of the b{} initialiser.
GpuRenderBackend recording_backend() {
  GpuRenderBackend b{};
  b.name = "recording";
  REC(1, init);
  REC(2, set_scale);
  REC(3, scale);
  REC(4, set_texture_filter);
  REC(5, texture_filter);
  REC(6, set_semi_transparency);
  REC(7, set_mask_bits);
  REC(8, set_texture_window);
  REC(9, set_color_modulation);
  REC(10, set_precise_triangle);
  REC(11, set_perspective_triangle);
  REC(12, fill_rect);
  REC(13, copy_rect);
  REC(14, draw_flat_triangle);
  REC(15, draw_gouraud_triangle);
  REC(16, draw_textured_triangle);
  REC(17, draw_shaded_textured_triangle);
  REC(18, draw_flat_rect);
  REC(19, draw_textured_rect);
  REC(20, draw_textured_rect_scaled);
  REC(21, draw_line);
  REC(22, draw_shaded_line);
  REC(23, render_display);
  REC(24, render_display_hires);
  REC(25, vram_write);
  REC(26, vram_read);
  REC(27, vram_transfer_in);
  REC(28, vram_transfer_out);
  REC(29, set_draw_area);
  REC(30, get_draw_area);
  REC(31, set_draw_offset);
  REC(32, wide_configure);
  REC(33, wide_set_target);
  REC(34, wide_disable_target);
  REC(35, wide_clear);
  REC(36, wide_clear_margins);
  REC(37, render_wide_display);
  REC(38, wide_dump_full);
  return b;
}
#undef REC

// Installs a test backend and restores the software one afterwards.
class Dispatch : public ::testing::Test {
 protected:
  // Sets g_b directly, since gr_set_backend takes only an id and cannot name this table. g_b then
  // points into the fixture, so a test may edit fake_ and the next gr_ call sees the change.
  void SetUp() override {
    fake_ = recording_backend();
    g_b = &fake_;
    s_slot = 0;
    s_args.clear();
  }
  // Must run before the fixture goes away, or g_b would be left pointing at a destroyed table.
  void TearDown() override { gr_set_backend(0); }
  GpuRenderBackend fake_{};
};

// Used for their addresses: the recorders note the pointers and never write through them. Being at
// namespace scope, they can be named in the lambdas below without a capture.
uint32_t out_px[4];
uint16_t halfwords[4];
int ia, ib, ic, id;
const long long P_OUT = as_ll(out_px), P_HW = as_ll(halfwords);

struct ForwardCase {
  int slot;
  std::function<long long()> call;  // returns the forward's result (0 for void)
  // Expected s_args, in parameter order and already widened as as_ll does it.
  std::vector<long long> args;
  long long result;
};

// Every forward reaches its own slot with its arguments in order; the
// results of value-returning slots come back unchanged.
TEST_F(Dispatch, EveryForwardReachesItsSlot) {
  // Where the values count up 1, 2, 3, a swapped, repeated or dropped parameter shows in the
  // comparison. Value-returning forwards expect 1000 plus their slot; the void ones return a plain
  // 0 from the lambda.
  const std::vector<ForwardCase> cases = {
      {1, [] { gr_init(halfwords); return 0LL; }, {P_HW}, 0},
      {2, [] { gr_set_scale(3); return 0LL; }, {3}, 0},
      {3, [] { return (long long)gr_scale(); }, {}, 1003},
      {4, [] { gr_set_texture_filter(1); return 0LL; }, {1}, 0},
      {5, [] { return (long long)gr_texture_filter(); }, {}, 1005},
      {6, [] { gr_set_semi_transparency(1, 2); return 0LL; }, {1, 2}, 0},
      {7, [] { gr_set_mask_bits(1, 0); return 0LL; }, {1, 0}, 0},
      {8, [] { gr_set_texture_window(0xABCDE); return 0LL; }, {0xABCDE}, 0},
      {9, [] { gr_set_color_modulation(1, 2, 3, 4); return 0LL; }, {1, 2, 3, 4}, 0},
      {10, [] { gr_set_precise_triangle(1, 2, 3, 4, 5, 6, 7); return 0LL; }, {1, 2, 3, 4, 5, 6, 7}, 0},
      {11, [] { gr_set_perspective_triangle(1, 2.0f, 3.0f, 4.0f); return 0LL; }, {1, 2, 3, 4}, 0},
      {12, [] { gr_fill_rect(1, 2, 3, 4, 5); return 0LL; }, {1, 2, 3, 4, 5}, 0},
      {13, [] { gr_copy_rect(1, 2, 3, 4, 5, 6); return 0LL; }, {1, 2, 3, 4, 5, 6}, 0},
      {14, [] { gr_draw_flat_triangle(1, 2, 3, 4, 5, 6, 7); return 0LL; }, {1, 2, 3, 4, 5, 6, 7}, 0},
      {15, [] { gr_draw_gouraud_triangle(1, 2, 3, 4, 5, 6, 7, 8, 9); return 0LL; }, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 0},
      {16,
       [] {
         gr_draw_textured_triangle(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
         return 0LL;
       },
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
       0},
      {17,
       [] {
         gr_draw_shaded_textured_triangle(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19);
         return 0LL;
       },
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19},
       0},
      {18, [] { gr_draw_flat_rect(1, 2, 3, 4, 5); return 0LL; }, {1, 2, 3, 4, 5}, 0},
      {19, [] { gr_draw_textured_rect(1, 2, 3, 4, 5, 6, 7, 8, 9); return 0LL; }, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 0},
      {20,
       [] {
         gr_draw_textured_rect_scaled(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11);
         return 0LL;
       },
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
       0},
      {21, [] { gr_draw_line(1, 2, 3, 4, 5); return 0LL; }, {1, 2, 3, 4, 5}, 0},
      {22, [] { gr_draw_shaded_line(1, 2, 3, 4, 5, 6); return 0LL; }, {1, 2, 3, 4, 5, 6}, 0},
      {23, [] { return (long long)gr_render_display(out_px, 2, 3, 4, 5, 6); }, {P_OUT, 2, 3, 4, 5, 6}, 1023},
      {24, [] { return (long long)gr_render_display_hires(out_px, 2, 3, 4, 5, 6); }, {P_OUT, 2, 3, 4, 5, 6}, 1024},
      {25, [] { gr_vram_write(1, 2, 3); return 0LL; }, {1, 2, 3}, 0},
      {26, [] { return (long long)gr_vram_read(1, 2); }, {1, 2}, 1026},
      {27, [] { gr_vram_transfer_in(1, 2, 3, 4, halfwords); return 0LL; }, {1, 2, 3, 4, P_HW}, 0},
      {28, [] { gr_vram_transfer_out(1, 2, 3, 4, halfwords); return 0LL; }, {1, 2, 3, 4, P_HW}, 0},
      {29, [] { gr_set_draw_area(1, 2, 3, 4); return 0LL; }, {1, 2, 3, 4}, 0},
      {30, [] { gr_get_draw_area(&ia, &ib, &ic, &id); return 0LL; }, {as_ll(&ia), as_ll(&ib), as_ll(&ic), as_ll(&id)},
       0},
      {31, [] { gr_set_draw_offset(-1, -2); return 0LL; }, {-1, -2}, 0},
      {32, [] { gr_wide_configure(1, 2); return 0LL; }, {1, 2}, 0},
      {33, [] { gr_wide_set_target(1); return 0LL; }, {1}, 0},
      {34, [] { gr_wide_disable_target(); return 0LL; }, {}, 0},
      {35, [] { gr_wide_clear(1, 2, 3, 4); return 0LL; }, {1, 2, 3, 4}, 0},
      {36, [] { gr_wide_clear_margins(1, 2, 3, 4, 5); return 0LL; }, {1, 2, 3, 4, 5}, 0},
      {37, [] { return (long long)gr_render_wide_display(out_px, 2, 3, 4, 5); }, {P_OUT, 2, 3, 4, 5}, 1037},
      {38, [] { return (long long)gr_wide_dump_full(out_px, 2, &ia, &ib, 5); }, {P_OUT, 2, as_ll(&ia), as_ll(&ib), 5},
       1038},
  };
  // One row for each recorder, so a row lost in an edit is noticed. A new slot needs a REC line, a
  // row and a new count here.
  ASSERT_EQ(cases.size(), 38u);
  for (const auto& c : cases) {
    SCOPED_TRACE("slot " + std::to_string(c.slot));
    // Without this the recorder would keep the previous row's call. s_args needs no clearing, as a
    // recorder replaces it whole.
    s_slot = 0;
    const long long result = c.call();
    EXPECT_EQ(s_slot, c.slot);
    EXPECT_EQ(s_args, c.args);
    EXPECT_EQ(result, c.result);
  }
}

// The recorder sees the parameter in its declared type, so this pins 16-bit colours and pages as
// unsigned: 0x8123 must arrive as 33059, where a signed type would give -32477.
TEST_F(Dispatch, SixteenBitArgumentsArriveZeroExtended) {
  // volatile keeps the value out of constant folding, so the narrowing happens at run time.
  volatile int colour = 0x7FFF8123;  // upper bits set, as a GPU word would carry them
  gr_draw_flat_triangle(0, 0, 1, 0, 0, 1, static_cast<uint16_t>(colour));
  ASSERT_EQ(s_slot, 14);
  EXPECT_EQ(s_args.back(), 0x8123);
  // Lets the second draw be recorded; otherwise s_args would still hold the triangle.
  s_slot = 0;
  volatile int page = -1;
  gr_draw_textured_rect(0, 0, 1, 1, 0, 0, static_cast<uint16_t>(page), static_cast<uint16_t>(page),
                        static_cast<uint16_t>(page));
  // The seventh and ninth arguments: -1 cut to 16 bits is 65535, while a sign-extended value would
  // compare as -1.
  EXPECT_EQ(s_args[6], 0xFFFF);
  EXPECT_EQ(s_args[8], 0xFFFF);
}

// Calls through null optional slots must return quietly: no recorder runs, value-returning
// forwards give 0, and output parameters keep the -1 they started with.
TEST_F(Dispatch, EmptyOptionalSlotsAreSkipped) {
  EXPECT_EQ(gr_wide_supported(), 1);
  fake_.set_precise_triangle = nullptr;
  fake_.set_perspective_triangle = nullptr;
  fake_.wide_configure = nullptr;
  fake_.wide_set_target = nullptr;
  fake_.wide_disable_target = nullptr;
  fake_.wide_clear = nullptr;
  fake_.wide_clear_margins = nullptr;
  fake_.render_wide_display = nullptr;
  fake_.wide_dump_full = nullptr;
  // All the wide slots are cleared together, so this does not show which of them decides the
  // answer.
  EXPECT_EQ(gr_wide_supported(), 0);
  int w = -1, h = -1;
  gr_set_precise_triangle(1, 0, 0, 0, 0, 0, 0);
  gr_set_perspective_triangle(1, 1, 1, 1);
  gr_wide_configure(426, 53);
  gr_wide_set_target(0);
  gr_wide_disable_target();
  gr_wide_clear(0, 0, 1, 0);
  gr_wide_clear_margins(0, 0, 1, 0, 3);
  EXPECT_EQ(gr_render_wide_display(out_px, 4, 0, 0, 1), 0);
  EXPECT_EQ(gr_wide_dump_full(out_px, 4, &w, &h, 0), 0);
  EXPECT_EQ(s_slot, 0);
  EXPECT_EQ(w, -1);
  EXPECT_EQ(h, -1);
}

// ---- Backend selection -------------------------------------------------------

struct SelectCase {
  int id;
  // What gr_backend() reports afterwards. It differs from id when the request falls back, as 2, 7
  // and -1 all end at 0.
  int effective;
  const GpuRenderBackend* backend;
  // The whole of stdout for the call, compared exactly; empty means that the choice is made
  // silently.
  std::string line;
};

TEST(BackendSelect, ChoiceAndFallbackLines) {
  const SelectCase cases[] = {
      {1, 1, &GL_BACKEND, "kestrovan: renderer = opengl (opengl)\n"},
      {2, 0, &SW_BACKEND, "kestrovan: renderer = vulkan requested but unavailable \xE2\x80\x94 falling back to software\n"},
      {0, 0, &SW_BACKEND, ""},
      {7, 0, &SW_BACKEND, ""},
      {-1, 0, &SW_BACKEND, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ::testing::internal::CaptureStdout();
    gr_set_backend(1);  // start away from the expected result where possible
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::CaptureStdout();
    // Captured separately from the call above, so that only the line for this id is compared.
    gr_set_backend(c.id);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.line);
    EXPECT_EQ(gr_backend(), c.effective);
    EXPECT_EQ(g_b, c.backend);
  }
  gr_set_backend(0);
}

TEST(BackendSelect, TablesAreComplete) {
  for (const GpuRenderBackend* b : {&SW_BACKEND, &GL_BACKEND}) {
    SCOPED_TRACE(b->name);
    // Slots 1-31 are required; only 10 and 11 among them may be empty, and
    // both backends fill them.
    const auto* slots = reinterpret_cast<void* const*>(&b->init);
    // Index i is slot i + 1, counted from init. This relies on the table's fields lying in slot
    // order with nothing else between them, so a field inserted there shifts the numbers.
    for (int i = 0; i < 31; ++i) EXPECT_NE(slots[i], nullptr) << "slot " << i + 1;
  }
  EXPECT_STREQ(SW_BACKEND.name, "software");
  EXPECT_STREQ(GL_BACKEND.name, "opengl");
}

TEST(BackendSelectDeathTest, StartsOnSoftware) {
  // The threadsafe style starts the binary afresh, so the child sees the backend as it is before
  // any test has selected one. A plain fork would inherit whatever earlier tests left.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static uint16_t vram[1024 * 512];
        bool ok = gr_backend() == 0 && g_b == &SW_BACKEND;
        gr_init(vram);
        gr_set_texture_filter(1);
        ok = ok && g_vram == vram && sw_texture_filter() == 1;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The user's texture filter is a setting, not drawing state: the guest's GPU
// reset (GP1(00h)) resets the rasteriser's state but gives the filter back,
// on either value.
TEST(BackendSelect, TheUsersTextureFilterSurvivesTheGuestsGpuReset) {
  gr_set_backend(0);
  gpu_init();
  // Both values are needed: 1 catches a reset that clears the filter, 0 one that turns it on.
  for (int on : {1, 0}) {
    SCOPED_TRACE(on);
    gr_set_texture_filter(on);
    gpu_write_gp1(0x00000000u);
    EXPECT_EQ(sw_texture_filter(), on) << "the rasteriser filters as the user chose";
    EXPECT_EQ(gr_texture_filter(), on);
    gpu_init();
    EXPECT_EQ(sw_texture_filter(), on) << "also across a power-on reset";
  }
  // The rasteriser's own reset still clears it.
  sw_set_texture_filter(1);
  // Called directly, so nothing above the rasteriser hands the filter back. The filter therefore
  // survives the resets above thanks to the callers, not to the rasteriser.
  sw_renderer_init(g_vram);
  EXPECT_EQ(sw_texture_filter(), 0);
}

// Without an OpenGL context the OpenGL table draws on the CPU copy and
// keeps the software rasteriser at scale 1.
TEST(BackendSelect, OpenGlWithoutContext) {
  // Static because g_vram still refers to it after the test returns, and because 1 MiB is a lot
  // for the stack.
  static uint16_t vram[1024 * 512];
  ::testing::internal::CaptureStdout();
  gr_set_backend(1);
  ::testing::internal::GetCapturedStdout();
  gr_init(vram);
  EXPECT_EQ(g_vram, vram);
  gr_set_scale(3);
  EXPECT_EQ(gr_scale(), 1);
  EXPECT_EQ(g_scale, 1);
  EXPECT_EQ(g_hr, nullptr);
  // Mode 6 is stored as 2, its low two bits.
  gr_set_semi_transparency(1, 6);
  EXPECT_EQ(g_semi_trans_mode, 2);
  gr_set_draw_area(10, 20, 30, 40);
  int l, t, r, b;
  gr_get_draw_area(&l, &t, &r, &b);
  EXPECT_EQ((std::vector<int>{l, t, r, b}), (std::vector<int>{10, 20, 30, 40}));
  // The wide slots exist; without a context they create nothing and read out 0.
  EXPECT_EQ(gr_wide_supported(), 1);
  uint32_t px[4] = {};
  EXPECT_EQ(gr_render_wide_display(px, 16, 0, 0, 1), 0);
  // Selects software again and resets the rasteriser by its own init, as later tests share this
  // state.
  gr_set_backend(0);
  sw_renderer_init(vram);
}

// ---- Vulkan placeholder ------------------------------------------------------

TEST(VulkanPlaceholder, PerfJson) {
  // The text needs three bytes with its terminator, so size 3 is the smallest that succeeds.
  // Smaller, zero and negative sizes return 0 and leave the buffer alone.
  const struct {
    int size;
    int result;
    std::string text;
  } cases[] = {{3, 2, "[]"}, {64, 2, "[]"}, {2, 0, "xx"}, {0, 0, "xx"}, {-5, 0, "xx"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // Starts as the string "xx", so an untouched buffer reads back as that. The case of size 64
    // claims more than these 8 bytes and relies on no more than the text and terminator being
    // written.
    char buf[8] = {'x', 'x', '\0', 'y', 'y', 'y', 'y', '\0'};
    EXPECT_EQ(vk_perf_json(buf, c.size), c.result);
    EXPECT_EQ(std::string(buf), c.text);
  }
  char buf[4];
  EXPECT_EQ(vk_perf_json(buf, 4, 60), 2);
}

TEST(VulkanPlaceholder, RefusesEverything) {
  EXPECT_EQ(vk_backend_get(), nullptr);
  EXPECT_EQ(vk_renderer_init_context(nullptr), 0);
  EXPECT_EQ(vk_renderer_present_vram(0, 0, 320, 240, 1, 0), 0);
  EXPECT_EQ(vk_renderer_present_wide(0, 0, 240, 1), 0);
  const uint32_t px[1] = {0};
  // The void calls have no result to check; the test only asks that each returns with no context
  // created.
  vk_renderer_present_cpu(px, 1, 1, 0, 1);
  vk_renderer_present_blank();
  vk_renderer_sync_cpu();
  vk_renderer_restage_vram_after_savestate();
  vk_renderer_set_present_mode(1);
  vk_renderer_shutdown();
}

}  // namespace
