// The machine-state container: one binary image of the CPU context, RAM, the
// scratchpad, interrupt, timer and clock state and every device's section.
// Save-state slots, the self-check's in-memory snapshots and the one-shot
// boot capture are all written and read here.
//
// Layout (little-endian): a 36-byte header of nine u32, then `section_count`
// sections back to back, each a 16-byte header {u32 type, u32 encoding,
// u64 payload size} and its payload. Encoding 0 is raw; encoding 1 is
// {u32 raw length, zlib stream at level 1}, used for sections of 256 bytes
// and more unless the sink is raw. Containers written for storage end with
// an 8-byte trailer {u32 BOOT_STATE_TRAILER_TAG, u32 CRC-32 of every byte
// before it}; readers that do not know it ignore it as trailing bytes.
//
// A load is all-or-nothing: every section is read, inflated and size-checked
// before anything is applied, and when a device still refuses its section
// the machine is put back from a raw copy taken just before applying.
//
// Main thread only: saves and loads run while the guest is stopped between
// two translated functions.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

struct CPUState;

constexpr uint32_t BOOT_STATE_MAGIC = 0x50535842u;  // "BXSP"
constexpr uint32_t BOOT_STATE_VERSION = 5;
constexpr uint32_t BOOT_STATE_ABI_TAG = 21;
constexpr uint32_t BOOT_STATE_CODEGEN_VER = 10;
constexpr uint32_t BOOT_STATE_SECTION_COUNT = 16;
constexpr uint32_t BOOT_STATE_HEADER_BYTES = 36;
constexpr uint32_t BOOT_STATE_SECTION_HEADER_BYTES = 16;
// Containers, section payloads and inflated sections above this are refused.
constexpr uint64_t BOOT_STATE_MAX_BYTES = 64ull << 20;
// Sections at least this long are compressed unless the sink is raw.
constexpr uint64_t BOOT_STATE_COMPRESS_FROM = 256;
constexpr uint32_t BOOT_STATE_TRAILER_TAG = 0x4B435842u;  // "BXCK"
constexpr uint32_t BOOT_STATE_TRAILER_BYTES = 8;

// The code-generation fingerprint every header carries (a build constant).
uint32_t boot_state_codegen_hash();

struct BootStateHeader {
  uint32_t magic;
  uint32_t version;
  uint32_t bios;          // BIOS checksum
  uint32_t entry;         // the game's entry pc
  uint32_t codegen_hash;  // code-generation fingerprint of the build
  uint32_t abi_tag;
  uint32_t codegen_ver;
  uint32_t section_count;
  uint32_t reserved;
};
static_assert(sizeof(BootStateHeader) == BOOT_STATE_HEADER_BYTES);

struct BootStateSection {
  uint32_t type;
  uint32_t encoding;  // 0 raw, 1 zlib
  uint64_t size;      // payload bytes
};
static_assert(sizeof(BootStateSection) == BOOT_STATE_SECTION_HEADER_BYTES);

enum BootStateSectionType : uint32_t {
  BS_SECTION_CPU = 1,         // 580: the first 131 words of CPUState, then its timing (524 accepted)
  BS_SECTION_RAM = 2,         // 2 MiB
  BS_SECTION_SCRATCHPAD = 3,  // 1,024
  BS_SECTION_INTERRUPTS = 4,  // 12: i_stat, i_mask, cycles since vblank (8 accepted)
  BS_SECTION_TIMERS = 5,      // 48, packed
  BS_SECTION_CLOCK = 6,       // 24: psx_cycle_count, device sync cycle, service point (8 accepted)
  BS_SECTION_GPU = 7,
  BS_SECTION_VRAM = 8,  // 1 MiB, 1024 x 512 pixels row-major
  BS_SECTION_SPU = 9,
  BS_SECTION_SPU_RAM = 10,
  BS_SECTION_CDROM = 11,
  BS_SECTION_DMA = 12,
  BS_SECTION_SIO = 13,
  BS_SECTION_DIRTY_MAP = 14,  // the code-modification bitmap words; written last
  BS_SECTION_MDEC = 15,
  BS_SECTION_ICACHE = 16,  // 4,096: the icache tag words; optional on load
};

constexpr uint32_t BOOT_STATE_VRAM_BYTES = 1024u * 512u * 2u;
constexpr uint32_t BOOT_STATE_VRAM_ROW_BYTES = 2048;
constexpr uint32_t BOOT_STATE_INTERRUPTS_BYTES = 12;
constexpr uint32_t BOOT_STATE_INTERRUPTS_OLD_BYTES = 8;
constexpr uint32_t BOOT_STATE_ICACHE_BYTES = 4096;
// The CPU section: the 131 words (a value waiting in the interpreter's load
// latch in its register), then the timing a load would otherwise reset:
// multiplier and GTE readiness (u64 each), the load-delay tracker (33
// credits, slot, previous slot, pending register, u32 latency). The older
// section holds the words alone.
constexpr uint32_t BOOT_STATE_CPU_BYTES = 580;
constexpr uint32_t BOOT_STATE_CPU_OLD_BYTES = 524;
// The clock section: the clock with the devices' horizon behind it; the
// older form holds the clock alone (the devices then count as synced at it).
constexpr uint32_t BOOT_STATE_CLOCK_BYTES = 24;
constexpr uint32_t BOOT_STATE_CLOCK_OLD_BYTES = 8;

// The writer's target: a FILE (file sink) or, when `file` is null, a
// growable heap buffer. A raw sink stores every section uncompressed and
// builds the VRAM section from the incremental mirror.
struct BootStateSink {
  FILE* file = nullptr;
  uint8_t* data = nullptr;
  uint64_t used = 0;
  uint64_t capacity = 0;
  int raw = 0;
  // Internal: running CRC of every byte written (for the trailer) and
  // whether the VRAM section may use the mirror and update its reports.
  int with_trailer = 0;
  int use_mirror = 0;
  uint32_t crc = 0xFFFFFFFFu;
};

// Appends len bytes: 1 on success, 0 on a short write or when the buffer
// cannot grow (to double its capacity, 256 KiB from empty).
int bs_write(BootStateSink* sink, const void* bytes, uint64_t len);
// Writes one section, compressing it when the sink is not raw and
// 256 <= len <= 0xFFFFFFFF; a failed compression stores it raw.
int write_section(BootStateSink* sink, uint32_t type, const void* bytes, uint64_t len);

// The 48-byte root-counter section, from the timers (their own snapshot
// writer; a load goes through timers_snapshot_read).
void boot_state_pack_timers(uint8_t out[48]);

// Writes a whole container; 1 on success, 0 at the first failure.
int boot_state_save_to(BootStateSink* sink, const CPUState* ctx, uint32_t bios_checksum, uint32_t entry_pc);
// Writes a container to path (through path.tmp, renamed into place); a
// failure leaves no file behind. Compressed, with the trailer.
int boot_state_save(const CPUState* ctx, uint32_t bios_checksum, uint32_t entry_pc, const char* path);
// A compressed container (with the trailer) in a heap buffer the caller
// frees with free(). On failure *out is null and *out_len 0.
int boot_state_save_buffer(const CPUState* ctx, uint32_t bios_checksum, uint32_t entry_pc, uint8_t** out,
                           size_t* out_len);
// An uncompressed container without the trailer, VRAM from the incremental
// mirror: the cheap in-memory snapshot.
int boot_state_save_buffer_raw(const CPUState* ctx, uint32_t bios_checksum, uint32_t entry_pc, uint8_t** out,
                               size_t* out_len);

// The header check: 1 when the container may be loaded. The reason buffer
// (may be null) receives the comma-separated reasons.
int boot_state_check_buffer(const uint8_t* buf, size_t len, uint32_t bios_checksum, uint32_t entry_pc, char* reason,
                            size_t reason_size);
// Checks, reads and applies a container; the CPU section goes into ctx. 1 on
// success; 0 leaves the machine as it was.
int boot_state_load_buffer(const uint8_t* buf, size_t len, uint32_t bios_checksum, uint32_t entry_pc, CPUState* ctx);
// Reads a whole file and loads it.
int boot_state_load(const char* path, uint32_t bios_checksum, uint32_t entry_pc, CPUState* ctx);

// The one-shot boot capture: armed with a path (511 characters at most),
// written once when the game's entry point first runs.
void boot_state_set_capture(const char* path, uint32_t bios_checksum, uint32_t entry_pc);
void boot_state_trigger_capture(CPUState* ctx);

// How the last raw VRAM section was built: rows copied (512 for a full
// copy) and whether only dirty rows were copied.
uint32_t boot_state_last_vram_dirty_rows();
int boot_state_last_vram_incremental();
// Invalidates the mirror so the next raw snapshot copies the whole VRAM.
void boot_state_vram_mirror_reset();
