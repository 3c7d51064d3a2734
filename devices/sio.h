// The serial port SIO0 and the two pads behind it.
//
// The guest talks to the port through five registers at 0x1F801040-0x1F80104E.
// Each byte written to the data register shifts out over 1,088 cycles, goes to
// the addressed device (a pad, or the memory-card slot) and the device's reply
// becomes readable; an acknowledged byte shows status bit 7 170 cycles after
// the shift ends and, when enabled, raises interrupt 7. The memory bus and the
// device scheduler call in; the host input layer sets the pads' buttons and
// sticks and reads the motors back.
//
// The memory-card protocol is in devices/sio_mc.h, the card images in
// devices/memcard.h. The recorders and the card work-arounds sit beside the
// port (below, and devices/card_read_summary.h, devices/card_data_writes.h).
// Main thread only.
#pragma once
#include <cstddef>
#include <cstdint>

#include "devices/card_data_writes.h"
#include "devices/card_read_summary.h"

// --- Registers and the transfer machine (exposed for the snapshot, the
// scheduler and tests) ---------------------------------------------------------

extern uint8_t sio_tx_data;   // last byte written
extern uint8_t sio_rx_data;   // last byte received; 0xFF when nothing answered
extern uint16_t sio_stat;     // bit 0 TX ready, 1 RX available, 2 TX idle, 7 ack, 9 irq
extern uint16_t sio_mode;     // stored, no effect
extern uint16_t sio_ctrl;     // bit 0 TX enable, 1 select, 4 ack, 6 reset, 12 ack irq, 13 port
extern uint16_t sio_baud;     // stored, no effect
extern int32_t selected_slot;  // slot of the current transaction (ctrl bit 13)
extern int32_t active_device;  // 0 none, 1 pad, 2 memory card
extern int32_t g_sio_timing_active;  // a shift, buffered byte or acknowledge is pending

// Status bits.
constexpr uint16_t SIO_STAT_TX_READY = 0x0001;
constexpr uint16_t SIO_STAT_RX_READY = 0x0002;
constexpr uint16_t SIO_STAT_TX_IDLE = 0x0004;
constexpr uint16_t SIO_STAT_ACK = 0x0080;
constexpr uint16_t SIO_STAT_IRQ = 0x0200;
// Control bits.
constexpr uint16_t SIO_CTRL_TX_ENABLE = 0x0001;
constexpr uint16_t SIO_CTRL_SELECT = 0x0002;
constexpr uint16_t SIO_CTRL_ACK = 0x0010;
constexpr uint16_t SIO_CTRL_RESET = 0x0040;
constexpr uint16_t SIO_CTRL_ACK_IRQ = 0x1000;
constexpr uint16_t SIO_CTRL_PORT2 = 0x2000;

// Cycles a byte takes to shift out, and from its end to the acknowledge.
constexpr int32_t SIO_SHIFT_CYCLES = 1088;
constexpr int32_t SIO_ACK_DELAY_CYCLES = 170;
// Retry interval of a card acknowledge held back while I_STAT bit 7 is set.
constexpr int32_t SIO_CARD_ACK_RETRY_CYCLES = 16;

// Size of the snapshot section, and of the older layout without the rumble part.
constexpr size_t SIO_SNAPSHOT_SIZE = 557;
constexpr size_t SIO_SNAPSHOT_SIZE_NO_RUMBLE = 541;

// Counters kept for diagnostics.
struct SioCounters {
  uint64_t data_writes;      // data-register writes
  uint64_t gated_writes;     // data writes ignored with TX enable clear
  uint64_t buffered_writes;  // bytes buffered behind a running shift
  uint64_t dropped_writes;   // bytes dropped with one already buffered
  uint64_t advance_calls;    // non-zero sio_advance calls
  uint64_t advance_work;     // of those, calls with the pacing machine running
  uint64_t accesses;         // register reads and writes
  uint64_t acks_fired;       // acknowledges that came due
  uint64_t shifts_completed;
  uint64_t promoted;         // buffered bytes promoted to the shift
  uint64_t promoted_card;    // of those, while the card owned the bus
  uint64_t pad_in_card_data; // bytes 0x01 shifted while the card sent sector data
  uint32_t last_ctrl_on_tx;  // ctrl at the last data write
};
extern SioCounters g_sio_counters;

// --- Lifecycle and register access ------------------------------------------

// Power-on reset of the port, the pad machine and the card slots. Pads stay
// disconnected until the start-up connects them.
void sio_init();
// Register read at 0x1F801040-0x1F80105F; offsets without a register read 0.
uint32_t sio_read(uint32_t addr);
// Register write at 0x1F801040-0x1F80105F.
void sio_write(uint32_t addr, uint32_t value);
// Walks the transfer machine by cycles when positive, then services the
// read-counted legacy interrupt and the card unstick check. The bus calls it
// with 0 before every guest read of I_STAT; every sio_write ends with it.
void sio_tick(int cycles);
// Walks 64 cycles like sio_tick.
void sio_tick_quantum();

// --- Events, as the device scheduler and the interrupt controller see them ---

// Advances the port by the given cycles; returns at once for 0.
void sio_advance(uint32_t cycles);
// Cycles until the port's next event; 0xFFFFFFFF when mask lacks bit 7 or
// nothing is pending.
uint32_t sio_cycles_to_irq(uint32_t mask);
// The byte sequence number: incremented once per byte delivered to a device.
int sio_get_seq();
// 1 while the live card state or either parked card slot is mid-protocol.
int sio_card_protocol_active();

// --- Register peeks and diagnostics (no side effects) -------------------------

uint32_t sio_peek_stat();
uint32_t sio_peek_ctrl();
uint32_t sio_peek_rx_data();
// Any pointer may be null.
void sio_get_freeze_diag(int* irq_pending, int* countdown, uint32_t* stat, uint32_t* ctrl, int* card_active);

// --- Snapshot section ----------------------------------------------------------

size_t sio_snapshot_bytes();
// Writes the section; a null buffer only counts. Returns the size.
size_t sio_snapshot_write(uint8_t* buffer);
// Accepts exactly 557 bytes or the older 541-byte layout; returns 1, or 0 for
// any other size or a null buffer (state unchanged).
int sio_snapshot_read(const uint8_t* buffer, size_t size);
// The five part ends of the section, for per-part digests.
void sio_snapshot_section_ends(uint32_t ends[5]);

// --- Multitap: there is none --------------------------------------------------

void sio_set_multitap();
void sio_set_multitap_port(int port);
int sio_get_multitap();
int sio_get_multitap_port();
int sio_pad_on_multitap(int slot);
// A flag the host input reads; nothing in the port uses it.
void sio_set_multitap_analog(int on);
int sio_get_multitap_analog();

// --- Pads ----------------------------------------------------------------------

// Per-slot pad fields (index 0 = slot 1).
extern uint16_t pad_buttons[2];       // wire word, active low
extern uint8_t pad_stick[2][4];       // LX, LY, RX, RY; 0x80 centre
extern uint8_t pad_analog[2];         // answers as an analog pad
extern uint8_t pad_supports_config[2];
extern uint8_t pad_in_config[2];      // configuration mode (0x43)
extern uint8_t analog_mode_locked[2];  // locked by 0x44
extern int8_t pad_type_req[2];        // pending digital (0) / analog (1); -1 none
extern uint8_t pad_rumble_map[2][6];  // 0 small motor, 1 large motor, else nothing
extern uint8_t pad_rumble_small[2];
extern uint8_t pad_rumble_large[2];
extern uint8_t pad_connected;  // bit n = slot n
extern int g_pad_legacy_cfg;

// The pad exchange machine.
extern int32_t pad_state;  // 0 idle, 1 selected, 2 in a command
extern int32_t pad_active_logical;
extern uint8_t pad_current_cmd;
extern uint8_t pad_response[8];
extern uint8_t pad_response_len;
extern uint8_t pad_response_idx;

// Puts every per-slot pad field back to its power-on value (pads disconnected).
// Puts one pad back to its power-on state (released, digital, unconfigured);
// its connection is left as it is.
void pad_reset_slot(int slot);
void pad_reset_all();
// One byte of a pad exchange, from the router. Sets sio_rx_data and status
// bits 0-2, and bit 7 to acknowledge.
void pad_process_byte(uint8_t byte);

// Host interface; setters ignore slots above 1.
void sio_set_pad_connected(int slot, int on);
void sio_connect_pad(int slot);
int sio_get_pad_connected(int slot);
void sio_set_pad_config_capable(int slot, int on);
void sio_set_pad_state_slot(int slot, uint16_t word);
void sio_set_pad_state(uint16_t word);
uint16_t sio_get_pad_buttons();
int sio_get_pad_buttons_slot(int slot);  // -1 for a bad slot
void sio_set_pad_analog(int slot, int analog, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry);
void sio_set_pad_sticks(int slot, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry);
// Copies LX, LY, RX, RY; 0x80 each for a bad slot; null out is ignored.
void sio_get_pad_sticks(int slot, uint8_t* out);
int sio_get_pad_analog(int slot);
// Asks for a digital (0) or analog (1) pad; takes effect at a later exchange.
void sio_request_pad_type(int slot, int analog);
// Returns the large motor value; both values through non-null pointers; 0 and
// 0 for a bad or disconnected slot.
int sio_get_pad_rumble(int slot, uint8_t* small_motor, uint8_t* large_motor);
void sio_set_legacy_cfg(int on);
int sio_get_legacy_cfg();
// Puts both pads into the canonical netplay session state (connected,
// digital, centred sticks, nothing pressed, motors off); the count is not
// used. Returns 0.
int sio_netplay_canonicalize_session_pads(int pad_count);

// --- Memory-card work-arounds --------------------------------------------------
// The card unstick (PSX_ORL_CARD_UNSTICK, read once, on unless it starts with
// '0') answers a game whose card code waits on interrupt 7 with pulses and an
// I_MASK bit-7 hold; it is keyed to three guest words (0x800A6C10, 0x800B4E30,
// 0x800B4E38).

// Asked by the I_MASK writer when a write clears bit 7: 1 keeps bit 7 set
// (the writer then raises I_STAT bit 7).
int sio_card_should_hold_imask_bit7();
// Told of every I_MASK write.
void sio_card_handoff_on_imask(uint32_t old_mask, uint32_t new_mask);
// The unstick check, per vblank and every 256th interrupt check; may raise
// interrupt 7.
void sio_orl_card_unstick_pump();
// During a netplay session: 1 keeps the frame pending while a card exchange
// is in progress and moving (at most 5,644,800 cycles without a byte).
int sio_hold_present_for_card();
// 1 while a card state is live or parked, a transaction is open or the
// cycle count is below the deferral mark set by a torn read.
int sio_should_defer_thread_switch();
// The next check reads PSX_ORL_CARD_UNSTICK again (tests).
void sio_orl_card_unstick_reread_env();
struct SioOrlStats {
  uint32_t pulses_total;      // unstick pulses raised
  uint32_t torn_irqs_total;   // torn-read interrupts raised
  uint32_t holds_total;       // I_MASK bit-7 clears held back
  uint32_t pulse_count;       // pulses since the last torn read or disarm
  int32_t pending;            // the unstick check is armed
  int32_t hold_counter;       // -1 idle
  uint64_t cool_until;        // earliest cycle of the next pulse
  uint64_t defer_until;       // deferral mark
};
void sio_get_orl_stats(SioOrlStats* out);

// --- Debug rings (filled in every run; each allocated at its first record) -----

constexpr uint32_t kSioRingEntries = 1048576;
struct SioTraceEntry {
  uint32_t seq;  // byte sequence number
  uint8_t tx, rx, mc_pre, mc_post, dev_pre, dev_post;
  uint16_t ctrl;
  uint32_t func;
  uint8_t abort, irq_cd, in_exc, ctr;
  uint32_t sr;
  uint8_t slot0, slot1;
};
struct SioIrqEntry {
  uint32_t seq, byte_seq, i_stat_before, i_stat_after, mc_state, active_device, ctrl, func, counter_7514;
  uint8_t src;  // 1 card, 2 pad
  uint8_t slot, delay;
};
// Totals; *ring is null until the first record, *write_index the next slot.
uint32_t sio_get_trace(const SioTraceEntry** ring, uint32_t* write_index);
uint32_t sio_get_irq_ring(const SioIrqEntry** ring, uint32_t* write_index);
// The recorders the port calls; tests feed them directly.
void sio_trace_record(const SioTraceEntry& e);
void sio_irq_record(const SioIrqEntry& e);

struct SioBurstStats {
  uint64_t calls, iters_total, iter_max, break_idle, break_mode_clear, break_capped, fires_in_burst, last_iters,
      last_break_reason;
};
// Nothing is counted: zero-filled.
void sio_get_burst_stats(SioBurstStats* out);
struct SioPaceState {
  uint64_t model, quantum_cycles, shift_active, shift_remaining, tx_buffered, ack_active, ack_remaining, bus_owner,
      bus_byte_index, tx_writes_buffered, tx_writes_dropped_busy, tx_writes_dropped_cross_device, tx_buffer_promoted,
      tx_buffer_promoted_during_card, pad_byte_processed_in_card_data, cross_device_pad_during_card;
};
void sio_get_pace_state(SioPaceState* out);
struct SioArmAudit {
  uint32_t tx_total, armed, no_ack, no_ackirqen, ctrl_last, stat_pre_last, stat_post_last;
};
// Card, pad, no device.
void sio_get_card_arm_audit(SioArmAudit out[3]);
uint32_t sio_get_card_arm_countdown_after();

// Acknowledge-arming audit of the synchronous pad path, by the device
// addressed after the byte (0 card, 1 pad, 2 none). armed: 0 no acknowledge,
// 1 acknowledge with its interrupt, 2 acknowledge with the interrupt disabled.
void sio_card_arm_audit_record(int device, uint32_t ctrl, uint32_t stat_pre, uint32_t stat_post, int armed,
                               uint32_t countdown);

// Card transactions: select to end, one record each.
constexpr uint32_t kSioTxnEntries = 65536;
constexpr uint32_t kSioTxnBytes = 256;
enum : uint8_t {
  SIO_TXN_OPEN = 0,
  SIO_TXN_DONE = 1,        // ended in the last state of a read, write or identify
  SIO_TXN_RESELECT = 2,    // cut off by a new card select while a state was live
  SIO_TXN_RESET = 3,       // cut off by a port reset
  SIO_TXN_OTHER_SLOT = 4,  // the other slot's parked state was found at selection
  SIO_TXN_BAD_CMD = 5,     // ended right after the select
  SIO_TXN_TORN = 6,        // deselected while live, or ended in another state
};
struct SioCardTxn {
  uint32_t txn_seq, start_byte_seq, end_byte_seq, start_func, end_func;
  uint8_t slot, cmd;
  uint16_t sector;  // 0xFFFF until the address is known
  uint16_t acks;
  uint8_t terminal_state, end_reason;
  uint16_t bytes;  // all bytes exchanged; the first 256 are kept
  uint8_t tx[kSioTxnBytes], rx[kSioTxnBytes];
};
// Closed total; *ring is null until the first close.
uint32_t sio_get_card_txns(const SioCardTxn** ring, uint32_t* write_index, int* open);
// The open transaction, or null.
const SioCardTxn* sio_get_card_txn_live();
// Upkeep for one byte the card handled: a select in state 0 opens a record;
// a byte that leaves the card idle closes it (done after the last state of a
// command, bad command right after the select, else torn). The port calls
// it; tests feed it directly.
void sio_card_txn_byte(uint8_t tx, uint8_t rx, int32_t state_in, int32_t state_after, int select_acked);

// Hand-off events between the port and the guest's card handling, recorded
// once armed (a card select written with the select line asserted, or a
// torn read).
constexpr uint32_t kCardHandoffEntries = 256;
enum : uint8_t {
  CARD_HANDOFF_TORN = 1,
  CARD_HANDOFF_B7_SET = 2,
  CARD_HANDOFF_B7_CLEAR = 3,
  CARD_HANDOFF_TX = 4,
  CARD_HANDOFF_CARD_ACK = 5,
  CARD_HANDOFF_UNSTICK = 6,
  CARD_HANDOFF_DESELECT_ACK = 7,
  CARD_HANDOFF_ACK_DEFERRED = 8,
  CARD_HANDOFF_TORN_PULSE = 9,
  CARD_HANDOFF_B7_HOLD = 10,
};
struct CardHandoffRecord {
  uint8_t kind, byte;
  uint16_t imask;
  uint32_t pc, func, a6c10, b4e30, b4e38;
  uint64_t cyc;
};
const CardHandoffRecord* sio_get_card_handoff(uint32_t* write_index, uint32_t* count);
uint32_t sio_card_handoff_cap();
int sio_card_handoff_armed();

// Counters.
uint32_t sio_get_mc_probe_count();
uint32_t sio_get_mc_ack_count();
uint32_t sio_get_mc_cmd_count();
uint32_t sio_get_mc_read_count();
uint32_t sio_get_mc_read_done();
uint32_t sio_get_mc_last_caller();
uint32_t sio_get_mc_abort_count();
uint32_t sio_get_mc_abort_state();
uint32_t sio_get_mc_abort_ctrl();
uint32_t sio_get_mc_max_state();
uint32_t sio_get_tx_writes();
uint32_t sio_get_tx_gated();
uint32_t sio_get_last_ctrl_on_tx();
uint64_t sio_get_advance_called();
uint64_t sio_get_advance_with_work();
