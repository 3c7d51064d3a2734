// Clearing the guest RAM between cases.
#pragma once
#include "core/memory.h"
#include "platform/resident_memory.h"

namespace kvtest {

// The 2 MiB guest RAM, all zero, as memset would leave it. Pages no case
// wrote yet are made resident with one call rather than faulted in one at
// a time by the stores (512 page faults, most of a small case's cost on a
// virtual machine); pages that hold data are written.
inline void clear_guest_ram() { platform::zero_resident(memory_get_ram_ptr(), 0x200000); }

}  // namespace kvtest
