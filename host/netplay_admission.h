// Netplay admission glue: what the offline pad sampling uses of it.
//
// Least form until the admission barrier is built: the Start query that the
// start diagnostics log.
#pragma once

// 1 while START is held by `player` (0 or 1): a keyboard player's Start
// binding, a controller player's Start button. 0 for a player above 1 or
// one without an input source.
int netplay_sdl_start_held(int player);

// Notes a present for the netplay timing report (present gaps). Netplay is
// never active in this system, so nothing is kept.
void netplay_note_present();
