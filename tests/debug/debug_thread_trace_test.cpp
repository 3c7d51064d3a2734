// Guest thread and restore traces: the dumps, their filters and windows, the
// TCB context ring and the freeze-dump exporters.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/psx_scheduler.h"
#include "debug/debug_server.h"
#include "debug_test_util.h"
#include "core/cpu_state.h"
#include "debug/debug_thread_trace.h"
#include "devices/sio.h"
#include "tests/devices/sio_port_driver.h"

namespace {

using kvtest::count_of;
// Returns the reply text unchanged, with its closing newline, so tests can compare a whole reply
// with EXPECT_EQ.
std::string run(const std::string& req) { return kvtest::run_request(req); }

// Runs a freeze-dump exporter on a temporary file and returns what it wrote. The position after
// writing gives the length, and the rewind is also what C requires between writing to a stream and
// reading from it.
std::string exported(void (*exporter)(FILE*, uint32_t), uint32_t count) {
  FILE* f = std::tmpfile();
  exporter(f, count);
  std::string out(size_t(std::ftell(f)), '\0');
  std::rewind(f);
  const size_t got = std::fread(out.data(), 1, out.size(), f);
  out.resize(got);
  std::fclose(f);
  return out;
}

// The rings are global to the process, so they are cleared both before and after each test.
// Sequence numbers then start at 0, and the tests rely on this when they name entries by number.
class DebugThreadTrace : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    run(R"({"cmd":"thread_trace_clear","id":1})");
    run(R"({"cmd":"restore_trace_clear","id":1})");
    // Setting the sequence to 0 is enough to empty the context ring: the old records stay in their
    // slots but no longer count.
    g_thread_ctx_ring_seq = 0;
  }
  // Appends straight to the thread ring, since the public hook records nothing. The sequence
  // number is given out by the append, and fields not set here stay zero.
  static void add_thread(uint32_t kind, uint32_t cur, uint32_t tgt, uint32_t frame) {
    DebugThreadTraceEntry e{};
    e.kind = kind;
    e.current_tcb = cur;
    e.target_tcb = tgt;
    e.frame = frame;
    debug_thread_trace_append_for_test(e);
  }
  // Sets byte_seq by hand, so window tests need no serial traffic.
  static void add_restore(uint32_t kind, uint32_t byte_seq) {
    DebugRestoreTraceEntry e{};
    e.kind = kind;
    e.byte_seq = byte_seq;
    debug_restore_trace_append_for_test(e);
  }
};

// The empty replies differ in their tails: thread_trace adds emitted and oldest_seq, the window
// echoes byte_seq and adds emitted, and restore_trace ends with its entries. The exporters still
// write a valid empty array.
TEST_F(DebugThreadTrace, EmptyRingsAnswerNothingAndExportEmptyArrays) {
  EXPECT_EQ(run(R"({"cmd":"thread_trace","id":2})"),
            "{\"id\":2,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[],\"emitted\":0,\"oldest_seq\":0}\n");
  EXPECT_EQ(run(R"({"cmd":"restore_trace_window","id":3,"byte_seq":5})"),
            "{\"id\":3,\"ok\":true,\"total\":0,\"available\":0,\"byte_seq\":5,\"entries\":[],\"emitted\":0}\n");
  EXPECT_EQ(run(R"({"cmd":"restore_trace","id":4})"),
            "{\"id\":4,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[]}\n");
  EXPECT_EQ(exported(debug_server_freeze_dump_thread_trace_json, 65536), "[]");
  EXPECT_EQ(exported(debug_server_freeze_dump_restore_trace_json, 65536), "[]");
  debug_server_freeze_dump_thread_trace_json(nullptr, 65536);  // no file: nothing
  // The thread hook records nothing; the restore hook fills the restore ring.
  debug_server_log_thread_event(8, nullptr, 0x100, 0x200, 0);
  EXPECT_NE(run(R"({"cmd":"thread_trace","id":5})").find("\"total\":0"), std::string::npos);
}

TEST_F(DebugThreadTrace, RestoreHookFillsTheRestoreRing) {
  CPUState c{};
  c.pc = 0x80012340;
  c.gpr[31] = 0x80010008;
  c.gpr[29] = 0x801FFF00;
  c.cop0[PSX_COP0_EPC] = 0x80010100;
  // With no CPU the target is printed as zero, while the next call takes it from the CPU's pc. The
  // last argument comes back as jmp.
  debug_server_log_restore_event(1, nullptr, 2);
  debug_server_log_restore_event(4, &c, 1);
  const std::string r = run(R"({"cmd":"restore_trace","id":6})");
  EXPECT_NE(r.find("\"total\":2"), std::string::npos) << r;
  EXPECT_NE(r.find("{\"seq\":0,\"kind\":1,\"name\":\"restore_escape\",\"jmp\":2,\"target\":\"0x00000000\""),
            std::string::npos)
      << r;
  EXPECT_NE(r.find("{\"seq\":1,\"kind\":4,\"name\":\"rfe_resume\",\"jmp\":1,\"target\":\"0x80012340\","
                   "\"cpu_pc\":\"0x80012340\""),
            std::string::npos)
      << r;
  EXPECT_NE(r.find("\"ra\":\"0x80010008\",\"sp\":\"0x801FFF00\""), std::string::npos);
  EXPECT_NE(r.find("\"epc\":\"0x80010100\""), std::string::npos);
}

// Each record of the restore hook carries the serial port's byte count at
// the event, so a window around one byte finds the records made while that
// byte was being exchanged, and no others.
TEST_F(DebugThreadTrace, RestoreHookStampsTheSerialByteCountAndTheWindowSelectsByIt) {
  interrupts_init();
  sio_init();
  // Bit 7 of the interrupt mask is the controller port's interrupt.
  i_mask = 0x80;
  sio_connect_pad(0);
  sio_write(kvtest::kSioCtrl, SIO_CTRL_TX_ENABLE | SIO_CTRL_SELECT | SIO_CTRL_ACK_IRQ);
  // A pad poll, five bytes; events before each and two during the third.
  const uint8_t poll[] = {0x01, 0x42, 0x00, 0x00, 0x00};
  for (int b = 0; b < 5; ++b) {
    // The count must start at 0 and grow by one for each byte sent. The test stops here if it does
    // not, since the windows below are worked out from these numbers.
    ASSERT_EQ(sio_get_seq(), b);
    debug_server_log_restore_event(1, nullptr, uint32_t(b));
    if (b == 2) debug_server_log_restore_event(3, nullptr, 7);
    kvtest::sio_send_byte(poll[b]);
  }
  // Deselects the pad and resets the port for later tests. The records already made keep the byte
  // counts they were stamped with.
  sio_write(kvtest::kSioCtrl, 0);
  sio_init();

  // A window of zero on both sides selects byte 2 alone, which has two records: the one made on
  // every pass, with jmp 2, and the extra one with jmp 7.
  std::string r = run(R"({"cmd":"restore_trace_window","id":2,"byte_seq":2,"before":0,"after":0})");
  EXPECT_EQ(count_of(r, "\"byte_seq\":2,"), 3u) << r;  // the reply's own and the two records'
  EXPECT_NE(r.find("\"jmp\":2,"), std::string::npos) << r;
  EXPECT_NE(r.find("\"kind\":3,\"name\":\"restore_resume\",\"jmp\":7,"), std::string::npos) << r;
  EXPECT_NE(r.find("\"emitted\":2}"), std::string::npos) << r;
  // Covers bytes 2 to 4: two records for byte 2 and one each for 3 and 4 make four.
  r = run(R"({"cmd":"restore_trace_window","id":3,"byte_seq":3,"before":1,"after":1})");
  EXPECT_NE(r.find("\"emitted\":4}"), std::string::npos) << r;
  EXPECT_EQ(r.find("\"byte_seq\":1,"), std::string::npos) << r;
  // Past the last byte: nothing.
  EXPECT_NE(run(R"({"cmd":"restore_trace_window","id":4,"byte_seq":5,"before":0})").find("\"emitted\":0}"),
            std::string::npos);
}

TEST_F(DebugThreadTrace, ThreadTraceCountFiltersSeqLoAndNewest) {
  // Entry i has sequence number and frame i, kind 8 when i is odd and 9 when even, and a current
  // block that cycles through 0x1000, 0x1001 and 0x1002. The target block is the same for all ten.
  for (uint32_t i = 0; i < 10; ++i) add_thread(i % 2 ? 8 : 9, 0x1000 + (i % 3), 0x2000, i);

  // A negative count gives no entries; it does not fall back to the default.
  EXPECT_NE(run(R"({"cmd":"thread_trace","id":1,"count":-5})").find("\"entries\":[],\"emitted\":0"),
            std::string::npos);
  // Without filters the newest count entries, oldest first.
  std::string r = run(R"({"cmd":"thread_trace","id":1,"count":3})");
  EXPECT_NE(r.find("\"total\":10,\"available\":10,\"entries\":[{\"seq\":7,"), std::string::npos) << r;
  EXPECT_NE(r.find("\"emitted\":3,\"oldest_seq\":0}"), std::string::npos);
  // A filter scans from the oldest; kind 8 is "switch_to".
  r = run(R"({"cmd":"thread_trace","id":1,"count":2,"kind":"8"})");
  EXPECT_NE(r.find("{\"seq\":1,\"kind\":8,\"name\":\"switch_to\""), std::string::npos) << r;
  EXPECT_NE(r.find("{\"seq\":3,"), std::string::npos);
  EXPECT_NE(r.find("\"emitted\":2"), std::string::npos);
  // tcb matches either block; current_tcb 0x1001 holds entries 1, 4, 7.
  EXPECT_EQ(count_of(run(R"({"cmd":"thread_trace","id":1,"tcb":"0x1001"})"), "\"seq\":"), 3u);
  // Every entry has 0x2000 as its target, so all ten match. The needle begins with a quote, so the
  // oldest_seq field at the end of the reply is not counted.
  EXPECT_EQ(count_of(run(R"({"cmd":"thread_trace","id":1,"tcb":"0x2000"})"), "\"seq\":"), 10u);
  // Both frame bounds are inclusive: 4, 5 and 6.
  EXPECT_EQ(count_of(run(R"({"cmd":"thread_trace","id":1,"frame_lo":"4","frame_hi":"6"})"), "\"seq\":"), 3u);
  // seq_lo starts there; past the newest nothing is left.
  r = run(R"({"cmd":"thread_trace","id":1,"seq_lo":"8"})");
  EXPECT_NE(r.find("\"entries\":[{\"seq\":8,"), std::string::npos) << r;
  EXPECT_EQ(count_of(r, "\"seq\":"), 2u);
  EXPECT_NE(run(R"({"cmd":"thread_trace","id":1,"seq_lo":"50"})").find("\"emitted\":0"), std::string::npos);
  // newest walks backwards.
  r = run(R"({"cmd":"thread_trace","id":1,"count":2,"newest":1})");
  // Compares positions in the text: entry 9 must be printed before entry 8.
  EXPECT_LT(r.find("\"seq\":9,"), r.find("\"seq\":8,"));
}

TEST_F(DebugThreadTrace, ThreadCtxRingShowsTheNewest256OfTheCoreRing) {
  for (uint32_t s = 0; s < 300; ++s) {
    // Fills the ring with the slot taken modulo 256, so records 256 to 299 overwrite 0 to 43 and
    // 44 is the oldest left. Only record 299 has the restore flag set; the others print as "save".
    g_thread_ctx_ring[s % 256] = PsxThreadCtxRecord{s, s / 2, uint8_t(s == 299), 0x100, 0x80010000u + s, 0, 0, 0, 0};
    g_thread_ctx_ring_seq = s + 1;
  }
  std::string r = run(R"({"cmd":"thread_ctx_ring","id":1,"count":1000})");
  EXPECT_NE(r.find("\"total\":300,\"available\":256,\"entries\":[{\"seq\":44,\"frame\":22,\"op\":\"save\""),
            std::string::npos)
      << r.substr(0, 200);
  EXPECT_EQ(count_of(r, "\"seq\":"), 256u);
  // Frame 149 is 299 / 2 rounded down, and 0x8001012B is 0x80010000 + 299.
  EXPECT_NE(r.find("{\"seq\":299,\"frame\":149,\"op\":\"restore\",\"tcb\":\"0x00000100\",\"resume_pc\":\"0x8001012B\""),
            std::string::npos);
  EXPECT_EQ(r.substr(r.size() - 3), "]}\n");
  // The default count is 64.
  EXPECT_EQ(count_of(run(R"({"cmd":"thread_ctx_ring","id":1})"), "\"seq\":"), 64u);
}

TEST_F(DebugThreadTrace, RestoreWindowBoundsAndErrors) {
  EXPECT_EQ(run(R"({"cmd":"restore_trace_window","id":9})"), "{\"id\":9,\"ok\":false,\"error\":\"missing byte_seq\"}\n");
  // A negative byte_seq is treated as if the field were absent.
  EXPECT_NE(run(R"({"cmd":"restore_trace_window","id":9,"byte_seq":-1})").find("missing byte_seq"),
            std::string::npos);
  // Sequence number and byte count are equal here, so the seq values in the replies show directly
  // which bytes were selected.
  for (uint32_t b = 0; b < 40; ++b) add_restore(b % 5, b);
  // Default window 8 before and 16 after.
  std::string r = run(R"({"cmd":"restore_trace_window","id":1,"byte_seq":20})");
  // The window runs from 20 - 8 = 12 to 20 + 16 = 36, both included, which is 25 entries.
  EXPECT_NE(r.find("\"entries\":[{\"seq\":12,"), std::string::npos) << r.substr(0, 200);
  EXPECT_NE(r.find("\"emitted\":25}"), std::string::npos);
  // A negative before starts at byte_seq itself; a negative after ends there.
  r = run(R"({"cmd":"restore_trace_window","id":1,"byte_seq":20,"before":-3,"after":-1})");
  EXPECT_NE(r.find("\"emitted\":1}"), std::string::npos) << r;
  // The entry for byte 20 has kind 20 % 5 = 0, which has no name of its own.
  EXPECT_NE(r.find("\"kind\":0,\"name\":\"unknown\""), std::string::npos);
  // Near 0 the window is cut at 0.
  EXPECT_NE(run(R"({"cmd":"restore_trace_window","id":1,"byte_seq":2,"after":0})").find("\"emitted\":3}"),
            std::string::npos);
  r = run(R"({"cmd":"restore_trace","id":1,"count":2})");
  EXPECT_NE(r.find("{\"seq\":38,\"kind\":3,\"name\":\"restore_resume\""), std::string::npos) << r;
  EXPECT_NE(r.find("{\"seq\":39,\"kind\":4,\"name\":\"rfe_resume\""), std::string::npos);
}

// With three entries and a count of 2 the oldest is dropped, and the rest are written oldest
// first, as entries 1 and 2.
TEST_F(DebugThreadTrace, ExportersWriteTheNewestEntriesInTheShortForm) {
  add_thread(1, 0x10, 0x20, 5);
  add_thread(2, 0x10, 0x20, 6);
  add_thread(30, 0x10, 0x20, 7);
  const std::string t = exported(debug_server_freeze_dump_thread_trace_json, 2);
  // Searching backwards from position 0 can match only at the very start, so this tests how the
  // text begins.
  EXPECT_EQ(t.rfind("[{\"seq\":1,\"kind\":2,\"name\":\"restore\",\"current_tcb\":\"0x00000010\"", 0), 0u) << t;
  EXPECT_NE(t.find(",{\"seq\":2,\"kind\":30,\"name\":\"inexc_switch_escape\""), std::string::npos);
  EXPECT_EQ(t.find("saved_a0"), std::string::npos);  // short form
  EXPECT_EQ(t.back(), ']');
  add_restore(2, 77);
  const std::string r = exported(debug_server_freeze_dump_restore_trace_json, 65536);
  EXPECT_EQ(r.rfind("[{\"seq\":0,\"kind\":2,\"name\":\"rfe_escape\",\"jmp\":0", 0), 0u) << r;
  EXPECT_NE(r.find("\"byte_seq\":77,"), std::string::npos);
  // The restore export is short too and leaves out the register values.
  EXPECT_EQ(r.find("\"v0\""), std::string::npos);
}

}  // namespace
