// Determinism digests: the machine state reduced to CRC-32 values, one per
// part, so that two runs from the same state with the same inputs can be
// compared frame by frame and a difference named by the part that changed.
// They hash the same bytes the state container stores, taken live.
//
// Every value is the standard CRC-32 of a byte run; a digest that covers A
// then B is one CRC-32 over their concatenation. Integers enter as their
// little-endian bytes. None of these changes machine state. Device sections
// are serialised into file-static scratch buffers that only grow, so two
// digests must not run at once (main thread only).
#pragma once
#include <cstddef>
#include <cstdint>

struct CPUState;

struct CoreDigestParts {
  uint32_t cpu;    // gpr, pc, hi, lo, cop0 12/13/14, GTE data and control (408 bytes)
  uint32_t clk;    // clock, i_stat, i_mask, cycles since vblank, icache tags
  uint32_t tim;    // the 48-byte root-counter layout
  uint32_t ram;    // main RAM (0 without one)
  uint32_t dirty;  // the code-modification bitmap words
  uint32_t core;   // the five above, in this order
};

// The serial-port section in its five parts: registers, pads, memory cards,
// transfer pacing and the remaining tail.
struct SioDigestParts {
  uint32_t r, p, m, t, tail;
};

// Zeroes *out, then fills it when ctx is given. Callers that compare states
// captured at frame boundaries pass a copy with pc set to 0.
void netplay_core_digest_parts(const CPUState* ctx, CoreDigestParts* out);
uint32_t netplay_core_digest(const CPUState* ctx);  // 0 for a null context
// The GPU section, then the 1 MiB VRAM when the GPU keeps a CPU-side copy.
uint32_t netplay_av_digest();
uint32_t netplay_cdrom_digest();
uint32_t netplay_spu_regs_digest();
// The SPU register digest's 4 bytes, then SPU RAM unless
// PSX_RB_SPU_DIG_REGS_ONLY is exactly "1".
uint32_t netplay_spu_digest();
uint32_t netplay_mdec_digest();
uint32_t netplay_aux_digest();   // spu, then mdec
uint32_t netplay_spad_digest();  // the 1 KiB scratchpad (0 without one)
uint32_t netplay_dma_digest();
// The serial-port section up to the end of part T (the whole section when
// its part ends do not fit it).
uint32_t netplay_sio_digest();
// Fills the five parts and returns the tail's CRC; a null record gives the
// section size instead.
uint32_t netplay_sio_digest_parts(SioDigestParts* out);
// aux, cdrom, spad, dma and sio, in this order.
uint32_t netplay_baseline_ext_digest();
// core, then cdrom (0 for a null context).
uint32_t netplay_master_digest(const CPUState* ctx);

// The five parts of a serial-port section of `size` bytes whose part ends
// are ends[0..3] and whose total is ends[4]: all zero when the total differs
// from size, the ends decrease or ends[3] lies beyond size.
void netplay_sio_parts_of(const uint8_t* section, size_t size, const uint32_t ends[5], SioDigestParts* out);

// The PSX_RB_SPU_DIG_REGS_ONLY rule: 1 only for exactly "1".
int netplay_spu_regs_only_parse(const char* value);
// The switch is read once; this makes the next SPU digest read it again.
void netplay_spu_regs_only_reread();
