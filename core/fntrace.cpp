// Function trace and game start: see core/fntrace.h.
#include "core/fntrace.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "core/cpu_state.h"
#include "core/dirty_ram.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "core/psx_dispatch.h"
#include "core/traps.h"
#include "core/psx_hooks.h"
#include "core/frame_counter.h"
#include "disc/cdrom.h"

// The instruction-log freeze flag belongs to the mixed dispatcher; this weak
// definition stands in while none is linked.
[[gnu::weak]] int32_t g_insn_log_frozen = 0;

PsxDispTailRecord g_disp_tail[PSX_DISP_TAIL_SIZE] = {};
uint64_t g_disp_tail_seq = 0;
PsxSpdomRecord g_spdom_ring[PSX_SPDOM_RING_SIZE] = {};
uint64_t g_spdom_seq = 0;
PsxFntraceRecord* g_fntrace_ring = nullptr;
uint64_t g_fntrace_seq = 0;
int32_t g_fntrace_game_started = 0;
uint32_t g_fntrace_spdom_sp = 0;
uint64_t g_fntrace_seen_flat = 0;

namespace {

constexpr uint32_t kMaxArmTargets = 32;
constexpr uint32_t kKernelCurrentThread = 0x108;

uint32_t s_game_entry_phys = 0;

uint32_t s_arm_targets[kMaxArmTargets] = {};
uint32_t s_arm_count = 0;
int32_t s_arm_record_all = 0;
int32_t s_boot_all = -1;  // PSX_FNTRACE_ALL, -1 until read

// The trace arming or the game start changed: the dispatch verdicts cached
// on them are stale.
void arming_changed() { dispatch_inputs_changed(); }

bool ring_ready() {
  if (!g_fntrace_ring)
    g_fntrace_ring = static_cast<PsxFntraceRecord*>(std::calloc(PSX_FNTRACE_RING_SIZE, sizeof(PsxFntraceRecord)));
  return g_fntrace_ring != nullptr;
}

bool game_start_test(uint32_t addr) {
  if (g_fntrace_game_started || s_game_entry_phys == 0) return false;
  if ((addr & 0x1FFFFFFFu) == s_game_entry_phys) return true;
  return dirty_ram_text_image_registered() && psx_game_address_in_text(addr) && psx_game_text_native_ok(addr);
}

void game_start_actions(CPUState* ctx) {
  g_fntrace_game_started = 1;
  arming_changed();
  dirty_ram_clear_image_baseline();
  memory_clear_low_boot_scratch();
  cdrom_notify_game_started();
  psx_hook_boot_state_capture(ctx);
}

bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ';'; }

}  // namespace

void fntrace_record(CPUState* ctx, uint32_t addr) {
  const uint32_t ra = ctx->gpr[PSX_REG_RA];
  const uint32_t sp = ctx->gpr[PSX_REG_SP];
  psx_hook_mod_on_dispatch(addr);

  const uint64_t cycle = psx_get_cycle_count();
  g_disp_tail[g_disp_tail_seq % PSX_DISP_TAIL_SIZE] = PsxDispTailRecord{cycle, addr, ra, sp};
  ++g_disp_tail_seq;

  if ((g_fntrace_spdom_sp ^ sp) > 0xFFFFu) [[unlikely]] {
    if (g_fntrace_spdom_sp != 0) {
      const uint32_t w = psx_read_word(kKernelCurrentThread);
      const uint32_t tcb = w ? psx_read_word(w & 0x1FFFFFFFu) : 0;
      g_spdom_ring[g_spdom_seq % PSX_SPDOM_RING_SIZE] = PsxSpdomRecord{
          g_spdom_seq, cycle, g_fntrace_spdom_sp, sp, addr, ra, tcb, static_cast<uint32_t>(s_frame_count)};
      ++g_spdom_seq;
    }
    g_fntrace_spdom_sp = sp;
  }

  psx_hook_text_xlate_on_dispatch(ctx, addr);
  if (psx_hook_parity_armed()) psx_hook_parity_record(0, addr, ra, sp, addr, parity_rw_cb, ctx);

  if (g_psx_bail_flattened != g_fntrace_seen_flat) [[unlikely]] {
    g_fntrace_seen_flat = g_psx_bail_flattened;
    psx_bail_record(g_debug_current_func_addr, sp, addr, ra);
  }

  if (game_start_test(addr)) [[unlikely]]
    game_start_actions(ctx);

  const int32_t was_frozen = g_insn_log_frozen;
  if ((addr & 0x1FFFFFC0u) == 0) g_insn_log_frozen = 1;

  if (s_boot_all < 0) {
    const char* v = std::getenv("PSX_FNTRACE_ALL");
    s_boot_all = (v && v[0] && v[0] != '0') ? 1 : 0;
    arming_changed();
  }
  bool selected = s_boot_all || s_arm_record_all;
  for (uint32_t i = 0; !selected && i < s_arm_count; ++i) selected = s_arm_targets[i] == addr;
  if (selected && !was_frozen && ring_ready()) {
    const uint32_t* g = ctx->gpr;
    g_fntrace_ring[g_fntrace_seq % PSX_FNTRACE_RING_SIZE] = PsxFntraceRecord{
        static_cast<uint32_t>(s_frame_count), addr, ra, g[4], g[5], g[6], g[7], g[19], sp};
    ++g_fntrace_seq;
  }
}

int fntrace_dispatch_quiet_at(uint32_t addr, int* lasting) {
  if ((addr & 0x1FFFFFC0u) == 0 || s_boot_all != 0 || s_arm_record_all || s_arm_count != 0) return 0;
  if (psx_hook_mod_watches_dispatch(addr)) return 0;
  // Before the game has started, the test at game text with a reference
  // compares RAM (and counts what it finds): that answer holds for this
  // call only.
  if (!g_fntrace_game_started && s_game_entry_phys != 0 && (addr & 0x1FFFFFFFu) != s_game_entry_phys &&
      dirty_ram_text_image_registered() && psx_game_address_in_text(addr))
    *lasting = 0;
  return game_start_test(addr) ? 0 : 1;
}

void fntrace_set_game_range(uint32_t entry_pc, uint32_t) {
  g_fntrace_game_started = 0;
  s_game_entry_phys = entry_pc & 0x1FFFFFFFu;
  arming_changed();
}

void fntrace_maybe_mark_game_started(CPUState* ctx, uint32_t addr) {
  if (game_start_test(addr)) game_start_actions(ctx);
}

void fntrace_mark_game_started(CPUState* ctx) {
  if (!g_fntrace_game_started) game_start_actions(ctx);
}

// --- Armed function-entry trace ------------------------------------------------

void fntrace_arm(uint32_t pc) {
  if (pc == 0) {
    fntrace_arm_clear();
    return;
  }
  arming_changed();
  if (pc == 0xFFFFFFFFu) {
    s_arm_record_all = 1;
    return;
  }
  for (uint32_t i = 0; i < s_arm_count; ++i)
    if (s_arm_targets[i] == pc) return;
  if (s_arm_count < kMaxArmTargets) s_arm_targets[s_arm_count++] = pc;
}

void fntrace_arm_clear() {
  s_arm_count = 0;
  s_arm_record_all = 0;
  arming_changed();
}

uint32_t fntrace_arm_count() { return s_arm_count; }

uint32_t fntrace_arm_get(uint32_t i) { return i < s_arm_count ? s_arm_targets[i] : 0; }

void fntrace_arm_from_env(const char* name) {
  const char* v = name ? std::getenv(name) : nullptr;
  if (!v || !v[0]) return;
  const char* p = v;
  while (*p) {
    if (is_separator(*p)) {
      ++p;
      continue;
    }
    if (std::toupper(static_cast<unsigned char>(p[0])) == 'A' && std::toupper(static_cast<unsigned char>(p[1])) == 'L' &&
        std::toupper(static_cast<unsigned char>(p[2])) == 'L' && (p[3] == '\0' || is_separator(p[3]))) {
      s_arm_record_all = 1;
      arming_changed();
      p += 3;
      continue;
    }
    char* end = nullptr;
    const unsigned long n = std::strtoul(p, &end, 0);
    if (end == p) {
      while (*p && !is_separator(*p)) ++p;
      continue;
    }
    fntrace_arm(static_cast<uint32_t>(n));
    p = end;
  }
}

void fntrace_clear() { g_fntrace_seq = 0; }

// --- Parity trace callbacks ----------------------------------------------------

uint32_t parity_host_frame() { return static_cast<uint32_t>(s_frame_count); }

uint64_t parity_host_cycle() { return psx_get_cycle_count(); }

uint32_t parity_rw_cb(void* ctx, uint32_t addr) { return static_cast<CPUState*>(ctx)->read32(addr); }

void fntrace_reset_for_test() {
  std::memset(g_disp_tail, 0, sizeof g_disp_tail);
  g_disp_tail_seq = 0;
  std::memset(g_spdom_ring, 0, sizeof g_spdom_ring);
  g_spdom_seq = 0;
  g_fntrace_seq = 0;
  g_fntrace_spdom_sp = 0;
  g_fntrace_seen_flat = g_psx_bail_flattened;
  s_arm_count = 0;
  s_arm_record_all = 0;
  s_boot_all = -1;
  g_insn_log_frozen = 0;
  arming_changed();
}
