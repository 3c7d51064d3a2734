// The machine-state container. See state/boot_state.h.
#include "state/boot_state.h"

#include <zlib.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/cpu_state.h"
#include "core/crc32.h"
#include "core/dirty_ram.h"
#include "core/interpreter.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "core/psx_icache.h"
#include "core/timers.h"
#include "devices/dma.h"
#include "devices/gte.h"
#include "devices/mdec.h"
#include "devices/sio.h"
#include "disc/cdrom.h"
#include "disc/spu.h"
#include "generated/codegen_fingerprint.h"
#include "gpu/gpu.h"
#include "gpu/gpu_vram_dirty.h"
#include "render/gpu_render.h"
#include "platform/atomic_file.h"
#include "platform/directory.h"
#include "core/psx_state_stream.h"

// The VRAM pixels are also written straight from memory, as 16-bit host words, so a big-endian
// host would have to convert them as well as the CPU words.
static_assert(std::endian::native == std::endian::little, "the CPU section is copied as host words");

namespace {

constexpr uint32_t kRamBytes = 2u * 1024u * 1024u;
constexpr uint32_t kScratchBytes = 1024;
constexpr uint32_t kVramPixels = 1024u * 512u;
// First allocations of the two in-memory forms. A raw state holds at least 2 MiB of RAM and 1 MiB
// of VRAM (1024 x 512 pixels of 2 bytes), hence the larger start; bs_write doubles either one when
// it proves too small.
constexpr uint64_t kHeapStartCompressed = 2ull << 20;
constexpr uint64_t kHeapStartRaw = 5ull << 20;
// First capacity bs_write gives a memory sink that arrives without a buffer.
constexpr uint64_t kHeapGrowFrom = 256ull << 10;
// Everything one load may inflate, all sections together: far above what a
// machine state holds, low enough that a hostile file cannot exhaust memory.
constexpr uint64_t kMaxInflatedTotal = 2 * BOOT_STATE_MAX_BYTES;

// The VRAM picture as last saved through the mirror or loaded. It lets a raw save copy just the
// rows marked dirty since then, which holds only while the marks are cleared together with an
// update of this copy; clearing them alone would leave stale rows in later states.
uint16_t s_vram_mirror[kVramPixels];
int s_vram_mirror_valid = 0;
// What the last reported VRAM section cost: the number of dirty rows, or 512 when the marks were
// not used, and whether only those rows were copied. The mirror logic never reads them back to
// decide anything.
uint32_t s_last_vram_dirty_rows = 0;
int s_last_vram_incremental = 0;

// The armed capture request. An empty path means that none is armed; the checksum and entry pc
// have meaning only beside a path.
char s_capture_path[512] = {};
uint32_t s_capture_checksum = 0;
uint32_t s_capture_entry_pc = 0;

// Compression scratch, reused across saves (main thread only).
std::vector<uint8_t> s_deflate_scratch;

// Low byte first whatever the alignment of p: 0x01020304 is stored as 04 03 02 01.
inline void put_u32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// Assembled from bytes because a payload starts wherever the previous section ended, which after a
// compressed one can be any offset; reading through a uint32_t pointer there would be misaligned.
inline uint32_t get_u32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline uint64_t get_u64(const uint8_t* p) { return uint64_t(get_u32(p)) | uint64_t(get_u32(p + 4)) << 32; }

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// A device section: asks for its size, lets the device fill a buffer of
// that size (one byte when empty) and writes it.
int write_module_section(BootStateSink* sink, uint32_t type, uint64_t (*bytes)(), void (*write)(uint8_t*)) {
  const uint64_t n = bytes();
  // calloc of 0 bytes may return null, which would pass for a failure, hence the minimum of one.
  // The zero fill keeps a byte the device skips from carrying old heap contents into the state.
  uint8_t* buf = static_cast<uint8_t*>(std::calloc(n ? n : 1, 1));
  if (!buf) return 0;
  write(buf);
  const int ok = write_section(sink, type, buf, n);
  std::free(buf);
  return ok;
}

// The CPU section: the context's words, then its timing. A value waiting in
// the interpreter's load latch is stored in its register: every poll point
// a state is taken at commits the latch before the code at the resume pc
// runs, and a load resumes there with the latch empty.
void write_cpu(const CPUState* ctx, uint8_t (&out)[BOOT_STATE_CPU_BYTES]) {
  // Works on a copy, so that taking a state neither changes the running context nor empties the
  // latch. Register 0 is left out because it always reads as zero on this CPU.
  CPUState words = *ctx;
  if (g_ld_pend_armed && g_ld_pend_rt != 0 && g_ld_pend_rt < 32) words.gpr[g_ld_pend_rt] = g_ld_pend_val;
  // The start of CPUState is copied as it lies in memory, so the order and size of its leading
  // fields are part of the file format. The timing values follow one by one, and read_cpu_timing
  // must read them in this same order.
  std::memcpy(out, &words, PSX_CPU_SECTION_BYTES);
  PstStream s = pst_stream(out + PSX_CPU_SECTION_BYTES, BOOT_STATE_CPU_BYTES - PSX_CPU_SECTION_BYTES);
  pst_w_u64(&s, ctx->muldiv_ready_cycle);
  pst_w_u64(&s, ctx->gte_ready_cycle);
  pst_w_bytes(&s, ctx->delay, sizeof ctx->delay);
  const uint8_t regs[3] = {ctx->slot, ctx->prev_slot, ctx->pending_load_reg};
  pst_w_bytes(&s, regs, 3);
  pst_w_u32(&s, uint32_t(ctx->pending_latency));
}

// Sinks of the undo copy a load takes: raw, full VRAM, and they leave the
// mirror and its reports alone.
struct SinkMode {
  bool backup = false;
};

// Chooses between two sources. A raw sink that uses the mirror, with row tracking on, brings the
// mirror up to date and writes that; any other sink reads the whole of VRAM through the renderer
// into a temporary buffer.
int write_vram_section(BootStateSink* sink, const SinkMode& mode) {
  if (sink->raw && sink->use_mirror && gpu_vram_dirty_tracking()) {
    const uint32_t rows = uint32_t(gpu_vram_dirty_row_count());
    s_last_vram_dirty_rows = rows;
    if (const uint16_t* vram = gpu_get_vram()) {
      // Without a valid mirror the marks say nothing about the rows it lacks, so everything is
      // copied. With all 512 rows dirty, one copy does the same work as walking the mask.
      if (!s_vram_mirror_valid || rows > 511) {
        std::memcpy(s_vram_mirror, vram, BOOT_STATE_VRAM_BYTES);
        s_vram_mirror_valid = 1;
        s_last_vram_incremental = 0;
      } else {
        const uint64_t* mask = gpu_vram_dirty_mask();
        for (uint32_t w = 0; w < 8; ++w) {
          // Visits the set bits from the lowest up, m &= m - 1 clearing the one just handled. Bit
          // 5 of word 2 is row 2 * 64 + 5 = 133, whose pixels start at 133 * 1024 = 136192.
          for (uint64_t m = mask[w]; m; m &= m - 1) {
            const uint32_t row = w * 64 + uint32_t(std::countr_zero(m));
            std::memcpy(s_vram_mirror + row * 1024, vram + row * 1024, BOOT_STATE_VRAM_ROW_BYTES);
          }
        }
        s_last_vram_incremental = 1;
      }
      // Optional cross-check of the mirror against a full read from the renderer. On a difference,
      // such as a row that changed without being marked, the renderer's picture replaces the
      // mirror and the report becomes that of a full copy.
      if (gpu_vram_dirty_verify_enabled()) {
        std::vector<uint16_t> back(kVramPixels);
        gr_vram_transfer_out(0, 0, 1024, 512, back.data());
        if (std::memcmp(back.data(), s_vram_mirror, BOOT_STATE_VRAM_BYTES) != 0) {
          std::fprintf(stderr, "kestrovan: VRAM dirty VERIFY FAIL dirty_rows=%u incr=%d — forcing full mirror\n",
                       rows, s_last_vram_incremental);
          std::memcpy(s_vram_mirror, back.data(), BOOT_STATE_VRAM_BYTES);
          s_last_vram_dirty_rows = 512;
          s_last_vram_incremental = 0;
        }
      }
    } else {
      // With no direct VRAM pointer the rows cannot be copied singly, so the renderer fills the
      // whole mirror and the save is reported as 512 rows.
      gr_vram_transfer_out(0, 0, 1024, 512, s_vram_mirror);
      s_vram_mirror_valid = 1;
      s_last_vram_dirty_rows = 512;
      s_last_vram_incremental = 0;
    }
    // Cleared once the mirror holds the marked rows. Should the write below fail, mirror and marks
    // still agree, and the next save loses nothing.
    gpu_vram_dirty_clear();
    return write_section(sink, BS_SECTION_VRAM, s_vram_mirror, BOOT_STATE_VRAM_BYTES);
  }
  // This path touches neither the mirror nor the dirty marks, so a later save through the mirror
  // still finds the rows it has to copy.
  std::vector<uint16_t> tmp;
  try {
    tmp.resize(kVramPixels);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  gr_vram_transfer_out(0, 0, 1024, 512, tmp.data());
  if (!mode.backup) {
    s_last_vram_dirty_rows = 512;
    s_last_vram_incremental = 0;
  }
  return write_section(sink, BS_SECTION_VRAM, tmp.data(), BOOT_STATE_VRAM_BYTES);
}

// Writes the header, the sections and, when asked, the trailer. The order here becomes the order
// in which a load applies the sections. It stops at the first failure with the earlier bytes left
// in the sink; save_heap and boot_state_save then discard them.
int save_to(BootStateSink* sink, const CPUState* ctx, uint32_t bios_checksum, uint32_t entry_pc,
            const SinkMode& mode) {
  if (!sink || !ctx) return 0;
  // The machine as every poll point leaves it, the pending batch committed
  // before any section is taken (committing it may advance the devices).
  psx_cyc_batch_flush();
  // The running CRC starts at all ones and is inverted when the trailer is written, the usual
  // CRC-32 convention, so that read_sections can compare it with a single crc32_compute over the
  // same bytes.
  sink->crc = 0xFFFFFFFFu;
  uint8_t hdr[BOOT_STATE_HEADER_BYTES];
  // Nine 32-bit words, 36 bytes in all. The section count is word 7, at byte 28, where
  // read_sections fetches it; the count is a constant, so a section added or dropped below must
  // change it too.
  const uint32_t h[9] = {BOOT_STATE_MAGIC,       BOOT_STATE_VERSION,       bios_checksum,
                         entry_pc,               boot_state_codegen_hash(), BOOT_STATE_ABI_TAG,
                         BOOT_STATE_CODEGEN_VER, BOOT_STATE_SECTION_COUNT, 0};
  for (int i = 0; i < 9; ++i) put_u32(hdr + 4 * i, h[i]);
  if (!bs_write(sink, hdr, sizeof hdr)) return 0;

  uint8_t cpu[BOOT_STATE_CPU_BYTES];
  write_cpu(ctx, cpu);
  if (!write_section(sink, BS_SECTION_CPU, cpu, sizeof cpu)) return 0;

  const uint8_t* ram = memory_get_ram_ptr();
  const uint8_t* spad = memory_get_scratchpad_ptr();
  if (!ram || !spad) return 0;
  if (!write_section(sink, BS_SECTION_RAM, ram, kRamBytes)) return 0;
  if (!write_section(sink, BS_SECTION_SCRATCHPAD, spad, kScratchBytes)) return 0;

  // The third word, the cycles since the last vblank, does not exist in the older form of this
  // section; a load then sets it to 0.
  uint8_t irq[BOOT_STATE_INTERRUPTS_BYTES];
  put_u32(irq, i_stat);
  put_u32(irq + 4, i_mask);
  put_u32(irq + 8, interrupts_get_cycles_since_vblank());
  if (!write_section(sink, BS_SECTION_INTERRUPTS, irq, sizeof irq)) return 0;

  uint8_t tim[PSX_TIMERS_SNAPSHOT_BYTES];
  boot_state_pack_timers(tim);
  if (!write_section(sink, BS_SECTION_TIMERS, tim, sizeof tim)) return 0;

  uint8_t clk[BOOT_STATE_CLOCK_BYTES];
  // Taken in one call so that the three values belong together; clock_horizon finds them again at
  // offsets 0, 8 and 16.
  const PsxClockHorizon horizon = psx_cycles_horizon();
  PstStream cs = pst_stream(clk, sizeof clk);
  pst_w_u64(&cs, horizon.clock);
  pst_w_u64(&cs, horizon.synced);
  pst_w_u64(&cs, horizon.next_service);
  if (!write_section(sink, BS_SECTION_CLOCK, clk, sizeof clk)) return 0;

  // Lambdas without captures convert to the plain function pointers write_module_section takes,
  // and bring the devices' size types to 64 bits.
  if (!write_module_section(
          sink, BS_SECTION_GPU, [] { return uint64_t(gpu_snapshot_bytes()); },
          [](uint8_t* p) { gpu_snapshot_write(p); }))
    return 0;
  if (!write_vram_section(sink, mode)) return 0;
  if (!write_module_section(
          sink, BS_SECTION_SPU, [] { return uint64_t(spu_snapshot_bytes()); },
          [](uint8_t* p) { spu_snapshot_write(p); }))
    return 0;
  const uint8_t* spu_ram = spu_get_ram_ptr();
  const uint32_t spu_ram_bytes = spu_get_ram_bytes();
  // A null pointer is an error only when there should be bytes behind it. With a size of 0 the
  // empty section is still written, since the header has already promised a fixed number of
  // sections.
  if (!spu_ram && spu_ram_bytes) return 0;
  if (!write_section(sink, BS_SECTION_SPU_RAM, spu_ram, spu_ram_bytes)) return 0;
  if (!write_module_section(
          sink, BS_SECTION_CDROM, [] { return uint64_t(cdrom_snapshot_bytes()); },
          [](uint8_t* p) { cdrom_snapshot_write(p); }))
    return 0;
  if (!write_module_section(
          sink, BS_SECTION_DMA, [] { return uint64_t(dma_snapshot_bytes()); },
          [](uint8_t* p) { dma_snapshot_write(p); }))
    return 0;
  if (!write_module_section(
          sink, BS_SECTION_SIO, [] { return uint64_t(sio_snapshot_bytes()); },
          [](uint8_t* p) { sio_snapshot_write(p); }))
    return 0;
  if (!write_module_section(
          sink, BS_SECTION_MDEC, [] { return uint64_t(mdec_snapshot_bytes()); },
          [](uint8_t* p) { mdec_snapshot_write(p); }))
    return 0;

  uint8_t icache[BOOT_STATE_ICACHE_BYTES];
  PstStream is = pst_stream(icache, sizeof icache);
  for (uint32_t i = 0; i < PSX_ICACHE_WORDS; ++i) pst_w_u32(&is, g_psx_icache_tv[i]);
  if (!write_section(sink, BS_SECTION_ICACHE, icache, sizeof icache)) return 0;

  // The word count comes from the map itself; the loader accepts any multiple of four bytes and
  // takes at most 16 words.
  const uint32_t words = dirty_ram_get_bitmap_word_count();
  std::vector<uint8_t> dirty(size_t(words) * 4);
  PstStream ds = pst_stream(dirty.data(), dirty.size());
  for (uint32_t i = 0; i < words; ++i) pst_w_u32(&ds, dirty_ram_get_bitmap_word(i));
  if (!write_section(sink, BS_SECTION_DIRTY_MAP, dirty.data(), dirty.size())) return 0;

  // The checksum covers everything from the first header byte to the end of the last section.
  // Sinks without a trailer skip both these bytes and the cost of the running CRC.
  if (sink->with_trailer) {
    uint8_t tr[BOOT_STATE_TRAILER_BYTES];
    put_u32(tr, BOOT_STATE_TRAILER_TAG);
    put_u32(tr + 4, ~sink->crc);
    sink->with_trailer = 0;  // the trailer is not part of its own checksum
    const int ok = bs_write(sink, tr, sizeof tr);
    sink->with_trailer = 1;
    if (!ok) return 0;
  }
  return 1;
}

// On success the caller owns *out, a malloc block to be released with free. On failure the outputs
// stay null and 0. The block may be larger than *out_len, which counts just the bytes written.
int save_heap(const CPUState* ctx, uint32_t bios_checksum, uint32_t entry_pc, uint8_t** out, size_t* out_len,
              bool raw, const SinkMode& mode) {
  if (!out || !out_len) return 0;
  *out = nullptr;
  *out_len = 0;
  BootStateSink sink;
  sink.raw = raw ? 1 : 0;
  // The undo copy is raw too but must not use the mirror: doing so would clear the dirty marks and
  // replace the reported figures of the last real save.
  sink.use_mirror = raw && !mode.backup ? 1 : 0;
  sink.with_trailer = raw ? 0 : 1;
  sink.capacity = raw ? kHeapStartRaw : kHeapStartCompressed;
  sink.data = static_cast<uint8_t*>(std::malloc(sink.capacity));
  if (!sink.data) return 0;
  if (!save_to(&sink, ctx, bios_checksum, entry_pc, mode)) {
    std::free(sink.data);
    return 0;
  }
  *out = sink.data;
  *out_len = size_t(sink.used);
  return 1;
}

// ---- Reading ------------------------------------------------------------------

// One section as the walk found it, inflated when it was compressed.
struct Section {
  uint32_t type = 0;
  // Points into the caller's buffer for a stored section and into owned for an inflated one. The
  // buffer therefore has to outlive the Section, and a copied Section would still point at the
  // bytes of its source.
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  size_t order = 0;           // position in the file
  std::vector<uint8_t> owned;  // the inflated bytes
  bool present = false;
};

// The clock section's horizon; the older form's devices synced at the clock.
PsxClockHorizon clock_horizon(const Section& s) {
  const uint64_t clock = get_u64(s.data);
  // An 8-byte section holds the clock alone. A clock of 5000 then gives a horizon of {5000, 5000,
  // 0}.
  if (s.size < BOOT_STATE_CLOCK_BYTES) return PsxClockHorizon{clock, clock, 0};
  return PsxClockHorizon{clock, get_u64(s.data + 8), get_u64(s.data + 16)};
}

// The CPU section's timing part, read into the timing fields of `t`; false
// when a value lies outside what the CPU leaves: a tracker index past the
// sink, a latency past a byte, a readiness more than a thousand cycles past
// the clock (which the next multiplier or GTE read would wait out).
bool read_cpu_timing(const Section& s, uint64_t clock, CPUState* t) {
  // The subtraction needs a section at least as long as the plain CPU words; both callers test for
  // the full new size before they come here.
  PstStream r = pst_reader(s.data + PSX_CPU_SECTION_BYTES, size_t(s.size) - PSX_CPU_SECTION_BYTES);
  uint8_t regs[3] = {};
  uint32_t latency = 0;
  // Two values land in *t before the range checks run, so after a false return *t is partly
  // filled. Both callers pass a scratch CPUState and not the live context.
  if (!pst_r_u64(&r, &t->muldiv_ready_cycle) || !pst_r_u64(&r, &t->gte_ready_cycle) ||
      !pst_r_bytes(&r, t->delay, sizeof t->delay) || !pst_r_bytes(&r, regs, 3) || !pst_r_u32(&r, &latency))
    return false;
  // With the clock at 10000 a readiness of 11024 is accepted and 11025 refused. Values behind the
  // clock pass, as the result is then simply ready.
  constexpr uint64_t kMaxWait = 1024;
  if (regs[0] > PSX_NO_REG || regs[1] > PSX_NO_REG || regs[2] > PSX_NO_REG || latency > 0xFF ||
      t->muldiv_ready_cycle > clock + kMaxWait || t->gte_ready_cycle > clock + kMaxWait)
    return false;
  t->slot = regs[0];
  t->prev_slot = regs[1];
  t->pending_load_reg = regs[2];
  t->pending_latency = int32_t(latency);
  return true;
}

// Milliseconds spent per stage of one load, for the line printed at its end. inflate also includes
// the size checks; the others are summed by apply_section.
struct Timing {
  double inflate = 0, ram = 0, vram = 0, spuram = 0, other = 0;
};

void reject(const char* why) { std::fprintf(stderr, "boot_state: reject — %s\n", why); }

// Whether a section of this type may have this size; device sections are
// judged by their readers.
bool fixed_size_ok(uint32_t type, uint64_t size) {
  switch (type) {
    case BS_SECTION_CPU: return size == BOOT_STATE_CPU_BYTES || size == BOOT_STATE_CPU_OLD_BYTES;
    case BS_SECTION_RAM: return size == kRamBytes;
    case BS_SECTION_SCRATCHPAD: return size == kScratchBytes;
    case BS_SECTION_INTERRUPTS:
      return size == BOOT_STATE_INTERRUPTS_BYTES || size == BOOT_STATE_INTERRUPTS_OLD_BYTES;
    case BS_SECTION_TIMERS: return size == PSX_TIMERS_SNAPSHOT_BYTES;
    case BS_SECTION_CLOCK: return size == BOOT_STATE_CLOCK_BYTES || size == BOOT_STATE_CLOCK_OLD_BYTES;
    case BS_SECTION_VRAM: return size == BOOT_STATE_VRAM_BYTES;
    // Compared with the sound RAM of the running machine, and the pointer is tested here because
    // apply_section copies to it without asking again.
    case BS_SECTION_SPU_RAM: return size == spu_get_ram_bytes() && (size == 0 || spu_get_ram_ptr());
    case BS_SECTION_DIRTY_MAP: return size % 4 == 0;
    case BS_SECTION_ICACHE: return size == BOOT_STATE_ICACHE_BYTES;
    default: return true;
  }
}

// Reads every section of a container whose header passed the check: walks
// the section headers, verifies the trailer when there is one, inflates and
// size-checks. Nothing is applied. The last section of each known type is
// kept (a later one would overwrite an earlier one when applied anyway).
bool read_sections(const uint8_t* buf, size_t len, Section (&out)[17], Timing* timing) {
  // Taken from the file as it stands. A huge count cannot keep the first pass going, since each
  // turn either uses up the bytes of a section header or fails.
  const uint32_t count = get_u32(buf + 28);
  // Pass 1: bounds of every section header and payload.
  uint64_t pos = BOOT_STATE_HEADER_BYTES;
  for (uint32_t i = 0; i < count; ++i) {
    if (len - pos < BOOT_STATE_SECTION_HEADER_BYTES) {
      reject("truncated section header");
      return false;
    }
    const uint32_t enc = get_u32(buf + pos + 4);
    const uint64_t size = get_u64(buf + pos + 8);
    pos += BOOT_STATE_SECTION_HEADER_BYTES;
    // pos never exceeds len, so len - pos cannot wrap. Comparing the size with what remains, and
    // not pos + size with len, keeps a 64-bit size near the maximum from overflowing past the
    // test.
    if (size > BOOT_STATE_MAX_BYTES || size > len - pos) {
      reject("section payload out of bounds");
      return false;
    }
    if (enc > 1) {
      reject("unknown section encoding");
      return false;
    }
    pos += size;
  }
  // Files written for storage carry a checksum of everything before it.
  if (len - pos >= BOOT_STATE_TRAILER_BYTES && get_u32(buf + pos) == BOOT_STATE_TRAILER_TAG) {
    // pos now stands at the end of the last section, so the sum leaves out the trailer. Checking
    // it before any inflating reports a damaged file as such and not as a zlib error. Raw states
    // have no trailer, and their remaining bytes are not looked at.
    if (crc32_compute(buf, size_t(pos)) != get_u32(buf + pos + 4)) {
      reject("checksum");
      return false;
    }
  }
  // Pass 2: inflate and check sizes.
  const auto t0 = std::chrono::steady_clock::now();
  uint64_t inflated_total = 0;
  std::vector<uint8_t> discard;
  pos = BOOT_STATE_HEADER_BYTES;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t type = get_u32(buf + pos);
    const uint32_t enc = get_u32(buf + pos + 4);
    const uint64_t size = get_u64(buf + pos + 8);
    const uint8_t* payload = buf + pos + BOOT_STATE_SECTION_HEADER_BYTES;
    pos += BOOT_STATE_SECTION_HEADER_BYTES + size;
    // out is indexed by type, entry 0 staying unused. A section of another type is still
    // bounds-checked and inflated, into discard, and a corrupt one refuses the load; its contents
    // are then dropped.
    const bool known = type >= 1 && type <= 16;
    Section tmp;
    Section& s = known ? out[type] : tmp;
    // A repeated type reuses its entry: the earlier inflated bytes go, and order becomes the later
    // position, so the section is applied where its last copy stood.
    s.owned.clear();
    s.type = type;
    s.order = i;
    if (enc == 1) {
      if (size < 4) {
        reject("compressed section too short");
        return false;
      }
      const uint32_t raw_len = get_u32(payload);
      // The length is the file's own claim, so it is checked before memory is set aside for it.
      // The running sum is needed because many small sections could each claim the largest single
      // size.
      if (raw_len == 0 || raw_len > BOOT_STATE_MAX_BYTES || inflated_total + raw_len > kMaxInflatedTotal) {
        reject("compressed section too large");
        return false;
      }
      inflated_total += raw_len;
      std::vector<uint8_t>& dst = known ? s.owned : discard;
      try {
        dst.resize(raw_len);
      } catch (const std::bad_alloc&) {
        reject("out of memory");
        return false;
      }
      uLongf got = raw_len;
      // The first four payload bytes are the length, the zlib stream follows. got goes in as the
      // room available and comes back as the bytes produced; a stream that ends early would
      // otherwise leave a tail of zeros passing for data.
      if (uncompress(dst.data(), &got, payload + 4, uLong(size - 4)) != Z_OK || got != raw_len) {
        reject("corrupt compressed section");
        return false;
      }
      s.data = dst.data();
      s.size = raw_len;
    } else {
      // A stored section is not copied; its data stays in buf until it is applied.
      s.data = payload;
      s.size = size;
    }
    if (!known) continue;
    if (!fixed_size_ok(type, s.size)) {
      char why[64];
      std::snprintf(why, sizeof why, "section %u has a wrong size", type);
      reject(why);
      return false;
    }
    // Checked while nothing has been applied, because restoring the clock in apply_section has no
    // way to refuse.
    if (type == BS_SECTION_CLOCK && !psx_cycles_horizon_valid(clock_horizon(s))) {
      reject("clock section out of range");
      return false;
    }
    s.present = true;
  }
  // Left until after the loop because the limits depend on the clock section, which the writer
  // places after the CPU section. The result is thrown away; a CPU section of the older size has
  // no timing part to check.
  CPUState timing_check{};
  if (out[BS_SECTION_CPU].present && out[BS_SECTION_CPU].size == BOOT_STATE_CPU_BYTES && out[BS_SECTION_CLOCK].present &&
      !read_cpu_timing(out[BS_SECTION_CPU], clock_horizon(out[BS_SECTION_CLOCK]).clock, &timing_check)) {
    reject("CPU timing out of range");
    return false;
  }
  if (timing) timing->inflate += ms_since(t0);
  // Types 1 to 15 are required; type 16 may be absent, and apply_all then passes over it.
  for (uint32_t t = 1; t <= 15; ++t) {
    if (!out[t].present) {
      char why[64];
      std::snprintf(why, sizeof why, "section %u missing", t);
      reject(why);
      return false;
    }
  }
  return true;
}

// Applies one checked section; 0 when a device refuses it.
int apply_section(const Section& s, CPUState* ctx, Timing* timing) {
  const auto t0 = std::chrono::steady_clock::now();
  // Null when the caller wants no times, as when the undo copy is put back.
  double* bucket = timing ? &timing->other : nullptr;
  int ok = 1;
  switch (s.type) {
    case BS_SECTION_CPU:
      std::memcpy(ctx, s.data, PSX_CPU_SECTION_BYTES);
      gte_canonicalize_cpu_state(ctx);
      if (s.size == BOOT_STATE_CPU_BYTES) {
        // Checked with the clock before anything was applied.
        CPUState t{};
        // This second reading is just to decode. The clock passed in is the largest that cannot
        // upset the limit: all ones plus 1024 would wrap round to 1023 and refuse nearly any
        // readiness, while half of that leaves room.
        if (read_cpu_timing(s, ~0ull >> 1, &t)) {
          ctx->muldiv_ready_cycle = t.muldiv_ready_cycle;
          ctx->gte_ready_cycle = t.gte_ready_cycle;
          std::memcpy(ctx->delay, t.delay, sizeof ctx->delay);
          ctx->slot = t.slot;
          ctx->prev_slot = t.prev_slot;
          ctx->pending_load_reg = t.pending_load_reg;
          ctx->pending_latency = t.pending_latency;
          psx_cycles_note_cpu_timing_restored();
        }
      }
      break;
    case BS_SECTION_RAM:
      std::memcpy(memory_get_ram_ptr(), s.data, kRamBytes);
      // The copy goes straight into RAM, so the range it wrote has to be reported separately.
      psx_kernel_bless_note_range(0, kRamBytes);
      if (timing) bucket = &timing->ram;
      break;
    case BS_SECTION_SCRATCHPAD: std::memcpy(memory_get_scratchpad_ptr(), s.data, kScratchBytes); break;
    // A line the controller does not have refuses the load. The registers are
    // set as they were saved: the CPU section already holds the cause bits.
    case BS_SECTION_INTERRUPTS:
      // Both words are tested before either is stored, so a refusal leaves the interrupt registers
      // as they were.
      if ((get_u32(s.data) | get_u32(s.data + 4)) & ~kInterruptLineMask) {
        ok = 0;
        break;
      }
      i_stat = get_u32(s.data);
      i_mask = get_u32(s.data + 4);
      interrupts_set_cycles_since_vblank(s.size >= 12 ? get_u32(s.data + 8) : 0);
      break;
    // Through the counters' bounded reader: a mode past its bits or a
    // leftover past the divider refuses the load.
    case BS_SECTION_TIMERS: ok = timers_snapshot_read(s.data, uint32_t(s.size)); break;
    case BS_SECTION_CLOCK: psx_cycles_restore_horizon(clock_horizon(s)); break;
    case BS_SECTION_GPU: ok = gpu_snapshot_read(s.data, size_t(s.size)); break;
    case BS_SECTION_VRAM: {
      const uint16_t* px = reinterpret_cast<const uint16_t*>(s.data);
      std::vector<uint16_t> aligned;
      // A stored payload can begin at an odd address, for instance after a compressed section of
      // odd length, and the renderer takes 16-bit pixels; such a payload is first copied to an
      // aligned buffer.
      if (reinterpret_cast<uintptr_t>(s.data) % alignof(uint16_t)) {
        aligned.resize(kVramPixels);
        std::memcpy(aligned.data(), s.data, BOOT_STATE_VRAM_BYTES);
        px = aligned.data();
      }
      gr_vram_transfer_in(0, 0, 1024, 512, px);
      // Mirror and marks are reset together, so the next raw save copies just the rows changed
      // after the load. Without tracking the mirror is declared invalid, which makes the next save
      // that uses it start with a full copy.
      if (gpu_vram_dirty_tracking()) {
        std::memcpy(s_vram_mirror, px, BOOT_STATE_VRAM_BYTES);
        s_vram_mirror_valid = 1;
        gpu_vram_dirty_clear();
      } else {
        s_vram_mirror_valid = 0;
      }
      if (timing) bucket = &timing->vram;
      break;
    }
    case BS_SECTION_SPU: ok = spu_snapshot_read(s.data, size_t(s.size)); break;
    case BS_SECTION_SPU_RAM:
      // An empty section may go with a null RAM pointer, which memcpy must not be given.
      // fixed_size_ok has matched any other size to the RAM.
      if (s.size) std::memcpy(spu_get_ram_ptr(), s.data, size_t(s.size));
      if (timing) bucket = &timing->spuram;
      break;
    case BS_SECTION_CDROM: ok = cdrom_snapshot_read(s.data, uint32_t(s.size)); break;
    case BS_SECTION_DMA: ok = dma_snapshot_read(s.data, size_t(s.size)); break;
    case BS_SECTION_SIO: ok = sio_snapshot_read(s.data, size_t(s.size)); break;
    case BS_SECTION_MDEC: ok = mdec_snapshot_read(s.data, size_t(s.size)); break;
    case BS_SECTION_DIRTY_MAP: {
      // The map keeps 16 words; more are ignored by it.
      uint32_t words[16] = {};
      const uint32_t n = uint32_t(s.size / 4);
      const uint32_t take = n < 16 ? n : 16;
      // A 40-byte section gives n = 10, and ten words are passed on; one of 80 bytes gives n = 20,
      // cut to 16 so that the array is not overrun.
      for (uint32_t i = 0; i < take; ++i) words[i] = get_u32(s.data + 4 * i);
      dirty_ram_set_bitmap_words(words, take);
      break;
    }
    case BS_SECTION_ICACHE:
      for (uint32_t i = 0; i < PSX_ICACHE_WORDS; ++i) g_psx_icache_tv[i] = get_u32(s.data + 4 * i);
      psx_icache_forget_marks();
      break;
    default: break;
  }
  if (bucket) *bucket += ms_since(t0);
  return ok != 0;
}

// Applies the kept sections in file order; the type of the first refused
// section goes to *refused.
bool apply_all(Section (&secs)[17], CPUState* ctx, Timing* timing, uint32_t* refused) {
  const Section* order[17];
  int n = 0;
  for (uint32_t t = 1; t <= 16; ++t)
    if (secs[t].present) order[n++] = &secs[t];
  // An insertion sort by file position, enough for at most 16 entries. Types 1, 16, 2 in the file
  // are gathered above as 1, 2, 16 and end up as 1, 16, 2 again.
  for (int i = 1; i < n; ++i)
    for (int j = i; j > 0 && order[j - 1]->order > order[j]->order; --j) std::swap(order[j - 1], order[j]);
  for (int i = 0; i < n; ++i) {
    // The sections before the refused one are already in the machine by now; putting it back is
    // the caller's task.
    if (!apply_section(*order[i], ctx, timing)) {
      *refused = order[i]->type;
      return false;
    }
  }
  return true;
}

}  // namespace

uint32_t boot_state_codegen_hash() { return PSX_CODEGEN_FINGERPRINT; }

// The single way out for state bytes, to a file or to a growing memory block. Writing 0 bytes
// succeeds even with a null pointer, which an empty section relies on. used and capacity count
// memory sinks only.
int bs_write(BootStateSink* sink, const void* bytes, uint64_t len) {
  if (!sink) return 0;
  if (len == 0) return 1;
  if (!bytes) return 0;
  if (sink->file) {
    if (std::fwrite(bytes, 1, size_t(len), sink->file) != len) return 0;
  } else {
    constexpr uint64_t kMax = uint64_t(INT64_MAX);
    // Keeps used + len from overflowing; without it a wrapped sum could look as if it fitted the
    // buffer.
    if (len > kMax || sink->used > kMax - len) return 0;
    const uint64_t need = sink->used + len;
    if (need > sink->capacity) {
      // Doubling keeps the number of reallocations low: with 5 MiB held and 12 MiB needed the
      // capacity goes to 10 and then 20 MiB. The test before each step stops cap from wrapping to
      // a small value.
      uint64_t cap = sink->capacity ? sink->capacity * 2 : kHeapGrowFrom;
      while (cap < need) {
        if (cap > kMax / 2) return 0;
        cap *= 2;
      }
      if (cap > SIZE_MAX) return 0;
      // Held in a separate variable because a failed realloc leaves the old block alive;
      // sink->data must still point to it so that save_heap can free it.
      void* grown = std::realloc(sink->data, size_t(cap));
      if (!grown) return 0;
      sink->data = static_cast<uint8_t*>(grown);
      sink->capacity = cap;
    }
    std::memcpy(sink->data + sink->used, bytes, size_t(len));
    sink->used = need;
  }
  // Updated after the bytes are out, so a failed write does not enter the sum.
  if (sink->with_trailer) sink->crc = crc32_update(sink->crc, static_cast<const uint8_t*>(bytes), size_t(len));
  return 1;
}

// Writes a header of type, encoding and 64-bit payload size, then the payload. In encoding 1 that
// is the original length in four bytes followed by a zlib stream: 2 MiB of RAM packed into 700000
// bytes has a size field of 700004 and begins with 2097152. Encoding 0 holds the bytes as they
// are.
int write_section(BootStateSink* sink, uint32_t type, const void* bytes, uint64_t len) {
  if (!sink) return 0;
  uint8_t hdr[BOOT_STATE_SECTION_HEADER_BYTES];
  put_u32(hdr, type & 0xFFu);
  // The upper limit is there because the original length is stored in 32 bits; longer data goes
  // out uncompressed.
  if (!sink->raw && len >= BOOT_STATE_COMPRESS_FROM && len <= 0xFFFFFFFFull && bytes) {
    const uLong bound = compressBound(uLong(len));
    bool have = true;
    try {
      // The scratch only grows, so its size is that of the largest section so far. The four extra
      // bytes at the front take the length, letting length and stream go out in one write.
      if (s_deflate_scratch.size() < bound + 4) s_deflate_scratch.resize(bound + 4);
    } catch (const std::bad_alloc&) {
      have = false;
    }
    uLongf clen = bound;
    // Level 1 is zlib's fastest. When it fails, or the scratch could not be had, the section is
    // stored uncompressed below and the save goes on.
    if (have && compress2(s_deflate_scratch.data() + 4, &clen, static_cast<const Bytef*>(bytes), uLong(len), 1) ==
                    Z_OK) {
      put_u32(s_deflate_scratch.data(), uint32_t(len));
      put_u32(hdr + 4, 1);
      const uint64_t size = uint64_t(clen) + 4;
      put_u32(hdr + 8, uint32_t(size));
      put_u32(hdr + 12, uint32_t(size >> 32));
      return bs_write(sink, hdr, sizeof hdr) && bs_write(sink, s_deflate_scratch.data(), size);
    }
  }
  put_u32(hdr + 4, 0);
  put_u32(hdr + 8, uint32_t(len));
  put_u32(hdr + 12, uint32_t(len >> 32));
  return bs_write(sink, hdr, sizeof hdr) && bs_write(sink, bytes, len);
}

void boot_state_pack_timers(uint8_t out[48]) { timers_snapshot_write(out, PSX_TIMERS_SNAPSHOT_BYTES); }

int boot_state_save_to(BootStateSink* sink, const CPUState* ctx, uint32_t bios_checksum, uint32_t entry_pc) {
  // A raw sink always goes through the mirror here, whatever the caller had set, so such a save
  // also clears the dirty marks when tracking is on.
  if (sink) sink->use_mirror = sink->raw;
  return save_to(sink, ctx, bios_checksum, entry_pc, SinkMode{});
}

// Writes to path + ".tmp" and renames it over path only after a complete write, so a failed save
// leaves an existing state in place.
int boot_state_save(const CPUState* ctx, uint32_t bios_checksum, uint32_t entry_pc, const char* path) {
  if (!path || !*path) return 0;
  const std::string tmp = std::string(path) + ".tmp";
  std::string why;
  FILE* f = platform::create_temp_stdio(tmp, &why);
  if (!f) {
    std::fprintf(stderr, "kestrovan: ERROR: boot_state: %s\n", why.c_str());
    return 0;
  }
  BootStateSink sink;
  sink.file = f;
  sink.with_trailer = 1;
  int ok = save_to(&sink, ctx, bios_checksum, entry_pc, SinkMode{});
  // Run even when save_to failed, since the file has to be given up either way. Its failure counts
  // as a failed save, because buffered bytes may not have reached the disk.
  if (!platform::finish_file(f)) ok = 0;
  if (ok && !platform::rename_durable(tmp, path)) ok = 0;
  if (!ok) {
    std::remove(tmp.c_str());
    std::fprintf(stderr, "kestrovan: ERROR: boot_state: saving %s failed\n", path);
  }
  return ok;
}

int boot_state_save_buffer(const CPUState* ctx, uint32_t bios_checksum, uint32_t entry_pc, uint8_t** out,
                           size_t* out_len) {
  return save_heap(ctx, bios_checksum, entry_pc, out, out_len, false, SinkMode{});
}

// As boot_state_save_buffer, but uncompressed, without a trailer and with VRAM taken through the
// mirror when rows are tracked.
int boot_state_save_buffer_raw(const CPUState* ctx, uint32_t bios_checksum, uint32_t entry_pc, uint8_t** out,
                               size_t* out_len) {
  return save_heap(ctx, bios_checksum, entry_pc, out, out_len, true, SinkMode{});
}

// Judges the header alone. Once it can be parsed, all mismatches are gathered and not just the
// first, separated by commas, as in "bios=00000001(want 00000002),entry=...". reason may be null
// when the text is not wanted.
int boot_state_check_buffer(const uint8_t* buf, size_t len, uint32_t bios_checksum, uint32_t entry_pc, char* reason,
                            size_t reason_size) {
  if (reason && reason_size) reason[0] = '\0';
  // Appends what fits and keeps the text terminated: with a reason_size of 8, "header_parse"
  // becomes "header_" and the NUL.
  auto add = [&](const char* text) {
    if (!reason || !reason_size) return;
    size_t used = std::strlen(reason);
    if (used && used + 1 < reason_size) {
      reason[used++] = ',';
      reason[used] = '\0';
    }
    for (const char* p = text; *p && used + 1 < reason_size; ++p) reason[used++] = *p;
    reason[used] = '\0';
  };
  // The header is nine words of four bytes, so 36 is the shortest length that can hold one.
  if (!buf || len <= 35) {
    add("missing_or_truncated");
    return 0;
  }
  if (len > BOOT_STATE_MAX_BYTES) {
    add("too_large");
    return 0;
  }
  BootStateHeader h{};
  PstStream s = pst_reader(buf, len);
  // Steps through the header as nine 32-bit fields lying side by side in file order; the struct
  // must keep that layout and agree with the array in save_to.
  uint32_t* f = &h.magic;
  for (int i = 0; i < 9; ++i) {
    if (!pst_r_u32(&s, f + i)) {
      add("header_parse");
      return 0;
    }
  }
  int ok = 1;
  char t[96];
  if (h.magic != BOOT_STATE_MAGIC) {
    std::snprintf(t, sizeof t, "magic=%08X(want %08X)", h.magic, BOOT_STATE_MAGIC);
    add(t);
    ok = 0;
  }
  // Both ends of the range are the same constant, so exactly one version passes.
  if (h.version < BOOT_STATE_VERSION || h.version > BOOT_STATE_VERSION) {
    std::snprintf(t, sizeof t, "version=%u(want %u..%u)", h.version, BOOT_STATE_VERSION, BOOT_STATE_VERSION);
    add(t);
    ok = 0;
  }
  if (h.bios != bios_checksum) {
    std::snprintf(t, sizeof t, "bios=%08X(want %08X)", h.bios, bios_checksum);
    add(t);
    ok = 0;
  }
  if (h.entry != entry_pc) {
    std::snprintf(t, sizeof t, "entry=%08X(want %08X)", h.entry, entry_pc);
    add(t);
    ok = 0;
  }
  if (h.codegen_hash != boot_state_codegen_hash()) {
    std::snprintf(t, sizeof t, "codegen_hash=%08X(want %08X)", h.codegen_hash, boot_state_codegen_hash());
    add(t);
    ok = 0;
  }
  if (h.abi_tag != BOOT_STATE_ABI_TAG) {
    std::snprintf(t, sizeof t, "abi_tag=%d(want %d)", int(h.abi_tag), int(BOOT_STATE_ABI_TAG));
    add(t);
    ok = 0;
  }
  if (h.codegen_ver != BOOT_STATE_CODEGEN_VER) {
    std::snprintf(t, sizeof t, "codegen_ver=%u(want %u)", h.codegen_ver, BOOT_STATE_CODEGEN_VER);
    add(t);
    ok = 0;
  }
  return ok;
}

// Works in stages: check the header, read and validate the sections, take an undo copy, apply. A
// state rejected in the first two stages leaves the machine untouched; a refusal while applying
// puts the undo copy back. buf must stay in place throughout, as stored sections point into it.
int boot_state_load_buffer(const uint8_t* buf, size_t len, uint32_t bios_checksum, uint32_t entry_pc, CPUState* ctx) {
  const auto t0 = std::chrono::steady_clock::now();
  char reason[256];
  if (!boot_state_check_buffer(buf, len, bios_checksum, entry_pc, reason, sizeof reason)) {
    reject(reason[0] ? reason : "unknown");
    return 0;
  }
  if (!ctx) {
    reject("no CPU context");
    return 0;
  }
  Timing timing;
  Section secs[17];
  if (!read_sections(buf, len, secs, &timing)) return 0;

  // The undo copy: what the machine goes back to when a device refuses its
  // section after others were applied.
  uint8_t* undo = nullptr;
  size_t undo_len = 0;
  // The checksum and the entry pc of 0 merely fill the header here: the undo copy goes directly to
  // read_sections, which does not look at them.
  if (!save_heap(ctx, memory_get_bios_checksum(), 0, &undo, &undo_len, true, SinkMode{true})) {
    reject("no memory for the undo copy");
    return 0;
  }
  uint32_t refused = 0;
  if (!apply_all(secs, ctx, &timing, &refused)) {
    Section back[17];
    uint32_t again = 0;
    const bool restored = read_sections(undo, undo_len, back, nullptr) && apply_all(back, ctx, nullptr, &again);
    // The stored sections in back point into undo, so it can be freed only after they have been
    // applied.
    std::free(undo);
    overlay_watch_invalidate_after_ram_restore();
    char why[96];
    std::snprintf(why, sizeof why, "section %u refused by its device", refused);
    reject(why);
    if (!restored)
      std::fprintf(stderr, "kestrovan: ERROR: boot_state: the machine could not be put back after a refused load\n");
    return 0;
  }
  std::free(undo);
  // RAM has been replaced behind the back of whatever watches it, so the watch is told; the
  // refusal path above does the same, since RAM may have been written twice there.
  overlay_watch_invalidate_after_ram_restore();
  std::fprintf(stderr,
               "savestate: load_timing read=0.0 inflate=%.1f apply_ram=%.1f apply_vram=%.1f apply_spuram=%.1f "
               "apply_other=%.1f total=%.1f ms (file=%zu)\n",
               timing.inflate, timing.ram, timing.vram, timing.spuram, timing.other, ms_since(t0), len);
  return 1;
}

int boot_state_load(const char* path, uint32_t bios_checksum, uint32_t entry_pc, CPUState* ctx) {
  // Set beforehand so that a null path, for which nothing is opened, is reported as a missing
  // file.
  errno = ENOENT;
  // A pipe or device in the slot's place is refused at once: an open of one
  // would wait for a writer that never comes.
  FILE* f = path ? platform::open_regular_file(path) : nullptr;
  if (!f) {
    if (errno == ENOENT)
      std::fprintf(stderr, "boot_state: reject — missing %s\n", path ? path : "(null)");
    else
      std::fprintf(stderr, "boot_state: reject — cannot open %s: %s\n", path,
                   platform::open_error_text(errno).c_str());
    return 0;
  }
  if (std::fseek(f, 0, SEEK_END) != 0) {
    std::fclose(f);
    return 0;
  }
  const long size = std::ftell(f);
  // ftell gives -1 on failure. The cast keeps the comparison signed, so that value is refused here
  // as too small.
  if (size < long(BOOT_STATE_HEADER_BYTES) || uint64_t(size) > BOOT_STATE_MAX_BYTES) {
    std::fprintf(stderr, "boot_state: reject — bad size %ld for %s\n", size, path);
    std::fclose(f);
    return 0;
  }
  std::vector<uint8_t> buf;
  try {
    buf.resize(size_t(size));
  } catch (const std::bad_alloc&) {
    std::fclose(f);
    return 0;
  }
  // A short read is a failure too, for example when the file shrank after its size was taken.
  const bool read_ok = std::fseek(f, 0, SEEK_SET) == 0 && std::fread(buf.data(), 1, buf.size(), f) == buf.size();
  std::fclose(f);
  if (!read_ok) return 0;
  return boot_state_load_buffer(buf.data(), buf.size(), bios_checksum, entry_pc, ctx);
}

// Arms one capture, replacing an earlier request; a null path disarms it. Nothing is saved until
// boot_state_trigger_capture runs.
void boot_state_set_capture(const char* path, uint32_t bios_checksum, uint32_t entry_pc) {
  s_capture_path[0] = '\0';
  if (path) {
    std::strncpy(s_capture_path, path, sizeof s_capture_path - 1);
    // strncpy writes no terminator when the path fills the room it is given.
    s_capture_path[sizeof s_capture_path - 1] = '\0';
  }
  s_capture_checksum = bios_checksum;
  s_capture_entry_pc = entry_pc;
}

void boot_state_trigger_capture(CPUState* ctx) {
  if (!s_capture_path[0]) return;
  // The path is copied out because the shared one is cleared before the save, which still needs
  // it.
  char path[sizeof s_capture_path];
  std::memcpy(path, s_capture_path, sizeof path);
  s_capture_path[0] = '\0';  // one attempt, whatever its outcome
  boot_state_save(ctx, s_capture_checksum, s_capture_entry_pc, path);
}

uint32_t boot_state_last_vram_dirty_rows() { return s_last_vram_dirty_rows; }
int boot_state_last_vram_incremental() { return s_last_vram_incremental; }

// Makes the next save through the mirror copy all of VRAM. The dirty marks can stay as they are,
// since a full copy does not consult them.
void boot_state_vram_mirror_reset() {
  s_vram_mirror_valid = 0;
  s_last_vram_dirty_rows = 512;
  s_last_vram_incremental = 0;
}
