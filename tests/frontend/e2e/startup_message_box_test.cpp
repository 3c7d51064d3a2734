// Start-up reports of the windowed program under a virtual X server: each is
// shown in SDL's message box on the display (and on stderr) and the program
// waits for it; once the box is closed a failure ends the program with code
// 1, and a warning lets the run go on.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "tests/support/child_output.h"
#include "tests/support/program_copy.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x_windows.h"
#include "tests/support/xvfb_self.h"

using namespace kvtest;

namespace {

const std::string& kProgram = kvtest::shared_program();

// Asks the window to close the way a window manager does.
void close_window(Display* d, Window w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &e);
  XFlush(d);
}

// Each case: the program started windowed with `args` (the demo's game.toml
// and the folder's memory cards added) shows the box `caption` and waits for
// it; once it is closed the program either ends with code 1 after `after`,
// or goes on to bring up its window (`after` then is the line that says so).
struct BoxCase {
  const char* name;
  std::vector<std::string> args;  // "@" at the start stands for the test's folder
  const char* caption;
  const char* stderr_text;  // what the stderr line holds after the caption
  bool ends;
  const char* after;
};

void run_box_case(const BoxCase& c) {
  SCOPED_TRACE(c.name);
  TempDir dir;
  const std::string demo = std::string(KV_BUILD_DIR) + "/guest/demo/";
  // The demo's image beside a cue sheet whose FILE line names a missing file.
  std::string sheet = read_text(demo + "demo_disc.cue");
  const size_t at = sheet.find("demo_disc.bin");
  ASSERT_NE(at, std::string::npos) << sheet;
  write_text(dir / "game.cue", sheet.replace(at, 13, "game.bni"));
  std::filesystem::copy_file(demo + "demo_disc.bin", dir / "game.bin");
  std::vector<std::string> argv = {kProgram, "--game", demo + "game.toml", "--memcard-dir", (dir / "cards").string()};
  for (std::string a : c.args) argv.push_back(a[0] == '@' ? (dir / a.substr(1)).string() : a);
  platform::SpawnOptions opts;
  opts.working_dir = dir.path().string();
  platform::ChildProcess child;
  ASSERT_TRUE(platform::spawn_process(argv, opts, &child));
  // The limits below are hang guards: each wait ends at what it waits for.
  std::string out = read_until(child.output_fd, c.stderr_text, 60.0);
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  Window box = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!box && std::chrono::steady_clock::now() < end) {
    box = kvtest::top_level_named(d, c.caption);
    if (!box) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  int status = 0;
  EXPECT_NE(box, Window(0)) << "no message box on the display\n" << out;
  EXPECT_EQ(waitpid(child.pid, &status, WNOHANG), 0) << "the program waits for the box\n" << out;
  if (box) close_window(d, box);
  XCloseDisplay(d);
  out += read_until(child.output_fd, c.after, 60.0);
  EXPECT_NE(out.find(c.stderr_text), std::string::npos) << out;
  EXPECT_NE(out.find(c.after), std::string::npos) << out;
  if (!c.ends) {
    // The run went on past the box: still running with its window up.
    EXPECT_EQ(waitpid(child.pid, &status, WNOHANG), 0) << out;
    platform::terminate_process_group(&child);
    return;
  }
  pid_t done = 0;
  for (int i = 0; i < 1200 && done == 0; ++i) {
    done = waitpid(child.pid, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (done == 0) platform::terminate_process_group(&child);
  ASSERT_EQ(done, child.pid) << "the program did not end once the box was closed\n" << out;
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 1) << out;
}

TEST(WindowedStartupReport, ShowsTheBoxAndWaitsForIt) {
  if (std::getenv("KV_XVFB_BOX_CHILD")) {
    const BoxCase cases[] = {
        {"a disc that is not there", {"--disc", "@missing.cue"}, "Disc Image Not Found", "Disc Image Not Found: ",
         true, "kestrovan: no disc image selected; exiting."},
        // The cue sheet's tracks are lost: said in a box, and the run goes on.
        {"a cue sheet replaced by its data file",
         {"--disc", "@game.cue"},
         "Disc Mounted Without Its Cue Sheet",
         "kestrovan: WARNING: The cue sheet \"game.cue\" does not resolve to a usable BINARY payload; falling back to "
         "\"game.bin\". CD audio tracks described by the cue will not be available.\n",
         false, "kestrovan: present cadence: "},
    };
    for (const BoxCase& c : cases) run_box_case(c);
    std::_Exit(testing::Test::HasFailure() ? 3 : 0);
  }
  bool no_xvfb = false;
  const auto r = run_self_under_xvfb("WindowedStartupReport.ShowsTheBoxAndWaitsForIt",
                                     "-screen 0 1280x1024x24", {"KV_XVFB_BOX_CHILD=1", "SDL_AUDIODRIVER=dummy"},
                                     &no_xvfb);
  if (no_xvfb) GTEST_SKIP() << "Xvfb not installed";
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exit_code, 0) << r.output;
}

}  // namespace
