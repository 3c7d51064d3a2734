/*
 * Checks how overlay modules are named, found, matched against guest RAM and called. The name and
 * path tests work on plain strings and small marker files. The RAM tests plant instruction words
 * at physical offsets, then hand the helpers guest addresses for the same bytes; guest RAM is
 * global, so their fixture wipes it around each test. The last two tests cover the boundary with a
 * module: the callback block is a fixed sequence of pointer-sized slots, and a module is opened,
 * asked for its interface number, given that block through init, and then has a guest function run
 * on a CPUState.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/cpu_state.h"
#include "core/crc32.h"
#include "core/dirty_ram.h"
#include "core/dirty_ram_interp.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "core/psx_dispatch.h"
#include "core/psx_exception.h"
#include "core/psx_icache.h"
#include "core/psx_loads.h"
#include "core/psx_scheduler.h"
#include "core/psx_timing.h"
#include "core/traps.h"
#include "devices/gte.h"
#include "devices/pgxp.h"
#include "gpu/gpu_ws.h"
#include "gpu/gpu_ws_backdrop.h"
#include "gpu/ws_view_cone.h"
#include "overlay/overlay_loader.h"
#include "overlay/overlay_module.h"
#include "platform/shared_library.h"
#include "support/guest_ram.h"
#include "support/temp_dir.h"

namespace {

// Guest words used below.
constexpr uint32_t kNop = 0x00000000;
constexpr uint32_t kJrRa = 0x03E00008;
constexpr uint32_t kJalrT9 = 0x0320F809;
constexpr uint32_t kAddiuV0 = 0x24020001;   // addiu v0, zero, 1
constexpr uint32_t kBeq = 0x10800003;       // beq a0, zero, +3
// The low 26 bits of a jump hold a word index, so 0x4000 times 4 gives the target 0x10000.
constexpr uint32_t kJ = 0x08004000;         // j 0x10000
// In the REGIMM group the rt field selects the branch: it is 16 in this word, 17 in the next and 2
// in the one after.
constexpr uint32_t kBltzal = 0x04900002;    // bltzal a0, +2
constexpr uint32_t kBgezal = 0x04910002;    // bgezal a0, +2
constexpr uint32_t kRegimmRt2 = 0x04820002; // REGIMM with rt 2 (no such branch)
constexpr uint32_t kBeql = 0x50800003;      // beql a0, zero, +3 (opcode 20)
constexpr uint32_t kBgtzl = 0x5C800003;     // bgtzl (opcode 23)
constexpr uint32_t kBc0f = 0x41000003;      // bc0f (opcode 16, rs 8)
constexpr uint32_t kMfc0 = 0x40026000;      // mfc0 v0, sr (opcode 16, rs 0)
constexpr uint32_t kCop2Cmd = 0x4A180001;   // a GTE command (opcode 18, rs 16)

// Stores straight into the RAM array, low byte first, so 0x24020001 lands as 01 00 02 24. The
// argument is an offset into RAM and not a guest address, and nothing checks it against the end of
// RAM.
void put_words(uint32_t phys, std::initializer_list<uint32_t> words) {
  uint8_t* ram = memory_get_ram_ptr();
  for (uint32_t w : words) {
    for (int i = 0; i < 4; ++i) ram[phys + i] = uint8_t(w >> (8 * i));
    phys += 4;
  }
}

// Guest RAM outlives a single test, so it is cleared on both sides: no test sees words left by an
// earlier one, and none leaves its own behind.
class OverlayRamTest : public ::testing::Test {
 protected:
  void SetUp() override { kvtest::clear_guest_ram(); }
  void TearDown() override { kvtest::clear_guest_ram(); }
};

}  // namespace

// A valid name is eight hex digits, an underscore and eight more, then an optional third group of
// eight, then a lowercase ".so". Digits may be in either case. The third group is not returned,
// yet a bad digit in it still rejects the name.
TEST(OverlayModuleNames, ParsesCacheFileNames) {
  struct Case {
    const char* name;
    int ok;
    uint32_t region, key;
  };
  const Case cases[] = {
      {"0001a000_DEADBEEF.so", 1, 0x0001A000, 0xDEADBEEF},
      {"0001A000_deadbeef.so", 1, 0x0001A000, 0xDEADBEEF},
      {"80010000_00000001_0123abCD.so", 1, 0x80010000, 0x00000001},
      {"0001A000_DEADBEEF.SO", 0, 0, 0},
      {"0001A000_DEADBEEF.dll", 0, 0, 0},  // 21 characters, another platform's suffix
      {"0001A000_DEADBEEF.Ranges", 0, 0, 0},
      {"0001A000-DEADBEEF.so", 0, 0, 0},
      {"0001A00G_DEADBEEF.so", 0, 0, 0},
      {"0001A000_DEADBEEX.so", 0, 0, 0},
      {"0001A000_DEADBEEF_0123ABCG.so", 0, 0, 0},
      {"0001A000_DEADBEEF-0123ABCD.so", 0, 0, 0},
      {"0001A000_DEADBEE.so", 0, 0, 0},
      {"0001A000_DEADBEEF0.so", 0, 0, 0},
      {"", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both outputs start at 7 so that a rejected name can be shown to leave them untouched.
    uint32_t region = 7, key = 7;
    EXPECT_EQ(psx_overlay_cache_name_parse(c.name, &region, &key), c.ok);
    if (c.ok) {
      EXPECT_EQ(region, c.region);
      EXPECT_EQ(key, c.key);
    } else {
      EXPECT_EQ(region, 7u);
      EXPECT_EQ(key, 7u);
    }
  }
  EXPECT_EQ(psx_overlay_cache_name_parse(nullptr, nullptr, nullptr), 0);
  // Null outputs are allowed, which lets a caller ask just whether a name is valid.
  EXPECT_EQ(psx_overlay_cache_name_parse("0001a000_DEADBEEF.so", nullptr, nullptr), 1);
}

TEST(OverlayModulePaths, CacheDirectoriesTiersAndSiblings) {
  EXPECT_EQ(overlay_cache_module_dir("/r", "GAME1", OVERLAY_DIR_GCC, 0x12345678, 0x9abcdef0),
            "/r/GAME1/gcc/linux-x64/cg10_12345678_gc9abcdef0_f0");
  // Both numbers are padded to eight lowercase hex digits, so 0xA becomes 0000000a and 0 becomes
  // eight zeros.
  EXPECT_EQ(overlay_cache_module_dir("cache", "G", OVERLAY_DIR_TCC, 0xA, 0),
            "cache/G/tcc/linux-x64/cg10_0000000a_gc00000000_f0");
  EXPECT_STREQ(overlay_loader_arch_abi(), "linux-x64");
  EXPECT_EQ(overlay_abi_marker_path("/m"), "/m/.abi_00000015.ok");

  struct Tier {
    const char* path;
    int tier;
  };
  // The tier comes from a whole path component, in any letter case and with either kind of slash:
  // 2 for gcc, 1 for tcc, 0 for neither. If both occur gcc wins, and longer names such as gcc2 or
  // agcc do not count.
  const Tier tiers[] = {
      {"/c/G/gcc/linux-x64/x/0001a000_DEADBEEF.so", 2},
      {"/c/G/GCC/linux-x64/x.so", 2},
      {"c:\\cache\\G\\TcC\\x.so", 1},
      {"/c/tcc/and/gcc/x.so", 2},
      {"/c/gcc2/tccx/x.so", 0},
      {"/c/agcc/x.so", 0},
      {"gcc", 2},
      {"", 0},
  };
  for (const Tier& t : tiers) {
    SCOPED_TRACE(t.path);
    EXPECT_EQ(overlay_path_tier(t.path), t.tier);
  }
  EXPECT_EQ(overlay_path_tier(nullptr), 0);

  EXPECT_EQ(overlay_module_sibling_path("/d/0001a000_DEADBEEF.so", kOverlayManifestSuffix),
            "/d/0001a000_DEADBEEF.ranges");
  // The suffix must be exactly ".so" with a stem before it; otherwise the result is an empty
  // string and not a path built from a wrong name.
  EXPECT_EQ(overlay_module_sibling_path("/d/0001a000_DEADBEEF.SO", kOverlayManifestSuffix), "");
  EXPECT_EQ(overlay_module_sibling_path(".so", kOverlayManifestSuffix), "");
}

TEST(OverlayModulePaths, ResidentMarker) {
  kvtest::TempDir tmp;
  const std::string module = (tmp / "0001a000_DEADBEEF.so").string();
  const std::string marker = (tmp / "0001a000_DEADBEEF.resident").string();
  struct Case {
    const char* name;
    bool write;
    std::string text;
    int resident;
  };
  const std::string text = kOverlayResidentText;
  // The text counts only if it lies wholly in the first 255 bytes of the marker. Padding of 255
  // minus its length puts its last character at index 254, which is accepted; one more space moves
  // it to index 255, which is not.
  const Case cases[] = {
      {"absent", false, "", 0},
      {"exact", true, text, 1},
      {"inside_first_255", true, std::string(255 - text.size(), ' ') + text + "\n", 1},
      {"past_first_255", true, std::string(256 - text.size(), ' ') + text, 0},
      {"other_text", true, "kestrovan bios resident shard v2", 0},
      {"empty", true, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The marker is deleted before each case so that a case that writes nothing really finds none.
    // The result is ignored because the file may not exist yet.
    std::remove(marker.c_str());
    if (c.write) kvtest::write_text(marker, c.text);
    EXPECT_EQ(cache_path_is_bios_resident(module.c_str()), c.resident);
  }
  // A good marker is put back first, so the 0 for the .dll name comes from its suffix and not from
  // a missing marker.
  kvtest::write_text(marker, text);
  EXPECT_EQ(cache_path_is_bios_resident((tmp / "0001a000_DEADBEEF.dll").string().c_str()), 0);
  EXPECT_EQ(cache_path_is_bios_resident(nullptr), 0);
  EXPECT_EQ(cache_path_is_bios_resident((std::string(900, 'a') + ".so").c_str()), 0);
}

// A branch runs the word after it, so a range list that leaves that word out would not vouch for
// all the code that runs. The answer is 1 only when the ranges are well formed, each branch is of
// a known kind, and its slot is covered by some range.
TEST_F(OverlayRamTest, DelaySlotCoverage) {
  struct Case {
    const char* name;
    std::vector<uint32_t> words;  // written from 0x10000
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    int covered;
  };
  // The guest address of physical offset 0x10000, where the words of each case are written.
  const uint32_t b = 0x80010000;
  // With the jr at b + 4 its slot is at b + 8. A range of 8 bytes from b ends just before that
  // slot and fails, while a second range of 4 bytes from b + 8 brings it in, so coverage is judged
  // over the whole list and not range by range.
  const Case cases[] = {
      {"straight_code", {kAddiuV0, kAddiuV0}, {{b, 8}}, 1},
      {"jr_ra_slot_inside", {kAddiuV0, kJrRa, kNop}, {{b, 12}}, 1},
      {"jr_ra_slot_outside", {kAddiuV0, kJrRa, kNop}, {{b, 8}}, 0},
      {"jr_ra_slot_in_next_range", {kAddiuV0, kJrRa, kNop}, {{b, 8}, {b + 8, 4}}, 1},
      {"jalr_slot_outside", {kJalrT9}, {{b, 4}}, 0},
      {"beq_slot_inside", {kBeq, kNop}, {{b, 8}}, 1},
      {"j_slot_outside", {kJ}, {{b, 4}}, 0},
      {"bltzal_slot_inside", {kBltzal, kNop}, {{b, 8}}, 1},
      {"bgezal_slot_inside", {kBgezal, kNop}, {{b, 8}}, 1},
      {"regimm_unknown_rt", {kRegimmRt2, kNop}, {{b, 8}}, 0},
      {"beql_class_op20", {kBeql, kNop}, {{b, 8}}, 0},
      {"beql_class_op23", {kBgtzl, kNop}, {{b, 8}}, 0},
      {"coprocessor_branch", {kBc0f, kNop}, {{b, 8}}, 0},
      {"coprocessor_moves_and_commands", {kMfc0, kCop2Cmd}, {{b, 8}}, 1},
      {"branch_in_delay_slot", {kJrRa, kBeq, kNop}, {{b, 12}}, 0},
      {"failing_word_in_delay_slot", {kJrRa, kBeql}, {{b, 8}}, 0},
      {"unaligned_range", {kNop, kNop}, {{b + 2, 4}}, 0},
      {"odd_length", {kNop, kNop}, {{b, 6}}, 0},
      {"short_range", {kNop}, {{b, 0}}, 0},
      {"range_above_2mib", {kNop}, {{0x80200000, 4}}, 0},
      {"range_end_above_2mib", {kNop}, {{0x801FFFFC, 8}}, 0},
      {"no_ranges", {kNop}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Zero is a nop, so clearing 16 words removes the previous case's code; no case writes more
    // than three.
    std::memset(memory_get_ram_ptr() + 0x10000, 0, 64);
    uint32_t phys = 0x10000;
    for (uint32_t w : c.words) {
      put_words(phys, {w});
      phys += 4;
    }
    std::vector<uint32_t> starts, lens;
    for (auto [s, l] : c.ranges) {
      starts.push_back(s);
      lens.push_back(l);
    }
    EXPECT_EQ(ranges_delay_slots_hashed(starts.data(), lens.data(), int(starts.size())), c.covered);
  }
  // The last word of RAM may not branch: its slot would lie past the end.
  put_words(0x1FFFFC, {kJrRa});
  // This range ends exactly at the 2 MiB limit and is valid in itself, so the 0 comes from the
  // slot, which would be at offset 0x200000.
  const uint32_t s = 0x801FFFFC, l = 4;
  EXPECT_EQ(ranges_delay_slots_hashed(&s, &l, 1), 0);
  // More than 16 ranges is never covered.
  std::vector<uint32_t> many_s(17), many_l(17, 4);
  // The ranges are aligned, adjacent and full of nops, so their number alone makes the check fail.
  for (int i = 0; i < 17; ++i) many_s[i] = 0x80010000 + 4 * i;
  EXPECT_EQ(ranges_delay_slots_hashed(many_s.data(), many_l.data(), 17), 0);
}

// A function matches when the CRC over its ranges' bytes, joined in list order, equals the
// manifest's and the delay slots are covered. Each step below breaks one of these conditions while
// the other inputs stay good.
TEST_F(OverlayRamTest, RamMatchNeedsCrcOfRangesInOrderAndCoverage) {
  put_words(0x10000, {kAddiuV0, kJrRa, kNop});
  put_words(0x20000, {0x24030002});  // addiu v1, zero, 2
  uint8_t bytes[16];
  // Builds the expected input by hand in list order: 12 bytes from 0x10000, then 4 from 0x20000.
  std::memcpy(bytes, memory_get_ram_ptr() + 0x10000, 12);
  std::memcpy(bytes + 12, memory_get_ram_ptr() + 0x20000, 4);

  OverlayManifestFunc r{};
  r.addr = 0x80010000;
  r.has_crc = 1;
  r.crc = crc32_compute(bytes, 16);
  r.range_start[0] = 0x80010000;
  r.range_len[0] = 12;
  r.range_start[1] = 0xA0020000;  // taken as a physical offset
  r.range_len[1] = 4;
  r.nranges = 2;
  uint32_t crc = 0;
  ASSERT_TRUE(overlay_ranges_crc(r.range_start, r.range_len, 2, &crc));
  EXPECT_EQ(crc, r.crc);
  EXPECT_EQ(overlay_func_matches_ram(&r), 1);

  // The same bytes in the other order give another CRC.
  std::swap(r.range_start[0], r.range_start[1]);
  std::swap(r.range_len[0], r.range_len[1]);
  EXPECT_EQ(overlay_func_matches_ram(&r), 0);
  // Back to the matching order, which the later steps and the copies made from r depend on.
  std::swap(r.range_start[0], r.range_start[1]);
  std::swap(r.range_len[0], r.range_len[1]);

  // One byte written under the ranges: no longer a match, and the page
  // generation sum has moved.
  overlay_watch_set_range(0x20000, 4);
  const uint32_t gen_before = overlay_ranges_pagegen_sum(r.range_start, r.range_len, 2);
  const uint32_t saved = psx_read_word(0x80020000);
  // Flips one bit in the second byte of the word, so the value is certain to differ. The write
  // goes through the guest store path, unlike put_words, which fills the array directly.
  psx_write_word(0x80020000, saved ^ 0x100);
  EXPECT_EQ(overlay_func_matches_ram(&r), 0);
  EXPECT_NE(overlay_ranges_pagegen_sum(r.range_start, r.range_len, 2), gen_before);
  // With the old bytes back the function matches again, since the match looks at contents and not
  // at the generation sum.
  psx_write_word(0x80020000, saved);
  overlay_watch_clear_range(0x20000, 4);
  EXPECT_EQ(overlay_func_matches_ram(&r), 1);

  // A matching CRC is not enough when the return's delay slot is left out.
  OverlayManifestFunc cut = r;
  // Eight bytes keep the addiu and the jr but drop the nop at 0x10008. The CRC is recomputed over
  // the remaining 12 bytes, so it agrees and missing coverage is the one reason left to refuse.
  cut.range_len[0] = 8;
  uint8_t cut_bytes[12];
  std::memcpy(cut_bytes, bytes, 8);
  std::memcpy(cut_bytes + 8, bytes + 12, 4);
  cut.crc = crc32_compute(cut_bytes, 12);
  ASSERT_TRUE(overlay_ranges_crc(cut.range_start, cut.range_len, 2, &crc));
  EXPECT_EQ(crc, cut.crc);
  EXPECT_EQ(overlay_func_matches_ram(&cut), 0);

  // Ranges outside RAM never match and never read past it.
  OverlayManifestFunc out = r;
  // Starts at the last word of RAM and runs 4 bytes past the end.
  out.range_start[1] = 0x801FFFFC;
  out.range_len[1] = 8;
  EXPECT_FALSE(overlay_ranges_crc(out.range_start, out.range_len, 2, &crc));
  EXPECT_EQ(overlay_func_matches_ram(&out), 0);
}

// Modules reach these hooks by position, so the order of the fields is part of the binary
// interface. Moving or inserting a field would make a built module call the wrong function.
TEST(OverlayCallbacksBlock, SlotsHoldTheirHooksInOrder) {
  const OverlayCallbacks* cb = overlay_module_callbacks();
  ASSERT_EQ(cb, overlay_module_callbacks()) << "one block for every module";
  uintptr_t slot[OVERLAY_CALLBACK_SLOTS];
  // The copy below is valid only if the block is exactly this many pointer-sized slots, with no
  // padding or extra field.
  static_assert(sizeof slot == sizeof(OverlayCallbacks));
  std::memcpy(slot, cb, sizeof slot);
  // Generic so that it takes the address of a function or of a variable such as g_psx_call_bail.
  auto a = [](auto* p) { return reinterpret_cast<uintptr_t>(p); };
  struct Case {
    int index;
    uintptr_t want;
  };
  // Slot 3 is missing from the table because it is checked by its effect further down, and slot 7
  // is expected to be null.
  const Case cases[] = {
      {0, a(&overlay_dispatch_call_probed)},
      {1, a(&overlay_ci_wrapper)},
      {2, a(&overlay_ci_at_wrapper)},
      {4, a(&gte_execute)},
      {5, a(&psx_syscall)},
      {6, a(&psx_unknown_dispatch)},
      {7, 0},
      {8, a(&psx_restore_state_escape)},
      {9, a(&g_psx_call_bail)},
      {10, a(&g_psx_bail_first)},
      {11, a(&g_psx_bail_resolved)},
      {12, a(&psx_ws_backdrop_x)},
      {13, a(&psx_ws_x_margin)},
      {14, a(&psx_ws_sprite_tag)},
      {15, a(&psx_ws_backdrop_value)},
      {16, a(&psx_native_bad_entry)},
      {17, a(&psx_cyc_load_word_slow)},
      {18, a(&psx_cyc_load_half_slow)},
      {19, a(&psx_cyc_load_byte)},
      {20, a(&psx_cyc_lwc2_read)},
      {21, a(&psx_icache_fetch_fn)},
      {22, a(&psx_muldiv_set)},
      {23, a(&psx_muldiv_stall)},
      {24, a(&psx_mult_latency_s)},
      {25, a(&psx_mult_latency_u)},
      {26, a(&psx_gte_stall)},
      {27, a(&psx_gte_read)},
      {28, a(&psx_slice_block_impl)},
      {29, a(&gte_read_data)},
      {30, a(&gte_read_ctrl)},
      {31, a(&gte_write_data)},
      {32, a(&gte_write_ctrl)},
      {33, a(&psx_rfe_mark_escape)},
      {34, a(&psx_ws_player_x_bound)},
      {35, a(&gte_precision_store_word)},
      {36, a(&psx_ws_depth_bound)},
      {37, a(&psx_ws_plane_nx)},
      {38, a(&psx_ws_xclip_bound)},
      {39, a(&psx_ws_cull_keep_result)},
      {40, a(&psx_ws_aspect_cone_result)},
      {41, a(&psx_ws_angle_widen)},
      {42, a(&pgxp_hooks_table)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(slot[c.index], c.want);
  }
  // Slot 3 advances the guest clock.
  const uint64_t before = psx_cycle_count;
  cb->psx_advance_cycles(3);
  EXPECT_EQ(psx_cycle_count, before + 3);
}

TEST(OverlayModuleLoad, FixtureModuleAnswersAbiExportsAndRuns) {
  std::string err;
  platform::SharedLibrary* lib = platform::shared_library_open(KV_FIXTURE_BASIC, &err);
  ASSERT_NE(lib, nullptr) << err;
  auto abi = reinterpret_cast<OverlayAbiFn>(platform::shared_library_symbol(lib, kOverlayExportAbi));
  auto init = reinterpret_cast<OverlayInitFn>(platform::shared_library_symbol(lib, kOverlayExportInit));
  auto flush = reinterpret_cast<OverlayFlushCyclesFn>(platform::shared_library_symbol(lib, kOverlayExportFlushCycles));
  ASSERT_TRUE(abi && init && flush);
  EXPECT_EQ(abi(), OVERLAY_MODULE_ABI);
  // The pair id export is optional: this fixture lacks it, and the lookup then gives null.
  EXPECT_EQ(platform::shared_library_symbol(lib, kOverlayExportPairId), nullptr);

  std::vector<std::string> names;
  ASSERT_TRUE(platform::shared_library_exported_names(KV_FIXTURE_BASIC, &names, &err)) << err;
  std::vector<std::string> funcs;
  for (const std::string& n : names)
    if (n.rfind("func_", 0) == 0) funcs.push_back(n);
  // The expected list is ordered, so this also fixes the order in which the exported names come
  // back.
  EXPECT_EQ(funcs, (std::vector<std::string>{"func_80010000", "func_80010010"}));

  // Through the hook block: v0 = a0 + a1 + 2, back to ra, four cycles.
  init(overlay_module_callbacks());
  auto fn = reinterpret_cast<OverlayFuncFn>(platform::shared_library_symbol(lib, "func_80010010"));
  ASSERT_NE(fn, nullptr);
  // A zeroed context has pc 0, which makes the function start at its first instruction. With a0 =
  // 5 and a1 = 7 the result is 5 + 7 + 2 = 14.
  CPUState ctx{};
  ctx.gpr[PSX_REG_A0] = 5;
  ctx.gpr[PSX_REG_A1] = 7;
  ctx.gpr[PSX_REG_RA] = 0x80012340;
  const uint64_t before = psx_cycle_count;
  fn(&ctx);
  EXPECT_EQ(ctx.gpr[PSX_REG_V0], 14u);
  EXPECT_EQ(ctx.pc, 0x80012340u);
  EXPECT_GE(psx_cycle_count, before + 4);
  // Resumed mid-function: only the second instruction runs.
  ctx.gpr[PSX_REG_V0] = 100;
  // A pc inside the function selects where to resume. Starting at its second instruction skips the
  // sum of a0 and a1, so 2 is added to the 100 already in v0.
  ctx.pc = 0x80010014;
  fn(&ctx);
  EXPECT_EQ(ctx.gpr[PSX_REG_V0], 102u);
  EXPECT_EQ(ctx.pc, 0x80012340u);
  // The symbols fetched above point into this module and must not be used once it is closed, which
  // is why abi is looked up again below.
  EXPECT_TRUE(platform::shared_library_close(lib, &err)) << err;

  // The stale fixture answers the older interface.
  lib = platform::shared_library_open(KV_FIXTURE_STALE, &err);
  ASSERT_NE(lib, nullptr) << err;
  abi = reinterpret_cast<OverlayAbiFn>(platform::shared_library_symbol(lib, kOverlayExportAbi));
  ASSERT_NE(abi, nullptr);
  EXPECT_EQ(abi(), 20);
  platform::shared_library_close(lib);
}
