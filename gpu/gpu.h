// The GPU core and its widescreen engine.
//
// Only the services other subsystems already call are declared so far.
#pragma once

// Whether the GP0 primitive now being executed belongs to the backdrop, for
// the renderers' wide-surface stretch: 0 no, 1 stretched across the margins,
// 2 stretched at its edges only.
int psx_ws_prim_in_backdrop();
