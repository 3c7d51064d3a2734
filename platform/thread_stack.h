// The base (highest address) of the stack the caller runs on: the running
// fiber's own stack when it has one, else the calling thread's stack.
#pragma once
#include <cstdint>

namespace platform {

// 0 when it cannot be found.
uintptr_t current_stack_base();

}  // namespace platform
