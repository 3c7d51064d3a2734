// Determinism digests. See state/netplay_digest.h.
#include "state/netplay_digest.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "core/cpu_state.h"
#include "core/crc32.h"
#include "core/dirty_ram.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "core/psx_icache.h"
#include "core/timers.h"
#include "devices/dma.h"
#include "devices/mdec.h"
#include "devices/sio.h"
#include "disc/cdrom.h"
#include "disc/spu.h"
#include "gpu/gpu.h"
#include "state/boot_state.h"

static_assert(std::endian::native == std::endian::little, "words are hashed as their host bytes");

namespace {

constexpr uint32_t kRamBytes = 2u * 1024u * 1024u;
constexpr uint32_t kScratchBytes = 1024;

// A scratch buffer that only grows; reused by every call.
struct Scratch {
  uint8_t* data = nullptr;
  size_t capacity = 0;
  // When realloc fails, the old block and its capacity stay valid. The contents are left over from
  // earlier use, so a caller fills the n bytes before hashing them.
  bool fit(size_t n) {
    if (n <= capacity) return true;
    void* grown = std::realloc(data, n);
    if (!grown) return false;
    data = static_cast<uint8_t*>(grown);
    capacity = n;
    return true;
  }
};

Scratch s_cdrom_scratch;
Scratch s_gpu_scratch;
Scratch s_sio_scratch;
Scratch s_sio_parts_scratch;
// Sharing works because each user turns the bytes into a CRC before it returns, and only that
// number is kept.
Scratch s_shared_scratch;  // SPU, MDEC, DMA and the serial-port fallback

int s_spu_regs_only = -1;  // -1 until the switch is read
bool s_spu_regs_only_noted = false;

// A digest is built as crc_begin, any number of crc_add steps, then crc_end. The order of the
// steps is part of the result.
inline uint32_t crc_begin() { return 0xFFFFFFFFu; }
inline uint32_t crc_add(uint32_t c, const void* p, size_t n) {
  return crc32_update(c, static_cast<const uint8_t*>(p), n);
}
inline uint32_t crc_add_u32(uint32_t c, uint32_t v) { return crc_add(c, &v, 4); }
inline uint32_t crc_end(uint32_t c) { return ~c; }

// The CRC of a device section of n bytes filled by write; 0 when empty or
// the scratch buffer cannot hold it.
uint32_t section_digest(Scratch& s, uint64_t n, void (*write)(uint8_t*)) {
  // The size stays 64 bits wide until it is compared with SIZE_MAX, so the casts below cannot cut
  // it short.
  if (n == 0 || n > SIZE_MAX || !s.fit(size_t(n))) return 0;
  write(s.data);
  return crc32_compute(s.data, size_t(n));
}

// The environment is read on first use and the answer kept. The notice appears once per process,
// even after netplay_spu_regs_only_reread.
bool spu_regs_only() {
  if (s_spu_regs_only < 0) s_spu_regs_only = netplay_spu_regs_only_parse(std::getenv("PSX_RB_SPU_DIG_REGS_ONLY"));
  if (s_spu_regs_only && !s_spu_regs_only_noted) {
    s_spu_regs_only_noted = true;
    std::fprintf(stderr,
                 "kestrovan: rb SPU digest REGS-ONLY (PSX_RB_SPU_DIG_REGS_ONLY=1 — skip SPU RAM in spu/aux)\n");
  }
  return s_spu_regs_only != 0;
}

uint32_t sio_section(Scratch& s, size_t* size) {
  const size_t n = sio_snapshot_bytes();
  *size = 0;
  if (n == 0 || !s.fit(n)) return 0;
  sio_snapshot_write(s.data);
  *size = n;
  return 1;
}

}  // namespace

// Only the exact text "1" switches it on. Null, "0", "01" and "true" all give 0.
int netplay_spu_regs_only_parse(const char* value) { return value && std::strcmp(value, "1") == 0 ? 1 : 0; }

void netplay_spu_regs_only_reread() { s_spu_regs_only = -1; }

// A null ctx still clears the output, so the caller sees zeros and not old values.
void netplay_core_digest_parts(const CPUState* ctx, CoreDigestParts* out) {
  if (!out) return;
  *out = CoreDigestParts{};
  if (!ctx) return;

  // Packed without gaps: 128 bytes of general registers, 24 of the six words below, then 128 each
  // of GTE data and control, 408 in all. Every byte is written before the CRC. Of COP0, only the
  // three registers named below are included.
  uint8_t cpu[408];
  std::memcpy(cpu, ctx->gpr, 128);
  const uint32_t mid[6] = {ctx->pc,
                           ctx->hi,
                           ctx->lo,
                           ctx->cop0[PSX_COP0_SR],
                           ctx->cop0[PSX_COP0_CAUSE],
                           ctx->cop0[PSX_COP0_EPC]};
  std::memcpy(cpu + 128, mid, sizeof mid);
  std::memcpy(cpu + 152, ctx->gte_data, 128);
  std::memcpy(cpu + 280, ctx->gte_ctrl, 128);
  out->cpu = crc32_compute(cpu, sizeof cpu);

  uint32_t c = crc_begin();
  // A local 64-bit copy makes sure that exactly eight bytes are hashed.
  const uint64_t clock = psx_cycle_count;
  c = crc_add(c, &clock, 8);
  c = crc_add_u32(c, i_stat);
  c = crc_add_u32(c, i_mask);
  c = crc_add_u32(c, interrupts_get_cycles_since_vblank());
  c = crc_add(c, g_psx_icache_tv, sizeof g_psx_icache_tv);
  out->clk = crc_end(c);

  uint8_t tim[PSX_TIMERS_SNAPSHOT_BYTES];
  boot_state_pack_timers(tim);
  out->tim = crc32_compute(tim, sizeof tim);

  const uint8_t* ram = memory_get_ram_ptr();
  out->ram = ram ? crc32_compute(ram, kRamBytes) : 0;

  c = crc_begin();
  const uint32_t words = dirty_ram_get_bitmap_word_count();
  for (uint32_t i = 0; i < words; ++i) c = crc_add_u32(c, dirty_ram_get_bitmap_word(i));
  out->dirty = crc_end(c);

  c = crc_begin();
  // Hashes the five part CRCs, not the state again, so it must come after all of them. Digests are
  // comparable only when both sides keep this order.
  for (uint32_t v : {out->cpu, out->clk, out->tim, out->ram, out->dirty}) c = crc_add_u32(c, v);
  out->core = crc_end(c);
}

uint32_t netplay_core_digest(const CPUState* ctx) {
  if (!ctx) return 0;
  CoreDigestParts p;
  netplay_core_digest_parts(ctx, &p);
  return p.core;
}

// A missing GPU section or missing VRAM is skipped, not hashed as a zero. With neither, the result
// is the inverted start value, which is 0.
uint32_t netplay_av_digest() {
  uint32_t c = crc_begin();
  const uint32_t n = gpu_snapshot_bytes();
  if (n && s_gpu_scratch.fit(n)) {
    gpu_snapshot_write(s_gpu_scratch.data);
    c = crc_add(c, s_gpu_scratch.data, n);
  }
  if (const uint16_t* vram = gpu_get_vram()) c = crc_add(c, vram, BOOT_STATE_VRAM_BYTES);
  return crc_end(c);
}

uint32_t netplay_cdrom_digest() {
  return section_digest(s_cdrom_scratch, cdrom_snapshot_bytes(), [](uint8_t* p) { cdrom_snapshot_write(p); });
}

uint32_t netplay_spu_regs_digest() {
  return section_digest(s_shared_scratch, spu_snapshot_bytes(), [](uint8_t* p) { spu_snapshot_write(p); });
}

uint32_t netplay_spu_digest() {
  // The register section enters as its four-byte CRC, and the sound RAM follows as raw bytes
  // unless the switch leaves it out. The switch changes this value and, through
  // netplay_aux_digest, the baseline one, so both sides need the same setting.
  uint32_t c = crc_add_u32(crc_begin(), netplay_spu_regs_digest());
  if (!spu_regs_only()) {
    const uint8_t* ram = spu_get_ram_ptr();
    const uint32_t n = spu_get_ram_bytes();
    if (ram && n) c = crc_add(c, ram, n);
  }
  return crc_end(c);
}

uint32_t netplay_mdec_digest() {
  return section_digest(s_shared_scratch, mdec_snapshot_bytes(), [](uint8_t* p) { mdec_snapshot_write(p); });
}

uint32_t netplay_aux_digest() {
  uint32_t c = crc_add_u32(crc_begin(), netplay_spu_digest());
  c = crc_add_u32(c, netplay_mdec_digest());
  return crc_end(c);
}

uint32_t netplay_spad_digest() {
  const uint8_t* spad = memory_get_scratchpad_ptr();
  return spad ? crc32_compute(spad, kScratchBytes) : 0;
}

uint32_t netplay_dma_digest() {
  return section_digest(s_shared_scratch, dma_snapshot_bytes(), [](uint8_t* p) { dma_snapshot_write(p); });
}

// The ends are running offsets, and each part reaches from the previous end to its own. With ends
// 10, 30, 60, 100, 120 and size 120, the parts are 10, 20, 30, 40 and 20 bytes long. Ends that do
// not fit the size leave all parts zero.
void netplay_sio_parts_of(const uint8_t* section, size_t size, const uint32_t ends[5], SioDigestParts* out) {
  *out = SioDigestParts{};
  if (!section || ends[4] != size) return;
  for (int i = 1; i < 4; ++i)
    if (ends[i] < ends[i - 1]) return;
  // Together with the ascending order checked above, this keeps all offsets inside the section and
  // the length subtractions from wrapping.
  if (ends[3] > size) return;
  out->r = crc32_compute(section, ends[0]);
  out->p = crc32_compute(section + ends[0], ends[1] - ends[0]);
  out->m = crc32_compute(section + ends[1], ends[2] - ends[1]);
  out->t = crc32_compute(section + ends[2], ends[3] - ends[2]);
  out->tail = crc32_compute(section + ends[3], size - ends[3]);
}

uint32_t netplay_sio_digest() {
  size_t size = 0;
  if (!sio_section(s_sio_scratch, &size)) return 0;
  uint32_t ends[5];
  sio_snapshot_section_ends(ends);
  // Stops at the fourth end, so a difference only in the tail does not change this digest. If the
  // ends do not match the size, the whole snapshot is hashed instead.
  if (ends[4] == size && ends[3] <= size) return crc32_compute(s_sio_scratch.data, ends[3]);
  if (!sio_section(s_shared_scratch, &size)) return 0;
  return crc32_compute(s_shared_scratch.data, size);
}

uint32_t netplay_sio_digest_parts(SioDigestParts* out) {
  size_t size = 0;
  // Without an output the result is the snapshot size, not a CRC. Otherwise it is the CRC of the
  // tail, the part netplay_sio_digest leaves out.
  if (!out) return uint32_t(sio_snapshot_bytes());
  *out = SioDigestParts{};
  if (!sio_section(s_sio_parts_scratch, &size)) return 0;
  uint32_t ends[5];
  sio_snapshot_section_ends(ends);
  netplay_sio_parts_of(s_sio_parts_scratch.data, size, ends, out);
  return out->tail;
}

// Covers devices and the scratchpad but neither the CPU nor main RAM, which belong to
// netplay_core_digest.
uint32_t netplay_baseline_ext_digest() {
  uint32_t c = crc_begin();
  c = crc_add_u32(c, netplay_aux_digest());
  c = crc_add_u32(c, netplay_cdrom_digest());
  c = crc_add_u32(c, netplay_spad_digest());
  c = crc_add_u32(c, netplay_dma_digest());
  c = crc_add_u32(c, netplay_sio_digest());
  return crc_end(c);
}

// Joins only the core and CD-ROM digests. A difference confined to the sound, MDEC, DMA,
// scratchpad or serial state does not show here.
uint32_t netplay_master_digest(const CPUState* ctx) {
  if (!ctx) return 0;
  uint32_t c = crc_add_u32(crc_begin(), netplay_core_digest(ctx));
  c = crc_add_u32(c, netplay_cdrom_digest());
  return crc_end(c);
}
