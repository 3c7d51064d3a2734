// Memory-card commands against a card image in a temporary folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "debug/debug_server.h"
#include "devices/memcard.h"
#include "devices/sio.h"

namespace {

std::string run(const std::string& req) {
  std::string r = debug_server_execute_for_test(req.c_str()), out;
  for (char c : r)
    if (c != '\n') out += c;
  return out;
}

class DebugMemcard : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("kv_dbg_mc_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    memcard_init(dir_.string().c_str());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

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
  for (const Case& c : cases) EXPECT_NE(run(c.req).find(c.want), std::string::npos) << c.req << " -> " << run(c.req);
}

TEST_F(DebugMemcard, StatusShowsMagic) {
  const std::string r = run(R"({"id":1,"cmd":"mc_status"})");
  EXPECT_NE(r.find("\"slot0\":{\"present\":true,"), std::string::npos) << r;
  EXPECT_NE(r.find("\"magic\":\"MC\",\"magic_hex\":\"4D43\""), std::string::npos) << r;
}

TEST_F(DebugMemcard, ReadSummaryStopsAtThirtyTwo) {
  card_read_summary_reset();
  uint8_t data[128] = {0xAB};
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
  EXPECT_NE(run(R"({"id":1,"cmd":"card_trace_dump","addr_lo":"100"})").find("\"filtered\":1,\"entries\":[]}"),
            std::string::npos);
}

}  // namespace
