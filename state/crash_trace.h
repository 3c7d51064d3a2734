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
