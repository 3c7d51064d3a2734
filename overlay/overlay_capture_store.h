// The overlay capture store: RAM images of guest code that ran outside the
// native modules, with the words that executed and the words dispatched as
// entries, handed to the external overlay toolchain as one JSON file.
//
// Every capture is committed to three places: the latest store file
// (replaced atomically, never by an older capture), the additive directory
// "<store>.d" (every distinct capture, named by its content signature, never
// overwritten) and, with history on, one line of the addendum
// "overlay_captures.addendum.jsonl" beside the store.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

inline constexpr uint32_t kCaptureRamBytes = 0x200000;
inline constexpr uint32_t kCaptureBitmapWords = 16384;  // one bit per RAM word
inline constexpr uint32_t kCapturePageWords = 16;       // one bit per 4 KiB page
inline constexpr size_t kCapturePathMax = 767;

struct OverlayCaptureSnapshot {
  std::unique_ptr<uint8_t[]> ram;
  std::unique_ptr<uint32_t[]> dispatch;  // dispatch-entry bitmap copy
  std::unique_ptr<uint32_t[]> executed;  // executed-code bitmap copy
  std::unique_ptr<uint32_t[]> pages;     // executed pages of interest
  uint32_t word_count = 0;               // words of `pages`
  uint64_t committed_sig = 0;            // 0 = not (yet) committed
  uint64_t sequence = 0;
  uint64_t retry_frame = 0;
  uint32_t write_attempts = 0;
  OverlayCaptureSnapshot* next = nullptr;  // preserve queue link
  uint32_t preserve_attempts = 0;
};

// Copies RAM and both live bitmaps, marks the executed pages of [first, end)
// with a one-page margin and takes the next sequence number. Null when
// memory runs out. The caller owns the result.
OverlayCaptureSnapshot* capture_snapshot_create(uint32_t first, uint32_t end);
void capture_snapshot_free(OverlayCaptureSnapshot* snapshot);
// Sets bit p of `pages` for each page of [first, end) (widened by one page
// each way with `margin`) that holds an executed word.
void capture_executed_pages(uint32_t* pages, uint32_t word_count, const uint32_t* executed, uint32_t first,
                            uint32_t end, int margin);
// The next capture sequence number (the first is 1).
uint64_t capture_next_sequence();

// Writes one capture file, created new as a durable write's temporary file
// is; 1 on success. A failed write removes the file.
int write_json_snapshot(const char* path, uint32_t word_count, const uint32_t* pages, const uint32_t* dispatch,
                        const uint32_t* executed, const uint8_t* ram);
// Writes the capture to a temporary file beside the store and commits it:
// the signature, or 0 when it did not reach the additive directory.
uint64_t write_and_commit_snapshot(uint32_t word_count, const uint32_t* pages, const uint32_t* dispatch,
                                   const uint32_t* executed, const uint8_t* ram, const char* reason,
                                   uint64_t sequence);
// Commits a finished temporary capture file, which is always consumed.
uint64_t capture_commit_temp(const char* temp_path, const char* reason, uint64_t sequence);

// 64-bit FNV-1a of a file's bytes (basis 0x14650FB0739D0383); 0 on failure.
uint64_t capture_file_sig(const char* path);
int capture_files_equal(const char* a, const char* b);
// Copies a file to a new temporary file and forces it to disk; a failed copy
// leaves no destination (and what stood at its name stays).
int capture_copy_file(const char* source, const char* destination);
// Copies through "<destination>.tmp-p<pid>" and renames it over the target.
int copy_file_atomic(const char* source, const char* destination);

// The store path (set by the capture control) and the sequence of the
// capture the store file holds now.
void capture_store_set_path(const char* path);
const char* capture_store_path();
uint64_t capture_store_latest_seq();

// History: on or off, the addendum file, the immutable copy directory
// (empty = none), the sanitised game id and the session name. Resets the
// history sequence and the last recorded signature.
void capture_history_configure(int enabled, const std::string& addendum, const std::string& persist_dir,
                               const std::string& game, const std::string& session);
uint32_t capture_history_sequence();

// The preserve writer ("overlay-preserve-write"): a queue of snapshots
// written with reason "preserve-outgoing", each retried until it commits;
// once stopping, five attempts. Start returns 1 when the writer runs.
int preserve_writer_start();
int preserve_writer_running();
// Appends a snapshot to the queue (taken over); 0 when no writer runs.
int preserve_enqueue(OverlayCaptureSnapshot* snapshot);
// Asks the writer to stop once its queue is drained and waits for it.
void preserve_writer_stop_and_join();

// The autocapture writer's body: writes and commits one snapshot with reason
// "autocap", stores the signature in it and sets *state to 2.
void autocap_write_thread_main(OverlayCaptureSnapshot* snapshot, std::atomic<int>* state);

// Tests: store, history, sequence counters and the preserve writer back to
// their start, with the retry waits of the preserve writer (ms per attempt
// for attempts 1-3, and from the fourth) replaceable.
void capture_store_reset_for_test();
void capture_store_set_retry_waits_for_test(uint32_t per_attempt_ms, uint32_t late_ms);
