// The libraries a test binary loads on its first call into them (see
// lazy_libs.cpp): the table the generated trampolines come with.
#pragma once

extern "C" {
struct KvLazyLibrary {
  const char* soname;
  const char* const* names;  // each exported function, by slot
  void** slots;              // where each trampoline jumps
};
extern const KvLazyLibrary kv_lazy_libraries[];
extern const unsigned kv_lazy_library_count;
}
