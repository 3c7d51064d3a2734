/* The hook block handed to every native overlay module, and the signatures
 * of the module's own exports.
 *
 * Valid C and C++: modules are compiled from C by the overlay toolchain and
 * include this header; the runtime fills the block (overlay_module.h). The
 * slot order is the binding contract between both sides: 43 pointer-sized
 * slots, never reordered. Slot 7 is reserved (null); slots 9 to 11 are the
 * addresses of variables that compiled code reads and writes directly; slot
 * 42 is the address of the table of five precision-geometry hooks. */
#ifndef KESTROVAN_OVERLAY_CALLBACKS_H
#define KESTROVAN_OVERLAY_CALLBACKS_H

#include <stdint.h>

struct CPUState;
struct PgxpHooksTable;

typedef struct OverlayCallbacks {
  /* 0 */ void (*overlay_dispatch_call_probed)(struct CPUState* ctx, uint32_t target, uint32_t ret);
  /* 1 */ void (*overlay_ci_wrapper)(struct CPUState* ctx);
  /* 2 */ void (*overlay_ci_at_wrapper)(struct CPUState* ctx, uint32_t target);
  /* 3 */ void (*psx_advance_cycles)(uint32_t n);
  /* 4 */ void (*gte_execute)(struct CPUState* ctx, uint32_t command);
  /* 5 */ int (*psx_syscall)(struct CPUState* ctx, uint32_t v0);
  /* 6 */ void (*psx_unknown_dispatch)(struct CPUState* ctx, uint32_t addr, uint32_t key);
  /* 7 */ void* reserved7;
  /* 8 */ int (*psx_restore_state_escape)(void);
  /* 9 */ int32_t* g_psx_call_bail;
  /* 10 */ uint64_t* g_psx_bail_first;
  /* 11 */ uint64_t* g_psx_bail_resolved;
  /* 12 */ int32_t (*psx_ws_backdrop_x)(int32_t x);
  /* 13 */ int (*psx_ws_x_margin)(void);
  /* 14 */ void (*psx_ws_sprite_tag)(struct CPUState* ctx);
  /* 15 */ int32_t (*psx_ws_backdrop_value)(int32_t value, int right, int32_t width_operand);
  /* 16 */ void (*psx_native_bad_entry)(struct CPUState* ctx, uint32_t owner, uint32_t pc);
  /* 17 */ uint32_t (*psx_cyc_load_word_slow)(struct CPUState* ctx, uint32_t addr, int dest_reg, uint32_t src_mask);
  /* 18 */ uint32_t (*psx_cyc_load_half_slow)(struct CPUState* ctx, uint32_t addr, int dest_reg, uint32_t src_mask);
  /* 19 */ uint32_t (*psx_cyc_load_byte)(struct CPUState* ctx, uint32_t addr, int dest_reg, uint32_t src_mask);
  /* 20 */ uint32_t (*psx_cyc_lwc2_read)(struct CPUState* ctx, uint32_t addr);
  /* 21 */ void (*psx_icache_fetch_fn)(struct CPUState* ctx, uint32_t pc);
  /* 22 */ void (*psx_muldiv_set)(struct CPUState* ctx, uint32_t latency);
  /* 23 */ void (*psx_muldiv_stall)(struct CPUState* ctx);
  /* 24 */ uint32_t (*psx_mult_latency_s)(int32_t rs);
  /* 25 */ uint32_t (*psx_mult_latency_u)(uint32_t rs);
  /* 26 */ void (*psx_gte_stall)(struct CPUState* ctx);
  /* 27 */ void (*psx_gte_read)(struct CPUState* ctx, uint32_t reg);
  /* 28 */ int (*psx_slice_block_impl)(struct CPUState* ctx, uint32_t block_pc, uint32_t n_insns, uint32_t force);
  /* 29 */ uint32_t (*gte_read_data)(const struct CPUState* ctx, uint32_t reg);
  /* 30 */ uint32_t (*gte_read_ctrl)(const struct CPUState* ctx, uint32_t reg);
  /* 31 */ void (*gte_write_data)(struct CPUState* ctx, uint32_t reg, uint32_t value);
  /* 32 */ void (*gte_write_ctrl)(struct CPUState* ctx, uint32_t reg, uint32_t value);
  /* 33 */ int (*psx_rfe_mark_escape)(void);
  /* 34 */ uint32_t (*psx_ws_player_x_bound)(int32_t value);
  /* 35 */ void (*gte_precision_store_word)(uint32_t addr, uint32_t gte_register);
  /* 36 */ int (*psx_ws_depth_bound)(int32_t value);
  /* 37 */ uint32_t (*psx_ws_plane_nx)(int32_t value);
  /* 38 */ uint32_t (*psx_ws_xclip_bound)(int32_t bound);
  /* 39 */ uint32_t (*psx_ws_cull_keep_result)(uint32_t plain, int32_t result);
  /* 40 */ uint32_t (*psx_ws_aspect_cone_result)(uint32_t pc, uint32_t plain, uint32_t object, int32_t x, int32_t z,
                                                 int32_t y);
  /* 41 */ int32_t (*psx_ws_angle_widen)(int32_t angle);
  /* 42 */ const struct PgxpHooksTable* pgxp_hooks_table;
} OverlayCallbacks;

#define OVERLAY_CALLBACK_SLOTS 43

/* The module interface version every module must answer. */
#define OVERLAY_MODULE_ABI 21

/* Exports of a module: "overlay_abi", "overlay_pair_id" (optional),
 * "overlay_init", "overlay_flush_cycles" and one "func_%08X" per function,
 * named by its KSEG0 entry address in upper-case hex. */
typedef int (*OverlayAbiFn)(void);
typedef uint64_t (*OverlayPairIdFn)(void);
typedef void (*OverlayInitFn)(const OverlayCallbacks* callbacks);
typedef void (*OverlayFlushCyclesFn)(void);
typedef void (*OverlayFuncFn)(struct CPUState* ctx);

#ifdef __cplusplus
static_assert(sizeof(OverlayCallbacks) == OVERLAY_CALLBACK_SLOTS * sizeof(void*),
              "the hook block is 43 pointer-sized slots");
#endif

#endif /* KESTROVAN_OVERLAY_CALLBACKS_H */
