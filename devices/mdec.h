// The MDEC motion decoder: run-length coded macroblocks (or quantisation and
// scale tables) go in through 0x1F801820 or DMA channel 0, decoded pixels
// come out through the same port or DMA channel 1. 0x1F801824 takes the
// control word and reads back the status word.
//
// A command executes the moment its last parameter halfword arrives and its
// whole output is then available; pacing comes from the DMA channels alone.
// While output is pending the decoder takes no DMA input. Main thread only.
#pragma once
#include <cstddef>
#include <cstdint>

struct MdecState {
  uint32_t command;           // the current command word
  uint32_t expected;          // parameter halfwords the command needs
  uint32_t received;          // parameter halfwords received so far
  int16_t* params;            // grows, never shrinks; kept across reset
  uint32_t param_capacity;    // halfwords allocated
  uint8_t* output;            // grows, never shrinks; kept across reset
  uint32_t output_length;     // bytes produced by the last decode
  uint32_t output_position;   // bytes already read
  uint32_t output_capacity;   // bytes allocated
  uint8_t luma_table[64];     // quantisation table for Y (and monochrome) blocks
  uint8_t chroma_table[64];   // quantisation table for Cr and Cb blocks
  int16_t scale_table[64];    // IDCT matrix, stored transposed and divided by 8
  uint8_t set_bit15;          // command bit 25
  uint8_t is_signed;          // command bit 26
  uint8_t depth;              // command bits 27-28: 0 4-bit, 1 8-bit, 2 24-bit, 3 15-bit
  uint8_t current_block;      // 4 after every command and reset
  uint8_t receiving;          // 1 while parameters are collected (busy)
  uint8_t reserved;           // always 0
  uint8_t data_in_enable;     // control bit 30
  uint8_t data_out_enable;    // control bit 29
  uint32_t last_status;       // the last status word returned
  uint32_t macroblocks;       // macroblocks (or monochrome blocks) of the last decode
  uint32_t blocks;            // 8x8 blocks run-length decoded by the last decode
  uint32_t end_reason;        // 1 normal; 3-7 data ran out inside a colour macroblock
  uint32_t consumed;          // parameter halfwords consumed by the last decode
  uint32_t available;         // parameter halfwords the last decode had
  uint32_t dma_in_words;      // words of finished DMA channel 0 transfers
  uint32_t output_words_read; // output words read since the last decode
  uint32_t output_underruns;  // data-port reads with no output left, since the last decode
};

extern MdecState mdec;
extern uint32_t g_mdec_decode_count;           // decode commands since process start
extern int64_t mdec_last_color_decode_cycle;   // guest cycle of the last 15/24-bit decode; -1000 none

// Debug event record. Nothing records into the ring; it stays empty.
struct MdecTraceRecord {
  uint64_t cycle;
  uint32_t kind;
  uint32_t words[11];
};
static_assert(sizeof(MdecTraceRecord) == 56);
constexpr uint32_t kMdecTraceRecords = 4096;
extern MdecTraceRecord mdec_trace[kMdecTraceRecords];
extern uint32_t mdec_trace_seq;

// Zeroes the decoder, sets depth 3 and current block 4, fills both
// quantisation tables with 1 and runs the transforms' self-test, which ends
// the process when a fast path differs from its scalar form.
void mdec_init();

uint32_t mdec_read(uint32_t addr);
void mdec_write(uint32_t addr, uint32_t value);

// ---- DMA data ports (channels 0 and 1) ----------------------------------------
// 1 while the decoder takes input: no output pending, and idle or still
// collecting parameters.
int mdec_dma_write_ready();
void mdec_dma_write_word(uint32_t word);
// Bulk input; returns how many words were taken (0 stops the run).
uint32_t mdec_dma_write_words(const uint32_t* words, uint32_t count);
// 1 while output bytes remain.
int mdec_dma_read_ready();
uint32_t mdec_dma_read_word();
uint32_t mdec_dma_read_words(uint32_t* dst, uint32_t count);
// Diagnostics of a channel 0 or 1 transfer's start and end; the end of an
// input transfer adds its words to the DMA-in count.
void mdec_debug_dma_in_start(uint32_t addr);
void mdec_debug_dma_in_end(uint32_t addr, uint32_t words);
void mdec_debug_dma_out_start(uint32_t addr);
void mdec_debug_dma_out_end(uint32_t addr, uint32_t words);

// ---- Activity ----------------------------------------------------------------
uint32_t mdec_get_decode_count();
// 1 when a colour decode happened at most n x 338,688 + 169,344 guest
// cycles ago (n x 10 ms + 5 ms).
int mdec_recently_active(uint32_t n);
// Cycles since the last colour decode; -1 when none happened or the clock
// is behind it.
int64_t mdec_color_age_cycles();

// ---- Debug accessors -----------------------------------------------------------
constexpr int kMdecDebugStateWords = 21;
// command, expected, received, output length, output position, depth,
// signed, set bit 15, receiving, reserved, data-in enable, data-out enable,
// last status, macroblocks, blocks, end reason, consumed, available, DMA-in
// words, output words read, output underruns.
void mdec_debug_get_state(uint32_t* out);
uint32_t mdec_debug_get_event_total();
uint32_t mdec_debug_copy_events(uint32_t from, uint32_t to, MdecTraceRecord* dst, uint32_t max);
void mdec_debug_clear();

// ---- State section -------------------------------------------------------------
// 340 fixed bytes, then the received parameter halfwords, then the output.
constexpr uint32_t kMdecSnapshotFixedBytes = 340;
uint32_t mdec_snapshot_bytes();
void mdec_snapshot_write(uint8_t* buf);
// Returns nonzero on success; a refused section changes nothing.
int mdec_snapshot_read(const uint8_t* buf, size_t size);

// ---- Transforms ------------------------------------------------------------------
// The coefficient of zig-zag position k is stored at zigzag_to_linear[k]
// (the block is kept transposed: index = column x 8 + row).
extern const uint8_t zigzag_to_linear[64];

// Decodes one block of the run-length stream at stream[*pos] (avail
// halfwords in all) into a zeroed block with the quantisation table,
// advances *pos and transforms the block in place into 64 pixel values
// (-128..127, raster order) with the current scale table.
void decode_rle_block(int16_t* block, const uint8_t* table, const uint16_t* stream, uint32_t* pos,
                      uint32_t avail);
// The two-pass inverse DCT in place against the current scale table: the
// fast path and its scalar definition; the DC-only form for a block whose
// AC coefficients are all zero.
void idct_block_sse2(int16_t* block);
void idct_block_scalar(int16_t* block);
void idct_block_dc_only(int16_t* block);
// One pixel in the current depth (3 bytes for 24-bit, 2 for 15-bit);
// returns the advanced pointer.
uint8_t* emit_rgb_pixel(uint8_t* out, int y, int cr, int cb);
// Eight 24-bit pixels: pixel p takes chroma p >> 1; xor is 0, or 128 for
// signed output. Writes 24 bytes.
void mdec_encode_row24_sse2(const int16_t* y, const int16_t* cb, const int16_t* cr, uint8_t xor_byte,
                            uint8_t* out);
// Runs the current decode command over the received parameter halfwords.
void execute_decode();

// Whether the decoder uses the fast paths (on by default where they are
// built); the scalar forms give identical results. For benchmarks and tests.
void mdec_set_fast_paths(int on);
int mdec_fast_paths_built();
// The transforms' self-test as mdec_init runs it. corrupt = 1 or 2 flips one
// result of the fast IDCT or of the 24-bit row encoder first (tests only).
void mdec_self_test(int corrupt);
