/*
 * Tests how the overlay loader finds modules, loads them and warms them up. A scan lists the
 * cache's files and indexes the functions named in their manifests; loading opens one library,
 * checks it against its manifest and registers a candidate per function; the warm-up maps small
 * modules from a background thread after a delay. Tests write modules to a temporary cache, run
 * init, rescan or load_one_dll, and compare counts, links and the last log message. Loader state
 * and guest RAM are global, so the fixture clears both before and after a test.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>
#include <filesystem>
#include <string>
#include <vector>

#include "core/cpu_state.h"
#include "core/dirty_ram.h"
#include "core/memory.h"
#include "loader_support.h"
#include "overlay/overlay_loader.h"
#include "overlay/overlay_loader_internal.h"
#include "overlay/overlay_module.h"
#include "overlay/overlay_path_canon.h"
#include "platform/process.h"
#include "platform/shared_library.h"
#include "support/guest_ram.h"
#include "support/scoped_env.h"

using kvtest::funcs_at;
using kvtest::loader_fixture;
using kvtest::LoaderCache;
using kvtest::manifest_text;
using kvtest::ManFunc;
using kvtest::ScopedEnv;

namespace {

// Stores the words low byte first, straight into RAM: 0x24020001 at 0x10000 becomes 01 00 02 24.
// This goes around the guest store functions such as psx_write_byte.
void put_words(uint32_t phys, std::initializer_list<uint32_t> words) {
  uint8_t* ram = memory_get_ram_ptr();
  for (uint32_t w : words) {
    for (int i = 0; i < 4; ++i) ram[phys + i] = uint8_t(w >> (8 * i));
    phys += 4;
  }
}

// The basic fixture's two functions as its code stands in RAM.
std::vector<ManFunc> basic_funcs() {
  // The lengths match put_basic_code: three words at 0x10000, four at 0x10010. The word at 0x1000C
  // belongs to neither range.
  return {ManFunc{0x80010000, {{0x80010000, 12}}}, ManFunc{0x80010010, {{0x80010010, 16}}}};
}

void put_basic_code() {
  // MIPS code: v0 = 1, return, and a nop in the delay slot. The second function returns a0 + a1 +
  // 2 in the same way.
  put_words(0x10000, {0x24020001, 0x03E00008, 0x00000000});
  put_words(0x10010, {0x00851021, 0x24420002, 0x03E00008, 0x00000000});
}

class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    overlay_loader_reset_for_test();
    kvtest::clear_guest_ram();
  }
  void TearDown() override {
    overlay_loader_reset_for_test();
    // A clock set by one test must not outlast it: in the warm-up tests time stands still until
    // the test moves it.
    overlay_loader_set_clock_for_test(nullptr, 0);
    kvtest::clear_guest_ram();
  }
  std::string msg() const { return overlay_loader_last_msg(); }
  // A message as the loader keeps it (255 characters): one naming a path in
  // the temp folder is cut where that folder's name is long.
  static std::string kept(const std::string& text) { return text.substr(0, 255); }
  LoaderCache cache_;
};

bool exists(const std::string& p) { return std::filesystem::exists(p); }

}  // namespace

// --- Start and scan -------------------------------------------------------------

TEST_F(LoaderTest, StaleModuleIsDroppedByThePreflightAndTheMarkerWaitsForItsRemoval) {
  // The marker file lets later scans skip opening the modules, so it may be written only when a
  // sweep found no stale one.
  put_basic_code();
  const std::string good = cache_.put(OVERLAY_DIR_GCC, KV_FIXTURE_BASIC, "0001a000_DEADBEEF.so", manifest_text(basic_funcs()));
  const std::string stale = cache_.put(OVERLAY_DIR_GCC, KV_FIXTURE_STALE, "0001b000_00000020.so", manifest_text(basic_funcs()));
  const std::string gcc = cache_.module_dir(OVERLAY_DIR_GCC);
  cache_.init();
  EXPECT_TRUE(overlay_loader_is_active());
  EXPECT_EQ(msg(), kept("abi preflight: rejected 1 stale DLL(s), kept 1 in " + gcc));
  ASSERT_EQ(overlay_cache_entry_count(), 1);
  EXPECT_EQ(std::string(overlay_cache_entry(0)->path), good);
  // Two functions are indexed and not four, although both modules came with the same manifest.
  EXPECT_EQ(overlay_lazy_count(), 2);
  EXPECT_FALSE(exists(gcc + "/.abi_00000015.ok"));
  EXPECT_TRUE(exists(stale)) << "the preflight leaves files alone";

  std::filesystem::remove(stale);
  overlay_loader_rescan();
  EXPECT_TRUE(exists(gcc + "/.abi_00000015.ok"));
  EXPECT_EQ(overlay_cache_entry_count(), 1);
  // With the marker the sweep is skipped: a stale module added now is indexed
  // and refused only when it is loaded.
  cache_.put(OVERLAY_DIR_GCC, KV_FIXTURE_STALE, "0001b000_00000020.so", manifest_text(basic_funcs()));
  overlay_loader_rescan();
  EXPECT_EQ(overlay_cache_entry_count(), 2);
}

TEST_F(LoaderTest, InventoryListsIndexedModulesAndLinksOutOfTheCacheAreNotTaken) {
  const std::string m = manifest_text(basic_funcs());
  cache_.put(OVERLAY_DIR_GCC, KV_FIXTURE_BASIC, "0001a000_DEADBEEF.so", m);
  cache_.put(OVERLAY_DIR_TCC, loader_fixture("plain"), "801f1000_00000001_00000002.so",
             manifest_text(funcs_at({0x801F1000})));
  // A stale module outside the cache, linked in under a module name: had the
  // preflight opened it, it would have been rejected.
  const std::filesystem::path outside = cache_.dir() / "elsewhere" / "0001c000_00000003.so";
  std::filesystem::create_directories(outside.parent_path());
  std::filesystem::copy_file(KV_FIXTURE_STALE, outside);
  kvtest::write_text(overlay_module_sibling_path(outside.string(), kOverlayManifestSuffix), m);
  const std::string gcc = cache_.module_dir(OVERLAY_DIR_GCC);
  // The manifest is linked in as well, so a missing manifest cannot be the reason why the module
  // is absent from the list.
  std::filesystem::create_symlink(outside, gcc + "/0001c000_00000003.so");
  std::filesystem::create_symlink(overlay_module_sibling_path(outside.string(), kOverlayManifestSuffix),
                                  gcc + "/0001c000_00000003.ranges");
  // Names that are not module names are not listed either.
  kvtest::write_text(gcc + "/0001d000_00000004.SO", "x");
  kvtest::write_text(gcc + "/notamodule_.so", "x");

  ScopedEnv inv("PSX_OVERLAY_CACHE_INVENTORY", "1");
  testing::internal::CaptureStderr();
  cache_.init();
  const std::string err = testing::internal::GetCapturedStderr();
  // The whole of stderr is compared, so a line for the link or for one of the two ill-named files
  // would fail the test.
  EXPECT_EQ(err,
            "overlay cache scan: 2 shared library file(s) indexed [arch=linux-x64]\n"
            "  [0] 0001a000_DEADBEEF.so (region=0x0001A000, functions=2)\n"
            "  [1] 801f1000_00000001_00000002.so (region=0x801F1000, functions=1)\n");
  EXPECT_TRUE(exists(gcc + "/.abi_00000015.ok")) << "the linked stale module was never opened";
  // Tier 2 is the gcc folder and tier 1 the tcc folder; the gcc module comes first in the list.
  EXPECT_EQ(overlay_cache_entry(0)->tier, 2);
  EXPECT_EQ(overlay_cache_entry(1)->tier, 1);

  // This variable is looked at again on a rescan, which prints nothing once it is 0.
  ScopedEnv off("PSX_OVERLAY_CACHE_INVENTORY", "0");
  testing::internal::CaptureStderr();
  overlay_loader_rescan();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(LoaderTest, LazyIndexHoldsEveryFunctionUntilItsCapacity) {
  // 65,536 one-word functions in one manifest, one more in a second.
  std::string big;
  big.reserve(65536 * 24);
  char line[48];
  for (uint32_t i = 0; i < 65536; ++i) {
    // Entries 16 bytes apart fill exactly the first MiB: 65536 * 16 = 0x100000, the last entry
    // being 0x800FFFF0.
    const uint32_t a = 0x80000000u + i * 16;
    std::snprintf(line, sizeof line, "F %08X 0\nR %08X 4\n", a, a);
    big += line;
  }
  cache_.put(OVERLAY_DIR_GCC, KV_FIXTURE_BASIC, "00000000_00000001.so", big);
  cache_.put(OVERLAY_DIR_GCC, KV_FIXTURE_BASIC, "00100000_00000002.so", manifest_text(funcs_at({0x80100004})));
  cache_.init();
  ASSERT_EQ(overlay_cache_entry_count(), 2);
  EXPECT_EQ(overlay_lazy_count(), 65536);
  EXPECT_EQ(overlay_lazy_overflow(), 1);
  EXPECT_EQ(overlay_cache_entry(0)->indexed, 65536);
  // A full index does not stop the scan: the second module is still listed with its function
  // count, only with nothing indexed.
  EXPECT_EQ(overlay_cache_entry(1)->funcs, 1);
  EXPECT_EQ(overlay_cache_entry(1)->indexed, 0);
  // The 65,537th function still gets its exact-entry bit: only its entry
  // did not fit.
  EXPECT_EQ(overlay_exact_entry_bit(0x100004), 1);
  EXPECT_EQ(overlay_exact_entry_bit(0x100008), 0);
  // Every page of the first MiB holds 256 entries.
  EXPECT_EQ(overlay_lazy_page_entries(0, nullptr, 0), 256);
  EXPECT_EQ(overlay_lazy_page_entries(255, nullptr, 0), 256);
  // Page 256 starts at 0x100000. The function there got no index entry, so the page has no link to
  // it either.
  EXPECT_EQ(overlay_lazy_page_entries(256, nullptr, 0), 0);

  // Removing the big module's manifest: the next scan indexes the other one.
  std::filesystem::remove(overlay_module_sibling_path(overlay_cache_entry(0)->path, kOverlayManifestSuffix));
  overlay_loader_rescan();
  EXPECT_EQ(overlay_lazy_overflow(), 0);
  EXPECT_EQ(overlay_lazy_count(), 1);
  // The file itself is still listed, only without functions, which leaves the index free for the
  // other module.
  EXPECT_EQ(overlay_cache_entry(0)->has_manifest, 0);
  EXPECT_EQ(overlay_cache_entry(1)->indexed, 1);
}

TEST_F(LoaderTest, LazyIndexLinksBucketsBundlesPagesAndWatchesRanges) {
  // Two functions of one module; the second has two ranges across a page
  // boundary and one range on a page the first also touches.
  std::vector<ManFunc> f = {ManFunc{0x80020000, {{0x80020000, 8}}},
                            ManFunc{0x80021FFC, {{0x80021FFC, 8}, {0x80020100, 4}}}};
  put_words(0x20000, {0x00000001, 0x00000002});
  const std::string man = manifest_text(f) + "# a comment\n";
  cache_.put(OVERLAY_DIR_GCC, KV_FIXTURE_BASIC, "00020000_12345678.so", man);
  // Cleared so that the bits tested below can only come from this init.
  std::memset(overlay_watch_bitmap, 0, sizeof overlay_watch_bitmap);
  cache_.init();
  ASSERT_EQ(overlay_lazy_count(), 2);
  // Bundles run newest first; buckets hold their entries.
  EXPECT_EQ(overlay_lazy_bundle_head(0), 1);
  EXPECT_EQ(overlay_lazy_entry(1)->bundle_next, 0);
  EXPECT_EQ(overlay_lazy_entry(0)->bundle_next, -1);
  EXPECT_EQ(overlay_lazy_bucket_head(0x20000), 0);
  EXPECT_EQ(overlay_lazy_bucket_head(0x21FFC), 1);
  EXPECT_EQ(overlay_lazy_entry(0)->match_state, 255);
  EXPECT_EQ(overlay_lazy_entry(1)->ci, 0);
  // Page 0x20 gets both entries once each, page 0x21 and 0x22 the second.
  int32_t got[4] = {};
  EXPECT_EQ(overlay_lazy_page_entries(0x20, got, 4), 2);
  EXPECT_EQ(got[0], 0);
  EXPECT_EQ(got[1], 1);
  EXPECT_EQ(overlay_lazy_page_entries(0x21, got, 4), 1);
  EXPECT_EQ(overlay_lazy_page_entries(0x22, got, 4), 1);
  // There is one link per entry and page: 1 for the first function and 3 for the second.
  EXPECT_EQ(overlay_lazy_link_count(), 4);
  EXPECT_EQ(overlay_exact_entry_bit(0x20000), 1);
  EXPECT_EQ(overlay_exact_entry_bit(0x21FFC), 1);
  // The indexed ranges are watched for stores.
  for (uint32_t page : {0x20u, 0x21u, 0x22u}) EXPECT_TRUE(overlay_watch_bitmap[page >> 5] & (1u << (page & 31)));
  EXPECT_FALSE(overlay_watch_bitmap[0x23 >> 5] & (1u << (0x23 & 31)));

  // has_cached_crc: every function of the bundle matches RAM now.
  EXPECT_EQ(overlay_loader_has_cached_crc(0x00020000, 0x12345678), 1);
  EXPECT_EQ(overlay_loader_has_cached_crc(0x00020000, 0x12345679), 0);
  // A single changed bit in the second function's extra range is enough to refuse the whole
  // bundle; the same change again restores the byte.
  memory_get_ram_ptr()[0x20100] ^= 1;
  EXPECT_EQ(overlay_loader_has_cached_crc(0x00020000, 0x12345678), 0);
  memory_get_ram_ptr()[0x20100] ^= 1;
  // A branch whose delay slot lies outside the ranges fails the coverage.
  put_words(0x20004, {0x03E00008});
  // The manifest is rebuilt from the new RAM so that its checksums match; only the coverage check
  // is left to fail.
  kvtest::write_text(overlay_module_sibling_path(overlay_cache_entry(0)->path, kOverlayManifestSuffix),
                     manifest_text(f));
  overlay_loader_rescan();
  EXPECT_EQ(overlay_loader_has_cached_crc(0x00020000, 0x12345678), 0);
  overlay_loader_check_cache(0x20000, 4, memory_get_ram_ptr() + 0x20000);  // does nothing
}

TEST_F(LoaderTest, BadManifestsLeaveTheModuleUnindexedAndTheScanGoesOn) {
  const std::string long_line = "# " + std::string(200, 'x') + "\n";
  struct Case {
    const char* name;
    std::string manifest;
    bool has_file;
  };
  // In order: no manifest, an empty one, a line of more than 200 characters, a NUL byte, and a
  // function without a range. The length 27 is two lines of 13 characters plus the NUL, which a
  // string built from the plain literal would lose.
  const Case cases[] = {
      {"00030000_00000001.so", "", false},
      {"00030000_00000002.so", "", true},
      {"00030000_00000003.so", long_line + "F 80030000 0\nR 80030000 4\n", true},
      {"00030000_00000004.so", std::string("F 80030000 0\nR 80030000 4\n\0\n", 27), true},
      {"00030000_00000005.so", "F 80030000 0\n", true},
  };
  for (const Case& c : cases)
    cache_.put(OVERLAY_DIR_GCC, KV_FIXTURE_BASIC, c.name, c.has_file ? &c.manifest : nullptr);
  // This good module comes after the bad ones in the list, so it is indexed only if the scan did
  // not stop at them.
  cache_.put(OVERLAY_DIR_GCC, KV_FIXTURE_BASIC, "00040000_00000001.so", manifest_text(funcs_at({0x80040000})));
  cache_.init();
  ASSERT_EQ(overlay_cache_entry_count(), 6);
  // The five bad modules keep their places in the list but offer no functions.
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(overlay_cache_entry(i)->has_manifest, 0);
    EXPECT_EQ(overlay_cache_entry(i)->funcs, 0);
  }
  EXPECT_EQ(overlay_cache_entry(5)->indexed, 1);
  EXPECT_EQ(overlay_lazy_count(), 1);
}

TEST_F(LoaderTest, EmptyCacheWarnsOfModulesUnderAnotherHash) {
  char other[64];
  // The name carries this build's codegen fingerprint with another config hash, which is enough to
  // put the modules out of this build's reach.
  std::snprintf(other, sizeof other, "cg10_%08x_gc%08x_f0", unsigned(PSX_CODEGEN_FINGERPRINT), 0x12345678u);
  const std::string base = cache_.root() + "/" + kvtest::kLoaderGame + "/tcc/linux-x64/";
  // A file that is no library is enough here, because the warning goes by the module's name.
  kvtest::write_text(base + other + "/0001a000_00000001.so", "x");
  kvtest::write_text(base + "cg10_empty/readme.txt", "x");  // holds no module
  cache_.init();
  char expect[1024];
  std::snprintf(expect, sizeof expect,
                "*** OVERLAY CACHE HASH MISMATCH: this build reads tcc/cg10_%08x_gc%08x_f0 but shards exist under "
                "tcc/%s. The autocompile is writing to a DIFFERENT codegen/config hash than this runtime reads -> ALL "
                "overlays run INTERPRETED (slow). Fix overlay_autocompile_cmd's --recompiler/--runtime-include "
                "to match THIS build's framework.",
                unsigned(PSX_CODEGEN_FINGERPRINT), kvtest::kLoaderConfigHash, other);
  // The message buffer keeps 255 characters.
  EXPECT_EQ(msg(), std::string(expect).substr(0, 255));
}

TEST_F(LoaderTest, EnvironmentOptionsAreAppliedInTableOrder) {
  struct Case {
    const char* var;
    const char* value;
    const char* message;  // null: no message
  };
  // The first list has five numbers and seeds three: 0x80010000 comes twice, 0 is dropped, and
  // 65540 is 0x10004. Numbers may be hexadecimal, decimal or octal (010 is read as 8), and a rate
  // limit of 0 is taken as 1.
  const Case cases[] = {
      {"PSX_NATIVE_BLOCK", "0x80010000, 0x80010000\t0x1f000 0 65540", "PSX_NATIVE_BLOCK seeded 3 native-block entries from '0x80010000, 0x80010000\t0x1f000 0 65540'"},
      {"PSX_NATIVE_BLOCK", "0x80010000", "PSX_NATIVE_BLOCK seeded 1 native-block entry from '0x80010000'"},
      {"PSX_OVERLAY_NATIVE_OFF", "1", "PSX_OVERLAY_NATIVE_OFF set: native overlay exec OFF from boot"},
      {"PSX_OVERLAY_NATIVE_OFF", "0", nullptr},
      {"PSX_OVERLAY_IRQ_SUPPRESS", "yes", "PSX_OVERLAY_IRQ_SUPPRESS set: native overlay IRQ checks suppressed from boot"},
      {"PSX_OVERLAY_IRQ_RATELIMIT", "0", "PSX_OVERLAY_IRQ_RATELIMIT set: native overlay IRQ checks every 1 call(s)"},
      {"PSX_OVERLAY_IRQ_RATELIMIT", "0x10", "PSX_OVERLAY_IRQ_RATELIMIT set: native overlay IRQ checks every 16 call(s)"},
      {"PSX_OVERLAY_IRQ_BUDGET", "010", "PSX_OVERLAY_IRQ_BUDGET set: native overlay IRQ checks every 8 guest cycle(s)"},
      {"PSX_OVERLAY_IRQ_NO_CDROM", "1", "PSX_OVERLAY_IRQ_NO_CDROM set: native overlay CDROM-only IRQ checks suppressed"},
      {"PSX_OVERLAY_IRQ_DEFER_CDROM", "1", "PSX_OVERLAY_IRQ_DEFER_CDROM set: native overlay CDROM IRQ delivery deferred"},
      {"PSX_OVERLAY_IRQ_POST_PUMP", "1", "PSX_OVERLAY_IRQ_POST_PUMP set: native overlay dispatch-return IRQ pump enabled"},
      {"PSX_OVERLAY_DIFF", "1", "PSX_OVERLAY_DIFF set: native/interp shadow diff ON from boot"},
      {"PSX_OVERLAY_DIFF_ADDR", "0x8001abcd", "PSX_OVERLAY_DIFF_ADDR set: shadow diff restricted to 0x8001ABCD"},
      {"PSX_RUNTIME_PERF_DIAG", "1", nullptr},
      {"PSX_OVERLAY_IMAGE_WARM", "no", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.var) + "=" + c.value);
    // The reset clears the last message and the switches, so a case sees only what its own
    // variable did.
    overlay_loader_reset_for_test();
    ScopedEnv e(c.var, c.value);
    cache_.init();
    EXPECT_EQ(msg(), c.message ? c.message : "");
  }
  // Effects on the switches.
  {
    overlay_loader_reset_for_test();
    // Both addresses are 0x00010000 in 29 bits, so the list holds one entry.
    ScopedEnv a("PSX_NATIVE_BLOCK", "0xA0010000 0x80010000");
    ScopedEnv b("PSX_OVERLAY_NATIVE_OFF", "1");
    ScopedEnv c("PSX_OVERLAY_IRQ_SUPPRESS", "1");
    ScopedEnv d("PSX_OVERLAY_IRQ_RATELIMIT", "5");  // ignored while suppressing
    ScopedEnv f("PSX_OVERLAY_DIFF", "1");
    ScopedEnv g("PSX_OVERLAY_IMAGE_WARM", "N");
    ScopedEnv h("PSX_RUNTIME_PERF_DIAG", "on");
    cache_.init();
    // The message left over is that of the last option in table order, among those set here that
    // print one; the warm-up and perf options print none.
    EXPECT_EQ(msg(), "PSX_OVERLAY_DIFF set: native/interp shadow diff ON from boot");
    uint32_t block[4] = {};
    EXPECT_EQ(overlay_loader_native_block_list(block, 4), 1);
    EXPECT_EQ(block[0], 0x00010000u);
    EXPECT_EQ(overlay_loader_get_native_exec(), 0);
    int on = 0;
    // Starts at 99 so that the 0 read back must have been written: the rate limit is not applied
    // while suppression is on.
    uint32_t rate = 99;
    overlay_loader_get_irq_suppress(&on, &rate, nullptr);
    EXPECT_EQ(on, 1);
    EXPECT_EQ(rate, 0u);
    EXPECT_EQ(overlay_loader_get_diff_mode(), 1);
    EXPECT_EQ(overlay_loader_env().image_warm, 0);
    EXPECT_EQ(overlay_loader_env().perf_diag, 1);
  }
  // The scoped variables have been undone here, so what follows are the defaults.
  overlay_loader_reset_for_test();
  cache_.init();
  EXPECT_EQ(overlay_loader_env().image_warm, 1);
  EXPECT_EQ(overlay_loader_get_native_exec(), 1);
}

TEST_F(LoaderTest, ResidentModulesAreLoadedAtStartAndOthersStayIndexed) {
  const std::vector<ManFunc> res = funcs_at({0x801F0000, 0x801F0010, 0x801F0020});
  const std::string r = cache_.put(OVERLAY_DIR_GCC, loader_fixture("resident"), "801f0000_00000001.so", manifest_text(res));
  // This text file beside the module marks it as resident. The plain module has none, so init
  // indexes it without opening it.
  kvtest::write_text(overlay_module_sibling_path(r, kOverlayResidentSuffix), "kestrovan bios resident shard v1\n");
  const std::string p = cache_.put(OVERLAY_DIR_GCC, loader_fixture("plain"), "801f1000_00000001.so",
                                   manifest_text(funcs_at({0x801F1000})));
  cache_.init();
  EXPECT_EQ(msg(), "preloaded 1 exact-guarded BIOS resident shard(s), 3 candidates");
  EXPECT_EQ(overlay_loader_registered_count(), 3);
  EXPECT_TRUE(overlay_loader_path_loaded(r.c_str()));
  EXPECT_FALSE(overlay_loader_path_loaded(p.c_str()));
  EXPECT_EQ(overlay_cache_entry(0)->bios_resident, 1);
  EXPECT_EQ(overlay_cache_entry(1)->bios_resident, 0);
  // A rescan does not load it twice.
  overlay_loader_rescan();
  // Still three candidates, since a path that is already loaded is passed over.
  EXPECT_EQ(overlay_cand_count(), 3);
  EXPECT_EQ(overlay_loader_loaded_path_count(), 1);
}

TEST_F(LoaderTest, RescanAddsNewModulesUnlessFrozenInactiveOrResimulating) {
  overlay_loader_rescan();  // inactive: nothing
  // The generation is 1 after a reset, and an inactive loader leaves it there.
  EXPECT_EQ(overlay_lazy_loader_gen(), 1u);
  cache_.init();
  EXPECT_EQ(overlay_cache_entry_count(), 0);
  cache_.put(OVERLAY_DIR_GCC, KV_FIXTURE_BASIC, "0001a000_00000001.so", manifest_text(basic_funcs()));
  overlay_loader_set_load_freeze(1);
  EXPECT_EQ(overlay_loader_load_frozen(), 1);
  overlay_loader_rescan();
  EXPECT_EQ(overlay_cache_entry_count(), 0);
  overlay_loader_set_load_freeze(0);
  // Read after the freeze is lifted, so that the two checks below count one step for the rescan
  // and one for the clearing.
  const uint32_t gen = overlay_lazy_loader_gen();
  overlay_loader_rescan();
  EXPECT_EQ(overlay_cache_entry_count(), 1);
  EXPECT_EQ(overlay_lazy_loader_gen(), gen + 1);
  overlay_loader_clear_lazy_miss();
  EXPECT_EQ(overlay_lazy_loader_gen(), gen + 2);
}

// --- Loading ------------------------------------------------------------------------

TEST_F(LoaderTest, LoadOutcomesAndTheirMessages) {
  // RAM holds the code the manifests describe, so a rejection below comes from the library or its
  // manifest and not from changed code.
  put_basic_code();
  const std::string basic = manifest_text(basic_funcs());
  const std::string one = manifest_text(funcs_at({0x80010000}));
  struct Case {
    const char* what;
    std::string fixture;
    std::string manifest;
    bool with_manifest;
    int result;
    std::string message;  // "<p>" stands for the module's path
    // Counts exports that no manifest entry names: they are not registered, but the module still
    // loads.
    uint32_t no_manifest;
  };
  // A manifest entry without an export rejects the whole module, while an export without an entry
  // does not. The id in the library and the manifest's P line must both be there and be equal, or
  // both be absent.
  const std::vector<Case> cases = {
      {"missing export", loader_fixture("lacks"), basic, true, 0,
       "manifest/export mismatch in <p>: missing func_80010000 -- rejecting whole DLL", 0},
      {"extra export", loader_fixture("extra"), basic, true, 2, "loaded <p> -> 2 candidates (1 no-manifest)", 1},
      {"no manifest", KV_FIXTURE_BASIC, "", false, 0, "no/empty manifest <p> — DLL left to interpreter", 0},
      {"comments only", KV_FIXTURE_BASIC, "# nothing\nP 1\n", true, 0, "no/empty manifest <p> — DLL left to interpreter", 0},
      {"stale", KV_FIXTURE_STALE, basic, true, 0,
       "ABI/flavor mismatch in <p>: dll=0x14 runtime=0x15 — rejecting without pathname deletion", 0},
      {"no init", loader_fixture("noinit"), one, true, 0, "no overlay_init in <p>", 0},
      {"no flush", loader_fixture("noflush"), one, true, 0, "no ABI-v11 cycle flush export in <p>", 0},
      {"id without P line", loader_fixture("pair"), basic, true, 0,
       "DLL/manifest pair mismatch in <p> -- rejecting without deleting (publication may be in progress)", 0},
      {"P line without id", KV_FIXTURE_BASIC, "P 1122334455667788\n" + basic, true, 0,
       "DLL/manifest pair mismatch in <p> -- rejecting without deleting (publication may be in progress)", 0},
      {"other id", loader_fixture("pair"), "P 1122334455667789\n" + basic, true, 0,
       "DLL/manifest pair mismatch in <p> -- rejecting without deleting (publication may be in progress)", 0},
      {"same id", loader_fixture("pair"), "P 1122334455667788\n" + basic, true, 2,
       "loaded <p> -> 2 candidates (0 no-manifest)", 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    overlay_loader_reset_for_test();
    const std::string name = "0001a000_000000" + std::string(n < 10 ? "0" : "") + std::to_string(n) + ".so";
    ++n;
    const std::string path = cache_.put(OVERLAY_DIR_GCC, c.fixture, name, c.with_manifest ? &c.manifest : nullptr);
    EXPECT_EQ(load_one_dll(path.c_str(), nullptr), c.result);
    std::string want = c.message;
    // The path is put in before the text is cut to the kept length, as the loader cuts the
    // finished message.
    want.replace(want.find("<p>"), 3, path);
    EXPECT_EQ(msg(), kept(want));
    EXPECT_EQ(overlay_loader_load_counters().no_manifest, c.no_manifest);
    EXPECT_EQ(overlay_cand_count(), c.result > 0 ? c.result : 0);
    EXPECT_EQ(overlay_loader_dll_count(), c.result > 0 ? 1 : 0);
    EXPECT_EQ(overlay_loader_path_loaded(path.c_str()), c.result != 0 ? 1 : 0);
  }
  // A file that is no library at all.
  overlay_loader_reset_for_test();
  const std::string junk = cache_.dir().path().string() + "/0001a000_00000099.so";
  kvtest::write_text(junk, "not a shared object");
  kvtest::write_text(overlay_module_sibling_path(junk, kOverlayManifestSuffix), basic);
  EXPECT_EQ(load_one_dll(junk.c_str(), nullptr), 0);
  // Only the start is compared, because the rest is the system's own error text.
  EXPECT_EQ(msg().rfind("LoadLibrary(" + junk + ") failed: ", 0), 0u) << msg();
}

TEST_F(LoaderTest, SecondCopyOfARegisteredPairIsAnAlias) {
  put_basic_code();
  // Both this provenance line and a P line are needed before a copy is recognised as the same
  // pair.
  const std::string man = "# kestrovan overlay provenance hosted-v1\nP 1122334455667788\n" + manifest_text(basic_funcs());
  const std::string a = cache_.put(OVERLAY_DIR_GCC, loader_fixture("pair"), "0001a000_00000001.so", man);
  const std::string b = cache_.put(OVERLAY_DIR_GCC, loader_fixture("pair"), "0001a000_00000002.so", man);
  const std::string t = cache_.put(OVERLAY_DIR_TCC, loader_fixture("pair"), "0001a000_00000003.so", man);
  EXPECT_EQ(load_one_dll(a.c_str(), nullptr), 2);
  EXPECT_EQ(overlay_loader_pair_count(), 1);
  const uint32_t gen = overlay_lazy_loader_gen();
  // -1 tells an alias from a rejection, which gives 0: no candidate or library is added, yet the
  // path counts as loaded.
  EXPECT_EQ(load_one_dll(b.c_str(), nullptr), -1);
  EXPECT_EQ(msg(), kept("validated duplicate overlay pair in " + b + " -- reusing canonical candidate bundle"));
  EXPECT_EQ(overlay_loader_load_counters().pair_aliases, 1u);
  EXPECT_EQ(overlay_cand_count(), 2);
  EXPECT_EQ(overlay_loader_dll_count(), 1);
  EXPECT_TRUE(overlay_loader_path_loaded(b.c_str()));
  EXPECT_EQ(overlay_lazy_loader_gen(), gen + 1);
  // Another tier is another pair.
  EXPECT_EQ(load_one_dll(t.c_str(), nullptr), 2);
  EXPECT_EQ(overlay_loader_pair_count(), 2);
  // Without a usable provenance nothing is recognised.
  overlay_loader_reset_for_test();
  const std::string bad = "# kestrovan overlay provenance hosted-v2\nP 1122334455667788\n" + manifest_text(basic_funcs());
  kvtest::write_text(overlay_module_sibling_path(a, kOverlayManifestSuffix), bad);
  kvtest::write_text(overlay_module_sibling_path(b, kOverlayManifestSuffix), bad);
  // The changed version in the provenance line is not accepted, so both copies register candidates
  // of their own.
  EXPECT_EQ(load_one_dll(a.c_str(), nullptr), 2);
  EXPECT_EQ(load_one_dll(b.c_str(), nullptr), 2);
  EXPECT_EQ(overlay_loader_pair_count(), 0);
}

TEST_F(LoaderTest, ShortfallRejectsLooseModulesAndSuppressesIndexedOnes) {
  const std::vector<ManFunc> nine =
      funcs_at({0x80030000, 0x80030010, 0x80030020, 0x80030030, 0x80030040, 0x80030050, 0x80030060, 0x80030070, 0x80030080});
  const std::string man = manifest_text(nine);
  const std::string indexed = cache_.put(OVERLAY_DIR_GCC, loader_fixture("nine"), "00030000_00000001.so", man);
  const std::string loose_dir = cache_.dir().path().string() + "/loose";
  std::filesystem::create_directories(loose_dir);
  const std::string loose = loose_dir + "/00030000_00000002.so";
  std::filesystem::copy_file(loader_fixture("nine"), loose);
  kvtest::write_text(overlay_module_sibling_path(loose, kOverlayManifestSuffix), man);
  cache_.init();
  ASSERT_EQ(overlay_cache_entry_count(), 1);
  // Leaves 32768 - 32760 = 8 free slots, one fewer than the nine candidates of either module.
  overlay_loader_fill_candidates_for_test(32760);

  // A module that does not fit is refused whole and not registered in part, and its nine
  // candidates are added to the overflow count.
  EXPECT_EQ(load_one_dll(loose.c_str(), nullptr), 0);
  EXPECT_EQ(msg(), kept("*** CANDIDATE TABLE SHORTFALL (32768): rejecting complete " + loose +
                        " pair (9 manifest candidates); native coverage is falling back to the interpreter"));
  EXPECT_EQ(overlay_loader_load_counters().cand_overflow, 9u);

  // An indexed module has a cache entry that can be marked as suppressed, and that mark keeps it
  // from being tried again.
  EXPECT_EQ(load_one_dll(indexed.c_str(), nullptr), 0);
  EXPECT_EQ(msg(), kept("*** CANDIDATE TABLE SHORTFALL (32768): suppressing " + indexed +
                        " (9 manifest candidates, 8 slots remain); native coverage is falling back to the interpreter"));
  EXPECT_EQ(overlay_cache_entry(0)->suppressed, 1);
  EXPECT_EQ(overlay_loader_load_counters().cand_overflow, 18u);
  // Never tried again: no new message, no more overflow.
  loader_log("marker");
  EXPECT_EQ(load_one_dll(indexed.c_str(), nullptr), 0);
  // A second real attempt would have replaced the marker with a message of its own.
  EXPECT_EQ(msg(), "marker");
  EXPECT_EQ(overlay_loader_load_counters().cand_overflow, 18u);
  // An entry already suppressed answers 1 again; an index past the single entry, or a second
  // argument of 0, answers 0.
  EXPECT_EQ(cache_entry_suppress_for_shortfall(0, 1), 1);
  EXPECT_EQ(cache_entry_suppress_for_shortfall(5, 1), 0);
  EXPECT_EQ(cache_entry_suppress_for_shortfall(0, 0), 0);
  EXPECT_EQ(overlay_cand_count(), 32760);
}

TEST_F(LoaderTest, CandidatesAreRegisteredValidatedIndexedAndLinked) {
  put_basic_code();
  const std::string man = manifest_text(basic_funcs());
  const std::string t = cache_.put(OVERLAY_DIR_TCC, KV_FIXTURE_BASIC, "0001a000_00000001.so", man);
  const std::string g = cache_.put(OVERLAY_DIR_GCC, KV_FIXTURE_BASIC, "0001a000_00000002.so", man);
  const std::string t2 = cache_.put(OVERLAY_DIR_TCC, KV_FIXTURE_BASIC, "0001a000_00000003.so", man);
  // A reading moves the clock on by 1500 ticks at 1000000 per second, so a load that reads it at
  // its start and its end lasts 1500 microseconds. The plus sign turns the lambda into a plain
  // function pointer.
  overlay_loader_set_clock_for_test(+[]() -> uint64_t {
    static uint64_t now = 0;
    return now += 1500;
  }, 1000000);
  const uint32_t gen = overlay_range_candidate_generation();
  EXPECT_EQ(load_one_dll(t.c_str(), nullptr), 2);
  EXPECT_EQ(overlay_loader_load_counters().load_us_last, 1500u);
  EXPECT_EQ(msg(), kept("loaded " + t + " -> 2 candidates (0 no-manifest)"));
  EXPECT_EQ(overlay_loader_registered_count(), 2);
  // The generation moves once per registered candidate, and this module has two.
  EXPECT_EQ(overlay_range_candidate_generation(), gen + 2);
  const OverlayCandidate* c0 = overlay_cand(0);
  EXPECT_EQ(c0->addr, 0x10000u);
  EXPECT_EQ(c0->tier, 1);
  EXPECT_EQ(c0->state, OVERLAY_CAND_VALID);
  EXPECT_EQ(c0->range_start[0], 0x10000u);
  // A candidate keeps the page generation sum its validation was made with; while the sum is
  // unchanged, the checksum need not be computed again.
  EXPECT_EQ(c0->val_gen, overlay_ranges_pagegen_sum(c0->range_start, c0->range_len, c0->nranges));
  EXPECT_EQ(c0->dll, 0);
  // Whatever the order of loading, the gcc copy heads the chain, then the
  // newest tcc copy.
  EXPECT_EQ(load_one_dll(g.c_str(), nullptr), 2);
  EXPECT_EQ(load_one_dll(t2.c_str(), nullptr), 2);
  EXPECT_EQ(overlay_loader_dll_count(), 3);
  int chain[4];
  int n = 0;
  // The limit of 4 keeps a chain that is too long or circular from running past the array.
  for (int i = overlay_cand_first(0x10000); i >= 0 && n < 4; i = overlay_cand(i)->next) chain[n++] = i;
  // Candidates are numbered in load order, two per module: the first tcc copy has 0 and 1, gcc 2
  // and 3, the second tcc copy 4 and 5. The even ones belong to 0x10000.
  ASSERT_EQ(n, 3);
  EXPECT_EQ(chain[0], 2);  // gcc
  EXPECT_EQ(chain[1], 4);  // newest tcc
  EXPECT_EQ(chain[2], 0);
  EXPECT_EQ(overlay_cand(2)->dll, 1);
  // Three modules with two functions each, on page 0x10.
  EXPECT_EQ(overlay_cand_page_entries(0x10, nullptr, 0), 6);
  EXPECT_EQ(overlay_exact_entry_bit(0x10010), 1);
  EXPECT_EQ(overlay_loader_registered_count(), 6);
  EXPECT_EQ(overlay_loader_load_counters().load_us_total, 4500u);

  // Code that no longer matches registers stale; the module still loads.
  overlay_loader_reset_for_test();
  // Only the first function's range is touched, so its neighbour still validates.
  memory_get_ram_ptr()[0x10000] ^= 0xFF;
  EXPECT_EQ(load_one_dll(t.c_str(), nullptr), 2);
  EXPECT_EQ(overlay_cand(0)->state, OVERLAY_CAND_STALE);
  EXPECT_EQ(overlay_cand(1)->state, OVERLAY_CAND_VALID);
  EXPECT_EQ(overlay_loader_registered_count(), 1);
}

TEST_F(LoaderTest, HandedLibrariesAreTakenOverAndTheModuleGetsTheHookBlock) {
  put_basic_code();
  const std::string p = cache_.put(OVERLAY_DIR_GCC, loader_fixture("extra"), "0001a000_00000001.so",
                                   manifest_text(basic_funcs()));
  platform::SharedLibrary* lib = platform::shared_library_open(p);
  ASSERT_NE(lib, nullptr);
  // The loader works with the handle it is given. The module stays open after the load, which the
  // symbol lookup below relies on.
  EXPECT_EQ(load_one_dll(p.c_str(), lib), 2);
  auto calls = reinterpret_cast<int (*)()>(platform::shared_library_symbol(lib, "fixture_init_calls"));
  ASSERT_NE(calls, nullptr);
  // The init function ran once, although the library was open before the loader saw it.
  EXPECT_EQ(calls(), 1);
  // The registered function runs through its candidate.
  CPUState ctx{};
  ctx.gpr[31] = 0x80012340;
  // Calls the registered pointer directly, without a dispatch, so none of the dispatch checks
  // stand between the test and the module.
  overlay_cand(overlay_cand_first(0x10010))->fn(&ctx);
  EXPECT_EQ(ctx.gpr[2], 0x80010010u);
  EXPECT_EQ(ctx.pc, 0x80012340u);
}

TEST(OverlayPathCanon, RootContainment) {
  struct Case {
    const char* root;
    const char* path;
    int inside;
  };
  // A common prefix is not enough: /a/cachex starts with /a/cache, but the next character is no
  // separator, and the root is not inside itself. An empty root takes in absolute paths and
  // refuses relative ones.
  const Case cases[] = {
      {"/a/cache", "/a/cache/x.so", 1},   {"/a/cache/", "/a/cache/x.so", 1}, {"/a/cache", "/a/cachex/y.so", 0},
      {"/a/cache", "/a/cache", 0},        {"", "/x", 1},                     {"", "x", 0},
      {"/a/cache", "/a/Cache/x.so", 0},  // names differ by case here
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " " + c.path);
    EXPECT_EQ(cache_path_has_root(c.root, c.path), c.inside);
  }
  kvtest::TempDir d;
  kvtest::write_text(d / "cache/m.so", "x");
  kvtest::write_text(d / "out/o.so", "x");
  std::filesystem::create_symlink(d / "out/o.so", d / "cache/link.so");
  std::filesystem::create_symlink(d / "cache/m.so", d / "cache/inner.so");
  std::filesystem::create_directories(d / "cache/sub.so");
  char buf[1024];
  // The root is resolved first because the temporary folder's own path may contain links, and the
  // comparison needs both sides resolved. It is copied out since buf is used again below.
  ASSERT_EQ(overlay_path_canonicalize((d / "cache").c_str(), buf, sizeof buf), 1);
  const std::string root = buf;
  EXPECT_EQ(overlay_cache_file_confined(root, (d / "cache/m.so").string()), 1);
  // A link is judged by where it leads: inner.so ends inside the root and passes, link.so leaves
  // it and fails. A folder and a missing file fail whatever their names.
  EXPECT_EQ(overlay_cache_file_confined(root, (d / "cache/inner.so").string()), 1);
  EXPECT_EQ(overlay_cache_file_confined(root, (d / "cache/link.so").string()), 0);
  EXPECT_EQ(overlay_cache_file_confined(root, (d / "cache/sub.so").string()), 0);
  EXPECT_EQ(overlay_cache_file_confined(root, (d / "cache/none.so").string()), 0);
  // A buffer that is too small is a failure and does not give a shortened path, which could name
  // another place.
  EXPECT_EQ(overlay_path_canonicalize((d / "cache").c_str(), buf, 4), 0);
  EXPECT_EQ(overlay_path_canonicalize("", buf, sizeof buf), 0);
}

TEST_F(LoaderTest, CacheIndexAndLazyLinksStopAtTheirCapacities) {
  // 4,097 module files (the preflight marker keeps them unopened).
  const std::string gcc = cache_.module_dir(OVERLAY_DIR_GCC);
  std::filesystem::create_directories(gcc);
  kvtest::write_text(overlay_abi_marker_path(gcc), "");
  char name[64];
  // The bound is inclusive, which makes one file more than the index of 4096 takes.
  for (int i = 0; i <= kOverlayCacheIdxCap; ++i) {
    std::snprintf(name, sizeof name, "/%08x_00000000.so", i);
    kvtest::write_text(gcc + name, "");
  }
  // One manifest whose 65,536 functions touch nine or ten pages each: more
  // links than the lazy index holds.
  std::string man;
  char line[64];
  // The length is hexadecimal, 8.5 pages: from 0x0 the range ends at 0x87FF and touches 9 pages,
  // from 0x810 it ends at 0x900F and touches 10.
  for (uint32_t i = 0; i < 65536; ++i) {
    const uint32_t a = 0x80000000u + i * 16;
    std::snprintf(line, sizeof line, "F %08X 0\nR %08X 8800\n", a, a);
    man += line;
  }
  // Belongs to the first file by name, so it is indexed before the list of modules runs full.
  kvtest::write_text(gcc + "/00000000_00000000.ranges", man);
  cache_.init();
  EXPECT_EQ(overlay_cache_entry_count(), kOverlayCacheIdxCap);
  EXPECT_EQ(msg(), kept("*** CACHE INDEX FULL (4096): further DLLs in " + gcc +
                        " are being IGNORED — their regions will run interpreted. Raise CACHE_IDX_CAP."));
  EXPECT_EQ(overlay_lazy_overflow(), 1);
  EXPECT_EQ(overlay_lazy_link_count(), kOverlayLazyLinkCap);
  // The function whose links ran out is the last entry.
  int expect = 0;
  // Adds up the pages of one function after another until the sum passes the capacity; the
  // function that passes it is still counted. For i = 0 the sum is (0x87FF >> 12) - 0 + 1 = 9
  // links.
  for (uint64_t links = 0, i = 0; links <= uint64_t(kOverlayLazyLinkCap); ++i) {
    const uint64_t a = i * 16;
    links += ((a + 0x87FF) >> 12) - (a >> 12) + 1;
    expect = int(i) + 1;
  }
  EXPECT_EQ(overlay_lazy_count(), expect);
}

// --- Image warm-up -----------------------------------------------------------------

namespace {
// Atomic because the warm-up thread reads it while the test moves it. It stands still until a test
// adds to it, so real time does not count towards the delay.
std::atomic<uint64_t> s_warm_clock{1000};
uint64_t warm_clock() { return s_warm_clock.load(); }

std::vector<uint32_t> boot_entries(int n) {
  std::vector<uint32_t> out;
  for (int i = 0; i < n; ++i) out.push_back(0x80010000u + 16u * static_cast<uint32_t>(i));
  return out;
}

// Ranges of 16 bytes match the spacing of boot_entries, so neighbours touch without overlapping.
std::vector<ManFunc> funcs_of(const std::vector<uint32_t>& entries) {
  std::vector<ManFunc> out;
  for (uint32_t a : entries) out.push_back(ManFunc{a, {{a, 16}}});
  return out;
}

// Looks the module up by path, as its place in the list depends on the scan; -1 means that the
// scan did not take the file.
int entry_of(const std::string& path) {
  for (int i = 0; i < overlay_cache_entry_count(); ++i)
    if (path == overlay_cache_entry(i)->path) return i;
  return -1;
}

// The nice value of this process's thread named `name`, or -100 when none is.
int thread_nice(const std::string& name) {
  // Linux lists the threads of a process under task, with the name in comm, which ends in a line
  // feed that has to go before the comparison.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm = kvtest::read_text(task.path() / "comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm != name) continue;
    const std::string stat = kvtest::read_text(task.path() / "stat");
    // The name in stat stands in parentheses and may itself hold spaces or a parenthesis, so
    // counting starts after the last one: two characters on is field 3.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string f;
    for (int i = 3; i <= 19 && fields >> f; ++i) {
    }
    return std::stoi(f);  // field 19
  }
  return -100;
}
}  // namespace

// Of the warm-up states, 0 is not taken, 1 waiting and 2 mapped; the next test adds 3 for
// cancelled. Eight functions inside the boot text are accepted, nine are not.
TEST_F(LoaderTest, WarmUpMapsSmallBootTextModulesAfterItsDelayOnly) {
  overlay_loader_set_clock_for_test(warm_clock, 1000000);
  const std::string eight = cache_.put(OVERLAY_DIR_GCC, loader_fixture("plain"), "00010000_00000008.so",
                                       manifest_text(funcs_of(boot_entries(8))));
  const std::string nine = cache_.put(OVERLAY_DIR_GCC, loader_fixture("plain"), "00010000_00000009.so",
                                      manifest_text(funcs_of(boot_entries(9))));
  const std::string other = cache_.put(OVERLAY_DIR_GCC, loader_fixture("plain"), "00020000_00000001.so",
                                       manifest_text(funcs_at({0x80020000})));
  cache_.init();
  const int e8 = entry_of(eight), e9 = entry_of(nine), eo = entry_of(other);
  ASSERT_GE(e8, 0);
  ASSERT_GE(e9, 0);
  ASSERT_GE(eo, 0);
  EXPECT_EQ(overlay_image_warm_state(e8), 1);
  EXPECT_EQ(overlay_image_warm_state(e9), 0) << "nine functions are more than the warm-up takes";
  EXPECT_EQ(overlay_image_warm_state(eo), 0) << "outside the boot text";
  EXPECT_EQ(g_overlay_image_warm_pending.load(), 1);
  // The sleep gives the thread real time while the test clock stands still, so a thread that did
  // not go by the clock would be caught here.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_EQ(overlay_image_warm_state(e8), 1) << "nothing is loaded before 5 s have passed";
  errno = 0;
  const int own = getpriority(PRIO_PROCESS, 0);
  // Linux caps nice values at 19, so a process that already runs low cannot go the full step
  // further.
  EXPECT_EQ(thread_nice("kv-image-warm"), std::min(own + platform::kBelowNormalNice, 19))
      << "the warm-up runs below the main thread";
  // Moves the clock by 5 s at once: 5000 ms at 1000 ticks each.
  s_warm_clock += 5000 * 1000;
  for (int i = 0; i < 6000 && g_overlay_image_warm_pending.load() > 0; ++i)  // a 60 s hang guard
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(g_overlay_image_warm_pending.load(), 0);
  EXPECT_EQ(overlay_image_warm_state(e8), 2);
  EXPECT_EQ(g_overlay_image_warm_loaded.load(), 1);
  overlay_image_warm_cancel(e8);  // too late to cancel a mapped module
  EXPECT_EQ(overlay_image_warm_state(e8), 2);
  // Release takes a mapped module back to state 0, which the cancel above could not do.
  overlay_image_warm_release(e8);
  EXPECT_EQ(overlay_image_warm_state(e8), 0);
}

TEST_F(LoaderTest, WarmUpCancelledBeforeItsTurnLoadsNothingAndCanBeSwitchedOff) {
  overlay_loader_set_clock_for_test(warm_clock, 1000000);
  const std::string one = cache_.put(OVERLAY_DIR_GCC, loader_fixture("plain"), "00010000_00000001.so",
                                     manifest_text(funcs_at({0x80010000})));
  {
    ScopedEnv off("PSX_OVERLAY_IMAGE_WARM", "0");
    // With the switch off no thread is started, and the module is not marked as waiting.
    cache_.init();
    EXPECT_EQ(overlay_image_warm_threads(), 0);
    EXPECT_EQ(overlay_image_warm_state(entry_of(one)), 0);
  }
  // Starts over, so that the next init finds the variable gone and the warm-up on by default.
  overlay_loader_reset_for_test();
  cache_.init();
  const int e = entry_of(one);
  EXPECT_EQ(overlay_image_warm_threads(), 1);
  // The test clock has not moved since init, so the thread cannot have reached the module yet and
  // the cancel comes in time.
  overlay_image_warm_cancel(e);
  EXPECT_EQ(overlay_image_warm_state(e), 3);
  s_warm_clock += 5000 * 1000;
  // Waits for the thread to end, so that the state and the counts below are final.
  for (int i = 0; i < 6000 && overlay_image_warm_threads() > 0; ++i)  // a 60 s hang guard
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The cancelled state outlasts the delay: the thread passed the module over when its time came.
  EXPECT_EQ(overlay_image_warm_state(e), 3);
  EXPECT_EQ(g_overlay_image_warm_loaded.load(), 0);
  EXPECT_EQ(g_overlay_image_warm_pending.load(), 0);
}
