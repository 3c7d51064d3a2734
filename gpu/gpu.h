// The GPU core's per-vblank work.
//
// Least form until the GPU core is built: the vblank tick raises interrupt 0
// and runs the registered vblank callback (the host loop's presenter); no
// present is ever deferred.
#pragma once

// The GPU's per-vblank work, called once per raised vblank by the interrupt
// controller; the vblank callback runs synchronously inside it.
void gpu_vblank_tick();
// Stores the vblank callback (null allowed).
void gpu_set_vblank_callback(void (*callback)());
// Drops a pending deferred present; called when interrupt state is
// resynchronised after a restore.
void gpu_vblank_clear_deferred_present();
