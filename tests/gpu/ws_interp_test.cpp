// The widened predicates reached through the interpreter: instructions at
// listed sites, run by exec_one_fetched against the real widescreen engine
// at 16:9 X-squash with no guard pixels.
#include <functional>

#include "core/cpu_state.h"
#include "core/interpreter.h"
#include "core/interpreter_ws.h"
#include "frontend/startup_cpu.h"
#include "support/mips_asm.h"
#include "ws_fixture.h"

using namespace mips;

namespace {

constexpr uint32_t kPc = 0x80010100;
constexpr uint32_t kData = 0x80020000;

class WsInterpTest : public kvtest::WsTest {
 protected:
  void SetUp() override {
    WsTest::SetUp();
    startup_init_cpu_context(&ctx);
    dirty_ram_ld_delay_discard();
    ws_site_caches_clear();
  }
  void TearDown() override {
    ws_site_caches_clear();
    WsTest::TearDown();
  }
  // Runs the word at kPc (also placed in RAM); returns the next pc.
  uint32_t run(uint32_t insn, uint32_t pc = kPc) {
    psx_write_word(pc, insn);
    uint32_t next = 0;
    const int r = exec_one_fetched(&ctx, pc, insn, &next);
    return r ? ctx.pc : next;
  }
  CPUState ctx{};
};

struct Case {
  const char* name;
  std::function<void()> sites;
  uint32_t insn;
  int32_t a0;
  uint32_t want;
};

const uint32_t kSite[] = {kPc};

TEST_F(WsInterpTest, ListedSitesAt16By9) {
  const Case cases[] = {
      {"slti 372 < 320 + 53", [] { gpu_ws_set_explicit_cull_sites(nullptr, 0, kSite, 1, nullptr, 0); },
       slti(t0, a0, 320), 372, 1},
      {"slti 373", [] { gpu_ws_set_explicit_cull_sites(nullptr, 0, kSite, 1, nullptr, 0); }, slti(t0, a0, 320), 373,
       0},
      {"sltiu -53 automatic", [] { gpu_ws_set_auto_hooks(1, 0); }, sltiu(t0, a0, 320), -53, 1},
      {"sltiu -54 automatic", [] { gpu_ws_set_auto_hooks(1, 0); }, sltiu(t0, a0, 320), -54, 0},
      {"sltiu 372 automatic", [] { gpu_ws_set_auto_hooks(1, 0); }, sltiu(t0, a0, 320), 372, 1},
      {"slti 372 automatic", [] { gpu_ws_set_auto_hooks(1, 0); }, slti(t0, a0, 320), 372, 1},
      {"depth 1000 -> 1333: 1332 passes", [] { gpu_ws_set_depth_cull_sites(kSite, 1); }, slti(t0, a0, 1000), 1332,
       1},
      {"depth 1000 -> 1333: 1333 fails", [] { gpu_ws_set_depth_cull_sites(kSite, 1); }, slti(t0, a0, 1000), 1333, 0},
      {"depth 2 -> 3", [] { gpu_ws_set_depth_cull_sites(kSite, 1); }, slti(t0, a0, 2), 2, 1},
      {"depth -2 -> -3", [] { gpu_ws_set_depth_cull_sites(kSite, 1); }, slti(t0, a0, -2), -3, 0},
      {"depth -2 -> -3, below", [] { gpu_ws_set_depth_cull_sites(kSite, 1); }, slti(t0, a0, -2), -4, 1},
      {"slti_lower -53 is inside", [] { gpu_ws_set_slti_lower_cull_sites(kSite, 1); }, slti(t0, a0, 0), -53, 0},
      {"slti_lower -54 is out", [] { gpu_ws_set_slti_lower_cull_sites(kSite, 1); }, slti(t0, a0, 0), -54, 1},
      {"range 425 < 320 + 106", [] { gpu_ws_set_explicit_cull_sites(nullptr, 0, nullptr, 0, kSite, 1); },
       sltiu(t0, a0, 320), 425, 1},
      {"range 426", [] { gpu_ws_set_explicit_cull_sites(nullptr, 0, nullptr, 0, kSite, 1); }, sltiu(t0, a0, 320),
       426, 0},
      {"bias +53", [] { gpu_ws_set_explicit_cull_sites(kSite, 1, nullptr, 0, nullptr, 0); }, addiu(t0, a0, 10), 100,
       163},
      {"negsub -(53 + 10)", [] { gpu_ws_set_negsub_cull_sites(kSite, 1); }, subu(t0, zero, a0), 10, uint32_t(-63)},
      {"player X bound 100 -> 133",
       [] {
         const uint32_t w[] = {lui(t0, 100)};
         gpu_ws_set_signed_x_bound_sites(kSite, w, 1);
       },
       lui(t0, 100), 0, 8724480u},  // 100.0 -> 133.125 in 16.16
      {"angle 100 -> 132",
       [] {
         const uint32_t w[] = {addiu(t0, zero, 100)};
         gpu_ws_set_angle_sites(kSite, w, 1);
       },
       addiu(t0, zero, 100), 0, 132},
      {"angle 256 -> 329",
       [] {
         const uint32_t w[] = {addiu(t0, zero, 256)};
         gpu_ws_set_angle_sites(kSite, w, 1);
       },
       addiu(t0, zero, 256), 0, 329},
      {"angle 2000 -> 1023",
       [] {
         const uint32_t w[] = {addiu(t0, zero, 2000)};
         gpu_ws_set_angle_sites(kSite, w, 1);
       },
       addiu(t0, zero, 2000), 0, 1023},
      {"angle site with another word is plain",
       [] {
         const uint32_t w[] = {addiu(t0, zero, 256)};
         gpu_ws_set_angle_sites(kSite, w, 1);
       },
       addiu(t0, zero, 100), 0, 100},
  };
  // The automatic cases need a function that also compares against the
  // screen height.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    ws_site_caches_clear();
    squash(16, 9);
    c.sites();
    ASSERT_EQ(psx_ws_x_margin(), 53);
    psx_write_word(kPc + 8, slti(t1, a1, 224));
    ctx.gpr[a0] = uint32_t(c.a0);
    ctx.gpr[t0] = 0xDEADBEEF;
    run(c.insn);
    EXPECT_EQ(ctx.gpr[t0], c.want);
  }
}

TEST_F(WsInterpTest, AngleWidensWithTheMargin) {
  const uint32_t w[] = {addiu(t0, zero, 512)};
  gpu_ws_set_angle_sites(kSite, w, 1);
  squash(21, 9);
  ASSERT_EQ(psx_ws_x_margin(), 120);
  run(w[0]);
  EXPECT_EQ(ctx.gpr[t0], 686u);
  reset();
  gpu_ws_set_angle_sites(kSite, w, 1);  // 4:3: the plain constant; the engine is not asked
  run(w[0]);
  EXPECT_EQ(ctx.gpr[t0], 512u);
  EXPECT_EQ(ws_angle_calls, 0u);
}

// A game's tables arm the interpreter's hooks only while a wide aspect is
// configured (or a margin override widens at 4:3): at 4:3 every hook would
// give the plain result, and asking costs every hooked instruction.
TEST_F(WsInterpTest, TablesArmTheHooksOnlyForAWideAspect) {
  gpu_ws_set_explicit_cull_sites(nullptr, 0, kSite, 1, nullptr, 0);
  EXPECT_EQ(g_interp_ws_hooks, 0) << "tables at 4:3";
  squash(16, 9);
  EXPECT_EQ(g_interp_ws_hooks, 1) << "X-squash 16:9";
  ctx.gpr[a0] = 372;
  run(slti(t0, a0, 320));
  EXPECT_EQ(ctx.gpr[t0], 1u) << "the site widens";
  gpu_ws_configure(16, 9, 0, 0, 2);
  EXPECT_EQ(g_interp_ws_hooks, 1) << "native-wide 16:9";
  gpu_ws_configure(4, 3, 0, 0, 0);
  EXPECT_EQ(g_interp_ws_hooks, 0) << "back to 4:3";
  gpu_ws_set_margin_override(40);
  EXPECT_EQ(g_interp_ws_hooks, 1) << "a margin override at 4:3";
  ctx.gpr[a0] = 350;
  run(slti(t0, a0, 320));
  EXPECT_EQ(ctx.gpr[t0], 1u) << "350 < 320 + 40";
  gpu_ws_set_margin_override(-1);
  EXPECT_EQ(g_interp_ws_hooks, 0);
  gpu_ws_set_explicit_cull_sites(nullptr, 0, nullptr, 0, nullptr, 0);
  squash(16, 9);
  EXPECT_EQ(g_interp_ws_hooks, 0) << "a wide aspect without tables";
}

TEST_F(WsInterpTest, PlaneNxLoadAt16By9) {
  const uint32_t lw_pc = kPc;
  gpu_ws_set_plane_nx_sites(&lw_pc, 1);
  squash(16, 9);
  psx_write_word(kData, 4096);
  ctx.gpr[a2] = kData;
  run(lw(t0, 0, a2));
  EXPECT_EQ(ctx.gpr[t0], 3072u);
}

TEST_F(WsInterpTest, BltzOfALeftEdgeCull) {
  // A screen-cull function: BLTZ x with the width compare in its delay slot,
  // and a height compare further on.
  gpu_ws_set_auto_hooks(1, 0);
  squash(16, 9);
  psx_write_word(kPc + 4, sltiu(t1, a0, 320));
  psx_write_word(kPc + 12, slti(t2, a1, 224));
  struct Row {
    int32_t x;
    bool taken;
  };
  for (const Row row : {Row{-53, false}, Row{-54, true}, Row{0, false}}) {
    SCOPED_TRACE(row.x);
    ctx.gpr[a0] = uint32_t(row.x);
    EXPECT_EQ(run(bltz(a0, 8)), row.taken ? kPc + 4 + 32 : kPc + 8);
  }
  gpu_ws_set_auto_hooks(0, 0);  // automatic cull off: plain
  ws_site_caches_clear();
  ctx.gpr[a0] = uint32_t(-53);
  EXPECT_EQ(run(bltz(a0, 8)), kPc + 4 + 32);
}

TEST_F(WsInterpTest, ConeQueueGuardThroughSlt) {
  // An SLT cone site: object in s0, x/z/y in a0/a1/a2; forward along z;
  // the object's type byte at +4 picks queue 0 (capacity 32, reserve 4).
  constexpr uint32_t kForward = 0x800A0000, kCount = 0x800B0000, kObject = 0x80100000;
  const uint32_t word = slt(t0, a3, t1);
  const uint32_t addr[] = {kPc}, expected[] = {word}, cosine[] = {724};
  const uint32_t obj[] = {s0}, x[] = {a0}, z[] = {a1}, y[] = {a2}, guard[] = {1};
  const uint32_t counts[] = {kCount, 0, 0};
  const int32_t caps[] = {32, 0, 0};
  const uint32_t masks[] = {0x2, 0, 0};
  gpu_ws_set_aspect_cone(addr, expected, cosine, obj, x, z, y, guard, 1, kForward, 4, 0, 4, counts, caps, masks);
  // Guard pixels 20: the margin is 73 and the visible cone uses 53, so
  // x = 140 at z = 100 is kept only by the guard and must pass the queue.
  squash(16, 9);
  gpu_ws_set_cull_guard_pixels(20);
  psx_write_half(kForward + 2, 4096);
  psx_write_byte(kObject + 4, 1);
  struct Row {
    uint32_t fill;
    int32_t x;
    uint32_t want;
  };
  for (const Row row : {Row{27, 140, 0}, Row{28, 140, 1}, Row{28, 90, 0}}) {
    SCOPED_TRACE(testing::Message() << row.fill << " " << row.x);
    psx_write_half(kCount, row.fill);
    ctx.gpr[s0] = kObject;
    ctx.gpr[a0] = uint32_t(row.x);
    ctx.gpr[a1] = 100;
    ctx.gpr[a2] = 0;
    ctx.gpr[a3] = 0;  // the game's compare rejects: 0 < 1
    ctx.gpr[t1] = 1;
    run(word);
    EXPECT_EQ(ctx.gpr[t0], row.want);
  }
}

}  // namespace
