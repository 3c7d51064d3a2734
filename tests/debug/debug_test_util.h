// Helpers shared by the command tests: one request run as a poll would run
// it, counting matches in a reply, and a fixture whose executable sits in a
// fresh temporary folder, so that debug_out/ is private to the test.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "debug/debug_server.h"
#include "platform/exe_path.h"

namespace kvtest {

inline std::string run_request(const std::string& req) { return debug_server_execute_for_test(req.c_str()); }

// Occurrences of `needle` in `hay`.
inline size_t count_of(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class DebugOutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("kv_debug_out_" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "bin");
    platform::set_executable_path_for_test(root_ / "bin" / "kestrovan");
  }
  void TearDown() override {
    platform::reset_executable_path();
    std::filesystem::remove_all(root_);
  }
  std::filesystem::path out(const std::string& rel) const { return root_ / "bin" / "debug_out" / rel; }
  std::filesystem::path root_;
};

}  // namespace kvtest
