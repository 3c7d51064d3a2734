// Process-wide crash and stop handlers.
//
// Installed first thing at start-up. A crash (SIGSEGV, SIGBUS, SIGILL,
// SIGFPE, SIGABRT) or an exception that escapes everything prints one
// "kestrovan: ERROR: " line on stderr and ends the process the way the
// fault would have. SIGINT, SIGTERM and SIGHUP only record that a stop was
// asked for; the host honours it wherever the program waits (the per-vblank
// callback, the modal loops, the device scheduler for a guest that never
// reaches a vblank, the dialogs) with the ordered shutdown. A second one (`timeout` sends the
// signal to the process and to its group) still ends through the host loop
// and the ordered shutdown; a third ends the process at once.
//
// Every end of the process leaves psx_last_run_report.json: the exit
// handler writes it with reason "atexit" unless a fatal reason was recorded;
// a fatal halt or a fault signal writes it with its own reason.
#pragma once

// Returns 0 when every handler was installed, -1 otherwise. Calling it again
// changes nothing.
int psx_crash_trace_install_handlers();

// Non-zero once SIGINT, SIGTERM or SIGHUP arrived after installation.
int psx_crash_trace_stop_requested();

// The reason of the fatal stop; null while none happened.
extern const char* g_psx_fatal_reason;

// Writes the crash report "psx_last_run_report.json" in the working
// directory with the reason (null or empty: "(unknown)") and, when `extra`
// points at a platform::CrashFault, the native exception. The report is
// built in a static buffer and written twice: first closed early with
// "native_stack": null, then whole. Returns 0 when a file was written, -1
// otherwise (also when another thread is writing the report).
int psx_crash_trace_dump(const char* reason, const void* extra);
// Called between the report's two writes when set; null (the default) in the
// program. Tests install it to act in that window, such as ending the process.
extern void (*g_psx_crash_trace_between_writes)();

// Stops emulation for an unrecoverable guest-level fault; never returns. A
// null message stands for "(fatal)". A second call only ends the process.
// While the debug server listens, the process is not ended: it prints a
// FATAL line with the port and serves debug requests until it is killed.
[[noreturn]] void psx_fatal_halt(const char* message);
// Routes the GPU's and the devices' fatal stops to psx_fatal_halt (the
// start-up calls it before the devices start).
void crash_trace_install_console_hooks();

// Remembers what ended the process ("sdl_window_close", ...) for the crash
// and exit reports; a null text is ignored. The text must outlive the run.
void psx_crash_trace_set_exit_origin(const char* origin);
// The exit origin last recorded; null while none was.
const char* psx_crash_trace_exit_origin();

// Writes the "atexit" report unless a fatal reason was recorded.
void psx_atexit_handler();
