// The background compile end to end inside one process: the overlay test
// program runs interpreted, its RAM is captured into the store, a compile
// request runs the toolchain stand-in on that capture, and the module it
// publishes is committed between two vblanks while the routine keeps
// running; from then on the routine runs natively.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/dirty_ram.h"
#include "overlay/loader_support.h"
#include "overlay/overlay_autocompile.h"
#include "overlay/overlay_capture_store.h"
#include "overlay/overlay_loader.h"
#include "overlay/overlay_loader_internal.h"
#include "state/crash_trace.h"
#include "support/guest_program.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include "overlay/ovl_expected.h"

using namespace kvtest;

namespace {

std::string status() {
  // Each call takes a new snapshot of the job's status as JSON text, so callers search the
  // returned string for a fragment such as "publish_ready":1 and call again to see a later state.
  char buf[8192];
  autocompile_status_json(buf, sizeof buf);
  return buf;
}

std::string q(const std::string& s) { return "\"" + s + "\""; }

// One flag stands for each 4-byte word of RAM, so a 32-bit map entry covers 128 bytes. For phys
// 0x1F1084 the entry is 0x1F1084 >> 7 = 0x3E21 and the bit is (0x1F1084 >> 2) & 31 = 1.
bool bit_set(const uint32_t* map, uint32_t phys) { return (map[phys >> 7] >> ((phys >> 2) & 31)) & 1u; }

}  // namespace

TEST(OverlayAutocompileGuest, CompiledWhileRunningTheRoutineGoesNativeAndResultsStayEqual) {
  // The loader, the compile job and the capture store keep state for the whole process, so all
  // three are reset here and again at the end; otherwise other tests in the same program could
  // change the outcome.
  overlay_loader_reset_for_test();
  autocompile_reset_for_test();
  capture_store_reset_for_test();
  std::vector<uint32_t> plain;
  {
    // The reference run has its own scope, so this machine is destroyed before the second one
    // starts. Its results are copied out of guest RAM into plain first.
    DemoMachine m;
    ASSERT_NO_FATAL_FAILURE(m.start(guest_program_options("test_ovlw")));
    ASSERT_EQ(m.run([](DemoMachine&) { return guest_results_done(); }, 120 * kVblanksPerSecond), "stopped");
    plain = guest_result_words();
  }
  // The reference is checked against known words, so the later comparison cannot pass merely
  // because both runs are wrong in the same way.
  ASSERT_EQ(plain, ovl_expected_words(OVL_LONG_CALLS));

  LoaderCache cache;
  const std::string d = cache.dir().path().string();
  write_text(cache.dir() / "game.toml", std::string("[game]\nid = \"") + kLoaderGame + "\"\n");
  const std::string store = d + "/overlay_captures.json";
  capture_store_set_path(store.c_str());
  const std::string source = std::string(KV_SOURCE_DIR) + "/tests/overlay/fixtures/routine_module.c";
  ScopedEnv src("KV_FAKE_TOOLCHAIN_SOURCE", source.c_str());
  ScopedEnv mode("KV_FAKE_TOOLCHAIN_MODE", "ok");
  char fp[16];
  std::snprintf(fp, sizeof fp, "%08x", PSX_CODEGEN_FINGERPRINT);
  ScopedEnv fingerprint("KV_FAKE_TOOLCHAIN_FINGERPRINT", fp);
  std::snprintf(fp, sizeof fp, "%08x", kLoaderConfigHash);
  ScopedEnv config("KV_FAKE_TOOLCHAIN_CONFIG_HASH", fp);
  const std::string cmd = q(KV_PYTHON3) + " " + q(KV_FAKE_TOOLCHAIN) + " --captures " + q(store) +
                          " --game-toml " + q(d + "/game.toml") + " --recompiler " + q(KV_FAKE_TOOLCHAIN) +
                          " --runtime-include " + q(KV_SOURCE_DIR) + " --out-dir " + q(cache.root()) +
                          " --compiler gcc";
  testing::internal::CaptureStdout();
  autocompile_configure(cmd.c_str(), d.c_str());
  autocompile_set_cache_paths(cache.root().c_str(), store.c_str());
  testing::internal::GetCapturedStdout();

  DemoMachine m;
  ASSERT_NO_FATAL_FAILURE(m.start(guest_program_options("test_ovlw")));
  cache.init();
  ASSERT_TRUE(overlay_loader_is_active());
  // The mask drops the top three address bits, since the bitmaps are indexed by physical address:
  // 0x801F1000 would become 0x001F1000.
  const uint32_t phys = OVL_ROUTINE_ADDR & 0x1FFFFFFFu;
  // The value -1 means "not yet". The callback increments vblank before using it, so recorded
  // values start at 1.
  int requested_at = -1, committed_at = -1, vblank = 0;
  std::string why;
  const std::string r = m.run(
      [&](DemoMachine&) {
        ++vblank;
        // The request waits until the routine's address is marked both as executed and as a
        // dispatch target, and requested_at keeps it from being made twice.
        if (requested_at < 0 && bit_set(g_dirty_ram_exec_pc_bitmap, phys) &&
            bit_set(g_dirty_ram_dispatch_pc_bitmap, phys)) {
          // The routine has run interpreted: capture and ask for a compile.
          OverlayCaptureSnapshot* s = capture_snapshot_create(0, kCaptureRamBytes);
          // A signature of 0 counts as failure, whether the snapshot could not be created or could
          // not be written. The call reads the snapshot's own buffers, so the snapshot is freed
          // only afterwards.
          const uint64_t sig = s ? write_and_commit_snapshot(s->word_count, s->pages.get(), s->dispatch.get(),
                                                             s->executed.get(), s->ram.get(), "autocap", s->sequence)
                                 : 0;
          capture_snapshot_free(s);
          if (!sig || !autocompile_request()) {
            // Returning true also ends the run as "stopped", just like success, so the text in why
            // is what tells the two apart after the run.
            why = "capture or request failed";
            return true;
          }
          requested_at = vblank;
          // The guest waits while the toolchain works (its time does not
          // pass), so the module arrives a vblank later in guest time.
          for (int i = 0; i < 6000 && autocompile_busy() && status().find("\"publish_ready\":1,") == std::string::npos;
               ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The commit happens inside the poll, so a rise in the count across this one call dates it
        // exactly. The poll follows the wait in the same callback, so a commit in the very vblank
        // of the request, a difference of 0, is possible.
        const int before = overlay_loader_registered_count();
        autocompile_poll_main();
        if (committed_at < 0 && overlay_loader_registered_count() > before) committed_at = vblank;
        return guest_results_done();
      },
      120 * kVblanksPerSecond);
  ASSERT_EQ(r, "stopped") << why << DemoMachine::log_text();
  EXPECT_TRUE(why.empty()) << why;
  ASSERT_GE(requested_at, 0);
  ASSERT_GE(committed_at, requested_at) << status();
  EXPECT_LE(committed_at - requested_at, 3) << "committed within a few vblanks of the request";
  EXPECT_EQ(guest_result_words(), plain) << "the results in RAM differ from the interpreted run";
  EXPECT_GT(overlay_native_ring_count(OVL_ROUTINE_ADDR), 0) << "the routine never ran natively";
  EXPECT_GT(overlay_dispatch_counters().native, 0u);
  {
    // The run report shows the dispatcher's native and interpreted counts.
    TempDir report_dir;
    // The report is written to the current folder, so the test moves into a temporary one. The
    // folder object is declared first and therefore outlives cwd.
    ScopedCwd cwd(report_dir.path());
    ASSERT_EQ(psx_crash_trace_dump("test", nullptr), 0);
    const std::string report = read_text(report_dir / "psx_last_run_report.json");
    const OverlayDispatchCounters& c = overlay_dispatch_counters();
    // The text after each number is part of the search, so a count of 12 cannot match 123.
    EXPECT_NE(report.find("\"disp_native\": " + std::to_string(c.native) + ",\n"), std::string::npos) << report;
    EXPECT_NE(report.find("\"disp_interp\": " + std::to_string(c.interpreted) + "\n"), std::string::npos) << report;
  }
  // The job is shut down before any state is reset, so no run is left working on what the resets
  // clear.
  autocompile_shutdown();
  autocompile_reset_for_test();
  capture_store_reset_for_test();
  overlay_loader_reset_for_test();
}
