// Overlay capture control: configuration, DMA preservation, the autocapture
// tick with its compile requests, shutdown and queries.
#include "overlay/overlay_capture.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "core/crc32.h"
#include "core/dirty_ram.h"
#include "core/dirty_ram_interp.h"
#include "core/fntrace.h"
#include "core/interpreter.h"
#include "core/memory.h"
#include "devices/device_hooks.h"
#include "disc/cdrom_speed.h"
#include "overlay/overlay_capture_store.h"
#include "overlay/overlay_loader.h"
#include "platform/clock.h"

namespace {

// Bounds the number of distinct DMA start addresses kept. Once the table is full, a new address is
// dropped, while addresses already present can still be updated.
constexpr int kMaxDmaEntries = 4096;

struct OverlayDmaCapture {
  uint32_t addr;
  uint32_t len;
  std::unique_ptr<uint8_t[]> bytes;
};

// Capture needs both flags. s_enabled is the outside switch; s_active is set by the first DMA seen
// after the game has started, and turning s_enabled off does not clear it.
int s_enabled = 0;
int s_active = 0;
// Made on the first capture: a fixed array here would be written (its
// pointers set to null) at every start of the program and of every test.
std::unique_ptr<OverlayDmaCapture[]> s_entries;
// Entries below s_count are in use and own their bytes. An entry is replaced in place and not
// removed, so indexes stay valid until the test reset.
int s_count = 0;

int s_autocap_enabled = 0;
// 0 means no writer, 1 is stored before the thread starts, and 2 tells the tick that the writer
// has finished and can be joined.
std::atomic<int> s_autocap_write_state{0};
// Owned here from the periodic snapshot until it is freed or handed to the preserve queue. The
// writer thread uses it too, so join before freeing it.
OverlayCaptureSnapshot* s_autocap_write_job = nullptr;
std::thread* s_autocap_write_thread = nullptr;  // see the preserve writer
int s_autocap_gate_hit = 0;
uint64_t s_autocap_last_check = 0, s_autocap_last_check_ms = 0, s_autocap_last_sample_ms = 0;
uint64_t s_autocap_last_disp = 0, s_autocap_last_delta = 0;
uint64_t s_autocap_last_insns = 0, s_autocap_last_insns_delta = 0;
uint64_t s_autocap_next_ok = 0, s_autocap_next_ok_ms = 0;
// A committed signature still waiting for the provider; 0 means that no request is pending.
uint64_t s_autocap_provider_sig_pending = 0, s_autocap_provider_retry_frame = 0;
uint32_t s_autocap_provider_attempts = 0;
// The signature and the loader's registered count at the last accepted request. Meeting the same
// pair again means that request brought nothing new.
uint64_t s_autocap_sig_at_req = 0;
int s_autocap_reg_at_req = -1;
uint32_t s_autocap_backoff = 1, s_autocap_futile = 0, s_autocap_triggers = 0;
uint64_t s_vblanks = 0;

uint64_t (*s_now_ms)() = nullptr;
const CodeProvider* s_provider_for_test = nullptr;

uint64_t now_ms() { return s_now_ms ? s_now_ms() : platform::monotonic_ns() / 1000000u; }

const CodeProvider* provider() { return s_provider_for_test ? s_provider_for_test : code_provider_active(); }
bool provider_busy() {
  const CodeProvider* p = provider();
  return p && p->busy && p->busy();
}

// Converts a byte range into a first 4 KiB page and a page count: 0x10000 to 0x12000 becomes page
// 0x10, count 2.
void clear_word_bits(uint32_t start, uint32_t end) {
  // Both ends are page aligned.
  dirty_ram_clear_code_words(start >> 12, (end - start) >> 12);
}

// Commits straight from live RAM and the live bitmaps on the calling thread, so the result is only
// right while RAM still holds the code that the bitmaps describe. Callers take 0 as failure.
uint64_t commit_live(const uint32_t* pages, const char* reason) {
  return write_and_commit_snapshot(kCapturePageWords, pages, g_dirty_ram_dispatch_pc_bitmap,
                                   g_dirty_ram_exec_pc_bitmap, memory_get_ram_ptr(), reason,
                                   capture_next_sequence());
}

// The frame of the next try: 6 frames more per failed attempt, at most 60.
uint64_t retry_frame_after(uint64_t frame, uint32_t attempts) {
  // Attempt 1 waits 6 frames, attempt 2 waits 12, and from attempt 10 on the wait stays at 60.
  const uint64_t wait = 6ull * attempts;
  return frame + (wait < 60 ? wait : 60);
}

void retry_later(OverlayCaptureSnapshot* job, uint64_t frame) {
  job->retry_frame = retry_frame_after(frame, ++job->write_attempts);
}

// Starts the thread for a job the caller still owns, also on failure. Any earlier writer must have
// been joined, or its thread pointer would be lost. The signature is cleared first so that a
// failed write cannot pass for a committed one.
bool start_writer(OverlayCaptureSnapshot* job) {
  job->committed_sig = 0;
  // Stored before the thread exists: a store made afterwards could overwrite the writer's own 2,
  // and the tick would then never collect the job.
  s_autocap_write_state.store(1);
  try {
    s_autocap_write_thread = new std::thread(autocap_write_thread_main, job, &s_autocap_write_state);
  } catch (...) {
    s_autocap_write_state.store(0);
    return false;
  }
  return true;
}

// Blocks until the writer ends and does nothing when there is none, so repeated calls are
// harmless. It leaves s_autocap_write_state alone; callers reset that themselves.
void join_writer() {
  if (!s_autocap_write_thread) return;
  s_autocap_write_thread->join();
  delete s_autocap_write_thread;
  s_autocap_write_thread = nullptr;
}

}  // namespace

// --- Configuration ------------------------------------------------------------------

int overlay_capture_set_path(const char* path) {
  const std::string p = path && *path ? path : "overlay_captures.json";
  // A path that is too long is refused and the previous one stays in force, whereas
  // overlay_capture_init cuts its path to the limit.
  if (p.size() > kCapturePathMax) {
    std::fprintf(stderr, "kestrovan: overlay capture path is too long (%zu bytes)\n", p.size());
    return 0;
  }
  capture_store_set_path(p.c_str());
  preserve_writer_start();
  return 1;
}

void overlay_capture_init(const char* dir) {
  const std::string path = std::string(dir ? dir : ".") + "/overlay_captures.json";
  capture_store_set_path(path.substr(0, kCapturePathMax).c_str());
  preserve_writer_start();
}

void overlay_capture_set_out_dir(const char* dir) { overlay_capture_init(dir); }

void overlay_capture_set_enabled(int flag) { s_enabled = flag != 0; }

// Call this after the store path is set, because the addendum file goes into the directory of the
// path in force at this moment.
void overlay_capture_configure_history(int enabled, const char* persist_dir, const char* game_id) {
  std::string game = game_id && *game_id ? game_id : "UNKNOWN";
  // Leaves only letters, digits, '-' and '_', so the id cannot add path separators: "AB/1.2"
  // becomes "AB_1_2". The cast matters because isalnum is undefined for negative char values.
  for (char& c : game)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') c = '_';
  game = game.substr(0, 63);
  const std::string persist = persist_dir && *persist_dir ? std::string(persist_dir).substr(0, 599) : "";
  const std::string store = capture_store_path();
  // Accepts either separator. "caps/a.json" gives "caps", and a bare file name gives the current
  // directory.
  const size_t slash = store.find_last_of("/\\");
  const std::string dir = slash == std::string::npos ? "." : store.substr(0, slash).substr(0, 511);
  const std::string addendum = dir + "/overlay_captures.addendum.jsonl";
  char stamp[32];
  const std::time_t t = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&t, &utc);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  char session[64];
  // The process id keeps two runs apart that start within the same second.
  std::snprintf(session, sizeof session, "%s-p%d", stamp, static_cast<int>(::getpid()));
  capture_history_configure(enabled, addendum, persist, game, session);
  if (enabled) {
    std::printf("kestrovan: durable overlay capture history enabled (%s%s%s)\n", addendum.c_str(),
                persist.empty() ? "" : "; immutable dir=", persist.c_str());
    std::fflush(stdout);
  }
}

void overlay_autocapture_set_enabled(int flag) { s_autocap_enabled = flag != 0; }

// --- DMA hooks -----------------------------------------------------------------------

void overlay_capture_before_dma(uint32_t addr, uint32_t len) {
  // Runs before the transfer overwrites RAM, the last moment at which the outgoing code can be
  // saved. Until overlay_capture_on_dma has armed capture, nothing is preserved.
  if (!s_enabled || !s_active || len == 0) return;
  const uint32_t a = addr & 0x1FFFFFu;
  const uint32_t start = addr & 0x1FF000u;
  // These defaults serve a transfer that runs past the end of RAM: it is clipped at the last page
  // and does not wrap to address 0.
  uint32_t last_page = 511, end = kCaptureRamBytes;
  // The sum is 64-bit so that a huge length cannot wrap and look small. With a = 0x10800 and len =
  // 0x1000, the last byte is 0x117FF, so last_page is 0x11 and the range is 0x10000 to 0x12000.
  if (uint64_t(a) + len <= kCaptureRamBytes) {
    last_page = (a + len - 1) >> 12;
    end = (last_page + 1) * 4096;
  }
  bool any = false;
  // One bitmap word has 32 bits, one per 4-byte instruction, and so covers 128 bytes. If nothing
  // in these pages was executed there is no evidence to save, and the marks stay untouched.
  for (uint32_t o = start; o < end && !any; o += 128) any = g_dirty_ram_exec_pc_bitmap[o >> 7] != 0;
  if (!any) return;
  bool queued = false;
  if (preserve_writer_start()) {
    // The snapshot belongs to the queue once it is accepted; otherwise it is freed here and the
    // synchronous path takes over.
    OverlayCaptureSnapshot* s = capture_snapshot_create(start, end);
    if (s && preserve_enqueue(s)) queued = true;
    else capture_snapshot_free(s);
  }
  if (!queued) {
    // This commit cannot be put off: after the hook returns, the transfer may replace the bytes it
    // reads.
    uint32_t pages[kCapturePageWords];
    capture_executed_pages(pages, kCapturePageWords, g_dirty_ram_exec_pc_bitmap, start, end, 1);
    if (!commit_live(pages, "preserve-sync-fallback"))
      std::fprintf(stderr, "kestrovan: ERROR: could not preserve outgoing overlay evidence; discarding stale epoch\n");
  }
  // Done even when saving failed. The marks belong to the outgoing code, and keeping them would
  // credit its executed addresses to the bytes about to arrive.
  clear_word_bits(start, end);
  // One bit per page, 32 to a word: page 40 is bit 8 of word 1.
  for (uint32_t p = a >> 12; p <= last_page && p < 512; ++p) g_dirty_ram_exec_page_bitmap[p >> 5] &= ~(1u << (p & 31));
}

// Keeps the latest bytes for each start address and has the loader check its cache only when they
// are new or changed. The incoming buffer is copied, so the caller keeps its own.
void overlay_capture_on_dma(uint32_t addr, uint32_t len, const uint8_t* bytes) {
  if (!s_enabled || len == 0 || !bytes) return;
  if (!s_active) {
    // The first transfer after the game starts arms capture and is itself recorded.
    if (!fntrace_is_game_started()) return;
    s_active = 1;
  }
  OverlayDmaCapture* e = nullptr;
  // Matches the exact address as passed, so overlapping transfers with different starts have
  // separate entries.
  for (int i = 0; i < s_count && !e; ++i)
    if (s_entries[i].addr == addr) e = &s_entries[i];
  if (e && e->len == len && std::memcmp(e->bytes.get(), bytes, len) == 0) return;
  if (!e && s_count >= kMaxDmaEntries) return;
  // Allocated before the entry is touched, so running out of memory leaves the earlier capture
  // whole.
  std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[len]);
  if (!copy) return;
  std::memcpy(copy.get(), bytes, len);
  if (!e) {
    if (!s_entries) s_entries.reset(new (std::nothrow) OverlayDmaCapture[kMaxDmaEntries]);
    if (!s_entries) return;
    // The count grows only after both allocations have succeeded, so no counted entry is left
    // without bytes.
    e = &s_entries[s_count++];
  }
  e->addr = addr;
  e->len = len;
  e->bytes = std::move(copy);
  overlay_loader_check_cache(addr, len, bytes);
}

// --- Autocapture --------------------------------------------------------------------

void autocap_provider_request_try(uint64_t frame) {
  // Leaves the pending signature in place when it is too early or the provider is busy; a later
  // tick tries again.
  if (!s_autocap_provider_sig_pending || frame < s_autocap_provider_retry_frame || provider_busy()) return;
  const int r = overlay_loader_registered_count();
  const uint64_t sig = s_autocap_provider_sig_pending;
  const auto clear_pending = [] {
    s_autocap_provider_sig_pending = 0;
    s_autocap_provider_retry_frame = 0;
    s_autocap_provider_attempts = 0;
  };
  // Nothing has changed since the last accepted request, so asking again would repeat it. The
  // request is dropped and sampling is held back: the first time, backoff goes from 1 to 2, giving
  // 600 frames or 10,000 ms. Doubling stops at 64, which gives 19,200 frames or 320,000 ms.
  if (sig == s_autocap_sig_at_req && r == s_autocap_reg_at_req) {
    ++s_autocap_futile;
    if (s_autocap_backoff <= 63) s_autocap_backoff *= 2;
    s_autocap_next_ok = frame + 300ull * s_autocap_backoff;
    s_autocap_next_ok_ms = now_ms() + 5000ull * s_autocap_backoff;
    clear_pending();
    return;
  }
  const CodeProvider* p = provider();
  // A provider that is absent, has no request function or refuses falls through to the retry
  // below, with the signature still pending.
  if (p && p->request && p->request()) {
    ++s_autocap_triggers;
    s_autocap_backoff = 1;
    s_autocap_sig_at_req = sig;
    s_autocap_reg_at_req = r;
    clear_pending();
    return;
  }
  s_autocap_provider_retry_frame = retry_frame_after(frame, ++s_autocap_provider_attempts);
}

void overlay_autocapture_tick() { overlay_autocapture_tick_at(++s_vblanks, now_ms()); }

void overlay_autocapture_tick_at(uint64_t frame, uint64_t now) {
  // Stages are tested in order, and each one returns: collect a finished writer, restart a waiting
  // job, place a pending request, and only then sample. A new snapshot is therefore not taken
  // while an earlier one is still on its way.
  if (s_autocap_write_state.load() == 2) {
    s_autocap_gate_hit = 1;
    // Joining comes before the job is read, so the writer can no longer be changing it.
    join_writer();
    s_autocap_write_state.store(0);
    OverlayCaptureSnapshot* job = s_autocap_write_job;
    if (!job) return;
    // A zero signature means the write failed. The same snapshot is kept for the retry, because
    // the live marks it was taken from have been cleared since.
    if (!job->committed_sig) {
      retry_later(job, frame);
      return;
    }
    s_autocap_provider_sig_pending = job->committed_sig;
    s_autocap_provider_retry_frame = frame;
    s_autocap_provider_attempts = 0;
    s_autocap_write_job = nullptr;
    autocap_provider_request_try(frame);
    capture_snapshot_free(job);
    return;
  }
  if (s_autocap_write_job) {
    s_autocap_gate_hit = 2;
    // Either the writer is still running or the retry frame has not come yet.
    if (s_autocap_write_state.load() != 0 || frame < s_autocap_write_job->retry_frame) return;
    join_writer();
    if (!start_writer(s_autocap_write_job)) retry_later(s_autocap_write_job, frame);
    return;
  }
  if (s_autocap_provider_sig_pending) {
    s_autocap_gate_hit = 3;
    autocap_provider_request_try(frame);
    return;
  }
  if (!s_autocap_enabled || !s_active) {
    s_autocap_gate_hit = 4;
    return;
  }
  if (s_autocap_write_state.load() != 0) {
    s_autocap_gate_hit = 5;
    return;
  }
  // Sampling goes on as soon as either 120 frames or 2,000 ms have passed since the last check.
  if (frame - s_autocap_last_check <= 119 && now - s_autocap_last_check_ms <= 1999) {
    s_autocap_gate_hit = 6;
    return;
  }
  s_autocap_gate_hit = 0;
  s_autocap_last_check = frame;
  s_autocap_last_check_ms = now;
  s_autocap_last_sample_ms = now;
  // The baselines move at each sample, even one rejected below, so activity does not add up across
  // intervals: 100 dispatches in each of two intervals do not reach the threshold of 128.
  s_autocap_last_delta = g_dirty_window_dispatches - s_autocap_last_disp;
  s_autocap_last_insns_delta = g_dirty_ram_insns_run - s_autocap_last_insns;
  s_autocap_last_disp = g_dirty_window_dispatches;
  s_autocap_last_insns = g_dirty_ram_insns_run;
  // Either 128 dispatches or 100,000 interpreted instructions within the interval are enough.
  if (s_autocap_last_delta <= 127 && s_autocap_last_insns_delta <= 99999) return;
  if (cdrom_load_in_progress() || provider_busy()) return;
  // Holds back only while both deadlines lie ahead; reaching one of them is enough.
  if (frame < s_autocap_next_ok && now < s_autocap_next_ok_ms) return;
  // Set before the snapshot is made, so a failed allocation or thread start also waits before the
  // next try.
  s_autocap_next_ok = frame + 300;
  s_autocap_next_ok_ms = now + 5000;
  OverlayCaptureSnapshot* s = capture_snapshot_create(0, kCaptureRamBytes);
  if (!s) return;
  s_autocap_write_job = s;
  join_writer();
  // When the thread cannot start, the snapshot is dropped but the execution marks are not cleared,
  // so a later sample can still capture the same code.
  if (!start_writer(s)) {
    s_autocap_write_job = nullptr;
    capture_snapshot_free(s);
    return;
  }
  // A new epoch: the snapshot holds what ran so far.
  dirty_ram_clear_code_words(0, kCaptureRamBytes >> 12);
  std::memset(g_dirty_ram_exec_page_bitmap, 0, sizeof g_dirty_ram_exec_page_bitmap);
}

// --- Shutdown ---------------------------------------------------------------------------

void overlay_autocapture_shutdown() {
  // Only a started writer is waited for. A job waiting for its retry has state 0 and is left for
  // the tick or for overlay_capture_wait_pending.
  if (s_autocap_write_state.load() == 0) return;
  join_writer();
  OverlayCaptureSnapshot* job = s_autocap_write_job;
  s_autocap_write_job = nullptr;
  s_autocap_write_state.store(0);
  if (!job) return;
  if (job->committed_sig) {
    capture_snapshot_free(job);
    return;
  }
  // A write that failed as it finished gets the retries a waiting job gets.
  s_autocap_write_job = job;
}

// The final drain: waits for the periodic writer, then passes an uncommitted job to the preserve
// writer. That must happen before the preserve writer is stopped at the end, or the job would miss
// its last chance.
void overlay_capture_wait_pending() {
  if (OverlayCaptureSnapshot* job = s_autocap_write_job) {
    join_writer();
    s_autocap_write_job = nullptr;
    s_autocap_write_state.store(0);
    if (job->committed_sig) {
      capture_snapshot_free(job);
    } else if (!preserve_writer_start() || !preserve_enqueue(job)) {
      std::fprintf(stderr, "kestrovan: ERROR: periodic overlay snapshot could not be queued for shutdown retry\n");
      capture_snapshot_free(job);
    }
  }
  preserve_writer_stop_and_join();
}

void overlay_capture_write_json() {
  // Before capture is armed there is nothing to write. The marks are not cleared here, so a later
  // call covers the same code again.
  if (!s_active) return;
  uint32_t pages[kCapturePageWords];
  capture_executed_pages(pages, kCapturePageWords, g_dirty_ram_exec_pc_bitmap, 0, kCaptureRamBytes, 0);
  commit_live(pages, "shutdown-or-manual");
}

// --- Queries -----------------------------------------------------------------------------

int overlay_capture_count() { return s_count; }

void overlay_autocapture_get_status(int* enabled, uint32_t* triggers, uint64_t* dispatch_delta) {
  if (enabled) *enabled = s_autocap_enabled;
  if (triggers) *triggers = s_autocap_triggers;
  if (dispatch_delta) *dispatch_delta = s_autocap_last_delta;
}

uint64_t overlay_autocapture_last_insns_delta() { return s_autocap_last_insns_delta; }

void overlay_autocapture_get_futility(uint32_t* backoff, uint32_t* futile) {
  if (backoff) *backoff = s_autocap_backoff;
  if (futile) *futile = s_autocap_futile;
}

const char* overlay_autocapture_gate_name() {
  static const char* const names[] = {"none",    "write-join", "write-retry", "provider-pending",
                                      "disabled", "write-busy", "interval"};
  // The names follow the numbers that the tick stores; a new gate needs an entry here and a wider
  // range check.
  return s_autocap_gate_hit >= 0 && s_autocap_gate_hit <= 6 ? names[s_autocap_gate_hit] : "none";
}

uint64_t overlay_autocapture_ms_since_sample() {
  const uint64_t now = now_ms();
  // 0 stands both for no sample yet and for a sample not older than the current millisecond.
  return s_autocap_last_sample_ms && now > s_autocap_last_sample_ms ? now - s_autocap_last_sample_ms : 0;
}

void overlay_autocapture_get_gates(int* armed, int* write_state, int* job_pending, uint32_t* job_attempts,
                                   int* request_pending, uint32_t* provider_attempts) {
  if (armed) *armed = s_active;
  if (write_state) *write_state = s_autocap_write_state.load();
  if (job_pending) *job_pending = s_autocap_write_job != nullptr;
  if (job_attempts) *job_attempts = s_autocap_write_job ? s_autocap_write_job->write_attempts : 0;
  if (request_pending) *request_pending = s_autocap_provider_sig_pending != 0;
  if (provider_attempts) *provider_attempts = s_autocap_provider_attempts;
}

uint32_t overlay_capture_get_region_crc(uint32_t addr, uint32_t size) {
  // Starts out zeroed, so gaps between captures count as zero bytes. The size of at least 1 only
  // serves the allocation; the checksum still covers exactly size bytes.
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[size ? size : 1]());
  if (!buf) return 0;
  for (int i = 0; i < s_count; ++i) {
    const OverlayDmaCapture& e = s_entries[i];
    // Only entries that start inside the region count, and the 64-bit sum keeps a region near the
    // top of the address space from wrapping. Where entries overlap, the one first seen later
    // wins.
    if (e.addr < addr || uint64_t(e.addr) >= uint64_t(addr) + size) continue;
    const uint32_t at = e.addr - addr;
    // Cut at the region's end: for a region of 0x100 bytes, an entry at offset 0xC0 with 0x80
    // bytes gives only 0x40.
    std::memcpy(buf.get() + at, e.bytes.get(), e.len < size - at ? e.len : size - at);
  }
  return crc32_compute(buf.get(), size);
}

uint64_t overlay_autocapture_next_ok_frame() { return s_autocap_next_ok; }

void overlay_capture_set_clock_for_test(uint64_t (*clock)()) { s_now_ms = clock; }
void overlay_capture_set_provider_for_test(const CodeProvider* p) { s_provider_for_test = p; }

void overlay_capture_reset_for_test() {
  // The writer must have ended before its job is freed and its state reset.
  join_writer();
  capture_snapshot_free(s_autocap_write_job);
  s_autocap_write_job = nullptr;
  s_autocap_write_state.store(0);
  // Frees the captured bytes but keeps the table itself for the next use.
  for (int i = 0; i < s_count; ++i) s_entries[i].bytes.reset();
  s_count = 0;
  s_enabled = s_active = s_autocap_enabled = 0;
  s_autocap_gate_hit = 0;
  s_autocap_last_check = s_autocap_last_check_ms = s_autocap_last_sample_ms = 0;
  s_autocap_last_disp = s_autocap_last_delta = s_autocap_last_insns = s_autocap_last_insns_delta = 0;
  s_autocap_next_ok = s_autocap_next_ok_ms = 0;
  s_autocap_provider_sig_pending = s_autocap_provider_retry_frame = 0;
  s_autocap_provider_attempts = 0;
  s_autocap_sig_at_req = 0;
  s_autocap_reg_at_req = -1;
  s_autocap_backoff = 1;
  s_autocap_futile = s_autocap_triggers = 0;
  s_vblanks = 0;
  s_now_ms = nullptr;
  s_provider_for_test = nullptr;
  capture_store_reset_for_test();
}

// Until this runs, the device hooks do not lead to the two capture functions. It enables nothing
// by itself; both still check s_enabled.
void overlay_capture_install_console_hooks() {
  g_device_hooks.capture_before_dma = overlay_capture_before_dma;
  g_device_hooks.capture_on_dma = overlay_capture_on_dma;
}
