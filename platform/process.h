// Child processes started from an argv array (never through a shell), with
// their output read through a pipe. Each child leads its own process group so
// that ending it also ends whatever it started.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace platform {

// The first executable file named `name` in the PATH directories, or "".
// A name containing '/' is returned as is when it is executable.
std::string find_on_path(const std::string& name);

// The executable file spawn_process starts for argv[0] = `name` in a child
// whose working directory is `working_dir` (empty: the caller's): a name
// without '/' is looked up on the PATH, a relative path is taken from
// `working_dir` when one is given, an absolute path is used as it is. The
// path found is made absolute against the caller's folder (the child starts
// it from its own); "" when no executable file is there.
std::string resolve_program(const std::string& name, const std::string& working_dir);

// The nice value added for work that runs below normal priority (a
// background child, a warm-up thread).
constexpr int kBelowNormalNice = 5;

// Raises the calling thread's nice value by `increment` (Linux keeps one per
// thread); false when the system refused.
bool raise_thread_nice(int increment);

// Splits a command line into arguments. Words are separated by blanks; a
// double-quoted stretch keeps blanks; inside quotes, \" is a quote and \\ a
// backslash; outside quotes a backslash is an ordinary character. No
// variables, globs or other shell syntax are interpreted.
std::vector<std::string> split_command_line(const std::string& line);

struct ChildProcess {
  pid_t pid = -1;
  int output_fd = -1;  // read end of the child's stdout+stderr pipe, or -1
};

struct SpawnOptions {
  bool capture_output = true;  // stdout and stderr into one pipe
  // False: only stdout goes into the pipe and stderr stays the caller's,
  // for a child whose stdout is its answer.
  bool capture_stderr = true;
  std::string working_dir;     // empty: inherit
  // "NAME=value" entries for the child's environment; each replaces the
  // runtime's entry of the same name.
  std::vector<std::string> extra_env;
  int nice = 0;  // added to the child's nice value from its start
};

enum class SpawnFailure { none, pipe, start };

// Starts argv[0], found by resolve_program with the working directory. Returns false when
// the program could not be started; *error says why and *failure whether
// the output pipe could not be made (`pipe`) or the program not started.
bool spawn_process(const std::vector<std::string>& argv, const SpawnOptions& opts,
                   ChildProcess* child, std::string* error = nullptr, SpawnFailure* failure = nullptr);

// Waits for the child; returns its exit code, 128+signal when killed, or -1.
int wait_process(ChildProcess* child);

// Sends SIGTERM, then SIGKILL after `grace_ms`, to the child's whole process
// group and reaps the child.
void terminate_process_group(ChildProcess* child, int grace_ms = 500);

// Reads the child's output into *out until the child closes its end. With
// `stop`, the wait asks it about every 20 ms; once it answers true the
// child's process group is ended (terminate_process_group) and false is
// returned. True when the output ended by itself (the child is then still
// to be reaped).
bool read_child_output(ChildProcess* child, std::string* out, bool (*stop)() = nullptr);

struct ProcessResult {
  bool started = false;
  int exit_code = -1;
  std::string output;
  std::string error;
  bool stopped = false;  // `stop` answered true and the child was ended
};

// Runs argv to completion and collects its combined output; `stop` as for
// read_child_output.
ProcessResult run_process_capture(const std::vector<std::string>& argv,
                                  const SpawnOptions& opts = {}, bool (*stop)() = nullptr);

}  // namespace platform
