// Control, CPU, memory and input commands, and the injection getters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/memory.h"
#include "debug/debug_control.h"
#include "debug/debug_server.h"
#include "host/latency_ring.h"

namespace {

// Drives the control commands as JSON lines through the in-process test entry, then checks either
// the reply or the state that the emulator-side getters hand out. The input tests set an override
// with one command and pull it back frame by frame through take. Presses, routes and the turbo
// flag persist between commands, so rows within a table can build on earlier rows. The fixture
// resets that state on both sides of each test; the latency ring is reset by its own test.
std::string run(const std::string& req) { return debug_server_execute_for_test(req.c_str()); }

// Each call of the getter uses up one frame of a timed press or route step, so take(n) stands for
// n frames of pad reading. -1 in the result means no override for that frame.
std::vector<int32_t> take(int n) {
  std::vector<int32_t> out;
  for (int i = 0; i < n; ++i) out.push_back(debug_server_get_input_override());
  return out;
}

class DebugControl : public ::testing::Test {
 protected:
  void SetUp() override { debug_control_reset_for_test(); }
  // Resetting afterwards as well keeps a held press or the turbo flag from reaching tests outside
  // this fixture.
  void TearDown() override { debug_control_reset_for_test(); }
};

TEST_F(DebugControl, TimedPressLastsItsFramesAndHeldPressUntilCleared) {
  EXPECT_EQ(run(R"({"cmd":"press","id":1,"buttons":8})"), "{\"id\":1,\"ok\":true}\n");
  // Without a frames field a press lasts two frames, then the getter falls back to -1.
  EXPECT_EQ(take(3), (std::vector<int32_t>{8, 8, -1}));

  // frames 0 is the held form: it never counts down, and here ends with clear_input.
  run(R"({"cmd":"press","id":2,"buttons":16,"frames":0})");
  EXPECT_EQ(take(5), (std::vector<int32_t>{16, 16, 16, 16, 16}));
  run(R"({"cmd":"clear_input","id":3})");
  EXPECT_EQ(debug_server_get_input_override(), -1);

  EXPECT_NE(run(R"({"cmd":"press","id":4})").find("\"error\":\"missing buttons\""), std::string::npos);
}

TEST_F(DebugControl, SticksClampAndCentreAbsentOnes) {
  uint32_t axes = 0xDEADBEEF;
  // With no override the getter returns 0 and must not write to the caller's variable, hence the
  // marker value.
  EXPECT_EQ(debug_server_get_axis_override(&axes), 0);
  EXPECT_EQ(axes, 0xDEADBEEFu);
  run(R"({"cmd":"press","id":1,"buttons":0,"lx":300})");
  ASSERT_EQ(debug_server_get_axis_override(&axes), 1);
  // One axis per byte, lx lowest. 300 is clamped to 255, and the three absent axes take the centre
  // 128, giving 0x808080FF.
  EXPECT_EQ(axes, 255u | 128u << 8 | 128u << 16 | 128u << 24);
  // A press without stick fields switches the stick override off.
  run(R"({"cmd":"press","id":2,"buttons":0})");
  EXPECT_EQ(debug_server_get_axis_override(&axes), 0);
}

TEST_F(DebugControl, SetInputReadsButtonsAsHexadecimal) {
  struct Case {
    const char* req;
    int32_t want;
  } cases[] = {
      {R"({"cmd":"set_input","id":1,"buttons":"10"})", 0x0010},
      {R"({"cmd":"set_input","id":1,"buttons":10})", 0x000A},
      {R"({"cmd":"set_input","id":1,"buttons":"0xBFFF"})", 0xBFFF},
  };
  for (const Case& c : cases) {
    run(c.req);
    // Three equal reads show that set_input holds its value, as a plain press would have run out
    // after two.
    EXPECT_EQ(take(3), (std::vector<int32_t>{c.want, c.want, c.want})) << c.req;
  }
  EXPECT_NE(run(R"({"cmd":"set_input","id":1})").find("missing buttons"), std::string::npos);
}

TEST_F(DebugControl, RoutePlaysEachStepForItsFramesThenEnds) {
  // Held on purpose before the route: if starting the route left it in place, the sixth read below
  // would be 7 and not -1.
  run(R"({"cmd":"press","id":1,"buttons":7,"frames":0})");
  EXPECT_EQ(run(R"({"cmd":"input_route_start","id":1})"),
            "{\"id\":1,\"ok\":false,\"error\":\"input route is empty\"}\n");
  EXPECT_EQ(run(R"({"cmd":"input_route_append","id":1,"frames":3,"buttons":10})"),
            "{\"id\":1,\"ok\":true,\"steps\":1}\n");
  run(R"({"cmd":"input_route_append","id":1,"frames":2,"buttons":11})");
  EXPECT_NE(run(R"({"cmd":"input_route_start","id":1})").find("\"steps\":2,\"start_frame\":"), std::string::npos);
  // Steps cannot be added while a route plays, so a client has to send the whole route before
  // starting it.
  EXPECT_NE(run(R"({"cmd":"input_route_append","id":1,"frames":1,"buttons":1})").find("input route is active"),
            std::string::npos);
  // Starting the route dropped the held press, so -1 follows the route.
  EXPECT_EQ(take(6), (std::vector<int32_t>{10, 10, 10, 11, 11, -1}));
  // The steps stay stored after the route ends. index equals steps, one past the last step, and
  // remaining is 0.
  EXPECT_EQ(run(R"({"cmd":"input_route_status","id":2})"),
            "{\"id\":2,\"ok\":true,\"active\":false,\"steps\":2,\"index\":2,\"remaining\":0}\n");
}

TEST_F(DebugControl, RouteAppendChecksInOrderAndStopsAt4096Steps) {
  struct Case {
    const char* req;
    const char* error;
  } cases[] = {
      {R"({"cmd":"input_route_append","id":1,"buttons":1})", "frames must be positive"},
      {R"({"cmd":"input_route_append","id":1,"frames":0,"buttons":1})", "frames must be positive"},
      {R"({"cmd":"input_route_append","id":1,"frames":1})", "buttons must be a 16-bit pad word"},
      {R"({"cmd":"input_route_append","id":1,"frames":1,"buttons":65536})", "buttons must be a 16-bit pad word"},
  };
  for (const Case& c : cases) EXPECT_NE(run(c.req).find(c.error), std::string::npos) << c.req;
  for (int i = 0; i < 4096; ++i) run(R"({"cmd":"input_route_append","id":1,"frames":1,"buttons":1})");
  EXPECT_NE(run(R"({"cmd":"input_route_append","id":1,"frames":1,"buttons":1})").find("input route is full"),
            std::string::npos);
  // Clearing brings the count back to zero, so the next append is step 1 again.
  run(R"({"cmd":"input_route_clear","id":1})");
  EXPECT_NE(run(R"({"cmd":"input_route_append","id":1,"frames":1,"buttons":1})").find("\"steps\":1"),
            std::string::npos);
}

TEST_F(DebugControl, ReadRamClampsItsLength) {
  psx_write_byte(0x80010000, 0xAB);
  // A length of 0 is raised to 1, so the reply holds one byte as two hex digits.
  const std::string one = run(R"({"cmd":"read_ram","id":1,"addr":"0x80010000","len":0})");
  EXPECT_NE(one.find("\"len\":1,\"hex\":\"ab\"}"), std::string::npos) << one;
  const std::string big = run(R"({"cmd":"dump_ram","id":1,"addr":"0x80000000","len":5000000})");
  const size_t start = big.find("\"hex\":\"") + 7;
  EXPECT_NE(big.find("\"len\":2097152"), std::string::npos);
  // start lies just past the opening quote of the hex text. 5000000 is cut to 2097152 bytes (2
  // MiB), so 4194304 digits and 3 closing characters must follow.
  EXPECT_EQ(big.size() - start, 2097152u * 2 + 3);  // digits, quote, brace, line feed
  EXPECT_NE(run(R"({"cmd":"read_ram","id":1})").find("missing addr"), std::string::npos);
}

TEST_F(DebugControl, WriteRamAndMemWords) {
  EXPECT_EQ(run(R"({"cmd":"write_ram","id":1,"addr":"0x80010004","val":"0x1234"})"), "{\"id\":1,\"ok\":true}\n");
  // The byte at the written address is the low byte of 0x1234.
  EXPECT_EQ(psx_read_byte(0x80010004), 0x34u);
  EXPECT_NE(run(R"({"cmd":"write_ram","id":1,"addr":"0x80010004"})").find("missing val"), std::string::npos);
  const std::string w = run(R"({"cmd":"mem_words","id":1,"addr":"0x80010004","count":0})");
  const size_t at = w.find("\"words\":[\"0x");
  ASSERT_NE(at, std::string::npos) << w;
  // A count of 0 is raised to 1. Comparing the remaining length with a one-word reply proves this
  // without depending on the word's value.
  EXPECT_EQ(w.size() - at, std::string("\"words\":[\"0x00000000\"]}\n").size()) << w;  // one word only
}

TEST_F(DebugControl, FixedReplies) {
  // The rows run in order and share state: turbo_state reports 1 because the row before it
  // switched turbo on.
  struct Case {
    const char* req;
    const char* reply;
  } cases[] = {
      {R"({"cmd":"synth_recurse","id":1})", ""},
      {R"({"cmd":"savestate","id":1,"slot":0,"op":"Save"})", "{\"id\":1,\"ok\":false,\"error\":\"op must be save|load\"}\n"},
      {R"({"cmd":"savestate","id":1,"op":"save"})", "{\"id\":1,\"ok\":false,\"error\":\"missing slot\"}\n"},
      {R"({"cmd":"savestate","id":1,"slot":0})", "{\"id\":1,\"ok\":false,\"error\":\"missing op\"}\n"},
      {R"({"cmd":"continue","id":2})",
       "{\"id\":2,\"ok\":false,\"error\":\"continue is removed (pause is removed; nothing to resume)\"}\n"},
      {R"({"cmd":"turbo","id":1})", "{\"id\":1,\"ok\":false,\"error\":\"missing enabled\"}\n"},
      {R"({"cmd":"turbo","id":1,"on":5})", "{\"id\":1,\"ok\":true,\"enabled\":1}\n"},
      {R"({"cmd":"turbo_state","id":1})", "{\"id\":1,\"ok\":true,\"enabled\":1}\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.req), c.reply) << c.req;
  EXPECT_EQ(debug_server_turbo_enabled(), 1);
}

TEST_F(DebugControl, ReportsAreWholeObjects) {
  for (const char* req : {R"({"cmd":"bios_info","id":1})", R"({"cmd":"kernel_bless","id":1})",
                          R"({"cmd":"game_options","id":1})", R"({"cmd":"savestate_status","id":1})",
                          R"({"cmd":"pad_status","id":1})", R"({"cmd":"xlate","id":1})",
                          R"({"cmd":"frame","id":1})"}) {
    const std::string r = run(req);
    // A failed command would answer with ok false, so the prefix also proves that the command is
    // known and succeeded.
    EXPECT_EQ(r.rfind("{\"id\":1,\"ok\":true", 0), 0u) << req << " -> " << r;
    EXPECT_EQ(r.substr(r.size() - 2), "}\n") << req;
  }
}

TEST_F(DebugControl, LatencyEmbedsTheSummaryAndWithRawTheFrames) {
  // The ring is shared by the process, and the exact frame count of 3 below needs it empty at the
  // start.
  latency_ring_reset();
  for (int i = 0; i < 3; ++i) latency_ring_frame_begin();
  std::string r = run(R"({"cmd":"latency","id":5})");
  EXPECT_EQ(r.rfind("{\"id\":5,\"ok\":true,\"summary\":{\"backend\":\"software\",\"present_mode\":0,\"frames\":3,", 0), 0u)
      << r;
  // The summary has a numeric "frames" field of its own, so the search includes the bracket to
  // look for the list alone.
  EXPECT_EQ(r.find("\"frames\":["), std::string::npos);
  r = run(R"({"cmd":"latency","id":5,"raw":1,"count":2})");
  // Frames 0, 1 and 2 were begun; a count of 2 keeps the newest two and lists them oldest first.
  const size_t at = r.find(",\"frames\":[{\"f\":1,");
  ASSERT_NE(at, std::string::npos) << r;
  EXPECT_NE(r.find("},{\"f\":2,", at), std::string::npos);
  EXPECT_EQ(r.substr(r.size() - 3), "]}\n");
  latency_ring_reset();
}

}  // namespace
