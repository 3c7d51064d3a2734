/*
 * Checks what happens when a jump reaches an address that has no function of its own, along with
 * the fatal reports and the bail bookkeeping. Most tests poke MIPS instructions into guest RAM,
 * call psx_unknown_dispatch and look at ctx.pc: a recognised trampoline leaves its target there,
 * while code that matches none leaves 0, reason 4 and one new record. Fatal paths end the process,
 * so they run in death-test children that write their reports into a temporary directory for the
 * parent to read. The handler flag, the resume address and the cached fail-fast switch are
 * globals, which the fixture resets around each test.
 */
#include "core/traps.h"

#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/cpu_state.h"
#include "core/memory.h"
#include "core/psx_exception.h"
#include "core/psx_scheduler.h"
#include "debug/debug_server.h"
#include "frontend/startup_hooks.h"
#include "support/guest_ram.h"
#include "support/temp_dir.h"

// Zero means that there is nothing to resume, so the fixture clears it before and after each test.
extern uint32_t g_async_rfe_resume_pc;

namespace {

// MIPS encodings used by the trampolines.
namespace enc {
constexpr uint32_t t0 = 8, t1 = 9, t2 = 10, a0 = 4;
// The instruction holds only bits 2 to 27 of the target; the top four bits come from where the
// jump stands. j(0x80012340) and j(0x00012340) are the same word.
uint32_t j(uint32_t target) { return (2u << 26) | ((target >> 2) & 0x03FFFFFF); }
uint32_t jr(uint32_t rs) { return (rs << 21) | 8; }
// The immediate is sign-extended when the instruction runs: 0x8000 subtracts 0x8000. ORI below
// zero-extends the same bits.
uint32_t addiu(uint32_t rt, uint32_t rs, uint16_t imm) { return (9u << 26) | (rs << 21) | (rt << 16) | imm; }
uint32_t ori(uint32_t rt, uint32_t rs, uint16_t imm) { return (13u << 26) | (rs << 21) | (rt << 16) | imm; }
uint32_t lui(uint32_t rt, uint16_t imm) { return (15u << 26) | (rt << 16) | imm; }
// With all three arguments 0 this is the word 0, the MIPS NOP.
uint32_t sll(uint32_t rd, uint32_t rt, uint32_t sa) { return (rt << 16) | (rd << 11) | (sa << 6); }
uint32_t addu(uint32_t rd, uint32_t rs, uint32_t rt) { return (rs << 21) | (rt << 16) | (rd << 11) | 33; }
uint32_t add(uint32_t rd, uint32_t rs, uint32_t rt) { return (rs << 21) | (rt << 16) | (rd << 11) | 32; }
uint32_t lw(uint32_t rt, uint32_t base, uint16_t off) { return (35u << 26) | (base << 21) | (rt << 16) | off; }
}  // namespace enc

// The mask drops the segment and the mirror, so 0x80050000, 0xA0050000 and 0x00050000 reach the
// same bytes. Writing byte by byte stores the word little-endian whatever the host's own order is.
void poke(uint32_t addr, uint32_t w) {
  uint8_t* p = memory_get_ram_ptr() + (addr & 0x1FFFFF);
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(w >> (8 * i));
}

void poke_words(uint32_t addr, const std::vector<uint32_t>& words) {
  for (size_t i = 0; i < words.size(); ++i) poke(addr + 4 * uint32_t(i), words[i]);
}

class Traps : public ::testing::Test {
 protected:
  void SetUp() override {
    // The unknown-dispatch records and the crash report are the services'.
    startup_install_core_hooks();
    // The dispatcher decodes whatever words it finds and the misaligned report searches all of
    // RAM, so leftovers of another test could change a result.
    kvtest::clear_guest_ram();
    ctx.read32 = psx_read_word;
    g_pc0_reason = 0;
    g_async_rfe_resume_pc = 0;
    in_exception = 0;
    ::setenv("PSX_FAIL_FAST_UNKNOWN_DISPATCH", "0", 1);
    // The switch is cached, so it has to be forgotten for the "0" above to count. Without it, the
    // first unknown dispatch would end the test process.
    traps_reset_env_cache_for_test();
  }
  void TearDown() override {
    in_exception = 0;
    g_async_rfe_resume_pc = 0;
    ::setenv("PSX_FAIL_FAST_UNKNOWN_DISPATCH", "0", 1);
    traps_reset_env_cache_for_test();
  }

  // Runs f in a death-test child whose working directory is dir_, and
  // returns what it left in "psx_crash.txt".
  std::string crash_file() { return kvtest::read_text(dir_ / "psx_crash.txt"); }

  CPUState ctx{};
  kvtest::TempDir dir_;
};

TEST_F(Traps, TrampolinesAreFollowedWithoutRunningThem) {
  using namespace enc;
  // The target is worked out from the instruction words. LUI 0x8001 followed by ADDIU 0x8000 gives
  // 0x80010000 - 0x8000 = 0x80008000, while ORI with the same bits gives 0x80018000. A J at
  // 0x80050000 to 0x1000 keeps the top digit 8 and lands at 0x80001000.
  struct Case {
    const char* name;
    uint32_t addr;
    std::vector<uint32_t> words;
    uint32_t pc;
  } cases[] = {
      {"J keeps the 256 MiB segment", 0x80050000, {j(0x1000)}, 0x80001000},
      {"J from KSEG1", 0xA0050000, {j(0x0FFFFFFC)}, 0xAFFFFFFC},
      {"J from KUSEG", 0x00050000, {j(0x80012340)}, 0x00012340},
      {"JR", 0x80050000, {jr(t1)}, 0x80012345},
      {"ADDIU and JR", 0x80050000, {addiu(t0, 0, 0x7000), jr(t0)}, 0x7000},
      {"ADDIU and JR, negative", 0x80050000, {addiu(t0, 0, 0x8000), jr(t0)}, 0xFFFF8000},
      {"LUI, ADDIU, JR", 0x80050000, {lui(t0, 0x8001), addiu(t0, t0, 0x8000), jr(t0)}, 0x80008000},
      {"LUI, ORI, JR", 0x80050000, {lui(t0, 0x8001), ori(t0, t0, 0x8000), jr(t0)}, 0x80018000},
      {"jump table", 0x80050000,
       {lui(t0, 0x8006), addiu(t0, t0, 0x0100), sll(t2, a0, 2), addu(t0, t0, t2), lw(t0, t0, 0x10), jr(t0)},
       0x80045678},
      {"jump table with ADD and a NOP before the JR", 0x80050000,
       {lui(t0, 0x8006), ori(t0, t0, 0x0100), sll(t2, a0, 2), add(t0, t0, t2), lw(t0, t0, 0), 0, jr(t0)},
       0x80045678},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases differ in length, so the words of a longer one must not remain behind a shorter
    // one.
    std::memset(memory_get_ram_ptr() + 0x50000, 0, 64);
    poke_words(c.addr, c.words);
    poke(0x8006010C, 0x80045678);  // table entry 3
    ctx.gpr[t1] = 0x80012345;
    // The index of the jump tables. SLL by 2 turns 3 into a byte offset of 12, so the form with
    // ORI and ADD reads 0x80060100 + 12 = 0x8006010C.
    ctx.gpr[a0] = 3;
    // A value that no case expects, so a dispatch that leaves pc alone fails the test.
    ctx.pc = 0xDEAD;
    const uint64_t seq = crash_trace_unknown_seq_get();
    psx_unknown_dispatch(&ctx, c.addr, c.addr & 0x1FFFFFFF);
    EXPECT_EQ(ctx.pc, c.pc);
    EXPECT_EQ(crash_trace_unknown_seq_get(), seq) << "a trampoline is not an unknown dispatch";
  }
}

TEST_F(Traps, AddiuTrampolineRunsItsDelaySlotAddiu) {
  using namespace enc;
  // The ADDIU behind the JR sits in its delay slot and takes effect before the target is reached.
  // Its immediate 0xFFFE is sign-extended, so t1 becomes 0xFFFFFFFE.
  poke_words(0x80050000, {addiu(t0, 0, 0x100), jr(t0), addiu(t1, 0, 0xFFFE)});
  psx_unknown_dispatch(&ctx, 0x80050000, 0x50000);
  EXPECT_EQ(ctx.pc, 0x100u);
  EXPECT_EQ(ctx.gpr[t1], 0xFFFFFFFEu);
  poke_words(0x80050000, {addiu(t0, 0, 0x100), jr(t0), addiu(0, 0, 0x1234)});
  psx_unknown_dispatch(&ctx, 0x80050000, 0x50000);
  EXPECT_EQ(ctx.gpr[0], 0u) << "register 0 stays 0";
}

TEST_F(Traps, NearMissesAreUnknownDispatches) {
  using namespace enc;
  // Each form breaks a trampoline pattern in one place: a register that does not match, a missing
  // JR, or a shift by 3 where table entries are 4 bytes apart. A match that was too loose would
  // send the game to a wrong address instead of reporting the dispatch.
  const std::vector<uint32_t> forms[] = {
      {lui(t0, 0x8001), addiu(t0, t0, 0x10), jr(t1)},        // JR of another register
      {lui(t0, 0x8001), addiu(t1, t0, 0x10), jr(t1)},        // ADDIU into another register
      {addiu(t0, 0, 0x100), jr(t1)},                          // JR of another register
      {lui(t0, 0x8006), addiu(t0, t0, 0x100), sll(t2, a0, 2), addu(t0, t0, t2), lw(t0, t0, 0), 0, 0},
      {lui(t0, 0x8006), addiu(t0, t0, 0x100), sll(t2, a0, 3), addu(t0, t0, t2), lw(t0, t0, 0), jr(t0)},
      {},                                                     // no code at all
  };
  for (const auto& words : forms) {
    SCOPED_TRACE(testing::Message() << "first word 0x" << std::hex << (words.empty() ? 0 : words[0]));
    std::memset(memory_get_ram_ptr() + 0x50000, 0, 64);
    poke_words(0x80050000, words);
    ctx.gpr[PSX_REG_RA] = 0x80010010;
    ctx.gpr[PSX_REG_A0] = 1;
    ctx.gpr[PSX_REG_A1] = 0x22;
    ctx.pc = 0xDEAD;
    g_pc0_reason = 0;
    // The sequence number is also the index of the next record, so reading it before the call
    // tells which record the call writes.
    const uint64_t seq = crash_trace_unknown_seq_get();
    psx_unknown_dispatch(&ctx, 0x80050000, 0x50000);
    EXPECT_EQ(ctx.pc, 0u);
    EXPECT_EQ(g_pc0_reason, 4);
    ASSERT_EQ(crash_trace_unknown_seq_get(), seq + 1);
    const PsxUnknownDispatchRecord r = crash_trace_unknown_get(seq);
    EXPECT_EQ(r.addr, 0x80050000u);
    EXPECT_EQ(r.phys, 0x50000u);
    EXPECT_EQ(r.ra, 0x80010010u);
    EXPECT_EQ(r.a0, 1u);
    EXPECT_EQ(r.a1, 0x22u);
  }
}

// Walks through the special keys, then the sentinel address 0x80000048. The order matters: the
// sentinel first looks for an address to resume, and only without one are the words stored there
// decoded.
TEST_F(Traps, ZeroKeyE10AndTheSentinel) {
  const uint64_t seq = crash_trace_unknown_seq_get();
  ctx.pc = 0xDEAD;
  psx_unknown_dispatch(&ctx, 0, 0);
  EXPECT_EQ(ctx.pc, 0u);
  EXPECT_EQ(g_pc0_reason, 4);

  g_pc0_reason = 0;
  ctx.pc = 0xDEAD;
  // The address is deliberately misaligned. With another key such a target is fatal, so this shows
  // that key 0xE10 is dealt with before the alignment test.
  psx_unknown_dispatch(&ctx, 0x80012346, 0xE10);
  EXPECT_EQ(ctx.pc, 0u) << "key 0xE10 ends the call, aligned or not";
  EXPECT_EQ(g_pc0_reason, 0) << "with no reason recorded";
  EXPECT_EQ(crash_trace_unknown_seq_get(), seq);

  const uint64_t traps0 = g_sentinel_reach_traps;
  ctx.pc = 0xDEAD;
  psx_unknown_dispatch(&ctx, 0x80000048, 0xE10);
  EXPECT_EQ(ctx.pc, 0u);
  EXPECT_EQ(g_sentinel_reach_traps, traps0 + 1);

  const uint64_t fired0 = g_async_rfe_fire_count;
  g_async_rfe_resume_pc = 0x80031000;
  // With a resume address set, the dispatch goes there and counts one firing, without looking at
  // the words at the sentinel.
  psx_unknown_dispatch(&ctx, 0x80000048, 0x48);
  EXPECT_EQ(ctx.pc, 0x80031000u) << "the interpreter's asynchronous RFE pc";
  EXPECT_EQ(g_async_rfe_fire_count, fired0 + 1);
  // Cleared by hand so that the dispatches below find nothing to resume and go on to the decoding.
  g_async_rfe_resume_pc = 0;
  EXPECT_EQ(crash_trace_unknown_seq_get(), seq);

  // Outside a handler, with nothing to resume: the sentinel's words are
  // decoded like any other address.
  poke(0x80000048, enc::j(0x80002000));
  psx_unknown_dispatch(&ctx, 0x80000048, 0x48);
  EXPECT_EQ(ctx.pc, 0x80002000u);
  poke(0x80000048, 0);
  psx_unknown_dispatch(&ctx, 0x80000048, 0x48);
  EXPECT_EQ(ctx.pc, 0u);
  EXPECT_EQ(crash_trace_unknown_seq_get(), seq + 1);
  // Four dispatches have named the sentinel address since traps0 was read: key 0xE10, the resume,
  // the J and the unknown one. Each was counted, whatever its outcome.
  EXPECT_EQ(g_sentinel_reach_traps, traps0 + 4);
}

TEST_F(Traps, SentinelInsideAHandlerEndsTheDelivery) {
  in_exception = 1;
  const uint64_t traps0 = g_sentinel_reach_traps;
  ctx.pc = 0xDEAD;
  volatile int escaped = 0;
  // The dispatch does not return here: it jumps back to this setjmp, which then yields a nonzero
  // value and takes the else branch. traps0 is not changed in between, so it keeps its value
  // across the jump without being volatile.
  if (setjmp(exception_jmpbuf) == 0) {
    psx_unknown_dispatch(&ctx, 0x80000048, 0x48);
  } else {
    escaped = 1;
  }
  in_exception = 0;
  EXPECT_EQ(escaped, 1);
  EXPECT_EQ(ctx.pc, 0u);
  // Inside a handler the sentinel is the normal way out, so it is not counted, unlike in the test
  // above.
  EXPECT_EQ(g_sentinel_reach_traps, traps0);
}

// --- Fatal reports ---------------------------------------------------------------

TEST_F(Traps, FailFastUnknownDispatchWritesTheReportsAndStops) {
  ctx.gpr[PSX_REG_RA] = 0x80010010;
  ctx.gpr[PSX_REG_A0] = 0x11;
  ctx.gpr[PSX_REG_A1] = 0x22;
  // Fail-fast is the default and stays on for each of these values, even for "off" and the empty
  // string. The fixture uses "0" to turn it off.
  for (const char* value : {static_cast<const char*>(nullptr), "1", "", "off"}) {
    SCOPED_TRACE(value ? value : "(unset)");
    EXPECT_EXIT(
        {
          kvtest::ScopedCwd cwd(dir_.path());
          if (value)
            ::setenv("PSX_FAIL_FAST_UNKNOWN_DISPATCH", value, 1);
          else
            ::unsetenv("PSX_FAIL_FAST_UNKNOWN_DISPATCH");
          traps_reset_env_cache_for_test();
          psx_unknown_dispatch(&ctx, 0x80070000, 0x70000);
        },
        ::testing::ExitedWithCode(1), "FAIL-FAST unknown dispatch");
    // The child's directory and environment changes ended with it, but the file it wrote is still
    // there for the parent.
    const std::string text = crash_file();
    // A search from the end limited to position 0 can only match at the very start, so this tests
    // the beginning of the file.
    EXPECT_EQ(text.rfind("FAIL-FAST unknown dispatch: addr=0x80070000 phys=0x00070000 ra=0x80010010 a0=0x00000011 "
                         "a1=0x00000022 \xE2\x80\x94 see psx_last_run_report.json\n(recompiler discovery gap: ",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find("PSX_FAIL_FAST_UNKNOWN_DISPATCH=0 to survive-and-log instead)\n"), std::string::npos);
    EXPECT_NE(kvtest::read_text(dir_ / "psx_last_run_report.json").find("\"reason\": "), std::string::npos);
    // Removed so that the next value cannot pass on the report of this one.
    std::filesystem::remove(dir_ / "psx_crash.txt");
  }
}

// A misaligned target stops the program even though the fixture has switched fail-fast off. The
// report searches RAM for the bad value and for its aligned form, 0x80012346 with the low two bits
// cleared, to help find where the pointer was stored.
TEST_F(Traps, MisalignedDispatchTargetReport) {
  ctx.pc = 0x80012000;
  ctx.gpr[PSX_REG_RA] = 0x80010010;
  ctx.gpr[PSX_REG_T9] = 0x99;
  ctx.cop0[PSX_COP0_SR] = 0x401;
  // Two copies of the bad value and one of the aligned form, so the report has to list several
  // hits and keep the two searches apart.
  poke(0x80040000, 0x80012346);
  poke(0x80040010, 0x80012346);
  poke(0x80040020, 0x80012344);
  EXPECT_EXIT(
      {
        kvtest::ScopedCwd cwd(dir_.path());
        psx_unknown_dispatch(&ctx, 0x80012346, 0x12346);
      },
      ::testing::ExitedWithCode(1), "DISPATCH FATAL: misaligned target 0x80012346");
  const std::string text = crash_file();
  EXPECT_EQ(text.rfind("DISPATCH FATAL: misaligned target 0x80012346\n  aligned form: 0x80012344\n"
                       "  physical:     0x00012346\n  cpu->pc:      0x80012000\n  $ra:          0x80010010\n"
                       "  $t9:          0x00000099\n",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("  COP0_SR:      0x00000401\n"), std::string::npos);
  EXPECT_NE(text.find("\n  dispatch_tail (last 0 of 0):\n"), std::string::npos);
  EXPECT_NE(text.find("\n  RAM scan for 0x80012346:\n    RAM[0x80040000] = 0x80012346\n    RAM[0x80040010] = "
                      "0x80012346\n\n  RAM scan for 0x80012344:\n    RAM[0x80040020] = 0x80012344\n"),
            std::string::npos)
      << text;

  // The range covers all three planted words. The next target, 0x80012347, has the same aligned
  // form, which can now no longer be found.
  std::memset(memory_get_ram_ptr() + 0x40000, 0, 0x40);
  EXPECT_EXIT(
      {
        kvtest::ScopedCwd cwd(dir_.path());
        psx_unknown_dispatch(&ctx, 0x80012347, 0x12347);
      },
      ::testing::ExitedWithCode(1), "misaligned target");
  EXPECT_NE(crash_file().find("  RAM scan for 0x80012344:\n    (not found in 2MB PSX RAM)\n"), std::string::npos);
}

TEST_F(Traps, BreakOverflowAndMisalignedLoadReports) {
  EXPECT_EXIT(
      {
        kvtest::ScopedCwd cwd(dir_.path());
        psx_break(&ctx, 0xABCD, 0x80012340);
      },
      ::testing::ExitedWithCode(1), "BREAK @ PC=0x80012340, code=0x0ABCD");
  // The code is printed with five digits, so 0xABCD appears as 0x0ABCD.
  EXPECT_EQ(crash_file(), "BREAK @ PC=0x80012340, code=0x0ABCD\n");

  ctx.pc = 0x80045670;
  EXPECT_EXIT(
      {
        kvtest::ScopedCwd cwd(dir_.path());
        psx_arith_overflow(&ctx);
      },
      ::testing::ExitedWithCode(1), "OVERFLOW @ PC=0x80045670");
  // The whole file is compared, and it no longer holds the BREAK line: each report replaces the
  // one before it.
  EXPECT_EQ(crash_file(), "OVERFLOW @ PC=0x80045670\n");

  // Eleven words fill 0x800DFEE0 to 0x800DFF08, and the mask follows directly at 0x800DFF0C. Their
  // values count up from 0x100, so a wrong order or step would show in the report.
  for (uint32_t i = 0; i < 11; ++i) poke(0x800DFEE0 + 4 * i, 0x100 + i);
  poke(0x800DFF0C, 0xFF00FF);
  ctx.gpr[PSX_REG_RA] = 0x31;
  ctx.gpr[PSX_REG_V0] = 0x2;
  ctx.gpr[PSX_REG_A0] = 0x4;
  ctx.gpr[PSX_REG_T9] = 0x25;
  // Registers 16 to 18 are s0 to s2, which the report prints after the mask.
  ctx.gpr[16] = 0x16;
  ctx.gpr[17] = 0x17;
  ctx.gpr[18] = 0x18;
  EXPECT_EXIT(
      {
        kvtest::ScopedCwd cwd(dir_.path());
        psx_unaligned_access(&ctx, 0x80001001, 0xBFC00500);
      },
      ::testing::ExitedWithCode(1), "ADEL: addr=0x80001001");
  EXPECT_EQ(crash_file(),
            "ADEL: addr=0x80001001 PC=0xBFC00500 ra=0x00000031 v0=0x00000002 a0=0x00000004 t9=0x00000025 (hit #1)\n"
            "  Callback table at 0x800DFEE0: [0]=0x00000100 [1]=0x00000101 [2]=0x00000102 [3]=0x00000103 "
            "[4]=0x00000104 [5]=0x00000105 [6]=0x00000106 [7]=0x00000107 [8]=0x00000108 [9]=0x00000109 "
            "[10]=0x0000010A\n  Mask=0x00FF00FF s0=0x00000016 s1=0x00000017 s2=0x00000018\n");
}

// --- Bail ledger and tripwire ------------------------------------------------------

TEST_F(Traps, BailsAtTheSameSiteShareOneEntry) {
  psx_bail_ledger_reset();
  // Nonzero starting values, so that the zeros below must have been written by the call.
  uint32_t ra = 1, wild = 1, ssp = 1, gsp = 1, unique = 1;
  uint64_t count = 1;
  psx_bail_ledger_top(&ra, &wild, &ssp, &gsp, &count, &unique);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(ra | wild | ssp | gsp | unique, 0u) << "zeros for an empty ledger";

  // Only the first bail happens inside a handler. The latched flag must still be 1 after two later
  // bails outside one.
  in_exception = 1;
  psx_bail_record(0x80010010, 0x801FFF00, 0x80020000, 0x801FFE00);
  in_exception = 0;
  psx_bail_record(0x80030010, 0x801FFF00, 0x80040000, 0x801FFE00);
  // Same return address and wild pc as the first bail but other stack pointers. The pair alone is
  // the key, so this raises the count to 2 and leaves the stored stack pointers as they were.
  psx_bail_record(0x80010010, 0x801FF000, 0x80020000, 0x801FF100);
  psx_bail_ledger_top(&ra, &wild, &ssp, &gsp, &count, &unique);
  EXPECT_EQ(ra, 0x80010010u);
  EXPECT_EQ(wild, 0x80020000u);
  EXPECT_EQ(ssp, 0x801FFF00u) << "the values of the first sight";
  EXPECT_EQ(gsp, 0x801FFE00u);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(unique, 2u);
  EXPECT_EQ(s_bail_first_latched, 1);
  EXPECT_EQ(g_bail_first_site_ra, 0x80010010u);
  EXPECT_EQ(g_bail_first_wild_pc, 0x80020000u);
  EXPECT_EQ(g_bail_first_in_exc, 1);
  // Each output is optional, and a caller may leave out all of them.
  psx_bail_ledger_top(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

TEST_F(Traps, FullProbeWindowCountsOnTheFirstSlot) {
  psx_bail_ledger_reset();
  // With site ra 0 the slot is (wild * 0x9E37) mod 1024: wild pcs 1024 apart
  // share their first slot.
  for (uint32_t k = 0; k < 16; ++k) psx_bail_record(0, 0, k * 1024, 0);
  uint32_t wild = 1, unique = 0;
  uint64_t count = 0;
  psx_bail_ledger_top(nullptr, &wild, nullptr, nullptr, &count, &unique);
  // The sixteen keys fill the probe window that begins at their common first slot, each counted
  // once.
  EXPECT_EQ(unique, 16u);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(wild, 0u) << "the first in slot order among equals";
  // A seventeenth key for the same window finds neither its own entry nor a free slot. The bail is
  // not lost: it raises the count of the first slot, which belongs to wild pc 0, so that entry
  // reaches 2 while the number of entries stays 16.
  psx_bail_record(0, 0, 16 * 1024, 0);
  psx_bail_ledger_top(nullptr, &wild, nullptr, nullptr, &count, &unique);
  EXPECT_EQ(unique, 16u) << "no slot left for the new key";
  EXPECT_EQ(wild, 0u);
  EXPECT_EQ(count, 2u) << "counted on the first probed slot";
}

// The tripwire catches the moment ra turns into 1 from some other value. Staying at 1 or changing
// to another value does not set it off.
TEST_F(Traps, ReturnAddressTripwireLatchesOnce) {
  // The latch is a global that the fixture does not clear, so the test opens it itself.
  g_ra_tw_latched = 0;
  ctx.gpr[PSX_REG_RA] = 1;
  psx_ra_tripwire(&ctx, 1, 0x80010000, 7);
  EXPECT_EQ(g_ra_tw_latched, 0) << "ra was 1 already";
  ctx.gpr[PSX_REG_RA] = 2;
  psx_ra_tripwire(&ctx, 0x80010000, 0x80010000, 7);
  EXPECT_EQ(g_ra_tw_latched, 0);
  ctx.gpr[PSX_REG_RA] = 1;
  ctx.gpr[PSX_REG_SP] = 0x801FFF00;
  psx_ra_tripwire(&ctx, 0x80010008, 0x80012000, 9);
  EXPECT_EQ(g_ra_tw_latched, 1);
  // This would be a hit too, but the latch is closed: the fields checked below still describe the
  // first one, with site 9 and not 10.
  psx_ra_tripwire(&ctx, 0x80020008, 0x80022000, 10);
  EXPECT_EQ(g_ra_tw_prev_ra, 0x80010008u);
  EXPECT_EQ(g_ra_tw_pc, 0x80012000u);
  EXPECT_EQ(g_ra_tw_site, 9u);
  EXPECT_EQ(g_ra_tw_sp, 0x801FFF00u);
}

}  // namespace
