// The core powered on with the BIOS built from source, run by the
// interpreting stand-in: what every end-to-end boot from the reset vector
// sets up first and puts back after.
//
// Only the console is needed here. A test binary of the program connects the
// services (startup_install_core_hooks) as the start-up does; the console's
// own binary, which links the console alone, defines KV_TEST_CONSOLE_ALONE
// and connects none.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/bios_hle.h"
#include "core/cpu_context.h"
#include "core/cpu_state.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_bios_backend.h"
#include "core/psx_cycles.h"
#include "core/psx_dispatch.h"
#include "core/timers.h"
#include "devices/dma.h"
#include "devices/mdec.h"
#include "generated/psx_standin.h"
#include "gpu/gpu.h"
#ifndef KV_TEST_CONSOLE_ALONE
#include "frontend/startup_hooks.h"
#endif

namespace kvtest {

inline const std::string kBuiltBiosPath = std::string(KV_BUILD_DIR) + "/guest/bios/openbios.bin";

// Loads the built BIOS through the bundled backend, gives `ctx` the start-up
// context (with the services connected, but in the console's own binary) and
// puts the CPU-side devices (interrupts, timers, DMA, GPU) in their power-on
// state. Call through ASSERT_NO_FATAL_FAILURE.
inline void bios_power_on(CPUState* ctx) {
  const PsxBiosBackend* b = psx_bios_bundled();
  ASSERT_EQ(b, &psx_standin_bios_backend) << "the stand-in runs the bundled image";
  memory_init(kBuiltBiosPath.c_str());
  ASSERT_EQ(memory_get_bios_checksum(), b->image->image_wordsum) << "the record describes the built image";
  ASSERT_EQ(psx_bios_activate(b), 1);
  *ctx = CPUState{};
  psx_cpu_context_init(ctx);
#ifndef KV_TEST_CONSOLE_ALONE
  startup_install_core_hooks();
#endif
  psx_cycles_reset_for_boot();
  interrupts_init();
  timers_init();
  dma_init();
  mdec_init();
  gpu_init();
}

// Puts back the dispatch state a run from the reset vector leaves behind.
inline void bios_after_run() {
  g_psx_bios_hle_hook = nullptr;
  psx_bios_hle_configure(0, 0);
  g_psx_dispatch_depth = 0;
  g_psx_call_bail = 0;
  g_psx_cyc_bb_defer = 0;
  interrupts_init();
}

// The BIOS's log ring (its printf output and the game's), oldest first.
inline std::string bios_log_text() {
  const uint32_t head = psx_read_word_raw(0x9008);
  std::string out;
  const uint32_t n = head < 4096 ? head : 4096;
  for (uint32_t i = head - n; i != head; ++i) out += char(psx_read_byte_raw(0x9010 + (i % 4096)));
  return out;
}

}  // namespace kvtest
