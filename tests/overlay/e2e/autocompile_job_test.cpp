/*
 * Runs the background compile job against real child processes and checks what it publishes,
 * reports and leaves behind. The fixture gives each test a reset loader and job, zeroed guest RAM
 * and a cache folder with the input files. A typical test configures a command, requests a run and
 * calls the poll until the job is idle; lines printed by the child announce modules, which are
 * prepared in the background and committed only by the poll on the main thread. Progress is read
 * from the status JSON as text. The two publication tests skip the job and call the loader's
 * prepare and commit steps directly.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/memory.h"
#include "overlay/fake_toolchain_support.h"
#include "overlay/loader_support.h"
#include "overlay/overlay_autocompile.h"
#include "overlay/overlay_autocompile_checks.h"
#include "overlay/overlay_loader.h"
#include "overlay/overlay_loader_internal.h"
#include "overlay/overlay_publish.h"
#include "platform/process.h"
#include "platform/shared_library.h"
#include "support/scoped_env.h"

using namespace kvtest;
namespace fs = std::filesystem;

namespace {

std::string status() {
  char buf[8192];
  autocompile_status_json(buf, sizeof buf);
  return buf;
}

// Keeps a path or one-liner with spaces together as one argument. Quotes inside s are not escaped,
// so the one-liners passed here use single quotes only.
std::string q(const std::string& s) { return "\"" + s + "\""; }

// A python one-liner as a command line.
std::string python(const std::string& code) { return q(KV_PYTHON3) + " -c " + q(code); }

// A shell one-liner as a command line: for toolchains that only print lines
// and exit, without an interpreter's start.
std::string shell(const std::string& code) { return q("/bin/sh") + " -c " + q(code); }

// Polls as the host loop does, every few milliseconds, until the run is
// closed; false when it did not close within 60 s.
bool poll_until_idle() {
  // At most 6000 rounds of 10 ms, which makes the 60 s. Polling is part of the work and not just a
  // check: modules are committed and finished runs closed by it.
  for (int i = 0; i < 6000; ++i) {
    autocompile_poll_main();
    if (!autocompile_busy()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Waits for the status to hold `text`; false after 60 s (a hang guard).
bool wait_for(const std::string& text) {
  // This loop reads the status but does not poll, so a module that becomes ready stays uncommitted
  // and the test can examine that state.
  for (int i = 0; i < 6000; ++i) {
    if (status().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Processes of the group that are not zombies (an orphaned zombie waits for
// whoever adopts it; it runs nothing).
int live_in_group(pid_t pgid) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    // Only the entries of /proc with purely numeric names are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_text(e.path() / "stat");
    // The second field of stat is the program name in parentheses, which may itself hold spaces or
    // a ')', so parsing starts after the last one. From "42 (a b) S 1 40" this reads state S,
    // parent 1 and group 40.
    const size_t close = stat.rfind(')');
    // Processes can end while the folder is being listed; text without a closing parenthesis is
    // passed over instead of parsed.
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 && pgrp == pgid && state != 'Z')
      ++n;
  }
  return n;
}

class AutocompileRun : public ::testing::Test {
 protected:
  // The resets come first so that nothing from an earlier test is active, and the loader is
  // initialised last, once RAM is cleared and the input files exist. Tests that need particular
  // guest code copy it into RAM themselves.
  void SetUp() override {
    overlay_loader_reset_for_test();
    autocompile_reset_for_test();
    std::memset(memory_get_ram_ptr(), 0, 0x200000);
    write_text(cache_.dir() / "game.toml", std::string("[game]\nid = \"") + kLoaderGame + "\"\n");
    write_text(cache_.dir() / "captures.json", capture_file(window_bytes()));
    cache_.init();
  }
  // The job is reset before the loader because it hands its modules to the loader.
  void TearDown() override {
    autocompile_reset_for_test();
    overlay_loader_reset_for_test();
  }
  std::string toolchain_command() const {
    const std::string d = cache_.dir().path().string();
    return q(KV_PYTHON3) + " " + q(KV_FAKE_TOOLCHAIN) + " --captures " + q(d + "/captures.json") +
           " --game-toml " + q(d + "/game.toml") + " --recompiler " + q(KV_FAKE_TOOLCHAIN) +
           " --runtime-include " + q(KV_SOURCE_DIR) + " --out-dir " + q(cache_.root()) + " --compiler gcc";
  }
  // Makes the cache folder the job's working folder, which is what relative program names in a
  // command refer to. Output printed during configuration is captured and dropped; a test that
  // checks this output calls autocompile_configure itself.
  void configure(const std::string& cmd) {
    testing::internal::CaptureStdout();
    autocompile_configure(cmd.c_str(), cache_.dir().path().c_str());
    autocompile_set_cache_paths(cache_.root().c_str(), (cache_.dir() / "captures.json").c_str());
    testing::internal::GetCapturedStdout();
  }
  LoaderCache cache_;
};

}  // namespace

TEST_F(AutocompileRun, ToolchainRunPublishesAModuleAndEndsClean) {
  ScopedEnv mode("KV_FAKE_TOOLCHAIN_MODE", "ok");
  ScopedEnv src("KV_FAKE_TOOLCHAIN_SOURCE", KV_FIXTURE_SOURCE_BASIC);
  const std::string bytes = window_bytes();
  // Guest RAM gets the same bytes that the capture file was built from in SetUp.
  std::memcpy(memory_get_ram_ptr() + 0x10000, bytes.data(), bytes.size());
  const int before = overlay_loader_registered_count();
  configure(toolchain_command());
  ASSERT_EQ(autocompile_request(), 1);
  EXPECT_EQ(autocompile_busy(), 1);
  EXPECT_EQ(autocompile_request(), 0) << "one run at a time";
  // The prepared module waits for the main thread.
  ASSERT_TRUE(wait_for("\"publish_ready\":1,")) << status();
  // The module is ready but not loaded, which shows that the background work stops short of the
  // commit; the count changes only with the poll below.
  EXPECT_EQ(overlay_loader_dll_count(), 0);
  autocompile_poll_main();
  EXPECT_EQ(overlay_loader_dll_count(), 1) << "committed at the next poll";
  // Committing the module does not necessarily close the run, so polling goes on until the job is
  // no longer busy.
  ASSERT_TRUE(poll_until_idle()) << status();
  const std::string s = status();
  EXPECT_NE(s.find("\"state\":\"idle\",\"runs\":1,\"fails\":0,"), std::string::npos) << s;
  // The closing comma is part of the search, so a shard_ok of 10 or more would not match.
  EXPECT_NE(s.find("\"last_exit\":0,\"consecutive_fails\":0,\"retry_ms\":0,\"shard_ok\":1,"), std::string::npos) << s;
  EXPECT_NE(s.find("\"publish_prepare_count\":1,\"publish_prepare_fail\":0"), std::string::npos) << s;
  EXPECT_GT(overlay_loader_registered_count(), before);
}

TEST_F(AutocompileRun, RunsThatEndUnclean) {
  // Here clean tells whether the run must leave the count of consecutive failures at 0. A clean
  // run needs exit code 0, a well-formed summary line ended by a line feed, and modules that load.
  struct Case {
    const char* what;
    std::string cmd;
    bool clean;
  } cases[] = {
      {"clean", shell("echo 'PSX_SHARD_RESULT ok=0 failed=0 skipped=0 ms=3'"), true},
      {"junk", shell("echo 'PSX_SHARD_RESULT ok=0 failed=0 skipped=0 junk'"), false},
      {"no line feed", shell("printf %s 'PSX_SHARD_RESULT ok=0 failed=0 skipped=0'"), false},
      {"exit 1", shell("echo 'PSX_SHARD_RESULT ok=0 failed=0 skipped=0'; exit 1"), false},
      {"no summary", shell("echo hello"), false},
      {"unloadable module", shell("echo 'PSX_SHARD_PUBLISHED /nonexistent.so'; echo 'PSX_SHARD_RESULT ok=1 failed=0 skipped=0'"), false},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh job. Without the reset, the failure count and the retry wait
    // of the previous case would carry over, and the request could be refused.
    autocompile_reset_for_test();
    configure(c.cmd);
    ASSERT_EQ(autocompile_request(), 1) << c.what;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(poll_until_idle()) << c.what;
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(status().find("\"consecutive_fails\":0,") != std::string::npos, c.clean) << c.what << ": " << status();
  }
  // The status still belongs to the last case in the table, so the unloadable module must stay
  // last. Its load is retried twice and then given up.
  EXPECT_NE(status().find("\"publish_prepare_retry\":2,\"publish_prepare_giveup\":1,"), std::string::npos)
      << status();
}

TEST_F(AutocompileRun, FailingToolchainWarnsOnceWithItsOutput) {
  // The variable is static so that the lambda can read it without a capture. The job's time moves
  // only when the test changes it.
  static uint64_t now = 50000;
  autocompile_set_clock_for_test([] { return now; });
  ScopedEnv mode("KV_FAKE_TOOLCHAIN_MODE", "fail");
  configure(toolchain_command());
  testing::internal::CaptureStdout();
  // The wait doubles with each failure: failing at 50000 allows the next run at 51000, failing
  // then allows 53000, and failing then allows 57000.
  for (uint64_t wait : {1000u, 2000u, 4000u}) {
    ASSERT_EQ(autocompile_request(), 1);
    ASSERT_TRUE(poll_until_idle());
    EXPECT_EQ(autocompile_retry_not_before_ms(), now + wait);
    // The clock still stands at the time of the failure, so the request falls inside the wait and
    // is refused.
    EXPECT_EQ(autocompile_request(), 0);
    // The clock moves exactly to the earliest allowed time, so the next round also checks that a
    // request at the boundary is accepted.
    now += wait;
  }
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string warning = "kestrovan: WARNING: overlay autocompile has failed 3 consecutive runs (last exit 1).";
  ASSERT_NE(out.find(warning), std::string::npos) << out;
  // The second search starts one character past the first match and must find nothing, which
  // proves that the warning was printed once.
  EXPECT_EQ(out.find(warning, out.find(warning) + 1), std::string::npos);
  EXPECT_NE(out.find("  Last compiler output:\nfake toolchain: compile failed\n"), std::string::npos) << out;
  EXPECT_NE(std::string(autocompile_degraded_reason()).find("failed 3 consecutive runs (last exit 1)"),
            std::string::npos);
}

// "bin/tool.sh" names a program in the job's working folder: the check at
// configuration finds it where each run starts it, so nothing is degraded
// until the tool has really failed three runs, and that is the reason given.
TEST_F(AutocompileRun, RelativeToolInTheWorkingFolderIsJudgedByItsRuns) {
  static uint64_t now = 90000;
  autocompile_set_clock_for_test([] { return now; });
  const fs::path tool = cache_.dir() / "bin" / "tool.sh";
  // The tool echoes its first argument and exits with 3, so the checks below can recognise this
  // tool's output and exit code in the reported reason.
  write_text(tool, "#!/bin/sh\necho \"tool ran with $1\"\nexit 3\n");
  fs::permissions(tool, fs::perms::owner_all);
  testing::internal::CaptureStdout();
  autocompile_configure("bin/tool.sh --x", cache_.dir().path().c_str());
  const std::string configured = testing::internal::GetCapturedStdout();
  EXPECT_EQ(configured, "kestrovan: overlay autocompile interpreter: " + tool.string() + "\n");
  // A null reason means that the job is not degraded; the status shows the same state as 0 with an
  // empty text.
  EXPECT_EQ(autocompile_degraded_reason(), nullptr);
  EXPECT_NE(status().find("{\"degraded\":0,\"degraded_reason\":\"\","), std::string::npos) << status();

  testing::internal::CaptureStdout();
  for (uint64_t wait : {1000u, 2000u, 4000u}) {
    ASSERT_EQ(autocompile_request(), 1) << status();
    ASSERT_TRUE(poll_until_idle());
    // Each failed run starts a wait, so the clock must pass it before the next request can be
    // accepted.
    now += wait;
  }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("kestrovan: WARNING: overlay autocompile has failed 3 consecutive runs (last exit 3).\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("  Last compiler output:\ntool ran with --x\n"), std::string::npos) << out;
  const std::string s = status();
  EXPECT_NE(s.find("{\"degraded\":1,\"degraded_reason\":\"overlay autocompile failed 3 consecutive runs (last exit "
                   "3);"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find("\"runs\":3,\"fails\":3,"), std::string::npos) << s;
}

TEST_F(AutocompileRun, PublicationStaysInsideTheCacheRootAndCommitsOnce) {
  // The manifest lists one function with a 12-byte range at 0x801F1000. The three words copied to
  // RAM offset 0x1F1000 fill exactly that range.
  const std::vector<ManFunc> f = {ManFunc{0x801F1000u, {{0x801F1000u, 12}}}};
  const uint32_t words[3] = {0x24020001, 0x03E00008, 0x00000000};
  std::memcpy(memory_get_ram_ptr() + 0x1F1000, words, sizeof words);
  const std::string mod = cache_.put(OVERLAY_DIR_GCC, loader_fixture("plain"), "801f1000_00000001.so", manifest_text(f));

  // A directory link inside the cache that leads out of it.
  const fs::path outside = cache_.dir() / "outside";
  fs::create_directories(outside);
  fs::copy_file(mod, outside / "801f1000_00000001.so");
  fs::create_directory_symlink(outside, fs::path(cache_.root()) / "link");
  // This path begins with the cache root as text but resolves to a folder outside it, so comparing
  // the unresolved prefix would not be enough. The next two cases are a path plainly outside the
  // root and a file that does not exist.
  EXPECT_EQ(overlay_loader_prepare_published((cache_.root() + "/link/801f1000_00000001.so").c_str()), nullptr);
  EXPECT_EQ(overlay_loader_prepare_published((cache_.dir() / "outside/801f1000_00000001.so").c_str()), nullptr);
  EXPECT_EQ(overlay_loader_prepare_published((cache_.root() + "/missing.so").c_str()), nullptr);

  OverlayPreparedModule* first = overlay_loader_prepare_published(mod.c_str());
  ASSERT_NE(first, nullptr);
  EXPECT_GT(overlay_loader_commit_published(first), 0);
  // Preparing the same file again still succeeds; the duplicate is turned away at the commit,
  // which returns 0 and leaves the module count at 1.
  OverlayPreparedModule* second = overlay_loader_prepare_published(mod.c_str());
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(overlay_loader_commit_published(second), 0);
  EXPECT_EQ(overlay_loader_dll_count(), 1);

  overlay_loader_set_load_freeze(1);
  EXPECT_EQ(overlay_loader_commit_published(overlay_loader_prepare_published(mod.c_str())), 0);
  overlay_loader_set_load_freeze(0);
}

TEST_F(AutocompileRun, PublicationTakesModuleNamesOnlyAndNeedsAnActiveLoaderAndRoot) {
  const std::vector<ManFunc> f = {ManFunc{0x801F1000u, {{0x801F1000u, 12}}}};
  const uint32_t words[3] = {0x24020001, 0x03E00008, 0x00000000};
  std::memcpy(memory_get_ram_ptr() + 0x1F1000, words, sizeof words);
  const std::string mod = cache_.put(OVERLAY_DIR_GCC, loader_fixture("plain"), "801f1000_00000001.so", manifest_text(f));

  // Modules inside the cache root whose file names are not module names.
  std::string bad;
  // A valid name here is two groups of eight hex digits joined by an underscore, then ".so". The
  // variants break this with a free-form name, a seven-digit group, a dash, the non-hex letter g,
  // a doubled suffix and a seven-digit third group.
  for (const char* name : {"evil.so", "801f1000_0000001.so", "801f1000-00000001.so", "801f1000_0000000g.so",
                           "801f1000_00000001.so.so", "801f1000_00000001_0000001.so"}) {
    SCOPED_TRACE(name);
    bad = cache_.put(OVERLAY_DIR_GCC, loader_fixture("plain"), name, manifest_text(f));
    EXPECT_EQ(overlay_loader_prepare_published(bad.c_str()), nullptr);
  }
  // A record naming such a file, as if a prepare had let it through, is
  // refused by the commit too; so is an empty path.
  for (const std::string& path : {bad, std::string()}) {
    // calloc leaves every field zero except the two set below. The record is handed over to the
    // commit, and the test does not use it again.
    auto* forged = static_cast<OverlayPreparedModule*>(std::calloc(1, sizeof(OverlayPreparedModule)));
    // The library is opened from the existing file in both rounds, so the record's path is the
    // only thing that differs between them.
    forged->library = platform::shared_library_open(bad);
    ASSERT_NE(forged->library, nullptr);
    std::snprintf(forged->path, sizeof forged->path, "%s", path.c_str());
    EXPECT_EQ(overlay_loader_commit_published(forged), 0) << "'" << path << "'";
  }
  EXPECT_EQ(overlay_loader_dll_count(), 0);

  // A loader that is not active takes nothing, whether prepared before or not.
  OverlayPreparedModule* early = overlay_loader_prepare_published(mod.c_str());
  ASSERT_NE(early, nullptr);
  // Resetting between the two steps shows that the commit checks for an active loader itself and
  // does not rely on the earlier prepare.
  overlay_loader_reset_for_test();
  EXPECT_EQ(overlay_loader_commit_published(early), 0);
  EXPECT_EQ(overlay_loader_prepare_published(mod.c_str()), nullptr);
  EXPECT_EQ(overlay_loader_dll_count(), 0);

  // A cache root that does not canonicalize (a link to itself) refuses
  // with a message.
  const fs::path loop = cache_.dir() / "loop";
  // Following this link leads back to the link, so the path can never be resolved to a real
  // folder.
  fs::create_symlink(loop, loop);
  overlay_loader_init(loop.c_str(), kLoaderGame, kLoaderConfigHash);
  EXPECT_EQ(overlay_loader_prepare_published(mod.c_str()), nullptr);
  EXPECT_EQ(std::string(overlay_loader_last_msg()),
            "publication rejected: cache root " + loop.string() + " does not canonicalize");
}

TEST_F(AutocompileRun, ChildRunsBelowNormalFromItsFolderWithEachVariableOnce) {
  // The user's own value of a variable the job sets for its child.
  ScopedEnv user_flavor("PSX_OVERLAY_FLAVOR", "7");
  // A program named by a path relative to the job's working folder, which
  // is not the runtime's current folder.
  const fs::path tool = cache_.dir() / "bin" / "tool";
  fs::create_directories(tool.parent_path());
  // The script writes to relative file names, so finding both files in the cache folder also
  // proves which folder the child ran in.
  write_text(tool, "#!/bin/sh\nnice > nice.txt\nenv > env.txt\n");
  fs::permissions(tool, fs::perms::owner_all);
  // If the two folders were the same, a tool found through the runtime's current folder would pass
  // unnoticed.
  ASSERT_NE(fs::current_path(), cache_.dir().path());
  configure("bin/tool");
  ASSERT_EQ(autocompile_request(), 1) << status();
  ASSERT_TRUE(poll_until_idle());

  errno = 0;
  const int own = getpriority(PRIO_PROCESS, 0);
  // The child's expected value is this process's own nice value plus the offset, capped at 19, the
  // highest nice value on Linux. A test program already started at 19 therefore expects 19.
  EXPECT_EQ(read_text(cache_.dir() / "nice.txt"),
            std::to_string(std::min(own + platform::kBelowNormalNice, 19)) + "\n");
  // The added line feed lets the first variable match a search that begins with "\n", so names are
  // matched only at the start of a line.
  const std::string env = "\n" + read_text(cache_.dir() / "env.txt");
  auto count = [&](const std::string& entry) {
    size_t n = 0;
    // The search moves on by one character and not by the entry's length, because neighbouring
    // entries share a line feed: "\nA=0\nA=0\n" holds "\nA=0\n" twice.
    for (size_t at = env.find(entry); at != std::string::npos; at = env.find(entry, at + 1)) ++n;
    return n;
  };
  // One match for the name and one for the name with value 0 together show that the user's 7 was
  // replaced, not left beside a second entry.
  EXPECT_EQ(count("\nPSX_OVERLAY_FLAVOR="), 1u) << env;
  EXPECT_EQ(count("\nPSX_OVERLAY_FLAVOR=0\n"), 1u) << "the job's value, not the user's";
  EXPECT_EQ(count("\nPSX_OVERLAY_LIVE_AUTOCOMPILE=1\n"), 1u);
  EXPECT_EQ(count("\nPSX_OVERLAY_CACHE_DIR=" + cache_.root() + "\n"), 1u);
}

TEST_F(AutocompileRun, ShutdownEndsTheChildsGroupAtEveryStage) {
  const std::string pgid_file = (cache_.dir() / "pgid").string();
  // Stage 1: a module being prepared (its load retried), the child and a
  // grandchild still running.
  configure(python("import os, subprocess, sys, time; subprocess.Popen(['sleep', '30']); "
                   "open(sys.argv[1], 'w').write(str(os.getpgid(0))); "
                   "print('PSX_SHARD_PUBLISHED /nonexistent.so', flush=True); time.sleep(30)") +
            " " + q(pgid_file));
  ASSERT_EQ(autocompile_request(), 1);
  ASSERT_TRUE(wait_for("\"publish_prepare_retry\":1,")) << status();
  std::string text;
  // The file may be missing or still empty at first, so the test reads until some text appears
  // before turning it into a number.
  for (int i = 0; i < 6000 && text.empty(); ++i) {  // a 60 s hang guard
    text = read_text(pgid_file);
    if (text.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(text.empty()) << "the child never wrote its group";
  const pid_t pgid = pid_t(std::stol(text));
  EXPECT_EQ(autocompile_shutdown(), 1);
  // Ended processes can take a moment to disappear, so the group is counted repeatedly until
  // nothing in it is alive. This covers the grandchild as well as the child.
  int live = live_in_group(pgid);
  for (int i = 0; i < 6000 && live; ++i) {  // a 60 s hang guard
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    live = live_in_group(pgid);
  }
  EXPECT_EQ(live, 0) << "a process of the child's group survived";
  EXPECT_EQ(autocompile_busy(), 0);

  // Stage 2: a prepared module waiting for its commit is discarded.
  ScopedEnv mode("KV_FAKE_TOOLCHAIN_MODE", "ok");
  ScopedEnv src("KV_FAKE_TOOLCHAIN_SOURCE", KV_FIXTURE_SOURCE_BASIC);
  // The job is configured again after its shutdown and must accept a new run.
  configure(toolchain_command());
  ASSERT_EQ(autocompile_request(), 1);
  ASSERT_TRUE(wait_for("\"publish_ready\":1,")) << status();
  // Both results are accepted, since a module being ready does not tell whether the child has
  // already ended.
  const int state = autocompile_shutdown();
  EXPECT_TRUE(state == 1 || state == 2) << state;
  // Nothing has polled since the module became ready, so a count above 0 would mean that the
  // shutdown itself had committed it.
  EXPECT_EQ(overlay_loader_dll_count(), 0) << "never committed";
  EXPECT_NE(status().find("\"state\":\"idle\""), std::string::npos);
}
