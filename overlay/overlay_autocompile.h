// The autocompile job: the external overlay toolchain run as a background
// child process, one run at a time. A watch thread reads the child's output
// (announced modules and the run's summary), a prepare thread loads
// announced modules, and the main thread commits one prepared module per
// vblank and closes the run once everything is handled. Failed runs back off
// 1, 2, 4 ... 256 s, then 300 s.
#pragma once
#include <cstddef>
#include <cstdint>

// Sets the command (a command line split into arguments, never run through a
// shell; null or empty: none) and the child's working directory (null or
// empty: the runtime's); checks the command when there is one.
void autocompile_configure(const char* command, const char* working_dir);
// Where the command came from, as the failure report names it for the user
// to check (null or empty: "[runtime] overlay_autocompile_cmd in game.toml").
void autocompile_set_command_origin(const char* origin);
// The cache directory and the capture store, passed in the child's
// environment.
void autocompile_set_cache_paths(const char* cache_dir, const char* captures);
int autocompile_configured();
// 1 while a run exists (running or done but not yet closed).
int autocompile_busy();
// Starts a run: 1 when started; 0 when not configured, busy, before the retry
// time, or the start failed.
int autocompile_request();
// Main thread, once per vblank: commits one prepared module, closes a
// finished run.
void autocompile_poll_main();
// Ends the child's process group and the run's threads; the state before
// (0 idle, 1 running, 2 done).
int autocompile_shutdown();
// The job's status as one line of JSON; the length of the full text (the
// text is cut to size).
int autocompile_status_json(char* buf, size_t size);

// 1 when line is a valid summary line; its values then in the outputs.
int shard_result_values(const char* line, unsigned* ok, unsigned* failed, unsigned* skipped);

// Selects the code provider, after resolving the backend once more.
void code_provider_init(const char* backend, int gcc_toolchain);

// The watch thread's handling of one chunk of the child's output (lines
// split, announcements queued, the summary kept, the tail appended), for the
// fuzz target; publish_discard_all-style clean-up with the reset below.
void autocompile_feed_output(const char* buf, size_t n);

// Tests: the millisecond clock of the retry back-off (null restores the
// monotonic clock), the retry time, and a return to the first state.
void autocompile_set_clock_for_test(uint64_t (*now_ms)());
uint64_t autocompile_retry_not_before_ms();
void autocompile_reset_for_test();
