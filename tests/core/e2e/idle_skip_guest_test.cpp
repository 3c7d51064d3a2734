// Idle-loop skipping end to end: guest programs built here wait in poll
// loops for interrupts that their own handler (behind the exception vector)
// turns into RAM flags, and count registers down, run through the dispatch
// loop by the interpreting stand-in (the program in the game's text) and by
// the mixed dispatcher (the program in the overlay region). With skipping
// on, idle iterations are skipped, yet every interrupt is raised and taken
// at the same cycle as without it, no skip ends more than one loop iteration
// after an interrupt it ran into, and the registers, the RAM the guest wrote
// and the guest's own timer readings come out the same. Loops that poll an
// I/O register (a root counter, the interrupt status) are never skipped.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/cpu_state.h"
#include "core/dirty_ram_interp.h"
#include "core/idle_skip.h"
#include "core/interpreter.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_bios_backend.h"
#include "core/psx_cycles.h"
#include "core/psx_devices.h"
#include "core/psx_dispatch.h"
#include "core/timers.h"
#include "debug/debug_server.h"
#include "devices/dma.h"
#include "devices/sio.h"
#include "disc/cdrom.h"
#include "disc/spu.h"
#include "frontend/startup_cpu.h"
#include "generated/psx_standin.h"
#include "gpu/gpu.h"
#include "support/mips_asm.h"
#include "support/recording.h"
#include "support/scoped_env.h"

namespace {

using namespace mips;

const std::string kBiosPath = std::string(KV_BUILD_DIR) + "/guest/bios/openbios.bin";

// Guest layout.
constexpr uint32_t kVector = 0x80000080;   // exception vector: LUI / ADDIU of the handler
constexpr uint32_t kHandler = 0x80001000;  // kernel area: the stand-in runs it
constexpr uint32_t kTextLo = 0x10000;      // the game's text (physical)
constexpr uint32_t kTextHi = 0x11000;
constexpr uint32_t kStandinOrigin = 0x80010000;  // in the text: run by the stand-in
constexpr uint32_t kMixedOrigin = 0x800A0000;    // above the overlay floor: interpreted
constexpr uint32_t kRet = 0x8005F000;            // the caller's return address
constexpr uint32_t kSp = 0x801FFF00;

// The guest's data block (64 KiB aligned: LUI alone addresses it).
constexpr uint32_t kData = 0x801C0000;
constexpr int32_t kFlag = 0x000;    // lines taken since the main program last cleared it
constexpr int32_t kCount = 0x004;   // handler entries
constexpr int32_t kSave = 0x010;    // the handler's register save area
constexpr int32_t kWake = 0x100;    // the main program's log: one word per wake-up
constexpr int32_t kIrqLog = 0x400;  // the handler's log: lines and root counter 1 per entry
constexpr uint32_t kIrqLogEntries = 128;

// I/O registers, as offsets from 0x1F800000.
constexpr int32_t kIStat = 0x1070;
constexpr int32_t kIMask = 0x1074;
constexpr int32_t kT1Value = 0x1110;
constexpr int32_t kT1Mode = 0x1114;
constexpr int32_t kT2Value = 0x1120;
constexpr int32_t kT2Mode = 0x1124;
constexpr int32_t kT2Target = 0x1128;

constexpr uint32_t kLineVblank = 1u << 0;
constexpr uint32_t kLineTimer2 = 1u << 6;
constexpr uint32_t kSrIecIm2 = 0x401;

// Counter 2 at system clock / 8 reaching its target every 0x1F3D steps
// (63,976 cycles: no multiple of any loop's iteration).
constexpr uint32_t kT2Steps = 0x1F3D;
constexpr uint32_t kT2IrqMode =
    PSX_TIMER_MODE_RESET_ON_TARGET | PSX_TIMER_MODE_IRQ_ON_TARGET | PSX_TIMER_MODE_REPEAT | PSX_TIMER_MODE_SOURCE1;

// The handler: saves what it uses, acknowledges the enabled pending lines,
// logs them with root counter 1 (the guest's own clock), ORs them into the
// flag and returns to EPC. Loads here have their delay slot, as in the kernel.
Program handler_program() {
  Program p(kHandler);
  p << lui(k0, kData >> 16) << sw(t0, kSave, k0) << sw(t1, kSave + 4, k0) << sw(t2, kSave + 8, k0)
    << sw(t3, kSave + 12, k0);
  p << lui(t0, 0x1F80) << lw(t1, kIStat, t0) << lw(t2, kIMask, t0) << lhu(t3, kT1Value, t0) << and_(t1, t1, t2)
    << nor(t2, t1, zero) << sw(t2, kIStat, t0);
  p << lw(t0, kCount, k0) << nop() << andi(t2, t0, kIrqLogEntries - 1) << sll(t2, t2, 3) << addu(t2, t2, k0)
    << sw(t1, kIrqLog, t2) << sw(t3, kIrqLog + 4, t2) << addiu(t0, t0, 1) << sw(t0, kCount, k0);
  p << lw(t2, kFlag, k0) << nop() << or_(t2, t2, t1) << sw(t2, kFlag, k0);
  p << lw(t0, kSave, k0) << lw(t1, kSave + 4, k0) << lw(t2, kSave + 8, k0) << lw(t3, kSave + 12, k0)
    << mfc0(k0, c0_epc) << nop() << jr(k0) << rfe();
  return p;
}

// Where the three poll loops of the main program start.
struct Loops {
  uint32_t wait = 0;   // a RAM flag, no register changes
  uint32_t count = 0;  // a register counted down to 0
  uint32_t timed = 0;  // a RAM flag with a timeout counted down
};

constexpr uint32_t kWaits = 12;       // wake-ups of the first loop
constexpr uint32_t kCountdown = 300000;
constexpr uint32_t kTimedWaits = 6;   // wake-ups of the third loop
constexpr uint32_t kTimeout = 0x100000;

// The main program: sets up counter 1 free-running on the system clock and
// counter 2's interrupt, enables the vblank and counter 2 lines, then
// waits for kWaits interrupts (noting counter 1 at each wake-up), counts a
// register down from kCountdown (noting counter 1 at the end), and waits
// for kTimedWaits more interrupts under a shared timeout (noting the
// timeout left at each wake-up). Returns to ra.
Program main_program(uint32_t origin, Loops* loops) {
  Program p(origin);
  p << lui(s7, kData >> 16) << lui(s6, 0x1F80) << sw(zero, kT1Mode, s6);
  p << ori(t0, zero, kT2Steps) << sw(t0, kT2Target, s6) << ori(t0, zero, kT2IrqMode) << sw(t0, kT2Mode, s6);
  p << sw(zero, kIStat, s6) << ori(t0, zero, kLineVblank | kLineTimer2) << sw(t0, kIMask, s6);
  p << ori(t0, zero, kSrIecIm2) << mtc0(t0, c0_sr);
  p << ori(s0, zero, kWaits) << addiu(s1, s7, kWake);

  loops->wait = p.here();
  p << lw(t0, kFlag, s7) << nop();
  p << beq(t0, zero, p.to(loops->wait)) << nop();
  p << sw(zero, kFlag, s7) << lhu(t2, kT1Value, s6) << sw(t2, 0, s1) << addiu(s1, s1, 4) << addiu(s0, s0, -1);
  p << bne(s0, zero, p.to(loops->wait)) << nop();

  p.li(t1, kCountdown);
  loops->count = p.here();
  p << addiu(t1, t1, -1);
  p << bne(t1, zero, p.to(loops->count)) << nop();
  p << lhu(t2, kT1Value, s6) << sw(t2, 0, s1) << addiu(s1, s1, 4);

  p << sw(zero, kFlag, s7) << ori(s0, zero, kTimedWaits);
  p.li(t1, kTimeout);
  loops->timed = p.here();
  p << lw(t0, kFlag, s7) << addiu(t1, t1, -1) << sltiu(t2, t1, 1) << or_(t2, t2, t0);
  p << beq(t2, zero, p.to(loops->timed)) << nop();
  p << sw(zero, kFlag, s7) << sw(t1, 0, s1) << addiu(s1, s1, 4);
  const size_t to_out = p.words.size();
  p << beq(t1, zero, 0) << nop();  // timed out: patched below
  p << addiu(s0, s0, -1);
  p << bne(s0, zero, p.to(loops->timed)) << nop();
  const uint32_t out = p.here();
  p.words[to_out] = beq(t1, zero, int32_t(out - (p.at(to_out) + 4)) >> 2);
  p << jr(ra) << nop();
  return p;
}

// An interrupt line raised, as the device scheduler raised it.
struct Raise {
  uint64_t cycle;
  uint32_t lines;
  int skip;  // index of the skip whose clock move raised it; -1: none
  bool operator==(const Raise& o) const { return cycle == o.cycle && lines == o.lines; }
};
// One skip as the device scheduler saw it: the clock moved from..to in one
// service.
struct Skip {
  uint32_t pc;
  uint32_t quantum;
  uint64_t from;
  uint64_t to;
};

// Everything a run shows.
struct Outcome {
  std::vector<uint64_t> handler_entries;  // the clock at each dispatch of the handler
  std::vector<Raise> raises;
  std::vector<Skip> skips;
  uint32_t skip_count_anomalies = 0;  // services that saw more than one new skip
  uint32_t gpr[32] = {};
  uint32_t hi = 0, lo = 0, pc = 0;
  std::vector<uint8_t> ram;
  uint64_t end_cycle = 0;
  uint64_t deliveries = 0;
  uint64_t skip_count = 0;
  uint64_t skipped_cycles = 0;
  uint64_t standin_blocks = 0;
  uint64_t mixed_blocks = 0;  // calls of the mixed dispatcher that interpreted
};

Outcome* s_run = nullptr;
void (*s_service)() = nullptr;
uint64_t s_skips_seen = 0;
uint32_t s_istat_seen = 0;
bool s_in_skip_service = false;

// A run that takes more cycles than this has gone astray (a skip that
// took a counter through zero, say); the hook ends it.
constexpr uint64_t kCycleBudget = 20'000'000;
struct RanAway {};

// Watches every dispatch: notes the handler's, ends a runaway run by
// throwing (no frame between the dispatch loop and the hook owns a
// resource).
int watch_hook(CPUState*, uint32_t phys) {
  if (phys == (kHandler & 0x1FFFFFFFu)) s_run->handler_entries.push_back(psx_get_cycle_count());
  if (psx_cycle_count > kCycleBudget) throw RanAway{};
  return 0;
}

// The scheduler's service between device steps, watched. A service starts
// with the clock at the devices' synced cycle; one that starts after a skip
// was counted is that skip's clock move, and ends where the next begins.
void watched_service() {
  Outcome& r = *s_run;
  if (psx_cycle_count == psx_devices_synced_cycle()) {
    if (s_in_skip_service) r.skips.back().to = psx_cycle_count;
    s_in_skip_service = g_idle_skip_count != s_skips_seen;
    if (g_idle_skip_count > s_skips_seen + 1) ++r.skip_count_anomalies;
    if (s_in_skip_service) r.skips.push_back({g_idle_skip_last_pc, g_idle_skip_last_quantum, psx_cycle_count, 0});
    s_skips_seen = g_idle_skip_count;
  }
  s_service();
  const uint32_t raised = i_stat & ~s_istat_seen & i_mask;
  if (raised) r.raises.push_back({psx_cycle_count, raised, s_in_skip_service ? int(r.skips.size()) - 1 : -1});
  s_istat_seen = i_stat;
}

// How the switch is set for a run.
enum class Switch { kOff, kOn, kEnvOff, kEnvOn };

class IdleSkipGuest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_enabled_ = g_idle_skip_enabled;
    saved_devices_ = g_psx_devices;
  }
  void TearDown() override {
    g_psx_bios_hle_hook = nullptr;
    g_psx_devices = saved_devices_;
    g_idle_skip_enabled = saved_enabled_;
    psx_idle_skip_forget_candidate(0);
    psx_standin_set_game_text(0, 0);
    g_psx_dispatch_depth = 0;
    g_psx_call_bail = 0;
    g_psx_cyc_bb_defer = 0;
    interrupts_init();
    timers_init();
    s_run = nullptr;
    memory_set_sr_ptr(nullptr);
    psx_irq_set_cause_ptr(nullptr);
    debug_server_set_cpu(nullptr);
  }

  // Powers the machine on with the programs in RAM and calls origin through
  // the dispatch loop until it returns.
  Outcome run(Switch sw, const std::vector<Program>& programs, uint32_t origin) {
    Outcome r;
    memory_init(kBiosPath.c_str());
    EXPECT_EQ(psx_bios_activate(&psx_standin_bios_backend), 1);
    startup_init_cpu_context(&ctx_);
    ctx_.gpr[sp] = kSp;
    ctx_.gpr[ra] = kRet;
    psx_cycles_reset_for_boot();
    interrupts_init();
    timers_init();
    dma_init();
    gpu_init();
    spu_init();
    sio_init();
    cdrom_init(nullptr);
    psx_standin_set_game_text(kTextLo, kTextHi);
    g_dirty_interp_chain_target = 0;
    s_interp_entry_poll = 0;
    s_last_dirty_irq_pump_insns = g_dirty_ram_insns_run;

    uint8_t* ram = memory_get_ram_ptr();
    Program vector(kVector);
    vector << lui(k0, li_hi(kHandler)) << addiu(k0, k0, int32_t(kHandler & 0xFFFF));
    vector.store_to(ram);
    handler_program().store_to(ram);
    for (const Program& p : programs) p.store_to(ram);

    switch (sw) {
      case Switch::kOff: g_idle_skip_enabled = 0; break;
      case Switch::kOn: g_idle_skip_enabled = 1; break;
      case Switch::kEnvOff:
      case Switch::kEnvOn: g_idle_skip_enabled = -1; break;
    }
    kvtest::ScopedEnv env("PSX_IDLE_SKIP", sw == Switch::kEnvOn ? "1" : sw == Switch::kEnvOff ? "0" : nullptr);
    psx_idle_skip_forget_candidate(0);
    g_idle_skip_count = 0;
    g_idle_skip_cycles = 0;
    g_idle_skip_last_pc = 0;
    g_idle_skip_last_quantum = 0;

    s_run = &r;
    s_skips_seen = 0;
    s_istat_seen = 0;
    s_in_skip_service = false;
    g_psx_devices = saved_devices_;
    s_service = g_psx_devices.service_scheduled_events;
    g_psx_devices.service_scheduled_events = watched_service;
    g_psx_bios_hle_hook = watch_hook;

    const uint64_t deliveries0 = g_irq_deliver_count;
    const uint64_t blocks0 = g_standin_blocks_run;
    const uint64_t mixed0 = g_dirty_ram_blocks_run;
    ctx_.pc = 0;
    try {
      psx_dispatch_call(&ctx_, origin, kRet);
    } catch (const RanAway&) {
      ADD_FAILURE() << "the guest ran past " << kCycleBudget << " cycles";
      g_psx_dispatch_depth = 0;
      g_psx_call_bail = 0;
      g_psx_cyc_bb_defer = 0;
      interrupts_init();
    }

    g_psx_bios_hle_hook = nullptr;
    g_psx_devices = saved_devices_;
    if (s_in_skip_service) r.skips.back().to = psx_devices_synced_cycle();
    std::memcpy(r.gpr, ctx_.gpr, sizeof r.gpr);
    r.hi = ctx_.hi;
    r.lo = ctx_.lo;
    r.pc = ctx_.pc;
    r.ram.assign(ram, ram + 0x200000);
    r.end_cycle = psx_get_cycle_count();
    r.deliveries = g_irq_deliver_count - deliveries0;
    r.skip_count = g_idle_skip_count;
    r.skipped_cycles = g_idle_skip_cycles;
    r.standin_blocks = g_standin_blocks_run - blocks0;
    r.mixed_blocks = g_dirty_ram_blocks_run - mixed0;
    s_run = nullptr;
    return r;
  }

  static uint32_t ram_word(const Outcome& r, uint32_t addr) {
    uint32_t v;
    std::memcpy(&v, r.ram.data() + (addr & 0x1FFFFF), 4);
    return v;
  }

  // The guest-visible results of two runs are the same.
  static void expect_same_results(const Outcome& a, const Outcome& b) {
    for (int i = 0; i < 32; ++i) EXPECT_EQ(a.gpr[i], b.gpr[i]) << "register " << i;
    EXPECT_EQ(a.hi, b.hi);
    EXPECT_EQ(a.lo, b.lo);
    EXPECT_EQ(a.pc, b.pc);
    ASSERT_EQ(a.ram.size(), b.ram.size());
    size_t diff = 0;
    while (diff < a.ram.size() && a.ram[diff] == b.ram[diff]) ++diff;
    EXPECT_EQ(diff, a.ram.size()) << "RAM differs first at 0x" << std::hex << diff;
    EXPECT_EQ(a.handler_entries, b.handler_entries) << "the handler ran at the same cycles";
    EXPECT_EQ(a.raises, b.raises) << "the lines were raised at the same cycles";
    EXPECT_EQ(a.deliveries, b.deliveries);
    EXPECT_EQ(a.end_cycle, b.end_cycle);
  }

  CPUState ctx_{};
  int saved_enabled_ = -1;
  PsxDeviceServices saved_devices_{};
};

// A run's guest-visible outcome against its recording.
void check_recording(const std::string& name, const Outcome& o) {
  kvtest::Recording rec(name);
  rec.set("cycles", o.end_cycle);
  kvtest::Digest regs;
  regs.put(o.gpr);
  regs.put(o.hi);
  regs.put(o.lo);
  regs.put(o.pc);
  rec.set("registers", regs);
  kvtest::Digest entries;
  for (uint64_t c : o.handler_entries) entries.put(c);
  entries.n = o.handler_entries.size();
  rec.set("handler_entries", entries);
  kvtest::Digest raises;
  for (const Raise& r : o.raises) {
    raises.put(r.cycle);
    raises.put(r.lines);
  }
  raises.n = o.raises.size();
  rec.set("raises", raises);
  rec.set("deliveries", o.deliveries);
  kvtest::Digest ram;
  ram.add(o.ram.data(), o.ram.size());
  rec.set("ram", ram);
  rec.check();
}

struct Engine {
  const char* name;
  uint32_t origin;
  bool interpreted;  // by the mixed dispatcher, else by the stand-in
};
constexpr Engine kEngines[] = {
    {"stand-in", kStandinOrigin, false},
    {"mixed dispatch", kMixedOrigin, true},
};

TEST_F(IdleSkipGuest, PollLoopsSkippedOnlyWithTheSwitchAndObserveTheSameAsRunInFull) {
  for (const Engine& e : kEngines) {
    SCOPED_TRACE(e.name);
    Loops loops;
    const std::vector<Program> programs = {main_program(e.origin, &loops)};
    const Outcome full = run(Switch::kOff, programs, e.origin);
    const Outcome env_off = run(Switch::kEnvOff, programs, e.origin);
    const Outcome skipped = run(Switch::kOn, programs, e.origin);
    const Outcome env_on = run(Switch::kEnvOn, programs, e.origin);
    const std::string tag = e.interpreted ? "idle_skip_mixed" : "idle_skip_standin";
    check_recording(tag + "_off", full);
    check_recording(tag + "_on", skipped);

    // The program ran to its end on the engine meant.
    EXPECT_EQ(full.pc, 0u) << "returned to the caller";
    EXPECT_EQ(full.gpr[s0], 0u);
    EXPECT_NE(full.gpr[t1], 0u) << "the timed waits did not time out";
    EXPECT_EQ(ram_word(full, kData + kWake + 4 * (kWaits + 1 + kTimedWaits)), 0u) << "nothing logged past the end";
    if (e.interpreted) {
      EXPECT_GT(full.mixed_blocks, 0u);
      EXPECT_LT(full.standin_blocks, full.handler_entries.size() * 2) << "only the handler runs on the stand-in";
    } else {
      EXPECT_EQ(full.mixed_blocks, 0u);
      EXPECT_GT(full.standin_blocks, uint64_t(kCountdown)) << "one block per iteration";
    }

    // Both lines were taken, each at its raise or within a few cycles.
    ASSERT_GE(full.handler_entries.size(), size_t(kWaits + kTimedWaits));
    EXPECT_EQ(full.deliveries, full.handler_entries.size());
    EXPECT_EQ(ram_word(full, kData + kCount), full.handler_entries.size());
    uint32_t lines = 0;
    for (const Raise& r : full.raises) lines |= r.lines;
    EXPECT_EQ(lines, kLineVblank | kLineTimer2);

    // Without the switch nothing is skipped, through the variable or not.
    EXPECT_EQ(full.skip_count, 0u);
    EXPECT_EQ(env_off.skip_count, 0u);
    expect_same_results(full, env_off);

    for (const Outcome* on : {&skipped, &env_on}) {
      SCOPED_TRACE(on == &skipped ? "switch on" : "PSX_IDLE_SKIP=1");
      EXPECT_GT(on->skip_count, 0u);
      EXPECT_GT(on->skipped_cycles, full.end_cycle / 2) << "most of the waiting is skipped";
      expect_same_results(full, *on);
      EXPECT_EQ(on->skip_count_anomalies, 0u);
      EXPECT_EQ(on->skips.size(), on->skip_count) << "every skip moved the clock through the scheduler";
      // All three loops were skipped.
      bool at_wait = false, at_count = false, at_timed = false;
      for (const Skip& s : on->skips) {
        at_wait |= s.pc == loops.wait;
        at_count |= s.pc == loops.count;
        at_timed |= s.pc == loops.timed;
      }
      EXPECT_TRUE(at_wait && at_count && at_timed) << at_wait << at_count << at_timed;
      // A skip that ran into an interrupt ends at the first iteration
      // boundary at or after it: never a whole iteration later.
      size_t into_event = 0;
      for (const Raise& r : on->raises) {
        if (r.skip < 0) continue;
        ++into_event;
        const Skip& s = on->skips[size_t(r.skip)];
        EXPECT_GE(s.to, r.cycle);
        EXPECT_LT(s.to - r.cycle, s.quantum) << "skip at " << std::hex << s.pc << " ran past the raise at " << std::dec
                                             << r.cycle << " to " << s.to;
      }
      EXPECT_GT(into_event, size_t(kWaits)) << "skips end on interrupts";
    }
  }
}

// Loops that poll an I/O register (a root counter's value or its
// target-reached flag, or the interrupt status with interrupts disabled),
// and for comparison one that polls RAM under a timeout, with no interrupt
// handler involved: the vblank is the only event ahead.
struct IoLoopCase {
  const char* name;
  bool skipped;
  // Appends the loop; s6 = 0x1F800000, s7 = the data block.
  void (*loop)(Program& p);
};

void poll_t2_reached(Program& p) {
  // Counter 2 at system clock / 8 reaching 0x1F3D, no interrupt; three
  // times its flag (cleared by the read) is polled until set.
  p << ori(t0, zero, kT2Steps) << sw(t0, kT2Target, s6)
    << ori(t0, zero, PSX_TIMER_MODE_RESET_ON_TARGET | PSX_TIMER_MODE_SOURCE1) << sw(t0, kT2Mode, s6)
    << ori(s0, zero, 3);
  const uint32_t loop = p.here();
  p << lhu(t0, kT2Mode, s6) << andi(t0, t0, PSX_TIMER_MODE_REACHED_TARGET);
  p << beq(t0, zero, p.to(loop)) << nop() << addiu(s0, s0, -1);
  p << bne(s0, zero, p.to(loop)) << nop();
}

void poll_t2_value(Program& p) {
  // Counter 2 free-running at system clock / 8: wait until it passes 0xF000.
  p << ori(t0, zero, PSX_TIMER_MODE_SOURCE1) << sw(t0, kT2Mode, s6) << ori(t3, zero, 0xF000);
  const uint32_t loop = p.here();
  p << lhu(t0, kT2Value, s6) << sltu(t2, t0, t3);
  p << bne(t2, zero, p.to(loop)) << nop();
}

void poll_istat(Program& p) {
  // Counter 2's interrupt enabled in I_MASK, not in SR: the status register
  // is polled for it three times, acknowledging each.
  p << ori(t0, zero, kT2Steps) << sw(t0, kT2Target, s6) << ori(t0, zero, kT2IrqMode) << sw(t0, kT2Mode, s6)
    << ori(t0, zero, kLineTimer2) << sw(t0, kIMask, s6) << ori(s0, zero, 3) << ori(t3, zero, ~kLineTimer2 & 0xFFFF);
  const uint32_t loop = p.here();
  p << lw(t0, kIStat, s6) << nop() << andi(t0, t0, kLineTimer2);
  p << beq(t0, zero, p.to(loop)) << nop() << sw(t3, kIStat, s6) << addiu(s0, s0, -1);
  p << bne(s0, zero, p.to(loop)) << nop();
}

void poll_ram_timeout(Program& p) {
  // A RAM flag nothing sets, under a timeout of 400,000 iterations.
  p.li(t1, 400000);
  const uint32_t loop = p.here();
  p << lw(t0, kFlag, s7) << addiu(t1, t1, -1) << sltiu(t2, t1, 1) << or_(t2, t2, t0);
  p << beq(t2, zero, p.to(loop)) << nop();
}

TEST_F(IdleSkipGuest, LoopsPollingAnIoRegisterAreNeverSkipped) {
  const IoLoopCase cases[] = {
      {"root counter 2 target-reached flag", false, poll_t2_reached},
      {"root counter 2 value", false, poll_t2_value},
      {"interrupt status, interrupts disabled", false, poll_istat},
      {"RAM flag with a timeout", true, poll_ram_timeout},
  };
  for (const Engine& e : kEngines) {
    for (const IoLoopCase& c : cases) {
      SCOPED_TRACE(testing::Message() << e.name << ": " << c.name);
      Program p(e.origin);
      p << lui(s7, kData >> 16) << lui(s6, 0x1F80) << sw(zero, kT1Mode, s6);
      c.loop(p);
      p << lhu(t2, kT1Value, s6) << sw(t2, kWake, s7) << jr(ra) << nop();
      const Outcome full = run(Switch::kOff, {p}, e.origin);
      const Outcome on = run(Switch::kOn, {p}, e.origin);
      EXPECT_EQ(full.pc, 0u) << "returned to the caller";
      EXPECT_GT(full.end_cycle, 150000u) << "the loop waited";
      EXPECT_EQ(full.handler_entries.size(), 0u);
      EXPECT_EQ(full.skip_count, 0u);
      if (c.skipped) {
        EXPECT_GT(on.skip_count, 0u);
        EXPECT_GT(on.skipped_cycles, full.end_cycle / 2);
      } else {
        EXPECT_EQ(on.skip_count, 0u);
        EXPECT_EQ(on.skipped_cycles, 0u);
      }
      expect_same_results(full, on);
    }
  }
}

}  // namespace
