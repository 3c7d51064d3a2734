/*
 * Fills two global records of function pointers, g_psx_hooks for the console core and g_host_hooks
 * for the host layer, so that those layers can reach the debugger, traces, netplay, overlays, mods
 * and the SDL audio device through a pointer. Control later flows from a lower layer through its
 * record into the service named here. The two installers share no state and write different
 * records, but both route stop requests to host_honour_stop_request, one for the running console
 * and one for open dialogs.
 */
#include "frontend/startup_hooks.h"

#include "core/psx_hooks.h"
#include "debug/debug_frames.h"
#include "debug/debug_server.h"
#include "frontend/frontend_control.h"
#include "frontend/psx_sdl_audio.h"
#include "frontend/psx_stick.h"
#include "frontend/startup.h"
#include "host/host_hooks.h"
#include "host/host_loop.h"
#include "host/host_present.h"
#include "host/psx_rewind.h"
#include "mods/mod_plugin_interface.h"
#include "mods/mod_runtime.h"
#include "mods/text_xlate.h"
#include "overlay/data_shards.h"
#include "overlay/overlay_loader.h"
#include "platform/dialog.h"
#include "state/boot_state.h"
#include "state/crash_trace.h"
#include "state/device_trace.h"
#include "state/parity_trace.h"
#include "state/psx_netplay.h"
#include "state/psx_netplay_rb.h"
#include "state/psx_savestate_menu.h"
#include "state/psx_selfcheck.h"
#include "state/savestate.h"

void startup_install_core_hooks() {
  // The record is edited in place through this reference, so a field that is not assigned below
  // keeps the value it had.
  PsxCoreHooks& h = g_psx_hooks;
  // Debugger.
  h.debug_poll = debug_server_poll;
  h.debug_wait_if_paused = debug_server_wait_if_paused;
  h.debug_log_thread_event = debug_server_log_thread_event;
  h.debug_log_restore_event = debug_server_log_restore_event;
  h.debug_trace_ram_read_watch = debug_server_trace_ram_read_watch;
  h.dispatch_ring_seq = crash_trace_dispatch_seq_get;
  h.dispatch_ring_get = crash_trace_dispatch_ring_get;
  h.unknown_dispatch_record = psx_unknown_dispatch_record;
  // Crash handling and traces.
  h.fatal_halt = psx_fatal_halt;
  h.crash_trace_dump = psx_crash_trace_dump;
  h.parity_trace_record = parity_trace_record;
  h.parity_trace_note_write = parity_trace_note_write_armed;
  h.device_trace_note = device_trace_note_armed;
  h.boot_state_capture = boot_state_trigger_capture;
  h.stop_poll = host_honour_stop_request;
  // Polls at the interrupt check.
  h.savestate_poll = savestate_poll;
  h.netplay_poll_snap = psx_netplay_poll_snap;
  h.selfcheck_poll = psx_selfcheck_poll;
  h.rewind_poll = psx_rewind_poll;
  h.netplay_active = psx_netplay_active;
  h.selfcheck_enabled = psx_selfcheck_enabled;
  h.netplay_recover_null_pc = psx_netplay_rb_recover_null_pc;
  // Native overlays and data shards.
  h.overlay_dispatch = overlay_loader_dispatch;
  h.overlay_is_candidate = overlay_loader_is_candidate;
  h.overlay_fp_enabled = overlay_fp_enabled;
  h.overlay_regs_snap = overlay_regs_snap;
  h.overlay_fp_log = overlay_fp_log;
  h.overlay_call_native = overlay_loader_call_native;
  h.overlay_native_inprogress = overlay_loader_native_inprogress;
  h.overlay_note_code_write = overlay_loader_note_code_write;
  h.overlay_active_write_check = overlay_loader_active_write_check;
  h.overlay_resync_after_restore = overlay_loader_resync_validation_after_restore;
  h.overlay_thread_switch_bail = overlay_loader_shadow_native_thread_switch_bail;
  h.overlay_escape_fixup = overlay_loader_shadow_escape_fixup;
  h.overlay_scheduler_escape_fixup = overlay_loader_shadow_scheduler_escape_fixup;
  h.ds_note_read = ds_note_read;
  h.ds_note_write = ds_note_write;
  h.ds_note_dma_write = ds_note_dma_write;
  h.ds_note_thread_switch = ds_note_thread_switch;
  // Mod runtime and text translation.
  h.mod_function_entry = psx_mod_function_entry;
  h.mod_on_dispatch = mod_runtime_on_dispatch;
  h.text_xlate_on_dispatch = text_xlate_on_dispatch_armed;
  // The renderer's own record: the host's and the state services' parts.
  host_present_install_render_hooks();
  psx_state_install_render_hooks();
}

void startup_install_host_hooks() {
  HostHooks& h = g_host_hooks;
  // Start-up and shutdown.
  h.shutdown_runtime = shutdown_runtime;
  h.netplay_soft_exit = netplay_soft_exit;
  // Front-end control.
  h.set_fixed_display_aspect = psx_mod_set_fixed_display_aspect;
  h.set_adaptive_display_aspect = psx_mod_set_adaptive_display_aspect;
  // Audio device.
  h.audio_open = psx_sdl_audio_open;
  h.audio_resume = psx_sdl_audio_resume;
  h.audio_close = psx_sdl_audio_close;
  h.audio_clear = psx_sdl_audio_clear;
  h.audio_queued_size = psx_sdl_audio_queued_size;
  h.audio_queue = psx_sdl_audio_queue;
  h.audio_lock = psx_sdl_audio_lock;
  h.audio_unlock = psx_sdl_audio_unlock;
  // Pads.
  h.stick_to_dualshock = psx_stick_to_dualshock;
  // Debugger.
  h.debug_record_frame = debug_server_record_frame;
  // A stop signal while a box or the picker is up closes it and ends the
  // program the way it ends from the host loop.
  platform::DialogStopHooks stop;
  // The lambda captures nothing and turns the stop flag into a plain yes or no; it only asks, and
  // acting on the answer is left to the second hook.
  stop.requested = [] { return psx_crash_trace_stop_requested() != 0; };
  stop.honour = host_honour_stop_request;
  // Handed over once both members are set, so that the dialogs receive the test and its handler
  // together.
  platform::dialog_set_stop_hooks(stop);
}
