// The CD-ROM drive: its registers at 0x1F801800-0x1F801803, its interrupt
// (line 2), the lid and the command interpreter.
//
// Every response is announced by an interrupt type in the flag register
// (1 data ready, 2 complete, 3 acknowledge, 4 data end, 5 error) and passed
// to the interrupt controller no earlier than 5,000 cycles after it was made
// ready. A command written while a flag is unacknowledged is queued (status
// bit 0x80) and runs at the acknowledge that clears the flag.
//
// Sector delivery, XA and CD audio streaming, the speed tables and the
// diagnostic rings are kept to their least form here: a read stream is
// started and positioned but delivers no sectors, and no audio is decoded.
//
// Main thread only; nothing here fails towards its caller.
#pragma once
#include <cstdint>

// Register read; the value is one byte.
uint32_t cdrom_read(uint32_t addr);
// Register write by the current index; only the low byte counts.
void cdrom_write(uint32_t addr, uint32_t value);
// Brings the drive up to the current psx_cycle_count: lid, presentation,
// a due second response, a queued command, then presentation again.
void cdrom_advance(uint32_t cycles);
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
// Resets the whole drive and, given a path, mounts that image (an image
// already open is closed first; a failed open leaves none). Null keeps the
// image already open. Returns cdrom_has_disc().
int cdrom_init(const char* path);
// 1 when an image is open and the lid is closed.
int cdrom_has_disc();
// Closes the image and leaves the drive without a disc (start-up failure
// paths and tests).
void cdrom_shutdown();

// Executes one command byte with the parameters in the parameter FIFO.
void exec_command(uint32_t cmd);
// Delivers the scheduled second response.
void process_pending();

// Read stream entry points. Least form: the stream is positioned and timed
// but sectors are not delivered.
void start_read_stream(uint8_t cmd);
// 1 when a read command continues the stream already running (it then gave
// the response itself). Least form: never.
int read_continues_current_stream(uint8_t cmd);

// XA stream query. Least form: no XA stream is ever active.
int cdrom_xa_stream_active();

// Speed control: the divisor in force (1 at boot; 0 selects the instant
// rate) and the instant rate in sectors per frame (1..4,096, default 32).
extern int g_disc_speed_divisor;
extern int g_instant_max_per_frame;
void cdrom_set_speed(int divisor);
// Called once at the game start: makes the game's divisor the one in force
// and returns it. Least form until the game divisor can be configured: the
// divisor in force is kept.
int cdrom_notify_game_started();
void cdrom_set_instant_rate(int rate);
int cdrom_get_instant_rate();

// LBA of the last set-location target; -1 before the first.
int cdrom_get_setloc_lba();

// The drive state as one plain copy, for diagnostics and tests.
struct CdromDebugSnapshot {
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
};
CdromDebugSnapshot cdrom_debug_snapshot();

// ---- DMA channel 3 -------------------------------------------------------------
// Least form until sector delivery is built: no sector data is ever buffered.

// 1 while the drive has a data word for DMA.
int cdrom_dma_ready();
// The next data word (0 when none).
uint32_t cdrom_dma_read();
// Words in the current sector: 585 for whole-sector mode, else 512.
uint32_t cdrom_dma_sector_word_count();
