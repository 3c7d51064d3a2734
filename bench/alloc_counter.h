// Counts every global allocation of the benchmark program, so a benchmark
// can report (and fail on) allocations in a loop that must not allocate. The
// program's global operator new and delete (alloc_counter.cpp) count here.
#pragma once
#include <atomic>
#include <cstdint>

extern std::atomic<uint64_t> g_allocs;
