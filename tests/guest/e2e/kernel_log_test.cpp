// End to end, the program itself: the kernel's log under load. A program
// writes 10,000 numbered lines one after the other (the 4 KiB ring fills
// dozens of times between two vblanks) and then ends, through the kernel's
// exit or through a BREAK that stops the runtime at once: every line shows
// on stderr, in order, before the end.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <string>

#include "platform/process.h"
#include "support/child_output.h"
#include "support/temp_dir.h"

namespace {

const std::string kProgram = std::string(KV_BUILD_DIR) + "/kestrovan";
const std::string kBios = std::string(KV_BUILD_DIR) + "/bios/openbios.bin";

std::string disc_of(const std::string& name) { return std::string(KV_BUILD_DIR) + "/guest/tests/" + name + "_disc.cue"; }

// Runs the program headless until `until` shows (or it ends), then stops
// it as a user would and returns everything it printed.
std::string run_until(const std::string& name, const std::string& until, int* exit_code) {
  kvtest::TempDir dir;
  platform::SpawnOptions opts;
  opts.working_dir = dir.path().string();
  platform::ChildProcess child;
  if (!platform::spawn_process({kProgram, "--headless", "--bios", kBios, "--disc", disc_of(name)}, opts, &child))
    return "spawn failed";
  std::string out = kvtest::read_until(child.output_fd, until, 300.0);
  ::kill(child.pid, SIGTERM);
  out += kvtest::read_until(child.output_fd, "\x01 never printed", 60.0);
  *exit_code = platform::wait_process(&child);
  ::close(child.output_fd);
  return out;
}

// Every numbered line once, in order, with nothing lost between them.
void expect_every_line_in_order(const std::string& out) {
  size_t at = 0;
  for (unsigned i = 0; i < 10000; i++) {
    char line[64];
    std::snprintf(line, sizeof line, "kestrovan guest: test log: line %05u of 10000\n", i);
    const size_t p = out.find(line, at);
    ASSERT_NE(p, std::string::npos) << "line " << i << " missing or out of order";
    at = p + 1;
  }
  EXPECT_NE(out.find("kestrovan guest: test log: last line\n", at), std::string::npos);
}

TEST(KernelLogE2e, TenThousandLinesThenTheKernelsExitAllShowInOrder) {
  int code = -1;
  const std::string out = run_until("test_log", "kestrovan guest: kernel: exit(0)\n", &code);
  ASSERT_NE(out.find("kestrovan guest: kernel: exit(0)\n"), std::string::npos) << out.substr(0, 4000);
  expect_every_line_in_order(out);
  EXPECT_LT(out.find("test log: last line"), out.find("kernel: exit(0)"));
}

// The BREAK stops the runtime before the next vblank: the lines written
// since the last one still show, ahead of the stop's own message.
TEST(KernelLogE2e, TenThousandLinesThenAStopAllShowBeforeTheStopsMessage) {
  int code = -1;
  const std::string out = run_until("test_log_break", "kestrovan: ERROR: BREAK", &code);
  const size_t stop = out.find("kestrovan: ERROR: BREAK");
  ASSERT_NE(stop, std::string::npos) << out.substr(0, 4000);
  EXPECT_EQ(code, 1);
  expect_every_line_in_order(out.substr(0, stop));
}

}  // namespace
