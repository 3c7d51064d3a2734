// The state section readers of the timers, DMA controller, interrupt
// controller, serial port, GPU and SPU. The first byte picks the device
// (modulo 6); with its bit 3 set the rest is laid over a section the device
// wrote (XOR, so every field gets nearby values), otherwise it is offered as
// it stands. A refused section must change nothing; a restored device must
// keep working within bounded time: advanced, its registers read, and a
// section of the same size written back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <vector>

#include "core/interrupts.h"
#include "core/timers.h"
#include "devices/dma.h"
#include "devices/sio.h"
#include "disc/spu.h"
#include "gpu/gpu.h"

namespace {

struct Device {
  std::function<std::vector<uint8_t>()> write;
  std::function<int(const std::vector<uint8_t>&)> read;
  std::function<void()> exercise;
  std::function<void()> reset;
};

std::vector<uint8_t> sized(size_t n, const std::function<void(uint8_t*)>& fill) {
  std::vector<uint8_t> b(n);
  fill(b.data());
  return b;
}

const Device& device(int which) {
  static const Device kDevices[6] = {
      {[] { return sized(PSX_TIMERS_SNAPSHOT_BYTES, [](uint8_t* p) { timers_snapshot_write(p, PSX_TIMERS_SNAPSHOT_BYTES); }); },
       [](const std::vector<uint8_t>& b) { return timers_snapshot_read(b.data(), uint32_t(b.size())); },
       [] {
         for (int i = 0; i < 64; ++i) timers_advance(16384);
         for (uint32_t r = 0x1F801100; r < 0x1F801130; r += 4) timers_read(r);
         timers_cycles_to_irq(0xFFFFFFFFu);
       },
       [] { timers_init(); }},
      {[] { return sized(dma_snapshot_bytes(), [](uint8_t* p) { dma_snapshot_write(p); }); },
       [](const std::vector<uint8_t>& b) { return dma_snapshot_read(b.data(), b.size()); },
       [] {
         for (int i = 0; i < 64; ++i) dma_advance(16384);
         for (uint32_t r = 0x1F801080; r < 0x1F801100; r += 4) dma_read(r);
       },
       [] { dma_init(); }},
      {[] { return sized(interrupts_snapshot_bytes(), [](uint8_t* p) { interrupts_snapshot_write(p, interrupts_snapshot_bytes()); }); },
       [](const std::vector<uint8_t>& b) { return interrupts_snapshot_read(b.data(), uint32_t(b.size())); },
       [] {
         for (int i = 0; i < 64; ++i) interrupts_advance_cycles(16384);
       },
       [] { interrupts_init(); }},
      {[] { return sized(sio_snapshot_bytes(), [](uint8_t* p) { sio_snapshot_write(p); }); },
       [](const std::vector<uint8_t>& b) { return sio_snapshot_read(b.data(), b.size()); },
       [] {
         for (int i = 0; i < 64; ++i) {
           sio_advance(2048);
           for (uint32_t r = 0x1F801040; r < 0x1F801050; r += 2) sio_read(r);
           sio_write(0x1F801040, 0x01);
         }
       },
       [] { sio_init(); }},
      {[] { return sized(gpu_snapshot_bytes(), [](uint8_t* p) { gpu_snapshot_write(p); }); },
       [](const std::vector<uint8_t>& b) { return gpu_snapshot_read(b.data(), b.size()); },
       [] {
         for (int i = 0; i < 64; ++i) {
           gpu_read_gpustat();
           gpu_read_gpuread();
           gpu_write_gp0(0x02000000u);  // fill rectangle
           gpu_write_gp0(0x00000000u);
           gpu_write_gp0(0x00100010u);
         }
       },
       [] { gpu_init(); }},
      {[] { return sized(spu_snapshot_bytes(), [](uint8_t* p) { spu_snapshot_write(p); }); },
       [](const std::vector<uint8_t>& b) { return spu_snapshot_read(b.data(), b.size()); },
       [] {
         int16_t frames[2 * 512];
         for (int i = 0; i < 8; ++i) spu_render(frames, 512);
       },
       [] { spu_init(); }},
  };
  return kDevices[which];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    for (int d = 0; d < 6; ++d) device(d).reset();
    return true;
  }();
  (void)ready;
  if (size == 0) return 0;
  const Device& d = device(data[0] % 6);
  const bool overlay = data[0] & 8;
  ++data;
  --size;
  const std::vector<uint8_t> before = d.write();
  std::vector<uint8_t> input;
  if (overlay) {
    input = before;
    for (size_t i = 0; i < size && i < input.size(); ++i) input[i] ^= data[i];
  } else {
    input.assign(data, data + size);
  }
  if (!d.read(input)) {
    if (d.write() != before) std::abort();
    return 0;
  }
  d.exercise();
  if (d.write().size() != before.size()) std::abort();
  d.reset();
  return 0;
}
