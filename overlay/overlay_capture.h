// Overlay capture control: when captures are taken and the small state
// around them. Code about to be overwritten by a CD-ROM DMA is preserved
// first; once per vblank the autocapture samples how much code was
// interpreted and, past a threshold, captures RAM and asks the code
// provider to compile it; at shutdown one last capture is written.
#pragma once
#include <cstdint>

#include "overlay/overlay_autocompile.h"

// --- Configuration -------------------------------------------------------------

// The store path (null or empty: "overlay_captures.json"); 0 when it is
// longer than 767 bytes (then nothing changes). Starts the preserve writer.
int overlay_capture_set_path(const char* path);
// The other set-up of the store: "<dir>/overlay_captures.json" (dir null:
// "."), with the preserve writer started. The start-up uses the path form.
void overlay_capture_init(const char* dir);
void overlay_capture_set_out_dir(const char* dir);
void overlay_capture_set_enabled(int flag);
// History on or off, the immutable copy directory (null or empty: none) and
// the game id ("UNKNOWN" when empty; other than [A-Za-z0-9-] becomes '_').
void overlay_capture_configure_history(int enabled, const char* persist_dir, const char* game_id);
void overlay_autocapture_set_enabled(int flag);

// --- CD-ROM DMA hooks ------------------------------------------------------------

// Before a CD-ROM DMA overwrites RAM [addr, addr + len).
void overlay_capture_before_dma(uint32_t addr, uint32_t len);
// After a CD-ROM DMA filled RAM [addr, addr + len); bytes is the host copy.
void overlay_capture_on_dma(uint32_t addr, uint32_t len, const uint8_t* bytes);
// Has the CD-ROM DMA report to the two calls above (the start-up calls it
// before the devices start).
void overlay_capture_install_console_hooks();

// --- Per vblank --------------------------------------------------------------------

// The autocapture step, once per vblank on the main thread.
void overlay_autocapture_tick();
// The same at a given frame and millisecond time (tests, and the step above
// with its own vblank count and the monotonic clock).
void overlay_autocapture_tick_at(uint64_t frame, uint64_t now_ms);

// --- Shutdown, in this order -------------------------------------------------------

// Joins a running autocapture writer and drops its job.
void overlay_autocapture_shutdown();
// Hands a job waiting for its retry to the preserve writer, then drains the
// preserve writer (five attempts per snapshot) and waits for it.
void overlay_capture_wait_pending();
// Commits the live state on this thread (also the debug capture dump).
void overlay_capture_write_json();

// --- Queries -------------------------------------------------------------------------

int overlay_capture_count();
void overlay_autocapture_get_status(int* enabled, uint32_t* triggers, uint64_t* dispatch_delta);
uint64_t overlay_autocapture_last_insns_delta();
void overlay_autocapture_get_futility(uint32_t* backoff, uint32_t* futile);
const char* overlay_autocapture_gate_name();
uint64_t overlay_autocapture_ms_since_sample();
void overlay_autocapture_get_gates(int* armed, int* write_state, int* job_pending, uint32_t* job_attempts,
                                   int* request_pending, uint32_t* provider_attempts);
// CRC-32 of [addr, addr + size) rebuilt from the remembered DMA blocks.
uint32_t overlay_capture_get_region_crc(uint32_t addr, uint32_t size);

// The compile request step of a committed autocapture.
void autocap_provider_request_try(uint64_t frame);

// Tests: the millisecond clock (null restores the monotonic clock), the code
// provider the autocapture asks (null: the active one), the next-sample
// frame, and a return to the first state.
void overlay_capture_set_clock_for_test(uint64_t (*now_ms)());
void overlay_capture_set_provider_for_test(const struct CodeProvider* provider);
uint64_t overlay_autocapture_next_ok_frame();
void overlay_capture_reset_for_test();

// The game-text guard lives with the start-up's other overlay step.
#include "overlay/overlay_cache.h"
