// The machine the state tests save, load and digest: the core powered on
// with the built BIOS, the SPU and the serial port reset. The start-up
// context points the bus, the interrupt controller and the debug reader at
// the fixture's CPU, so tear-down points them away again.
#pragma once
#include <gtest/gtest.h>

#include "core/cpu_state.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "debug/debug_server.h"
#include "devices/sio.h"
#include "disc/spu.h"
#include "support/bios_machine.h"

namespace kvtest {

class StateMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(bios_power_on(&ctx_));
    spu_init();
    sio_init();
  }
  void TearDown() override {
    memory_set_sr_ptr(nullptr);
    psx_irq_set_cause_ptr(nullptr);
    debug_server_set_cpu(nullptr);
  }
  CPUState ctx_{};
};

}  // namespace kvtest
