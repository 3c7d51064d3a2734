// Mixed dispatch: see core/dirty_ram_interp.h.
#include "core/dirty_ram_interp.h"

#include <cstdio>
#include <cstdlib>

#include "core/cpu_state.h"
#include "core/dirty_ram.h"
#include "core/fntrace.h"
#include "core/interpreter.h"
#include "core/interrupts.h"
#include "core/lockstep.h"
#include "core/psx_cycles.h"
#include "core/psx_dispatch.h"
#include "core/psx_exception.h"
#include "core/traps.h"
#include "core/psx_hooks.h"
#include "core/frame_counter.h"
#include "platform/thread_stack.h"

// Runs a guest call whose code may be translated, a native overlay or modified RAM that has to be
// interpreted, and moves between these forms as the guest jumps. A dispatch first offers the
// address to compiled game text and the overlay hook, and only then steps instructions, leaving
// when it reaches code that another form should run. ctx->pc carries the continuation out, with 0
// meaning there is none. Interrupts are checked at entry, at control transfers and after long
// gaps, measured by a shared instruction count that spans dispatches. Precise slices use the same
// single-step routine to place an interrupt between two instructions of a translated block.
int32_t g_dirty_interp_active = 0;
int32_t g_precise_mode = 0;
int32_t g_call_unit_depth = 0;
// Read when the resume sentinel is dispatched outside an exception: a nonzero value becomes the pc
// to continue at, and zero lets the dispatch end with pc 0.
uint32_t g_async_rfe_resume_pc = 0;

DirtyRamPcEntry g_dirty_ram_pc_table[DIRTY_RAM_PC_TABLE_SIZE];
// The pc at which the last interpreted dispatch stopped. A dispatch entering at that address
// counts as a continuation, so it raises the slot's entries but not its unchained count.
uint32_t g_dirty_interp_chain_target = 0;

uint64_t g_dirty_window_dispatches = 0;
uint64_t g_dirty_ram_blocks_run = 0;
uint64_t g_dirty_ram_native_handoffs = 0;
uint64_t g_dirty_ram_guard_yields = 0;
uint64_t g_dirty_ram_unsupported_midblock = 0;
uint64_t g_dirty_pump_count = 0;
uint64_t g_dirty_pump_max_gap_insns = 0;
uint64_t g_sentinel_reach_dirty = 0;
uint32_t g_sentinel_reach_async = 0;

uint32_t g_dirty_ram_last_unsupported_entry = 0;
uint32_t g_dirty_ram_last_unsupported_entry_ra = 0;
uint32_t g_dirty_ram_last_unsupported_entry_sp = 0;
uint32_t g_dirty_ram_last_unsupported_insns = 0;
uint32_t g_dirty_ram_last_unsupported_pc = 0;
uint32_t g_dirty_ram_last_unsupported_insn = 0;
const char* g_dirty_ram_last_unsupported_reason = nullptr;

uint64_t g_pczero_count = 0;
uint32_t g_pczero_latched = 0;
uint32_t g_pczero_addr = 0;
uint32_t g_pczero_ra = 0;
uint32_t g_pczero_in_exc = 0;
uint32_t g_pczero_async_rfe = 0;
uint32_t g_pczero_dirty_safe = 0;

// The cur_frame value 0xFFFFFFFF means that no frame has been counted yet, which keeps the first
// call from pushing an empty record into the history.
PsxSiteCounter g_site_interp = {{}, 0, 0, 0xFFFFFFFFu, 0};
PsxSiteCounter g_site_dd954 = {{}, 0, 0, 0xFFFFFFFFu, 0};
PsxSiteCounter g_site_dd264 = {{}, 0, 0, 0xFFFFFFFFu, 0};

DirtyRamInsnLogRecord g_dirty_ram_insn_log = {};
uint64_t g_dirty_ram_insn_log_seq = 0;
int32_t g_insn_log_frozen = 0;
// The freeze trigger compares physical addresses. With nth = 3, the third dispatch of an overlay
// candidate at this address freezes the log.
uint32_t g_insn_freeze_addr = 0;
uint32_t g_insn_freeze_nth = 0;
uint32_t g_insn_freeze_count = 0;

int32_t g_psx_precise_slice = 0;
uint64_t g_slice_fired = 0;
uint64_t g_slice_irq_taken = 0;
uint32_t g_slice_entry_deliverable = 0;
uint32_t g_slice_last_block = 0;
uint32_t g_slice_last_first_pc = 0;
uint32_t g_slice_last_first_insn = 0;
uint32_t g_slice_last_committed = 0;
uint32_t g_slice_last_istat = 0;
uint32_t g_slice_last_imask = 0;
uint32_t g_slice_last_sr = 0;
uint32_t g_slice_exit_pc = 0;
uint32_t g_slice_exit_reason = 0;
uint32_t g_slice_exit_iter = 0;
uint8_t g_slice_exit_dispatchable = 0;
uint8_t g_slice_exit_dirty = 0;
uint8_t g_slice_exit_in_text = 0;
uint8_t g_slice_exit_want = 0;

const char* const DIRTY_RAM_RECURSION_MESSAGE =
    "dispatch recursion guard tripped \xE2\x80\x94 runaway self-call (see dispatch_depth + dirty_block cycle for "
    "the recursing PC)";

namespace {

constexpr uint32_t kPhysMask = 0x1FFFFFFFu;
constexpr uint32_t kRamMask = 0x1FFFFFu;
constexpr uint32_t kPc29 = 0x1FFFFFFFu;
constexpr uint32_t kKernelAreaEnd = 0x10000u;
constexpr uint64_t kInsnGuard = 1000000;
constexpr uint64_t kPumpGap = 4095;
constexpr uint64_t kMidblockWarnings = 8;
constexpr uint32_t kSiteDd954 = 0x8001A954u;
constexpr uint32_t kSiteDd264 = 0x80046264u;

int32_t s_recursion_tripped = 0;

uint32_t phys(uint32_t a) { return a & kPhysMask; }
bool same29(uint32_t a, uint32_t b) { return ((a ^ b) & kPc29) == 0; }
// Bits 21 to 28 must be clear, so only the first 2 MiB of a segment pass. The dirty test below is
// wider: it accepts offsets below 8 MiB and folds them, so 0x80210000 is looked up as RAM offset
// 0x10000.
bool in_ram(uint32_t a) { return (a & 0x1FE00000u) == 0; }
bool kernel_area(uint32_t a) { return phys(a) < kKernelAreaEnd; }
// dirty: modified code, tracked for RAM only.
bool dirty_at(uint32_t a) { return (a & 0x1F800000u) == 0 && dirty_ram_is_dirty(a & kRamMask); }
uint32_t frame_now() { return uint32_t(s_frame_count); }

const char* env(const char* name) { return std::getenv(name); }

// Settings, read once.
struct Settings {
  int32_t recursion_limit;
  int entry_poll;
  int mixed_owner;
  uint64_t stack_budget;
  int precise_always;
  uint32_t precise_margin;
};
// The static is filled on the first call, so changing the environment afterwards has no effect on
// these values. The stack budget is given in KiB and kept in bytes: the default of 700 becomes
// 716800.
const Settings& settings() {
  static const Settings s = {
      int32_t(dirty_ram_env_int(env("PSX_RECURSION_LIMIT"), 256, 32)),
      dirty_ram_env_off_by_0(env("PSX_DIRTY_ENTRY_POLL")),
      dirty_ram_env_off_by_0(env("PSX_MIXED_OWNER")),
      uint64_t(dirty_ram_env_int(env("PSX_MIXED_STACK_KB"), 700, 64)) * 1024u,
      dirty_ram_env_on_by_1(env("PSX_PRECISE_ALWAYS")),
      uint32_t(dirty_ram_env_int(env("PSX_PRECISE_MARGIN"), 0, 0)),
  };
  return s;
}

// The entry-table slot of p: found, claimed, or null after 128 probes.
DirtyRamPcEntry* pc_slot(uint32_t p, bool claim) {
  // Address 0 cannot have a slot, because pc == 0 marks an empty one.
  if (p == 0) return nullptr;
  // The mask replaces a modulo and needs a power-of-two table size. Collisions move on to the next
  // slot and wrap at the end.
  uint32_t i = uint32_t(p * 0x9E3779B1u) & (DIRTY_RAM_PC_TABLE_SIZE - 1);
  for (uint32_t k = 0; k < DIRTY_RAM_PC_TABLE_PROBES; ++k) {
    DirtyRamPcEntry& e = g_dirty_ram_pc_table[(i + k) & (DIRTY_RAM_PC_TABLE_SIZE - 1)];
    if (e.pc == p) return &e;
    if (e.pc == 0) {
      // A lookup may stop at the first empty slot because a claim takes the first empty one on the
      // same probe path. Emptying a single slot would hide the entries stored beyond it.
      if (!claim) return nullptr;
      e.pc = p;
      return &e;
    }
  }
  return nullptr;
}

// Addresses outside RAM or not word aligned are ignored, which also bounds the index to 16383.
// Example: p = 0x12344 sets bit 17 of word 0x246.
void set_word_bit(uint32_t* map, uint32_t p) {
  if ((p & 0x1FE00003u) == 0) map[p >> 7] |= 1u << ((p >> 2) & 31);
}

// The interrupt check made from interpreted code at `resume`, with the pump
// site noted; a resume pc taken away by an asynchronous return is put back.
void pump_at(CPUState* ctx, uint32_t resume, uint32_t site) {
  // The pump site is saved and put back, but the safe resume address is cleared to 0 on the way
  // out. The instruction count is stored before the check, so instructions interpreted by a
  // handler count towards the next gap.
  const uint32_t saved_site = g_cosim_dirty_pump_site;
  g_dirty_safe_resume_pc = resume;
  g_cosim_dirty_pump_site = site;
  s_last_dirty_irq_pump_insns = g_dirty_ram_insns_run;
  psx_check_interrupts(ctx);
  // A resume of 0 is left at 0, so a call that ended without a continuation does not gain one
  // here.
  if (ctx->pc == 0 && resume != 0) {
    ctx->pc = resume;
    ++g_async_rfe_fire_count;
  }
  g_dirty_safe_resume_pc = 0;
  g_cosim_dirty_pump_site = saved_site;
}

// Translated game code at target as a nested call (no stack guard).
int enter_compiled_nested(CPUState* ctx, uint32_t target) {
  ++g_mixed_depth;
  ls_func_enter(target, ctx);
  const int32_t phase = g_exec_phase;
  g_exec_phase = 3;
  const int r = psx_dispatch_game_compiled(ctx, target);
  g_exec_phase = phase;
  ls_func_exit(target, ctx, r);
  --g_mixed_depth;
  return r;
}

// An interrupt deliverable now from translated or interpreted code.
bool deliverable(const CPUState* ctx) {
  // A hardware interrupt needs a bit set in both i_stat and i_mask plus SR bit 10; a software one
  // needs the same bit of 0x300 in SR and Cause. Both need SR bit 0 and no exception in progress.
  // Example: i_stat = i_mask = 1 passes with SR = 0x401 but not with SR = 1.
  const uint32_t sr = ctx->cop0[PSX_COP0_SR];
  const uint32_t soft = sr & ctx->cop0[PSX_COP0_CAUSE] & 0x300u;
  if (!((i_stat & i_mask) || soft)) return false;
  if (psx_get_in_exception() || !(sr & 1u)) return false;
  return (sr & 0x400u) || soft;
}

// The only addresses refused are clean game text that is not a function entry. A slice standing
// inside a translated function therefore has to keep stepping until it reaches a place the
// dispatcher can start from.
bool dispatchable(uint32_t a) {
  return !psx_game_address_in_text(a) || dirty_at(a) || psx_game_is_function_entry(a);
}

}  // namespace

// --- Settings ------------------------------------------------------------------

int64_t dirty_ram_env_int(const char* value, int64_t fallback, int64_t floor) {
  // An unset or empty value gives the fallback without applying the floor. Other text is parsed as
  // decimal and raised to the floor, so PSX_RECURSION_LIMIT=10 gives 32, and so does a word
  // without digits, which parses as 0.
  if (!value || !*value) return fallback;
  const int64_t v = std::strtoll(value, nullptr, 10);
  return v < floor ? floor : v;
}

// Only a leading 0 switches the setting off; unset, empty or any other text leaves it on.
int dirty_ram_env_off_by_0(const char* value) { return value && value[0] == '0' ? 0 : 1; }

// Only a leading 1 switches the setting on, so "true" leaves it off.
int dirty_ram_env_on_by_1(const char* value) { return value && value[0] == '1' ? 1 : 0; }

int32_t dirty_ram_recursion_limit() { return settings().recursion_limit; }
int dirty_ram_entry_poll_enabled() { return settings().entry_poll; }
int dirty_ram_mixed_owner_enabled() { return settings().mixed_owner; }
uint64_t dirty_ram_mixed_stack_budget() { return settings().stack_budget; }
int dirty_ram_precise_always() { return settings().precise_always; }
uint32_t dirty_ram_precise_margin() { return settings().precise_margin; }

void psx_precise_slice_init_from_env() { g_psx_precise_slice = dirty_ram_env_on_by_1(env("PSX_PRECISE_SLICE")); }

// --- Tables and counters -------------------------------------------------------

const DirtyRamPcEntry* dirty_ram_pc_table_find(uint32_t p) { return pc_slot(p & kPhysMask, false); }

// A frame's count enters the 32-entry history and the maximum only when a call arrives in a
// different frame. Three calls in frame 10 and then one in frame 12 store {10, 3}; frame 11 leaves
// no record, and the new count starts at 1.
void psx_site_count(PsxSiteCounter* s, uint32_t frame) {
  if (frame == s->cur_frame) {
    ++s->cur_count;
    return;
  }
  if (s->cur_frame != 0xFFFFFFFFu) {
    s->history[s->seq & 31] = {s->cur_frame, s->cur_count, psx_cycle_count};
    ++s->seq;
    if (s->cur_count > s->max_per_frame) s->max_per_frame = s->cur_count;
  }
  s->cur_frame = frame;
  s->cur_count = 1;
}

int site_json(char* buf, size_t size, const char* name, const PsxSiteCounter* s) {
  size_t len = 0;
  auto put = [&](int n) {
    // snprintf returns the length the full text would have had, so the sum is clamped to keep the
    // following writes inside the buffer.
    if (n > 0) len += size_t(n);
    if (len > size) len = size;
  };
  put(std::snprintf(buf, size, "  \"%s\": {\"max_per_frame\":%u,\"cur_frame\":%u,\"cur_count\":%u,\"history\":[", name,
                    s->max_per_frame, s->cur_frame, s->cur_count));
  const uint64_t n = s->seq < 32 ? s->seq : 32;
  // Walks from oldest to newest. With seq = 40, n is 32 and the first index is (40 - 32) & 31 = 8,
  // the slot that would be overwritten next.
  for (uint64_t k = 0; k < n; ++k) {
    // An entry takes at most 59 characters, so with 96 left it is written whole and the closing
    // brackets still fit. Entries that do not fit are dropped from the newest end.
    if (size - len < 96) break;
    const PsxSiteHistory& h = s->history[(s->seq - n + k) & 31];
    put(std::snprintf(buf + len, size - len, "%s{\"f\":%u,\"n\":%u,\"cyc\":%llu}", k ? "," : "", h.f, h.n,
                      static_cast<unsigned long long>(h.cyc)));
  }
  put(std::snprintf(buf + len, size - len, "]},\n"));
  return int(len);
}

uint64_t dirty_ram_log_marker(uint32_t pc, uint32_t word, uint8_t tag) {
  // A frozen log keeps its last record and uses up no sequence number. Otherwise each marker
  // replaces the single record held.
  if (g_insn_log_frozen) return uint64_t(g_insn_log_frozen);
  const uint32_t frame = frame_now();
  g_dirty_ram_insn_log = {};
  g_dirty_ram_insn_log.seq = g_dirty_ram_insn_log_seq++;
  g_dirty_ram_insn_log.pc = pc;
  g_dirty_ram_insn_log.word = word;
  g_dirty_ram_insn_log.frame = frame;
  g_dirty_ram_insn_log.tag = uint8_t(tag - 56);
  return frame;
}

// --- interp_enter_compiled ------------------------------------------------------

uint64_t dirty_ram_host_stack_used() {
  // The distance is taken from the stack base down to this frame, which assumes a stack growing
  // towards lower addresses. A base that is not above the frame gives 0, which stays within any
  // budget.
  const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  const uintptr_t base = platform::current_stack_base();
  return base > here ? uint64_t(base - here) : 0;
}

// Returns 0 when the target has to be run some other way. A result of 1 covers both a completed
// nested call and a bail to the dispatch loop, so callers must leave and keep ctx->pc in either
// case.
int interp_enter_compiled(CPUState* ctx, uint32_t target) {
  if (target == kSiteDd954) psx_site_count(&g_site_interp, frame_now());
  if (!psx_game_text_native_ok(target)) return 0;
  if (dirty_ram_mixed_owner_enabled() && dirty_ram_host_stack_used() > dirty_ram_mixed_stack_budget()) {
    // Too deep: unwind to the dispatch loop, which continues at target on
    // a shallow stack.
    ctx->pc = target;
    g_psx_call_bail = 1;
    return 1;
  }
  return enter_compiled_nested(ctx, target);
}

// --- dirty_ram_dispatch -----------------------------------------------------------

int dirty_ram_dispatch(CPUState* ctx, uint32_t pc, uint32_t ret) {
  // The latch is not cleared again, so the halt is requested at most once per run.
  if (g_psx_dispatch_depth > dirty_ram_recursion_limit() && !s_recursion_tripped) {
    s_recursion_tripped = 1;
    psx_hook_fatal_halt(DIRTY_RAM_RECURSION_MESSAGE);
  }
  fntrace_maybe_mark_game_started(ctx, pc);

  // Dispatches nest, so both values are put back on the handled and on the refused exit; otherwise
  // an outer translated caller would appear to be interpreting.
  const int32_t saved_active = g_dirty_interp_active;
  const int32_t saved_phase = g_exec_phase;
  if (pc == kSiteDd954) psx_site_count(&g_site_dd954, frame_now());
  if (pc == kSiteDd264) psx_site_count(&g_site_dd264, frame_now());
  g_dirty_interp_active = 1;
  g_exec_phase = 1;

  const uint32_t p = phys(pc);
  uint64_t n = 0;
  DirtyRamPcEntry* slot = nullptr;
  bool candidate_interpreted = false;
  OverlayRegsSnapshot snap{};

  if (pc == PSX_EXCEPTION_SENTINEL) {
    // The resume sentinel: the interrupted code had no resume address.
    ++g_sentinel_reach_dirty;
    if (!psx_get_in_exception()) ++g_sentinel_reach_traps;
    // The pc is cleared first, so without an asynchronous resume address the dispatch ends with pc
    // 0 and shows up in the zero-pc record.
    ctx->pc = 0;
    g_sentinel_reach_async = g_async_rfe_resume_pc;
    if (psx_get_in_exception()) psx_exception_longjmp();
    if (g_async_rfe_resume_pc) {
      ++g_async_rfe_fire_count;
      ctx->pc = g_async_rfe_resume_pc;
    }
    goto common_exit;
  }

  if (psx_game_text_native_ok(pc) && enter_compiled_nested(ctx, pc)) goto common_exit;

  // Clean code between the kernel area and the overlay floor goes to the overlay hook without a
  // register record. A candidate elsewhere is recorded with its registers before and after,
  // flagged 1 if it ran natively and 0 if interpreted. With the feature off, or for other
  // addresses, the hook is simply tried.
  if (psx_hook_overlay_fp_enabled() && !kernel_area(pc) && p < g_overlay_region_floor && !dirty_at(pc)) {
    if (psx_hook_overlay_dispatch(ctx, pc)) goto common_exit;
  } else if (psx_hook_overlay_fp_enabled() && psx_hook_overlay_is_candidate(p)) {
    // The snapshot must be taken before the dispatch, which may change the registers it records.
    psx_hook_overlay_regs_snap(&snap, ctx);
    if (g_insn_freeze_addr == p && ++g_insn_freeze_count >= g_insn_freeze_nth) g_insn_log_frozen = 1;
    if (psx_hook_overlay_dispatch(ctx, pc)) {
      psx_hook_overlay_fp_log(pc, &snap, ctx, 1);
      goto common_exit;
    }
    candidate_interpreted = true;
  } else if (psx_hook_overlay_dispatch(ctx, pc)) {
    goto common_exit;
  }

  {
    const bool in_text = psx_game_address_in_text(pc) != 0;
    // A target that is neither dirty nor game text needs a permitted RAM area and a first word
    // that looks like an instruction. A clean kernel address such as 0x80000500 fails the area
    // test, so 0 is returned and nothing is interpreted.
    if (!dirty_at(pc) && !in_text) {
      bool ok = in_ram(pc) && (p >= g_overlay_region_floor || (p >= kKernelAreaEnd && p < g_text_image_lo));
      if (ok) {
        const uint32_t w = fetch_word(p & kRamMask);
        ok = w != 0xFFFFFFFFu && w != 0xFFFFFFFDu && dirty_ram_word_looks_decodable(w);
      }
      if (!ok) {
        goto restore;
      }
      dirty_ram_mark_executable_range(p, 4);
    }

    if (kernel_area(pc) || p >= g_overlay_region_floor || dirty_at(pc)) ++g_dirty_window_dispatches;
    g_unsupported_seen = 0;
    psx_hook_mod_function_entry(ctx->gpr, pc);
    slot = pc_slot(p, true);
    if (slot) {
      ++slot->entries;
      if (pc != g_dirty_interp_chain_target) ++slot->unchained;
    }
    set_word_bit(g_dirty_ram_dispatch_pc_bitmap, p);
    // Cleared so that dispatches nested inside this one are not taken for continuations; the exits
    // set it again.
    g_dirty_interp_chain_target = 0;
    uint32_t cur_page = (p & kRamMask) >> 12;
    bool cur_dirty = dirty_at(pc);

    if (dirty_ram_entry_poll_enabled()) {
      ++s_interp_entry_poll;
      const uint32_t sr = ctx->cop0[PSX_COP0_SR];
      const bool pending = (i_stat & i_mask) && !psx_get_in_exception() && (sr & 1u) && (sr & 0x400u);
      // A hardware interrupt that is ready is checked at once. Every 64th entry checks regardless,
      // which also reaches cases the quick test leaves out, such as software interrupts.
      if (pending || (s_interp_entry_poll & 63u) == 0) {
        ctx->pc = pc;
        s_last_dirty_irq_pump_insns = g_dirty_ram_insns_run;
        psx_check_interrupts_at(ctx, pc);
        // The check may have moved execution elsewhere, in which case this dispatch ends before
        // its first instruction. The comparison ignores the segment bits, so the same address seen
        // through another segment is not a move.
        if (ctx->pc != 0 && !same29(ctx->pc, pc)) {
          goto leave;
        }
        ctx->pc = pc;
      }
    }

    const bool entry_kernel = kernel_area(pc);
    uint32_t c = pc;
    for (;;) {
      const uint32_t word = fetch_word(c & kRamMask);
      uint32_t next = 0;
      // A result of 0 means the following pc is in next; any other result means the step left it
      // in ctx->pc, and the two cases are handled separately below.
      const int r = exec_one_fetched(ctx, c, word, &next);
      if (g_unsupported_seen) {
        // Nothing has run yet, so the call can still be refused. After the first instruction that
        // is no longer possible, because its effects would be repeated.
        if (n == 0) {
          goto restore;
        }
        g_dirty_ram_last_unsupported_entry = pc;
        g_dirty_ram_last_unsupported_entry_ra = ctx->gpr[PSX_REG_RA];
        g_dirty_ram_last_unsupported_entry_sp = ctx->gpr[PSX_REG_SP];
        g_dirty_ram_last_unsupported_insns = uint32_t(n);
        g_dirty_ram_last_unsupported_pc = g_unsupported_pc;
        g_dirty_ram_last_unsupported_insn = g_unsupported_insn;
        g_dirty_ram_last_unsupported_reason = g_unsupported_reason;
        ++g_dirty_ram_unsupported_midblock;
        // The rest of the guest call is skipped: say so, for the first few.
        if (g_dirty_ram_unsupported_midblock <= kMidblockWarnings)
          std::fprintf(stderr,
                       "kestrovan runtime: WARNING: interpreted call at %08X stopped at %08X (word %08X, %s) after "
                       "%llu instructions; the rest of the call is skipped%s\n",
                       pc, g_unsupported_pc, g_unsupported_insn, g_unsupported_reason ? g_unsupported_reason : "?",
                       static_cast<unsigned long long>(n),
                       g_dirty_ram_unsupported_midblock == kMidblockWarnings ? " (further stops are only counted)" : "");
        ctx->pc = 0;
        dirty_ram_ld_delay_flush(ctx);
        if (candidate_interpreted) psx_hook_overlay_fp_log(pc, &snap, ctx, 0);
        goto common_exit;
      }
      ++g_dirty_ram_insns_run;
      ++n;

      // Matches the MIPS move to a COP0 register; 0x40886000, for instance, writes register 8 to
      // SR. A write to SR or Cause can make a software interrupt deliverable, so it is checked
      // right here instead of at the next transfer.
      if ((word & 0xFFE00000u) == 0x40800000u) {
        const uint32_t rd = (word >> 11) & 31u;
        const uint32_t sr = ctx->cop0[PSX_COP0_SR];
        if ((rd == 12 || rd == 13) && (sr & ctx->cop0[PSX_COP0_CAUSE] & 0x300u) && (sr & 1u)) {
          const uint32_t resume = next ? next : c + 4;
          ctx->pc = resume;
          const uint32_t saved_safe = g_dirty_safe_resume_pc;
          g_dirty_safe_resume_pc = resume;
          // A pending delayed load has to reach its register before the interrupt check can look
          // at or save the registers.
          dirty_ram_ld_delay_flush(ctx);
          psx_check_interrupts(ctx);
          g_dirty_safe_resume_pc = saved_safe;
        }
      }

      if (r == 0) {
        const uint32_t c2 = next;
        if (in_text && psx_game_text_native_ok_full(c2) && interp_enter_compiled(ctx, c2)) {
          ++g_dirty_ram_native_handoffs;
          goto leave;
        }
        // Arriving at the return address ends the guest call. It is tested before the page check,
        // since the caller's code may lie in a dirty page too and would otherwise be interpreted
        // as part of this call.
        if (c2 == ret && ret != 0) {
          ctx->pc = c2;
          if (dirty_ram_pump_boundary(ctx, c2, 2)) goto leave;
          ctx->pc = c2;
          goto leave;
        }
        const uint32_t page2 = (c2 & kRamMask) >> 12;
        // While execution stays in a page known to be dirty, the map is not consulted again. Going
        // from 0x80150FFC to 0x80151000 changes the page from 0x150 to 0x151 and forces a new
        // test. When the entry was clean text, cur_dirty is false and the first step is tested as
        // well.
        if (page2 != cur_page || !cur_dirty) {
          if (!dirty_at(c2)) {
            ctx->pc = c2;
            dirty_ram_pump_boundary(ctx, c2, 3);
            goto leave;
          }
          cur_page = page2;
          cur_dirty = true;
        }
        if (n >= kInsnGuard) {
          c = c2;
          goto guard;
        }
        c = c2;
        continue;
      }

      // A bail unwinds to the dispatch loop, so ctx->pc is kept as it is and no interrupt check
      // may come in between.
      if (g_psx_call_bail) goto leave;
      if (g_rfe_escape_pending) psx_rfe_escape_check(ctx);
      {
        const uint32_t c2 = ctx->pc;
        if (c2 == 0) goto leave;
        if (dirty_ram_pump_boundary(ctx, c2, 1)) goto leave;
        ctx->pc = c2;
        // A call entered in the kernel area goes back to the dispatch loop after its first such
        // transfer, even if the target is dirty.
        if (entry_kernel) goto leave;
        if (c2 == ret || kernel_area(c2) || !dirty_at(c2)) goto leave;
        if (psx_hook_overlay_is_candidate(phys(c2)) && psx_hook_overlay_dispatch(ctx, c2)) {
          ++g_dirty_ram_native_handoffs;
          goto leave;
        }
        if (in_text && interp_enter_compiled(ctx, c2)) {
          ++g_dirty_ram_native_handoffs;
          goto leave;
        }
        if ((n & 4095u) == 0) {
          psx_hook_debug_poll();
          psx_hook_debug_wait_if_paused();
        }
        if (n >= kInsnGuard) {
          c = c2;
          goto guard;
        }
        c = c2;
        cur_page = (c2 & kRamMask) >> 12;
        // The exit tests above have already shown that the new address is dirty.
        cur_dirty = true;
      }
    }

  guard:
    // A million instructions without leaving: yield to the dispatch loop,
    // which continues at c with a fresh call.
    ctx->pc = c;
    ++g_dirty_ram_guard_yields;
    ++g_dirty_ram_blocks_run;
    // The yield reuses the fields of the last unsupported instruction; the reason text is what
    // tells the two apart.
    g_dirty_ram_last_unsupported_pc = c;
    g_dirty_ram_last_unsupported_insn = in_ram(c) ? fetch_word(c & kRamMask) : 0;
    g_dirty_ram_last_unsupported_reason = "instruction guard";
    // Both paths of the loop test the limit after every instruction, so n equals kInsnGuard
    // exactly here.
    if (slot) slot->insns += kInsnGuard;
    g_dirty_interp_chain_target = c;
    if (g_dirty_ram_insns_run - s_last_dirty_irq_pump_insns > kPumpGap) {
      dirty_ram_ld_delay_flush(ctx);
      pump_at(ctx, c, 4);
    }
    dirty_ram_ld_delay_flush(ctx);
    goto common_exit;
  }

leave:
  ++g_dirty_ram_blocks_run;
  if (slot) slot->insns += n;
  g_dirty_interp_chain_target = ctx->pc;
  // The flush comes before the register record, so that the logged state includes a load still in
  // its delay slot.
  dirty_ram_ld_delay_flush(ctx);
  if (candidate_interpreted) psx_hook_overlay_fp_log(pc, &snap, ctx, 0);

common_exit:
  if (ctx->pc == 0) {
    ++g_pczero_count;
    // Only the first exit with pc 0 is kept in detail while the latch is set; later ones just
    // raise the count.
    if (!g_pczero_latched) {
      g_pczero_latched = 1;
      g_pczero_addr = pc;
      g_pczero_ra = ctx->gpr[PSX_REG_RA];
      g_pczero_in_exc = uint32_t(psx_get_in_exception());
      g_pczero_async_rfe = g_async_rfe_resume_pc;
      g_pczero_dirty_safe = g_dirty_safe_resume_pc;
    }
  }
  {
    const uint64_t gap = g_dirty_ram_insns_run - s_last_dirty_irq_pump_insns;
    if (gap > g_dirty_pump_max_gap_insns) g_dirty_pump_max_gap_insns = gap;
    // The gap adds up over dispatches, so many short calls cannot put off interrupts for ever.
    // With no other check in between, calls of 100 instructions each reach 4100 at the 41st and
    // trigger one here.
    if (gap > kPumpGap) {
      ++g_dirty_pump_count;
      pump_at(ctx, ctx->pc, 6);
    }
  }
  g_dirty_interp_active = saved_active;
  g_exec_phase = saved_phase;
  return 1;

restore:
  g_dirty_interp_active = saved_active;
  g_exec_phase = saved_phase;
  return 0;
}

// --- Precise slices ------------------------------------------------------------------

int psx_slice_block_impl(CPUState* ctx, uint32_t block_pc, uint32_t n_insns, uint32_t force) {
  if (!g_psx_precise_slice || g_precise_mode || psx_get_in_exception()) return 0;
  const bool now = deliverable(ctx);
  if (!(now || dirty_ram_precise_always() || uint64_t(n_insns) + dirty_ram_precise_margin() >= cycles_to_next_event() ||
        force))
    return 0;
  g_slice_entry_deliverable = now ? 1 : 0;

  ++g_slice_fired;
  const int32_t saved_precise = g_precise_mode;
  const int32_t saved_active = g_dirty_interp_active;
  const int32_t saved_phase = g_exec_phase;
  g_precise_mode = 1;
  g_dirty_interp_active = 1;
  g_exec_phase = 1;
  ctx->pc = block_pc;
  g_slice_last_block = block_pc;
  g_slice_last_first_pc = block_pc;
  g_slice_last_first_insn = in_ram(block_pc) ? fetch_word(block_pc & kRamMask) : 0;
  // Until the loop ends, the exit fields describe the block's entry with reason NONE, so a reader
  // can tell an unfinished slice from a completed one.
  g_slice_exit_pc = block_pc;
  g_slice_exit_reason = PSX_SLICE_EXIT_NONE;
  g_slice_exit_dirty = dirty_at(block_pc) ? 1 : 0;
  g_slice_exit_in_text = psx_game_address_in_text(block_pc) ? 1 : 0;

  uint32_t a = block_pc;
  bool taken = false;
  uint32_t iter = 0;
  // This reason stands if the loop uses up its iterations without meeting another exit.
  uint32_t reason = PSX_SLICE_EXIT_GUARD;

  // The interrupt call: at most one per slice.
  auto take_interrupt = [&](uint32_t at, uint32_t fallback) {
    // Everything before this address has been executed and the instruction at it has not, which
    // makes it the exact point to return to after the handler.
    g_slice_last_committed = at;
    g_slice_last_istat = i_stat;
    g_slice_last_imask = i_mask;
    g_slice_last_sr = ctx->cop0[PSX_COP0_SR];
    ctx->pc = at;
    const uint32_t saved_site = g_cosim_dirty_pump_site;
    g_dirty_safe_resume_pc = at;
    g_cosim_dirty_pump_site = 7;
    s_last_dirty_irq_pump_insns = g_dirty_ram_insns_run;
    psx_check_interrupts(ctx);
    ++g_slice_irq_taken;
    uint32_t to;
    if (ctx->pc != 0) {
      to = ctx->pc;
    } else {
      ++g_async_rfe_fire_count;
      to = fallback;
    }
    g_dirty_safe_resume_pc = 0;
    g_cosim_dirty_pump_site = saved_site;
    return to;
  };

  for (; iter < PSX_SLICE_MAX_ITER; ++iter) {
    // Handles an interrupt already deliverable before the first instruction; later ones are caught
    // by the check after each step. If the resulting address can be dispatched, the slice ends
    // without having executed anything.
    if (!taken && deliverable(ctx)) {
      a = take_interrupt(a, a);
      if (dispatchable(a)) {
        reason = PSX_SLICE_EXIT_DISPATCHABLE;
        break;
      }
      taken = true;
    }
    g_unsupported_seen = 0;
    uint32_t next = 0;
    const int r = exec_one_fetched(ctx, a, in_ram(a) ? fetch_word(a & kRamMask) : 0, &next);
    ++g_dirty_ram_insns_run;
    uint32_t b = r == 0 ? next : ctx->pc;
    if (g_unsupported_seen) {
      g_unsupported_seen = 0;
      // Leaves before a is advanced, so the exit pc is the unsupported instruction itself.
      reason = PSX_SLICE_EXIT_UNSUPPORTED;
      break;
    }
    if (!taken && deliverable(ctx)) {
      b = take_interrupt(b, b);
      taken = true;
    }
    a = b;
    if (g_psx_call_bail) {
      reason = PSX_SLICE_EXIT_BAIL;
      break;
    }
    // Straight-line steps do not end the slice. Outside game text and in dirty code every address
    // is dispatchable, so without the transfer test it would stop after one instruction. Once the
    // interrupt has been taken, the first dispatchable address is enough.
    if ((r != 0 || taken) && dispatchable(a)) {
      reason = PSX_SLICE_EXIT_DISPATCHABLE;
      // The break skips the loop's own increment, so the last instruction is counted here.
      ++iter;
      break;
    }
  }

  ctx->pc = a;
  g_slice_exit_pc = a;
  g_slice_exit_reason = reason;
  g_slice_exit_iter = iter;
  g_slice_exit_dispatchable = dispatchable(a) ? 1 : 0;
  g_slice_exit_dirty = dirty_at(a) ? 1 : 0;
  g_slice_exit_in_text = psx_game_address_in_text(a) ? 1 : 0;
  g_precise_mode = saved_precise;
  g_dirty_interp_active = saved_active;
  g_exec_phase = saved_phase;
  return 1;
}
