// End to end: the kernel's pad services. The pads program (guest/tests/pads)
// starts the older one-word interface, then InitPad's two buffers; the host
// changes pad 1 at the program's marks and sees the kernel's vblank read
// carry it into the word and the buffers. Pad 2 is not connected. An entry
// the kernel lacks is named on stderr.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "devices/sio.h"
#include "support/guest_program.h"

extern "C" {
#include "guest/tests/pads/expected.h"
}

namespace {

using namespace kvtest;

TEST(KernelPadsE2e, WordAndBuffersFollowThePad) {
  DemoMachine m;
  ASSERT_NO_FATAL_FAILURE(m.start(guest_program_options("test_pads")));
  uint32_t handled = 0;         // result words looked at so far
  uint32_t pressed_at = 0;      // the vblank at which Cross went down
  uint32_t pressed_seen_at = 0;  // the vblank at which the word showed it
  ::testing::internal::CaptureStderr();
  const std::string why = m.run(
      [&](DemoMachine& d) {
        const std::vector<uint32_t> w = guest_result_words();
        if (pressed_at && !pressed_seen_at && w.size() > PADS_W_OLD_PRESSED) pressed_seen_at = d.vblanks_after_entry();
        for (; handled < w.size(); ++handled) {
          switch (w[handled]) {
            case PADS_MARK_PRESS:
              sio_set_pad_state(uint16_t(~kPadCross));
              pressed_at = d.vblanks_after_entry();
              break;
            case PADS_MARK_ANALOG:
              sio_set_pad_analog(0, 1, 0x10, 0x20, 0x30, 0x40);
              sio_set_pad_state(kPadNone);
              break;
            case PADS_MARK_STOPPED:
              sio_set_pad_analog(0, 0, 0x80, 0x80, 0x80, 0x80);
              sio_set_pad_state(uint16_t(~kPadStart));
              break;
          }
        }
        return guest_results_done();
      },
      20 * kVblanksPerSecond);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(why, "stopped") << DemoMachine::log_text();
  const std::vector<uint32_t> w = guest_result_words();
  ASSERT_EQ(w.size(), size_t(PADS_W_COUNT));

  const struct {
    int index;
    uint32_t want;
    const char* what;
  } cases[] = {
      {PADS_W_OLD_INIT, 2, "B0:15h answers 2"},
      {PADS_W_OLD_FIRST, 0xFFFFFFFF, "pad 1 released in the low half, no pad 2 in the high half"},
      {PADS_W_OLD_GET, 0xFFFFFFFF, "B0:16h reads the same word"},
      {PADS_W_OLD_PRESSED, 0xFFFF0000u | uint16_t(~kPadCross), "Cross held, active low"},
      {PADS_W_INIT, 2, "InitPad answers 2"},
      {PADS_W_BEFORE_START, 0xFFFFFFFF, "both buffers say no pad before the start"},
      {PADS_W_BUF1, 0x00004100u | uint32_t(uint16_t(~kPadCross)) << 16, "status 0, digital id 0x41, Cross"},
      {PADS_W_BUF2, 0xFFFF, "pad 2: status 0xFF, nothing after it"},
      {PADS_W_BUF1_ANALOG, 0xFFFF7300, "an analog pad's id, nothing held"},
      {PADS_W_BUF1_STICKS, 0x20104030, "right stick, then left stick"},
      {PADS_W_BUF1_STOPPED, 0xFFFF7300, "after StopPad the buffer keeps the last read, not Start on a digital pad"},
      {PADS_W_VBLANKS_OK, 1, "vblank events keep coming while the pads are read"},
      {PADS_W_UNIMPLEMENTED, 0, "an entry the kernel lacks answers 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(w[c.index], c.want) << std::hex << c.what;
  ASSERT_NE(pressed_at, 0u);
  ASSERT_NE(pressed_seen_at, 0u);
  EXPECT_LE(pressed_seen_at - pressed_at, 2u) << "the press reaches the word within 2 vblanks";

  EXPECT_NE(err.find("kestrovan guest: kernel: unimplemented call B0:5F\n"), std::string::npos) << err;
  EXPECT_NE(err.find("kestrovan guest: test pads: start\n"), std::string::npos) << err;
}

}  // namespace
