// The overlay capture store: capture files, their signature, the commit into
// the store, the additive directory and the history, and the two writers.
#include "overlay/overlay_capture_store.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "core/dirty_ram.h"
#include "core/fnv1a.h"
#include "core/memory.h"
#include "platform/atomic_file.h"
#include "platform/directory.h"

namespace {

constexpr size_t kBlock = 64 * 1024;

std::mutex s_commit_mutex;
std::string s_capture_path;
uint64_t s_latest_commit_seq = 0;
std::atomic<uint64_t> s_snapshot_seq{0};

// The history step has a lock of its own: commits finish on up to three
// threads, and each record takes the next sequence and one whole line.
std::mutex s_history_mutex;
int s_history_enabled = 0;
std::string s_history_addendum;
std::string s_history_persist_dir;
std::string s_history_game_id;
std::string s_history_session;
uint32_t s_history_sequence = 0;
uint64_t s_history_last_sig = 0;
int s_history_written = 0;

// The preserve writer may still wait on its condition when the process
// exits without the ordered shutdown; its lock and condition are never
// destroyed, so that exit does not wait on a waiter.
std::mutex& s_preserve_mutex = *new std::mutex;
std::condition_variable& s_preserve_cond = *new std::condition_variable;
// Held by pointer: a writer still running when the process exits is simply
// ended with it.
std::thread* s_preserve_thread = nullptr;
bool s_preserve_running = false;
bool s_preserve_stop = false;
OverlayCaptureSnapshot* s_preserve_head = nullptr;
OverlayCaptureSnapshot* s_preserve_tail = nullptr;
uint32_t s_retry_wait_ms = 100;
uint32_t s_retry_late_ms = 1000;

// Set once this process has begun a temporary file of the store: until
// then one that carries its own process id is a leftover as well (a past
// process that had the same id).
std::atomic<bool> s_temp_begun{false};

bool all_digits(const std::string& s, size_t from, size_t to) {
  if (from >= to) return false;
  for (size_t i = from; i < to; ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// The process id of a temporary file the store writes, 0 for any other
// name: "<base>.<pid>.<seq>.tmp" (the store and its additive copies) and
// "<base>.tmp-p<pid>" (the history's copies), `base` accepted by `fits`.
template <typename Fits>
long temp_owner(const std::string& name, Fits fits) {
  const size_t n = name.size();
  if (n > 4 && name.compare(n - 4, 4, ".tmp") == 0) {
    const size_t seq_dot = name.rfind('.', n - 5);
    if (seq_dot == std::string::npos || seq_dot == 0 || !all_digits(name, seq_dot + 1, n - 4)) return 0;
    const size_t pid_dot = name.rfind('.', seq_dot - 1);
    if (pid_dot == std::string::npos || !all_digits(name, pid_dot + 1, seq_dot)) return 0;
    return fits(name.substr(0, pid_dot)) ? std::atol(name.c_str() + pid_dot + 1) : 0;
  }
  const size_t p = name.rfind(".tmp-p");
  if (p == std::string::npos || !all_digits(name, p + 6, n)) return 0;
  return fits(name.substr(0, p)) ? std::atol(name.c_str() + p + 6) : 0;
}

// A temporary file whose writer is gone: a process that no longer runs, or
// this one before it began any.
bool temp_is_stale(long pid) {
  if (pid <= 0) return false;
  if (pid == long(::getpid())) return !s_temp_begun.load();
  return ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;
}

// Removes the temporary files a killed write left in `dir`.
template <typename Fits>
void remove_stale_temps(const std::string& dir, Fits fits) {
  std::vector<platform::DirEntry> entries;
  if (!platform::list_directory(dir.empty() ? "." : dir, &entries)) return;
  for (const platform::DirEntry& e : entries)
    if (e.is_regular && temp_is_stale(temp_owner(e.name, fits)))
      ::unlink(((dir.empty() ? "." : dir) + "/" + e.name).c_str());
}

bool ends_with(const std::string& s, const char* tail) {
  const size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// The store's own leftovers: beside it, and in its additive folder.
void remove_stale_store_temps(const std::string& store) {
  const size_t slash = store.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "" : store.substr(0, slash);
  const std::string base = slash == std::string::npos ? store : store.substr(slash + 1);
  remove_stale_temps(dir, [&](const std::string& b) { return b == base; });
  remove_stale_temps(store + ".d", [](const std::string& b) { return ends_with(b, ".json"); });
}

void lower_thread_priority() {
  setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 10);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool bit(const uint32_t* map, uint32_t offset) { return (map[offset >> 7] >> ((offset >> 2) & 31)) & 1u; }

void base64_into(std::string& out, const uint8_t* p, size_t n) {
  static const char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t i = 0;
  for (; i + 2 < n; i += 3) {
    const uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += t[v & 63];
  }
  if (i < n) {
    uint32_t v = uint32_t(p[i]) << 16;
    if (i + 1 < n) v |= uint32_t(p[i + 1]) << 8;
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += i + 1 < n ? t[(v >> 6) & 63] : '=';
    out += '=';
  }
}

void pc_list_into(std::string& out, const uint32_t* map, uint32_t start, uint32_t end) {
  bool first = true;
  char item[16];
  for (uint32_t o = start; o < end; o += 4) {
    if (!bit(map, o)) continue;
    std::snprintf(item, sizeof item, "\"0x%08X\"", o | 0x80000000u);
    if (!first) out += ", ";
    out += item;
    first = false;
  }
}

bool any_bit(const uint32_t* map, uint32_t start, uint32_t end) {
  for (uint32_t o = start; o < end; o += 4)
    if (bit(map, o)) return true;
  return false;
}

bool page_set(const uint32_t* pages, uint32_t word_count, uint32_t p) {
  return p / 32 < word_count && ((pages[p / 32] >> (p & 31)) & 1u);
}

}  // namespace

// The windows of pages [p0, p1): each run of marked pages that holds an
// executed or entry word, extended by one word below the top of RAM.
static bool write_json_window(FILE* f, bool* first, uint32_t p0, uint32_t p1, uint32_t word_count, const uint32_t* pages,
                       const uint32_t* dispatch, const uint32_t* executed, const uint8_t* ram) {
  const uint32_t limit = word_count * 32 < 512 ? word_count * 32 : 512;
  if (p1 > limit) p1 = limit;
  std::string w;
  for (uint32_t p = p0; p < p1;) {
    if (!page_set(pages, word_count, p)) {
      ++p;
      continue;
    }
    uint32_t last = p;
    while (last + 1 < p1 && page_set(pages, word_count, last + 1)) ++last;
    const uint32_t start = p * 4096, end0 = (last + 1) * 4096;
    const uint32_t end = end0 < kCaptureRamBytes ? end0 + 4 : end0;
    p = last + 1;
    if (!any_bit(executed, start, end) && !any_bit(dispatch, start, end)) continue;
    char head[160];
    std::snprintf(head, sizeof head,
                  "%s  {\n    \"schema\": \"kestrovan overlay capture v2\",\n    \"load_addr\": \"0x%08X\",\n"
                  "    \"size\": %u,\n    \"bytes_b64\": \"",
                  *first ? "" : ",\n", start | 0x80000000u, end - start);
    w.assign(head);
    base64_into(w, ram + start, end - start);
    w += "\",\n    \"executed_pcs\": [";
    pc_list_into(w, executed, start, end);
    w += "],\n    \"dispatch_entry_pcs\": [";
    pc_list_into(w, dispatch, start, end);
    w += "],\n    \"function_entry_pcs\": [],\n    \"seeds\": [";
    pc_list_into(w, dispatch, start, end);
    w += "]\n  }";
    if (std::fwrite(w.data(), 1, w.size(), f) != w.size()) return false;
    *first = false;
  }
  return true;
}

OverlayCaptureSnapshot* capture_snapshot_create(uint32_t first, uint32_t end) {
  OverlayCaptureSnapshot* s = new (std::nothrow) OverlayCaptureSnapshot;
  if (!s) return nullptr;
  s->ram.reset(new (std::nothrow) uint8_t[kCaptureRamBytes]);
  s->dispatch.reset(new (std::nothrow) uint32_t[kCaptureBitmapWords]);
  s->executed.reset(new (std::nothrow) uint32_t[kCaptureBitmapWords]);
  s->word_count = dirty_ram_get_bitmap_word_count();
  s->pages.reset(new (std::nothrow) uint32_t[s->word_count ? s->word_count : 1]);
  if (!s->ram || !s->dispatch || !s->executed || !s->pages) {
    delete s;
    return nullptr;
  }
  std::memcpy(s->ram.get(), memory_get_ram_ptr(), kCaptureRamBytes);
  std::memcpy(s->dispatch.get(), g_dirty_ram_dispatch_pc_bitmap, sizeof g_dirty_ram_dispatch_pc_bitmap);
  std::memcpy(s->executed.get(), g_dirty_ram_exec_pc_bitmap, sizeof g_dirty_ram_exec_pc_bitmap);
  capture_executed_pages(s->pages.get(), s->word_count, s->executed.get(), first, end, 1);
  s->sequence = capture_next_sequence();
  return s;
}

void capture_snapshot_free(OverlayCaptureSnapshot* snapshot) { delete snapshot; }

void capture_executed_pages(uint32_t* pages, uint32_t word_count, const uint32_t* executed, uint32_t first,
                            uint32_t end, int margin) {
  std::memset(pages, 0, word_count * sizeof(uint32_t));
  if (first >= end) return;
  if (end > kCaptureRamBytes) end = kCaptureRamBytes;
  uint32_t p0 = first >> 12, p1 = (end - 1) >> 12;
  if (margin) {
    if (first >= 4096) --p0;
    p1 = end > 0x1FF000 ? 511 : p1 + 1;
  }
  for (uint32_t p = p0; p <= p1 && p < 512; ++p) {
    bool any = false;
    for (uint32_t k = 0; k < 32 && !any; ++k) any = executed[p * 32 + k] != 0;
    if (any && p / 32 < word_count) pages[p / 32] |= 1u << (p & 31);
  }
}

uint64_t capture_next_sequence() { return s_snapshot_seq.fetch_add(1) + 1; }

int write_json_snapshot(const char* path, uint32_t word_count, const uint32_t* pages, const uint32_t* dispatch,
                        const uint32_t* executed, const uint8_t* ram) {
  if (!path || !*path) return 0;
  std::string why;
  FILE* f = platform::create_temp_stdio(path, &why);
  if (!f) {
    std::fprintf(stderr, "kestrovan: ERROR: overlay capture not written: %s\n", why.c_str());
    return 0;
  }
  const uint32_t floor_page = g_overlay_region_floor >> 12;
  bool first = true;
  bool ok = std::fputs("[\n", f) >= 0;
  ok = ok && write_json_window(f, &first, 0, 16, word_count, pages, dispatch, executed, ram);
  ok = ok && write_json_window(f, &first, 16, floor_page, word_count, pages, dispatch, executed, ram);
  ok = ok && write_json_window(f, &first, floor_page < 16 ? 16 : floor_page, word_count * 32, word_count, pages,
                               dispatch, executed, ram);
  ok = ok && std::fputs("\n]\n", f) >= 0;
  ok = platform::finish_file(f) && ok;
  if (!ok) std::remove(path);
  return ok ? 1 : 0;
}

uint64_t capture_file_sig(const char* path) {
  FILE* f = path ? platform::open_regular_file(path) : nullptr;
  if (!f) return 0;
  uint64_t h = kPsxFnvBasis;
  unsigned char buf[kBlock];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) h = psx_fnv1a64_update(h, buf, n);
  const bool bad = std::ferror(f);
  std::fclose(f);
  return bad ? 0 : h;
}

int capture_files_equal(const char* a, const char* b) {
  FILE* fa = platform::open_regular_file(a);
  FILE* fb = fa ? platform::open_regular_file(b) : nullptr;
  // Heap blocks: large thread-local buffers would enlarge every thread's
  // static TLS, and threads with small stacks could no longer start.
  std::unique_ptr<unsigned char[]> ba(new (std::nothrow) unsigned char[kBlock]);
  std::unique_ptr<unsigned char[]> bb(new (std::nothrow) unsigned char[kBlock]);
  int same = fa && fb && ba && bb;
  while (same) {
    const size_t na = std::fread(ba.get(), 1, kBlock, fa), nb = std::fread(bb.get(), 1, kBlock, fb);
    if (na != nb || std::memcmp(ba.get(), bb.get(), na) != 0 || std::ferror(fa) || std::ferror(fb)) same = 0;
    if (na == 0 || !same) break;
  }
  if (fa) std::fclose(fa);
  if (fb) std::fclose(fb);
  return same;
}

int capture_copy_file(const char* source, const char* destination) {
  FILE* in = platform::open_regular_file(source);
  if (!in) return 0;
  std::string why;
  FILE* out = platform::create_temp_stdio(destination, &why);
  if (!out) {
    std::fprintf(stderr, "kestrovan: ERROR: overlay capture not copied: %s\n", why.c_str());
    std::fclose(in);
    return 0;
  }
  std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[kBlock]);
  bool ok = buf != nullptr;
  size_t n;
  while (ok && (n = std::fread(buf.get(), 1, kBlock, in)) > 0) ok = std::fwrite(buf.get(), 1, n, out) == n;
  ok = ok && !std::ferror(in);
  std::fclose(in);
  ok = platform::finish_file(out) && ok;
  if (!ok) std::remove(destination);
  return ok ? 1 : 0;
}

int copy_file_atomic(const char* source, const char* destination) {
  s_temp_begun.store(true);
  const std::string tmp = std::string(destination) + ".tmp-p" + std::to_string(::getpid());
  if (!capture_copy_file(source, tmp.c_str())) return 0;
  if (!platform::rename_durable(tmp, destination)) {
    std::remove(tmp.c_str());
    return 0;
  }
  return 1;
}

namespace {

// Appends the capture file's text without whitespace outside strings.
bool minify_into(std::string& out, const char* path) {
  FILE* f = platform::open_regular_file(path);
  if (!f) return false;
  bool in_string = false, escaped = false;
  int c;
  while ((c = std::fgetc(f)) != EOF) {
    if (in_string) {
      out += static_cast<char>(c);
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (!std::isspace(c)) {
      out += static_cast<char>(c);
      if (c == '"') in_string = true;
    }
  }
  const bool ok = !std::ferror(f) && !in_string;
  std::fclose(f);
  return ok;
}

void json_string_into(std::string& out, const std::string& s) {
  out += '"';
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char e[8];
      std::snprintf(e, sizeof e, "\\u%04X", c);
      out += e;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// Appends one whole line; on failure the addendum is cut back to its old
// length, so no partial line stays behind.
bool append_line(const std::string& path, const std::string& record) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  struct stat st;
  // A pipe or device under the addendum's name is no file to append to.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  std::string text;
  if (st.st_size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') text += '\n';
  }
  text += record;
  size_t done = 0;
  bool ok = true;
  while (ok && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  if (!ok && ::ftruncate(fd, st.st_size) == 0) ::fsync(fd);
  ::close(fd);
  return ok;
}

void history_step(const std::string& additive, uint64_t sig, const char* reason) {
  std::lock_guard<std::mutex> lock(s_history_mutex);
  if (!s_history_enabled || (s_history_written && sig == s_history_last_sig)) return;
  const uint32_t n = ++s_history_sequence;
  char head[512];
  const char* fmt =
      "{\"schema\":\"kestrovan overlay capture addendum v%d\",\"game\":\"%s\",\"session\":\"%s\",\"sequence\":%u,"
      "\"reason\":\"%s\",\"fnv64\":\"%016llX\",";
  bool stand_in = false;
  std::string record;
  if (!s_history_persist_dir.empty()) {
    char copy[1024];
    std::snprintf(copy, sizeof copy, "%s/%s_%s_%04u_%016llX.json", s_history_persist_dir.c_str(),
                  s_history_game_id.c_str(), s_history_session.c_str(), n, static_cast<unsigned long long>(sig));
    if (copy_file_atomic(additive.c_str(), copy)) {
      std::snprintf(head, sizeof head, fmt, 2, s_history_game_id.c_str(), s_history_session.c_str(), n, reason,
                    static_cast<unsigned long long>(sig));
      record = head;
      record += "\"snapshot\":";
      json_string_into(record, copy);
      record += "}\n";
    } else {
      std::fprintf(stderr, "kestrovan: failed to persist overlay capture snapshot %s\n", copy);
      stand_in = true;
    }
  }
  bool ok = true;
  if (record.empty()) {
    std::snprintf(head, sizeof head, fmt, 1, s_history_game_id.c_str(), s_history_session.c_str(), n, reason,
                  static_cast<unsigned long long>(sig));
    record = head;
    record += "\"captures\":";
    ok = minify_into(record, additive.c_str());
    record += "}\n";
  }
  ok = ok && append_line(s_history_addendum, record);
  if (!ok) {
    std::fprintf(stderr, "kestrovan: failed to append overlay capture history %s\n", s_history_addendum.c_str());
    return;
  }
  if (!stand_in) {
    s_history_last_sig = sig;
    s_history_written = 1;
  }
}

}  // namespace

uint64_t capture_commit_temp(const char* temp_path, const char* reason, uint64_t sequence) {
  s_temp_begun.store(true);
  const std::string tmp = temp_path ? temp_path : "";
  const uint64_t sig = capture_file_sig(tmp.c_str());
  if (sig == 0) {
    std::remove(tmp.c_str());
    return 0;
  }
  bool additive_ok = true;
  std::string chosen;
  {
    std::lock_guard<std::mutex> lock(s_commit_mutex);
    const std::string dir = s_capture_path + ".d";
    platform::create_folders_durable(dir);  // a failure shows in the write
    char name[1024];
    for (unsigned k = 0;; ++k) {
      if (k == 0)
        std::snprintf(name, sizeof name, "%s/%016llX.json", dir.c_str(), static_cast<unsigned long long>(sig));
      else
        std::snprintf(name, sizeof name, "%s/%016llX-%u.json", dir.c_str(), static_cast<unsigned long long>(sig),
                      k);
      if (!exists(name) || capture_files_equal(name, tmp.c_str())) break;
    }
    chosen = name;
    if (!exists(chosen)) {
      char copy[1100];
      std::snprintf(copy, sizeof copy, "%s.%lu.%llu.tmp", chosen.c_str(), static_cast<unsigned long>(::getpid()),
                    static_cast<unsigned long long>(sequence));
      const bool copied = capture_copy_file(tmp.c_str(), copy);
      if (!copied || !platform::rename_durable(copy, chosen)) {
        if (copied) std::remove(copy);
        std::fprintf(stderr, "kestrovan: ERROR: additive capture history write failed: %s\n", chosen.c_str());
        additive_ok = false;
      }
    }
    if (sequence < s_latest_commit_seq) {
      std::remove(tmp.c_str());
    } else if (platform::rename_durable(tmp, s_capture_path)) {
      s_latest_commit_seq = sequence;
    } else {
      std::remove(tmp.c_str());
      std::fprintf(stderr, "kestrovan: ERROR: latest capture write failed: %s\n", s_capture_path.c_str());
    }
  }
  if (!additive_ok) return 0;
  history_step(chosen, sig, reason ? reason : "");
  return sig;
}

uint64_t write_and_commit_snapshot(uint32_t word_count, const uint32_t* pages, const uint32_t* dispatch,
                                   const uint32_t* executed, const uint8_t* ram, const char* reason,
                                   uint64_t sequence) {
  s_temp_begun.store(true);
  char tmp[1024];
  std::snprintf(tmp, sizeof tmp, "%s.%lu.%llu.tmp", capture_store_path(), static_cast<unsigned long>(::getpid()),
                static_cast<unsigned long long>(sequence));
  if (!write_json_snapshot(tmp, word_count, pages, dispatch, executed, ram)) return 0;
  return capture_commit_temp(tmp, reason, sequence);
}

void capture_store_set_path(const char* path) {
  std::lock_guard<std::mutex> lock(s_commit_mutex);
  s_capture_path = path && *path ? path : "overlay_captures.json";
  // A write that was killed left its temporary files behind; they go now.
  remove_stale_store_temps(s_capture_path);
}

const char* capture_store_path() { return s_capture_path.c_str(); }

uint64_t capture_store_latest_seq() {
  std::lock_guard<std::mutex> lock(s_commit_mutex);
  return s_latest_commit_seq;
}

void capture_history_configure(int enabled, const std::string& addendum, const std::string& persist_dir,
                               const std::string& game, const std::string& session) {
  std::lock_guard<std::mutex> lock(s_history_mutex);
  s_history_enabled = enabled ? 1 : 0;
  s_history_addendum = addendum;
  s_history_persist_dir = persist_dir;
  if (!persist_dir.empty()) remove_stale_temps(persist_dir, [](const std::string& b) { return ends_with(b, ".json"); });
  s_history_game_id = game;
  s_history_session = session;
  s_history_sequence = 0;
  s_history_last_sig = 0;
  s_history_written = 0;
}

uint32_t capture_history_sequence() {
  std::lock_guard<std::mutex> lock(s_history_mutex);
  return s_history_sequence;
}

// --- Writers ---------------------------------------------------------------------

namespace {

uint64_t commit_snapshot(const OverlayCaptureSnapshot* s, const char* reason) {
  return write_and_commit_snapshot(s->word_count, s->pages.get(), s->dispatch.get(), s->executed.get(), s->ram.get(),
                                   reason, s->sequence);
}

void preserve_write_thread_main() {
  lower_thread_priority();
  for (;;) {
    std::unique_lock<std::mutex> lock(s_preserve_mutex);
    while (!s_preserve_head) {
      if (s_preserve_stop) {
        s_preserve_running = false;
        return;
      }
      s_preserve_cond.wait(lock);
    }
    OverlayCaptureSnapshot* s = s_preserve_head;
    s_preserve_head = s->next;
    if (!s_preserve_head) s_preserve_tail = nullptr;
    s->next = nullptr;
    lock.unlock();
    s->committed_sig = commit_snapshot(s, "preserve-outgoing");
    if (s->committed_sig) {
      capture_snapshot_free(s);
      continue;
    }
    const uint32_t attempts = ++s->preserve_attempts;
    lock.lock();
    if (!s_preserve_stop || attempts < 5) {
      if (s_preserve_tail) s_preserve_tail->next = s;
      else s_preserve_head = s;
      s_preserve_tail = s;
      lock.unlock();
      const uint32_t wait = attempts <= 3 ? attempts * s_retry_wait_ms : s_retry_late_ms;
      std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    } else {
      lock.unlock();
      std::fprintf(stderr, "kestrovan: ERROR: outgoing overlay snapshot could not be retained after shutdown retries\n");
      capture_snapshot_free(s);
    }
  }
}

}  // namespace

int preserve_writer_start() {
  std::lock_guard<std::mutex> lock(s_preserve_mutex);
  s_preserve_stop = false;
  if (s_preserve_running) return 1;
  if (s_preserve_thread) {
    s_preserve_thread->join();
    delete s_preserve_thread;
    s_preserve_thread = nullptr;
  }
  try {
    s_preserve_thread = new std::thread(preserve_write_thread_main);
  } catch (...) {
    return 0;
  }
  s_preserve_running = true;
  return 1;
}

int preserve_writer_running() {
  std::lock_guard<std::mutex> lock(s_preserve_mutex);
  return s_preserve_running ? 1 : 0;
}

int preserve_enqueue(OverlayCaptureSnapshot* snapshot) {
  if (!snapshot) return 0;
  std::lock_guard<std::mutex> lock(s_preserve_mutex);
  if (!s_preserve_running) return 0;
  snapshot->next = nullptr;
  if (s_preserve_tail) s_preserve_tail->next = snapshot;
  else s_preserve_head = snapshot;
  s_preserve_tail = snapshot;
  s_preserve_cond.notify_one();
  return 1;
}

void preserve_writer_stop_and_join() {
  std::thread* t;
  {
    std::lock_guard<std::mutex> lock(s_preserve_mutex);
    s_preserve_stop = true;
    s_preserve_cond.notify_all();
    t = s_preserve_thread;
    s_preserve_thread = nullptr;
  }
  if (t) {
    t->join();
    delete t;
  }
}

void autocap_write_thread_main(OverlayCaptureSnapshot* snapshot, std::atomic<int>* state) {
  lower_thread_priority();
  snapshot->committed_sig = commit_snapshot(snapshot, "autocap");
  state->store(2);
}

void capture_store_reset_for_test() {
  preserve_writer_stop_and_join();
  {
    std::lock_guard<std::mutex> lock(s_preserve_mutex);
    while (s_preserve_head) {
      OverlayCaptureSnapshot* s = s_preserve_head;
      s_preserve_head = s->next;
      capture_snapshot_free(s);
    }
    s_preserve_tail = nullptr;
    s_preserve_stop = false;
  }
  {
    std::lock_guard<std::mutex> lock(s_commit_mutex);
    s_capture_path.clear();
    s_latest_commit_seq = 0;
  }
  s_snapshot_seq.store(0);
  capture_history_configure(0, "", "", "", "");
  s_retry_wait_ms = 100;
  s_retry_late_ms = 1000;
}

void capture_store_set_retry_waits_for_test(uint32_t per_attempt_ms, uint32_t late_ms) {
  s_retry_wait_ms = per_attempt_ms;
  s_retry_late_ms = late_ms;
}
