// The snapshot cursor stream lives with the console; this name stays for the
// services that include it from here.
#pragma once
#include "core/psx_state_stream.h"
