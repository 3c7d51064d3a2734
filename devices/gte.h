// The GTE (coprocessor 2): its register file in the CPU context, command
// dispatch and the arithmetic of the 22 commands.
//
// The 64 registers live in CPUState::gte_data and CPUState::gte_ctrl, every
// word in its stored form (VZ, OTZ, SZ, RT33, L33, LB3 and H zero-extended;
// IR, DQA and ZSF sign-extended; SXYP equal to SXY2; RES1 zero; IRGB and
// ORGB the colour packed from IR1-IR3; LZCR the leading-sign count of LZCS;
// FLAG bits 12-31 only). A command unpacks them into a GTEState, computes on
// it and packs the result back.
//
// Callers: the interpreter (MFC2, CFC2, MTC2, CTC2, LWC2, SWC2 and the COP2
// command form), native overlays through their hook block, the save-state
// loader and the debug server. All of it runs on the emulation thread.
#pragma once
#include <cstddef>
#include <cstdint>

struct CPUState;

// Data register read (MFC2, SWC2) by the register's read rule; 23 and
// numbers of 32 or more read 0.
uint32_t gte_read_data(const CPUState* cpu, uint32_t reg);
// Data register write (MTC2, LWC2) by the register's write rule; numbers of
// 32 or more are ignored. Brings the register file to stored form first.
void gte_write_data(CPUState* cpu, uint32_t reg, uint32_t value);
// Control register read (CFC2); numbers above 31 read 0.
uint32_t gte_read_ctrl(const CPUState* cpu, uint32_t reg);
// Control register write (CTC2); numbers above 31 are ignored. Brings the
// register file to stored form first.
void gte_write_ctrl(CPUState* cpu, uint32_t reg, uint32_t value);
// Runs one command: the low 25 bits of the COP2 instruction. An undefined
// function number stops emulation through the fatal halt with the message
// "GTE unknown command 0x%02X (word 0x%08X)"; no register is written back.
void gte_execute(CPUState* cpu, uint32_t command);

// Rewrites every GTE word of the context into its stored form.
void gte_cpu_canonicalize_backing(CPUState* cpu);
// After a save-state load: stored form, then every precision shadow and
// geometry-correction entry is dropped.
void gte_canonicalize_cpu_state(CPUState* cpu);
// The system keeps no command counter: always 0.
uint64_t gte_get_exec_count();

// The replay sandbox for overlay shadow runs: while open, commands compute
// the same registers but leave no side effect outside them (no projection
// note, no precision shadows). begin answers 1 when it opened the sandbox,
// 0 when it was open already; end closes an open sandbox.
int gte_replay_side_effects_begin();
void gte_replay_side_effects_end();

// Widescreen, geometry-correction and precision entry points.
//
// Inside RTPS/RTPT, screen X (IR1 * q, before OFX) is compressed by the
// factor from the display aspect unless the frame is shown as plain 4:3.
// With suppression on, vertices at or beyond the far threshold (SZ3) keep
// their full width; code called from a configured dome site (the guest's RA
// at the command, less 8) is never compressed; either may be widened by the
// dome factor instead when they are far.

// Screen-X compression factor from the display aspect num:den (16:9 gives
// 3/4, 21:9 4/7); 1/1 unless both are positive.
void gte_set_display_aspect(int num, int den);
// Far-depth suppression of the compression; returns the stored 0 or 1.
int gte_ws_set_suppress(int on);
void gte_ws_set_far_threshold(int sz);
int gte_ws_get_far_threshold();
// SZ3 statistics since the last read (min 0 without samples), then reset.
// Any pointer may be null.
void gte_ws_get_sz_stats(int* min, int* max, int* count, int* far);
// Dome expansion: factor (3 * num) / (4 * den) when that is above 1, else 1/1.
void gte_ws_set_dome_expand(int on, int num, int den);
// Dome call sites: at most 32 guest addresses, stored masked with 0x1FFFFFFF.
void gte_ws_configure_dome_sites(const uint32_t* addresses, int n);
// Dome probe: counts projections at or beyond the threshold by caller in 48
// buckets. On empties the buckets; a positive threshold is taken either way.
void gte_dome_probe(int on, int threshold);
// Copies at most n used buckets in order; returns how many.
int gte_dome_probe_dump(uint32_t* addresses, uint32_t* counts, int32_t* max_sz, int n);

// Geometry correction: the precise screen position of every projected
// screen word, looked up by the word. The 64 MiB cache is allocated when
// first enabled (a failed allocation leaves it off); every switch starts a
// new generation and re-derives whether PGXP runs.
void gte_geometry_correction_set(int on);
int gte_geometry_correction_enabled();
int gte_geometry_correction_hits();
void gte_geometry_correction_stats(uint32_t* lookups, uint32_t* hits, uint32_t* stale, uint32_t* ambiguous);
// 1 with the 16.16 position (offsets included) of a packed screen word.
int gte_geometry_correction_lookup(uint32_t word, int32_t* x, int32_t* y);

// Drops every precision shadow and advances the cache generation (deferred
// to the end of an open speculative section).
void gte_precision_timeline_invalidate();
// Nestable speculative sections: PGXP suspended, the cache and precise
// loads refused.
void gte_precision_speculative_begin();
void gte_precision_speculative_end();
void gte_precision_tracking_set(int on);
// After every SWC2: the stored screen register's shadow follows the word.
void gte_precision_store_word(uint32_t addr, uint32_t gte_register);
void gte_precision_invalidate_word(uint32_t addr);  // nothing to do
int gte_precision_load_word(uint32_t addr, uint32_t word, int32_t* x, int32_t* y, uint16_t* z);

// Precise NCLIP: with precise NCLIP enabled, each NCLIP also takes the sign
// of the precise screen positions. bltz answers whether MAC0 `value` counts
// as negative: the precise sign when value is the last NCLIP's MAC0 and it
// had one, else value's sign bit.
int gte_nclip_precise_bltz(uint32_t value);
void gte_nclip_precise_stats(uint64_t* hits, uint64_t* fallbacks, uint64_t* disagreements);

// Trace rings the debug server asks for; none are kept (0 and "").
uint64_t gte_rtp_ring_total();
uint64_t gte_latch_total();
uint64_t gte_intpl_ring_total();
int gte_rtp_ring_dump_json(char* buffer, size_t size);
int gte_latch_dump_json(char* buffer, size_t size);
int gte_intpl_ring_dump_json(char* buffer, size_t size);
int gte_fstat_dump_json(char* buffer, size_t size);

namespace Kestrovan::GTE {

// The registers of one command, unpacked.
struct GTEState {
  int16_t V[3][3];     // V0, V1, V2: VX, VY, VZ
  uint32_t SXY[4];     // SXY0, SXY1, SXY2, SXYP: SX in bits 0-15, SY in 16-31
  uint16_t SZ[4];      // SZ0-SZ3
  uint32_t RGBC;       // R, G, B, CODE from bit 0 up
  uint32_t RGB[3];     // RGB0-RGB2
  int16_t RT[3][3];    // rotation matrix, row order
  int32_t TR[3];       // TRX, TRY, TRZ
  int16_t L[3][3];     // light matrix, row order
  int32_t BK[3];       // RBK, GBK, BBK
  int16_t LR[3][3];    // light colour matrix: LR1-3, LG1-3, LB1-3
  int32_t FC[3];       // RFC, GFC, BFC
  int32_t OFX, OFY;    // 16.16 screen offset
  uint16_t H;
  int16_t DQA;
  int32_t DQB;
  int16_t ZSF3, ZSF4;
  int16_t IR[4];       // IR0-IR3
  int32_t MAC[4];      // MAC0-MAC3
  uint16_t OTZ;
  int32_t LZCS;
  uint32_t LZCR;
  uint32_t FLAG;
};

// FLAG bits.
enum : uint32_t {
  GTE_FLAG_ERROR = 1u << 31,      // set when FLAG & GTE_FLAG_ERROR_MASK
  GTE_FLAG_MAC1_POS = 1u << 30,   // MVMVA, sf 0: sum >= 2^35 (MAC2, MAC3 below)
  GTE_FLAG_MAC2_POS = 1u << 29,
  GTE_FLAG_MAC3_POS = 1u << 28,
  GTE_FLAG_MAC1_NEG = 1u << 27,   // MVMVA, sf 0: sum < -2^35
  GTE_FLAG_MAC2_NEG = 1u << 26,
  GTE_FLAG_MAC3_NEG = 1u << 25,
  GTE_FLAG_IR1 = 1u << 24,        // IR1-IR3 limited
  GTE_FLAG_IR2 = 1u << 23,
  GTE_FLAG_IR3 = 1u << 22,
  GTE_FLAG_COLOR_R = 1u << 21,    // colour limited to 0..255
  GTE_FLAG_COLOR_G = 1u << 20,
  GTE_FLAG_COLOR_B = 1u << 19,
  GTE_FLAG_SZ3_OTZ = 1u << 18,    // SZ3 or OTZ limited to 0..0xFFFF
  GTE_FLAG_DIVIDE = 1u << 17,     // perspective division overflow
  GTE_FLAG_MAC0_POS = 1u << 16,   // MAC0 above 2^31 - 1
  GTE_FLAG_MAC0_NEG = 1u << 15,   // MAC0 below -2^31
  GTE_FLAG_SX2 = 1u << 14,        // SX2, SY2 limited to -0x400..0x3FF
  GTE_FLAG_SY2 = 1u << 13,
  GTE_FLAG_IR0 = 1u << 12,        // IR0 limited to 0..0x1000
  GTE_FLAG_ERROR_MASK = 0x7F87E000u,
  GTE_FLAG_WRITABLE = 0x7FFFF000u,
};

// Register moves on a working copy: the read and write rules of the CPU
// context's registers (28 writes IR1-IR3, 30 sets LZCS and LZCR; 23, 29 and
// 31 writes are ignored; 28 and 29 read the packed colour).
uint32_t gte_mfc2(const GTEState& s, uint32_t reg);
void gte_mtc2(GTEState& s, uint32_t reg, uint32_t value);
uint32_t gte_cfc2(const GTEState& s, uint32_t reg);
void gte_ctc2(GTEState& s, uint32_t reg, uint32_t value);

// Unpacks the CPU context's registers; packs them back in stored form.
void gte_load_state(const CPUState* cpu, GTEState& s);
void gte_store_state(CPUState* cpu, const GTEState& s);

// The commands. Each clears FLAG, computes, sets bit 31 and returns FLAG.
uint32_t gte_rtps(GTEState& s, uint32_t cmd);
uint32_t gte_rtpt(GTEState& s, uint32_t cmd);
uint32_t gte_nclip(GTEState& s, uint32_t cmd);
uint32_t gte_op(GTEState& s, uint32_t cmd);
uint32_t gte_dpcs(GTEState& s, uint32_t cmd);
uint32_t gte_dpct(GTEState& s, uint32_t cmd);
uint32_t gte_dpcl(GTEState& s, uint32_t cmd);
uint32_t gte_intpl(GTEState& s, uint32_t cmd);
uint32_t gte_mvmva(GTEState& s, uint32_t cmd);
uint32_t gte_ncds(GTEState& s, uint32_t cmd);
uint32_t gte_ncdt(GTEState& s, uint32_t cmd);
uint32_t gte_cdp(GTEState& s, uint32_t cmd);
uint32_t gte_nccs(GTEState& s, uint32_t cmd);
uint32_t gte_ncct(GTEState& s, uint32_t cmd);
uint32_t gte_cc(GTEState& s, uint32_t cmd);
uint32_t gte_ncs(GTEState& s, uint32_t cmd);
uint32_t gte_nct(GTEState& s, uint32_t cmd);
uint32_t gte_sqr(GTEState& s, uint32_t cmd);
uint32_t gte_avsz3(GTEState& s, uint32_t cmd);
uint32_t gte_avsz4(GTEState& s, uint32_t cmd);
uint32_t gte_gpf(GTEState& s, uint32_t cmd);
uint32_t gte_gpl(GTEState& s, uint32_t cmd);

// One vertex of RTPS/RTPT; the depth cue only when depth_cue is set. FLAG is
// accumulated, not cleared.
void gte_rtps_internal(GTEState& s, const int16_t v[3], uint32_t cmd, bool depth_cue);
// One vertex of NCDS/NCDT, NCCS/NCCT and NCS/NCT; FLAG accumulated.
void gte_ncds_internal(GTEState& s, const int16_t v[3], uint32_t cmd);
void gte_nccs_internal(GTEState& s, const int16_t v[3], uint32_t cmd);
void gte_ncs_internal(GTEState& s, const int16_t v[3], uint32_t cmd);

// The shared stages; lm comes from the command word.
void light_transform(GTEState& s, const int16_t v[3], uint32_t cmd);
void light_color(GTEState& s, uint32_t cmd);
void depth_cue_from_ir(GTEState& s, uint32_t cmd);
void color_output(GTEState& s, uint32_t cmd);

}  // namespace Kestrovan::GTE
