// Runs a fuzz target over files instead of generated inputs: every regular
// file named on the command line, or found directly inside a folder named
// there, plus the empty input. A crash or an abort fails the run.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {
// libFuzzer never passes a null pointer, not even for the empty input; the
// targets may copy from it with a size of 0.
const uint8_t kEmpty[1] = {0};

void run_bytes(const uint8_t* data, size_t size) { LLVMFuzzerTestOneInput(size ? data : kEmpty, size); }

void run_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  run_bytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}
}  // namespace

int main(int argc, char** argv) {
  run_bytes(nullptr, 0);
  int runs = 1;
  for (int i = 1; i < argc; ++i) {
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
