// The resampling audio buffer between the SPU's 44,100 Hz output and the
// host audio device: the main thread pushes 16-bit frames, the device's
// callback pulls frames at the device rate through a windowed-sinc polyphase
// filter, and a small control loop nudges the resampling ratio so that the
// buffered amount stays near a target (dynamic rate control).
//
// The buffer has no lock of its own: rab_push and rab_pull must never
// overlap (the audio output pushes under the SDL audio device lock, which
// SDL also holds while it runs the callback). rab_fill_ms and rab_get_stats
// may be read from the pushing thread without the lock; they give the
// values of the last push or pull.
#pragma once
#include <cstdint>

struct RabConfig {
  int32_t channels;          // interleaved channels, 1 or 2
  double input_rate;         // Hz of pushed frames
  double output_rate;        // Hz of pulled frames
  int32_t taps;              // filter length, even, at least 4
  int32_t phases;            // filter phases per input frame, at least 16
  double target_fill_ms;     // buffered input the controller aims at
  double min_ring_ms;        // the ring holds at least this much
  double kp;                 // proportional gain
  double ki;                 // integral gain, per second
  double max_adjust;         // limit of the ratio adjustment (0.005 = +-0.5 %)
  double error_filter_ms;    // time constant of the error low-pass
  double max_slew_pct;       // percent per second the adjustment may change
  double dead_band_ms;       // distance from the target treated as no error
};

struct RabStats {
  uint64_t frames_in;
  uint64_t frames_out;
  uint64_t underruns;
  uint64_t overflows;
  double fill_ms;
  double adjustment;
};

struct RabState {
  RabConfig cfg;
  int32_t half;             // taps / 2
  float* coeffs;            // phases x taps, one row per phase
  float* ring;              // capacity x channels, interleaved, -1.0..+1.0
  int64_t capacity;         // ring length in frames
  uint64_t frames_written;  // every frame ever pushed; slot = f % capacity
  double read_pos;          // absolute input position of the next output frame
  double step;              // input frames per output frame
  double filtered_error;
  double adjustment;
  double integral;
  double gain;              // output gain 0.0..1.0 (underrun fade)
  int32_t primed;
  float last_frame[2];
  uint64_t stat_frames_in;
  uint64_t stat_frames_out;
  uint64_t stat_underruns;
  uint64_t stat_overflows;
  double stat_fill_ms;
  double stat_adjustment;
};

// Fills the defaults: 2 channels, 48 kHz in and out, 32 taps, 512 phases,
// target 180 ms, ring at least 280 ms, Kp 0.02, Ki 0, adjustment +-0.005,
// error filter 75 ms, slew 0.75 %/s, dead band 1 ms.
void rab_config_defaults(RabConfig* cfg);

// Builds the coefficient table and the ring. Returns 0 on success; 1 null
// argument, 2 channels not 1 or 2, 3 taps below 4 or odd, 4 phases below
// 16, 5 a rate not positive, 6 the coefficient table or 7 the ring could
// not be allocated. The instance is untouched on codes 1-5.
int rab_init(RabState* st, const RabConfig* cfg);

// Releases both buffers and clears their pointers; null is ignored.
void rab_free(RabState* st);

// Appends `count` interleaved frames (nothing for count <= 0). A full ring
// drops its oldest unread frame for each new one (counted as an overflow).
void rab_push(RabState* st, const int16_t* frames, int count);

// Produces exactly `count` interleaved output frames and returns count.
// Silence until the buffered input first reaches the target; afterwards a
// shortage holds and fades the last frame (one underrun per frame).
// Allocates nothing.
int rab_pull(RabState* st, int16_t* out, int count);

// Buffered input in milliseconds.
double rab_fill_ms(const RabState* st);

// The statistics as last updated.
void rab_get_stats(const RabState* st, RabStats* out);
