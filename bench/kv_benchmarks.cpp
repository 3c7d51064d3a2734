// The benchmark program: every benchmark source linked into one executable,
// which runs one source's benchmarks (its unit) per process, as its own
// program would. The unit is named by the first argument or, through the
// links the build makes (bench/<unit>), by the name the program runs as.
// The units' registrations were held back (bench_unit.h); only the chosen
// unit's are registered before its main runs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#define KV_BENCH_UNIT_ENTRY(name) int kv_bench_main_##name(int, char**);
#include "kv_bench_units.inc"
#undef KV_BENCH_UNIT_ENTRY

namespace {

struct Unit {
  const char* name;
  int (*main)(int, char**);
};

constexpr Unit kUnits[] = {
#define KV_BENCH_UNIT_ENTRY(name) {#name, kv_bench_main_##name},
#include "kv_bench_units.inc"
#undef KV_BENCH_UNIT_ENTRY
};

// Benchmarks held back at start-up, with their unit's name. Built on first
// use: the sources' static initialisers fill it.
std::vector<std::pair<std::string_view, benchmark::internal::Benchmark*>>& held() {
  static std::vector<std::pair<std::string_view, benchmark::internal::Benchmark*>> h;
  return h;
}

const Unit* find_unit(std::string_view name) {
  for (const Unit& u : kUnits)
    if (name == u.name) return &u;
  return nullptr;
}

std::string_view base_name(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

}  // namespace

namespace benchmark::internal {
Benchmark* kv_bench_hold(const char* unit, Benchmark* b) {
  held().emplace_back(unit, b);
  return b;
}
}  // namespace benchmark::internal

int main(int argc, char** argv) {
  const Unit* unit = argc > 0 ? find_unit(base_name(argv[0])) : nullptr;
  if (!unit && argc > 1 && (unit = find_unit(argv[1])) != nullptr) {
    // The unit's main sees the unit as its program name.
    argv[1] = argv[0];
    ++argv;
    --argc;
  }
  if (!unit) {
    std::fprintf(stderr, "usage: %s <unit> [benchmark options]\nunits:", argc > 0 ? argv[0] : "kv_benchmarks");
    for (const Unit& u : kUnits) std::fprintf(stderr, " %s", u.name);
    std::fprintf(stderr, "\n");
    return 2;
  }
  for (auto& [name, b] : held()) {
    if (name == unit->name)
      benchmark::internal::RegisterBenchmarkInternal(b);
    else
      delete b;
  }
  held().clear();
  return unit->main(argc, argv);
}
