/*
 * Writes small game.toml files, runs them through load_game_config and checks either the resulting
 * GameConfig or the exact error text. doc() supplies the fixed head of the file and cone() and
 * cone_site() build the aspect-cone part, while slti(), slt() and hex() make the instruction words
 * it needs. From there load() hands back the parsed config for the tests on values, and error_of()
 * turns a thrown exception into a string for the tests on limits and failures. The tests share no
 * state, since each load builds its own Project. Limits are tested from both sides: the last
 * accepted value in one table of cases, the first refused one in another.
 */
#include <gtest/gtest.h>

#include <map>

#include "config/config_loader.h"
#include "support/temp_dir.h"

using KestrovanV4::GameConfig;
using KestrovanV4::load_game_config;
namespace fs = std::filesystem;

namespace {

// A game.toml whose [game] needs no executable, followed by `rest`.
std::string doc(const std::string& rest) {
  // The head ends inside the [recompiler] table, so `rest` has to open with a table header of its
  // own. A bare key at its start would be read as a key of [recompiler]. An empty `rest` is fine
  // and leaves only the head.
  return "[game]\nname = \"Test\"\nexe = \"MAIN.EXE\"\nload_address = \"0x80010000\"\nentry_pc = \"0x80010000\"\n"
         "text_size = \"0x1000\"\nstack_base = \"0x801FFF00\"\n[recompiler]\nseeds = \"seeds.toml\"\n\n" +
         rest + "\n";
}

// Holds the directory that one load reads from. The constructor puts an empty CMakeLists.txt there
// before write() adds game.toml, so both are in place when the loader runs. The object must stay
// alive until the load is over, because the file lives in its directory.
struct Project {
  kvtest::TempDir dir;
  Project() { kvtest::write_text(dir / "CMakeLists.txt", ""); }
  fs::path write(const std::string& text) const {
    kvtest::write_text(dir / "game.toml", text);
    return dir / "game.toml";
  }
};

// Any exception from the loader passes straight through, so a case that should load but doesn't
// fails its test with the loader's own message. Use error_of() where the message itself is under
// test.
GameConfig load(const std::string& rest) {
  Project p;
  return load_game_config(p.write(doc(rest)));
}

// The load's message with the path of game.toml shown as "@".
std::string error_of(const std::string& rest) {
  Project p;
  // The path is kept in a variable because it is needed twice: to load the file and to find the
  // same text in the message.
  const fs::path file = p.write(doc(rest));
  try {
    load_game_config(file);
  } catch (const std::exception& e) {
    std::string m = e.what();
    const std::string path = file.string();
    // The temporary directory is not known when the expected strings are written, so each
    // occurrence of the path becomes "@". A message "<dir>/game.toml: [widescreen] ..." then
    // compares as "@: [widescreen] ...". Searching again from the start is enough to finish, as
    // each replacement removes one occurrence.
    for (size_t at = m.find(path); at != std::string::npos; at = m.find(path)) m.replace(at, path.size(), "@");
    return m;
  }
  // Reached only when the load threw nothing. AcceptedEdges expects this text, and in the failure
  // tests it shows up as the actual value when a rule did not fire.
  return "<no error>";
}

// Instruction words.
constexpr uint32_t slti(uint32_t rs, uint32_t rt, uint32_t imm) { return 10u << 26 | rs << 21 | rt << 16 | imm; }
// Both helpers pack MIPS fields without masking them, so a register must be below 32 and an
// immediate below 0x10000 or it spills into the next field. slt(2, 3, 1) is 0x00400000 |
// 0x00030000 | 0x0800 | 0x2A = 0x0043082A, and slti(2, 1, 0x200) is 0x28410200.
constexpr uint32_t slt(uint32_t rs, uint32_t rt, uint32_t rd) { return rs << 21 | rt << 16 | rd << 11 | 0x2A; }
// The quotes are part of the result, because the loader takes addresses and instruction words as
// TOML strings. That makes 12 characters and the terminator, which fits the 16 bytes of the
// buffer.
std::string hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "\"0x%08X\"", v);
  return b;
}

// [widescreen.cull.aspect_cone] with a valid key for everything; `changes`
// replaces a key's TOML value, an empty value drops the key. `sites` follows.
std::string cone(const std::map<std::string, std::string>& changes = {}, const std::string& sites = "") {
  // These values satisfy the cone rules together, so a case that changes one key breaks only the
  // rule it is about. The masks 0x3, 0x4 and 0x8 share no bit, each capacity is above the reserve
  // of 4, and the addresses are even. Keep that balance when editing a value here.
  std::map<std::string, std::string> keys = {
      {"forward_addr", "\"0x800A0000\""},
      {"object_type_offset", "4"},
      {"object_reg", "16"},
      {"x_reg", "8"},
      {"z_reg", "9"},
      {"y_reg", "10"},
      {"hysteresis_pixels", "6"},
      {"queue_reserve", "4"},
      {"queue_count_addrs", "[\"0x800B0000\", \"0x800B0002\", \"0\"]"},
      {"queue_capacities", "[32, 16, 8]"},
      {"queue_type_masks", "[\"0x3\", \"0x4\", \"0x8\"]"},
      {"sites", "[]"},
  };
  // An unknown name in `changes` is not caught: it would be added to the map and written out as a
  // further key.
  for (const auto& [k, v] : changes) keys[k] = v;
  std::string text = "[widescreen.cull.aspect_cone]\n";
  // The default "sites = []" is left out when `sites` has text, since TOML does not let one key be
  // both a plain array and an array of tables. Passing {"sites", ""} with no site text leaves the
  // key out altogether, which is how the missing-sites error is produced.
  for (const auto& [k, v] : keys)
    if (!v.empty() && !(k == "sites" && !sites.empty())) text += k + " = " + v + "\n";
  // The site tables have to come last. Once a [[...sites]] header is open, the keys after it
  // belong to that site and no longer to the cone.
  return text + sites;
}

// One site entry, with `keys` as the lines after the address. The default address is a multiple of
// 4, as the loader demands. Two sites in the same document need different addresses, or the load
// stops with the duplicate error.
std::string cone_site(const std::string& keys, const char* address = "0x80012340") {
  return std::string("[[widescreen.cull.aspect_cone.sites]]\naddress = \"") + address + "\"\n" + keys + "\n";
}

TEST(WidescreenConfig, AbsentTablesGiveTheDefaults) {
  // The defaults must be the same whether the table is missing, present but empty, or present only
  // through its cull sub-table.
  for (const std::string& rest : {std::string(), std::string("[widescreen]\n"), std::string("[widescreen.cull]\n")}) {
    SCOPED_TRACE(rest);
    const GameConfig g = load(rest);
    // Pairs a member's name with a comparison that has already been made, so one loop can check
    // members of different types and still name the one that is wrong. A grouped row such as
    // "switches" fails if any one of its members differs, and the name then points only to the
    // group.
    struct Default {
      const char* member;
      bool ok;
    };
    // Not everything starts at zero: native_wide and offer are on, the two immediate lists hold
    // two entries each, and the bg2d layout has real addresses and sizes. The bg2d sites are 0,
    // unlike the layout values next to them.
    const Default defaults[] = {
        {"native_wide", g.native_wide},
        {"offer", g.offer},
        {"offer_vulkan", !g.offer_vulkan},
        {"adaptive_view", !g.adaptive_view},
        {"offer_ultrawide", !g.offer_ultrawide},
        {"screen_w_imms", g.screen_w_imms == std::vector<uint32_t>{320, 321}},
        {"screen_h_imms", g.screen_h_imms == std::vector<uint32_t>{224, 241}},
        {"bg2d_layer_base", g.bg2d_layer_base == 0x800971F8},
        {"bg2d_ring_base", g.bg2d_ring_base == 0x800A21B8},
        {"bg2d_map_size_addr", g.bg2d_map_size_addr == 0x800CD338},
        {"bg2d_layer_stride_addr", g.bg2d_layer_stride_addr == 0x8008EC10},
        {"bg2d_ring_cols", g.bg2d_ring_cols == 64},
        {"bg2d_layer_count", g.bg2d_layer_count == 3},
        {"bg2d_layer_struct_stride", g.bg2d_layer_struct_stride == 84},
        {"bg2d_packet_cap", g.bg2d_packet_cap == 1000},
        {"bg2d sites", g.bg2d_count_site == 0 && g.bg2d_startcol_site == 0 && g.bg2d_startx_site == 0 &&
                           g.bg2d_stream_left_site == 0 && g.bg2d_stream_right_site == 0 && g.bg2d_bufbase_site == 0 &&
                           g.bg2d_cap_site == 0 && g.bg2d_init_func == 0},
        {"switches", !g.hud_sprt_squash && !g.auto_ui_squash && !g.full_2d && !g.gte_game_mode && !g.precise_nclip &&
                         !g.nw_hud_corners && !g.nw_backdrop && !g.clear_reveal && !g.nw_flat_backdrop &&
                         !g.nw_phase_backdrop && !g.nw_textured_edges && !g.nw_full_mirror && !g.auto_screen_x &&
                         !g.auto_backdrop},
        {"values", g.sprite_anchor_addr == 0 && g.gameplay_state_addr == 0 && g.nw_left_hud_packet_lo == 0 &&
                       g.nw_left_hud_packet_hi == 0 && g.nw_textured_edge_scale == 0 && g.guard_pixels == 0 &&
                       g.activation_guard_pixels == 0},
        {"lists", g.sprite_tag_funcs.empty() && g.gameplay_state_values.empty() && g.bias_sites.empty() &&
                      g.range_sites.empty() && g.a1_sites.empty() && g.screen_x_sites.empty() && g.slti_sites.empty() &&
                      g.slti_lower_sites.empty() && g.bltz_sites.empty() && g.negsub_sites.empty() &&
                      g.vxrange_sites.empty() && g.depth_sites.empty() && g.plane_nx_sites.empty() &&
                      g.xclip_load_sites.empty() && g.nclip_keep_sites.empty() && g.nclip_exact_sites.empty() &&
                      g.branch_keep_sites.empty() && g.cull_keep_sites.empty() && g.cull_angle_sites.empty() &&
                      g.aspect_cone_sites.empty() && g.signed_x_bound_sites.empty() && g.backdrop_x_sites.empty() &&
                      g.backdrop_unsquash_funcs.empty() && g.dome_call_sites.empty()},
        {"aspect cone", g.aspect_cone_forward_addr == 0 && g.aspect_cone_object_type_offset == 0 &&
                            g.aspect_cone_object_reg == 0 && g.aspect_cone_x_reg == 0 && g.aspect_cone_z_reg == 0 &&
                            g.aspect_cone_y_reg == 0 && g.aspect_cone_hysteresis_pixels == 0 &&
                            g.aspect_cone_queue_reserve == 0 &&
                            g.aspect_cone_queue_count_addrs == std::array<uint32_t, 3>{} &&
                            g.aspect_cone_queue_capacities == std::array<int32_t, 3>{} &&
                            g.aspect_cone_queue_type_masks == std::array<uint32_t, 3>{}},
    };
    for (const auto& d : defaults) EXPECT_TRUE(d.ok) << d.member;
  }
}

TEST(WidescreenConfig, EveryKeyReachesItsMember) {
  // The values here all differ from the defaults, so a key the loader ignored would show up as a
  // failed check. For example native_wide and offer are set to false because they default to true,
  // and ring_cols is 128 against a default of 64.
  const GameConfig g = load(R"(
[widescreen]
sprite_tag_funcs = ["80020000", "0x80020000", "80021000"]
sprite_anchor_addr = "0x1F800176"
hud_sprt_squash = true
auto_ui_squash = true
full_2d = true
gte_game_mode = true
precise_nclip = true
gameplay_state_addr = "0x800C0000"
gameplay_state_values = ["3", "7"]
native_wide = false
nw_hud_corners = true
nw_left_hud_packet_lo = "0x80100000"
nw_left_hud_packet_hi = "0x80110000"
nw_backdrop = true
clear_reveal = true
nw_flat_backdrop = true
nw_phase_backdrop = true
nw_textured_edges = true
nw_textured_edge_scale = 150
nw_full_mirror = true
offer = false
offer_ultrawide = true
adaptive_view = true
[[widescreen.signed_x_bound]]
address = "0x80030000"
expected = "0x3C010140"
[[widescreen.signed_x_bound]]
address = "0x80030010"
expected = "0x3C020150"
[widescreen.cull]
bias_sites = ["1"]
range_sites = ["2"]
a1_sites = ["3"]
screen_x_sites = ["4"]
slti_sites = ["5", "5"]
slti_lower_sites = ["6"]
bltz_sites = ["7"]
negsub_sites = ["8"]
vxrange_sites = ["9"]
depth_sites = ["A"]
plane_nx_sites = ["B"]
xclip_load_sites = ["C"]
nclip_keep_sites = ["D"]
nclip_exact_sites = ["E"]
branch_keep_sites = ["F"]
guard_pixels = 8
activation_guard_pixels = 256
screen_w_imms = ["140", "320"]
screen_h_imms = []
auto_screen_x = true
auto_backdrop = true
[[widescreen.cull.keep]]
address = "0x80040001"
expected = "0x0043082B"
result = 1
[[widescreen.cull.angle]]
address = "0x80050000"
expected = "0x24040200"
[widescreen.bg2d]
count_site = "0x80060000"
startcol_site = "0x80060004"
startx_site = "0x80060008"
stream_left_site = "0x8006000C"
stream_right_site = "0x80060010"
bufbase_site = "0x80060014"
cap_site = "0x80060018"
layer_base = "0x80070000"
ring_base = "0x80071000"
map_size_addr = "0x80072000"
layer_stride_addr = "0x80073000"
ring_cols = 128
layer_count = 5
layer_struct_stride = 96
packet_cap = 4294967295
init_func = "0x80074000"
[widescreen.backdrop]
x_sites = ["0x80080000"]
unsquash_funcs = ["0x80081000"]
[widescreen.dome]
call_sites = ["0x80090000", "0x80090010"]
[video]
offer_vulkan = true
)");
  using V = std::vector<uint32_t>;
  // The first two strings give the same number, so the 0x prefix is optional.
  EXPECT_EQ(g.sprite_tag_funcs, (V{0x80020000, 0x80020000, 0x80021000}));  // kept with repeats
  EXPECT_EQ(g.sprite_anchor_addr, 0x1F800176u);
  EXPECT_TRUE(g.hud_sprt_squash && g.auto_ui_squash && g.full_2d && g.gte_game_mode && g.precise_nclip);
  EXPECT_EQ(g.gameplay_state_addr, 0x800C0000u);
  EXPECT_EQ(g.gameplay_state_values, (V{3, 7}));
  EXPECT_FALSE(g.native_wide);
  EXPECT_TRUE(g.nw_hud_corners);
  EXPECT_EQ(g.nw_left_hud_packet_lo, 0x80100000u);
  EXPECT_EQ(g.nw_left_hud_packet_hi, 0x80110000u);
  EXPECT_TRUE(g.nw_backdrop && g.clear_reveal && g.nw_flat_backdrop && g.nw_phase_backdrop && g.nw_textured_edges);
  EXPECT_EQ(g.nw_textured_edge_scale, 150);
  EXPECT_TRUE(g.nw_full_mirror);
  EXPECT_FALSE(g.offer);
  // offer_vulkan is read from [video], not from [widescreen] like the two members beside it.
  EXPECT_TRUE(g.offer_ultrawide && g.adaptive_view && g.offer_vulkan);
  // ASSERT stops the test here if the size is wrong. With EXPECT the indexing below would run past
  // the end of the vector. The same pattern guards the other site lists.
  ASSERT_EQ(g.signed_x_bound_sites.size(), 2u);
  // The second table is checked because it shows that entries stay in file order and that one does
  // not overwrite another.
  EXPECT_EQ(g.signed_x_bound_sites[1].address, 0x80030010u);
  EXPECT_EQ(g.signed_x_bound_sites[1].expected, 0x3C020150u);
  // Each list was given a different number, so two keys wired to each other's members would be
  // noticed. The strings are hex without a prefix: "A" to "F" arrive as 10 to 15. The array holds
  // pointers into `g`, which must outlive it.
  const std::pair<const V*, uint32_t> lists[] = {
      {&g.bias_sites, 1},         {&g.range_sites, 2},        {&g.a1_sites, 3},          {&g.screen_x_sites, 4},
      {&g.slti_lower_sites, 6},   {&g.bltz_sites, 7},         {&g.negsub_sites, 8},      {&g.vxrange_sites, 9},
      {&g.depth_sites, 10},       {&g.plane_nx_sites, 11},    {&g.xclip_load_sites, 12}, {&g.nclip_keep_sites, 13},
      {&g.nclip_exact_sites, 14}, {&g.branch_keep_sites, 15},
  };
  // V{v} is a vector with the single element v, not one with v elements; round brackets would mean
  // the latter. The printed v tells which list failed.
  for (const auto& [list, v] : lists) EXPECT_EQ(*list, V{v}) << v;
  // Checked apart from the table above because it holds two entries: a repeated site is kept here
  // too, where the keep and angle tables treat a repeated address as an error.
  EXPECT_EQ(g.slti_sites, (V{5, 5}));
  EXPECT_EQ(g.guard_pixels, 8);
  // 256 is the upper limit of the range, which is inclusive; 257 is refused for guard_pixels.
  EXPECT_EQ(g.activation_guard_pixels, 256);
  EXPECT_EQ(g.screen_w_imms, (V{0x140, 0x320}));  // hex strings: "320" is 800
  EXPECT_TRUE(g.screen_h_imms.empty());           // an empty array empties the default
  EXPECT_TRUE(g.auto_screen_x && g.auto_backdrop);
  ASSERT_EQ(g.cull_keep_sites.size(), 1u);
  EXPECT_EQ(g.cull_keep_sites[0].address, 0x80040001u);  // keep sites need no alignment
  // 0x0043082B is SLTU, the same word as slt(2, 3, 1) but with function code 0x2B instead of 0x2A.
  EXPECT_EQ(g.cull_keep_sites[0].expected, 0x0043082Bu);
  EXPECT_EQ(g.cull_keep_sites[0].result, 1);
  ASSERT_EQ(g.cull_angle_sites.size(), 1u);
  // 0x24040200 is ADDIU with register 4 as target, register zero as source and the immediate
  // 0x200, or 512, which lies inside the allowed 1 to 1023.
  EXPECT_EQ(g.cull_angle_sites[0].expected, 0x24040200u);
  EXPECT_EQ(g.bg2d_count_site, 0x80060000u);
  EXPECT_EQ(g.bg2d_startcol_site, 0x80060004u);
  EXPECT_EQ(g.bg2d_startx_site, 0x80060008u);
  EXPECT_EQ(g.bg2d_stream_left_site, 0x8006000Cu);
  EXPECT_EQ(g.bg2d_stream_right_site, 0x80060010u);
  EXPECT_EQ(g.bg2d_bufbase_site, 0x80060014u);
  EXPECT_EQ(g.bg2d_cap_site, 0x80060018u);
  EXPECT_EQ(g.bg2d_layer_base, 0x80070000u);
  EXPECT_EQ(g.bg2d_ring_base, 0x80071000u);
  EXPECT_EQ(g.bg2d_map_size_addr, 0x80072000u);
  EXPECT_EQ(g.bg2d_layer_stride_addr, 0x80073000u);
  EXPECT_EQ(g.bg2d_ring_cols, 128u);
  EXPECT_EQ(g.bg2d_layer_count, 5u);
  EXPECT_EQ(g.bg2d_layer_struct_stride, 96u);
  // The largest value that fits in 32 bits. It must come through unsigned, as a signed 32-bit step
  // on the way could not hold it.
  EXPECT_EQ(g.bg2d_packet_cap, 4294967295u);
  EXPECT_EQ(g.bg2d_init_func, 0x80074000u);
  EXPECT_EQ(g.backdrop_x_sites, V{0x80080000});
  EXPECT_EQ(g.backdrop_unsquash_funcs, V{0x80081000});
  EXPECT_EQ(g.dome_call_sites, (V{0x80090000, 0x80090010}));
}

TEST(WidescreenConfig, AspectConeAndItsSites) {
  // The first site gives nothing but its instruction and so shows what is inherited. The second is
  // an SLT, which compares two registers and has no immediate to take a threshold from, so it must
  // bring its own; it also overrides one register and the guard.
  const GameConfig g = load(cone(
      {}, cone_site("expected = " + hex(slti(2, 1, 0x200))) +
              cone_site("expected = " + hex(slt(2, 3, 1)) + "\ncosine_threshold = 724\nx_reg = 20\nqueue_guard = false",
                        "0x80012344")));
  EXPECT_EQ(g.aspect_cone_forward_addr, 0x800A0000u);
  EXPECT_EQ(g.aspect_cone_object_type_offset, 4);
  EXPECT_EQ(g.aspect_cone_object_reg, 16);
  EXPECT_EQ(g.aspect_cone_x_reg, 8);
  EXPECT_EQ(g.aspect_cone_z_reg, 9);
  EXPECT_EQ(g.aspect_cone_y_reg, 10);
  EXPECT_EQ(g.aspect_cone_hysteresis_pixels, 6);
  EXPECT_EQ(g.aspect_cone_queue_reserve, 4);
  // The addresses need to be even, not multiples of 4, so 0x800B0002 passes, and 0 is accepted as
  // an entry as well.
  EXPECT_EQ(g.aspect_cone_queue_count_addrs, (std::array<uint32_t, 3>{0x800B0000, 0x800B0002, 0}));
  EXPECT_EQ(g.aspect_cone_queue_capacities, (std::array<int32_t, 3>{32, 16, 8}));
  EXPECT_EQ(g.aspect_cone_queue_type_masks, (std::array<uint32_t, 3>{3, 4, 8}));
  ASSERT_EQ(g.aspect_cone_sites.size(), 2u);
  const auto& a = g.aspect_cone_sites[0];
  EXPECT_EQ(a.cosine_threshold, 0x200);  // the SLTI's immediate
  EXPECT_EQ(a.object_reg, 16);           // the cone's registers
  EXPECT_EQ(a.x_reg, 8);
  EXPECT_EQ(a.z_reg, 9);
  EXPECT_EQ(a.y_reg, 10);
  EXPECT_TRUE(a.queue_guard);
  // Overrides work key by key: x_reg = 20 replaces the cone's 8, while object_reg, which the site
  // does not mention, is still 16.
  const auto& b = g.aspect_cone_sites[1];
  EXPECT_EQ(b.address, 0x80012344u);
  EXPECT_EQ(b.cosine_threshold, 724);
  EXPECT_EQ(b.x_reg, 20);
  EXPECT_EQ(b.object_reg, 16);
  EXPECT_FALSE(b.queue_guard);

  // Lenient optional values.
  struct Lenient {
    const char* name;
    std::string rest;
    int32_t hysteresis;
    int32_t threshold;
    bool guard;
  };
  // In the override row the immediate 0x400 is 1024, one above the limit of 1023, and would be
  // refused alone. The explicit 1023 is used in its place, so the range applies to the final
  // threshold and not to the instruction. In the last row queue_guard = 0 is an integer, not a
  // boolean, and so does not switch the guard off.
  const Lenient lenient[] = {
      {"a non-integer hysteresis is 0",
       cone({{"hysteresis_pixels", "\"12\""}}, cone_site("expected = " + hex(slti(0, 1, 100)))), 0, 100, true},
      {"absent hysteresis and reserve are 0",
       cone({{"hysteresis_pixels", ""}, {"queue_reserve", ""}}, cone_site("expected = " + hex(slti(0, 1, 100)))), 0,
       100, true},
      {"a non-integer threshold takes the immediate",
       cone({}, cone_site("expected = " + hex(slti(0, 1, 300)) + "\ncosine_threshold = \"9\"")), 6, 300, true},
      {"a threshold overrides a large immediate",
       cone({}, cone_site("expected = " + hex(slti(0, 1, 0x400)) + "\ncosine_threshold = 1023")), 6, 1023, true},
      {"a non-boolean queue_guard is true",
       cone({}, cone_site("expected = " + hex(slti(0, 1, 5)) + "\nqueue_guard = 0")), 6, 5, true},
  };
  for (const auto& c : lenient) {
    SCOPED_TRACE(c.name);
    const GameConfig l = load(c.rest);
    EXPECT_EQ(l.aspect_cone_hysteresis_pixels, c.hysteresis);
    ASSERT_EQ(l.aspect_cone_sites.size(), 1u);
    EXPECT_EQ(l.aspect_cone_sites[0].cosine_threshold, c.threshold);
    EXPECT_EQ(l.aspect_cone_sites[0].queue_guard, c.guard);
  }
  // An empty sites array is allowed.
  EXPECT_TRUE(load(cone()).aspect_cone_sites.empty());
}

TEST(WidescreenConfig, AcceptedEdges) {
  struct Case {
    const char* name;
    std::string rest;
  };
  // Values at the edge of a rule, most with a refused neighbour in the next test: scales 100 and
  // 400 against 99 and 401, a packet range of 0x100 to 0x101 against 0x100 to 0x100. ring_cols = 1
  // counts as a power of two, and 2147483648 is the largest one in 32 bits. The capacities of 5
  // are just above the cone's reserve of 4. One address may appear in both the keep and the angle
  // list, because duplicates are looked for within each list.
  const Case cases[] = {
      {"an empty sprite_tag_funcs needs no anchor", "[widescreen]\nsprite_tag_funcs = []"},
      {"edge scale 0", "[widescreen]\nnw_textured_edge_scale = 0"},
      {"edge scale 100", "[widescreen]\nnw_textured_edge_scale = 100"},
      {"edge scale 400", "[widescreen]\nnw_textured_edge_scale = 400"},
      {"packet range lo just below hi",
       "[widescreen]\nnw_left_hud_packet_lo = \"0x100\"\nnw_left_hud_packet_hi = \"0x101\""},
      {"keep SLT", "[[widescreen.cull.keep]]\naddress = \"0\"\nexpected = \"0x0043082A\"\nresult = 0"},
      {"keep SLTI", "[[widescreen.cull.keep]]\naddress = \"0\"\nexpected = \"0x28410140\"\nresult = 1"},
      {"keep SLTIU", "[[widescreen.cull.keep]]\naddress = \"0\"\nexpected = \"0x2C410140\"\nresult = 1"},
      {"angle ADDIU imm 1", "[[widescreen.cull.angle]]\naddress = \"0x80010000\"\nexpected = \"0x24040001\""},
      {"angle ADDI imm 1023", "[[widescreen.cull.angle]]\naddress = \"0x80010000\"\nexpected = \"0x200403FF\""},
      {"same keep address in two lists",
       "[[widescreen.cull.keep]]\naddress = \"0x80010000\"\nexpected = \"0x28410140\"\n"
       "result = 1\n[[widescreen.cull.angle]]\naddress = \"0x80010000\"\n"
       "expected = \"0x24040001\""},
      {"guard pixels at both ends", "[widescreen.cull]\nguard_pixels = 0\nactivation_guard_pixels = 256"},
      {"ring_cols 1", "[widescreen.bg2d]\nring_cols = 1"},
      {"ring_cols 2^31", "[widescreen.bg2d]\nring_cols = 2147483648"},
      {"cone registers at 31 and offset at 65535",
       cone({{"object_reg", "31"}, {"object_type_offset", "65535"}},
            cone_site("expected = " + hex(slti(0, 1, 1)) + "\nobject_reg = 31\nx_reg = 0"))},
      {"capacities at the ends", cone({{"queue_capacities", "[32767, 5, 5]"}})},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.rest), "<no error>") << c.name;
}

TEST(WidescreenConfig, EveryRuleViolationHasItsMessage) {
  // Already carries its address, so a case adds just `expected` and `result`, and using it twice
  // in one document gives the duplicate address.
  const std::string keep = "[[widescreen.cull.keep]]\naddress = \"0x80010000\"\n";
  // Only the header, as the angle cases vary the address as well as the word.
  const std::string angle = "[[widescreen.cull.angle]]\n";
  const std::string sxb = "[[widescreen.signed_x_bound]]\n";
  // Its immediate of 100 is a legal threshold, so a site built on it fails only because of what
  // the case adds, such as z_reg = 32.
  const std::string good_slti = "expected = " + hex(slti(0, 1, 100));
  struct Case {
    std::string rest;
    // Messages come in three shapes: rules on whole tables start with the file path, bad hex
    // strings name the field after "config field", and the bg2d number checks start with the
    // dotted key and have no path.
    std::string message;  // "@" is the absolute path of game.toml
  };
  // Some cases fix the order of checks: with gameplay_state_values = ["zz"] and no address, the
  // missing partner is reported before the bad string, and a wrong keep instruction before result
  // = 7. Duplicate addresses are found even if they differ in the top three bits, as 0x80030000
  // and 0xA0030000 do, and the message quotes the second. The packet range is compared as plain
  // numbers instead, so 0x80100000 to 0x00110000 is reversed. Masks 0x3 and 0x1 clash on bit 0,
  // and 0x3 and 0x2 on bit 1.
  const Case cases[] = {
      // [widescreen]
      {"[widescreen]\nsprite_tag_funcs = [\"0x80020000\"]",
       "@: [widescreen] sprite_tag_funcs requires sprite_anchor_addr"},
      {"[widescreen]\nsprite_tag_funcs = [\"0x80020000\"]\nsprite_anchor_addr = \"0\"",
       "@: [widescreen] sprite_tag_funcs requires sprite_anchor_addr"},
      {"[widescreen]\nsprite_tag_funcs = [\"zz\"]",
       "config field 'widescreen.sprite_tag_funcs': expected hex string, got 'zz' (stoul)"},
      {"[widescreen]\ngameplay_state_values = [\"zz\"]",
       "@: [widescreen] gameplay_state_addr and gameplay_state_values must be set together"},
      {"[widescreen]\ngameplay_state_addr = \"0x800C0000\"",
       "@: [widescreen] gameplay_state_addr and gameplay_state_values must be set together"},
      {"[widescreen]\ngameplay_state_addr = \"0x800C0000\"\ngameplay_state_values = []",
       "@: [widescreen] gameplay_state_values must not be empty"},
      {"[widescreen]\ngameplay_state_addr = \"0x800C0000\"\ngameplay_state_values = [\"!\"]",
       "config field 'widescreen.gameplay_state_values': expected hex string, got '!' (stoul)"},
      {"[widescreen]\nnw_left_hud_packet_lo = \"0x100\"",
       "@: [widescreen] nw_left_hud_packet_lo and nw_left_hud_packet_hi must be set together"},
      {"[widescreen]\nnw_left_hud_packet_lo = \"0x100\"\nnw_left_hud_packet_hi = \"0x100\"",
       "@: [widescreen] nw_left_hud_packet range is empty or reversed"},
      {"[widescreen]\nnw_left_hud_packet_lo = \"0x80100000\"\nnw_left_hud_packet_hi = \"0x00110000\"",
       "@: [widescreen] nw_left_hud_packet range is empty or reversed"},
      {"[widescreen]\nnw_textured_edge_scale = 99",
       "@: [widescreen] nw_textured_edge_scale must be 0 or in [100, 400]"},
      {"[widescreen]\nnw_textured_edge_scale = 401",
       "@: [widescreen] nw_textured_edge_scale must be 0 or in [100, 400]"},
      {"[widescreen]\nnw_textured_edge_scale = -1",
       "@: [widescreen] nw_textured_edge_scale must be 0 or in [100, 400]"},
      {"[widescreen]\nnw_textured_edge_scale = 4294967396",  // its low 32 bits would read as 100
       "@: [widescreen] nw_textured_edge_scale must be 0 or in [100, 400]"},
      // [[widescreen.signed_x_bound]]
      {sxb + "address = \"0x80030000\"\nexpected = \"0x24010140\"",
       "@: [[widescreen.signed_x_bound]] expected must be LUI"},
      {sxb + "address = \"0x80030000\"\nexpected = \"0x3C010140\"\n" + sxb +
           "address = \"0xA0030000\"\nexpected = \"0x3C020140\"",
       "@: duplicate [[widescreen.signed_x_bound]] address 0xA0030000"},
      {sxb + "address = \"q\"\nexpected = \"0x3C010140\"",
       "config field 'widescreen.signed_x_bound.address': expected hex string, got 'q' (stoul)"},
      // [[widescreen.cull.keep]]
      {keep + "expected = \"0x0043082C\"\nresult = 1",
       "@: [[widescreen.cull.keep]] expected must be SLT/SLTU/SLTI/SLTIU"},
      {keep + "expected = \"0x24010140\"\nresult = 7",
       "@: [[widescreen.cull.keep]] expected must be SLT/SLTU/SLTI/SLTIU"},
      {keep + "expected = \"0x28410140\"\nresult = 2", "@: [[widescreen.cull.keep]] result must be 0 or 1"},
      {keep + "expected = \"0x28410140\"\nresult = 1\n" + keep + "expected = \"0x2C410140\"\nresult = 0",
       "@: duplicate [[widescreen.cull.keep]] address 0x80010000"},
      {keep + "expected = \"#\"\nresult = 1",
       "config field 'widescreen.cull.keep.expected': expected hex string, got '#' (stoul)"},
      // [[widescreen.cull.angle]]
      {angle + "address = \"0x80010000\"\nexpected = \"0x24040000\"",
       "@: [[widescreen.cull.angle]] expected must be ADDI/ADDIU rt,zero,imm with imm in [1, 1023]"},
      {angle + "address = \"0x80010000\"\nexpected = \"0x24040400\"",
       "@: [[widescreen.cull.angle]] expected must be ADDI/ADDIU rt,zero,imm with imm in [1, 1023]"},
      {angle + "address = \"0x80010000\"\nexpected = \"0x24240100\"",
       "@: [[widescreen.cull.angle]] expected must be ADDI/ADDIU rt,zero,imm with imm in [1, 1023]"},
      {angle + "address = \"0x80010000\"\nexpected = \"0x28040100\"",
       "@: [[widescreen.cull.angle]] expected must be ADDI/ADDIU rt,zero,imm with imm in [1, 1023]"},
      {angle + "address = \"0x80010002\"\nexpected = \"0x24040100\"",
       "@: cull-angle address 0x80010002 is not instruction-aligned"},
      {angle + "address = \"0x80010000\"\nexpected = \"0x24040100\"\n" + angle +
           "address = \"0x00010000\"\nexpected = \"0x24040200\"",
       "@: duplicate cull-angle address 0x00010000"},
      // [widescreen.cull.aspect_cone]
      {cone({{"object_type_offset", "65536"}}),
       "@: [widescreen.cull.aspect_cone] object_type_offset must be in [0, 65535]"},
      {cone({{"object_type_offset", "-1"}}),
       "@: [widescreen.cull.aspect_cone] object_type_offset must be in [0, 65535]"},
      {cone({{"y_reg", "32"}}), "@: [widescreen.cull.aspect_cone] register indices must be in [0, 31]"},
      {cone({{"object_reg", "-1"}}), "@: [widescreen.cull.aspect_cone] register indices must be in [0, 31]"},
      {cone({{"hysteresis_pixels", "257"}}),
       "@: [widescreen.cull.aspect_cone] hysteresis_pixels and queue_reserve must be in [0, 256]"},
      {cone({{"queue_reserve", "-1"}}),
       "@: [widescreen.cull.aspect_cone] hysteresis_pixels and queue_reserve must be in [0, 256]"},
      {cone({{"forward_addr", "\"0x800A0001\""}}),
       "@: [widescreen.cull.aspect_cone] forward_addr must be halfword-aligned"},
      {cone({{"queue_count_addrs", "[\"0\", \"0\"]"}}),
       "@: [widescreen.cull.aspect_cone] queue_count_addrs must contain exactly three values"},
      {cone({{"queue_capacities", "[1, 2, 3, 4]"}}),
       "@: [widescreen.cull.aspect_cone] queue_capacities must contain exactly three values"},
      {cone({{"queue_capacities", "5"}}),
       "@: [widescreen.cull.aspect_cone] queue_capacities must contain exactly three values"},
      {cone({{"queue_capacities", "[32, 16, -8]"}}),
       "@: [widescreen.cull.aspect_cone] queue_capacities values must be non-negative"},
      {cone({{"queue_type_masks", "[\"1\"]"}}),
       "@: [widescreen.cull.aspect_cone] queue_type_masks must contain exactly three values"},
      {cone({{"queue_type_masks", "[\"1\", \"2\", \"x\"]"}}),
       "config field 'widescreen.cull.aspect_cone.queue_type_masks': expected hex string, got 'x' (stoul)"},
      {cone({{"queue_count_addrs", "[\"0\", \"0x800B0001\", \"0\"]"}}),
       "@: [widescreen.cull.aspect_cone] queue_count_addrs values must be halfword-aligned"},
      {cone({{"queue_capacities", "[32, 0, 8]"}}),
       "@: [widescreen.cull.aspect_cone] queue_capacities values must be in [1, 32767]"},
      {cone({{"queue_capacities", "[32768, 16, 8]"}}),
       "@: [widescreen.cull.aspect_cone] queue_capacities values must be in [1, 32767]"},
      {cone({{"queue_reserve", "10"}, {"queue_capacities", "[32, 10, 8]"}}),
       "@: [widescreen.cull.aspect_cone] queue_reserve must be smaller than every queue capacity"},
      {cone({{"queue_type_masks", "[\"0x3\", \"0x4\", \"0x1\"]"}}),
       "@: [widescreen.cull.aspect_cone] queue_type_masks must not overlap"},
      {cone({{"queue_type_masks", "[\"0x3\", \"0x2\", \"0x10\"]"}}),
       "@: [widescreen.cull.aspect_cone] queue_type_masks must not overlap"},
      {cone({{"sites", ""}}), "@: [widescreen.cull.aspect_cone] requires at least one [[...sites]] entry"},
      // [[widescreen.cull.aspect_cone.sites]]
      {cone({}, cone_site("expected = " + hex(slti(0, 1, 100) | 1u << 26))),  // SLTIU
       "@: [[widescreen.cull.aspect_cone.sites]] expected must be signed SLTI or SLT"},
      {cone({}, cone_site("expected = " + hex(slt(2, 3, 1) | 1u << 6))),  // SLT with a shift field
       "@: [[widescreen.cull.aspect_cone.sites]] expected must be signed SLTI or SLT"},
      {cone({}, cone_site("expected = " + hex(slt(2, 3, 1)))),
       "@: [[widescreen.cull.aspect_cone.sites]] cosine_threshold must be in [1, 1023] (and is required for SLT)"},
      {cone({}, cone_site("expected = " + hex(slti(0, 1, 0x400)))),
       "@: [[widescreen.cull.aspect_cone.sites]] cosine_threshold must be in [1, 1023] (and is required for SLT)"},
      {cone({}, cone_site(good_slti + "\ncosine_threshold = 0")),
       "@: [[widescreen.cull.aspect_cone.sites]] cosine_threshold must be in [1, 1023] (and is required for SLT)"},
      {cone({}, cone_site(good_slti + "\nz_reg = 32")),
       "@: [[widescreen.cull.aspect_cone.sites]] z_reg must be in [0, 31]"},
      {cone({}, cone_site(good_slti + "\nobject_reg = -1")),
       "@: [[widescreen.cull.aspect_cone.sites]] object_reg must be in [0, 31]"},
      {cone({}, "[[widescreen.cull.aspect_cone.sites]]\naddress = \"0x80012342\"\n" + good_slti),
       "@: aspect-cone address 0x80012342 is not instruction-aligned"},
      {cone({}, cone_site(good_slti) + "[[widescreen.cull.aspect_cone.sites]]\naddress = \"0xA0012340\"\n" + good_slti),
       "@: duplicate aspect-cone address 0xA0012340"},
      // [widescreen.cull]
      {"[widescreen.cull]\nguard_pixels = 257", "@: [widescreen.cull] guard_pixels must be in [0, 256]"},
      {"[widescreen.cull]\nguard_pixels = -1", "@: [widescreen.cull] guard_pixels must be in [0, 256]"},
      {"[widescreen.cull]\nactivation_guard_pixels = 300",
       "@: [widescreen.cull] activation_guard_pixels must be in [0, 256]"},
      {"[widescreen.cull]\ndepth_sites = [\"g\"]",
       "config field 'widescreen.cull.depth_sites': expected hex string, got 'g' (stoul)"},
      {"[widescreen.cull]\nscreen_w_imms = [\"\"]",
       "config field 'widescreen.cull.screen_w_imms': expected hex string, got '' (stoul)"},
      // [widescreen.bg2d]
      {"[widescreen.bg2d]\nring_cols = 48", "widescreen.bg2d.ring_cols must be a power of two"},
      {"[widescreen.bg2d]\nring_cols = 0", "widescreen.bg2d.ring_cols must be a positive 32-bit integer"},
      {"[widescreen.bg2d]\nring_cols = 4294967296", "widescreen.bg2d.ring_cols must be a positive 32-bit integer"},
      {"[widescreen.bg2d]\npacket_cap = -5", "widescreen.bg2d.packet_cap must be a positive 32-bit integer"},
      {"[widescreen.bg2d]\nlayer_count = 0", "widescreen.bg2d.layer_count must be a positive 32-bit integer"},
      {"[widescreen.bg2d]\nlayer_struct_stride = 0",
       "widescreen.bg2d.layer_struct_stride must be a positive 32-bit integer"},
      {"[widescreen.bg2d]\ncap_site = \"?\"",
       "config field 'widescreen.bg2d.cap_site': expected hex string, got '?' (stoul)"},
      // [widescreen.backdrop], [widescreen.dome]
      {"[widescreen.backdrop]\nunsquash_funcs = [\"-\"]",
       "config field 'widescreen.backdrop.unsquash_funcs': expected hex string, got '-' (stoul)"},
      {"[widescreen.dome]\ncall_sites = [\"y\"]",
       "config field 'widescreen.dome.call_sites': expected hex string, got 'y' (stoul)"},
      // Order: [widescreen] itself comes before its sub-tables, the cull
      // table before bg2d, and all of it before the runtime block.
      {"[widescreen]\nnw_textured_edge_scale = 1\n[widescreen.cull]\nguard_pixels = 999",
       "@: [widescreen] nw_textured_edge_scale must be 0 or in [100, 400]"},
      {"[widescreen.cull]\nguard_pixels = 999\n[widescreen.bg2d]\nring_cols = 3",
       "@: [widescreen.cull] guard_pixels must be in [0, 256]"},
      {"[audio]\nbuffer_ms = 5\n[widescreen.bg2d]\nring_cols = 3", "widescreen.bg2d.ring_cols must be a power of two"},
  };
  // The whole message is compared, so rewording one in the loader means changing it here. The TOML
  // text is printed on failure because these cases have no names.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.rest), c.message) << c.rest;
}

TEST(WidescreenConfig, MissingRequiredKeysAndWrongTypesAreTheLibrarysErrors) {
  // Each entry has one fault that is found while a value is fetched: a key that isn't there or has
  // another type. An integer doesn't pass as a boolean, nor a boolean as an integer. The word
  // 0x28010064 is slti(0, 1, 100), a legal site instruction, so those two cases fail on the
  // missing address and on the string register alone.
  const std::string cases[] = {
      "[widescreen]\nnative_wide = 1",
      "[widescreen]\nsprite_anchor_addr = 5",
      "[widescreen]\ncull = 5",
      "[[widescreen.signed_x_bound]]\naddress = \"0x80030000\"",
      "[[widescreen.cull.keep]]\naddress = \"0\"\nexpected = \"0x28410140\"",  // no result
      "[[widescreen.cull.keep]]\naddress = \"0\"\nexpected = \"0x28410140\"\nresult = true",
      "[widescreen.cull]\nbias_sites = \"0x80010000\"",
      cone({{"forward_addr", ""}}),
      cone({{"x_reg", ""}}),
      cone({{"queue_capacities", ""}}),
      cone({{"queue_type_masks", ""}}),
      cone({{"queue_count_addrs", "\"0\""}}),
      cone({}, "[[widescreen.cull.aspect_cone.sites]]\nexpected = \"0x28010064\""),
      cone({}, cone_site("expected = \"0x28010064\"\nx_reg = \"3\"")),
      "[widescreen.bg2d]\nring_cols = \"64\"",
  };
  for (const auto& rest : cases) {
    const std::string error = error_of(rest);
    // rfind with start position 0 can match only at the beginning, which makes this a prefix test.
    // The rest of the text belongs to the library and is left unchecked. A case that loads without
    // error fails here too, because "<no error>" lacks the prefix.
    EXPECT_EQ(error.rfind("[error] ", 0), 0u) << rest << "\n" << error;  // toml11's own text
  }
}

}  // namespace
