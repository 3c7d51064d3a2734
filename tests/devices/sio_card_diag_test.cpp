// The serial port's card recorders and the card unstick: the transaction
// log with its end kinds, the hand-off log and its arming, the torn-read
// interrupt, the unstick pulses and their spacing, the I_MASK bit-7 hold,
// the read summary and the data-write trace, and the switch that turns the
// work-around off while every log keeps filling.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "devices/memcard.h"
#include "devices/sio.h"
#include "devices/sio_mc.h"
#include "sio_port_driver.h"
#include "support/temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Drives the serial port through its registers, then reads back what the recorders kept and which
// interrupts were raised. The fixture gives each test a freshly initialised port, zeroed RAM words
// and a card in a temporary directory. A typical test sends bytes under a control word, deselects,
// and inspects the transaction, hand-off or read log. Totals keep counting across port
// initialisation, so tests take a value first and compare differences. The RAM words and the
// environment switch decide whether the unstick acts, and must be set before the exchange they are
// meant to affect.
constexpr uint32_t kCtrl = 0x1F80104A, kData = 0x1F801040, kImask = 0x1F801074;
constexpr uint16_t kSelectCtrl = SIO_CTRL_TX_ENABLE | SIO_CTRL_SELECT | SIO_CTRL_ACK_IRQ;
// Offsets into guest RAM, not bus addresses. A non-zero kW2 lets the pulses run and zero disarms
// them; a non-zero kW3 suppresses both the torn-read interrupt and the I_MASK hold. kW1 stays at
// zero throughout.
constexpr uint32_t kW1 = 0xA6C10, kW2 = 0xB4E30, kW3 = 0xB4E38;

void put_word(uint32_t off, uint32_t v) { std::memcpy(memory_get_ram_ptr() + off, &v, 4); }

SioOrlStats orl() {
  SioOrlStats s{};
  sio_get_orl_stats(&s);
  return s;
}

// The hand-off kinds recorded since `from` (a total taken earlier).
std::vector<uint8_t> handoff_kinds_since(uint32_t from) {
  uint32_t w = 0, total = 0;
  const CardHandoffRecord* ring = sio_get_card_handoff(&w, &total);
  std::vector<uint8_t> k;
  // Record n of the running total lies at n modulo the ring size, so this is right only while
  // fewer records than the ring holds have been added since `from`.
  for (uint32_t i = from; i < total; ++i) k.push_back(ring[i % kCardHandoffEntries].kind);
  return k;
}
uint32_t handoff_total() {
  uint32_t w = 0, total = 0;
  sio_get_card_handoff(&w, &total);
  return total;
}

const SioCardTxn& txn_back(uint32_t back = 1) {
  const SioCardTxn* ring = nullptr;
  uint32_t w = 0;
  sio_get_card_txns(&ring, &w, nullptr);
  // The write index points at the next slot to fill, so back = 1 is the newest entry. Adding the
  // ring size first keeps the unsigned subtraction from going below zero when w is 0.
  return ring[(w + kSioTxnEntries - back) % kSioTxnEntries];
}
uint32_t txn_total() { return sio_get_card_txns(nullptr, nullptr, nullptr); }

class SioCardDiag : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("PSX_ORL_CARD_UNSTICK");
    // The variable has to be read again after every change to it; this keeps a value from the
    // shell or an earlier test from switching the work-around off.
    sio_orl_card_unstick_reread_env();
    interrupts_init();
    sio_init();
    // Bit 7 is the controller and memory card interrupt, the one the unstick raises and holds
    // enabled.
    i_mask = 0x80;
    psx_cycle_count = 1000000;
    put_word(kW1, 0);
    put_word(kW2, 0);
    put_word(kW3, 0);
    memcard_init(tmp.path().string().c_str());
  }
  void TearDown() override {
    // The card slots are let go here because the temporary directory is removed later, when the
    // fixture is destroyed.
    memcard_init_slots(nullptr, nullptr);
    put_word(kW2, 0);
    unsetenv("PSX_ORL_CARD_UNSTICK");
    sio_orl_card_unstick_reread_env();
  }

  // Bytes under one control word, then a deselect (the select line is
  // raised first when `ctrl` lacks it so the deselect is an edge).
  void exchange(const Bytes& tx, uint16_t ctrl = kSelectCtrl) {
    sio_write(kCtrl, ctrl);
    for (uint8_t b : tx) kvtest::sio_send_byte(b);
    if (!(ctrl & SIO_CTRL_SELECT)) sio_write(kCtrl, ctrl | SIO_CTRL_SELECT);
    sio_write(kCtrl, 0);
  }
  static Bytes identify() { return {0x81, 0x53, 0, 0, 0, 0, 0, 0}; }
  static Bytes read_frame(uint16_t sector) {
    Bytes b{0x81, 0x52, 0, 0, uint8_t(sector >> 8), uint8_t(sector)};
    // 140 bytes cover ten of header, 128 of data, the checksum and the end status. Only the
    // select, the command and the sector, high byte first, are non-zero.
    b.resize(140, 0);
    return b;
  }

  kvtest::TempDir tmp;
};

TEST_F(SioCardDiag, EndKindsOfTransactions) {
  struct Case {
    const char* name;
    Bytes tx;
    uint16_t ctrl;
    uint8_t kind, cmd;
    // The sector is 0xFFFF when no address was received: the torn case stops after four bytes,
    // just before the two that carry it.
    uint16_t bytes, sector;
  } cases[] = {
      {"read", read_frame(0x21), kSelectCtrl, SIO_TXN_DONE, 0x52, 140, 0x21},
      {"identify", identify(), kSelectCtrl, SIO_TXN_DONE, 0x53, 8, 0xFFFF},
      {"bad command", {0x81, 0x99}, kSelectCtrl, SIO_TXN_BAD_CMD, 0x99, 2, 0xFFFF},
      {"torn", {0x81, 0x52, 0x00, 0x00}, kSelectCtrl, SIO_TXN_TORN, 0x52, 4, 0xFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t before = txn_total();
    exchange(c.tx, c.ctrl);
    ASSERT_EQ(txn_total(), before + 1);
    const SioCardTxn& t = txn_back();
    EXPECT_EQ(t.end_reason, c.kind);
    EXPECT_EQ(t.cmd, c.cmd);
    EXPECT_EQ(t.bytes, c.bytes);
    EXPECT_EQ(t.sector, c.sector);
    // Sequence numbers start at zero, so the next transaction's number equals the total taken
    // before it.
    EXPECT_EQ(t.txn_seq, before);
    // Both byte numbers are inclusive, so a 140-byte read spans a difference of 139.
    EXPECT_EQ(t.end_byte_seq - t.start_byte_seq, uint32_t(c.bytes - 1));
    EXPECT_EQ(std::memcmp(t.tx, c.tx.data(), c.tx.size()), 0);
    EXPECT_EQ(t.rx[0], 0xFF);
    EXPECT_EQ(sio_get_card_txn_live(), nullptr);
  }
}

TEST_F(SioCardDiag, CutOffByResetAndByANewSelect) {
  sio_write(kCtrl, kSelectCtrl);
  for (uint8_t b : Bytes{0x81, 0x52, 0x00}) kvtest::sio_send_byte(b);
  ASSERT_NE(sio_get_card_txn_live(), nullptr);
  EXPECT_EQ(sio_get_card_txn_live()->bytes, 3);
  const uint32_t aborts = sio_get_mc_abort_count();
  sio_write(kCtrl, SIO_CTRL_RESET);
  EXPECT_EQ(txn_back().end_reason, SIO_TXN_RESET);
  // The state reached after select, command and one more byte; the abort counter's state below
  // must agree with it.
  EXPECT_EQ(txn_back().terminal_state, 3);
  EXPECT_EQ(sio_get_mc_abort_count(), aborts + 1);
  EXPECT_EQ(sio_get_mc_abort_state(), 3u);

  // A pad byte parks the card mid-read; the next select finds it live.
  sio_write(kCtrl, kSelectCtrl);
  for (uint8_t b : Bytes{0x81, 0x52, 0x00}) kvtest::sio_send_byte(b);
  // These three steps stand in for the pad byte. They clear the live protocol state but leave the
  // logged transaction open, so the next 0x81 has to close it as a reselect.
  mc_park_slot(0);
  mc_reset_live();
  active_device = 0;
  kvtest::sio_send_byte(0x81);
  EXPECT_EQ(txn_back().end_reason, SIO_TXN_RESELECT);
  ASSERT_NE(sio_get_card_txn_live(), nullptr) << "the select opens the next one";
  const SioTraceEntry* ring = nullptr;
  uint32_t w = 0;
  sio_get_trace(&ring, &w);
  // The newest trace entry is the 0x81 itself, and it carries the abort mark for the read it cut
  // off.
  EXPECT_EQ(ring[(w + kSioRingEntries - 1) % kSioRingEntries].abort, 1);
  sio_write(kCtrl, 0);
}

TEST_F(SioCardDiag, TornReadArmsTheHandOffLogAndRaisesTheInterrupt) {
  ASSERT_EQ(sio_card_handoff_armed(), 0);
  const uint32_t h = handoff_total();
  const SioOrlStats s0 = orl();
  // No 0x81 is written with the select line asserted.
  exchange({0x81, 0x52, 0x00}, SIO_CTRL_TX_ENABLE | SIO_CTRL_ACK_IRQ);
  EXPECT_EQ(txn_back().end_reason, SIO_TXN_TORN);
  EXPECT_EQ(sio_card_handoff_armed(), 1);
  // One torn read leaves two records in this order: the torn read itself, then the interrupt
  // raised for it.
  EXPECT_EQ(handoff_kinds_since(h), (Bytes{CARD_HANDOFF_TORN, CARD_HANDOFF_TORN_PULSE}));
  uint32_t w = 0, total = 0;
  const CardHandoffRecord* ring = sio_get_card_handoff(&w, &total);
  EXPECT_EQ(ring[h % kCardHandoffEntries].byte, 0x52);
  EXPECT_EQ(orl().torn_irqs_total, s0.torn_irqs_total + 1);
  // The deferral runs from the current cycle, so nothing may advance the clock between the
  // exchange and this check. Its length is 64 times the 17640-cycle pulse spacing.
  EXPECT_EQ(orl().defer_until, psx_get_cycle_count() + 1128960);
  EXPECT_EQ(sio_should_defer_thread_switch(), 1);
  EXPECT_NE(i_mask & 0x80u, 0u);
  EXPECT_NE(i_stat & 0x80u, 0u);

  // With w3 set the torn read still arms the log but raises nothing.
  sio_init();
  put_word(kW3, 1);
  // The first torn read left bit 7 pending; without this the check below could not tell an old
  // interrupt from a new one.
  i_stat = 0;
  exchange({0x81, 0x52, 0x00}, SIO_CTRL_TX_ENABLE | SIO_CTRL_ACK_IRQ);
  EXPECT_EQ(sio_card_handoff_armed(), 1);
  EXPECT_EQ(i_stat & 0x80u, 0u);
  EXPECT_EQ(orl().torn_irqs_total, s0.torn_irqs_total + 1);
}

TEST_F(SioCardDiag, PulsesAreSpacedAndStopAfterTheLast) {
  put_word(kW2, 1);
  const SioOrlStats s0 = orl();
  exchange(identify());
  ASSERT_EQ(orl().pulses_total, s0.pulses_total + 1) << "the close runs the check at once";
  ASSERT_EQ(orl().pending, 1);
  sio_orl_card_unstick_pump();
  // One cycle short of the 17640-cycle spacing, so this pump must do nothing; the single cycle
  // added next makes the second pulse due.
  psx_cycle_count += 17639;
  sio_orl_card_unstick_pump();
  EXPECT_EQ(orl().pulses_total, s0.pulses_total + 1);
  psx_cycle_count += 1;
  sio_orl_card_unstick_pump();
  EXPECT_EQ(orl().pulses_total, s0.pulses_total + 2);
  // Two pulses have fired, so 126 of these rounds reach the limit of 128 and the other 74 must add
  // nothing.
  for (int i = 0; i < 200; ++i) {
    psx_cycle_count += 17640;
    sio_orl_card_unstick_pump();
  }
  EXPECT_EQ(orl().pulses_total, s0.pulses_total + 128);
  EXPECT_EQ(orl().pending, 0);

  // w2 = 0 disarms without a pulse.
  put_word(kW2, 0);
  exchange(identify());
  EXPECT_EQ(orl().pending, 0);
  EXPECT_EQ(orl().pulses_total, s0.pulses_total + 128);
}

TEST_F(SioCardDiag, ImaskHoldGoesThroughAtTheThirtyThirdClear) {
  exchange(identify());  // armed: a select written with the select line asserted
  ASSERT_EQ(sio_card_handoff_armed(), 1);
  const SioOrlStats s0 = orl();
  psx_write_word(kImask, 0x80);
  // The bit is set only once before the loop: a held clear leaves it set, so each further write of
  // 0 is another attempt at the same clear.
  for (int i = 1; i <= 32; ++i) {
    psx_write_word(kImask, 0);
    ASSERT_NE(i_mask & 0x80u, 0u) << "clear " << i << " is held";
  }
  psx_write_word(kImask, 0);
  EXPECT_EQ(i_mask & 0x80u, 0u) << "the 33rd goes through";
  EXPECT_EQ(orl().holds_total, s0.holds_total + 32);

  // A clear where the condition fails resets the count.
  put_word(kW3, 1);
  psx_write_word(kImask, 0x80);
  psx_write_word(kImask, 0);
  EXPECT_EQ(i_mask & 0x80u, 0u);
  // -1 means no count is running, which lets a new hold start once kW3 is zero again.
  EXPECT_EQ(orl().hold_counter, -1);
  put_word(kW3, 0);
  psx_write_word(kImask, 0x80);
  psx_write_word(kImask, 0);
  EXPECT_NE(i_mask & 0x80u, 0u) << "held again after the reset";
}

TEST_F(SioCardDiag, SwitchedOffNothingFiresButTheLogsFill) {
  setenv("PSX_ORL_CARD_UNSTICK", "0", 1);
  sio_orl_card_unstick_reread_env();
  // With kW2 set and kW3 zero, the pulses, the torn-read interrupt and the hold would all be due,
  // so only the switch can be what stops them.
  put_word(kW2, 1);
  const SioOrlStats s0 = orl();
  const uint32_t txns = txn_total(), h = handoff_total();
  const uint32_t trace = sio_get_trace(nullptr, nullptr);
  i_stat = 0;
  exchange({0x81, 0x52, 0x00}, SIO_CTRL_TX_ENABLE | SIO_CTRL_ACK_IRQ);
  exchange(identify());
  psx_write_word(kImask, 0x80);
  psx_write_word(kImask, 0);
  for (int i = 0; i < 4; ++i) {
    // Each step exceeds the 17640-cycle spacing, so a pulse would be due at every pump.
    psx_cycle_count += 20000;
    sio_orl_card_unstick_pump();
  }
  const SioOrlStats s = orl();
  EXPECT_EQ(s.pulses_total, s0.pulses_total);
  EXPECT_EQ(s.torn_irqs_total, s0.torn_irqs_total);
  EXPECT_EQ(s.holds_total, s0.holds_total);
  EXPECT_EQ(i_mask & 0x80u, 0u);
  EXPECT_EQ(txn_total(), txns + 2);
  // The trace takes one entry per byte: three from the torn read and eight from the identify.
  EXPECT_EQ(sio_get_trace(nullptr, nullptr), trace + 11);
  const std::vector<uint8_t> k = handoff_kinds_since(h);
  ASSERT_FALSE(k.empty());
  EXPECT_EQ(k[0], CARD_HANDOFF_TORN);
}

TEST_F(SioCardDiag, LongTransactionCountsEveryByteAndKeeps256) {
  // The recorder is fed directly, without the port: one opening byte, 298 in the middle and one
  // closing byte make 300. Only this call passes 1 as its last argument, hence the single
  // acknowledge.
  sio_card_txn_byte(0x81, 0xFF, 0, 1, 1);
  for (int i = 0; i < 298; ++i) sio_card_txn_byte(uint8_t(i), uint8_t(~i), 10, 10, 0);
  sio_card_txn_byte(0xEE, 0x47, 12, 0, 0);
  const SioCardTxn& t = txn_back();
  EXPECT_EQ(t.bytes, 300);
  EXPECT_EQ(t.acks, 1);
  EXPECT_EQ(t.end_reason, SIO_TXN_DONE);
  // Index 0 holds the select byte, so index 255, the last one kept, holds the loop's byte 254.
  EXPECT_EQ(t.tx[255], uint8_t(254));
  EXPECT_EQ(t.rx[255], uint8_t(~254));
}

TEST_F(SioCardDiag, TransactionRingWrapsWhileItsTotalCounts) {
  const uint32_t before = txn_total();
  // Selects that end at once (an empty slot): one byte each.
  for (uint32_t i = 0; i < kSioTxnEntries + 4; ++i) sio_card_txn_byte(0x81, 0xFF, 0, 0, 0);
  uint32_t w = 0;
  EXPECT_EQ(sio_get_card_txns(nullptr, &w, nullptr), before + kSioTxnEntries + 4);
  // The extra full lap of the ring cancels out, leaving the index four slots past where it began.
  EXPECT_EQ(w, (before + 4) % kSioTxnEntries);
  EXPECT_EQ(txn_back().txn_seq, before + kSioTxnEntries + 3);
}

TEST_F(SioCardDiag, ReadSummaryKeepsTheFirst32UntilReset) {
  card_read_summary_reset();
  // Sectors 0 to 33 are read; the last two find the summary full and are dropped instead of
  // replacing older entries.
  for (int s = 0; s < 34; ++s) exchange(read_frame(uint16_t(s)));
  const CardReadSummaryRecord* r = nullptr;
  ASSERT_EQ(card_read_summary_get(&r), 32u);
  EXPECT_EQ(r[0].sector, 0);
  EXPECT_EQ(r[31].sector, 31);
  EXPECT_EQ(r[31].cmd, 0x52);
  EXPECT_EQ(r[0].data[0], 'M') << "frame 0 of a formatted card";
  card_read_summary_set_dest(0x80012340);
  // The destination is filled in after the read, and lands on the last record kept.
  EXPECT_EQ(r[31].dest_ram, 0x80012340u);
  // Copied before the reset because the records are refilled from entry 0 afterwards.
  const uint64_t seq = r[31].seq;
  card_read_summary_reset();
  exchange(read_frame(40));
  ASSERT_EQ(card_read_summary_get(&r), 1u);
  EXPECT_EQ(r[0].sector, 40);
  EXPECT_GT(r[0].seq, seq) << "the sequence goes on across resets";
}

TEST_F(SioCardDiag, DataWriteTraceFollowsTheByteTheGuestRead) {
  card_data_writes_reset();
  EXPECT_EQ(card_data_writes_check(0x100, 0x4D, 1), 0) << "not armed";
  sio_write(kCtrl, kSelectCtrl);
  const Bytes rd = read_frame(0);
  // Through data byte 0 ('M'); the driver reads each reply from the data register.
  for (size_t i = 0; i < 11; ++i) kvtest::sio_send_byte(rd[i]);
  // A value that does not match leaves the trace armed, as the next call shows.
  EXPECT_EQ(card_data_writes_check(0x100, 0x12, 1), 0) << "another value";
  EXPECT_EQ(card_data_writes_check(0x200, 0x4D, 1), 1);
  EXPECT_EQ(card_data_writes_check(0x204, 0x4D, 1), 0) << "disarmed after the record";
  sio_write(kCtrl, 0);
  const CardDataWriteRecord* ring = nullptr;
  uint64_t total = 0;
  uint32_t head = 0;
  ASSERT_EQ(card_data_writes_get(&ring, &total, &head), 1u);
  // The check was given the plain offset 0x200; the record holds it as a guest address with
  // 0x80000000 added.
  EXPECT_EQ(ring[0].addr, 0x80000200u);
  // State and index are those at the time of the write, still in the data phase, although the
  // deselect has since ended the transaction.
  EXPECT_EQ(ring[0].mc_state, 10);
  EXPECT_EQ(ring[0].mc_idx, 0);
  EXPECT_EQ(ring[0].width, 1);
}

}  // namespace
