/*
 * Drives the controller that decides when executed overlay code is captured, using a hand-set
 * clock and a fake code provider. A test arms capture by starting the game and sending one DMA,
 * marks the global bitmaps by hand, then feeds frame numbers and times to the tick. One tick takes
 * a snapshot for a writer thread; a later one joins that thread and asks the provider for a
 * compile unless the capture was futile. Results are read from the gate name, the counters and the
 * files on disk.
 */
#include "overlay/overlay_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <filesystem>
#include <string>
#include <vector>

#include "core/cpu_state.h"
#include "core/dirty_ram.h"
#include "core/dirty_ram_interp.h"
#include "core/fntrace.h"
#include "core/interpreter.h"
#include "core/memory.h"
#include "overlay/overlay_capture_store.h"
#include "overlay/overlay_loader.h"
#include "support/temp_dir.h"

using kvtest::TempDir;
namespace fs = std::filesystem;

namespace {

uint64_t s_ms = 0;
uint64_t test_ms() { return s_ms; }

// s_accept is the provider's answer to a request: 0 refuses it and makes the controller try again
// later. s_busy set to 1 keeps a capture from being taken at all.
int s_requests = 0, s_accept = 1, s_busy = 0;
int fake_request() {
  ++s_requests;
  return s_accept;
}
int fake_busy() { return s_busy; }
const CodeProvider kFake = {"fake", nullptr, fake_request, fake_busy, nullptr};

void mark(uint32_t* map, uint32_t offset) { map[offset >> 7] |= 1u << ((offset >> 2) & 31); }
bool any_set(const uint32_t* map, size_t words) {
  for (size_t i = 0; i < words; ++i)
    if (map[i]) return true;
  return false;
}

size_t additive_count(const std::string& store) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = fs::directory_iterator(store + ".d", ec); !ec && it != fs::directory_iterator(); ++it) ++n;
  return n;
}

class CaptureControl : public ::testing::Test {
 protected:
  void SetUp() override {
    overlay_capture_reset_for_test();
    fntrace_set_game_range(0, 0);
    std::memset(g_dirty_ram_exec_pc_bitmap, 0, sizeof g_dirty_ram_exec_pc_bitmap);
    std::memset(g_dirty_ram_dispatch_pc_bitmap, 0, sizeof g_dirty_ram_dispatch_pc_bitmap);
    std::memset(g_dirty_ram_exec_page_bitmap, 0, sizeof g_dirty_ram_exec_page_bitmap);
    s_ms = 0;
    g_dirty_window_dispatches = 0;
    g_dirty_ram_insns_run = 0;
    s_requests = 0;
    s_accept = 1;
    s_busy = 0;
    overlay_capture_set_clock_for_test(test_ms);
    overlay_capture_set_provider_for_test(&kFake);
    store_ = (dir_ / "overlay_captures.json").string();
    ASSERT_EQ(overlay_capture_set_path(store_.c_str()), 1);
    overlay_capture_set_enabled(1);
  }
  void TearDown() override {
    // A writer may still be using the store in dir_, so it is waited for before the state is
    // reset.
    overlay_capture_wait_pending();
    overlay_capture_reset_for_test();
    fntrace_set_game_range(0, 0);
  }
  // The game starts and a first DMA arms capture.
  void arm() {
    CPUState ctx{};
    fntrace_set_game_range(0x80010000, 0);
    fntrace_mark_game_started(&ctx);
    const uint8_t b[4] = {1, 2, 3, 4};
    // This block stays in the DMA table, so a test that counts entries after arm() starts from 1,
    // at offset 0x1F0000.
    overlay_capture_on_dma(0x1F0000, 4, b);
    int armed = 0;
    overlay_autocapture_get_gates(&armed, nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(armed, 1);
  }
  // Ticks until the writer thread is joined (gate "write-join"); the wait
  // for the writer is a 60 s hang guard.
  void tick_until_joined(uint64_t frame) {
    for (int i = 0; i < 30000; ++i) {
      int state = 0;
      overlay_autocapture_get_gates(nullptr, &state, nullptr, nullptr, nullptr, nullptr);
      if (state == 2) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    overlay_autocapture_tick_at(frame, s_ms);
    ASSERT_STREQ(overlay_autocapture_gate_name(), "write-join");
  }
  TempDir dir_;
  std::string store_;
};

}  // namespace

TEST_F(CaptureControl, DmaBeforeGameStartNeitherArmsNorRecords) {
  const uint8_t b[4] = {1, 2, 3, 4};
  overlay_capture_on_dma(0x30000, 4, b);
  EXPECT_EQ(overlay_capture_count(), 0);
  int armed = 1;
  overlay_autocapture_get_gates(&armed, nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(armed, 0);
  overlay_capture_write_json();  // disarmed: nothing is written
  EXPECT_FALSE(fs::exists(store_));
}

TEST_F(CaptureControl, DmaTableKeepsOneEntryPerOffsetUpToItsCapacity) {
  arm();
  const uint8_t same[4] = {1, 2, 3, 4}, other[4] = {9, 9, 9, 9};
  overlay_capture_on_dma(0x1F0000, 4, same);
  EXPECT_EQ(overlay_capture_count(), 1);
  const uint32_t crc_before = overlay_capture_get_region_crc(0x1F0000, 8);
  overlay_capture_on_dma(0x1F0000, 4, other);
  EXPECT_EQ(overlay_capture_count(), 1) << "replaced in place";
  EXPECT_NE(overlay_capture_get_region_crc(0x1F0000, 8), crc_before);
  // Offsets 4 to 0x3FFC add 4095 blocks to the one at 0x1F0000, which fills the table exactly.
  for (uint32_t i = 1; i < 4096; ++i) overlay_capture_on_dma(i * 4, 4, same);
  EXPECT_EQ(overlay_capture_count(), 4096);
  overlay_capture_on_dma(0x100000, 4, same);
  EXPECT_EQ(overlay_capture_count(), 4096) << "the 4,097th distinct block is ignored";
}

TEST_F(CaptureControl, DmaOverExecutedCodePreservesItAndClearsThePagesMarks) {
  arm();
  // No executed code in the target: nothing preserved, nothing cleared.
  mark(g_dirty_ram_dispatch_pc_bitmap, 0x50000);
  overlay_capture_before_dma(0x50000, 0x2000);
  EXPECT_TRUE(any_set(g_dirty_ram_dispatch_pc_bitmap, kCaptureBitmapWords));
  // One executed word in the second page of the transfer.
  mark(g_dirty_ram_exec_pc_bitmap, 0x51010);
  // Page 0x51 is 81, so element 2, bit 17. The transfer covers pages 0x50 and 0x51 and clears
  // both: the entry mark left at 0x50000 goes too, although no word of its page was executed.
  g_dirty_ram_exec_page_bitmap[0x51 >> 5] |= 1u << (0x51 & 31);
  overlay_capture_before_dma(0x50000, 0x2000);
  EXPECT_FALSE(any_set(g_dirty_ram_exec_pc_bitmap, kCaptureBitmapWords));
  EXPECT_FALSE(any_set(g_dirty_ram_dispatch_pc_bitmap, kCaptureBitmapWords));
  EXPECT_EQ(g_dirty_ram_exec_page_bitmap[0x51 >> 5], 0u);
  overlay_capture_wait_pending();  // the preserve writer drains its queue
  EXPECT_EQ(additive_count(store_), 1u);
  EXPECT_NE(kvtest::read_text(store_).find("\"0x80051010\""), std::string::npos);
}

TEST_F(CaptureControl, TickSamplesAtItsIntervalCapturesAndRequestsACompile) {
  arm();
  overlay_autocapture_set_enabled(1);
  mark(g_dirty_ram_exec_pc_bitmap, 0x60000);
  mark(g_dirty_ram_dispatch_pc_bitmap, 0x60000);
  g_dirty_window_dispatches += 128;
  // The two ticks differ by one frame at the same 1999 ms, so the frame count alone opens the
  // interval at 120. The 128 dispatches are just enough; the next test shows that 127 are too few.
  overlay_autocapture_tick_at(119, s_ms + 1999);
  EXPECT_STREQ(overlay_autocapture_gate_name(), "interval");
  overlay_autocapture_tick_at(120, s_ms + 1999);
  EXPECT_STREQ(overlay_autocapture_gate_name(), "none");
  uint64_t delta = 0;
  overlay_autocapture_get_status(nullptr, nullptr, &delta);
  EXPECT_EQ(delta, 128u);
  // The snapshot was taken and a new epoch begun.
  EXPECT_FALSE(any_set(g_dirty_ram_exec_pc_bitmap, kCaptureBitmapWords));
  EXPECT_FALSE(any_set(g_dirty_ram_dispatch_pc_bitmap, kCaptureBitmapWords));
  ASSERT_NO_FATAL_FAILURE(tick_until_joined(121));
  EXPECT_EQ(s_requests, 1);
  uint32_t triggers = 0;
  overlay_autocapture_get_status(nullptr, &triggers, nullptr);
  EXPECT_EQ(triggers, 1u);
  EXPECT_NE(kvtest::read_text(store_).find("\"0x80060000\""), std::string::npos);

  // The same content again with nothing new registered: futile.
  mark(g_dirty_ram_exec_pc_bitmap, 0x60000);
  mark(g_dirty_ram_dispatch_pc_bitmap, 0x60000);
  g_dirty_window_dispatches += 128;
  overlay_autocapture_tick_at(420, s_ms + 5000);
  EXPECT_STREQ(overlay_autocapture_gate_name(), "none");
  ASSERT_NO_FATAL_FAILURE(tick_until_joined(421));
  EXPECT_EQ(s_requests, 1) << "no request for a futile capture";
  uint32_t backoff = 0, futile = 0;
  overlay_autocapture_get_futility(&backoff, &futile);
  EXPECT_EQ(backoff, 2u);
  EXPECT_EQ(futile, 1u);
  // The wait counts from the joining tick at 421, not from the sampling tick at 420: 421 + 600 =
  // 1021.
  EXPECT_EQ(overlay_autocapture_next_ok_frame(), 421u + 600u);
}

TEST_F(CaptureControl, TooLittleWorkOrABusyProviderTakesNoCapture) {
  arm();
  overlay_autocapture_set_enabled(1);
  mark(g_dirty_ram_exec_pc_bitmap, 0x60000);
  // One short of the 128 that suffice. Marks that are still set show that no snapshot was taken,
  // because taking one clears them.
  g_dirty_window_dispatches += 127;
  overlay_autocapture_tick_at(200, s_ms);
  EXPECT_TRUE(any_set(g_dirty_ram_exec_pc_bitmap, kCaptureBitmapWords));
  g_dirty_window_dispatches += 500;
  // The added 500 dispatches are well past the threshold, so the busy provider is what holds this
  // capture back.
  s_busy = 1;
  overlay_autocapture_tick_at(400, s_ms);
  EXPECT_TRUE(any_set(g_dirty_ram_exec_pc_bitmap, kCaptureBitmapWords));
  overlay_autocapture_set_enabled(0);
  overlay_autocapture_tick_at(600, s_ms);
  EXPECT_STREQ(overlay_autocapture_gate_name(), "disabled");
  EXPECT_EQ(overlay_autocapture_ms_since_sample(), 0u);
}

TEST_F(CaptureControl, RefusedRequestsRetryAfterSixTwelveFramesAndShutdownCaptures) {
  arm();
  overlay_autocapture_set_enabled(1);
  s_accept = 0;
  mark(g_dirty_ram_exec_pc_bitmap, 0x70000);
  g_dirty_window_dispatches += 200;
  overlay_autocapture_tick_at(1000, s_ms);
  // The request made at the join, frame 1001, is refused. The next try is due 6 frames later at
  // 1007 and, after a second refusal, 12 more at 1019; the ticks at 1006 and 1018 are one frame
  // early.
  ASSERT_NO_FATAL_FAILURE(tick_until_joined(1001));
  EXPECT_EQ(s_requests, 1);
  int pending = 0;
  uint32_t attempts = 0;
  overlay_autocapture_get_gates(nullptr, nullptr, nullptr, nullptr, &pending, &attempts);
  EXPECT_EQ(pending, 1);
  EXPECT_EQ(attempts, 1u);
  overlay_autocapture_tick_at(1006, s_ms);
  EXPECT_STREQ(overlay_autocapture_gate_name(), "provider-pending");
  EXPECT_EQ(s_requests, 1);
  overlay_autocapture_tick_at(1007, s_ms);
  EXPECT_EQ(s_requests, 2);
  overlay_autocapture_tick_at(1018, s_ms);
  EXPECT_EQ(s_requests, 2);
  s_accept = 1;
  overlay_autocapture_tick_at(1019, s_ms);
  EXPECT_EQ(s_requests, 3);
  // The shutdown capture of the live state.
  mark(g_dirty_ram_exec_pc_bitmap, 0x71000);
  // The mark at 0x71000 was set after the automatic capture, so finding it in the store shows that
  // the live state was written at the end.
  overlay_autocapture_shutdown();
  overlay_capture_wait_pending();
  overlay_capture_write_json();
  EXPECT_NE(kvtest::read_text(store_).find("\"0x80071000\""), std::string::npos);
}

TEST_F(CaptureControl, HistoryNamesTheAddendumBesideTheStoreAndSanitisesTheGame) {
  testing::internal::CaptureStdout();
  overlay_capture_configure_history(1, nullptr, "SLUS 001/x");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "kestrovan: durable overlay capture history enabled (" + dir_.path().string() +
                     "/overlay_captures.addendum.jsonl)\n");
  // Without arming, the write below would do nothing and leave no record to read.
  arm();
  mark(g_dirty_ram_exec_pc_bitmap, 0x72000);
  overlay_capture_write_json();
  const std::string line = kvtest::read_text(dir_ / "overlay_captures.addendum.jsonl");
  // The blank and the slash in the game name both become underscores. The test does not fix the
  // session id, so the match stops at its opening quote.
  EXPECT_NE(line.find("\"game\":\"SLUS_001_x\",\"session\":\""), std::string::npos) << line.substr(0, 200);
  EXPECT_NE(line.find("\"reason\":\"shutdown-or-manual\""), std::string::npos);
  EXPECT_EQ(overlay_capture_set_path(std::string(800, 'a').c_str()), 0);
  // The path of 800 characters was refused above. Setting the folder gives that folder plus
  // overlay_captures.json, which is store_ again.
  overlay_capture_set_out_dir(dir_.path().c_str());
  EXPECT_EQ(std::string(capture_store_path()), store_);
}
