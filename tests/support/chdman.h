// CHD images of a cue sheet made at test time by chdman (mame-tools),
// started with an argument vector, never through a shell.
#pragma once
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace kvtest {

// Runs `chdman createcd -i cue -o out -f [-c codecs]`; an empty `codecs`
// keeps chdman's default CD codecs. True when chdman ran and exited 0.
inline bool chdman_createcd(const std::string& cue, const std::string& out,
                            const std::string& codecs) {
  std::vector<std::string> args = {"chdman", "createcd", "-i", cue, "-o", out, "-f"};
  if (!codecs.empty()) {
    args.push_back("-c");
    args.push_back(codecs);
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "chdman", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace kvtest
