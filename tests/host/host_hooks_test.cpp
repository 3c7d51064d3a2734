#include "host/host_hooks.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "host/host_loop.h"

namespace {

struct HostExit {
  int code;
};

void throwing_exit(int code) { throw HostExit{code}; }

// The host built without the start-up above it: every slot empty.
class HostHooksAbsent : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = g_host_hooks;
    g_host_hooks = HostHooks{};
  }
  void TearDown() override {
    g_host_hooks = saved_;
    host_loop_set_exit_hook(nullptr);
  }
  HostHooks saved_{};
};

// No audio device: opening fails, queueing fails, nothing is queued, and
// the device calls around them do nothing.
TEST_F(HostHooksAbsent, AudioIsSilentAndNeverOpens) {
  PsxAudioSpec want{};
  want.freq = 44100;
  PsxAudioSpec have{};
  have.freq = 1;
  EXPECT_EQ(host_hook_audio_open(&want, &have), 0u);
  EXPECT_EQ(have.freq, 1) << "the obtained format is left alone";
  EXPECT_EQ(host_hook_audio_resume(1), 0);
  EXPECT_EQ(host_hook_audio_queued_size(1), 0u);
  const int16_t frame[2] = {1, -1};
  EXPECT_LT(host_hook_audio_queue(1, frame, sizeof frame), 0);
  host_hook_audio_lock(1);
  host_hook_audio_unlock(1);
  host_hook_audio_clear(1);
  host_hook_audio_close(1);
}

// A pad's sticks read centred whatever the controller reports; a null
// output is skipped.
TEST_F(HostHooksAbsent, SticksReadCentred) {
  uint8_t x = 0, y = 0;
  host_hook_stick_to_dualshock(32767, -32768, 0, 0, &x, &y);
  EXPECT_EQ(x, 0x80);
  EXPECT_EQ(y, 0x80);
  x = 0;
  host_hook_stick_to_dualshock(32767, 32767, 0, 0, &x, nullptr);
  EXPECT_EQ(x, 0x80);
}

TEST_F(HostHooksAbsent, AspectSettersRefuse) {
  EXPECT_EQ(host_hook_set_fixed_display_aspect(16, 9), 0);
  EXPECT_EQ(host_hook_set_adaptive_display_aspect(21, 9), 0);
}

// Leaving netplay still ends the process, with code 0.
TEST_F(HostHooksAbsent, NetplayExitStillEndsTheProcess) {
  host_loop_set_exit_hook(throwing_exit);
  host_hook_shutdown_runtime();
  host_hook_debug_record_frame();
  try {
    host_hook_netplay_soft_exit("test");
    FAIL() << "returned";
  } catch (const HostExit& e) {
    EXPECT_EQ(e.code, 0);
  }
}

}  // namespace
