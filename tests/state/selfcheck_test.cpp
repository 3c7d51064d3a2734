// The determinism self-check driven over a small deterministic fake machine:
// a healthy window passes with the exact verdict line, fault injection is
// caught as a cold difference, a machine that does not repeat fails, a user
// save during recording aborts the window, reload failures leave the game
// running, and the input mash is reproducible.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/cpu_state.h"
#include "state/psx_selfcheck.h"
#include "support/scoped_env.h"

namespace {

using kvtest::ScopedEnv;

// The fake: a few words of RAM that each frame folds the pad word and a
// counter into; everything that the self-check saves and restores.
struct FakeState {
  uint32_t ram[16];
  uint32_t counter;
  uint16_t pad;
  uint64_t clock;
  uint32_t csv;
};

// Only `s` goes into a snapshot, together with the CPU state. The members outside it survive a
// reload, which is how `hidden` can spoil a replay and why the host frame has its own get and set
// calls.
struct Fake {
  FakeState s{};
  uint64_t host_frame = 0;
  bool save_pending = false;
  bool fail_restore = false;
  bool nondeterministic = false;  // a hidden counter, not restored, in the ram digest
  uint32_t hidden = 0;
  int freeze = 0;
  int reloads = 0;
  CPUState* cpu = nullptr;

  // In live frames the pad used here was stored after the previous step, because frame() samples
  // the pads last. From a zeroed state the first step gives counter 1, ram[1] = 0 * 31 + 0 + 1 =
  // 1, clock 564480 and csv 480.
  void step() {
    s.counter++;
    s.ram[s.counter % 16] = s.ram[s.counter % 16] * 31u + s.pad + s.counter;
    if (nondeterministic) ++hidden;
    s.clock += 564480;
    s.csv = uint32_t(s.clock % 1000);
    cpu->gpr[2] = s.counter;
  }
};

// The machine's callbacks capture nothing and reach the fake through this pointer, so they may run
// only between SetUp and TearDown.
Fake* g_fake = nullptr;

// 32-bit FNV-1a over raw bytes. Both callers pass plain arrays; padding inside a struct could hold
// differing bytes and change the digest.
uint32_t mix(const void* p, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<const uint8_t*>(p)[i]) * 16777619u;
  return h;
}

// The answers let a window open: scheduler present, game started, no netplay and no movie. Tests
// replace single callbacks in machine_ afterwards; the self-check holds a pointer to that object,
// so a swap needs no new set call.
SelfCheckMachine fake_machine() {
  SelfCheckMachine m{};
  m.hle_scheduler = [] { return 1; };
  m.netplay_active = [] { return 0; };
  m.game_started = [] { return 1; };
  m.movie_playing = [] { return 0; };
  m.save_pending = [] { return g_fake->save_pending ? 1 : 0; };
  // Accepts every pc but 0, the kernel's low RAM included, so the refusals in the snapshot test
  // come from the self-check and not from here.
  m.dispatchable = [](uint32_t pc) { return pc != 0 ? 1 : 0; };
  m.last_check_pc = [] { return 0u; };
  m.compiled_resume_pc = [] { return 0u; };
  // The blob is FakeState followed by CPUState, and restore relies on that order and total length.
  // The fake keeps no pointer to the malloc buffer, so freeing it is left to the caller.
  m.snapshot = [](const CPUState* ctx, uint8_t** out, size_t* len) {
    *len = sizeof(FakeState) + sizeof(CPUState);
    *out = static_cast<uint8_t*>(std::malloc(*len));
    std::memcpy(*out, &g_fake->s, sizeof(FakeState));
    std::memcpy(*out + sizeof(FakeState), ctx, sizeof(CPUState));
    return 1;
  };
  // The refusal comes before the first copy, so a failed reload leaves the fake and the CPU as
  // they were. Only successful reloads are counted.
  m.restore = [](const uint8_t* blob, size_t len, CPUState* ctx) {
    if (g_fake->fail_restore || len != sizeof(FakeState) + sizeof(CPUState)) return 0;
    std::memcpy(&g_fake->s, blob, sizeof(FakeState));
    std::memcpy(ctx, blob + sizeof(FakeState), sizeof(CPUState));
    ++g_fake->reloads;
    return 1;
  };
  m.digests = [](const CPUState* ctx, SelfCheckFrame* f) {
    f->core.cpu = mix(ctx->gpr, sizeof ctx->gpr);
    // `hidden` is added after the hash, so a counter that no reload sets back shows as a RAM
    // difference while the CPU and clock parts still agree.
    f->core.ram = mix(g_fake->s.ram, sizeof g_fake->s.ram) + g_fake->hidden;
    f->core.clk = uint32_t(g_fake->s.clock);
    f->core.core = f->core.cpu ^ f->core.ram ^ f->core.clk;
    f->sio.p = g_fake->s.pad;
  };
  m.apply_pad = [](int port, const PsxNetPad& p) {
    if (port == 0) g_fake->s.pad = p.buttons;
  };
  m.get_csv = [] { return g_fake->s.csv; };
  m.set_csv = [](uint32_t v) { g_fake->s.csv = v; };
  m.get_host_frame = [] { return g_fake->host_frame; };
  m.set_host_frame = [](uint64_t f) { g_fake->host_frame = f; };
  m.guest_clock = [] { return g_fake->s.clock; };
  m.load_freeze = [](int on) { g_fake->freeze = on; };
  m.after_reload = [] {};
  m.resume = [](uint32_t) {};
  m.top_level_resume_clear = [] {};
  m.log_vblank_ctx = [](const char*) {};
  m.idle_skip = [] { return 0; };
  m.idle_skip_off = [] {};
  m.ambient = [](SelfCheckAmbient* a) { *a = SelfCheckAmbient{}; };
  return m;
}

class SelfCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    g_fake = &fake_;
    fake_.cpu = &cpu_;
    machine_ = fake_machine();
    psx_selfcheck_set_machine(&machine_);
  }
  // Switching off comes first, while the callbacks and g_fake are still in place for any call it
  // makes. Afterwards nothing may reach the fixture's members, which die with the test.
  void TearDown() override {
    psx_selfcheck_init(nullptr, 0, 0);  // off, snapshot dropped
    psx_selfcheck_set_machine(nullptr);
    g_fake = nullptr;
  }

  // The switches are read from the environment at every call, so the ScopedEnv objects must exist
  // before it. A second call starts over with the settings of that moment.
  void start() { psx_selfcheck_init(&cpu_, 0x1234, 0x80010000); }

  // One frame as the program runs it: the guest (with its poll point), the
  // pads sampled at vblank unless the self-check replays them, the frame
  // step, then the present with its possible reload.
  void frame() {
    // A snapshot taken by this poll holds the state before the step, so a replay runs the same
    // step again.
    psx_selfcheck_poll(&cpu_, 0x80010000);
    fake_.step();
    ++fake_.host_frame;
    if (!psx_selfcheck_replay_input()) {
      // Clears one bit chosen by the host frame: frame 1 gives 0xFFFD, frame 16 gives 0xFFFE. The
      // input changes from frame to frame, so a replay matches only if the recorded words are fed
      // back.
      uint16_t word = uint16_t(~(1u << (fake_.host_frame % 16)));
      psx_selfcheck_mash_override(&word);
      fake_.s.pad = word;
      psx_selfcheck_note_pad(0, word, 128, 128, 128, 128, 0);
    }
    psx_selfcheck_finish_frame(0);
    // A due reload happens here, after the frame is closed, so the next poll and step already run
    // from the restored state.
    psx_selfcheck_flush_load();
  }

  // Runs frames until `text` was printed or `max` frames passed.
  std::string run_until(const std::string& text, int max) {
    std::string out;
    for (int i = 0; i < max && out.find(text) == std::string::npos; ++i) {
      // Google Test allows one stderr capture at a time, so a caller must end its own before
      // calling this.
      testing::internal::CaptureStderr();
      frame();
      out += testing::internal::GetCapturedStderr();
    }
    return out;
  }

  Fake fake_;
  CPUState cpu_{};
  SelfCheckMachine machine_{};
};

TEST_F(SelfCheck, HealthyWindowPassesWithTheVerdictLine) {
  ScopedEnv on("PSX_RB_SELFCHECK", "1"), span("PSX_RB_SELFCHECK_SPAN", "4"),
      interval("PSX_RB_SELFCHECK_INTERVAL", "120");
  testing::internal::CaptureStderr();
  start();
  const std::string init = testing::internal::GetCapturedStderr();
  EXPECT_NE(init.find("kestrovan: selfcheck enabled interval=120 span=4 fault=0 prime=1 mash=0 rate=75 seed=12648430\n"),
            std::string::npos)
      << init;
  // The first window opens at frame 900 and the second needs a further interval of 120, so 1200
  // frames leave room for both and their replays.
  const std::string out = run_until("kestrovan: selfcheck win#2 PASS", 1200);
  EXPECT_NE(out.find("kestrovan: selfcheck win#1 PASS warm-resim(#2vs#3) 4/4; cold(#1vs#2) mismatched=0/4; "
                     "restore-drift 0/4 (pass=1 fail=0)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("kestrovan: selfcheck win#1 snap boundary=900 pc=0x80010000"), std::string::npos) << out;
  EXPECT_NE(out.find("kestrovan: selfcheck win#1 ambient-prime done \xE2\x80\x94 starting counted resims\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("kestrovan: selfcheck win#1 replay#2 begin pc=0x80010000 span=4 post_load MATCH parts=-"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("kestrovan: selfcheck win#2 PASS warm-resim(#2vs#3) 4/4; cold(#1vs#2) mismatched=0/4; "
                     "restore-drift 0/4 (pass=2 fail=0)\n"),
            std::string::npos)
      << out;
  // The search is case-sensitive, so the "fail=0" in the verdict lines does not match.
  EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
  EXPECT_EQ(fake_.reloads, 8) << "one warm-up and three counted replays per window";
  EXPECT_EQ(fake_.freeze, 0) << "the overlay load freeze is released after the verdict";
}

// A poll whose own resume pc cannot be resumed at takes no snapshot, even
// when another candidate could (the replays would start where the live run
// does not go on); the next poll with one does.
TEST_F(SelfCheck, SnapshotIsTakenOnlyAtThePollsOwnResumePc) {
  ScopedEnv on("PSX_RB_SELFCHECK", "1"), span("PSX_RB_SELFCHECK_SPAN", "4"),
      interval("PSX_RB_SELFCHECK_INTERVAL", "120");
  machine_.last_check_pc = [] { return 0x80010000u; };
  machine_.compiled_resume_pc = [] { return 0x80010000u; };
  cpu_.gpr[31] = 0x80010000u;
  start();
  // frame() polls before it closes the frame, so the loop ends with phase 2 reached and no poll
  // made since. Phase 2 waits for a snapshot, 3 records, and 1 lies between windows.
  for (int i = 0; i < 900 && psx_selfcheck_phase() != 2; ++i) frame();
  ASSERT_EQ(psx_selfcheck_phase(), 2);
  testing::internal::CaptureStderr();
  psx_selfcheck_poll(&cpu_, 0x80000080u);  // the exception vector
  psx_selfcheck_poll(&cpu_, 0x80000960u);  // the kernel's low RAM
  EXPECT_EQ(psx_selfcheck_phase(), 2);
  psx_selfcheck_poll(&cpu_, 0x80010004u);
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(psx_selfcheck_phase(), 3);
  EXPECT_NE(out.find("snap boundary=900 pc=0x80010004 "), std::string::npos) << out;
  EXPECT_EQ(out.find("(picked)"), std::string::npos) << out;
}

// Only one frame of four differs, although a change in the fake's RAM would carry into the next
// frame: the fault touches a recorded digest, not the machine. The warm comparison stays 4/4, and
// the verdict is PASS.
TEST_F(SelfCheck, InjectedFaultShowsAsOneColdFrameAndTheWindowStillPasses) {
  ScopedEnv on("PSX_RB_SELFCHECK", "1"), span("PSX_RB_SELFCHECK_SPAN", "4"),
      interval("PSX_RB_SELFCHECK_INTERVAL", "120"), fault("PSX_RB_SELFCHECK_FAULT", "1");
  start();
  const std::string out = run_until("win#1 PASS", 1000);
  EXPECT_NE(out.find("kestrovan: selfcheck win#1 fault injected idx=2\n"), std::string::npos) << out;
  EXPECT_NE(out.find("kestrovan: selfcheck win#1 COLD idx=2 parts=ram raw_pc="), std::string::npos) << out;
  EXPECT_NE(out.find("kestrovan: selfcheck win#1 cold idx=2 gpr_diff n=0 (none)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("kestrovan: selfcheck win#1 PASS warm-resim(#2vs#3) 4/4; cold(#1vs#2) mismatched=1/4; "
                     "restore-drift 0/4 (pass=1 fail=0)\n"),
            std::string::npos)
      << out;
}

// `hidden` equals the steps run so far, so the first recorded frame sees 901 and its first replay
// 905. No reload evens that out, so all 4 frames differ, in the RAM part alone.
TEST_F(SelfCheck, MachineThatDoesNotRepeatFailsWithItsDifferences) {
  ScopedEnv on("PSX_RB_SELFCHECK", "1"), span("PSX_RB_SELFCHECK_SPAN", "4"),
      interval("PSX_RB_SELFCHECK_INTERVAL", "120"), prime("PSX_RB_SELFCHECK_PRIME", "0");
  fake_.nondeterministic = true;
  start();
  const std::string out = run_until("win#1 FAIL", 1000);
  EXPECT_NE(out.find("kestrovan: selfcheck win#1 DIVERGE idx=0 parts=ram "), std::string::npos) << out;
  EXPECT_NE(out.find("kestrovan: selfcheck win#1 FAIL warm-resim(#2vs#3) mismatched=4/4 first_idx=0; cold(#1vs#2) "
                     "mismatched=4/4 first_idx=0; restore-drift 4/4 (first idx=0 parts=ram) (pass=0 fail=1)\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("ambient-prime"), std::string::npos) << "no warm-up with PRIME=0";
}

TEST_F(SelfCheck, UserSaveDuringRecordingAbortsTheWindow) {
  // A span of 8 keeps the recording open: run_until returns after its first frame, and the save
  // arrives in the second.
  ScopedEnv on("PSX_RB_SELFCHECK", "1"), span("PSX_RB_SELFCHECK_SPAN", "8"),
      interval("PSX_RB_SELFCHECK_INTERVAL", "120");
  start();
  const std::string snap = run_until("win#1 snap", 1000);
  ASSERT_EQ(psx_selfcheck_phase(), 3) << snap;
  EXPECT_EQ(fake_.freeze, 1);
  EXPECT_TRUE(psx_selfcheck_resim_active());
  fake_.save_pending = true;
  testing::internal::CaptureStderr();
  frame();
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "kestrovan: selfcheck win#1 aborted (user savestate during record)\n");
  EXPECT_EQ(psx_selfcheck_phase(), 1);
  EXPECT_EQ(fake_.freeze, 0);
  EXPECT_EQ(fake_.reloads, 0) << "the game runs on from where it is";
  // No window starts while the save waits; the next one a whole interval later.
  for (int i = 0; i < 200; ++i) frame();
  EXPECT_EQ(psx_selfcheck_phase(), 1);
  fake_.save_pending = false;
  const std::string next = run_until("win#2 snap", 200);
  EXPECT_NE(next.find("kestrovan: selfcheck win#2 snap boundary="), std::string::npos) << next;
}

TEST_F(SelfCheck, FailedReloadAbortsAndLeavesTheGameRunning) {
  ScopedEnv on("PSX_RB_SELFCHECK", "1"), span("PSX_RB_SELFCHECK_SPAN", "4"),
      interval("PSX_RB_SELFCHECK_INTERVAL", "120");
  // Snapshots still work, so the window opens at frame 900 as usual. The first reload is tried
  // after 4 recorded frames, which gives the 904 checked below.
  fake_.fail_restore = true;
  start();
  const std::string out = run_until("aborted", 1000);
  EXPECT_NE(out.find("kestrovan: selfcheck win#1 aborted (snap load failed)\n"), std::string::npos) << out;
  EXPECT_EQ(psx_selfcheck_phase(), 1);
  EXPECT_FALSE(psx_selfcheck_replay_input()) << "live pads again";
  EXPECT_EQ(fake_.host_frame, 904u) << "the host frame counter was not set back";
}

TEST_F(SelfCheck, SwitchesAreClampedAndOffByDefault) {
  struct Case {
    const char* on;
    const char* interval;
    const char* span;
    const char* prime;
    const char* rate;
    const char* seed;
    const char* line;  // null: stays off
  };
  // Numbers out of range go to the nearest limit: interval 120 to 1000000, span 4 to 120, rate 1
  // to 100, prime at most 4. A seed of 0 becomes 1. The main switch need not be a number: "yes"
  // turns it on, while "0" and "" do not.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
      {"0", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
      {"", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
      {"1", nullptr, nullptr, nullptr, nullptr, nullptr, "interval=600 span=32 fault=0 prime=1 mash=0 rate=75 seed=12648430"},
      {"yes", "5", "1", "9", "0", "0", "interval=120 span=4 fault=0 prime=4 mash=0 rate=1 seed=1"},
      {"1", "2000000", "500", "0", "250", "7", "interval=1000000 span=120 fault=0 prime=0 mash=0 rate=100 seed=7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.on ? c.on : "(unset)");
    ScopedEnv on("PSX_RB_SELFCHECK", c.on), interval("PSX_RB_SELFCHECK_INTERVAL", c.interval),
        span("PSX_RB_SELFCHECK_SPAN", c.span), prime("PSX_RB_SELFCHECK_PRIME", c.prime),
        rate("PSX_RB_SELFCHECK_MASH_RATE", c.rate), seed("PSX_RB_SELFCHECK_MASH_SEED", c.seed);
    testing::internal::CaptureStderr();
    start();
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(psx_selfcheck_enabled(), c.line ? 1 : 0);
    if (c.line)
      EXPECT_EQ(out, std::string("kestrovan: selfcheck enabled ") + c.line + "\n");
    else
      EXPECT_EQ(out, "");
  }
}

TEST_F(SelfCheck, MashFromTheDefaultSeedIsTheSameEveryRun) {
  ScopedEnv on("PSX_RB_SELFCHECK", "1"), mash("PSX_RB_SELFCHECK_MASH", "1");
  // Pressed buttons are 0 bits: 0x7F7F has bits 7 and 15 down, 0xFFFF has none. The repeats show
  // that one draw can hold for several boundaries.
  const uint16_t expected[12] = {0x7F7F, 0x7F7F, 0xFCBF, 0xFCBF, 0xFCBF, 0xFCBF,
                                 0xF9FF, 0xF9FF, 0xF9FF, 0xF9FF, 0xFFFF, 0xF77F};
  // The second run must give the same row, so start() has to reset the generator and any hold
  // still in progress.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    testing::internal::CaptureStderr();
    start();
    testing::internal::GetCapturedStderr();
    for (int b = 0; b < 12; ++b) {
      uint16_t word = 0x1234;
      ASSERT_EQ(psx_selfcheck_mash_override(&word), 1);
      EXPECT_EQ(word, expected[b]) << "boundary " << b;
      uint16_t again = 0;
      psx_selfcheck_mash_override(&again);
      EXPECT_EQ(again, word) << "one draw per boundary";
      psx_selfcheck_finish_frame(0);
    }
  }
  uint32_t x = 12648430u;
  const uint32_t first = psx_selfcheck_xorshift(&x);
  EXPECT_EQ(first, x) << "the result is the new state";
  // Shifts and XORs turn 0 into 0, so an xorshift generator with a zero state would return 0 for
  // good; a fixed value takes its place.
  uint32_t zero = 0;
  EXPECT_EQ(psx_selfcheck_xorshift(&zero), 0xA5A5A5A5u) << "a zero state does not stick";
}

TEST_F(SelfCheck, NetplayTurnsItOffForGood) {
  ScopedEnv on("PSX_RB_SELFCHECK", "1");
  start();
  // Changed after start() to show that netplay is looked at when a frame ends. The second
  // finish_frame finds the check already off and must print nothing.
  machine_.netplay_active = [] { return 1; };
  testing::internal::CaptureStderr();
  psx_selfcheck_finish_frame(0);
  psx_selfcheck_finish_frame(0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "kestrovan: selfcheck off (netplay active)\n");
  EXPECT_FALSE(psx_selfcheck_enabled());
}

TEST_F(SelfCheck, WithoutTheHleSchedulerItStaysOff) {
  ScopedEnv on("PSX_RB_SELFCHECK", "1");
  machine_.hle_scheduler = [] { return 0; };
  testing::internal::CaptureStderr();
  start();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "kestrovan: selfcheck disabled \xE2\x80\x94 requires the HLE scheduler (rewind longjmp)\n");
  EXPECT_FALSE(psx_selfcheck_enabled());
}

}  // namespace
