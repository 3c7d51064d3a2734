/*
 * Checks overlay_codegen_config_hash() from two sides: the exact bytes it covers, and which
 * GameConfig edits may move it. empty_config() and empty_stream() describe the same configuration
 * as an object and as bytes, and fnv1a32() turns the bytes into the expected value without calling
 * the code under test. busy_config() is the populated starting point for two tables of edits, one
 * that must change the hash and one that must not. Each edit is applied to a fresh copy and
 * compared with the unedited hash. A setting that starts or stops being hashed has to change
 * tables, and the two pinned values move whenever the byte layout does.
 */
#include <gtest/gtest.h>

#include <functional>

#include "config/config_loader.h"
#include "support/temp_dir.h"

using KestrovanV4::GameConfig;
using KestrovanV4::overlay_codegen_config_hash;

namespace {

// The configuration in which every list is empty and every flag and word 0.
GameConfig empty_config() {
  GameConfig c;
  // A default GameConfig already holds values in these two lists, so they have to be emptied by
  // hand. Left in place, they would add words to the stream and the 611-byte expectation would not
  // describe this object.
  c.screen_w_imms.clear();
  c.screen_h_imms.clear();
  return c;
}

// A separate FNV-1a, so the expected value does not come from the function being tested. An empty
// vector returns the starting value 0x811C9DC5 unchanged.
uint32_t fnv1a32(const std::vector<uint8_t>& bytes) {
  uint32_t h = 0x811C9DC5;
  // The XOR comes before the multiplication, which is what distinguishes FNV-1a from FNV-1. The
  // product wraps modulo 2^32 because h is a uint32_t.
  for (uint8_t b : bytes) h = (h ^ b) * 0x01000193;
  return h;
}

// The byte stream of the empty configuration, written out item by item.
std::vector<uint8_t> empty_stream() {
  std::vector<uint8_t> s;
  // Appends a name and its terminating zero byte, so "flags" takes 6 bytes. The terminator keeps a
  // name apart from a longer one that starts the same way, such as cull_slti and cull_slti_lower.
  auto tag = [&](const char* t) {
    for (; *t; ++t) s.push_back(static_cast<uint8_t>(*t));
    s.push_back(0);
  };
  // Both arguments are int, yet this selects the count-and-value overload of insert, since int
  // does not qualify as an iterator. A zero word looks the same in either byte order, so this
  // stream alone does not settle how a non-zero word is laid out.
  auto zero_words = [&](int n) { s.insert(s.end(), 4 * n, 0); };
  tag("kestrovan-overlay-config-v1");
  // The order of these names is part of the expected value, since FNV-1a depends on the position
  // of each byte. The names are the stream's own and differ in places from the GameConfig members:
  // the list bias_sites, for one, has no tag of that spelling. The single zero word after each
  // name is the count of an empty set.
  for (const char* set : {"sprite_tag_funcs", "mod_function_entry_funcs",
                          "cull_bias",        "cull_range",
                          "cull_a1",          "cull_screen_x",
                          "cull_slti",        "cull_slti_lower",
                          "cull_bltz",        "cull_negsub",
                          "cull_vxrange",     "cull_depth",
                          "cull_plane_nx",    "cull_xclip_load",
                          "cull_nclip_keep",  "cull_nclip_exact",
                          "cull_branch_keep", "cull_w_imms",
                          "cull_h_imms",      "backdrop_x",
                          "backdrop_unsquash"}) {
    tag(set);
    zero_words(1);
  }
  tag("flags");
  // Five words, matching the five scalar edits in the table further down: auto_screen_x,
  // auto_backdrop, bg2d_init_func, guard_pixels and activation_guard_pixels.
  zero_words(5);
  for (const char* list : {"signed_x_bounds", "cull_keep", "cull_angle", "aspect_cone"}) {
    tag(list);
    zero_words(1);
  }
  // These words follow the aspect_cone count without a tag of their own. The edits below touch
  // eight scalar cone settings and three arrays, which at three elements each gives 8 + 9 = 17.
  zero_words(17);
  tag("instruction_patches");
  zero_words(1);
  tag("load_charge_batch");
  // One word for the flag and one for the length of its function list, both 0 here.
  zero_words(2);
  return s;
}

TEST(OverlayConfigHash, EmptyConfigurationHashesItsExactStream) {
  const std::vector<uint8_t> stream = empty_stream();
  // Checked first so that a mistake in empty_stream() shows up as a wrong length and not just as
  // an unexplained hash mismatch.
  EXPECT_EQ(stream.size(), 611u);
  EXPECT_EQ(overlay_codegen_config_hash(empty_config()), fnv1a32(stream));
  // The literal guards against a change made to the hash and to empty_stream() together, which the
  // comparison above would let through.
  EXPECT_EQ(overlay_codegen_config_hash(empty_config()), 0x6DF2793Cu);  // names stored caches: never changes
}

TEST(OverlayConfigHash, DefaultConfigurationAddsTheScreenImmediates) {
  // 611 bytes plus two words in each immediate set.
  EXPECT_EQ(overlay_codegen_config_hash(GameConfig{}), 0xA99CCA78u);

  kvtest::TempDir dir;
  kvtest::write_text(dir / "CMakeLists.txt", "");
  kvtest::write_text(dir / "game.toml",
                     "[game]\nname = \"T\"\nexe = \"X.EXE\"\nload_address = \"0x80010000\"\ntext_size = \"0x1000\"\n"
                     "entry_pc = \"0x80010000\"\nstack_base = \"0x801FFF00\"\n[recompiler]\nseeds = \"s\"\n");
  // The loader must leave the hashed settings at their GameConfig defaults when game.toml does not
  // mention them. The name, addresses and seeds given in this file therefore have no influence on
  // the result.
  EXPECT_EQ(overlay_codegen_config_hash(KestrovanV4::load_game_config(dir / "game.toml")), 0xA99CCA78u);
}

// A configuration with something in every hashed list, to vary from.
GameConfig busy_config() {
  // Several lists are written with the higher address first, for example 0x80030010 before
  // 0x80030000, so the base hash is taken from unsorted input. Lists with two entries also give
  // the reordering cases something to swap.
  GameConfig c;
  c.sprite_tag_funcs = {0x80020000, 0x80021000};
  c.mod_function_entry_funcs = {0x80022000};
  c.slti_sites = {0x80030010, 0x80030000};
  c.signed_x_bound_sites = {{0x80040010, 0x3C010140}, {0x80040000, 0x3C020150}};
  c.cull_keep_sites = {{0x80041000, 0x28410140, 1}, {0x80040100, 0x2C410140, 0}};
  c.cull_angle_sites = {{0x80042010, 0x24040100}, {0x80042000, 0x24040200}};
  c.aspect_cone_sites = {{0x80043010, 0x28410200, 512, 16, 8, 9, 10, true},
                         {0x80043000, 0x0043082A, 724, 17, 8, 9, 10, false}};
  c.patches = {{"b", 0x80050010, 0x11111111, 0x22222222, ""}, {"a", 0x80050000, 0x33333333, 0x44444444, "n"}};
  c.load_charge_batch = true;
  c.load_charge_batch_funcs = {0x80060010, 0x80060000};
  return c;
}

// Proves coverage one setting at a time: an edit that leaves the hash equal to the base means the
// setting is not in the stream, and two configurations that differ in it would share one hash.
TEST(OverlayConfigHash, EveryListedSettingChangesIt) {
  using Edit = std::function<void(GameConfig&)>;
  struct Case {
    const char* name;
    Edit edit;
  };
  // An edit has to produce a value that differs from what busy_config() or the defaults supply, or
  // it tests nothing. Clearing screen_h_imms works because the default list is not empty. Adding
  // 0x80030000 to range_sites shows that a word already present in slti_sites still counts in
  // another set. The last case adds a second 0x80060000 to load_charge_batch_funcs and expects a
  // change, so repeats in that list matter, unlike those in slti_sites.
  const Case cases[] = {
      {"sprite_tag_funcs", [](GameConfig& c) { c.sprite_tag_funcs.push_back(1); }},
      {"mod_function_entry_funcs", [](GameConfig& c) { c.mod_function_entry_funcs.push_back(1); }},
      {"bias_sites", [](GameConfig& c) { c.bias_sites.push_back(1); }},
      {"range_sites", [](GameConfig& c) { c.range_sites.push_back(1); }},
      {"a1_sites", [](GameConfig& c) { c.a1_sites.push_back(1); }},
      {"screen_x_sites", [](GameConfig& c) { c.screen_x_sites.push_back(1); }},
      {"slti_sites", [](GameConfig& c) { c.slti_sites.push_back(1); }},
      {"slti_lower_sites", [](GameConfig& c) { c.slti_lower_sites.push_back(1); }},
      {"bltz_sites", [](GameConfig& c) { c.bltz_sites.push_back(1); }},
      {"negsub_sites", [](GameConfig& c) { c.negsub_sites.push_back(1); }},
      {"vxrange_sites", [](GameConfig& c) { c.vxrange_sites.push_back(1); }},
      {"depth_sites", [](GameConfig& c) { c.depth_sites.push_back(1); }},
      {"plane_nx_sites", [](GameConfig& c) { c.plane_nx_sites.push_back(1); }},
      {"xclip_load_sites", [](GameConfig& c) { c.xclip_load_sites.push_back(1); }},
      {"nclip_keep_sites", [](GameConfig& c) { c.nclip_keep_sites.push_back(1); }},
      {"nclip_exact_sites", [](GameConfig& c) { c.nclip_exact_sites.push_back(1); }},
      {"branch_keep_sites", [](GameConfig& c) { c.branch_keep_sites.push_back(1); }},
      {"screen_w_imms", [](GameConfig& c) { c.screen_w_imms.push_back(0x100); }},
      {"screen_h_imms", [](GameConfig& c) { c.screen_h_imms.clear(); }},
      {"backdrop_x_sites", [](GameConfig& c) { c.backdrop_x_sites.push_back(1); }},
      {"backdrop_unsquash_funcs", [](GameConfig& c) { c.backdrop_unsquash_funcs.push_back(1); }},
      {"the same word in another set", [](GameConfig& c) { c.range_sites.push_back(0x80030000); }},
      {"auto_screen_x", [](GameConfig& c) { c.auto_screen_x = true; }},
      {"auto_backdrop", [](GameConfig& c) { c.auto_backdrop = true; }},
      {"bg2d_init_func", [](GameConfig& c) { c.bg2d_init_func = 0x80070000; }},
      {"guard_pixels", [](GameConfig& c) { c.guard_pixels = 8; }},
      {"activation_guard_pixels", [](GameConfig& c) { c.activation_guard_pixels = 8; }},
      {"signed bound address", [](GameConfig& c) { c.signed_x_bound_sites[0].address += 4; }},
      {"signed bound expected", [](GameConfig& c) { c.signed_x_bound_sites[0].expected ^= 1; }},
      {"signed bound count", [](GameConfig& c) { c.signed_x_bound_sites.pop_back(); }},
      {"keep result", [](GameConfig& c) { c.cull_keep_sites[1].result = 1; }},
      {"keep expected", [](GameConfig& c) { c.cull_keep_sites[1].expected ^= 1; }},
      {"angle expected", [](GameConfig& c) { c.cull_angle_sites[0].expected ^= 1; }},
      {"angle address", [](GameConfig& c) { c.cull_angle_sites[0].address += 4; }},
      {"cone threshold", [](GameConfig& c) { c.aspect_cone_sites[0].cosine_threshold = 600; }},
      {"cone object_reg", [](GameConfig& c) { c.aspect_cone_sites[0].object_reg = 3; }},
      {"cone x_reg", [](GameConfig& c) { c.aspect_cone_sites[0].x_reg = 3; }},
      {"cone z_reg", [](GameConfig& c) { c.aspect_cone_sites[0].z_reg = 3; }},
      {"cone y_reg", [](GameConfig& c) { c.aspect_cone_sites[0].y_reg = 3; }},
      {"cone queue_guard", [](GameConfig& c) { c.aspect_cone_sites[1].queue_guard = true; }},
      {"cone forward_addr", [](GameConfig& c) { c.aspect_cone_forward_addr = 0x800A0000; }},
      {"cone object_type_offset", [](GameConfig& c) { c.aspect_cone_object_type_offset = 4; }},
      {"cone object_reg parameter", [](GameConfig& c) { c.aspect_cone_object_reg = 4; }},
      {"cone x_reg parameter", [](GameConfig& c) { c.aspect_cone_x_reg = 4; }},
      {"cone z_reg parameter", [](GameConfig& c) { c.aspect_cone_z_reg = 4; }},
      {"cone y_reg parameter", [](GameConfig& c) { c.aspect_cone_y_reg = 4; }},
      {"cone hysteresis", [](GameConfig& c) { c.aspect_cone_hysteresis_pixels = 4; }},
      {"cone reserve", [](GameConfig& c) { c.aspect_cone_queue_reserve = 4; }},
      {"cone count address 3", [](GameConfig& c) { c.aspect_cone_queue_count_addrs[2] = 2; }},
      {"cone capacity 1", [](GameConfig& c) { c.aspect_cone_queue_capacities[0] = 2; }},
      {"cone mask 2", [](GameConfig& c) { c.aspect_cone_queue_type_masks[1] = 2; }},
      {"patch physical address", [](GameConfig& c) { c.patches[0].address += 4; }},
      {"patch expected", [](GameConfig& c) { c.patches[0].expected ^= 1; }},
      {"patch replacement", [](GameConfig& c) { c.patches[0].replacement ^= 1; }},
      {"load_charge_batch", [](GameConfig& c) { c.load_charge_batch = false; }},
      {"load_charge_batch_funcs", [](GameConfig& c) { c.load_charge_batch_funcs.push_back(5); }},
      {"a repeat in load_charge_batch_funcs", [](GameConfig& c) { c.load_charge_batch_funcs.push_back(0x80060000); }},
  };
  const uint32_t base = overlay_codegen_config_hash(busy_config());
  for (const auto& c : cases) {
    // A new copy for each case keeps one edit from hiding or causing the difference seen in the
    // next.
    GameConfig g = busy_config();
    c.edit(g);
    EXPECT_NE(overlay_codegen_config_hash(g), base) << c.name;
  }

  // From the empty configuration, too: an empty list that gains its first
  // entry, and a flag turned on with an empty list.
  GameConfig g = empty_config();
  // The list stays empty here, so the difference has to come from the flag's own word.
  g.load_charge_batch = true;
  EXPECT_NE(overlay_codegen_config_hash(g), overlay_codegen_config_hash(empty_config()));
}

// The opposite guarantee: rewriting game.toml in another order, or changing a setting that is not
// hashed, must keep the same hash.
TEST(OverlayConfigHash, OrderRepeatsAndUnlistedSettingsDoNotChangeIt) {
  using Edit = std::function<void(GameConfig&)>;
  struct Case {
    const char* name;
    Edit edit;
  };
  // A repeated 0x80030000 in slti_sites collapses, while load_charge_batch_funcs is only tested
  // for reordering. The patch cases show that the segment bits do not count: 0x80050010,
  // 0x00050010 and 0xA0050010 must hash alike. That rules out ordering by the raw address, because
  // 0x00050010 sorts before the other patch at 0x80050000 and 0x80050010 sorts after it.
  const Case cases[] = {
      {"word set reordered", [](GameConfig& c) { std::swap(c.sprite_tag_funcs[0], c.sprite_tag_funcs[1]); }},
      {"word set repeat", [](GameConfig& c) { c.slti_sites.push_back(0x80030000); }},
      {"signed bounds reordered",
       [](GameConfig& c) { std::swap(c.signed_x_bound_sites[0], c.signed_x_bound_sites[1]); }},
      {"keep sites reordered", [](GameConfig& c) { std::swap(c.cull_keep_sites[0], c.cull_keep_sites[1]); }},
      {"angle sites reordered", [](GameConfig& c) { std::swap(c.cull_angle_sites[0], c.cull_angle_sites[1]); }},
      {"cone sites reordered", [](GameConfig& c) { std::swap(c.aspect_cone_sites[0], c.aspect_cone_sites[1]); }},
      {"patches reordered", [](GameConfig& c) { std::swap(c.patches[0], c.patches[1]); }},
      {"patch in KUSEG form", [](GameConfig& c) { c.patches[0].address &= 0x1FFFFFFF; }},
      {"patch in KSEG1 form",
       [](GameConfig& c) { c.patches[0].address = (c.patches[0].address & 0x1FFFFFFF) | 0xA0000000; }},
      {"patch id and note",
       [](GameConfig& c) {
         c.patches[0].id = "renamed";
         c.patches[1].note = "another note";
       }},
      {"load_charge_batch_funcs reordered",
       [](GameConfig& c) { std::swap(c.load_charge_batch_funcs[0], c.load_charge_batch_funcs[1]); }},
      {"game identity and paths",
       [](GameConfig& c) {
         c.name = "Other";
         c.id = "other";
         c.exe = "/x/OTHER.EXE";
         c.load_address = 0x80020000;
       }},
      {"recompiler lists outside the stream",
       [](GameConfig& c) {
         c.hot_funcs = {1, 2};
         c.data_shard_funcs = {3};
       }},
      {"runtime block", [](GameConfig& c) { c.runtime.renderer = 0; }},
      {"widescreen values that change no generated code",
       [](GameConfig& c) {
         // These settings are changed together, so a failure names the group and not the one
         // setting that reached the hash.
         c.native_wide = false;
         c.full_2d = true;
         c.gameplay_state_addr = 0x800C0000;
         c.gameplay_state_values = {1};
         c.sprite_anchor_addr = 0x1F800176;
         c.nw_full_mirror = true;
         c.offer = false;
         c.offer_vulkan = true;
         c.dome_call_sites = {0x80090000};
         c.bg2d_count_site = 0x80060000;
         c.bg2d_ring_cols = 128;
         c.nw_textured_edge_scale = 150;
       }},
  };
  const uint32_t base = overlay_codegen_config_hash(busy_config());
  for (const auto& c : cases) {
    GameConfig g = busy_config();
    c.edit(g);
    EXPECT_EQ(overlay_codegen_config_hash(g), base) << c.name;
  }
}

}  // namespace
