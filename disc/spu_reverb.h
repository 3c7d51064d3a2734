// The SPU's reverb unit, capture buffers and CD-audio input: the pieces of
// the mixer (disc/spu.h) that connect it to sound RAM and to the CD-ROM
// drive.
//
// The CD-audio ring holds 8 seconds of 44,100 Hz stereo frames that the
// drive pushes and the mixer takes one per output frame. The capture buffers
// at sound RAM 0x000, 0x400, 0x800 and 0xC00 receive the CD frame and the
// outputs of voices 1 and 3. The reverb runs at half the output rate on the
// average of two frames' sends.
#pragma once
#include <cstdint>

constexpr uint32_t kSpuCdRingFrames = 352800;

// Reverb and capture state; saved in the SPU snapshot.
struct SpuReverbState {
  uint32_t rev_cur;        // current work-area address in bytes
  uint8_t rev_phase;       // 0 even frame (hold the send), 1 odd (run a step)
  int32_t rev_in_hold_l, rev_in_hold_r;
  int32_t rev_out_l, rev_out_r;
  uint32_t capture_pos;    // byte offset 0-0x3FE in each capture buffer
};
extern SpuReverbState g_spu_reverb;

// Clears the reverb and capture state.
void spu_reverb_reset();
// Writing mBASE: the work area starts at mbase x 8.
void spu_reverb_set_base(uint16_t mbase);
// One output frame's reverb: takes the frame's send, gives the frame's
// reverb output.
void spu_reverb_frame(int32_t send_l, int32_t send_r, uint16_t spucnt, int32_t* out_l, int32_t* out_r);
// One step of the reverb unit at 22,050 Hz: the IIR reflections, four combs
// and two all-pass stages over the work area mBASE x 8 .. 0x7FFFF, then
// rev_cur moves on by one halfword. Buffer writes happen only with SPUCNT
// bit 7; the reads (and their interrupt checks) always.
void reverb_step(int32_t in_l, int32_t in_r, uint16_t spucnt, int32_t* out_l, int32_t* out_r);

// Writes this frame's capture values (CD left and right as taken from the
// ring, voice 1 and voice 3 after their envelopes) and advances the position.
void capture_write(int16_t cd_l, int16_t cd_r, int16_t voice1, int16_t voice3, uint16_t spucnt);

// Appends `count` interleaved stereo frames; when the ring would overflow the
// oldest frames are dropped and counted. Null or count <= 0 is ignored.
void spu_cd_audio_push(const int16_t* frames, int count);
// Empties the ring and zeroes its positions and counters.
void spu_cd_audio_reset();
// The same at the SPU's start: the ring's untouched pages are made resident
// without being written (the drive's commands empty it with the reset).
void spu_cd_audio_init();
// The frames the ring holds, and a copy of the oldest `count` of them (L, R
// pairs); a restore replaces the ring's contents with `count` frames (at
// most the ring's size), the statistics kept.
uint32_t spu_cd_audio_buffered();
void spu_cd_audio_copy_out(int16_t* out, uint32_t count);
void spu_cd_audio_restore(const int16_t* frames, uint32_t count);
// Takes one frame for the mixer ((0, 0) when empty; an underflow is counted
// while CD audio is enabled and after the first push).
void spu_cd_audio_pop(uint16_t spucnt, int16_t* left, int16_t* right);

struct SpuCdAudioStats {
  uint32_t fill;
  uint64_t pushed, overflow, underflow;
};
SpuCdAudioStats spu_cd_audio_stats();
