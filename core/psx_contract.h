// Everything a translated module calls: the CPU context and contract globals,
// the inline cycle and load helpers, and the runtime entry points used at
// block starts, transfers of control, traps, exception returns and system
// calls. Translated modules (and hand-written functions that follow the same
// steps) include this one header.
#pragma once

#include "core/cpu_state.h"
#include "core/dirty_ram_interp.h"
#include "core/interrupts.h"
#include "core/psx_cycles.h"
#include "core/psx_dispatch.h"
#include "core/psx_exception.h"
#include "core/psx_icache.h"
#include "core/psx_loads.h"
#include "core/psx_scheduler.h"
#include "core/psx_timing.h"
#include "core/traps.h"
