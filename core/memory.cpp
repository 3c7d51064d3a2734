// The guest memory bus. See core/memory.h for the map.
//
// Hot path: a RAM access is decided by one mask test after two flag tests
// (lockstep, data shards) and the KSEG2 compare; every hook that is off costs
// a plain flag test. Nothing allocates or locks.
#include "core/memory.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if KV_GUARDED_GUEST_MEMORY
#include <sanitizer/asan_interface.h>
#endif

#include "core/cpu_state.h"
#include "core/dirty_ram.h"
#include "core/fntrace.h"
#include "core/guest_log.h"
#include "core/interrupts.h"
#include "core/lockstep.h"
#include "core/psx_cycles.h"
#include "core/psx_devices.h"
#include "core/psx_dispatch.h"
#include "core/timers.h"
#include "core/psx_hooks.h"
#include "core/frame_counter.h"
#include "devices/dma.h"
#include "devices/mdec.h"
#include "devices/sio.h"
#include "disc/cdrom.h"
#include "disc/spu.h"
#include "gpu/gpu.h"
#include "platform/directory.h"
#include "platform/resident_memory.h"

static_assert(std::endian::native == std::endian::little, "guest memory is kept in host byte order");

uint64_t g_io_openbus_reads = 0;
uint64_t g_io_openbus_writes = 0;
uint64_t g_kseg2_ignored_reads = 0;
uint64_t g_kseg2_ignored_writes = 0;
uint64_t g_guest_store_count = 0;
uint32_t* g_psx_sr_ptr = nullptr;
#if KV_GUARDED_GUEST_MEMORY
namespace {
// Gaps of 64 KiB: an access past a region lands in poisoned memory however
// far a wrong offset or length carries it within that.
constexpr size_t kGuard = 0x10000;
struct alignas(64) GuardedGuestMemory {
  uint8_t lead[kGuard];
  uint8_t ram[0x200000];
  uint8_t after_ram[kGuard];
  uint8_t scratchpad[0x400];
  uint8_t after_scratchpad[kGuard];
  uint8_t bios_rom[0x80000];
  uint8_t after_bios_rom[kGuard];
};
GuardedGuestMemory s_guarded;
struct PoisonGaps {
  PoisonGaps() {
    ASAN_POISON_MEMORY_REGION(s_guarded.lead, kGuard);
    ASAN_POISON_MEMORY_REGION(s_guarded.after_ram, kGuard);
    ASAN_POISON_MEMORY_REGION(s_guarded.after_scratchpad, kGuard);
    ASAN_POISON_MEMORY_REGION(s_guarded.after_bios_rom, kGuard);
  }
} s_poison_gaps;
}  // namespace
uint8_t (&g_psx_ram)[0x200000] = s_guarded.ram;
uint8_t (&g_psx_bios_rom)[0x80000] = s_guarded.bios_rom;
#else
alignas(64) uint8_t g_psx_ram[0x200000];
alignas(64) uint8_t g_psx_bios_rom[0x80000];
#endif
uint64_t g_vblank_ack_count = 0;
uint64_t g_mmio_access_count = 0;
uint64_t g_shadow_mmio_hits = 0;
PsxD44Record g_d44_ring[PSX_D44_RING_SIZE];
uint64_t g_d44_seq = 0;

namespace {

constexpr uint32_t kRamSize = 0x200000;
constexpr uint32_t kRamMask = kRamSize - 1;
constexpr uint32_t kScratchBase = 0x1F800000;
constexpr uint32_t kScratchSize = 0x400;
constexpr uint32_t kBiosBase = 0x1FC00000;
constexpr uint32_t kBiosSize = 0x80000;
constexpr uint32_t kPoolSize = 0x100000;
constexpr uint32_t kModPoolBase = 0x1F000000;       // physical
constexpr uint32_t kModPoolGuest = 0x9F000000;      // guest address of byte 0
constexpr uint32_t kGpuDmaPoolLow = 0xF00000;       // low 24 bits of byte 0
constexpr uint32_t kGpuDmaPoolGuest = 0x80F00000;
constexpr uint32_t kIoBase = 0x1F801000;
constexpr uint32_t kIoEnd = 0x1F804000;
constexpr uint32_t kCacheCtrlAddr = 0xFFFE0130;
constexpr uint32_t kSrIsolateCache = 0x10000;

uint8_t (&ram)[kRamSize] = g_psx_ram;
#if KV_GUARDED_GUEST_MEMORY
uint8_t (&scratchpad)[kScratchSize] = s_guarded.scratchpad;
#else
alignas(64) uint8_t scratchpad[kScratchSize];
#endif
uint8_t (&bios_rom)[kBiosSize] = g_psx_bios_rom;
alignas(64) uint8_t mod_memory[kPoolSize];
uint32_t mod_memory_used = 0;
alignas(64) uint8_t mod_gpu_dma_memory[kPoolSize];
uint32_t mod_gpu_dma_memory_used = 0;

uint32_t mem_ctrl[16];
uint32_t ram_size_reg = 0;
uint32_t cache_ctrl = 0;
uint32_t s_bios_checksum = 0;

PsxImaskTraceRecord imask_trace[PSX_IMASK_TRACE_SIZE];
int32_t imask_trace_idx = 0;
uint32_t imask_trace_count = 0;
uint32_t imask_bit7_set_count = 0;
uint32_t imask_bit7_clear_count = 0;

int s_vesk_evcb_protect = -1;  // PSX_VESK_CARD_EVCB_PROTECT, read once
int s_ls_op_active = 0;        // a recorded bus operation is in progress

template <uint32_t N>
constexpr uint32_t width_mask() {
  return N == 4 ? 0xFFFFFFFFu : N == 2 ? 0xFFFFu : 0xFFu;
}

// Little-endian access of N bytes at offset o of an array of Size bytes (a
// power of two). An access that would run past the end wraps to the start.
template <uint32_t N, uint32_t Size>
inline uint32_t array_load(const uint8_t* base, uint32_t o) {
  if (o <= Size - N) [[likely]] {
    if constexpr (N == 4) {
      uint32_t v;
      std::memcpy(&v, base + o, 4);
      return v;
    } else if constexpr (N == 2) {
      uint16_t v;
      std::memcpy(&v, base + o, 2);
      return v;
    } else {
      return base[o];
    }
  }
  uint32_t v = 0;
  for (uint32_t i = 0; i < N; ++i) v |= uint32_t(base[(o + i) & (Size - 1)]) << (8 * i);
  return v;
}

template <uint32_t N, uint32_t Size>
inline void array_store(uint8_t* base, uint32_t o, uint32_t value) {
  if (o <= Size - N) [[likely]] {
    if constexpr (N == 4) {
      std::memcpy(base + o, &value, 4);
    } else if constexpr (N == 2) {
      uint16_t v = uint16_t(value);
      std::memcpy(base + o, &v, 2);
    } else {
      base[o] = uint8_t(value);
    }
    return;
  }
  for (uint32_t i = 0; i < N; ++i) base[(o + i) & (Size - 1)] = uint8_t(value >> (8 * i));
}

// Pool access; the caller has checked that [o, o + N) lies inside the pool.
template <uint32_t N>
inline uint32_t pool_load(const uint8_t* pool, uint32_t o) {
  uint32_t v = 0;
  std::memcpy(&v, pool + o, N);
  return v;
}

template <uint32_t N>
inline void pool_store(uint8_t* pool, uint32_t o, uint32_t value) {
  std::memcpy(pool + o, &value, N);
}

// --- I/O lanes ---------------------------------------------------------------
// A byte sits at lane 8 x (a AND 3) of its word, a halfword at 8 x (a AND 2).

template <uint32_t N>
constexpr uint32_t lane_shift(uint32_t p) {
  return N == 1 ? 8 * (p & 3) : N == 2 ? 8 * (p & 2) : 0;
}

template <uint32_t N>
constexpr uint32_t lane_mask(uint32_t p) {
  return width_mask<N>() << lane_shift<N>(p);
}

template <uint32_t N>
constexpr uint32_t lane_read(uint32_t word, uint32_t p) {
  return (word >> lane_shift<N>(p)) & width_mask<N>();
}

template <uint32_t N>
constexpr uint32_t lane_merge(uint32_t old, uint32_t p, uint32_t value) {
  const uint32_t m = lane_mask<N>(p);
  return (old & ~m) | ((value << lane_shift<N>(p)) & m);
}

uint32_t openbus_read() {
  ++g_io_openbus_reads;
  return 0;
}

void openbus_write() { ++g_io_openbus_writes; }

// Register offset within the I/O window's first page (p - 0x1F801000).
inline uint32_t io_off(uint32_t p) { return p - kIoBase; }

// I_STAT acknowledge: each of bits 0-10 inside the written lane that is
// written as 0 is cleared; everything else stays.
void interrupt_ack(uint32_t v, uint32_t m) {
  const uint32_t before = i_stat;
  i_stat ^= i_stat & ~v & m & 0x7FFu;
  if ((before & 1u) && !(i_stat & 1u)) ++g_vblank_ack_count;
  psx_irq_refresh_cause_ip2();
}

// Every guest write of I_MASK.
void interrupt_write_mask_masked(uint32_t v, uint32_t m, uint8_t width) {
  const uint32_t old = i_mask;
  uint32_t nm = ((v & m) | (old & ~m)) & 0x7FFu;
  uint8_t set = 0, cleared = 0;
  if ((old & 0x80u) && !(nm & 0x80u)) {
    if (sio_card_should_hold_imask_bit7()) {
      // A card operation is pending: keep the line enabled and pending.
      nm |= 0x80u;
      i_stat |= 0x80u;
    } else {
      cleared = 1;
    }
  } else if (!(old & 0x80u) && (nm & 0x80u)) {
    set = 1;
  }
  i_mask = nm;
  imask_trace[imask_trace_idx] = PsxImaskTraceRecord{old,    nm,      g_debug_current_func_addr,
                                                     g_debug_last_store_pc, width, set, cleared,
                                                     uint8_t(psx_get_in_exception() ? 1 : 0)};
  if (set) ++imask_bit7_set_count;
  if (cleared) ++imask_bit7_clear_count;
  ++imask_trace_count;
  imask_trace_idx = (imask_trace_idx + 1) % int32_t(PSX_IMASK_TRACE_SIZE);
  sio_card_handoff_on_imask(old, nm);
  psx_irq_refresh_cause_ip2();
}

// The source of a GP0 word stored by the CPU: the register itself, or, inside
// the BIOS routine that copies a buffer to GP0 word by word, the RAM offset of
// the word being copied (its a0 has already moved past it).
int32_t gp0_source() {
  if (g_debug_last_store_pc == 0xBFC38B1Cu && debug_cpu_ptr)
    return int32_t((debug_cpu_ptr->gpr[PSX_REG_A0] - 4) & 0x1FFFFCu);
  return int32_t(0x1F801810u);
}

// The word decode of the I/O window.
uint32_t mmio_read32(uint32_t p) {
  const uint32_t r = io_off(p);
  if (r < 0x40) return mem_ctrl[r >> 2];
  if (r < 0x60) return sio_read(p);
  if (r == 0x60) return ram_size_reg;
  if (r == 0x70) {
    sio_tick(0);
    return i_stat;
  }
  if (r == 0x74) return i_mask;
  if (r >= 0x80 && r < 0x100) return dma_read(p);
  if (r >= 0x100 && r < 0x130) return timers_read(p);
  if (r >= 0x800 && r < 0x804) return cdrom_read(p);
  if (r == 0x810) return gpu_read_gpuread();
  if (r == 0x814) return gpu_read_gpustat();
  if (r == 0x820 || r == 0x824) return mdec_read(p);
  if (r >= 0xC00 && r < 0x1000) return spu_read(p);
  if (r >= 0x1000 && r < 0x2000) return 0;  // expansion region 2
  return openbus_read();
}

uint32_t mmio_read16(uint32_t p) {
  const uint32_t r = io_off(p);
  if (r < 0x40) return lane_read<2>(mem_ctrl[r >> 2], p);
  if (r < 0x60) return sio_read(p);
  if (r >= 0x60 && r < 0x64) return lane_read<2>(ram_size_reg, p);
  if (r >= 0x70 && r < 0x73) {
    sio_tick(0);
    return lane_read<2>(i_stat, p);
  }
  if (r >= 0x74 && r < 0x77) return lane_read<2>(i_mask, p);
  if (r >= 0x80 && r < 0x100) return lane_read<2>(dma_read(p & ~3u), p);
  if (r >= 0x100 && r < 0x130) return timers_read(p);
  if (r >= 0x820 && r < 0x828) return lane_read<2>(mdec_read(p & ~3u), p);
  if (r >= 0xC00 && r < 0x1000) return spu_read(p);
  return openbus_read();
}

uint32_t mmio_read8(uint32_t p) {
  const uint32_t r = io_off(p);
  // The drive's registers first: the BIOS driver polls its flag register.
  if (r - 0x800u < 4u) return cdrom_read(p);
  if (r < 0x40) return lane_read<1>(mem_ctrl[r >> 2], p);
  if (r >= 0x40 && r < 0x50) return sio_read(p & ~3u) & 0xFFu;
  if (r >= 0x60 && r < 0x64) return lane_read<1>(ram_size_reg, p);
  if (r >= 0x70 && r < 0x74) {
    sio_tick(0);
    return lane_read<1>(i_stat, p);
  }
  if (r >= 0x74 && r < 0x78) return lane_read<1>(i_mask, p);
  if (r >= 0x80 && r < 0x100) return lane_read<1>(dma_read(p & ~3u), p);
  if (r >= 0x820 && r < 0x828) return lane_read<1>(mdec_read(p & ~3u), p);
  if (r >= 0x1000 && r < 0x2000) return 0;  // expansion region 2
  return openbus_read();
}

void mmio_write32(uint32_t p, uint32_t v) {
  const uint32_t r = io_off(p);
  if (r < 0x40) {
    mem_ctrl[r >> 2] = v;
  } else if (r < 0x60) {
    sio_write(p, v);
  } else if (r == 0x60) {
    ram_size_reg = v;
  } else if (r == 0x70) {
    interrupt_ack(v, 0xFFFFFFFFu);
  } else if (r == 0x74) {
    interrupt_write_mask_masked(v, 0xFFFFFFFFu, 32);
  } else if (r >= 0x80 && r < 0x100) {
    dma_write(p, v);
  } else if (r >= 0x100 && r < 0x130) {
    timers_write(p, v);
  } else if (r >= 0x800 && r < 0x804) {
    cdrom_write(p, v);
  } else if (r == 0x810) {
    gpu_set_gp0_source(gp0_source());
    gpu_write_gp0(v);
  } else if (r == 0x814) {
    gpu_write_gp1(v);
  } else if (r == 0x820 || r == 0x824) {
    mdec_write(p, v);
  } else if (r >= 0xC00 && r < 0x1000) {
    spu_write(p, v);
  } else if (r >= 0x1000 && r < 0x2000) {
    // expansion region 2: nothing there but the guest log's drain request
    if (p == GUEST_LOG_DRAIN_PHYS) guest_log_pump();
  } else {
    openbus_write();
  }
}

void mmio_write16(uint32_t p, uint32_t v) {
  const uint32_t r = io_off(p);
  v &= 0xFFFFu;
  if (r < 0x40) {
    mem_ctrl[r >> 2] = lane_merge<2>(mem_ctrl[r >> 2], p, v);
  } else if (r < 0x60) {
    sio_write(p, v);
  } else if (r >= 0x60 && r < 0x64) {
    ram_size_reg = lane_merge<2>(ram_size_reg, p, v);
  } else if (r >= 0x70 && r < 0x73) {
    interrupt_ack(v << lane_shift<2>(p), lane_mask<2>(p));
  } else if (r >= 0x74 && r < 0x77) {
    interrupt_write_mask_masked(v << lane_shift<2>(p), lane_mask<2>(p), 16);
  } else if (r >= 0x80 && r < 0x100) {
    dma_write_masked(p & ~3u, v << lane_shift<2>(p), lane_mask<2>(p));
  } else if (r >= 0x100 && r < 0x130) {
    timers_write(p, v);
  } else if (r >= 0x820 && r < 0x828) {
    mdec_write(p & ~3u, lane_merge<2>(mdec_read(p & ~3u), p, v));
  } else if (r >= 0xC00 && r < 0x1000) {
    spu_write(p, v);
  } else if (p == GUEST_LOG_DRAIN_PHYS) {
    guest_log_pump();
  } else {
    openbus_write();
  }
}

void mmio_write8(uint32_t p, uint32_t v) {
  const uint32_t r = io_off(p);
  v &= 0xFFu;
  if (r < 0x40) {
    mem_ctrl[r >> 2] = lane_merge<1>(mem_ctrl[r >> 2], p, v);
  } else if (r < 0x60) {
    sio_write(p & ~3u, v);
  } else if (r >= 0x60 && r < 0x64) {
    ram_size_reg = lane_merge<1>(ram_size_reg, p, v);
  } else if (r >= 0x70 && r < 0x74) {
    interrupt_ack(v << lane_shift<1>(p), lane_mask<1>(p));
  } else if (r >= 0x74 && r < 0x78) {
    interrupt_write_mask_masked(v << lane_shift<1>(p), lane_mask<1>(p), 8);
  } else if (r >= 0x80 && r < 0x100) {
    dma_write_masked(p & ~3u, v << lane_shift<1>(p), lane_mask<1>(p));
  } else if (r >= 0x100 && r < 0x130) {
    timers_write(p & ~3u, lane_merge<1>(timers_read(p & ~3u), p, v));
  } else if (r >= 0x800 && r < 0x804) {
    cdrom_write(p, v);
  } else if (r >= 0x820 && r < 0x828) {
    mdec_write(p & ~3u, lane_merge<1>(mdec_read(p & ~3u), p, v));
  } else if (r >= 0x1000 && r < 0x2000) {
    // expansion region 2: nothing there but the guest log's drain request
    if (p == GUEST_LOG_DRAIN_PHYS) guest_log_pump();
  } else {
    openbus_write();
  }
}

// Every I/O-window access: devices caught up to the current cycle first.
void io_enter() {
  psx_devices_mmio_sync();
  ++g_mmio_access_count;
  g_shadow_mmio_hits += uint32_t(g_shadow_mmio_watch);
}

// The drive's status register, its interrupt enable / flag register and
// the DMA registers only report state: reading them changes nothing a
// device distance depends on.
constexpr bool pure_device_read(uint32_t n, uint32_t p) {
  return (n == 1 && (p == kIoBase + 0x800 || p == kIoBase + 0x803)) || p - (kIoBase + 0x80) < 0x80;
}

template <uint32_t N>
uint32_t io_read(uint32_t p) {
  io_enter();
  uint32_t v;
  if constexpr (N == 4)
    v = mmio_read32(p);
  else if constexpr (N == 2)
    v = mmio_read16(p);
  else
    v = mmio_read8(p);
  // After the access: a register handler may itself run the scheduler.
  if (!pure_device_read(N, p)) psx_devices_changed();
  return v;
}

template <uint32_t N>
void io_write(uint32_t p, uint32_t v) {
  io_enter();
  if constexpr (N == 4)
    mmio_write32(p, v);
  else if constexpr (N == 2)
    mmio_write16(p, v);
  else
    mmio_write8(p, v);
  psx_devices_changed();
}

// --- RAM store path ------------------------------------------------------------

bool vesk_evcb_protect_on() {
  if (s_vesk_evcb_protect < 0) {
    const char* e = std::getenv("PSX_VESK_CARD_EVCB_PROTECT");
    s_vesk_evcb_protect = (e && e[0] == '1') ? 1 : 0;
  }
  return s_vesk_evcb_protect == 1;
}

constexpr uint32_t kZeroWordGuardPcs[] = {0x80012434, 0x800125AC, 0xBFC04E90, 0xBFC04EF0, 0xBFC05164,
                                          0xBFC0D634, 0xBFC3EEB4, 0xBFC405E4, 0xBFC40788, 0xBFC41C50};

// Guest workarounds for word stores; true when the store is dropped. Only
// reached for offsets 0-15 and for stores from the card event routine.
bool word_store_dropped(uint32_t o, uint32_t v) {
  const uint32_t pc = g_debug_last_store_pc;
  if (o <= 0xF && pc == 0xBFC10A00u) return fntrace_is_game_started() != 0;
  if (o == 0) {
    for (uint32_t g : kZeroWordGuardPcs)
      if (pc == g) return fntrace_is_game_started() != 0;
  }
  // The card event routine writing 0x2000 over the status of a memory-card
  // event control block that is still busy (0x4000).
  if (pc != 0xBFC117E4u || v != 0x2000u || o <= 3 || o + 8 > 0x1FFFFF) return false;
  if (!fntrace_is_game_started() || !vesk_evcb_protect_on()) return false;
  if (array_load<4, kRamSize>(ram, o) != 0x4000u) return false;
  if (array_load<4, kRamSize>(ram, o - 4) != 0xF0000011u) return false;
  if (array_load<4, kRamSize>(ram, o + 8) != 0x2000u) return false;
  const uint32_t kind = array_load<4, kRamSize>(ram, o + 4);
  return kind == 0x4 || kind == 0x100 || kind == 0x200 || kind == 0x2000 || kind == 0x8000;
}

void d44_record(uint32_t v) {
  PsxD44Record& r = g_d44_ring[g_d44_seq & (PSX_D44_RING_SIZE - 1)];
  r = PsxD44Record{g_d44_seq,           v,
                   array_load<4, kRamSize>(ram, 0x79D44),
                   g_debug_last_store_pc, uint32_t(g_dma_exec_depth),
                   uint32_t(g_dma_cur_ch),      g_dma_cur_madr,
                   g_dma_cur_bcr,       uint32_t(s_frame_count)};
  ++g_d44_seq;
}

// The parity trace and the card data-write trace, out of line so the plain
// store stays short.
template <uint32_t N>
[[gnu::noinline, gnu::cold]] void ram_store_traced(uint32_t o, uint32_t v) {
  const uint32_t pc = (g_dma_exec_depth > 0 && g_dma_initiator_pc) ? g_dma_initiator_pc : g_debug_last_store_pc;
  psx_hook_parity_note_write(o, N, pc);
  card_data_writes_check(o, v, N);
}

template <uint32_t N>
void ram_store(uint32_t o, uint32_t v) {
  v &= width_mask<N>();
  if constexpr (N == 4) {
    if (o <= 0xF || g_debug_last_store_pc == 0xBFC117E4u) [[unlikely]] {
      if (word_store_dropped(o, v)) return;
    }
    if (o == 0x79D44) [[unlikely]]
      d44_record(v);
  }
  // The parity trace and the card data-write trace act only while armed: one
  // test covers both.
  if (g_parity_trace_armed | g_card_data_writes_armed) [[unlikely]]
    ram_store_traced<N>(o, v);
  dirty_ram_note_store(o, N, v);
  array_store<N, kRamSize>(ram, o, v);
}

// --- Raw decode ----------------------------------------------------------------

// Everything but RAM, in the decode's fixed order.
template <uint32_t N>
uint32_t read_other(uint32_t a) {
  // The drive's registers straight to the I/O path (their low 24 bits are
  // never in the GPU-DMA pool).
  if (N == 1 && ((a & 0x1FFFFFFCu) == kIoBase + 0x800)) return io_read<1>(a & 0x1FFFFFFFu);
  const uint32_t low = a & 0xFFFFFFu;
  if (low >= kGpuDmaPoolLow) {
    const uint32_t o = low - kGpuDmaPoolLow;
    if (o + N <= mod_gpu_dma_memory_used) return pool_load<N>(mod_gpu_dma_memory, o);
  }
  const uint32_t p = a & 0x1FFFFFFFu;
  if (p < kModPoolBase) return 0;
  if (p < kScratchBase) {
    const uint32_t o = p - kModPoolBase;
    if (o + N <= mod_memory_used) return pool_load<N>(mod_memory, o);
    return 0xFFFFFFFFu;  // expansion region 1
  }
  if (p < kScratchBase + kScratchSize) return array_load<N, kScratchSize>(scratchpad, p - kScratchBase);
  if (p >= kIoBase && p < kIoEnd) return io_read<N>(p);
  if (p >= kBiosBase && p < kBiosBase + kBiosSize) return array_load<N, kBiosSize>(bios_rom, p - kBiosBase);
  return 0;
}

template <uint32_t N>
void write_other(uint32_t a, uint32_t v) {
  const uint32_t low = a & 0xFFFFFFu;
  if (low >= kGpuDmaPoolLow) {
    const uint32_t o = low - kGpuDmaPoolLow;
    if (o + N <= mod_gpu_dma_memory_used) {
      pool_store<N>(mod_gpu_dma_memory, o, v);
      return;
    }
  }
  const uint32_t p = a & 0x1FFFFFFFu;
  if (p < kModPoolBase) return;
  if (p < kScratchBase) {
    const uint32_t o = p - kModPoolBase;
    if (o + N <= mod_memory_used) pool_store<N>(mod_memory, o, v);
    return;
  }
  if (p < kScratchBase + kScratchSize) {
    const uint32_t o = p - kScratchBase;
    v &= width_mask<N>();
    array_store<N, kScratchSize>(scratchpad, o, v);
    return;
  }
  if (p >= kIoBase && p < kIoEnd) io_write<N>(p, v);
  // The ROM and everything else ignore stores.
}

template <uint32_t N>
inline uint32_t raw_read(uint32_t a) {
  if ((a & 0x1F800000u) == 0) [[likely]] {
    const uint32_t o = a & kRamMask;
    const uint32_t v = array_load<N, kRamSize>(ram, o);
    if constexpr (N == 4) {
      if (g_ram_read_watch_active) [[unlikely]]
        psx_hook_debug_trace_ram_read_watch(o, v);
    }
    return v;
  }
  return read_other<N>(a);
}

template <uint32_t N>
inline void raw_write(uint32_t a, uint32_t v) {
  if ((a & 0x1F800000u) == 0) [[likely]] {
    ram_store<N>(a & kRamMask, v);
    return;
  }
  write_other<N>(a, v);
}

// --- The accessors -------------------------------------------------------------

inline bool cache_isolated() { return g_psx_sr_ptr && (*g_psx_sr_ptr & kSrIsolateCache); }

// The access itself (step 5): KSEG2, cache isolation, then the raw decode.
template <uint32_t N>
inline uint32_t access_read(uint32_t addr) {
  if (addr > 0xBFFFFFFFu) [[unlikely]] {
    if (N == 4 && addr == kCacheCtrlAddr) return cache_ctrl;
    ++g_kseg2_ignored_reads;
    return 0;
  }
  return raw_read<N>(addr);
}

template <uint32_t N>
inline void access_write(uint32_t addr, uint32_t v) {
  ++g_guest_store_count;
  if constexpr (N == 4) {
    if (addr > 0xBFFFFFFFu) [[unlikely]] {
      if (addr == kCacheCtrlAddr)
        cache_ctrl = v;
      else
        ++g_kseg2_ignored_writes;
      return;
    }
    if (cache_isolated()) [[unlikely]]
      return;
  } else {
    if (cache_isolated()) [[unlikely]]
      return;
    if (addr > 0xBFFFFFFFu) [[unlikely]] {
      ++g_kseg2_ignored_writes;
      return;
    }
  }
  raw_write<N>(addr, v);
}

// Lockstep and data-shard handling around the access.
template <uint32_t N>
[[gnu::noinline]] uint32_t read_hooked(uint32_t addr) {
  if (g_ls_mode == 2) return ls_read_hook(addr, N, 0);
  if (N != 1 && g_ds_recording && g_dma_exec_depth == 0 && !psx_get_in_exception()) psx_hook_ds_note_read(addr, N);
  if (g_ls_mode == 1 && !s_ls_op_active && g_ls_suppress_record == 0 && g_dma_exec_depth <= 0) {
    s_ls_op_active = 1;
    const uint32_t v = access_read<N>(addr);
    s_ls_op_active = 0;
    if (!psx_get_in_exception()) ls_read_hook(addr, N, v);
    return v;
  }
  return access_read<N>(addr);
}

template <uint32_t N>
[[gnu::noinline]] void write_hooked(uint32_t addr, uint32_t v) {
  if (g_ls_mode == 2) {
    ls_write_hook(addr, N, v & width_mask<N>());
    return;
  }
  if (N != 1 && g_ds_recording) {
    if (g_dma_exec_depth > 0)
      psx_hook_ds_note_dma_write();
    else if (!psx_get_in_exception())
      psx_hook_ds_note_write(addr, N);
  }
  if (g_ls_mode == 1 && !s_ls_op_active && g_ls_suppress_record == 0 && g_dma_exec_depth <= 0) {
    s_ls_op_active = 1;
    if (!psx_get_in_exception()) ls_write_hook(addr, N, v & width_mask<N>());
    access_write<N>(addr, v);
    s_ls_op_active = 0;
    return;
  }
  access_write<N>(addr, v);
}

template <uint32_t N>
inline uint32_t bus_read(uint32_t addr) {
  if ((g_ls_mode | g_ds_recording) != 0) [[unlikely]]
    return read_hooked<N>(addr);
  return access_read<N>(addr);
}

template <uint32_t N>
inline void bus_write(uint32_t addr, uint32_t v) {
  // A running native overlay module's cycles reach the clock before the store.
  if (g_overlay_flush_pending_cycles) [[unlikely]]
    g_overlay_flush_pending_cycles();
  if ((g_ls_mode | g_ds_recording) != 0) [[unlikely]] {
    write_hooked<N>(addr, v);
    return;
  }
  access_write<N>(addr, v);
}

// --- Mod pools -----------------------------------------------------------------

uint32_t pool_alloc(uint8_t* pool, uint32_t& used, uint32_t guest_base, uint32_t len, uint32_t align) {
  if (len == 0) return 0;
  if (align == 0) align = 1;
  if ((align & (align - 1)) != 0 || align > 4096) return 0;
  const uint32_t pos = (used + align - 1) & ~(align - 1);
  if (pos > kPoolSize || kPoolSize - pos < len) return 0;
  std::memset(pool + pos, 0, len);
  used = pos + len;
  return guest_base + pos;
}

}  // namespace

uint32_t psx_read_word(uint32_t addr) { return bus_read<4>(addr); }
uint32_t psx_read_half(uint32_t addr) { return bus_read<2>(addr); }
uint32_t psx_read_byte(uint32_t addr) { return bus_read<1>(addr); }
void psx_write_word(uint32_t addr, uint32_t value) { bus_write<4>(addr, value); }
void psx_write_half(uint32_t addr, uint32_t value) { bus_write<2>(addr, value); }
void psx_write_byte(uint32_t addr, uint32_t value) { bus_write<1>(addr, value); }

uint32_t psx_guest_read_word(uint32_t addr) { return bus_read<4>(addr); }
uint32_t psx_guest_read_half(uint32_t addr) { return bus_read<2>(addr); }
uint32_t psx_guest_read_byte(uint32_t addr) { return bus_read<1>(addr); }

uint32_t psx_read_word_raw(uint32_t addr) { return raw_read<4>(addr); }
uint32_t psx_read_half_raw(uint32_t addr) { return raw_read<2>(addr); }
uint32_t psx_read_byte_raw(uint32_t addr) { return raw_read<1>(addr); }
void psx_write_word_raw(uint32_t addr, uint32_t value) { raw_write<4>(addr, value); }
void psx_write_half_raw(uint32_t addr, uint32_t value) { raw_write<2>(addr, value); }
void psx_write_byte_raw(uint32_t addr, uint32_t value) { raw_write<1>(addr, value); }

void memory_init(const char* bios_path) {
  platform::zero_resident(ram, sizeof ram);
  std::memset(scratchpad, 0, sizeof scratchpad);
  ram_size_reg = 0;
  std::memset(mem_ctrl, 0, sizeof mem_ctrl);
  i_stat = 0;
  i_mask = 0;
  dirty_ram_reset_for_boot();
  psx_kernel_bless_reset_for_boot();
  guest_log_reset();

  const char* path = bios_path ? bios_path : "";
  std::FILE* f = platform::open_regular_file(path);
  if (!f) {
    std::fprintf(stderr, "FATAL: cannot open BIOS file: %s\n", path);
    std::exit(1);
  }
  const size_t n = std::fread(bios_rom, 1, kBiosSize, f);
  std::fclose(f);
  if (n < kBiosSize) {
    std::fprintf(stderr, "FATAL: BIOS file %s is %zu bytes (expected %d)\n", path, n, int(kBiosSize));
    std::exit(1);
  }
  uint32_t sum = 0;
  for (uint32_t o = 0; o < kBiosSize; o += 4) sum += array_load<4, kBiosSize>(bios_rom, o);
  s_bios_checksum = sum;
}

uint32_t memory_get_bios_checksum() { return s_bios_checksum; }

uint8_t* memory_get_ram_ptr() { return ram; }
uint8_t* memory_get_scratchpad_ptr() { return scratchpad; }
void memory_clear_low_boot_scratch() { std::memset(ram, 0, 16); }
void memory_set_sr_ptr(uint32_t* sr) { g_psx_sr_ptr = sr; }
uint32_t memory_get_sr() { return g_psx_sr_ptr ? *g_psx_sr_ptr : 0; }

uint32_t psx_mod_memory_alloc(uint32_t len, uint32_t align) {
  return pool_alloc(mod_memory, mod_memory_used, kModPoolGuest, len, align);
}

uint32_t psx_mod_gpu_dma_memory_alloc(uint32_t len, uint32_t align) {
  return pool_alloc(mod_gpu_dma_memory, mod_gpu_dma_memory_used, kGpuDmaPoolGuest, len, align);
}

uint32_t psx_mod_gpu_dma_resolve_address(uint32_t addr) {
  const uint32_t x = addr & 0xFFFFFCu;
  if (x >= kGpuDmaPoolLow && x - kGpuDmaPoolLow + 4 <= mod_gpu_dma_memory_used) return x;
  return addr & 0x1FFFFCu;
}

uint32_t memory_get_imask_bit7_set_count() { return imask_bit7_set_count; }
uint32_t memory_get_imask_bit7_clear_count() { return imask_bit7_clear_count; }

const PsxImaskTraceRecord* memory_get_imask_trace(int32_t* out_idx, uint32_t* out_count) {
  if (out_idx) *out_idx = imask_trace_idx;
  if (out_count) *out_count = imask_trace_count;
  return imask_trace;
}
