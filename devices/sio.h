// The serial port: pads and memory cards.
//
// Least form until the serial port is built: registers read 0 and ignore
// writes; no pad or card is attached, so the port never has an event, never
// makes progress and is never in the middle of a memory-card transaction;
// the memory-card workaround is off.
#pragma once
#include <cstdint>

// Puts both pad ports into the canonical netplay session state (connected,
// digital, centred sticks, nothing pressed); the count is not used. Returns
// 0. No pad state exists yet, so there is nothing to reset.
int sio_netplay_canonicalize_session_pads(int pad_count);

// --- Register access and memory-card hooks used by the memory bus ----------

// Register read at 0x1F801040-0x1F80105F.
uint32_t sio_read(uint32_t addr);
// Register write at 0x1F801040-0x1F80105F.
void sio_write(uint32_t addr, uint32_t value);
// With 0: one step of the read-counted acknowledge countdown (the bus calls it
// before every guest read of I_STAT).
void sio_tick(int cycles);
// Nonzero while the memory-card workaround wants I_MASK bit 7 kept set.
int sio_card_should_hold_imask_bit7();
// Told of every I_MASK write.
void sio_card_handoff_on_imask(uint32_t old_mask, uint32_t new_mask);
// Called for every guest RAM store; 1 when the store was recorded in the card
// data-write log.
int card_data_writes_check(uint32_t ram_offset, uint32_t value, uint32_t size);

// --- Events, as the device scheduler and the interrupt controller see them ---

// Advances the port by the given cycles; returns at once for 0.
void sio_advance(uint32_t cycles);
// Cycles until the port's next event; 0xFFFFFFFF when mask lacks bit 7 or
// nothing is pending.
uint32_t sio_cycles_to_irq(uint32_t mask);
// The port's event sequence number; any change means the port made progress.
int sio_get_seq();
// Nonzero while a memory-card transaction is mid-protocol.
int sio_card_protocol_active();
// The memory-card unstick workaround's pump; may raise interrupt 7.
void sio_orl_card_unstick_pump();
// 1 while a memory-card transaction asks the presenter to hold the frame.
// Least form: no card activity exists, so 0.
int sio_hold_present_for_card();
