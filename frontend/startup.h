// Helpers of the start-up: the headless switch, the user-facing
// warning, text helpers and the netplay start.
//
// Environment: PSX_HEADLESS (set, not empty, not starting with "0") turns
// headless mode on, like --headless; PSX_IDLE_SKIP decides idle-loop
// skipping over the runtime block's idle_skip.
#pragma once
#include <string>

#include "host/host_headless.h"  // g_headless
#include "host/text_trim.h"      // trim_copy
#include "state/psx_netplay.h"

// Reads PSX_HEADLESS (after the command line) and hands the resulting mode
// to the platform's dialog service.
void apply_headless_switch();

// A start-up problem the user can act on: "<caption>: <text>" on stderr,
// then, unless headless, a warning box with that caption and text.
void launcher_warning(const char* caption, const std::string& text);

// `s` with every byte upper-cased by toupper.
std::string uppercase_ascii(std::string s);

// Decides idle-loop skipping (g_idle_skip_enabled): from PSX_IDLE_SKIP when
// that variable is set ("1" as first character: on, anything else: off),
// otherwise from the runtime block's idle_skip.
void startup_apply_idle_skip(bool runtime_idle_skip);

// Installs the calls the console and the state service make into the program
// around them (the crash trace, the host clock, key map and save-state
// reactions, netplay, the overlay capture, the mod runtime, the text
// translation and the debugger), before anything reads a disc sector or runs
// a device.
void startup_install_console_hooks();

// Starts the netplay session the configuration asks for. Returns 0 when
// netplay is not enabled. An empty bind address is refused; a start the
// netplay interface refuses (always, in this build) prints "kestrovan:
// netplay start failed (...)" on stderr; both return the exit code 1. A
// session that starts sets the split-screen viewport for its local slot,
// prints "kestrovan: netplay transport=..." on stdout and returns 0.
int startup_start_netplay(const NetplayConfig& cfg);

// The ordered shutdown: netplay, rewind, the memory cards (flushed), the
// autocompile job, the overlay capture (pending writes finished, the store
// written), the audio device (then the resampler), the players' controllers
// (rumble stopped first), the debug server. Each step does nothing for a
// service that never started. Called when the dispatch returns, by the host
// loop when the window is closed, and by netplay_soft_exit.
void shutdown_runtime();
// How often shutdown_runtime ran (diagnostics and tests).
int shutdown_runtime_calls();
// For tests: called with each step's name ("netplay", "rewind", "memcards",
// "autocompile", "overlay_capture", "audio", "controllers", "debug_server")
// right before it runs; null removes the observer.
void shutdown_runtime_set_step_observer(void (*observer)(const char* step));

// Leaves from a netplay path: records `reason` as the exit origin, restores
// the present cadence netplay forced, stops netplay, runs shutdown_runtime
// and ends the process with code 0.
[[noreturn]] void netplay_soft_exit(const char* reason);
