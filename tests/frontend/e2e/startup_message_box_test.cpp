// A start-up failure of the windowed program under a virtual X server: the
// report is shown in SDL's message box on the display (and on stderr), the
// program waits for it, and once the box is closed it exits with code 1.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/process.h"
#include "tests/support/child_output.h"
#include "tests/support/program_copy.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x_windows.h"
#include "tests/support/xvfb_self.h"

using namespace kvtest;

namespace {

const std::string& kProgram = kvtest::shared_program();
const char kCaption[] = "Disc Image Not Found";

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

TEST(WindowedStartupFailure, ShowsTheMessageBoxThenExitsWithCodeOne) {
  if (std::getenv("KV_XVFB_BOX_CHILD")) {
    TempDir dir;
    const std::string demo = std::string(KV_BUILD_DIR) + "/guest/demo/";
    platform::SpawnOptions opts;
    opts.working_dir = dir.path().string();
    platform::ChildProcess child;
    ASSERT_TRUE(platform::spawn_process({kProgram, "--game", demo + "game.toml", "--disc",
                                         (dir / "missing.cue").string(), "--memcard-dir", (dir / "cards").string()},
                                        opts, &child));
    std::string out = read_until(child.output_fd, std::string(kCaption) + ":", 20.0);
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    Window box = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!box && std::chrono::steady_clock::now() < end) {
      box = kvtest::top_level_named(d, kCaption);
      if (!box) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    int status = 0;
    EXPECT_NE(box, Window(0)) << "no message box on the display\n" << out;
    EXPECT_EQ(waitpid(child.pid, &status, WNOHANG), 0) << "the program waits for the box\n" << out;
    if (box) close_window(d, box);
    pid_t done = 0;
    for (int i = 0; i < 200 && done == 0; ++i) {
      done = waitpid(child.pid, &status, WNOHANG);
      if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    out += read_until(child.output_fd, "exiting.", 2.0);
    XCloseDisplay(d);
    if (done == 0) platform::terminate_process_group(&child);
    ASSERT_EQ(done, child.pid) << "the program did not end once the box was closed\n" << out;
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 1) << out;
    EXPECT_NE(out.find(std::string(kCaption) + ": "), std::string::npos) << out;
    EXPECT_NE(out.find("kestrovan: no disc image selected; exiting."), std::string::npos) << out;
    std::_Exit(testing::Test::HasFailure() ? 3 : 0);
  }
  bool no_xvfb = false;
  const auto r = run_self_under_xvfb("WindowedStartupFailure.ShowsTheMessageBoxThenExitsWithCodeOne",
                                     "-screen 0 1280x1024x24", {"KV_XVFB_BOX_CHILD=1", "SDL_AUDIODRIVER=dummy"},
                                     &no_xvfb);
  if (no_xvfb) GTEST_SKIP() << "Xvfb not installed";
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exit_code, 0) << r.output;
}

}  // namespace
