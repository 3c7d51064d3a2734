#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <cerrno>
#include <csignal>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "platform/dialog.h"
#include "platform/directory.h"
#include "platform/process.h"
#include "platform/utf8_text.h"
#include "support/flush_record.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

TEST(AtomicFile, ReplacesWholeFileAndLeavesNoTemporary) {
  kvtest::TempDir tmp;
  auto f = tmp / "card.mcd";
  kvtest::write_text(f, "old contents");
  std::string err;
  ASSERT_TRUE(platform::write_file_atomic(f, "new", &err)) << err;
  EXPECT_EQ(kvtest::read_text(f), "new");
  EXPECT_FALSE(fs::exists(tmp / "card.mcd.tmp"));
}

// The temporary file is on the disk before the rename, and the folder (the
// rename itself) after it.
TEST(AtomicFile, FlushesTheFileThenItsFolder) {
  kvtest::TempDir tmp;
  const auto f = tmp / "card.mcd";
  kvtest::FlushRecord flushed;
  ASSERT_TRUE(platform::write_file_atomic(f, "new"));
  EXPECT_TRUE(flushed.saw_store(f));
}

TEST(AtomicFile, FailureKeepsOldFileAndSaysWhy) {
  kvtest::TempDir tmp;
  auto f = tmp / "settings.toml";
  kvtest::write_text(f, "keep");
  fs::create_directory(tmp / "settings.toml.tmp");  // blocks the temporary file
  std::string err;
  EXPECT_FALSE(platform::write_file_atomic(f, "lost", &err));
  EXPECT_EQ(kvtest::read_text(f), "keep");
  EXPECT_NE(err.find("settings.toml.tmp"), std::string::npos) << err;
  EXPECT_FALSE(platform::write_file_atomic(tmp / "no" / "dir" / "x", "y", &err));
}

// Whatever stands at the temporary file's name: a leftover regular file (a
// write cut short) is replaced; anything else is refused with a reason that
// names it and says what it is, and stays as it was, as does the old file.
// The pipe has no reader, so a blocking open would never return.
TEST(AtomicFile, TemporaryIsCreatedNewAndAnythingButALeftoverIsRefused) {
  struct Case {
    const char* what;
    void (*place)(const fs::path& tmp, const fs::path& elsewhere);
    const char* refusal;  // null: the write goes through
  };
  const Case cases[] = {
      {"nothing", [](const fs::path&, const fs::path&) {}, nullptr},
      {"leftover", [](const fs::path& t, const fs::path&) { kvtest::write_text(t, "half a write"); }, nullptr},
      {"pipe", [](const fs::path& t, const fs::path&) { ASSERT_EQ(::mkfifo(t.c_str(), 0600), 0); },
       "a named pipe is in its place"},
      {"link", [](const fs::path& t, const fs::path& e) { fs::create_symlink(e, t); },
       "a symbolic link is in its place"},
      {"dangling link", [](const fs::path& t, const fs::path& e) { fs::create_symlink(e.string() + ".none", t); },
       "a symbolic link is in its place"},
      {"folder", [](const fs::path& t, const fs::path&) { fs::create_directory(t); }, "a folder is in its place"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kvtest::TempDir tmp;
    const auto f = tmp / "card1.mcd", t = tmp / "card1.mcd.tmp", elsewhere = tmp / "elsewhere";
    kvtest::write_text(f, "old");
    kvtest::write_text(elsewhere, "not ours");
    c.place(t, elsewhere);
    std::string err;
    const bool written = platform::write_file_atomic(f, "new", &err);
    EXPECT_EQ(kvtest::read_text(elsewhere), "not ours");
    if (!c.refusal) {
      EXPECT_TRUE(written) << err;
      EXPECT_EQ(kvtest::read_text(f), "new");
      EXPECT_FALSE(fs::exists(fs::symlink_status(t)));
      continue;
    }
    EXPECT_FALSE(written);
    EXPECT_EQ(err, "cannot create " + t.string() + ": " + c.refusal);
    EXPECT_EQ(kvtest::read_text(f), "old");
    EXPECT_TRUE(fs::exists(fs::symlink_status(t))) << "what was there stays";
    // The stdio form refuses the same way.
    std::string err2;
    EXPECT_EQ(platform::create_temp_stdio(t, &err2), nullptr);
    EXPECT_EQ(err2, err);
  }
}

// Two programs writing the same file create the same temporary name: one
// can create it between the other's removal of a leftover and its own
// create. In each round four creators start together, as programs starting
// side by side; each takes the name in the end, none is refused.
TEST(AtomicFile, CreatorsRacingForOneTemporaryNameAllSucceed) {
  kvtest::TempDir tmp;
  const fs::path t = tmp / "state.toml.tmp";
  constexpr int kCreators = 4;
  std::barrier round(kCreators);
  std::vector<std::future<std::string>> creators;
  for (int i = 0; i < kCreators; ++i) {
    creators.push_back(std::async(std::launch::async, [&] {
      std::string refused;
      for (int n = 0; n < 300; ++n) {
        round.arrive_and_wait();
        std::string err;
        const int fd = platform::create_temp_file(t, &err);
        if (fd < 0 && refused.empty()) refused = err;
        if (fd >= 0) ::close(fd);
      }
      return refused;
    }));
  }
  for (auto& c : creators) EXPECT_EQ(c.get(), "");
}

// Every folder the helper creates reaches the disk with its entry: each new
// folder and the one that holds it, up to the first that already existed;
// folders that existed before are left alone.
TEST(AtomicFile, CreatedFoldersAreFlushedUpToTheFirstThatExisted) {
  kvtest::TempDir tmp;
  fs::create_directories(tmp / "mods");
  {
    kvtest::FlushRecord flushed;
    std::string err;
    ASSERT_TRUE(platform::create_folders_durable(tmp / "mods" / "packages" / "demo" / "1.0.0", &err)) << err;
    EXPECT_TRUE(fs::is_directory(tmp / "mods" / "packages" / "demo" / "1.0.0"));
    for (const fs::path& d : {tmp / "mods", tmp / "mods" / "packages", tmp / "mods" / "packages" / "demo",
                              tmp / "mods" / "packages" / "demo" / "1.0.0"})
      EXPECT_TRUE(flushed.saw_folder(d)) << d;
    EXPECT_FALSE(flushed.saw_folder(tmp.path())) << "it existed, and holds no new entry";
  }
  {
    // All there already: nothing to flush.
    kvtest::FlushRecord flushed;
    ASSERT_TRUE(platform::create_folders_durable(tmp / "mods" / "packages" / "demo" / "1.0.0/"));
    EXPECT_TRUE(flushed.all().empty());
  }
  {
    // A file in the way: refused with a reason, nothing created past it.
    kvtest::write_text(tmp / "file", "x");
    std::string err;
    EXPECT_FALSE(platform::create_folders_durable(tmp / "file" / "sub", &err));
    EXPECT_NE(err.find("file"), std::string::npos) << err;
    EXPECT_FALSE(platform::create_folders_durable(tmp / "file", &err)) << "a file is no folder";
  }
}

// Only regular files open; a named pipe is refused at once instead of
// waiting for a writer.
TEST(OpenRegularFile, RefusesPipesAndFolders) {
  kvtest::TempDir dir;
  kvtest::write_text(dir / "f", "x");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  std::FILE* f = platform::open_regular_file((dir / "f").string());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(std::fgetc(f), 'x');
  std::fclose(f);
  const struct {
    const char* name;
    int why;
  } refused[] = {{"pipe", EINVAL}, {".", EISDIR}, {"missing", ENOENT}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    errno = 0;
    EXPECT_EQ(platform::open_regular_file((dir / c.name).string()), nullptr);
    EXPECT_EQ(errno, c.why);
  }
}

// The whole-file reader built on it: a file up to the limit is read, a
// larger one, a pipe, a folder and a missing name are refused with what
// went wrong and nothing kept.
TEST(ReadRegularFile, ReadsUpToTheLimitAndSaysWhyItRefused) {
  kvtest::TempDir dir;
  kvtest::write_text(dir / "f", "abcdef");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  const struct {
    const char* name;
    size_t max;
    bool ok;
    int err;
    const char* why;
  } cases[] = {
      {"f", 6, true, 0, ""},
      {"f", 5, false, EFBIG, "larger than 5 bytes"},
      {"pipe", 100, false, EINVAL, "not a regular file"},
      {".", 100, false, EISDIR, "Is a directory"},
      {"missing", 100, false, ENOENT, "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.max));
    std::string out = "stale", why;
    int err = -1;
    EXPECT_EQ(platform::read_regular_file((dir / c.name).string(), c.max, &out, &why, &err), c.ok);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(out, c.ok ? "abcdef" : "");
    if (!c.ok) {
      EXPECT_EQ(why, c.why);
    }
  }
}

TEST(Utf8, FirstInvalidOffset) {
  const struct {
    std::string text;
    size_t bad;
  } cases[] = {
      {"", std::string::npos},          {"plain", std::string::npos},     {"\xc3\xa9\xf0\x9f\x98\x80", std::string::npos},
      {"a\xff", 1},                      {"ab\xc3", 2},                     {"\xc0\x80", 0},
      {"\xed\xa0\x80", 0},               {"\xf4\x90\x80\x80", 0},           {"x\xe2\x82", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::utf8_first_invalid(c.text), c.bad) << c.text;
}

TEST(Clock, SleepWaitsAtLeastTheRequestedTime) {
  uint64_t t0 = platform::monotonic_ns();
  platform::sleep_ns(2000000);
  EXPECT_GE(platform::monotonic_ns() - t0, 2000000u);
  platform::sleep_until_ns(0);  // past deadline: returns at once
}

TEST(SplitCommandLine, Cases) {
  struct Case {
    std::string line;
    std::vector<std::string> argv;
  } cases[] = {
      {"", {}},
      {"  a  b\tc ", {"a", "b", "c"}},
      {R"(python "my script.py" --out "C:\dir\")", {"python", "my script.py", "--out", "C:\\dir\""}},
      {R"("a \"q\" b" x)", {"a \"q\" b", "x"}},
      {R"(a\b "" c)", {"a\\b", "", "c"}},
      {"x; rm -rf / $(y) `z` | w", {"x;", "rm", "-rf", "/", "$(y)", "`z`", "|", "w"}},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::split_command_line(c.line), c.argv) << c.line;
}

TEST(Process, RunsArgvWithoutAShellAndCapturesOutput) {
  auto r = platform::run_process_capture({"echo", "$HOME", "a;b"});
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, "$HOME a;b\n");
  auto f = platform::run_process_capture({"sh", "-c", "echo err >&2; exit 3"});
  EXPECT_EQ(f.exit_code, 3);
  EXPECT_EQ(f.output, "err\n");
  // Without stderr only stdout is the output (a picker's answer stays clean
  // of the toolkit's diagnostics).
  platform::SpawnOptions out_only;
  out_only.capture_stderr = false;
  auto o = platform::run_process_capture({"sh", "-c", "echo warn >&2; echo /a/b.cue; echo late >&2"}, out_only);
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.output, "/a/b.cue\n");
  auto missing = platform::run_process_capture({"no-such-program-kv"});
  EXPECT_FALSE(missing.started);
  EXPECT_NE(missing.error.find("not found"), std::string::npos);
}

TEST(Process, ChildEnvironmentRelativeProgramAndNice) {
  kvtest::TempDir tmp;
  const fs::path script = tmp / "bin" / "run.sh";
  fs::create_directories(script.parent_path());
  kvtest::write_text(script, "#!/bin/sh\necho \"$KV_T $(nice)\"\nenv | grep -c '^KV_T='\n");
  fs::permissions(script, fs::perms::owner_all);
  ::setenv("KV_T", "runtime", 1);
  platform::SpawnOptions o;
  o.working_dir = tmp.path().string();
  o.extra_env = {"KV_T=first", "KV_T=last"};
  o.nice = 3;
  errno = 0;
  const int own = getpriority(PRIO_PROCESS, 0);
  // "bin/run.sh" exists only below the child's working folder.
  const auto r = platform::run_process_capture({"bin/run.sh"}, o);
  ::unsetenv("KV_T");
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.output, "last " + std::to_string(std::min(own + 3, 19)) + "\n1\n");
  EXPECT_EQ(getpriority(PRIO_PROCESS, 0), own) << "the caller's own priority stays";
  o.working_dir.clear();
  EXPECT_FALSE(platform::run_process_capture({"bin/run.sh"}, o).started) << "not in the runtime's folder";
}

// The program a child starts, as the autocompile check and the spawn both
// find it: a relative path from the child's working folder (itself maybe
// relative to the caller's), a bare name on the PATH, every hit absolute.
TEST(Process, ResolveProgramAsTheChildStartsIt) {
  kvtest::TempDir tmp;
  kvtest::ScopedCwd cwd(tmp.path());
  const fs::path here = fs::current_path();
  const fs::path script = here / "sub" / "bin" / "run.sh";
  fs::create_directories(script.parent_path());
  kvtest::write_text(script, "#!/bin/sh\necho ran\n");
  fs::permissions(script, fs::perms::owner_all);
  kvtest::write_text(here / "sub" / "bin" / "plain.txt", "not executable");
  const std::string sh = platform::find_on_path("sh");
  ASSERT_FALSE(sh.empty());
  struct Case {
    std::string name, working_dir, found;
  };
  const Case cases[] = {
      {"bin/run.sh", "sub", script.string()},
      {"bin/run.sh", (here / "sub").string(), script.string()},
      {"./bin/run.sh", "sub", (here / "sub" / "./bin/run.sh").string()},
      {"bin/run.sh", "", ""},  // not in the caller's folder
      {"sub/bin/run.sh", "", (here / "sub/bin/run.sh").string()},
      {script.string(), "elsewhere", script.string()},
      {"sh", "sub", sh},
      {"bin/missing.sh", "sub", ""},
      {"bin/plain.txt", "sub", ""},
      {"bin", "sub", ""},
      {"", "sub", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(platform::resolve_program(c.name, c.working_dir), c.found) << c.name << " in '" << c.working_dir << "'";

  // A relative working folder: the child enters it and still finds the program.
  platform::SpawnOptions o;
  o.working_dir = "sub";
  const auto r = platform::run_process_capture({"bin/run.sh"}, o);
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, "ran\n");
}

// The program ignores SIGPIPE; the programs it starts do not: a child whose
// reader leaves ends as it would anywhere else.
TEST(Process, ChildrenGetTheUsualSigpipeAction) {
  const auto was = std::signal(SIGPIPE, SIG_IGN);
  const auto r = platform::run_process_capture({"sh", "-c", "grep '^SigIgn:' /proc/self/status"}, {});
  std::signal(SIGPIPE, was);
  ASSERT_TRUE(r.started) << r.error;
  ASSERT_EQ(r.output.rfind("SigIgn:", 0), 0u) << r.output;
  const unsigned long long ignored = std::stoull(r.output.substr(7), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << r.output;
}

// The grandchild never ends by itself: a terminate that waited for the whole
// group instead of ending it would never return. After a generous hang guard
// the test ends the grandchild itself to free it, and fails.
TEST(Process, TerminatingTheGroupEndsGrandchildren) {
  kvtest::TempDir tmp;
  platform::ChildProcess child;
  platform::SpawnOptions o;
  o.capture_output = false;
  o.working_dir = tmp.path().string();
  std::string err;
  ASSERT_TRUE(platform::spawn_process({"sh", "-c", "sleep 100000 & echo $! > pid; wait"}, o, &child, &err)) << err;
  const auto written = [&] {
    const std::string text = kvtest::read_text(tmp / "pid");
    return !text.empty() && text.back() == '\n';
  };
  for (int i = 0; i < 6000 && !written(); ++i) platform::sleep_ns(10000000);  // a 60 s hang guard
  std::string pid = kvtest::read_text(tmp / "pid");
  while (!pid.empty() && pid.back() == '\n') pid.pop_back();
  ASSERT_FALSE(pid.empty());
  // Ended, or a zombie until init reaps it.
  const auto ended = [&] {
    const std::string stat = kvtest::read_text("/proc/" + pid + "/stat");
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  };
  std::promise<void> done;
  std::future<void> returned = done.get_future();
  std::thread terminate([&] {
    platform::terminate_process_group(&child, 200);
    done.set_value();
  });
  bool hung = false;
  while (returned.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    hung = true;
    ::kill(std::stoi(pid), SIGKILL);
  }
  terminate.join();
  ASSERT_FALSE(hung) << "terminating waited for the grandchild";
  EXPECT_EQ(child.pid, -1);
  // The signal the grandchild was sent may take a moment to be acted on.
  for (int i = 0; i < 6000 && !ended(); ++i) platform::sleep_ns(10000000);  // a 60 s hang guard
  EXPECT_TRUE(ended()) << kvtest::read_text("/proc/" + pid + "/stat");
  if (!ended()) ::kill(std::stoi(pid), SIGKILL);  // leaves nothing behind
}

// A stop request while a child runs (a dialog waiting for the user): the
// child's whole group is ended, grandchildren included, and the result says
// so; a stop that never comes leaves the run as it was.
TEST(Process, AStopRequestEndsTheChildsGroup) {
  kvtest::TempDir tmp;
  static fs::path s_pid_file;
  s_pid_file = tmp / "pid";
  platform::SpawnOptions o;
  o.working_dir = tmp.path().string();
  // Stops once the grandchild is written down.
  const auto r = platform::run_process_capture({"sh", "-c", "echo up; sleep 30 & echo $! > pid; wait"}, o,
                                               [] { return !kvtest::read_text(s_pid_file).empty(); });
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.stopped);
  std::string pid = kvtest::read_text(tmp / "pid");
  while (!pid.empty() && pid.back() == '\n') pid.pop_back();
  ASSERT_FALSE(pid.empty());
  // The grandchild is ended (a zombie until init reaps it, at most); the
  // signal it was sent may take a moment to be acted on.
  const auto ended = [&] {
    const std::string stat = kvtest::read_text("/proc/" + pid + "/stat");
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  };
  for (int i = 0; i < 1000 && !ended(); ++i) platform::sleep_ns(10000000);
  EXPECT_TRUE(ended()) << kvtest::read_text("/proc/" + pid + "/stat");

  const auto plain = platform::run_process_capture({"sh", "-c", "echo a; sleep 0.1; echo b; exit 3"}, o,
                                                   [] { return false; });
  EXPECT_FALSE(plain.stopped);
  EXPECT_EQ(plain.exit_code, 3);
  EXPECT_EQ(plain.output, "a\nb\n");
}

TEST(Dialog, RecorderSeesMessagesAndScriptedPickerAnswers) {
  std::vector<std::string> seen;
  platform::dialog_set_recorder([&](platform::MessageKind k, const std::string& t, const std::string& m) {
    seen.push_back((k == platform::MessageKind::error ? "E:" : "?:") + t + ":" + m);
  });
  platform::show_message(platform::MessageKind::error, "BIOS", "bad size");
  EXPECT_EQ(seen, std::vector<std::string>{"E:BIOS:bad size"});

  platform::dialog_set_picker([](const std::string& title, const std::vector<platform::FileFilter>& f,
                                 fs::path* out) {
    if (title != "Select BIOS" || f.size() != 1) return false;
    *out = "/bios/x.bin";
    return true;
  });
  fs::path got;
  EXPECT_TRUE(platform::pick_file("Select BIOS", {{"BIOS", {"*.bin"}}}, "--bios", &got));
  EXPECT_EQ(got, fs::path("/bios/x.bin"));
  EXPECT_FALSE(platform::pick_file("Other", {}, "--disc", &got));
  platform::dialog_set_picker({});
  platform::dialog_set_recorder({});

  platform::dialog_set_headless(true);
  EXPECT_FALSE(platform::pick_file("Select BIOS", {}, "--bios", &got));
  platform::dialog_set_headless(false);
}
