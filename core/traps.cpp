// Traps, unknown dispatch, the call-bail ledger and the return-address
// tripwire: see core/traps.h.
#include "core/traps.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "core/cpu_state.h"
#include "core/memory.h"
#include "core/psx_exception.h"
#include "core/psx_scheduler.h"
#include "core/psx_hooks.h"
#include "core/frame_counter.h"

// The interpreter's asynchronous RFE resume pc belongs to the mixed
// dispatcher; this weak definition stands in while none is linked.
[[gnu::weak]] uint32_t g_async_rfe_resume_pc = 0;

// The interpreter and the mixed dispatcher count into these as well; weak, so
// that whichever of them also defines one links without a clash.
[[gnu::weak]] uint64_t g_sentinel_reach_traps = 0;
[[gnu::weak]] uint64_t g_async_rfe_fire_count = 0;

// Set by the first bail and cleared by psx_bail_ledger_reset, so the g_bail_first_ values keep
// describing that first bail while later ones go to the ledger alone.
int32_t s_bail_first_latched = 0;
uint32_t g_bail_first_site_ra = 0;
uint32_t g_bail_first_wild_pc = 0;
uint32_t g_bail_first_site_sp = 0;
uint32_t g_bail_first_guest_sp = 0;
uint32_t g_bail_first_frame = 0;
int32_t g_bail_first_in_exc = 0;

int32_t g_ra_tw_latched = 0;
uint32_t g_ra_tw_prev_ra = 0;
uint32_t g_ra_tw_pc = 0;
uint32_t g_ra_tw_site = 0;
uint32_t g_ra_tw_frame = 0;
int32_t g_ra_tw_in_exc = 0;
uint32_t g_ra_tw_sp = 0;

namespace {

constexpr uint32_t kSentinel = 0x80000048u;
constexpr uint32_t kNoReturnKey = 0xE10;  // the key whose dispatch just ends the call
constexpr uint32_t kRamSize = 0x200000;

// Open-addressed hash table keyed by site_ra and wild_pc. Indexes are masked with the size minus
// 1, so the size must be a power of two.
PsxBailLedgerEntry s_bail_ledger[PSX_BAIL_LEDGER_SIZE];
uint32_t s_bail_unique = 0;

// -1 until the environment is read, then 0 for off or 1 for on.
int s_fail_fast = -1;

uint32_t frame_now() { return static_cast<uint32_t>(s_frame_count); }

uint32_t guest_word(uint32_t addr) { return psx_read_word_raw(addr); }

inline int32_t sext16(uint32_t w) { return static_cast<int16_t>(w & 0xFFFFu); }
inline uint32_t op_of(uint32_t w) { return w >> 26; }
inline uint32_t rs_of(uint32_t w) { return (w >> 21) & 31; }
inline uint32_t rt_of(uint32_t w) { return (w >> 16) & 31; }
inline uint32_t rd_of(uint32_t w) { return (w >> 11) & 31; }
inline uint32_t shamt_of(uint32_t w) { return (w >> 6) & 31; }
inline uint32_t funct_of(uint32_t w) { return w & 63; }

inline bool is_jr(uint32_t w) { return op_of(w) == 0 && funct_of(w) == 8; }
inline bool is_jr_of(uint32_t w, uint32_t r) { return is_jr(w) && rs_of(w) == r; }
inline bool is_addiu_zero(uint32_t w) { return op_of(w) == 9 && rs_of(w) == 0; }

// A fixed-size text buffer: appends that do not fit are cut.
struct Report {
  char buf[16384];
  size_t len = 0;
  void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (len + 1 >= sizeof buf) return;
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf + len, sizeof buf - len, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    // vsnprintf returns the length the whole text needed, not what it stored, so a cut append puts
    // len on the terminator at the last byte and later appends return at once.
    len = (len + size_t(n) < sizeof buf) ? len + size_t(n) : sizeof buf - 1;
  }
};

// One buffer serves both kinds of report, so each must reset len and buf[0] first, or the previous
// text would lead the new one.
Report s_report;

void ram_scan(Report& r, uint32_t value) {
  r.add("\n  RAM scan for 0x%08X:\n", value);
  const uint8_t* ram = memory_get_ram_ptr();
  int found = 0;
  for (uint32_t o = 0; o < kRamSize && found < 16; o += 4) {
    const uint32_t w = uint32_t(ram[o]) | uint32_t(ram[o + 1]) << 8 | uint32_t(ram[o + 2]) << 16 |
                       uint32_t(ram[o + 3]) << 24;
    if (w == value) {
      r.add("    RAM[0x%08X] = 0x%08X\n", 0x80000000u | o, w);
      ++found;
    }
  }
  if (!found) r.add("    (not found in 2MB PSX RAM)\n");
}

[[noreturn]] void misaligned_dispatch(CPUState* ctx, uint32_t target, uint32_t key) {
  Report& r = s_report;
  r.len = 0;
  r.buf[0] = '\0';
  const uint32_t* g = ctx->gpr;
  r.add(
      "DISPATCH FATAL: misaligned target 0x%08X\n  aligned form: 0x%08X\n  physical:     0x%08X\n"
      "  cpu->pc:      0x%08X\n  $ra:          0x%08X\n  $t9:          0x%08X\n  $v0:          0x%08X\n"
      "  $a0:          0x%08X\n  $a1:          0x%08X\n  $a2:          0x%08X\n  $a3:          0x%08X\n"
      "  COP0_EPC:     0x%08X\n  COP0_SR:      0x%08X\n  COP0_Cause:   0x%08X\n",
      target, target & ~3u, key, ctx->pc, g[31], g[25], g[2], g[4], g[5], g[6], g[7], ctx->cop0[PSX_COP0_EPC],
      ctx->cop0[PSX_COP0_SR], ctx->cop0[PSX_COP0_CAUSE]);
  const uint64_t seq = psx_hook_dispatch_ring_seq();
  // With seq 40 the loop asks for entries 8 to 39, oldest first; with seq 5 it asks for 0 to 4.
  const int shown = seq < 32 ? int(seq) : 32;
  r.add("\n  dispatch_tail (last %d of %llu):\n", shown, static_cast<unsigned long long>(seq));
  for (int i = 0; i < shown; ++i) {
    const uint64_t n = seq - uint64_t(shown) + uint64_t(i);
    r.add("    [%3d] 0x%08X\n", i, psx_hook_dispatch_ring_get(uint32_t(n)));
  }
  ram_scan(r, target);
  ram_scan(r, target & ~3u);
  std::fputs(r.buf, stderr);
  std::fflush(stderr);
  trap_crash(r.buf);
}

// Follows a jump trampoline at addr without running it. Returns true with
// ctx->pc set when the words match one of the known forms.
bool follow_trampoline(CPUState* ctx, uint32_t addr) {
  // The forms are tried in turn on the raw words. Nothing in ctx is written until a form matches,
  // so a false return leaves the registers intact for the unknown-dispatch report.
  const uint32_t w0 = guest_word(addr);
  const uint32_t w1 = guest_word(addr + 4);
  const uint32_t w2 = guest_word(addr + 8);

  if (op_of(w0) == 2) {  // J target
    // J holds a word index within the 256 MB region of addr: 0x0800C000 at 0x80010000 shifts and
    // masks to 0x00030000, giving 0x80030000.
    ctx->pc = ((w0 << 2) & 0x0FFFFFFCu) | (addr & 0xF0000000u);
    return true;
  }
  if (is_jr(w0)) {
    ctx->pc = ctx->gpr[rs_of(w0)];
    return true;
  }
  if (is_addiu_zero(w0) && is_jr_of(w1, rt_of(w0))) {  // ADDIU rt, zero, imm; JR rt
    ctx->pc = uint32_t(sext16(w0));
    // The instruction after JR sits in its delay slot and runs before the target does, so its
    // constant must be loaded here. A write to register 0 is skipped.
    if (is_addiu_zero(w2) && rt_of(w2) != 0) ctx->gpr[rt_of(w2)] = uint32_t(sext16(w2));
    ctx->gpr[0] = 0;
    return true;
  }
  if (op_of(w0) == 15) {  // LUI rt, hi
    const uint32_t rt = rt_of(w0);
    const uint32_t hi = (w0 & 0xFFFFu) << 16;
    uint32_t value;
    // ADDIU sign-extends its half and ORI does not: LUI 0x8002 with 0x8000 gives 0x80018000 by
    // ADDIU and 0x80028000 by ORI.
    if (op_of(w1) == 9 && rs_of(w1) == rt && rt_of(w1) == rt)  // ADDIU rt, rt, lo
      value = hi + uint32_t(sext16(w1));
    else if (op_of(w1) == 13 && rs_of(w1) == rt && rt_of(w1) == rt)  // ORI rt, rt, lo
      value = hi | (w1 & 0xFFFFu);
    else
      return false;
    if (is_jr_of(w2, rt)) {
      ctx->pc = value;
      return true;
    }
    if (is_jr(w2)) return false;
    // Jump table: SLL rd, ri, 2; ADD(U) rt, rt, rd; LW rt, imm(rt); JR rt
    // (or a NOP first, then JR rt).
    if (op_of(w2) != 0 || funct_of(w2) != 0 || shamt_of(w2) != 2) return false;
    const uint32_t rd = rd_of(w2);
    const uint32_t ri = rt_of(w2);
    const uint32_t w3 = guest_word(addr + 12);
    const uint32_t w4 = guest_word(addr + 16);
    uint32_t w5 = guest_word(addr + 20);
    // A zero word is the NOP that fills the load delay slot of LW; the JR then comes one word
    // later.
    if (w5 == 0) w5 = guest_word(addr + 24);
    const bool add = op_of(w3) == 0 && (funct_of(w3) == 32 || funct_of(w3) == 33) && rd_of(w3) == rt &&
                     rs_of(w3) == rt && rt_of(w3) == rd;
    const bool lw = op_of(w4) == 35 && rs_of(w4) == rt && rt_of(w4) == rt;
    if (!add || !lw || !is_jr_of(w5, rt)) return false;
    ctx->pc = guest_word(value + 4u * ctx->gpr[ri]);
    return true;
  }
  return false;
}

bool fail_fast_on() {
  if (s_fail_fast < 0) {
    const char* v = std::getenv("PSX_FAIL_FAST_UNKNOWN_DISPATCH");
    // Unset counts as on; only a value beginning with 0 turns it off. The answer is kept, so later
    // changes of the environment go unseen.
    s_fail_fast = (v && v[0] == '0') ? 0 : 1;
  }
  return s_fail_fast == 1;
}

}  // namespace

void psx_break(CPUState*, uint32_t code, uint32_t pc) {
  char msg[64];
  std::snprintf(msg, sizeof msg, "BREAK @ PC=0x%08X, code=0x%05X", pc, code);
  trap_crash(msg);
}

void psx_arith_overflow(CPUState* ctx) {
  char msg[64];
  std::snprintf(msg, sizeof msg, "OVERFLOW @ PC=0x%08X", ctx->pc);
  trap_crash(msg);
}

void psx_unaligned_access(CPUState* ctx, uint32_t addr, uint32_t pc) {
  // The callback table and mask words this report shows are where the game
  // this system runs keeps them.
  constexpr uint32_t kCallbackTable = 0x800DFEE0u;
  constexpr uint32_t kCallbackMask = 0x800DFF0Cu;
  Report& r = s_report;
  r.len = 0;
  r.buf[0] = '\0';
  const uint32_t* g = ctx->gpr;
  r.add("ADEL: addr=0x%08X PC=0x%08X ra=0x%08X v0=0x%08X a0=0x%08X t9=0x%08X (hit #%d)\n  Callback table at 0x800DFEE0:",
        addr, pc, g[31], g[2], g[4], g[25], 1);
  // The eleven words span 0x800DFEE0 to 0x800DFF08; the mask word follows directly at 0x800DFF0C.
  for (int i = 0; i < 11; ++i) r.add(" [%d]=0x%08X", i, guest_word(kCallbackTable + 4u * uint32_t(i)));
  r.add("\n  Mask=0x%08X s0=0x%08X s1=0x%08X s2=0x%08X", guest_word(kCallbackMask), g[16], g[17], g[18]);
  trap_crash(r.buf);
}

// Handles the special addresses and keys first, then trampolines, and reports only what is left.
// On return ctx->pc is either the address to go on at or 0; g_pc0_reason is set to 4 for a null
// address and for an unknown one that was survived.
void psx_unknown_dispatch(CPUState* ctx, uint32_t addr, uint32_t key) {
  if (addr == 0) {
    ctx->pc = 0;
    g_pc0_reason = 4;
    return;
  }
  if (addr == kSentinel) {
    if (in_exception) {
      ctx->pc = 0;
      psx_exception_longjmp();
    }
    ++g_sentinel_reach_traps;
    // Zero means no resume is waiting. This test precedes the key test, so a waiting resume wins
    // even when the key would end the call.
    if (g_async_rfe_resume_pc) {
      ++g_async_rfe_fire_count;
      ctx->pc = g_async_rfe_resume_pc;
      return;
    }
    if (key == kNoReturnKey) {
      ctx->pc = 0;
      return;
    }
  } else {
    // Tested before alignment, so this key ends the call quietly even for a misaligned addr.
    if (key == kNoReturnKey) {
      ctx->pc = 0;
      return;
    }
    // Does not return, so addr is word-aligned from here on, as the instruction reads in
    // follow_trampoline expect.
    if (addr & 3) misaligned_dispatch(ctx, addr, key);
  }
  if (follow_trampoline(ctx, addr)) return;

  const uint32_t ra = ctx->gpr[PSX_REG_RA], a0 = ctx->gpr[PSX_REG_A0], a1 = ctx->gpr[PSX_REG_A1];
  // Recorded before the fail-fast test so that the surviving path leaves a trace too.
  psx_hook_unknown_dispatch_record(addr, key, ra, a0, a1);
  if (fail_fast_on()) {
    psx_hook_crash_trace_dump("fail_fast_unknown_dispatch", nullptr);
    char msg[512];
    std::snprintf(msg, sizeof msg,
                  "FAIL-FAST unknown dispatch: addr=0x%08X phys=0x%08X ra=0x%08X a0=0x%08X a1=0x%08X \xE2\x80\x94 see "
                  "psx_last_run_report.json\n(recompiler discovery gap: if addr is BIOS ROM, seed it \xE2\x80\x94 "
                  "recompiler/seeds/ \xE2\x80\x94 and regen; PSX_FAIL_FAST_UNKNOWN_DISPATCH=0 to survive-and-log "
                  "instead)\n",
                  addr, key, ra, a0, a1);
    trap_crash(msg);
  }
  ctx->pc = 0;
  g_pc0_reason = 4;
}

// --- Call-bail ledger ----------------------------------------------------------

void psx_bail_record(uint32_t site_ra, uint32_t site_sp, uint32_t wild_pc, uint32_t guest_sp) {
  if (!s_bail_first_latched) {
    s_bail_first_latched = 1;
    g_bail_first_site_ra = site_ra;
    g_bail_first_wild_pc = wild_pc;
    g_bail_first_site_sp = site_sp;
    g_bail_first_guest_sp = guest_sp;
    g_bail_first_frame = frame_now();
    g_bail_first_in_exc = in_exception;
  }
  const uint32_t first = ((wild_pc * 0x9E37u) ^ (site_ra * 0x9E3779B1u)) & (PSX_BAIL_LEDGER_SIZE - 1);
  for (uint32_t k = 0; k < 16; ++k) {
    PsxBailLedgerEntry& e = s_bail_ledger[(first + k) & (PSX_BAIL_LEDGER_SIZE - 1)];
    // A free slot ends the search: entries are cleared only all together, so the pair cannot lie
    // further along. The stack pointers and frame stored here stay those of the pair's first bail.
    if (!e.used) {
      e = PsxBailLedgerEntry{site_ra, wild_pc, site_sp, guest_sp, 1, frame_now(), 1};
      ++s_bail_unique;
      return;
    }
    if (e.site_ra == site_ra && e.wild_pc == wild_pc) {
      ++e.count;
      return;
    }
  }
  // All 16 probed slots belong to other pairs, so the bail is counted on the home slot: the counts
  // still add up to every bail, but this pair is missing from s_bail_unique.
  ++s_bail_ledger[first].count;
}

void psx_bail_ledger_top(uint32_t* site_ra, uint32_t* wild_pc, uint32_t* site_sp, uint32_t* guest_sp,
                         uint64_t* count, uint32_t* unique) {
  const PsxBailLedgerEntry* top = nullptr;
  // Equal counts keep the entry with the lower index, since only a greater one replaces it. An
  // empty ledger yields zeros.
  for (const PsxBailLedgerEntry& e : s_bail_ledger)
    if (e.used && (!top || e.count > top->count)) top = &e;
  const PsxBailLedgerEntry none{};
  const PsxBailLedgerEntry& t = top ? *top : none;
  if (site_ra) *site_ra = t.site_ra;
  if (wild_pc) *wild_pc = t.wild_pc;
  if (site_sp) *site_sp = t.site_sp;
  if (guest_sp) *guest_sp = t.guest_sp;
  if (count) *count = t.count;
  if (unique) *unique = s_bail_unique;
}

void psx_bail_ledger_reset() {
  for (PsxBailLedgerEntry& e : s_bail_ledger) e = PsxBailLedgerEntry{};
  s_bail_unique = 0;
  s_bail_first_latched = 0;
  g_bail_first_site_ra = g_bail_first_wild_pc = g_bail_first_site_sp = g_bail_first_guest_sp = 0;
  g_bail_first_frame = 0;
  g_bail_first_in_exc = 0;
}

// --- Return-address tripwire ---------------------------------------------------

void psx_ra_tripwire(CPUState* ctx, uint32_t prev_ra, uint32_t pc, uint32_t site) {
  // Fires on the change to 1, not on the value: 0x80012340 to 1 latches, while 1 to 1 is ignored
  // because the write lies further back.
  if (g_ra_tw_latched || ctx->gpr[PSX_REG_RA] != 1 || prev_ra == 1) return;
  g_ra_tw_latched = 1;
  g_ra_tw_prev_ra = prev_ra;
  g_ra_tw_pc = pc;
  g_ra_tw_site = site;
  g_ra_tw_frame = frame_now();
  g_ra_tw_in_exc = in_exception;
  g_ra_tw_sp = ctx->gpr[PSX_REG_SP];
}

// Makes the next fail_fast_on read the environment again.
void traps_reset_env_cache_for_test() { s_fail_fast = -1; }
