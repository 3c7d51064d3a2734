// Process-wide crash and stop handlers.
//
// Installed first thing at start-up. A crash (SIGSEGV, SIGBUS, SIGILL,
// SIGFPE, SIGABRT) or an exception that escapes everything prints one
// "kestrovan: ERROR: " line on stderr and ends the process the way the
// fault would have. SIGINT, SIGTERM and SIGHUP only record that a stop was
// asked for; the host loop honours it, and a second such signal ends the
// process at once.
#pragma once

// Returns 0 when every handler was installed, -1 otherwise. Calling it again
// changes nothing.
int psx_crash_trace_install_handlers();

// Non-zero once SIGINT, SIGTERM or SIGHUP arrived after installation.
int psx_crash_trace_stop_requested();

// ---- Fatal stop --------------------------------------------------------------
// Least form until the crash report is built: the first call records the
// reason; every call prints "kestrovan: ERROR: <reason>" on stderr and ends
// the process with code 1. A null message reads "(fatal)".

[[noreturn]] void psx_fatal_halt(const char* message);
// The reason of the first fatal stop, or null.
extern const char* g_psx_fatal_reason;
