// The CD-ROM drive: its registers at 0x1F801800-0x1F801803, its interrupt
// (line 2), the lid and the command interpreter.
//
// Every response is announced by an interrupt type in the flag register
// (1 data ready, 2 complete, 3 acknowledge, 4 data end, 5 error) and passed
// to the interrupt controller no earlier than 5,000 cycles after it was made
// ready. A command written while a flag is unacknowledged is queued (status
// bit 0x80) and runs at the acknowledge that clears the flag.
//
// A read stream delivers one sector per sector period (451,584 cycles, half
// at double speed; the first after twice that) into an eight-slot ring whose
// newest slot the guest reads through the data register or DMA channel 3.
// Each sector's data-ready (INT1) is raised at once, handed over silently
// while a channel-3 transfer runs, or deferred while another interrupt is
// unacknowledged and presented 500 cycles after its acknowledge.
//
// XA-ADPCM sectors met in a read stream are decoded into the SPU's CD-audio
// ring instead of reaching the guest; CD-DA tracks started by the play
// command stream one sector per 451,584 cycles at any speed, with optional
// position reports and an end-of-track INT4. Speed control beyond the
// divisor (warm routes, load queries, the post-load boost) is in
// disc/cdrom_speed.h. Most diagnostic rings are kept to their least form:
// the trace ring records nothing.
//
// Main thread only; nothing here fails towards its caller.
#pragma once
#include <cstdint>
#include <string>

// Register read; the value is one byte.
uint32_t cdrom_read(uint32_t addr);
// Register write by the current index; only the low byte counts.
void cdrom_write(uint32_t addr, uint32_t value);
// Brings the drive up to the current psx_cycle_count, `cycles` having
// elapsed since the previous call: lid, presentation, a due second
// response, a queued command, a deferred data-ready, the read countdown
// (at most one sector per call), then lid and presentation again.
void cdrom_advance(uint32_t cycles);
// cdrom_advance(33,868): a fixed one-millisecond step.
void cdrom_tick();
// Cycles until the drive's next event; 0xFFFFFFFF when mask lacks bit 2 or
// nothing is pending. Never 0: an event that is due reports 1, and a
// response already raised and waiting for its acknowledge is no event (the
// acknowledge write itself moves the drive on). A state that keeps reporting
// "due" without the drive moving is diagnosed once and backed off.
uint32_t cdrom_cycles_to_irq(uint32_t mask);

// Presents a ready, enabled, unlatched response whose presentation time has
// come to the interrupt controller.
void present_cdrom_irq();
// Presents the current response when its time has come (no-op when masked,
// latched or early).
void fire_cdrom_irq();
// The lid's time step: delivers a held lid-open response, closes the lid
// when its time has come.
void process_lid_state();
// Opens the lid for two seconds (67,737,600 cycles); returns 1.
int debug_force_cd_reinsert();
// Resets the whole drive and, given a path, mounts the image it resolves to
// (cdrom_mount_path; an image already open is closed first; a failed open
// leaves none). Null keeps the image already open. Returns cdrom_has_disc().
int cdrom_init(const char* path);
// The file the drive opens for the disc named by `path`: the disc-path
// resolution's mount path, so a cue sheet stays a cue sheet and a data file
// with a cue sheet beside it that lists it becomes that cue sheet. Empty for
// an empty path.
std::string cdrom_mount_path(const char* path);
// 1 when an image is open and the lid is closed.
int cdrom_has_disc();
// Closes the image and leaves the drive without a disc (start-up failure
// paths and tests).
void cdrom_shutdown();

// Executes one command byte with the parameters in the parameter FIFO.
void exec_command(uint32_t cmd);
// Delivers the scheduled second response.
void process_pending();

// Starts a read stream at the seek target for command 0x06 or 0x1B: the
// ring emptied, the first sector due after the start delay.
void start_read_stream(uint8_t cmd);
// 1 when a read command merely continues the stream already running (no
// other set-location waiting); it then made the INT3 response itself.
int read_continues_current_stream(uint8_t cmd);
// Fetches the sector at minute:second:sector from the image and hands it
// on; 1 when it went to the sector ring. An unreadable sector is delivered
// as zeros and counted.
int read_sector_at(uint32_t minute, uint32_t second, uint32_t sector);

// 1 while an XA stream is being decoded.
int cdrom_xa_stream_active();

// Appends a record to the drive's trace ring (kind, address, value, width);
// returns read_delay.
int trace_cdrom(char kind, uint32_t address, uint32_t value, int width);

// Speed control: the divisor in force (1 at boot; 0 selects the instant
// rate) and the instant rate in sectors per frame (1..4,096, default 32).
extern int g_disc_speed_divisor;
extern int g_instant_max_per_frame;
// The divisor the game reads at, put in force at the game start (the BIOS
// boot always reads at 1).
extern int g_game_divisor;
void cdrom_set_game_speed(int divisor);
void cdrom_set_speed(int divisor);
// Called once at the game start: makes the game's divisor the one in force
// and returns it.
int cdrom_notify_game_started();
void cdrom_set_instant_rate(int rate);
int cdrom_get_instant_rate();

// LBA of the last set-location target; -1 before the first.
int cdrom_get_setloc_lba();

// The whole drive state as one plain copy, for the drive's own diagnostics
// and tests.
struct CdromDriveState {
  uint8_t index_reg, stat_reg, mode_reg, request_reg, irq_enable, irq_flag;
  uint8_t param_fifo[16];
  int param_count;
  uint8_t response_fifo[16];
  int response_count, response_read;
  uint8_t pending_cmd;
  int pending_active, pending_phase;
  uint64_t pending_due;
  uint8_t queued_cmd, queued_params[16];
  int queued_count, queued_active;
  uint8_t seek_min, seek_sec, seek_sect;
  int setloc_lba, setloc_pending, setloc_seek_far;
  int read_min, read_sec, read_sect;
  int reading;
  uint8_t read_cmd;
  int read_delay;
  int last_sector_lba;
  uint64_t irq_present_due;
  int intc_request_latched, irq_generation, intc_latched_generation;
  uint64_t lid_close_due;
  uint8_t lid_closing, lid_shell_open_latch;
  int lid_irq_pending;
  uint8_t cd_muted, filter_file, filter_channel;
  uint8_t cd_pending_vol[4], cd_decode_vol[4];
  int cdda_playing, cdda_track, cdda_lba;
  int has_image;
  uint64_t horizon_clamps;  // due events reported as 1 instead of 0
  uint64_t stuck_diagnoses;  // stuck states diagnosed and backed off
  // Sector ring and data-ready bookkeeping.
  int ring_read, ring_write;
  int slot_size[8], slot_pos[8];
  uint64_t ring_dropped, ring_starved;
  uint8_t pending_dataready, pending_dataready_stat;
  int pending_dataready_slot;
  uint64_t pending_present_due;
  uint64_t int1_pended, int1_lost, dataready_fires;
  uint64_t next_due;  // cycle the next sector is due (0 = none)
  int accel_block_accum;
  uint64_t accel_consumer_waits, accel_consumer_wait_cycles;
  int last_sector_size, last_sector_have_raw;
  uint32_t last_sector_frame;
  uint8_t last_sector_mode, last_sector_raw_mode;
  uint64_t read_failures;  // sectors the image could not give (zeros delivered)
};
CdromDriveState cdrom_drive_state();

// The drive's state as the diagnostics report it: the DMA controller's
// capture records, the debug server and tests.
struct CdromDebugSnapshot {
  uint64_t seq;  // trace records written so far
  uint8_t index, stat, request, irq_enable, irq_flag, mode;
  uint8_t seek_min, seek_sec, seek_sect;
  uint8_t pending_cmd, queued_cmd;
  uint8_t queued;  // a command waits for the interrupt to be acknowledged
  uint8_t queued_count;
  int32_t has_disc, param_count, response_read, response_count;
  int32_t sector_read_pos;
  int32_t sector_available;  // the read position (at least 0) is below the size
  int32_t sector_size, reading;
  int32_t read_min, read_sec, read_sect;
  uint8_t read_cmd, filter_file, filter_channel, muted;
  int32_t read_delay;
  int32_t present_delay;  // cycles until the response may be presented, 0 when due
  int32_t pending_active, pending_delay, pending_phase;
  int32_t divisor;  // speed divisor in force
  uint32_t i_stat;
  int32_t last_lba, last_size;
  uint32_t last_frame;
  uint8_t last_mode, last_have_raw;
  uint64_t read_hold_cycles, read_hold_events;  // always 0: reads are never held
  uint64_t int1_pended, int1_lost, ring_starved, ring_dropped, accel_consumer_waits, accel_consumer_wait_cycles;
  uint8_t int1_pending_now;  // a data-ready interrupt waits to be made ready
};
// Fills `out` and returns it; null in, null out.
CdromDebugSnapshot* cdrom_debug_snapshot(CdromDebugSnapshot* out);

// ---- Timing records and read bursts ---------------------------------------------

// One per due sector, in a ring of 4,096.
struct CdTimingRecord {
  uint64_t seq;
  uint64_t scheduled;     // cycle the sector was due
  uint64_t delivered;     // cycle it was fetched
  uint64_t irq_armed;     // cycle its INT1 was made ready
  uint64_t intc_exposed;  // cycle its INT1 was raised at the interrupt controller
  uint32_t frame;         // host frame at delivery
  int32_t lba;
  uint8_t flags;  // CD_TIMING_* below
};
enum : uint8_t {
  CD_TIMING_RING = 0x01,        // delivered to the ring
  CD_TIMING_DURING_DMA = 0x02,  // handed over while a transfer ran
  CD_TIMING_DEFERRED = 0x04,    // data-ready deferred
  CD_TIMING_SUPERSEDED = 0x08,  // deferred data-ready replaced by a newer sector
  CD_TIMING_ARMED = 0x10,       // INT1 made ready
  CD_TIMING_EXPOSED = 0x20,     // INT1 raised at the interrupt controller
};
// Records written so far.
uint64_t cdrom_timing_total();
// Record number n; 1 while it is still held.
int cdrom_timing_record(uint64_t n, CdTimingRecord* out);

// A run of data sectors with no gap of more than 30 host frames.
struct CdReadBurst {
  uint32_t start_frame, end_frame;
  uint64_t start_ms, end_ms;  // host milliseconds
  uint32_t sectors;
  uint32_t rate;     // sectors per frame in force
  uint32_t divisor;  // speed divisor in force
};
// Interrupt codes raised while the previous one was not yet acknowledged:
// how many, and the previous code, new code and frame of the first and of
// the last such event.
struct CdIntOverwrites {
  uint32_t count;
  uint32_t first_prev, first_new, first_frame;
  uint32_t last_prev, last_new, last_frame;
};
CdIntOverwrites cdrom_get_int_overwrites();
// Bursts ever started (the ring keeps the newest 128).
uint32_t cdrom_get_burst_total();
// Copies up to max of the newest bursts, newest first (at most the 128 held
// and as many as were ever started); returns the count, 0 for max <= 0.
int cdrom_get_bursts(CdReadBurst* out, int max);

// ---- DMA channel 3 -------------------------------------------------------------

// 1 when DMA may take a word: the request bit is set and the current slot
// has at least 4 unread bytes.
int cdrom_dma_ready();
// The next little-endian word of the current slot (0 when the request bit
// is clear or fewer than 4 bytes remain).
uint32_t cdrom_dma_read();
// Words in the current slot, (size + 3) / 4; when it is empty, 585 in
// 2,340-byte mode and 512 otherwise.
uint32_t cdrom_dma_sector_word_count();

// ---- State section ----------------------------------------------------------
// The drive's guest-visible state as one little-endian section: the
// registers and FIFOs, the ring's current slot, the last-sector copy, the
// read stream, the XA and CD-DA streams, the speed values, the second
// response, the queued command and the deferred data-ready (the first
// layout's 4,915 bytes), then layout 2's number and the rest: a waiting
// set-location, the CD volumes, the lid timer, the warm-route matcher's
// position and the whole sector ring with the deferred data-ready's slot
// and presentation time. Cycle times are stored as distances from now, so a
// section restores at any guest time. Not in it: the warm routes
// themselves (configuration) and the diagnostic records.

// The section's size, counted by running the writer without a buffer.
uint32_t cdrom_snapshot_bytes();
// Writes the section into a buffer of cdrom_snapshot_bytes() bytes.
void cdrom_snapshot_write(uint8_t* buffer);
// Restores the drive from a section of the current size or of the first
// layout's 4,915 bytes: 1 on success; 0 for a null buffer, another size or
// an unknown layout number, with nothing changed. Slot sizes, read positions
// and ring indices out of range are repaired, and the deadlines are re-based
// on now. A first-layout section leaves the rest re-derived: the stored slot
// becomes the current one, no set-location waits, a stored open lid closes
// two seconds after the restore, and the session's volumes stay.
int cdrom_snapshot_read(const uint8_t* buffer, uint32_t size);
// Re-bases the next-sector schedule on now and clears the lid timer;
// returns 0.
int cdrom_resync_deadlines_after_restore();
