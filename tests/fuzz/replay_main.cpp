// Runs a fuzz target over files instead of generated inputs:
//   kv_fuzz_replay <target> [<file or folder>...]
// every regular file named on the command line, or found directly inside a
// folder named there, plus the empty input. A crash or an abort fails the
// run; an unknown target exits 2.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

struct KvFuzzTarget {
  const char* name;
  int (*run)(const uint8_t* data, size_t size);
};
extern const KvFuzzTarget kKvFuzzTargets[];  // generated; ends with a null name

namespace {
int (*g_run)(const uint8_t* data, size_t size) = nullptr;

// libFuzzer never passes a null pointer, not even for the empty input; the
// targets may copy from it with a size of 0.
const uint8_t kEmpty[1] = {0};

void run_bytes(const uint8_t* data, size_t size) { g_run(size ? data : kEmpty, size); }

void run_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  run_bytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}
}  // namespace

int main(int argc, char** argv) {
  for (const KvFuzzTarget* t = kKvFuzzTargets; argc > 1 && t->name; ++t)
    if (std::strcmp(t->name, argv[1]) == 0) g_run = t->run;
  if (!g_run) {
    std::fprintf(stderr, "kv_fuzz_replay: no fuzz target named \"%s\"; the targets:", argc > 1 ? argv[1] : "");
    for (const KvFuzzTarget* t = kKvFuzzTargets; t->name; ++t) std::fprintf(stderr, " %s", t->name);
    std::fprintf(stderr, "\n");
    return 2;
  }
  run_bytes(nullptr, 0);
  int runs = 1;
  for (int i = 2; i < argc; ++i) {
    const std::filesystem::path arg(argv[i]);
    std::error_code ec;
    if (std::filesystem::is_directory(arg, ec)) {
      for (const auto& e : std::filesystem::directory_iterator(arg, ec)) {
        if (!e.is_regular_file()) continue;
        run_file(e.path());
        ++runs;
      }
    } else if (std::filesystem::is_regular_file(arg, ec)) {
      run_file(arg);
      ++runs;
    }
  }
  std::printf("kestrovan: replayed %d inputs\n", runs);
  return 0;
}
