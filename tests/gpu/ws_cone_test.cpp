/*
 * Checks how view angles and a cone visibility test are widened for wide displays. The first tests
 * call the formulas directly; the ConeTest fixture then registers one site and sends objects at
 * depth 100 through it, varying their X. A decision of 0 keeps the object and 1 rejects it.
 * Decisions depend on earlier ones through a global table that remembers which objects were
 * inside, so the order of calls within a test matters. Registering the site again clears that
 * table and the counters, which is how a test starts afresh.
 */
#include "core/cpu_state.h"
#include "ws_fixture.h"

namespace {

using kvtest::WsTest;

// Angles have 4096 units per turn. The expected values scale the tangent by (160 + margin) / 160,
// 160 being half of a 320-pixel screen: 512 is 45 degrees, 213 / 160 is 1.331, and its arctangent
// of 53.1 degrees is 604 units.
TEST_F(WsTest, AngleWideningFormula) {
  struct Case {
    int32_t angle, margin, widened;
  };
  const Case cases[] = {
      {100, 53, 132},   {256, 53, 329}, {512, 53, 604}, {768, 53, 827}, {512, 120, 686},
      {2000, 53, 1023},  // above a quarter turn: clamped
      {-5, 53, 1023},    // negative angles read as large unsigned ones
      {0, 53, 0},       {512, 0, 512},  {512, -9, 512}, {1, 53, 1},     {1023, 53, 1023},
  };
  for (const auto& c : cases)
    EXPECT_EQ(psx_ws_widen_angle_q12(c.angle, c.margin), c.widened) << c.angle << " at " << c.margin;
}

// A site matches by address and instruction word together, and the angle comes from the word's low
// half, 0x200 = 512. The segment bits of the address do not matter.
TEST_F(WsTest, AngleSitesCountAndWiden) {
  const uint32_t addr[] = {0x80050000}, word[] = {0x24040200};  // ADDIU a0, zero, 512
  gpu_ws_set_angle_sites(addr, word, 1);
  int32_t out = 0;
  EXPECT_EQ(psx_ws_angle_site(0x00050000, 0x24040200, &out), 1);
  EXPECT_EQ(out, 512);  // 4:3: unchanged, counted as identity
  EXPECT_EQ(ws_angle_calls, 1u);
  EXPECT_EQ(ws_angle_43_identity, 1u);
  EXPECT_EQ(psx_ws_angle_site(0x80050000, 0x24040201, &out), 0);
  // Without an output pointer the call is a mere lookup, so the counters must stay as they are.
  EXPECT_EQ(psx_ws_angle_site(0x80050000, 0x24040200, nullptr), 1);  // found, not counted
  EXPECT_EQ(ws_angle_calls, 1u);

  squash(16, 9);
  EXPECT_EQ(psx_ws_angle_site(0x80050000, 0x24040200, &out), 1);
  EXPECT_EQ(out, 604);
  EXPECT_EQ(ws_angle_calls, 2u);
  EXPECT_EQ(ws_angle_max_vanilla, 512u);
  EXPECT_EQ(ws_angle_max_widened, 604u);
  // The direct call counts as well, but 132 is below the maximum of 604 reached so far.
  EXPECT_EQ(psx_ws_angle_widen(100), 132);
  EXPECT_EQ(ws_angle_max_widened, 604u);  // only raised
  EXPECT_EQ(ws_angle_calls, 3u);
}

// The forward vector uses 4096 for 1.0 and the threshold uses 1024, so 724 is the cosine of 45
// degrees. At z = 100 the limit for x is 100 without a margin and about 133 with a margin of 53,
// which is why 110 fails first and then passes.
TEST_F(WsTest, ConeContainment) {
  struct Case {
    const char* name;
    int32_t x, z, y, f0, f1, f2, cosine, margin;
    // Positions are given in the order x, z, y, and the forward components f0, f1, f2 follow the
    // same order.
    int contained;
  };
  const Case cases[] = {
      {"inside at margin 0", 100, 100, 0, 0, 4096, 0, 724, 0, 1},
      {"just outside at margin 0", 110, 100, 0, 0, 4096, 0, 724, 0, 0},
      {"inside once widened", 110, 100, 0, 0, 4096, 0, 724, 53, 1},
      {"the other side", -110, 100, 0, 0, 4096, 0, 724, 53, 1},
      {"behind the camera", 0, -100, 0, 0, 4096, 0, 724, 200, 0},
      {"widening is horizontal only", 0, 100, 120, 0, 4096, 0, 724, 200, 0},
      {"threshold 0", 0, 100, 0, 0, 4096, 0, 0, 0, 0},
      {"threshold 1024", 0, 100, 0, 0, 4096, 0, 1024, 0, 0},
      {"negative margin", 0, 100, 0, 0, 4096, 0, 724, -1, 0},
      {"no horizontal forward component", 0, 0, 100, 0, 0, 4096, 724, 0, 0},
      {"forward along x", 100, 10, 0, 4096, 0, 0, 724, 0, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(psx_ws_aspect_cone_contains(c.x, c.z, c.y, c.f0, c.f1, c.f2, c.cosine, c.margin), c.contained) << c.name;
}

// One cone site at 0x80012340 looking along z (forward vector in RAM), three
// queues: types 0-1, type 2, type 3; capacity 32 with 4 kept free.
class ConeTest : public WsTest {
 protected:
  static constexpr uint32_t kSite = 0x80012340;
  static constexpr uint32_t kForward = 0x800A0000;
  static constexpr uint32_t kCount0 = 0x800B0000;
  static constexpr uint32_t kObject = 0x80100000;

  void SetUp() override {
    WsTest::SetUp();
    configure(1);
    psx_write_half(kForward, 0);
    // The vector is three halfwords in the order x, z, y, so this one makes the cone look along z.
    psx_write_half(kForward + 2, 4096);
    psx_write_half(kForward + 4, 0);
    set_object(kObject, 1);
    // Guard 20: the margin is 73 and the visible cone uses 53.
    squash(16, 9);
    // The guard is added to the 53 pixels of 16:9 and widens what is kept, not what counts as
    // visible.
    gpu_ws_set_cull_guard_pixels(20);
  }

  // Registers the site with threshold 724, the object in register 16 and x, z, y in registers 8, 9
  // and 10. After the forward address come the offset of the type byte (4), the hysteresis in
  // pixels (10) and the queue reserve (4). The third queue has no count address.
  static void configure(uint32_t queue_guard) {
    const uint32_t addr[] = {kSite}, word[] = {0x28410200}, cosine[] = {724};
    const uint32_t obj[] = {16}, x[] = {8}, z[] = {9}, y[] = {10}, guard[] = {queue_guard};
    const uint32_t counts[] = {kCount0, kCount0 + 2, 0};
    const int32_t caps[] = {32, 16, 8};
    const uint32_t masks[] = {0x3, 0x4, 0x8};
    gpu_ws_set_aspect_cone(addr, word, cosine, obj, x, z, y, guard, 1, kForward, 4, 10, 4, counts, caps, masks);
  }

  // The type selects the queue whose mask has that bit set: type 1 is bit 1 of mask 0x3, hence the
  // first queue.
  static void set_object(uint32_t object, uint8_t type) { psx_write_byte(object + 4, type); }

  // The decision for an object at (x, z = 100, y = 0) that the game rejects.
  static uint32_t decide(int32_t x, uint32_t object = kObject) {
    return psx_ws_aspect_cone_result(kSite, 1, object, x, 100, 0);
  }
};

// Each limit is 100 * (160 + margin) / 160, so margins of 53, 73 and 83 give 133, 146 and 152. The
// queue guard is off, so the zone alone decides.
TEST_F(ConeTest, DecisionsByZone) {
  // Limits at z = 100: about 133 (m0 = 53), 146 (m = 73), 152 (m + hysteresis).
  configure(0);
  EXPECT_EQ(psx_ws_aspect_cone_result(kSite, 0, kObject, 500, 100, 0), 0u);  // the game keeps it
  EXPECT_EQ(ws_aspect_cone_vanilla_keep, 1u);
  EXPECT_EQ(decide(120), 0u);
  EXPECT_EQ(ws_aspect_cone_visible_keep, 1u);
  EXPECT_EQ(decide(140), 0u);
  EXPECT_EQ(ws_aspect_cone_guard_keep, 1u);
  // Passes because the call before left this object marked as inside; the same position fails
  // below for an object without that mark.
  EXPECT_EQ(decide(150), 0u);  // was inside, within the hysteresis margin
  EXPECT_EQ(ws_aspect_cone_hysteresis_keep, 1u);
  EXPECT_EQ(decide(150, kObject + 0x100), 1u);  // a new object at the same place
  EXPECT_EQ(decide(160), 1u);                   // beyond the hysteresis margin
  EXPECT_EQ(ws_aspect_cone_outside_reject, 2u);
  // The rejection at 160 removed the mark, so 150 is now judged by the 146 limit.
  EXPECT_EQ(decide(150), 1u);  // rejected last time: no longer inside
  EXPECT_EQ(ws_aspect_cone_calls, 7u);
  EXPECT_EQ(psx_ws_aspect_cone_result(0x80012344, 1, kObject, 0, 100, 0), 1u);  // no site: plain
  EXPECT_EQ(ws_aspect_cone_calls, 7u);

  WsConeSiteDebug d{};
  // The lookup accepts any segment alias and reports the KSEG0 address.
  EXPECT_EQ(gpu_ws_get_aspect_cone_site_debug(0xA0012340, &d), 1);
  EXPECT_EQ(d.address, 0x80012340u);
  EXPECT_EQ(d.calls, 7u);
  EXPECT_EQ(d.vanilla_keep, 1u);
  EXPECT_EQ(d.outside_reject, 3u);
  EXPECT_EQ(gpu_ws_get_aspect_cone_site_debug(0x80012344, &d), 0);
  EXPECT_EQ(gpu_ws_get_aspect_cone_site_debug(kSite, nullptr), 0);
}

// Objects in the guard zone need room in their queue: with capacity 32 and reserve 4, a count of
// 27 passes and 28 does not. X 140 lies between the limits of 133 and 146, so the queue makes the
// difference.
TEST_F(ConeTest, QueueGuardKeepsReserveFree) {
  struct Case {
    const char* name;
    uint8_t type;
    uint32_t fill0;
    uint32_t object;
    uint32_t decision;
  };
  const Case cases[] = {
      {"room left", 1, 27, kObject, 0},
      {"reserve reached", 1, 28, kObject, 1},
      {"full", 0, 40, kObject, 1},
      {"type of a queue without a count address", 3, 40, kObject, 0},
      {"type in no queue", 40, 40, kObject, 0},
      {"no object", 1, 0, 0, 1},
  };
  for (const auto& c : cases) {
    // Zeroes the counters and the table, so each case can expect exactly one keep or one reject.
    configure(1);
    set_object(c.object, c.type);
    psx_write_half(kCount0, c.fill0);
    EXPECT_EQ(decide(140, c.object), c.decision) << c.name;
    EXPECT_EQ(ws_aspect_cone_queue_reject, c.decision) << c.name;
    EXPECT_EQ(ws_aspect_cone_guard_keep, 1 - c.decision) << c.name;
    // The fill of the first queue is noted in every case, even when the object belongs to another
    // queue or to none.
    EXPECT_EQ(ws_aspect_cone_queue_highwater[0], c.fill0) << c.name;
  }
  // Visible objects need no room.
  configure(1);
  psx_write_half(kCount0, 40);
  EXPECT_EQ(decide(120), 0u);
}

// While the picture is 4:3 the game's own answer comes back unchanged, 1 as well as 0, and both
// calls count as identity.
TEST_F(ConeTest, UnwidenedDecisionsAreIdentityAndForgetHysteresis) {
  configure(0);
  EXPECT_EQ(decide(140), 0u);  // inside, widened
  gpu_ws_configure(4, 3, 0, 0, 1);
  EXPECT_EQ(decide(140), 1u);  // plain
  EXPECT_EQ(psx_ws_aspect_cone_result(kSite, 0, kObject, 140, 100, 0), 0u);
  EXPECT_EQ(ws_aspect_cone_43_identity, 2u);
  EXPECT_EQ(ws_aspect_cone_wide_latched, 0);
  squash(16, 9);
  // 150 needs the inside mark set before the 4:3 spell, and that mark is gone.
  EXPECT_EQ(decide(150), 1u);  // the table was cleared: not inside any more
}

TEST_F(ConeTest, FullProbeWindowTakesOverTheOldestSlot) {
  configure(0);
  const uint32_t site = kSite & 0x1FFFFFFF;
  // Must give the same start slot as the table's own lookup, or the slots filled below would not
  // be the ones it probes.
  const uint32_t hash = ((kObject >> 2) * 0x9E3779B1u) ^ ((site >> 2) * 0x85EBCA77u);
  s_frame_count = 1000;
  // Eight slots are probed. The smallest frame, 990, stands at positions 2 and 4, and none is more
  // than 120 frames old, so the tie has to go to the first.
  const uint32_t frames[8] = {999, 998, 990, 995, 990, 999, 1000, 997};
  for (uint32_t j = 0; j < 8; ++j) ws_aspect_cone_state[(hash + j) & 511] = {site, 0x80200000 + 4 * j, frames[j], 1};
  // The slot taken over was marked inside; the new object must not inherit that, or 150 would
  // pass.
  EXPECT_EQ(decide(150), 1u);                                               // a new object starts outside
  const WsAspectConeState& taken = ws_aspect_cone_state[(hash + 2) & 511];  // first of the two oldest
  EXPECT_EQ(taken.object, kObject);
  EXPECT_EQ(taken.frame, 1000u);
  EXPECT_EQ(ws_aspect_cone_state[(hash + 4) & 511].object, 0x80200010u);

  // A slot idle for more than 120 frames is reclaimed before the match.
  s_frame_count = 1200;
  // The object still has its entry at position 2, but position 0 was last used 201 frames ago and
  // is taken first.
  EXPECT_EQ(decide(120), 0u);
  EXPECT_EQ(ws_aspect_cone_state[hash & 511].object, kObject);
}

// The coordinates are the signed low halves of the registers, so 0xFF88 is -120 and lies inside
// just as 120 does.
TEST_F(ConeTest, InterpreterEntryReadsTheSiteRegisters) {
  configure(0);
  CPUState cpu{};
  cpu.gpr[16] = kObject;
  cpu.gpr[8] = 0xFFFF0078;  // low half 120
  cpu.gpr[9] = 100;
  cpu.gpr[10] = 0;
  uint32_t out = 7;
  EXPECT_EQ(psx_ws_aspect_cone_site(&cpu, 0x00012340, 0x28410200, 1, &out), 1);
  EXPECT_EQ(out, 0u);
  EXPECT_EQ(ws_aspect_cone_visible_keep, 1u);
  cpu.gpr[8] = 0xFF88;                                             // -120
  EXPECT_EQ(psx_ws_aspect_cone_site(&cpu, kSite, 0, 1, &out), 1);  // word 0 matches any
  EXPECT_EQ(out, 0u);
  cpu.gpr[8] = 400;
  EXPECT_EQ(psx_ws_aspect_cone_site(&cpu, kSite, 0x28410200, 1, &out), 1);
  EXPECT_EQ(out, 1u);
  // A marker value: when the instruction word differs, the call returns 0 and must leave the
  // output alone and count nothing.
  out = 7;
  EXPECT_EQ(psx_ws_aspect_cone_site(&cpu, kSite, 0x28410201, 1, &out), 0);
  EXPECT_EQ(out, 7u);
  EXPECT_EQ(ws_aspect_cone_calls, 3u);
}

// Arrays passed as null fall back to 0, except for the queue guard, which falls back to on. The
// values 2, 3, 4 and 5 all differ, so swapped parameters would show.
TEST_F(ConeTest, SetterDefaultsAndClears) {
  configure(0);
  // Leaves a counter, the wide latch and a table entry behind for the setter to clear.
  EXPECT_EQ(decide(140), 0u);
  const uint32_t addr[] = {0xA0012340}, word[] = {0x28410200}, regs[] = {0x25};
  gpu_ws_set_aspect_cone(addr, word, nullptr, regs, nullptr, nullptr, nullptr, nullptr, 1, 2, 3, 4, 5, nullptr, nullptr,
                         nullptr);
  const WsAspectConeSite& s = ws_aspect_cone_sites[0];
  EXPECT_EQ(s.address, 0x00012340u);
  EXPECT_EQ(s.cosine, 0u);
  EXPECT_EQ(s.object_reg, 5);  // & 0x1F
  EXPECT_EQ(s.x_reg, 0);
  EXPECT_EQ(s.queue_guard, 1);
  EXPECT_EQ(ws_aspect_cone_forward_addr, 2u);
  EXPECT_EQ(ws_aspect_cone_object_type_offset, 3u);
  EXPECT_EQ(ws_aspect_cone_hysteresis_pixels, 4);
  EXPECT_EQ(ws_aspect_cone_queue_reserve, 5);
  EXPECT_EQ(ws_aspect_cone_queue_capacities[0], 0);
  EXPECT_EQ(ws_aspect_cone_guard_keep, 0u);
  EXPECT_EQ(ws_aspect_cone_calls, 0u);
  EXPECT_EQ(ws_aspect_cone_wide_latched, 0);
  for (const WsAspectConeState& slot : ws_aspect_cone_state) EXPECT_EQ(slot.object, 0u);
  // A site with threshold 0 never contains anything.
  psx_write_half(2 + 2, 4096);
  EXPECT_EQ(psx_ws_aspect_cone_result(kSite, 1, kObject, 0, 100, 0), 1u);
}

}  // namespace
