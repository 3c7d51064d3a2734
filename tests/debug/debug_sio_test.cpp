// Serial-port commands over the port's rings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "debug/debug_server.h"
#include "devices/sio.h"

namespace {

// Newlines are dropped so that substring and whole-reply comparisons hold wherever the server
// breaks its lines.
std::string flat(const std::string& req) {
  std::string r = debug_server_execute_for_test(req.c_str()), out;
  for (char c : r)
    if (c != '\n') out += c;
  return out;
}
size_t count_of(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  // The search resumes one character past each hit, so overlapping matches count too: "aa" occurs
  // twice in "aaa".
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// One process-wide ring: filled once, past its end, by the first test.
void fill_trace_once() {
  // Each trace test calls this itself, so any of them can run alone or in any order; the flag
  // keeps later calls from adding entries and shifting the expected totals.
  static bool done = false;
  if (done) return;
  done = true;
  // Numbering continues from the total already recorded, so the last seq is 1048579 and the total
  // 1048580 even if entries were there before.
  const uint32_t start = sio_get_trace(nullptr, nullptr);
  for (uint32_t i = start; i < 1048580u; ++i) {
    SioTraceEntry e{};
    e.seq = i;
    e.tx = uint8_t(i);
    sio_trace_record(e);
  }
}

TEST(DebugSio, TraceWrapsAcrossTheRingEnd) {
  fill_trace_once();
  const std::string r = flat(R"({"id":1,"cmd":"sio_trace","count":10})");
  // The newest ten of 1048580 entries are seq 1048570 to 1048579, a span that crosses 1048576, the
  // ring's size.
  EXPECT_NE(r.find("\"total\":1048580,\"count\":10,"), std::string::npos);
  EXPECT_EQ(count_of(r, "\"seq\":"), 10u);
  const size_t first = r.find("\"seq\":1048570"), last = r.find("\"seq\":1048579");
  // Both positions must be real before they are compared, since npos would make the order check
  // meaningless.
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(last, std::string::npos);
  EXPECT_LT(first, last);
}

TEST(DebugSio, TraceWindow) {
  fill_trace_once();
  struct Case {
    const char* req;
    long first, last;
  } cases[] = {
      // seq 100 lies before the oldest held entry (4): nothing of it remains.
      {R"({"id":1,"cmd":"sio_trace_window","seq":1048000,"before":8,"after":16})", 1047992, 1048016},
      {R"({"id":1,"cmd":"sio_trace_window","seq":1048570,"after":100})", 1048562, 1048579},
  };
  for (const Case& c : cases) {
    const std::string r = flat(c.req);
    EXPECT_NE(r.find("\"seq\":" + std::to_string(c.first) + ","), std::string::npos) << c.req;
    EXPECT_EQ(r.find("\"seq\":" + std::to_string(c.first - 1) + ","), std::string::npos) << c.req;
    EXPECT_NE(r.find("\"seq\":" + std::to_string(c.last) + ","), std::string::npos) << c.req;
    // Both ends are inclusive: 1047992 to 1048016 makes 25 entries.
    EXPECT_NE(r.find("\"emitted\":" + std::to_string(c.last - c.first + 1) + "}"), std::string::npos) << c.req;
  }
  EXPECT_EQ(flat(R"({"id":7,"cmd":"sio_trace_window"})"), "{\"id\":7,\"ok\":false,\"error\":\"missing seq\"}");
  EXPECT_EQ(flat(R"({"id":7,"cmd":"sio_irq_window"})"), "{\"id\":7,\"ok\":false,\"error\":\"missing byte_seq\"}");
}

TEST(DebugSio, WholeRingIsRefusedAsTooLarge) {
  fill_trace_once();
  const std::string r = flat(R"({"id":5,"cmd":"sio_trace","count":1048576})");
  EXPECT_EQ(r, "{\"id\":5,\"ok\":false,\"error\":\"reply too large\"}");
}

TEST(DebugSio, IrqDumpFiltersBySource) {
  const uint32_t before = sio_get_irq_ring(nullptr, nullptr);
  // Sources run 1, 2, 2, 1, 2, 2, so filtering on 2 leaves four; "shown" stays 6 because it counts
  // entries before the filter.
  for (int i = 0; i < 6; ++i) sio_irq_record(SioIrqEntry{0, uint32_t(before + i), 0, 0, 0, 0, 0, 0, 0, uint8_t(i % 3 == 0 ? 1 : 2), 0, 0});
  const std::string r = flat(R"({"id":1,"cmd":"sio_irq_dump","count":6,"src":2})");
  EXPECT_NE(r.find("\"shown\":6,\"src_filter\":2"), std::string::npos);
  EXPECT_NE(r.find("\"emitted\":4}"), std::string::npos);
  EXPECT_EQ(count_of(r, "\"src\":\"card\""), 0u);
}

// The empty replies hold only while nothing in this process has recorded to those rings.
TEST(DebugSio, EmptyAndFixedReplies) {
  EXPECT_NE(flat(R"({"id":1,"cmd":"sio_burst_stats"})").find("\"last_break_reason\":\"n/a\""), std::string::npos);
  EXPECT_NE(flat(R"({"id":1,"cmd":"sio_pc_trace"})").find("\"total\":0,\"available\":0,\"entries\":[]}"),
            std::string::npos);
  EXPECT_NE(flat(R"({"id":1,"cmd":"sio_pc_window","byte_seq":3})").find("\"emitted\":0}"), std::string::npos);
  EXPECT_NE(flat(R"({"id":1,"cmd":"chain_trace"})").find("\"entries\":[]}"), std::string::npos);
  EXPECT_NE(flat(R"({"id":1,"cmd":"sio_ctrl_reg_trace","count":-4})").find("\"entries\":[]}"), std::string::npos);
  EXPECT_NE(flat(R"({"id":1,"cmd":"pace_state"})").find("\"sio_model\":\"cycle_paced\",\"sio_quantum_cycles\":64"),
            std::string::npos);
  const std::string a = flat(R"({"id":1,"cmd":"sio_arm_audit"})");
  EXPECT_NE(a.find("\"by_device\":{\"card\":{"), std::string::npos);
  EXPECT_NE(a.find(",\"none\":{"), std::string::npos);
  EXPECT_NE(flat(R"({"id":1,"cmd":"sio_state"})").find("\"sio_stat\":"), std::string::npos);
  std::FILE* f = std::tmpfile();
  debug_server_freeze_dump_sio_pc_json(f, 65536);
  std::rewind(f);
  // Zero filling terminates the two bytes read, so they compare as a string; asking for eight also
  // proves that nothing follows "[]".
  char b[8] = {};
  EXPECT_EQ(std::fread(b, 1, sizeof b, f), 2u);
  EXPECT_STREQ(b, "[]");
  std::fclose(f);
}

}  // namespace
