// The drive's debug records: the event trace, the command history and the
// fetched-sector history, each a static ring (entry n in slot n mod
// capacity, storing its own sequence number), plus the bounded copy of the
// last delivered sector. The debug server reads them;
// the drive's code paths write them. Main thread only.
#pragma once
#include <cstdint>

constexpr uint32_t kCdTraceEntries = 65536;
constexpr uint32_t kCdCommandHistoryEntries = 8192;
constexpr uint32_t kCdSectorHistoryEntries = 8192;
constexpr uint32_t kCdSectorHistoryBytes = 128;
constexpr uint32_t kCdLastSectorMax = 2340;

// Kinds: 'R'/'W' register read/write, 'C' executed, 'Q' queued, 'X' second
// response cancelled or XA sector of an unsupported format, 'I' response made
// ready, 'F' interrupt raised, 'f' response masked, 'S' sector fetched, 's'
// sector not handed on, 'A' XA sector decoded, 'a' XA sector refused or CD-DA
// sector streamed, 'O' unread slot overrun or lid opened, 'P' deferred
// data-ready superseded, 'D' DMA word (PSX_CD_DMA_TRACE), 'N' drive
// initialised, 'w' lid closed.
struct CdTraceEntry {
  uint64_t seq;
  uint32_t addr;  // register address for 'R' and 'W', else 0
  uint32_t val;
  uint32_t func, pc, frame, i_stat;
  uint8_t kind;
  uint8_t w;  // 1 register access, 4 DMA word, the track for CD-DA sectors, else 0
  uint8_t index, stat, irq_enable, irq_flag;
  uint8_t param, resp_read, resp_count;
  uint8_t sector_avail;
  uint8_t request, mode;
  uint8_t pending_cmd, pending;
  uint8_t reading, read_cmd;
  int32_t sector_pos, sector_size;
  int32_t pending_delay;  // cycles until a scheduled second response, else 0
  int32_t read_delay;
};

struct CdCommandHistoryEntry {
  uint64_t seq, cycle;
  uint32_t frame, func, pc, i_stat;
  char kind;  // 'C' executed, 'Q' queued
  uint8_t cmd;
  uint8_t param_count;  // stored count (the bytes hold at most 16)
  uint8_t params[16];
  uint8_t stat, request, irq_enable, irq_flag, mode;
  uint8_t seek_msf[3], read_msf[3];
  uint8_t read_cmd, reading, pending_cmd, pending, queued_cmd, queued;
};

struct CdSectorHistoryEntry {
  uint64_t seq;
  int32_t lba, size;
  uint32_t frame;
  uint8_t mode, have_raw, raw_mode, xa_file, xa_channel, xa_submode, xa_coding;
  uint8_t data_delivered, xa_audio_delivered, skip_reason;
  uint16_t bytes_len;
  uint8_t bytes[kCdSectorHistoryBytes];
};

// Totals; the ring itself into *ring when ring is not null.
uint64_t cdrom_debug_get_trace(const CdTraceEntry** ring);
uint64_t cdrom_debug_get_command_history(const CdCommandHistoryEntry** ring);
uint64_t cdrom_debug_get_sector_history(const CdSectorHistoryEntry** ring);
void cdrom_debug_clear_trace();
void cdrom_debug_clear_command_history();
void cdrom_debug_clear_sector_history();

// Recorders: each stamps the sequence number and stores one entry. The sector
// recorder keeps the first 128 bytes of data (fewer when len is smaller).
void cdrom_debug_record_trace(const CdTraceEntry& e);
void cdrom_debug_record_command(const CdCommandHistoryEntry& e);
void cdrom_debug_record_sector(const CdSectorHistoryEntry& meta, const uint8_t* data, uint32_t len);

// The register-read record ('R', width 1) of trace_cdrom; returns value.
uint32_t trace_cdrom_read(uint32_t address, uint32_t value);

// Command-history record ('C' executed, 'Q' queued) with the drive's state.
void record_command_history(char kind, uint8_t cmd, const uint8_t* params, int count);

struct CdLastSectorInfo {
  uint32_t current_available;  // the current slot's read position (at least 0) is below its size
  int32_t current_read_pos, current_size;
  int32_t last_lba, last_size;
  uint32_t last_frame;
  uint8_t last_mode, last_have_raw;
};
// Fills info (when given, zeroed first), then copies min(len, size - offset)
// bytes of the last sector handed on from offset into dst; 0 for a null dst,
// an offset at or past the size, or no sector.
uint32_t cdrom_debug_copy_last_sector(uint32_t offset, uint32_t len, uint8_t* dst, CdLastSectorInfo* info);

// The command-bisect line for comparing netplay peers ("ISSUE" after an
// executed command, "QUEUE" for a queued one, "DONE" after a second
// response); written only while netplay reports bisection on.
void cdrom_debug_bisect_command(const char* tag, uint8_t cmd, const uint8_t* params, int count);
// 1 when PSX_CD_DMA_TRACE asks for a 'D' record per DMA word (read once).
bool cdrom_debug_dma_trace_enabled();
// Tests: PSX_RB_CD_BISECT, whose one line per read start is read once per
// process, is read again at the next read start.
void cdrom_debug_bisect_reread_for_test();

// ---- Statistics --------------------------------------------------------------

// Delays the drive schedules, counted per kind with the sum of their cycles
// (a pause's delay before it is clamped at 0).
enum CdProbeKind { CD_PROBE_READ_START, CD_PROBE_PAUSE, CD_PROBE_SEEK, CD_PROBE_MOTOR, CD_PROBE_STOP, CD_PROBE_KINDS };
void cdrom_debug_probe(CdProbeKind kind, int64_t cycles);

// Starts a new statistics window: the probe counters and the stream-start
// count zeroed, the window opened at the current timing-record total and
// guest cycle.
void cdrom_timing_reset();
// JSON object members (no braces) describing the timing records of the
// window and the probe counters. Nothing is written for a null buffer or a
// size of 0 or below (result 0); otherwise the text is cut to the buffer and
// the bytes written (at most size - 1) are returned.
int cdrom_timing_stats_json(char* buffer, int size);
// JSON object members describing the warm routes and their counters; the
// size itself for a null buffer or a size of 0 or below, otherwise the bytes
// written (at most size - 1).
int cdrom_warm_route_stats_json(char* buffer, int size);
// Data-ready interrupts made ready so far.
uint64_t cdrom_get_dataready_fires();
// LBA of the last sector fetched (-1 before the first).
int cdrom_get_delivered_lba();
