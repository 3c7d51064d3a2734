/*
 * Starts programs with posix_spawn, collects their output and ends them. spawn_process resolves
 * the program, prepares the pipe, process group, folder and environment, and fills a ChildProcess
 * that owns the pid and the pipe's read end. read_child_output then drains the pipe, and either
 * wait_process or terminate_process_group reaps the child, closes the pipe and resets both fields
 * to -1. run_process_capture performs the whole sequence.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/clock.h"

extern char** environ;

namespace platform {

static bool is_executable_file(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::string find_on_path(const std::string& name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return is_executable_file(name) ? name : std::string();
  const char* path = std::getenv("PATH");
  if (!path) return {};
  std::string all(path);
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find(':', start);
    if (end == std::string::npos) end = all.size();
    // An empty PATH entry means the current folder: "/bin::/opt" tries /bin, then ".", then /opt.
    std::string cand(end > start ? std::string_view(all).substr(start, end - start) : ".");
    cand.push_back('/');
    cand.append(name);
    if (is_executable_file(cand)) return cand;
    start = end + 1;
  }
  return {};
}

std::string resolve_program(const std::string& name, const std::string& working_dir) {
  // A relative path names a program in the folder the child starts in.
  const bool in_working_dir = name.find('/') != std::string::npos && name[0] != '/' && !working_dir.empty();
  // With working_dir "/w", "bin/x" becomes "/w/bin/x", whose slash keeps it off the PATH search,
  // while a plain "x" is still looked up there.
  const std::string found = find_on_path(in_working_dir ? working_dir + "/" + name : name);
  if (found.empty() || found[0] == '/') return found;
  // The child enters its working directory before the program is started:
  // a path relative to the caller's folder must not be read from there.
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(found, ec);
  return ec ? found : absolute.string();
}

std::vector<std::string> split_command_line(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  bool in_word = false, in_quotes = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (in_quotes) {
      // Consumes two characters and keeps the second, so an escaped quote does not end the quoted
      // stretch.
      if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) {
        cur += line[++i];
      } else if (c == '"') {
        in_quotes = false;
      } else {
        cur += c;
      }
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (in_word) {
        // Quotes do not split words, so --x="a b" arrives here as the single argument --x=a b.
        out.push_back(cur);
        cur.clear();
        in_word = false;
      }
    } else if (c == '"') {
      in_quotes = true;
      // Marks a word even if nothing follows, so that "" yields an empty argument.
      in_word = true;
    } else {
      cur += c;
      in_word = true;
    }
  }
  // Also keeps the last word when its closing quote is absent.
  if (in_word) out.push_back(cur);
  return out;
}

bool raise_thread_nice(int increment) {
  const id_t tid = static_cast<id_t>(::syscall(SYS_gettid));
  // -1 is a valid nice value as well as getpriority's error result, so errno is cleared first to
  // tell them apart.
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, tid);
  if (now == -1 && errno != 0) return false;
  return ::setpriority(PRIO_PROCESS, tid, now + increment) == 0;
}

namespace {

// The environment's name part ("NAME" of "NAME=value").
std::string_view env_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The runtime's environment with the extra entries in place of those of
// the same name; an extra name given twice keeps its last value.
std::vector<char*> child_environment(const std::vector<std::string>& extra) {
  std::vector<char*> out;
  // Tells whether an entry of extra at or after index from has this name. Starting at i + 1 below
  // drops "A=1" from {"A=1", "A=2"} and keeps "A=2".
  auto overridden = [&](std::string_view name, size_t from) {
    for (size_t i = from; i < extra.size(); ++i)
      if (env_name(extra[i]) == name) return true;
    return false;
  };
  for (char** e = environ; e && *e; ++e)
    if (!overridden(env_name(*e), 0)) out.push_back(*e);
  for (size_t i = 0; i < extra.size(); ++i)
    if (!overridden(env_name(extra[i]), i + 1)) out.push_back(const_cast<char*>(extra[i].c_str()));
  // The list ends in null as posix_spawn requires. Its pointers borrow from environ and extra, so
  // both must stay unchanged until the child has started.
  out.push_back(nullptr);
  return out;
}

}  // namespace

bool spawn_process(const std::vector<std::string>& argv, const SpawnOptions& opts,
                   ChildProcess* child, std::string* error, SpawnFailure* failure) {
  auto fail = [&](SpawnFailure kind, const std::string& why) {
    if (error) *error = why;
    if (failure) *failure = kind;
    return false;
  };
  if (failure) *failure = SpawnFailure::none;
  if (argv.empty()) return fail(SpawnFailure::start, "empty command");
  const std::string exe = resolve_program(argv[0], opts.working_dir);
  if (exe.empty()) return fail(SpawnFailure::start, "program not found: " + argv[0]);

  int pipefd[2] = {-1, -1};
  // Close-on-exec keeps the original pipe ends out of the started program; the copies that dup2
  // puts on descriptors 1 and 2 do not carry the flag.
  if (opts.capture_output && ::pipe2(pipefd, O_CLOEXEC) != 0)
    return fail(SpawnFailure::pipe, std::string("pipe: ") + std::strerror(errno));

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 gives the child a new group numbered like its own pid, which is what lets
  // terminate_process_group signal -pid.
  posix_spawnattr_setpgroup(&attr, 0);
  if (opts.capture_output) {
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    if (opts.capture_stderr) posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  }
  if (!opts.working_dir.empty())
    posix_spawn_file_actions_addchdir_np(&fa, opts.working_dir.c_str());

  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  std::vector<char*> cenv = child_environment(opts.extra_env);

  pid_t pid = -1;
  int rc = 0;
  // exe is the resolved path to run, while the program still sees argv[0] as the caller wrote it.
  auto start = [&] { rc = posix_spawn(&pid, exe.c_str(), &fa, &attr, cargv.data(), cenv.data()); };
  if (opts.nice > 0) {
    // The child takes the nice value of the thread that starts it: a helper
    // thread raises its own, so the child never runs above it and the
    // caller's stays as it was.
    try {
      // join makes it sound for the helper to write pid and rc by reference: both are settled
      // before they are read below.
      std::thread([&] {
        raise_thread_nice(opts.nice);
        start();
      }).join();
    } catch (const std::system_error& e) {
      // The helper thread could not be created. rc must not be 0 here, or the failure would pass
      // for a started child.
      rc = e.code().value() ? e.code().value() : EAGAIN;
    }
  } else {
    start();
  }
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The caller's copy of the write end has to go, or reading would never reach the end of the
  // output.
  if (opts.capture_output) ::close(pipefd[1]);
  if (rc != 0) {
    if (opts.capture_output) ::close(pipefd[0]);
    return fail(SpawnFailure::start, "cannot start " + exe + ": " + std::strerror(rc));
  }
  child->pid = pid;
  child->output_fd = opts.capture_output ? pipefd[0] : -1;
  return true;
}

int wait_process(ChildProcess* child) {
  // A child already reaped has pid -1, so a second call returns -1 instead of waiting for some
  // other child.
  if (child->pid <= 0) return -1;
  int status = 0;
  pid_t r;
  do {
    // The pipe stays open but unread during this wait. A child with more output than the pipe
    // holds would block, so drain it with read_child_output first.
    r = ::waitpid(child->pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  child->pid = -1;
  if (child->output_fd >= 0) {
    ::close(child->output_fd);
    child->output_fd = -1;
  }
  if (r < 0) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child killed by signal 9 gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void terminate_process_group(ChildProcess* child, int grace_ms) {
  // Negating a pid of -1 or 0 would signal process 1 or the caller's own group.
  if (child->pid <= 0) return;
  ::kill(-child->pid, SIGTERM);
  uint64_t deadline = monotonic_ns() + static_cast<uint64_t>(grace_ms) * 1000000ull;
  int status = 0;
  // 0 means that the child is still running. It is checked about every 5 ms, so an early exit does
  // not cost the full grace time.
  while (::waitpid(child->pid, &status, WNOHANG) == 0) {
    if (monotonic_ns() >= deadline) {
      ::kill(-child->pid, SIGKILL);
      ::waitpid(child->pid, &status, 0);
      break;
    }
    sleep_ns(5000000);
  }
  child->pid = -1;
  if (child->output_fd >= 0) {
    ::close(child->output_fd);
    child->output_fd = -1;
  }
}

bool read_child_output(ChildProcess* child, std::string* out, bool (*stop)()) {
  char buf[4096];
  for (;;) {
    if (stop) {
      if (stop()) {
        terminate_process_group(child);
        return false;
      }
      pollfd pf{child->output_fd, POLLIN, 0};
      const int ready = ::poll(&pf, 1, 20);
      // Nothing to read yet, so stop is asked again. Without stop there is no poll, and the read
      // below simply blocks.
      if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    }
    const ssize_t n = ::read(child->output_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of data comes once no process holds the write end, including those the child started. A
    // read error also counts as the end.
    if (n <= 0) return true;
    out->append(buf, static_cast<size_t>(n));
  }
}

ProcessResult run_process_capture(const std::vector<std::string>& argv, const SpawnOptions& opts,
                                  bool (*stop)()) {
  ProcessResult res;
  ChildProcess child;
  SpawnOptions o = opts;
  // Forced on because read_child_output needs a valid output_fd, whatever the caller's options
  // say.
  o.capture_output = true;
  if (!spawn_process(argv, o, &child, &res.error)) return res;
  res.started = true;
  if (!read_child_output(&child, &res.output, stop)) {
    // The child has already been reaped by terminate_process_group, so exit_code stays -1 and the
    // output read so far is kept.
    res.stopped = true;
    return res;
  }
  res.exit_code = wait_process(&child);
  return res;
}

}  // namespace platform
