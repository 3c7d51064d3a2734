// The machine the state-container targets load into, a valid container of it
// for fuzzed bytes to be set into, and the digest that tells whether a
// refused load left the machine as it was.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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
#include "state/netplay_digest.h"

namespace fuzz {

constexpr uint32_t kStateEntry = 0x80010000u;

inline CPUState* state_machine() {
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
    ctx.pc = 0x80010000u;
    ctx.gpr[29] = 0x801FFF00u;
    for (uint32_t i = 0; i < 0x200000; i += 4) std::memcpy(memory_get_ram_ptr() + i, &i, 4);
    ready = true;
  }
  return &ctx;
}

inline uint32_t rd32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}
inline void put64(std::vector<uint8_t>& v, uint64_t x) {
  put32(v, uint32_t(x));
  put32(v, uint32_t(x >> 32));
}

// A container of the machine as it first stood, every section raw.
inline const std::vector<uint8_t>& base_container() {
  static const std::vector<uint8_t> base = [] {
    uint8_t* b = nullptr;
    size_t n = 0;
    if (boot_state_save_buffer_raw(state_machine(), memory_get_bios_checksum(), kStateEntry, &b, &n) != 1) std::abort();
    std::vector<uint8_t> v(b, b + n);
    std::free(b);
    return v;
  }();
  return base;
}

// The base container with the input set into one of its sections. The first
// byte picks the section (its low four bits, in file order) and how the rest
// of the input goes in (the next two bits): over the start of the payload,
// keeping its size (so sections of a fixed size reach their device); as the
// whole payload; as the compressed stream of a payload of the old size; or,
// for 3, the rest is the whole container.
inline std::vector<uint8_t> splice_state(const uint8_t* data, size_t size) {
  const std::vector<uint8_t>& base = base_container();
  if (size == 0) return base;
  const uint8_t* in = data + 1;
  const size_t in_size = size - 1;
  const unsigned mode = (data[0] >> 4) & 3u;
  if (mode == 3) return std::vector<uint8_t>(in, in + in_size);
  const uint32_t count = rd32(base.data() + 28);
  const uint32_t pick = (data[0] & 15u) % count;
  std::vector<uint8_t> out(base.begin(), base.begin() + BOOT_STATE_HEADER_BYTES);
  size_t pos = BOOT_STATE_HEADER_BYTES;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t type = rd32(base.data() + pos);
    const uint32_t enc = rd32(base.data() + pos + 4);
    const uint64_t len = uint64_t(rd32(base.data() + pos + 8)) | uint64_t(rd32(base.data() + pos + 12)) << 32;
    const uint8_t* payload = base.data() + pos + BOOT_STATE_SECTION_HEADER_BYTES;
    pos += BOOT_STATE_SECTION_HEADER_BYTES + len;
    put32(out, type);
    if (i != pick) {
      put32(out, enc);
      put64(out, len);
      out.insert(out.end(), payload, payload + len);
    } else if (mode == 0) {
      put32(out, enc);
      put64(out, len);
      const size_t start = out.size();
      out.insert(out.end(), payload, payload + len);
      std::memcpy(out.data() + start, in, in_size < len ? in_size : size_t(len));
    } else if (mode == 1) {
      put32(out, 0);
      put64(out, in_size);
      out.insert(out.end(), in, in + in_size);
    } else {
      put32(out, 1);
      put64(out, in_size + 4);
      put32(out, uint32_t(len));
      out.insert(out.end(), in, in + in_size);
    }
  }
  out.insert(out.end(), base.begin() + long(pos), base.end());
  return out;
}

// The program's digests of the whole machine.
struct MachineDigest {
  uint32_t part[9];
  bool operator==(const MachineDigest& o) const { return std::memcmp(part, o.part, sizeof part) == 0; }
};
inline MachineDigest machine_digest(const CPUState* ctx) {
  return MachineDigest{{netplay_master_digest(ctx), netplay_av_digest(), netplay_cdrom_digest(), netplay_spu_digest(),
                        netplay_mdec_digest(), netplay_spad_digest(), netplay_dma_digest(), netplay_sio_digest(),
                        netplay_core_digest(ctx)}};
}

}  // namespace fuzz
