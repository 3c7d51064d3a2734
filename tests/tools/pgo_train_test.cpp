// The profile training script (tools/pgo-train.sh): it passes only when
// every run ran a benchmark and wrote a profile into the folder, and
// otherwise fails with its log shown. Run on a small benchmark program built
// instrumented and plain; the instrumented one's profile files are sent into
// the test's profile folder (GCOV_PREFIX).
#if defined(KV_PGO_TRAIN)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

struct Result {
  int code;
  std::string out;  // stdout and stderr
};

// Runs the script on `profile` and `log` with `runs` after them.
Result train(const kvtest::TempDir& tmp, const std::vector<std::string>& runs) {
  std::vector<std::string> args{KV_PGO_TRAIN, (tmp / "profile").string(), (tmp / "train.log").string()};
  args.insert(args.end(), runs.begin(), runs.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string out = (tmp / "out.txt").string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  const int err = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (err != 0) return {-1, "spawn failed"};
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, kvtest::read_text(out)};
}

size_t profile_files(const fs::path& dir) {
  size_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    n += it->path().extension() == ".gcda";
  return n;
}

TEST(PgoTrain, PassesOnlyWhenEveryRunRanABenchmarkAndWroteAProfile) {
  const std::string inst = KV_PGO_BENCH_INSTRUMENTED, plain = KV_PGO_BENCH_PLAIN;
  struct Case {
    const char* what;
    std::vector<std::string> runs;
    const char* says;   // null: the training passes
    const char* shows;  // the program's own words, from the log shown
  } cases[] = {
      {"a filter that matches the case", {inst, "--benchmark_filter=^BM_Work/"}, nullptr, nullptr},
      {"two runs, both good",
       {inst, "--benchmark_filter=^BM_Work/", "::", inst, "--benchmark_filter=BM_Work"},
       nullptr,
       nullptr},
      // The case is listed with its minimum time, which a filter ending at
      // the name misses: the benchmark library itself exits with 0.
      {"a filter that matches nothing",
       {inst, "--benchmark_filter=^BM_Work$"},
       "ran no benchmark",
       "Failed to match any benchmarks against regex: ^BM_Work$"},
      {"a case that ends with an error",
       {inst, "--benchmark_filter=^BM_Fails$"},
       "ended a benchmark with an error",
       "the fixture's input is missing"},
      {"a program not built instrumented",
       {plain, "--benchmark_filter=^BM_Work/"},
       "wrote no profile",
       "BM_Work/min_time:0.010"},
      // The first run's profile is there but older than the second run.
      {"a second run that writes no profile",
       {inst, "--benchmark_filter=^BM_Work/", "::", plain, "--benchmark_filter=^BM_Work/"},
       "wrote no profile",
       "BM_Work/min_time:0.010"},
      {"a second run that matches nothing",
       {inst, "--benchmark_filter=^BM_Work/", "::", inst, "--benchmark_filter=^nothing"},
       "ran no benchmark",
       "Failed to match any benchmarks against regex: ^nothing"},
      {"a program that fails", {"/bin/false"}, "/bin/false failed", "== /bin/false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kvtest::TempDir tmp;
    // A stale profile left from an earlier training counts for nothing.
    kvtest::write_text(tmp / "profile" / "stale.gcda", "x");
    const std::string prefix = (tmp / "profile").string();
    kvtest::ScopedEnv gcov_prefix{"GCOV_PREFIX", prefix.c_str()};
    kvtest::ScopedEnv gcov_strip{"GCOV_PREFIX_STRIP", "99"};
    const Result r = train(tmp, c.runs);
    if (!c.says) {
      EXPECT_EQ(r.code, 0) << r.out;
      EXPECT_FALSE(fs::exists(tmp / "profile" / "stale.gcda"));
      EXPECT_GE(profile_files(tmp / "profile"), 1u);
      EXPECT_NE(kvtest::read_text(tmp / "train.log").find("BM_Work/min_time:0.010"), std::string::npos);
      continue;
    }
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find(std::string("pgo-train: ")), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.shows), std::string::npos) << r.out;
  }
}

}  // namespace
#endif
