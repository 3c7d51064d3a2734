// The guest memory bus: the one physical address map of the guest.
//
//   0x00000000-0x007FFFFF  2 MiB RAM, mirrored four times (in every segment)
//   0x00F00000-           the 1 MiB GPU-DMA pool for mods (guest 0x80F00000),
//                          wherever the low 24 bits of an address reach
//                          0xF00000, up to the part handed out
//   0x1F000000-0x1F0FFFFF  the 1 MiB mod pool (guest 0x9F000000), up to the
//                          part handed out; the rest of expansion region 1
//                          up to 0x1F7FFFFF reads all ones
//   0x1F800000-0x1F8003FF  1 KiB scratchpad
//   0x1F801000-0x1F803FFF  I/O registers, routed to the devices
//   0x1FC00000-0x1FC7FFFF  512 KiB BIOS ROM (stores ignored)
//   0xFFFE0130             cache control (word accesses only)
//
// Everything else reads 0 and ignores stores; only unmapped I/O and KSEG2
// accesses are counted. Stores are dropped while SR bit 16 isolates the
// cache. The bus does not check alignment: a misaligned halfword or word
// access that runs past the end of RAM, the scratchpad or the ROM wraps
// around to the start of the same array (the next RAM byte after offset
// 0x1FFFFF is the start of the next mirror), so no access ever leaves its
// host array.
//
// All state is static and belongs to the main thread; counters may be read
// from other threads without locks (torn values accepted).
#pragma once
#include <cstdint>

// --- The six accessors stored in CPUState ----------------------------------
// Half and byte reads return the value in the low bits (I/O reads may leave
// other bits set; callers truncate); all-ones from expansion region 1 at
// every width. Stores take the value in the low bits.
uint32_t psx_read_word(uint32_t addr);
uint32_t psx_read_half(uint32_t addr);
uint32_t psx_read_byte(uint32_t addr);
void psx_write_word(uint32_t addr, uint32_t value);
void psx_write_half(uint32_t addr, uint32_t value);
void psx_write_byte(uint32_t addr, uint32_t value);

// The same reads under a second name.
uint32_t psx_guest_read_word(uint32_t addr);
uint32_t psx_guest_read_half(uint32_t addr);
uint32_t psx_guest_read_byte(uint32_t addr);

// The address decode alone, without the lockstep, data-shard, KSEG2 and
// cache-isolation handling of the accessors (segment bits are ignored).
// RAM stores still run the store path's workarounds and hooks.
uint32_t psx_read_word_raw(uint32_t addr);
uint32_t psx_read_half_raw(uint32_t addr);
uint32_t psx_read_byte_raw(uint32_t addr);
void psx_write_word_raw(uint32_t addr, uint32_t value);
void psx_write_half_raw(uint32_t addr, uint32_t value);
void psx_write_byte_raw(uint32_t addr, uint32_t value);

// --- Start-up ----------------------------------------------------------------

// Zeroes RAM, the scratchpad, the memory-control words, the RAM-size
// register, I_STAT and I_MASK; resets code-modification tracking; loads the
// BIOS image (the first 512 KiB of the file) and computes its checksum. A file
// that cannot be opened or holds fewer than 524,288 bytes ends the program
// with a "FATAL: " line on stderr and exit code 1. Cache control, the pools
// and the SR pointer are left as they are.
void memory_init(const char* bios_path);
// The 32-bit wrap-around sum of the image's 131,072 little-endian words.
uint32_t memory_get_bios_checksum();

// Host pointers to the 2 MiB RAM and the 1 KiB scratchpad.
uint8_t* memory_get_ram_ptr();
// Builds with AddressSanitizer keep RAM, the scratchpad and the BIOS ROM in
// one block with poisoned gaps around each, so an access past any of them is
// reported; elsewhere they are plain arrays.
#if defined(__SANITIZE_ADDRESS__)
#define KV_GUARDED_GUEST_MEMORY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KV_GUARDED_GUEST_MEMORY 1
#endif
#endif
#ifndef KV_GUARDED_GUEST_MEMORY
#define KV_GUARDED_GUEST_MEMORY 0
#endif
// The RAM array itself, for the inline fast paths of the timed loads (an
// array, so its address is a constant in their code), and the 512 KiB BIOS
// ROM, for the interpreter's inline fetch of ROM code.
#if KV_GUARDED_GUEST_MEMORY
extern uint8_t (&g_psx_ram)[0x200000];
extern uint8_t (&g_psx_bios_rom)[0x80000];
#else
extern uint8_t g_psx_ram[0x200000];
extern uint8_t g_psx_bios_rom[0x80000];
#endif
uint8_t* memory_get_scratchpad_ptr();
// Zeroes RAM bytes 0-15 directly, without any store hook (game start).
void memory_clear_low_boot_scratch();
// Where the CPU's SR word lives (the start-up passes its CPUState's); no store
// is dropped for cache isolation until it is set.
void memory_set_sr_ptr(uint32_t* sr);
// *sr, or 0 when unset.
uint32_t memory_get_sr();
// The pointer memory_set_sr_ptr set (null until then), for the interpreter's
// inline store.
extern uint32_t* g_psx_sr_ptr;

// --- Mod pools -----------------------------------------------------------------
// Bump allocators that never free. The bytes handed out are zeroed. 0 when len
// is 0, align is not a power of two (0 means 1) or above 4096, or the pool
// cannot hold the request (the pool is then unchanged).

// Guest address 0x9F000000 + position.
uint32_t psx_mod_memory_alloc(uint32_t len, uint32_t align);
// Guest address 0x80F00000 + position.
uint32_t psx_mod_gpu_dma_memory_alloc(uint32_t len, uint32_t align);
// For the DMA controller and the GPU list walkers: addr AND 0xFFFFFC when that
// word lies wholly in the handed-out part of the GPU-DMA pool (read the pool
// at the result - 0xF00000), else the word-aligned RAM offset addr AND
// 0x1FFFFC.
uint32_t psx_mod_gpu_dma_resolve_address(uint32_t addr);

// --- Diagnostics -------------------------------------------------------------

extern uint64_t g_io_openbus_reads;      // reads of unmapped I/O addresses
extern uint64_t g_io_openbus_writes;     // stores to unmapped I/O addresses
extern uint64_t g_kseg2_ignored_reads;   // KSEG2 reads other than cache control
extern uint64_t g_kseg2_ignored_writes;  // KSEG2 stores other than cache control
extern uint64_t g_guest_store_count;     // every store made through an accessor
extern uint64_t g_vblank_ack_count;      // guest acknowledges of I_STAT bit 0
extern uint64_t g_mmio_access_count;     // every I/O-window access
extern uint64_t g_shadow_mmio_hits;      // g_shadow_mmio_watch summed per I/O access

// One record per guest write of I_MASK.
struct PsxImaskTraceRecord {
  uint32_t old_mask;
  uint32_t new_mask;
  uint32_t func;       // g_debug_current_func_addr
  uint32_t store_pc;   // g_debug_last_store_pc
  uint8_t width;       // 8, 16 or 32
  uint8_t bit7_set;    // 1 when this write turned bit 7 on
  uint8_t bit7_clear;  // 1 when this write turned bit 7 off
  uint8_t in_exception;
};
constexpr uint32_t PSX_IMASK_TRACE_SIZE = 4096;

uint32_t memory_get_imask_bit7_set_count();
uint32_t memory_get_imask_bit7_clear_count();
// The ring of PSX_IMASK_TRACE_SIZE records, its next index and the total
// number of writes; either out pointer may be null.
const PsxImaskTraceRecord* memory_get_imask_trace(int32_t* out_idx, uint32_t* out_count);

// One record per word store to RAM offset 0x79D44.
struct PsxD44Record {
  uint64_t seq;
  uint32_t value;     // value stored
  uint32_t old;       // word before the store
  uint32_t store_pc;  // g_debug_last_store_pc
  uint32_t dma_exec_depth;
  uint32_t dma_ch;
  uint32_t dma_madr;
  uint32_t dma_bcr;
  uint32_t frame;     // low 32 bits of s_frame_count
};
constexpr uint32_t PSX_D44_RING_SIZE = 32;
extern PsxD44Record g_d44_ring[PSX_D44_RING_SIZE];  // indexed by seq AND 31
extern uint64_t g_d44_seq;                          // records written
