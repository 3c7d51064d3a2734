// Drives the serial port byte by byte the way the scheduler and the BIOS do,
// for tests of the pad and memory-card protocols.
#pragma once
#include <cstdint>

#include "core/interrupts.h"
#include "devices/sio.h"

namespace kvtest {

constexpr uint32_t kSioData = 0x1F801040, kSioCtrl = 0x1F80104A;

struct SioReply {
  uint8_t rx;
  bool irq;         // interrupt 7 was raised for this byte
  uint32_t irq_at;  // cycles from the write to the interrupt
};

// Sends one byte and runs the port the way the scheduler does (chunks end at
// the port's next event) until it has nothing pending or raised its
// interrupt; then reads the reply and acknowledges like the BIOS does.
inline SioReply sio_send_byte(uint8_t b) {
  i_stat &= ~0x80u;
  sio_write(kSioData, b);
  uint32_t t = 0;
  SioReply r{0, false, 0};
  for (int guard = 0; guard < 16; ++guard) {
    const uint32_t c = sio_cycles_to_irq(i_mask);
    if (c == 0xFFFFFFFFu) break;
    sio_advance(c);
    t += c;
    if (i_stat & 0x80u) {
      r.irq = true;
      r.irq_at = t;
      break;
    }
  }
  r.rx = uint8_t(sio_read(kSioData));
  if (r.irq) {
    sio_write(kSioCtrl, sio_ctrl | SIO_CTRL_ACK);
    i_stat &= ~0x80u;
  }
  return r;
}

}  // namespace kvtest
