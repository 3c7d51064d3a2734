// The snapshot cursor stream lives with the devices that write through it.
#pragma once
#include "devices/psx_state_stream.h"
