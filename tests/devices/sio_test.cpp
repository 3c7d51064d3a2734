// The serial port and the pads: register behaviour, byte pacing and
// interrupt timing, the pad protocol through the port, the host interface and
// the snapshot section.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/interrupts.h"
#include "devices/sio.h"
#include "devices/sio_mc.h"
#include "sio_port_driver.h"

namespace {

constexpr uint32_t kData = 0x1F801040, kStat = 0x1F801044, kMode = 0x1F801048, kCtrl = 0x1F80104A,
                   kBaud = 0x1F80104E;
// Transmit enable lets a data write start shifting, select addresses the device, and the
// acknowledge-interrupt bit lets the device's acknowledge raise interrupt 7. Tests further down
// leave out one of the three to show what stops without it.
constexpr uint16_t kSelectCtrl = SIO_CTRL_TX_ENABLE | SIO_CTRL_SELECT | SIO_CTRL_ACK_IRQ;

using Reply = kvtest::SioReply;

// Each test starts from a reset port with two digital pads and interrupt 7 unmasked. Protocol
// tests go through exchange(), which selects a slot, passes the bytes one at a time to the shared
// driver and deselects, then compare the split replies from rx_of and irq_of. Timing tests write
// the registers themselves and move time on with sio_advance, because the driver would run past
// the cycles they look at. Port, pads and interrupt state are globals, so everything a test
// changes lasts until the next SetUp.
class Sio : public ::testing::Test {
 protected:
  // The order matters: sio_init leaves the pads disconnected, so connecting them has to follow it.
  void SetUp() override {
    interrupts_init();
    sio_init();
    // The legacy configuration switch is a setting that outlives sio_init.
    sio_set_legacy_cfg(0);
    // The driver asks sio_cycles_to_irq(i_mask) for the next event, and a masked line yields no
    // deadline. Without this bit its loop would end at once and no byte would finish.
    i_mask = 0x80;
    sio_connect_pad(0);
    sio_connect_pad(1);
  }

  // Selection is left to the caller, so bytes sent by separate calls belong to one exchange until
  // the control register deselects the device.
  Reply send(uint8_t b) { return kvtest::sio_send_byte(b); }

  // A whole exchange with one selection; slot 1 uses the port-select bit.
  std::vector<Reply> exchange(const std::vector<uint8_t>& tx, int slot = 0) {
    sio_write(kCtrl, kSelectCtrl | (slot ? SIO_CTRL_PORT2 : 0));
    std::vector<Reply> out;
    // Reply i is what came in while tx[i] went out. The pad's ID therefore appears at index 1,
    // beside the command, and index 0 holds the 0xFF received with the address byte.
    for (uint8_t b : tx) out.push_back(send(b));
    // Dropping the select bit returns the pad's state machine to idle, so the next exchange begins
    // again at the address byte. Settings such as configuration mode survive it.
    sio_write(kCtrl, 0);
    return out;
  }

  static std::vector<uint8_t> rx_of(const std::vector<Reply>& r) {
    std::vector<uint8_t> v;
    for (const Reply& x : r) v.push_back(x.rx);
    return v;
  }
  static std::vector<bool> irq_of(const std::vector<Reply>& r) {
    std::vector<bool> v;
    for (const Reply& x : r) v.push_back(x.irq);
    return v;
  }
};

using Bytes = std::vector<uint8_t>;

// --- Registers and pacing -----------------------------------------------------

TEST_F(Sio, ResetValuesAndStoredRegisters) {
  EXPECT_EQ(sio_read(kStat), 0x0005u);
  EXPECT_EQ(sio_read(kData), 0xFFu);
  // The value is wider than the register: 0x1234D is stored as its low 16 bits, 0x234D.
  sio_write(kMode, 0x1234D);
  sio_write(kBaud, 0x0088);
  EXPECT_EQ(sio_read(kMode), 0x234Du);
  EXPECT_EQ(sio_read(kBaud), 0x0088u);
  EXPECT_EQ(sio_read(0x1F801050), 0u);  // outside SIO0's registers
  // Reset wins over the transmit-enable bit written with it: control reads back 0 rather than
  // keeping that bit, and the mode set above is cleared too.
  sio_write(kCtrl, SIO_CTRL_RESET | SIO_CTRL_TX_ENABLE);
  EXPECT_EQ(sio_read(kCtrl), 0u);
  EXPECT_EQ(sio_read(kMode), 0u);
  EXPECT_EQ(sio_read(kStat), 0x0005u);
}

TEST_F(Sio, DigitalPollRepliesWithAcknowledgesAndTimedInterrupts) {
  // Buttons are active low, so the state is 0xEFFE. The pad sends the low byte first, which gives
  // 0xFE and then 0xEF in the reply.
  sio_set_pad_state(0xFFFE ^ 0x1000);  // two buttons pressed: bits 0 and 12
  const auto r = exchange({0x01, 0x42, 0x00, 0x00, 0x00});
  EXPECT_EQ(rx_of(r), (Bytes{0xFF, 0x41, 0x5A, 0xFE, 0xEF}));
  // A device acknowledges to ask for another byte, so the last byte of a complete reply brings no
  // interrupt.
  EXPECT_EQ(irq_of(r), (std::vector<bool>{true, true, true, true, false}));
  // Each interrupt comes after two port events, the end of the shift and then the acknowledge
  // delay, and the driver adds both to irq_at. The fifth reply is left out because its irq_at
  // stays 0.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(r[i].irq_at, uint32_t(SIO_SHIFT_CYCLES + SIO_ACK_DELAY_CYCLES)) << i;
}

TEST_F(Sio, InterruptNotBeforeItsCycle) {
  sio_write(kCtrl, kSelectCtrl);
  sio_write(kData, 0x01);
  // The function gives the distance to the port's next event, here the end of the shift, and not
  // yet the distance to the interrupt itself.
  EXPECT_EQ(sio_cycles_to_irq(0x80), uint32_t(SIO_SHIFT_CYCLES));
  // Both waits are stopped one cycle short and then completed, so an event that comes a cycle
  // early or late fails the test.
  sio_advance(SIO_SHIFT_CYCLES - 1);
  EXPECT_EQ(sio_read(kStat) & SIO_STAT_RX_READY, 0u);
  sio_advance(1);
  EXPECT_NE(sio_peek_stat() & SIO_STAT_RX_READY, 0u);
  EXPECT_EQ(sio_peek_stat() & SIO_STAT_ACK, 0u);  // not before the delay
  sio_advance(SIO_ACK_DELAY_CYCLES - 1);
  EXPECT_EQ(i_stat & 0x80u, 0u);
  sio_advance(1);
  EXPECT_NE(i_stat & 0x80u, 0u);
  EXPECT_NE(sio_peek_stat() & SIO_STAT_IRQ, 0u);
}

TEST_F(Sio, AcknowledgeVisibleToExactlyTwoStatusReads) {
  sio_write(kCtrl, kSelectCtrl);
  sio_write(kData, 0x01);
  sio_advance(SIO_SHIFT_CYCLES);
  sio_advance(SIO_ACK_DELAY_CYCLES);
  // Reading the status uses up the acknowledge: two reads see the bit and the third finds it gone.
  // A guest polling loop thus has two chances to notice it.
  EXPECT_NE(sio_read(kStat) & SIO_STAT_ACK, 0u);
  EXPECT_NE(sio_read(kStat) & SIO_STAT_ACK, 0u);
  EXPECT_EQ(sio_read(kStat) & SIO_STAT_ACK, 0u);
  // The control acknowledge clears bits 7 and 9 at once.
  sio_write(kData, 0x42);
  sio_advance(SIO_SHIFT_CYCLES);
  sio_advance(SIO_ACK_DELAY_CYCLES);
  // Select and transmit enable are written again along with the acknowledge bit, since a control
  // write without them would deselect the pad or stop the transmitter.
  sio_write(kCtrl, kSelectCtrl | SIO_CTRL_ACK);
  EXPECT_EQ(sio_read(kStat) & (SIO_STAT_ACK | SIO_STAT_IRQ), 0u);
}

TEST_F(Sio, AcknowledgeWithoutInterruptEnableRaisesNothing) {
  // The acknowledge-interrupt bit is missing here. The pad still answers and status shows its
  // acknowledge, but neither the status interrupt bit nor interrupt 7 follows.
  sio_write(kCtrl, SIO_CTRL_TX_ENABLE | SIO_CTRL_SELECT);
  sio_write(kData, 0x01);
  sio_advance(SIO_SHIFT_CYCLES);
  sio_advance(SIO_ACK_DELAY_CYCLES);
  EXPECT_NE(sio_peek_stat() & SIO_STAT_ACK, 0u);
  EXPECT_EQ(sio_peek_stat() & SIO_STAT_IRQ, 0u);
  EXPECT_EQ(i_stat & 0x80u, 0u);
}

TEST_F(Sio, DataWriteWithTxDisabledChangesOnlyCounters) {
  sio_write(kCtrl, SIO_CTRL_SELECT);
  // The counter is sampled first so that the check measures this one write.
  const uint64_t gated = g_sio_counters.gated_writes;
  sio_write(kData, 0x01);
  EXPECT_EQ(g_sio_counters.gated_writes, gated + 1);
  // The byte is latched in the transmit register even though nothing starts: no timing, no
  // deadline, no status change and no step in the sequence number.
  EXPECT_EQ(sio_tx_data, 0x01);
  EXPECT_EQ(g_sio_timing_active, 0);
  EXPECT_EQ(sio_peek_stat(), 0x0005u);
  EXPECT_EQ(sio_cycles_to_irq(0x80), 0xFFFFFFFFu);
  EXPECT_EQ(sio_get_seq(), 0);
}

TEST_F(Sio, SecondByteBufferedThirdDropped) {
  sio_write(kCtrl, kSelectCtrl);
  const uint64_t dropped = g_sio_counters.dropped_writes;
  // Three writes with no time between them: the first goes to the shifter, the second waits in the
  // one-byte buffer, and the third finds both taken and is lost.
  sio_write(kData, 0x01);
  sio_write(kData, 0x42);
  sio_write(kData, 0x00);
  EXPECT_EQ(g_sio_counters.buffered_writes, 1u);
  EXPECT_EQ(g_sio_counters.dropped_writes, dropped + 1);
  EXPECT_EQ(sio_peek_stat() & SIO_STAT_TX_IDLE, 0u);
  sio_advance(SIO_SHIFT_CYCLES);  // 0x01 answered, 0x42 starts shifting
  // The sequence number counts finished bytes, so it is 1 here although a second byte is already
  // shifting.
  EXPECT_EQ(sio_get_seq(), 1);
  EXPECT_EQ(sio_peek_rx_data(), 0xFFu);
  // The acknowledge of 0x01 comes first, then the buffered byte completes.
  EXPECT_EQ(sio_cycles_to_irq(0x80), uint32_t(SIO_ACK_DELAY_CYCLES));
  sio_advance(SIO_ACK_DELAY_CYCLES);
  EXPECT_NE(i_stat & 0x80u, 0u);
  // With S for a shift and D for the acknowledge delay, the first byte ends at S and the second
  // starts there. The first acknowledge falls at S+D and the second byte ends at 2S, so S-D cycles
  // remain. Acknowledge and shift have to count down side by side for this to hold.
  EXPECT_EQ(sio_cycles_to_irq(0x80), uint32_t(SIO_SHIFT_CYCLES - SIO_ACK_DELAY_CYCLES));
  sio_advance(SIO_SHIFT_CYCLES - SIO_ACK_DELAY_CYCLES);
  EXPECT_EQ(sio_get_seq(), 2);
  EXPECT_EQ(sio_peek_rx_data(), 0x41u);
  sio_advance(SIO_ACK_DELAY_CYCLES);
  EXPECT_EQ(g_sio_timing_active, 0);  // the third byte never shifted
  EXPECT_EQ(sio_get_seq(), 2);
}

TEST_F(Sio, NoDeadlineWithInterruptLineMasked) {
  sio_write(kCtrl, kSelectCtrl);
  sio_write(kData, 0x01);
  EXPECT_EQ(sio_cycles_to_irq(0), 0xFFFFFFFFu);
  EXPECT_EQ(sio_cycles_to_irq(0x80), uint32_t(SIO_SHIFT_CYCLES));
  sio_advance(0);  // no effect
  EXPECT_EQ(sio_cycles_to_irq(0x80), uint32_t(SIO_SHIFT_CYCLES));
}

TEST_F(Sio, TxDisableDropsPendingWork) {
  sio_write(kCtrl, kSelectCtrl);
  sio_write(kData, 0x01);
  // Select stays set and only transmit enable goes away, which shows that this bit alone cancels
  // the byte in flight.
  sio_write(kCtrl, SIO_CTRL_SELECT);
  EXPECT_EQ(g_sio_timing_active, 0);
  EXPECT_EQ(sio_peek_stat() & (SIO_STAT_TX_READY | SIO_STAT_TX_IDLE), 0x5u);
  // Two shift lengths would be ample for the byte to finish, so a sequence number still at 0
  // proves it was dropped and not merely delayed.
  sio_advance(SIO_SHIFT_CYCLES * 2);
  EXPECT_EQ(sio_get_seq(), 0);
}

TEST_F(Sio, StaleAcknowledgeBitArmsNoSecondInterrupt) {
  // The guest never clears bit 7 through the control register: the last poll
  // byte, which the pad does not acknowledge, must not raise interrupt 7.
  sio_write(kCtrl, kSelectCtrl);
  // The bytes are sent by hand because the shared driver writes the control acknowledge after each
  // interrupt, which would clear the very bit this test needs to stay set.
  int irqs = 0;
  for (uint8_t b : {0x01, 0x42, 0x00, 0x00, 0x00}) {
    // Clearing the line before each byte makes the count below see new interrupts and not one left
    // over from the byte before.
    i_stat &= ~0x80u;
    sio_write(kData, b);
    sio_advance(SIO_SHIFT_CYCLES);
    sio_advance(SIO_ACK_DELAY_CYCLES);
    if (i_stat & 0x80u) ++irqs;
  }
  EXPECT_EQ(irqs, 4);
}

TEST_F(Sio, DeselectReturnsPadMachineToIdle) {
  sio_write(kCtrl, kSelectCtrl);
  send(0x01);
  send(0x42);
  // Address and command have been taken, so the pad is waiting in the middle of a command when
  // select drops.
  EXPECT_EQ(pad_state, 2);
  sio_write(kCtrl, 0);
  EXPECT_EQ(pad_state, 0);
  EXPECT_EQ(active_device, 0);
  // A fresh exchange works after it.
  EXPECT_EQ(rx_of(exchange({0x01, 0x42, 0x00, 0x00, 0x00}))[1], 0x41);
}

TEST_F(Sio, LegacyCountdownFromSnapshotFiresAfterAccesses) {
  uint8_t buf[SIO_SNAPSHOT_SIZE];
  sio_snapshot_write(buf);
  const uint32_t one = 1, three = 3;
  // Bytes 521 and 525 hold the legacy interrupt flag and its countdown. They are not aligned for a
  // 32-bit store, hence the memcpy.
  std::memcpy(buf + 521, &one, 4);
  std::memcpy(buf + 525, &three, 4);
  ASSERT_EQ(sio_snapshot_read(buf, sizeof buf), 1);
  EXPECT_EQ(sio_cycles_to_irq(0x80), 3u);
  // The countdown of 3 is worn down by calls and not by elapsed cycles: a read, a tick of 0 cycles
  // and another read. The interrupt is still absent after the second call and present after the
  // third.
  sio_read(kMode);
  sio_tick(0);
  EXPECT_EQ(i_stat & 0x80u, 0u);
  sio_read(kMode);
  EXPECT_NE(i_stat & 0x80u, 0u);
  // 0x0285 is the idle value 0x0005 together with bits 7 and 9, the acknowledge and the interrupt.
  EXPECT_EQ(sio_peek_stat() & 0x0285u, 0x0285u);
  int pending = -1;
  sio_get_freeze_diag(&pending, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(pending, 0);
}

// A card acknowledge restored from a snapshot, pending with its interrupt
// enabled; the card is the active device.
void arm_card_ack(uint8_t* buf, int32_t remaining) {
  // Starting from the live port's own section keeps the fields not patched below valid. Nothing
  // takes effect until the caller loads the buffer with sio_snapshot_read.
  sio_snapshot_write(buf);
  // Offsets such as 471 are not multiples of 4, so the values are copied in bytewise.
  auto put = [buf](size_t off, int32_t v) { std::memcpy(buf + off, &v, 4); };
  put(471, 2);          // active device: card
  put(475, 1);          // timing active
  put(501, 1);          // pending acknowledge
  put(505, remaining);  // its remaining cycles
  put(509, 1);          // interrupt enabled
  buf[533] = 1;         // source: card
  // The control word has to agree with the patched state: it keeps the card selected and its
  // interrupt enabled. It is stored low byte first.
  buf[6] = uint8_t(kSelectCtrl);
  buf[7] = uint8_t(kSelectCtrl >> 8);
}

TEST_F(Sio, CardAcknowledgeWaitsWhileInterruptLinePending) {
  uint8_t buf[SIO_SNAPSHOT_SIZE];
  arm_card_ack(buf, 10);
  ASSERT_EQ(sio_snapshot_read(buf, sizeof buf), 1);
  // Interrupt 7 is already waiting to be served, so a second one raised now would merge with it
  // and the guest would miss a card byte.
  i_stat |= 0x80u;
  sio_advance(10);
  EXPECT_EQ(sio_peek_stat() & SIO_STAT_IRQ, 0u);
  // Instead of firing, the acknowledge is armed again with the retry interval, which repeats until
  // the line is found clear.
  EXPECT_EQ(sio_cycles_to_irq(0x80), uint32_t(SIO_CARD_ACK_RETRY_CYCLES));
  sio_advance(SIO_CARD_ACK_RETRY_CYCLES);  // still pending: retried again
  EXPECT_EQ(sio_peek_stat() & SIO_STAT_IRQ, 0u);
  // Clearing the line does not fire the acknowledge by itself; it goes out when the retry interval
  // now running ends.
  i_stat &= ~0x80u;
  sio_advance(SIO_CARD_ACK_RETRY_CYCLES);
  EXPECT_NE(sio_peek_stat() & SIO_STAT_IRQ, 0u);
  EXPECT_NE(i_stat & 0x80u, 0u);
  EXPECT_EQ(g_sio_timing_active, 0);
}

TEST_F(Sio, DeselectingCardFiresPendingAcknowledgeAtOnce) {
  uint8_t buf[SIO_SNAPSHOT_SIZE];
  arm_card_ack(buf, 150);
  ASSERT_EQ(sio_snapshot_read(buf, sizeof buf), 1);
  // This write drops the select bit but keeps the interrupt enabled. The acknowledge had 150
  // cycles to go, yet it fires inside the write, with no sio_advance.
  sio_write(kCtrl, SIO_CTRL_TX_ENABLE | SIO_CTRL_ACK_IRQ);
  EXPECT_NE(i_stat & 0x80u, 0u);
  EXPECT_EQ(active_device, 0);
  EXPECT_EQ(g_sio_timing_active, 0);
  // Held back by a pending line, it is re-armed after the deselect.
  arm_card_ack(buf, 150);
  // Interrupt 7 is still set from the first half of the test, as nothing here cleared it, and that
  // is what holds this second acknowledge back.
  ASSERT_EQ(sio_snapshot_read(buf, sizeof buf), 1);
  sio_write(kCtrl, SIO_CTRL_TX_ENABLE | SIO_CTRL_ACK_IRQ);
  EXPECT_EQ(g_sio_timing_active, 1);
  EXPECT_EQ(sio_cycles_to_irq(0x80), uint32_t(SIO_CARD_ACK_RETRY_CYCLES));
}

// --- Pad protocol through the port ---------------------------------------------

TEST_F(Sio, UnansweredSelections) {
  // Slot 1 alone is unplugged; the cases on slot 0 need its pad present to show that it stays
  // silent by choice.
  sio_set_pad_connected(1, 0);
  struct Case {
    const char* name;
    Bytes tx;
    int slot;
    Bytes rx;
    // One entry for each byte sent, in step with rx.
    std::vector<bool> irq;
  };
  // A connected pad acknowledges its address 0x01 before it sees the command, so an unknown
  // command gives one interrupt and then silence. Bytes sent beyond a complete reply read 0xFF
  // without an acknowledge.
  const Case cases[] = {
      {"disconnected slot", {0x01, 0x42, 0x00}, 1, {0xFF, 0xFF, 0xFF}, {false, false, false}},
      {"other first byte", {0x02, 0x42}, 0, {0xFF, 0xFF}, {false, false}},
      {"unknown command", {0x01, 0x40, 0x00}, 0, {0xFF, 0xFF, 0xFF}, {true, false, false}},
      {"past the reply", {0x01, 0x42, 0x00, 0x00, 0x00, 0x00}, 0, {0xFF, 0x41, 0x5A, 0xFF, 0xFF, 0xFF},
       {true, true, true, true, false, false}},
      {"memory-card slot, no card", {0x81, 0x52, 0x00}, 0, {0xFF, 0xFF, 0xFF}, {false, false, false}},
  };
  for (const Case& c : cases) {
    const auto r = exchange(c.tx, c.slot);
    EXPECT_EQ(rx_of(r), c.rx) << c.name;
    EXPECT_EQ(irq_of(r), c.irq) << c.name;
    // Addressing a card slot that has no card must not leave the card protocol running, or it
    // would disturb the next case.
    EXPECT_EQ(sio_card_protocol_active(), 0) << c.name;
  }
}

TEST_F(Sio, SecondSlotAnswersWithItsOwnButtons) {
  // With 0x7FFF the low byte is 0xFF and the high byte 0x7F. Slot 0, polled afterwards, still
  // shows all buttons released, so the two states are separate.
  sio_set_pad_state_slot(1, 0x7FFF);
  EXPECT_EQ(rx_of(exchange({0x01, 0x42, 0x00, 0x00, 0x00}, 1)), (Bytes{0xFF, 0x41, 0x5A, 0xFF, 0x7F}));
  EXPECT_EQ(rx_of(exchange({0x01, 0x42, 0x00, 0x00, 0x00}, 0)), (Bytes{0xFF, 0x41, 0x5A, 0xFF, 0xFF}));
}

TEST_F(Sio, ConfigurationSequenceGivesAnalogPollAndMotors) {
  sio_set_pad_sticks(0, 0x10, 0x20, 0x30, 0x40);
  // Enter configuration mode.
  auto r = exchange({0x01, 0x43, 0x00, 0x01, 0x00});
  // The reply is prepared before the command's argument arrives, so the exchange that enters
  // configuration mode still looks like a digital poll with ID 0x41. The ID 0xF3 shows from the
  // next exchange on.
  EXPECT_EQ(rx_of(r), (Bytes{0xFF, 0x41, 0x5A, 0xFF, 0xFF}));
  EXPECT_EQ(pad_in_config[0], 1);
  // Analog, locked.
  r = exchange({0x01, 0x44, 0x00, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00});
  // The fourth byte sent, 0x01, chooses analog, and the fifth, 0x03, locks that choice. The lock
  // test further down unlocks with 0x02.
  EXPECT_EQ(rx_of(r), (Bytes{0xFF, 0xF3, 0x5A, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(sio_get_pad_analog(0), 1);
  EXPECT_EQ(analog_mode_locked[0], 1);
  // Vibration map: poll byte 0 drives the small motor, byte 1 the large; the
  // reply shows the map as it was.
  r = exchange({0x01, 0x4D, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF});
  EXPECT_EQ(rx_of(r), (Bytes{0xFF, 0xF3, 0x5A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  // Leave configuration mode.
  r = exchange({0x01, 0x43, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
  // Leaving works like entering: this exchange is still answered with the configuration ID, and
  // the mode ends through its argument 0x00.
  EXPECT_EQ(rx_of(r)[1], 0xF3);
  EXPECT_EQ(pad_in_config[0], 0);
  // Poll with motor values.
  r = exchange({0x01, 0x42, 0x00, 0x01, 0xC0, 0x00, 0x00, 0x00, 0x00});
  // The sticks were set as 0x10, 0x20, 0x30, 0x40 but go out with the second pair first, after the
  // two button bytes.
  EXPECT_EQ(rx_of(r), (Bytes{0xFF, 0x73, 0x5A, 0xFF, 0xFF, 0x30, 0x40, 0x10, 0x20}));
  EXPECT_EQ(irq_of(r), (std::vector<bool>{true, true, true, true, true, true, true, true, false}));
  uint8_t small = 0, large = 0;
  // The fourth and fifth bytes of the poll pass through the map stored above: 0x01 reaches the
  // small motor and 0xC0 the large one.
  EXPECT_EQ(sio_get_pad_rumble(0, &small, &large), 0xC0);
  EXPECT_EQ(small, 0x01);
  EXPECT_EQ(large, 0xC0);
  // Unplugging the pad silences its motors, so the host does not keep vibrating on values from
  // before.
  sio_set_pad_connected(0, 0);
  EXPECT_EQ(sio_get_pad_rumble(0, &small, &large), 0);
  EXPECT_EQ(small, 0);
}

TEST_F(Sio, PollDrivesNoMotorBeforeMapIsSet) {
  sio_set_pad_analog(0, 1, 0x80, 0x80, 0x80, 0x80);
  exchange({0x01, 0x42, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00});
  // Starting from 1 shows that the call writes a zero itself and does not leave the caller's value
  // alone.
  uint8_t small = 1, large = 1;
  // The map starts as 0xFF in its entries, which assigns no poll byte to a motor, so even 0xFF
  // motor bytes have no effect.
  EXPECT_EQ(sio_get_pad_rumble(0, &small, &large), 0);
  EXPECT_EQ(small, 0);
}

TEST_F(Sio, ConfigurationModeReplies) {
  // One entry is enough for all the cases, because configuration mode outlasts the deselect that
  // ends each exchange.
  exchange({0x01, 0x43, 0x00, 0x01, 0x00});
  struct Case {
    uint8_t cmd;
    Bytes rx;  // reply bytes after the ID
  };
  // The poll 0x42 in the last row sends button and stick bytes under ID 0xF3 although the pad is
  // still digital: in configuration mode the reply has the long form.
  const Case cases[] = {
      {0x45, {0xF3, 0x5A, 0x03, 0x00, 0x01, 0x02, 0x01, 0x00}},
      {0x46, {0xF3, 0x5A, 0x00, 0x00, 0x01, 0x02, 0x00, 0x0A}},
      {0x47, {0xF3, 0x5A, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00}},
      {0x4C, {0xF3, 0x5A, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00}},
      {0x4F, {0xF3, 0x5A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {0x42, {0xF3, 0x5A, 0xFF, 0xFF, 0x80, 0x80, 0x80, 0x80}},
  };
  for (const Case& c : cases) {
    const Bytes rx = rx_of(exchange({0x01, c.cmd, 0, 0, 0, 0, 0, 0, 0}));
    // The first received byte is skipped, as it arrives with the address and carries no reply.
    EXPECT_EQ(Bytes(rx.begin() + 1, rx.end()), c.rx) << int(c.cmd);
  }
  for (uint8_t cmd : {0x40, 0x41, 0x48, 0x4B, 0x4E}) EXPECT_EQ(rx_of(exchange({0x01, cmd, 0}))[1], 0xFF) << int(cmd);
}

TEST_F(Sio, CommandsNeedingConfigurationModeAreUnansweredOutsideIt) {
  // Commands 0x42 and 0x43 are missing from this list because a pad answers them outside
  // configuration mode too; 0x43 is the way in.
  for (uint8_t cmd : {0x44, 0x45, 0x46, 0x47, 0x4C, 0x4D, 0x4F}) {
    const auto r = exchange({0x01, cmd, 0x00});
    EXPECT_EQ(rx_of(r)[1], 0xFF) << int(cmd);
    EXPECT_FALSE(r[1].irq) << int(cmd);
  }
}

TEST_F(Sio, PadWithoutConfigurationSetAnswersOnlyPoll) {
  // Such a pad treats 0x43 as an unknown command: no reply, no acknowledge and no change of mode,
  // while the plain poll goes on working.
  sio_set_pad_config_capable(0, 0);
  auto r = exchange({0x01, 0x43, 0x00, 0x01, 0x00});
  EXPECT_EQ(rx_of(r)[1], 0xFF);
  EXPECT_FALSE(r[1].irq);
  EXPECT_EQ(pad_in_config[0], 0);
  EXPECT_EQ(rx_of(exchange({0x01, 0x42, 0x00, 0x00, 0x00}))[1], 0x41);
}

TEST_F(Sio, LegacyConfigurationMode) {
  sio_set_legacy_cfg(1);
  EXPECT_EQ(sio_get_legacy_cfg(), 1);
  auto r = exchange({0x01, 0x43, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00});
  // In legacy mode 0x43 gets the configuration ID and zeros at once, but pad_in_config stays 0.
  // Commands such as 0x45 below are answered without entering any mode, while 0x44 stays
  // unanswered and cannot switch to analog.
  EXPECT_EQ(rx_of(r), (Bytes{0xFF, 0xF3, 0x5A, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(pad_in_config[0], 0);
  EXPECT_EQ(rx_of(exchange({0x01, 0x44, 0x00, 0x01, 0x03}))[1], 0xFF);
  EXPECT_EQ(sio_get_pad_analog(0), 0);
  EXPECT_EQ(rx_of(exchange({0x01, 0x45, 0, 0, 0, 0, 0, 0, 0}))[3], 0x03);
  // 0x4D answers with zeros but still stores the map.
  r = exchange({0x01, 0x4D, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF});
  EXPECT_EQ(rx_of(r), (Bytes{0xFF, 0xF3, 0x5A, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(pad_rumble_map[0][0], 0x01);
  EXPECT_EQ(rx_of(exchange({0x01, 0x42, 0x00, 0x00, 0x00}))[1], 0x41);
}

TEST_F(Sio, TypeRequestWaitsForConfigurationAndLock) {
  // Requesting the current mode cancels an earlier opposite request.
  sio_request_pad_type(0, 1);
  // The request is 1 for analog, 0 for digital and -1 for none.
  EXPECT_EQ(pad_type_req[0], 1);
  sio_request_pad_type(0, 0);
  EXPECT_EQ(pad_type_req[0], -1);

  exchange({0x01, 0x43, 0x00, 0x01, 0x00});  // into configuration mode
  sio_request_pad_type(0, 1);
  exchange({0x01, 0x45, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(sio_get_pad_analog(0), 0);  // waits while in configuration mode
  exchange({0x01, 0x44, 0x00, 0x00, 0x03, 0, 0, 0, 0});  // digital, locked; cancels the request
  EXPECT_EQ(pad_type_req[0], -1);
  exchange({0x01, 0x43, 0x00, 0x00, 0, 0, 0, 0, 0});  // out of configuration, still locked
  sio_request_pad_type(0, 1);
  // The request is outstanding but the lock from 0x44 holds it back, so the pad still answers as
  // digital.
  EXPECT_EQ(rx_of(exchange({0x01, 0x42, 0x00, 0x00, 0x00}))[1], 0x41);
  // Unlock; the next exchange applies the request before it answers.
  exchange({0x01, 0x43, 0x00, 0x01, 0x00});
  exchange({0x01, 0x44, 0x00, 0x00, 0x02, 0, 0, 0, 0});
  exchange({0x01, 0x43, 0x00, 0x00, 0, 0, 0, 0, 0});
  // The request has to be made again, because the 0x44 command just sent to unlock also cancelled
  // the one that was waiting.
  sio_request_pad_type(0, 1);
  EXPECT_EQ(rx_of(exchange({0x01, 0x42, 0x00, 0x00, 0x00, 0, 0, 0, 0}))[1], 0x73);
  EXPECT_EQ(pad_type_req[0], -1);
}

// --- Host interface ---------------------------------------------------------------

TEST_F(Sio, HostInterfaceBadSlotsAndDefaults) {
  uint8_t sticks[4] = {};
  // A slot that does not exist still fills the array, with centred sticks, so a caller need not
  // check the slot before using the values.
  sio_get_pad_sticks(5, sticks);
  EXPECT_EQ(sticks[0], 0x80);
  EXPECT_EQ(sticks[3], 0x80);
  sio_get_pad_sticks(0, nullptr);
  EXPECT_EQ(sio_get_pad_buttons_slot(2), -1);
  EXPECT_EQ(sio_get_pad_buttons_slot(-1), -1);
  EXPECT_EQ(sio_get_pad_connected(2), 0);
  EXPECT_EQ(sio_get_pad_analog(-1), 0);
  EXPECT_EQ(sio_get_pad_rumble(2, nullptr, nullptr), 0);
  sio_set_pad_state_slot(2, 0x1234);  // ignored
  sio_set_pad_connected(7, 1);
  // Bits 0 and 1 stand for the two slots; the call for slot 7 added none.
  EXPECT_EQ(pad_connected, 0x3);
  sio_set_pad_state(0xABCD);
  EXPECT_EQ(sio_get_pad_buttons(), 0xABCD);
  // The mode argument 5 is stored as 1, which matters because a snapshot with another analog value
  // than 0 or 1 is refused.
  sio_set_pad_analog(1, 5, 1, 2, 3, 4);
  EXPECT_EQ(sio_get_pad_analog(1), 1);
  sio_get_pad_sticks(1, sticks);
  EXPECT_EQ(Bytes(sticks, sticks + 4), (Bytes{1, 2, 3, 4}));
  // Pads start disconnected after a reset.
  sio_init();
  EXPECT_EQ(sio_get_pad_connected(0), 0);
  EXPECT_EQ(rx_of(exchange({0x01, 0x42}))[1], 0xFF);
}

TEST_F(Sio, NetplayCanonicalState) {
  sio_set_pad_connected(1, 0);
  // Both slots are first moved away from the defaults in different fields, so a field that the
  // call forgets shows up in the loop below.
  sio_set_pad_state(0x0000);
  sio_set_pad_analog(0, 1, 0, 0, 0, 0);
  sio_set_pad_config_capable(1, 0);
  pad_rumble_map[0][0] = 0;
  pad_rumble_small[0] = 9;
  EXPECT_EQ(sio_netplay_canonicalize_session_pads(2), 0);
  for (int s = 0; s < 2; ++s) {
    EXPECT_EQ(sio_get_pad_connected(s), 1);
    EXPECT_EQ(sio_get_pad_buttons_slot(s), 0xFFFF);
    EXPECT_EQ(sio_get_pad_analog(s), 0);
    EXPECT_EQ(pad_supports_config[s], 1);
    EXPECT_EQ(pad_rumble_map[s][0], 0xFF);
    EXPECT_EQ(pad_rumble_small[s], 0);
    EXPECT_EQ(pad_stick[s][1], 0x80);
  }
}

// --- Snapshot -------------------------------------------------------------------

TEST_F(Sio, SnapshotSizeAndPartEnds) {
  EXPECT_EQ(sio_snapshot_bytes(), SIO_SNAPSHOT_SIZE);
  // With a null buffer the call writes nothing and just reports the size needed.
  EXPECT_EQ(sio_snapshot_write(nullptr), SIO_SNAPSHOT_SIZE);
  uint32_t ends[5] = {};
  sio_snapshot_section_ends(ends);
  // These are cumulative end offsets, so each part runs from the previous end: the second, for
  // instance, covers bytes 10 to 37.
  EXPECT_EQ(std::vector<uint32_t>(ends, ends + 5), (std::vector<uint32_t>{10, 38, 475, 533, 557}));
}

TEST_F(Sio, SnapshotFieldOffsets) {
  sio_write(kMode, 0x004D);
  sio_set_pad_analog(1, 1, 0x80, 0x80, 0x80, 0x80);
  sio_write(kCtrl, kSelectCtrl);
  send(0x01);
  send(0x42);  // leaves the pad mid-command
  // Set directly, because this is the last byte of the section and a distinct value there shows
  // that nothing before it has shifted.
  pad_rumble_large[1] = 0x77;
  sio_request_pad_type(0, 1);
  uint8_t buf[SIO_SNAPSHOT_SIZE];
  ASSERT_EQ(sio_snapshot_write(buf), SIO_SNAPSHOT_SIZE);
  EXPECT_EQ(buf[0], 0x42);  // tx
  EXPECT_EQ(buf[1], 0x41);  // rx
  EXPECT_EQ(buf[4] | (buf[5] << 8), 0x004D);
  // The acknowledge bit is there because the driver writes it into control after each interrupt
  // and the register keeps it.
  EXPECT_EQ(buf[6] | (buf[7] << 8), kSelectCtrl | SIO_CTRL_ACK);
  EXPECT_EQ(buf[11], 1);    // slot 1 analog
  EXPECT_EQ(buf[12], 0x3);  // connected
  EXPECT_EQ(buf[13], 2);    // pad state
  EXPECT_EQ(buf[29], 4);    // reply length
  EXPECT_EQ(buf[31], 0x42);
  EXPECT_EQ(buf[34] | (buf[35] << 8), 1);
  EXPECT_EQ(buf[36] | (buf[37] << 8), 0xFFFF);  // -1 sign-extended
  EXPECT_EQ(buf[184], 0x08);                    // live FLAG
  // A slot record is 143 bytes long with FLAG as its last: slot 0 covers 185 to 327, slot 1 covers
  // 328 to 470, and the active device follows at 471.
  EXPECT_EQ(buf[185 + 142], 0x08);              // slot 0 FLAG
  EXPECT_EQ(buf[328 + 142], 0x08);              // slot 1 FLAG
  EXPECT_EQ(buf[471], 1);                       // active device: pad
  EXPECT_EQ(buf[537], 2);                       // byte sequence
  EXPECT_EQ(buf[541], 0xFF);                    // rumble map
  EXPECT_EQ(buf[556], 0x77);                    // slot 1 large motor
}

TEST_F(Sio, SnapshotRoundTripRestoresMidExchange) {
  sio_set_pad_state(0x1234);
  sio_write(kCtrl, kSelectCtrl);
  send(0x01);
  send(0x42);
  sio_write(kData, 0x00);  // a shift in flight
  sio_advance(100);
  uint8_t saved[SIO_SNAPSHOT_SIZE];
  sio_snapshot_write(saved);
  const int seq = sio_get_seq();
  // The reset clears the state, so what the checks below find can only have come from the saved
  // bytes.
  sio_init();
  ASSERT_EQ(sio_snapshot_read(saved, sizeof saved), 1);
  EXPECT_EQ(sio_get_seq(), seq);
  EXPECT_EQ(sio_cycles_to_irq(0x80), uint32_t(SIO_SHIFT_CYCLES - 100));
  sio_advance(SIO_SHIFT_CYCLES - 100);
  // The pad's position inside the command came back as well: the third byte of the exchange
  // receives 0x5A.
  EXPECT_EQ(sio_peek_rx_data(), 0x5Au);
  uint8_t again[SIO_SNAPSHOT_SIZE];
  // The section is loaded a second time because the advance above has moved the port on; a load
  // followed directly by a write must give the same bytes.
  sio_init();
  sio_snapshot_read(saved, sizeof saved);
  sio_snapshot_write(again);
  EXPECT_EQ(std::memcmp(saved, again, sizeof saved), 0);
}

TEST_F(Sio, SnapshotOlderLayoutAndRefusedSizes) {
  // One byte larger than a section, so that the case offering one byte too many stays inside the
  // array.
  uint8_t buf[SIO_SNAPSHOT_SIZE + 1] = {};
  sio_snapshot_write(buf);
  // Changed after the section was written, so the buffer holds another value. A refused load that
  // still touched the motors would overwrite the 5.
  pad_rumble_small[0] = 5;
  for (size_t bad : {size_t(0), SIO_SNAPSHOT_SIZE - 1, SIO_SNAPSHOT_SIZE + 1, SIO_SNAPSHOT_SIZE_NO_RUMBLE - 1}) {
    EXPECT_EQ(sio_snapshot_read(buf, bad), 0) << bad;
    EXPECT_EQ(pad_rumble_small[0], 5) << bad;
  }
  EXPECT_EQ(sio_snapshot_read(nullptr, SIO_SNAPSHOT_SIZE), 0);
  ASSERT_EQ(sio_snapshot_read(buf, SIO_SNAPSHOT_SIZE_NO_RUMBLE), 1);
  for (int s = 0; s < 2; ++s) {
    // The older layout carries no rumble data. It loads with poll byte 0 on the small motor and
    // byte 1 on the large, unlike the 0xFF map of a fresh reset, so motors work without the game
    // sending its map again.
    EXPECT_EQ(Bytes(pad_rumble_map[s], pad_rumble_map[s] + 6), (Bytes{0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(pad_rumble_small[s], 0);
    EXPECT_EQ(pad_rumble_large[s], 0);
  }
}

// One field to overwrite in a section: its byte offset, its width in bytes and its new value. The
// value is signed, so -1 at width 4 becomes four 0xFF bytes.
struct SioPatch {
  size_t off;
  int width;
  int64_t value;
};
struct SioRangeCase {
  const char* what;
  std::vector<SioPatch> patches;
};

// Values go in low byte first, whatever the host's byte order. Offsets are not checked, so a patch
// has to lie inside the section.
void apply_patches(uint8_t* buf, const std::vector<SioPatch>& patches) {
  for (const SioPatch& p : patches)
    for (int i = 0; i < p.width; ++i) buf[p.off + i] = uint8_t(uint64_t(p.value) >> (8 * i));
}

Bytes section_now() {
  Bytes b(SIO_SNAPSHOT_SIZE);
  sio_snapshot_write(b.data());
  return b;
}

Bytes patched(const Bytes& base, const std::vector<SioPatch>& patches) {
  Bytes b(base);
  apply_patches(b.data(), patches);
  return b;
}

// Mid-exchange with a shift in flight: the pad in a command, a byte shifting.
Bytes busy_section() {
  sio_write(kCtrl, kSelectCtrl);
  kvtest::sio_send_byte(0x01);
  kvtest::sio_send_byte(0x42);
  // This third byte is written without the driver, which would run it to its end; 100 cycles later
  // it is still shifting.
  sio_write(kData, 0x00);
  sio_advance(100);
  return section_now();
}

// The port's longest waits load back as they were: a shift just started
// with the next byte buffered behind it, and then that byte's shift just
// started while the first byte's acknowledge is due.
TEST_F(Sio, ItsOwnSnapshotAtTheLongestWaitsLoadsAgain) {
  sio_write(kCtrl, kSelectCtrl);
  const struct {
    const char* what;
    uint8_t byte;      // written to the data port
    uint32_t advance;  // cycles run after it
    uint32_t next;     // cycles to the port's next event
  } steps[] = {
      {"a whole shift ahead", 0x01, 0, uint32_t(SIO_SHIFT_CYCLES)},
      {"the next byte buffered behind it", 0x42, 0, uint32_t(SIO_SHIFT_CYCLES)},
      {"its shift started with the acknowledge due", 0, uint32_t(SIO_SHIFT_CYCLES), uint32_t(SIO_ACK_DELAY_CYCLES)},
  };
  // The steps build on each other: each one goes on from the state that the previous one saved,
  // wiped and loaded again.
  for (const auto& st : steps) {
    SCOPED_TRACE(st.what);
    // Zero means that the step writes nothing, so a step cannot send the byte 0x00.
    if (st.byte) sio_write(kData, st.byte);
    if (st.advance) sio_advance(st.advance);
    ASSERT_EQ(sio_cycles_to_irq(0x80), st.next);
    const Bytes saved = section_now();
    sio_init();
    ASSERT_EQ(sio_snapshot_read(saved.data(), saved.size()), 1);
    EXPECT_EQ(section_now(), saved);
    EXPECT_EQ(sio_cycles_to_irq(0x80), st.next);
  }
}

TEST_F(Sio, SnapshotFieldOutOfRangeIsRefusedWhole) {
  // Each value lies just outside its range or far beyond it. Some limits depend on another field:
  // a remaining time counts only while its flag is set. The acknowledge cases therefore set the
  // pending flag too, while the shift cases rely on the shift already running in the base section.
  const SioRangeCase cases[] = {
      {"status bit the port never sets", {{2, 2, 0x0008}}},
      {"pad analog 2", {{10, 1, 2}}},
      {"pads connected beyond two slots", {{12, 1, 4}}},
      {"pad state 3", {{13, 4, 3}}},
      {"pad state -1", {{13, 4, -1}}},
      {"selected slot 2", {{17, 4, 2}}},
      {"selected slot -1", {{17, 4, -1}}},
      {"reply length beyond the buffer", {{29, 1, 9}}},
      {"reply index past its length", {{29, 1, 4}, {30, 1, 5}}},
      {"pad in configuration 2", {{33, 1, 2}}},
      {"pad type request 2", {{34, 2, 2}}},
      {"pad type request -2", {{36, 2, 0xFFFE}}},
      {"pad type request with a stray high byte", {{34, 2, 0x0100}}},
      {"card state past the last", {{38, 4, 23}}},
      {"card state -1", {{38, 4, -1}}},
      {"card slot 2", {{42, 4, 2}}},
      {"card command not read, write or identify", {{46, 1, 0x41}}},
      {"card index past the sector", {{179, 4, 129}}},
      {"card index -1", {{179, 4, -1}}},
      {"card FLAG neither 0x08 nor 0x00", {{184, 1, 0x01}}},
      {"slot 0 state past the last", {{185, 4, 23}}},
      {"slot 0 index past the sector", {{322, 4, 0x7FFFFFFF}}},
      {"slot 1 command", {{332, 1, 0xFF}}},
      {"slot 1 FLAG", {{470, 1, 0x80}}},
      {"active device 3", {{471, 4, 3}}},
      {"timing flag 2", {{475, 4, 2}}},
      {"shift flag -1", {{479, 4, -1}}},
      {"shift longer than a byte", {{484, 4, SIO_SHIFT_CYCLES + 1}}},
      {"shift remaining negative while shifting", {{484, 4, -1}}},
      {"huge shift remaining", {{484, 4, 0x7FFFFFFF}}},
      {"buffered flag 2", {{488, 4, 2}}},
      {"pending acknowledge 2", {{501, 4, 2}}},
      {"acknowledge later than a shift and its delay",
       {{501, 4, 1}, {505, 4, SIO_SHIFT_CYCLES + SIO_ACK_DELAY_CYCLES + 1}}},
      {"acknowledge remaining negative while pending", {{501, 4, 1}, {505, 4, -1}}},
      {"bus owner 4", {{513, 4, 4}}},
      {"bus byte index -1", {{517, 4, -1}}},
      {"legacy interrupt flag 2", {{521, 4, 2}}},
      {"legacy countdown negative", {{521, 4, 1}, {525, 4, -5}}},
      {"acknowledge visible for 3 reads", {{529, 4, 3}}},
      {"interrupt source 3", {{533, 1, 3}}},
      {"interrupt slot 2", {{534, 1, 2}}},
      {"interrupt delay not 170", {{535, 1, 171}}},
      {"interrupt card state past the last", {{536, 1, 23}}},
  };
  const Bytes base = busy_section();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes bad = patched(base, c.patches);
    // The good section is loaded before each case, so the comparison below has a known state to
    // hold against.
    ASSERT_EQ(sio_snapshot_read(base.data(), base.size()), 1);
    EXPECT_EQ(sio_snapshot_read(bad.data(), bad.size()), 0);
    EXPECT_EQ(sio_snapshot_read(bad.data(), SIO_SNAPSHOT_SIZE_NO_RUMBLE), 0) << "the older layout too";
    EXPECT_EQ(section_now(), base) << "a refused section changes nothing";
  }
}

TEST_F(Sio, SnapshotFieldLimitsAreAccepted) {
  // The counterpart of the refused values: card index 128 loads where 129 does not, and a reply
  // index may equal its length. Negative remaining times pass when their flags are 0, as they are
  // leftovers nobody counts down.
  const SioRangeCase cases[] = {
      {"every status bit the port sets", {{2, 2, 0x0287}}},
      {"full reply read to its end", {{29, 1, 8}, {30, 1, 8}}},
      {"pad type requests -1, 0 and 1", {{34, 2, 0xFFFF}, {36, 2, 1}}},
      {"last card state with identify", {{38, 4, 22}, {46, 1, 0x53}, {179, 4, 128}, {184, 1, 0x00}}},
      {"slot records at their ends", {{185, 4, 22}, {189, 1, 0x57}, {322, 4, 128}, {470, 1, 0x00}}},
      {"acknowledge at its longest", {{501, 4, 1}, {505, 4, SIO_SHIFT_CYCLES + SIO_ACK_DELAY_CYCLES}}},
      {"stale counts of an idle machine", {{479, 4, 0}, {484, 4, -2000000000}, {505, 4, -7}}},
      {"bus byte index at the top", {{513, 4, 3}, {517, 4, 0x7FFFFFFF}}},
      {"legacy countdown armed far ahead", {{521, 4, 1}, {525, 4, 0x7FFFFFFF}}},
      {"interrupt metadata at its ends", {{529, 4, 2}, {533, 1, 2}, {534, 1, 1}, {535, 1, 170}, {536, 1, 22}}},
  };
  const Bytes base = busy_section();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes ok = patched(base, c.patches);
    ASSERT_EQ(sio_snapshot_read(ok.data(), ok.size()), 1);
    // Accepted values come back unchanged, stale counts included; loading does not tidy them up.
    EXPECT_EQ(section_now(), ok);
  }
}

// A byte counted at the top of the index stays there instead of wrapping.
TEST_F(Sio, BusByteIndexStopsAtTheTop) {
  // The shift flag is cleared so that the write below starts a byte of its own and does not land
  // in the buffer behind the one in flight.
  const Bytes buf = patched(busy_section(), {{479, 4, 0}, {513, 4, 2}, {517, 4, 0x7FFFFFFF}});
  ASSERT_EQ(sio_snapshot_read(buf.data(), buf.size()), 1);
  sio_write(kData, 0x00);
  SioPaceState p{};
  sio_get_pace_state(&p);
  // One step further would be 0x80000000, a negative number in the section's signed field, and a
  // negative index is refused on load. Stopping at the top keeps the port's own snapshot loadable.
  EXPECT_EQ(p.bus_byte_index, 0x7FFFFFFFu);
}

}  // namespace
