// Start-button diagnostics: developer switches that log how the Start bit of
// the pads travels from SDL through capture and debouncing to the serial
// port, so the timing of offline and online play can be compared. Each
// switch is on only when its variable is exactly "1"; it is read once, and
// when on, a line saying so is printed on stderr the first time it is asked.
//
// Environment: PSX_START_BISECT, PSX_START_BISECT_NO_GC_UPDATE_IN_ADMIT,
// PSX_START_BISECT_NO_TIPHOLD_CAPTURE, PSX_START_BISECT_NO_CATCHUP,
// PSX_START_BISECT_NO_REPLAY_PRODUCE, PSX_START_BISECT_SPIN,
// PSX_START_CONSUMER.
#pragma once
#include <cstdint>

int psx_start_bisect_enabled();
int psx_start_bisect_no_gc_update_in_admit();
int psx_start_bisect_no_tiphold_capture();
int psx_start_bisect_no_catchup();
int psx_start_bisect_no_replay_produce();
int psx_start_bisect_spin_log();
int psx_start_consumer_enabled();

// With start-bisect on: one numbered line with the Start state seen at each
// stage. A negative stage value prints "na", 0 "0", any other "1"; the
// three flags print 0 or 1. `path` null prints "?".
void psx_start_bisect_log(const char* path, uint32_t sim_tick, int sdl, int cap, int deb, int sio,
                          int latch, int tip_hold, int resimulating);

// With start-consumer on: the next offline frame number, counting from 1;
// otherwise 0.
uint32_t psx_start_consumer_offline_frame();

// With start-consumer on, for slot 0 or 1: logs the Start bit (0x0008 of the
// active-low word) of a pad word the game will see, with its edge: "-" for
// the slot's first note or no change, "↓" pressed, "↑" released. A repeated
// note for the same tick prints nothing unless Start changed.
void psx_start_consumer_note(int slot, uint32_t sim_tick, uint16_t buttons);

// Forgets the cached switches, counters and slot history (tests).
void psx_start_diag_reset_for_test();
