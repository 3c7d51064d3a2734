// The PS-X EXE parser on a buffer and on a file: a parsed executable holds
// the payload its header names, and a refusal always says why.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/ps1_exe_parser.h"
#include "fuzz_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  std::string error;
  const auto exe = Kestrovan::PS1ExeParser::parse_buffer(bytes, error);
  if (exe && exe->payload.size() != exe->header.t_size) std::abort();
  if (!exe && error.empty()) std::abort();
  error.clear();
  Kestrovan::PS1ExeParser::parse_file(fuzz::write("MAIN.EXE", data, size), error);
  return 0;
}
