#include "hand_module.h"

#include <cstring>

#include "core/dirty_ram.h"
#include "core/lockstep.h"
#include "core/memory.h"
#include "core/psx_contract.h"
#include "support/mips_asm.h"

namespace hand {

std::vector<Poll> polls;
std::vector<uint32_t> pc_at_resume;
std::vector<uint64_t> cycles_at_5c4;

void clear_logs() {
  polls.clear();
  pc_at_resume.clear();
  cycles_at_5c4.clear();
}

namespace {

constexpr uint32_t R(uint32_t r) { return 1u << r; }
enum : uint32_t {
  zero = 0, v0 = 2, v1 = 3, a0 = 4, a1 = 5, t0 = 8, t1 = 9, t2 = 10, t3 = 11, s0 = 16, t9 = 25, k0 = 26, sp = 29,
  ra = 31
};

// The poll after a transfer of control, logged for the tests.
void poll(CPUState* c, uint32_t next) {
  polls.push_back({next, c->gpr[t1]});
  psx_check_interrupts_at(c, next);
}

// Game block start: the lockstep verifiers' hook, then a precise slice may
// take the block over.
bool slice(CPUState* c, uint32_t block, uint32_t n) {
  c = ls_at_leader(block, c);
  return g_psx_precise_slice && psx_slice_block_impl(c, block, n, 0);
}

}  // namespace

// ---------------------------------------------------------------------------
// BIOS module. Kernel code runs from RAM 0x500.. and is keyed by its RAM
// address; its resume labels are the KSEG1 ROM addresses of the same
// instructions (RAM 0x548 = ROM 0xBFC1E51C).

// 0x540: jal   0x5C4
// 0x544: addiu a0, zero, 7
// 0x548: addiu v1, v0, 1      <- resume point (return address of the jal)
// 0x54C: jr    s0
// 0x550: nop
void bios_func_00000540(CPUState* c) {
  uint32_t r, target;
  ++g_psx_cyc_bb_defer;
  g_psx_last_fn_entry = 0x540;
  if (c->pc) {
    r = c->pc;
    c->pc = 0;
    switch (r) {
      case 0xBFC1E51C: goto L_548;
      default: break;
    }
  }
  psx_icache_fetch(c, 0x540);
  psx_cyc_step(c, 0);  // jal
  c->gpr[ra] = 0x548;
  psx_cyc_step(c, R(a0));
  c->gpr[a0] = 7;
  c->gpr[ra] = 0x548;
  psx_cyc_batch_flush();
  poll(c, 0x5C4);
  c->pc = 0x5C4;
  goto exit;
L_548:
  pc_at_resume.push_back(c->pc);
  psx_icache_fetch(c, 0x548);
  psx_cyc_step(c, R(v1) | R(v0));
  c->gpr[v1] = c->gpr[v0] + 1;
  psx_cyc_step(c, R(s0));  // jr s0
  psx_icache_fetch(c, 0x550);
  psx_cyc_step(c, 0);  // nop
  psx_cyc_batch_flush();
  target = c->gpr[s0];
  poll(c, target);
  c->pc = target;
exit:
  psx_cyc_bb_defer_end();
}

void bios_func_00000540_cont_BFC1E51C(CPUState* c) {
  c->pc = 0xBFC1E51C;
  bios_func_00000540(c);
}

// 0x5C4: addiu v0, a0, 1
// 0x5C8: jr    ra
// 0x5CC: nop
void bios_func_000005C4(CPUState* c) {
  uint32_t target;
  ++g_psx_cyc_bb_defer;
  g_psx_last_fn_entry = 0x5C4;
  if (c->pc) c->pc = 0;
  cycles_at_5c4.push_back(psx_get_cycle_count());
  psx_icache_fetch(c, 0x5C4);
  psx_cyc_step(c, R(v0) | R(a0));
  c->gpr[v0] = c->gpr[a0] + 1;
  psx_cyc_step(c, R(ra));
  psx_cyc_step(c, 0);
  psx_cyc_batch_flush();
  target = c->gpr[ra];
  poll(c, target);
  c->pc = target;
  psx_cyc_bb_defer_end();
}

// Exception return.
// BFC00300: jr  k0
// BFC00304: rfe
void bios_func_1FC00300(CPUState* c) {
  uint32_t sr, target;
  ++g_psx_cyc_bb_defer;
  g_psx_last_fn_entry = 0x1FC00300;
  if (c->pc) c->pc = 0;
  psx_icache_fetch(c, 0xBFC00300);
  psx_cyc_step(c, R(k0));
  psx_cyc_step(c, 0);
  sr = c->cop0[PSX_COP0_SR];
  c->cop0[PSX_COP0_SR] = (sr & 0xFFFFFFC0u) | ((sr >> 2) & 0xFu);
  psx_rfe_mark_escape();
  psx_cyc_batch_flush();
  target = c->gpr[k0];
  poll(c, target);
  c->pc = target;
  psx_cyc_bb_defer_end();
}

// BFC00400: add t2, t0, t1
// BFC00404: jr  ra
// BFC00408: nop
void bios_func_1FC00400(CPUState* c) {
  int64_t sum;
  uint32_t target;
  ++g_psx_cyc_bb_defer;
  g_psx_last_fn_entry = 0x1FC00400;
  if (c->pc) c->pc = 0;
  psx_icache_fetch(c, 0xBFC00400);
  psx_cyc_step(c, R(t2) | R(t0) | R(t1));
  sum = int64_t(int32_t(c->gpr[t0])) + int64_t(int32_t(c->gpr[t1]));
  if (sum != int64_t(int32_t(sum))) {
    psx_arith_overflow(c);
    goto exit;
  }
  c->gpr[t2] = uint32_t(sum);
  psx_cyc_step(c, R(ra));
  psx_cyc_step(c, 0);
  psx_cyc_batch_flush();
  target = c->gpr[ra];
  poll(c, target);
  c->pc = target;
exit:
  psx_cyc_bb_defer_end();
}

// BFC00500: sw  t1, 2(t0)
// BFC00504: jr  ra
// BFC00508: nop
void bios_func_1FC00500(CPUState* c) {
  uint32_t addr, target;
  ++g_psx_cyc_bb_defer;
  g_psx_last_fn_entry = 0x1FC00500;
  if (c->pc) c->pc = 0;
  psx_icache_fetch(c, 0xBFC00500);
  psx_cyc_step(c, R(t1) | R(t0));
  addr = c->gpr[t0] + 2;
  if (addr & 3) {
    psx_unaligned_access(c, addr, 0xBFC00500);
    goto exit;
  }
  g_debug_last_store_pc = 0xBFC00500;
  c->write32(addr, c->gpr[t1]);
  psx_cyc_step(c, R(ra));
  psx_cyc_step(c, 0);
  psx_cyc_batch_flush();
  target = c->gpr[ra];
  poll(c, target);
  c->pc = target;
exit:
  psx_cyc_bb_defer_end();
}

std::vector<DispatchEntry> bios_rows() {
  return {
      {0x00000540, bios_func_00000540}, {0x00000548, bios_func_00000540_cont_BFC1E51C},
      {0x000005C4, bios_func_000005C4}, {0x1FC00300, bios_func_1FC00300},
      {0x1FC00400, bios_func_1FC00400}, {0x1FC00500, bios_func_1FC00500},
  };
}

// ---------------------------------------------------------------------------
// Game module. Resume points are rows of the game table that carry their own
// address as resume pc.

// 80013000: addu  s0, ra, zero
// 80013004: jal   0x80013100
// 80013008: addiu a0, zero, 5
// 8001300C: addu  ra, s0, zero    <- resume point
// 80013010: jr    ra
// 80013014: nop
void func_80013000(CPUState* c) {
  uint32_t r, target;
  ++g_psx_cyc_bb_defer;
  if (c->pc) {
    r = c->pc;
    c->pc = 0;
    switch (r) {
      case 0x8001300C: goto L_8001300C;
      default: break;
    }
  }
  g_psx_last_fn_entry = 0x80013000;
  if (slice(c, 0x80013000, 3)) goto exit;
  psx_icache_fetch(c, 0x80013000);
  psx_cyc_step(c, R(s0) | R(ra));
  c->gpr[s0] = c->gpr[ra];
  psx_cyc_step(c, 0);  // jal
  c->gpr[ra] = 0x8001300C;
  psx_cyc_step(c, R(a0));
  c->gpr[a0] = 5;
  psx_cyc_batch_flush();
  poll(c, 0x80013100);
  c->pc = 0x80013100;
  goto exit;
L_8001300C:
  if (slice(c, 0x8001300C, 3)) goto exit;
  pc_at_resume.push_back(c->pc);
  psx_icache_fetch(c, 0x8001300C);
  psx_cyc_step(c, R(ra) | R(s0));
  c->gpr[ra] = c->gpr[s0];
  psx_icache_fetch(c, 0x80013010);
  psx_cyc_step(c, R(ra));  // jr ra: the game module reads the target here
  target = c->gpr[ra];
  psx_cyc_step(c, 0);
  psx_cyc_batch_flush();
  poll(c, target);
  c->pc = target;
exit:
  psx_cyc_bb_defer_end();
}

// 80013100: addiu v0, a0, 1
// 80013104: jr    ra
// 80013108: nop
void func_80013100(CPUState* c) {
  uint32_t target;
  ++g_psx_cyc_bb_defer;
  if (c->pc) c->pc = 0;
  g_psx_last_fn_entry = 0x80013100;
  if (slice(c, 0x80013100, 3)) goto exit;
  psx_icache_fetch(c, 0x80013100);
  psx_cyc_step(c, R(v0) | R(a0));
  c->gpr[v0] = c->gpr[a0] + 1;
  psx_cyc_step(c, R(ra));
  target = c->gpr[ra];
  psx_cyc_step(c, 0);
  psx_cyc_batch_flush();
  poll(c, target);
  c->pc = target;
exit:
  psx_cyc_bb_defer_end();
}

// 80013200: addiu t0, zero, 3
// 80013204: addiu t0, t0, -1      <- loop head, resume point
// 80013208: bne   t0, zero, 0x80013204
// 8001320C: addiu t1, t1, 1
// 80013210: jr    ra              <- resume point (not taken)
// 80013214: nop
void func_80013200(CPUState* c) {
  uint32_t r, target;
  bool taken;
  ++g_psx_cyc_bb_defer;
  if (c->pc) {
    r = c->pc;
    c->pc = 0;
    switch (r) {
      case 0x80013204: goto L_80013204;
      case 0x80013210: goto L_80013210;
      default: break;
    }
  }
  g_psx_last_fn_entry = 0x80013200;
  if (slice(c, 0x80013200, 1)) goto exit;
  psx_icache_fetch(c, 0x80013200);
  psx_cyc_step(c, R(t0));
  c->gpr[t0] = 3;
L_80013204:
  if (slice(c, 0x80013204, 3)) goto exit;
  psx_icache_fetch(c, 0x80013204);
  psx_cyc_step(c, R(t0));
  c->gpr[t0] -= 1;
  psx_cyc_step(c, R(t0));  // bne: operands read here
  taken = c->gpr[t0] != 0;
  psx_cyc_step(c, R(t1));
  c->gpr[t1] += 1;
  psx_cyc_batch_flush();
  if (taken) {
    poll(c, 0x80013204);
    goto L_80013204;
  }
  poll(c, 0x80013210);
L_80013210:
  if (slice(c, 0x80013210, 2)) goto exit;
  psx_icache_fetch(c, 0x80013210);
  psx_cyc_step(c, R(ra));
  target = c->gpr[ra];
  psx_cyc_step(c, 0);
  psx_cyc_batch_flush();
  poll(c, target);
  c->pc = target;
exit:
  psx_cyc_bb_defer_end();
}

// 80013300: addiu v0, zero, 1
// 80013304: addiu v1, zero, 2
// (falls through into the function at 80013308)
void func_80013300(CPUState* c) {
  ++g_psx_cyc_bb_defer;
  if (c->pc) c->pc = 0;
  g_psx_last_fn_entry = 0x80013300;
  if (slice(c, 0x80013300, 2)) goto exit;
  psx_icache_fetch(c, 0x80013300);
  psx_cyc_step(c, R(v0));
  c->gpr[v0] = 1;
  psx_cyc_step(c, R(v1));
  c->gpr[v1] = 2;
  if (psx_game_text_native_ok(0x80013308))
    func_80013308(c);
  else
    c->pc = 0x80013308;
exit:
  psx_cyc_bb_defer_end();
}

// 80013308: jr  ra
// 8001330C: nop
void func_80013308(CPUState* c) {
  uint32_t target;
  ++g_psx_cyc_bb_defer;
  if (c->pc) c->pc = 0;
  g_psx_last_fn_entry = 0x80013308;
  if (slice(c, 0x80013308, 2)) goto exit;
  psx_icache_fetch(c, 0x80013308);
  psx_cyc_step(c, R(ra));
  target = c->gpr[ra];
  psx_cyc_step(c, 0);
  psx_cyc_batch_flush();
  poll(c, target);
  c->pc = target;
exit:
  psx_cyc_bb_defer_end();
}

namespace {

// The tail both divide functions share:
// mflo t2 / mfhi t3 / jr ra / nop, at base + 4 ... base + 16.
void div_tail(CPUState* c, uint32_t base) {
  psx_cyc_step(c, R(t2));
  c->gpr[t2] = c->lo;
  psx_muldiv_stall(c);
  psx_cyc_step(c, R(t3));
  c->gpr[t3] = c->hi;
  psx_muldiv_stall(c);
  psx_cyc_step(c, R(ra));
  uint32_t target = c->gpr[ra];
  psx_icache_fetch(c, base + 16);
  psx_cyc_step(c, 0);
  psx_cyc_batch_flush();
  poll(c, target);
  c->pc = target;
}

}  // namespace

// 80013400: div  t0, t1
// 80013404: mflo t2
// 80013408: mfhi t3
// 8001340C: jr   ra
// 80013410: nop
void func_80013400(CPUState* c) {
  int32_t n, d;
  ++g_psx_cyc_bb_defer;
  if (c->pc) c->pc = 0;
  g_psx_last_fn_entry = 0x80013400;
  if (slice(c, 0x80013400, 5)) goto exit;
  psx_icache_fetch(c, 0x80013400);
  psx_cyc_step(c, R(t0) | R(t1));
  n = int32_t(c->gpr[t0]);
  d = int32_t(c->gpr[t1]);
  if (d == 0) {
    c->hi = uint32_t(n);
    c->lo = n >= 0 ? 0xFFFFFFFFu : 1u;
  } else if (n == INT32_MIN && d == -1) {
    c->lo = 0x80000000u;
    c->hi = 0;
  } else {
    c->lo = uint32_t(n / d);
    c->hi = uint32_t(n % d);
  }
  psx_muldiv_set(c, 37);
  div_tail(c, 0x80013400);
exit:
  psx_cyc_bb_defer_end();
}

// 80013420: divu t0, t1
// 80013424: mflo t2
// 80013428: mfhi t3
// 8001342C: jr   ra
// 80013430: nop
void func_80013420(CPUState* c) {
  uint32_t n, d;
  ++g_psx_cyc_bb_defer;
  if (c->pc) c->pc = 0;
  g_psx_last_fn_entry = 0x80013420;
  if (slice(c, 0x80013420, 5)) goto exit;
  psx_icache_fetch(c, 0x80013420);
  psx_cyc_step(c, R(t0) | R(t1));
  n = c->gpr[t0];
  d = c->gpr[t1];
  if (d == 0) {
    c->hi = n;
    c->lo = 0xFFFFFFFFu;
  } else {
    c->lo = n / d;
    c->hi = n % d;
  }
  psx_muldiv_set(c, 37);
  div_tail(c, 0x80013420);
exit:
  psx_cyc_bb_defer_end();
}

// 80013440: sw  t1, 2(t0)     (game code makes no alignment test)
// 80013444: jr  ra
// 80013448: nop
void func_80013440(CPUState* c) {
  uint32_t target;
  ++g_psx_cyc_bb_defer;
  if (c->pc) c->pc = 0;
  g_psx_last_fn_entry = 0x80013440;
  if (slice(c, 0x80013440, 3)) goto exit;
  psx_icache_fetch(c, 0x80013440);
  psx_cyc_step(c, R(t1) | R(t0));
  g_debug_last_store_pc = 0x80013440;
  c->write32(c->gpr[t0] + 2, c->gpr[t1]);
  psx_cyc_step(c, R(ra));
  target = c->gpr[ra];
  psx_cyc_step(c, 0);
  psx_cyc_batch_flush();
  poll(c, target);
  c->pc = target;
exit:
  psx_cyc_bb_defer_end();
}

// 80013500: lw    t0, 0(a1)
// 80013504: addiu v0, t0, 1
// 80013508: sw    v0, 4(a1)
// 8001350C: jr    ra
// 80013510: nop
void func_80013500(CPUState* c) {
  uint32_t target;
  ++g_psx_cyc_bb_defer;
  if (c->pc) c->pc = 0;
  g_psx_last_fn_entry = 0x80013500;
  if (slice(c, 0x80013500, 5)) goto exit;
  psx_icache_fetch(c, 0x80013500);
  c->gpr[t0] = psx_cyc_load_word(c, c->gpr[a1], int(t0), R(a1));
  psx_cyc_step(c, R(v0) | R(t0));
  c->gpr[v0] = c->gpr[t0] + 1;
  psx_cyc_step(c, R(v0) | R(a1));
  g_debug_last_store_pc = 0x80013508;
  c->write32(c->gpr[a1] + 4, c->gpr[v0]);
  psx_cyc_step(c, R(ra));
  target = c->gpr[ra];
  psx_icache_fetch(c, 0x80013510);
  psx_cyc_step(c, 0);
  psx_cyc_batch_flush();
  poll(c, target);
  c->pc = target;
exit:
  psx_cyc_bb_defer_end();
}

// 80013520: addiu v0, a0, 1
// 80013524: addiu v1, a0, 2
// 80013528: jr    ra
// 8001352C: nop
// Translated wrongly on purpose: v1 gets a0 + 3.
void func_80013520(CPUState* c) {
  uint32_t target;
  ++g_psx_cyc_bb_defer;
  if (c->pc) c->pc = 0;
  g_psx_last_fn_entry = 0x80013520;
  if (slice(c, 0x80013520, 4)) goto exit;
  psx_icache_fetch(c, 0x80013520);
  psx_cyc_step(c, R(v0) | R(a0));
  c->gpr[v0] = c->gpr[a0] + 1;
  psx_cyc_step(c, R(v1) | R(a0));
  c->gpr[v1] = c->gpr[a0] + 3;
  psx_cyc_step(c, R(ra));
  target = c->gpr[ra];
  psx_cyc_step(c, 0);
  psx_cyc_batch_flush();
  poll(c, target);
  c->pc = target;
exit:
  psx_cyc_bb_defer_end();
}

// 80013540: addiu v0, a0, 1
// 80013544: sw    v0, 0(a1)
// 80013548: jr    ra
// 8001354C: nop
// Translated wrongly on purpose: stores a0 + 2.
void func_80013540(CPUState* c) {
  uint32_t target;
  ++g_psx_cyc_bb_defer;
  if (c->pc) c->pc = 0;
  g_psx_last_fn_entry = 0x80013540;
  if (slice(c, 0x80013540, 4)) goto exit;
  psx_icache_fetch(c, 0x80013540);
  psx_cyc_step(c, R(v0) | R(a0));
  c->gpr[v0] = c->gpr[a0] + 1;
  psx_cyc_step(c, R(v0) | R(a1));
  g_debug_last_store_pc = 0x80013544;
  c->write32(c->gpr[a1], c->gpr[a0] + 2);
  psx_cyc_step(c, R(ra));
  target = c->gpr[ra];
  psx_cyc_step(c, 0);
  psx_cyc_batch_flush();
  poll(c, target);
  c->pc = target;
exit:
  psx_cyc_bb_defer_end();
}

// 80013560: addiu v0, a0, 1
// 80013564: jr    t9
// 80013568: nop
// Translated wrongly on purpose: returns to ra.
void func_80013560(CPUState* c) {
  uint32_t target;
  ++g_psx_cyc_bb_defer;
  if (c->pc) c->pc = 0;
  g_psx_last_fn_entry = 0x80013560;
  if (slice(c, 0x80013560, 3)) goto exit;
  psx_icache_fetch(c, 0x80013560);
  psx_cyc_step(c, R(v0) | R(a0));
  c->gpr[v0] = c->gpr[a0] + 1;
  psx_cyc_step(c, R(ra));
  target = c->gpr[ra];
  psx_cyc_step(c, 0);
  psx_cyc_batch_flush();
  poll(c, target);
  c->pc = target;
exit:
  psx_cyc_bb_defer_end();
}

std::vector<uint32_t> lockstep_code(uint32_t addr) {
  switch (addr) {
    case 0x80013500: return {mips::lw(mips::t0, 0, mips::a1), mips::addiu(mips::v0, mips::t0, 1), mips::sw(mips::v0, 4, mips::a1), mips::jr(mips::ra), mips::nop()};
    case 0x80013520: return {mips::addiu(mips::v0, mips::a0, 1), mips::addiu(mips::v1, mips::a0, 2), mips::jr(mips::ra), mips::nop()};
    case 0x80013540: return {mips::addiu(mips::v0, mips::a0, 1), mips::sw(mips::v0, 0, mips::a1), mips::jr(mips::ra), mips::nop()};
    case 0x80013560: return {mips::addiu(mips::v0, mips::a0, 1), mips::jr(mips::t9), mips::nop()};
    default: return {};
  }
}

// The video library's vertical-blank query at 80013A00, for a negative a0
// the path the native re-run reproduces; for other arguments it returns 0
// at once through the same epilogue.
int vsync_translated_runs = 0;

std::vector<uint32_t> vsync_query_code() {
  std::vector<uint32_t> w(0x148 / 4, mips::nop());
  auto at = [&](uint32_t off, uint32_t word) { w[off / 4] = word; };
  at(0x00, mips::lui(mips::v0, 0x8009));
  at(0x04, mips::lw(mips::v0, int16_t(kVsyncGpustatPtr & 0xFFFF), mips::v0));
  at(0x08, mips::lui(mips::v1, 0x8009));
  at(0x0C, mips::lw(mips::v1, int16_t(kVsyncTimer1Ptr & 0xFFFF), mips::v1));
  at(0x10, mips::addiu(mips::sp, mips::sp, -32));
  at(0x14, mips::sw(mips::ra, 24, mips::sp));
  at(0x18, mips::sw(mips::s1, 20, mips::sp));
  at(0x1C, mips::sw(mips::s0, 16, mips::sp));
  at(0x20, mips::lw(mips::s0, 0, mips::v0));
  at(0x24, mips::lw(mips::v0, 0, mips::v1));
  at(0x28, mips::lui(mips::v1, 0x8009));
  at(0x2C, mips::lw(mips::v1, int16_t(kVsyncTimer1Cache & 0xFFFF), mips::v1));
  at(0x30, mips::nop());
  at(0x34, mips::subu(mips::v0, mips::v0, mips::v1));
  at(0x38, mips::bgez(mips::a0, (0x50 - 0x3C) / 4));
  at(0x3C, mips::andi(mips::s1, mips::v0, 0xFFFF));
  at(0x40, mips::lui(mips::v0, 0x8009));
  at(0x44, mips::lw(mips::v0, int16_t(kVsyncCounter & 0xFFFF), mips::v0));
  at(0x48, mips::j(kVsyncFunc + 0x130));
  at(0x4C, mips::nop());
  at(0x50, mips::addu(mips::v0, mips::zero, mips::zero));  // a0 >= 0: return 0
  at(0x54, mips::j(kVsyncFunc + 0x130));
  at(0x58, mips::nop());
  at(0x130, mips::lw(mips::ra, 24, mips::sp));
  at(0x134, mips::lw(mips::s1, 20, mips::sp));
  at(0x138, mips::lw(mips::s0, 16, mips::sp));
  at(0x13C, mips::addiu(mips::sp, mips::sp, 32));
  at(0x140, mips::jr(mips::ra));
  at(0x144, mips::nop());
  return w;
}

// 80013A00: the query as the translator would leave it, reduced to what the
// tests watch: it counts its runs and takes the path for a0 >= 0 (v0 = 0,
// the epilogue restores nothing it did not save).
void func_80013A00(CPUState* c) {
  uint32_t target;
  ++g_psx_cyc_bb_defer;
  if (c->pc) c->pc = 0;
  g_psx_last_fn_entry = 0x80013A00;
  ++vsync_translated_runs;
  psx_icache_fetch(c, 0x80013A00);
  psx_cyc_step(c, 0);
  c->gpr[v0] = 0;
  psx_cyc_step(c, R(ra));
  target = c->gpr[ra];
  psx_cyc_step(c, 0);
  psx_cyc_batch_flush();
  poll(c, target);
  c->pc = target;
  psx_cyc_bb_defer_end();
}

void install_code(uint32_t addr, const std::vector<uint32_t>& words) {
  static std::vector<uint8_t> ref;
  uint8_t* ram = memory_get_ram_ptr();
  std::memcpy(ram + (addr & 0x1FFFFFu), words.data(), words.size() * 4);
  ref.assign(ram + kGameTextLo, ram + kGameTextHi);
  dirty_ram_register_text_image(kGameTextLo, ref.data(), kGameTextHi - kGameTextLo);
}

std::vector<GameDispatchEntry> game_rows() {
  return {
      {0x80013000, 0, 0, 1, func_80013000},
      {0x8001300C, 0x8001300C, 0, 1, func_80013000},
      {0x80013100, 0, 1, 1, func_80013100},
      {0x80013200, 0, 2, 1, func_80013200},
      {0x80013204, 0x80013204, 2, 1, func_80013200},
      {0x80013210, 0x80013210, 2, 1, func_80013200},
      {0x80013300, 0, 3, 1, func_80013300},
      {0x80013308, 0, 4, 1, func_80013308},
      {0x80013400, 0, 5, 1, func_80013400},
      {0x80013420, 0, 6, 1, func_80013420},
      {0x80013440, 0, 7, 1, func_80013440},
      {0x80013500, 0, 8, 1, func_80013500},
      {0x80013520, 0, 9, 1, func_80013520},
      {0x80013540, 0, 10, 1, func_80013540},
      {0x80013560, 0, 11, 1, func_80013560},
      {0x80013A00, 0, 12, 1, func_80013A00},
  };
}

std::vector<GameCodeRange> game_ranges() {
  return {
      {0x80013000, 0x18}, {0x80013100, 0x0C}, {0x80013200, 0x18}, {0x80013300, 0x08},
      {0x80013308, 0x08}, {0x80013400, 0x14}, {0x80013420, 0x14}, {0x80013440, 0x0C},
      {0x80013500, 0x14}, {0x80013520, 0x10}, {0x80013540, 0x10}, {0x80013560, 0x0C}, {0x80013A00, 0x148},
  };
}

}  // namespace hand
