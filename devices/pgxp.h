// PGXP: the sub-pixel precision shadow of screen coordinates.
//
// Least form until the shadow is built: its on/off switch.
#pragma once

void pgxp_set_enabled(int on);
int pgxp_enabled();
