// The calling thread's stack bounds.
#pragma once
#include <cstdint>

namespace platform {

// The highest address of the calling thread's stack (stacks grow down); 0
// when it cannot be read.
uintptr_t current_thread_stack_base();

}  // namespace platform
