// Fuzz target for the state container reader: the header check on the raw
// input, then a load of the input behind a header that passes the check, so
// the section walk, the trailer, inflation, the size checks, the device
// readers and the undo copy all see hostile bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/cpu_state.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "core/timers.h"
#include "devices/dma.h"
#include "devices/sio.h"
#include "disc/spu.h"
#include "gpu/gpu.h"
#include "state/boot_state.h"

namespace {

constexpr uint32_t kEntry = 0x80010000u;

CPUState* machine() {
  static CPUState ctx{};
  static bool ready = false;
  if (!ready) {
    psx_cycles_reset_for_boot();
    interrupts_init();
    timers_init();
    dma_init();
    gpu_init();
    spu_init();
    sio_init();
    ready = true;
  }
  return &ctx;
}

void put(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CPUState* ctx = machine();
  const uint32_t bios = memory_get_bios_checksum();
  char reason[256];
  boot_state_check_buffer(data, size, bios, kEntry, reason, sizeof reason);

  // The first input byte picks the section count, the rest are the sections.
  std::vector<uint8_t> buf;
  const uint32_t count = size ? data[0] % 24 : 0;
  for (uint32_t v : {BOOT_STATE_MAGIC, BOOT_STATE_VERSION, bios, kEntry, boot_state_codegen_hash(),
                     BOOT_STATE_ABI_TAG, BOOT_STATE_CODEGEN_VER, count, 0u})
    put(buf, v);
  if (size > 1) buf.insert(buf.end(), data + 1, data + size);
  boot_state_load_buffer(buf.data(), buf.size(), bios, kEntry, ctx);
  return 0;
}
