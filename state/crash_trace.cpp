/*
 * Turns a fatal signal, an uncaught exception, a fatal halt or a plain exit into one JSON report
 * in psx_last_run_report.json, and counts polite stop requests for the host loop. The paths meet
 * in psx_crash_trace_dump, which fills a static buffer section by section through the append
 * helpers and writes it twice, before and after the native stack scan. g_psx_fatal_reason links
 * the paths: once it is set, the exit handler writes no second report over the first. The handlers
 * must be installed before signals, terminate or exit are covered, and the sections must run in
 * their fixed order, because the last one closes the JSON object.
 */
#include "state/crash_trace.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <ctime>
#include <initializer_list>

#include "core/cpu_state.h"
#include "core/dirty_ram_interp.h"
#include "core/dirty_ram_logs.h"
#include "core/frame_counter.h"
#include "core/guest_log.h"
#include "core/lockstep.h"
#include "core/memory.h"
#include "core/psx_dispatch.h"
#include "devices/device_hooks.h"
#include "gpu/gpu_hooks.h"
#include "kv_build_stamp.h"
#include "overlay/overlay_autocompile_checks.h"
#include "overlay/overlay_loader.h"
#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "platform/crash.h"
#include "state/diagnostic_hooks.h"
#include "state/freeze_dump.h"
#include "state/psx_netplay.h"

namespace {

// Counts SIGINT, SIGTERM and SIGHUP together and is not reset here, so one of each adds up to
// three. It is volatile sig_atomic_t because the handler changes it while ordinary code polls it
// through psx_crash_trace_stop_requested.
volatile sig_atomic_t s_stop_requested = 0;
// Set before the first installation attempt, successful or not; later calls just return
// s_install_result and register nothing twice, the atexit handler included.
bool s_installed = false;
int s_install_result = 0;

// The fault handlers run on their own stack so a stack overflow is reported.
alignas(16) unsigned char s_alt_stack[64 * 1024];

// Only async-signal-safe calls below: the line is built by hand and written
// with write(2).
void write_stderr(const char* text) {
  // write may accept part of the text, so the loop carries on from where it stopped. An error or a
  // zero result gives up silently, since a handler has nowhere else to complain.
  size_t n = std::strlen(text);
  while (n > 0) {
    ssize_t w = ::write(STDERR_FILENO, text, n);
    if (w <= 0) return;
    text += w;
    n -= static_cast<size_t>(w);
  }
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

// Static because g_psx_fatal_reason may be left pointing at it after the handler's frame is gone.
// The longest text, "signal_" with ten digits and a terminator, takes 18 of the 64 bytes.
char s_signal_reason[64];

// Builds the number backwards from the end of num, without stdio. For signal 11 it stores '1' at
// index 10, then '1' at index 9, and the text starting at num + 9 gives "signal_11". Ten digits
// are the most a 32-bit value needs, so the 12 bytes are enough.
void format_signal_reason(int sig) {
  char num[12];
  int i = sizeof(num) - 1;
  num[i] = '\0';
  unsigned v = static_cast<unsigned>(sig);
  do {
    num[--i] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v && i > 0);
  std::strcpy(s_signal_reason, "signal_");
  std::strcat(s_signal_reason, num + i);
}

}  // namespace

// Fault and abort signals: report (native section included), record the
// reason, then let the default action end the process as the fault would
// have. Only the static report buffer and write(2) are used here; the
// freeze dump, which goes through stdio, is left to the fatal halt.
void psx_signal_handler(int sig, siginfo_t* info, void* ucontext) {
  // Static to keep the record off the 64 KiB alternate stack, which the whole report path has to
  // share.
  static platform::CrashFault fault;
  platform::crash_fault_from_signal(sig, info, ucontext, &fault);
  format_signal_reason(sig);
  write_stderr("kestrovan: ERROR: fatal ");
  write_stderr(s_signal_reason);
  write_stderr(" (");
  write_stderr(signal_name(sig));
  write_stderr(")\n");
  psx_crash_trace_dump(s_signal_reason, &fault);
  // A reason already recorded stays, so a fault raised while a fatal halt is being handled does
  // not hide the original message.
  if (!g_psx_fatal_reason) g_psx_fatal_reason = s_signal_reason;
  // Installed with SA_RESETHAND: raising again meets the default action.
  ::raise(sig);
}

namespace {

// The stop signals arrived so far; from the third on the default action
// ends the process without waiting for the host loop.
void stop_signal_handler(int sig) {
  // The first two signals move the count from 0 to 1 and from 1 to 2; the third finds 2 and
  // restores the default action. The signal is blocked while its own handler runs, so the one
  // raised here is delivered as the handler returns.
  if (s_stop_requested >= 2) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
    ::raise(sig);
    return;
  }
  s_stop_requested = s_stop_requested + 1;
}

// Prints what the exception says, then aborts. The abort raises SIGABRT, which leads into
// psx_signal_handler, so an uncaught exception also leaves a report once the handlers are
// installed.
[[noreturn]] void terminate_handler() {
  if (std::exception_ptr ep = std::current_exception()) {
    // Rethrowing is the way to get at the exception's type from an exception_ptr; anything not
    // derived from std::exception has no what() to print and gets the generic line.
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "kestrovan: ERROR: unhandled exception: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "kestrovan: ERROR: unhandled exception\n");
    }
  } else {
    std::fprintf(stderr, "kestrovan: ERROR: terminate called without an exception\n");
  }
  std::fflush(stderr);
  std::abort();
}

// Registers one of two handler forms: pass action together with SA_SIGINFO in flags, or handler
// with a null action. The two share storage in struct sigaction on common platforms, which is why
// just one is assigned.
int install(int sig, void (*handler)(int), void (*action)(int, siginfo_t*, void*), int flags) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof(sa));
  if (action) sa.sa_sigaction = action;
  else sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = flags;
  return sigaction(sig, &sa, nullptr);
}

}  // namespace

// Returns 0 when everything was registered and -1 when any step failed. A failed step does not
// stop the later ones, so partial coverage is kept.
int psx_crash_trace_install_handlers() {
  if (s_installed) return s_install_result;
  s_installed = true;
  int rc = 0;

  // The alternate stack has to be in place for SA_ONSTACK below to have an effect. sigaltstack
  // applies to the calling thread, so the thread that installs the handlers is the one covered
  // against stack overflow.
  stack_t ss;
  std::memset(&ss, 0, sizeof(ss));
  ss.ss_sp = s_alt_stack;
  ss.ss_size = sizeof(s_alt_stack);
  if (sigaltstack(&ss, nullptr) != 0) rc = -1;

  // Stop signals stay caught: only a third in a row ends the process at once.
  for (int sig : {SIGINT, SIGTERM, SIGHUP})
    if (install(sig, stop_signal_handler, nullptr, SA_RESTART) != 0) rc = -1;
  // SA_RESETHAND restores the default action on entry, so a second fault of the same kind inside
  // the handler ends the process instead of recursing. SA_NODEFER leaves the signal unblocked
  // there, so the closing raise acts at once.
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT})
    if (install(sig, nullptr, psx_signal_handler, SA_SIGINFO | SA_ONSTACK | SA_RESETHAND | SA_NODEFER) != 0)
      rc = -1;

  std::set_terminate(terminate_handler);
  platform::crash_platform_init();
  if (std::atexit(psx_atexit_handler) != 0) rc = -1;
  s_install_result = rc;
  return rc;
}

// Polled by loops that want to end in an orderly way; it reports that a stop was asked for, not
// how often, and does not clear the request.
int psx_crash_trace_stop_requested() { return s_stop_requested ? 1 : 0; }

// Null until a fatal path sets it. Besides carrying the text, it tells psx_atexit_handler that a
// report for this run has already been attempted.
const char* g_psx_fatal_reason = nullptr;
// Optional callback, run after the early report is written and before the stack scan starts; null
// means no call.
void (*g_psx_crash_trace_between_writes)() = nullptr;

namespace {

// The report is built in static storage so that a handler running on a
// damaged heap can still write it; text that does not fit is left out.
constexpr size_t kReportSize = 0x800000;
char s_report[kReportSize];
// Length of the text so far and index of its terminator. Setting it back to an earlier value,
// followed by a new terminator, discards everything appended since.
size_t s_pos = 0;
// Taken with a compare-exchange instead of a lock: a fault inside the dump may re-enter on the
// same thread, where waiting for a lock would never end.
std::atomic<int> s_report_busy{0};
// Borrowed pointer, not a copy: the string given to psx_crash_trace_set_exit_origin must stay
// valid until the last report, which may be written during exit.
const char* s_exit_origin = nullptr;

// Adds the whole text or none of it. The comparison is written as a subtraction so that a huge n
// cannot wrap around, and n equal to the remaining room is refused because the terminator needs
// one byte.
bool append_raw(const char* text, size_t n) {
  // s_pos < kReportSize always: the text and its terminator must fit.
  if (n >= kReportSize - s_pos) return false;
  std::memcpy(s_report + s_pos, text, n);
  s_pos += n;
  s_report[s_pos] = '\0';
  return true;
}

bool append_str(const char* text) { return append_raw(text, std::strlen(text)); }

bool append_fmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
bool append_fmt(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const size_t room = kReportSize - s_pos;
  const int n = std::vsnprintf(s_report + s_pos, room, fmt, ap);
  va_end(ap);
  // vsnprintf returns the length it wanted, so a value of room or more means the output was cut.
  // The new terminator at the old end removes the partial piece, and s_pos stays as it was.
  if (n < 0 || static_cast<size_t>(n) >= room) {
    s_report[s_pos] = '\0';
    return false;
  }
  s_pos += static_cast<size_t>(n);
  return true;
}

// JSON string body into `out` (size `cap`): quotes and backslashes escaped;
// control bytes dropped or, with `blank_controls`, turned into blanks; cut
// before `limit` bytes.
void escape_into(char* out, size_t cap, const char* text, size_t limit, bool blank_controls) {
  size_t n = 0;
  // Callers pass a limit no larger than the buffer, and this clamp holds if one does not. The
  // result has at most limit - 1 characters plus the terminator.
  if (limit > cap) limit = cap;
  for (const char* p = text; p && *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    // Control bytes are not legal inside a JSON string. Bytes of 0x80 and above pass through
    // unchanged, so UTF-8 text survives unless the limit cuts through a character.
    if (c < 0x20) {
      if (!blank_controls) continue;
      c = ' ';
    }
    // An escaped character needs room for both bytes; checking them together keeps a lone
    // backslash from ending the text and swallowing the closing quote.
    const size_t need = (c == '"' || c == '\\') ? 2 : 1;
    if (n + need >= limit) break;
    if (need == 2) out[n++] = '\\';
    out[n++] = static_cast<char>(c);
  }
  out[n] = '\0';
}

const char* base_name(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// Lowest mapping of the file that maps `r`: the module's load base.
uint64_t region_module_base(const platform::CrashRegion* r) {
  uint64_t base = r->lo;
  for (uint64_t a = r->lo;;) {
    const platform::CrashRegion* prev = platform::crash_maps_find(a - 1);
    if (!prev || std::strcmp(prev->path, r->path) != 0) break;
    base = prev->lo;
    a = prev->lo;
  }
  return base;
}

// All eight bytes must lie in one readable region. Without this test, a scan running past the end
// of the stack mapping would fault inside the fault handler.
bool slot_readable(uint64_t addr) {
  const platform::CrashRegion* r = platform::crash_maps_find(addr);
  return r && r->readable && addr + 8 <= r->hi;
}

// One little-endian word of a stack scan, at an address slot_readable
// accepted. The scans read every word, guard zones between locals and dead
// frames included, so this read is kept out of the address sanitizer's checks.
__attribute__((no_sanitize("address"), noinline)) uint64_t stack_word(uint64_t slot) {
  const volatile uint8_t* b = reinterpret_cast<const volatile uint8_t*>(slot);
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(b[i]) << (8 * i);
  return v;
}

// Writes the "seh" member: signal details, registers, the module that holds the fault address and
// a short list of likely return addresses. It relies on the memory map loaded at the start of the
// dump.
void append_native_exception(const platform::CrashFault& f) {
  uint64_t stack_lo = 0, stack_hi = 0;
  platform::crash_stack_bounds(f.rsp, &stack_lo, &stack_hi);
  append_fmt(
      "  \"seh\": {\n    \"code\": \"0x%08lX\",\n    \"si_code\": %d,\n    \"address\": \"%016llx\",\n"
      "    \"access\": \"%s\",\n    \"fault_addr\": \"0x%016llx\",\n    \"rip\": \"0x%llX\",\n    \"rsp\": \"0x%llX\",\n"
      "    \"stack_base\": \"0x%llX\",\n    \"stack_limit\": \"0x%llX\",\n",
      static_cast<unsigned long>(f.signo), f.code, static_cast<unsigned long long>(f.address), f.access,
      static_cast<unsigned long long>(f.fault_addr), static_cast<unsigned long long>(f.rip),
      static_cast<unsigned long long>(f.rsp), static_cast<unsigned long long>(stack_hi),
      static_cast<unsigned long long>(stack_lo));
  append_fmt(
      "    \"thread_id\": %lu,\n    \"registers\": {\"rax\":\"0x%llX\",\"rcx\":\"0x%llX\",\"rdx\":\"0x%llX\","
      "\"r8\":\"0x%llX\",\"r9\":\"0x%llX\"},\n",
      f.thread_id, static_cast<unsigned long long>(f.rax), static_cast<unsigned long long>(f.rcx),
      static_cast<unsigned long long>(f.rdx), static_cast<unsigned long long>(f.r8),
      static_cast<unsigned long long>(f.r9));
  // Static for the sake of the small alternate stack, and reused for each scan entry, which is
  // fine because append_fmt copies the text before the next one is made.
  static char path[520];
  uint64_t base = 0;
  path[0] = '\0';
  // When no mapping holds the address, as after a jump through a null pointer, the module name
  // stays empty, the base stays 0 and the reported offset equals the address itself.
  if (const platform::CrashRegion* r = platform::crash_maps_find(f.address)) {
    base = region_module_base(r);
    escape_into(path, sizeof path, r->path, 519, false);
  }
  append_fmt("    \"module\": \"%s\",\n    \"module_base\": \"%016llx\",\n    \"module_offset\": \"0x%llX\",\n", path,
             static_cast<unsigned long long>(base), static_cast<unsigned long long>(f.address - base));
  append_str("    \"stack_scan\": [");
  int entries = 0;
  // Looks at 512 words, 4 KiB from the stack pointer upwards, and stops early at 24 entries or at
  // the first unreadable slot.
  for (int i = 0; i < 512 && entries < 24; ++i) {
    const uint64_t slot = f.rsp + 8u * static_cast<uint64_t>(i);
    if (!slot_readable(slot)) break;
    const uint64_t v = stack_word(slot);
    // Small integers are common on a stack and cannot be useful code addresses, so they are
    // dropped before the costlier map lookup. What remains must point into executable memory
    // mapped from a file, which a path starting with '/' shows.
    if (v <= 0xFFFF) continue;
    const platform::CrashRegion* r = platform::crash_maps_find(v);
    if (!r || !r->executable || r->path[0] != '/') continue;
    escape_into(path, sizeof path, base_name(r->path), 519, false);
    append_fmt("%s\n      {\"module\": \"%s\", \"offset\": \"0x%llX\"}", entries ? "," : "", path,
               static_cast<unsigned long long>(v - region_module_base(r)));
    ++entries;
  }
  append_str("\n    ]\n  },\n");
}

void append_cpu() {
  const CPUState* c = g_diagnostic_hooks.cpu;
  if (!c) {
    append_str("  \"cpu\": null,\n");
    return;
  }
  // Two bits of the status register are also given separately: bit 0, the current interrupt
  // enable, and bit 10, the mask bit for the hardware interrupt line. A value of 0x00000401
  // reports iec 1 and im2 1.
  const uint32_t sr = c->cop0[PSX_COP0_SR];
  append_fmt(
      "  \"cpu\": {\n    \"pc\": \"0x%08X\",\n    \"hi\": \"0x%08X\",\n    \"lo\": \"0x%08X\",\n    \"sr\": \"0x%08X\",\n"
      "    \"cause\": \"0x%08X\",\n    \"epc\": \"0x%08X\",\n    \"iec\": %u,\n    \"im2\": %u,\n    \"gpr\": [",
      c->pc, c->hi, c->lo, sr, c->cop0[PSX_COP0_CAUSE], c->cop0[PSX_COP0_EPC], sr & 1u, (sr >> 10) & 1u);
  for (int i = 0; i < 32; ++i) append_fmt("%s\"0x%08X\"", i ? "," : "", c->gpr[i]);
  append_str("]\n  },\n");
}

// Peeks are formatted by the freeze dumps' helper into a scratch buffer,
// then copied in; the scratchpad (1024 bytes) is the largest.
char s_peek[2200];

void append_ram_peek(const char* sep, const char* name, uint32_t addr, int len) {
  append_fmt("%s\"%s\":", sep, name);
  if (hb_append_ram_peek(s_peek, 0, sizeof s_peek, addr, len) > 0) append_str(s_peek);
}

// Dumps guest memory around addresses likely to explain a crash. Register values are rounded down
// to a word and the window starts a little earlier: ra 0x80012348 gives 64 bytes from 0x80012328,
// so the code before and after the return address shows. The size tests keep small values from
// wrapping below zero.
void append_ram_peeks() {
  const CPUState* c = g_diagnostic_hooks.cpu;
  const uint32_t ra = c ? c->gpr[31] & ~3u : 0;
  const uint32_t s0 = c ? c->gpr[16] & ~3u : 0;
  append_str("  \"ram_peeks\": {");
  append_ram_peek("", "ra", ra >= 32 ? ra - 32 : ra, 64);
  append_ram_peek(",", "s0", s0 >= 16 ? s0 - 16 : s0, 48);
  uint32_t jal = 0;
  // The lookup needs a CPU context and a call that hb_jal_target can decode at ra; otherwise the
  // peek is requested with address 0 and length 0.
  const int jal_len = c && hb_jal_target(ra, &jal) ? 64 : 0;
  append_ram_peek(",", "jal_target", jal_len ? jal : 0, jal_len);
  append_ram_peek(",", "overlay_80165000", 0x80165000u, 64);
  append_ram_peek(",", "scratchpad", 0x1F800000u, memory_get_scratchpad_ptr() ? 1024 : 0);
  append_str("},\n");
}

// Gathers the loader's state from several getters; null arguments skip values the report does not
// use. loads_allowed is derived here: it is 1 when loading is neither frozen nor suspended by a
// netplay resimulation.
void append_overlay_loader() {
  const int frozen = overlay_loader_load_frozen();
  const int resim = psx_netplay_is_resimulating();
  const OverlayLoaderReportCounters k = overlay_loader_report_counters();
  int active = 0, valid = 0, regions_checked = 0;
  uint32_t loads = 0;
  overlay_loader_get_status(&active, &valid, &regions_checked, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr,
                            nullptr);
  overlay_loader_get_counters(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &loads,
                              nullptr);
  append_fmt(
      "  \"overlay_loader\": {\n    \"inprogress\": \"0x%08X\",\n    \"load_freeze\": %d,\n    \"resimulating\": %d,\n"
      "    \"loads_allowed\": %d,\n    \"active\": %d,\n    \"valid_count\": %d,\n    \"registered\": %d,\n"
      "    \"regions_checked\": %d,\n    \"last_crc\": \"0x%08X\",\n    \"last_file_found\": %d,\n    \"loads\": %u,\n"
      "    \"invalidations\": %u,\n    \"revalidations\": %u,\n    \"stale_blocked\": %llu,\n    \"disp_native\": %llu,\n"
      "    \"disp_interp\": %llu\n  },\n",
      overlay_loader_get_inprogress(), frozen, resim, (!frozen && !resim) ? 1 : 0, active, valid,
      overlay_loader_registered_count(), regions_checked, k.last_crc, k.last_file_found, loads, k.invalidations,
      k.revalidations,
      static_cast<unsigned long long>(k.stale_passed), static_cast<unsigned long long>(k.disp_native),
      static_cast<unsigned long long>(k.disp_interp));
  append_fmt("  \"recursion_func\": \"0x%08X\",\n  \"recent_fn\": {\n    \"total\": %u,\n    \"count\": %d,\n    \"addrs\": [",
             0u, 0u, 0);
  append_str("]\n  },\n");
}

// One profile member "  \"name\": <text>,\n".
void append_member(const char* name, const char* text) {
  append_str("  \"");
  append_str(name);
  append_str("\": ");
  append_str(text);
  append_str(",\n");
}

// The buffers are static because together they exceed 1 MiB, far more than the alternate stack
// holds. A section is left out when its hook is missing or its writer returns nothing. The first
// text goes in as it comes, while the others are bare values that append_member gives a name and a
// trailing comma.
void append_profiles() {
  static char re954[8 * 1024];
  static char stack[24 * 1024];
  static char xprobe[1024 * 1024];
  static char ce[48 * 1024];
  if (dirty_ram_re954_json(re954, sizeof re954) > 0) append_str(re954);
  const DiagnosticHooks& h = g_diagnostic_hooks;
  if (h.stack_profile_json && h.stack_profile_json(stack, sizeof stack) > 0) append_member("stack_profile", stack);
  if (dirty_ram_xprobe_json(xprobe, sizeof xprobe) > 0) append_member("xprobe", xprobe);
  if (h.ce_profile_json && h.ce_profile_json(ce, sizeof ce) > 0) append_member("ce_profile", ce);
}

// Decides whether p could be a return address by looking for an x86-64 call instruction ending
// just before it. The forms are E8 with a 32-bit displacement (5 bytes), FF 15 through a
// RIP-relative pointer (6 bytes), FF D0-D7 through a register, FF 10-17 through memory, and FF
// 50-57 with an 8-bit displacement. The lower bound keeps the backward reads inside the text
// range; the caller checks the upper one.
bool is_call_site(uint64_t p, uint64_t text_lo) {
  if (p < text_lo + 7) return false;
  const uint8_t* b = reinterpret_cast<const uint8_t*>(p);
  if (b[-5] == 0xE8) return true;
  if (b[-6] == 0xFF && b[-5] == 0x15) return true;
  if (b[-2] == 0xFF && ((b[-1] >= 0xD0 && b[-1] <= 0xD7) || (b[-1] >= 0x10 && b[-1] <= 0x17))) return true;
  if (b[-3] == 0xFF && b[-2] >= 0x50 && b[-2] <= 0x57) return true;
  return false;
}

// Scans the stack from start to its upper end for words that look like return addresses into this
// program's own code. It does not unwind frames, so leftovers from finished calls can appear too.
// Addresses are given relative to the module base, which keeps them comparable between runs at
// different load addresses.
void append_native_stack(uint64_t start) {
  uint64_t base = 0, lo = 0, hi = 0, stack_lo = 0, stack_hi = 0;
  platform::crash_text_range(&base, &lo, &hi);
  platform::crash_stack_bounds(start, &stack_lo, &stack_hi);
  append_fmt(
      "  \"native_stack\": {\n    \"module_base\": \"0x%llX\",\n    \"text_lo_rva\": \"0x%llX\",\n"
      "    \"text_hi_rva\": \"0x%llX\",\n    \"frames\": [",
      static_cast<unsigned long long>(base), static_cast<unsigned long long>(lo - base),
      static_cast<unsigned long long>(hi - base));
  struct Bin {
    uint32_t rva, n;
  };
  static Bin hist[24];
  int hist_n = 0, total = 0, runs = 0;
  uint32_t run_rva = 0;
  int run_n = 0;
  // A text range of 0 turns the scan off, and 300000 hits bound the time spent on a runaway
  // recursion.
  for (uint64_t slot = start & ~7ull; hi && slot + 8 <= stack_hi && total < 300000; slot += 8) {
    if (!slot_readable(slot)) break;
    const uint64_t v = stack_word(slot);
    if (v >= hi || !is_call_site(v, lo)) continue;
    const uint32_t rva = static_cast<uint32_t>(v - base);
    ++total;
    int k = 0;
    while (k < hist_n && hist[k].rva != rva) ++k;
    // The histogram keeps the first 24 distinct addresses met, not the 24 most frequent; later
    // newcomers are left out of it but still count in total.
    if (k < hist_n) ++hist[k].n;
    else if (hist_n < 24) hist[hist_n++] = {rva, 1};
    // Equal neighbouring hits are folded into one run, so deep recursion stays short: hits A A A B
    // become A with n 3 and B with n 1. Words that are not return addresses do not break a run.
    if (run_n && rva == run_rva) {
      ++run_n;
      continue;
    }
    if (run_n && runs < 256) append_fmt("%s{\"rva\":\"0x%X\",\"n\":%d}", runs++ ? "," : "", run_rva, run_n);
    run_rva = rva;
    run_n = 1;
  }
  // The loop writes a run when the next one begins, so the last run is still pending here.
  if (run_n && runs < 256) append_fmt("%s{\"rva\":\"0x%X\",\"n\":%d}", runs++ ? "," : "", run_rva, run_n);
  append_fmt("],\n    \"total_frames\": %d,\n    \"runs_emitted\": %d,\n    \"histogram\": [", total, runs);
  for (int i = 0; i < hist_n; ++i) append_fmt("%s{\"rva\":\"0x%X\",\"n\":%u}", i ? "," : "", hist[i].rva, hist[i].n);
  append_str("]\n  },\n");
}

// Writes the most recent dispatch records, oldest first, and then closes the whole JSON object, so
// nothing may be appended after it. Missing hooks give a total of 0 and an empty list.
void append_tails() {
  const DiagnosticHooks& h = g_diagnostic_hooks;
  const uint64_t t = h.dispatch_seq && h.dispatch_ring ? h.dispatch_seq() : 0;
  const int n = static_cast<int>(std::min<uint64_t>(t, 256));
  append_fmt("  \"dispatch_tail\": {\n    \"total\": %llu,\n    \"count\": %d,\n    \"addrs\": [",
             static_cast<unsigned long long>(t), n);
  // The sequence number counts up without wrapping, while the ring index is its low 16 bits. With
  // a total of 65540 the 256 entries start at index 65284, pass 65535 and end at index 3.
  for (int i = 0; i < n; ++i)
    append_fmt("%s\"0x%08X\"", i ? "," : "",
               h.dispatch_ring(static_cast<uint32_t>((t - uint64_t(n) + uint64_t(i)) & 0xFFFF)));
  append_str("]\n  },\n");
  const uint64_t u = h.unknown_seq && h.unknown_get ? h.unknown_seq() : 0;
  const int un = static_cast<int>(std::min<uint64_t>(u, 50));
  append_fmt("  \"unknown_dispatch_tail\": {\n    \"total\": %llu,\n    \"count\": %d,\n    \"entries\": [",
             static_cast<unsigned long long>(u), un);
  // These records are asked for by their full sequence number: a total of 120 reads numbers 70 to
  // 119.
  for (int i = 0; i < un; ++i) {
    const PsxUnknownDispatchRecord r = h.unknown_get(u - static_cast<uint64_t>(un) + static_cast<uint64_t>(i));
    append_fmt("%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"phys\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
               "\"frame\":%u}",
               i ? "," : "", static_cast<unsigned long long>(r.seq), r.addr, r.phys, r.ra, r.a0, r.a1, r.frame);
  }
  append_str("]\n  },\n");
  // The interpreter keeps no dirty-block log yet.
  const uint64_t blocks = g_dirty_ram_block_log_seq;
  append_fmt("  \"dirty_block_tail\": {\n    \"total\": %llu,\n    \"count\": %d,\n    \"entries\": [",
             static_cast<unsigned long long>(blocks), blocks ? 1 : 0);
  if (blocks) {
    const DirtyRamBlockLogRecord& b = g_dirty_ram_block_log;
    append_fmt("{\"seq\":%llu,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"frame\":%u}",
               static_cast<unsigned long long>(b.seq), b.target, b.ra, b.a0, b.a1, b.frame);
  }
  append_str("]\n  }\n}\n");
}

// Writes [0, n) of the report through a temporary file; signal-safe.
bool write_report(size_t n) {
  const int fd = platform::open_temp_fd("psx_last_run_report.json.tmp");
  if (fd < 0) {
    // Said once, with write(2) only: this may run in a signal handler.
    static std::atomic<bool> s_said{false};
    const char* kind = platform::temp_name_taken_by("psx_last_run_report.json.tmp");
    if (kind && !s_said.exchange(true)) {
      static const char kHead[] =
          "kestrovan: WARNING: run report not written: cannot create psx_last_run_report.json.tmp: ";
      static const char kTail[] = " is in its place\n";
      [[maybe_unused]] ssize_t w = ::write(2, kHead, sizeof kHead - 1);
      w = ::write(2, kind, std::strlen(kind));
      w = ::write(2, kTail, sizeof kTail - 1);
    }
    return false;
  }
  const char* p = s_report;
  bool ok = true;
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) {
      ok = false;
      break;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  // Close can report a write error that was delayed until then, so its result counts before the
  // rename is allowed.
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename("psx_last_run_report.json.tmp", "psx_last_run_report.json") != 0) ok = false;
  if (!ok) ::unlink("psx_last_run_report.json.tmp");
  return ok;
}

// The revision and the build's date and time, e.g. "001ea94 (Sep  1 2026 20:59:11)".
constexpr const char kBuildStamp[] = KV_BUILD_REVISION " (" __DATE__ " " __TIME__ ")";

}  // namespace

// Builds and writes one report. extra is null or points to a platform::CrashFault; any other type
// would be misread. Returns 0 when at least one of the two writes succeeded, and -1 when both
// failed or another dump was in progress.
int psx_crash_trace_dump(const char* reason, const void* extra) {
  // Two threads failing at once leave one report: the later one skips.
  int expected = 0;
  if (!s_report_busy.compare_exchange_strong(expected, 1)) return -1;
  const platform::CrashFault* fault = static_cast<const platform::CrashFault*>(extra);
  platform::crash_maps_load();
  s_pos = 0;
  s_report[0] = '\0';

  char stamp[32] = "";
  const std::time_t now = std::time(nullptr);
  std::tm tm_utc{};
  if (gmtime_r(&now, &tm_utc)) std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm_utc);
  static char r[384];
  escape_into(r, sizeof r, reason, 383, false);
  // A null or empty reason, or one made up of control bytes alone, leaves no text after escaping
  // and gets this placeholder.
  if (!r[0]) std::strcpy(r, "(unknown)");
  const char* why = g_dirty_ram_last_unsupported_reason;
  static char degraded[640];
  const char* degraded_reason = autocompile_degraded_reason();
  escape_into(degraded, sizeof degraded, degraded_reason, 639, true);
  append_fmt(
      "{\n  \"reason\": \"%s\",\n  \"exit_origin\": \"%s\",\n  \"autocompile_degraded\": %d,\n"
      "  \"autocompile_degraded_reason\": \"%s\",\n  \"build\": \"%s\",\n  \"timestamp\": \"%s\",\n  \"frame\": %llu,\n"
      "  \"dispatch_depth\": %d,\n  \"last_func_addr\": \"0x%08X\",\n  \"last_store_pc\": \"0x%08X\",\n"
      "  \"interp_unsupported\": {\n    \"midblock_count\": %llu,\n    \"pc\": \"0x%08X\",\n    \"insn\": \"0x%08X\",\n"
      "    \"reason\": \"%s\",\n    \"block_entry\": \"0x%08X\",\n    \"entry_ra\": \"0x%08X\",\n"
      "    \"entry_sp\": \"0x%08X\",\n    \"insns_into_block\": %u\n  },\n",
      r, s_exit_origin ? s_exit_origin : "unknown", degraded_reason ? 1 : 0, degraded, kBuildStamp, stamp,
      static_cast<unsigned long long>(s_frame_count), g_psx_dispatch_depth, g_debug_current_func_addr,
      g_debug_last_store_pc, static_cast<unsigned long long>(g_dirty_ram_unsupported_midblock),
      g_dirty_ram_last_unsupported_pc, g_dirty_ram_last_unsupported_insn, why ? why : "(none)",
      g_dirty_ram_last_unsupported_entry, g_dirty_ram_last_unsupported_entry_ra, g_dirty_ram_last_unsupported_entry_sp,
      g_dirty_ram_last_unsupported_insns);
  if (fault) append_native_exception(*fault);
  append_cpu();
  append_ram_peeks();
  append_overlay_loader();
  append_profiles();

  // First write: closed early so that the file is whole even if the stack
  // scan below never finishes.
  const size_t mark = s_pos;
  static const char kEarlyEnd[] = "  \"native_stack\": null\n}\n";
  bool ok = false;
  if (append_str(kEarlyEnd)) ok = write_report(s_pos);
  // Drops the early ending, so the real native_stack member takes its place in the second write.
  s_pos = mark;
  s_report[s_pos] = '\0';
  if (g_psx_crash_trace_between_writes) g_psx_crash_trace_between_writes();

  int local = 0;
  // Without a fault record the scan starts at a local variable of this function, which on a stack
  // that grows downwards leads up through its callers.
  append_native_stack(fault ? fault->rsp : reinterpret_cast<uint64_t>(&local));
  append_tails();
  // write_report stands first so that it runs whatever the early write did. If it fails, the early
  // file is still in place, because the rename is its last step.
  ok = write_report(s_pos) || ok;
  s_report_busy.store(0);
  return ok ? 0 : -1;
}

namespace {
std::atomic<int> s_halted{0};
// The reason is copied: callers format it in buffers of their own.
char s_fatal_reason[512];
}  // namespace

// Stops emulation for good and does not return. The first caller records the reason and writes the
// report and the freeze dump; any later one skips to the wait and exit below.
void psx_fatal_halt(const char* message) {
  int expected = 0;
  if (s_halted.compare_exchange_strong(expected, 1)) {
    guest_log_flush();  // the guest's last lines before the reason
    // The message is passed as an argument, not as the format, so a percent sign in it is printed
    // as it is; text beyond 511 characters is cut.
    std::snprintf(s_fatal_reason, sizeof s_fatal_reason, "%s", message ? message : "(fatal)");
    // Set before the dumps and before exit, which runs psx_atexit_handler: with the reason in
    // place, that handler leaves this report alone.
    g_psx_fatal_reason = s_fatal_reason;
    psx_crash_trace_dump(g_psx_fatal_reason, nullptr);
    freeze_heartbeat_fatal_dump(g_psx_fatal_reason);
    std::fprintf(stderr, "kestrovan: ERROR: %s\n", g_psx_fatal_reason);
    std::fflush(stderr);
  }
  int32_t listening = 0;
  uint32_t port = 0;
  if (g_diagnostic_hooks.server_status) g_diagnostic_hooks.server_status(&listening, &port, nullptr);
  if (listening) {
    // Emulation stops here, but the rings stay queryable until the process
    // is ended: one SIGTERM or SIGINT ends it, with the fault's exit code.
    std::fprintf(stderr,
                 "FATAL: %s \xE2\x80\x94 emulation halted; TCP debug server stays live on port %d for post-mortem "
                 "ring queries.\n",
                 g_psx_fatal_reason, int(port));
    std::fflush(stderr);
    // Polls the debug server about once a millisecond, which keeps it answering without using a
    // full core. A stop request made before the halt ends the loop at once.
    while (!psx_crash_trace_stop_requested()) {
      if (g_diagnostic_hooks.server_poll) g_diagnostic_hooks.server_poll();
      platform::sleep_ns(1000000);
    }
  }
  std::exit(1);
}

// Covers exits that recorded no fatal reason: the report then carries the reason "atexit", with
// the exit origin telling who asked for the exit, if one was set.
void psx_atexit_handler() {
  guest_log_flush();
  if (!g_psx_fatal_reason) psx_crash_trace_dump("atexit", nullptr);
}

// A null origin is ignored and the latest non-null one wins, so a caller without information
// cannot erase what is known.
void psx_crash_trace_set_exit_origin(const char* origin) {
  if (origin) s_exit_origin = origin;
}

const char* psx_crash_trace_exit_origin() { return s_exit_origin; }

// Routes fatal errors from the GPU and device code into psx_fatal_halt, so they leave the same
// reports as a halt called directly.
void crash_trace_install_console_hooks() {
  g_gpu_hooks.fatal_halt = psx_fatal_halt;
  g_device_hooks.fatal_halt = psx_fatal_halt;
}
