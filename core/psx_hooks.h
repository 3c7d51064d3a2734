// The calls the console makes into the services above it (debugger, save
// states, netplay, diagnostics, overlays, mods, rewind), as one record of
// plain function pointers. The console never includes a service: the start-up
// installs the services' functions here before the guest runs, and a slot
// left null means that service is absent, so its feature is simply off (the
// wrappers below answer as the service does when idle). A null test is one
// predictable branch; no slot is virtual or a std::function.
//
// The flags the console tests on its hot paths (parity trace, device trace,
// text capture, RAM read watch, shadow MMIO watch) are plain variables under
// their owners' names, defined by the console (core/psx_hooks.cpp) and set by
// the services that own them, so the console links and runs without them.
//
// Main thread only, except where a slot says otherwise.
#pragma once
#include <atomic>
#include <cstdint>

#include "core/quiet_switches.h"

struct CPUState;

// Reads one guest word for the parity trace's record of a dispatch.
using ParityWordReader = uint32_t (*)(void* ctx, uint32_t addr);

// The registers kept for one overlay fingerprint: r0-r31, hi, lo.
struct OverlayRegsSnapshot {
  uint32_t gpr[32];
  uint32_t hi;
  uint32_t lo;
};

struct PsxCoreHooks {
  // --- Debugger (debug/) ---------------------------------------------------
  void (*debug_poll)();
  void (*debug_wait_if_paused)();
  void (*debug_log_thread_event)(int kind, CPUState* ctx, uint32_t tcb_a, uint32_t tcb_b, uint32_t extra);
  void (*debug_log_restore_event)(int kind, CPUState* ctx, uint32_t jmp);
  void (*debug_trace_ram_read_watch)(uint32_t ram_offset, uint32_t value);
  uint64_t (*dispatch_ring_seq)();
  uint32_t (*dispatch_ring_get)(uint32_t n);
  void (*unknown_dispatch_record)(uint32_t addr, uint32_t phys, uint32_t ra, uint32_t a0, uint32_t a1);

  // --- Crash handling and traces (state/) ---------------------------------
  // Stops the program for an unrecoverable guest-level fault; never returns.
  void (*fatal_halt)(const char* message);
  int (*crash_trace_dump)(const char* reason, const void* extra);
  void (*parity_trace_record)(uint32_t kind, uint32_t pc, uint32_t ra, uint32_t sp, uint32_t target,
                              ParityWordReader reader, void* reader_ctx);
  void (*parity_trace_note_write)(uint32_t address, uint32_t length, uint32_t store_pc);
  void (*device_trace_note)(int source, int value);
  void (*boot_state_capture)(CPUState* ctx);

  // Ends the program when a stop signal has arrived; returns otherwise. Asked
  // by the device scheduler every 65,536 cycles, so that a guest that never
  // reaches a vblank (interrupts off, a loop inside its exception handler)
  // still stops.
  void (*stop_poll)();

  // --- Polls at the interrupt check (state/, host/) ------------------------
  void (*savestate_poll)(CPUState* ctx, uint32_t pc);
  void (*netplay_poll_snap)(CPUState* ctx, uint32_t pc);
  void (*selfcheck_poll)(CPUState* ctx, uint32_t pc);
  void (*rewind_poll)(CPUState* ctx, uint32_t pc);
  int (*netplay_active)();
  int (*selfcheck_enabled)();
  // Repairs a null resume address from the rollback buffer: 1 when *pc was set.
  int (*netplay_recover_null_pc)(CPUState* ctx, uint32_t* pc);

  // --- Native overlays and data shards (overlay/) --------------------------
  int (*overlay_dispatch)(CPUState* ctx, uint32_t pc);
  int (*overlay_is_candidate)(uint32_t phys);
  int (*overlay_fp_enabled)();
  void (*overlay_regs_snap)(OverlayRegsSnapshot* snapshot, const CPUState* ctx);
  uint32_t (*overlay_fp_log)(uint32_t pc, const OverlayRegsSnapshot* snapshot, const CPUState* ctx, int native);
  int (*overlay_call_native)(CPUState* ctx, uint32_t target);
  // May be sampled from another thread.
  uint32_t (*overlay_native_inprogress)();
  void (*overlay_note_code_write)();
  void (*overlay_active_write_check)(uint32_t addr, uint32_t size);
  void (*overlay_resync_after_restore)();
  int (*overlay_thread_switch_bail)();
  void (*overlay_escape_fixup)(uint64_t target_epoch);
  void (*overlay_scheduler_escape_fixup)();
  void (*ds_note_read)(uint32_t addr, uint32_t size);
  void (*ds_note_write)(uint32_t addr, uint32_t size);
  void (*ds_note_dma_write)();
  void (*ds_note_thread_switch)();

  // --- Mod runtime and text translation (mods/) ----------------------------
  // A guest function entered through the mixed dispatcher (the plugins' entry hooks).
  void (*mod_function_entry)(uint32_t* regs, uint32_t address);
  // A dispatch of the address the entry watch waits for
  // (g_psx_mod_dispatch_watch); never called for any other.
  int (*mod_on_dispatch)(uint32_t addr);
  void (*text_xlate_on_dispatch)(CPUState* ctx, uint32_t target);
};

// Zero-initialised before any code runs: every service absent.
extern PsxCoreHooks g_psx_hooks;

// --- Flags set by the services, read by the console ---------------------------
extern bool g_parity_trace_armed;                    // armed by state/parity_trace
extern bool g_device_trace_armed;                    // armed by state/device_trace
extern std::atomic<bool> g_text_xlate_capture_on;    // armed by mods/text_xlate
extern std::atomic<bool> g_text_xlate_apply_armed;   // armed by mods/text_xlate
extern int g_ram_read_watch_active;                  // set by the debugger
extern CPUState* debug_cpu_ptr;                      // the debugger's context
extern int g_shadow_mmio_watch;                      // set by shadow runs
extern void (*g_overlay_flush_pending_cycles)();     // set by the overlay loader
extern int32_t g_plp_cycle_diag;                     // set by the post-load probe
// The physical address the mod plan's entry watch waits for, 0xFFFFFFFF
// while it waits for none (no physical address matches it). The mod runtime
// sets it whenever its watch changes; every dispatch compares with it.
extern uint32_t g_psx_mod_dispatch_watch;
// Data-shard capture armed (word and half-word accesses are noted).
inline int8_t& g_ds_recording = g_psx_quiet.ds_recording;

// --- Wrappers: one null test each ---------------------------------------------
inline void psx_hook_debug_poll() {
  if (g_psx_hooks.debug_poll) g_psx_hooks.debug_poll();
}
inline void psx_hook_stop_poll() {
  if (g_psx_hooks.stop_poll) g_psx_hooks.stop_poll();
}
inline void psx_hook_log_thread_event(int kind, CPUState* ctx, uint32_t a, uint32_t b, uint32_t extra) {
  if (g_psx_hooks.debug_log_thread_event) g_psx_hooks.debug_log_thread_event(kind, ctx, a, b, extra);
}
inline void psx_hook_log_restore_event(int kind, CPUState* ctx, uint32_t jmp) {
  if (g_psx_hooks.debug_log_restore_event) g_psx_hooks.debug_log_restore_event(kind, ctx, jmp);
}
inline int psx_hook_parity_armed() { return g_parity_trace_armed ? 1 : 0; }
inline void psx_hook_parity_note_write(uint32_t address, uint32_t length, uint32_t store_pc) {
  if (g_parity_trace_armed && g_psx_hooks.parity_trace_note_write) [[unlikely]]
    g_psx_hooks.parity_trace_note_write(address, length, store_pc);
}
inline void psx_hook_device_trace_note(int source, int value) {
  if (g_device_trace_armed && g_psx_hooks.device_trace_note) [[unlikely]]
    g_psx_hooks.device_trace_note(source, value);
}
inline int psx_hook_text_xlate_armed() {
  return g_text_xlate_capture_on.load(std::memory_order_relaxed) ||
                 g_text_xlate_apply_armed.load(std::memory_order_relaxed)
             ? 1
             : 0;
}
inline int psx_hook_netplay_active() { return g_psx_hooks.netplay_active ? g_psx_hooks.netplay_active() : 0; }
inline int psx_hook_selfcheck_enabled() {
  return g_psx_hooks.selfcheck_enabled ? g_psx_hooks.selfcheck_enabled() : 0;
}
inline int psx_hook_overlay_thread_switch_bail() {
  return g_psx_hooks.overlay_thread_switch_bail ? g_psx_hooks.overlay_thread_switch_bail() : 0;
}
inline int psx_hook_overlay_fp_enabled() {
  return g_psx_hooks.overlay_fp_enabled ? g_psx_hooks.overlay_fp_enabled() : 0;
}
inline int psx_hook_overlay_dispatch(CPUState* ctx, uint32_t pc) {
  return g_psx_hooks.overlay_dispatch ? g_psx_hooks.overlay_dispatch(ctx, pc) : 0;
}
inline int psx_hook_overlay_is_candidate(uint32_t phys) {
  return g_psx_hooks.overlay_is_candidate ? g_psx_hooks.overlay_is_candidate(phys) : 0;
}
inline uint32_t psx_hook_overlay_native_inprogress() {
  return g_psx_hooks.overlay_native_inprogress ? g_psx_hooks.overlay_native_inprogress() : 0;
}
// The physical address the mod plan's entry watch waits for; 0xFFFFFFFF
// while it waits for none (and without a mod runtime).
inline uint32_t psx_hook_mod_dispatch_watch() { return g_psx_mod_dispatch_watch; }

inline void psx_hook_debug_wait_if_paused() {
  if (g_psx_hooks.debug_wait_if_paused) g_psx_hooks.debug_wait_if_paused();
}
inline void psx_hook_debug_trace_ram_read_watch(uint32_t ram_offset, uint32_t value) {
  if (g_psx_hooks.debug_trace_ram_read_watch) g_psx_hooks.debug_trace_ram_read_watch(ram_offset, value);
}
inline uint64_t psx_hook_dispatch_ring_seq() {
  return g_psx_hooks.dispatch_ring_seq ? g_psx_hooks.dispatch_ring_seq() : 0;
}
inline uint32_t psx_hook_dispatch_ring_get(uint32_t n) {
  return g_psx_hooks.dispatch_ring_get ? g_psx_hooks.dispatch_ring_get(n) : 0;
}
inline void psx_hook_unknown_dispatch_record(uint32_t addr, uint32_t phys, uint32_t ra, uint32_t a0, uint32_t a1) {
  if (g_psx_hooks.unknown_dispatch_record) g_psx_hooks.unknown_dispatch_record(addr, phys, ra, a0, a1);
}
inline int psx_hook_crash_trace_dump(const char* reason, const void* extra) {
  return g_psx_hooks.crash_trace_dump ? g_psx_hooks.crash_trace_dump(reason, extra) : 0;
}
inline void psx_hook_parity_record(uint32_t kind, uint32_t pc, uint32_t ra, uint32_t sp, uint32_t target, ParityWordReader reader, void* reader_ctx) {
  if (g_psx_hooks.parity_trace_record) g_psx_hooks.parity_trace_record(kind, pc, ra, sp, target, reader, reader_ctx);
}
inline void psx_hook_boot_state_capture(CPUState* ctx) {
  if (g_psx_hooks.boot_state_capture) g_psx_hooks.boot_state_capture(ctx);
}
inline void psx_hook_savestate_poll(CPUState* ctx, uint32_t pc) {
  if (g_psx_hooks.savestate_poll) g_psx_hooks.savestate_poll(ctx, pc);
}
inline void psx_hook_netplay_poll_snap(CPUState* ctx, uint32_t pc) {
  if (g_psx_hooks.netplay_poll_snap) g_psx_hooks.netplay_poll_snap(ctx, pc);
}
inline void psx_hook_selfcheck_poll(CPUState* ctx, uint32_t pc) {
  if (g_psx_hooks.selfcheck_poll) g_psx_hooks.selfcheck_poll(ctx, pc);
}
inline void psx_hook_rewind_poll(CPUState* ctx, uint32_t pc) {
  if (g_psx_hooks.rewind_poll) g_psx_hooks.rewind_poll(ctx, pc);
}
inline int psx_hook_netplay_recover_null_pc(CPUState* ctx, uint32_t* pc) {
  return g_psx_hooks.netplay_recover_null_pc ? g_psx_hooks.netplay_recover_null_pc(ctx, pc) : 0;
}
inline void psx_hook_overlay_regs_snap(OverlayRegsSnapshot* snapshot, const CPUState* ctx) {
  if (g_psx_hooks.overlay_regs_snap) g_psx_hooks.overlay_regs_snap(snapshot, ctx);
}
inline uint32_t psx_hook_overlay_fp_log(uint32_t pc, const OverlayRegsSnapshot* snapshot, const CPUState* ctx, int native) {
  return g_psx_hooks.overlay_fp_log ? g_psx_hooks.overlay_fp_log(pc, snapshot, ctx, native) : 0;
}
inline int psx_hook_overlay_call_native(CPUState* ctx, uint32_t target) {
  return g_psx_hooks.overlay_call_native ? g_psx_hooks.overlay_call_native(ctx, target) : 0;
}
inline void psx_hook_overlay_note_code_write() {
  if (g_psx_hooks.overlay_note_code_write) g_psx_hooks.overlay_note_code_write();
}
inline void psx_hook_overlay_active_write_check(uint32_t addr, uint32_t size) {
  if (g_psx_hooks.overlay_active_write_check) g_psx_hooks.overlay_active_write_check(addr, size);
}
inline void psx_hook_overlay_resync_after_restore() {
  if (g_psx_hooks.overlay_resync_after_restore) g_psx_hooks.overlay_resync_after_restore();
}
inline void psx_hook_overlay_escape_fixup(uint64_t target_epoch) {
  if (g_psx_hooks.overlay_escape_fixup) g_psx_hooks.overlay_escape_fixup(target_epoch);
}
inline void psx_hook_overlay_scheduler_escape_fixup() {
  if (g_psx_hooks.overlay_scheduler_escape_fixup) g_psx_hooks.overlay_scheduler_escape_fixup();
}
inline void psx_hook_ds_note_read(uint32_t addr, uint32_t size) {
  if (g_psx_hooks.ds_note_read) g_psx_hooks.ds_note_read(addr, size);
}
inline void psx_hook_ds_note_write(uint32_t addr, uint32_t size) {
  if (g_psx_hooks.ds_note_write) g_psx_hooks.ds_note_write(addr, size);
}
inline void psx_hook_ds_note_dma_write() {
  if (g_psx_hooks.ds_note_dma_write) g_psx_hooks.ds_note_dma_write();
}
inline void psx_hook_ds_note_thread_switch() {
  if (g_psx_hooks.ds_note_thread_switch) g_psx_hooks.ds_note_thread_switch();
}
inline void psx_hook_mod_function_entry(uint32_t* regs, uint32_t address) {
  if (g_psx_hooks.mod_function_entry) g_psx_hooks.mod_function_entry(regs, address);
}
// 1 when a dispatch of addr would do more than return: the entry watch
// waits for it.
inline int psx_hook_mod_watches_dispatch(uint32_t addr) {
  return (addr & 0x1FFFFFFFu) == g_psx_mod_dispatch_watch ? 1 : 0;
}
// Every dispatch: one compare with the watch; the mod runtime is called only
// for the address it waits for.
inline int psx_hook_mod_on_dispatch(uint32_t addr) {
  if (!psx_hook_mod_watches_dispatch(addr)) [[likely]]
    return 0;
  return g_psx_hooks.mod_on_dispatch ? g_psx_hooks.mod_on_dispatch(addr) : 0;
}
// Runs the text translation's dispatch step while capture or apply is armed.
inline void psx_hook_text_xlate_on_dispatch(CPUState* ctx, uint32_t target) {
  if (psx_hook_text_xlate_armed() && g_psx_hooks.text_xlate_on_dispatch) g_psx_hooks.text_xlate_on_dispatch(ctx, target);
}

// Stops through the installed halt; without one, prints the message (or
// "(fatal)") to stderr and exits with code 1.
[[noreturn]] void psx_hook_fatal_halt(const char* message);
