// One pad button end to end on the host side: a virtual controller, opened
// for player 1, sampled into the serial port, read back by the guest's poll
// sequence through the port's registers.
#include <SDL.h>
#include <gtest/gtest.h>

#include <vector>

#include "core/interrupts.h"
#include "devices/sio.h"
#include "host/pad_sampling.h"
#include "host/player_devices.h"
#include "host/virtual_pads.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kData = 0x1F801040, kCtrl = 0x1F80104A;

// Sends one byte, runs the port until it answers, acknowledges like the BIOS.
uint8_t send(uint8_t b) {
  i_stat &= ~0x80u;
  sio_write(kData, b);
  for (int guard = 0; guard < 16; ++guard) {
    const uint32_t c = sio_cycles_to_irq(i_mask);
    if (c == 0xFFFFFFFFu) break;
    sio_advance(c);
    if (i_stat & 0x80u) break;
  }
  const uint8_t rx = uint8_t(sio_read(kData));
  sio_write(kCtrl, sio_ctrl | SIO_CTRL_ACK);
  i_stat &= ~0x80u;
  return rx;
}

Bytes poll_pad1(size_t bytes) {
  sio_write(kCtrl, SIO_CTRL_TX_ENABLE | SIO_CTRL_SELECT | SIO_CTRL_ACK_IRQ);
  Bytes rx;
  const uint8_t tx[9] = {0x01, 0x42, 0, 0, 0, 0, 0, 0, 0};
  for (size_t i = 0; i < bytes; i++) rx.push_back(send(tx[i]));
  sio_write(kCtrl, 0);
  return rx;
}

class PadToGuest : public kvtest::VirtualPads {
 protected:
  void SetUp() override {
    interrupts_init();
    VirtualPads::SetUp();
    i_mask = 0x80;
  }
};

TEST_F(PadToGuest, ControllerPressReachesTheGuestsPoll) {
  kvtest::VirtualPad& vp = plug("Guest Pad");
  g_players[0].kind = PLAYER_KIND_CONTROLLER;
  g_players[0].pad_mode = PAD_MODE_DIGITAL;
  g_offline_pad_count = 1;
  EXPECT_EQ(refresh(), "kestrovan runtime: opened controller for slot: Guest Pad\n");

  button(vp, SDL_CONTROLLER_BUTTON_A, true);     // cross, bit 14
  axis(vp, SDL_CONTROLLER_AXIS_LEFTX, -30000);  // digital: left, bit 7
  sample_pad_into_sio();
  EXPECT_EQ(poll_pad1(5), (Bytes{0xFF, 0x41, 0x5A, 0x7F, 0xBF}));

  button(vp, SDL_CONTROLLER_BUTTON_A, false);
  axis(vp, SDL_CONTROLLER_AXIS_LEFTX, 0);
  sample_pad_into_sio();
  EXPECT_EQ(poll_pad1(5), (Bytes{0xFF, 0x41, 0x5A, 0xFF, 0xFF}));

  // As an analog pad the stick arrives as bytes and presses no direction.
  g_players[0].pad_mode = PAD_MODE_ANALOG;
  refresh();
  axis(vp, SDL_CONTROLLER_AXIS_LEFTX, 32767);
  button(vp, SDL_CONTROLLER_BUTTON_START, true);
  sample_pad_into_sio();
  EXPECT_EQ(poll_pad1(9), (Bytes{0xFF, 0x73, 0x5A, 0xF7, 0xFF, 0x80, 0x80, 0xFF, 0x80}));
}

}  // namespace
