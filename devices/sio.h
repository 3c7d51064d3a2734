// The serial port: pads and memory cards.
//
// Least form until the serial port is built: no pad or card is attached, so
// the port never has an event, never makes progress and is never in the
// middle of a memory-card transaction.
#pragma once
#include <cstdint>

// Puts both pad ports into the canonical netplay session state (connected,
// digital, centred sticks, nothing pressed); the count is not used. Returns
// 0. No pad state exists yet, so there is nothing to reset.
int sio_netplay_canonicalize_session_pads(int pad_count);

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
