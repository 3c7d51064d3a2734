// Exception delivery, the guest-thread scheduler on both back ends, and the
// guest system calls, driven by hand-written translated functions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/cpu_state.h"
#include "core/interrupts.h"
#include "core/lockstep.h"
#include "core/psx_cycles.h"
#include "core/psx_exception.h"
#include "core/psx_scheduler.h"
#include "debug/debug_thread_trace.h"
#include "devices/dma.h"
#include "dispatch_fixture.h"
#include "overlay/data_shards.h"
#include "support/temp_dir.h"

namespace {

using kvtest::DispatchTest;

// The kinds of the restore ring's entries after seq0, oldest first, read
// through the ring's exporter.
std::vector<unsigned> restore_kinds_after(uint64_t seq0) {
  std::vector<unsigned> kinds;
  // The exporter writes to a FILE, so a temporary one is filled, rewound and read back as text. If
  // none can be made the list is empty.
  FILE* f = std::tmpfile();
  if (!f) return kinds;
  debug_server_freeze_dump_restore_trace_json(f, 65536);
  std::rewind(f);
  std::string text;
  for (int ch; (ch = std::fgetc(f)) != EOF;) text += char(ch);
  std::fclose(f);
  // Stepping one character past a match keeps the next search from finding the same entry again.
  for (size_t at = 0; (at = text.find("{\"seq\":", at)) != std::string::npos; ++at) {
    unsigned long long seq = 0;
    unsigned kind = 0;
    if (std::sscanf(text.c_str() + at, "{\"seq\":%llu,\"kind\":%u", &seq, &kind) == 2 && seq >= seq0)
      kinds.push_back(kind);
  }
  return kinds;
}
// The count doubles as the sequence number of the next entry. This holds while numbering starts at
// 0 and the ring has not yet dropped an entry.
uint64_t restore_ring_total() { return restore_kinds_after(0).size(); }

constexpr uint32_t kResume = 0x80010000;
constexpr uint32_t kHandler = 0x80001000;  // LUI k0, 0x8000 / ADDIU k0, k0, 0x1000

// ---------------------------------------------------------------------------
// Delivery.

struct Seen {
  // The registers as they stood on entry to the handler, before it changed any of them.
  uint32_t epc, sr, cause, k0;
};
std::vector<Seen> g_seen;
// With g_ack false the handler leaves I_STAT as it is. Otherwise it clears just the bits in
// g_ack_bits, so a case can leave one source pending.
bool g_ack = true;
uint32_t g_ack_bits = ~0u;

// The interrupt handler: records what it sees, clobbers registers,
// acknowledges I_STAT, then rfe / jr k0 (k0 = EPC).
void irq_handler(CPUState* c) {
  g_seen.push_back({c->cop0[PSX_COP0_EPC], c->cop0[PSX_COP0_SR], c->cop0[PSX_COP0_CAUSE], c->gpr[26]});
  // These junk values must not survive the delivery. The tests compare the registers afterwards
  // with those of the interrupted code.
  c->gpr[8] = 0xDEAD0008;  // t0
  c->gpr[2] = 0xDEAD0002;  // v0
  c->hi = 0x1111;
  if (g_ack) {
    i_stat &= ~g_ack_bits;
    // I_STAT was changed directly, so the pending bit in CAUSE has to be brought in line with it
    // by hand.
    psx_irq_refresh_cause_ip2();
  }
  uint32_t& sr = c->cop0[PSX_COP0_SR];
  // The rfe step: bits 2 to 5 move down to bits 0 to 3, and bits 4 and 5 become 0. An SR of 0x404
  // becomes 0x401, which turns interrupts on again.
  sr = (sr & ~0x3Fu) | ((sr >> 2) & 0x0Fu);
  // Marks the coming jump to the EPC as a return from the exception, so the delivery unwinds to
  // the interrupted caller and does not dispatch the code at that address.
  psx_rfe_mark_escape();
  c->pc = c->cop0[PSX_COP0_EPC];
}

// Counts runs of the code at the resume address. It must stay 0, as the interrupted host code goes
// on by itself once the delivery returns.
int g_resume_runs = 0;
void resume_code(CPUState* c) {
  ++g_resume_runs;
  c->pc = 0;
}

// A handler that performs a guest context restore to 0x80002000 first.
void restoring_handler(CPUState* c) {
  // The pc is set before the escape because that is where the handler restarts. Inside a handler
  // the escape does not come back, so reaching the line after it is a failure.
  c->pc = 0x80002000;
  psx_restore_state_escape();
  ADD_FAILURE() << "the restore escape returned";
}
void restored_code(CPUState* c) { irq_handler(c); }
// A handler that leaves through the exception long jump.
void longjmp_handler(CPUState* c) {
  // The handler does its full work first, including the acknowledge and the rfe step. Only the way
  // out differs.
  irq_handler(c);
  psx_exception_longjmp();
}

class DeliveryTest : public DispatchTest {
 protected:
  void SetUp() override {
    DispatchTest::SetUp();
    g_seen.clear();
    g_ack = true;
    g_ack_bits = ~0u;
    g_resume_runs = 0;
    // The two instructions at the RAM exception vector. LUI loads 0x80000000 and ADDIU adds its
    // low half, so 0x275A1000 leads to 0x80001000. Tests pick another handler by changing that low
    // half: 0x275A3000 leads to 0x80003000.
    ctx.write32(0x80000080, 0x3C1A8000u);
    ctx.write32(0x80000084, 0x275A1000u);
    // The rows are keyed by physical address, without the segment bits, so the handler at
    // 0x80001000 is listed as 0x1000.
    use_bios_rows({{0x1000, irq_handler}, {0x2000, restored_code}, {0x3000, restoring_handler},
                   {0x4000, longjmp_handler}, {0x10000, resume_code}});
  }
  void TearDown() override {
    // Clears the interrupt state, among it the cooldown, which would otherwise carry over into the
    // next case.
    interrupts_init();
    g_ls_suppress_record = 0;
    DispatchTest::TearDown();
  }
  void deliver(uint32_t stat, uint32_t resume = kResume) {
    // Status and mask get the same bits, so whatever is raised is also enabled. SR 0x401 sets the
    // global enable, bit 0, and the hardware interrupt line, bit 10; a delivery needs both.
    i_stat = i_mask = stat;
    ctx.cop0[PSX_COP0_SR] = 0x401;
    psx_check_interrupts_at(&ctx, resume);
  }
};

TEST_F(DeliveryTest, AcknowledgingHandlerReturnsThroughRfe) {
  // A different value in each register shows up a missing restore as well as a swapped one. The
  // stack pointer then gets a usable address.
  for (uint32_t n = 1; n < 32; ++n) ctx.gpr[n] = 0x100 + n;
  ctx.gpr[PSX_REG_SP] = kvtest::kSp;
  ctx.hi = 0x77;
  const uint64_t epoch = psx_exception_setjmp_epoch();
  deliver(4);
  ASSERT_EQ(g_seen.size(), 1u) << "one delivery";
  EXPECT_EQ(g_seen[0].epc, kResume);
  EXPECT_EQ(g_seen[0].k0, kHandler) << "the vector's LUI/ADDIU pair loaded k0";
  EXPECT_EQ(g_seen[0].cause & 0x7Cu, 0u) << "exception code 0";
  EXPECT_EQ(g_seen[0].sr & 0x3Fu, 0x04u) << "interrupts off, previous state pushed";
  EXPECT_EQ(g_resume_runs, 0) << "the RFE escape unwinds instead of jumping to the EPC";
  EXPECT_EQ(psx_exception_setjmp_epoch(), epoch + 1);
  EXPECT_EQ(ctx.gpr[8], 0x108u) << "interrupted registers restored";
  EXPECT_EQ(ctx.gpr[2], 0x102u);
  EXPECT_EQ(ctx.hi, 0x77u);
  EXPECT_EQ(ctx.cop0[PSX_COP0_SR] & 0x3Fu, 0x01u);
  EXPECT_EQ(in_exception, 0);
  EXPECT_EQ(exception_nest_depth, 0);
  EXPECT_EQ(post_exception_cooldown_until, psx_get_cycle_count() + 128);
  // The sequence number counts the records written, so the newest one sits at seq - 1, modulo the
  // ring's size.
  const PsxIrqCtxRecord& r = g_irqctx_ring[(g_irqctx_seq - 1) % PSX_IRQCTX_RING_SIZE];
  EXPECT_EQ(r.epc, kResume);
  EXPECT_EQ(r.restored, 1u);
  EXPECT_EQ(r.reason, 1u);
  EXPECT_EQ(r.v0_exit, 0xDEAD0002u);
  EXPECT_EQ(r.v0_saved, 0x102u);
}

// The wait after a delivery depends on what the handler left behind: 8192 cycles if nothing was
// acknowledged, 128 if it was, and none when the serial port, bit 7, was among the sources. In the
// last case 0x84 with ack bits 4 leaves 0x80 pending.
TEST_F(DeliveryTest, Cooldowns) {
  struct Case {
    const char* name;
    uint32_t stat;
    bool ack;
    uint32_t ack_bits;
    uint64_t cooldown;  // ~0 = none
  } cases[] = {
      {"nothing acknowledged", 4, false, 0, 8192},
      {"acknowledged", 4, true, ~0u, 128},
      {"serial port acknowledged", 0x80, true, ~0u, ~0ull},
      {"serial port still pending", 0x84, true, 4, ~0ull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets the cooldown of the case before. The serial cases expect exactly 0, so an old value
    // would make them fail.
    interrupts_init();
    g_ack = c.ack;
    g_ack_bits = c.ack_bits;
    deliver(c.stat);
    if (c.cooldown == ~0ull)
      EXPECT_EQ(post_exception_cooldown_until, 0u);
    else
      EXPECT_EQ(post_exception_cooldown_until, psx_get_cycle_count() + c.cooldown);
  }
}

// A resume pc is used as EPC only if it is word-aligned and lies in the BIOS ROM or the first 2
// MiB of RAM. Any other is replaced by the sentinel address, and g_exception_real_epc follows the
// same choice.
TEST_F(DeliveryTest, ResumePcChoice) {
  struct Case {
    uint32_t resume;
    uint32_t epc;
  } cases[] = {
      {0x80010000, 0x80010000},
      {0xBFC00180, 0xBFC00180},                 // BIOS ROM through KSEG1
      {0x80200000, PSX_EXCEPTION_SENTINEL},     // beyond the first 2 MiB
      {0x80010002, PSX_EXCEPTION_SENTINEL},     // not word-aligned
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resume);
    interrupts_init();
    g_seen.clear();
    // A value other than 0 makes it visible whether the delivery wrote its NOP here. With a usable
    // resume pc the word must stay as it was.
    ctx.write32(PSX_EXCEPTION_SENTINEL, 0x12345678);
    deliver(4, c.resume);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].epc, c.epc);
    EXPECT_EQ(g_exception_real_epc, c.epc);
    if (c.epc == PSX_EXCEPTION_SENTINEL)
      EXPECT_EQ(ctx.read32(PSX_EXCEPTION_SENTINEL), 0u) << "the sentinel word is a NOP";
    else
      EXPECT_EQ(ctx.read32(PSX_EXCEPTION_SENTINEL), 0x12345678u);
  }
}

// The handler address is decoded from the vector's words, and k0 is loaded only if the second one
// names it as destination: 0x24001000 names register 0. SR 0x400401 has bit 22 set, which moves
// the vector into the BIOS ROM at 0x1FC00180.
TEST_F(DeliveryTest, HandlerLookup) {
  struct Case {
    const char* name;
    uint32_t sr;
    uint32_t w1;
    uint32_t handler_key;
    bool k0_written;
  } cases[] = {
      {"vector pair", 0x401, 0x275A1000u, 0x1000, true},
      {"negative low half", 0x401, 0x275A2000u, 0x2000, true},
      {"no destination register", 0x401, 0x24001000u, 0x1000, false},
      {"BEV set", 0x400401, 0x275A1000u, 0x1FC00180, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    interrupts_init();
    ctx.write32(0x80000084, c.w1);
    use_bios_rows({{0x1000, irq_handler}, {0x2000, irq_handler}, {0x1FC00180, irq_handler}});
    g_seen.clear();
    // A marker the vector pair cannot produce. If the handler still sees it, the lookup did not
    // write k0.
    ctx.gpr[26] = 0x5555;
    i_stat = i_mask = 4;
    ctx.cop0[PSX_COP0_SR] = c.sr;
    psx_check_interrupts_at(&ctx, kResume);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].k0 != 0x5555u, c.k0_written);
  }
}

TEST_F(DeliveryTest, RestoreEscapeRestartsTheHandlerAtTheRestoredPc) {
  ctx.write32(0x80000084, 0x275A3000u);  // handler 0x80003000
  deliver(4);
  ASSERT_EQ(g_seen.size(), 1u) << "the restored code ran and left by its RFE";
  const PsxIrqCtxRecord& r = g_irqctx_ring[(g_irqctx_seq - 1) % PSX_IRQCTX_RING_SIZE];
  EXPECT_EQ(r.restores, 1u);
  EXPECT_EQ(in_exception, 0);
  EXPECT_EQ(psx_restore_state_escape(), 0) << "outside a handler nothing happens";
}

// The delivery record notes whether the drive's DMA (channel 3) is moving a
// sector: started with no data ready in the drive it stays active.
TEST_F(DeliveryTest, RecordNotesTheDrivesDmaInProgress) {
  dma_init();
  struct Case {
    const char* name;
    bool start;
    uint32_t cd_dma;
  } cases[] = {{"no transfer", false, 0}, {"a sector transfer in progress", true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.start) {
      dma_write(0x1F8010F0, 0x8u << 12);       // DPCR: channel 3 enabled
      dma_write(0x1F8010B0, 0x00100000);       // MADR
      // The low half counts 512 words of 4 bytes, the high half one block, which gives the 2048
      // bytes.
      dma_write(0x1F8010B4, 0x00010000 | 512);  // BCR: one 2048-byte sector
      dma_write(0x1F8010B8, 0x11000000);       // CHCR: to RAM, start
    }
    ASSERT_EQ(dma_cdrom_transfer_active(), c.start ? 1 : 0);
    g_seen.clear();
    deliver(4);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_irqctx_ring[(g_irqctx_seq - 1) % PSX_IRQCTX_RING_SIZE].cd_dma, c.cd_dma);
    interrupts_init();
  }
  // The second case leaves channel 3 active, as no data ever arrives. The reset keeps that
  // transfer from reaching the next test.
  dma_init();
}

TEST_F(DeliveryTest, EscapesReachTheDebugServersRestoreRing) {
  struct Case {
    const char* name;
    uint32_t vector_w1;
    std::vector<unsigned> kinds;
  } cases[] = {
      // RFE escape from the handler: the resumed buffer only.
      {"rfe escape", 0x275A1000u, {4}},
      // A guest context restore: its escape, the dispatch again, then the
      // restored code's RFE escape.
      {"restore escape", 0x275A3000u, {1, 3, 4}},
      // The exception long jump: its own event, then the resumed buffer.
      {"exception long jump", 0x275A4000u, {2, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ctx.write32(0x80000084, c.vector_w1);
    g_seen.clear();
    // The ring is shared by all cases, so its position is taken just before the delivery and only
    // entries from there on are compared.
    const uint64_t seq0 = restore_ring_total();
    deliver(4);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(restore_kinds_after(seq0), c.kinds);
    interrupts_init();
  }
}

// The restore mode takes 0 to 3, and anything else, trailing characters included, gives -1. The
// other two switches are on by default and go off only for a numeric zero, so the word "off"
// leaves the first of them on.
TEST(ExceptionSwitches, Parsing) {
  struct {
    const char* v;
    int mode;
  } modes[] = {{nullptr, -1}, {"", -1}, {"0", 0}, {"3", 3}, {"-1", -1}, {"7", -1}, {"2x", -1}};
  for (auto& c : modes) EXPECT_EQ(psx_exc_parse_restore_mode(c.v), c.mode) << (c.v ? c.v : "(unset)");
  struct {
    const char* v;
    int on;
  } defer[] = {{nullptr, 1}, {"", 1}, {"0", 0}, {"00", 0}, {"1", 1}, {"off", 1}};
  for (auto& c : defer) EXPECT_EQ(psx_exc_parse_defer_switch(c.v), c.on) << (c.v ? c.v : "(unset)");
  EXPECT_EQ(psx_exc_parse_clear_latch(nullptr), 1);
  EXPECT_EQ(psx_exc_parse_clear_latch("0"), 0);
  EXPECT_EQ(psx_exc_parse_clear_latch("5"), 1);
}

// Mode 0 restores only through the sentinel. Mode 1 goes by the pc the handler returned to, and
// mode 2 by the thread being the same. Mode 3 restores the same thread for reason 2 even where the
// pc differs, but not for reason 0.
TEST(ExceptionRestoreDecision, Table) {
  constexpr uint32_t S = PSX_EXCEPTION_SENTINEL;
  struct Case {
    const char* name;
    // In mode 1 the two addresses are compared without their segment bits: 0x80010000 and
    // 0xA0010000 count as the same place. A pair of zeros does not count as a return.
    PsxRestoreInput in;
    int restored, same_thr, resume_at;
  } cases[] = {
      {"sentinel, not escaped", {1, 3, 0, S, 0, 0x100, 0x100}, 1, 0, 0},
      {"sentinel escaped, same thread", {1, 3, 1, S, S, 0x100, 0x100}, 1, 1, 1},
      {"sentinel RFE, same thread, mode 0", {0, 1, 1, S, S, 0x100, 0x100}, 1, 1, 1},
      {"sentinel RFE, other thread, mode 1 returned", {1, 1, 1, S, S, 0x100, 0x1C0}, 1, 1, 0},
      {"mode 0 never restores", {0, 1, 1, kResume, kResume, 0x100, 0x100}, 0, 0, 0},
      {"mode 1 returned", {1, 1, 1, kResume, kResume | 0xA0000000u, 0, 0}, 1, 1, 0},
      {"mode 1 not returned", {1, 1, 1, kResume, 0x80020000, 0, 0}, 0, 0, 0},
      {"mode 1 epc cleared", {1, 1, 1, 0, 0, 0, 0}, 0, 0, 0},
      {"mode 2 other thread", {2, 1, 1, kResume, kResume, 0x100, 0x1C0}, 0, 0, 0},
      {"mode 2 same thread", {2, 1, 1, kResume, kResume, 0x100, 0x100}, 1, 1, 0},
      {"mode 3 reason 2 same thread", {3, 2, 1, kResume, 0x80020000, 0x100, 0x100}, 1, 1, 0},
      {"mode 3 reason 0", {3, 0, 0, kResume, kResume, 0x100, 0x100}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PsxRestoreOutcome o = psx_exc_restore_decision(c.in);
    EXPECT_EQ(o.restored, c.restored);
    EXPECT_EQ(o.same_thr, c.same_thr);
    EXPECT_EQ(o.resume_at, c.resume_at);
  }
}

// ---------------------------------------------------------------------------
// Threads: two guest threads A and B in the kernel's table, switching back
// and forth. Each function logs its name and s0, which each thread keeps.

constexpr uint32_t kPcb = 0x80000200;
constexpr uint32_t kTable = 0x80100000;
constexpr uint32_t kTcbA = kTable;
// The second block of the table, directly after A's. ChangeThread accepts only addresses on such a
// block boundary.
constexpr uint32_t kTcbB = kTable + PSX_TCB_SIZE;

std::vector<std::string> g_trace;

// An entry such as "B1:2" shows which step ran and which s0 it saw, so one comparison covers both
// the order of the switches and the saved registers.
void log_step(CPUState* c, const char* name) { g_trace.push_back(std::string(name) + ":" + std::to_string(c->gpr[16])); }

// SYSCALL ChangeThread(target) then jr ra.
void change_thread(CPUState* c, uint32_t target, uint32_t ra, uint32_t pc) {
  // a0 selects the call and a1 names the target's control block. The thread later goes on at ra,
  // not at the pc of the SYSCALL.
  c->gpr[4] = 3;
  c->gpr[5] = target;
  c->gpr[31] = ra;
  c->pc = pc;
  // A result other than 0 means that control has moved elsewhere and the pc is already set, so
  // this function must leave it alone. On 0 it returns to ra like ordinary code.
  if (psx_syscall(c, 0)) return;
  c->pc = c->gpr[31];
}

// 0xBFC00000: set up the kernel's thread table, make A current, jump to A.
void reset_fn(CPUState* c) {
  c->write32(0x108, kPcb);
  c->write32(kPcb, kTcbA);
  c->write32(0x110, kTable);
  c->write32(0x114, 4 * PSX_TCB_SIZE);
  // A is the running thread, so its block needs no more than the in-use status; the rest is filled
  // in when A first switches away. B has not run yet, so its pc, stack, s0 and SR must be prepared
  // here.
  c->write32(kTcbA, PSX_TCB_STATUS_IN_USE);
  c->write32(kTcbB, PSX_TCB_STATUS_IN_USE);
  c->write32(kTcbB + PSX_TCB_OFF_PC, 0xBFC03000);
  c->write32(kTcbB + psx_tcb_reg_offset(29), 0x801F0000);
  c->write32(kTcbB + psx_tcb_reg_offset(16), 2);
  // SR is stored in its pushed form, as after an exception. Restoring the thread pops 0x404 to
  // 0x401.
  c->write32(kTcbB + PSX_TCB_OFF_SR, 0x404);
  c->gpr[16] = 1;
  c->pc = 0xBFC02000;
}
void a1(CPUState* c) {
  log_step(c, "A1");
  // The return address 0xBFC02100 is the entry of a2, so A's next step runs only when another
  // thread switches back to it.
  change_thread(c, kTcbB, 0xBFC02100, 0xBFC02008);
}
void a2(CPUState* c) {
  log_step(c, "A2");
  change_thread(c, kTcbB, 0xBFC02200, 0xBFC02108);
}
void a3(CPUState* c) {
  log_step(c, "A3");
  c->pc = 0;
}
void b1(CPUState* c) {
  log_step(c, "B1");
  // Changes s0 from the prepared 2 to 3. The later "B2:3" then proves that the switch saved B's
  // live register and did not reload the first value.
  c->gpr[16] = 3;
  change_thread(c, kTcbA, 0xBFC03100, 0xBFC03008);
}
void b2(CPUState* c) {
  log_step(c, "B2");
  c->pc = 0;  // B's top-level code returns
}

class ThreadTest : public DispatchTest {
 protected:
  void SetUp() override {
    DispatchTest::SetUp();
    g_trace.clear();
    g_sched_return_tcb = 0;
    ctx.write32(0x108, 0);  // no thread table until reset_fn makes one (RAM outlives a case)
    use_bios_rows({{0x1FC00000, reset_fn},
                   {0x1FC02000, a1},
                   {0x1FC02100, a2},
                   {0x1FC02200, a3},
                   {0x1FC03000, b1},
                   {0x1FC03100, b2}});
  }
  void TearDown() override {
    // Drops the host fibers and puts the deterministic back end back, since cases of this fixture
    // change the setting for the whole process.
    psx_scheduler_reset_fibers();
    psx_hle_scheduler_set_default(1);
    DispatchTest::TearDown();
  }
};

TEST_F(ThreadTest, ChangeThreadBackAndForthOnBothBackEnds) {
  // The environment variable overrides the default set below, so the loop could not reach both
  // back ends.
  if (std::getenv("PSX_HLE_SCHEDULER")) GTEST_SKIP() << "PSX_HLE_SCHEDULER fixes the back end";
  for (int deterministic : {1, 0}) {
    SCOPED_TRACE(deterministic ? "deterministic" : "host fibers");
    g_trace.clear();
    psx_scheduler_reset_fibers();
    psx_hle_scheduler_set_default(deterministic);
    ASSERT_EQ(psx_hle_scheduler_enabled(), deterministic);
    // The previous round left a thread table in RAM. Without this the scheduler would find it
    // before reset_fn has built a new one.
    ctx.write32(0x108, 0);
    ctx.pc = 0xBFC00000;
    EXPECT_EQ(psx_scheduler_run(&ctx), 3);
    EXPECT_EQ(g_trace, (std::vector<std::string>{"A1:1", "B1:2", "A2:1", "B2:3", "A3:1"}));
    EXPECT_EQ(psx_sched_current_tcb(&ctx), kTcbA);
    EXPECT_EQ(g_in_scheduler_run, 0);
    // A switched away twice, and the block holds the later switch, made by a2 with the address of
    // a3 as ra.
    EXPECT_EQ(ctx.read32(kTcbA + PSX_TCB_OFF_PC), 0xBFC02200u) << "A saved with ra as its resume pc";
  }
}

// On the host-fiber back end a ChangeThread spoils an armed data-shard
// capture, even one that then switches nowhere (the target is the current
// thread).
TEST_F(ThreadTest, HostFiberChangeThreadSpoilsADataShardCapture) {
  kvtest::TempDir dir;
  ds_reset_for_test();
  ds_init(dir.path().c_str(), "GAME");
  ds_set_enabled(1);
  psx_hle_scheduler_set_default(0);
  // Called directly, only to build the thread table and make A current. The registers for the
  // captured function are set after it, because it also changes the CPU state.
  reset_fn(&ctx);
  ctx.gpr[29] = 0x801FFF00u;
  ctx.gpr[31] = 0x80013000u;
  ASSERT_EQ(psx_datashard_enter(&ctx, 0x80012000u), 0);
  // The target is the current thread, so no switch takes place, yet the capture must be counted as
  // spoiled.
  change_thread(&ctx, kTcbA, 0xBFC02100, 0xBFC02008);
  char stats[1024];
  ds_stats_json(stats, sizeof stats);
  EXPECT_NE(std::string(stats).find("\"poison_thread\":1"), std::string::npos) << stats;
  ds_reset_for_test();
}

TEST_F(ThreadTest, SchedulerReturnsWhenTheTopLevelDispatchEnds) {
  // Replaces the fixture's rows, so no thread table is built. The scheduler must cope with a
  // single plain dispatch, and s0 still has its 0.
  use_bios_rows({{0x1FC00000, a3}});
  ctx.pc = 0xBFC00000;
  EXPECT_EQ(psx_scheduler_run(&ctx), 3);
  EXPECT_EQ(g_trace, (std::vector<std::string>{"A3:0"}));
}

// An interrupt handler that makes B current and returns through its RFE.
void switching_handler(CPUState* c) {
  // The interrupted state belongs to A, but the current thread on return is B. The delivery has to
  // notice this and pass control to the scheduler instead of going back into A's host code.
  psx_sched_set_current_tcb(c, kTcbB);
  uint32_t& sr = c->cop0[PSX_COP0_SR];
  sr = (sr & ~0x3Fu) | ((sr >> 2) & 0x0Fu);
  // Takes the request away, so it is no longer pending when B runs with interrupts on.
  i_stat = 0;
  psx_irq_refresh_cause_ip2();
  psx_rfe_mark_escape();
  c->pc = c->cop0[PSX_COP0_EPC];
}
// Thread A takes an interrupt at a poll point whose resume pc lies in the
// first 64 KiB; it never continues past it.
void polling_a(CPUState* c) {
  log_step(c, "A");
  i_stat = i_mask = 1;
  c->cop0[PSX_COP0_SR] = 0x401;
  psx_check_interrupts_at(c, 0x80001100);
  // Must never show up in the trace. It would mean that the delivery returned into A although B
  // was made current.
  log_step(c, "A-after");
  c->pc = 0;
}

TEST_F(ThreadTest, HandlerThatSwitchesThreadsHandsOffToTheScheduler) {
  psx_hle_scheduler_set_default(1);
  ctx.write32(0x80000080, 0x3C1A8000u);
  ctx.write32(0x80000084, 0x275A1000u);
  use_bios_rows({{0x1000, switching_handler}, {0x1FC00000, reset_fn}, {0x1FC02000, polling_a},
                 {0x1FC03000, b2}});
  ctx.write32(0x108, 0);
  ctx.pc = 0xBFC00000;
  EXPECT_EQ(psx_scheduler_run(&ctx), 3);
  EXPECT_EQ(g_trace, (std::vector<std::string>{"A:1", "B2:2"})) << "B resumed from its block at once";
  EXPECT_EQ(in_exception, 0);
  EXPECT_EQ(exception_nest_depth, 0);
  EXPECT_EQ(g_sched_escape.code, 3u);
  interrupts_init();
}

// Register n is stored at offset 8 + 4n: register 1 at 12, register 25 at 108, k0 at 112 and ra at
// 132.
TEST_F(ThreadTest, TcbSaveAndRestore) {
  reset_fn(&ctx);
  for (uint32_t n = 1; n < 32; ++n) ctx.gpr[n] = 0x1000 + n;
  ctx.hi = 0xAA;
  ctx.lo = 0xBB;
  ctx.cop0[PSX_COP0_SR] = 0x401;
  ctx.cop0[PSX_COP0_CAUSE] = 0x20;
  // A marker in k0's slot. The save must skip that register, so the value has to be there
  // afterwards.
  ctx.write32(kTcbA + 112, 0x5A5A);
  psx_save_context_to_tcb(&ctx, kTcbA, 0x80012340);
  EXPECT_EQ(ctx.read32(kTcbA + 12), 0x1001u);
  EXPECT_EQ(ctx.read32(kTcbA + 108), 0x1019u) << "register 25";
  EXPECT_EQ(ctx.read32(kTcbA + 112), 0x5A5Au) << "k0 is not written";
  EXPECT_EQ(ctx.read32(kTcbA + 116), 0x101Bu) << "register 27";
  EXPECT_EQ(ctx.read32(kTcbA + 132), 0x101Fu) << "ra";
  EXPECT_EQ(ctx.read32(kTcbA + PSX_TCB_OFF_PC), 0x80012340u);
  EXPECT_EQ(ctx.read32(kTcbA + PSX_TCB_OFF_SR), 0x404u) << "SR in its pushed form";
  EXPECT_EQ(ctx.read32(kTcbA + PSX_TCB_OFF_CAUSE), 0x20u);
  CPUState fresh = ctx;
  // Clears the copy's registers, so the values checked below can only have come from the control
  // block.
  for (uint32_t n = 1; n < 32; ++n) fresh.gpr[n] = 0;
  fresh.cop0[PSX_COP0_SR] = 0;
  EXPECT_EQ(psx_restore_context_from_tcb(&fresh, kTcbA), 0x80012340u);
  EXPECT_EQ(fresh.gpr[26], 0x80012340u) << "k0 carries the resume pc";
  EXPECT_EQ(fresh.gpr[31], 0x101Fu);
  EXPECT_EQ(fresh.hi, 0xAAu);
  EXPECT_EQ(fresh.cop0[PSX_COP0_SR], 0x401u) << "SR popped";
}

TEST_F(ThreadTest, ChangeThreadFallbacks) {
  reset_fn(&ctx);
  // Gives A a saved pc that differs from the 0x80011000 of the call, so the fallback to the saved
  // context can be told from simply going on.
  psx_save_context_to_tcb(&ctx, kTcbA, 0x80012000);
  struct Case {
    const char* name;
    int deterministic;
    // The table has 4 blocks, so block 8 lies outside it, while block 2 is inside but was never
    // marked in use. Both lead back to A's saved pc with result 1.
    uint32_t target;
    int result;
    uint32_t pc;
  } cases[] = {
      {"off the block boundary: resume-current", 1, kTcbB + 4, 1, 0x80012000},
      {"outside the table: resume-current", 1, kTable + 8 * PSX_TCB_SIZE, 1, 0x80012000},
      {"target not in use: resume-current", 1, kTable + 2 * PSX_TCB_SIZE, 1, 0x80012000},
      {"to itself, deterministic", 1, kTcbA, 0, 0x80011000},
      {"to itself, host fibers", 0, kTcbA, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    psx_hle_scheduler_set_default(c.deterministic);
    ctx.gpr[4] = 3;
    ctx.gpr[5] = c.target;
    ctx.pc = 0x80011000;
    EXPECT_EQ(psx_syscall(&ctx, 0), c.result);
    EXPECT_EQ(ctx.pc, c.pc);
    EXPECT_EQ(psx_sched_current_tcb(&ctx), kTcbA);
  }
}

// The stack size is given in KiB with a floor of 256, so "64" becomes 256. Text without a number
// and negative values fall back to 1024.
TEST(SchedulerSettings, BackEndAndFiberStack) {
  EXPECT_EQ(psx_hle_scheduler_parse(nullptr, 1), 1);
  EXPECT_EQ(psx_hle_scheduler_parse("", 0), 0);
  EXPECT_EQ(psx_hle_scheduler_parse("0", 1), 0);
  EXPECT_EQ(psx_hle_scheduler_parse("1", 0), 1);
  struct {
    const char* v;
    uint64_t kb;
  } sizes[] = {{nullptr, 1024}, {"", 1024}, {"64", 256}, {"256", 256}, {"512", 512}, {"abc", 1024}, {"-5", 1024}};
  for (auto& c : sizes) EXPECT_EQ(psx_fiber_stack_bytes_parse(c.v), c.kb * 1024) << (c.v ? c.v : "(unset)");
  EXPECT_EQ(psx_is_dispatchable(0), 0);
  EXPECT_EQ(psx_is_dispatchable(PSX_EXCEPTION_SENTINEL), 0);
  EXPECT_EQ(psx_is_dispatchable(0x80010000), 1);
}

// ---------------------------------------------------------------------------
// SYSCALL.

std::vector<uint32_t> g_vector_entries;
// Logs CAUSE as the handler finds it, then ends the dispatch with pc 0, so psx_syscall returns to
// the test.
void vector_fn(CPUState* c) {
  g_vector_entries.push_back(c->cop0[PSX_COP0_CAUSE]);
  c->pc = 0;
}

class SyscallTest : public DispatchTest {
 protected:
  void SetUp() override {
    DispatchTest::SetUp();
    g_vector_entries.clear();
    // Both vectors lead to the same function: 0x80 in RAM, and 0x1FC00180 in ROM for an SR with
    // bit 22 set.
    use_bios_rows({{0x80, vector_fn}, {0x1FC00180, vector_fn}});
  }
};

// Call 1 turns interrupts off and reports in v0 whether they were on; call 2 turns them on and
// leaves 0 in v0. Both are handled directly, so the exception vector must not be entered.
TEST_F(SyscallTest, CriticalSections) {
  struct Case {
    uint32_t a0, sr, sr_after, v0;
  } cases[] = {{1, 0x401, 0x400, 1}, {1, 0x400, 0x400, 0}, {2, 0x000, 0x401, 0}, {2, 0x400, 0x401, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a0 * 0x10000 + c.sr);
    ctx.gpr[4] = c.a0;
    // A value no case expects, so a call that failed to write v0 would be noticed.
    ctx.gpr[2] = 0x77;
    ctx.cop0[PSX_COP0_SR] = c.sr;
    ctx.pc = 0x80010000;
    EXPECT_EQ(psx_syscall(&ctx, 0), 0);
    EXPECT_EQ(ctx.cop0[PSX_COP0_SR], c.sr_after);
    EXPECT_EQ(ctx.gpr[2], c.v0);
    EXPECT_EQ(ctx.pc, 0u);
    EXPECT_EQ(g_pc0_reason, 3);
  }
  EXPECT_TRUE(g_vector_entries.empty());
}

TEST_F(SyscallTest, OtherCallsTakeTheException) {
  struct Case {
    uint32_t a0, sr;
  } cases[] = {{0, 0x401}, {4, 0x401}, {4, 0x400401}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sr);
    g_vector_entries.clear();
    ctx.write32(0x80000080, 0x3C1A8000u);
    ctx.gpr[4] = c.a0;
    ctx.cop0[PSX_COP0_SR] = c.sr;
    // Starts with all bits of the exception code set. Reading 0x20 afterwards, code 8 shifted left
    // by 2, shows that the old code was replaced and not merely combined with the new one.
    ctx.cop0[PSX_COP0_CAUSE] = 0x400 | 0x7C;
    ctx.pc = 0x80010040;
    EXPECT_EQ(psx_syscall(&ctx, 0), 1);
    ASSERT_EQ(g_vector_entries.size(), 1u);
    EXPECT_EQ(g_vector_entries[0] & 0x7Cu, 0x20u) << "exception code 8";
    EXPECT_EQ(ctx.cop0[PSX_COP0_EPC], 0x80010040u);
    EXPECT_EQ(ctx.cop0[PSX_COP0_SR] & 0x3Fu, 0x04u) << "SR pushed";
    EXPECT_EQ(in_exception, 0) << "not an interrupt delivery";
  }
  EXPECT_EQ(probe_log.size(), 0u);
}

TEST_F(SyscallTest, NoHandlerStopsWithACrashReport) {
  GTEST_FLAG_SET(death_test_style, "fast");
  kvtest::TempDir dir;
  // The crash report goes to the working directory. The child process of the death test inherits
  // this one, so the parent can read the file from it afterwards.
  kvtest::ScopedCwd cwd(dir.path());
  // A zero word at the vector stands for a kernel that has installed no handler. RAM outlives a
  // case, so the word has to be cleared here.
  ctx.write32(0x80000080, 0);
  ctx.gpr[4] = 4;
  ctx.pc = 0x80010040;
  EXPECT_EXIT(psx_syscall(&ctx, 0), ::testing::ExitedWithCode(1),
              "kestrovan: ERROR: SYSCALL 4 with no handler @ PC=0x80010040");
  EXPECT_EQ(kvtest::read_text(dir / "psx_crash.txt"), "SYSCALL 4 with no handler @ PC=0x80010040\n");
}

TEST_F(SyscallTest, SentinelInATcbIsFatal) {
  // In this style the child process runs the test again from its start instead of going on from a
  // fork of the current state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  kvtest::TempDir dir;
  kvtest::ScopedCwd cwd(dir.path());
  EXPECT_EXIT(psx_save_context_to_tcb(&ctx, kTcbA, PSX_EXCEPTION_SENTINEL), ::testing::ExitedWithCode(1),
              "exception sentinel 0x80000048 persisted in TCB 0x80100000 resume PC \\(save_context_to_tcb\\)");
}

}  // namespace
