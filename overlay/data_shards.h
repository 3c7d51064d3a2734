// Data shards: memoised calls of guest functions.
//
// A shard holds what one call of a guest function read from RAM and the
// scratchpad (before writing it itself), what it wrote, the caller-saved
// registers it left and the cycles it took, keyed by the function's address
// and its argument registers a0-a3. Entering the function again with the
// same arguments while every byte it read still holds the recorded value
// replays the call instead of running it. Shards are kept for the whole run
// and saved as "<KEY>_<CRC>.dss" files under
// "<cache root>/<game id>/datashards", so later runs start with them.
//
// `psx_datashard_enter` and `psx_datashard_ret` are the entry points for
// generated code at a function's entry and return; the memory bus reports
// word and half-word accesses through the notes while `g_ds_recording` is
// set. Everything runs on the thread that runs guest code.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/psx_hooks.h"

struct CPUState;

// g_ds_recording (nonzero while a call is being recorded, read by the memory
// bus) is declared in core/psx_hooks.h.

// The flat space shards address: RAM (0 to 0x1FFFFF, physical) and the
// 1 KiB scratchpad from 0x200000.
inline constexpr uint32_t kDsSpace = 0x200400u;
// The RAM part of the space ends here; a span never crosses it.
inline constexpr uint32_t kDsRamEnd = 0x200000u;
// The longest call a shard keeps: one minute of guest time. A replay
// advances the clock by the recorded cycles, so a longer count (a damaged
// file) would hold the guest for as long.
inline constexpr uint64_t kDsMaxCycles = 60ull * 33868800ull;
inline constexpr uint32_t kDsMagic = 0x31534450u;  // "PDS1"
inline constexpr size_t kDsHeaderSize = 124;
inline constexpr int kDsRegs = 19;  // at, v0-v1, a0-a3, t0-t7, t8-t9, hi, lo
inline constexpr int kDsMaxKeys = 256;

struct DataShardSpan {
  uint32_t offset, length;
};

struct DataShard {
  DataShard* next = nullptr;  // within its bucket, newest first
  uint32_t key = 0;
  uint32_t args[4] = {};
  uint32_t crc = 0;  // CRC-32 of the read bytes
  std::vector<DataShardSpan> read_spans, write_spans;
  std::vector<uint8_t> read_bytes, write_bytes;
  uint32_t regs[kDsRegs] = {};
  uint64_t cycles = 0;
  uint32_t replays = 0;
};

// The fixed part of a .dss file (little-endian, 124 bytes on disk; the
// read spans, read bytes, write spans and write bytes follow).
struct DataShardFileHeader {
  uint32_t magic, key;
  uint64_t cycles;
  uint32_t read_span_count, write_span_count, read_byte_count, write_byte_count;
  uint32_t args[4];
  uint32_t regs[kDsRegs];
};

// Sets the shard directory and creates it; nothing when either is null.
void ds_init(const char* cache_root, const char* game_id);
// The memoiser's switch (off at start).
void ds_set_enabled(int flag);
// The counters as JSON members without braces; returns the formatter's
// result.
int ds_stats_json(char* buf, size_t size);

// At a memoised function's entry: 1 when the call was replayed (the body
// must not run; ctx->pc holds the return address), 0 when it must run (a
// recording may have been armed).
int psx_datashard_enter(CPUState* ctx, uint32_t key);
// At the function's return: the armed recording of this call becomes a
// shard unless it was poisoned.
void psx_datashard_ret(CPUState* ctx);

// The memory bus's notes during a recording: guest word and half-word
// accesses, a store made by DMA, a guest thread switch, an I/O access.
void ds_note_read(uint32_t addr, uint32_t size);
void ds_note_write(uint32_t addr, uint32_t size);
void ds_note_dma_write();
void ds_note_thread_switch();
void ds_note_mmio();

// Reads the saved shards of a key once (the first 256 keys; later keys are
// not loaded and their calls are recorded afresh).
void ds_load_key(uint32_t key);
// Saves a shard under the directory (through a temporary file).
void ds_persist(const DataShard* shard);

// Parses a .dss file's bytes for key: 1 with *out filled, 0 with *error
// telling why the file is refused (short, wrong magic, another key, counts
// beyond the file, a span beyond the shard space, span lengths not matching
// the byte counts).
int ds_parse_file(const uint8_t* data, size_t size, uint32_t key, DataShard* out, std::string* error);
// The bytes of a shard's file.
std::vector<uint8_t> ds_serialize(const DataShard& shard);

// Tests: forget every shard, key, counter and the directory; replace the
// interrupt poll made after each replayed cycle chunk (null restores it).
void ds_reset_for_test();
void ds_set_interrupt_poll_for_test(void (*poll)(CPUState* ctx, uint32_t resume_pc));
// The shards indexed for a key, newest first.
std::vector<const DataShard*> ds_shards_for_test(uint32_t key);
