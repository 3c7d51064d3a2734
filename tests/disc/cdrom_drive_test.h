// The CD-ROM drive's tests: the drive reached through its four registers,
// reset with an image (or none) at a fixed clock.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/interrupts.h"
#include "core/psx_cycles.h"
#include "disc/cdrom.h"

namespace cdrom_test {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kStatus = 0x1F801800;
constexpr uint32_t kReg1 = 0x1F801801;
constexpr uint32_t kReg2 = 0x1F801802;
constexpr uint32_t kReg3 = 0x1F801803;

class DriveTest : public ::testing::Test {
 protected:
  // Drive reset with the image at `path` (null: no disc), the clock at 1000,
  // no interrupt pending and the instant rate at 32.
  static void reset_drive(const char* path) {
    psx_cycle_count = 1000;
    i_stat = 0;
    cdrom_shutdown();
    cdrom_init(path);
    cdrom_set_instant_rate(32);
  }

  static void index(uint8_t i) { cdrom_write(kStatus, i); }
  static void command(uint8_t cmd, const Bytes& params = {}) {
    index(0);
    for (uint8_t p : params) cdrom_write(kReg2, p);
    cdrom_write(kReg1, cmd);
  }
  static uint8_t flag() {
    index(1);
    return uint8_t(cdrom_read(kReg3) & 7);
  }
  static void ack(uint8_t v = 0x1F) {
    index(1);
    cdrom_write(kReg3, v);
  }
  // Steps the drive alone the way the device scheduler does (chunks ending
  // at its next event) until interrupt line 2 goes up or the clock reaches
  // limit; true when the line went up.
  static bool step_until_line2(uint64_t limit) {
    while (psx_cycle_count < limit) {
      uint64_t n = std::min<uint64_t>(cdrom_cycles_to_irq(0xFFFFFFFFu), limit - psx_cycle_count);
      if (n == 0) n = 1;
      psx_cycle_count += n;
      cdrom_advance(uint32_t(n));
      if (i_stat & 4u) return true;
    }
    return false;
  }
  static Bytes response() {
    Bytes r;
    while (cdrom_read(kStatus) & 0x20) r.push_back(uint8_t(cdrom_read(kReg1)));
    return r;
  }
};

}  // namespace cdrom_test
