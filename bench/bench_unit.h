// Included first into every benchmark source (the build's -include): the
// benchmarks a source declares are held back under its unit's name
// (KV_BENCH_UNIT) instead of registered, so that the one benchmark program
// registers only the unit it runs as (kv_benchmarks.cpp). Each source's
// main is renamed by the build to kv_bench_main_<unit>.
#pragma once
#include <benchmark/benchmark.h>

namespace benchmark::internal {
Benchmark* kv_bench_hold(const char* unit, Benchmark* b);
}  // namespace benchmark::internal

#define RegisterBenchmarkInternal(b) kv_bench_hold(KV_BENCH_UNIT, b)
