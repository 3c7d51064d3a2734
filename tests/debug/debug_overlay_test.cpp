// Overlay, autocompile and load-acceleration commands.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "core/crc32.h"
#include "core/dirty_ram.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "disc/cdrom.h"
#include "debug/debug_server.h"
#include "frontend/config_assembly.h"
#include "core/cpu_state.h"
#include "overlay/data_shards.h"
#include "overlay/overlay_loader.h"
#include "overlay/overlay_loader_internal.h"
#include "debug_test_util.h"

namespace {

namespace fs = std::filesystem;

using kvtest::slurp;
// Checks the overlay commands at two levels, each with its own fixture. The first controls which
// RAM pages count as modified, then compares dump replies and files with bytes and checksums
// computed in the test, and tries the switches that live in global variables. The second resets
// the overlay loader and the data shards around each test, so that exact counts, lists and zeroed
// records can be expected. Switches changed under the first fixture are put back by hand, because
// its set-up and clean-up deal with the page bitmap and the output folder, not with them.
std::string run(const std::string& req) { return kvtest::run_request(req); }

// Starts and ends each test with no page marked as modified, so that a dump sees just the pages
// the test names.
class DebugOverlay : public kvtest::DebugOutTest {
 protected:
  void SetUp() override {
    kvtest::DebugOutTest::SetUp();
    set_pages({});
  }
  void TearDown() override {
    set_pages({});
    kvtest::DebugOutTest::TearDown();
  }
  // Replaces the whole bitmap and does not add to it. The 16 words of 32 bits cover pages 0 to
  // 511, and a page number must stay below 512 to remain inside the array. Page 200, for example,
  // is bit 8 of word 6.
  static void set_pages(std::initializer_list<uint32_t> pages) {
    uint32_t words[16] = {};
    for (uint32_t p : pages) words[p / 32] |= 1u << (p % 32);
    dirty_ram_set_bitmap_words(words, 16);
  }
};

TEST_F(DebugOverlay, DumpWritesEachRunOfModifiedPagesNamedByItsCrc) {
  uint8_t* ram = memory_get_ram_ptr();
  ASSERT_NE(ram, nullptr);
  // Fills pages 200 and 201 with a known pattern, 8192 bytes starting 1, 8, 15, so that their
  // checksum and file contents can be checked.
  for (uint32_t i = 0; i < 8192; ++i) ram[200 * 4096 + i] = uint8_t(i * 7 + 1);
  // Page 3 lies below the default start of the dump, 200 and 201 are neighbours that must merge,
  // and 511 is the last page of the bitmap.
  set_pages({3, 200, 201, 511});
  // The checksum runs over both pages at once, since the file name comes from the merged region
  // and not from single pages.
  const uint32_t crc = crc32_compute(ram + 200 * 4096, 8192);
  char name[16];
  std::snprintf(name, sizeof name, "%08X.bin", crc);

  // From page 152 on: pages 200-201 form one region, the last page another.
  std::string r = run(R"({"cmd":"overlay_dump","id":1,"dir":"ov"})");
  char want[128];
  // Page 200 times 4096 is 0x000C8000, and two pages give size 8192.
  std::snprintf(want, sizeof want, "{\"addr\":\"0x000C8000\",\"size\":8192,\"crc32\":\"0x%08X\",\"file\":\"%s\"}", crc,
                name);
  // The match stops after the size of the last region: the test never fills page 511, so its
  // checksum is not known here.
  EXPECT_EQ(r.rfind(std::string("{\"id\":1,\"ok\":true,\"regions\":[") + want + ",{\"addr\":\"0x001FF000\",\"size\":4096,", 0),
            0u)
      << r;
  const std::string file = slurp(out(std::string("ov/") + name));
  // The size must be asserted first, or the comparison below could read past the end of a shorter
  // file.
  ASSERT_EQ(file.size(), 8192u);
  EXPECT_EQ(std::memcmp(file.data(), ram + 200 * 4096, 8192), 0);

  // "lo" as the text 0x0 starts at page 0.
  r = run(R"({"cmd":"overlay_dump","id":2,"lo":"0x0","dir":"ov"})");
  // With the lower limit at 0, page 3 comes first, at 3 * 4096 = 0x00003000.
  EXPECT_EQ(r.rfind("{\"id\":2,\"ok\":true,\"regions\":[{\"addr\":\"0x00003000\",\"size\":4096,", 0), 0u) << r;

  // Nothing modified: an empty list.
  set_pages({});
  EXPECT_EQ(run(R"({"cmd":"overlay_dump","id":3,"dir":"empty"})"), "{\"id\":3,\"ok\":true,\"regions\":[]}\n");
  // The directory is created even when there is no region to write; is_empty would throw if it
  // were missing.
  EXPECT_TRUE(fs::is_empty(out("empty")));
}

TEST_F(DebugOverlay, DumpDirectoryOutsideDebugOutIsRefusedAndNothingWritten) {
  // A modified page is needed here: without one there would be nothing to write, and the missing
  // directory would not prove the refusal.
  set_pages({200});
  EXPECT_EQ(run(R"({"cmd":"overlay_dump","id":4,"dir":"../x"})"),
            "{\"id\":4,\"ok\":false,\"error\":\"path outside debug_out\",\"path\":\"../x\"}\n");
  EXPECT_FALSE(fs::exists(root_ / "bin" / "x"));
}

// The table runs in order against shared switches. The mode is matched with its exact case, so
// "Conservative" gives normal; a rate of 0 is raised to 1, and the next request turns the
// suppression off again.
TEST_F(DebugOverlay, SwitchesAndClamps) {
  struct Case {
    const char* req;
    const char* reply;
  } cases[] = {
      {R"({"cmd":"overlay_native_event_granularity","id":1,"mode":"Conservative"})",
       "{\"id\":1,\"ok\":true,\"event_granularity\":\"normal\"}\n"},
      {R"({"cmd":"overlay_native_event_granularity","id":1})",
       "{\"id\":1,\"ok\":false,\"error\":\"missing mode (conservative|normal)\"}\n"},
      {R"({"cmd":"overlay_irq_ratelimit","id":2,"n":0})", "{\"id\":2,\"ok\":true,\"irq_suppress\":1,\"ratelimit\":1}\n"},
      {R"({"cmd":"overlay_irq_suppress_off","id":3})", "{\"id\":3,\"ok\":true,\"irq_suppress\":0,\"was_suppressed\":0}\n"},
      {R"({"cmd":"overlay_diff_on","id":4})", "{\"id\":4,\"ok\":true,\"diff_mode\":1}\n"},
      {R"({"cmd":"overlay_diff_off","id":4})", "{\"id\":4,\"ok\":true,\"diff_mode\":0}\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.req), c.reply) << c.req;
  // The request without a mode came after the one that chose normal, and it must have left that
  // setting alone.
  EXPECT_EQ(g_event_step_conservative, 0);
  run(R"({"cmd":"overlay_native_event_granularity","id":1,"mode":"conservative"})");
  EXPECT_EQ(g_event_step_conservative, 1);
  g_event_step_conservative = 0;

  // A negative rate is raised to 1 as well. It is read back through the loader to show that the
  // stored value, and not just the reply, was limited.
  run(R"({"cmd":"overlay_irq_ratelimit","id":2,"n":-4})");
  int flag = 0;
  uint32_t rate = 0;
  // The null third pointer tells the loader that this result is not wanted.
  overlay_loader_get_irq_suppress(&flag, &rate, nullptr);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(rate, 1u);
  overlay_loader_set_irq_suppress(0, 0);

  // The starting value is not fixed by the test, so it is saved, used in the expected reply for
  // the ignored 2, and restored at the end.
  const int32_t before = g_turbo_loads_enabled;
  EXPECT_NE(run(R"({"cmd":"turbo_loads","id":5,"n":2})").find("\"enabled\":" + std::to_string(before) + ","),
            std::string::npos);
  EXPECT_EQ(g_turbo_loads_enabled, before);
  run(R"({"cmd":"turbo_loads","id":5,"n":1})");
  EXPECT_EQ(g_turbo_loads_enabled, 1);
  g_turbo_loads_enabled = before;

  // The drive's own rate goes into the expected text, so the check holds for whatever rate is
  // configured. With no bursts recorded, the array holds just its line break.
  EXPECT_EQ(run(R"({"cmd":"cdrom_bursts","id":6,"count":1000})"),
            "{\"id\":6,\"ok\":true,\"total\":0,\"instant_max_per_frame\":" + std::to_string(cdrom_get_instant_rate()) +
                ",\"bursts\":[\n]}\n");
}

TEST_F(DebugOverlay, AutocompileRunAnswersWithTheProvidersResult) {
  // Whether a run starts and which backend is named depend on the provider, so the test checks the
  // shape of the reply and not its values.
  const std::string r = run(R"({"cmd":"autocompile_run","id":7})");
  EXPECT_EQ(r.rfind("{\"id\":7,\"ok\":true,\"started\":", 0), 0u) << r;
  EXPECT_NE(r.find("\"backend\":\""), std::string::npos);
}

TEST_F(DebugOverlay, ShadowDumpAndDetailWrapTheLoadersTexts) {
  // Switched on so that the dump shows a value other than its default; the zero counters show that
  // turning it on does not itself record a shadow call.
  overlay_loader_set_diff_mode(1);
  EXPECT_EQ(run(R"({"cmd":"overlay_shadow_dump","id":8})"),
            "{\"id\":8,\"ok\":true,\"shadow\":{\"diff_mode\":1,\"shadow_calls\":0,\"divergences\":0,"
            "\"skipped_device\":0,\"interior_gated\":0,\"in_shadow\":0,\"native_exec\":1,\"escapes\":0,"
            "\"escapes_native\":0,\"records\":[]}}\n");
  overlay_loader_set_diff_mode(0);
  // With nothing captured the reply still carries every field, with an empty register list and
  // zero pairs, so a client can parse it the same way.
  EXPECT_EQ(run(R"({"cmd":"overlay_shadow_detail","id":9})"),
            "{\"id\":9,\"ok\":true,\"detail\":{\"captured\":0,\"addr\":\"0x00000000\",\"regs\":[],"
            "\"hi\":{\"native\":\"0x00000000\",\"interp\":\"0x00000000\"},\"lo\":{\"native\":\"0x00000000\","
            "\"interp\":\"0x00000000\"}}}\n");
}

}  // namespace

namespace {

// Resets the loader and the data shards both before and after a test: before, so that exact counts
// hold, and after, so that block lists or log entries do not leak out.
class DebugOverlayLoader : public kvtest::DebugOutTest {
 protected:
  void SetUp() override {
    kvtest::DebugOutTest::SetUp();
    overlay_loader_reset_for_test();
    ds_reset_for_test();
  }
  void TearDown() override {
    overlay_loader_reset_for_test();
    ds_reset_for_test();
    kvtest::DebugOutTest::TearDown();
  }
};

}  // namespace

TEST_F(DebugOverlayLoader, StatusEscapesTheCacheDirectoryAndTheLastMessage) {
  // The logged text becomes last_msg. It contains two quotes and one backslash, and each of them
  // must gain a backslash in the reply for the JSON to stay valid.
  loader_log("bad \"name\" in C:\\cache");
  const std::string r = run(R"({"cmd":"overlay_loader_status","id":3})");
  EXPECT_EQ(r.rfind("{\"id\":3,\"ok\":true,\"active\":0,\"registered\":0,\"regions_checked\":0,\"last_crc\":\"0x00000000\","
                    "\"file_found\":0,\"cache_dir\":\"\",\"game_id\":\"\",\"last_msg\":\"bad \\\"name\\\" in C:\\\\cache\","
                    "\"regions\":0,",
                    0),
            0u)
      << r;
  // The search text includes both quotes, so the regions_checked field does not match it.
  EXPECT_EQ(r.find("\"checked\""), std::string::npos);
  EXPECT_NE(r.find(",\"irq_need_defer\":"), std::string::npos);
  EXPECT_NE(r.find(",\"image_warm_loaded\":0,\"image_warm_pending\":0}\n"), std::string::npos) << r;
}

TEST_F(DebugOverlayLoader, CandidatesRingBlockListAndProbe) {
  EXPECT_EQ(run(R"({"cmd":"overlay_candidates","id":1})"), "{\"id\":1,\"ok\":true,\"candidates\":[]}\n");
  // A pc without the 0x prefix is still read as hexadecimal.
  EXPECT_EQ(run(R"({"cmd":"overlay_candidates","id":1,"pc":"80010000"})"), "{\"id\":1,\"ok\":true,\"candidates\":[]}\n");
  // With lazy set, candidates changes from an array to an object that begins with the recovered
  // region. Its address is not fixed, so the match ends at 0x.
  EXPECT_EQ(run(R"({"cmd":"overlay_candidates","id":1,"pc":"0x80010000","lazy":1})").rfind(
                "{\"id\":1,\"ok\":true,\"candidates\":{\"recovered_region\":\"0x", 0),
            0u);
  EXPECT_EQ(run(R"({"cmd":"overlay_native_ring","id":2})"),
            "{\"id\":2,\"ok\":true,\"ring\":{\"native_exec\":1,\"calls_total\":0,\"would_run\":0,"
            "\"in_progress\":\"0x00000000\",\"recent\":[]}}\n");

  EXPECT_EQ(run(R"({"cmd":"overlay_native_block","id":4,"addr":"0x80010000"})"),
            "{\"id\":4,\"ok\":true,\"count\":1,\"hits\":0,\"blocked\":[\"0x00010000\"]}\n");
  // Addresses are stored without their segment bits, so 0xA0020000 becomes 0x00020000. The entry
  // from the previous request is still listed, because the command adds to the list.
  EXPECT_EQ(run(R"({"cmd":"overlay_native_block","id":4,"addr":"A0020000"})"),
            "{\"id\":4,\"ok\":true,\"count\":2,\"hits\":0,\"blocked\":[\"0x00010000\",\"0x00020000\"]}\n");
  // Empties the list, which lets the loop below fill it from zero.
  EXPECT_EQ(run(R"({"cmd":"overlay_native_block","id":4,"clear":1})"),
            "{\"id\":4,\"ok\":true,\"count\":0,\"hits\":0,\"blocked\":[]}\n");
  // Offers 70 different addresses, 0x1000 to 0x46000, to a list that takes 64. The last six are
  // dropped without growing the list.
  for (uint32_t i = 0; i < 70; ++i) {
    char req[96];
    std::snprintf(req, sizeof req, R"({"cmd":"overlay_native_block","id":5,"addr":"0x%08X"})", 0x1000u * (i + 1));
    run(req);
  }
  const std::string full = run(R"({"cmd":"overlay_native_block","id":5})");
  EXPECT_EQ(full.rfind("{\"id\":5,\"ok\":true,\"count\":64,", 0), 0u) << full;
  // The other fields of this reply are decimal, so each quoted 0x belongs to one blocked address.
  EXPECT_EQ(kvtest::count_of(full, "\"0x"), 64u);
  EXPECT_EQ(full.substr(full.size() - 3), "]}\n");

  // Setting the probe reports its starting values: count 0, and negative numbers in the fields
  // that a lookup has not filled yet.
  EXPECT_EQ(run(R"({"cmd":"overlay_cps_probe","id":6,"addr":"0x80100004"})"),
            "{\"id\":6,\"ok\":true,\"probe_pc\":\"0x00100004\",\"count\":0,\"chosen_addr\":\"0x00000000\",\"ci\":-2,"
            "\"chosen_nranges\":-1,\"cands_in_range\":0,\"crc_matched\":-1,\"outcome\":-1}\n");
  // Without addr the probe is only read.
  EXPECT_NE(run(R"({"cmd":"overlay_cps_probe","id":7})").find("\"probe_pc\":\"0x00100004\""), std::string::npos);
}

TEST_F(DebugOverlayLoader, FingerprintDumpIsConfinedToDebugOut) {
  CPUState ctx{};
  OverlayRegsSnapshot in;
  // The snapshot is taken from the same zeroed state that is logged next, so the registers before
  // and after are equal.
  overlay_regs_snap(&in, &ctx);
  overlay_fp_log(0x80010000u, &in, &ctx, 1);
  EXPECT_EQ(run(R"({"cmd":"overlay_fp_dump","id":1,"path":"fp/one.json"})"),
            "{\"id\":1,\"ok\":true,\"file\":\"fp/one.json\",\"entries\":1}\n");
  EXPECT_EQ(slurp(out("fp/one.json")).rfind("[{\"seq\":0,", 0), 0u);
  EXPECT_FALSE(fs::exists(out("fp/one.json.tmp")));
  // The second dump, under the default name, still has one entry: writing the log out does not
  // empty it.
  EXPECT_EQ(run(R"({"cmd":"overlay_fp_dump","id":2})"),
            "{\"id\":2,\"ok\":true,\"file\":\"overlay_fp.json\",\"entries\":1}\n");
  EXPECT_TRUE(fs::exists(out("overlay_fp.json")));
  const std::string r = run(R"({"cmd":"overlay_fp_dump","id":3,"path":"../x.json"})");
  EXPECT_NE(r.find("path outside debug_out"), std::string::npos) << r;
  EXPECT_FALSE(fs::exists(root_ / "bin" / "x.json"));
}

// As with the other switches, 0 and 1 are obeyed and 2 leaves the setting at 1. The capture dump
// then reports zero entries.
TEST_F(DebugOverlayLoader, DataShardSwitchCaptureDumpAndAutocompileStatus) {
  std::string r = run(R"({"cmd":"data_shards","id":1,"enable":1})");
  EXPECT_EQ(r.rfind("{\"id\":1,\"ok\":true,\"enabled\":1,\"enters\":0,", 0), 0u) << r;
  // The last 18 characters are exactly this field with the closing brace and line feed, which
  // shows that the counters were not cut off.
  EXPECT_EQ(r.substr(r.size() - 18), "\"poison_stale\":0}\n");
  r = run(R"({"cmd":"data_shards","id":2,"enable":2})");
  EXPECT_EQ(r.rfind("{\"id\":2,\"ok\":true,\"enabled\":1,", 0), 0u) << r;
  r = run(R"({"cmd":"data_shards","id":3,"enable":0})");
  EXPECT_EQ(r.rfind("{\"id\":3,\"ok\":true,\"enabled\":0,", 0), 0u) << r;

  EXPECT_EQ(run(R"({"cmd":"overlay_capture_dump","id":4})"), "{\"id\":4,\"ok\":true,\"capture_entries\":0}\n");

  r = run(R"({"cmd":"autocompile_status","id":5})");
  EXPECT_EQ(r.rfind("{\"id\":5,\"ok\":true,\"autocapture_enabled\":0,", 0), 0u) << r;
  EXPECT_NE(r.find("\"autocapture\":{\"wedged\":0,\"gate\":\""), std::string::npos) << r;
  EXPECT_NE(r.find(",\"compile\":{"), std::string::npos) << r;
  // One brace closes the nested compile object and the other the reply.
  EXPECT_EQ(r.substr(r.size() - 3), "}}\n");
}

// With no overwrite seen, both the first and the last record are present and zero.
TEST_F(DebugOverlayLoader, CdOverwriteReportsTheDrivesRecord) {
  EXPECT_EQ(run(R"({"cmd":"cd_overwrite","id":9})"),
            "{\"id\":9,\"ok\":true,\"overwrites\":0,\"first\":{\"prev_int\":0,\"new_int\":0,\"frame\":0},"
            "\"last\":{\"prev_int\":0,\"new_int\":0,\"frame\":0}}\n");
}
