// The parity and device traces: watched-word writers, the ring read-out past
// its size, the trigger that freezes the trace, the thread filter, and that
// nothing is allocated before a trace is armed.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "state/device_trace.h"
#include "state/parity_trace.h"

namespace {

// Guest words for the reader; absent words read 0.
struct FakeGuest {
  // Keyed by the exact address requested, with no folding of mirrors: 0xA0000200 and 0x200 are
  // separate entries, so a case must store its words under the form of address the trace uses.
  std::map<uint32_t, uint32_t> words;
  // Static, so it can be passed as a plain callback; the object travels through ctx, which must
  // point to a FakeGuest whenever this is called.
  static uint32_t read(void* ctx, uint32_t addr) {
    auto& w = static_cast<FakeGuest*>(ctx)->words;
    auto it = w.find(addr);
    return it == w.end() ? 0 : it->second;
  }
};

// The trace is global to the process, so each case both starts and ends disarmed, without thread
// filter, trigger or watched words, and with its records dropped.
class ParityTrace : public ::testing::Test {
 protected:
  void SetUp() override {
    parity_trace_arm(0);
    parity_trace_config(0, 0, 0x88, 0, nullptr, 0);
    parity_trace_reset();
  }
  void TearDown() override {
    parity_trace_arm(0);
    parity_trace_config(0, 0, 0x88, 0, nullptr, 0);
    parity_trace_reset();
  }
  // The constants 0x1111 and 0x2222 come back as ra and sp in the stored record.
  void record(uint32_t target) { parity_trace_record(0, target, 0x1111, 0x2222, target, FakeGuest::read, &guest_); }
  // The read-out with room for one record gives the newest (the read-out's
  // order and bounds have their own case below).
  ParityTraceRecord newest() {
    ParityTraceRecord r{};
    // The expectation does not stop the case, so an empty trace yields a zeroed record and the
    // caller's own checks still run.
    const int n = parity_trace_get(&r, 1);
    EXPECT_GT(n, 0);
    return n > 0 ? r : ParityTraceRecord{};
  }
  FakeGuest guest_;
};

// In a fresh child: other cases of this binary arm the traces.
TEST(TraceStorageDeathTest, NothingIsAllocatedUntilATraceIsArmed) {
  // The suite name ends in DeathTest, which makes googletest run it ahead of the ordinary suites,
  // before the ParityTrace cases can arm anything. The child reports through its exit status. The
  // reader gets a null context, which it would dereference, so a disarmed record call must not
  // read guest memory. Arming allocates two parity rings, one for records and one for reads, and
  // one device ring.
  EXPECT_EXIT(
      {
        bool ok = parity_trace_storage_bytes() == 0 && device_trace_storage_bytes() == 0;
        parity_trace_record(0, 1, 2, 3, 4, FakeGuest::read, nullptr);
        parity_trace_note_write(0x100, 4, 0x80010000);
        device_trace_note(1, 2);
        ok = ok && parity_trace_storage_bytes() == 0 && device_trace_storage_bytes() == 0 &&
             parity_trace_total() == 0 && device_trace_total() == 0;
        parity_trace_arm(1);
        device_trace_arm(1);
        ok = ok && parity_trace_storage_bytes() == 2u * kParityRingSize * sizeof(ParityTraceRecord) &&
             device_trace_storage_bytes() == kDeviceRingSize * sizeof(DeviceTraceRecord);
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ParityTrace, StoresUpdateTheWatchedWordTheyOverlap) {
  const uint32_t w = 0x800CD3F8u;
  const uint32_t watch[2] = {w, 0x801FEB78u};
  parity_trace_config(0, 0, 0x88, 0, watch, 2);
  parity_trace_arm(1);
  struct Case {
    uint32_t addr, len, pc;
    bool touches;
  };
  // A store counts if any of its bytes falls in the four bytes of the watched word. Two bytes at w
  // - 1 reach w, one byte there does not. The last row masks 0x800CD3F8 to 0x000CD3F8, which must
  // be taken for the same word.
  const Case cases[] = {
      {w + 2, 2, 0x80010010, true},   // the upper half of the word
      {w + 4, 2, 0x80010020, false},  // the next word
      {w - 1, 2, 0x80010030, true},   // straddles the first byte
      {w - 1, 1, 0x80010040, false},  // the byte before
      {w + 3, 0, 0x80010050, true},   // length 0 counts as one byte
      {(w & 0x1FFFFFu), 4, 0x80010060, true},  // the RAM offset of the same word
  };
  // Carries the last writer across rows: after the store to the next word, the record must still
  // show 0x80010010 from the row before.
  uint32_t last_pc = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pc);
    parity_trace_note_write(c.addr, c.len, c.pc);
    if (c.touches) last_pc = c.pc;
    // A store adds no record by itself; the writer becomes visible in the next record taken.
    record(0x80020000);
    const ParityTraceRecord r = newest();
    EXPECT_EQ(r.wpc[0], last_pc);
    EXPECT_EQ(r.wpc[1], 0u) << "the other watched word is untouched";
  }
}

TEST_F(ParityTrace, WithoutWatchedWordsStoresAreIgnored) {
  parity_trace_arm(1);
  parity_trace_note_write(0x100, 4, 0x80010000);
  record(0x80020000);
  const ParityTraceRecord r = newest();
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(r.wpc[i], 0u);
    EXPECT_EQ(r.wval[i], 0u);
  }
}

TEST_F(ParityTrace, ReadOutPastTheRingSizeStartsAtSequenceOne) {
  parity_trace_arm(1);
  // One record more than the ring holds, numbered from 0, so exactly the one with sequence 0 is
  // overwritten.
  for (uint32_t i = 0; i < kParityRingSize + 1; ++i) record(0x80020000 + 4 * (i & 0xFF));
  EXPECT_EQ(parity_trace_total(), uint64_t(kParityRingSize) + 1);
  // Room for 8 more than the ring keeps, so the returned count is limited by the ring and not by
  // the buffer.
  std::vector<ParityTraceRecord> all(kParityRingSize + 8);
  ASSERT_EQ(parity_trace_get(all.data(), int(all.size())), int(kParityRingSize));
  EXPECT_EQ(all[0].seq, 1u);
  EXPECT_EQ(all[kParityRingSize - 1].seq, uint64_t(kParityRingSize));
  EXPECT_EQ(parity_trace_get(all.data(), 3), 3);
  EXPECT_EQ(all[0].seq, uint64_t(kParityRingSize) - 2) << "the newest three";
  EXPECT_EQ(parity_trace_get(nullptr, 10), 0);
  EXPECT_EQ(parity_trace_get(all.data(), 0), 0);
}

TEST_F(ParityTrace, TriggerDispatchFreezesTheTraceWithOneKindSixRecord) {
  const uint32_t trigger = 0x800CD3F8u;
  parity_trace_config(0, trigger, 0x88, 0, nullptr, 0);
  parity_trace_arm(1);
  record(0x80020000);
  // The trigger is stored once, as kind 6, with no ordinary record beside it; hence a total of 2.
  record(trigger);
  EXPECT_EQ(parity_trace_total(), 2u);
  EXPECT_TRUE(parity_trace_is_frozen());
  const ParityTraceRecord r = newest();
  EXPECT_EQ(r.kind, 6u);
  EXPECT_STREQ(parity_kind_str(r.kind), "trigger");
  record(0x80020000);
  record(trigger);
  EXPECT_EQ(parity_trace_total(), 2u) << "frozen until reset";
  // Reset clears the count and the freeze but leaves the trace armed, since the next record is
  // taken without arming again.
  parity_trace_reset();
  EXPECT_FALSE(parity_trace_is_frozen());
  record(0x80020000);
  EXPECT_EQ(parity_trace_total(), 1u);
}

TEST_F(ParityTrace, RecordsOnlyTheWatchedThreadWithItsBlockWords) {
  const uint32_t tcb = 0xA000E35Cu;
  parity_trace_config(tcb, 0, 0x88, 0, nullptr, 0);
  parity_trace_arm(1);
  // The running thread is found in two steps: the word at 0x108 gives 0xA0000200, and the word
  // there gives the thread's block. It first names 0xA000E000, which is not the watched block, so
  // nothing is stored.
  guest_.words[0x108] = 0xA0000200u;  // the current-thread pointer
  guest_.words[0xA0000200u] = 0xA000E000u;
  record(0x80020000);
  EXPECT_EQ(parity_trace_total(), 0u) << "another thread runs";
  guest_.words[0xA0000200u] = tcb;
  // The 0x88 given to parity_trace_config is the offset of the saved epc in the block; the state
  // is the block's first word.
  guest_.words[tcb + 0x88] = 0x80030000u;
  guest_.words[tcb] = 0x4000u;
  record(0x80020004);
  ASSERT_EQ(parity_trace_total(), 1u);
  const ParityTraceRecord r = newest();
  EXPECT_EQ(r.tcb, tcb);
  EXPECT_EQ(r.epc, 0x80030000u);
  EXPECT_EQ(r.state, 0x4000u);
  EXPECT_EQ(r.target, 0x80020004u);
  EXPECT_EQ(r.ra, 0x1111u);
  EXPECT_EQ(r.sp, 0x2222u);
}

TEST_F(ParityTrace, ReadsOfWatchedWordsGoToTheReadRing) {
  const uint32_t watch[1] = {0x801FEB78u};
  parity_trace_config(0, 0, 0x88, 0, watch, 1);
  parity_trace_arm(1);
  parity_trace_note_read(0x801FEB7Au, 0x55, 0x80010000);
  parity_trace_note_read(0x801FEB7Cu, 0x66, 0x80010004);  // the next word: not watched
  ASSERT_EQ(parity_trace_reads_total(), 1u);
  ParityTraceRecord r{};
  ASSERT_EQ(parity_trace_reads_get(&r, 1), 1);
  // Read records reuse the fields: epc holds the address read, target and wval[0] hold the value,
  // and pc holds the reader.
  EXPECT_EQ(r.epc, 0x801FEB7Au);
  EXPECT_EQ(r.target, 0x55u);
  EXPECT_EQ(r.wval[0], 0x55u);
  EXPECT_EQ(r.pc, 0x80010000u);
}

TEST(DeviceTrace, KeepsTheNewestRecordsAndNamesTheSources) {
  device_trace_arm(1);
  device_trace_reset();
  for (int i = 0; i < 5; ++i) device_trace_note(i, 100 + i);
  device_trace_arm(0);
  device_trace_note(9, 9);
  EXPECT_EQ(device_trace_total(), 5u) << "disarmed: nothing recorded";
  // Five notes were numbered 0 to 4, so room for three gives 2, 3 and 4, oldest first; reading
  // still works while disarmed.
  DeviceTraceRecord r[3];
  ASSERT_EQ(device_trace_get(r, 3), 3);
  EXPECT_EQ(r[0].seq, 2u);
  EXPECT_EQ(r[0].source, 2u);
  EXPECT_EQ(r[2].value, 104u);
  device_trace_reset();
  EXPECT_EQ(device_trace_get(r, 3), 0);
  const char* names[] = {"vblank", "gpu", "cdrom", "dma", "timer0", "timer1", "timer2", "sio0", "sio1", "spu", "pio", "?"};
  // One index past the last known name is included, and must give "?".
  for (uint32_t i = 0; i < 12; ++i) EXPECT_STREQ(device_source_str(i), names[i]);
  const char* kinds[] = {"dispatch", "changethread", "rfe", "yield", "save", "restore", "trigger", "?"};
  for (uint32_t i = 0; i < 8; ++i) EXPECT_STREQ(parity_kind_str(i), kinds[i]);
}

}  // namespace
