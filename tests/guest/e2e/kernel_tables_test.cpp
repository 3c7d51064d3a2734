// End to end: a program's own entries in the kernel's call tables
// (guest/tests/ktab). Programs built with a public SDK put a handler for
// unresolved exceptions into A0 entry 40h at RAM 0x300 and patch other
// entries in place; the kernel must run what they wrote, and the program
// must go on after its handler returns.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/child_output.h"
#include "support/guest_program.h"
#include "support/program_copy.h"
#include "support/temp_dir.h"

extern "C" {
#include "guest/tests/ktab/expected.h"
}

namespace {

using namespace kvtest;

TEST(KernelTablesE2e, HandlerInA0Entry40hAndPatchedEntriesRunAndTheProgramGoesOn) {
  ::testing::internal::CaptureStderr();
  const std::string why = run_guest_program("test_ktab");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(why, "stopped") << DemoMachine::log_text() << err;
  const std::vector<uint32_t> w = guest_result_words();
  ASSERT_EQ(w.size(), KTAB_EXPECTED_COUNT) << err;
  for (size_t i = 0; i < w.size(); i++)
    EXPECT_EQ(w[i], ktab_expected[i].value) << std::hex << "word " << i << ": " << ktab_expected[i].what;
  EXPECT_EQ(err.find("unexpected exception"), std::string::npos) << err;
}

// The same program through the real executable, headless: the handler's
// lines, then the program's own after each fault, and no stop.
TEST(KernelTablesE2e, TheProgramHeadlessLogsItsHandlerAndGoesOn) {
  TempDir dir;
  platform::SpawnOptions opts;
  opts.working_dir = dir.path().string();
  platform::ChildProcess child;
  const std::string disc = std::string(KV_BUILD_DIR) + "/guest/tests/test_ktab_disc.cue";
  ASSERT_TRUE(platform::spawn_process({shared_program(), "--headless", "--disc", disc}, opts, &child));
  const std::string done = "kestrovan guest: test ktab: done, " + std::to_string(KTAB_EXPECTED_COUNT) + " words\n";
  // Until the last line, or the kernel's stop for an exception no handler
  // took (the program would then wait forever).
  const std::string stop = "kestrovan guest: kernel: unexpected exception";
  std::string out;
  bool ended = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  while (out.find(done) == std::string::npos && out.find(stop) == std::string::npos &&
         std::chrono::steady_clock::now() < end) {
    const std::string chunk = read_until(child.output_fd, "\n", 5.0);
    if (chunk.empty() && ::waitpid(child.pid, nullptr, WNOHANG) != 0) {
      ended = true;
      break;
    }
    out += chunk;
  }
  if (!ended) {
    ::kill(child.pid, SIGTERM);
    out += read_until(child.output_fd, "\x01 never printed", 60.0);
  }
  platform::wait_process(&child);  // closes the output

  ASSERT_NE(out.find(done), std::string::npos) << out;
  const char* const in_order[] = {
      "kestrovan guest: test ktab: start\n",
      "kestrovan guest: test ktab: handler ran: exception 4\n",
      "kestrovan guest: test ktab: went on after the load\n",
      "kestrovan guest: test ktab: handler ran: exception 5\n",
      "kestrovan guest: test ktab: went on after the store\n",
      "kestrovan guest: test ktab: handler ran: exception 4\n",
      "kestrovan guest: test ktab: puts through B0 again\n",
      done.c_str(),
  };
  size_t at = 0;
  for (const char* line : in_order) {
    const size_t p = out.find(line, at);
    ASSERT_NE(p, std::string::npos) << "missing or out of order: " << line << out;
    at = p + 1;
  }
  EXPECT_EQ(out.find("unexpected exception"), std::string::npos) << out;
  EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
}

}  // namespace
