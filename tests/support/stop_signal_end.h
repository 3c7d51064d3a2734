// End-to-end runs ended by one stop signal: how long the program took to end
// by itself, and whether its run report tells of the ordered end.
#pragma once
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "support/self_child.h"
#include "support/temp_dir.h"

namespace kvtest {

// The program's end after one signal `sig`, waited for up to `bound`
// seconds: `exit_code` is its exit code (128 + signal when a signal ended
// it), or -1 when it was still running and had to be killed. `exited`
// answers whether the program has ended and sets the code (it is asked
// every 20 ms). The seconds measured are printed, as a loaded machine
// stretches them: the verdict is only whether the program ended by itself.
struct StopOutcome {
  int exit_code = -1;
  double seconds = 0;
};
inline StopOutcome stop_with_one_signal(pid_t pid, int sig, double bound,
                                        const std::function<bool(int* code)>& exited) {
  StopOutcome r;
  const auto t0 = std::chrono::steady_clock::now();
  ::kill(pid, sig);
  const auto end = t0 + std::chrono::duration<double>(bound);
  int code = -1;
  bool done = false;
  while (!(done = exited(&code)) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("one %s ended the program after %.2f s%s\n", sig == SIGINT ? "SIGINT" : "SIGTERM", r.seconds,
              done ? "" : " (not: it was still running)");
  std::fflush(stdout);
  if (done) r.exit_code = code;
  return r;
}

// The exit code of a child started with platform::spawn_process, once it
// ended (a stop_with_one_signal `exited`).
inline bool reap_if_exited(pid_t pid, int* code) {
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) != pid) return false;
  *code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

// "" when the run report in `dir` tells of the ordered end after a stop
// signal, else what it tells.
inline std::string ordered_stop_problem(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / "psx_last_run_report.json";
  if (!std::filesystem::exists(path)) return "no run report";
  if (std::string p = json_problem(path.string()); !p.empty()) return "the run report is no JSON: " + p;
  const std::string report = read_text(path);
  if (report.find("\"reason\": \"atexit\"") == std::string::npos ||
      report.find("\"exit_origin\": \"stop_signal\"") == std::string::npos)
    return report.substr(0, 600);
  return "";
}

}  // namespace kvtest
