// The determinism self-check as the execution core sees it.
//
// Least form until the self-check is built: it is never enabled and its
// safe-point poll does nothing.
#pragma once
#include <cstdint>

struct CPUState;

// The self-check hook at safe points (snapshot and compare).
void psx_selfcheck_poll(CPUState* ctx, uint32_t pc);
// Whether the self-check is active.
int psx_selfcheck_enabled();
// Records the pad sample just stored for `slot`; nothing while the
// self-check is idle.
void psx_selfcheck_note_pad(int slot, uint16_t buttons, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry,
                            int analog);

// The host loop's input hooks. Least form: the self-check never supplies,
// replays or locks input, never resimulates and has no deferred load.
// 1 and an override pad word for pad 1 while the self-check supplies it.
int psx_selfcheck_mash_override(uint16_t* pad_word);
int psx_selfcheck_replay_input();
int psx_selfcheck_resim_active();
int psx_selfcheck_input_locked();
// Per-frame step; `multitap_pending` is 1 while more than two local pads
// wait for the multitap.
void psx_selfcheck_finish_frame(int multitap_pending);
// Performs a state load deferred until after a present.
void psx_selfcheck_flush_load();

// Start-up: the guest context, the BIOS checksum and the entry pc. Least
// form: the self-check stays off.
void psx_selfcheck_init(CPUState* ctx, uint32_t bios_checksum, uint32_t entry_pc);
