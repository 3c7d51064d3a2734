// The command line: the input split at line feeds into arguments (paths are
// joined when blank-split ones name something that exists, so some do).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "frontend/command_line.h"
#include "fuzz_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet();
  static const bool ready = [] {
    fuzz::write("a b", nullptr, 0);
    return true;
  }();
  (void)ready;
  std::vector<std::string> args{"kestrovan"};
  std::string cur;
  for (size_t i = 0; i < size && args.size() < 64; ++i) {
    const char c = static_cast<char>(data[i]);
    if (c == '\n') {
      args.push_back(cur);
      cur.clear();
    } else if (c) {
      cur += c;
    }
  }
  if (!cur.empty()) args.push_back(cur);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  CommandLineOptions opts;
  parse_command_line(static_cast<int>(args.size()), argv.data(), opts);
  return 0;
}
