// CD speed control's load queries and the save-state boost, as the host
// loop uses them once per vblank.
//
// Least form until load acceleration is built: no load is ever reported and
// the boost never runs.
#pragma once

// One vblank of the save-state boost.
void cdrom_savestate_boost_vblank();
// 1 while the game is loading from the disc.
int cdrom_load_in_progress();
// 1 while the boost waits for the drive after a state load.
int cdrom_savestate_cd_wait_active();
// 1 while the drive delivers data sectors.
int cdrom_data_read_active();
// Arms the drive's catch-up after a save-state load. Least form: nothing.
void cdrom_accelerate_after_savestate();
