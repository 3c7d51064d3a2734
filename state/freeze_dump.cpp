/*
 * Writes a JSON snapshot of the emulator to a newly created file, for a freeze or a fatal stop.
 * freeze_dump_write puts out the counters it is given, then the heartbeat ring, the trace sections
 * reached through the diagnostic hooks, the main thread's native stack and last the guest
 * registers and memory. An atomic flag admits one writer at a time, because the buffers it uses
 * are static. The hb_ helpers build text in a caller's buffer by handing a write position from
 * call to call.
 */
#include "state/freeze_dump.h"

#include <pthread.h>

#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <string>

#include "core/cpu_state.h"
#include "core/dirty_ram_interp.h"
#include "core/frame_counter.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "core/psx_dispatch.h"
#include "core/psx_exception.h"
#include "devices/sio.h"
#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "platform/crash.h"
#include "state/diagnostic_hooks.h"
#include "state/freeze_watchdog.h"

namespace {

std::atomic<int> s_dump_in_progress{0};
std::atomic<uint32_t> s_dump_sequence{0};
// Set by the first fatal dump and not cleared again here.
std::atomic<int> s_fatal_dumped{0};
char s_stdio_buf[64 * 1024];
// The scratchpad alone takes 2048 hex digits, the 32 registers about 13 characters each and the
// four peeks at most 480 digits, so a larger peek or a new member has to be counted against this
// size.
char s_cpu_buf[6144];

constexpr int kWalkMax = 128;
// Captures share this array, so two must not overlap. Within freeze_dump_write the in-progress
// flag sees to that.
void* s_walk[kWalkMax];

// Appends formatted text at pos and returns the new position. A piece goes in whole or not at all:
// if it does not fit with its terminator, the text is cut back to pos and pos is returned
// unchanged, so calls can be chained without checking each one.
int fmt_at(char* buf, int pos, int size, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
int fmt_at(char* buf, int pos, int size, const char* fmt, ...) {
  if (pos < 0 || pos >= size) return pos;
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(buf + pos, static_cast<size_t>(size - pos), fmt, ap);
  va_end(ap);
  // vsnprintf returns the length it wanted, without the terminator. With 10 bytes left a
  // 9-character piece fits and a 10-character one is dropped.
  if (n < 0 || n >= size - pos) {
    buf[pos] = '\0';
    return pos;
  }
  return pos + n;
}

}  // namespace

int hb_append_hex(char* buf, int pos, int size, const uint8_t* src, int n) {
  static const char digits[] = "0123456789abcdef";
  if (pos < 0 || pos >= size) return pos;
  // Both digits of a byte and the terminator must fit, so a byte is never split. With size 8 and
  // pos 0, three bytes are written and the terminator goes to index 6.
  for (int i = 0; i < n && pos + 2 < size; ++i) {
    buf[pos++] = digits[src[i] >> 4];
    buf[pos++] = digits[src[i] & 15];
  }
  buf[pos] = '\0';
  return pos;
}

// Appends a JSON object with the bytes at a guest address. The length is clipped at the end of the
// scratchpad or of RAM, and an address in neither gives length 0 and an empty hex string, so the
// object keeps its shape.
int hb_append_ram_peek(char* buf, int pos, int size, uint32_t addr, int len) {
  const uint8_t* src = nullptr;
  int n = 0;
  // Masking drops the segment bits. An address below the scratchpad wraps to a huge unsigned
  // offset, so the one comparison that follows checks both ends.
  const uint32_t spad_off = (addr & 0x1FFFFFFFu) - 0x1F800000u;
  if (spad_off < 1024) {
    if (const uint8_t* spad = memory_get_scratchpad_ptr()) {
      src = spad + spad_off;
      n = len < static_cast<int>(1024 - spad_off) ? len : static_cast<int>(1024 - spad_off);
    }
  } else if ((addr & 0x1F800000u) == 0) {
    // The 2 MB of RAM repeat through the first 8 MB, and the mask folds a mirror back. At
    // 0x801FFFE0 the offset is 0x1FFFE0, so a request for 64 bytes yields the 32 left before the
    // end.
    const uint32_t off = addr & 0x1FFFFFu;
    src = g_psx_ram + off;
    n = len < static_cast<int>(0x200000u - off) ? len : static_cast<int>(0x200000u - off);
  }
  if (!src || n < 0) n = 0;
  pos = fmt_at(buf, pos, size, "{\"addr\":\"0x%08X\",\"len\":%d,\"hex\":\"", addr, n);
  if (n) pos = hb_append_hex(buf, pos, size, src, n);
  return fmt_at(buf, pos, size, "\"}");
}

// Finds where the call that set ra went, by decoding the instruction before the return address.
// Returns 0 for an unreadable address, for an instruction other than j or jal (a call through a
// register has no target in its word) and for a target of 0.
int hb_jal_target(uint32_t ra, uint32_t* target) {
  if (ra < 8) return 0;
  // A MIPS call returns past its delay slot, so the jump itself lies 8 bytes before ra.
  const uint32_t at = ra - 8;
  const uint32_t phys = at & 0x1FFFFFFFu;
  const uint8_t* p = nullptr;
  if (phys >= 0x1F800000u && phys <= 0x1F8003FCu) {
    if (const uint8_t* spad = memory_get_scratchpad_ptr()) p = spad + (phys - 0x1F800000u);
  } else if (phys <= 0x7FFFFFu) {
    // Clearing the two low bits as well as folding the mirrors keeps the 4-byte read inside RAM:
    // the highest offset is 0x1FFFFC.
    p = g_psx_ram + (phys & 0x1FFFFCu);
  }
  if (!p) return 0;
  uint32_t word = 0;
  std::memcpy(&word, p, 4);
  // Opcodes 2 and 3 are j and jal, whose low 26 bits hold the target divided by 4; the top four
  // address bits come from the jump's own address. With ra 0x80010008 and the word 0x0C005000, the
  // target is 0x80014000.
  if ((word >> 26) != 2 && (word >> 26) != 3) return 0;
  *target = (at & 0xF0000000u) | ((word << 2) & 0x0FFFFFFCu);
  return *target != 0;
}

// Writes the "cpu", "scratchpad" and "ram_peeks" members without enclosing braces, for the caller
// to place inside an object. With no CPU installed the registers read as zero. Returns the text
// length, or 0 without a usable buffer.
int hb_format_cpu_scratchpad(char* buf, int size) {
  if (!buf || size <= 0) return 0;
  buf[0] = '\0';
  const CPUState* c = g_diagnostic_hooks.cpu;
  const uint32_t sr = c ? c->cop0[PSX_COP0_SR] : 0;
  int pos = fmt_at(buf, 0, size,
                   "  \"cpu\":{\"pc\":\"0x%08X\",\"hi\":\"0x%08X\",\"lo\":\"0x%08X\",\"sr\":\"0x%08X\",\"cause\":\"0x%08X\","
                   "\"epc\":\"0x%08X\",\"iec\":%u,\"im2\":%u,\"gpr\":[",
                   c ? c->pc : 0, c ? c->hi : 0, c ? c->lo : 0, sr, c ? c->cop0[PSX_COP0_CAUSE] : 0,
                   c ? c->cop0[PSX_COP0_EPC] : 0, sr & 1u, (sr >> 10) & 1u);
  for (int i = 0; i < 32; ++i) pos = fmt_at(buf, pos, size, "%s\"0x%08X\"", i ? "," : "", c ? c->gpr[i] : 0);
  pos = fmt_at(buf, pos, size, "]},\n  \"scratchpad\":\"");
  if (const uint8_t* spad = memory_get_scratchpad_ptr()) pos = hb_append_hex(buf, pos, size, spad, 1024);
  pos = fmt_at(buf, pos, size, "\"");
  // The registers can hold any value, so they are rounded down to a word boundary before they
  // serve as addresses.
  const uint32_t ra = c ? c->gpr[31] & ~3u : 0;
  const uint32_t s0 = c ? c->gpr[16] & ~3u : 0;
  pos = fmt_at(buf, pos, size, ",\n  \"ram_peeks\":{\"ra\":");
  // The window covers 32 bytes on each side of the return address: for 0x80010020 it runs from
  // 0x80010000 to 0x8001003F. A value below 32 is used as it is, so the subtraction cannot wrap.
  pos = hb_append_ram_peek(buf, pos, size, ra >= 32 ? ra - 32 : ra, 64);
  pos = fmt_at(buf, pos, size, ",\"s0\":");
  pos = hb_append_ram_peek(buf, pos, size, s0 >= 16 ? s0 - 16 : s0, 48);
  uint32_t jal = 0;
  // Without a decoded target both address and length are 0, which leaves an empty peek under the
  // same key.
  const int jal_len = hb_jal_target(ra, &jal) ? 64 : 0;
  pos = fmt_at(buf, pos, size, ",\"jal_target\":");
  pos = hb_append_ram_peek(buf, pos, size, jal_len ? jal : 0, jal_len);
  pos = fmt_at(buf, pos, size, ",\"overlay_80165000\":");
  pos = hb_append_ram_peek(buf, pos, size, 0x80165000u, 64);
  return fmt_at(buf, pos, size, "}");
}

// Returns 1 when the whole name fitted and 0 when it was cut, so a truncated name is not used. The
// sequence number tells apart dumps made in the same second.
int freeze_dump_format_path(char* buf, size_t size, const char* backend, int64_t wall, uint32_t sequence) {
  const int n = std::snprintf(buf, size, "psx_freeze_dump_%s_%lld_%u.json", backend, static_cast<long long>(wall),
                              sequence);
  return n > 0 && static_cast<size_t>(n) < size ? 1 : 0;
}

// Writes the main thread's frames as a JSON array, innermost details included when a symbol or
// module is found. The array is empty when that thread is unknown or is the caller, since the
// capture is made from another thread.
void freeze_dump_main_stack_json(FILE* f) {
  if (!freeze_main_thread_known() || freeze_on_main_thread()) {
    std::fputs("[]", f);
    return;
  }
  // The main thread records its own frames and runs on at once; symbols are
  // looked up here afterwards, so nothing waits on a lock it may hold.
  const int n = platform::thread_stack_capture(freeze_main_thread_handle(), s_walk, kWalkMax, 200);
  std::fputc('[', f);
  for (int i = 0; i < n; ++i) {
    const uint64_t addr = reinterpret_cast<uint64_t>(s_walk[i]);
    std::fprintf(f, "%s{\"depth\":%d,\"addr\":\"0x%016llX\"", i ? "," : "", i, static_cast<unsigned long long>(addr));
    const char* sym = nullptr;
    uint64_t sym_addr = 0;
    const char* path = nullptr;
    uint64_t base = 0;
    if (platform::crash_symbol_of(addr, &sym, &sym_addr, &path, &base)) {
      if (sym && *sym) {
        char clean[511];
        size_t k = 0;
        // Quotes, backslashes and control characters become underscores instead of escapes, so the
        // text cannot grow and at most 510 characters plus the terminator fit the buffer.
        for (const char* p = sym; *p && k < 510; ++p) {
          const unsigned char ch = static_cast<unsigned char>(*p);
          clean[k++] = (ch == '"' || ch == '\\' || ch < 0x20) ? '_' : static_cast<char>(ch);
        }
        clean[k] = '\0';
        std::fprintf(f, ",\"symbol\":\"%s\",\"displacement\":%llu", clean,
                     static_cast<unsigned long long>(addr - sym_addr));
      }
      if (path && *path) {
        char clean[512];
        size_t k = 0;
        for (const char* p = path; *p && k < 510; ++p) {
          const unsigned char ch = static_cast<unsigned char>(*p);
          clean[k++] = (ch == '"' || ch == '\\' || ch < 0x20) ? '_' : static_cast<char>(ch);
        }
        clean[k] = '\0';
        // The offset from the module's base does not depend on where the module was loaded:
        // address 0x401234 with base 0x400000 gives 0x1234.
        std::fprintf(f, ",\"module\":\"%s\",\"rva\":\"0x%llX\"", clean, static_cast<unsigned long long>(addr - base));
      }
    }
    std::fputc('}', f);
  }
  std::fputc(']', f);
}

// Returns 1 when the file was written and closed without error, otherwise 0. From the claim of the
// in-progress flag on, each return has to release it, or no later dump could start.
int freeze_dump_write(int64_t wall, uint64_t frame, uint64_t cycles, uint64_t reentry_blocks, uint32_t cur_fn,
                      uint32_t store_pc, uint32_t istat, uint32_t imask, uint32_t in_exception, uint64_t total_checks,
                      uint32_t dispatch_count, uint64_t exception_entries, uint32_t sio_stat, uint32_t sio_ctrl,
                      int card_active, uint32_t mc_max_state, uint32_t tx_writes) {
  int expected = 0;
  // A caller that finds a dump under way gives up at once instead of waiting.
  if (!s_dump_in_progress.compare_exchange_strong(expected, 1)) return 0;
  const uint32_t seq = s_dump_sequence.fetch_add(1);
  char path[128];
  if (!freeze_dump_format_path(path, sizeof path, freeze_backend(), wall, seq)) {
    s_dump_in_progress.exchange(0);
    return 0;
  }
  // Created new: a pipe or a link at the dump's name is refused.
  std::string why;
  std::FILE* f = platform::create_temp_stdio(path, &why);
  if (!f) {
    std::fprintf(stderr, "kestrovan: WARNING: freeze dump not written: %s\n", why.c_str());
    s_dump_in_progress.exchange(0);
    return 0;
  }
  // The buffer must be set before the first output and stays in use until fclose, which is why the
  // in-progress flag is released only after the close.
  std::setvbuf(f, s_stdio_buf, _IOFBF, sizeof s_stdio_buf);
  // Read once, so the number, its name and the choice of stack sections below agree even if the
  // global changes meanwhile.
  const uint32_t kind = s_last_wedge_kind;
  std::fprintf(f,
      "{\n  \"backend\":\"%s\",\n  \"wall_clock_epoch\":%lld,\n  \"frame_count\":%llu,\n  \"psx_cycle_count\":%llu,\n"
      "  \"current_func\":\"0x%08X\",\n  \"last_store_pc\":\"0x%08X\",\n  \"total_checks\":%llu,\n"
      "  \"dispatch_count\":%u,\n  \"in_exception\":%d,\n  \"exception_entries\":%llu,\n"
      "  \"exception_reentry_blocks\":%llu,\n  \"sio_stat\":\"0x%04X\",\n  \"sio_ctrl\":\"0x%04X\",\n"
      "  \"sio_card_active\":%d,\n  \"i_stat\":\"0x%08X\",\n  \"i_mask\":\"0x%08X\",\n  \"mc_max_state\":%d,\n"
      "  \"tx_writes\":%d,\n  \"dirty_ram_blocks\":%llu,\n  \"dirty_ram_insns\":%llu,\n"
      "  \"dirty_pump_max_gap_insns\":%llu,\n  \"dirty_pump_count\":%llu,\n  \"tcp_send_stall_ms\":%llu,\n"
      "  \"tcp_clients_dropped\":%u,\n  \"bail_first\":%llu,\n  \"bail_resolved\":%llu,\n  \"bail_flattened\":%llu,\n"
      "  \"bail_anomaly\":%llu,\n  \"present_slow_count\":%u,\n  \"present_vsync_disabled\":%d,\n"
      "  \"wedge_kind\":%u,\n  \"wedge_kind_name\":\"%s\",\n  \"caps\":{\"wtrace_all\":%u,\"wtrace\":%u,\"frames\":%u,"
      "\"sio_pc\":%u,\"thread\":%u,\"restore\":%u,\"fn_entry\":%u,\"dirty_block\":%u},\n",
      freeze_backend(), static_cast<long long>(wall), static_cast<unsigned long long>(frame),
      static_cast<unsigned long long>(cycles), cur_fn, store_pc, static_cast<unsigned long long>(total_checks),
      dispatch_count, int(in_exception), static_cast<unsigned long long>(exception_entries),
      static_cast<unsigned long long>(reentry_blocks), sio_stat, sio_ctrl, card_active, istat, imask,
      int(mc_max_state), int(tx_writes), static_cast<unsigned long long>(g_dirty_ram_blocks_run),
      static_cast<unsigned long long>(g_dirty_ram_insns_run), static_cast<unsigned long long>(g_dirty_pump_max_gap_insns),
      static_cast<unsigned long long>(g_dirty_pump_count),
      static_cast<unsigned long long>(diag_tcp_stall_ms()), unsigned(diag_tcp_drops()),
      static_cast<unsigned long long>(g_psx_bail_first), static_cast<unsigned long long>(g_psx_bail_resolved),
      static_cast<unsigned long long>(g_psx_bail_flattened), static_cast<unsigned long long>(g_psx_bail_anomaly),
      unsigned(diag_present_slow_count()), int(diag_present_vsync_disabled()), kind, freeze_kind_name(kind), 262144u,
      65536u, 3600u, 65536u, 65536u, 65536u, 65536u, 262144u);
  std::fputs("  \"heartbeat_ring\":[\n", f);
  const int held = freeze_ring_count();
  // The flag passed along is true for all but the last sample; no separator is written here.
  for (int i = 0; i < held; ++i) {
    const HeartbeatSample& h = freeze_ring_at(i);
    std::fputs(freeze_heartbeat_json(h, i + 1 < held).data(), f);
  }
  std::fputs("  ],\n", f);
  const DiagnosticHooks& h = g_diagnostic_hooks;
  const struct {
    const char* key;
    DiagnosticJsonWriter write;
    uint32_t cap;
  } sections[] = {
      {"wtrace_all", h.wtrace_all_json, 262144},     {"wtrace", h.wtrace_json, 65536},
      {"frame_history", h.frame_history_json, 3600}, {"sio_pc_trace", h.sio_pc_json, 65536},
      {"thread_trace", h.thread_trace_json, 65536},  {"restore_trace", h.restore_trace_json, 65536},
      {"fn_entry", h.fn_entry_json, 65536},          {"dirty_block", h.dirty_block_json, 65536},
  };
  // The separator goes before each key and changes after the first, so no comma trails the last
  // section.
  const char* sep = "  ";
  for (const auto& s : sections) {
    std::fprintf(f, "%s\"%s\":", sep, s.key);
    if (s.write)
      s.write(f, s.cap);
    else
      std::fputs("[]", f);  // no tracer installed: an empty trace
    sep = ",\n  ";
  }
  std::fputs(",\n", f);
  std::fputs("  \"main_stack\":", f);
  // Kind 1 gets a single stack. Kinds 2, 3 and 5 get eight samples with 2 ms pauses, at least 16
  // ms in all, which can show whether the main thread moves. Other kinds get neither, but both
  // keys are present in each case.
  if (kind == 1) {
    freeze_dump_main_stack_json(f);
    std::fputs(",\n  \"main_stack_samples\":[]", f);
  } else {
    std::fputs("[],\n  \"main_stack_samples\":", f);
    if ((kind == 2 || kind == 3 || kind == 5) && !freeze_on_main_thread()) {
      std::fputc('[', f);
      for (int i = 0; i < 8; ++i) {
        if (i) std::fputc(',', f);
        freeze_dump_main_stack_json(f);
        platform::sleep_ns(2000000);
      }
      std::fputc(']', f);
    } else {
      std::fputs("[]", f);
    }
  }
  hb_format_cpu_scratchpad(s_cpu_buf, sizeof s_cpu_buf);
  std::fprintf(f, "\n,\n%s\n}\n", s_cpu_buf);
  // ferror reports earlier failed writes, while fclose can still fail on the final flush. Either
  // one has the file removed, so that an incomplete dump is not taken for a whole one.
  const bool bad = std::ferror(f) != 0;
  const bool closed = std::fclose(f) == 0;
  int ok = 1;
  if (bad || !closed) {
    std::remove(path);
    ok = 0;
  }
  s_dump_in_progress.exchange(0);
  return ok;
}

// Collects the diagnostics itself and writes one dump for the whole run. The claim comes first and
// is kept even if no file results, so later calls return at once.
void freeze_heartbeat_fatal_dump(const char*) {
  int expected = 0;
  if (!s_fatal_dumped.compare_exchange_strong(expected, 1)) return;
  uint64_t total_checks = 0, exc_entries = 0, reentry = 0;
  uint32_t dispatch_count = 0, in_exc = 0, cooldown = 0;
  psx_get_freeze_diag(&total_checks, &dispatch_count, &in_exc, &cooldown, &exc_entries, &reentry);
  int sio_irq = 0, sio_countdown = 0, card_active = 0;
  uint32_t sio_stat = 0, sio_ctrl = 0;
  sio_get_freeze_diag(&sio_irq, &sio_countdown, &sio_stat, &sio_ctrl, &card_active);
  // Must be set before the call, because freeze_dump_write takes the kind from this global. Kind 4
  // leaves both main-stack sections empty.
  s_last_wedge_kind = 4;
  freeze_dump_write(static_cast<int64_t>(std::time(nullptr)), s_frame_count, psx_get_cycle_count(), reentry,
                    g_debug_current_func_addr, g_debug_last_store_pc, i_stat, i_mask, in_exc, total_checks,
                    dispatch_count, exc_entries, sio_stat, sio_ctrl, card_active, sio_get_mc_max_state(),
                    sio_get_tx_writes());
}
