// The autocompile job, its output watcher and module publication queue, the
// broken-toolchain report and the status.
//
// Threads: the watch thread owns the pipe and reaps the child; the prepare
// thread moves announced modules from the raw queue to the ready queue
// (keeping at most one ready); the main thread starts runs, commits modules
// and closes runs. Every shared value is guarded by s_out_lock except the
// state and the exit code, which are atomics.
#include "overlay/overlay_autocompile.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "overlay/overlay_autocompile_checks.h"
#include "overlay/overlay_backend.h"
#include "overlay/overlay_loader.h"
#include "overlay/overlay_publish.h"
#include "overlay/overlay_toolchain.h"
#include "platform/clock.h"
#include "platform/process.h"

namespace {

constexpr size_t kTailBytes = 8192;
constexpr size_t kLineBytes = 1024;
// Room for the longest announced path plus its terminator: 767 characters fit, and a path of 768
// or more is counted as a parse failure instead of being cut.
constexpr size_t kPathBytes = 768;
constexpr uint64_t kMaxDelayMs = 300000;
constexpr int kPrepareAttempts = 3;

// One announced module on its way to the main thread. It sits in one queue at a time, or in
// neither while it is being prepared or committed, and whoever unlinked it must free it. Entries
// come from calloc, so next and prepared start null and std::free is the matching release;
// prepared is set just before the entry enters the ready queue.
struct PublishEntry {
  PublishEntry* next;
  OverlayPreparedModule* prepared;
  char path[kPathBytes];
};

// Configuration.
std::string s_cmd;
std::vector<std::string> s_argv;
std::string s_cwd, s_cache_dir, s_captures;
std::string s_cmd_origin;

// 0 is idle, 1 is a run in progress, and 2 means the prepare thread has finished its work and the
// main thread still has to close the run. Only autocompile_poll_main turns 2 into 0 in normal
// running, so a new run cannot start before the old threads are joined.
std::atomic<int> s_state{0};
// Set by autocompile_configure, even for an empty command. Until then polling and shutdown return
// at once and the status leaves out the guarded values.
std::atomic<bool> s_lock_ready{false};
std::mutex s_out_lock;
std::condition_variable s_publish_cv;

// The run.
pid_t s_child_pid = -1;  // the child, leader of its own process group; -1 once reaped
std::thread s_watch, s_prepare;

// Across runs.
uint32_t s_runs = 0, s_fails = 0, s_rescans = 0, s_consecutive_fails = 0, s_fail_shards_total = 0;
uint64_t s_retry_not_before_ms = 0;
// Stays set after a later successful run, so the warning is printed at most once until
// autocompile_reset_for_test.
bool s_reported_broken = false;

// Per run.
std::atomic<int> s_exit_code{-1};
unsigned s_ok = 0, s_failed = 0, s_skipped = 0;
// 1 once a summary line has been parsed in this run. Without it the three shard counts are only
// their reset zeros, and the run is counted as a failure.
int s_seen = 0;
char s_out[kTailBytes];
size_t s_out_len = 0;
char s_child_line[kLineBytes];
size_t s_line_len = 0;
bool s_line_overflow = false;

// Publication.
PublishEntry *s_raw_head = nullptr, *s_raw_tail = nullptr, *s_ready_head = nullptr, *s_ready_tail = nullptr;
uint32_t s_ready_count = 0, s_ready_high = 0;
bool s_stop = false, s_input_done = false;
// Both counts mark an entry that is in neither queue: s_preparing while the prepare thread works
// on it unlocked, s_commit_in_progress while the main thread commits it. Testing the queues alone
// would miss such an entry.
int s_commit_in_progress = 0, s_preparing = 0;
uint32_t s_drop = 0, s_parse_fail = 0, s_load_fail = 0;
uint32_t s_prep_count = 0, s_prep_fail = 0, s_prep_retry = 0, s_prep_giveup = 0;
uint64_t s_prep_total_us = 0, s_prep_max_us = 0, s_prep_last_us = 0;

uint64_t monotonic_ms() { return platform::monotonic_ns() / 1000000u; }
uint64_t (*s_now_ms)() = monotonic_ms;

const char* state_name(int s) { return s == 1 ? "running" : s == 2 ? "done" : "idle"; }

// --- Protocol lines -------------------------------------------------------------

bool valid_trailer(const char* p) {
  while (*p) {
    if (*p == ' ' || *p == '\t' || *p == '\r') {
      ++p;
      continue;
    }
    // Each trailer item must be name=digits followed by a blank or the end. "cached=12 ms=340"
    // passes; "ms=1.5" fails because '.' follows the digits, and "done" fails for want of '='. An
    // empty trailer passes.
    const char* k = p;
    while ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') || *p == '_') ++p;
    if (p == k || *p != '=') return false;
    const char* v = ++p;
    while (*p >= '0' && *p <= '9') ++p;
    if (p == v) return false;
    if (*p && *p != ' ' && *p != '\t' && *p != '\r') return false;
  }
  return true;
}

// The end of one line (lock held): a summary or an announcement.
void line_done() {
  s_child_line[s_line_len] = '\0';
  const size_t prefix = std::strlen(kToolchainPublishedPrefix);
  // Tested first because an overflowing line holds only its first 1023 characters: parsing those
  // could accept a shortened path or summary as if it were whole.
  if (s_line_overflow) {
    ++s_parse_fail;
  } else if (unsigned ok, failed, skipped; shard_result_values(s_child_line, &ok, &failed, &skipped)) {
    // A later summary in the same run replaces the earlier values; the counts are not added up.
    s_ok = ok;
    s_failed = failed;
    s_skipped = skipped;
    s_seen = 1;
  } else if (s_line_len > prefix && std::strncmp(s_child_line, kToolchainPublishedPrefix, prefix) == 0) {
    const char* path = s_child_line + prefix;
    if (std::strlen(path) >= kPathBytes) {
      ++s_parse_fail;
    } else if (auto* e = static_cast<PublishEntry*>(std::calloc(1, sizeof(PublishEntry)))) {
      std::memcpy(e->path, path, std::strlen(path) + 1);
      // Appending at the tail keeps the modules in the order they were announced. Head and tail
      // are null together when the queue is empty.
      if (s_raw_tail) s_raw_tail->next = e;
      else s_raw_head = e;
      s_raw_tail = e;
      s_publish_cv.notify_one();
    } else {
      ++s_drop;
    }
  }
  s_line_len = 0;
  s_line_overflow = false;
}

// Feeds the same bytes to two consumers: the line assembler, which carries a partial line over to
// the next call, and a rolling copy of the last 8192 raw bytes for diagnostics and the summary
// search at the end of a run. The caller holds s_out_lock.
void take_output(const char* buf, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const char c = buf[i];
    if (c == '\r') continue;
    if (c == '\n') {
      line_done();
    } else if (s_line_len < kLineBytes - 1) {
      s_child_line[s_line_len++] = c;
    } else {
      s_line_overflow = true;
    }
  }
  if (n >= kTailBytes) {
    std::memcpy(s_out, buf + n - kTailBytes, kTailBytes);
    s_out_len = kTailBytes;
  } else {
    if (s_out_len + n > kTailBytes) {
      // Drops just enough of the oldest bytes to fit the new ones. With 8000 held and 1000
      // arriving, drop is 808, 7192 bytes move to the front and the buffer ends exactly full at
      // 8192.
      const size_t drop = s_out_len + n - kTailBytes;
      std::memmove(s_out, s_out + drop, s_out_len - drop);
      s_out_len -= drop;
    }
    std::memcpy(s_out + s_out_len, buf, n);
    s_out_len += n;
  }
}

// The per-run values, emptied at every start (lock held).
void reset_run_values() {
  s_exit_code = -1;
  s_ok = s_failed = s_skipped = 0;
  s_seen = 0;
  s_out_len = s_line_len = 0;
  s_line_overflow = false;
  // Clearing s_stop is only valid with no prepare thread alive, since that thread would miss its
  // order to leave. The queues are not touched here; autocompile_request empties them beforehand
  // through publish_discard_all.
  s_stop = s_input_done = false;
  s_commit_in_progress = 0;
  s_drop = s_parse_fail = s_load_fail = 0;
  s_prep_count = s_prep_fail = s_prep_retry = s_prep_giveup = 0;
  s_prep_total_us = s_prep_max_us = s_prep_last_us = 0;
  s_ready_high = 0;
}

// --- Threads ----------------------------------------------------------------------

void watch_thread(platform::ChildProcess child) {
  char buf[1024];
  for (;;) {
    const ssize_t n = ::read(child.output_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero means that every holder of the pipe's write end has closed it. The pipe is drained
    // before the child is waited for, because a child blocked on a full pipe would never exit.
    if (n <= 0) break;
    std::lock_guard<std::mutex> g(s_out_lock);
    take_output(buf, size_t(n));
  }
  ::close(child.output_fd);
  child.output_fd = -1;
  const int code = platform::wait_process(&child);
  {
    std::lock_guard<std::mutex> g(s_out_lock);
    // Text left without a final newline was never handed to line_done, so it counts as a parse
    // failure and the run cannot end clean.
    if (s_line_len > 0 || s_line_overflow) ++s_parse_fail;
    s_line_len = 0;
    s_line_overflow = false;
    if (s_child_pid == child.pid) s_child_pid = -1;
  }
  // Stored before s_input_done is raised. The prepare thread moves the state to 2 only after
  // seeing that flag, so the main thread finds the final exit code when it closes the run.
  s_exit_code.exchange(code);
  std::lock_guard<std::mutex> g(s_out_lock);
  s_input_done = true;
  s_publish_cv.notify_all();
}

void prep_time(uint64_t us) {
  s_prep_total_us += us;
  s_prep_last_us = us;
  if (us > s_prep_max_us) s_prep_max_us = us;
}

// Takes one entry at a time, prepares it without the lock, and hands it over through the one-place
// ready queue. It leaves when the input has ended and the raw queue is empty, or when s_stop is
// set; only the first case moves the state to 2.
void publish_prepare_thread_main() {
  std::unique_lock<std::mutex> lk(s_out_lock);
  for (;;) {
    s_publish_cv.wait(lk, [] { return s_stop || s_raw_head || s_input_done; });
    if (s_stop || (!s_raw_head && s_input_done)) break;
    // Holds back the next preparation until the main thread has taken the previous module and
    // finished committing it, so prepared modules do not pile up when polling is slow.
    s_publish_cv.wait(lk, [] { return s_stop || (!s_ready_head && s_commit_in_progress == 0); });
    if (s_stop) break;
    // The wait gives up the lock while it sleeps, so the queue head is looked at again before it
    // is used.
    if (!s_raw_head) continue;
    PublishEntry* e = s_raw_head;
    s_raw_head = e->next;
    if (!s_raw_head) s_raw_tail = nullptr;
    e->next = nullptr;
    // Raised before the lock is released, so that publish_discard_all and the closing check in
    // autocompile_poll_main see the entry although it has left the raw queue.
    ++s_preparing;
    lk.unlock();

    OverlayPreparedModule* m = nullptr;
    uint64_t us = 0;
    for (int attempt = 0; attempt < kPrepareAttempts; ++attempt) {
      const uint64_t t0 = platform::perf_counter();
      m = overlay_loader_prepare_published(e->path);
      const uint64_t f = platform::perf_frequency();
      // Restarted for each attempt, so the figure passed to prep_time covers the last attempt
      // only, without earlier attempts or the sleeps between them.
      us = f ? (platform::perf_counter() - t0) * 1000000ull / f : 0;
      if (m || attempt + 1 == kPrepareAttempts) break;
      bool stop;
      {
        std::lock_guard<std::mutex> g(s_out_lock);
        ++s_prep_retry;
        stop = s_stop;
      }
      if (stop) break;
      // Waits 100 ms between attempts, with the lock free so that output can still be queued.
      // Three attempts give at most two sleeps; a stop request is noticed before a sleep, not
      // during it.
      platform::sleep_ns(100000000ull);
    }

    lk.lock();
    --s_preparing;
    ++s_prep_count;
    prep_time(us);
    // One module that cannot be prepared does not end the run: the thread goes on to the next
    // entry, and s_load_fail later makes the run count as a failure.
    if (!m) {
      ++s_prep_fail;
      ++s_prep_giveup;
      ++s_load_fail;
      std::free(e);
      continue;
    }
    e->prepared = m;
    s_publish_cv.wait(lk, [] { return s_stop || !s_ready_head; });
    // Stopped while holding a prepared module that is in no queue. It must be discarded here, as
    // publish_discard_all could not find it.
    if (s_stop) {
      lk.unlock();
      overlay_loader_discard_prepared(m);
      std::free(e);
      return;
    }
    s_ready_head = s_ready_tail = e;
    s_ready_count = 1;
    if (s_ready_high < 1) s_ready_high = 1;
  }
  // Copied under the lock. A stopped thread leaves the state alone, because whoever set s_stop
  // joins it and then sets the state itself.
  const bool stopped = s_stop;
  lk.unlock();
  if (!stopped) s_state.exchange(2);
}

// 1 when both queues were emptied; 0 while a preparation or a commit runs.
int publish_discard_all() {
  PublishEntry *raw, *ready;
  {
    std::lock_guard<std::mutex> g(s_out_lock);
    // Refuses without changing anything, so the caller can simply try again later.
    if (s_preparing > 0 || s_commit_in_progress > 0) return 0;
    raw = s_raw_head;
    ready = s_ready_head;
    // The lists are detached under the lock and released after it, so the loader's discard calls
    // do not run with s_out_lock held.
    s_raw_head = s_raw_tail = s_ready_head = s_ready_tail = nullptr;
    s_ready_count = 0;
    s_publish_cv.notify_all();
  }
  while (raw) {
    PublishEntry* n = raw->next;
    std::free(raw);
    raw = n;
  }
  while (ready) {
    PublishEntry* n = ready->next;
    overlay_loader_discard_prepared(ready->prepared);
    std::free(ready);
    ready = n;
  }
  return 1;
}

// --- Failures -----------------------------------------------------------------------

void autocompile_report_broken_once() {
  if (s_reported_broken || s_consecutive_fails < 3) return;
  s_reported_broken = true;
  const int code = s_exit_code.load();
  // Relative paths of the command resolve from the folder the job starts in.
  const std::string from = s_cwd.empty() ? std::string("process working directory")
                                         : "job's working folder \"" + s_cwd + "\"";
  const char* origin =
      s_cmd_origin.empty() ? "[runtime] overlay_autocompile_cmd in game.toml" : s_cmd_origin.c_str();
  autocompile_set_degraded(
      "overlay autocompile failed %u consecutive runs (last exit %d); nothing is being compiled to native code, so "
      "overlay execution stays in the interpreter. Check %s: every path in it must resolve from the %s.",
      s_consecutive_fails, code, origin, from.c_str());
  std::string tail;
  {
    std::lock_guard<std::mutex> g(s_out_lock);
    const size_t n = s_out_len < kTailBytes - 1 ? s_out_len : kTailBytes - 1;
    tail.assign(s_out + s_out_len - n, n);
  }
  const char* shown = tail.empty() ? "    (no output captured)\n" : tail.c_str();
  const char* end = !tail.empty() && tail.back() != '\n' ? "\n" : "";
  std::printf(
      "kestrovan: WARNING: overlay autocompile has failed %u consecutive runs (last exit %d).\n"
      "  Nothing is being compiled to native code, so overlay execution stays in the interpreter and\n"
      "  frame times will be far worse than this build is capable of.\n"
      "  Check %s: every path in it must resolve from the\n"
      "  %s, and the recompiler and tools/compile_overlays.py it names must exist.\n"
      "  Last compiler output:\n%s%s",
      s_consecutive_fails, code, origin, from.c_str(), shown, end);
  std::fflush(stdout);
}

// Sets the earliest time of the next run by doubling the delay. The first failure gives 1000 ms,
// the second 2000, the ninth 256000; the tenth would give 512000 and is cut to 300000. A clean run
// resets the series.
void count_failure() {
  ++s_fails;
  const uint32_t c = s_consecutive_fails;
  uint64_t delay;
  // The consecutive count stops growing at 31, while s_fails goes on counting. The shift below is
  // limited to 18 places, far inside 64 bits.
  if (c > 30) {
    delay = kMaxDelayMs;
  } else {
    s_consecutive_fails = c + 1;
    if (c == 0) delay = 1000;
    else if (c <= 18) delay = (1000ull << c) < kMaxDelayMs ? (1000ull << c) : kMaxDelayMs;
    else delay = kMaxDelayMs;
  }
  s_retry_not_before_ms = s_now_ms() + delay;
  autocompile_report_broken_once();
}

// Must be called without s_out_lock, since both threads need it to finish. The joinable tests
// allow a call when one or both were never started.
void join_threads() {
  if (s_prepare.joinable()) s_prepare.join();
  if (s_watch.joinable()) s_watch.join();
}

const CodeProvider s_gcc = {"gcc", autocompile_configured, autocompile_request, autocompile_busy,
                            autocompile_poll_main};

}  // namespace

// --- Configuration -----------------------------------------------------------------

void autocompile_configure(const char* command, const char* working_dir) {
  // The command is cut to 4095 characters before it is split, so the arguments come from the
  // shortened text.
  s_cmd = std::string(command ? command : "").substr(0, 4095);
  s_cwd = std::string(working_dir ? working_dir : "").substr(0, 511);
  s_argv = platform::split_command_line(s_cmd);
  s_lock_ready = true;
  if (!s_cmd.empty()) {
    autocompile_report_interpreter(s_argv, s_cwd);
    autocompile_check_path_args(s_argv, s_cwd);
  }
}

void autocompile_set_command_origin(const char* origin) { s_cmd_origin = origin ? origin : ""; }

void autocompile_set_cache_paths(const char* cache_dir, const char* captures) {
  s_cache_dir = std::string(cache_dir ? cache_dir : "").substr(0, 511);
  s_captures = std::string(captures ? captures : "").substr(0, 511);
}

int autocompile_configured() { return s_cmd.empty() ? 0 : 1; }
int autocompile_busy() { return s_state.load() != 0 ? 1 : 0; }

// --- Runs --------------------------------------------------------------------------------

int autocompile_request() {
  if (s_cmd.empty() || s_state.load() != 0) return 0;
  if (s_retry_not_before_ms && s_now_ms() < s_retry_not_before_ms) return 0;
  if (!publish_discard_all()) return 0;
  {
    std::lock_guard<std::mutex> g(s_out_lock);
    reset_run_values();
  }
  platform::SpawnOptions opts;
  opts.capture_output = true;
  opts.working_dir = s_cwd;
  opts.nice = platform::kBelowNormalNice;
  // The child's environment only, in place of the runtime's values of the
  // same names; the runtime's own stays as it is.
  if (!s_cache_dir.empty()) opts.extra_env.push_back(std::string(kToolchainEnvCacheDir) + "=" + s_cache_dir);
  if (!s_captures.empty()) opts.extra_env.push_back(std::string(kToolchainEnvCaptures) + "=" + s_captures);
  opts.extra_env.push_back(std::string(kToolchainEnvLive) + "=" + kToolchainEnvLiveValue);
  opts.extra_env.push_back(std::string(kToolchainEnvFlavor) + "=" + kToolchainEnvFlavorValue);
  platform::ChildProcess child;
  std::string why;
  platform::SpawnFailure failure = platform::SpawnFailure::none;
  if (!platform::spawn_process(s_argv, opts, &child, &why, &failure)) {
    std::printf("kestrovan: WARNING: overlay autocompile could not start: %s\n", why.c_str());
    std::fflush(stdout);
    // A pipe that cannot be made is the runtime's own trouble, not the
    // toolchain's: no failure and no back-off.
    if (failure != platform::SpawnFailure::pipe) count_failure();
    return 0;
  }
  {
    std::lock_guard<std::mutex> g(s_out_lock);
    // Recorded before the watch thread exists; that thread clears it after reaping the child, and
    // a later store here would bring back a dead process id.
    s_child_pid = child.pid;
  }
  // Must precede the threads: with a very short run the prepare thread may already set 2, and
  // storing 1 afterwards would leave the run open for ever.
  s_state.store(1);
  ++s_runs;
  try {
    s_prepare = std::thread(publish_prepare_thread_main);
    s_watch = std::thread(watch_thread, child);
  } catch (const std::system_error&) {
    ::kill(-child.pid, SIGKILL);
    // When the watch thread was not created, nobody else closes the pipe or reaps the child, so
    // both are done here.
    if (!s_watch.joinable()) {
      ::close(child.output_fd);
      platform::wait_process(&child);
      std::lock_guard<std::mutex> g(s_out_lock);
      s_child_pid = -1;
    }
    {
      std::lock_guard<std::mutex> g(s_out_lock);
      // The prepare thread may already be waiting for input that no watch thread will deliver;
      // without this the join below would not return.
      s_stop = true;
      s_publish_cv.notify_all();
    }
    join_threads();
    s_state.store(0);
    count_failure();
    return 0;
  }
  return 1;
}

// Commits at most one module per call, then closes the run once the state is 2 and nothing is
// queued or in progress. Both can happen in the same call.
void autocompile_poll_main() {
  if (!s_lock_ready) return;
  PublishEntry* e = nullptr;
  {
    std::lock_guard<std::mutex> g(s_out_lock);
    if (s_ready_head) {
      e = s_ready_head;
      s_ready_head = s_ready_tail = nullptr;
      --s_ready_count;
      // Raised together with the removal from the ready queue, which keeps the prepare thread from
      // starting the next module until the commit below is over.
      ++s_commit_in_progress;
    }
  }
  if (e) {
    const int r = overlay_loader_commit_published(e->prepared);
    std::free(e);
    std::lock_guard<std::mutex> g(s_out_lock);
    if (r <= 0) ++s_load_fail;
    if (s_commit_in_progress > 0) --s_commit_in_progress;
    s_publish_cv.notify_all();
    ++s_rescans;
  }
  if (s_state.load() != 2) return;
  {
    std::lock_guard<std::mutex> g(s_out_lock);
    // State 2 only says that preparation is over; the last module may still be waiting in the
    // ready queue for a later call.
    if (s_raw_head || s_ready_head || s_preparing > 0 || s_commit_in_progress > 0) return;
  }
  join_threads();
  if (!s_seen) {
    std::string tail;
    {
      std::lock_guard<std::mutex> g(s_out_lock);
      tail.assign(s_out, s_out_len);
    }
    // Second chance for a summary that line_done did not accept, for example one with other text
    // before it on the line. The last tag in the kept output wins, and the line is cut to 255
    // characters.
    const size_t at = tail.rfind(kToolchainResultTag);
    if (at != std::string::npos) {
      std::string line = tail.substr(at, tail.find('\n', at) - at).substr(0, 255);
      unsigned ok, failed, skipped;
      if (shard_result_values(line.c_str(), &ok, &failed, &skipped)) {
        std::lock_guard<std::mutex> g(s_out_lock);
        s_ok = ok;
        s_failed = failed;
        s_skipped = skipped;
        s_seen = 1;
      }
    }
  }
  if (s_seen) s_fail_shards_total += s_failed;
  s_state.store(0);
  overlay_loader_rescan();
  ++s_rescans;
  // A zero exit code is not enough: a missing summary, a failed shard, or an announcement that was
  // dropped, malformed or not loaded also starts the back-off, so the job is tried again later.
  const bool clean = s_seen && s_failed == 0 && s_drop == 0 && s_load_fail == 0 && s_parse_fail == 0 &&
                     s_exit_code.load() == 0;
  if (clean) {
    s_consecutive_fails = 0;
    s_retry_not_before_ms = 0;
  } else {
    count_failure();
  }
}

int autocompile_shutdown() {
  if (!s_lock_ready) return 0;
  {
    std::lock_guard<std::mutex> g(s_out_lock);
    s_stop = true;
    s_publish_cv.notify_all();
    // The child's whole process group; the watch thread reaps the child.
    if (s_child_pid > 0) ::kill(-s_child_pid, SIGKILL);
  }
  // The threads are joined before the queues are emptied, so no entry can be added or be in
  // preparation at that point, and before the state is cleared, so a late change to 2 is
  // overwritten.
  join_threads();
  publish_discard_all();
  return s_state.exchange(0);
}

// --- Summary lines and status ---------------------------------------------------------

int shard_result_values(const char* line, unsigned* ok, unsigned* failed, unsigned* skipped) {
  if (!line) return 0;
  unsigned a = 0, b = 0, c = 0;
  int used = -1;
  std::string fmt = std::string(kToolchainResultFormat) + "%n";
  // sscanf does not count %n in its result, and used stays -1 unless the whole format matched,
  // including any text after the third number. The outputs are written only on success.
  if (std::sscanf(line, fmt.c_str(), &a, &b, &c, &used) != 3 || used < 0) return 0;
  if (!valid_trailer(line + used)) return 0;
  *ok = a;
  *failed = b;
  *skipped = c;
  return 1;
}

int autocompile_status_json(char* buf, size_t size) {
  char reason[720], tail[2048];
  const char* why = autocompile_degraded_reason();
  json_escape_into(reason, sizeof reason, why ? why : "", why ? std::strlen(why) : 0);
  uint32_t ready = 0, high = 0, preparing = 0, count = 0, fail = 0, retry = 0, giveup = 0;
  uint64_t total = 0, max = 0, last = 0;
  tail[0] = '\0';
  if (s_lock_ready) {
    std::lock_guard<std::mutex> g(s_out_lock);
    ready = s_ready_count;
    high = s_ready_high;
    preparing = uint32_t(s_preparing);
    count = s_prep_count;
    fail = s_prep_fail;
    retry = s_prep_retry;
    giveup = s_prep_giveup;
    total = s_prep_total_us;
    max = s_prep_max_us;
    last = s_prep_last_us;
    const size_t n = s_out_len < 900 ? s_out_len : 900;
    json_escape_into(tail, sizeof tail, s_out + s_out_len - n, n);
  }
  const uint64_t now = s_now_ms();
  // Clamped to 0 once the time has passed, as the unsigned subtraction would otherwise wrap to a
  // huge value.
  const uint64_t retry_ms = s_retry_not_before_ms > now ? s_retry_not_before_ms - now : 0;
  const int n = std::snprintf(
      buf, size,
      "{\"degraded\":%d,\"degraded_reason\":\"%s\",\"configured\":%d,\"state\":\"%s\",\"runs\":%u,\"fails\":%u,"
      "\"rescans\":%u,\"last_exit\":%d,\"consecutive_fails\":%u,\"retry_ms\":%llu,\"shard_ok\":%u,"
      "\"shard_fail\":%u,\"shard_skipped\":%u,\"shard_fail_total\":%u,\"shard_result_seen\":%d,"
      "\"publish_ready\":%u,\"publish_ready_highwater\":%u,\"publish_preparing\":%u,"
      "\"publish_prepare_count\":%u,\"publish_prepare_fail\":%u,\"publish_prepare_retry\":%u,"
      "\"publish_prepare_giveup\":%u,\"publish_prepare_total_us\":%llu,\"publish_prepare_max_us\":%llu,"
      "\"publish_prepare_last_us\":%llu,\"output_tail\":\"%s\"}",
      why ? 1 : 0, reason, autocompile_configured(), state_name(s_state.load()), s_runs, s_fails, s_rescans,
      s_exit_code.load(), s_consecutive_fails, static_cast<unsigned long long>(retry_ms), s_ok, s_failed,
      s_skipped, s_fail_shards_total, s_seen, ready, high, preparing, count, fail, retry, giveup,
      static_cast<unsigned long long>(total), static_cast<unsigned long long>(max),
      static_cast<unsigned long long>(last), tail);
  // This is the length the full text needs, so a result of size or more means that the text in buf
  // was cut short.
  return n < 0 ? 0 : n;
}

// --- The code provider ------------------------------------------------------------------

void code_provider_init(const char* backend, int gcc_toolchain) { overlay_backend_resolve(backend, gcc_toolchain); }

const CodeProvider* code_provider_active() { return &s_gcc; }

void autocompile_feed_output(const char* buf, size_t n) {
  std::lock_guard<std::mutex> g(s_out_lock);
  take_output(buf, n);
}

// --- Tests -----------------------------------------------------------------------------------

void autocompile_set_clock_for_test(uint64_t (*now_ms)()) { s_now_ms = now_ms ? now_ms : monotonic_ms; }
uint64_t autocompile_retry_not_before_ms() { return s_retry_not_before_ms; }

void autocompile_reset_for_test() {
  // Comes first because shutdown does nothing once s_lock_ready is false. The discard after it
  // covers entries queued through autocompile_feed_output when nothing was configured.
  autocompile_shutdown();
  publish_discard_all();
  s_cmd.clear();
  s_argv.clear();
  s_cwd.clear();
  s_cmd_origin.clear();
  s_cache_dir.clear();
  s_captures.clear();
  s_lock_ready = false;
  s_runs = s_fails = s_rescans = s_consecutive_fails = s_fail_shards_total = 0;
  s_retry_not_before_ms = 0;
  s_reported_broken = false;
  reset_run_values();
  s_now_ms = monotonic_ms;
  autocompile_checks_reset_for_test();
}
