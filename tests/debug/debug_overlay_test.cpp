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
#include "overlay/overlay_loader.h"
#include "debug_test_util.h"

namespace {

namespace fs = std::filesystem;

using kvtest::slurp;
std::string run(const std::string& req) { return kvtest::run_request(req); }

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
  static void set_pages(std::initializer_list<uint32_t> pages) {
    uint32_t words[16] = {};
    for (uint32_t p : pages) words[p / 32] |= 1u << (p % 32);
    dirty_ram_set_bitmap_words(words, 16);
  }
};

TEST_F(DebugOverlay, DumpWritesEachRunOfModifiedPagesNamedByItsCrc) {
  uint8_t* ram = memory_get_ram_ptr();
  ASSERT_NE(ram, nullptr);
  for (uint32_t i = 0; i < 8192; ++i) ram[200 * 4096 + i] = uint8_t(i * 7 + 1);
  set_pages({3, 200, 201, 511});
  const uint32_t crc = crc32_compute(ram + 200 * 4096, 8192);
  char name[16];
  std::snprintf(name, sizeof name, "%08X.bin", crc);

  // From page 152 on: pages 200-201 form one region, the last page another.
  std::string r = run(R"({"cmd":"overlay_dump","id":1,"dir":"ov"})");
  char want[128];
  std::snprintf(want, sizeof want, "{\"addr\":\"0x000C8000\",\"size\":8192,\"crc32\":\"0x%08X\",\"file\":\"%s\"}", crc,
                name);
  EXPECT_EQ(r.rfind(std::string("{\"id\":1,\"ok\":true,\"regions\":[") + want + ",{\"addr\":\"0x001FF000\",\"size\":4096,", 0),
            0u)
      << r;
  const std::string file = slurp(out(std::string("ov/") + name));
  ASSERT_EQ(file.size(), 8192u);
  EXPECT_EQ(std::memcmp(file.data(), ram + 200 * 4096, 8192), 0);

  // "lo" as the text 0x0 starts at page 0.
  r = run(R"({"cmd":"overlay_dump","id":2,"lo":"0x0","dir":"ov"})");
  EXPECT_EQ(r.rfind("{\"id\":2,\"ok\":true,\"regions\":[{\"addr\":\"0x00003000\",\"size\":4096,", 0), 0u) << r;

  // Nothing modified: an empty list.
  set_pages({});
  EXPECT_EQ(run(R"({"cmd":"overlay_dump","id":3,"dir":"empty"})"), "{\"id\":3,\"ok\":true,\"regions\":[]}\n");
  EXPECT_TRUE(fs::is_empty(out("empty")));
}

TEST_F(DebugOverlay, DumpDirectoryOutsideDebugOutIsRefusedAndNothingWritten) {
  set_pages({200});
  EXPECT_EQ(run(R"({"cmd":"overlay_dump","id":4,"dir":"../x"})"),
            "{\"id\":4,\"ok\":false,\"error\":\"path outside debug_out\",\"path\":\"../x\"}\n");
  EXPECT_FALSE(fs::exists(root_ / "bin" / "x"));
}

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
  EXPECT_EQ(g_event_step_conservative, 0);
  run(R"({"cmd":"overlay_native_event_granularity","id":1,"mode":"conservative"})");
  EXPECT_EQ(g_event_step_conservative, 1);
  g_event_step_conservative = 0;

  run(R"({"cmd":"overlay_irq_ratelimit","id":2,"n":-4})");
  int flag = 0;
  uint32_t rate = 0;
  overlay_loader_get_irq_suppress(&flag, &rate, nullptr);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(rate, 1u);
  overlay_loader_set_irq_suppress(0, 0);

  const int32_t before = g_turbo_loads_enabled;
  EXPECT_NE(run(R"({"cmd":"turbo_loads","id":5,"n":2})").find("\"enabled\":" + std::to_string(before) + ","),
            std::string::npos);
  EXPECT_EQ(g_turbo_loads_enabled, before);
  run(R"({"cmd":"turbo_loads","id":5,"n":1})");
  EXPECT_EQ(g_turbo_loads_enabled, 1);
  g_turbo_loads_enabled = before;

  EXPECT_EQ(run(R"({"cmd":"cdrom_bursts","id":6,"count":1000})"),
            "{\"id\":6,\"ok\":true,\"total\":0,\"instant_max_per_frame\":" + std::to_string(cdrom_get_instant_rate()) +
                ",\"bursts\":[\n]}\n");
}

TEST_F(DebugOverlay, AutocompileRunAnswersWithTheProvidersResult) {
  const std::string r = run(R"({"cmd":"autocompile_run","id":7})");
  EXPECT_EQ(r.rfind("{\"id\":7,\"ok\":true,\"started\":", 0), 0u) << r;
  EXPECT_NE(r.find("\"backend\":\""), std::string::npos);
}

TEST_F(DebugOverlay, ShadowDumpAndDetailWrapTheLoadersTexts) {
  overlay_loader_set_diff_mode(1);
  EXPECT_EQ(run(R"({"cmd":"overlay_shadow_dump","id":8})"),
            "{\"id\":8,\"ok\":true,\"shadow\":{\"diff_mode\":1,\"shadow_calls\":0,\"divergences\":0,"
            "\"skipped_device\":0,\"interior_gated\":0,\"in_shadow\":0,\"native_exec\":1,\"escapes\":0,"
            "\"escapes_native\":0,\"records\":[]}}\n");
  overlay_loader_set_diff_mode(0);
  EXPECT_EQ(run(R"({"cmd":"overlay_shadow_detail","id":9})"),
            "{\"id\":9,\"ok\":true,\"detail\":{\"captured\":0,\"addr\":\"0x00000000\",\"regs\":[],"
            "\"hi\":{\"native\":\"0x00000000\",\"interp\":\"0x00000000\"},\"lo\":{\"native\":\"0x00000000\","
            "\"interp\":\"0x00000000\"}}}\n");
}

}  // namespace
