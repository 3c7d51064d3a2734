#include "state/crash_trace.h"

#include <signal.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <ctime>
#include <initializer_list>
#include <string>

#include "core/cpu_state.h"
#include "core/psx_dispatch.h"
#include "debug/debug_server.h"
#include "host/host_loop.h"
#include "platform/atomic_file.h"
#include "platform/clock.h"

namespace {

volatile sig_atomic_t s_stop_requested = 0;
bool s_installed = false;
int s_install_result = 0;

// The fault handlers run on their own stack so a stack overflow is reported.
alignas(16) unsigned char s_alt_stack[64 * 1024];

// Only async-signal-safe calls below: the line is built by hand and written
// with write(2).
void write_stderr(const char* text) {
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

void fatal_signal_handler(int sig) {
  char num[12];
  int i = sizeof(num) - 1;
  num[i] = '\0';
  unsigned v = static_cast<unsigned>(sig);
  do {
    num[--i] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v && i > 0);
  write_stderr("kestrovan: ERROR: fatal signal_");
  write_stderr(num + i);
  write_stderr(" (");
  write_stderr(signal_name(sig));
  write_stderr(")\n");
  // The handler was installed with SA_RESETHAND: the default action ends the
  // process as the fault would have (core dump included).
  ::raise(sig);
}

void stop_signal_handler(int) { s_stop_requested = 1; }

[[noreturn]] void terminate_handler() {
  if (std::exception_ptr ep = std::current_exception()) {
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

int install(int sig, void (*handler)(int), int flags) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof(sa));
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = flags;
  return sigaction(sig, &sa, nullptr);
}

}  // namespace

int psx_crash_trace_install_handlers() {
  if (s_installed) return s_install_result;
  s_installed = true;
  int rc = 0;

  stack_t ss;
  std::memset(&ss, 0, sizeof(ss));
  ss.ss_sp = s_alt_stack;
  ss.ss_size = sizeof(s_alt_stack);
  if (sigaltstack(&ss, nullptr) != 0) rc = -1;

  // A second stop signal meets the default action and ends the process.
  for (int sig : {SIGINT, SIGTERM, SIGHUP})
    if (install(sig, stop_signal_handler, SA_RESETHAND) != 0) rc = -1;
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT})
    if (install(sig, fatal_signal_handler, SA_ONSTACK | SA_RESETHAND | SA_NODEFER) != 0) rc = -1;

  std::set_terminate(terminate_handler);
  s_install_result = rc;
  return rc;
}

int psx_crash_trace_stop_requested() { return s_stop_requested ? 1 : 0; }

const char* g_psx_fatal_reason = nullptr;

namespace {

// JSON string body: quotes and backslashes escaped, control bytes dropped,
// cut before `limit` bytes.
std::string json_escape(const char* text, size_t limit) {
  std::string out;
  for (const char* p = text; p && *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20) continue;
    const size_t need = (c == '"' || c == '\\') ? 2 : 1;
    if (out.size() + need >= limit) break;
    if (need == 2) out.push_back('\\');
    out.push_back(static_cast<char>(c));
  }
  return out;
}

void append_fmt(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void append_fmt(std::string& out, const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n > 0) out.append(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

}  // namespace

int psx_crash_trace_dump(const char* reason, const void*) {
  std::string r = json_escape(reason, 383);
  if (r.empty()) r = "(unknown)";
  char stamp[32] = "";
  const std::time_t now = std::time(nullptr);
  std::tm tm_utc{};
  if (gmtime_r(&now, &tm_utc)) std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm_utc);

  std::string out;
  append_fmt(out,
             "{\n  \"reason\": \"%s\",\n  \"timestamp\": \"%s\",\n  \"frame\": %llu,\n"
             "  \"dispatch_depth\": %d,\n  \"last_func_addr\": \"0x%08X\",\n  \"last_store_pc\": \"0x%08X\",\n",
             r.c_str(), stamp, static_cast<unsigned long long>(s_frame_count), g_psx_dispatch_depth,
             g_debug_current_func_addr, g_debug_last_store_pc);
  if (const CPUState* c = debug_cpu_ptr) {
    append_fmt(out,
               "  \"cpu\": {\n    \"pc\": \"0x%08X\",\n    \"hi\": \"0x%08X\",\n    \"lo\": \"0x%08X\",\n"
               "    \"sr\": \"0x%08X\",\n    \"cause\": \"0x%08X\",\n    \"epc\": \"0x%08X\",\n    \"gpr\": [",
               c->pc, c->hi, c->lo, c->cop0[PSX_COP0_SR], c->cop0[PSX_COP0_CAUSE], c->cop0[PSX_COP0_EPC]);
    for (int i = 0; i < 32; ++i) append_fmt(out, "%s\"0x%08X\"", i ? "," : "", c->gpr[i]);
    out += "]\n  }\n}\n";
  } else {
    out += "  \"cpu\": null\n}\n";
  }
  return platform::write_file_atomic("psx_last_run_report.json", out) ? 0 : -1;
}

namespace {
bool s_halted = false;
// The reason is copied: callers format it in buffers of their own.
char s_fatal_reason[512];
}  // namespace

void psx_fatal_halt(const char* message) {
  if (!s_halted) {
    s_halted = true;
    std::snprintf(s_fatal_reason, sizeof s_fatal_reason, "%s", message ? message : "(fatal)");
    g_psx_fatal_reason = s_fatal_reason;
    psx_crash_trace_dump(g_psx_fatal_reason, nullptr);
    std::fprintf(stderr, "kestrovan: ERROR: %s\n", g_psx_fatal_reason);
    std::fflush(stderr);
  }
  int32_t listening = 0;
  uint32_t port = 0;
  debug_server_get_status(&listening, &port, nullptr);
  if (listening) {
    // Emulation stops here, but the rings stay queryable until the process
    // is ended.
    std::fprintf(stderr,
                 "FATAL: %s \xE2\x80\x94 emulation halted; TCP debug server stays live on port %d for post-mortem "
                 "ring queries\n",
                 g_psx_fatal_reason, int(port));
    std::fflush(stderr);
    for (;;) {
      debug_server_poll();
      platform::sleep_ns(1000000);
    }
  }
  std::exit(1);
}

namespace {
const char* s_exit_origin = nullptr;
}  // namespace

void psx_crash_trace_set_exit_origin(const char* origin) {
  if (origin) s_exit_origin = origin;
}

const char* psx_crash_trace_exit_origin() { return s_exit_origin; }

void freeze_heartbeat_start(const char*) {}
