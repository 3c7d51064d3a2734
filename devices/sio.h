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
// devices/memcard.h. The card work-arounds and the diagnostic recorders are
// empty hooks. Main thread only.
#pragma once
#include <cstddef>
#include <cstdint>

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

// --- Memory-card work-around hooks used by the memory bus and the vblank ------
// Empty until the card work-arounds exist.

// Nonzero while the memory-card workaround wants I_MASK bit 7 kept set.
int sio_card_should_hold_imask_bit7();
// Told of every I_MASK write.
void sio_card_handoff_on_imask(uint32_t old_mask, uint32_t new_mask);
// Called for every guest RAM store; 1 when the store was recorded in the card
// data-write log.
int card_data_writes_check(uint32_t ram_offset, uint32_t value, uint32_t size);
// The memory-card unstick workaround's pump; may raise interrupt 7.
void sio_orl_card_unstick_pump();
// 1 while a memory-card transaction asks the presenter to hold the frame.
int sio_hold_present_for_card();
// Told of every completed card read (the 128 data bytes as sent).
void card_read_summary_record(int slot, uint8_t cmd, uint16_t sector, uint8_t checksum, uint8_t bytes,
                              const uint8_t* data);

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

// The card read summary: the first 32 card sector reads (no wrap).
constexpr uint32_t kCardReadSummaryCap = 32;
struct CardReadSummaryRecord {
  uint64_t seq, cyc;
  uint32_t current_func, last_store_pc;
  uint16_t sector;
  uint8_t slot, cmd, checksum, data_idx;
  uint32_t dest_ram;
  uint8_t data[16];
};
uint32_t card_read_summary_get(const CardReadSummaryRecord** records);
void card_read_summary_reset();
