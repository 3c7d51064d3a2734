// The GTE (coprocessor 2).
//
// Least form until the GTE is built: its geometry-correction switch.
#pragma once

// Switches geometry correction, then re-derives the PGXP switch.
void gte_geometry_correction_set(int on);
int gte_geometry_correction_enabled();
