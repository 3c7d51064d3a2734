// Serial port SIO0: registers, byte pacing, routing and the snapshot section.
// The pad protocol is in devices/sio_pad.cpp, the card protocol in
// devices/sio_mc.cpp.
#include "devices/sio.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/event_ring.h"
#include "core/interrupts.h"
#include "core/cpu_state.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "core/psx_devices.h"
#include "core/psx_dispatch.h"
#include "devices/device_hooks.h"
#include "devices/sio_mc.h"
#include "platform/resident_memory.h"

// Runs the serial port through which the guest talks to pads and memory cards. A data write enters
// write_data and waits in a shift slot, with room for one buffered byte behind it. pace_walk
// counts the cycles, shift_complete hands the byte to the pad or card machine, and fire_ack later
// shows the acknowledge and raises interrupt 7. active_device, selected_slot and mc_slots hold the
// conversation, which ends when write_ctrl sees the select bit fall. g_sio_timing_active must be 1
// while a shift or acknowledge is pending, or sio_advance skips it. Snapshots save and restore
// this state through one shared field list.
uint8_t sio_tx_data = 0;
uint8_t sio_rx_data = 0xFF;
uint16_t sio_stat = SIO_STAT_TX_READY | SIO_STAT_TX_IDLE;
uint16_t sio_mode = 0;
uint16_t sio_ctrl = 0;
uint16_t sio_baud = 0;
int32_t selected_slot = 0;
int32_t active_device = 0;
int32_t g_sio_timing_active = 0;
SioCounters g_sio_counters = {};

namespace {

enum : int32_t { kDevNone = 0, kDevPad = 1, kDevCard = 2 };
// The numbering differs from the device numbers: the card is 1 here and 2 there, so the two sets
// must not be compared with each other.
enum : int32_t { kOwnerNone = 0, kOwnerCard = 1, kOwnerPad = 2, kOwnerOther = 3 };

// Transfer machine.
int32_t s_shift_active = 0;
int32_t s_shift_remaining = 0;
uint8_t s_shift_byte = 0;
// Copied from the control register when the byte is written. fire_ack raises the interrupt if
// either this copy or the current control bit is set.
int32_t s_shift_ack_irq_en = 0;
// One byte may wait behind the one being shifted; a further write is dropped and counted.
int32_t s_tx_buffered = 0;
uint8_t s_tx_buffer = 0;
int32_t s_tx_buffer_ack_irq_en = 0;
int32_t s_pending_ack = 0;
int32_t s_ack_remaining = 0;
int32_t s_pending_ack_irq_en = 0;
int32_t s_bus_owner = kOwnerNone;
int32_t s_bus_byte_index = 0;
// Number of status reads that still show the acknowledge bit. It is set to 2, and the second read
// clears the bit after returning it.
int32_t s_ack_visible_reads = 0;
// Read-counted legacy interrupt: nothing arms it, a restored snapshot may.
int32_t s_irq_pending = 0;
int32_t s_irq_countdown = 0;
// Metadata of the pending acknowledge.
uint8_t s_irq_pending_source = 0;
uint8_t s_irq_pending_slot = 0;
uint8_t s_irq_pending_delay = 0;
uint8_t s_irq_pending_mc_state = 0;
uint32_t s_irq_pending_byte_seq = 0;

// Counts the bytes routed to devices. The log records, the present hold and the acknowledge
// metadata use it to tell bytes apart.
uint32_t s_trace_seq = 0;
uint32_t s_access_count = 0;
int s_multitap_analog = 0;

bool pad_sync_rx() {
  // Read once, on the first call, so later changes of the variable have no effect. Only a value
  // starting with '1' selects the synchronous path.
  static const bool on = [] {
    const char* v = std::getenv("PSX_SIO_PAD_SYNC_RX");
    return v && v[0] == '1';
  }();
  return on;
}

void count_access() {
  // The mask makes the hook run on each 1024th register access.
  if ((++s_access_count & 1023u) == 0 && g_device_hooks.sio_poll) g_device_hooks.sio_poll();
}

// Stops the transfer machine without touching sio_stat or the acknowledge metadata; callers set
// the status bits they need themselves.
void clear_pacing() {
  s_shift_active = 0;
  s_shift_remaining = 0;
  s_shift_byte = 0;
  s_shift_ack_irq_en = 0;
  s_tx_buffered = 0;
  s_tx_buffer = 0;
  s_tx_buffer_ack_irq_en = 0;
  s_pending_ack = 0;
  s_ack_remaining = 0;
  s_pending_ack_irq_en = 0;
  s_bus_owner = kOwnerNone;
  s_bus_byte_index = 0;
  g_sio_timing_active = 0;
}

void pad_machine_idle() {
  pad_state = 0;
  pad_response_len = 0;
  pad_response_idx = 0;
  pad_current_cmd = 0;
}

// Leaves the record's data and flag alone: the FLAG byte has to outlive a deselect.
void clear_slot_protocol(McSlotRecord& r) {
  r.state = 0;
  r.cmd = 0;
  r.sector = 0;
  r.sector_msb = r.sector_lsb = 0;
  r.data_idx = 0;
  r.checksum = 0;
}

// Everything the reset bit and sio_init put back to idle.
void port_reset() {
  sio_stat = SIO_STAT_TX_READY | SIO_STAT_TX_IDLE;
  sio_mode = sio_ctrl = sio_baud = 0;
  pad_machine_idle();
  mc_reset_live();
  mc_slots[0].state = mc_slots[1].state = 0;
  active_device = kDevNone;
  s_irq_pending = 0;
  s_irq_countdown = 0;
  s_ack_visible_reads = 0;
  clear_pacing();
}

// An unanswered byte reads back as 0xFF, and as no acknowledge bit is set, shift_complete arms no
// interrupt for it.
void nothing_answers() {
  sio_stat |= SIO_STAT_TX_READY | SIO_STAT_TX_IDLE;
  sio_rx_data = 0xFF;
  mc_state = 0;
}

bool nothing_pending() { return !s_shift_active && !s_tx_buffered && !s_pending_ack; }

// Bytes since selection; a selection that never ends stops counting at the
// top instead of wrapping negative.
void count_bus_byte() {
  if (s_bus_byte_index < INT32_MAX) ++s_bus_byte_index;
}

SioTraceEntry* s_trace_ring = nullptr;
uint32_t s_trace_total = 0;
SioIrqEntry* s_irq_ring = nullptr;
uint32_t s_irq_total = 0;
SioArmAudit s_arm_audit[3] = {};
uint32_t s_arm_countdown_after = 0;

// Gives 0 while there is no RAM pointer. The offset is used unchecked, so it must lie inside RAM.
uint8_t guest_ram_byte(uint32_t offset) {
  const uint8_t* ram = memory_get_ram_ptr();
  return ram ? ram[offset] : 0;
}
uint32_t guest_ram_word(uint32_t offset) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(guest_ram_byte(offset + i)) << (8 * i);
  return v;
}

// Card protocol states the recorders look at.
constexpr int32_t kMcSelected = 1, kMcAddrLsb = 5, kMcReadData = 10, kMcReadEnd = 12, kMcWriteEnd = 18,
                  kMcIdEnd = 22;

// Card transaction log.
SioCardTxn* sio_txn_buf = nullptr;
uint32_t sio_txn_idx = 0;
uint32_t sio_txn_seq = 0;
SioCardTxn sio_txn_cur = {};
int sio_txn_open = 0;
uint32_t s_mc_abort_count = 0, s_mc_abort_state = 0, s_mc_abort_ctrl = 0;
// Per byte: the card state the byte was handled in (-1: not a card byte),
// and whether it cut off a transaction.
int32_t s_card_state_in = -1;
int32_t s_last_card_state_in = -1;
uint8_t s_byte_abort = 0;

// Hand-off log.
CardHandoffRecord s_card_handoff[kCardHandoffEntries];
uint32_t s_card_handoff_idx = 0;
uint32_t s_card_handoff_count = 0;
int s_card_handoff_armed = 0;

// Card unstick.
constexpr uint32_t kOrlWord1 = 0xA6C10, kOrlWord2 = 0xB4E30, kOrlWord3 = 0xB4E38;
constexpr uint64_t kOrlPulseGap = 17640;
constexpr uint32_t kOrlMaxPulses = 128;
constexpr uint64_t kCardDeferCycles = 1128960;
constexpr uint64_t kPresentHoldCycles = 5644800;
// -1 means the environment variable has not been read yet.
int s_orl_unstick_env = -1;
int s_orl_unstick_pending = 0;
uint64_t s_orl_unstick_cool_cyc = 0;
uint32_t s_orl_torn_pulses = 0;
// -1 means no run of holds is in progress; otherwise it is the number of further holds allowed.
int32_t s_orl_hold = -1;
uint64_t s_card_ct_defer_until_cyc = 0;
uint32_t s_orl_pulses_total = 0, s_orl_torn_irqs_total = 0, s_orl_holds_total = 0;
int s_present_hold_armed = 0;
uint32_t s_present_hold_seq = 0;
uint64_t s_present_hold_cyc = 0;

bool orl_on() {
  // On by default: only a value starting with '0' turns it off. The answer is cached until
  // sio_orl_card_unstick_reread_env clears it.
  if (s_orl_unstick_env < 0) {
    const char* e = std::getenv("PSX_ORL_CARD_UNSTICK");
    s_orl_unstick_env = (e && e[0] == '0') ? 0 : 1;
  }
  return s_orl_unstick_env == 1;
}

void card_handoff_push(uint8_t kind, uint8_t byte) {
  // Nothing is logged until a card select or a torn read arms the log. The index wraps at the ring
  // size, while the count keeps rising.
  if (!s_card_handoff_armed) return;
  s_card_handoff[s_card_handoff_idx] =
      CardHandoffRecord{kind,
                        byte,
                        uint16_t(i_mask & 0x7FFu),
                        g_debug_last_store_pc,
                        g_debug_current_func_addr,
                        guest_ram_word(kOrlWord1),
                        guest_ram_word(kOrlWord2),
                        guest_ram_word(kOrlWord3),
                        psx_get_cycle_count()};
  s_card_handoff_idx = (s_card_handoff_idx + 1) % kCardHandoffEntries;
  ++s_card_handoff_count;
}

// Enables interrupt 7 and raises it as a fresh edge.
void raise_card_irq_edge() {
  i_mask |= 0x80u;
  // The pending bit is cleared first so that the raise takes it from 0 to 1 even when an older
  // request was still waiting.
  i_stat &= ~0x80u;
  psx_irq_raise(7, 7);
}

void orl_card_unstick_maybe() {
  // Repeats the card interrupt while guest memory shows a request still waiting: third word 0,
  // first word not negative, second word nonzero. It does nothing while a transaction is open,
  // because a pulse would then disturb a running exchange.
  if (!s_orl_unstick_pending || sio_txn_open) return;
  const uint64_t now = psx_get_cycle_count();
  // Too soon after the last pulse; the request stays pending, so a later call tries again.
  if (now < s_orl_unstick_cool_cyc) return;
  const uint32_t w1 = guest_ram_word(kOrlWord1), w2 = guest_ram_word(kOrlWord2), w3 = guest_ram_word(kOrlWord3);
  // The guest has moved on, so both the request and the pulse count end here. The check on w2
  // below ends only the request.
  if (w3 != 0 || int32_t(w1) < 0) {
    s_orl_unstick_pending = 0;
    s_orl_torn_pulses = 0;
    return;
  }
  if (w2 == 0) {
    s_orl_unstick_pending = 0;
    return;
  }
  raise_card_irq_edge();
  s_orl_unstick_cool_cyc = now + kOrlPulseGap;
  card_handoff_push(CARD_HANDOFF_UNSTICK, uint8_t(w1));
  ++s_orl_pulses_total;
  // Bounds a run: the request is dropped at pulse kOrlMaxPulses even if the guest words never
  // change.
  if (++s_orl_torn_pulses >= kOrlMaxPulses) s_orl_unstick_pending = 0;
}

// A read cut off after the select, the read command and one byte.
void orl_torn_read() {
  s_card_handoff_armed = 1;
  s_orl_torn_pulses = 0;
  card_handoff_push(CARD_HANDOFF_TORN, 0x52);
  // sio_should_defer_thread_switch answers 1 until this cycle count is reached.
  s_card_ct_defer_until_cyc = psx_get_cycle_count() + kCardDeferCycles;
  const uint32_t w1 = guest_ram_word(kOrlWord1), w3 = guest_ram_word(kOrlWord3);
  // This pulse ignores the gap between pulses, as it answers one particular event and does not
  // belong to a repeated run.
  if (orl_on() && int32_t(w1) >= 0 && w3 == 0) {
    raise_card_irq_edge();
    card_handoff_push(CARD_HANDOFF_TORN_PULSE, uint8_t(w1));
    ++s_orl_torn_irqs_total;
  }
}

// Closes the open transaction with its end kind and the card state at the end.
void txn_close(uint8_t kind, int32_t state) {
  if (!sio_txn_open) return;
  // Cleared before the unstick call further down, which refuses to work while a transaction is
  // open. The early return above also makes a second close harmless.
  sio_txn_open = 0;
  SioCardTxn& c = sio_txn_cur;
  c.end_reason = kind;
  c.terminal_state = uint8_t(state);
  c.txn_seq = sio_txn_seq;
  // Allocated at the first close. If that fails, the record is lost but the index and sequence
  // number still advance.
  if (!sio_txn_buf) sio_txn_buf = static_cast<SioCardTxn*>(platform::calloc_paced(kSioTxnEntries, sizeof(SioCardTxn)));
  if (sio_txn_buf) sio_txn_buf[sio_txn_idx] = c;
  sio_txn_idx = (sio_txn_idx + 1) % kSioTxnEntries;
  ++sio_txn_seq;
  // A finished transaction and an unknown command are not counted as aborts; the other end kinds
  // are.
  if (kind != SIO_TXN_DONE && kind != SIO_TXN_BAD_CMD) {
    ++s_mc_abort_count;
    s_mc_abort_state = uint32_t(state);
    s_mc_abort_ctrl = sio_ctrl;
  }
  // Exactly three bytes starting 0x81, 0x52: the select, the read command and one more.
  const bool torn = kind == SIO_TXN_TORN && c.bytes == 3 && c.tx[0] == 0x81 && c.tx[1] == 0x52;
  if (orl_on()) {
    s_orl_unstick_pending = 1;
    orl_card_unstick_maybe();
  }
  if (torn) orl_torn_read();
}

// One byte to the card's protocol machine, noting the state it was handled in.
void card_byte(uint8_t b) {
  s_card_state_in = mc_state;
  mc_process_byte(b);
}

void process_byte_routed(uint8_t b);

// One byte delivered to the addressed device, recorded in the byte trace.
void process_byte(uint8_t b) {
  // Both states are taken before routing, because handling the byte can change them.
  const uint8_t mc_pre = uint8_t(mc_state), dev_pre = uint8_t(active_device);
  const uint32_t acks_before = sio_mc_ack_count;
  s_card_state_in = -1;
  s_byte_abort = 0;
  process_byte_routed(b);
  // Runs only for bytes that reached the card. A change in the acknowledge counter during this
  // byte is what marks the select as acknowledged.
  if (s_card_state_in >= 0) sio_card_txn_byte(b, sio_rx_data, s_card_state_in, mc_state, sio_mc_ack_count != acks_before);
  s_last_card_state_in = s_card_state_in;
  SioTraceEntry e{};
  e.seq = s_trace_seq;
  e.tx = b;
  e.rx = sio_rx_data;
  e.mc_pre = mc_pre;
  e.mc_post = uint8_t(mc_state);
  e.dev_pre = dev_pre;
  e.dev_post = uint8_t(active_device);
  e.ctrl = sio_ctrl;
  e.func = g_debug_current_func_addr;
  e.abort = s_byte_abort;
  e.in_exc = uint8_t(psx_get_in_exception() ? 1 : 0);
  e.sr = memory_get_sr();
  // Saturated to fit one byte: a countdown of 300 is recorded as 255.
  e.irq_cd = uint8_t(s_irq_countdown > 255 ? 255 : s_irq_countdown < 0 ? 0 : s_irq_countdown);
  e.ctr = guest_ram_byte(0x7514);
  e.slot0 = uint8_t(mc_slots[0].state);
  e.slot1 = uint8_t(mc_slots[1].state);
  sio_trace_record(e);
}

void process_byte_routed(uint8_t b) {
  ++s_trace_seq;
  if (active_device == kDevNone) {
    // The slot is taken from the control register only while no device is active, so changing the
    // port bit in the middle of an exchange does not redirect it.
    selected_slot = (sio_ctrl & SIO_CTRL_PORT2) ? 1 : 0;
    if (b == 0x01) {
      // A pad select interrupts the live card exchange: its state is parked in its own slot before
      // the live copy is reset.
      if (mc_state != 0) {
        mc_park_slot(mc_slot);
        mc_reset_live();
      }
      active_device = kDevPad;
      pad_process_byte(b);
    } else if (b == 0x81) {
      // The addressed slot's parked state is loaded first, so mc_state below tells whether that
      // slot was in the middle of a transaction.
      mc_load_slot(selected_slot);
      const bool own_live = mc_state != 0;
      if (sio_txn_open) {
        // A new select cuts off the transaction still open.
        const bool other_live = mc_slots[selected_slot ^ 1].state != 0;
        const int32_t st = own_live ? mc_state : mc_slots[sio_txn_cur.slot & 1].state;
        // The end kind names the other slot only when this slot's card is idle and the other one
        // is still in an exchange; the remaining cases are a reselect.
        txn_close(own_live || !other_live ? SIO_TXN_RESELECT : SIO_TXN_OTHER_SLOT, st);
        s_byte_abort = 1;
      }
      if (own_live) mc_reset_live();  // a cut-off transaction
      active_device = kDevCard;
      mc_slot = selected_slot;
      card_byte(b);
    } else {
      // Neither select value: the byte is accepted only if it continues an exchange parked in the
      // addressed slot.
      mc_load_slot(selected_slot);
      if (mc_state != 0 && mc_slot == selected_slot) {
        active_device = kDevCard;
        card_byte(b);
      } else {
        nothing_answers();
      }
    }
  } else if (active_device == kDevPad) {
    pad_process_byte(b);
  } else if (mc_state != 0 || b == 0x81) {
    card_byte(b);
  } else {
    // The card machine has gone idle, so it gives up the port. Only a pad select can start
    // something new here, because 0x81 was already taken by the branch above.
    active_device = kDevNone;
    selected_slot = (sio_ctrl & SIO_CTRL_PORT2) ? 1 : 0;
    if (b == 0x01) {
      active_device = kDevPad;
      pad_process_byte(b);
    } else {
      nothing_answers();
    }
  }
}

void record_irq_metadata() {
  // 1 stands for the card and 2 for everything else; fire_ack uses it to choose the retry rule.
  s_irq_pending_source = active_device == kDevCard ? 1 : 2;
  s_irq_pending_slot = uint8_t(selected_slot);
  s_irq_pending_delay = uint8_t(SIO_ACK_DELAY_CYCLES);
  s_irq_pending_mc_state = uint8_t(mc_state);
  s_irq_pending_byte_seq = s_trace_seq;
}

void shift_complete() {
  // Only an acknowledge the device gives for this byte arms one; a bit 7 still
  // visible from the previous acknowledge stays as it is.
  const uint16_t prior_ack = sio_stat & SIO_STAT_ACK;
  // Cleared before the byte is handled, so a set bit afterwards can only come from this byte's
  // device.
  sio_stat &= uint16_t(~SIO_STAT_ACK);
  if (s_shift_byte == 0x01 && mc_state == kMcReadData) ++g_sio_counters.pad_in_card_data;
  process_byte(s_shift_byte);
  ++g_sio_counters.shifts_completed;
  s_shift_active = 0;
  record_irq_metadata();
  const bool acked = (sio_stat & SIO_STAT_ACK) != 0;
  // The device's answer is hidden again and becomes a delayed event; the guest sees the bit when
  // fire_ack sets it.
  sio_stat &= uint16_t(~SIO_STAT_ACK);
  if (!acked) sio_stat |= prior_ack;
  if (acked) {
    s_pending_ack = 1;
    s_ack_remaining = SIO_ACK_DELAY_CYCLES;
    s_pending_ack_irq_en = s_shift_ack_irq_en;
  }
  // The waiting byte starts at once with a full shift time and the interrupt setting saved when it
  // was written.
  if (s_tx_buffered) {
    ++g_sio_counters.promoted;
    if (s_bus_owner == kOwnerCard) ++g_sio_counters.promoted_card;
    s_shift_active = 1;
    s_shift_byte = s_tx_buffer;
    s_shift_ack_irq_en = s_tx_buffer_ack_irq_en;
    s_shift_remaining = SIO_SHIFT_CYCLES;
    count_bus_byte();
    s_tx_buffered = 0;
    s_tx_buffer_ack_irq_en = 0;
    // TX_IDLE returns because the buffer is free again; TX_READY stays clear until no byte is
    // shifting.
    sio_stat |= SIO_STAT_RX_READY | SIO_STAT_TX_IDLE;
  } else {
    sio_stat |= SIO_STAT_TX_READY | SIO_STAT_RX_READY | SIO_STAT_TX_IDLE;
    // A pending acknowledge still needs sio_advance, so timing stays on for it.
    if (!s_pending_ack) g_sio_timing_active = 0;
  }
}

// True when the acknowledge raised interrupt 7.
bool fire_ack() {
  ++g_sio_counters.acks_fired;
  bool raised = false;
  s_pending_ack = 0;
  s_ack_remaining = 0;
  // Restarts the visible period: this and the next status read return the bit set, unless a
  // control write clears it earlier.
  s_ack_visible_reads = 2;
  sio_stat |= SIO_STAT_ACK;
  if (s_pending_ack_irq_en || (sio_ctrl & SIO_CTRL_ACK_IRQ)) {
    const bool card = s_irq_pending_source == 1 || active_device == kDevCard;
    // Raising interrupt 7 again while it is still pending would merge two card acknowledges into
    // one and the guest would miss a byte. The acknowledge is put back for
    // SIO_CARD_ACK_RETRY_CYCLES instead.
    if (card && (i_stat & 0x80u)) {
      // The guest has not yet taken the previous card interrupt: retry.
      s_pending_ack = 1;
      s_ack_remaining = SIO_CARD_ACK_RETRY_CYCLES;
      // Kept at 1 so that the retry still raises the interrupt if the control bit changes
      // meanwhile.
      s_pending_ack_irq_en = 1;
      g_sio_timing_active = 1;
      card_handoff_push(CARD_HANDOFF_ACK_DEFERRED, sio_rx_data);
      return false;
    }
    sio_stat |= SIO_STAT_IRQ;
    s_pending_ack_irq_en = 0;
    const uint32_t i_stat_before = i_stat;
    psx_irq_raise(7, 7);
    sio_irq_record(SioIrqEntry{0, s_irq_pending_byte_seq, i_stat_before, i_stat, s_irq_pending_mc_state,
                               uint32_t(active_device), sio_ctrl, g_debug_current_func_addr, guest_ram_word(0x7514),
                               s_irq_pending_source, s_irq_pending_slot, s_irq_pending_delay});
    event_ring_record_aux(10, 28, 0);
    if (card) card_handoff_push(CARD_HANDOFF_CARD_ACK, sio_rx_data);
    raised = true;
  }
  if (nothing_pending()) g_sio_timing_active = 0;
  return raised;
}

// Handles at most one event per call.
void pace_walk(int32_t cycles) {
  // Three cases: only an acknowledge waiting, only a shift running, or both. Cycles left over
  // after the event are not applied to what follows it.
  if (s_pending_ack && !s_shift_active) {
    s_ack_remaining -= cycles;
    if (s_ack_remaining <= 0) fire_ack();
  } else if (s_shift_active && !s_pending_ack) {
    s_shift_remaining -= cycles;
    if (s_shift_remaining <= 0) shift_complete();
  } else if (s_shift_active && s_pending_ack) {
    const int32_t sh = s_shift_remaining, ack = s_ack_remaining;
    if (sh <= cycles && sh <= ack) {
      // The shift ends first, or together with the acknowledge (which is then
      // left due at 0).
      s_ack_remaining = ack - (sh > 0 ? sh : 0);
      s_shift_remaining = 0;
      shift_complete();
    } else if (ack <= cycles) {
      // The acknowledge comes first, so the shift loses just the time up to it: with 100 left to
      // shift, 40 to the acknowledge and 60 cycles given, 60 remain to shift.
      s_shift_remaining = sh - (ack > 0 ? ack : 0);
      fire_ack();
    } else {
      s_shift_remaining -= cycles;
      s_ack_remaining -= cycles;
    }
  }
}

void legacy_countdown_fire() {
  sio_stat |= SIO_STAT_TX_READY | SIO_STAT_TX_IDLE | SIO_STAT_ACK | SIO_STAT_IRQ;
  s_irq_pending = 0;
  s_irq_countdown = 0;
  s_ack_visible_reads = 2;
  psx_irq_raise(7, 7);
  event_ring_record_aux(10, 28, 1);
}

void legacy_countdown_step() {
  // Counts calls, not cycles: each register read and each tick takes one step, and nothing happens
  // unless both the flag and a positive count are set.
  if (s_irq_pending && s_irq_countdown > 0 && --s_irq_countdown == 0) legacy_countdown_fire();
}

void deselect() {
  bool deferred = false;
  int32_t deferred_remaining = 0;
  if (active_device == kDevCard) {
    // Ends the card exchange in a fixed order: finish a shift that is already due, deliver its
    // acknowledge, then close the record and clear the machines. Clearing first would lose the
    // last acknowledge.
    if (s_shift_active && s_shift_remaining <= 0) shift_complete();
    if (s_pending_ack) {
      if (fire_ack()) card_handoff_push(CARD_HANDOFF_DESELECT_ACK, sio_rx_data);
      // Still pending after fire_ack means interrupt 7 was not yet taken. The wait is remembered
      // here because clear_pacing wipes it below.
      if (s_pending_ack) {
        deferred = true;
        deferred_remaining = s_ack_remaining;
      }
    }
    // Saves the live FLAG byte in the slot, where clear_slot_protocol leaves it alone.
    mc_slots[mc_slot & 1].flag = mc_flag;
  }
  if (sio_txn_open) {
    s_byte_abort = 0;
    // Must come before the resets below, which erase the state being recorded.
    txn_close(SIO_TXN_TORN, mc_state != 0 ? mc_state : mc_slots[sio_txn_cur.slot & 1].state);
  }
  mc_reset_live();
  clear_slot_protocol(mc_slots[0]);
  clear_slot_protocol(mc_slots[1]);
  pad_machine_idle();
  active_device = kDevNone;
  clear_pacing();
  if (deferred) {
    // Puts the postponed acknowledge back after the clearing. Its source is set to the card
    // because active_device is already none, and fire_ack would otherwise no longer apply the
    // card's retry rule.
    s_pending_ack = 1;
    s_ack_remaining = deferred_remaining > 0 ? deferred_remaining : SIO_CARD_ACK_RETRY_CYCLES;
    s_pending_ack_irq_en = 1;
    s_irq_pending_source = 1;
    g_sio_timing_active = 1;
  }
  sio_stat |= SIO_STAT_TX_READY | SIO_STAT_TX_IDLE;
  orl_card_unstick_maybe();
}

void write_ctrl(uint16_t v) {
  const uint16_t old = sio_ctrl;
  sio_ctrl = v;
  if (v & SIO_CTRL_ACK) {
    sio_stat &= uint16_t(~(SIO_STAT_ACK | SIO_STAT_IRQ));
    s_ack_visible_reads = 0;
  }
  if (v & SIO_CTRL_RESET) {
    // The transaction is closed first, since port_reset clears the protocol state it records.
    if (sio_txn_open) txn_close(SIO_TXN_RESET, mc_state != 0 ? mc_state : mc_slots[sio_txn_cur.slot & 1].state);
    // This also zeroes sio_ctrl, so the edge checks below work on the local old and v.
    port_reset();
  }
  // Switching the transmitter off drops the shifting byte, the buffered byte and the pending
  // acknowledge, so their counts must not run on.
  if ((old & SIO_CTRL_TX_ENABLE) && !(v & SIO_CTRL_TX_ENABLE) && !nothing_pending()) {
    s_shift_active = s_tx_buffered = s_pending_ack = 0;
    s_shift_remaining = s_ack_remaining = 0;
    sio_stat |= SIO_STAT_TX_READY | SIO_STAT_TX_IDLE;
    g_sio_timing_active = 0;
  }
  // A new selection starts the byte count at 0, so the next byte written names the bus owner. The
  // falling edge ends the exchange in deselect.
  if (!(old & SIO_CTRL_SELECT) && (v & SIO_CTRL_SELECT)) {
    s_bus_owner = kOwnerNone;
    s_bus_byte_index = 0;
  } else if ((old & SIO_CTRL_SELECT) && !(v & SIO_CTRL_SELECT)) {
    deselect();
  }
}

void write_data_sync(uint8_t b) {
  const bool ack_irq = (sio_ctrl & SIO_CTRL_ACK_IRQ) != 0;
  // clear_pacing resets the byte index, so it is saved here and put back to keep counting within
  // the same selection.
  const int32_t index = s_bus_byte_index;
  clear_pacing();
  s_bus_owner = kOwnerPad;
  s_bus_byte_index = index;
  count_bus_byte();
  const uint16_t stat_pre = sio_stat;
  const uint16_t prior_ack = sio_stat & SIO_STAT_ACK;
  sio_stat &= uint16_t(~SIO_STAT_ACK);
  process_byte(b);
  const bool acked = (sio_stat & SIO_STAT_ACK) != 0;
  if (!acked) sio_stat |= prior_ack;
  if (acked && ack_irq) {
    // The reply is already in sio_rx_data, but the acknowledge is hidden until the time of a shift
    // plus the acknowledge delay has passed, as on the paced path.
    sio_stat &= uint16_t(~(SIO_STAT_TX_READY | SIO_STAT_TX_IDLE | SIO_STAT_ACK));
    s_pending_ack = 1;
    s_ack_remaining = SIO_SHIFT_CYCLES + SIO_ACK_DELAY_CYCLES;
    s_pending_ack_irq_en = 1;
    s_irq_pending_source = 2;
    s_irq_pending_delay = uint8_t(SIO_ACK_DELAY_CYCLES);
    g_sio_timing_active = 1;
    event_ring_record_aux(9, 28, uint32_t(SIO_SHIFT_CYCLES + SIO_ACK_DELAY_CYCLES));
  } else {
    sio_stat |= SIO_STAT_TX_READY | SIO_STAT_TX_IDLE;
  }
  // The fifth argument is 1 when an interrupt was armed, 2 when the device acknowledged with the
  // interrupt off, and 0 when it did not acknowledge.
  sio_card_arm_audit_record(active_device == kDevCard ? 0 : active_device == kDevPad ? 1 : 2, sio_ctrl, stat_pre,
                            sio_stat, acked ? (ack_irq ? 1 : 2) : 0, uint32_t(s_pending_ack ? s_ack_remaining : 0));
}

void write_data(uint8_t b) {
  ++g_sio_counters.data_writes;
  sio_tx_data = b;
  const uint16_t ctrl = sio_ctrl;
  g_sio_counters.last_ctrl_on_tx = ctrl;
  // Without transmit enable the byte is only kept in sio_tx_data and counted; no device sees it.
  if (!(ctrl & SIO_CTRL_TX_ENABLE)) {
    ++g_sio_counters.gated_writes;
    return;
  }
  if (b == 0x81 && (ctrl & SIO_CTRL_SELECT)) s_card_handoff_armed = 1;
  if (b == 0x81 || b == 0x52 || b == 0x53 || b == 0x57) card_handoff_push(CARD_HANDOFF_TX, b);
  // Pad bytes may take the synchronous path. An active card is excluded, so its exchange keeps the
  // paced timing.
  if (pad_sync_rx() && active_device != kDevCard &&
      (active_device == kDevPad || b == 0x01 || s_bus_owner == kOwnerPad)) {
    write_data_sync(b);
    return;
  }
  // Only the first byte of a selection decides the owner; later bytes leave it alone.
  if (s_bus_byte_index == 0) s_bus_owner = b == 0x81 ? kOwnerCard : b == 0x01 ? kOwnerPad : kOwnerOther;
  count_bus_byte();
  const int32_t irq_en = (ctrl & SIO_CTRL_ACK_IRQ) ? 1 : 0;
  if (s_shift_active) {
    if (s_tx_buffered) {
      ++g_sio_counters.dropped_writes;
    } else {
      s_tx_buffered = 1;
      s_tx_buffer = b;
      s_tx_buffer_ack_irq_en = irq_en;
      // TX_IDLE is used as "buffer free", so it clears when the single buffer fills.
      sio_stat &= uint16_t(~SIO_STAT_TX_IDLE);
      ++g_sio_counters.buffered_writes;
    }
    return;
  }
  s_shift_active = 1;
  s_shift_byte = b;
  // With nothing shifting the byte starts at once, and both transmit bits stay clear until it
  // completes.
  sio_stat &= uint16_t(~(SIO_STAT_TX_READY | SIO_STAT_TX_IDLE));
  s_shift_ack_irq_en = irq_en;
  s_shift_remaining = SIO_SHIFT_CYCLES;
  g_sio_timing_active = 1;
}

// --- Snapshot field walk ----------------------------------------------------

struct Writer {
  uint8_t* p;
  size_t n = 0;
  void u8(uint8_t& v) {
    if (p) p[n] = v;
    ++n;
  }
  void u16(uint16_t& v) {
    if (p) {
      p[n] = uint8_t(v);
      p[n + 1] = uint8_t(v >> 8);
    }
    n += 2;
  }
  void u32(uint32_t& v) {
    if (p)
      for (int i = 0; i < 4; ++i) p[n + i] = uint8_t(v >> (8 * i));
    n += 4;
  }
  void i32(int32_t& v) {
    uint32_t u = uint32_t(v);
    u32(u);
  }
  void i8_as16(int8_t& v) {
    // The sign is spread over 16 bits: -1 is written as 0xFFFF.
    uint16_t u = uint16_t(int16_t(v));
    u16(u);
  }
  void bytes(uint8_t* b, size_t len) {
    if (p) std::memcpy(p + n, b, len);
    n += len;
  }
  bool more() const { return true; }
};

struct Reader {
  // Does no bounds checks of its own; sio_snapshot_read admits only the two exact section sizes
  // before using it.
  const uint8_t* p;
  size_t size;
  size_t n = 0;
  void u8(uint8_t& v) { v = p[n++]; }
  void u16(uint16_t& v) {
    v = uint16_t(p[n] | (p[n + 1] << 8));
    n += 2;
  }
  void u32(uint32_t& v) {
    v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(p[n + i]) << (8 * i);
    n += 4;
  }
  void i32(int32_t& v) {
    uint32_t u;
    u32(u);
    v = int32_t(u);
  }
  // The writer stores the sign-extended value; any other high byte is a
  // field out of range.
  void i8_as16(int8_t& v) {
    uint16_t u;
    u16(u);
    v = int8_t(uint8_t(u));
    // For example 0x00FF reads as -1, whose 16-bit form is 0xFFFF, so it is marked bad.
    if (u != uint16_t(int16_t(v))) bad = true;
  }
  void bytes(uint8_t* b, size_t len) {
    std::memcpy(b, p + n, len);
    n += len;
  }
  bool more() const { return n < size; }
  bool bad = false;
};

template <class IO>
void slot_record_fields(IO& io, McSlotRecord& r) {
  io.i32(r.state);
  io.u8(r.cmd);
  io.u16(r.sector);
  io.u8(r.sector_msb);
  io.u8(r.sector_lsb);
  io.bytes(r.data, sizeof r.data);
  io.i32(r.data_idx);
  io.u8(r.checksum);
  io.u8(r.flag);
}

// The section in its fixed order. The last part (rumble) is absent from the
// older 541-byte layout; `more` tells the reader whether it is there.
template <class IO>
void snapshot_fields(IO& io) {
  // Order and widths are the stored format. A change here breaks existing snapshots and must be
  // matched in the size constants and in sio_snapshot_section_ends.
  io.u8(sio_tx_data);
  io.u8(sio_rx_data);
  io.u16(sio_stat);
  io.u16(sio_mode);
  io.u16(sio_ctrl);
  io.u16(sio_baud);
  io.u8(pad_analog[0]);
  io.u8(pad_analog[1]);
  io.u8(pad_connected);
  io.i32(pad_state);
  io.i32(selected_slot);
  io.bytes(pad_response, 8);
  io.u8(pad_response_len);
  io.u8(pad_response_idx);
  io.u8(pad_current_cmd);
  io.u8(pad_in_config[0]);
  io.u8(pad_in_config[1]);
  io.i8_as16(pad_type_req[0]);
  io.i8_as16(pad_type_req[1]);
  io.i32(mc_state);
  io.i32(mc_slot);
  io.u8(mc_cmd);
  io.u16(mc_sector);
  io.u8(mc_sector_msb);
  io.u8(mc_sector_lsb);
  io.bytes(mc_data, sizeof mc_data);
  io.i32(mc_data_idx);
  io.u8(mc_checksum);
  io.u8(mc_flag);
  slot_record_fields(io, mc_slots[0]);
  slot_record_fields(io, mc_slots[1]);
  io.i32(active_device);
  io.i32(g_sio_timing_active);
  io.i32(s_shift_active);
  io.u8(s_shift_byte);
  io.i32(s_shift_remaining);
  io.i32(s_tx_buffered);
  io.u8(s_tx_buffer);
  io.i32(s_shift_ack_irq_en);
  io.i32(s_tx_buffer_ack_irq_en);
  io.i32(s_pending_ack);
  io.i32(s_ack_remaining);
  io.i32(s_pending_ack_irq_en);
  io.i32(s_bus_owner);
  io.i32(s_bus_byte_index);
  io.i32(s_irq_pending);
  io.i32(s_irq_countdown);
  io.i32(s_ack_visible_reads);
  io.u8(s_irq_pending_source);
  io.u8(s_irq_pending_slot);
  io.u8(s_irq_pending_delay);
  io.u8(s_irq_pending_mc_state);
  io.u32(s_irq_pending_byte_seq);
  // For the writer this is true, so new sections contain the rumble part; a 541-byte section ends
  // here.
  if (!io.more()) return;
  io.bytes(pad_rumble_map[0], 6);
  io.bytes(pad_rumble_map[1], 6);
  io.u8(pad_rumble_small[0]);
  io.u8(pad_rumble_small[1]);
  io.u8(pad_rumble_large[0]);
  io.u8(pad_rumble_large[1]);
}

bool in_range(int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; }
bool flag_bit(int32_t v) { return v == 0 || v == 1; }

// A card protocol state as the card machine leaves it: a known state, no
// command or one of read, write and identify, the sector index at most at the
// sector's end, the FLAG byte as reset (0x08) or after a write (0x00).
bool card_state_ok(int32_t state, uint8_t cmd, int32_t data_idx, uint8_t flag) {
  return in_range(state, 0, kMcIdEnd) && (cmd == 0 || cmd == 0x52 || cmd == 0x53 || cmd == 0x57) &&
         in_range(data_idx, 0, int32_t(sizeof mc_data)) && (flag == 0x00 || flag == 0x08);
}

// Every field of a restored section within what the port reaches: status
// bits the port sets, slots 0-1, the pad reply cursor inside its 8 bytes, the
// flags 0 or 1, and the pacing counts no longer than a shift and its
// acknowledge (while pending they are not negative either).
bool state_in_range() {
  constexpr uint16_t kStatBits = SIO_STAT_TX_READY | SIO_STAT_RX_READY | SIO_STAT_TX_IDLE | SIO_STAT_ACK | SIO_STAT_IRQ;
  // A status bit the port does not use marks the section as not its own.
  if (sio_stat & ~kStatBits) return false;
  for (int s = 0; s < 2; ++s)
    if (pad_analog[s] > 1 || pad_in_config[s] > 1 || !in_range(pad_type_req[s], -1, 1)) return false;
  if (pad_connected > 3 || !in_range(pad_state, 0, 2) || !in_range(selected_slot, 0, 1)) return false;
  // The index may equal the length, which means the reply has been used up, but may not pass it.
  if (pad_response_len > sizeof pad_response || pad_response_idx > pad_response_len) return false;
  if (!in_range(mc_slot, 0, 1) || !card_state_ok(mc_state, mc_cmd, mc_data_idx, mc_flag)) return false;
  for (const McSlotRecord& r : mc_slots)
    if (!card_state_ok(r.state, r.cmd, r.data_idx, r.flag)) return false;
  if (!in_range(active_device, kDevNone, kDevCard)) return false;
  const int32_t flags[] = {g_sio_timing_active, s_shift_active,  s_tx_buffered,        s_shift_ack_irq_en,
                           s_tx_buffer_ack_irq_en, s_pending_ack, s_pending_ack_irq_en, s_irq_pending};
  for (int32_t f : flags)
    if (!flag_bit(f)) return false;
  // The synchronous pad path waits for a shift and the acknowledge delay together, so that sum is
  // the longest possible count.
  constexpr int32_t kAckMax = SIO_SHIFT_CYCLES + SIO_ACK_DELAY_CYCLES;
  // The upper limit holds at any time; a negative count is refused only while the shift is active,
  // since an idle one may be left over from a finished transfer.
  if (s_shift_remaining > SIO_SHIFT_CYCLES || (s_shift_active && s_shift_remaining < 0)) return false;
  if (s_ack_remaining > kAckMax || (s_pending_ack && s_ack_remaining < 0)) return false;
  if (!in_range(s_bus_owner, kOwnerNone, kOwnerOther) || s_bus_byte_index < 0) return false;
  if (s_irq_countdown < 0 || !in_range(s_ack_visible_reads, 0, 2)) return false;
  if (s_irq_pending_source > 2 || s_irq_pending_slot > 1 || s_irq_pending_mc_state > kMcIdEnd) return false;
  return s_irq_pending_delay == 0 || s_irq_pending_delay == SIO_ACK_DELAY_CYCLES;
}

}  // namespace

void sio_init() {
  psx_devices_changed();
  // Runs before the assignments below, which set what it leaves alone. The log rings, abort
  // counters and run totals survive a reinitialisation.
  port_reset();
  sio_rx_data = 0xFF;
  sio_tx_data = 0;
  selected_slot = 0;
  pad_reset_all();
  std::memset(mc_slots, 0, sizeof mc_slots);
  // Set after the memset, since a card fresh from reset reports FLAG 0x08 and not 0.
  mc_slots[0].flag = mc_slots[1].flag = 0x08;
  mc_flag = 0x08;
  mc_slot = 0;
  s_irq_pending_source = s_irq_pending_slot = s_irq_pending_delay = s_irq_pending_mc_state = 0;
  s_irq_pending_byte_seq = 0;
  s_trace_seq = 0;
  s_access_count = 0;
  g_sio_counters = SioCounters{};
  sio_txn_open = 0;
  s_card_state_in = s_last_card_state_in = -1;
  s_orl_unstick_pending = 0;
  s_orl_unstick_cool_cyc = 0;
  s_orl_torn_pulses = 0;
  s_orl_hold = -1;
  s_card_ct_defer_until_cyc = 0;
  s_present_hold_armed = 0;
  s_card_handoff_armed = 0;
}

uint32_t sio_read(uint32_t addr) {
  // Reads have side effects: they step the countdown and the unstick logic and can clear status
  // bits. Debug code should use the sio_peek functions instead.
  count_access();
  ++g_sio_counters.accesses;
  legacy_countdown_step();
  if (s_orl_unstick_pending) orl_card_unstick_maybe();
  switch (addr & 0x1Fu) {
    case 0x0:
      // Only the ready bit is cleared; the byte stays, so another read returns it again.
      sio_stat &= uint16_t(~SIO_STAT_RX_READY);
      // A sector byte the guest takes: trace where it is stored.
      if (active_device == kDevCard && s_last_card_state_in == kMcReadData)
        card_data_writes_arm(sio_rx_data, uint16_t(kMcReadData), uint8_t(mc_data_idx > 0 ? mc_data_idx - 1 : 0),
                             uint8_t(mc_slot));
      return sio_rx_data;
    case 0x4: {
      const uint32_t v = sio_stat;
      // The value was copied before the bit is cleared, so the read that uses up the count still
      // reports the acknowledge.
      if (s_ack_visible_reads > 0 && --s_ack_visible_reads == 0) sio_stat &= uint16_t(~SIO_STAT_ACK);
      return v;
    }
    case 0x8:
      return sio_mode;
    case 0xA:
      return sio_ctrl;
    case 0xE:
      return sio_baud;
    default:
      return 0;
  }
}

void sio_write(uint32_t addr, uint32_t value) {
  psx_devices_changed();
  if (g_device_hooks.sio_write_logged) g_device_hooks.sio_write_logged(addr, value, 4);
  count_access();
  ++g_sio_counters.accesses;
  switch (addr & 0x1Fu) {
    case 0x0:
      write_data(uint8_t(value));
      break;
    case 0x8:
      sio_mode = uint16_t(value);
      break;
    case 0xA:
      write_ctrl(uint16_t(value));
      break;
    case 0xE:
      sio_baud = uint16_t(value);
      break;
    default:
      break;
  }
  // Passes no time; it only steps the legacy countdown and the unstick logic after the write.
  sio_tick(0);
}

void sio_tick(int cycles) {
  psx_devices_changed();
  // sio_tick differs from sio_advance in not testing g_sio_timing_active; with nothing pending
  // pace_walk does nothing.
  if (cycles > 0) pace_walk(cycles);
  legacy_countdown_step();
  if (s_orl_unstick_pending) orl_card_unstick_maybe();
}

void sio_tick_quantum() { sio_tick(64); }

void sio_advance(uint32_t cycles) {
  if (cycles == 0) return;
  ++g_sio_counters.advance_calls;
  if (!g_sio_timing_active) return;
  ++g_sio_counters.advance_work;
  // Limits the count to the largest int32_t, because a bigger value would turn negative and
  // lengthen the waits.
  pace_walk(cycles > 0x7FFFFFFFu ? 0x7FFFFFFF : int32_t(cycles));
}

uint32_t sio_cycles_to_irq(uint32_t mask) {
  // Gives the cycles to the nearest pending event, or 0xFFFFFFFF when there is none or interrupt 7
  // is masked.
  if (!(mask & 0x80u)) return 0xFFFFFFFFu;
  uint32_t r = 0xFFFFFFFFu;
  auto take = [&r](int32_t v) {
    if (v > 0 && uint32_t(v) < r) r = uint32_t(v);
  };
  if (s_irq_pending) take(s_irq_countdown);
  if (g_sio_timing_active) {
    if (s_pending_ack) take(s_ack_remaining);
    // A finished shift raises no interrupt itself, but it can arm the acknowledge that does, so
    // the caller must stop there too.
    if (s_shift_active) take(s_shift_remaining);
  }
  return r;
}

int sio_get_seq() { return int(s_trace_seq); }

// Parked exchanges count as well, so a card interrupted by a pad select still reads as active.
int sio_card_protocol_active() { return (mc_state != 0 || mc_slots[0].state != 0 || mc_slots[1].state != 0) ? 1 : 0; }

uint32_t sio_peek_stat() { return sio_stat; }
uint32_t sio_peek_ctrl() { return sio_ctrl; }
uint32_t sio_peek_rx_data() { return sio_rx_data; }

void sio_get_freeze_diag(int* irq_pending, int* countdown, uint32_t* stat, uint32_t* ctrl, int* card_active) {
  if (irq_pending) *irq_pending = s_irq_pending;
  if (countdown) *countdown = s_irq_countdown;
  if (stat) *stat = sio_stat;
  if (ctrl) *ctrl = sio_ctrl;
  if (card_active) *card_active = sio_card_protocol_active();
}

size_t sio_snapshot_bytes() { return sio_snapshot_write(nullptr); }

size_t sio_snapshot_write(uint8_t* buffer) {
  Writer w{buffer};
  snapshot_fields(w);
  return w.n;
}

int sio_snapshot_read(const uint8_t* buffer, size_t size) {
  psx_devices_changed();
  // Only the current size and the one without rumble are accepted; Reader depends on this to stay
  // inside the buffer.
  if (!buffer || (size != SIO_SNAPSHOT_SIZE && size != SIO_SNAPSHOT_SIZE_NO_RUMBLE)) return 0;
  // The fields are read in place; a section out of range puts the port back
  // from this copy, so a refusal changes nothing.
  uint8_t before[SIO_SNAPSHOT_SIZE];
  sio_snapshot_write(before);
  Reader r{buffer, size};
  snapshot_fields(r);
  if (r.bad || !state_in_range()) {
    // The copy has the full size, so the rumble fields are put back too.
    Reader back{before, sizeof before};
    snapshot_fields(back);
    return 0;
  }
  if (size == SIO_SNAPSHOT_SIZE_NO_RUMBLE) {
    // The shorter layout says nothing about rumble, so defined defaults replace whatever was in
    // use before the load.
    for (auto& map : pad_rumble_map) {
      static const uint8_t kDefault[6] = {0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF};
      std::memcpy(map, kDefault, 6);
    }
    pad_rumble_small[0] = pad_rumble_small[1] = 0;
    pad_rumble_large[0] = pad_rumble_large[1] = 0;
  }
  pad_active_logical = selected_slot;
  // The byte sequence has no field of its own and continues from the last byte recorded with the
  // acknowledge metadata.
  s_trace_seq = s_irq_pending_byte_seq;
  return 1;
}

void sio_snapshot_section_ends(uint32_t ends[5]) {
  // Running end offsets of the parts in snapshot_fields: 10 for the registers, 38 for the pad, 475
  // for the cards and active_device, 533 for the pacing, 557 for the acknowledge metadata and
  // rumble.
  static const uint32_t kEnds[5] = {10, 38, 475, 533, 557};
  std::memcpy(ends, kEnds, sizeof kEnds);
}

// Multitap is not emulated: the setters do nothing and the getters answer 0. Only the analog
// setting below is stored and returned.
void sio_set_multitap() {}
void sio_set_multitap_port(int) {}
int sio_get_multitap() { return 0; }
int sio_get_multitap_port() { return 0; }
int sio_pad_on_multitap(int) { return 0; }
void sio_set_multitap_analog(int on) { s_multitap_analog = on ? 1 : 0; }
int sio_get_multitap_analog() { return s_multitap_analog; }

int sio_netplay_canonicalize_session_pads(int) {
  psx_devices_changed();
  pad_machine_idle();
  std::memset(pad_response, 0, sizeof pad_response);
  selected_slot = 0;
  pad_active_logical = 0;
  // Only a pad exchange is released; a card exchange in progress keeps the port.
  if (active_device == kDevPad) active_device = kDevNone;
  for (int s = 0; s < 2; ++s) {
    pad_connected |= uint8_t(1u << s);
    pad_reset_slot(s);
  }
  return 0;
}

// --- Card work-arounds ----------------------------------------------------------

int sio_card_should_hold_imask_bit7() {
  if (!orl_on()) return 0;
  const uint32_t w1 = guest_ram_word(kOrlWord1), w3 = guest_ram_word(kOrlWord3);
  // Once the guest words show progress, or nothing is armed, the allowance returns to -1 and the
  // next stall gets a full run of holds again.
  if (!(s_card_handoff_armed || s_orl_unstick_pending) || int32_t(w1) < 0 || w3 != 0) {
    s_orl_hold = -1;
    return 0;
  }
  // At most 32 consecutive holds: the first sets 31, 0 refuses.
  if (s_orl_hold < 0)
    s_orl_hold = 31;
  else if (s_orl_hold == 0)
    return 0;
  else
    --s_orl_hold;
  ++s_orl_holds_total;
  card_handoff_push(CARD_HANDOFF_B7_HOLD, uint8_t(w1));
  return 1;
}

void sio_card_handoff_on_imask(uint32_t old_mask, uint32_t new_mask) {
  psx_devices_changed();
  if (!s_card_handoff_armed) return;
  // Only changes of bit 7 matter. When the guest masks it, a pending unstick is tried at once, and
  // that may set the mask bit again.
  if (!(old_mask & 0x80u) && (new_mask & 0x80u)) {
    card_handoff_push(CARD_HANDOFF_B7_SET, 0);
  } else if ((old_mask & 0x80u) && !(new_mask & 0x80u)) {
    card_handoff_push(CARD_HANDOFF_B7_CLEAR, 0);
    orl_card_unstick_maybe();
  }
}

void sio_orl_card_unstick_pump() {
  psx_devices_changed();
  if (s_orl_unstick_pending && !sio_txn_open && orl_on()) orl_card_unstick_maybe();
}

int sio_hold_present_for_card() {
  psx_devices_changed();
  if (!sio_card_protocol_active()) {
    s_present_hold_armed = 0;
    return 0;
  }
  const uint64_t now = psx_get_cycle_count();
  // Each new byte restarts the wait, so frames are held while the card exchange makes progress.
  // Without a new byte the hold ends after kPresentHoldCycles, so a stalled exchange cannot block
  // presentation for good.
  if (!s_present_hold_armed || s_present_hold_seq != s_trace_seq) {
    s_present_hold_armed = 1;
    s_present_hold_seq = s_trace_seq;
    s_present_hold_cyc = now;
    return 1;
  }
  return now - s_present_hold_cyc < kPresentHoldCycles ? 1 : 0;
}

int sio_should_defer_thread_switch() {
  // Three separate reasons: a live or parked exchange, an open record, or the waiting time set
  // after a torn read.
  return (sio_card_protocol_active() || sio_txn_open || psx_get_cycle_count() < s_card_ct_defer_until_cyc) ? 1 : 0;
}

void sio_orl_card_unstick_reread_env() { s_orl_unstick_env = -1; }

void sio_get_orl_stats(SioOrlStats* out) {
  if (!out) return;
  *out = SioOrlStats{s_orl_pulses_total, s_orl_torn_irqs_total, s_orl_holds_total, s_orl_torn_pulses,
                     s_orl_unstick_pending, s_orl_hold, s_orl_unstick_cool_cyc, s_card_ct_defer_until_cyc};
}

// --- Card recorders -------------------------------------------------------------

void sio_card_txn_byte(uint8_t tx, uint8_t rx, int32_t state_in, int32_t state_after, int select_acked) {
  psx_devices_changed();
  SioCardTxn& c = sio_txn_cur;
  if (!sio_txn_open) {
    if (state_in != 0 || tx != 0x81) return;  // only a select opens a record
    c = SioCardTxn{};
    c.start_byte_seq = s_trace_seq;
    c.start_func = g_debug_current_func_addr;
    c.slot = uint8_t(mc_slot);
    // 0xFFFF marks that no sector address has been seen yet.
    c.sector = 0xFFFF;
    sio_txn_open = 1;
  }
  c.end_byte_seq = s_trace_seq;
  c.end_func = g_debug_current_func_addr;
  // Bytes beyond the stored length are still counted, so bytes can exceed what tx and rx hold;
  // readers must limit their index.
  if (c.bytes < kSioTxnBytes) {
    c.tx[c.bytes] = tx;
    c.rx[c.bytes] = rx;
  }
  if (c.bytes < 0xFFFF) ++c.bytes;
  if (!c.cmd && state_in == kMcSelected) c.cmd = tx;
  // The byte has already been handled at this point, so mc_sector includes the low address byte.
  if (state_in == kMcAddrLsb && (c.cmd == 0x52 || c.cmd == 0x57)) c.sector = mc_sector;
  if (select_acked) ++c.acks;
  if (state_after == 0) {
    // The machine is idle again; the state before tells why. The three end states mean done, idle
    // or selected means the command was not accepted, and any other state means it stopped midway.
    const uint8_t kind = (state_in == kMcReadEnd || state_in == kMcWriteEnd || state_in == kMcIdEnd) ? SIO_TXN_DONE
                         : state_in <= kMcSelected                                                  ? SIO_TXN_BAD_CMD
                                                                                                   : SIO_TXN_TORN;
    txn_close(kind, state_in);
  }
}

uint32_t sio_get_card_txns(const SioCardTxn** ring, uint32_t* write_index, int* open) {
  // Null until the first transaction has been closed.
  if (ring) *ring = sio_txn_buf;
  if (write_index) *write_index = sio_txn_idx;
  if (open) *open = sio_txn_open;
  return sio_txn_seq;
}

// Points at the working record, which the next select overwrites.
const SioCardTxn* sio_get_card_txn_live() { return sio_txn_open ? &sio_txn_cur : nullptr; }

const CardHandoffRecord* sio_get_card_handoff(uint32_t* write_index, uint32_t* count) {
  if (write_index) *write_index = s_card_handoff_idx;
  if (count) *count = s_card_handoff_count;
  return s_card_handoff;
}
uint32_t sio_card_handoff_cap() { return kCardHandoffEntries; }
int sio_card_handoff_armed() { return s_card_handoff_armed; }

uint32_t sio_get_mc_probe_count() { return sio_mc_probe_count; }
uint32_t sio_get_mc_ack_count() { return sio_mc_ack_count; }
uint32_t sio_get_mc_cmd_count() { return sio_mc_cmd_count; }
uint32_t sio_get_mc_read_count() { return sio_mc_read_count; }
uint32_t sio_get_mc_read_done() { return sio_mc_read_done; }
uint32_t sio_get_mc_last_caller() { return sio_mc_last_caller; }
uint32_t sio_get_mc_abort_count() { return s_mc_abort_count; }
uint32_t sio_get_mc_abort_state() { return s_mc_abort_state; }
uint32_t sio_get_mc_abort_ctrl() { return s_mc_abort_ctrl; }
uint32_t sio_get_mc_max_state() { return uint32_t(sio_mc_max_state); }
uint32_t sio_get_tx_writes() { return uint32_t(g_sio_counters.data_writes); }
uint32_t sio_get_tx_gated() { return uint32_t(g_sio_counters.gated_writes); }
uint32_t sio_get_last_ctrl_on_tx() { return g_sio_counters.last_ctrl_on_tx; }
uint64_t sio_get_advance_called() { return g_sio_counters.advance_calls; }
uint64_t sio_get_advance_with_work() { return g_sio_counters.advance_work; }

void sio_card_arm_audit_record(int device, uint32_t ctrl, uint32_t stat_pre, uint32_t stat_post, int armed,
                               uint32_t countdown) {
  // A device number outside 0 to 2 is counted under the last entry.
  SioArmAudit& a = s_arm_audit[device >= 0 && device < 3 ? device : 2];
  ++a.tx_total;
  if (armed == 1)
    ++a.armed;
  else if (armed == 2)
    ++a.no_ackirqen;
  else
    ++a.no_ack;
  a.ctrl_last = ctrl;
  a.stat_pre_last = stat_pre;
  a.stat_post_last = stat_post;
  if (device == 0) s_arm_countdown_after = countdown;
}

// --- Debug rings ------------------------------------------------------------------

uint32_t sio_get_trace(const SioTraceEntry** ring, uint32_t* write_index) {
  if (ring) *ring = s_trace_ring;
  if (write_index) *write_index = s_trace_total % kSioRingEntries;
  return s_trace_total;
}

uint32_t sio_get_irq_ring(const SioIrqEntry** ring, uint32_t* write_index) {
  if (ring) *ring = s_irq_ring;
  if (write_index) *write_index = s_irq_total % kSioRingEntries;
  return s_irq_total;
}

void sio_trace_record(const SioTraceEntry& e) {
  if (!s_trace_ring) s_trace_ring = static_cast<SioTraceEntry*>(platform::calloc_paced(kSioRingEntries, sizeof(SioTraceEntry)));
  if (!s_trace_ring) return;
  // The total is not wrapped, so readers can tell how many entries were overwritten; the slot is
  // its remainder.
  s_trace_ring[s_trace_total % kSioRingEntries] = e;
  ++s_trace_total;
}

void sio_irq_record(const SioIrqEntry& e) {
  if (!s_irq_ring) s_irq_ring = static_cast<SioIrqEntry*>(platform::calloc_paced(kSioRingEntries, sizeof(SioIrqEntry)));
  if (!s_irq_ring) return;
  SioIrqEntry& d = s_irq_ring[s_irq_total % kSioRingEntries];
  d = e;
  // The caller's seq is replaced by the running number, which keeps entries in order whatever the
  // caller passed.
  d.seq = s_irq_total++;
}

void sio_get_burst_stats(SioBurstStats* out) {
  if (out) *out = SioBurstStats{};
}

void sio_get_pace_state(SioPaceState* out) {
  if (!out) return;
  *out = SioPaceState{};
  out->model = 1;
  out->quantum_cycles = 64;
  out->shift_active = uint64_t(s_shift_active);
  // A count can fall below 0 before its event is handled, and converting that to unsigned would
  // give a huge number, so it is reported as 0.
  out->shift_remaining = uint64_t(s_shift_remaining > 0 ? s_shift_remaining : 0);
  out->tx_buffered = uint64_t(s_tx_buffered);
  out->ack_active = uint64_t(s_pending_ack);
  out->ack_remaining = uint64_t(s_ack_remaining > 0 ? s_ack_remaining : 0);
  // An owner that is neither card nor pad is reported as 0, the same as no owner.
  out->bus_owner = s_bus_owner == kOwnerCard ? 1 : s_bus_owner == kOwnerPad ? 2 : 0;
  out->bus_byte_index = uint64_t(s_bus_byte_index);
  out->tx_writes_buffered = g_sio_counters.buffered_writes;
  out->tx_writes_dropped_busy = g_sio_counters.dropped_writes;
  out->tx_buffer_promoted = g_sio_counters.promoted;
  out->tx_buffer_promoted_during_card = g_sio_counters.promoted_card;
  out->pad_byte_processed_in_card_data = g_sio_counters.pad_in_card_data;
}

void sio_get_card_arm_audit(SioArmAudit out[3]) {
  if (out)
    for (int i = 0; i < 3; ++i) out[i] = s_arm_audit[i];
}

uint32_t sio_get_card_arm_countdown_after() { return s_arm_countdown_after; }
