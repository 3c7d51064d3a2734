/*
 * Collects the raw facts for a fault or hang report: registers from a signal's saved context, the
 * process's memory mappings, the module or symbol behind an address, and another thread's
 * backtrace. Results sit in static tables and buffers, so the fault path needs no allocation.
 * crash_platform_init must run before crash_text_range can answer, and crash_maps_load before
 * crash_maps_find, which crash_stack_bounds falls back on for stacks other than the cached one.
 * Likewise thread_stack_capture returns 0 until thread_stack_capture_install has succeeded.
 */
#include "platform/crash.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace platform {

// The fetch bit is tested first, so it wins over the write bit: 0x14 gives "execute", 0x6 gives
// "write" and 0x4 gives "read".
const char* crash_access_from_error_code(uint64_t err) {
  if (err & 0x10) return "execute";
  if (err & 0x2) return "write";
  return "read";
}

void crash_fault_from_signal(int signo, const siginfo_t* info, const void* ucontext, CrashFault* out) {
  std::memset(out, 0, sizeof *out);
  out->signo = signo;
  out->access = "?";
  out->thread_id = static_cast<unsigned long>(::syscall(SYS_gettid));
  if (info) {
    out->code = info->si_code;
    if (signo == SIGSEGV || signo == SIGBUS) out->fault_addr = reinterpret_cast<uint64_t>(info->si_addr);
  }
#if defined(__x86_64__)
  if (ucontext) {
    const mcontext_t& m = static_cast<const ucontext_t*>(ucontext)->uc_mcontext;
    out->rip = static_cast<uint64_t>(m.gregs[REG_RIP]);
    out->rsp = static_cast<uint64_t>(m.gregs[REG_RSP]);
    out->rax = static_cast<uint64_t>(m.gregs[REG_RAX]);
    out->rcx = static_cast<uint64_t>(m.gregs[REG_RCX]);
    out->rdx = static_cast<uint64_t>(m.gregs[REG_RDX]);
    out->r8 = static_cast<uint64_t>(m.gregs[REG_R8]);
    out->r9 = static_cast<uint64_t>(m.gregs[REG_R9]);
    out->address = out->rip;
    // The page-fault error code is consulted for SIGSEGV alone; for other signals access stays
    // "?".
    if (signo == SIGSEGV) out->access = crash_access_from_error_code(static_cast<uint64_t>(m.gregs[REG_ERR]));
  }
#else
  (void)ucontext;
#endif
}

namespace {

constexpr int kMaxRegions = 4096;
CrashRegion s_regions[kMaxRegions];
int s_region_count = 0;
char s_maps_buf[16384];

// Advances the caller's p past the lowercase hex digits and leaves it on the first other
// character, which parse_line then checks as the separator. No digits at all yields 0.
uint64_t parse_hex(const char*& p, const char* end) {
  uint64_t v = 0;
  while (p < end) {
    const char c = *p;
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else break;
    v = v << 4 | static_cast<uint64_t>(d);
    ++p;
  }
  return v;
}

// Parses one maps line, without its newline, into the next free slot. The count rises only at the
// end, so a malformed line that returns early leaves a half-filled slot which the next line
// overwrites.
void parse_line(const char* p, const char* end) {
  if (s_region_count >= kMaxRegions) return;
  CrashRegion& r = s_regions[s_region_count];
  r.lo = parse_hex(p, end);
  if (p >= end || *p != '-') return;
  ++p;
  r.hi = parse_hex(p, end);
  if (p + 5 > end || *p != ' ') return;
  r.readable = p[1] == 'r';
  r.executable = p[3] == 'x';
  // p stands on the space before the permissions. For " r-xp 00001000", p[1] is 'r', p[3] is 'x',
  // and six characters on the offset begins.
  p += 6;
  r.file_offset = parse_hex(p, end);
  // Skip device and inode to the path.
  for (int field = 0; field < 2 && p < end; ++field) {
    while (p < end && *p == ' ') ++p;
    while (p < end && *p != ' ') ++p;
  }
  while (p < end && *p == ' ') ++p;
  size_t n = static_cast<size_t>(end - p);
  if (n >= sizeof r.path) n = sizeof r.path - 1;
  std::memcpy(r.path, p, n);
  r.path[n] = '\0';
  ++s_region_count;
}

std::atomic<int> s_maps_busy{0};

}  // namespace

int crash_maps_load() {
  int expected = 0;
  // One load at a time may write the table; a call that finds another in progress returns the
  // count reached so far without waiting.
  if (!s_maps_busy.compare_exchange_strong(expected, 1)) return s_region_count;
  s_region_count = 0;
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    size_t have = 0;
    for (;;) {
      const ssize_t n = ::read(fd, s_maps_buf + have, sizeof s_maps_buf - have);
      if (n <= 0) break;
      have += static_cast<size_t>(n);
      size_t start = 0;
      for (size_t i = 0; i < have; ++i) {
        if (s_maps_buf[i] != '\n') continue;
        parse_line(s_maps_buf + start, s_maps_buf + i);
        start = i + 1;
      }
      // Moves the unfinished last line to the front, so the next read completes it. With 100 bytes
      // held and the last newline at index 79, start is 80 and 20 bytes are kept.
      std::memmove(s_maps_buf, s_maps_buf + start, have - start);
      have -= start;
      if (have == sizeof s_maps_buf) have = 0;  // an overlong line is dropped
    }
    ::close(fd);
  }
  s_maps_busy.store(0);
  return s_region_count;
}

const CrashRegion* crash_maps_find(uint64_t addr) {
  for (int i = 0; i < s_region_count; ++i)
    if (addr >= s_regions[i].lo && addr < s_regions[i].hi) return &s_regions[i];
  return nullptr;
}

bool crash_module_of(uint64_t addr, const char** path, uint64_t* base) {
  Dl_info info{};
  if (addr == 0 || ::dladdr(reinterpret_cast<void*>(addr), &info) == 0 || !info.dli_fbase) return false;
  *path = info.dli_fname ? info.dli_fname : "";
  *base = reinterpret_cast<uint64_t>(info.dli_fbase);
  return true;
}

bool crash_symbol_of(uint64_t addr, const char** symbol, uint64_t* symbol_addr, const char** path, uint64_t* base) {
  Dl_info info{};
  if (addr == 0 || ::dladdr(reinterpret_cast<void*>(addr), &info) == 0) return false;
  *symbol = info.dli_sname;
  *symbol_addr = reinterpret_cast<uint64_t>(info.dli_saddr);
  *path = info.dli_fname;
  *base = reinterpret_cast<uint64_t>(info.dli_fbase);
  return true;
}

namespace {

uint64_t s_exe_base = 0, s_text_lo = 0, s_text_hi = 0;
bool s_text_known = false;
uint64_t s_main_stack_lo = 0, s_main_stack_hi = 0;
pthread_t s_main_thread{};
bool s_inited = false;

int find_text(struct dl_phdr_info* info, size_t, void*) {
  // The first entry is the executable itself.
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    // Takes the first executable load segment; p_vaddr is relative to the load address, so
    // dlpi_addr is added to get real addresses.
    if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X)) {
      s_exe_base = info->dlpi_addr;
      s_text_lo = info->dlpi_addr + ph.p_vaddr;
      s_text_hi = s_text_lo + ph.p_memsz;
      s_text_known = true;
      break;
    }
  }
  // A nonzero result ends dl_iterate_phdr after this first entry, so shared libraries never
  // overwrite the values.
  return 1;
}

}  // namespace

void crash_platform_init() {
  if (s_inited) return;
  s_inited = true;
  ::dl_iterate_phdr(find_text, nullptr);
  if (s_text_known) {
    // The load base is the start of the first mapping of the executable.
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(s_text_lo), &info) && info.dli_fbase)
      s_exe_base = reinterpret_cast<uint64_t>(info.dli_fbase);
  }
  s_main_thread = pthread_self();
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* addr = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
      s_main_stack_lo = reinterpret_cast<uint64_t>(addr);
      s_main_stack_hi = s_main_stack_lo + size;
    }
    pthread_attr_destroy(&attr);
  }
}

bool crash_text_range(uint64_t* base, uint64_t* lo, uint64_t* hi) {
  if (!s_text_known) return false;
  *base = s_exe_base;
  *lo = s_text_lo;
  *hi = s_text_hi;
  return true;
}

bool crash_stack_bounds(uint64_t sp, uint64_t* lo, uint64_t* hi) {
  // A zero upper bound means the stack could not be determined at start-up. Otherwise the cached
  // bounds win over the maps table, and both ranges exclude their upper end.
  if (s_main_stack_hi && sp >= s_main_stack_lo && sp < s_main_stack_hi) {
    *lo = s_main_stack_lo;
    *hi = s_main_stack_hi;
    return true;
  }
  if (const CrashRegion* r = crash_maps_find(sp)) {
    *lo = r->lo;
    *hi = r->hi;
    return true;
  }
  return false;
}

namespace {

constexpr int kCaptureMax = 128;
void* s_capture_frames[kCaptureMax];
std::atomic<int> s_capture_count{0};
std::atomic<int> s_capture_state{0};  // 0 idle, 1 requested, 2 done
int s_capture_signal = 0;

void capture_handler(int) {
  if (s_capture_state.load() != 1) return;
  // The interrupted code may be about to read errno, so whatever backtrace does to it is undone
  // before returning.
  const int saved = errno;
  // The count is stored before the state becomes 2, so a waiter that sees 2 also sees the finished
  // frames and count.
  s_capture_count.store(::backtrace(s_capture_frames, kCaptureMax));
  s_capture_state.store(2);
  errno = saved;
}

}  // namespace

bool thread_stack_capture_install() {
  if (s_capture_signal) return true;
  void* warm[4];
  ::backtrace(warm, 4);  // loads the unwinder now, not inside the handler
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = capture_handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  const int sig = SIGRTMIN + 3;
  if (sigaction(sig, &sa, nullptr) != 0) return false;
  // Set after sigaction succeeds: a nonzero value is what marks the capture as installed.
  s_capture_signal = sig;
  return true;
}

int thread_stack_capture(pthread_t thread, void** frames, int max_frames, int timeout_ms) {
  if (!s_capture_signal || max_frames <= 0) return 0;
  int expected = 0;
  // Claims the single shared frame buffer; a second caller gets 0 while a capture is under way.
  if (!s_capture_state.compare_exchange_strong(expected, 1)) return 0;
  int n = 0;
  if (pthread_kill(thread, s_capture_signal) == 0) {
    // Each round sleeps 100 microseconds, hence ten rounds per millisecond: a timeout of 5 gives
    // up to 50 rounds. Signals and scheduling can make the real wait differ.
    for (int waited = 0; waited < timeout_ms * 10 && s_capture_state.load() != 2; ++waited) {
      const timespec ts{0, 100000};
      nanosleep(&ts, nullptr);
    }
    if (s_capture_state.load() == 2) {
      n = s_capture_count.load();
      if (n > max_frames) n = max_frames;
      std::memcpy(frames, s_capture_frames, sizeof(void*) * static_cast<size_t>(n));
    }
  }
  // A late handler finds the state no longer "requested" and does nothing.
  s_capture_state.store(0);
  return n;
}

}  // namespace platform
