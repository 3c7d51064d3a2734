// The interpreter's widescreen hooks.
//
// Translated code widens the picture at instruction sites the widescreen
// engine has registered; interpreted code must make the same substitutions at
// the same sites. The interpreter asks the engine only while
// g_interp_ws_hooks is set (the engine sets it while a site list is
// non-empty or an automatic hook is on and a wide aspect is configured), so
// at 4:3 a hooked opcode costs one load and one branch and nothing else does. The engine is
// reached through the table g_psx_ws_engine, which tests replace with a
// recording engine.
//
// Two pieces belong to the interpreter itself: the backdrop pattern
// detector, which finds backdrop edge sites by the shape of the code around
// them, and the screen-cull shape test of the function around a pc. Both
// scan a window of RAM words and cache the answer per pc in direct-mapped
// caches keyed by (pc, code generation, word), so a window is scanned again
// only when the code there changed.
#pragma once
#include <cstdint>

#include "core/quiet_switches.h"

struct CPUState;

// The engine's entry points the hooks call.
struct PsxWsEngine {
  int (*backdrop_preload)();
  int32_t (*backdrop_value)(int32_t value, int right, int32_t width_operand);
  void (*backdrop_ring_note)(uint32_t pc, int32_t kind, int32_t wc, int32_t o, int32_t fin, int32_t ext, int32_t cam,
                             int32_t cnt, uint32_t base, uint32_t dl);
  int (*angle_site)(uint32_t pc, uint32_t word, int32_t* out);
  int (*is_cull_bias_site)(uint32_t pc);
  uint32_t (*activation_margin)();
  int (*aspect_cone_site)(const CPUState* cpu, uint32_t pc, uint32_t word, uint32_t plain, uint32_t* out);
  int (*cull_keep_site)(uint32_t pc, uint32_t word, uint32_t plain, uint32_t* out);
  int (*is_cull_depth_site)(uint32_t pc);
  int (*depth_bound)(int32_t value);
  int (*is_cull_slti_lower_site)(uint32_t pc);
  int (*cull_slti_lower)(int32_t value, uint32_t imm);
  int (*is_cull_slti_site)(uint32_t pc);
  int (*auto_cull_on)();
  int (*is_cull_w_imm)(int32_t value);
  int (*cull_slti)(int32_t value, int32_t imm);
  int (*is_cull_vxrange_site)(uint32_t pc);
  int (*cull_vxrange)(int32_t value, int32_t imm);
  int (*is_cull_range_site)(uint32_t pc);
  int (*cull_sltiu)(int32_t value, uint32_t imm);
  int (*is_signed_x_bound_site)(uint32_t pc, uint32_t word);
  uint32_t (*player_x_bound)(int32_t value);
  int (*is_cull_negsub_site)(uint32_t pc);
  int (*x_margin)();
  int (*is_cull_plane_nx_site)(uint32_t pc);
  uint32_t (*plane_nx)(int32_t value);
  int (*is_cull_xclip_load_site)(uint32_t pc);
  uint32_t (*xclip_bound)(int32_t bound);
  int (*is_backdrop_site)(uint32_t pc);
  int32_t (*backdrop_x)(int32_t x);
  int (*func_has_screen_cull)(const uint32_t words[], int n);
  int (*cull_bltz_at)(const uint32_t words[], int n, int index);
  int (*cull_bltz)(int32_t value);
};

// The widescreen engine of this build.
extern const PsxWsEngine g_psx_ws_engine_default;
// The engine the hooks call; &g_psx_ws_engine_default unless a test swaps it.
extern const PsxWsEngine* g_psx_ws_engine;
// Nonzero while any hook can apply; the only thing the interpreter tests on
// its per-instruction path.
inline int8_t& g_interp_ws_hooks = g_psx_quiet.interp_ws_hooks;

// Site caches: 8,192 entries each, indexed by (pc >> 2) & 0x1FFF.
constexpr int kWsSiteCacheSize = 8192;
constexpr uint32_t kWsRamEnd = 0x200000;

// Cached screen-cull shape test of the function around pc: the engine's
// screen-cull test over the RAM words from 512 bytes before pc to 512 bytes
// after it. 0 for a pc outside RAM.
int ws_cull_site(uint32_t pc);
// The backdrop kind (1 left edge, 2 right edge, 0 none) the pattern detector
// gives pc, with the edge adjustment's magnitude; cached like ws_cull_site.
int ws_backdrop_kind(uint32_t pc, uint32_t* magnitude);
// Empties the three caches.
void ws_site_caches_clear();
// Scans done since start (cache misses), for tests and benchmarks.
extern uint64_t g_ws_site_scans;

// The hooks, called by the instruction cases while g_interp_ws_hooks is set.
// Those returning bool wrote the destination register themselves when they
// return true (the plain execution is skipped); the others return the value
// to write (plain when nothing applies).
bool interp_ws_addi(CPUState* ctx, uint32_t pc, uint32_t insn);
bool interp_ws_special(CPUState* ctx, uint32_t pc, uint32_t insn);
uint32_t interp_ws_slti(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t plain);
uint32_t interp_ws_sltiu(uint32_t pc, uint32_t insn, uint32_t rs_value, uint32_t plain);
uint32_t interp_ws_lui(uint32_t pc, uint32_t insn, uint32_t plain);
uint32_t interp_ws_lw(uint32_t pc, uint32_t loaded);
uint32_t interp_ws_sh(uint32_t pc, uint32_t value);
bool interp_ws_bltz(uint32_t pc, uint32_t rs_value, bool plain_taken);
