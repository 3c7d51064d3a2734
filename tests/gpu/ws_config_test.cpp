/*
 * Checks the widescreen settings and the decisions that are drawn from them. One table of setters
 * and lookups runs the same limits, emptying and address aliases over each kind of site list.
 * Further tests cover the squash factor, the recognition of screen-edge compares in short runs of
 * MIPS instructions, and the frame stamps that decide whether a frame counts as game content. All
 * of this is global state, so tests that run several set-ups call reset() or set the lists again
 * between cases.
 */
#include <functional>
#include <string>
#include <vector>

#include "devices/pgxp.h"
#include "gpu/gpu_ws_native_wide.h"
#include "gpu/ws_ui_group.h"
#include "ws_fixture.h"

namespace {

using kvtest::WsTest;

// Instruction words.
constexpr uint32_t slti(uint32_t rs, uint32_t rt, uint32_t imm) { return 10u << 26 | rs << 21 | rt << 16 | imm; }
// The source register comes first here and the target second, the reverse of assembler order. The
// immediate is not masked, so it must fit in 16 bits.
constexpr uint32_t sltiu(uint32_t rs, uint32_t rt, uint32_t imm) { return 11u << 26 | rs << 21 | rt << 16 | imm; }
// BLTZ and BGEZ share one opcode and differ in the rt field, 0 against 1. The branch offset 0x10
// is arbitrary.
constexpr uint32_t bltz(uint32_t rs) { return 0x04000000u | rs << 21 | 0x10; }
constexpr uint32_t bgez(uint32_t rs) { return 0x04010000u | rs << 21 | 0x10; }
// Parameters follow assembler order, destination first. ADDU and SUBU differ in the function code
// alone.
constexpr uint32_t addu(uint32_t rd, uint32_t rs, uint32_t rt) { return rs << 21 | rt << 16 | rd << 11 | 0x21; }
constexpr uint32_t subu(uint32_t rd, uint32_t rs, uint32_t rt) { return rs << 21 | rt << 16 | rd << 11 | 0x23; }
constexpr uint32_t kNop = 0;
constexpr uint32_t kLui = 0x3C010140;

// One list setter with its lookup.
struct ListKind {
  // set takes addresses and a count; has tells whether a program counter is on the list. Lists
  // that also need instruction words are wrapped to fit this form.
  const char* name;
  std::function<void(const uint32_t*, int)> set;
  std::function<int(uint32_t)> has;
};

// Builds the table that the limit and alias tests walk through, so a new kind of site list gets
// both tests by adding one entry here.
std::vector<ListKind> list_kinds() {
  // The three explicit lists share one setter, so the two that are not under test are passed as
  // empty.
  auto explicit_list = [](int which) {
    return [which](const uint32_t* a, int n) {
      gpu_ws_set_explicit_cull_sites(which == 0 ? a : nullptr, which == 0 ? n : 0, which == 1 ? a : nullptr,
                                     which == 1 ? n : 0, which == 2 ? a : nullptr, which == 2 ? n : 0);
    };
  };
  // Record lists are given their addresses with fixed words.
  static uint32_t words[100], results[100];
  // Static, because the lambdas read these arrays after the function has returned. They hold 100
  // entries, more than the 70 that the tests pass.
  for (uint32_t& w : words) w = kLui;
  for (uint32_t& r : results) r = 1;
  return {
      {"bias", explicit_list(0), psx_ws_is_cull_bias_site},
      {"slti", explicit_list(1), psx_ws_is_cull_slti_site},
      {"range", explicit_list(2), psx_ws_is_cull_range_site},
      {"slti_lower", gpu_ws_set_slti_lower_cull_sites, psx_ws_is_cull_slti_lower_site},
      {"negsub", gpu_ws_set_negsub_cull_sites, psx_ws_is_cull_negsub_site},
      {"vxrange", gpu_ws_set_vxrange_cull_sites, psx_ws_is_cull_vxrange_site},
      {"depth", gpu_ws_set_depth_cull_sites, psx_ws_is_cull_depth_site},
      {"plane_nx", gpu_ws_set_plane_nx_sites, psx_ws_is_cull_plane_nx_site},
      {"xclip_load", gpu_ws_set_xclip_load_sites, psx_ws_is_cull_xclip_load_site},
      {"signed_x_bound", [](const uint32_t* a, int n) { gpu_ws_set_signed_x_bound_sites(a, words, n); },
       [](uint32_t pc) { return psx_ws_is_signed_x_bound_site(pc, kLui); }},
      {"keep", [](const uint32_t* a, int n) { gpu_ws_set_cull_keep_sites(a, words, results, n); },
       [](uint32_t pc) { return psx_ws_cull_keep_site(pc, kLui, 0, nullptr); }},
      {"angle", [](const uint32_t* a, int n) { gpu_ws_set_angle_sites(a, words, n); },
       [](uint32_t pc) { return psx_ws_angle_site(pc, kLui, nullptr); }},
      {"aspect cone",
       [](const uint32_t* a, int n) {
         // Every optional array is null; address and word are enough for a site to be found.
         gpu_ws_set_aspect_cone(a, words, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, n, 0, 0, 0, 0, nullptr,
                                nullptr, nullptr);
       },
       [](uint32_t pc) { return psx_ws_aspect_cone_site(nullptr, pc, kLui, 0, nullptr); }},
  };
}

// The first 64 are kept in the order given, the rest are dropped and counted, and a message goes
// to stderr.
TEST_F(WsTest, SiteListsKeepTheFirst64AndSayWhy) {
  std::vector<uint32_t> seventy;
  for (uint32_t i = 0; i < 70; ++i) seventy.push_back(0x80010000 + 4 * i);
  for (const ListKind& k : list_kinds()) {
    SCOPED_TRACE(k.name);
    // The overflow counter adds up over calls, so it starts from 0 for each kind of list; 70 - 64
    // leaves 6.
    ws_list_overflow = 0;
    testing::internal::CaptureStderr();
    k.set(seventy.data(), 70);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(k.has(seventy[0]));
    EXPECT_TRUE(k.has(seventy[63]));
    EXPECT_FALSE(k.has(seventy[64]));
    EXPECT_FALSE(k.has(seventy[69]));
    EXPECT_EQ(ws_list_overflow, 6u);
    EXPECT_NE(err.find("kestrovan runtime: widescreen: "), std::string::npos) << err;
    EXPECT_NE(err.find("holds at most 64 entries; keeping the first 64 of 70"), std::string::npos) << err;

    // Exactly 64 fit without a word.
    testing::internal::CaptureStderr();
    k.set(seventy.data(), 64);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(k.has(seventy[63]));

    // A count of 0 or less empties the list.
    for (int empty : {0, -3}) {
      // Fills the list first, so that the following call has something to empty.
      k.set(seventy.data(), 64);
      k.set(seventy.data(), empty);
      EXPECT_FALSE(k.has(seventy[0])) << empty;
    }
  }
}

// Addresses are compared without their segment bits. The last one differs in bit 20 alone and has
// to be told apart.
TEST_F(WsTest, SitesMatchEverySegmentAlias) {
  const uint32_t kseg0 = 0x80012340;
  for (const ListKind& k : list_kinds()) {
    SCOPED_TRACE(k.name);
    k.set(&kseg0, 1);
    EXPECT_TRUE(k.has(0x00012340));  // KUSEG
    EXPECT_TRUE(k.has(0x80012340));  // KSEG0
    EXPECT_TRUE(k.has(0xA0012340));  // KSEG1
    EXPECT_FALSE(k.has(0x80012344));
    EXPECT_FALSE(k.has(0x00112340));
  }
}

// At run time another instruction may stand at a listed address, so these lists match on the word
// too. Here the words differ in the lowest bit of the immediate.
TEST_F(WsTest, RecordSitesMatchTheInstructionWordToo) {
  const uint32_t a = 0xA0030000, lui = 0x3C010140, other = 0x3C010141;
  gpu_ws_set_signed_x_bound_sites(&a, &lui, 1);
  EXPECT_EQ(psx_ws_is_signed_x_bound_site(0x80030000, lui), 1);
  EXPECT_EQ(psx_ws_is_signed_x_bound_site(0x80030000, other), 0);

  const uint32_t keep_addr[] = {0x80040000, 0x80040004}, keep_word[] = {slti(1, 2, 320), slti(1, 2, 320)};
  const uint32_t keep_result[] = {7, 0};  // non-zero is stored as 1
  gpu_ws_set_cull_keep_sites(keep_addr, keep_word, keep_result, 2);
  EXPECT_EQ(ws_cull_keep_sites[0].result, 1u);
  EXPECT_EQ(ws_cull_keep_sites[1].result, 0u);
  // The address is listed, but the immediate is 321 instead of 320.
  EXPECT_EQ(psx_ws_cull_keep_site(0x80040000, slti(1, 2, 321), 0, nullptr), 0);
}

// Even an empty list resets the statistics, so they always belong to the current set of sites.
TEST_F(WsTest, AngleSetterZeroesTheTerrainCounters) {
  ws_angle_calls = 5;
  ws_angle_43_identity = 4;
  ws_angle_max_vanilla = 3;
  ws_angle_max_widened = 2;
  gpu_ws_set_angle_sites(nullptr, nullptr, 0);
  EXPECT_EQ(ws_angle_calls, 0u);
  EXPECT_EQ(ws_angle_43_identity, 0u);
  EXPECT_EQ(ws_angle_max_vanilla, 0u);
  EXPECT_EQ(ws_angle_max_widened, 0u);
}

// The factor is 4 * den over 3 * num, reduced: 16:9 gives 36 / 48 = 3 / 4, and 21:9 gives 36 / 63
// = 4 / 7. For -16:9 the width becomes 4, so 4:9 gives 36 / 12 = 3 / 1.
TEST_F(WsTest, ConfigureSetsTheSquashFactor) {
  struct Case {
    int num, den, mode;
    int cfg_num, cfg_den, xnum, xden;
  };
  const Case cases[] = {
      {16, 9, 1, 16, 9, 3, 4},                                                  // 64:48 reduced
      {21, 9, 1, 21, 9, 4, 7}, {4, 3, 1, 4, 3, 1, 1}, {5, 4, 1, 5, 4, 16, 15},  // narrower than 4:3 widens nothing
      {0, 0, 1, 4, 3, 1, 1},                                                    // 0:0 behaves as 4:3
      {-16, 9, 1, 4, 9, 3, 1},                                                  // a bad width alone falls back to 4
      {16, 9, 2, 16, 9, 1, 1},                                                  // only mode 1 squashes
      {16, 9, 0, 16, 9, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.num << ":" << c.den << " mode " << c.mode);
    // The address and the flag in the middle are stored as given in every mode.
    gpu_ws_configure(c.num, c.den, 0x1F800176, 1, c.mode);
    EXPECT_EQ(ws_mode, c.mode);
    EXPECT_EQ(ws_cfg_num, c.cfg_num);
    EXPECT_EQ(ws_cfg_den, c.cfg_den);
    EXPECT_EQ(ws_xnum, c.xnum);
    EXPECT_EQ(ws_xden, c.xden);
    EXPECT_EQ(ws_anchor_addr, 0x1F800176u);
    EXPECT_EQ(ws_hud_sprt, 1);
  }
}

// Flags are stored as 0 or 1 whatever non-zero value comes in, and both guards are held within 0
// to 256.
TEST_F(WsTest, ScalarSettersClampAndStoreFlags) {
  gpu_ws_set_full_2d(5);
  EXPECT_EQ(ws_full_2d, 1);
  gpu_ws_set_auto_hooks(2, 0);
  EXPECT_EQ(ws_auto_cull_on_cfg, 1);
  EXPECT_EQ(psx_ws_auto_cull_on(), 1);
  EXPECT_EQ(ws_auto_backdrop_on_cfg, 0);
  // Pairs of the value given and the value stored, with both ends of the range and one value
  // beyond each.
  const std::pair<int, int> guard[] = {{-5, 0}, {0, 0}, {17, 17}, {256, 256}, {300, 256}};
  for (auto [in, out] : guard) {
    gpu_ws_set_cull_guard_pixels(in);
    gpu_ws_set_activation_guard_pixels(in);
    EXPECT_EQ(ws_cull_guard_pixels, out) << in;
    EXPECT_EQ(ws_activation_guard_pixels, out) << in;
  }
  gpu_ws_set_margin_override(1 << 20);  // unchecked
  EXPECT_EQ(ws_margin_override, 1 << 20);

  uint32_t values[20];
  // Twenty values for a list of sixteen. Value i is i + 1, so the last one kept must be 16.
  for (uint32_t i = 0; i < 20; ++i) values[i] = i + 1;
  testing::internal::CaptureStderr();
  gpu_ws_set_gameplay_state_gate(0x800C0000, values, 20);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("gameplay_state_values holds at most 16"), std::string::npos);
  EXPECT_EQ(ws_gameplay_state_addr, 0x800C0000u);  // unchanged, not masked
  EXPECT_EQ(ws_gameplay_state_value_count, 16);
  EXPECT_EQ(ws_gameplay_state_values[15], 16u);

  // Puts leftovers into the prepass state, so that the checks below show the setter clearing it
  // rather than finding it clear.
  ws_ui_prepass_count = 9;
  ws_auto_ui_dense = 1;
  ws_auto_ui_candidate_count = ws_auto_ui_transform_count = 3;
  ws_ui_prepass_rank = 4;
  gpu_ws_set_auto_ui_squash(1);
  EXPECT_EQ(ws_auto_ui_squash, 1);
  EXPECT_EQ(ws_ui_prepass_count, 0);
  EXPECT_EQ(ws_auto_ui_dense, 0);
  EXPECT_EQ(ws_auto_ui_candidate_count, 0u);
  EXPECT_EQ(ws_auto_ui_transform_count, 0u);
  // 0xFFFF stands for no rank.
  EXPECT_EQ(ws_ui_prepass_rank, 0xFFFF);
}

// The width and height lists start as 320, 321 and 224, 241. A null pointer leaves a list as it
// was, while a given list replaces the old one entirely.
TEST_F(WsTest, CullImmediatesReplaceOnlyTheListsGiven) {
  EXPECT_EQ(psx_ws_is_cull_w_imm(320), 1);
  EXPECT_EQ(psx_ws_is_cull_w_imm(321), 1);
  const int32_t w[] = {256, 384, 512};
  gpu_ws_set_cull_imms(w, 3, nullptr, 0);
  EXPECT_EQ(ws_cull_w_n, 3);
  EXPECT_EQ(psx_ws_is_cull_w_imm(384), 1);
  EXPECT_EQ(psx_ws_is_cull_w_imm(320), 0);
  EXPECT_EQ(ws_cull_h_n, 2);
  EXPECT_EQ(ws_cull_h_imms[0], 224);
  EXPECT_EQ(ws_cull_h_imms[1], 241);

  // A value of 0 past the count never matches.
  EXPECT_EQ(psx_ws_is_cull_w_imm(0), 0);

  const int32_t many[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  testing::internal::CaptureStderr();
  gpu_ws_set_cull_imms(nullptr, 0, many, 10);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("screen_h_imms holds at most 8"), std::string::npos);
  EXPECT_EQ(ws_cull_h_n, 8);
  EXPECT_EQ(ws_cull_w_n, 3);
}

// A function is taken for a screen cull when its words hold at least one width compare and one
// height compare, in either order, as SLTI or SLTIU.
TEST_F(WsTest, ScreenCullWindow) {
  struct Case {
    const char* name;
    std::vector<uint32_t> words;
    int expected;
  };
  const Case cases[] = {
      {"width and height compares", {slti(2, 1, 320), kNop, sltiu(3, 1, 240 + 1)}, 1},
      {"height before width", {sltiu(3, 1, 224), slti(2, 1, 321)}, 1},
      {"width only", {slti(2, 1, 320), slti(2, 1, 321)}, 0},
      {"height only", {slti(2, 1, 224)}, 0},
      {"an immediate in both lists counts as width", {slti(2, 1, 320), slti(2, 1, 500)}, 0},
      {"other opcodes are not compares", {addu(1, 2, 3) | 320, 0x24010140 /* ADDIU 320 */, slti(2, 1, 224)}, 0},
      {"empty window", {}, 0},
  };
  for (const auto& c : cases) {
    // This case puts 320 in both lists. Width is tried first, so neither compare counts as height
    // and the result stays 0.
    if (std::string(c.name) == "an immediate in both lists counts as width") {
      const int32_t w[] = {320}, h[] = {320};
      gpu_ws_set_cull_imms(w, 1, h, 1);
    }
    EXPECT_EQ(psx_ws_func_has_screen_cull(c.words.data(), static_cast<int>(c.words.size())), c.expected) << c.name;
    // Sets the usual lists again after every case, so that the special ones do not reach the next.
    const int32_t w[] = {320, 321}, h[] = {224, 241};
    gpu_ws_set_cull_imms(w, 2, h, 2);
  }
  const uint32_t one[] = {slti(2, 1, 320)};
  // A negative count is treated as an empty window.
  EXPECT_EQ(psx_ws_func_has_screen_cull(one, -1), 0);
}

// Two shapes are accepted for the BLTZ at the index: a width compare in its delay slot, or an ADDU
// just before it whose result it tests, followed by a SUBU of the same two registers and then a
// width compare.
TEST_F(WsTest, BltzLeftEdgeCull) {
  // Reads register 4 although the SUBU in these windows writes register 5, so the match does not
  // require the compare to use the SUBU's result.
  const uint32_t width = slti(4, 1, 320);
  struct Case {
    const char* name;
    std::vector<uint32_t> words;
    // Position of the BLTZ in the window. An index outside the window, negative or too large,
    // gives 0 instead of a read out of bounds.
    int index;
    int expected;
  };
  const Case cases[] = {
      {"width compare in the delay slot", {bltz(4), width}, 0, 1},
      {"SLTIU in the delay slot", {bltz(4), sltiu(4, 1, 321)}, 0, 1},
      {"delay slot compare of another size", {bltz(4), slti(4, 1, 224)}, 0, 0},
      {"BGEZ is not BLTZ", {bgez(4), width}, 0, 0},
      {"index 0 without a delay-slot compare", {bltz(4), kNop, subu(5, 2, 3), width}, 0, 0},
      {"ADDU feeding BLTZ, SUBU, then the compare", {addu(4, 2, 3), bltz(4), kNop, subu(5, 2, 3), width}, 1, 1},
      {"compare two after the SUBU", {addu(4, 2, 3), bltz(4), subu(5, 2, 3), kNop, width}, 1, 1},
      {"compare three after the SUBU", {addu(4, 2, 3), bltz(4), subu(5, 2, 3), kNop, kNop, width}, 1, 0},
      {"SUBU four after the BLTZ", {addu(4, 2, 3), bltz(4), kNop, kNop, kNop, subu(5, 2, 3), width}, 1, 1},
      {"SUBU five after the BLTZ is not looked at",
       {addu(4, 2, 3), bltz(4), kNop, kNop, kNop, kNop, subu(5, 2, 3), width},
       1,
       0},
      {"SUBU of other registers", {addu(4, 2, 3), bltz(4), subu(5, 3, 2), width}, 1, 0},
      {"ADDU result not the BLTZ register", {addu(6, 2, 3), bltz(4), subu(5, 2, 3), width}, 1, 0},
      {"no ADDU before the BLTZ", {subu(4, 2, 3), bltz(4), subu(5, 2, 3), width}, 1, 0},
      {"last word of the window", {addu(4, 2, 3), bltz(4)}, 1, 0},
      {"window cuts the compare off", {addu(4, 2, 3), bltz(4), subu(5, 2, 3)}, 1, 0},
      {"index past the window", {bltz(4), width}, 2, 0},
      {"negative index", {bltz(4), width}, -1, 0},
  };
  // The window length is the vector's own size, so the cut-off cases check that the search stops
  // at the last word.
  for (const auto& c : cases)
    EXPECT_EQ(psx_ws_cull_bltz_at(c.words.data(), static_cast<int>(c.words.size()), c.index), c.expected) << c.name;
}

// Vertices add up per frame, and two neighbouring frames with enough of them make the activity
// sustained. Stamps are frame numbers; -1000, cast to unsigned, is the value before any stamp.
TEST_F(WsTest, GteProjectionNote) {
  s_frame_count = 500;
  psx_ws_note_gte_project(3);
  // One call above and 15 here, with 3 vertices each, make 48.
  for (int i = 0; i < 15; ++i) psx_ws_note_gte_project(3);  // 48 in frame 500
  EXPECT_EQ(ws_gte_count, 48u);
  EXPECT_EQ(ws_last_world3d_stamp, 500u);
  EXPECT_EQ(ws_sust_world3d_stamp, static_cast<uint32_t>(-1000));

  s_frame_count = 501;
  for (int i = 0; i < 48; ++i) psx_ws_note_gte_project(1);
  EXPECT_EQ(ws_gte_prev_verts, 48u);
  EXPECT_EQ(ws_sust_world3d_stamp, 501u);  // the second of two such frames

  // Frame 502 is skipped: 503 starts from a zero previous count and is not
  // sustained.
  s_frame_count = 503;
  // Frame 503 reaches 48 again and gets its own stamp, but the gap means the frame before it had
  // none, so the sustained stamp stays at 501.
  for (int i = 0; i < 16; ++i) psx_ws_note_gte_project(3);
  EXPECT_EQ(ws_gte_prev_verts, 0u);
  EXPECT_EQ(ws_last_world3d_stamp, 503u);
  EXPECT_EQ(ws_sust_world3d_stamp, 501u);
  EXPECT_EQ(ws_last_gte_stamp, static_cast<uint32_t>(-1000));  // GTE game mode off

  // With GTE game mode, 3 vertices mark the frame; fewer stop there.
  gpu_ws_set_gte_game_mode(1);
  s_frame_count = 600;
  // Vertices count one at a time here: two calls are not enough, and the third sets the stamp.
  psx_ws_note_gte_project(1);
  psx_ws_note_gte_project(1);
  EXPECT_EQ(ws_last_gte_stamp, static_cast<uint32_t>(-1000));
  psx_ws_note_gte_project(1);
  EXPECT_EQ(ws_last_gte_stamp, 600u);
}

// Runs the content decision through its sources one by one. Frame 1000 is current, so each stamp's
// age is 1000 less its value. GTE activity holds for 45 frames. Where a gate is set, its word must
// be among the values before anything else counts.
TEST_F(WsTest, PreciseNclipDecision) {
  gpu_ws_set_precise_nclip(1);
  struct Case {
    const char* name;
    // Runs after reset(), so it has to set everything its case needs apart from precise NCLIP
    // itself.
    std::function<void()> setup;
    int expected;
  };
  const Case cases[] = {
      {"4:3", [] { gpu_ws_set_full_2d(1); }, 0},
      {"mode 1 at 16:9 with game content", [] { squash(16, 9); }, 1},
      {"mode 2 never",
       [] {
         gpu_ws_set_full_2d(1);
         native_wide(16, 9);
       },
       0},
      {"mode 1 without game content", [] { gpu_ws_configure(16, 9, 0, 0, 1); }, 0},
      {"recent GTE activity with GTE game mode",
       [] {
         gpu_ws_configure(16, 9, 0, 0, 1);
         gpu_ws_set_gte_game_mode(1);
         // The last age that still counts; the next case is one frame older and fails.
         ws_last_gte_stamp = 1000 - 45;
       },
       1},
      {"GTE activity 46 frames old",
       [] {
         gpu_ws_configure(16, 9, 0, 0, 1);
         gpu_ws_set_gte_game_mode(1);
         ws_last_gte_stamp = 1000 - 46;
       },
       0},
      {"a recent tag alone is not enough without GTE game mode",
       [] {
         gpu_ws_configure(16, 9, 0, 0, 1);
         // The tag is one frame old. Without GTE game mode it needs sustained overhang beside it,
         // as the case after this one shows.
         ws_last_tag_stamp = 999;
       },
       0},
      {"a recent tag and sustained overhang",
       [] {
         gpu_ws_configure(16, 9, 0, 0, 1);
         ws_last_tag_stamp = 998;
         // The overhang is 6 frames old and the tag 2, and together they are enough.
         ws_sust_ovh_stamp = 994;
       },
       1},
      {"a recent tag with GTE game mode",
       [] {
         gpu_ws_configure(16, 9, 0, 0, 1);
         gpu_ws_set_gte_game_mode(1);
         ws_last_tag_stamp = 998;
       },
       1},
      {"gate word not among the values, even with full_2d",
       [] {
         squash(16, 9);
         const uint32_t v[] = {3, 7};
         gpu_ws_set_gameplay_state_gate(0x800C0000, v, 2);
         // The word is 5 and the list holds 3 and 7. squash() alone gave 1 in an earlier case, so
         // the gate is what turns it off.
         psx_write_word(0x800C0000, 5);
       },
       0},
      {"gate word among the values",
       [] {
         squash(16, 9);
         const uint32_t v[] = {3, 7};
         gpu_ws_set_gameplay_state_gate(0x800C0000, v, 2);
         psx_write_word(0x800C0000, 7);
       },
       1},
      {"gate matched: sustained overhang counts as content",
       [] {
         gpu_ws_configure(16, 9, 0, 0, 1);
         const uint32_t v[] = {7};
         gpu_ws_set_gameplay_state_gate(0x800C0000, v, 1);
         psx_write_word(0x800C0000, 7);
         // There is no tag here: once the gate matches, overhang counts by itself.
         ws_sust_ovh_stamp = 996;
       },
       1},
      {"gate without values is no gate",
       [] {
         squash(16, 9);
         // An address with an empty value list does not gate, so the word written next is ignored.
         gpu_ws_set_gameplay_state_gate(0x800C0000, nullptr, 0);
         psx_write_word(0x800C0000, 5);
       },
       1},
  };
  for (const auto& c : cases) {
    reset();
    // reset() switches precise NCLIP off, as the check after the loop confirms, so each case turns
    // it on again.
    gpu_ws_set_precise_nclip(1);
    c.setup();
    EXPECT_EQ(gpu_ws_precise_nclip_enabled(), c.expected) << c.name;
    // The frame shown as 4:3 is exactly the opposite decision in mode 1.
    if (ws_mode == 1) {
      // With precise NCLIP on, both answers come from the same content decision, so they must not
      // agree.
      EXPECT_EQ(gpu_ws_present_native_43(), c.expected ? 0 : 1) << c.name;
    }
  }
  reset();
  squash(16, 9);
  // The same 16:9 set-up gives 1 in the loop; here the feature itself has not been switched on.
  EXPECT_EQ(gpu_ws_precise_nclip_enabled(), 0) << "not configured";
}

// Each switch is turned off while watching the others, so PGXP must not stop as long as one user
// is left.
TEST_F(WsTest, PreciseNclipSwitchesPgxp) {
  // PGXP runs while any of precise NCLIP, geometry correction and texture
  // correction is on.
  gpu_ws_set_precise_nclip(1);
  EXPECT_EQ(pgxp_enabled(), 1);
  gpu_ws_set_precise_nclip(0);
  EXPECT_EQ(pgxp_enabled(), 0);
  gte_geometry_correction_set(1);
  EXPECT_EQ(gte_geometry_correction_enabled(), 1);
  EXPECT_EQ(pgxp_enabled(), 1);
  gpu_texture_correction_set(1);
  EXPECT_EQ(gpu_texture_correction_enabled(), 1);
  // Texture correction is still on, so PGXP has to keep running until that is off too.
  gte_geometry_correction_set(0);
  EXPECT_EQ(pgxp_enabled(), 1);
  gpu_texture_correction_set(0);
  EXPECT_EQ(pgxp_enabled(), 0);
}

// Reads the record three times: untouched, squashed and native wide. The record is reused, so each
// read has to overwrite the fields left by the one before.
TEST_F(WsTest, DebugRecord) {
  gpu_ws_get_debug(nullptr);  // does nothing

  WsDebugInfo d{};
  gpu_ws_get_debug(&d);
  EXPECT_EQ(d.configured, 0);
  EXPECT_EQ(d.active, 0);
  EXPECT_EQ(d.present_native_43, 0);
  EXPECT_EQ(d.mode, 0);
  EXPECT_EQ(d.x_margin, 0);
  EXPECT_EQ(d.squash_num, 1);
  EXPECT_EQ(d.squash_den, 1);
  EXPECT_EQ(d.ot_rank, 0xFFFFFFFFu);  // no rank kept
  EXPECT_EQ(d.cur_frame, 1000u);

  // Larger than 32 bits, so a truncated copy would read 5.
  s_frame_count = 0x100000005ull;  // the record carries all 64 bits
  squash(16, 9);
  gpu_ws_set_activation_guard_pixels(4);
  // The record's gte_verts is the previous frame's total, and last_world3d_frame comes from the
  // sustained stamp, so these two are the ones to set.
  ws_gte_prev_verts = 12;
  ws_sust_world3d_stamp = 77;
  gpu_ws_get_debug(&d);
  EXPECT_EQ(d.configured, 1);
  EXPECT_EQ(d.active, 1);
  EXPECT_EQ(d.game_mode, 1);
  EXPECT_EQ(d.x_margin, 53);
  // The 53-pixel margin plus the activation guard of 4.
  EXPECT_EQ(d.activation_margin, 57);
  EXPECT_EQ(d.squash_num, 3);
  EXPECT_EQ(d.squash_den, 4);
  EXPECT_EQ(d.mode, 1);
  EXPECT_EQ(d.nw_extra, 0);
  EXPECT_EQ(d.cur_frame, 0x100000005ull);
  EXPECT_EQ(d.gte_verts, 12u);
  EXPECT_EQ(d.last_world3d_frame, 77u);

  // Native wide at 16:9 on a 320-pixel display: 53 on each side.
  native_wide(16, 9);
  gpu_ws_get_debug(&d);
  // configured reports the squash of mode 1, so it reads 0 here although native wide is in effect;
  // nw_extra holds both sides together, 2 * 53.
  EXPECT_EQ(d.configured, 0);
  EXPECT_EQ(d.mode, 2);
  EXPECT_EQ(d.nw_extra, 106);
  EXPECT_EQ(d.x_margin, 53);
}

}  // namespace
