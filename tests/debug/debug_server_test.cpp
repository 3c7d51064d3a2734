// The debug server core: field readers, the reply buffer, the wire protocol
// over a real loopback socket, client path confinement and the sampler's
// hot tables.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/cpu_state.h"
#include "core/interpreter.h"
#include "core/memory.h"
#include "debug/debug_client.h"
#include "debug/debug_server.h"
#include "debug/debug_test_util.h"
#include "support/starvation_probe.h"
#include "platform/exe_path.h"
#include "platform/loopback_socket.h"
#include "state/crash_trace.h"

#include <csignal>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/wait.h>

namespace {

using kvtest::request;

TEST(DebugJson, IntegerFields) {
  struct Case {
    const char* req;
    int32_t want;
  } cases[] = {
      {R"({"id":7})", 7},
      {R"({"id":"12"})", 12},         // a quoted number is accepted
      {R"({"id":012})", 10},          // a leading 0 is octal
      {R"({"id":0x1F})", 31},
      {R"({"id" : : -5})", -5},       // blanks and colons are skipped
      {R"({"id":+5})", -1},           // a plus sign is not a number here
      {R"({"id":true})", -1},
      {R"({"id":"x"})", -1},
      {R"({"cmd":"x"})", -1},         // absent
      {R"({"idx":3,"id":4})", 4},     // the key is matched with its quotes
  };
  for (const Case& c : cases) EXPECT_EQ(json_get_int(c.req, "id", -1), c.want) << c.req;
}

TEST(DebugJson, TextFields) {
  struct Case {
    const char* req;
    size_t size;
    const char* want;  // null: absent
  } cases[] = {
      {R"({"a":123})", 32, "0x7B"},        // a bare decimal is rewritten as hexadecimal
      {R"({"a":"123"})", 32, "123"},       // the quoted text stays
      {R"({"a":0x10})", 32, "0x10"},
      {R"({"a":abc,"b":1})", 32, "abc"},
      {R"({"a":,"b":1})", 32, ""},
      {R"({"a":"x y"})", 32, "x y"},
      {R"({"a":"abcdef"})", 4, "abc"},     // cut at the buffer
      {R"({"a":"open)", 32, "open"},       // an unterminated text ends at the end
      {R"({"b":1})", 32, nullptr},
  };
  for (const Case& c : cases) {
    char out[64];
    const char* got = json_get_str(c.req, "a", out, c.size);
    if (!c.want) {
      EXPECT_EQ(got, nullptr) << c.req;
    } else {
      ASSERT_NE(got, nullptr) << c.req;
      EXPECT_STREQ(got, c.want) << c.req;
    }
  }
}

TEST(DebugJson, Escape) {
  char out[kJsonEscapeSize];
  json_escape_string(out, "a\tb");
  EXPECT_STREQ(out, "a\\u0009b");
  json_escape_string(out, "q\"b\\\x01");
  EXPECT_STREQ(out, "q\\\"b\\\\\\u0001");
  json_escape_string(out, nullptr);
  EXPECT_STREQ(out, "");
  const std::string long_text(2000, 'x');
  json_escape_string(out, long_text.c_str());
  EXPECT_EQ(std::strlen(out), 1023u);
  // An element that would not leave room for the terminator is left out whole.
  const std::string edge = std::string(1022, 'y') + "\"";
  json_escape_string(out, edge.c_str());
  EXPECT_EQ(std::string(out), std::string(1022, 'y'));
}

TEST(DebugReply, UnknownCommandAndBareWords) {
  EXPECT_EQ(debug_server_execute_for_test(R"({"cmd":"nope","id":7})"),
            "{\"id\":7,\"ok\":false,\"error\":\"unknown command\"}\n");
  // Without "cmd" the line itself names the command, trailing blanks removed.
  EXPECT_EQ(debug_server_execute_for_test("dispatch_stats  \r").substr(0, 26), "{\"id\":0,\"ok\":true,\"static_");
  const std::string long_line = "dispatch_stats" + std::string(100, 'z');
  EXPECT_NE(debug_server_execute_for_test(long_line.c_str()).find("unknown command"), std::string::npos);
  EXPECT_EQ(debug_server_execute_for_test(""), "") << "an empty request has no reply";
}

// A hexadecimal or number field that is not wholly a number is refused with
// an error naming it, and the command changes nothing; the forms the
// fields take stay accepted.
TEST(DebugReply, MalformedNumericFieldsAreRefusedAndChangeNothing) {
  uint8_t* ram = memory_get_ram_ptr();
  const auto bad_hex = [](const char* key) {
    return std::string("{\"id\":5,\"ok\":false,\"error\":\"") + key + " is not a hexadecimal number\"}\n";
  };
  struct Case {
    const char* req;
    std::string reply;
  } refused[] = {
      {R"({"cmd":"write_ram","id":5,"addr":"0xZZ","val":"0x5A"})", bad_hex("addr")},
      {R"({"cmd":"write_ram","id":5,"addr":"80000010junk","val":"0x5A"})", bad_hex("addr")},
      {R"({"cmd":"write_ram","id":5,"addr":"","val":"0x5A"})", bad_hex("addr")},
      {R"({"cmd":"write_ram","id":5,"addr":,"val":"0x5A"})", bad_hex("addr")},
      {R"({"cmd":"write_ram","id":5,"addr":"0x","val":"0x5A"})", bad_hex("addr")},
      {R"({"cmd":"write_ram","id":5,"addr":"-10","val":"0x5A"})", bad_hex("addr")},
      {R"({"cmd":"write_ram","id":5,"addr":" 0x10","val":"0x5A"})", bad_hex("addr")},
      {R"({"cmd":"write_ram","id":5,"addr":"0x180000010","val":"0x5A"})", bad_hex("addr")},  // over 32 bits
      {R"({"cmd":"write_ram","id":5,"addr":4294967312,"val":"0x5A"})", bad_hex("addr")},    // bare, over 32 bits
      {R"({"cmd":"write_ram","id":5,"addr":"0x80000010","val":"zz"})", bad_hex("val")},
      {R"({"cmd":"write_ram","id":5,"addr":"0x80000010","val":"0x5Aq"})", bad_hex("val")},
      {R"({"cmd":"write_ram","id":5,"addr":"0x80000010","val":true})", bad_hex("val")},
      // A hexadecimal field read after the command has begun to act.
      {R"({"cmd":"fn_filter","id":5,"lo":"0x100","hi":"0x2000x"})", bad_hex("hi")},
      // Number fields with automatic base.
      {R"({"cmd":"dispatch_check","id":5,"addr":"0x8001junk"})",
       "{\"id\":5,\"ok\":false,\"error\":\"addr is not a number\"}\n"},
      {R"({"cmd":"dispatch_check","id":5,"addr":"099"})", "{\"id\":5,\"ok\":false,\"error\":\"addr is not a number\"}\n"},
      {R"({"cmd":"dispatch_check","id":5,"addr":"18446744073709551616"})",
       "{\"id\":5,\"ok\":false,\"error\":\"addr is not a number\"}\n"},
      // A list of numbers with one that is not.
      {R"({"cmd":"pc_probe_arm","id":5,"pcs":"0x80044580,0x8004zz"})",
       "{\"id\":5,\"ok\":false,\"error\":\"pcs is not a list of numbers\"}\n"},
  };
  kvtest::run_request(R"({"cmd":"pc_probe_arm","id":1,"pcs":"0x80010000"})");
  const std::string probe_before = kvtest::run_request(R"({"cmd":"pc_probe_dump","id":1})");
  const std::string filter_before = kvtest::run_request(R"({"cmd":"fn_filter","id":1})");
  ram[0] = ram[0x10] = 0x11;
  for (const Case& c : refused) {
    EXPECT_EQ(kvtest::run_request(c.req), c.reply) << c.req;
    EXPECT_EQ(ram[0], 0x11) << c.req;
    EXPECT_EQ(ram[0x10], 0x11) << c.req;
  }
  EXPECT_EQ(kvtest::run_request(R"({"cmd":"fn_filter","id":1})"), filter_before) << "the filter was left as it was";
  EXPECT_EQ(kvtest::run_request(R"({"cmd":"pc_probe_dump","id":1})"), probe_before) << "the probe was left as it was";
  kvtest::run_request(R"({"cmd":"pc_probe_clear","id":1})");

  struct Taken {
    const char* req;
    uint32_t offset;
    uint8_t value;
  } taken[] = {
      {R"({"cmd":"write_ram","id":6,"addr":"0x80000030","val":"0x5A"})", 0x30, 0x5A},
      {R"({"cmd":"write_ram","id":6,"addr":"80000031","val":"5b"})", 0x31, 0x5B},
      {R"({"cmd":"write_ram","id":6,"addr":2147483698,"val":16})", 0x32, 0x10},  // bare decimals
      {R"({"cmd":"write_ram","id":6,"addr":"0X80000033","val":"0x000000FF"})", 0x33, 0xFF},
  };
  for (const Taken& t : taken) {
    ram[t.offset] = 0;
    EXPECT_EQ(kvtest::run_request(t.req), "{\"id\":6,\"ok\":true}\n") << t.req;
    EXPECT_EQ(ram[t.offset], t.value) << t.req;
  }
  EXPECT_EQ(kvtest::run_request(R"({"cmd":"dispatch_check","id":7,"addr":"0x80010000"})").rfind("{\"id\":7,\"ok\":true", 0),
            0u);
}

void big_reply(int32_t, const char*) {
  const std::string line(1 << 20, 'a');
  for (int i = 0; i < 70; ++i) debug_server_send_line(line.c_str());
}

void doubling_reply(int32_t, const char*) {
  const std::string line(100000, 'b');
  debug_server_send_line(line.c_str());
  debug_server_send_fmt("%s-%d", line.c_str(), 5);  // past the 64 KiB format buffer
}

TEST(DebugReply, GrowsThenRefusesAsAWhole) {
  const std::string r = debug_server_run_handler_for_test(3, doubling_reply);
  EXPECT_EQ(r.size(), 100001u + 100003u);
  EXPECT_EQ(r.substr(r.size() - 4), "b-5\n");
  EXPECT_EQ(r[100000], '\n');
  // Past 64 MiB the reply is never a cut object.
  EXPECT_EQ(debug_server_run_handler_for_test(9, big_reply), "{\"id\":9,\"ok\":false,\"error\":\"reply too large\"}\n");
  // Outside a handler nothing is collected.
  debug_server_send_line("stray");
  EXPECT_EQ(debug_server_execute_for_test(""), "");
}

constexpr char kTooLongReply[] = "{\"ok\":false,\"error\":\"request line longer than 8191 bytes\"}\n";

class DebugServer : public ::testing::Test {
 protected:
  void SetUp() override {
    port = kvtest::free_loopback_port();
    debug_server_set_timeouts_for_test(0, 0);
    testing::internal::CaptureStdout();
    debug_server_init(port);
    out = testing::internal::GetCapturedStdout();
  }
  void TearDown() override {
    debug_server_shutdown();
    debug_server_set_timeouts_for_test(0, 0);
    debug_server_set_send_limits_for_test(0, 0);
  }
  uint16_t port = 0;
  std::string out;
};

TEST_F(DebugServer, PingIsAnsweredWhileTheEmulationThreadIsHeld) {
  EXPECT_NE(out.find("kestrovan: debug server LISTENING on 127.0.0.1:" + std::to_string(port)), std::string::npos);
  int32_t listening = 0;
  uint32_t p = 0;
  debug_server_get_status(&listening, &p, nullptr);
  EXPECT_EQ(listening, 1);
  EXPECT_EQ(p, port);
  const std::string pong = request(port, "{\"cmd\":\"ping\"}\n");
  EXPECT_EQ(pong, "{\"id\":0,\"ok\":true,\"pong\":true,\"io_thread\":true}\n");
  EXPECT_EQ(pong.size(), 48u);
}

TEST_F(DebugServer, RequestsRunOnThePollingThread) {
  kvtest::PollPump pump;
  EXPECT_EQ(request(port, "{\"cmd\":\"nope\",\"id\":7}\r\n"), "{\"id\":7,\"ok\":false,\"error\":\"unknown command\"}\n");
  EXPECT_EQ(request(port, "\n"), "") << "an empty line gets no bytes";
  // A line that reaches the limit without its line feed runs nothing and
  // is answered with an error, which the client reads whole (no reset from
  // the unread rest).
  const std::string junk = std::string(20000, 'q') + "\n";
  EXPECT_EQ(request(port, junk), kTooLongReply);
  // A line of 8,191 bytes is whole.
  const std::string longest = "{\"cmd\":\"nope\",\"id\":8,\"pad\":\"" + std::string(8191 - 30, 'p') + "\"}";
  ASSERT_EQ(longest.size(), 8191u);
  EXPECT_EQ(request(port, longest + "\n"), "{\"id\":8,\"ok\":false,\"error\":\"unknown command\"}\n");
  const std::string binary("\x01\xff\x00\x80{{{\n", 9);
  EXPECT_EQ(request(port, binary), "{\"id\":0,\"ok\":false,\"error\":\"unknown command\"}\n");
}

TEST_F(DebugServer, BusyReplyThenTheNextClientGetsItsOwnReply) {
  debug_server_set_timeouts_for_test(300, 0);
  // Nothing polls: the client gives up with the busy reply.
  const std::string busy = request(port, "{\"cmd\":\"fn_disable\",\"id\":1}\n");
  EXPECT_EQ(busy, "{\"ok\":false,\"err\":\"emu busy or frozen\"}\n");
  EXPECT_EQ(busy.size(), 40u);
  // The next client's request waits until the abandoned one has run; the
  // abandoned reply goes to no one.
  std::string second;
  std::thread client([&] { second = request(port, "{\"cmd\":\"fn_filter\",\"id\":2}\n"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    kvtest::PollPump pump;
    client.join();
  }
  EXPECT_EQ(second, "{\"id\":2,\"ok\":true,\"lo\":\"0x00000000\",\"hi\":\"0xFFFFFFFF\",\"active\":1}\n\n");
}

// A write_ram meant for 0x80100000 whose line is cut at the limit would
// leave "addr":"0x801" and write there: it runs nothing.
TEST_F(DebugServer, AnOverLongLineAnswersAnErrorAndChangesNothing) {
  uint8_t* ram = memory_get_ram_ptr();
  ram[0x801] = 0;
  ram[0x100000] = 0;
  const std::string head = "{\"cmd\":\"write_ram\",\"id\":5,\"val\":\"0x42\",\"pad\":\"";
  const std::string tail = "\",\"addr\":\"0x80100000\"}";
  const size_t cut_after = head.size() + std::string("\",\"addr\":\"0x801").size();
  const std::string line = head + std::string(8191 - cut_after, 'x') + tail + "\n";
  ASSERT_EQ(line.substr(8191 - 5, 5), "0x801");
  kvtest::PollPump pump;
  EXPECT_EQ(request(port, line), kTooLongReply);
  EXPECT_EQ(ram[0x801], 0);
  EXPECT_EQ(ram[0x100000], 0);
  // The same request without padding is served.
  EXPECT_EQ(request(port, head + tail + "\n"), "{\"id\":5,\"ok\":true}\n");
  EXPECT_EQ(ram[0x100000], 0x42);
}

// Connections that say nothing do not hold up a client behind them: the
// request is answered while they are still waiting for their own time-out.
TEST_F(DebugServer, ARequestBehindTenSilentConnectionsIsAnsweredAtOnce) {
  constexpr int kReadMs = 3000;
  debug_server_set_timeouts_for_test(0, kReadMs);
  kvtest::StarvationProbe probe;
  int silent[10];
  for (int& s : silent) {
    s = kvtest::connect_loopback(port);
    ASSERT_GE(s, 0);
  }
  // A ping is answered by the I/O thread alone; once it is, the connections
  // queued before it have been taken.
  const std::string pong = request(port, "{\"cmd\":\"ping\"}\n", 60000);
  std::string reply;
  {
    kvtest::PollPump pump;
    reply = request(port, "{\"cmd\":\"nope\",\"id\":4}\n", 60000);
  }
  int ended = 0;
  for (int s : silent) ended += kvtest::still_waiting(s) ? 0 : 1;
  const bool served = pong.size() == 48 && reply == "{\"id\":4,\"ok\":false,\"error\":\"unknown command\"}\n";
  if (!served || ended > 0) {
    // Past the time-out, a late reply says nothing unless this process got
    // the processor meanwhile.
    const std::string seen = std::to_string(ended) + " of 10 silent connections ended before the reply; ping " +
                             std::to_string(pong.size()) + " bytes, reply \"" + reply + "\"; ";
    if (probe.elapsed_ms() >= kReadMs && probe.starved()) GTEST_SKIP() << seen << probe.figures();
    ADD_FAILURE() << "the requests waited for the silent connections: " << seen << probe.figures();
  }
  // They keep their own time-out: closed after it, unanswered.
  for (int s : silent) {
    bool closed = false;
    EXPECT_EQ(kvtest::read_all(s, 60000, &closed), "");
    EXPECT_TRUE(closed);
    ::close(s);
  }
}

// A silent client is dropped at its own request-read time-out, the one set
// when it connected: a connection made under a long time-out before it is
// still open after it was dropped. Pings are answered meanwhile.
TEST_F(DebugServer, SilentClientIsDroppedAndTheNextPingAnswered) {
  debug_server_set_timeouts_for_test(0, 120000);
  const int lasting = kvtest::connect_loopback(port);
  ASSERT_GE(lasting, 0);
  ASSERT_EQ(request(port, "{\"cmd\":\"ping\"}\n", 60000).size(), 48u);
  debug_server_set_timeouts_for_test(0, 300);
  const int silent = kvtest::connect_loopback(port);
  ASSERT_GE(silent, 0);
  EXPECT_EQ(request(port, "{\"cmd\":\"ping\"}\n", 60000).size(), 48u);
  bool closed = false;
  EXPECT_EQ(kvtest::read_all(silent, 60000, &closed), "");
  EXPECT_TRUE(closed) << "the silent client's connection was closed";
  ::close(silent);
  // The server has gone round its loop since: a connection due no later
  // than the dropped one would be closed by now.
  EXPECT_EQ(request(port, "{\"cmd\":\"ping\"}\n", 60000).size(), 48u);
  EXPECT_TRUE(kvtest::still_waiting(lasting)) << "the earlier connection, with the long time-out, was dropped too";
  ::close(lasting);
}

// A client that asks for a large reply and then does not read it, with a
// receive buffer too small to take it.
int stalled_client(uint16_t port, const std::string& req) {
  const int s = kvtest::connect_loopback(port, 4096);
  if (s >= 0) ::send(s, req.data(), req.size(), MSG_NOSIGNAL);
  return s;
}

// Clients that never read their replies are held to their own send budget;
// everyone else is answered meanwhile, and a client that reads late within
// the budget still gets its reply whole. The budgets are far longer than
// the test runs, so a reply cut short or a request left unanswered means a
// stalled client held the server up.
TEST_F(DebugServer, ClientsThatDoNotReadHoldUpNoOneElse) {
  debug_server_set_send_limits_for_test(16384, 120000, 120000);
  kvtest::PollPump pump;
  const std::string big = "{\"cmd\":\"read_ram\",\"id\":1,\"addr\":\"0x80000000\",\"len\":2097152}\n";
  const std::string frame = "{\"id\":1,\"ok\":true,\"addr\":\"0x80000000\",\"len\":2097152,\"hex\":\"\"}\n";
  const size_t big_len = frame.size() + 2 * 2097152;
  int stalled[3];
  for (int& s : stalled) {
    s = stalled_client(port, big);
    ASSERT_GE(s, 0);
  }
  // Each stalled reply has started: its first bytes wait in the client's
  // small buffer.
  for (int s : stalled) {
    pollfd p{s, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 60000), 1) << "a stalled reply never started: another stalled client held the server";
  }
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(request(port, "{\"cmd\":\"nope\",\"id\":4}\n", 60000),
              "{\"id\":4,\"ok\":false,\"error\":\"unknown command\"}\n")
        << "round " << round;
    EXPECT_EQ(request(port, "{\"cmd\":\"ping\"}\n", 60000).size(), 48u) << "round " << round;
  }
  for (int s : stalled) {
    bool closed = false;
    const std::string r = kvtest::read_all(s, 60000, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(r.size(), big_len);
    EXPECT_EQ(r.rfind("{\"id\":1,\"ok\":true,", 0), 0u);
    ::close(s);
  }
}

// A client that does not read its reply within the send budget is cut off:
// its connection ends without the rest of the reply.
TEST_F(DebugServer, AReplyNotReadWithinTheBudgetIsCutOff) {
  debug_server_set_send_limits_for_test(16384, 1000);
  kvtest::PollPump pump;
  const int s = stalled_client(port, "{\"cmd\":\"read_ram\",\"id\":1,\"addr\":\"0x80000000\",\"len\":2097152}\n");
  ASSERT_GE(s, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  bool closed = false;
  const std::string r = kvtest::read_all(s, 20000, &closed);
  EXPECT_TRUE(closed);
  EXPECT_LT(r.size(), 2u * 2097152u);
  ::close(s);
  EXPECT_EQ(request(port, "{\"cmd\":\"ping\"}\n", 5000).size(), 48u);
}

// A request sent on its own connection whose reply is read later.
struct Sent {
  int sock = -1;
  std::chrono::steady_clock::time_point at;
};

Sent send_request(uint16_t port, const std::string& req, int rcvbuf = 0) {
  Sent s;
  s.sock = kvtest::connect_loopback(port, rcvbuf);
  s.at = std::chrono::steady_clock::now();
  if (s.sock >= 0) ::send(s.sock, req.data(), req.size(), MSG_NOSIGNAL);
  return s;
}

// True when the server has sent something on s (or closed it) by now.
bool answered(int s) {
  pollfd p{s, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

double ms_since(std::chrono::steady_clock::time_point t, std::chrono::steady_clock::time_point now) {
  return std::chrono::duration<double, std::milli>(now - t).count();
}

// Pings the server every 100 ms from fresh connections until stopped and
// keeps the slowest answer: how promptly the I/O thread was serving while a
// test waited on something else.
class PingProbe {
 public:
  explicit PingProbe(uint16_t port)
      : t_([this, port] {
          while (!stop_) {
            const auto t0 = std::chrono::steady_clock::now();
            const std::string r = request(port, "{\"cmd\":\"ping\"}\n", 20000);
            const double ms = ms_since(t0, std::chrono::steady_clock::now());
            if (r.size() != 48u) failed_ = true;
            if (ms > worst_ms_) worst_ms_ = ms;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
        }) {}
  ~PingProbe() { stop(); }
  void stop() {
    stop_ = true;
    if (t_.joinable()) t_.join();
  }
  double worst_ms() const { return worst_ms_; }
  bool failed() const { return failed_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::atomic<double> worst_ms_{0};
  std::thread t_;
};

constexpr char kBusyReply[] = "{\"ok\":false,\"err\":\"emu busy or frozen\"}\n";

// The emulation thread held (nothing polls): three requests wait, each with
// its own time-out, while a ping from another client is answered before any
// of them; each then gets the busy reply no sooner than its own time-out and
// not after waiting behind another's. Once the emulation thread comes round
// they all run, and a new client gets its own reply. The busy time-out is
// shortened to 2 s here (the program's 30 s is shown end to end with the F7
// menu open).
TEST_F(DebugServer, HeldRequestsWaitTheirOwnTimeOutWhileAPingIsAnswered) {
  constexpr int kBusyMs = 2000;
  debug_server_set_timeouts_for_test(kBusyMs, 0);
  uint8_t* ram = memory_get_ram_ptr();
  ram[0x40] = ram[0x41] = ram[0x42] = 0;
  Sent held[3];
  for (int i = 0; i < 3; ++i) {
    held[i] = send_request(port, "{\"cmd\":\"write_ram\",\"id\":" + std::to_string(i + 1) + ",\"addr\":\"0x8000004" +
                                     std::to_string(i) + "\",\"val\":\"0x6" + std::to_string(i + 1) + "\"}\n");
    ASSERT_GE(held[i].sock, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  const auto ping_at = std::chrono::steady_clock::now();
  EXPECT_EQ(request(port, "{\"cmd\":\"ping\"}\n", 20000), "{\"id\":0,\"ok\":true,\"pong\":true,\"io_thread\":true}\n");
  const auto ping_done = std::chrono::steady_clock::now();
  const double ping_ms = ms_since(ping_at, ping_done);
  bool early = false;
  for (const Sent& h : held) early = early || answered(h.sock);
  // Before the first request's time-out nothing may have come on them; a
  // ping slow enough to come back after it says nothing either way.
  if (early && ms_since(held[0].at, ping_done) >= kBusyMs - 2)
    GTEST_SKIP() << "the ping took " << ping_ms << " ms, past the first request's time-out (machine busy)";
  EXPECT_FALSE(early) << "a held request was answered before the ping came back (" << ping_ms << " ms)";

  PingProbe probe(port);
  double waited[3];
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(kvtest::read_all(held[i].sock, 20000), kBusyReply) << "request " << i + 1;
    waited[i] = ms_since(held[i].at, std::chrono::steady_clock::now());
    ::close(held[i].sock);
  }
  probe.stop();
  EXPECT_FALSE(probe.failed()) << "a ping went unanswered while the requests were held";
  EXPECT_EQ(ram[0x40] | ram[0x41] | ram[0x42], 0) << "a held request ran with nothing polling";
  {
    kvtest::PollPump pump;
    EXPECT_EQ(request(port, "{\"cmd\":\"nope\",\"id\":8}\n"), "{\"id\":8,\"ok\":false,\"error\":\"unknown command\"}\n");
  }
  EXPECT_EQ(ram[0x40], 0x61);
  EXPECT_EQ(ram[0x41], 0x62);
  EXPECT_EQ(ram[0x42], 0x63);
  std::string figures;
  bool late = false;
  for (int i = 0; i < 3; ++i) {
    figures += " " + std::to_string(int(waited[i])) + " ms";
    // The server takes the time from the line's arrival in whole milliseconds.
    EXPECT_GE(waited[i], kBusyMs - 2) << "request " << i + 1 << " got the busy reply before its time-out";
    late = late || waited[i] >= kBusyMs * 3 / 2;  // behind another, it would wait about 2 s more
  }
  if (late && (ping_ms > 1000 || probe.worst_ms() > 1000))
    GTEST_SKIP() << "the machine held up the server: waits" << figures << ", ping " << ping_ms
                 << " ms, slowest probe ping " << probe.worst_ms() << " ms";
  EXPECT_FALSE(late) << "a request waited behind another's time-out: waits" << figures << " (pings answered within "
                     << probe.worst_ms() << " ms meanwhile)";
  if (ping_ms > 1000) GTEST_SKIP() << "the first ping took " << ping_ms << " ms (machine busy)";
}

// One hundred clients ask for 4 MiB replies and never read them. The server
// keeps accepting, holds no more reply bytes than its bound for all of them
// together, and answers a new client's ping and request. Every send budget
// is made longer than the test, so no client is let go by a time-out.
TEST_F(DebugServer, AHundredClientsThatNeverReadHoldUpNoOneAndTheHeldBytesStayBounded) {
  debug_server_set_timeouts_for_test(0, 120000);
  debug_server_set_send_limits_for_test(16384, 120000, 120000);
  debug_server_reply_table_bytes_for_test(true);
  kvtest::PollPump pump;
  const std::string big = "{\"cmd\":\"read_ram\",\"id\":1,\"addr\":\"0x80000000\",\"len\":2097152}\n";
  std::vector<int> stalled;
  for (int i = 0; i < 100; ++i) {
    const Sent s = send_request(port, big, 4096);
    ASSERT_GE(s.sock, 0) << "client " << i;
    stalled.push_back(s.sock);
    // Its reply has begun to arrive (unread): the request was taken and run.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!answered(s.sock) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(answered(s.sock)) << "client " << i << " was never served";
  }
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(request(port, "{\"cmd\":\"ping\"}\n", 20000).size(), 48u);
  const double ping_ms = ms_since(t0, std::chrono::steady_clock::now());
  EXPECT_EQ(request(port, "{\"cmd\":\"nope\",\"id\":4}\n", 20000),
            "{\"id\":4,\"ok\":false,\"error\":\"unknown command\"}\n");
  const DebugReplyTableBytes bytes = debug_server_reply_table_bytes_for_test(false);
  EXPECT_LE(bytes.peak, kDebugReplyTableBytes);
  EXPECT_GT(bytes.peak, kDebugReplyTableBytes / 2) << "the clients did not fill the table";
  for (int s : stalled) ::close(s);
  if (ping_ms > 1000) GTEST_SKIP() << "the ping was answered, after " << ping_ms << " ms (machine busy)";
}

// Only a request whose cmd is ping is answered by the I/O thread; the word
// elsewhere in a request does not stop it from running.
TEST_F(DebugServer, APingIsTheRequestWhoseCmdIsPing) {
  uint8_t* ram = memory_get_ram_ptr();
  ram[0x20] = 0;
  const std::string pong = "{\"id\":0,\"ok\":true,\"pong\":true,\"io_thread\":true}\n";
  // Nothing polls: these come from the I/O thread alone.
  for (const char* line : {R"({"cmd":"ping"})", R"({"id":9,"cmd":"ping"})", R"({"cmd" : "ping","x":1})"})
    EXPECT_EQ(request(port, std::string(line) + "\n", 5000), pong) << line;
  kvtest::PollPump pump;
  EXPECT_EQ(request(port, "{\"cmd\":\"write_ram\",\"id\":3,\"addr\":\"0x80000020\",\"val\":\"0x5A\",\"note\":\"ping\"}\n"),
            "{\"id\":3,\"ok\":true}\n");
  EXPECT_EQ(ram[0x20], 0x5A);
  EXPECT_EQ(request(port, "{\"cmd\":\"pingx\",\"id\":2}\n"), "{\"id\":2,\"ok\":false,\"error\":\"unknown command\"}\n");
  // The bare word reaches the emulation thread's ping.
  EXPECT_EQ(request(port, "ping\n").rfind("{\"id\":0,\"ok\":true,\"frame\":", 0), 0u);
}

TEST_F(DebugServer, SecondServerOnThePortReportsBindFailure) {
  // The listener belongs to this process already; another socket on the same
  // port must fail to bind even with SO_REUSEADDR.
  int err = 0;
  const int other = platform::loopback_socket_open(&err);
  ASSERT_GE(other, 0);
  EXPECT_FALSE(platform::loopback_socket_bind_listen(other, port, 16, &err));
  EXPECT_EQ(err, EADDRINUSE);
  platform::loopback_socket_close(other);
}

TEST_F(DebugServer, ShutdownStopsListening) {
  debug_server_shutdown();
  int32_t listening = 1;
  debug_server_get_status(&listening, nullptr, nullptr);
  EXPECT_EQ(listening, 0);
  EXPECT_LT(kvtest::connect_loopback(port), 0);
  debug_server_poll();  // returns at once
}

TEST(DebugServerStart, BindFailureIsReported) {
  const uint16_t port = kvtest::free_loopback_port();
  int err = 0;
  const int holder = platform::loopback_socket_open(&err);
  ASSERT_TRUE(platform::loopback_socket_bind_listen(holder, port, 4, &err));
  testing::internal::CaptureStdout();
  debug_server_init(port);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("kestrovan: debug server bind(" + std::to_string(port) + ") FAILED"), std::string::npos) << out;
  int32_t listening = 1, last = 0;
  debug_server_get_status(&listening, nullptr, &last);
  EXPECT_EQ(listening, 0);
  EXPECT_EQ(last, EADDRINUSE);
  debug_server_poll();
  platform::loopback_socket_close(holder);
}

TEST(DebugServerStart, ListenerIsOnLoopbackOnly) {
  // The service has no way to ask for another address; what it binds is
  // 127.0.0.1 whatever the port.
  int err = 0;
  const int s = platform::loopback_socket_open(&err);
  const uint16_t port = kvtest::free_loopback_port();
  ASSERT_TRUE(platform::loopback_socket_bind_listen(s, port, 16, &err));
  char addr[32];
  uint16_t bound = 0;
  ASSERT_TRUE(platform::loopback_socket_local_address(s, addr, sizeof addr, &bound));
  EXPECT_STREQ(addr, "127.0.0.1");
  EXPECT_EQ(bound, port);
  platform::loopback_socket_close(s);
}

TEST(DebugPaths, ClientPathsStayInsideDebugOut) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("kv_debug_paths_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "bin");
  fs::create_directories(root / "elsewhere");
  platform::set_executable_path_for_test(root / "bin" / "kestrovan");
  fs::create_directories(root / "bin" / "debug_out" / "sub");
  fs::create_symlink(root / "elsewhere", root / "bin" / "debug_out" / "out_link");
  fs::create_symlink(root / "bin" / "debug_out" / "sub", root / "bin" / "debug_out" / "in_link");

  struct Case {
    const char* path;
    bool ok;
  } cases[] = {
      {"shot.png", true},
      {"sub/shot.png", true},
      {"new/dir/shot.png", true},
      {"in_link/shot.png", true},
      {"", false},
      {"/etc/passwd", false},
      {"../x", false},
      {"sub/../x", false},
      {"sub/../../x", false},
      {"out_link/x", false},
      {"out_link", false},
      {".", false},
  };
  for (const Case& c : cases) {
    fs::path resolved;
    std::string error;
    const bool ok = debug_server_confine_path(c.path, &resolved, &error);
    EXPECT_EQ(ok, c.ok) << c.path;
    if (ok) {
      const fs::path base = fs::canonical(root / "bin" / "debug_out");
      EXPECT_EQ(resolved.string().rfind(base.string() + "/", 0), 0u) << resolved;
    } else {
      EXPECT_EQ(error, "path outside debug_out") << c.path;
    }
  }
  EXPECT_EQ(debug_server_run_handler_for_test(4, [](int32_t id, const char*) {
              debug_server_reply_path_error(id, "a\"b\\..", "path outside debug_out");
            }),
            "{\"id\":4,\"ok\":false,\"error\":\"path outside debug_out\",\"path\":\"a\\\"b\\\\..\"}\n");
  platform::reset_executable_path();
  fs::remove_all(root);
}

TEST(DebugPhase, HotTableCountsProbesAndDrops) {
  static uint32_t addrs[kPhaseHotSlots];
  static uint64_t counts[kPhaseHotSlots];
  uint64_t drops = 0;
  // Addresses 16 KiB apart share their first probe slot.
  for (uint32_t k = 0; k < 17; ++k) debug_phase_hot_count(addrs, counts, &drops, 0x80010000u + k * 16384u);
  EXPECT_EQ(drops, 1u) << "the 17th colliding address finds no free slot among 16 probes";
  debug_phase_hot_count(addrs, counts, &drops, 0x80010000u);
  debug_phase_hot_count(addrs, counts, &drops, 0x80010000u + 15 * 16384u);
  uint64_t first = 0, last = 0;
  for (uint32_t i = 0; i < kPhaseHotSlots; ++i) {
    if (addrs[i] == 0x80010000u) first = counts[i];
    if (addrs[i] == 0x80010000u + 15 * 16384u) last = counts[i];
  }
  EXPECT_EQ(first, 2u);
  EXPECT_EQ(last, 2u);
  const uint32_t h = ((0x80010000u >> 2) * 0x9E3779B1u) % kPhaseHotSlots;
  EXPECT_EQ(addrs[h], 0x80010000u) << "the first probe is the hashed slot";
}

TEST_F(DebugServer, SamplerCountsTheRunningPhase) {
  g_exec_phase = 3;
  g_psx_last_fn_entry = 0x80012340u;
  const DebugPhaseTables& t = debug_server_phase_tables();
  // A hang guard only: the sampler's pace is the machine's.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  uint64_t hits = 0;
  while (std::chrono::steady_clock::now() < until && hits < 5) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    hits = 0;
    for (uint32_t i = 0; i < kPhaseHotSlots; ++i)
      if (t.hots_addr[i] == 0x80012340u) hits = t.hots_cnt[i];
  }
  EXPECT_GE(hits, 5u);
  EXPECT_GE(t.hot_static_total, hits);
  EXPECT_GE(t.samples_all, t.hot_static_total);
  g_exec_phase = 0;
  g_psx_last_fn_entry = 0;
}

}  // namespace

namespace {

// The halted program serves the rings until one SIGTERM ends it, with the
// fault's exit code.
TEST(DebugServerFatalHalt, KeepsServingAfterTheHaltUntilOneSigterm) {
  const uint16_t port = kvtest::free_loopback_port();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    testing::internal::CaptureStdout();
    psx_crash_trace_install_handlers();  // SIGTERM only sets the stop flag
    debug_server_install_hooks();        // the fatal halt reaches the server through them
    debug_server_init(port);
    psx_fatal_halt("test halt");
  }
  ::close(fds[1]);
  std::string reply;
  for (int i = 0; i < 200 && reply.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    reply = kvtest::request(port, "{\"cmd\":\"fn_stats\",\"id\":6}\n", 5000);
    if (reply == "<connect failed>") reply.clear();
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  // A hang guard only: the halt loop looks at the flag every millisecond.
  for (int i = 0; i < 6000 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ADD_FAILURE() << "one SIGTERM did not end the halted program";
  }
  std::string err;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) err.append(buf, size_t(n));
  ::close(fds[0]);
  EXPECT_EQ(reply.rfind("{\"id\":6,\"ok\":true,\"entry_total\":0,", 0), 0u) << reply;
  EXPECT_NE(err.find("FATAL: test halt \xE2\x80\x94 emulation halted; TCP debug server stays live on port " +
                     std::to_string(port) + " for post-mortem ring queries.\n"),
            std::string::npos)
      << err;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
}

}  // namespace
