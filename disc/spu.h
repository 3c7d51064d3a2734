// The SPU: 512 KiB of sound RAM, the register file at 0x1F801C00-0x1F801DFF,
// 24 ADPCM voices with ADSR envelopes and volume sweeps, the noise generator,
// sound-RAM transfers (manual and DMA channel 4) with interrupt 9 on the
// interrupt address, and the output mixer.
//
// The SPU is not clocked with the CPU: register writes only change state, and
// the host audio pump asks spu_render for the 44,100 Hz stereo frames that
// match the guest time elapsed since its last call (one frame per 768 guest
// cycles). Reverb, capture and the CD-audio ring live in disc/spu_reverb.h;
// the optional float re-mix in disc/spu_shadow.h. Main thread only.
#pragma once
#include <cstddef>
#include <cstdint>

#include "disc/spu_reverb.h"  // the CD-audio ring: spu_cd_audio_push/reset

constexpr uint32_t kSpuRamBytes = 0x80000;
constexpr int kSpuVoices = 24;
// The snapshot section: its fixed part, with the sample position at its
// end, then the CD-audio frames the ring holds (u32 count, then count L, R
// pairs), so its size is kSpuSnapshotBytes + 4 + 4 x count. The older
// sections (the fixed part alone; before it, without the sample position)
// are still read and leave the ring as it is.
constexpr uint32_t kSpuSnapshotBytes = 3128;
constexpr uint32_t kSpuSnapshotOldBytes = 3120;
constexpr uint32_t kSpuEventCapacity = 1048576;
constexpr uint32_t kSpuCyclesPerFrame = 768;
// The most guest time a restored sample position may have rendered ahead:
// about eight seconds. The time it leaves unrendered is the guest time since
// the host's last render, which the clock bounds (see spu_snapshot_read).
constexpr int64_t kSpuMaxSamplePosition = int64_t(1) << 28;

// SPUCNT bits.
constexpr uint16_t kSpuCntEnable = 0x8000;
constexpr uint16_t kSpuCntReverbMaster = 0x0080;
constexpr uint16_t kSpuCntIrqEnable = 0x0040;
constexpr uint16_t kSpuCntCdReverb = 0x0004;
constexpr uint16_t kSpuCntCdEnable = 0x0001;

// Event-log record types.
enum SpuEventType : uint8_t {
  kSpuEvKeyOn = 1,
  kSpuEvKeyOff = 2,
  kSpuEvEndStop = 3,  // voice ended at an end block without repeat
  kSpuEvEndLoop = 4,  // end block with repeat: continues at the repeat address
  kSpuEvIrq = 5,      // interrupt 9 (voice 0xFF)
};

// One event-log record (32 bytes).
struct SpuEvent {
  uint64_t seq;
  uint32_t frame;    // guest frame (low 32 bits of the host frame counter)
  uint8_t type;      // SpuEventType
  uint8_t voice;     // 0xFF for interrupts
  uint16_t pitch;    // the voice's pitch register
  uint32_t value;    // a sound-RAM byte address
  uint32_t adsr;     // ADSR low | high << 16
  uint16_t vol_l;    // the voice's volume registers
  uint16_t vol_r;
};
static_assert(sizeof(SpuEvent) == 32);

// Envelope phases.
enum SpuPhase : uint8_t { kSpuAttack = 0, kSpuDecay = 1, kSpuSustain = 2, kSpuRelease = 3 };

// A volume sweep's state.
struct SpuSweep {
  int16_t level;
  int32_t counter;
};

// One voice.
struct SpuVoice {
  int32_t active;
  uint32_t address;          // next ADPCM block
  uint32_t repeat_address;
  int16_t decoded[28];
  int16_t history[3];        // last three samples of the previous block
  int32_t position;          // 0-27; 28 = fetch the next block
  uint32_t pitch_counter;    // 12-bit fraction plus whole samples not yet consumed
  int16_t old1, old2;        // ADPCM predictor history
  uint8_t block_flags;
  int16_t level;             // envelope, 0-0x7FFF
  int32_t env_counter;
  uint8_t phase;             // SpuPhase
};

// The envelope tick: one step of an ADSR phase or a volume sweep.
struct SpuEnvParams {
  uint32_t rate;      // 7 bits
  bool decrease;
  bool exponential;
  bool release;       // the release phase (rate 124 never moves there)
};
// Steps level L with counter; returns true when a step was applied.
bool sweep_env_step(const SpuEnvParams& p, int16_t* level, int32_t* counter);

// The interpolation table (public hardware constant): 512 weights.
extern const int16_t spu_gauss_table[512];

// Clears sound RAM, registers, voices, event log, latches, counters, reverb,
// capture, sweeps and the CD-audio ring, then resets the float shadow.
void spu_init();

// Register read (a 16-bit value) and write (low 16 bits), for halfword and
// word accesses at 0x1F801C00-0x1F801FFF. Reads outside 0x1F801C00-0x1F801E5F
// give 0.
uint32_t spu_read(uint32_t addr);
void spu_write(uint32_t addr, uint32_t value);
// SPUCNT; bit 6 (the SPU interrupt enable) switches the SPU sample events on.
uint32_t spu_ctrl_read();

// DMA channel 4: one 32-bit word to or from sound RAM at the transfer address.
void spu_dma_write(uint32_t word);
uint32_t spu_dma_read();
int spu_dma_ready();  // always 1

// Mixes `count` stereo int16 frames at 44,100 Hz into `frames` (interleaved
// left, right). A null buffer or a count of 0 or less does nothing.
void spu_render(int16_t* frames, int count);

// Sound RAM, for the save-state section of its own and the debug reader.
uint8_t* spu_get_ram();
uint8_t* spu_get_ram_ptr();
uint32_t spu_get_ram_bytes();
// The register file as stored (256 halfwords, index = offset from
// 0x1F801C00 / 2), for the reverb unit's per-step reads.
const uint16_t* spu_reg_file();

// Checks the interrupt address over `length` bytes at `address` (8-byte
// units); raises interrupt 9 once until SPUCNT is written with bit 6 clear.
void spu_irq_check(uint32_t address, uint32_t length);

// Snapshot section: 3,120 bytes. The reader returns 1 when applied, 0 for a
// null buffer, another size or out-of-range voice fields (nothing changes).
uint32_t spu_snapshot_bytes();
void spu_snapshot_write(void* buffer);
int spu_snapshot_read(const void* buffer, size_t size);
// CRC-32 of the snapshot's register, voice and global parts.
void spu_snapshot_part_digests(uint32_t out[3]);

// Diagnostics.
struct SpuDebugInfo {
  uint16_t ctrl;
  uint32_t active_mask;
  uint32_t key_on_count;
  int16_t main_l, main_r;  // current main volumes as 15-bit magnitudes
  int16_t cd_vol_l, cd_vol_r;
  uint64_t render_frames;
  uint64_t nonzero_frames;
  int32_t peak, last_peak;
  uint32_t cd_fill;
  uint64_t cd_pushed, cd_overflow, cd_underflow;
};
struct SpuVoiceState {
  int32_t active;
  uint16_t regs[8];  // volume L/R, pitch, start, ADSR low/high, level, repeat
  uint32_t address, repeat_address;
  uint8_t block_flags;
  int32_t position;
  uint32_t pitch_counter;
  int16_t level;
  uint8_t phase;
  int16_t cur_vol_l, cur_vol_r;
};
struct SpuGlobalState {
  uint16_t ctrl;
  uint16_t main_vol_l, main_vol_r;  // raw registers
  uint32_t kon, koff;
  uint32_t pmon, non, eon, endx;
  uint32_t active_mask;
  uint8_t irq_flag;
  uint8_t reverb_enable;
  uint32_t irq_addr, transfer_addr;  // bytes
  uint32_t reverb_base, reverb_cur;  // bytes
  uint32_t capture_pos;
  uint16_t noise_lfsr;
  uint32_t sweep_mask_l, sweep_mask_r;  // voices whose volume is in sweep mode
  uint8_t sweep_main;                   // bit 0 left, bit 1 right
};
void spu_debug_info(SpuDebugInfo* out);
void spu_get_voice_state(int voice, SpuVoiceState* out);
void spu_get_global_state(SpuGlobalState* out);
uint32_t spu_ram_peek(uint32_t offset, void* dst, uint32_t len);
uint64_t spu_event_total();
uint32_t spu_event_get(SpuEvent* out, uint32_t n);
void spu_event_reset();

// Key on / key off of every voice whose bit is set in `mask` (bits 0-23).
void key_on(uint32_t mask);
void key_off(uint32_t mask);

// The sample position: the guest cycles elapsed and not yet rendered into
// frames (negative when frames were rendered ahead of guest time). The host's
// audio pump keeps it, since it decides when the SPU renders; it installs
// these at start-up so that the snapshot section stores the position and a
// restored section puts it back. Without them the section stores 0 and a
// restored position is dropped.
struct SpuSamplePositionHooks {
  int64_t (*get)();
  void (*set)(int64_t cycles);
};
void spu_set_sample_position_hooks(const SpuSamplePositionHooks* hooks);
