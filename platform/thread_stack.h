// Stack bounds of the caller: the calling thread's stack, and the stack the
// caller runs on (a fiber's own stack when it runs on one).
#pragma once
#include <cstdint>

namespace platform {

// The highest address of the calling thread's stack (stacks grow down); 0
// when it cannot be read.
uintptr_t current_thread_stack_base();
// The base (highest address) of the stack the caller runs on: the running
// fiber's own stack when it has one, else the calling thread's stack; 0 when
// it cannot be found.
uintptr_t current_stack_base();

}  // namespace platform
