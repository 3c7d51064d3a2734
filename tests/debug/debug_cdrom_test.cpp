// CD-ROM, DMA and MDEC commands over fake ring contents.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "debug/debug_server.h"
#include "devices/dma.h"
#include "disc/cdrom_debug.h"
#include "support/scoped_env.h"

namespace {

// Fills the CD-ROM rings by direct record calls, sends JSON request lines through the server's
// in-process test entry, and checks the reply text by substring, count or number. The rings
// outlive a single test, so the fixture clears the trace, command and sector rings first, while
// the DMA log test measures against the total it finds. The last test works without the fixture:
// it checks a flag that an environment variable can veto, and has to reset the stored reading
// before each new value.
std::string run(const std::string& req) { return debug_server_execute_for_test(req.c_str()); }
// The reply with the line feeds between its pieces removed.
std::string flat(const std::string& req) {
  std::string r = run(req), out;
  for (char c : r)
    if (c != '\n') out += c;
  return out;
}

// Steps on by one character after a hit, so overlapping matches count too.
size_t count_of(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// Reads the first match of the key at or after from, so on a listing it yields the first entry's
// value. The 3 skips the two quotes and the colon. A missing key gives ~0, which no expected value
// here equals; a quoted value would parse as 0.
unsigned long long field(const std::string& r, const std::string& key, size_t from = 0) {
  const size_t p = r.find("\"" + key + "\":", from);
  if (p == std::string::npos) return ~0ull;
  return std::strtoull(r.c_str() + p + key.size() + 3, nullptr, 10);
}

class DebugCdrom : public ::testing::Test {
 protected:
  void SetUp() override {
    cdrom_debug_clear_trace();
    cdrom_debug_clear_command_history();
    cdrom_debug_clear_sector_history();
  }
};

TEST_F(DebugCdrom, EmptyTraceGivesAnEmptyListing) {
  const std::string r = run(R"({"id":3,"cmd":"cdrom_trace_dump"})");
  EXPECT_EQ(r, "{\"id\":3,\"ok\":true,\"total\":0,\"oldest\":0,\"entries\":[],\"emitted\":0}\n");
}

TEST_F(DebugCdrom, TraceAfterWrapStartsAtTheOldestHeld) {
  // The extra 1000 entries overwrite the first 1000, so the oldest held is number 1000 while the
  // total still counts every record.
  const uint64_t n = kCdTraceEntries + 1000;
  for (uint64_t i = 0; i < n; ++i) {
    CdTraceEntry e{};
    e.kind = (i & 1) ? 'R' : 'W';
    // A hundred entries share a frame number: entry 66500 is the first with frame 665, and the
    // last entry, 66535, has it as well.
    e.frame = uint32_t(i / 100);
    cdrom_debug_record_trace(e);
  }
  const std::string r = run(R"({"id":1,"cmd":"cdrom_trace_dump","count":100000})");
  EXPECT_EQ(field(r, "total"), n);
  EXPECT_EQ(field(r, "oldest"), 1000u);
  EXPECT_EQ(field(r, "seq"), 1000u);  // the first entry
  // The reply buffer bounds the listing; it never goes past the ring.
  EXPECT_GT(field(r, "emitted"), 50000u);
  EXPECT_LE(field(r, "emitted"), uint64_t(kCdTraceEntries));
  EXPECT_EQ(r.substr(r.size() - 2), "}\n");
  EXPECT_NE(r.find("\"kind\":\"write\""), std::string::npos);
  EXPECT_NE(r.find("\"kind\":\"read\""), std::string::npos);

  // Frame filters narrow the newest window, never widen it.
  const std::string f = run(R"({"id":2,"cmd":"cdrom_trace_dump","count":300,"frame_lo":665,"frame_hi":665})");
  // The newest 300 are 66236..66535; frame 665 holds 66500 onward.
  EXPECT_EQ(field(f, "emitted"), 36u);
  // The filter drops 66236 to 66499 from the window, which leaves 66500 to 66535, 36 entries in
  // rising order.
  EXPECT_EQ(field(f, "seq"), 66500u);
}

TEST_F(DebugCdrom, CommandHistoryIsNewestFirstAndCapsParams) {
  for (int i = 0; i < 3; ++i) {
    CdCommandHistoryEntry e{};
    e.kind = i == 2 ? 'Q' : 'C';
    e.cmd = uint8_t(0x10 + i);
    // Entry 1 claims 20 parameters although 16 are filled in. The reply must repeat the 20 but
    // stop the list at 0x0F; the other two entries list just 0x00.
    e.param_count = i == 1 ? 20 : 1;
    for (int k = 0; k < 16; ++k) e.params[k] = uint8_t(k);
    cdrom_debug_record_command(e);
  }
  const std::string r = run(R"({"id":1,"cmd":"cdrom_command_history"})");
  EXPECT_LT(r.find("\"cmd\":\"0x12\""), r.find("\"cmd\":\"0x10\""));
  EXPECT_NE(r.find("\"kind\":\"queued\""), std::string::npos);
  EXPECT_NE(r.find("\"param_count\":20,\"params\":[\"0x00\""), std::string::npos);
  EXPECT_NE(r.find("\"0x0F\"],\"stat\""), std::string::npos);
  EXPECT_EQ(count_of(r, "\"0x0E\""), 1u);  // only the 20-byte entry lists 16 bytes
  EXPECT_EQ(field(r, "emitted"), 3u);
}

TEST_F(DebugCdrom, SectorHistoryLbaFilterIsHexadecimal) {
  uint8_t data[2048];
  for (int i = 0; i < 2048; ++i) data[i] = uint8_t(i);
  // 100 and 0x100 (256) are both present, so a filter read in the wrong base would still find one
  // entry, and the lba check is what tells them apart.
  for (int lba : {100, 0x100, 7}) {
    CdSectorHistoryEntry e{};
    e.lba = lba;
    e.size = 2048;
    cdrom_debug_record_sector(e, data, 2048);
  }
  struct Case {
    const char* req;
    // A quoted number is read as hexadecimal and a bare one as decimal: "100" selects LBA 256, 100
    // selects LBA 100.
    int lba;
  } cases[] = {{R"({"id":1,"cmd":"cdrom_sector_history","lba":"100"})", 0x100},
               {R"({"id":1,"cmd":"cdrom_sector_history","lba":100})", 100}};
  for (const Case& c : cases) {
    const std::string r = run(c.req);
    EXPECT_EQ(field(r, "emitted"), 1u) << c.req;
    EXPECT_EQ(field(r, "lba"), uint64_t(c.lba)) << c.req;
  }
  const std::string all = run(R"({"id":1,"cmd":"cdrom_sector_history"})");
  EXPECT_EQ(field(all, "emitted"), 3u);
  EXPECT_EQ(field(all, "lba"), 7u);  // newest first
  // The listing shows the first 128 of the 2048 bytes. As byte i holds i, the hex runs from 00 to
  // 7f.
  EXPECT_NE(all.find("\"bytes_len\":128,\"hex\":\"000102"), std::string::npos);
  EXPECT_NE(all.find("7e7f\"}"), std::string::npos);
}

TEST_F(DebugCdrom, SectorDumpPastTheEndIsEmpty) {
  // The offset is echoed unchanged, and the length drops from 5000 to 0 instead of the request
  // failing.
  const std::string r = run(R"({"id":1,"cmd":"cdrom_sector_dump","offset":5000,"len":5000})");
  EXPECT_NE(r.find("\"offset\":5000,\"len\":0,\"hex\":\"\"}"), std::string::npos);
}

TEST_F(DebugCdrom, ReadLogTailBounds) {
  // SetUp does not clear this log, so the expected counts build on whatever earlier tests left in
  // it.
  const uint32_t before = cd_dma_log_get_total();
  for (int i = 0; i < 5; ++i) cd_dma_log_record(20 + i, 0x1000u * i, 2048);
  // A tail of 0 means no entries, while -1 below means the whole log. The line feeds are stripped
  // because the expected text may span two pieces of the reply.
  const std::string none = flat(R"({"id":1,"cmd":"cd_read_log","tail":0})");
  EXPECT_NE(none.find("\"count\":0,\"entries\":[]}"), std::string::npos);
  const std::string all = run(R"({"id":1,"cmd":"cd_read_log","tail":-1})");
  EXPECT_EQ(field(all, "count"), uint64_t(before + 5));
  EXPECT_EQ(count_of(all, "\"lba\":"), size_t(before + 5));
  // LBAs 22, 23 and 24 pass the lower bound, so it is max_entries that holds the listing to 2.
  const std::string cut = run(R"({"id":1,"cmd":"cd_read_log","tail":-1,"max_entries":2,"lba_lo":22})");
  EXPECT_EQ(count_of(cut, "\"lba\":"), 2u);
}

TEST_F(DebugCdrom, ClearCommandsEmptyTheirRing) {
  cdrom_debug_record_trace(CdTraceEntry{});
  EXPECT_EQ(run(R"({"id":9,"cmd":"cdrom_trace_clear"})"), "{\"id\":9,\"ok\":true}\n");
  // With a null buffer the call still returns the total, which is 0 after the clear.
  EXPECT_EQ(cdrom_debug_get_trace(nullptr), 0u);
}

TEST_F(DebugCdrom, OtherReadersAnswerWholeObjects) {
  for (const char* cmd : {"cdrom_state", "cdrom_timing_dump", "dma_state", "dma_trace_dump", "dma_cdrom_history",
                          "mdec_state", "mdec_trace", "fmv_state"}) {
    const std::string r = run(std::string("{\"id\":4,\"cmd\":\"") + cmd + "\"}");
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.rfind("{\"id\":4,\"ok\":true", 0), 0u) << cmd;
    EXPECT_EQ(count_of(r, "{"), count_of(r, "}")) << cmd;
    EXPECT_EQ(count_of(r, "["), count_of(r, "]")) << cmd;
  }
  EXPECT_NE(run(R"({"id":1,"cmd":"fmv_state"})").find("\"config_path\":\"(null)\""), std::string::npos);
  // The requested upper bound of 99 is pulled down to the total, which is 0 here.
  EXPECT_NE(run(R"({"id":1,"cmd":"mdec_trace","seq_hi":99})").find("\"seq_hi\":0"), std::string::npos);
}

// The switch is read once per process: each case starts it afresh, and the
// last leaves it unread for the tests after it.
TEST(DebugFmvQuiet, TheEnvironmentGatesTheFlag) {
  struct Case {
    const char* env;  // null: unset
    // on is what the caller asks for, flag is what both the setter and the getter must then
    // return. The variable can hold the flag at 0 but cannot raise it: "1" with on 0 still gives
    // 0.
    int32_t on, flag;
  } cases[] = {
      {"0", 1, 0}, {"0x", 1, 0}, {nullptr, 1, 1}, {"1", 1, 1}, {"", 1, 1}, {"1", 0, 0},
  };
  for (const Case& c : cases) {
    // The reset has to come before the set call, which reads the variable; otherwise the value
    // from the previous row would still decide.
    debug_server_fmv_quiet_reset_for_test();
    kvtest::ScopedEnv env{"PSX_DEBUG_FMV_QUIET", c.env};
    EXPECT_EQ(debug_server_set_fmv_quiet(c.on), c.flag) << (c.env ? c.env : "(unset)");
    EXPECT_EQ(debug_server_fmv_quiet(), c.flag) << (c.env ? c.env : "(unset)");
  }
  // Read once: a change after the first call is not seen.
  debug_server_fmv_quiet_reset_for_test();
  {
    kvtest::ScopedEnv env{"PSX_DEBUG_FMV_QUIET", "0"};
    EXPECT_EQ(debug_server_set_fmv_quiet(1), 0);
  }
  // The scoped value has ended by now, yet the answer stays 0 because the first reading is kept.
  EXPECT_EQ(debug_server_set_fmv_quiet(1), 0);
  debug_server_fmv_quiet_reset_for_test();
}

}  // namespace
