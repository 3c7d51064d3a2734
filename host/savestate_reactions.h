// The front end's reactions to the save-state service: the toasts after a
// save or load, the presenter, pacer, audio and renderer reset after a load
// (which also arms the post-load probe), and the lighter reset after a
// self-check reload.
//
// Main thread only.
#pragma once

// After every finished save or load: is_load 0/1, the slot (0..11), ok.
void psx_frontend_on_savestate_notify(int is_load, int slot, int ok);
// After a state was loaded into the machine.
void psx_frontend_on_savestate_loaded();
// After a self-check reload: the guest clock jumped back.
void psx_frontend_on_rb_snap_loaded();
// Has the save-state service call the three reactions above (the start-up
// calls it).
void psx_frontend_install_state_hooks();
