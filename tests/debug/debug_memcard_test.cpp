// Memory-card commands against a card image in a temporary folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "debug/debug_server.h"
#include "debug/debug_client.h"
#include "devices/memcard.h"
#include "devices/sio.h"

namespace {

// Runs the memory-card commands against a real card image and against traces that the tests fill
// by calling the serial port and card recorders directly. The fixture creates a folder for the
// image and initialises the card code with it, so the dump and status commands have actual bytes
// to read. Traces and summaries are held outside the fixture, so tests that need a known start
// reset them first, and the transaction test also clears them at its end. The empty-trace test
// relies on no card traffic having been traced before it.
std::string run(const std::string& req) { return kvtest::run_joined(req); }

class DebugMemcard : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the folder name keeps test processes running at the same time from
    // sharing, or deleting, one another's card image.
    dir_ = std::filesystem::temp_directory_path() / ("kv_dbg_mc_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    memcard_init(dir_.string().c_str());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

// The image holds 131072 bytes, which sets the edges: offset 131072 is one past the end and fails,
// while offset 131000 with len 256 is shortened to 131072 - 131000 = 72. The first two bytes,
// 4d43, are the letters MC.
TEST_F(DebugMemcard, BufferDumpChecks) {
  struct Case {
    const char* req;
    const char* want;
  } cases[] = {
      {R"({"id":1,"cmd":"card_buffer_dump","slot":2})", "\"error\":\"bad slot\""},
      {R"({"id":1,"cmd":"card_buffer_dump","offset":-1})", "\"error\":\"bad offset\""},
      {R"({"id":1,"cmd":"card_buffer_dump","len":0})", "\"error\":\"bad len\""},
      {R"({"id":1,"cmd":"card_buffer_dump","offset":131072})", "\"error\":\"slot empty or read failed\""},
      {R"({"id":1,"cmd":"card_buffer_dump","offset":131000,"len":256})", "\"offset\":131000,\"len\":72,\"hex\":\""},
      {R"({"id":1,"cmd":"card_buffer_dump","len":2})", "\"len\":2,\"hex\":\"4d43\"}"},
  };
  // The second run of the request is part of the failure message, so it is evaluated just when the
  // check fails.
  for (const Case& c : cases) EXPECT_NE(run(c.req).find(c.want), std::string::npos) << c.req << " -> " << run(c.req);
}

TEST_F(DebugMemcard, StatusShowsMagic) {
  const std::string r = run(R"({"id":1,"cmd":"mc_status"})");
  EXPECT_NE(r.find("\"slot0\":{\"present\":true,"), std::string::npos) << r;
  // The same two bytes as in the buffer dump, but this command writes its hexadecimal in capitals.
  EXPECT_NE(r.find("\"magic\":\"MC\",\"magic_hex\":\"4D43\""), std::string::npos) << r;
}

TEST_F(DebugMemcard, ReadSummaryStopsAtThirtyTwo) {
  card_read_summary_reset();
  // The initialiser sets the first byte and leaves the other 127 at zero, hence the expected peek
  // that starts AB000000.
  uint8_t data[128] = {0xAB};
  // Sectors 0 to 39 are offered to a summary that holds 32. It keeps the earliest ones, so sector
  // 31 is listed and sector 32 is not; a ring would have kept 8 to 39 instead.
  for (int i = 0; i < 40; ++i) card_read_summary_record(0, 'R', uint16_t(i), 0, 128, data);
  const std::string r = run(R"({"id":1,"cmd":"card_read_summary"})");
  EXPECT_NE(r.find("\"count\":32,\"cap\":32"), std::string::npos);
  EXPECT_NE(r.find("\"sector\":31,"), std::string::npos);
  EXPECT_EQ(r.find("\"sector\":32,"), std::string::npos);
  EXPECT_NE(r.find("\"data_peek\":\"AB000000"), std::string::npos);
  run(R"({"id":1,"cmd":"card_read_summary_reset"})");
  EXPECT_NE(run(R"({"id":1,"cmd":"card_read_summary"})").find("\"count\":0,"), std::string::npos);
}

TEST_F(DebugMemcard, EmptyTraces) {
  EXPECT_NE(run(R"({"id":1,"cmd":"card_mgr_trace"})").find("\"total\":0,\"oldest\":0,\"entries\":[]}"),
            std::string::npos);
  // Giving addr_lo alone is enough to mark the dump as filtered.
  EXPECT_NE(run(R"({"id":1,"cmd":"card_trace_dump","addr_lo":"100"})").find("\"filtered\":1,\"entries\":[]}"),
            std::string::npos);
}

// Counts occurrences by searching again one character after each hit, so overlapping matches would
// count too.
size_t count_of(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

TEST_F(DebugMemcard, TransactionDumpClosedThenLive) {
  sio_init();
  // A closed 300-byte transaction on slot 0, then one left open.
  sio_card_txn_byte(0x81, 0xFF, 0, 1, 1);
  // With the select byte before it and the final byte after it, this makes 1 + 298 + 1 = 300
  // bytes, more than the 256 that a transaction keeps.
  for (int i = 0; i < 298; ++i) sio_card_txn_byte(0x00, 0x5A, 10, 10, 0);
  // The third argument, 12, is what the dump later reports as terminal_state.
  sio_card_txn_byte(0x00, 0x47, 12, 0, 0);
  sio_card_txn_byte(0x81, 0xFF, 0, 1, 1);
  sio_card_txn_byte(0x53, 0x08, 1, 19, 0);
  // count limits the closed transactions; the open one is added after them. That is why count is 1
  // while emitted is 2.
  const std::string r = run(R"({"id":4,"cmd":"card_txn_dump","count":1})");
  EXPECT_NE(r.find("\"open\":true,\"slot_filter\":-1,\"count\":1,\"entries\":[{"), std::string::npos) << r;
  EXPECT_NE(r.find("\"bytes\":300,\"acks\":1,"), std::string::npos);
  EXPECT_NE(r.find("\"end_reason\":\"success\",\"terminal_state\":12,\"live\":false,\"tx\":[\"0x81\""),
            std::string::npos);
  // cmd is the second byte sent, after the 0x81 select. With just two bytes exchanged there is no
  // sector yet, and 0xFFFF stands in its place.
  EXPECT_NE(r.find("\"cmd\":\"0x53\",\"sector\":\"0xFFFF\",\"bytes\":2,"), std::string::npos);
  EXPECT_NE(r.find("\"end_reason\":\"open\",\"terminal_state\":0,\"live\":true,\"tx\":[\"0x81\",\"0x53\"],"
                   "\"rx\":[\"0xFF\",\"0x08\"]}],\"emitted\":2}"),
            std::string::npos)
      << r;
  EXPECT_EQ(count_of(r, "\"0x5A\""), 255u) << "256 rx bytes held: 0xFF then 255 of 0x5A";
  EXPECT_EQ(count_of(r, "\"0x00\""), 256u) << "0x81 then 255 of 0x00 held, and the command 0x00";
  // The slot filter applies to the open transaction as well, so slot 1 lists nothing.
  const std::string f = run(R"({"id":4,"cmd":"card_txn_dump","slot":1})");
  EXPECT_NE(f.find("\"slot_filter\":1,"), std::string::npos);
  EXPECT_NE(f.find("\"entries\":[],\"emitted\":0}"), std::string::npos) << f;
  // Drops the transaction left open above so that it does not reach other tests.
  sio_init();
}

TEST_F(DebugMemcard, HandOffBeforeAnySelectAndDataWrites) {
  sio_init();
  uint32_t w = 0, total = 0;
  // The total is read from the serial port code and put into the expected text, so the test does
  // not depend on how many hand-offs were counted earlier.
  sio_get_card_handoff(&w, &total);
  EXPECT_NE(run(R"({"id":1,"cmd":"card_handoff","count":0})")
                .find("{\"id\":1,\"ok\":true,\"armed\":0,\"total\":" + std::to_string(total) + ",\"count\":0,\"entries\":[]}"),
            std::string::npos);

  card_data_writes_reset();
  card_data_writes_arm(0x4D, 10, 0, 0);
  // The low byte of 0x774D equals the armed 0x4D, so the write is recorded and the call returns 1.
  // The address 0x1234 is reported as 0x80001234, and the armed 10 comes back as mc_state.
  ASSERT_EQ(card_data_writes_check(0x1234, 0x774D, 2), 1);
  const std::string d = run(R"({"id":1,"cmd":"card_data_writes"})");
  EXPECT_NE(d.find("\"total_seq\":1,\"avail\":1,\"count\":1,\"entries\":[{\"seq\":0,"), std::string::npos) << d;
  EXPECT_NE(d.find("\"addr\":\"0x80001234\",\"value\":\"0x0000774D\",\"width\":2,\"mc_state\":10,"), std::string::npos);
  EXPECT_NE(run(R"({"id":1,"cmd":"card_data_writes_reset"})").find("\"ok\":true"), std::string::npos);
  EXPECT_NE(run(R"({"id":1,"cmd":"card_data_writes"})").find("\"avail\":0,\"count\":0,\"entries\":[]}"),
            std::string::npos);
}

}  // namespace
