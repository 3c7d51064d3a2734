// The points where the dispatchers and translated code meet exception
// delivery.
//
// Least form until exception delivery is built: no handler is ever running,
// so there is never an escape to perform.
#pragma once
#include <cstdint>

struct CPUState;

// Called by the dispatchers before each dispatch: performs the RFE escape
// when one is due (it may leave by a long jump).
void psx_rfe_escape_check(CPUState* ctx);
// Called right after an RFE; returns whether a handler is running (ignored).
int psx_rfe_mark_escape();
// Called by translated BIOS code after a guest context restore; inside a
// handler it does not return, outside it returns 0.
int psx_restore_state_escape();
