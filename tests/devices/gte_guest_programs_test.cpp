// The guest programs' GTE work on the runtime's GTE: the demo's cube scene
// (its status checksums) and the GTE test program's inputs, each compared
// with what the host reference model computes from the same inputs.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/cpu_state.h"
#include "devices/gte.h"

extern "C" {
#include "guest/demo/dmath.h"
#include "guest/demo/scene_gte.h"
#include "guest/tests/gte/expected.h"
}

namespace {

// Where the demo's GTE moves and commands go: the runtime's GTE, the
// reference model, or both in lockstep (every read compared).
enum class Target { runtime, reference, lockstep };

// Both register files sit side by side, and the target decides which of them writes and commands
// reach. In lockstep the scene code calculates with the runtime's values, and whatever it writes
// back goes to both, so a difference shows at the first read that exposes it.
struct DemoGte {
  Target target = Target::runtime;
  CPUState cpu{};
  gte_ref ref{};
  uint32_t last_command = 0;
  std::string first_mismatch;  // lockstep: the first read that differed

  // Clears both register files whatever the target, so a run starts from zero and a mismatch from
  // one angle pair is not reported again for the next.
  void reset(Target t) {
    target = t;
    cpu = CPUState{};
    std::memset(&ref, 0, sizeof ref);
    last_command = 0;
    first_mismatch.clear();
  }
  bool to_runtime() const { return target != Target::reference; }
  bool to_reference() const { return target != Target::runtime; }

  uint32_t read(bool ctrl, uint32_t r) {
    // The runtime is read even for the reference target. No write has reached it since the reset,
    // and its value is dropped at the return.
    uint32_t mine = ctrl ? gte_read_ctrl(&cpu, r) : gte_read_data(&cpu, r);
    if (target == Target::runtime) return mine;
    uint32_t theirs = ctrl ? gte_ref_read_ctrl(&ref, int(r)) : gte_ref_read_data(&ref, int(r));
    // Only the first difference is kept, since later ones may merely follow from it.
    if (target == Target::lockstep && mine != theirs && first_mismatch.empty()) {
      char buf[160];
      std::snprintf(buf, sizeof buf, "%s %u after command 0x%07X: runtime 0x%08X, reference 0x%08X",
                    ctrl ? "CFC2" : "MFC2", unsigned(r), unsigned(last_command), unsigned(mine),
                    unsigned(theirs));
      first_mismatch = buf;
    }
    return target == Target::reference ? theirs : mine;
  }
};

// The hooks below take no context argument, so they find their target here. Runs share this one
// instance and must not overlap.
DemoGte g_demo;

}  // namespace

extern "C" {
void demo_gte_ctc2(u32 r, u32 v) {
  if (g_demo.to_runtime()) gte_write_ctrl(&g_demo.cpu, r, v);
  if (g_demo.to_reference()) gte_ref_write_ctrl(&g_demo.ref, int(r), v);
}
void demo_gte_mtc2(u32 r, u32 v) {
  if (g_demo.to_runtime()) gte_write_data(&g_demo.cpu, r, v);
  if (g_demo.to_reference()) gte_ref_write_data(&g_demo.ref, int(r), v);
}
u32 demo_gte_mfc2(u32 r) { return g_demo.read(false, r); }
u32 demo_gte_cfc2(u32 r) { return g_demo.read(true, r); }
void demo_gte_cmd(u32 word) {
  // Noted before the command runs so that a mismatch in the reads after it names this command; 0
  // means none has run since the reset.
  g_demo.last_command = word;
  if (g_demo.to_runtime()) gte_execute(&g_demo.cpu, word);
  if (g_demo.to_reference()) gte_ref_execute(&g_demo.ref, word);
}
}

namespace {

struct SceneRun {
  uint32_t sum;
  face_result faces[CUBE_FACES];
  uint32_t facing() const {
    uint32_t n = 0;
    for (const auto& f : faces) n += f.nclip > 0;
    return n;
  }
};

// The reset must come before the transform, whose GTE moves land in g_demo. The zeroed result
// gives both sides the same starting contents for the comparison.
SceneRun run_scene(Target t, uint32_t ax, uint32_t ay) {
  g_demo.reset(t);
  SceneRun r{};
  r.sum = scene_transform(ax, ay, r.faces);
  return r;
}

// The probe and a spread of scene frames (the scene uses angles 2f, 3f),
// including angles past a full turn.
struct Angles {
  const char* what;
  uint32_t ax, ay;
};
// Frame f turns by 2f and 3f, so frame 21 gives 42 and 63.
const Angles kAngles[] = {
    {"probe", PROBE_AX, PROBE_AY}, {"frame 0", 0, 0},       {"frame 1", 2, 3},
    {"frame 21", 42, 63},          {"frame 64", 128, 192},  {"frame 85", 170, 255},
    {"frame 100", 200, 300},       {"frame 1000", 2000, 3000},
};

TEST(GteGuestPrograms, DemoSceneMatchesReferenceInLockstep) {
  for (const auto& a : kAngles) {
    run_scene(Target::lockstep, a.ax, a.ay);
    EXPECT_EQ(g_demo.first_mismatch, "") << a.what;
  }
}

// Unlike the lockstep test, each side here calculates from its own reads throughout, so a
// difference can carry through to the checksum. The comparisons by face then show where it began.
TEST(GteGuestPrograms, DemoChecksumsMatchReference) {
  for (const auto& a : kAngles) {
    SceneRun mine = run_scene(Target::runtime, a.ax, a.ay);
    SceneRun ref = run_scene(Target::reference, a.ax, a.ay);
    EXPECT_EQ(mine.sum, ref.sum) << a.what;
    for (int f = 0; f < CUBE_FACES; ++f) {
      const face_result &m = mine.faces[f], &e = ref.faces[f];
      EXPECT_EQ(m.nclip, e.nclip) << a.what << " face " << f;
      for (int i = 0; i < 4; ++i) EXPECT_EQ(m.sxy[i], e.sxy[i]) << a.what << " face " << f << " corner " << i;
      EXPECT_EQ(m.otz, e.otz) << a.what << " face " << f;
      EXPECT_EQ(m.rgb, e.rgb) << a.what << " face " << f;
    }
    EXPECT_EQ(mine.facing(), ref.facing()) << a.what;
  }
}

TEST(GteGuestPrograms, DemoProbeShowsThreeFacesWithPlausibleResults) {
  SceneRun r = run_scene(Target::runtime, PROBE_AX, PROBE_AY);
  EXPECT_EQ(r.facing(), 3u);
  for (int f = 0; f < CUBE_FACES; ++f) {
    const face_result& fr = r.faces[f];
    for (uint32_t xy : fr.sxy) {
      // X is the low half and Y the high half. The signed casts turn a point left of or above the
      // screen into a negative number, which the lower bounds reject.
      int16_t x = int16_t(xy), y = int16_t(xy >> 16);
      // The cube sits in front of the camera, well inside the screen.
      EXPECT_GT(x, 0) << "face " << f;
      EXPECT_LT(x, 320) << "face " << f;
      EXPECT_GT(y, 0) << "face " << f;
      EXPECT_LT(y, 240) << "face " << f;
    }
    // Depth about CUBE_DISTANCE, a quarter of the four-corner sum.
    EXPECT_GT(fr.otz, uint32_t(CUBE_DISTANCE - 2 * CUBE_HALF) / 4 * 3) << "face " << f;
    EXPECT_LT(fr.otz, uint32_t(CUBE_DISTANCE + 2 * CUBE_HALF)) << "face " << f;
    EXPECT_EQ(fr.rgb >> 24, 0x3Cu) << "the face colour's code byte passes through";
  }
}

// ----------------------------------------------------------- the test program

// The GTE test program's sequence run on the runtime's GTE: the register
// file checks, then every case loaded, run and read back.
std::vector<uint32_t> run_test_program() {
  // The order of the words must be that of gte_expected: the register check reads first, then a
  // block for each case.
  std::vector<uint32_t> out;
  // One register file serves the whole sequence, so a register that a case does not load keeps
  // what the earlier steps left in it.
  CPUState cpu{};
  for (uint32_t i = 0; i < GTE_REG_OP_COUNT; ++i) {
    const gte_reg_op& o = gte_reg_ops[i];
    switch (o.op) {
      case GTE_OP_MTC2: gte_write_data(&cpu, o.reg, o.value); break;
      case GTE_OP_MFC2: out.push_back(gte_read_data(&cpu, o.reg)); break;
      case GTE_OP_CTC2: gte_write_ctrl(&cpu, o.reg, o.value); break;
      default: out.push_back(gte_read_ctrl(&cpu, o.reg)); break;
    }
  }
  for (uint32_t c = 0; c < GTE_CASE_COUNT; ++c) {
    const gte_case& k = gte_cases[c];
    // Control register 31 is FLAG, which each command sets afresh, so it is left out of the load
    // and read back at the end.
    for (uint32_t r = 0; r < 31; ++r) gte_write_ctrl(&cpu, r, gte_ctrl_sets[k.ctrl_set][r]);
    for (uint32_t i = 0; i < 3; ++i) {
      // The 16-bit casts keep a negative X out of Y's half: X -1 and Y 2 pack to 0x0002FFFF.
      gte_write_data(&cpu, 2 * i, uint32_t(uint16_t(k.v[i][0])) | uint32_t(uint16_t(k.v[i][1])) << 16);
      gte_write_data(&cpu, 2 * i + 1, uint32_t(int32_t(k.v[i][2])));
    }
    gte_write_data(&cpu, 6, k.rgbc);
    gte_write_data(&cpu, 7, 0);
    for (uint32_t i = 0; i < 4; ++i) gte_write_data(&cpu, 8 + i, uint32_t(int32_t(k.ir[i])));
    // Loads SXY0 to SXY2 directly. Register 15 is skipped because a write there would push the
    // queue and shift the three values.
    for (uint32_t i = 0; i < 3; ++i) gte_write_data(&cpu, 12 + i, k.sxy[i]);
    for (uint32_t i = 0; i < 4; ++i) gte_write_data(&cpu, 16 + i, k.sz[i]);
    for (uint32_t i = 0; i < 3; ++i) gte_write_data(&cpu, 20 + i, k.rgb[i]);
    for (uint32_t i = 0; i < 4; ++i) gte_write_data(&cpu, 24 + i, uint32_t(k.mac[i]));
    // Writing the leading-zero source also sets the count in register 31, so both read back alike
    // in every case. Register 28 is not written, as that would overwrite IR1 to IR3 loaded above.
    gte_write_data(&cpu, 30, 0);
    gte_execute(&cpu, gte_command_words[k.command]);
    // All 32 data registers and then FLAG make 33 words a case, including registers the command
    // should leave alone.
    for (uint32_t r = 0; r < 32; ++r) out.push_back(gte_read_data(&cpu, r));
    out.push_back(gte_read_ctrl(&cpu, 31));
  }
  return out;
}

// Built from the same command list, in its order, so a case's command number picks its name for
// the failure text.
const char* const kCommandNames[] = {
#define GTE_NAME(name, word) #name,
    GTE_COMMANDS(GTE_NAME)
#undef GTE_NAME
};

TEST(GteGuestPrograms, TestProgramWordsMatchExpected) {
  std::vector<uint32_t> mine = run_test_program();
  // The first call only asks for the number of words; the second fills the buffer.
  uint32_t n = gte_expected(nullptr, 0);
  std::vector<uint32_t> expected(n);
  gte_expected(expected.data(), n);
  // Must stop the test on a difference, because the loops below index both vectors by the expected
  // size.
  ASSERT_EQ(mine.size(), expected.size());

  // What remains after the case blocks is the register checks at the front. With 33 words a case,
  // word 5 of case 2 is at reg_words + 71.
  const size_t reg_words = expected.size() - GTE_CASE_COUNT * GTE_CASE_WORDS;
  for (size_t i = 0; i < reg_words; ++i) EXPECT_EQ(mine[i], expected[i]) << "register check read " << i;
  for (size_t c = 0; c < GTE_CASE_COUNT; ++c) {
    for (size_t w = 0; w < GTE_CASE_WORDS; ++w) {
      size_t at = reg_words + c * GTE_CASE_WORDS + w;
      std::string reg = w == 32 ? "FLAG" : "data " + std::to_string(w);
      EXPECT_EQ(mine[at], expected[at]) << std::hex << "case " << std::dec << c << " ("
                                        << kCommandNames[gte_cases[c].command] << ") " << reg;
    }
  }
}

}  // namespace
