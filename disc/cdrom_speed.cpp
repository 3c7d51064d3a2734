// CD load queries and save-state boost. Least form: see disc/cdrom_speed.h.
#include "disc/cdrom_speed.h"

void cdrom_savestate_boost_vblank() {}
int cdrom_load_in_progress() { return 0; }
int cdrom_savestate_cd_wait_active() { return 0; }
int cdrom_data_read_active() { return 0; }
void cdrom_accelerate_after_savestate() {}
